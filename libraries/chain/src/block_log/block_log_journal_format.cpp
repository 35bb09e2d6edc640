// The text of a block log tools' journal: one value per line, escaped, read back whole or refused.

#include "block_log_journal_format.hpp"

#include <jx/crypto/sha256.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/walked_path.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvo::chain::tools_detail {

namespace journal {

namespace {

/// Journals of earlier builds: version 1 (absolute owned paths, a command line, offsets for
/// kept ends), version 2 (no digest of its own text, no digest of whole files), version 3
/// (no folders made), version 4 (no state of the files: modification times, spread digests,
/// a cut file before its cut) and version 5 (its files' digests SHA-256, as in every older
/// version; from version 6 on XXH3-128).
constexpr const char* journal_magic_v1 = "brivon-util block log journal 1";
constexpr const char* journal_magic_v2 = "brivon-util block log journal 2";
constexpr const char* journal_magic_v3 = "brivon-util block log journal 3";
constexpr const char* journal_magic_v4 = "brivon-util block log journal 4";
constexpr const char* journal_magic_v5 = "brivon-util block log journal 5";
constexpr const char* journal_magic = "brivon-util block log journal 6";
constexpr int journal_version = 6;
/// What every journal of this program begins with, whatever its version.
constexpr const char* journal_lead = "brivon-util block log journal ";
/// A journal is a few lines and one line per file it names: up to this size any journal is
/// read; a larger one only as far as the files its lines name allow (a split into thousands of
/// parts, a merge of thousands), so that a stray huge file is not read whole.
constexpr uint64_t max_journal_size = 1 << 20;
/// More than the longest line a journal gives one file: two names of 255 bytes each escaped
/// three times over, and two identities.
constexpr uint64_t max_line_per_file = 4096;
/// The last line of a journal: the digest of every byte before it.
constexpr const char* digest_key = "digest\t";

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

/// What makes a journal of this program unfit to act on; told with what its readable part records.
struct damage {
   std::string why;
};

[[noreturn]] void broken(const std::string& why) { throw damage{why}; }

}  // namespace

void outside_journal(const fs::path& file, const std::string& name, const std::string& why) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "The journal ${file} names ${name}, which lies outside its directory ${dir} (${why}); a journal "
                      "acts only on the directory it is found in, so it was refused and nothing was changed",
                      ("file", path_text(file))("name", name)("dir", path_text(file.parent_path()))("why", why));
}

namespace {

std::string unescape(const std::string& s) {
   std::string out;
   for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
         out += s[i];
         continue;
      }
      if (s.size() - i < 3) broken("a broken escape");
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) broken("a broken escape");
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
uint64_t number_of(const std::string& text, const std::string& line_kind) {
   if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
      broken("a broken " + line_kind + " line");
   errno = 0;
   const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
   if (errno == ERANGE) broken("a broken " + line_kind + " line: " + text + " does not fit 64 bits");
   return static_cast<uint64_t>(v);
}

/// The digest a journal of `version` proves its files by.
digest_kind digests_of(int version) { return version >= 6 ? digest_kind::xxh3_128 : digest_kind::sha256; }

/// A digest of a file in a journal of `version`.
bool is_digest(const std::string& s, int version) { return is_digest_text(s, digests_of(version)); }

}  // namespace

bool inside_name(const fs::path& p) {
   if (p.empty() || p.is_absolute()) return false;
   for (const auto& part : p)
      if (part == ".." || part.empty()) return false;
   return true;
}

