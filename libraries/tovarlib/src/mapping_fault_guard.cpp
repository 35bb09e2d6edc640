#include <tovarix/mapping_fault_guard.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <pthread.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <jx/io/removed_at_signal.hpp>
#include <jx/io/signal_cleanup.hpp>

namespace tovarix {

namespace {

/// One guarded view. Slots are never freed: the handler may read any of them on any thread.
struct guarded_view {
   enum : int { free_slot = 0, filling = 1, active = 2 };
   std::atomic<int> state{free_slot};
   std::atomic<uintptr_t> start{0};
   std::atomic<uintptr_t> end{0};
   int fd = -1;
   char before_access[PATH_MAX + 64] = {};  ///< the message up to the kind of access that faulted
   char before_room[256] = {};              ///< the message after it, up to the free room's count
   char file[PATH_MAX] = {};                ///< the database file, absolute
};

constexpr int slot_count = 64;
guarded_view views[slot_count];
struct sigaction previous {};
std::atomic<bool> ending{false};

void write_all(const char* text, size_t n) {
   while (n > 0) {
      const ssize_t w = ::write(2, text, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      text += w;
      n -= static_cast<size_t>(w);
   }
}

void write_text(const char* text) { write_all(text, ::strlen(text)); }

void write_number(uint64_t v) {
   char digits[24];
   size_t at = sizeof digits;
   do {
      digits[--at] = static_cast<char>('0' + v % 10);
      v /= 10;
   } while (v != 0);
   write_all(digits + at, sizeof digits - at);
}

/// Whether the faulting access was a write: the page-fault error code the kernel hands the
/// handler says so (a page read past a cut end faults as well as one the file system has no
/// room for).
bool write_access(const void* context) {
   constexpr greg_t page_fault_write = 0x2;
   return context != nullptr &&
          (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & page_fault_write) != 0;
}

/// Ends the process in words for a fault in `view`: only async-signal-safe calls. The database
/// file is left as a kill leaves it (marked dirty), unless it lies in a folder registered for
/// removal, which goes with it: the message says which.
[[noreturn]] void end_for(const guarded_view& view, bool written) {
   bool expected = false;
   if (!ending.compare_exchange_strong(expected, true)) {
      // Another thread faulted too and is ending the process.
      for (;;) ::pause();
   }
   write_text(view.before_access);
   write_text(written ? "written into it" : "read from it");
   write_text(view.before_room);
   struct statfs info {};
   if (::fstatfs(view.fd, &info) == 0) {
      write_number(static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize));
      write_text(" bytes are free there");
   } else {
      write_text("its free room cannot be told");
   }
   // Said before the removal, as it will be: a database file in a folder registered for removal
   // goes with it.
   if (jx::removed_at_signal(view.file)) {
      write_text("; the command stops and its temporary files are removed, the database file with them\n");
   } else {
      write_text("; the command stops, its temporary files are removed and the database file is left as a kill "
                 "leaves it, marked dirty\n");
   }
   jx::cleanup_on_signal::remove_registered();
   ::_exit(mapping_fault_exit_status);
}

/// Ends the process as `sig` ends one that has no handler for it, after the temporaries are
/// removed: only async-signal-safe calls. The handler blocks every signal, so the one raised here
/// waits for the unblock below.
[[noreturn]] void end_as_signal(int sig) {
   jx::cleanup_on_signal::remove_registered();
   struct sigaction dfl {};
   dfl.sa_handler = SIG_DFL;
   ::sigemptyset(&dfl.sa_mask);
   ::sigaction(sig, &dfl, nullptr);
   ::raise(sig);
   sigset_t only;
   ::sigemptyset(&only);
   ::sigaddset(&only, sig);
   ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
   ::_exit(128 + sig);  // not reached: the signal's default action ends the process
}

extern "C" void on_fault(int sig, siginfo_t* info, void* context) {
   // Only the kernel's report of a memory error (si_code above zero) names a faulting address; a
   // SIGBUS sent by kill, sigqueue or tgkill carries a process id where the address would be.
   const bool memory_error = info != nullptr && info->si_code > 0;
   if (memory_error) {
      const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
      for (const auto& view : views) {
         if (view.state.load(std::memory_order_acquire) != guarded_view::active) continue;
         if (at >= view.start.load(std::memory_order_relaxed) && at < view.end.load(std::memory_order_relaxed))
            end_for(view, write_access(context));
      }
   }
   // Not a database's fault: what handled the signal before handles it, and this handler stays
   // for the faults that come later.
   if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(sig, info, context);
      return;
   }
   if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
      return;
   }
   // A signal the process ignored stays ignored; a fault cannot be (its access would come again).
   if (previous.sa_handler == SIG_IGN && !memory_error) return;
   end_as_signal(sig);
}

/// Copies `text` into the fixed buffer `to`, cut to fit, ended by a NUL.
void copy_text(char* to, size_t room, const std::string& text) {
   const size_t n = std::min(text.size(), room - 1);
   std::memcpy(to, text.data(), n);
   to[n] = '\0';
}

void install_handler() {
   static std::once_flag once;
   std::call_once(once, [] {
      struct sigaction sa {};
      sa.sa_sigaction = on_fault;
      ::sigfillset(&sa.sa_mask);
      sa.sa_flags = SA_SIGINFO;
      ::sigaction(SIGBUS, &sa, &previous);
   });
}

}  // namespace

mapping_fault_guard::mapping_fault_guard(const void* start, size_t length, int fd, const std::string& file,
                                         const std::string& file_system) {
   install_handler();
   const std::string access = "error: the state database file " + file + " faulted at a page ";
   const std::string room = ": its file system (" + file_system +
                            ") could not give that page room, or another program cut the file short; ";
   for (int i = 0; i < slot_count; ++i) {
      int expected = guarded_view::free_slot;
      if (!views[i].state.compare_exchange_strong(expected, guarded_view::filling)) continue;
      auto& view = views[i];
      copy_text(view.before_access, sizeof view.before_access, access);
      copy_text(view.before_room, sizeof view.before_room, room);
      // As a registration holds it, so that covers() compares alike.
      copy_text(view.file, sizeof view.file, std::filesystem::path(file).lexically_normal().string());
      view.fd = fd;
      view.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_relaxed);
      view.end.store(reinterpret_cast<uintptr_t>(start) + length, std::memory_order_relaxed);
      view.state.store(guarded_view::active, std::memory_order_release);
      _slot = i;
      return;
   }
   throw std::runtime_error("cannot guard a view of the database file " + file + ": " + std::to_string(slot_count) +
                            " views are guarded already");
}

mapping_fault_guard& mapping_fault_guard::operator=(mapping_fault_guard&& other) noexcept {
   if (this != &other) {
      release();
      _slot = other._slot;
      other._slot = -1;
   }
   return *this;
}

void mapping_fault_guard::release() noexcept {
   if (_slot < 0) return;
   views[_slot].state.store(guarded_view::free_slot, std::memory_order_release);
   _slot = -1;
}

}  // namespace tovarix
