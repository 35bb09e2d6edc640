#include <jx/io/regular_input.hpp>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace jx {

namespace {

const char* kind_of(mode_t mode) {
   switch (mode & S_IFMT) {
      case S_IFREG: return nullptr;
      case S_IFIFO: return "a named pipe (FIFO)";
      case S_IFDIR: return "a directory";
      case S_IFCHR: return "a character device";
      case S_IFBLK: return "a block device";
      case S_IFSOCK: return "a socket";
      default: return "an unknown kind of file";
   }
}

}  // namespace

std::optional<std::string> non_regular_kind(const std::filesystem::path& path) {
   struct stat st {};
   if (::stat(path.c_str(), &st) != 0) return std::nullopt;
   if (const char* kind = kind_of(st.st_mode)) return std::string(kind);
   return std::nullopt;
}

std::optional<std::string> not_a_regular_input(const std::filesystem::path& path) {
   struct stat st {};
   if (::stat(path.c_str(), &st) != 0) {
      // Nothing there (or a path through a file): the caller's open reports it.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return std::string("it cannot be examined: ") + std::strerror(errno);
   }
   if (const char* kind = kind_of(st.st_mode)) return std::string("it is ") + kind + ", not a regular file";
   return std::nullopt;
}

}  // namespace jx