namespace {

/// "<size> <device> <inode> <ends digest> <content digest or -> <modified s.ns or -> <spread digest or ->".
std::string identity_text(const file_identity& id) {
   std::string modified = "-";
   if (id.modified) {
      char ns[16];
      std::snprintf(ns, sizeof ns, ".%09u", static_cast<unsigned>(id.modified->nsec));
      modified = std::to_string(id.modified->sec) + ns;
   }
   return std::to_string(id.size) + " " + std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
          id.digest + " " + (id.content.empty() ? std::string("-") : id.content) + " " + modified + " " +
          (id.spread.empty() ? std::string("-") : id.spread);
}

/// "<seconds>.<9 digits>", the seconds maybe negative (a time before 1970).
file_time time_of(const std::string& text, const std::string& line_kind) {
   const size_t dot = text.find('.');
   if (dot == std::string::npos || text.size() - dot != 10) broken("a broken " + line_kind + " line");
   const bool negative = !text.empty() && text[0] == '-';
   const uint64_t sec = number_of(text.substr(negative ? 1 : 0, dot - (negative ? 1 : 0)), line_kind);
   const uint64_t nsec = number_of(text.substr(dot + 1), line_kind);
   if (sec > uint64_t(INT64_MAX) || nsec >= 1000000000) broken("a broken " + line_kind + " line");
   return file_time{negative ? -static_cast<int64_t>(sec) : static_cast<int64_t>(sec), static_cast<uint32_t>(nsec)};
}

/// A version 2 identity has four fields, a version 3 or 4 one five, a version 5 or 6 one seven.
file_identity parse_identity(const std::string& text, const std::string& line_kind, int version) {
   const bool with_content = version >= 3;
   const bool with_state = version >= 5;
   const auto f = split_on(text, ' ');
   if (f.size() != (with_state ? 7u : with_content ? 5u : 4u) || !is_digest(f[3], version) ||
       (with_content && f[4] != "-" && !is_digest(f[4], version)) ||
       (with_state && f[6] != "-" && !is_digest(f[6], version)))
      broken("a broken " + line_kind + " line");
   file_identity id{number_of(f[0], line_kind), number_of(f[1], line_kind), number_of(f[2], line_kind), f[3], {}, {}, {}};
   if (with_content && f[4] != "-") id.content = f[4];
   if (with_state && f[5] != "-") id.modified = time_of(f[5], line_kind);
   if (with_state && f[6] != "-") id.spread = f[6];
   return id;
}

std::string serialize(const journal_record& r, const std::string& directory) {
   // Only this build's records are written: one read from an older journal holds its digests.
   if (r.digests != current_digest)
      JX_THROW_EXCEPTION(block_log_exception, "Internal error: a journal of an older build's digests is never written again");
   std::string s = std::string(journal_magic) + "\n";
   s += "operation\t" + escape(r.operation) + "\n";
   if (!r.source.empty()) s += "source\t" + escape(r.source) + "\n";
   if (!r.source_dir.empty()) s += "source-dir\t" + escape(r.source_dir.string()) + "\n";
   s += "directory\t" + directory + "\n";
   s += std::string("state\t") + (r.committing ? "committing" : "preparing") + "\n";
   for (const auto& o : r.owned)
      s += "owned\t" + escape(o.name.string()) + "\t" + escape(o.source.string()) + "\t" +
           (o.source_id ? identity_text(*o.source_id) : std::string("nothing")) + "\n";
   for (const auto& f : r.made_folders) s += "folder\t" + escape(f.string()) + "\n";
   for (const auto& c : r.cuts)
      s += "cut\t" + escape(c.name.string()) + "\t" + std::to_string(c.size) + "\t" + c.kept_digest + "\t" +
           std::to_string(c.device) + " " + std::to_string(c.inode) + " " +
           (c.kept_content.empty() ? std::string("-") : c.kept_content) + "\t" +
           (c.before ? identity_text(*c.before) : std::string("nothing")) + "\n";
   for (const auto& m : r.moves)
      s += "move\t" + escape(m.from.string()) + "\t" + escape(m.to.string()) + "\t" + identity_text(m.staged) + "\t" +
           (m.replaces ? identity_text(*m.replaces) : std::string("nothing")) + "\n";
   s += "end\n";
   s += digest_key + jx::sha256::hash(s).str() + "\n";
   return s;
}

/// The canonical path of `dir`, or why it cannot be had.
fs::path canonical_dir(const fs::path& dir, const fs::path& journal) {
   const jx::walked_path reached = jx::walk_to_folder(dir);
   if (!reached.reached())
      unreadable_journal(journal, "its directory cannot be resolved: " + std::string(std::strerror(reached.error())));
   return reached.resolved();
}

/// `p` below `base`, both lexically normal and absolute: the name inside, else empty.
fs::path below(const fs::path& p, const fs::path& base) {
   const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
   return inside_name(rel) ? rel : fs::path();
}

/// An owned file that an older build named by its absolute path: taken only when it lies
/// inside the directory where the journal is found, or inside the directory that the journal's
/// command named (the journal then lies in a copy of it, or in it moved), as a name relative to it.
fs::path legacy_owned(const fs::path& p, const fs::path& journal, const std::string& command) {
   if (!p.is_absolute()) broken("an owned file without an absolute path");
   const fs::path home = canonical_dir(journal.parent_path(), journal);
   if (auto rel = below(p, home); !rel.empty()) return rel;
   if (const auto written_in = legacy_blocks_dir(command); written_in && written_in->is_absolute())
      if (auto rel = below(p, *written_in); !rel.empty()) return rel;
   // Spelled through a link to the directory: its folder resolved.
   if (const jx::walked_path parent = jx::walk_to_folder(p.parent_path()); parent.reached()) {
      if (auto rel = below(parent.resolved() / p.filename(), home); !rel.empty()) return rel;
   } else if (parent.error() != ENOENT) {
      unreadable_journal(journal, "the folder of " + p.string() + " cannot be resolved: " + std::strerror(parent.error()));
   }
   outside_journal(journal, p.string(), "it is not inside " + path_text(home));
}

/// The lines of a journal's record, the header and the closing digest aside.
journal_record parse_record(std::istringstream& in, const fs::path& file, int version) {
   const bool legacy = version == 1;
   const bool with_content = version >= 3;
   std::string line;
   journal_record r;
   r.digests = digests_of(version);
   bool have_state = false;
   bool ended = false;
   std::vector<std::pair<fs::path, uint64_t>> kept_ends;
   std::vector<std::string> legacy_owned_names;
   auto inside = [&](const std::string& escaped) {
      const fs::path name = unescape(escaped);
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
         r.operation = unescape(f[1]);
      } else if (legacy && f[0] == "command" && f.size() == 2) {
         r.legacy_command = unescape(f[1]);
      } else if (!legacy && f[0] == "source" && f.size() == 2) {
         r.source = unescape(f[1]);
      } else if (!legacy && f[0] == "source-dir" && f.size() == 2) {
         r.source_dir = unescape(f[1]);
      } else if (!legacy && f[0] == "directory" && f.size() == 2) {
         r.directory = f[1];
      } else if (f[0] == "state" && f.size() == 2 && (f[1] == "committing" || f[1] == "preparing")) {
         r.committing = f[1] == "committing";
         have_state = true;
      } else if (legacy && f[0] == "owned" && f.size() == 2) {
         legacy_owned_names.push_back(unescape(f[1]));
      } else if (!with_content && f[0] == "owned" && f.size() == 2) {
         r.owned.push_back(journal_owned{inside(f[1]), {}, {}});
      } else if (with_content && f[0] == "owned" && f.size() == 4) {
         journal_owned o{inside(f[1]), inside(f[2]), {}};
         if (f[3] != "nothing") o.source_id = parse_identity(f[3], "owned", version);
         r.owned.push_back(std::move(o));
      } else if (version >= 4 && f[0] == "folder" && f.size() == 2) {
         r.made_folders.push_back(inside(f[1]));
      } else if (legacy && f[0] == "truncate" && f.size() == 3) {
         const fs::path name = inside(f[1]);
         r.cuts.push_back(journal_cut{name, number_of(f[2], "truncate"), {}, {}, 0, 0, {}, {}});
      } else if (legacy && f[0] == "kept-end" && f.size() == 3) {
         const fs::path name = inside(f[1]);
         kept_ends.emplace_back(name, number_of(f[2], "kept-end"));
      } else if (!legacy && f[0] == "cut" && f.size() == (version >= 5 ? 6u : with_content ? 5u : 4u)) {
         const fs::path name = inside(f[1]);
         if (!is_digest(f[3], version)) broken("a broken cut line");
         journal_cut c{name, number_of(f[2], "cut"), f[3], {}, 0, 0, {}, {}};
         if (version >= 5 && f[5] != "nothing") c.before = parse_identity(f[5], "cut", version);
         if (with_content) {
            const auto id = split_on(f[4], ' ');
            if (id.size() != 3 || (id[2] != "-" && !is_digest(id[2], version))) broken("a broken cut line");
            c.device = number_of(id[0], "cut");
            c.inode = number_of(id[1], "cut");
            if (id[2] != "-") c.kept_content = id[2];
         }
         r.cuts.push_back(std::move(c));
      } else if (f[0] == "move" && f.size() == (legacy ? 3u : 5u)) {
         journal_move m;
         m.from = inside(f[1]);
         m.to = inside(f[2]);
         if (!legacy) {
            m.staged = parse_identity(f[3], "move", version);
            if (f[4] != "nothing") m.replaces = parse_identity(f[4], "move", version);
         }
         r.moves.push_back(std::move(m));
      } else {
         broken("an unknown line");
      }
   }
   if (!ended || !have_state || r.operation.empty()) broken("an incomplete record");
   if (version >= 3 && std::getline(in, line)) broken("a line after its end");
   for (const auto& name : legacy_owned_names)
      r.owned.push_back(journal_owned{legacy_owned(name, file, r.legacy_command), {}, {}});
   for (const auto& [name, end] : kept_ends) {
      bool found = false;
      for (auto& c : r.cuts)
         if (c.name == name) {
            c.kept_end = end;
            found = true;
         }
      if (!found) broken("a kept-end line without its truncate line");
   }
   return r;
}

