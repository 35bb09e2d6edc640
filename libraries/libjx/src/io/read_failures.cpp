#include <jx/io/read_failures.hpp>

#include <algorithm>
#include <atomic>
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
/// In the order they failed; few entries: a command stops soon after a read fails.
std::vector<recorded>* failures = nullptr;
/// How many entries stand: successful reads look no further while none does.
std::atomic<size_t> standing{0};
/// Enough for every failure a command can meet before it stops; later ones are not kept.
constexpr size_t most_kept = 64;

}  // namespace

void note_read_failure(int fd, int err, off_t at) noexcept {
   struct stat st {};
   if (::fstat(fd, &st) != 0) return;
   try {
      const std::lock_guard lock(guard);
      if (failures == nullptr) failures = new std::vector<recorded>;  // never freed: readers may run at exit
      for (const auto& r : *failures)
         if (r.dev == st.st_dev && r.ino == st.st_ino && r.failure.at == at) return;
      if (failures->size() >= most_kept) return;
      failures->push_back({st.st_dev, st.st_ino, {err, at}});
      standing.store(failures->size(), std::memory_order_release);
   } catch (...) {
      // No memory to record it: the reader's own failure is still reported.
   }
}

void note_read_success(int fd, off_t from, size_t n) noexcept {
   if (n == 0 || standing.load(std::memory_order_acquire) == 0) return;
   struct stat st {};
   if (::fstat(fd, &st) != 0) return;
   const std::lock_guard lock(guard);
   if (failures == nullptr) return;
   const auto got = [&](const recorded& r) {
      return r.dev == st.st_dev && r.ino == st.st_ino && r.failure.at >= from &&
             static_cast<size_t>(r.failure.at - from) < n;
   };
   failures->erase(std::remove_if(failures->begin(), failures->end(), got), failures->end());
   standing.store(failures->size(), std::memory_order_release);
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
