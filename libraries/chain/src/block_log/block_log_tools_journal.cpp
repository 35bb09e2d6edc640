// The journal of the offline block log tools: one small file per directory that records what
// a writing tool is about to do before it changes anything, so that a tool stopped at any
// moment (a kill, a power cut, a full disk) is finished or undone by the next one.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/block_log_tools.hpp>

#include <jx/io/durable_file.hpp>
#include <jx/io/leftover_file.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ios>
#include <regex>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvo::chain {

namespace tools_detail {

namespace {

constexpr const char* journal_magic = "brivon-util block log journal 1";
/// A journal is a few lines; anything larger is not one of ours.
constexpr uint64_t max_journal_size = 1 << 20;

/// Values are written on one line each: '%', tab and line breaks are escaped.
std::string escape(const std::string& s) {
   std::string out;
   for (const char c : s) {
      switch (c) {
         case '%': out += "%25"; break;
         case '\t': out += "%09"; break;
         case '\n': out += "%0A"; break;
         case '\r': out += "%0D"; break;
         default: out += c;
      }
   }
   return out;
}

int hex_value(char c) {
   if (c >= '0' && c <= '9') return c - '0';
   if (c >= 'A' && c <= 'F') return c - 'A' + 10;
   if (c >= 'a' && c <= 'f') return c - 'a' + 10;
   return -1;
}

[[noreturn]] void bad_journal(const fs::path& file, const std::string& why) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "The journal ${file} cannot be read (${why}); it was not written by this program's block log "
                      "tools, so nothing in its directory was changed",
                      ("file", path_text(file))("why", why));
}

std::string unescape(const std::string& s, const fs::path& file) {
   std::string out;
   for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
         out += s[i];
         continue;
      }
      if (s.size() - i < 3) bad_journal(file, "a broken escape");
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) bad_journal(file, "a broken escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
   }
   return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
   std::vector<std::string> parts;
   size_t start = 0;
   while (true) {
      const size_t tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
   }
   return parts;
}

/// A name inside the journal's directory: relative, without "..".
bool inside_name(const fs::path& p) {
   if (p.empty() || p.is_absolute()) return false;
   for (const auto& part : p)
      if (part == "..") return false;
   return true;
}

std::string serialize(const journal_record& r) {
   std::string s = std::string(journal_magic) + "\n";
   s += "operation\t" + escape(r.operation) + "\n";
   s += "command\t" + escape(r.command) + "\n";
   s += std::string("state\t") + (r.committing ? "committing" : "preparing") + "\n";
   for (const auto& p : r.owned) s += "owned\t" + escape(p.string()) + "\n";
   for (const auto& [name, size] : r.truncations) s += "truncate\t" + escape(name.string()) + "\t" + std::to_string(size) + "\n";
   for (const auto& [name, end] : r.kept_ends) s += "kept-end\t" + escape(name.string()) + "\t" + std::to_string(end) + "\n";
   for (const auto& [from, to] : r.moves) s += "move\t" + escape(from.string()) + "\t" + escape(to.string()) + "\n";
   s += "end\n";
   return s;
}

journal_record parse(const std::string& text, const fs::path& file) {
   std::istringstream in(text);
   std::string line;
   if (!std::getline(in, line) || line != journal_magic) bad_journal(file, "no journal header");
   journal_record r;
   bool have_state = false;
   bool ended = false;
   while (std::getline(in, line)) {
      if (line == "end") {
         ended = true;
         break;
      }
      const auto f = split_tabs(line);
      if (f[0] == "operation" && f.size() == 2) {
         r.operation = unescape(f[1], file);
      } else if (f[0] == "command" && f.size() == 2) {
         r.command = unescape(f[1], file);
      } else if (f[0] == "state" && f.size() == 2 && (f[1] == "committing" || f[1] == "preparing")) {
         r.committing = f[1] == "committing";
         have_state = true;
      } else if (f[0] == "owned" && f.size() == 2) {
         const fs::path p = unescape(f[1], file);
         if (!p.is_absolute()) bad_journal(file, "an owned file without an absolute path");
         r.owned.push_back(p);
      } else if (f[0] == "truncate" && f.size() == 3) {
         const fs::path name = unescape(f[1], file);
         if (!inside_name(name) || f[2].empty() || f[2].size() > 20 || f[2].find_first_not_of("0123456789") != std::string::npos)
            bad_journal(file, "a broken truncate line");
         r.truncations.emplace_back(name, std::stoull(f[2]));
      } else if (f[0] == "kept-end" && f.size() == 3) {
         const fs::path name = unescape(f[1], file);
         if (!inside_name(name) || f[2].empty() || f[2].size() > 20 || f[2].find_first_not_of("0123456789") != std::string::npos)
            bad_journal(file, "a broken kept-end line");
         errno = 0;
         const unsigned long long end = std::strtoull(f[2].c_str(), nullptr, 10);
         if (errno == ERANGE) bad_journal(file, "a broken kept-end line");
         r.kept_ends.emplace_back(name, static_cast<uint64_t>(end));
      } else if (f[0] == "move" && f.size() == 3) {
         const fs::path from = unescape(f[1], file);
         const fs::path to = unescape(f[2], file);
         if (!inside_name(from) || !inside_name(to)) bad_journal(file, "a move outside its directory");
         r.moves.emplace_back(from, to);
      } else {
         bad_journal(file, "an unknown line");
      }
   }
   if (!ended || !have_state || r.operation.empty()) bad_journal(file, "an incomplete record");
   return r;
}

