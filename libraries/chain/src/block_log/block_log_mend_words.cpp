// The words of a damaged log's message: what it holds, and the commands that mend it.

#include "block_log_mend_words.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/io/walked_path.hpp>
#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain {

/// The `n` low bytes of `v`, little-endian, as the escapes of printf's format (octal, which
/// every shell's printf reads).
std::string printf_bytes(uint64_t v, int n) {
   std::string out;
   for (int i = 0; i < n; ++i) {
      const unsigned b = (v >> (8 * i)) & 0xffu;
      out += '\\';
      out += char('0' + ((b >> 6) & 7));
      out += char('0' + ((b >> 3) & 7));
      out += char('0' + (b & 7));
   }
   return out;
}

std::string quoted(const std::filesystem::path& p) { return jx::shell_quoted(p.string()); }

namespace {

/// The folder that holds `log`: "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& log) {
   const std::filesystem::path dir = log.parent_path();
   return dir.empty() ? std::filesystem::path(".") : dir;
}

std::optional<struct stat> looked_at(int fd) {
   struct stat st {};
   if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
   return st;
}

/// The file the words act on for the name `p`, and why they may not act on it where they may not.
struct acted_on {
   std::filesystem::path file;
   /// Empty where the words may act on `file`; else why not, told in the words.
   std::string why_not;
   /// Whether `p` is a symbolic link the words reach `file` through.
   bool through_link = false;
};

/// Where `p` is a symbolic link, the file the walk of descriptors reaches through it (judged on its
/// own descriptor, its text resolved from the link's own folder), named as the walk reached it, so
/// that a copy made of it lies beside it and takes its name, never the link's. Where `fd` (the file
/// the command read, when not -1) is not the file the walk reaches, or the link cannot be followed,
/// the words are told so instead of acting on whatever the name now leads to.
acted_on named_file(const std::filesystem::path& p, int fd = -1) {
   try {
      const jx::walked_path at = jx::walk_to_name(p, false);
      struct stat st {};
      if (!at.reached() || at.look(st) != 0 || !S_ISLNK(st.st_mode)) return {p, {}, false};
      const jx::walked_path target = jx::walk_to_name(p, true);
      struct stat ts {};
      if (!target.reached() || target.look(ts) != 0) {
         const int err = target.reached() ? errno : target.error();
         return {p, p.generic_string() + " is a symbolic link that leads to nothing that could be examined (" +
                        std::strerror(err) + ")", true};
      }
      struct stat fs {};
      if (fd >= 0 && (::fstat(fd, &fs) != 0 || fs.st_dev != ts.st_dev || fs.st_ino != ts.st_ino))
         return {p, p.generic_string() + " is a symbolic link that now leads to " + target.resolved().generic_string() +
                        ", not to the file this command read", true};
      return {target.resolved(), {}, true};
   } catch (const std::exception& e) {
      return {p, p.generic_string() + " could not be followed: " + e.what(), true};
   }
}

/// Words that go on only while the link at `log` leads to the file the words act on (a link
/// swapped meanwhile stops them before they change anything), or that stop at once, saying why,
/// where that file could not be found; empty for a name that is no link.
std::string link_guard(const acted_on& named, const std::filesystem::path& log) {
   if (!named.through_link) return {};
   if (!named.why_not.empty())
      return "{ printf '%s: nothing is done\\n' " + jx::shell_quoted(named.why_not) + " >&2 && false; } && ";
   return "{ test " + quoted(log) + " -ef " + quoted(named.file) + " || { printf '%s no longer leads to %s: nothing "
          "is done\\n' " + quoted(log) + " " + quoted(named.file) + " >&2 && false; }; } && ";
}

/// The copies the words make: they keep a file's owner only when its owner or root runs them.
constexpr const char* copy_with_owner = "cp -p ";
constexpr const char* copy_attributes_with_owner = "cp --attributes-only --preserve=mode,ownership ";

/// `uid` in words: its name and number where it has a name.
std::string account_words(uid_t uid) {
   struct passwd pw {};
   struct passwd* found = nullptr;
   std::vector<char> buf(16384);
   if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      return std::string(pw.pw_name) + " (uid " + std::to_string(uid) + ")";
   return "uid " + std::to_string(uid);
}

/// `gid` in words: its name and number where it has a name.
std::string group_words(gid_t gid) {
   struct group gr {};
   struct group* found = nullptr;
   std::vector<char> buf(16384);
   if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      return std::string(gr.gr_name) + " (gid " + std::to_string(gid) + ")";
   return "gid " + std::to_string(gid);
}