/// The numbers of `text` after each of `keys` ("--first " ...), in order; false unless the text
/// is exactly those keys and numbers after `lead`.
bool operation_numbers(const std::string& text, const std::string& lead, const std::vector<std::string>& keys,
                       std::vector<uint64_t>& out) {
   if (text.rfind(lead, 0) != 0) return false;
   size_t at = lead.size();
   for (const auto& key : keys) {
      if (text.compare(at, key.size(), key) != 0) return false;
      at += key.size();
      const size_t end = text.find(' ', at);
      const std::string digits = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
      out.push_back(std::stoull(digits));
      at = end == std::string::npos ? text.size() : end + 1;
      if (end != std::string::npos && &key == &keys.back()) return false;
   }
   return at == text.size();
}

/// "blocks-<a>-<b>.<ext>": its numbers; false for any other name.
bool part_name(const std::string& name, const std::string& ext, uint64_t& a, uint64_t& b) {
   std::vector<uint64_t> n;
   const std::string suffix = "." + ext;
   if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
   const std::string stem = name.substr(0, name.size() - suffix.size());
   const size_t dash = stem.find('-', 7);
   if (stem.rfind("blocks-", 0) != 0 || dash == std::string::npos) return false;
   const std::string first = stem.substr(7, dash - 7), last = stem.substr(dash + 1);
   for (const auto& d : {first, last})
      if (d.empty() || d.size() > 10 || d.find_first_not_of("0123456789") != std::string::npos) return false;
   a = std::stoull(first);
   b = std::stoull(last);
   return a <= b;
}

