/*
 * Puts /dev/null on each of descriptors 0 to 2 found closed, so that a later open does not land on
 * a standard number, and keeps a bit for each one filled.
 */
#include <jx/io/standard_descriptors.hpp>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace jx {

namespace {
/// Bit n: descriptor n is a stand-in.
std::atomic<unsigned> stand_ins{0};
}  // namespace

void stand_in_for_closed_standard_descriptors() noexcept {
   for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      const int opened = ::open("/dev/null", (fd == 2 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
      if (opened == -1) continue;
      // The open takes the lowest free number, normally fd itself as lower ones come first.
      if (opened != fd) {
         const bool moved = ::dup2(opened, fd) == fd;
         ::close(opened);
         if (!moved) continue;
      }
      stand_ins.fetch_or(1u << fd, std::memory_order_relaxed);
   }
}

bool is_stand_in_for_closed_descriptor(int fd) noexcept {
   return fd >= 0 && fd <= 2 && (stand_ins.load(std::memory_order_relaxed) & (1u << fd)) != 0;
}

}  // namespace jx