/// Whether the account `uid` has the group `gid` among its own: only then does its copy of a file
/// keep that group (`cp -p` gives the copy the copier's group, and says nothing, where it has not).
/// This run's account is judged by its own groups; another by the groups the system lists for it.
bool has_group(uid_t uid, gid_t gid) {
   if (uid == ::geteuid()) {
      if (::getegid() == gid) return true;
      const int n = ::getgroups(0, nullptr);
      std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0 && ::getgroups(n, groups.data()) == n)
         return std::find(groups.begin(), groups.end(), gid) != groups.end();
      return false;
   }
   struct passwd pw {};
   struct passwd* found = nullptr;
   std::vector<char> buf(16384);
   if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
   if (pw.pw_gid == gid) return true;
   int n = 64;
   std::vector<gid_t> groups(static_cast<size_t>(n));
   while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) == -1) {
      if (n <= static_cast<int>(groups.size())) return false;
      groups.resize(static_cast<size_t>(n));
   }
   return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

/// Why the owner of the file `file` (`st`) cannot run words that copy it: the file's group is not
/// one of its own, or what an earlier stopped paste of them left beside it, which those words
/// remove first, it may not remove. Empty where it can.
std::string why_not_the_owner(const struct stat& st, const std::filesystem::path& file) {
   // A copy stopped before it was whole stands as "<log>.own" or "<log>....partial": its owner's
   // words remove it first, which a sticky folder lets only that name's owner or the folder's do.
   const int dir = [&] {
      try {
         return jx::open_walked_folder(folder_of(file), O_RDONLY | O_DIRECTORY);
      } catch (const std::exception&) {
         return -1;
      }
   }();
   if (dir < 0) return "its folder " + folder_of(file).generic_string() + " could not be examined";
   struct stat ds {};
   if (::fstat(dir, &ds) != 0) {
      ::close(dir);
      return "its folder " + folder_of(file).generic_string() + " could not be examined";
   }
   // Its copy would take its own group in place of the file's.
   if (!has_group(st.st_uid, st.st_gid)) {
      ::close(dir);
      return file.generic_string() + "'s group, " + group_words(st.st_gid) + ", is not one of the groups of " +
             account_words(st.st_uid) + ", the log's owner, whose copy would take a group of its own";
   }
   if (!(ds.st_mode & S_ISVTX) || ds.st_uid == st.st_uid) {
      ::close(dir);
      return {};
   }
   DIR* d = ::fdopendir(dir);
   if (d == nullptr) {
      ::close(dir);
      return "its folder " + folder_of(file).generic_string() + " could not be read";
   }
   const std::string base = file.filename().string();
   std::string why;
   while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const bool left = name == base + ".own" ||
                        (name.rfind(base + ".", 0) == 0 && name.size() > 8 &&
                         name.compare(name.size() - 8, 8, ".partial") == 0);
      if (!left) continue;
      struct stat ls {};
      if (::fstatat(::dirfd(d), e->d_name, &ls, AT_SYMLINK_NOFOLLOW) != 0 || ls.st_uid == st.st_uid) continue;
      why = (folder_of(file) / name).generic_string() + ", left by a stopped copy of " + account_words(ls.st_uid) +
            ", stands in the sticky folder " + folder_of(file).generic_string() + ", where " +
            account_words(st.st_uid) + ", the log's owner, may not remove it";
      break;
   }
   ::closedir(d);
   return why;
}

/// What stands at the name of a kept copy of the bytes [from, to) of the log open at `fd`.
enum class standing { none, same, other, unknown };