void remove_file_checked(const fs::path& p) {
   std::error_code ec;
   fs::remove(p, ec);
   if (ec)
      JX_THROW_EXCEPTION(block_log_exception, "Unable to remove ${file}: ${why}", ("file", path_text(p))("why", ec.message()));
}

/// A failed file call, in the form of every file failure.
[[noreturn]] void fail_call(const std::string& what, const fs::path& p, int err) {
   throw std::ios_base::failure("cfile: " + path_text(p) + " " + what + ", error: " + std::to_string(err) + " (" +
                                std::strerror(err) + ")");
}

/// The words of a failure: a library exception's own message, else what() of the system's.
std::string failure_text(const std::exception& e) {
   if (const auto* jx_e = dynamic_cast<const jx::exception*>(&e)) return jx_e->top_message();
   return e.what();
}

[[noreturn]] void changed_by_something_else(const journal_record& r, const fs::path& dir, const fs::path& file,
                                           const std::string& what) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "Cannot finish the unfinished ${op} in ${dir}: ${file} ${what}; the directory was changed by "
                      "something else, restore it from a backup",
                      ("op", r.operation)("dir", path_text(dir))("file", path_text(file))("what", what));
}

/// How far roll_forward got: the files cut to their new ends and the moves done (already or
/// by it), and whether it stopped because something else changed the directory (not because a
/// call failed).
struct forward_progress {
   size_t cut = 0;
   size_t moved = 0;
   bool changed_by_something_else = false;
};

/// Puts the complete new files in place: idempotent, so it may run again after a stop.
void roll_forward(const fs::path& dir, const journal_record& r, forward_progress* progress = nullptr) {
   forward_progress ignored;
   forward_progress& done = progress ? *progress : ignored;
   for (const auto& [name, size] : r.truncations) {
      const fs::path p = dir / name;
      // Judged, cut and synced through one descriptor, opened without waiting: a pipe moved in
      // over the name is refused instead of holding the command, and what is cut is the file
      // whose size was judged.
      auto file = jx::regular_input::open_for_update(p);
      uint64_t now = 0;
      std::string found;
      struct stat st {};
      if (const auto& why = file.refusal()) found = *why;
      else if (!file.is_open()) fail_call("unable to open for its cut", p, file.open_error());
      else if (::fstat(file.fd(), &st) != 0) fail_call("unable to examine", p, errno);
      else if ((now = static_cast<uint64_t>(st.st_size)) < size) found = "holds " + std::to_string(now);
      if (!found.empty()) done.changed_by_something_else = true;
      if (!found.empty())
         JX_THROW_EXCEPTION(block_log_exception,
                            "Cannot finish the unfinished ${op} in ${dir}: ${file} should hold at least ${size} bytes "
                            "but ${found}; the directory was changed by something else, restore it from a backup",
                            ("op", r.operation)("dir", path_text(dir))("file", path_text(p))("size", size)(
                                "found", found));
      step("file judged for its cut");
      if (now > size) {
         truncate_descriptor(file.fd(), size, p);
         step("file truncated");
      }
      // A file cut shorter by something else after it was judged is extended with zeros by
      // the cut: what it ends with tells.
      for (const auto& [end_name, end] : r.kept_ends) {
         if (end_name != name) continue;
         std::string wrong;
         if (size < 8) {
            wrong = "is to be cut to " + std::to_string(size) + " bytes, too few for its end";
         } else {
            unsigned char b[8];
            pread_exact(file.fd(), reinterpret_cast<char*>(b), 8, size - 8, p);
            uint64_t found_end = 0;
            for (int i = 7; i >= 0; --i) found_end = (found_end << 8) | b[i];
            if (found_end != end)
               wrong = "should end with " + std::to_string(end) + " once cut to " + std::to_string(size) +
                       " bytes but ends with " + std::to_string(found_end);
         }
         if (!wrong.empty()) {
            done.changed_by_something_else = true;
            changed_by_something_else(r, dir, p, wrong);
         }
      }
      ++done.cut;
      fsync_descriptor(file.fd(), p);
   }
   for (const auto& [from, to] : r.moves) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir / from, ec))) {
         fs::rename(dir / from, dir / to);
         ++done.moved;
         step("file moved");
      } else if (fs::exists(fs::symlink_status(dir / to, ec))) {
         ++done.moved;
      } else {
         done.changed_by_something_else = true;
         JX_THROW_EXCEPTION(block_log_exception,
                            "Cannot finish the unfinished ${op} in ${dir}: neither ${from} nor ${to} exists; the "
                            "directory was changed by something else, restore it from a backup",
                            ("op", r.operation)("dir", path_text(dir))("from", path_text(dir / from))(
                                "to", path_text(dir / to)));
      }
   }
   fsync_dir(dir);
}

