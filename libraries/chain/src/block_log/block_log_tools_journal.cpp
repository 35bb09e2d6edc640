// The journal of the offline block log tools: one small file per directory that records what
// a writing tool is about to do before it changes anything, so that a tool stopped at any
// moment (a kill, a power cut, a full disk) is finished or undone by the next one.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/block_log_tools.hpp>

#include <jx/io/durable_file.hpp>
#include <jx/io/leftover_file.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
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

/// Journals of the previous build: absolute owned paths, a command line, offsets for kept ends.
constexpr const char* journal_magic_v1 = "brivon-util block log journal 1";
constexpr const char* journal_magic = "brivon-util block log journal 2";
/// A journal is a few lines; anything larger is not one of ours.
constexpr uint64_t max_journal_size = 1 << 20;
/// The bytes of each end of a file that its digest covers.
constexpr uint64_t digest_span = 4096;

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

/// A journal that a failing call kept from being read: it may well be ours, and stays.
[[noreturn]] void unreadable_journal(const fs::path& file, const std::string& why) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "The journal ${file} cannot be read: ${why}; it remains as it is and nothing in its directory "
                      "was changed: run the command again once the file can be read",
                      ("file", path_text(file))("why", why));
}

/// A journal that names a file its directory does not hold.
[[noreturn]] void outside_journal(const fs::path& file, const std::string& name, const std::string& why) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "The journal ${file} names ${name}, which lies outside its directory ${dir} (${why}); a journal "
                      "acts only on the directory it is found in, so it was refused and nothing was changed",
                      ("file", path_text(file))("name", name)("dir", path_text(file.parent_path()))("why", why));
}

