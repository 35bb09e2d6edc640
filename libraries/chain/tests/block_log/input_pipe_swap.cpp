// Inputs of the block log that a named pipe replaces: one moved in at the first look at the
// path (a stat or an open of it), or one that was moved in after a check that the command
// made before, is refused naming the file, and never waited on. Each call runs in a child
// that is killed when it does not answer in time.
//
// This program puts its own stat, open and open64 in front of the C library's: unarmed
// they pass straight to the kernel; armed with a path, the first of them that names it
// renames a named pipe over it: right after a stat returns (the window a look at the path
// before its open leaves), right before an open.

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/log_index.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/protocol_feature_files.hpp>

#include "../../src/block_log/block_log_tools_detail.hpp"
#include "../../../libjx/tests/child_answer.hpp"

#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

char armed_path[4096];  ///< the path to swap at its first look; empty: nothing armed
char pipe_staged[4096]; ///< the named pipe renamed over it
bool armed_for_update = false; ///< swap only at an open for reading and writing

void swap_if_armed(const char* path, bool for_update = false) {
   if (armed_path[0] == '\0' || path == nullptr || std::strcmp(path, armed_path) != 0) return;
   if (armed_for_update && !for_update) return;
   armed_path[0] = '\0';
   ::rename(pipe_staged, path);
}

int open_through(const char* path, int flags, va_list ap) {
   mode_t mode = 0;
   if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(ap, int));
   swap_if_armed(path, (flags & O_ACCMODE) == O_RDWR);
   return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace

// A look at the path sees what was there; the pipe comes right after it.
extern "C" int stat(const char* __restrict path, struct stat* __restrict st) noexcept {
   const int r = static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, st, 0));
   const int err = errno;
   swap_if_armed(path);
   errno = err;
   return r;
}

extern "C" int open(const char* path, int flags, ...) {
   va_list ap;
   va_start(ap, flags);
   const int fd = open_through(path, flags, ap);
   va_end(ap);
   return fd;
}

// A name in a folder opened: swapped when the path it stands for is the one armed.
extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
   va_list ap;
   va_start(ap, flags);
   mode_t mode = 0;
   if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(ap, int));
   va_end(ap);
   if (armed_path[0] != '\0' && path[0] != '/' && dir_fd != AT_FDCWD) {
      char folder[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
      const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder - 1);
      if (n > 0) swap_if_armed((std::string(folder, static_cast<size_t>(n)) + "/" + path).c_str(), (flags & O_ACCMODE) == O_RDWR);
   } else {
      swap_if_armed(path, (flags & O_ACCMODE) == O_RDWR);
   }
   return static_cast<int>(::syscall(SYS_openat, dir_fd, path, flags, mode));
}

extern "C" int open64(const char* path, int flags, ...) {
   va_list ap;
   va_start(ap, flags);
   const int fd = open_through(path, flags, ap);
   va_end(ap);
   return fd;
}

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

/// What `call` said in a child process ("jx: <text>", "std: <text>", "read", ...), or "never
/// answered" when it waited on a pipe and the helper ended it.
std::string answer_in_child(const std::function<std::string()>& call) {
   return jx_test::answer_in_child(call, [](const std::exception& e) {
      if (const auto* j = dynamic_cast<const jx::exception*>(&e)) return "jx: " + j->top_message();
      return std::string("std: ") + e.what();
   });
}