/// Whether `m` is the move of a staged file in the work folder to the name it was written for:
/// "blocks.work/.<to>.tmp-<8 letters or digits>" to "<to>".
bool staged_move(const journal_move& m) {
   const std::string to = m.to.string();
   if (to.empty() || to.find('/') != std::string::npos) return false;
   const std::string lead = std::string(work_folder_name) + "/." + to + ".tmp-";
   const std::string from = m.from.string();
   return from.size() == lead.size() + 8 && from.rfind(lead, 0) == 0 &&
          from.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", lead.size()) == std::string::npos;
}

/// An older build's journal proves nothing of its own text: it is acted on only where each of
/// its moves and cuts is one that its operation makes, by name and in order.
void require_its_operations_acts(const journal_record& r) {
   auto pair_moves = [&](const std::vector<std::string>& names) {
      if (r.moves.empty()) return;
      if (r.moves.size() != names.size()) broken("moves that its " + r.operation + " does not make");
      for (size_t i = 0; i < names.size(); ++i)
         if (r.moves[i].to != names[i] || !staged_move(r.moves[i]))
            broken("a move that its " + r.operation + " does not make: " + r.moves[i].from.string() + " to " +
                   r.moves[i].to.string());
   };
   auto no_cuts = [&] {
      if (!r.cuts.empty()) broken("a cut that its " + r.operation + " does not make");
   };
   std::vector<uint64_t> n;
   if (operation_numbers(r.operation, "trim-blocklog ", {"--first ", "--last "}, n)) {
      if (n[0] == 0) {
         // At the end: the index cut to whole slots, then the log; nothing moved or owned.
         if (!r.moves.empty() || !r.owned.empty()) broken("a move or backup that a trim at the end does not make");
         if (r.cuts.size() != 2 || r.cuts[0].name != "blocks.index" || r.cuts[1].name != "blocks.log" ||
             r.cuts[0].size == 0 || r.cuts[0].size % 8 != 0)
            broken("cuts that a trim at the end does not make");
         return;
      }
      no_cuts();
      if (r.owned.size() > 2) broken("backups that a trim at the front does not make");
      for (size_t i = 0; i < r.owned.size(); ++i)
         if (r.owned[i].name.filename() != (i == 0 ? "old.log" : "old.index"))
            broken("a backup that a trim at the front does not make: " + r.owned[i].name.string());
      pair_moves({"blocks.index", "blocks.log"});
      return;
   }
   if (r.operation == "vacuum") {
      no_cuts();
      if (!r.owned.empty()) broken("a backup that a vacuum does not make");
      pair_moves({"blocks.index", "blocks.log"});
      return;
   }
   const bool extract = operation_numbers(r.operation, "extract-blocks ", {"--first ", "--last "}, n);
   const bool split = !extract && operation_numbers(r.operation, "split-blocks ", {"--stride "}, n);
   if (!extract && !split && r.operation != "merge-blocks") broken("an operation this build does not know: " + r.operation);
   no_cuts();
   if (!r.owned.empty()) broken("a backup that its " + r.operation + " does not make");
   if (r.moves.size() % 2 != 0 || (extract && r.moves.size() > 2)) broken("moves that its " + r.operation + " does not make");
   uint64_t after = 0;
   for (size_t i = 0; i < r.moves.size(); i += 2) {
      uint64_t a = 0, b = 0, a2 = 0, b2 = 0;
      const bool named = part_name(r.moves[i].to.string(), "index", a, b) &&
                         part_name(r.moves[i + 1].to.string(), "log", a2, b2) && a == a2 && b == b2;
      // Parts in rising order; a split's each within one stride; an extraction's its range.
      const bool placed = named && (i == 0 || a > after) && (!split || (n[0] > 0 && b - a < n[0])) &&
                          (!extract || (a == n[0] && b == n[1]));
      if (!placed || !staged_move(r.moves[i]) || !staged_move(r.moves[i + 1]))
         broken("a move that its " + r.operation + " does not make: " + r.moves[i].from.string() + " to " +
                r.moves[i].to.string());
      after = b;
   }
}