/// A failed file call, in the form of every file failure.
[[noreturn]] void fail_call(const std::string& what, const fs::path& p, int err) {
   throw std::ios_base::failure("cfile: " + path_text(p) + " " + what + ", error: " + std::to_string(err) + " (" +
                                std::strerror(err) + ")");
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

std::vector<std::string> split_on(const std::string& line, char sep) {
   std::vector<std::string> parts;
   size_t start = 0;
   while (true) {
      const size_t at = line.find(sep, start);
      parts.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
   }
   return parts;
}

/// A decimal number of a journal line, refused (not thrown as a conversion) when it is not one
/// or does not fit 64 bits.
uint64_t number_of(const std::string& text, const fs::path& file, const std::string& line_kind) {
   if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
      bad_journal(file, "a broken " + line_kind + " line");
   errno = 0;
   const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
   if (errno == ERANGE) bad_journal(file, "a broken " + line_kind + " line: " + text + " does not fit 64 bits");
   return static_cast<uint64_t>(v);
}

/// A name inside the journal's directory: relative, without "..".
bool inside_name(const fs::path& p) {
   if (p.empty() || p.is_absolute()) return false;
   for (const auto& part : p)
      if (part == ".." || part.empty()) return false;
   return true;
}

std::string identity_text(const file_identity& id) {
   return std::to_string(id.size) + " " + std::to_string(id.device) + " " + std::to_string(id.inode) + " " + id.digest;
}

file_identity parse_identity(const std::string& text, const fs::path& file) {
   const auto f = split_on(text, ' ');
   if (f.size() != 4 || f[3].size() != 64 || f[3].find_first_not_of("0123456789abcdef") != std::string::npos)
      bad_journal(file, "a broken move line");
   return file_identity{number_of(f[0], file, "move"), number_of(f[1], file, "move"), number_of(f[2], file, "move"),
                        f[3]};
}

/// The identity of the directory itself: a copy of it is another directory, whose files have
/// other inodes.
std::string directory_identity(const fs::path& dir) {
   struct stat st {};
   if (::stat(dir.c_str(), &st) != 0) fail_call("unable to examine", dir, errno);
   return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

std::string serialize(const journal_record& r, const std::string& directory) {
   std::string s = std::string(journal_magic) + "\n";
   s += "operation\t" + escape(r.operation) + "\n";
   if (!r.source.empty()) s += "source\t" + escape(r.source) + "\n";
   if (!r.source_dir.empty()) s += "source-dir\t" + escape(r.source_dir.string()) + "\n";
   s += "directory\t" + directory + "\n";
   s += std::string("state\t") + (r.committing ? "committing" : "preparing") + "\n";
   for (const auto& p : r.owned) s += "owned\t" + escape(p.string()) + "\n";
   for (const auto& c : r.cuts)
      s += "cut\t" + escape(c.name.string()) + "\t" + std::to_string(c.size) + "\t" + c.kept_digest + "\n";
   for (const auto& m : r.moves)
      s += "move\t" + escape(m.from.string()) + "\t" + escape(m.to.string()) + "\t" + identity_text(m.staged) + "\t" +
           (m.replaces ? identity_text(*m.replaces) : std::string("nothing")) + "\n";
   s += "end\n";
   return s;
}

/// The canonical path of `dir`, or why it cannot be had.
fs::path canonical_dir(const fs::path& dir, const fs::path& journal) {
   char* resolved = ::realpath(dir.c_str(), nullptr);
   if (resolved == nullptr) unreadable_journal(journal, "its directory cannot be resolved: " + std::string(std::strerror(errno)));
   fs::path r(resolved);
   std::free(resolved);
   return r;
}

/// `p` below `base`, both lexically normal and absolute: the name inside, else empty.
fs::path below(const fs::path& p, const fs::path& base) {
   const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
   return inside_name(rel) ? rel : fs::path();
}

/// An owned file that an older build named by its absolute path: taken only when it lies
/// inside the directory where the journal is found, as a name relative to it.
fs::path legacy_owned(const fs::path& p, const fs::path& journal) {
   if (!p.is_absolute()) bad_journal(journal, "an owned file without an absolute path");
   const fs::path home = canonical_dir(journal.parent_path(), journal);
   if (auto rel = below(p, home); !rel.empty()) return rel;
   // Spelled through a link to the directory: its folder resolved.
   if (char* resolved = ::realpath(p.parent_path().c_str(), nullptr)) {
      const fs::path parent(resolved);
      std::free(resolved);
      if (auto rel = below(parent / p.filename(), home); !rel.empty()) return rel;
   } else if (errno != ENOENT) {
      unreadable_journal(journal, "the folder of " + p.string() + " cannot be resolved: " + std::strerror(errno));
   }
   outside_journal(journal, p.string(), "it is not inside " + path_text(home));
}

journal_record parse(const std::string& text, const fs::path& file) {
   std::istringstream in(text);
   std::string line;
   if (!std::getline(in, line) || (line != journal_magic && line != journal_magic_v1)) bad_journal(file, "no journal header");
   const bool legacy = line == journal_magic_v1;
   journal_record r;
   bool have_state = false;
   bool ended = false;
   std::vector<std::pair<fs::path, uint64_t>> kept_ends;
   auto inside = [&](const std::string& escaped) {
      const fs::path name = unescape(escaped, file);
      if (!inside_name(name)) outside_journal(file, name.string(), "not a name relative to it");
      return name;
   };
   while (std::getline(in, line)) {
      if (line == "end") {
         ended = true;
         break;
      }
      const auto f = split_on(line, '\t');
      if (f[0] == "operation" && f.size() == 2) {
         r.operation = unescape(f[1], file);
      } else if (legacy && f[0] == "command" && f.size() == 2) {
         r.legacy_command = unescape(f[1], file);
      } else if (!legacy && f[0] == "source" && f.size() == 2) {
         r.source = unescape(f[1], file);
      } else if (!legacy && f[0] == "source-dir" && f.size() == 2) {
         r.source_dir = unescape(f[1], file);
      } else if (!legacy && f[0] == "directory" && f.size() == 2) {
         r.directory = f[1];
      } else if (f[0] == "state" && f.size() == 2 && (f[1] == "committing" || f[1] == "preparing")) {
         r.committing = f[1] == "committing";
         have_state = true;
      } else if (f[0] == "owned" && f.size() == 2) {
         r.owned.push_back(legacy ? legacy_owned(unescape(f[1], file), file) : inside(f[1]));
      } else if (legacy && f[0] == "truncate" && f.size() == 3) {
         const fs::path name = inside(f[1]);
         r.cuts.push_back(journal_cut{name, number_of(f[2], file, "truncate"), {}, {}});
      } else if (legacy && f[0] == "kept-end" && f.size() == 3) {
         const fs::path name = inside(f[1]);
         kept_ends.emplace_back(name, number_of(f[2], file, "kept-end"));
      } else if (!legacy && f[0] == "cut" && f.size() == 4) {
         const fs::path name = inside(f[1]);
         if (f[3].size() != 64 || f[3].find_first_not_of("0123456789abcdef") != std::string::npos)
            bad_journal(file, "a broken cut line");
         r.cuts.push_back(journal_cut{name, number_of(f[2], file, "cut"), f[3], {}});
      } else if (f[0] == "move" && f.size() == (legacy ? 3u : 5u)) {
         journal_move m;
         m.from = inside(f[1]);
         m.to = inside(f[2]);
         if (!legacy) {
            m.staged = parse_identity(f[3], file);
            if (f[4] != "nothing") m.replaces = parse_identity(f[4], file);
         }
         r.moves.push_back(std::move(m));
      } else {
         bad_journal(file, "an unknown line");
      }
   }
   if (!ended || !have_state || r.operation.empty()) bad_journal(file, "an incomplete record");
   for (const auto& [name, end] : kept_ends) {
      bool found = false;
      for (auto& c : r.cuts)
         if (c.name == name) {
            c.kept_end = end;
            found = true;
         }
      if (!found) bad_journal(file, "a kept-end line without its truncate line");
   }
   return r;
}

/// Whether anything stands at `p` (judged by lstat): only a missing name is absence; any other
/// failed look fails.
bool present(const fs::path& p) {
   struct stat st {};
   if (::lstat(p.c_str(), &st) == 0) return true;
   if (errno == ENOENT) return false;
   fail_call("unable to examine", p, errno);
}

/// What stands at a name: nothing, a regular file (with its identity), or another kind of file.
struct look {
   enum kind_t { absent, regular, other } kind = absent;
   file_identity id;
   std::string other_kind;
};

/// SHA-256 of the bytes [from, from + n) and [tail_from, tail_from + tail_n) of the open file.
std::string digest_of(int fd, uint64_t from, uint64_t n, uint64_t tail_from, uint64_t tail_n, const fs::path& p) {
   std::vector<char> buf(static_cast<size_t>(std::max(n, tail_n)));
   jx::sha256::encoder enc;
   pread_exact(fd, buf.data(), static_cast<size_t>(n), from, p);
   enc.write(buf.data(), static_cast<size_t>(n));
   pread_exact(fd, buf.data(), static_cast<size_t>(tail_n), tail_from, p);
   enc.write(buf.data(), static_cast<size_t>(tail_n));
   return enc.result().str();
}

/// The digest of a file's ends: its first and last 4 KiB (the whole file twice when smaller).
std::string ends_digest(int fd, uint64_t size, const fs::path& p) {
   const uint64_t n = std::min(size, digest_span);
   return digest_of(fd, 0, n, size - n, n, p);
}

/// The digest of what a cut to `size` keeps at its new end: the 4 KiB before it.
std::string kept_digest(int fd, uint64_t size, const fs::path& p) {
   const uint64_t n = std::min(size, digest_span);
   return digest_of(fd, size - n, n, 0, 0, p);
}

look look_at(const fs::path& p) {
   look l;
   struct stat st {};
   if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return l;
      fail_call("unable to examine", p, errno);
   }
   if (!S_ISREG(st.st_mode)) {
      l.kind = look::other;
      l.other_kind = S_ISDIR(st.st_mode) ? "a directory" : S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
      // Told apart by its kind and inode alone: its bytes are not read.
      l.id.device = static_cast<uint64_t>(st.st_dev);
      l.id.inode = static_cast<uint64_t>(st.st_ino);
      l.id.digest = jx::sha256::hash("file kind " + std::to_string(st.st_mode & S_IFMT)).str();
      return l;
   }
   auto in = jx::regular_input::open(p);
   if (const auto& why = in.refusal()) {
      // Only another kind of file is an answer; a look that failed is not one.
      if (!in.is_not_regular())
         throw std::ios_base::failure("cfile: " + path_text(p) + " " + *why);
      l.kind = look::other;
      l.other_kind = *why;
      return l;
   }
   if (!in.is_open()) fail_call("unable to open", p, in.open_error());
   struct stat opened {};
   if (::fstat(in.fd(), &opened) != 0) fail_call("unable to examine", p, errno);
   if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      l.kind = look::other;
      l.other_kind = "a file replaced while it was examined";
      return l;
   }
   l.kind = look::regular;
   l.id.size = static_cast<uint64_t>(opened.st_size);
   l.id.device = static_cast<uint64_t>(opened.st_dev);
   l.id.inode = static_cast<uint64_t>(opened.st_ino);
   l.id.digest = ends_digest(in.fd(), l.id.size, p);
   return l;
}

