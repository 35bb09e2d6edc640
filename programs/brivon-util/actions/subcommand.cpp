#include "subcommand.hpp"

#include <jx/io/walked_path.hpp>
#include <jx/exception/exception.hpp>
#include <jx/exception/text_bound.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/kept_names.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/standard_descriptors.hpp>
#include <jx/io/standard_output.hpp>
#include <jx/log/console_appender.hpp>
#include <jx/log/logger.hpp>
#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <ios>
#include <iostream>
#include <regex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void bound_operator_texts() { jx::bound_exception_texts_by_size(size_t(1) << 20); }

/// A wrapped standard exception is named by the platform's encoded type name (such as
/// "NSt8ios_base7failureB5cxx11E"), which tells the operator nothing: the text goes without
/// it, its message says what failed.
std::string operator_detail(const jx::exception& e) {
   std::string text = e.to_detail_string();
   // A message whose file is only among its arguments names it on its own line, with what the
   // operator must know of the place: the arguments' line is easily read past.
   for (const auto& m : e.get_log()) {
      const std::string message = m.get_message();
      const jx::variant_object data = m.get_data();
      const auto file = data.find("file");
      if (message.empty() || file == data.end() || !file->value().is_string()) continue;
      const std::string path = file->value().get_string();
      // Named already, as the message shows it (a byte that is not UTF-8 as \xNN): a note after
      // it would run on into a command the message ends with.
      if (path.empty() || message.find(path) != std::string::npos ||
          message.find(jx::format_string("${file}", data)) != std::string::npos)
         continue;
      std::string added = " (in " + path;
      if (message.starts_with("Read outside of file:")) added += ": the file ends before that position";
      added += ")";
      const std::string line = "\n" + message + "\n";
      if (const size_t at = text.find(line); at != std::string::npos) text.insert(at + line.size() - 1, added);
   }
   // The records a capture-and-rethrow site adds ("rethrow", "rethrow <what>: ") say only that
   // the exception passed there, in the library's words: left out, with their arguments' and
   // place's lines where they carry nothing but what the first line says.
   for (const auto& m : e.get_log()) {
      if (!m.get_format().starts_with("rethrow")) continue;
      const jx::variant_object data = m.get_data();
      const bool says_more = data.size() > (data.find("what") != data.end() ? 1u : 0u);
      const std::string line = "\n" + m.get_message() + "\n";
      const size_t at = text.find(line);
      if (at == std::string::npos) continue;
      size_t end = at + line.size() - 1;
      if (!says_more)
         for (int skipped = 0; skipped < 2 && end < text.size(); ++skipped) {
            const size_t next = text.find('\n', end + 1);
            end = next == std::string::npos ? text.size() : next;
         }
      text.erase(at, end - at);
   }
   if (e.code() != jx::std_exception_wrapper::code_value) return text;
   // The code of a wrapped standard exception is the library's number for one, no cause.
   const std::string code = std::to_string(e.code());
   const std::string name = std::string(" ") + e.name() + ":";
   const size_t at = text.find(name);
   if (at != std::string::npos && at < text.find('\n')) text.erase(at, name.size());
   if (text.starts_with(code + " ")) text.erase(0, code.size() + 1);
   return text;
}

namespace {

jx::detail::rethrow_log_sink library_rethrow_sink = nullptr;

/// A capture-and-rethrow site's record of the exception's detail text ("${details}": its code,
/// its type's name, its arguments as JSON, the places it passed) and its empty arguments' line
/// are the library's own words: the command's error record tells the failure to the operator.
/// Every other warning sent this way passes on.
void operator_rethrow_sink(const jx::log_message& m) {
   const std::string format = m.get_format();
   if (format == "${details}" || format.empty()) return;
   if (library_rethrow_sink != nullptr) library_rethrow_sink(m);
}

}  // namespace

void keep_library_words_from_operators() {
   if (jx::detail::get_rethrow_log_sink() == &operator_rethrow_sink) return;
   library_rethrow_sink = jx::detail::get_rethrow_log_sink();
   jx::detail::set_rethrow_log_sink(&operator_rethrow_sink);
}

namespace {

/// The text of a standard exception as the operator reads it: a stream failure's category
/// text (": iostream error") says nothing its message has not said.
std::string operator_text(const std::exception& e) {
   std::string text = e.what();
   const std::string stream_suffix = ": iostream error";
   if (dynamic_cast<const std::ios_base::failure*>(&e) != nullptr && text.size() > stream_suffix.size() &&
       text.ends_with(stream_suffix))
      text.resize(text.size() - stream_suffix.size());
   return text;
}

}  // namespace