/// Removes what the operation made: its owned files and its work folder.
void roll_back(const journal_record& r) {
   for (const auto& p : r.owned) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(p, ec))) {
         remove_file_checked(p);
         fsync_dir(p.parent_path());
         step("owned file removed");
      }
   }
}

void close_journal(const fs::path& dir) {
   std::error_code ec;
   const fs::path work = dir / work_folder_name;
   if (fs::exists(fs::symlink_status(work, ec))) {
      fs::remove_all(work, ec);
      if (ec)
         JX_THROW_EXCEPTION(block_log_exception, "Unable to remove the work folder ${dir}: ${why}",
                            ("dir", path_text(work))("why", ec.message()));
      fsync_dir(dir);
      step("work folder removed");
   }
   // The journal goes last, and its removal is not synced: the operation is complete and
   // durable before it, and a journal that a power cut brings back only repeats moves and
   // truncations that are already done. So nothing of the operation follows this step.
   const fs::path journal = dir / journal_file_name;
   if (fs::exists(fs::symlink_status(journal, ec))) {
      remove_file_checked(journal);
      step("journal removed");
   }
}

}  // namespace

void write_journal(const fs::path& dir, const journal_record& r) {
   jx::durable_file_options options;
   options.follow_links = false;
   options.mode = 0644;
   jx::write_file_durably(dir / journal_file_name, serialize(r), options);
   step("journal written");
}

std::optional<journal_record> read_journal(const fs::path& dir) {
   const fs::path file = dir / journal_file_name;
   std::error_code ec;
   const auto st = fs::symlink_status(file, ec);
   if (!fs::exists(st)) return std::nullopt;
   if (!fs::is_regular_file(st)) bad_journal(file, "not a regular file");
   // Opened without waiting and judged by its descriptor: a pipe moved in after the look above
   // is refused instead of holding the command on its open.
   auto in = jx::regular_input::open(file);
   if (const auto& why = in.refusal())
      bad_journal(file, in.is_not_regular() ? std::string("not a regular file") : *why);
   if (!in.is_open()) bad_journal(file, std::strerror(in.open_error()));
   struct stat opened {};
   if (::fstat(in.fd(), &opened) != 0) bad_journal(file, std::strerror(errno));
   const uint64_t size = static_cast<uint64_t>(opened.st_size);
   if (size > max_journal_size) bad_journal(file, "too large");
   std::string text(static_cast<size_t>(size), '\0');
   size_t got = 0;
   while (got < text.size()) {
      const ssize_t n = ::read(in.fd(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) bad_journal(file, std::strerror(errno));
      if (n == 0) bad_journal(file, "a short read");
      got += static_cast<size_t>(n);
   }
   return parse(text, file);
}

bool remove_temporaries(const fs::path& dir) {
   static const std::regex ours(
       R"(\.(blocks\.log|blocks\.index|blocks\.journal|blocks-[0-9]+-[0-9]+\.(log|index))\.tmp-[0-9a-z]{8})");
   bool removed = false;
   std::error_code ec;
   for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string n = e.path().filename().string();
      if (!std::regex_match(n, ours)) continue;
      if (!fs::is_regular_file(fs::symlink_status(e.path(), ec))) continue;
      // Another process's writer may still write it (an index written here by make-index -o,
      // whose writer holds only that file's lock): judged by that lock, as every durable
      // writer's temporary is, and removed while the check's own lock on it is held, only
      // while its name still names the file judged (a pipe or a link moved in is left).
      jx::leftover_file judged = jx::leftover_file::judge(e.path());
      if (!judged.abandoned()) continue;
      if (judged.remove()) {
         removed = true;
      } else if (judged.error() != 0) {
         JX_THROW_EXCEPTION(block_log_exception, "Unable to remove ${file}: ${why}",
                            ("file", path_text(e.path()))("why", std::strerror(judged.error())));
      }
   }
   if (removed) fsync_dir(dir);
   return removed;
}