/// Whether `found` is the file `recorded` describes: the same size and ends and, in the
/// directory the journal was written in (not a copy of it), the same inode too.
bool same_file(const file_identity& found, const file_identity& recorded, bool same_directory) {
   if (found.size != recorded.size || found.digest != recorded.digest) return false;
   return !same_directory || (found.device == recorded.device && found.inode == recorded.inode);
}

std::string described(const look& l) {
   if (l.kind == look::absent) return "nothing stands there";
   if (l.kind == look::other) return "it is " + l.other_kind;
   return "it holds " + std::to_string(l.id.size) + " bytes";
}

/// Refuses a journal's name that reaches out of its directory through a symbolic link on the
/// way; the last component is never followed by the calls that act on it.
void refuse_links_on_the_way(const fs::path& dir, const fs::path& name) {
   fs::path at = dir;
   const fs::path folder = name.parent_path();
   for (const auto& part : folder) {
      at /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
         if (errno == ENOENT) return;
         fail_call("unable to examine", at, errno);
      }
      if (S_ISLNK(st.st_mode))
         outside_journal(dir / journal_file_name, name.string(), "through the symbolic link " + path_text(at));
      if (!S_ISDIR(st.st_mode)) return;
   }
}

void refuse_links_of(const fs::path& dir, const journal_record& r) {
   for (const auto& p : r.owned) refuse_links_on_the_way(dir, p);
   for (const auto& c : r.cuts) refuse_links_on_the_way(dir, c.name);
   for (const auto& m : r.moves) {
      refuse_links_on_the_way(dir, m.from);
      refuse_links_on_the_way(dir, m.to);
   }
}