void brivon_util_exception_handler::print_exception() noexcept {
   try {
      try {
         throw;
      } catch (const jx::exception& e) {
         JX_ELOG("${e}", ("e", operator_detail(e)));
      } catch (const boost::exception& e) {
         // Not verbose: the throwing function, its source line and the exception's type name
         // are no operator's words.
         JX_ELOG("${e}", ("e", boost::diagnostic_information(e, false)));
      } catch (const CLI::RuntimeError&) {
         // Only a result: whatever the action printed is the report.
      } catch (const std::exception& e) {
         JX_ELOG("${e}", ("e", operator_text(e)));
      } catch (...) {
         JX_ELOG("unknown exception", );
      }
   } catch (...) {
      // Reporting itself failed (no memory for the text): the exit code still tells.
   }
}

std::string operand_path(const std::string& operand, operand_side side) {
   if (!is_standard_stream_operand(operand)) return operand;
   return side == operand_side::output ? "/dev/stdout" : "/dev/stdin";
}

std::string absolute_from_cwd(const std::string& p) {
   const std::filesystem::path path(p);
   if (path.has_root_directory()) return p;
   return (std::filesystem::current_path() / path).string();
}

std::vector<jx::held_folder> hold_folders_of(const std::vector<std::filesystem::path>& files) {
   std::vector<jx::held_folder> held;
   for (const auto& file : files) {
      if (file.empty()) continue;
      // A folder that stands but cannot be held stops the command (the exception names it and
      // why): walked by its name again for each later call, it could lead each elsewhere.
      jx::held_folder h(std::filesystem::path(absolute_from_cwd(file.string())).parent_path());
      if (h.held()) held.push_back(std::move(h));
   }
   return held;
}

namespace {
bool output_failed = false;
bool output_failure_reported = false;
std::string output_failure_reason;
int output_failure_errno = 0;
std::string lasting_work_done;

/// Standard output's stream buffer: the C library's stream, as the standard one writes it (so
/// that what is printed either way stays in order), with the reason of the first failed write
/// kept when it happens. Later calls, and the flush at exit, no longer know it: errno is long
/// overwritten by then, and a stream once failed does not try again.
class reasoned_standard_output : public std::streambuf {
 public:
   /// errno of the first write or flush that failed; 0 while none did.
   int failure() const { return first_failure; }

 protected:
   int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      errno = 0;
      if (std::fputc(traits_type::to_char_type(c), stdout) == EOF) {
         note();
         return traits_type::eof();
      }
      return c;
   }
   std::streamsize xsputn(const char* s, std::streamsize n) override {
      errno = 0;
      const size_t written = std::fwrite(s, 1, static_cast<size_t>(n), stdout);
      if (written != static_cast<size_t>(n)) note();
      return static_cast<std::streamsize>(written);
   }
   int sync() override {
      errno = 0;
      if (std::fflush(stdout) == 0) return 0;
      note();
      return -1;
   }

 private:
   void note() {
      if (first_failure == 0) first_failure = errno != 0 ? errno : EIO;
   }
   int first_failure = 0;
};

/// Made once and never destroyed: the standard streams are flushed at exit, after the
/// program's own objects are gone.
reasoned_standard_output* standard_output_buffer = nullptr;

}  // namespace

bool flush_standard_output(std::string& reason) {
   if (!output_failed) {
      errno = 0;
      std::cout.flush();
      const bool failed = std::cout.fail() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
      if (failed) {
         output_failed = true;
         const int err = standard_output_buffer != nullptr && standard_output_buffer->failure() != 0
                            ? standard_output_buffer->failure()
                            : errno;
         output_failure_errno = err;
         output_failure_reason = err != 0 ? std::strerror(err) : "write error";
      }
   }
   reason = output_failure_reason;
   return !output_failed;
}

void standard_output_failure_reported() { output_failure_reported = true; }

bool standard_output_reader_left() {
   std::string reason;
   return jx::standard_output_closed() || (!flush_standard_output(reason) && output_failure_errno == EPIPE);
}

void work_done(std::string what) { lasting_work_done = std::move(what); }

std::string in_place_message(const std::string& done, const std::string& kind, const jx::output_failure& e) {
   return done + ": the whole " + kind + " " + e.file().generic_string() +
          " is in place, but what follows its writing was not done (" + e.what() +
          "), so it may not survive a crash (a power cut) until the system has written its folder out; "
          "keep the file, and run sync before relying on it";
}

std::vector<jx::source_look> looks_made_from(const std::vector<std::filesystem::path>& inputs) {
   std::vector<jx::source_look> looks;
   for (const auto& p : inputs) {
      struct stat st {};
      // A look that fails is no answer for what the output may show: it stops the command
      // before the output is made (a link refused or a walk that failed throws, naming it).
      if (jx::look_walked(p, st, true) != 0) {
         if (errno == ENOENT || errno == ENOTDIR) continue;
         throw std::runtime_error("cannot examine " + p.generic_string() + " (to give the output no wider access): " +
                                  std::strerror(errno));
      }
      looks.push_back({st.st_uid, st.st_gid, st.st_mode & 07777});
   }
   return looks;
}

