#include <jx/io/read_failures.hpp>

#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace jx {

namespace {

struct recorded {
   dev_t dev;
   ino_t ino;
   read_failure failure;
};

std::mutex guard;
/// Few entries: a command stops at its first failed read.
std::vector<recorded>* failures = nullptr;

}  // namespace

void note_read_failure(int fd, int err, off_t at) noexcept {
   struct stat st {};
   if (::fstat(fd, &st) != 0) return;
   try {
      const std::lock_guard lock(guard);
      if (failures == nullptr) failures = new std::vector<recorded>;  // never freed: readers may run at exit
      for (const auto& r : *failures)
         if (r.dev == st.st_dev && r.ino == st.st_ino) return;
      failures->push_back({st.st_dev, st.st_ino, {err, at}});
   } catch (...) {
      // No memory to record it: the reader's own failure is still reported.
   }
}

std::optional<read_failure> read_failure_of(int fd) noexcept {
   struct stat st {};
   if (::fstat(fd, &st) != 0) return std::nullopt;
   const std::lock_guard lock(guard);
   if (failures == nullptr) return std::nullopt;
   for (const auto& r : *failures)
      if (r.dev == st.st_dev && r.ino == st.st_ino) return r.failure;
   return std::nullopt;
}

}  // namespace jx
