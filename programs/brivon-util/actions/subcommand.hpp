#pragma once
// The frame every command group of brivon-util runs in: the group base with its options
// object and exception handler, the failure policies that wrap each action, and the
// handler that reports a failed action on the log.

#include <CLI/CLI.hpp>

#include <jx/io/file_owner.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/standard_output.hpp>

#include <filesystem>
#include <optional>
#include <vector>

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

namespace jx {
class exception;
class output_failure;
}  // namespace jx

/// Bounds the texts of every exception by size instead of time (called first in main), so that
/// what the operator reads does not depend on the machine's load: an argument list whose JSON
/// passes 1 MiB is left out of its message's detail, the messages after it are still written.
void bound_operator_texts();
/// Keeps the internal form of an exception (its detail text, its type's name) that a library's
/// capture-and-rethrow site would log out of what the operator reads: its warning is dropped, the
/// error record that ends the command tells the failure.
void keep_library_words_from_operators();

/// The detail text of `e` as the handler below logs it: the exception's detail text, with the
/// file of each message on that message's line.
std::string operator_detail(const jx::exception& e);

/// Reports the exception being handled (call only inside a catch handler): one error-level
/// record on the default logger, except for CLI::RuntimeError, which carries only a result.
class brivon_util_exception_handler {
 public:
   void print_exception() noexcept;
};

/// Base of the five command groups. Every option of a group is bound to one field of `opt`,
/// so a value given to the group command is visible to all commands of the group.
template <typename Options, typename Handler>
class sub_command {
 public:
   sub_command() : opt(std::make_shared<Options>()), handler(std::make_unique<Handler>()) {}
   virtual ~sub_command() = default;
   sub_command(const sub_command&) = delete;
   sub_command& operator=(const sub_command&) = delete;

   virtual void setup(CLI::App& app) = 0;

   const Options& options() const { return *opt; }

 protected:
   /// The handled policy: a non-zero result or any exception is reported by the handler
   /// and ends the program with -1 (status 255).
   template <typename Action>
   void run_handled(Action&& action) {
      bool failed = false;
      try {
         try {
            const int result = std::forward<Action>(action)();
            if (result != 0) throw CLI::RuntimeError(result);
         } catch (...) {
            // A write to standard output found its reader gone (`| head`): the reader has what
            // it wanted, and the unwinding removed what the command had made.
            if (jx::standard_output_closed()) return;
            handler->print_exception();
            failed = true;
         }
      } catch (...) {
         // The handler swallows everything; nothing may escape towards std::terminate.
         failed = true;
      }
      if (failed) throw CLI::RuntimeError(-1);
   }

   /// The pass-through policy: a non-zero result becomes the exit code; exceptions pass on
   /// (main reports them).
   template <typename Action>
   static void run_pass_through(Action&& action) {
      const int result = std::forward<Action>(action)();
      if (result != 0) throw CLI::RuntimeError(result);
   }

   std::shared_ptr<Options> opt;
   std::unique_ptr<Handler> handler;
};

/// Flushes standard output and tells whether everything written to it so far reached it; when
/// not, `reason` says why. Once a failure was found, later calls keep answering false.
bool flush_standard_output(std::string& reason);

/// Records that a failure to write standard output was already reported with the command's
/// own message, so that the program's final check does not report it a second time.
void standard_output_failure_reported();

/// Whether standard output's reader went away (EPIPE): through std::cout, or through an
/// output file that is standard output itself (`-o /dev/stdout`).
bool standard_output_reader_left();

/// Records that the command's lasting work is done, in words ("the keys were saved in K"): a
/// status line that then cannot be written to standard output is told together with it, so
/// that the operator neither redoes finished work nor takes it for lost.
void work_done(std::string what);

/// The program's last step: flushes standard output and checks it. A failure not yet reported
/// is reported on standard error (after the work done, when a command recorded it); then the
/// exit code is -1 whatever `code` was. A reader that went away is no failure: `code` stands,
/// and nothing is said.
int finish_standard_output(int code);

/// The message of an output whose whole new file is in place while a step after its rename
/// failed (e.in_place()): `done` says what that means ("the keys were saved"), `kind` names the
/// file ("key file"). Told as a failure all the same: the file may not survive a crash yet.
std::string in_place_message(const std::string& done, const std::string& kind, const jx::output_failure& e);