mode_t mode_made_from(const std::vector<jx::source_look>& looks) {
   mode_t bits = 0666;
   for (const auto& l : looks) bits &= l.mode | 0600;
   return bits;
}

mode_t mode_made_from(const std::vector<std::filesystem::path>& inputs) { return mode_made_from(looks_made_from(inputs)); }

int save_output_file(const std::filesystem::path& target, std::string_view content, const std::string& what,
                     const std::string& failure_words, std::optional<mode_t> made_from_mode,
                     const std::vector<jx::source_look>& made_from) {
   const auto failed = [&](const std::exception& e) {
      // Standard output itself, whose reader left (`-o /dev/stdout | head`): it has what it wanted.
      if (jx::standard_output_closed()) return 0;
      std::cerr << failure_words << " " << what << " to '" << target.generic_string()
                << "': " << jx::output_failure_reason(e) << std::endl;
      return -1;
   };
   bool to_standard_output = false;
   try {
      jx::durable_file_options options;
      options.made_from_mode = made_from_mode;
      options.made_from = made_from;
      jx::durable_file_writer file(target, options);
      to_standard_output = file.writes_standard_output();
      file.write(content);
      file.commit();
   } catch (const jx::output_failure& e) {
      if (!e.in_place()) return failed(e);
      std::cerr << "ERROR: " << in_place_message("the " + what + " was saved", "file", e) << std::endl;
      return -1;
   } catch (const std::ios_base::failure& e) {
      return failed(e);
   }
   // A note after the data would make standard output something else than the data; a
   // standard output closed at the start takes no note either (the output went where named).
   (to_standard_output || jx::is_stand_in_for_closed_descriptor(STDOUT_FILENO) ? std::cerr : std::cout) << "Saved " << what << " to '" << target.generic_string() << "'"
                                                 << std::endl;
   work_done("the " + what + " was saved to '" + target.generic_string() + "'");
   return 0;
}

int finish_standard_output(int code) {
   std::string reason;
   if (flush_standard_output(reason)) return code;
   // The reader has what it wanted (`| head`): nothing to report, the command's own result stands.
   if (output_failure_errno == EPIPE) return code;
   if (!output_failure_reported) {
      std::cerr << "ERROR: ";
      if (!lasting_work_done.empty()) std::cerr << lasting_work_done << ", but ";
      std::cerr << "unable to write to standard output: " << reason << std::endl;
      output_failure_reported = true;
   }
   return -1;
}

void guard_standard_descriptors() {
   jx::stand_in_for_closed_standard_descriptors();
   if (standard_output_buffer == nullptr) {
      standard_output_buffer = new reasoned_standard_output;
      std::cout.rdbuf(standard_output_buffer);
   }
}

namespace {

/// The kind of chain data a file name stands for, or null.
const char* chain_data_kind(const std::string& name, bool index_allowed) {
   static const std::regex part_log(R"(blocks-\d+-\d+\.log)");
   static const std::regex part_index(R"(blocks-\d+-\d+\.index)");
   if (name == "blocks.log" || std::regex_match(name, part_log)) return "a block log";
   if (!index_allowed && (name == "blocks.index" || std::regex_match(name, part_index))) return "a block index";
   if (name == "shared_memory.bin") return "a state database";
   return nullptr;
}

}  // namespace

namespace {

std::vector<std::string> given_arguments;

}  // namespace

void note_command_line(int argc, const char* const* argv) {
   given_arguments.clear();
   for (int i = 1; i < argc; ++i) given_arguments.emplace_back(argv[i]);
}

std::string command_as_given() {
   // Every file by its absolute name, so that the command reaches the same files from wherever
   // the account it is offered to pastes it.
   // Not through this user's own links and folders (a link in a home only it may enter): by the
   // path the system gives each, which the account it is offered to walks too.
   static const std::vector<std::string> file_options = {"--blocks-dir", "--output-dir", "--output-file", "-o",
                                                         "--input-file",  "-i",           "--state-dir"};
   static const std::vector<std::string> folder_options = {"--blocks-dir", "--output-dir", "--state-dir"};
   std::string option_of_next;
   const auto absolute = [&option_of_next](const std::string& p) {
      if (p.empty() || p == "-") return p;
      const bool folder =
          std::find(folder_options.begin(), folder_options.end(), option_of_next) != folder_options.end();
      if (const auto walked = jx::path_another_walks(p, folder)) return walked->string();
      std::error_code ec;
      const std::filesystem::path whole = std::filesystem::absolute(p, ec);
      return ec ? p : whole.string();
   };
   std::string command = "brivon-util";
   bool file_next = false;
   for (const auto& a : given_arguments) {
      std::string word = file_next ? absolute(a) : a;
      file_next = false;
      const auto eq = a.find('=');
      const std::string option = a.substr(0, eq);
      if (std::find(file_options.begin(), file_options.end(), option) != file_options.end()) {
         option_of_next = option;
         if (eq == std::string::npos) file_next = true;
         else word = option + "=" + absolute(a.substr(eq + 1));
      }
      command += " " + jx::shell_quoted(word);
   }
   return command;
}