standing standing_copy(int fd, const std::filesystem::path& kept, uint64_t from, uint64_t to) {
   // Looked at through its folder, walked by descriptors like every other name the tools open.
   int dir = -1;
   try {
      dir = jx::open_walked_folder(folder_of(kept), O_PATH | O_DIRECTORY);
   } catch (const std::exception&) {
      return standing::unknown;
   }
   if (dir < 0) return standing::unknown;
   const int k = ::openat(dir, kept.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   const int open_error = errno;
   ::close(dir);
   if (k < 0) return open_error == ENOENT ? standing::none : open_error == ELOOP ? standing::other : standing::unknown;
   struct stat st {};
   standing verdict = standing::same;
   if (::fstat(k, &st) != 0) verdict = standing::unknown;
   else if (!S_ISREG(st.st_mode) || to < from || uint64_t(st.st_size) != to - from) verdict = standing::other;
   // Compared a piece at a time: the copy may be as large as the log's end.
   std::vector<char> ours(size_t(1) << 16), theirs(size_t(1) << 16);
   for (uint64_t at = from; verdict == standing::same && at < to;) {
      const size_t n = size_t(std::min<uint64_t>(ours.size(), to - at));
      const ssize_t a = ::pread(fd, ours.data(), n, off_t(at));
      const ssize_t b = ::pread(k, theirs.data(), n, off_t(at - from));
      if (a < 0 || b < 0) {
         if (errno == EINTR) continue;
         verdict = standing::unknown;
      } else if (size_t(a) != n) {
         verdict = standing::unknown;  // the log was cut while it was read
      } else if (size_t(b) != n || std::memcmp(ours.data(), theirs.data(), n) != 0) {
         verdict = standing::other;
      }
      at += n;
   }
   ::close(k);
   return verdict;
}

/// The words that read the bytes of the log `log` from `from` on (up to `to`) to standard output,
/// failing where a read fails.
std::string read_bytes_words(const std::filesystem::path& log, uint64_t from, std::optional<uint64_t> to) {
   if (!to) return "tail -c +" + std::to_string(from + 1) + " " + quoted(log);
   return "dd if=" + quoted(log) + " iflag=skip_bytes,count_bytes skip=" + std::to_string(from) +
          " count=" + std::to_string(*to - from) + " bs=1M status=none";
}

}  // namespace

std::filesystem::path kept_bytes_name(const std::filesystem::path& log, uint64_t from, std::optional<uint64_t> to) {
   return named_file(log).file.string() + (to ? ".released-" + std::to_string(from) + "-to-" + std::to_string(*to)
                             : ".cut-from-" + std::to_string(from));
}

std::string keep_bytes_beside(const std::filesystem::path& log, uint64_t from, std::optional<uint64_t> to) {
   const acted_on named = named_file(log);
   const std::filesystem::path& file = named.file;
   const std::filesystem::path kept = kept_bytes_name(file, from, to);
   const std::string k = quoted(kept), l = quoted(file);
   const std::string partial = quoted(std::filesystem::path(kept.string() + ".partial"));
   const std::string read = read_bytes_words(file, from, to);
   // The copy is made under umask 077 and given the log's owner, group, mode and ACL before a byte
   // is in it; it takes its name only once whole and synced, by a rename that replaces nothing.
   // Whatever stands at that name is judged by its bytes, never by the run that made it.
   return link_guard(named, log) + "{ test -e " + k + " || { rm -f " + partial +
          " && (umask 077 && set -C && : > " + partial + ") && " + copy_attributes_with_owner + l + " " + partial + " && " + read + " >> " +
          partial + " && sync " + partial + " && mv -n " + partial + " " + k + "; }; } && { " + read +
          " | cmp -s - " + k + " || { printf '%s holds other bytes than %s from byte %s on: it is kept, and "
          "nothing after it is done\\n' " + k + " " + l + " " + std::to_string(from) + " >&2 && false; }; } && sync " +
          quoted(folder_of(file));
}

std::string kept_bytes_note(const std::filesystem::path& log, uint64_t from, std::optional<uint64_t> to, int fd) {
   const std::filesystem::path kept = kept_bytes_name(log, from, to);
   const std::string k = kept.generic_string();
   const auto st = looked_at(fd);
   // Where the kept bytes end: `to`, else the log's end where it could be looked at.
   const bool end_known = to.has_value() || st.has_value();
   const uint64_t end = to ? *to : st ? uint64_t(st->st_size) : 0;
   std::string note = "The bytes from byte " + std::to_string(from) + (to ? " up to byte " + std::to_string(*to) : "") +
                      " are first kept in " + k + ", with the log's owner, group, mode and ACL: written as " + k +
                      ".partial, made anew, and given that name only once whole and synced";
   if (end_known && end >= from) note += ", they need " + std::to_string(end - from) + " bytes of room beside the log";
   note += "; a " + kept.filename().string() + " that stands counts as made where it holds exactly those bytes, "
           "and is kept, stopping the words, where it holds others. ";
   if (!end_known || end < from || fd < 0) return note;
   switch (standing_copy(fd, kept, from, end)) {
      case standing::same:
         note += k + " stands and holds exactly those bytes: it counts as made. ";
         break;
      case standing::other:
         note += k + " stands and holds other bytes than those: it is kept, and the words below stop there; give it "
                 "another name, then run this command again. ";
         break;
      default:
         break;
   }
   return note;
}