std::string operation_command(const fs::path& blocks_dir, const std::string& operation, const fs::path& output_dir) {
   auto quoted = [](const fs::path& p) {
      std::string s = "'";
      for (const char c : p.string()) {
         if (c == '\'') s += "'\\''";
         else s += c;
      }
      return s + "'";
   };
   const auto space = operation.find(' ');
   std::string command = "brivon-util block-log --blocks-dir " + quoted(blocks_dir) + " " + operation.substr(0, space);
   if (!output_dir.empty()) command += " --output-dir " + quoted(output_dir);
   if (space != std::string::npos) command += operation.substr(space);
   return command;
}

// ---- journalled_operation ----

journalled_operation::journalled_operation(fs::path dir, std::string operation, std::string command)
    : _dir(std::move(dir)), _lock(_dir) {
   _record.operation = std::move(operation);
   _record.command = std::move(command);
}

journalled_operation::~journalled_operation() {
   if (!_begun || _finished || _left_to_next_run) return;
   try {
      // As the next tool would settle it: by the journal on disk, which a failed write of the
      // journal may have left as it was. The work files stay until the journal goes.
      const auto on_disk = read_journal(_dir);
      if (on_disk && on_disk->committing) roll_forward(_dir, *on_disk);
      else roll_back(_record);
      close_journal(_dir);
   } catch (const std::exception& e) {
      JX_ELOG("The ${op} in ${dir} stopped and could not be settled: ${e}; the next block log tool settles it",
              ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e)));
   } catch (...) {
   }
}

void journalled_operation::begin(std::vector<fs::path> owned) {
   _record.owned = std::move(owned);
   _record.committing = false;
   // A journal whose write failed half way may still be on disk: settled as begun.
   _begun = true;
   write_journal(_dir, _record);
   std::error_code ec;
   fs::create_directory(work(), ec);
   if (ec)
      JX_THROW_EXCEPTION(block_log_exception, "Unable to create the work folder ${dir}: ${why}",
                         ("dir", path_text(work()))("why", ec.message()));
   fsync_dir(_dir);
   step("work folder made");
}

fs::path journalled_operation::work() const { return _dir / work_folder_name; }

void journalled_operation::commit(const std::vector<std::pair<fs::path, fs::path>>& moves) {
   fsync_dir(work());
   for (const auto& [from, to] : moves) _record.moves.emplace_back(from.lexically_relative(_dir), to.lexically_relative(_dir));
   for (const auto& [from, to] : _record.moves)
      if (!inside_name(from) || !inside_name(to))
         JX_THROW_EXCEPTION(block_log_exception, "Internal error: ${from} or ${to} lies outside ${dir}",
                            ("from", from.string())("to", to.string())("dir", path_text(_dir)));
   // From here on the new files are complete: a stop is finished forward.
   finish_forward();
}

void journalled_operation::truncate(const std::vector<std::pair<fs::path, uint64_t>>& truncations,
                                    const std::vector<std::pair<fs::path, uint64_t>>& kept_ends) {
   for (const auto& [p, size] : truncations) _record.truncations.emplace_back(p.lexically_relative(_dir), size);
   for (const auto& [p, end] : kept_ends) _record.kept_ends.emplace_back(p.lexically_relative(_dir), end);
   finish_forward();
}

