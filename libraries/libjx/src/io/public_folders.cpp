// Names other users made in public folders.

#include <jx/io/public_folders.hpp>

#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/walked_path.hpp>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace jx {

namespace fs = std::filesystem;

namespace {

struct closed {
   int fd;
   ~closed() {
      if (fd != -1) ::close(fd);
   }
};

}  // namespace

bool is_public_folder(const struct stat& folder) noexcept {
   return S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

bool made_by_another_in_public(const struct stat& folder, const struct stat& name) noexcept {
   return is_public_folder(folder) && name.st_uid != ::geteuid() && name.st_uid != folder.st_uid;
}

std::string foreign_name_text(const foreign_name& f) {
   return f.name.generic_string() + " belongs to " + user_text(f.owner) + " and stands in " + f.folder.generic_string() +
          ", which anyone may write (sticky, as /tmp): a name another user made there is never replaced, written or "
          "made into by this run";
}

namespace {

/// `dir_fd`, or for AT_FDCWD the working folder as the kernel holds it, opened into `working`.
int folder_of(int dir_fd, closed& working, const fs::path& shown) {
   if (dir_fd != AT_FDCWD) return dir_fd;
   working.fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (working.fd == -1) throw look_failure(shown, errno);
   return working.fd;
}

/// Where the folder open as `fd` stands now, as the system names it, or `fallback`.
fs::path named_as(int fd, const fs::path& fallback) {
   char text[4096];
   const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), text, sizeof text);
   if (n <= 0 || static_cast<size_t>(n) == sizeof text || text[0] != '/') return fallback;
   return fs::path(std::string(text, static_cast<size_t>(n)));
}

}  // namespace

std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const fs::path& shown) {
   closed working{-1};
   dir_fd = folder_of(dir_fd, working, shown);
   // The name is looked at only where it may be another's: in a public folder.
   struct stat folder {};
   if (::fstat(dir_fd, &folder) != 0) throw look_failure(shown, errno);
   const bool in_public = is_public_folder(folder);
   if (in_public && !name.empty() && name != ".") {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return foreign_name_at(dir_fd, name, shown, &st);
      if (errno != ENOENT) throw look_failure(shown, errno);
   }
   return foreign_name_at(dir_fd, name, shown, nullptr);
}

std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const fs::path& shown,
                                            const struct stat* looked) {
   closed working{-1};
   dir_fd = folder_of(dir_fd, working, shown);
   struct stat at {};
   if (::fstat(dir_fd, &at) != 0) throw look_failure(shown, errno);
   const bool of_folder = name.empty() || name == ".";
   fs::path folder_shown = of_folder ? shown : shown.parent_path();
   if (!of_folder && looked != nullptr && made_by_another_in_public(at, *looked))
      return foreign_name{shown, looked->st_uid, named_as(dir_fd, folder_shown)};
   // Up from the folder by "..": what the folder lies in now, however the path was spelt.
   closed cur{::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)};
   if (cur.fd == -1) throw look_failure(shown, errno);
   for (int depth = 0; depth < 4096; ++depth) {
      closed up{::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
      // A folder this user may not enter above (not root): nothing more is known there, and
      // nothing there is this user's to write either.
      if (up.fd == -1) {
         if (errno == EACCES) return std::nullopt;
         throw look_failure(shown, errno);
      }
      struct stat up_st {};
      if (::fstat(up.fd, &up_st) != 0) throw look_failure(shown, errno);
      if (up_st.st_dev == at.st_dev && up_st.st_ino == at.st_ino) return std::nullopt;  // the root
      const fs::path up_shown = folder_shown.parent_path();
      if (made_by_another_in_public(up_st, at))
         return foreign_name{named_as(cur.fd, folder_shown), at.st_uid, named_as(up.fd, up_shown)};
      std::swap(cur.fd, up.fd);
      at = up_st;
      folder_shown = up_shown;
   }
   return std::nullopt;
}

std::optional<foreign_name> foreign_name_of(const fs::path& p) {
   const walked_path at = walk_to_name(p, false);
   if (!at.reached()) return std::nullopt;
   return foreign_name_at(at.dir_fd(), at.name(), p);
}

}  // namespace jx