std::string own_file_words(const std::filesystem::path& log, int fd, bool chained) {
   const acted_on named = named_file(log, fd);
   const std::string guard = link_guard(named, log);
   const auto st = looked_at(fd);
   if (!st || st->st_nlink <= 1) return guard;
   const std::filesystem::path& file = named.file;
   const std::string own = quoted(std::filesystem::path(file.string() + ".own")), l = quoted(file);
   // A copy of every byte, with the log's owner, group, mode and ACL, takes the log's name: the
   // other names keep the file they show, and the words after these change the log's own. A link
   // at the log's name stays: the copy is made beside the file it names and takes that name.
   return guard + "rm -f " + own + " && " + copy_with_owner + l + " " + own + " && sync " + own + " && mv " + own +
          " " + l + " && sync " + quoted(folder_of(file)) + (chained ? " && " : "");
}

std::string run_words(const std::filesystem::path& file, int fd, const std::string& words) {
   return copy_runner(file, fd, words) + "run: " + words;
}

std::string copy_runner(const std::filesystem::path& file, int fd, const std::string& words) {
   const bool copies = words.find(copy_with_owner) != std::string::npos ||
                       words.find(copy_attributes_with_owner) != std::string::npos;
   const auto st = looked_at(fd);
   const uid_t me = ::geteuid();
   if (!copies || me == 0) return {};
   const std::filesystem::path named = named_file(file, fd).file;
   // A file that could not be looked at has no owner these words could be said to keep: only
   // root's run keeps whatever it has.
   const std::string why_not = st ? why_not_the_owner(*st, named) : named.generic_string() + " could not be examined";
   if (st && me == st->st_uid && why_not.empty()) return {};
   const std::string who = why_not.empty() ? "its owner, " + account_words(st->st_uid) + ", or root" : "root";
   return "as " + who + " (these words copy " + named.generic_string() + ", and a copy keeps its owner, group, "
          "mode and ACL only when " + who + " runs them" + (why_not.empty() ? "" : ": " + why_not) + "; run by " +
          account_words(me) + " it would not), ";
}

std::string own_file_note(const std::filesystem::path& log, int fd) {
   const auto st = looked_at(fd);
   if (!st || st->st_nlink <= 1) return {};
   const std::filesystem::path file = named_file(log, fd).file;
   return file.generic_string() + " shares its bytes with " + std::to_string(st->st_nlink - 1) +
          (st->st_nlink == 2 ? " other name" : " other names") +
          " (a hard-link copy's): no word below cuts or writes them in place. They first give it a file of its own, "
          "a copy of it as " + file.generic_string() + ".own with its owner, group, mode and ACL, synced and renamed "
          "over it, which needs " + std::to_string(st->st_size) + " bytes of room beside it; the other names keep "
          "the bytes they show. ";
}

std::string cut_to(const std::filesystem::path& path, uint64_t at, bool keeps_what_it_cuts, int fd) {
   std::string words = own_file_words(path, fd);
   // The cut runs only once what it cuts is kept whole beside the log: it loses no block.
   if (keeps_what_it_cuts) words += keep_bytes_beside(path, at) + " && ";
   return words + "truncate -s " + std::to_string(at) + " " + quoted(named_file(path, fd).file);
}

std::string cut_note(const std::filesystem::path& path, uint64_t at, bool keeps_what_it_cuts, int fd) {
   return own_file_note(path, fd) + (keeps_what_it_cuts ? kept_bytes_note(path, at, std::nullopt, fd) : "");
}

std::string cut_to_whole_below(const std::filesystem::path& path, uint32_t from, uint32_t top, uint64_t top_end,
                               int fd) {
   std::string cut = cut_to(path, top_end, true, fd) + " && printf '" + printf_bytes(top - from + 1, 4) + "' >> " +
                     quoted(named_file(path, fd).file);
   if (path.filename() == "blocks.log")
      cut += " && brivon-util block-log --blocks-dir " + quoted(path.parent_path()) + " make-index";
   return ". The blocks below it, " + std::to_string(from) + " to " + std::to_string(top) +
          ", are whole and chained, their entries ending at byte " + std::to_string(top_end) +
          "; no block from the damage on is kept. " + cut_note(path, top_end, true, fd) +
          "To cut the log back to block " + std::to_string(top) + ", " + run_words(path, fd, cut);
}

