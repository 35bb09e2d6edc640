#include "file_room.hpp"

#include <tovarix/pinnable_mapped_file.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tovarix::detail {

/// The size of the open file `fd`.
uint64_t descriptor_size(int fd) {
   struct stat st {};
   if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::system_category(), "fstat of the database file");
   return static_cast<uint64_t>(st.st_size);
}


constexpr unsigned long tmpfs_magic = 0x01021994UL;
constexpr unsigned long ext4_magic = 0xEF53UL;
constexpr unsigned long xfs_magic = 0x58465342UL;
constexpr unsigned long btrfs_magic = 0x9123683EUL;
constexpr unsigned long overlay_magic = 0x794C7630UL;

/// What the file system of the open database file `fd` tells of itself. A look that fails is no
/// answer: it stops the open with its reason.
static struct statfs file_system_of(int fd, const std::filesystem::path& file) {
   struct statfs info {};
   int r = 0;
   do r = look_at_file_system(fd, info);
   while (r != 0 && errno == EINTR);
   if (r != 0)
      throw database_file_error(errno, file, "the file system of the database file " + file.string() +
                                                " cannot be examined");
   return info;
}

bool on_tempfs_filesystem(int fd, const std::filesystem::path& file) {
   return static_cast<unsigned long>(file_system_of(fd, file).f_type) == tmpfs_magic;
}

/// The bytes of its file system free to the database file.
uint64_t free_room(int fd, const std::filesystem::path& file) {
   const struct statfs info = file_system_of(fd, file);
   const auto blocks = static_cast<uint64_t>(info.f_bavail), unit = static_cast<uint64_t>(info.f_bsize);
   return unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
}

uint64_t room_count::free(uint64_t told) {
   const std::lock_guard lock(_mutex);
   const uint64_t expected = _anchor - std::min(_anchor, _since);
   if (!_seen || told <= expected) {
      // The count shows all the database took (or another program took room besides).
      _seen = true;
      _anchor = told;
      _since = 0;
      return told;
   }
   // Room freed by another program; what the database took may still not show.
   if (told > _anchor) _anchor = told;
   return _anchor - std::min(_anchor, _since);
}

void room_count::taken(uint64_t bytes) {
   const std::lock_guard lock(_mutex);
   if (_seen) _since = UINT64_MAX - _since < bytes ? UINT64_MAX : _since + bytes;
}

uint64_t free_room(int fd, const std::filesystem::path& file, const room_kind& kind) {
   const uint64_t told = free_room(fd, file);
   return kind.holds || !kind.count ? told : kind.count->free(told);
}

void room_taken(const room_kind& kind, uint64_t bytes) {
   if (!kind.holds && kind.count) kind.count->taken(bytes);
}

static std::string file_system_name(unsigned long type) {
   switch (type) {
      case tmpfs_magic: return "tmpfs";
      case ext4_magic: return "ext4";
      case xfs_magic: return "xfs";
      case btrfs_magic: return "btrfs";
      case overlay_magic: return "overlay";
   }
   char text[32];
   std::snprintf(text, sizeof text, "type 0x%lx", type);
   return text;
}

/// `text` of /proc/self/mountinfo with its octal escapes (a space as \040) undone.
static std::string unescaped(const std::string& text) {
   std::string out;
   for (size_t i = 0; i < text.size(); ++i) {
      const auto octal = [&](size_t at) { return text[at] >= '0' && text[at] <= '7'; };
      if (text[i] == '\\' && text.size() - i > 3 && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
         out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
         i += 3;
      } else {
         out += text[i];
      }
   }
   return out;
}

/// The type of the file system holding the upper layer of the overlay that the open file `fd`
/// lies on, or none when it cannot be told (the kernel's files are not there, the upper layer is
/// not reachable from this process, as in a container whose layers lie outside it, or it was
/// given relative to the working folder of the process that mounted it).
static std::optional<unsigned long> overlay_upper_type(int fd) {
   std::string mount_id;
   {
      std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
      for (std::string line; std::getline(info, line);)
         if (line.rfind("mnt_id:", 0) == 0 && line.find_first_not_of(" \t", 7) != std::string::npos)
            mount_id = line.substr(line.find_first_not_of(" \t", 7));
   }
   if (mount_id.empty()) return std::nullopt;
   std::ifstream mounts("/proc/self/mountinfo");
   for (std::string line; std::getline(mounts, line);) {
      if (line.compare(0, mount_id.size() + 1, mount_id + " ") != 0) continue;
      const size_t dash = line.find(" - ");
      if (dash == std::string::npos) return std::nullopt;
      std::istringstream rest(line.substr(dash + 3));
      std::string type, source, options;
      rest >> type >> source >> options;
      for (size_t at = 0; at <= options.size();) {
         const size_t comma = std::min(options.find(',', at), options.size());
         const std::string option = options.substr(at, comma - at);
         if (option.rfind("upperdir=", 0) == 0) {
            // A relative folder is the mounting process's, whose working folder is not known
            // here: looked at from this one it would name another file system.
            const std::string folder = unescaped(option.substr(9));
            if (folder.empty() || folder[0] != '/') return std::nullopt;
            struct statfs upper {};
            if (::statfs(folder.c_str(), &upper) != 0) return std::nullopt;
            return static_cast<unsigned long>(upper.f_type);
         }
         at = comma + 1;
      }
      return std::nullopt;
   }
   return std::nullopt;
}


