// The text of a block log tools' journal: one value per line, escaped, read back whole or refused.

#include "block_log_journal_format.hpp"

#include <jx/io/durable_file.hpp>
#include <jx/io/regular_input.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvo::chain::tools_detail {

namespace journal {

namespace {

/// Journals of the previous build: absolute owned paths, a command line, offsets for kept ends.
constexpr const char* journal_magic_v1 = "brivon-util block log journal 1";
constexpr const char* journal_magic = "brivon-util block log journal 2";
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

/// A journal that a failing call kept from being read: it may well be ours, and stays.
[[noreturn]] void unreadable_journal(const fs::path& file, const std::string& why) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "The journal ${file} cannot be read: ${why}; it remains as it is and nothing in its directory "
                      "was changed: run the command again once the file can be read",
                      ("file", path_text(file))("why", why));
}

}  // namespace

/// A journal that names a file its directory does not hold.
[[noreturn]] void outside_journal(const fs::path& file, const std::string& name, const std::string& why) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "The journal ${file} names ${name}, which lies outside its directory ${dir} (${why}); a journal "
                      "acts only on the directory it is found in, so it was refused and nothing was changed",
                      ("file", path_text(file))("name", name)("dir", path_text(file.parent_path()))("why", why));
}

namespace {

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

}  // namespace

/// A name inside the journal's directory: relative, without "..".
bool inside_name(const fs::path& p) {
   if (p.empty() || p.is_absolute()) return false;
   for (const auto& part : p)
      if (part == ".." || part.empty()) return false;
   return true;
}

namespace {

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

}  // namespace

}  // namespace journal

using namespace journal;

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

}  // namespace korvo::chain::tools_detail