std::string cut_with_count(const std::filesystem::path& path, uint64_t at, uint32_t count, int fd) {
   std::string words =
       cut_to(path, at, false, fd) + " && printf '" + printf_bytes(count, 4) + "' >> " + quoted(named_file(path, fd).file);
   if (path.filename() == "blocks.log")
      words += " && brivon-util block-log --blocks-dir " + quoted(path.parent_path()) + " make-index";
   return words;
}

std::string count_of_whole_above(const std::filesystem::path& path, uint32_t from, uint32_t last, uint64_t end,
                                 const std::optional<released_blocks>& released, int fd, bool outweighs_released) {
   if (from > last) return {};
   const uint32_t count = last - from + 1;
   // Only the count is cut: every block stays in the log.
   std::string cut = cut_with_count(path, end, count, fd);
   if (released) cut = keep_released(path, *released) + " && " + cut;
   const std::string below =
       released ? std::string(outweighs_released ? "; they are more than the whole blocks below them"
                                                 : "; below them damage lies under whole blocks too, which no chain "
                                                   "proves") +
                      ": the entries of blocks " + std::to_string(released->first) + " to " +
                      std::to_string(released->last) + ", bytes " + std::to_string(released->from) + " to " +
                      std::to_string(released->to) + ", are first kept in " +
                      released_name(path, *released).generic_string()
                : "; no block below them is kept";
   return ". The blocks above it, " + std::to_string(from) + " to " + std::to_string(last) +
          ", are whole and chained up to the log's last block, its entry ending at byte " + std::to_string(end) +
          below + ". " + cut_note(path, end, false, fd) +
          (released ? kept_bytes_note(path, released->from, released->to, fd) : std::string()) +
          "To give the log the count of those " + std::to_string(count) + " blocks alone, " + run_words(path, fd, cut);
}

std::filesystem::path released_name(const std::filesystem::path& path, const released_blocks& released) {
   return kept_bytes_name(path, released.from, released.to);
}

std::string keep_released(const std::filesystem::path& path, const released_blocks& released) {
   return keep_bytes_beside(path, released.from, released.to);
}

namespace {

/// What the rotted previous id `r` of the log `path` holds and why those bytes alone rotted, in
/// sentences that end ". ".
std::string rotted_previous_words(const std::filesystem::path& path, const rotted_previous& r, bool last = false) {
   return "The previous id of block " + std::to_string(r.block) + " in " + path.generic_string() +
          ", in its entry from byte " + std::to_string(r.start) + ", holds " + r.holds.str() + ", a few bits from the id " +
          r.id.str() + " of block " + std::to_string(r.before) + " before it: those bytes alone rotted. The block "
          "itself is whole, and " +
          (last ? std::string("no block after it names another one before it. ")
                : std::string("with that id in their place its own id is the one the block after it names. "));
}

}  // namespace

std::string rotted_previous_text(const std::filesystem::path& path, const rotted_previous& r, int fd) {
   return rotted_previous_words(path, r) + own_file_note(path, fd) +
          "To write the id back, which keeps every block, with the node stopped, " +
          run_words(path, fd, own_file_words(path, fd) + write_previous_back(named_file(path, fd).file, r.start, r.id));
}
std::string write_previous_back(const std::filesystem::path& path, uint64_t start, const block_id_type& id) {
   std::string bytes;
   for (size_t i = 0; i < sizeof(block_id_type); ++i) {
      const unsigned b = static_cast<unsigned char>(id.data()[i]);
      bytes += '\\';
      bytes += char('0' + ((b >> 6) & 7));
      bytes += char('0' + ((b >> 3) & 7));
      bytes += char('0' + (b & 7));
   }
   return "printf '" + bytes + "' | dd of=" + quoted(path) + " bs=1 seek=" + std::to_string(start + blknum_offset) +
          " count=" + std::to_string(sizeof(block_id_type)) + " conv=notrunc status=none";
}

namespace {

/// The end of a log found as `torn` (see find_torn_tail) in words, for a reader that leaves it as
/// it is: its last whole block and what the bytes after it are (`rest`: an entry not whole yet,
/// or no whole entry; `count_missing`: said of a pruned log's count not after it).
std::string end_words(uint64_t file_size, const std::optional<torn_tail>& torn, const std::string& rest,
                      const std::string& count_missing) {
   if (!torn)
      return "No whole entry ends in its last " + std::to_string(search_bytes) +
             " bytes, so its last whole block is not known here. ";
   if (torn->last_whole_block) {
      const uint64_t after = file_size - torn->whole_end;
      return "Its last whole block is block " + std::to_string(*torn->last_whole_block) + ", whose entry ends at byte " +
             std::to_string(torn->whole_end) + "; " +
             (after == 0 ? "the count of its blocks that ends a pruned log " + count_missing + ". "
                         : "the " + std::to_string(after) + " bytes after it are " + rest + ". ");
   }
   return "No block of it is whole yet: its entries begin at byte " + std::to_string(torn->whole_end) + ", and the " +
          std::to_string(file_size - torn->whole_end) + " bytes there are " + rest + ". ";
}

}  // namespace