/// Whether this program's work stands beside the journal `file`: its work folder, or a
/// temporary of one of its block log tools' files. A look that fails keeps the journal as it is.
bool beside_this_programs_work(const fs::path& file) {
   const fs::path dir = file.parent_path();
   struct stat st {};
   if (jx::look_walked((dir / work_folder_name), st, false) == 0) return true;
   if (errno != ENOENT) unreadable_journal(file, "the work folder beside it cannot be looked at: " + std::string(std::strerror(errno)));
   const int listed = jx::open_walked_folder(dir, O_RDONLY | O_DIRECTORY);
   DIR* d = listed == -1 ? nullptr : ::fdopendir(listed);
   if (d == nullptr && listed != -1) {
      const int err = errno;
      ::close(listed);
      errno = err;
   }
   if (d == nullptr) unreadable_journal(file, "its folder cannot be listed: " + std::string(std::strerror(errno)));
   bool found = false;
   while (!found) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string name = e->d_name;
      found = name.rfind(".blocks", 0) == 0 && name.find(".tmp-") != std::string::npos;
   }
   const int err = errno;
   ::closedir(d);
   if (!found && err != 0) unreadable_journal(file, "its folder cannot be listed: " + std::string(std::strerror(err)));
   return found;
}

/// What the readable lines of a damaged journal record, in words, and what is safe to do.
std::string what_it_records(const std::string& text, const fs::path& file) {
   std::istringstream in(text.rfind(journal_lead, 0) == 0 ? text.substr(std::min(text.size(), text.find('\n') + 1)) : text);
   std::string line;
   std::string operation, state;
   std::vector<std::string> acts, owned;
   auto value = [](const std::string& v) {
      try {
         return unescape(v);
      } catch (const damage&) {
         return v;
      }
   };
   while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "end") break;
      const auto f = split_on(line, '\t');
      if (f[0] == "operation" && f.size() >= 2) operation = value(f[1]);
      else if (f[0] == "state" && f.size() >= 2) state = f[1];
      else if ((f[0] == "cut" || f[0] == "truncate") && f.size() >= 3) acts.push_back("cut " + value(f[1]) + " to " + f[2] + " bytes");
      else if (f[0] == "move" && f.size() >= 3) acts.push_back("move " + value(f[1]) + " to " + value(f[2]));
      else if ((f[0] == "owned" || f[0] == "folder") && f.size() >= 2) owned.push_back(value(f[1]));
   }
   std::string said = "its readable part records " + (operation.empty() ? std::string("no operation") : "the " + operation);
   said += state.empty() ? std::string(", in no state") : ", " + state;
   for (const auto& a : acts) said += "; " + a;
   for (const auto& o : owned) said += "; made " + o;
   const fs::path dir = file.parent_path();
   const std::string work = path_text(dir / work_folder_name);
   if (state == "preparing")
      return said + ". Nothing in its directory was changed, and the command had not yet replaced any file: remove " +
             path_text(file) + ", " + work + " and whichever of the files it made exist, then run the command again";
   return said + ". Nothing in its directory was changed. Keep it and " + work +
          ", which holds the new files: restore the journal from a backup, or finish by hand: do each cut and " +
          "each move whose file is still in " + work + ", then remove " + path_text(file) + " and " + work;
}

