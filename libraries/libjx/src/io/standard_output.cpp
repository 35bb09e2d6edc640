/*
 * Remembers for the rest of the run that a write to standard output, through descriptor 1 or
 * another one on the same pipe or socket, failed with EPIPE.
 */
#include <jx/io/standard_output.hpp>

#include <atomic>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {
std::atomic<bool> reader_gone{false};
}

bool is_standard_output(int fd) noexcept {
   if (fd == STDOUT_FILENO) return true;
   struct stat a {};
   struct stat b {};
   if (::fstat(fd, &a) != 0 || ::fstat(STDOUT_FILENO, &b) != 0) return false;
   // Only a pipe or a socket has a reader that can leave.
   if (!S_ISFIFO(a.st_mode) && !S_ISSOCK(a.st_mode)) return false;
   // Device and inode together identify the pipe, so a duplicate of descriptor 1 matches too.
   return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool note_if_standard_output_closed(int fd, int err) noexcept {
   if (err != EPIPE || !is_standard_output(fd)) return false;
   reader_gone.store(true, std::memory_order_relaxed);
   return true;
}

bool standard_output_closed() noexcept { return reader_gone.load(std::memory_order_relaxed); }

}  // namespace jx