std::string being_written_text(const std::filesystem::path& log, uint64_t file_size,
                               const std::optional<torn_tail>& torn, const std::string& why) {
   return "The block log " + log.generic_string() + " is being written: " + why + ". " +
          end_words(file_size, torn, "an entry not whole yet", "is not written after it yet") +
          "Its end is not cut and nothing is to be mended; nothing was changed. The blocks written after it "
          "are read once they are whole: read the log again, or stop the node first for a check of its end";
}

std::string cannot_tell_text(const std::filesystem::path& log, uint64_t file_size,
                             const std::optional<torn_tail>& torn, const std::string& why) {
   // Nothing to run is given: whoever may write the log would cut a live one with it.
   return "The block log " + log.generic_string() + " may be being written: " + why + ". " +
          end_words(file_size, torn, "no whole entry", "does not follow it") +
          "While a node writes, that is an entry it has not ended yet; once it is stopped, it is a cut that a crash "
          "left. Nothing was changed, and nothing is to be done to it while it may be written: run this command "
          "again once the node is stopped, to learn which it is and how to mend a cut";
}

std::string unfinished_end_text(const std::filesystem::path& log, uint64_t file_size,
                                const std::optional<torn_tail>& torn, const log_writer& writer) {
   return writer.is == log_writer::state::writing ? being_written_text(log, file_size, torn, writer.why)
                                                  : cannot_tell_text(log, file_size, torn, writer.why);
}