[[noreturn]] void damaged_journal(const fs::path& file, const std::string& text, const std::string& why) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "The journal ${file} is this program's block log tools' journal, but it is damaged (${why}), so "
                      "it was not acted on; ${records}",
                      ("file", path_text(file))("why", why)("records", what_it_records(text, file)));
}

journal_record parse(const std::string& text, const fs::path& file) {
   const size_t first_end = text.find('\n');
   std::string header = text.substr(0, first_end);
   if (header.rfind(journal_lead, 0) != 0) {
      // Cut inside its first line, emptied, given a byte-order mark, or without its header: a
      // file beside this program's work is this program's journal, damaged, and stays.
      if (beside_this_programs_work(file)) damaged_journal(file, text, "it does not begin with its header line");
      bad_journal(file, "no journal header");
   }
   if (!header.empty() && header.back() == '\r') damaged_journal(file, text, "its lines end with carriage returns");
   const int version = header == journal_magic_v1   ? 1
                       : header == journal_magic_v2 ? 2
                       : header == journal_magic_v3 ? 3
                       : header == journal_magic_v4 ? 4
                       : header == journal_magic_v5 ? 5
                       : header == journal_magic    ? journal_version
                                                    : 0;
   if (version == 0) damaged_journal(file, text, "a version this build does not know: " + header);
   std::string body = text;
   if (version >= 3) {
      // The last line holds the digest of every byte before it: an edit, a cut or a change of
      // line ends anywhere is refused.
      const size_t at = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
      if (text.empty() || text.back() != '\n' || at == std::string::npos ||
          text.compare(at + 1, std::strlen(digest_key), digest_key) != 0)
         damaged_journal(file, text, "its closing digest is missing: it was cut short or changed");
      body = text.substr(0, at + 1);
      const std::string recorded = text.substr(at + 1 + std::strlen(digest_key), text.size() - at - 2 - std::strlen(digest_key));
      if (recorded != jx::sha256::hash(body).str())
         damaged_journal(file, text, "its text does not match the digest it closes with: it was changed");
   }
   std::istringstream in(body);
   std::string line;
   std::getline(in, line);
   try {
      journal_record r = parse_record(in, file, version);
      if (version == 2) require_its_operations_acts(r);
      return r;
   } catch (const damage& d) {
      damaged_journal(file, text, d.why);
   }
}

}  // namespace

std::optional<fs::path> legacy_blocks_dir(const std::string& command) {
   const std::string key = "--blocks-dir '";
   const size_t at = command.find(key);
   if (at == std::string::npos) return std::nullopt;
   std::string dir;
   for (size_t i = at + key.size(); i < command.size(); ++i) {
      if (command[i] != '\'') {
         dir += command[i];
      } else if (command.compare(i, 4, "'\\''") == 0) {
         dir += '\'';
         i += 3;
      } else {
         return fs::path(dir);
      }
   }
   return std::nullopt;
}

namespace {

/// Counts the files a journal's lines name as its bytes come in: one per owned, folder, cut or
/// move line, one per source file that its source line lists (the line still being read
/// counted as far as it came). What a journal may hold grows with them.
class named_files {
 public:
   uint64_t count() const { return _named + _partial; }
   void scan(const std::string& text) {
      for (; _scanned < text.size(); ++_scanned) {
         const char c = text[_scanned];
         if (_kind == unknown && (c == '\t' || c == '\n')) {
            const std::string_view key(text.data() + _line_start, _scanned - _line_start);
            _kind = key == "source" ? source : none;
            for (const char* k : {"owned", "folder", "cut", "truncate", "kept-end", "move"})
               if (key == k) _kind = single;
            if (_kind != none) _partial = 1;
         }
         if (c == ';' && _kind == source) ++_partial;
         if (c == '\n') {
            _named += _partial;
            _partial = 0;
            _kind = unknown;
            _line_start = _scanned + 1;
         }
      }
   }

