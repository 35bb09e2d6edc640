// An output folder that a run as root of an earlier build left root's in the folder of the
// account the command works for: stopped between making it and giving it, that run left the
// folder, its lock file and the parts a later run put there root's, and the account shut out of
// its own output folder. A rerun gives them back where nothing there can be root's for another
// reason.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/log_catalog.hpp>

#include <jx/io/directory_lock.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain::tools_detail {

namespace {

/// A log whose blocks a command copies into parts, open with its index.
struct part_source {
   log_view* log = nullptr;
   slot_reader* slots = nullptr;
   mode_t mode = 0;         ///< its permission bits
   jx::file_owner access;   ///< its access ACL and owner (access_of)
};

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p, int err) {
   throw std::ios_base::failure("cfile: " + path_text(p) + " " + what + ", error: " + std::to_string(err) + " (" +
                                std::strerror(err) + ")");
}

/// The bare preamble of a part that starts after its log's first block: version, first block
/// number, chain id, separator.
constexpr uint64_t bare_preamble_size = 4 + 4 + 32 + 8;

uint64_t le64(const unsigned char* b) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
   return v;
}
uint32_t le32(const unsigned char* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

/// The number of the block whose entry begins at `pos` (the 4 bytes at +14 hold the one before).
uint32_t block_num_in(int fd, uint64_t pos, const fs::path& p) {
   unsigned char b[4];
   pread_exact(fd, reinterpret_cast<char*>(b), sizeof(b), pos + 14, p);
   return (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])) + 1;
}

/// Whether `n` bytes at `a_pos` of `a` are those at `b_pos` of `b`, read through the buffers given.
bool same_bytes(int a, uint64_t a_pos, const fs::path& a_path, int b, uint64_t b_pos, const fs::path& b_path, uint64_t n,
                std::vector<char>& x, std::vector<char>& y) {
   while (n != 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, x.size()));
      pread_exact(a, x.data(), k, a_pos, a_path);
      pread_exact(b, y.data(), k, b_pos, b_path);
      if (std::memcmp(x.data(), y.data(), k) != 0) return false;
      n -= k;
      a_pos += k;
      b_pos += k;
   }
   return true;
}

/// A part's name as these commands name their parts: "blocks-FIRST-LAST" and ".log" or ".index".
bool part_name(const std::string& name, std::string& base, bool& is_log) {
   const auto digits = [&](size_t& at) {
      const size_t from = at;
      while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
      return at > from;
   };
   constexpr std::string_view prefix = "blocks-";
   if (name.compare(0, prefix.size(), prefix) != 0) return false;
   size_t at = prefix.size();
   if (!digits(at) || at >= name.size() || name[at] != '-') return false;
   ++at;
   if (!digits(at)) return false;
   base = name.substr(0, at);
   const std::string ext = name.substr(at);
   is_log = ext == ".log";
   return is_log || ext == ".index";
}

/// A part left in the folder, as judged by its entries there.
struct left_part {
   std::string base;
   struct stat log {};
   struct stat index {};
   bool has_log = false;
   bool has_index = false;
};

/// A file of the folder open as `dir_fd`, opened never through a link and proved the file
/// `judged` describes: -1 where it stands no more (a swap there leaves the folder as it is).
int open_judged(int dir_fd, const std::string& name, const struct stat& judged, const fs::path& p) {
   const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd == -1) {
      if (errno == ENOENT || errno == ELOOP) return -1;
      fail_errno("unable to open", p, errno);
   }
   struct stat st {};
   if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      fail_errno("unable to examine", p, err);
   }
   if (!S_ISREG(st.st_mode) || st.st_dev != judged.st_dev || st.st_ino != judged.st_ino) {
      ::close(fd);
      return -1;
   }
   return fd;
}

