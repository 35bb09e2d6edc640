#include <jx/io/signal_cleanup.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// A child made by fork (without exec) inherits the registrations and the handlers.

namespace jx {

namespace detail {

/// One registered path. Entries are never freed: a handler running on another thread may be
/// reading any of them. A free entry is reused by the next registration.
struct cleanup_entry {
   enum : int { free_slot = 0, filling = 1, ready = 2, claimed = 3 };
   std::atomic<int> state{filling};
   cleanup_on_signal::kind what = cleanup_on_signal::kind::file;
   char path[PATH_MAX] = {};
   cleanup_entry* next = nullptr;  // set once, before the entry is published
};

}  // namespace detail

namespace {

using detail::cleanup_entry;

std::atomic<cleanup_entry*> entries{nullptr};
/// Set by the first handler to run; a second signal waits for the first one's cleanup.
std::atomic<bool> cleaning{false};

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

cleanup_entry* take_entry() {
   for (cleanup_entry* e = entries.load(std::memory_order_acquire); e != nullptr; e = e->next) {
      int expected = cleanup_entry::free_slot;
      if (e->state.compare_exchange_strong(expected, cleanup_entry::filling, std::memory_order_acq_rel)) return e;
   }
   auto* e = new cleanup_entry();  // starts as filling
   cleanup_entry* head = entries.load(std::memory_order_relaxed);
   do {
      e->next = head;
   } while (!entries.compare_exchange_weak(head, e, std::memory_order_release, std::memory_order_relaxed));
   return e;
}

// ---- async-signal-safe removal ----

constexpr int max_depth = 32;

/// The record getdents64 fills in.
struct linux_dirent64 {
   ino64_t d_ino;
   off64_t d_off;
   unsigned short d_reclen;
   unsigned char d_type;
   char d_name[1];
};

bool is_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

void remove_at(int parent, const char* name, int depth);

/// Empties the open directory `fd`. Its entries are read again from the start after each
/// batch: removing entries while reading on may skip some.
void empty_directory(int fd, int depth) {
   alignas(8) char buf[4096];
   for (int round = 0; round < (1 << 20); ++round) {
      if (::lseek(fd, 0, SEEK_SET) != 0) return;
      const long n = ::syscall(SYS_getdents64, fd, buf, sizeof(buf));
      if (n <= 0) return;
      bool any = false;
      for (long off = 0; off < n;) {
         const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
         off += d->d_reclen;
         if (is_dot(d->d_name)) continue;
         any = true;
         remove_at(fd, d->d_name, depth + 1);
      }
      if (!any) return;
   }
}

/// Removes `name` under the directory `parent`: a file, or a directory with everything in it.
/// Symbolic links are removed, never followed.
void remove_at(int parent, const char* name, int depth) {
   if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
   if (depth >= max_depth) return;
   const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd == -1) return;
   empty_directory(fd, depth);
   ::close(fd);
   ::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_entry(const cleanup_entry& e) {
   if (e.what == cleanup_on_signal::kind::file) {
      ::unlink(e.path);
      return;
   }
   // Split the copy at its last separator: the parent is opened, the name removed under it.
   size_t len = ::strlen(e.path);
   while (len > 1 && e.path[len - 1] == '/') --len;
   size_t start = len;
   while (start > 0 && e.path[start - 1] != '/') --start;
   if (start == 0 || start >= len || len - start > NAME_MAX) return;
   char parent[PATH_MAX];
   const size_t parent_len = start == 1 ? 1 : start - 1;
   ::memcpy(parent, e.path, parent_len);
   parent[parent_len] = '\0';
   char name[NAME_MAX + 1];
   ::memcpy(name, e.path + start, len - start);
   name[len - start] = '\0';
   const int pfd = ::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (pfd == -1) return;
   remove_at(pfd, name, 0);
   ::close(pfd);
}

extern "C" void cleanup_signal_handler(int sig) {
   const int saved_errno = errno;
   bool expected = false;
   if (!cleaning.compare_exchange_strong(expected, true)) {
      // Another thread is cleaning up and then ends the process.
      const timespec pause{0, 10 * 1000 * 1000};
      for (;;) ::nanosleep(&pause, nullptr);
   }
   for (cleanup_entry* e = entries.load(std::memory_order_acquire); e != nullptr; e = e->next) {
      int ready = cleanup_entry::ready;
      if (e->state.compare_exchange_strong(ready, cleanup_entry::claimed, std::memory_order_acq_rel)) remove_entry(*e);
   }
   // End as the signal ends a process that has no handler for it.
   struct sigaction dfl {};
   dfl.sa_handler = SIG_DFL;
   ::sigemptyset(&dfl.sa_mask);
   ::sigaction(sig, &dfl, nullptr);
   ::raise(sig);  // pending while the handler blocks it; delivered by the unblock below
   sigset_t only;
   ::sigemptyset(&only);
   ::sigaddset(&only, sig);
   ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
   errno = saved_errno;
}

}  // namespace

cleanup_on_signal::cleanup_on_signal(const std::filesystem::path& path, kind k) {
   std::error_code ec;
   const std::filesystem::path p = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
   if (ec) return;
   const std::string text = p.lexically_normal().string();
   if (text.empty() || text.size() >= PATH_MAX) return;
   cleanup_entry* e = take_entry();
   e->what = k;
   ::memcpy(e->path, text.c_str(), text.size() + 1);
   e->state.store(cleanup_entry::ready, std::memory_order_release);
   _entry = e;
}

cleanup_on_signal& cleanup_on_signal::operator=(cleanup_on_signal&& other) noexcept {
   if (this != &other) {
      release();
      _entry = other._entry;
      other._entry = nullptr;
   }
   return *this;
}

void cleanup_on_signal::release() noexcept {
   if (_entry == nullptr) return;
   // An entry a handler has claimed stays its own until the process ends.
   int ready = cleanup_entry::ready;
   _entry->state.compare_exchange_strong(ready, cleanup_entry::free_slot, std::memory_order_acq_rel);
   _entry = nullptr;
}

void cleanup_on_signal::install_handlers() {
   static std::once_flag once;
   std::call_once(once, [] {
      for (const int sig : handled_signals) {
         struct sigaction old {};
         if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
         struct sigaction sa {};
         sa.sa_handler = cleanup_signal_handler;
         // The other termination signals wait while this thread cleans up.
         ::sigemptyset(&sa.sa_mask);
         for (const int other : handled_signals) ::sigaddset(&sa.sa_mask, other);
         sa.sa_flags = SA_RESTART;
         ::sigaction(sig, &sa, nullptr);
      }
   });
}

}  // namespace jx