/// Writes `content` to the output file `target` (durably, see jx::durable_file_writer) and
/// confirms it with "Saved <what> to '<target>'" on standard output, or on standard error when
/// the output is standard output itself, which then holds the data alone. A failure is told as
/// `failure_words` (such as "ERROR: unable to write") + " <what> to '<target>': " + the reason,
/// or, when the whole file is in place, as that. Returns the command's result, 0 or -1.
/// `made_from_mode` is the mode of what the content comes from (jx::durable_file_options).
int save_output_file(const std::filesystem::path& target, std::string_view content, const std::string& what,
                     const std::string& failure_words, std::optional<mode_t> made_from_mode = std::nullopt,
                     const std::vector<jx::source_look>& made_from = {});

/// The permission bits an output made from `inputs` (links judged and followed) gives at most
/// where anyone may find it (a public folder, jx/io/public_folders.hpp): the owner's read and
/// write, and the group's and others' bits that every input there gives. An input not there
/// adds nothing; one that cannot be looked at throws, naming it and why, before anything is made.
mode_t mode_made_from(const std::vector<std::filesystem::path>& inputs);
/// The inputs as looked at (walked, their links followed; one not there is left out), for a
/// new output in a folder of an account that could not read one of them (jx::durable_file_options::made_from).
std::vector<jx::source_look> looks_made_from(const std::vector<std::filesystem::path>& inputs);
/// The same bits from inputs already looked at.
mode_t mode_made_from(const std::vector<jx::source_look>& looks);

/// Descriptors 0, 1 and 2 that are closed at start are opened on /dev/null, so that no file
/// the program opens can take their place. Standard output is opened read-only there: a
/// program started with it closed then fails its writes and reports them, as it must. Then
/// std::cout keeps the system's reason of its first failed write, for the messages above.
void guard_standard_descriptors();

/// Records the arguments the program was given (main's, after the program's name), which words
/// that refuse the command offer to an account that may run it.
void note_command_line(int argc, const char* const* argv);
/// The command as given: "brivon-util" and each argument recorded, quoted for a shell.
std::string command_as_given();

/// Checks an output file before anything is opened for writing. Refused, with a message on
/// standard error naming both files: an output that is one of `inputs` (the same file through
/// any path or link), an existing block log, part, state database or (unless `index_allowed`)
/// block index, which no command replaces with its output, and a file that the folder it stands
/// in does not let this run replace (kept_output_name). Then removes the temporary files that an
/// earlier stopped write of the same output left beside it.
bool output_file_allowed(const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs,
                         bool index_allowed);
/// Where the file `output` (its links followed, as its writer follows them) stands in a folder
/// that lets this run write but not replace it (another account's name in a sticky folder: a
/// team's 1770 or 3770, /tmp), the words that refuse it, naming its owner, `instead` (what else
/// serves; empty: nothing does) and who may run the command as given. Empty otherwise, and for
/// standard output, a device or a pipe, which are written in place. Throws jx::look_failure
/// where a look fails. `in_blocks_folder`: the output is a file of the blocks folder the command
/// works in (its log or index), where no account but the log's owner and root may run it.
std::optional<std::string> kept_output_name(const std::filesystem::path& output,
                                            const std::string& instead = "give the command another output name",
                                            bool in_blocks_folder = false);

/// Which way a file operand goes: "-" names standard output for an output and standard input
/// for an input, as POSIX and GNU utilities take it.
enum class operand_side { output, input };

/// The path a file operand stands for: "/dev/stdout" or "/dev/stdin" for "-" (by `side`), the
/// operand itself otherwise. Every option that names a file to write or read goes through it.
std::string operand_path(const std::string& operand, operand_side side);

/// Whether a file operand is "-", standard output or input.
inline bool is_standard_stream_operand(const std::string& operand) { return operand == "-"; }

/// `p` made absolute against the current working directory when it has no root directory;
/// not normalised otherwise ("." and ".." stay).
std::string absolute_from_cwd(const std::string& p);

/// Holds the folders of `files` (each made absolute against the working folder) while the
/// command works with them: each folder is walked once, and every later look, open, make and
/// rename of a file in it starts from what that walk reached, so a swap of a name on the way
/// meanwhile leads none of them elsewhere. A folder not there yet is not held; one that stands
/// but cannot be held throws (jx::look_failure, jx::link_refusal), naming it and why.
std::vector<jx::held_folder> hold_folders_of(const std::vector<std::filesystem::path>& files);