room_kind judge_room(int fd, const std::filesystem::path& file) {
   const auto type = static_cast<unsigned long>(file_system_of(fd, file).f_type);
   const auto kind_of = [](unsigned long t, std::string name) {
      room_kind k;
      k.name = std::move(name);
      k.copy_on_write = t == btrfs_magic;
      // These overwrite a page in place where it has its own room; room shared with another
      // file is given its own at the open (unshare_room).
      k.holds = t == tmpfs_magic || t == ext4_magic || t == xfs_magic;
      return k;
   };
   if (type != overlay_magic) return kind_of(type, file_system_name(type));
   // A writable open copies the file up: it lies on the upper layer, whose file system decides.
   // An overlay the hook tells is one whose upper layer is out of sight, whatever the real file
   // lies on.
   const auto upper = file_system_hooked() ? std::nullopt : overlay_upper_type(fd);
   if (!upper) return kind_of(type, "an overlay whose upper layer cannot be told");
   return kind_of(*upper, "an overlay whose upper layer is " + file_system_name(*upper));
}

/// The free room that a growth leaves on a file system where reserved room does not hold: a page
/// written again there takes room of its own until it is written back, so a file system that
/// has none faults (or waits) in the page fault. An eighth of the file, 8 MiB to 1 GiB.
uint64_t room_margin(uint64_t file_size) {
   return std::clamp<uint64_t>(file_size / 8, 8 * 1048576, 1073741824);
}

/// The files beside the database (a block log, an index, a journal) need room as it grows: a
/// step of half the file would otherwise take all of a nearly full file system's. A sixteenth
/// of the file, 4 MiB to 1 GiB.
uint64_t room_for_others(uint64_t file_size) {
   return std::clamp<uint64_t>(file_size / 16, 4 * 1048576, 1073741824);
}


/// Whether copy-on-write is off for the file (FS_NOCOW_FL). A look that fails is no answer: it
/// stops the open with its reason.
static bool copy_on_write_off(int fd, const std::filesystem::path& file, const room_kind& room) {
   int flags = 0;
   int r = 0;
   do r = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
   while (r != 0 && errno == EINTR);
   if (r != 0)
      throw database_file_error(errno, file, "the database file " + file.string() + " is on " + room.name +
                                                ", where copy-on-write must be off for it, and its flags cannot be "
                                                "examined");
   return (flags & FS_NOCOW_FL) != 0;
}

/// On a copy-on-write file system a page written back and written again needs new room, so room
/// reserved for the file would not hold: a full file system would fault on a page of it. btrfs
/// overwrites a file in place when copy-on-write is off for it, which it can be only while the
/// file is empty: a new file is so made, and a writer is refused a file where it is on. Where the
/// file system cannot be told (an overlay whose upper layer is out of sight), a new file asks for
/// it all the same.
void require_room_that_holds(int fd, const std::filesystem::path& file, bool created, const room_kind& room) {
   if (created && !room.holds) {
      int flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) == 0) {
         flags |= FS_NOCOW_FL;
         ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
   }
   if (!room.copy_on_write || copy_on_write_off(fd, file, room)) return;
   if (created)
      throw database_file_error(EOPNOTSUPP, file,
                                "the database file " + file.string() + " is on " + room.name +
                                   ", which did not let copy-on-write be turned off for it: room reserved "
                                   "for it would not hold, a page written again needs new room");
   throw database_file_error(EOPNOTSUPP, file,
                             "the database file " + file.string() + " is on " + room.name +
                                " with copy-on-write on for it: room reserved for it would not hold, a "
                                "page written again needs new room, so it is not opened for writing; copy it into a "
                                "new file made with copy-on-write off (chattr +C on the new, empty file) and use that");
}

/// The ranges [start, end) of the first `size` bytes of the open file `fd` whose room is shared
/// with another file (a copy made by reflinking, a snapshot). A file system that cannot list a
/// file's extents (tmpfs) shares none; any other failed look stops with its reason.
static std::vector<std::pair<uint64_t, uint64_t>> shared_ranges(int fd, const std::filesystem::path& file, uint64_t size) {
   constexpr unsigned batch = 256;
   std::vector<std::pair<uint64_t, uint64_t>> ranges;
   std::vector<uint64_t> buffer((sizeof(struct fiemap) + batch * sizeof(struct fiemap_extent)) / 8 + 1);
   for (uint64_t at = 0; at < size;) {
      std::memset(buffer.data(), 0, buffer.size() * 8);
      auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
      map->fm_start = at;
      map->fm_length = size - at;
      map->fm_extent_count = batch;
      int r = 0;
      do r = ::ioctl(fd, FS_IOC_FIEMAP, map);
      while (r != 0 && errno == EINTR);
      if (r != 0) {
         if (errno == EOPNOTSUPP || errno == ENOTTY) return ranges;
         throw database_file_error(errno, file, "the extents of the database file " + file.string() +
                                                   " cannot be examined");
      }
      if (map->fm_mapped_extents == 0) break;
      bool last = false;
      for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
         const auto& e = map->fm_extents[i];
         const uint64_t end = std::min<uint64_t>(size, e.fe_logical + e.fe_length);
         if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0 && e.fe_logical < end) {
            if (!ranges.empty() && ranges.back().second >= e.fe_logical) ranges.back().second = end;
            else ranges.emplace_back(e.fe_logical, end);
         }
         at = std::max<uint64_t>(at, e.fe_logical + e.fe_length);
         last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
      }
      if (last) break;
   }
   return ranges;
}