std::optional<std::string> kept_output_name(const std::filesystem::path& output, const std::string& instead,
                                            bool in_blocks_folder) {
   // Standard output, however it is named: written in place, through its descriptor.
   if (jx::descriptor_named(output) != -1) return std::nullopt;
   const jx::walked_path at = jx::walk_to_name(output);
   // A folder not there to be reached, or a name that ends in "/": its writer's open tells it.
   if (!at.reached() || at.names_folder()) return std::nullopt;
   struct stat looked {};
   if (at.look(looked) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw jx::look_failure(output, errno);
   }
   // Only a regular file is replaced by a rename; anything else is written in place, or refused.
   // Nor is the file a standard descriptor is open on for writing, written in place through it.
   if (!S_ISREG(looked.st_mode) || at.kernel_link() || jx::standard_descriptor_writing(looked) != -1)
      return std::nullopt;
   jx::folder_access folder;
   try {
      folder = jx::folder_access::of(at.dir_fd());
   } catch (const std::system_error& e) {
      throw jx::look_failure(at.resolved().parent_path(), e);
   }
   // The command is offered only where it is made from the name's owner's own log (the blocks
   // folder's own files, or an output of that owner's log): run as that owner or as root, another
   // account's command would replace the very file it was kept from with that account's data.
   const bool owners_own = jx::is_worked_for(looked.st_uid);
   if (auto refusal = jx::kept_name_refusal(folder, jx::own_rights(), looked, at.resolved(),
                                            at.resolved().parent_path(), instead,
                                            in_blocks_folder || owners_own ? command_as_given() : std::string(),
                                            owners_own))
      return refusal;
   // A file of the blocks folder is asked with the command's own words (refuse_rewrite_not_let);
   // an output over a file this run may not write itself is refused, whoever the folder lets
   // replace it, with only another output name offered: the file's owner or root would put
   // another's data in it.
   if (in_blocks_folder) return std::nullopt;
   return jx::unwritable_file_refusal(at.dir_fd(), {at.resolved()}, false,
                                      instead.empty() ? "give the command another output name" : instead, "", false);
}

bool output_file_allowed(const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs,
                         bool index_allowed) {
   for (const auto& in : inputs) {
      // A look that fails stops the command: an output is never taken for another file than an input.
      if (jx::same_file_at(output, in)) {
         std::cerr << "ERROR: the output file '" << output.generic_string() << "' is '" << in.generic_string()
                   << "', which this command reads; nothing was written" << std::endl;
         return false;
      }
   }
   // An output that is standard error's own file (`-o /dev/stderr`, or standard output with
   // `2>&1`) holds the data alone: the program's log lines below error level are kept off it.
   // A look that fails decides nothing here: the writer judges the output itself.
   struct stat named {}, standard_error {};
   if (!jx::is_stand_in_for_closed_descriptor(STDERR_FILENO) && ::fstat(STDERR_FILENO, &standard_error) == 0 &&
       jx::look_walked(output, named, true) == 0 && named.st_dev == standard_error.st_dev &&
       named.st_ino == standard_error.st_ino)
      jx::console_appender::carries_data(jx::console_appender::stream::std_error);
   if (std::filesystem::is_regular_file(jx::status_of(output))) {
      // Judged by the name it leads to as well: a link to another node's block log. A link that
      // cannot be followed is no answer; the writer would follow it.
      const jx::walked_path reached = jx::walk_to_name(output);
      if (!reached.reached()) throw jx::look_failure(output, reached.error());
      const std::filesystem::path resolved = reached.resolved();
      for (const auto& name : {output.filename().string(), resolved.filename().string()}) {
         if (const char* kind = chain_data_kind(name, index_allowed)) {
            std::cerr << "ERROR: the output file '" << output.generic_string() << "' is " << kind
                      << "; it is never replaced by this command's output; nothing was written" << std::endl;
            return false;
         }
      }
      // Before its first write, where its rename over the name would fail.
      if (const auto refusal = kept_output_name(output)) {
         std::cerr << "ERROR: " << *refusal << std::endl;
         return false;
      }
   }
   jx::remove_abandoned_temporaries(output);
   return true;
}