/// A descriptor closed with it.
struct fd_closer {
   int fd = -1;
   explicit fd_closer(int f) noexcept : fd(f) {}
   fd_closer(fd_closer&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
   fd_closer(const fd_closer&) = delete;
   fd_closer& operator=(const fd_closer&) = delete;
   fd_closer& operator=(fd_closer&&) = delete;
   ~fd_closer() {
      if (fd != -1) ::close(fd);
   }
};

/// The sources (by their place in `sources`) that the part whose log is open as `log_fd` and
/// whose index is open as `index_fd` is made from, where every byte of both is proved theirs:
/// each entry, to the log's end, byte for byte the entry of the same block in one of them (but
/// for the start position it ends with, which its index holds), and its preamble one of theirs or
/// the bare one of their chain. Nothing where anything is not so proved. A read that fails
/// throws naming the file.
std::optional<std::vector<size_t>> part_made_from(int log_fd, const fs::path& log_path, int index_fd,
                                                  const fs::path& index_path, const std::vector<part_source>& sources) {
   struct stat log_st {}, index_st {};
   if (::fstat(log_fd, &log_st) != 0) fail_errno("unable to examine", log_path, errno);
   if (::fstat(index_fd, &index_st) != 0) fail_errno("unable to examine", index_path, errno);
   const uint64_t size = static_cast<uint64_t>(log_st.st_size);
   const uint64_t index_size = static_cast<uint64_t>(index_st.st_size);
   if (index_size == 0 || index_size % 8 != 0) return std::nullopt;
   slot_reader slots(index_fd, index_size / 8, index_path);
   std::vector<char> x(64 * 1024), y(64 * 1024);
   std::vector<size_t> used;
   const auto use = [&](size_t s) {
      if (std::find(used.begin(), used.end(), s) == used.end()) used.push_back(s);
   };

   // The preamble: a source's own, or the bare one of a source's chain.
   const uint64_t start = slots.get(0);
   if (start > size || size - start < min_entry_size) return std::nullopt;
   const uint32_t first = block_num_in(log_fd, start, log_path);
   bool preamble = false;
   for (size_t s = 0; s < sources.size() && !preamble; ++s) {
      log_view& src = *sources[s].log;
      preamble = src.first_block_num() == first && src.first_entry_pos() == start &&
                 same_bytes(log_fd, 0, log_path, src.file().descriptor(), 0, src.path(), start, x, y);
   }
   if (!preamble && start == bare_preamble_size) {
      unsigned char pre[bare_preamble_size];
      pread_exact(log_fd, reinterpret_cast<char*>(pre), sizeof(pre), 0, log_path);
      const uint32_t version = le32(pre);
      bool separated = true;
      for (size_t i = 40; i < bare_preamble_size; ++i) separated = separated && pre[i] == 0xff;
      if (version >= 1 && version <= block_log::max_supported_version && le32(pre + 4) == first && separated)
         for (const auto& src : sources) {
            const chain_id_type id = src.log->preamble().chain_id();
            preamble = preamble || std::memcmp(id.data(), pre + 8, 32) == 0;
         }
   }
   if (!preamble) return std::nullopt;

   // Every entry, to the file's end, one of a source's: the same block, byte for byte, but for
   // the start position it ends with, which is its own in the part (and which its index holds).
   for (uint64_t i = 0; i < slots.count(); ++i) {
      const uint64_t pos = slots.get(i);
      const uint64_t end = i + 1 < slots.count() ? slots.get(i + 1) : size;
      if (pos < start || end > size || end <= pos || end - pos < min_entry_size) return std::nullopt;
      unsigned char trailer[8];
      pread_exact(log_fd, reinterpret_cast<char*>(trailer), sizeof(trailer), end - 8, log_path);
      if (le64(trailer) != pos) return std::nullopt;
      const uint32_t num = block_num_in(log_fd, pos, log_path);
      bool found = false;
      for (size_t s = 0; s < sources.size() && !found; ++s) {
         log_view& src = *sources[s].log;
         slot_reader& src_slots = *sources[s].slots;
         if (src.pruned() || num < src.first_block_num() || num - src.first_block_num() >= src_slots.count()) continue;
         const uint64_t n = num - src.first_block_num();
         const uint64_t src_pos = src_slots.get(n);
         const uint64_t src_end = n + 1 < src_slots.count() ? src_slots.get(n + 1) : src.log_end();
         if (src_end <= src_pos || src_end > src.file_size() || src_end - src_pos != end - pos) continue;
         found = same_bytes(log_fd, pos, log_path, src.file().descriptor(), src_pos, src.path(), end - pos - 8, x, y);
         if (found) use(s);
      }
      if (!found) return std::nullopt;
   }
   return used;
}

/// Where `dir` is a folder of root's in a folder of the account the command works for, run as
/// root: that account, with the folder open for listing and the walk that reached it.
std::optional<uid_t> root_s_in_the_account_s(const fs::path& dir, jx::walked_path& w, folder_fd& self) {
   if (::geteuid() != 0) return std::nullopt;
   w = jx::walk_to_name(dir);
   if (!w.reached()) return std::nullopt;  // the command's own walk tells why
   self = folder_fd(w.open(O_RDONLY | O_DIRECTORY));
   if (self.get() == -1) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
      fail_errno("unable to open the folder", dir, errno);
   }
   struct stat st {}, parent {};
   if (::fstat(self.get(), &st) != 0) fail_errno("unable to examine", dir, errno);
   if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return std::nullopt;
   if (::fstat(w.dir_fd(), &parent) != 0) fail_errno("unable to examine the folder that holds", dir, errno);
   // Only in a folder of the account the command works for, where the run makes its output
   // folder that account's: in root's own folder, or another's, it is root's as made.
   const uid_t owner = jx::file_owner::of_serving(parent, true).uid;
   if (owner == static_cast<uid_t>(-1) || owner == 0 || parent.st_uid != owner || !jx::is_worked_for(owner))
      return std::nullopt;
   return owner;
}