void throw_torn_tail(const std::filesystem::path& log, uint64_t stored, uint64_t begin, uint64_t file_size,
                     const std::optional<torn_tail>& torn, bool pruned, int fd) {
   const std::filesystem::path dir = log.parent_path();
   // A rotted previous id told with the damage it is (below a whole end, or above other damage) is
   // written back alone; one that is no damage once written back is written back with the cut of
   // the torn end.
   if (torn && torn->rotted_previous && torn->damaged_block)
      JX_THROW_EXCEPTION(block_log_exception, "${text}",
                         ("text", rotted_previous_text(log, *torn->rotted_previous, fd))("file", log.generic_string()));
   std::string text;
   jx::mutable_variant_object args;
   args("file", log.generic_string())("stored", stored)("size", file_size)("begin_pos", begin);
   // The released entries a mend keeps beside the log, as the words name them.
   const auto name_released = [&] {
      args("released_first", torn->released->first)("released_last", torn->released->last)(
          "released_from", torn->released->from)("released_to", torn->released->to)(
          "released_file", released_name(log, *torn->released).generic_string());
   };
   const std::string where = pruned ? "the 8 bytes of ${file} before the block count that ends it"
                                    : "the last 8 bytes of ${file}";
   // A value past the end is no position: said as what the bytes hold, never as a place in the
   // file. One inside it is told in the format's own words.
   if (stored > file_size)
      text = "Read outside of file: " + where + ", which give where its last entry starts, hold ${stored}, past the "
             "end of the file (file size ${size})";
   else
      text = "Block log file formatting is incorrect, it contains a block position value: ${stored}, which is not "
             "in the range of (${begin_pos},${size}): " + where + ", which give where its last entry starts, hold "
             "${stored}, where no entry that ends there starts";
   if (!torn) {
      text += "; no whole entry ends in its last ${searched} bytes, so its end is damaged beyond a cut last entry";
      args("searched", search_bytes);
      JX_THROW_EXCEPTION(block_log_exception, text, (args));
   }
   const uint64_t after = file_size - torn->whole_end;
   args("end", torn->whole_end)("after", after);
   if (torn->damaged_block) {
      // Whatever its last 8 bytes hold, the damage below the end is what is told and cut: the
      // block, and what is wrong with it.
      text = std::string("Block ${damaged} of ${file} ") + (torn->damaged_decodes ? "is damaged" : "cannot be decoded") +
             ": ${reason}";
      if (torn->last_whole_block && *torn->last_whole_block > *torn->damaged_block && torn->released) {
         text += ". The blocks after it, ${newest_from} to ${last}, are whole and chained up to the log's last whole "
                 "block: they are more than the whole blocks below it, and the entries of blocks ${released_first} to "
                 "${released_last}, bytes ${released_from} to ${released_to}, are first kept in ${released_file}";
         name_released();
      } else if (torn->last_whole_block && *torn->last_whole_block > *torn->damaged_block)
         text += ". The blocks after it, ${newest_from} to ${last}, are whole and chained up to the log's last whole "
                 "block: they are the newest, and no block from the damage down is kept";
      else if (torn->damaged_whole)
         text += ". No block from it on is kept: none of them is proved to follow the blocks before it";
      else if (*torn->written_above > *torn->damaged_block)
         text += ". The blocks after it, up to block ${above}, are whole, but no whole block they follow lies in its "
                 "entry, as a power cut leaves the appends a node had not synced where the disk wrote their sectors "
                 "out of order";
      const bool newest = torn->last_whole_block && *torn->last_whole_block > *torn->damaged_block;
      if (!torn->damaged_whole && !newest) text += ". No block from it on is kept";
      if (newest) args("newest_from", *torn->damaged_block + 1);
      args("damaged", *torn->damaged_block)("above", *torn->written_above)("reason", torn->damaged_reason);
   } else if (after == 0) {
      text += ". It ends with a whole entry but without the count of the blocks it holds that ends a pruned log, "
              "as a crash while the node wrote leaves it";
   } else if (torn->whole_block_after) {
      text += ". Its last entry, block ${next} from byte ${end}, holds a whole block, but the 8 bytes that end it "
              "do not give its start: they were damaged";
      // No block of the log names it as the block before: its own bytes alone prove it.
      if (!torn->last_whole_block)
         text += ". It is the log's first block, so no block before it in the log proves its previous id: its own "
                 "bytes prove it, as exactly one block whose receipts give its transaction root";
      args("next", *torn->next_block);
   } else if (torn->whole_in_cut && torn->whole_in_cut == torn->next_block) {
      text += ". The log's end is cut inside an entry, as a crash while the node wrote leaves it: the last "
              "${after} bytes, from byte ${end}, hold the whole block ${whole_in_cut}, but not all of the 8 bytes "
              "that end its entry: they are kept beside the log";
      args("whole_in_cut", *torn->whole_in_cut);
   } else if (torn->whole_in_cut) {
      text += ". The log's end is cut inside an entry, as a crash while the node wrote leaves it, with damage "
              "below it: the last ${after} bytes, from byte ${end}, hold the whole block ${whole_in_cut} above "
              "entries that are not whole: they are kept beside the log";
      args("whole_in_cut", *torn->whole_in_cut);
   } else if (torn->next_block) {
      text += ". The log's end is cut inside an entry, as a crash while the node wrote leaves it: the last "
              "${after} bytes, from byte ${end}, begin block ${next} and do not end it";
      args("next", *torn->next_block);
   } else {
      text += ". The log's end is cut inside an entry, as a crash while the node wrote leaves it: the last "
              "${after} bytes, from byte ${end}, are no whole entry";
   }
   const bool newest_kept = torn->damaged_block && torn->last_whole_block &&
                            *torn->last_whole_block > *torn->damaged_block;
   if (torn->released && !newest_kept && torn->last_whole_block && !torn->whole_block_after) {
      // Whole entries below the blocks kept that no count proves kept or released.
      text += ". Below the blocks kept, the entries of blocks ${released_first} to ${released_last}, bytes "
              "${released_from} to ${released_to}, may hold kept blocks that the count written leaves out: they are "
              "first kept in ${released_file}";
      name_released();
   }
   const std::string make_index =
       log.filename() == "blocks.log" ? " && brivon-util block-log --blocks-dir " + quoted(dir) + " make-index" : "";
   // The file the words write, a link at the log's name followed as the command read it.
   const std::filesystem::path acted = named_file(log, fd).file;
   // Blocks kept whose 8 trailing bytes alone were damaged: the mend writes each start back.
   std::string trailer_words;
   std::string trailer_mends;
   for (const damaged_trailer& d : torn->rotted_trailers) {
      trailer_words += "The 8 bytes that end the entry of block " + std::to_string(d.block) + ", at byte " +
                       std::to_string(d.at) + ", hold " + std::to_string(d.holds) + ", not that entry's start " +
                       std::to_string(d.start) + ": they alone were damaged, and the block is whole and kept. ";
      trailer_mends += " && printf '" + printf_bytes(d.start, 8) + "' | dd of=" + quoted(acted) + " bs=1 seek=" +
                       std::to_string(d.at) + " count=8 conv=notrunc status=none";
   }
   const std::string and_starts = torn->rotted_trailers.empty() ? "" : " and write those starts back";
   // A rotted previous id below the whole entries is written back once the end is cut, before the
   // index is made of the log.
   std::string rotted_words, previous_mend, and_previous;
   if (torn->rotted_previous) {
      rotted_words = rotted_previous_words(log, *torn->rotted_previous,
                                           torn->last_whole_block == torn->rotted_previous->block);
      previous_mend = " && " + write_previous_back(acted, torn->rotted_previous->start, torn->rotted_previous->id);
      and_previous = " and write the rotted previous id back";
   }
   args("rotted", rotted_words);
   if (torn->whole_block_after) {
      // Nothing is cut: the right start is written in place of the damaged one (and a pruned
      // log's count of the entries it holds after it, read again from those entries).
      const uint64_t count_bytes = pruned ? 4 : 0;
      text += ". The entries before it end at byte ${end}. ";
      std::string cut = cut_to(log, file_size - 8 - count_bytes, false, fd) + " && printf '" +
                        printf_bytes(torn->whole_end, 8) + "' >> " + quoted(acted);
      if (pruned && torn->retained) {
         text += "It holds the last ${retained} blocks up to it: the mended log ends with that count again. ";
         cut += " && printf '" + printf_bytes(*torn->retained, 4) + "' >> " + quoted(acted);
         args("retained", *torn->retained);
      }
      text += trailer_words + "${rotted}" + cut_note(log, file_size - 8 - count_bytes, false, fd) +
              "To write its start back" + and_starts + and_previous +
              ", which keeps every block up to block ${next}, ${who}run: ${cut}";
      cut += trailer_mends + previous_mend + make_index;
      args("who", copy_runner(log, fd, cut))("cut", cut);
   } else if (torn->last_whole_block) {
      text += ". Its whole entries end at byte ${end}; the last whole block is block ${last}. ";
      // Past damage below the end, what is cut may hold whole blocks: it is kept beside the log.
      // Above it (the newest blocks kept), only the torn append or the count is cut.
      const bool keeps = (torn->damaged_block.has_value() && *torn->last_whole_block < *torn->damaged_block) ||
                         torn->whole_in_cut.has_value();
      std::string cut = cut_to(log, torn->whole_end, keeps, fd);
      // Where the count is lowered to the blocks above damage, the whole ones below are kept first.
      if (torn->released) cut = keep_released(log, *torn->released) + " && " + cut;
      // A pruned log ends with the count of the blocks it still holds, which the cut took away.
      if (torn->retained) {
         text += "It holds the last ${retained} of them: the cut log ends with that count again. ";
         cut += " && printf '" + printf_bytes(*torn->retained, 4) + "' >> " + quoted(acted);
         args("retained", *torn->retained);
      }
      // Only a blocks directory's own log has its index made by make-index; a retained part's
      // index is made again by whatever reads the part and finds it no longer fits.
      if (make_index.empty())
         text += "Merge-blocks and the node make the part's index again where it no longer fits the part. ";
      cut += trailer_mends + previous_mend + make_index;
      text += trailer_words + "${rotted}" + cut_note(log, torn->whole_end, keeps, fd) +
              (torn->released ? kept_bytes_note(log, torn->released->from, torn->released->to, fd) : std::string()) +
              "To cut the log back to block ${last}" +
              and_starts + and_previous + ", ${who}run: ${cut}";
      args("last", *torn->last_whole_block)("who", copy_runner(log, fd, cut))("cut", cut);
   } else {
      // Every block is cut, kept beside the log: the log is left as one that holds none yet, a
      // pruned one ending with the count 0 its reset writes.
      text += ". No entry of it is whole: it holds no block before byte ${end}, where its entries begin. ";
      std::string cut = cut_to(log, torn->whole_end, true, fd);
      if (pruned) {
         text += "The cut log keeps no block and ends with the count 0, as a pruned log that keeps none does. ";
         cut += " && printf '" + printf_bytes(0, 4) + "' >> " + quoted(acted);
      }
      cut += make_index;
      text += cut_note(log, torn->whole_end, true, fd) + "To cut the log back to its preamble, ${who}run: ${cut}";
      args("who", copy_runner(log, fd, cut))("cut", cut);
   }
   JX_THROW_EXCEPTION(block_log_exception, text, (args));
}

}  // namespace korvo::chain
