// Looks at files that tell absence only by the system's "no such file".
//
// Each look walks its path by descriptors (walked_path.hpp), so it starts from a folder the
// command holds and judges the links on the way as an open of the same path does: what a
// look decides on is what the open that follows reaches.

#include <jx/io/file_look.hpp>

#include <jx/io/walked_path.hpp>

#include <cerrno>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {

namespace fs = std::filesystem;

fs::file_type type_of(mode_t mode) {
   switch (mode & S_IFMT) {
      case S_IFREG: return fs::file_type::regular;
      case S_IFDIR: return fs::file_type::directory;
      case S_IFLNK: return fs::file_type::symlink;
      case S_IFIFO: return fs::file_type::fifo;
      case S_IFSOCK: return fs::file_type::socket;
      case S_IFBLK: return fs::file_type::block;
      case S_IFCHR: return fs::file_type::character;
      default: return fs::file_type::unknown;
   }
}

/// Only ENOENT is taken for absence: ENOTDIR means the path is not what its caller thinks it
/// is, and any other failure is no answer about the file.
fs::file_status looked(const fs::path& p, bool follow) {
   struct stat st {};
   if (look_walked(p, st, follow) == 0)
      return fs::file_status(type_of(st.st_mode), static_cast<fs::perms>(st.st_mode & 07777));
   if (errno == ENOENT) return fs::file_status(fs::file_type::not_found);
   throw look_failure(p, errno);
}

}  // namespace

std::filesystem::file_status link_status_of(const std::filesystem::path& p) { return looked(p, false); }

std::filesystem::file_status status_of(const std::filesystem::path& p) { return looked(p, true); }

std::filesystem::file_status listed_status_of(const std::filesystem::path& p) {
   const auto st = status_of(p);
   if (st.type() != std::filesystem::file_type::not_found) return st;
   const walked_path at = walk_to_name(p, false);
   struct stat link {};
   if (!at.reached() || at.look(link) != 0 || !S_ISLNK(link.st_mode))
      throw look_failure(p, ENOENT, "which its folder's listing named but which is gone");
   // The link's text tells the operator which disk or folder is missing; without it, the link
   // is still told as one.
   char text[4096];
   const ssize_t n = ::readlinkat(at.dir_fd(), at.name().c_str(), text, sizeof text);
   throw look_failure(p, ENOENT,
                      n <= 0 || static_cast<size_t>(n) == sizeof text
                          ? std::string("a symbolic link that leads to no file")
                          : "a symbolic link to " + std::string(text, static_cast<size_t>(n)) + ", which leads to no file");
}

bool same_file_at(const std::filesystem::path& a, const std::filesystem::path& b) {
   if (a == b) return true;
   // Both looked at, so that a path that cannot be looked at is thrown whichever is missing.
   struct stat sa {}, sb {};
   const bool a_stands = look_walked(a, sa, true) == 0;
   if (!a_stands && errno != ENOENT) throw look_failure(a, errno);
   const bool b_stands = look_walked(b, sb, true) == 0;
   if (!b_stands && errno != ENOENT) throw look_failure(b, errno);
   if (a_stands && b_stands) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
   // One stands and one does not: two files. The one that stands is not resolved: a link to
   // what has no name (/dev/stdout on a pipe) leads to no path.
   if (a_stands != b_stands) return false;
   // Neither stands (a folder still to be made, say): judged by where each path leads.
   const walked_path wa = walk_to_name(a), wb = walk_to_name(b);
   if (wa.reached() && wb.reached()) return wa.resolved() == wb.resolved();
   // A folder on the way missing for one and not the other: they can never be one file. For
   // both, the same spelling names the same file to be made.
   if (wa.reached() != wb.reached()) return false;
   return a.lexically_normal() == b.lexically_normal();
}

std::vector<std::filesystem::path> listing_of(const std::filesystem::path& dir) {
   const int fd = open_walked_folder(dir, O_RDONLY | O_DIRECTORY);
   if (fd == -1) throw look_failure(dir, errno);
   DIR* listing = ::fdopendir(fd);
   if (listing == nullptr) {
      const int err = errno;
      ::close(fd);
      throw look_failure(dir, err);
   }
   std::vector<std::filesystem::path> names;
   for (;;) {
      errno = 0;
      const dirent* e = ::readdir(listing);
      if (e == nullptr) {
         const int err = errno;
         ::closedir(listing);
         if (err != 0) throw look_failure(dir, err);
         return names;
      }
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(dir / name);
   }
}

std::uint64_t other_names_of(int fd, const fs::path& p) {
   struct stat st {};
   if (::fstat(fd, &st) != 0) throw look_failure(p, errno);
   // A file unlinked since it was opened has no name left to share.
   return st.st_nlink > 1 ? static_cast<std::uint64_t>(st.st_nlink - 1) : 0;
}

}  // namespace jx
