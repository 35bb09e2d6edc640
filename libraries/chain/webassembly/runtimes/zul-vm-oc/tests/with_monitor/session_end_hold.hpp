#pragma once
// Holds the compile monitor at the end of one session for as long as a test wants: in the seam
// called as a session ends (test_hooks::session_end_seen_by_the_node, just before the session's
// socket closes), until the test lets it go. The monitor waits on memory it shares with the
// test's process, so nothing but the test ends the hold: a stall that stops and continues the
// whole process group (scripts/stalled.py), as a signal-stopped monitor would be, does not.
// That memory is a memory file each side maps only while it looks at a hold, never across a
// fork: no trampoline or compile process has it mapped, as none may share writable memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <new>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace zulvmoc_test {

namespace hold_detail {

/// One hold at a time, named by a ticket that grows with each hold. Processes share it, so its
/// fields are atomics that need no lock.
struct board {
   std::atomic<uint64_t> last_ticket{0};
   std::atomic<uint64_t> armed{0};  ///< the ticket of the hold waiting for its session's end; 0 for none
   std::atomic<dev_t>    device{0};
   std::atomic<ino_t>    inode{0};
   std::atomic<uint64_t> held{0};      ///< the ticket of the hold the monitor waits in
   std::atomic<uint64_t> released{0};  ///< every hold up to this ticket is let go
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<dev_t>::is_always_lock_free &&
              std::atomic<ino_t>::is_always_lock_free);

// Made before main, so before the entry hook forks the monitor, which inherits it (as do the
// monitors that the test's children start). -1 where the system makes no memory file.
inline const int board_file = [] {
   const int fd = ::memfd_create("session-end-holds", MFD_CLOEXEC);
   if (fd < 0) return -1;
   if (::ftruncate(fd, sizeof(board)) != 0) {
      ::close(fd);
      return -1;
   }
   return fd;
}();

/// The board, mapped while this object lives; null where it cannot be.
class mapped_board {
 public:
   mapped_board() {
      if (board_file < 0) return;
      void* m = ::mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED, board_file, 0);
      // The file's zeros are a board with no hold: every field of one starts at zero.
      if (m != MAP_FAILED) b_ = static_cast<board*>(m);
   }
   ~mapped_board() {
      if (b_ != nullptr) ::munmap(b_, sizeof(board));
   }
   mapped_board(const mapped_board&) = delete;
   mapped_board& operator=(const mapped_board&) = delete;
   board* get() const { return b_; }

 private:
   board* b_ = nullptr;
};

}  // namespace hold_detail

/// For the seam at a session's end, in the monitor: waits there while a test holds the end of
/// the session on the file (`device`, `inode`); returns at once for every other session.
inline void wait_while_the_session_end_is_held(dev_t device, ino_t inode) {
   const hold_detail::mapped_board mapped;
   hold_detail::board* const       b = mapped.get();
   if (b == nullptr) return;
   uint64_t ticket = b->armed.load();
   do {
      if (ticket == 0 || b->device.load() != device || b->inode.load() != inode) return;
   } while (!b->armed.compare_exchange_weak(ticket, 0));
   b->held.store(ticket);
   while (b->released.load() < ticket) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/// Holds the end of the next session that ends on the file `file` (a code cache's or an arena's),
/// from construction until release() or destruction. Nothing this process forks meanwhile may
/// be a compile process: it would have the board mapped.
class session_end_hold {
 public:
   explicit session_end_hold(const std::filesystem::path& file) {
      struct stat st = {};
      if (b_ == nullptr || ::stat(file.c_str(), &st) != 0) return;
      ticket_ = b_->last_ticket.fetch_add(1) + 1;
      b_->device.store(st.st_dev);
      b_->inode.store(st.st_ino);
      b_->armed.store(ticket_);
   }
   ~session_end_hold() { release(); }
   session_end_hold(const session_end_hold&) = delete;
   session_end_hold& operator=(const session_end_hold&) = delete;

   /// False where the hold could not be armed (no memory file, or `file` cannot be looked at).
   bool armed() const { return ticket_ != 0; }

   /// Whether the monitor waits in this hold now.
   bool holds() const { return armed() && b_->held.load() == ticket_ && b_->released.load() < ticket_; }

   /// Lets the monitor go on, and any session end on the file from now on.
   void release() {
      if (!armed()) return;
      uint64_t mine = ticket_;
      b_->armed.compare_exchange_strong(mine, 0);
      for (uint64_t r = b_->released.load(); r < ticket_ && !b_->released.compare_exchange_weak(r, ticket_);) {
      }
   }

 private:
   hold_detail::mapped_board mapped_;
   hold_detail::board*       b_ = mapped_.get();
   uint64_t                  ticket_ = 0;
};

}  // namespace zulvmoc_test