void spit(const fs::path& p, const std::string& bytes) {
   std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

enum class when { at_first_look, before_the_call, at_the_update_open };

struct swap_case {
   const char* name;
   const char* file;  ///< in the blocks directory
   when swapped;
   std::function<std::string(const fs::path& dir)> call;
   std::string answer;  ///< what the call says, "<file>" standing for the file's path
   std::string content = std::string(16, '\0');  ///< the regular file's bytes until the pipe takes its name
};

TEST(input_pipe_swap, a_pipe_moved_over_an_input_is_refused_and_never_waited_on) {
   jx::temp_directory tmp;
   const fs::path dir = tmp.path();
   const std::string not_regular = "it is a named pipe (FIFO), not a regular file";
   const auto read_index = [](const fs::path& d) {
      log_index<block_log_exception> index(d / "blocks.index");
      return "read " + std::to_string(index.entry_count());
   };
   const auto pruned = [](const fs::path& d) { return block_log::is_pruned_log(d) ? "pruned" : "not pruned"; };
   const auto version = [](const fs::path& d) {
      return "version " + std::to_string(get_blocklog_version(d / "blocks.log"));
   };
   const auto index_of_log = [](const fs::path& d) {
      block_log::construct_index(d / "blocks.log", d / "new.index");
      return std::string("made");
   };
   const auto view_of_log = [](const fs::path& d) {
      tools_detail::log_view view(d / "blocks.log");
      return std::string("viewed");
   };
   const auto unfinished = [](const fs::path& d) {
      return find_unfinished_operation(d) ? std::string("unfinished") : std::string("none");
   };
   // A feature file that a pipe replaced is passed over: its builtin comes from its default.
   const auto features = [](const fs::path& d) {
      const auto set = initialize_protocol_features(d / "features", false);
      const auto digest = set.get_builtin_digest(builtin_protocol_feature_t::get_sender);
      const bool from_file = digest && set.get_protocol_feature(*digest).enabled;
      return std::string("built, GET_SENDER from ") + (from_file ? "the file" : "its default");
   };
   // A trim of the log's end stopped after its cut, before its journal was removed: the
   // command that finishes it looks at the cut file, which a pipe then replaces.
   const auto finish_stopped_trim = [](const fs::path& d) {
      tools_detail::journal_record r;
      r.operation = "trim-blocklog --first 0 --last 1";
      r.committing = true;
      r.cuts.push_back(tools_detail::journal_cut{
          "blocks.log", 16, std::string(tools_detail::digest_text_size(tools_detail::current_digest), '0'), {}});
      tools_detail::write_journal(tools_detail::open_folder(d).get(), d, r);
      const auto done = finish_interrupted_operation(d);
      return std::string(done ? "finished" : "nothing");
   };
   // The node's log: the pair it keeps open for appends.
   const auto node_log = [](const fs::path& d) {
      block_log log(d, block_log_config{});
      return std::string("opened");
   };
   const std::vector<swap_case> cases{
      {"journal finished by a later command, a pipe at the first look at the cut file", "blocks.log",
       when::at_first_look, finish_stopped_trim,
       "jx: Cannot finish the unfinished trim-blocklog --first 0 --last 1 in <dir>: <file> should hold at least 16 "
       "bytes but " + not_regular + "; nothing was changed; it was changed by something else since the stop (a "
       "node that wrote on, a copy or restore that did not keep it as it was), so the journal can neither finish nor "
       "undo the trim-blocklog --first 0 --last 1: to keep the files as they are now, with every block written "
       "since, remove <dir>/blocks.journal, then run \"brivon-util block-log --blocks-dir '<dir>' make-index\" to "
       "build blocks.index anew from blocks.log (a log still in pruned format: \"brivon-util block-log --blocks-dir "
       "'<dir>' vacuum\"), and run the trim-blocklog --first 0 --last 1 again if it is still wanted"},
      {"node log, a pipe at the open kept for appends", "blocks.log", when::at_the_update_open, node_log,
       "jx: cannot read <file>: " + not_regular},
      {"node index, a pipe at the open kept for appends", "blocks.index", when::at_the_update_open, node_log,
       "jx: cannot read <file>: " + not_regular},
      {"log index, a pipe at the first look", "blocks.index", when::at_first_look, read_index,
       "jx: cannot read <file>: " + not_regular},
      {"log index, a pipe already there", "blocks.index", when::before_the_call, read_index,
       "jx: cannot read <file>: " + not_regular},
      {"pruned test, a pipe at the first look", "blocks.log", when::at_first_look, pruned, "not pruned"},
      {"pruned test, a pipe after the command's check", "blocks.log", when::before_the_call, pruned, "not pruned"},
      {"version word, a pipe at the first look", "blocks.log", when::at_first_look, version,
       "jx: cannot read <file>: " + not_regular},
      {"version word, a pipe after the command's check", "blocks.log", when::before_the_call, version,
       "jx: cannot read <file>: " + not_regular},
      {"log read for an index, a pipe at the first look", "blocks.log", when::at_first_look, index_of_log,
       "jx: cannot read <file>: " + not_regular},
      {"log read by the tools, a pipe at the first look", "blocks.log", when::at_first_look, view_of_log,
       "jx: cannot read <file>: " + not_regular},
      {"journal of a stopped operation, a pipe at the first look", "blocks.journal", when::at_first_look,
       unfinished, "jx: The journal <file> cannot be read (not a regular file); it was not written by this "
                   "program's block log tools, so nothing in its directory was changed"},
      {"protocol feature file, a pipe at the first look", "features/BUILTIN-GET_SENDER.json", when::at_first_look,
       features, "built, GET_SENDER from its default",
       R"({"protocol_feature_type":"builtin","builtin_feature_codename":"GET_SENDER",)"
       R"("subjective_restrictions":{"enabled":true}})"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path blocks = dir / "blocks";
      fs::remove_all(blocks);
      fs::create_directories(blocks);
      const fs::path target = blocks / c.file;
      fs::create_directories(target.parent_path());
      spit(target, c.content);
      const fs::path staged = dir / "staged-pipe";
      fs::remove(staged);
      ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0) << std::strerror(errno);
      ASSERT_LT(target.string().size(), sizeof armed_path);
      std::snprintf(pipe_staged, sizeof pipe_staged, "%s", staged.c_str());
      if (c.swapped == when::before_the_call) {
         ASSERT_EQ(::rename(staged.c_str(), target.c_str()), 0);
      }

      const auto said = answer_in_child([&] {
         armed_for_update = c.swapped == when::at_the_update_open;
         if (c.swapped != when::before_the_call) std::snprintf(armed_path, sizeof armed_path, "%s", target.c_str());
         return c.call(blocks);
      });
      EXPECT_NE(said, "never answered") << "waited on the pipe";
      if (said == "never answered") continue;
      std::string expected = c.answer;
      for (auto at = expected.find("<dir>"); at != std::string::npos; at = expected.find("<dir>", at))
         expected.replace(at, 5, blocks.generic_string());
      if (const auto at = expected.find("<file>"); at != std::string::npos)
         expected.replace(at, 6, target.generic_string());
      EXPECT_EQ(said, expected);
      EXPECT_TRUE(fs::is_fifo(target)) << "the pipe was never moved in";
   }
}

}  // namespace