/// Whether `dir` may be such a folder, by its owner and its folder's alone (before the sources
/// its parts are proved against are opened).
bool may_be_left_root_s(const fs::path& dir) {
   jx::walked_path w;
   folder_fd self;
   return root_s_in_the_account_s(dir, w, self).has_value();
}

/// The giving back, its sources open.
void give_back(const fs::path& dir, const std::vector<part_source>& sources) {
   const jx::held_folder held(dir);
   jx::walked_path w;
   folder_fd self;
   const auto account = root_s_in_the_account_s(dir, w, self);
   if (!account) return;
   const uid_t owner = *account;

   std::vector<left_part> parts;
   {
      const blocks_dir_lock lock(dir);
      // Nothing in it but what these commands make there: its lock file, empty, and parts;
      // anything else (a file of root's own, a link, a folder, a stopped run's journal) keeps it
      // root's, as root may have made it for that.
      for (const std::string& name : names_in(self.get(), dir)) {
         struct stat e {};
         if (::fstatat(self.get(), name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            fail_errno("unable to examine", dir / name, errno);
         }
         if (!S_ISREG(e.st_mode) || e.st_nlink != 1 || (e.st_uid != 0 && e.st_uid != owner)) return;
         if (name == blocks_dir_lock::file_name) {
            if (e.st_size != 0) return;
            continue;
         }
         std::string base;
         bool is_log = false;
         if (!part_name(name, base, is_log)) return;
         auto it = std::find_if(parts.begin(), parts.end(), [&](const left_part& p) { return p.base == base; });
         if (it == parts.end()) it = parts.insert(parts.end(), left_part{base});
         (is_log ? it->log : it->index) = e;
         (is_log ? it->has_log : it->has_index) = true;
      }
      // A part is given only where every byte of it is proved to come from the logs this run
      // reads, which that account may read: never what root made from its own files.
      struct proved {
         fd_closer log;
         fd_closer index;
         std::vector<size_t> from;
         fs::path log_path;
         fs::path index_path;
      };
      std::vector<proved> given;
      for (const auto& p : parts) {
         if (!p.has_log || !p.has_index) return;
         if (p.log.st_uid != 0 && p.index.st_uid != 0) continue;
         const fs::path log_path = dir / (p.base + ".log");
         const fs::path index_path = dir / (p.base + ".index");
         proved g{fd_closer(open_judged(self.get(), p.base + ".log", p.log, log_path)),
                  fd_closer(open_judged(self.get(), p.base + ".index", p.index, index_path)),
                  {},
                  log_path,
                  index_path};
         if (g.log.fd == -1 || g.index.fd == -1) return;
         auto from = part_made_from(g.log.fd, log_path, g.index.fd, index_path, sources);
         if (!from) return;
         g.from = std::move(*from);
         given.push_back(std::move(g));
      }
      // The parts first, the folder last: a stop between them leaves the folder root's, which
      // the next run gives with the parts that are the account's by then.
      for (const auto& g : given) {
         std::vector<std::pair<mode_t, jx::file_owner>> made_from;
         for (const size_t s : g.from) made_from.emplace_back(sources[s].mode, sources[s].access);
         const access_made_from a = access_of_parts(made_from);
         for (const auto& [fd, path] : {std::pair{g.log.fd, g.log_path}, std::pair{g.index.fd, g.index_path}}) {
            struct stat now {};
            if (::fstat(fd, &now) != 0) fail_errno("unable to examine", path, errno);
            // As made in the folder given as a new output folder is: the account's, as the
            // folder that holds it.
            jx::file_owner o = owner_for_new(w.dir_fd(), path, a.mode, a.acl, a.looks);
            // No wider than it was, nor than a new part would be.
            o.mode = (now.st_mode & o.create_mode & 0777) | 0600;
            if (const int err = o.give(fd)) fail_errno("unable to set the owner and mode of", path, err);
         }
      }
      give_made_folder_its_access(w.dir_fd(), self.get(), dir);
      // Its lock file, held since the command began, as a stopped root run's.
      jx::directory_lock::give_left_by_a_stopped_root_run(dir, blocks_dir_lock::file_name);
      JX_ILOG("${dir}, its lock file and the ${n} parts in it, which an earlier run as root left root's, are given "
              "to ${user}, whose folder holds it",
              ("dir", path_text(dir))("n", given.size())("user", jx::user_text(owner)));
   }
}

void give_back(const fs::path& dir, log_bundle& b) {
   if (!may_be_left_root_s(dir)) return;
   slot_reader slots(b.index.file().descriptor(), b.index.entry_count(), b.index_file_name);
   const int fd = b.log.file().descriptor();
   give_back(dir, {{&b.log, &slots, mode_of(fd, b.block_file_name), access_of(fd, b.block_file_name)}});
}

/// `give`, whose failure is told after what the settle before it changed in `dir` (a stopped run
/// finished or undone there), as every failure after a settle is.
template <typename Give>
void told_after_settle(const fs::path& dir, Give&& give) {
   try {
      give();
   } catch (const std::exception& e) {
      rethrow_told_after_settle(dir, e);
   }
}

}  // namespace