 private:
   enum { unknown, none, single, source } _kind = unknown;
   size_t _scanned = 0;
   size_t _line_start = 0;
   uint64_t _named = 0;
   uint64_t _partial = 0;
};

}  // namespace

}  // namespace journal

using namespace journal;

void write_journal(int dir_fd, const fs::path& dir, const journal_record& r) {
   step("journal to write");
   jx::durable_file_options options;
   options.follow_links = false;
   // What serves the folder (its group, its user's under root), readable and writable by
   // whoever may write the log: the next run may be another user's.
   options.owner = served_access(dir_fd, dir, dir / journal_file_name, jx::acl_fit::work_file);
   jx::write_file_durably_at(dir_fd, journal_file_name, dir / journal_file_name, serialize(r, r.directory), options);
   step("journal written");
}

std::optional<journal_record> read_journal(const fs::path& dir) {
   const fs::path file = dir / journal_file_name;
   // A folder that is not there holds no journal; one that cannot be reached is told as that
   // folder, never as a journal. Held as O_PATH: a folder this user may enter but not list
   // still has its journal looked for, by its name.
   const fs::path shown = dir.empty() ? fs::path(".") : dir;
   const int dir_fd = jx::open_walked_folder(shown, O_PATH);
   if (dir_fd == -1) {
      if (errno == ENOENT) return std::nullopt;
      throw jx::look_failure(shown, errno);
   }
   const folder_fd at(dir_fd);
   return read_journal(at.get(), dir);
}

std::optional<journal_record> read_journal(int dir_fd, const fs::path& dir) {
   step("journal to read");
   const fs::path file = dir / journal_file_name;
   // Read in the folder opened, whatever has taken its path since: the journal steers what is
   // then done there. Opened without waiting and without following a link, and judged by its
   // descriptor: a pipe moved in is refused instead of holding the command on its open.
   int fd = -1;
   do {
      fd = ::openat(dir_fd, journal_file_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
   } while (fd == -1 && errno == EINTR);
   if (fd == -1) {
      const int err = errno;
      if (err == ENOENT) return std::nullopt;
      // A link, or a socket (which no open accepts), is no journal.
      struct stat st {};
      if (err == ELOOP || (::fstatat(dir_fd, journal_file_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)))
         bad_journal(file, "not a regular file");
      unreadable_journal(file, std::strerror(err));
   }
   const folder_fd in(fd);  // it only closes what it holds
   struct stat opened {};
   if (::fstat(in.get(), &opened) != 0) unreadable_journal(file, std::strerror(errno));
   if (!S_ISREG(opened.st_mode)) bad_journal(file, "not a regular file");
   const uint64_t size = static_cast<uint64_t>(opened.st_size);
   // Read in pieces, each line counted as it comes: past the bound, only as far as the files its
   // lines name allow (a merge of thousands of parts lists each in its source line), so a stray
   // huge file is refused having been read little further than the bound.
   constexpr size_t piece = 1 << 16;
   std::string text;
   named_files named;
   while (text.size() < size) {
      const size_t at = text.size();
      text.resize(at + static_cast<size_t>(std::min<uint64_t>(piece, size - at)));
      const ssize_t n = ::read(in.get(), text.data() + at, text.size() - at);
      if (n < 0) {
         text.resize(at);
         if (errno == EINTR) continue;
         unreadable_journal(file, std::strerror(errno));
      }
      // Shorter than its size a moment ago: being changed, not another program's file.
      if (n == 0) unreadable_journal(file, "it became shorter while it was read");
      text.resize(at + static_cast<size_t>(n));
      named.scan(text);
      const uint64_t allowed = max_journal_size + named.count() * max_line_per_file;
      if (text.size() > allowed)
         bad_journal(file, "too large: " + std::to_string(size) + " bytes, where a journal naming the " +
                               std::to_string(named.count()) + " files its first " + std::to_string(text.size()) +
                               " bytes name holds at most " + std::to_string(allowed));
   }
   return parse(text, file);
}

}  // namespace korvo::chain::tools_detail
