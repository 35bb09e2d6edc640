#include "input_file.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

std::optional<std::string> unusable_input_reason(const std::filesystem::path& path) {
   struct stat st {};
   if (::stat(path.c_str(), &st) != 0) {
      // Nothing there (or a path through a file): the command's own open reports it.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return std::string("it cannot be examined: ") + std::strerror(errno);
   }
   const auto kind = [&]() -> const char* {
      switch (st.st_mode & S_IFMT) {
         case S_IFREG: return nullptr;
         case S_IFIFO: return "a named pipe (FIFO)";
         case S_IFDIR: return "a directory";
         case S_IFCHR: return "a character device";
         case S_IFBLK: return "a block device";
         case S_IFSOCK: return "a socket";
         default: return "an unknown kind of file";
      }
   }();
   if (kind == nullptr) return std::nullopt;
   return std::string("it is ") + kind + ", not a regular file";
}

void require_usable_input(const std::filesystem::path& path, std::string_view what) {
   if (const auto reason = unusable_input_reason(path))
      throw input_refused("cannot read " + std::string(what) + " '" + path.generic_string() + "': " + *reason);
}