void journalled_operation::finish_forward() {
   _record.committing = true;
   try {
      write_journal(_dir, _record);
   } catch (...) {
      // The durable write leaves the old journal or the new one. Which one is on disk says
      // what a stop here leaves: the preparing journal is undone now (the destructor removes
      // the backup and the work files it names), the committing one is finished by the next
      // run, and nothing it names is removed.
      bool committing_on_disk = true;
      try {
         const auto on_disk = read_journal(_dir);
         committing_on_disk = on_disk && on_disk->committing;
      } catch (...) {
      }
      _record.committing = committing_on_disk;
      _left_to_next_run = committing_on_disk;
      throw;
   }
   _begun = true;
   // Once the committing journal is written, a failure leaves it and its files to the next
   // run, as a stop there does: a second try here would find the same fault, and a result
   // completed behind a failed command would be refused by its rerun as already done.
   _left_to_next_run = true;
   const std::string finish = "run \"" + _record.command +
                              "\" (or any writing block-log command on this directory) to finish it";
   const size_t wanted = _record.moves.size();
   forward_progress progress;
   const size_t& moved = progress.moved;
   try {
      roll_forward(_dir, _record, &progress);
   } catch (const std::exception& e) {
      if (progress.changed_by_something_else) throw;
      // Once every file is cut only a sync failed: the result is in place, as after the last move.
      if (progress.cut < _record.truncations.size())
         JX_THROW_EXCEPTION(block_log_exception,
                            "The ${op} in ${dir} stopped while cutting its files to their new ends (each is cut "
                            "whole or not at all, nothing lost): ${e}; its journal ${journal} records the rest: "
                            "${finish}",
                            ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e))(
                                "journal", path_text(_dir / journal_file_name))("finish", finish));
      if (moved < wanted)
         JX_THROW_EXCEPTION(block_log_exception,
                            "The ${op} in ${dir} stopped while putting its new files in place (${moved} of ${wanted} "
                            "moved, nothing lost): ${e}; its journal ${journal} records the rest: ${finish}",
                            ("op", _record.operation)("dir", path_text(_dir))("moved", moved)("wanted", wanted)(
                                "e", failure_text(e))("journal", path_text(_dir / journal_file_name))(
                                "finish", finish));
      JX_THROW_EXCEPTION(block_log_exception,
                         "The ${op} in ${dir} has put its result in place, but it is not yet synced to the disk and "
                         "may not survive a crash: ${e}; its journal ${journal} is kept: ${finish}",
                         ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e))(
                             "journal", path_text(_dir / journal_file_name))("finish", finish));
   }
   try {
      close_journal(_dir);
   } catch (const std::exception& e) {
      JX_THROW_EXCEPTION(block_log_exception,
                         "The ${op} in ${dir} has put its result in place and synced it, but could not remove its "
                         "work folder and journal: ${e}; ${finish}",
                         ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e))("finish",
                                                                                                      finish));
   }
   _finished = true;
}

}  // namespace tools_detail

using namespace tools_detail;

std::optional<finished_operation> finish_interrupted_operation(const fs::path& dir) {
   std::error_code ec;
   if (!fs::is_directory(dir, ec)) return std::nullopt;
   // A journal whose writer still runs is not a stopped operation: its lock keeps us out.
   const blocks_dir_lock lock(dir);
   std::optional<finished_operation> result;
   if (auto r = read_journal(dir)) {
      if (r->committing) {
         roll_forward(dir, *r);
         JX_ILOG("Finished the interrupted ${op} in ${dir}", ("op", r->operation)("dir", path_text(dir)));
      } else {
         roll_back(*r);
         JX_ILOG("Undid the interrupted ${op} in ${dir}; its files are as they were before it",
                 ("op", r->operation)("dir", path_text(dir)));
      }
      close_journal(dir);
      result = finished_operation{r->operation, r->committing};
   } else {
      // A work folder without a journal: the journal was already removed.
      close_journal(dir);
   }
   remove_temporaries(dir);
   return result;
}

std::optional<unfinished_operation> find_unfinished_operation(const fs::path& dir) {
   std::error_code ec;
   if (!fs::is_directory(dir, ec)) return std::nullopt;
   if (auto r = read_journal(dir)) return unfinished_operation{r->operation, r->command, r->committing};
   if (fs::exists(fs::symlink_status(dir / staged_log_name, ec)) ||
       fs::exists(fs::symlink_status(dir / staged_index_name, ec)))
      return unfinished_operation{"rewrite of blocks.log and blocks.index",
                                  operation_command(dir, "make-index", ""), fs::exists(fs::symlink_status(dir / staged_log_name, ec))};
   return std::nullopt;
}

void refuse_unfinished_operation(const fs::path& dir) {
   const auto u = find_unfinished_operation(dir);
   if (!u) return;
   // A journal whose writer still runs is its work in progress, not a stopped operation: the
   // command that would finish it would be refused by that writer's lock.
   if (blocks_dir_lock::held_by_another_process(dir))
      JX_THROW_EXCEPTION(block_log_exception,
                         "${dir} is being changed by another process (a running node or another block-log command "
                         "that changes it), which is in the middle of ${op}; run this command again once that "
                         "process has ended. Nothing was changed",
                         ("dir", path_text(dir))("op", u->operation));
   JX_THROW_EXCEPTION(block_log_exception,
                      "${dir} holds an unfinished ${op}, stopped before its end; run \"${command}\" to finish it (any "
                      "writing block-log command on this directory finishes it first). Nothing was changed",
                      ("dir", path_text(dir))("op", u->operation)("command", u->command));
}

}  // namespace korvo::chain