void remove_file_checked(const fs::path& p) {
   if (::unlink(p.c_str()) == 0 || errno == ENOENT) return;
   JX_THROW_EXCEPTION(block_log_exception, "Unable to remove ${file}: ${why}", ("file", path_text(p))("why", std::strerror(errno)));
}

/// The words of a failure: a library exception's own message, else what() of the system's.
std::string failure_text(const std::exception& e) {
   if (const auto* jx_e = dynamic_cast<const jx::exception*>(&e)) return jx_e->top_message();
   return e.what();
}

/// The command line that finishes the journal's operation in `dir`, the directory it was found in.
std::string finish_command(const fs::path& dir, const journal_record& r) {
   if (!r.legacy_command.empty()) return r.legacy_command;
   if (!r.source_dir.empty()) return operation_command(r.source_dir, r.operation, dir);
   return operation_command(dir, r.operation, {});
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

/// Puts the complete new files in place: idempotent, so it may run again after a stop. Every
/// file it cuts or moves, and every file a move would replace, is judged first: a mismatch
/// is refused before anything is cut or moved.
void roll_forward(const fs::path& dir, const journal_record& r, forward_progress* progress = nullptr) {
   forward_progress ignored;
   forward_progress& done = progress ? *progress : ignored;
   auto refuse = [&](const fs::path& file, const std::string& what) {
      done.changed_by_something_else = true;
      changed_by_something_else(r, dir, file, what + "; nothing was changed");
   };
   refuse_links_of(dir, r);
   const bool same_dir = !r.directory.empty() && directory_identity(dir) == r.directory;

   // The cuts judged, each through the descriptor that cuts it, opened without waiting: a pipe
   // moved in over the name is refused instead of holding the command, and what is cut is the
   // file judged.
   std::vector<jx::regular_input> files;
   std::vector<uint64_t> sizes;
   for (const auto& c : r.cuts) {
      const fs::path p = dir / c.name;
      auto file = jx::regular_input::open_for_update(p);
      struct stat st {};
      if (const auto& why = file.refusal()) refuse(p, "should hold at least " + std::to_string(c.size) + " bytes but " + *why);
      if (!file.is_open()) {
         if (file.open_error() == ENOENT) refuse(p, "should hold at least " + std::to_string(c.size) + " bytes but is missing");
         fail_call("unable to open for its cut", p, file.open_error());
      }
      if (::fstat(file.fd(), &st) != 0) fail_call("unable to examine", p, errno);
      const uint64_t now = static_cast<uint64_t>(st.st_size);
      if (now < c.size) refuse(p, "should hold at least " + std::to_string(c.size) + " bytes but holds " + std::to_string(now));
      if (!c.kept_digest.empty() && kept_digest(file.fd(), c.size, p) != c.kept_digest)
         refuse(p, "does not hold before byte " + std::to_string(c.size) +
                       " what the journal recorded there (another file of the same size or larger)");
      if (c.kept_end) {
         if (c.size < 8) refuse(p, "is to be cut to " + std::to_string(c.size) + " bytes, too few for its end");
         unsigned char b[8];
         pread_exact(file.fd(), reinterpret_cast<char*>(b), 8, c.size - 8, p);
         uint64_t found_end = 0;
         for (int i = 7; i >= 0; --i) found_end = (found_end << 8) | b[i];
         if (found_end != *c.kept_end)
            refuse(p, "should end with " + std::to_string(*c.kept_end) + " once cut to " + std::to_string(c.size) +
                          " bytes but ends with " + std::to_string(found_end));
      }
      step("file judged for its cut");
      files.push_back(std::move(file));
      sizes.push_back(now);
   }

   // The moves judged: each staged file is the one recorded, and each place holds nothing or
   // the file the journal expects to replace there (or, once moved, the staged file itself).
   enum class action { move, keep_replacing, already_moved };
   std::vector<action> actions;
   for (const auto& m : r.moves) {
      const fs::path from = dir / m.from;
      const fs::path to = dir / m.to;
      if (m.staged.digest.empty()) {
         // An older build's journal: no identities recorded.
         if (present(from)) actions.push_back(action::keep_replacing);
         else if (present(to)) actions.push_back(action::already_moved);
         else refuse(from, "is missing, and so is " + path_text(to) + " (neither exists)");
         continue;
      }
      const look staged = look_at(from);
      const look target = look_at(to);
      if (staged.kind == look::absent) {
         if (target.kind == look::regular && same_file(target.id, m.staged, same_dir)) {
            actions.push_back(action::already_moved);
            continue;
         }
         if (target.kind == look::absent) refuse(from, "is missing, and so is " + path_text(to) + " (neither exists)");
         refuse(to, "is not the file that the journal put there from " + path_text(from) + " (" + described(target) +
                        "), and that file is missing");
      }
      if (staged.kind != look::regular || !same_file(staged.id, m.staged, same_dir))
         refuse(from, "is not the complete file that the journal recorded (" + described(staged) + ", recorded " +
                          std::to_string(m.staged.size) + " bytes)");
      if (target.kind == look::absent) {
         actions.push_back(action::move);
      } else if (m.replaces && target.kind != look::absent && same_file(target.id, *m.replaces, same_dir)) {
         actions.push_back(action::keep_replacing);
      } else {
         refuse(to, "stands where the journal puts " + path_text(from) + " and is not the file it replaces (" +
                        described(target) + "); a move never replaces a file the journal does not expect");
      }
   }

   for (size_t i = 0; i < r.cuts.size(); ++i) {
      const auto& c = r.cuts[i];
      const fs::path p = dir / c.name;
      if (sizes[i] > c.size) {
         truncate_descriptor(files[i].fd(), c.size, p);
         // Cut: a failure from here on leaves it cut, as the next run wants it.
         ++done.cut;
         step("file truncated");
      } else {
         ++done.cut;
      }
      // A file cut shorter by something else after it was judged is extended with zeros by
      // the cut: what it ends with tells.
      if (!c.kept_digest.empty() && kept_digest(files[i].fd(), c.size, p) != c.kept_digest) {
         done.changed_by_something_else = true;
         changed_by_something_else(r, dir, p,
                                   "should end with the bytes the journal recorded once cut to " +
                                       std::to_string(c.size) + " bytes but ends with others");
      }
      fsync_descriptor(files[i].fd(), p);
   }
   for (size_t i = 0; i < r.moves.size(); ++i) {
      const fs::path from = dir / r.moves[i].from;
      const fs::path to = dir / r.moves[i].to;
      if (actions[i] == action::move) {
         rename_no_replace(from, to);
      } else if (actions[i] == action::keep_replacing) {
         // The file at `to` was judged to be the one this move replaces, just now.
         if (::rename(from.c_str(), to.c_str()) != 0) fail_call("unable to rename to " + path_text(to), from, errno);
      }
      ++done.moved;
      if (actions[i] != action::already_moved) step("file moved");
   }
   fsync_dir(dir);
}

/// Removes what the operation made: its owned files (the work folder goes with the journal).
void roll_back(const fs::path& dir, const journal_record& r) {
   for (const auto& p : r.owned) refuse_links_on_the_way(dir, p);
   for (const auto& name : r.owned) {
      const fs::path p = dir / name;
      if (present(p)) {
         remove_file_checked(p);
         fsync_dir(p.parent_path());
         step("owned file removed");
      }
   }
}

void close_journal(const fs::path& dir) {
   const fs::path work = dir / work_folder_name;
   if (present(work)) {
      std::error_code ec;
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
   if (present(journal)) {
      remove_file_checked(journal);
      step("journal removed");
   }
}

/// Whether `dir` is a directory; a missing one is not, any other failed look fails.
bool directory_there(const fs::path& dir) {
   struct stat st {};
   if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      fail_call("unable to examine", dir, errno);
   }
   return S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<file_identity> identity_of(const fs::path& p) {
   const look l = look_at(p);
   if (l.kind == look::absent) return std::nullopt;
   if (l.kind == look::other)
      JX_THROW_EXCEPTION(block_log_exception, "${file} is ${kind}, not a regular file; nothing was changed",
                         ("file", path_text(p))("kind", l.other_kind));
   return l.id;
}

std::string source_identity(const std::vector<fs::path>& files) {
   std::string s;
   for (const auto& f : files) {
      const auto id = identity_of(f);
      if (!s.empty()) s += ";";
      s += f.filename().string() + " " + (id ? std::to_string(id->size) + " " + id->digest : std::string("missing"));
   }
   return s;
}

void write_journal(const fs::path& dir, const journal_record& r) {
   jx::durable_file_options options;
   options.follow_links = false;
   options.mode = 0644;
   jx::write_file_durably(dir / journal_file_name, serialize(r, r.directory), options);
   step("journal written");
}

std::optional<journal_record> read_journal(const fs::path& dir) {
   const fs::path file = dir / journal_file_name;
   struct stat st {};
   if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      unreadable_journal(file, std::strerror(errno));
   }
   if (!S_ISREG(st.st_mode)) bad_journal(file, "not a regular file");
   // Opened without waiting and judged by its descriptor: a pipe moved in after the look above
   // is refused instead of holding the command on its open.
   auto in = jx::regular_input::open(file);
   if (const auto& why = in.refusal()) {
      if (in.is_not_regular()) bad_journal(file, "not a regular file");
      unreadable_journal(file, *why);
   }
   if (!in.is_open()) unreadable_journal(file, std::strerror(in.open_error()));
   struct stat opened {};
   if (::fstat(in.fd(), &opened) != 0) unreadable_journal(file, std::strerror(errno));
   const uint64_t size = static_cast<uint64_t>(opened.st_size);
   if (size > max_journal_size) bad_journal(file, "too large");
   std::string text(static_cast<size_t>(size), '\0');
   size_t got = 0;
   while (got < text.size()) {
      const ssize_t n = ::read(in.fd(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) unreadable_journal(file, std::strerror(errno));
      // Shorter than its size a moment ago: being changed, not another program's file.
      if (n == 0) unreadable_journal(file, "it became shorter while it was read");
      got += static_cast<size_t>(n);
   }
   return parse(text, file);
}

bool remove_temporaries(const fs::path& dir) {
   static const std::regex ours(
       R"(\.(blocks\.log|blocks\.index|blocks\.journal|blocks-[0-9]+-[0-9]+\.(log|index))\.tmp-[0-9a-z]{8})");
   bool removed = false;
   std::error_code ec;
   fs::directory_iterator it(dir, ec);
   if (ec && ec != std::errc::no_such_file_or_directory)
      fail_call("unable to list", dir, ec.value());
   for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      const std::string n = entry.filename().string();
      if (!std::regex_match(n, ours)) continue;
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) {
         if (errno == ENOENT) continue;
         fail_call("unable to examine", entry, errno);
      }
      if (!S_ISREG(st.st_mode)) continue;
      // Another process's writer may still write it (an index written here by make-index -o,
      // whose writer holds only that file's lock): judged by that lock, as every durable
      // writer's temporary is, and removed while the check's own lock on it is held, only
      // while its name still names the file judged (a pipe or a link moved in is left).
      jx::leftover_file judged = jx::leftover_file::judge(entry);
      if (!judged.abandoned()) continue;
      if (judged.remove()) {
         removed = true;
      } else if (judged.error() != 0) {
         JX_THROW_EXCEPTION(block_log_exception, "Unable to remove ${file}: ${why}",
                            ("file", path_text(entry))("why", std::strerror(judged.error())));
      }
   }
   if (ec) fail_call("unable to list", dir, ec.value());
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

journalled_operation::journalled_operation(fs::path dir, std::string operation, std::string source, fs::path source_dir)
    : _dir(std::move(dir)), _lock(_dir) {
   _record.operation = std::move(operation);
   _record.source = std::move(source);
   _record.source_dir = std::move(source_dir);
}

journalled_operation::~journalled_operation() {
   if (!_begun || _finished || _left_to_next_run) return;
   try {
      // As the next tool would settle it: by the journal on disk, which a failed write of the
      // journal may have left as it was. The work files stay until the journal goes.
      const auto on_disk = read_journal(_dir);
      if (on_disk && on_disk->committing) roll_forward(_dir, *on_disk);
      else roll_back(_dir, _record);
      close_journal(_dir);
   } catch (const std::exception& e) {
      JX_ELOG("The ${op} in ${dir} stopped and could not be settled: ${e}; the next block log tool settles it",
              ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e)));
   } catch (...) {
   }
}