/// Gives every page of the database file that shares its room with another file (a reflinked
/// copy, a snapshot) room of its own, before anything is written through the mapping: a page
/// written there would need that room at its fault, and a full file system would end the process
/// with SIGBUS. The contents stay as they are; a file system without the room refuses in words.
void unshare_room(int fd, const std::filesystem::path& file, const room_kind& room) {
   const auto ranges = shared_ranges(fd, file, descriptor_size(fd));
   uint64_t shared = 0;
   for (const auto& r : ranges) shared += r.second - r.first;
   if (shared == 0) return;
   const uint64_t free = free_room(fd, file, room);
   // Where room does not hold, the margin stays free after the unsharing too.
   const uint64_t margin = room.holds ? 0 : room_margin(descriptor_size(fd));
   const auto refusal = [&](int err) {
      return database_file_error(err, file,
                                 "the database file " + file.string() + " shares " + std::to_string(shared) +
                                    " bytes of its room with another file (a copy or a snapshot); writing them "
                                    "again needs that much room of its own" +
                                    (margin != 0 ? " and " + std::to_string(margin) + " bytes more stay free" : "") +
                                    ", and its file system (" + room.name + ") has " + std::to_string(free) +
                                    " bytes free");
   };
   if (free < shared || free - shared < margin) throw refusal(ENOSPC);
   room_taken(room, shared);
   std::vector<char> buffer;
   for (const auto& r : ranges) {
      int rc = 0;
      do rc = ::fallocate(fd, FALLOC_FL_UNSHARE_RANGE, static_cast<off_t>(r.first), static_cast<off_t>(r.second - r.first));
      while (rc != 0 && errno == EINTR);
      if (rc == 0) continue;
      if (errno != EOPNOTSUPP && errno != EINVAL) throw refusal(errno);
      // A file system without the call (btrfs) gives a page written through the descriptor room
      // of its own, or an error.
      buffer.resize(1048576);
      for (uint64_t at = r.first; at < r.second;) {
         const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), r.second - at));
         const ssize_t got = ::pread(fd, buffer.data(), n, static_cast<off_t>(at));
         if (got < 0 && errno == EINTR) continue;
         if (got <= 0) throw refusal(got < 0 ? errno : EIO);
         for (size_t done = 0; done < static_cast<size_t>(got);) {
            const ssize_t put = ::pwrite(fd, buffer.data() + done, static_cast<size_t>(got) - done,
                                         static_cast<off_t>(at + done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw refusal(put < 0 ? errno : EIO);
            done += static_cast<size_t>(put);
         }
         at += static_cast<uint64_t>(got);
      }
   }
   if (::fdatasync(fd) != 0) throw refusal(errno);
}

/// Refuses, in words, a growth of `least` bytes at `from` that would leave less free room than
/// the margin, on a file system where reserved room does not hold.
void refuse_growth_into_margin(const std::filesystem::path& file, const room_kind& kind, uint64_t from,
                               uint64_t least, uint64_t free) {
   const uint64_t margin = room_margin(from + least);
   if (free >= margin && free - margin >= least) return;
   throw database_file_error(ENOSPC, file,
                             "the database file " + file.string() + " cannot grow to " +
                                std::to_string(from + least) + " bytes: it needs " + std::to_string(least) +
                                " bytes more, and " + std::to_string(margin) + " bytes of its file system (" +
                                kind.name + ") stay free, where room reserved for a file does not hold for a page "
                                "written again; " + std::to_string(free) + " bytes are free");
}

/// Refuses, in words, to write the existing database file `fd` where reserved room does not
/// hold and its file system has less free room than the margin: a page written again there
/// could find none, and the process would fault or wait in the page fault.
void require_margin_to_write(int fd, const std::filesystem::path& file, const room_kind& kind) {
   if (kind.holds) return;
   const uint64_t margin = room_margin(descriptor_size(fd));
   const uint64_t free = free_room(fd, file, kind);
   if (free >= margin) return;
   throw database_file_error(ENOSPC, file,
                             "the database file " + file.string() + " is on " + kind.name +
                                ", where room reserved for a file does not hold for a page written again, and its "
                                "file system has " + std::to_string(free) + " bytes free, less than the " +
                                std::to_string(margin) + " bytes kept free for that; it is not opened for writing "
                                "(reading it needs no room): make room there");
}


}  // namespace tovarix::detail