void give_back_left_output_folder(const fs::path& dir, log_bundle& b) {
   told_after_settle(dir, [&] { give_back(dir, b); });
}

void give_back_left_output_folder(const fs::path& dir, const fs::path& block_dir) {
   told_after_settle(dir, [&] {
      if (!may_be_left_root_s(dir)) return;
      log_bundle b(block_dir, true);
      give_back(dir, b);
   });
}

void give_back_left_output_folder(const fs::path& dir, const log_catalog& catalog) {
   told_after_settle(dir, [&] {
      if (!may_be_left_root_s(dir)) return;
      // The parts whose index serves them.
      std::vector<std::unique_ptr<log_view>> views;
      std::vector<std::unique_ptr<log_index<block_log_exception>>> indexes;
      std::vector<std::unique_ptr<slot_reader>> slots;
      std::vector<part_source> sources;
      for (const auto& e : catalog.entries) {
         if (!e.second.index_matches) continue;
         fs::path part_log = e.second.base_path, part_index = e.second.base_path;
         part_log += ".log";
         part_index += ".index";
         views.push_back(std::make_unique<log_view>(part_log));
         indexes.push_back(std::make_unique<log_index<block_log_exception>>(part_index));
         slots.push_back(
             std::make_unique<slot_reader>(indexes.back()->file().descriptor(), indexes.back()->entry_count(), part_index));
         const int fd = views.back()->file().descriptor();
         sources.push_back({views.back().get(), slots.back().get(), mode_of(fd, part_log), access_of(fd, part_log)});
      }
      give_back(dir, sources);
   });
}

}  // namespace korvo::chain::tools_detail