fs::path journalled_operation::relative(const fs::path& p) const {
   const fs::path rel = p.lexically_normal().lexically_relative(_dir.lexically_normal());
   if (!inside_name(rel))
      JX_THROW_EXCEPTION(block_log_exception, "Internal error: ${file} lies outside ${dir}",
                         ("file", path_text(p))("dir", path_text(_dir)));
   return rel;
}

void journalled_operation::begin(std::vector<fs::path> owned) {
   _record.owned.clear();
   for (const auto& p : owned) _record.owned.push_back(relative(p));
   // A journal that would be refused is never written: nothing of it reaches out through a link.
   for (const auto& p : _record.owned) refuse_links_on_the_way(_dir, p);
   _record.directory = directory_identity(_dir);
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

void journalled_operation::commit(const std::vector<std::pair<fs::path, fs::path>>& moves, bool replace) {
   fsync_dir(work());
   for (const auto& [from, to] : moves) {
      journal_move m;
      m.from = relative(from);
      m.to = relative(to);
      refuse_links_on_the_way(_dir, m.from);
      refuse_links_on_the_way(_dir, m.to);
      const auto staged = identity_of(from);
      if (!staged)
         JX_THROW_EXCEPTION(block_log_exception, "Internal error: the new file ${file} is missing", ("file", path_text(from)));
      m.staged = *staged;
      // What stands at the place now is what the move may replace, and nothing else.
      const look there = look_at(to);
      if (there.kind == look::other && there.other_kind == "a directory")
         JX_THROW_EXCEPTION(block_log_exception, "${file} is a directory; a new file is never put over one. Nothing "
                            "was changed; move it away and run the command again",
                            ("file", path_text(to)));
      if (there.kind != look::absent) m.replaces = there.id;
      if (m.replaces && !replace)
         JX_THROW_EXCEPTION(block_log_exception, "${file} already exists; merging never replaces an output file",
                            ("file", path_text(to)));
      _record.moves.push_back(std::move(m));
   }
   // From here on the new files are complete: a stop is finished forward.
   finish_forward();
}

void journalled_operation::truncate(const std::vector<std::pair<fs::path, uint64_t>>& truncations,
                                    const std::vector<std::pair<fs::path, uint64_t>>& kept_ends) {
   _record.directory = directory_identity(_dir);
   for (const auto& [p, size] : truncations) {
      auto file = jx::regular_input::open(p);
      if (const auto& why = file.refusal())
         JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}", ("file", path_text(p))("reason", *why));
      if (!file.is_open()) fail_call("unable to open", p, file.open_error());
      struct stat st {};
      if (::fstat(file.fd(), &st) != 0) fail_call("unable to examine", p, errno);
      auto changed = [&, &p = p](const std::string& what) {  // clang 14 captures no binding by [&]
         JX_THROW_EXCEPTION(block_log_exception,
                            "${file} ${what} since it was judged; it was changed by something else, and nothing was "
                            "changed by this command",
                            ("file", path_text(p))("what", what));
      };
      if (static_cast<uint64_t>(st.st_size) < size) changed("holds fewer than " + std::to_string(size) + " bytes");
      for (const auto& [end_name, end] : kept_ends) {
         if (end_name != p) continue;
         if (size < 8) changed("cannot end with 8 bytes once cut to " + std::to_string(size));
         unsigned char b[8];
         pread_exact(file.fd(), reinterpret_cast<char*>(b), 8, size - 8, p);
         uint64_t found_end = 0;
         for (int i = 7; i >= 0; --i) found_end = (found_end << 8) | b[i];
         if (found_end != end) changed("no longer ends with " + std::to_string(end) + " at byte " + std::to_string(size));
      }
      _record.cuts.push_back(journal_cut{relative(p), size, kept_digest(file.fd(), size, p), {}});
   }
   for (const auto& c : _record.cuts) refuse_links_on_the_way(_dir, c.name);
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
   const std::string finish = "run \"" + finish_command(_dir, _record) +
                              "\" (or any writing block-log command on this directory) to finish it";
   const size_t wanted = _record.moves.size();
   forward_progress progress;
   const size_t& moved = progress.moved;
   try {
      roll_forward(_dir, _record, &progress);
   } catch (const std::exception& e) {
      if (progress.changed_by_something_else) throw;
      // Once every file is cut only a sync failed: the result is in place, as after the last move.
      if (progress.cut < _record.cuts.size())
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
   if (!directory_there(dir)) return std::nullopt;
   // A journal whose writer still runs is not a stopped operation: its lock keeps us out.
   const blocks_dir_lock lock(dir);
   std::optional<finished_operation> result;
   if (auto r = read_journal(dir)) {
      const std::string command = finish_command(dir, *r);
      const fs::path journal = dir / journal_file_name;
      forward_progress progress;
      bool settled = false;
      try {
         if (r->committing) roll_forward(dir, *r, &progress);
         else roll_back(dir, *r);
         settled = true;
         close_journal(dir);
      } catch (const std::exception& e) {
         // A refusal already tells what stands and that nothing was changed.
         if (progress.changed_by_something_else) throw;
         if (const auto* jx_e = dynamic_cast<const jx::exception*>(&e);
             jx_e && jx_e->top_message().find("nothing was changed") != std::string::npos)
            throw;
         std::string state;
         if (settled)
            state = r->committing
                        ? "it has put its result in place and synced it; only its work folder and journal are left "
                          "to remove"
                        : "it is undone; only its work folder and journal are left to remove";
         else if (r->committing && progress.cut == r->cuts.size() && progress.moved == r->moves.size())
            state = "it has put its result in place, but it is not yet synced to the disk and may not survive a "
                    "crash";
         else if (r->committing)
            state = std::to_string(progress.cut) + " of " + std::to_string(r->cuts.size()) + " files cut and " +
                    std::to_string(progress.moved) + " of " + std::to_string(r->moves.size()) +
                    " new files in place, nothing lost";
         else
            state = "it is being undone: the files it would have replaced are as they were, and some of the files "
                    "it made may be left";
         JX_THROW_EXCEPTION(block_log_exception,
                            "The interrupted ${op} in ${dir} could not be settled: ${e}; its journal ${journal} "
                            "remains and records the rest (${state}): run \"${command}\" again once the cause is "
                            "mended",
                            ("op", r->operation)("dir", path_text(dir))("e", failure_text(e))(
                                "journal", path_text(journal))("state", state)("command", command));
      }
      if (r->committing)
         JX_ILOG("Finished the interrupted ${op} in ${dir}", ("op", r->operation)("dir", path_text(dir)));
      else
         JX_ILOG("Undid the interrupted ${op} in ${dir}; its files are as they were before it",
                 ("op", r->operation)("dir", path_text(dir)));
      result = finished_operation{r->operation, r->committing};
   } else {
      // A work folder without a journal: the journal was already removed.
      close_journal(dir);
   }
   try {
      remove_temporaries(dir);
   } catch (const std::exception& e) {
      if (!result) throw;
      JX_THROW_EXCEPTION(block_log_exception,
                         "The interrupted ${op} in ${dir} ${done}, but the temporary files that stopped runs left "
                         "there could not be removed: ${e}; any writing block-log command on this directory removes "
                         "them",
                         ("op", result->operation)("dir", path_text(dir))(
                             "done", result->completed ? "has put its result in place" : "is undone")(
                             "e", failure_text(e)));
   }
   return result;
}

std::optional<unfinished_operation> find_unfinished_operation(const fs::path& dir) {
   if (!directory_there(dir)) return std::nullopt;
   if (auto r = read_journal(dir)) return unfinished_operation{r->operation, finish_command(dir, *r), r->committing};
   const bool staged_log = present(dir / staged_log_name);
   if (staged_log || present(dir / staged_index_name))
      return unfinished_operation{"rewrite of blocks.log and blocks.index", operation_command(dir, "make-index", ""),
                                  staged_log};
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
