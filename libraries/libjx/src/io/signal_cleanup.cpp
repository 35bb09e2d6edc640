#include <jx/io/signal_cleanup.hpp>
#include <jx/io/made_folder.hpp>
#include <jx/io/removed_at_signal.hpp>
#include <jx/io/signal_cleanup_test_hooks.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <dirent.h>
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
/// reading any of them. A free entry is reused by the next registration. Only a `made` entry is
/// ever removed: a `pending` one may name another process's file until its creation succeeds.
struct cleanup_entry {
   enum : int { free_slot = 0, filling = 1, pending = 2, made = 3, claimed = 4 };
   std::atomic<int> state{filling};
   cleanup_on_signal::kind what = cleanup_on_signal::kind::file;
   char path[PATH_MAX] = {};
   /// The folder the entry is removed in, a descriptor this entry owns, and its name there; -1
   /// for an entry removed by its path.
   int dir_fd = -1;
   char name[NAME_MAX + 1] = {};
   /// The made folder's own descriptor (owned), through which it is emptied and found, or -1.
   int folder_fd = -1;
   cleanup_entry* next = nullptr;  // set once, before the entry is published
};

}  // namespace detail

namespace {

using detail::cleanup_entry;

std::atomic<cleanup_entry*> entries{nullptr};
/// Set by the first handler to run; a second signal waits for the first one's cleanup.
std::atomic<bool> cleaning{false};
/// The threads inside a cleanup_on_signal::creation (making an entry and registering it), by
/// id, a slot each; 0 is a free slot. A child made by fork inherits its parent's ids, which
/// name no thread of the child.
constexpr int most_creating = 1024;
std::atomic<pid_t> creating[most_creating];
/// Set by the cleaning handler once it goes through the registrations: a creation that ends
/// after that removes what was made itself.
std::atomic<bool> scanning{false};

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

/// The signal that holds the other threads of the process still while what is registered is
/// removed: a thread that went on could make the registered folder again (a create_directories of
/// a folder inside it) after its removal, and the process would end leaving it.
int hold_signal() { return SIGRTMAX; }
/// Threads that took the hold signal and are held (their ids), filled by the hold handler.
constexpr int most_held = 4096;
std::atomic<pid_t> held[most_held];
std::atomic<int> held_count{0};
std::atomic<bool> hold_installed{false};
/// The times the cleaning handler slept waiting for a thread it sent the hold signal to.
std::atomic<int> waits_for_held{0};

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

using detail::linux_dirent64;

void remove_entry(const cleanup_entry& e) {
   if (e.dir_fd != -1) {
      // In the folder it was made in, whatever its path leads to now.
      if (e.what == cleanup_on_signal::kind::file) {
         while (::unlinkat(e.dir_fd, e.name, 0) != 0 && errno == EINTR) {
         }
      } else if (e.folder_fd != -1) {
         // Through the folder's own descriptor, and its name only while it stands for it.
         errno = remove_made_folder(e.dir_fd, e.name, e.folder_fd);
      } else {
         detail::remove_in_folder(e.dir_fd, e.name);
      }
      return;
   }
   if (e.what == cleanup_on_signal::kind::file) {
      while (::unlink(e.path) != 0 && errno == EINTR) {
      }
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
   int pfd;
   do pfd = ::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   while (pfd == -1 && errno == EINTR);
   if (pfd == -1) return;
   detail::remove_in_folder(pfd, name);
   ::close(pfd);
}

void sleep_a_little() {
   const timespec pause{0, 1000 * 1000};
   ::nanosleep(&pause, nullptr);
}

/// Removes every made entry that no one has claimed yet.
void remove_made_entries() {
   for (cleanup_entry* e = entries.load(std::memory_order_acquire); e != nullptr; e = e->next) {
      int made = cleanup_entry::made;
      if (e->state.compare_exchange_strong(made, cleanup_entry::claimed, std::memory_order_seq_cst)) remove_entry(*e);
   }
}

/// Holds the thread that took the hold signal until the process ends. A hold signal from outside
/// (nothing is being removed) is ignored.
extern "C" void hold_handler(int) {
   if (!cleaning.load(std::memory_order_seq_cst)) return;
   if (test_hooks::before_held) test_hooks::before_held();
   const int at = held_count.fetch_add(1, std::memory_order_seq_cst);
   if (at < most_held) held[at].store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_seq_cst);
   // Held from here on; past the list's room the blocked hold signal tells it as well.
   sigset_t all;
   ::sigfillset(&all);
   ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
   for (;;) sleep_a_little();
}

void install_hold_handler() {
   bool expected = false;
   if (!hold_installed.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;
   struct sigaction sa {};
   sa.sa_handler = hold_handler;
   // The hold signal itself stays unblocked until the thread has counted itself held: the
   // cleaning handler takes a blocked hold signal for a thread standing still, and one that has
   // just entered this handler has not said so yet.
   ::sigfillset(&sa.sa_mask);
   ::sigdelset(&sa.sa_mask, hold_signal());
   sa.sa_flags = SA_NODEFER;
   ::sigaction(hold_signal(), &sa, nullptr);
}

/// Reads what fits of the file `path` into `buf` (ended by a NUL); false when it cannot be opened.
bool read_small_file(const char* path, char* buf, size_t size) {
   int fd;
   do fd = ::open(path, O_RDONLY | O_CLOEXEC);
   while (fd == -1 && errno == EINTR);
   if (fd == -1) return false;
   size_t have = 0;
   while (have + 1 < size) {
      const ssize_t n = ::read(fd, buf + have, size - 1 - have);
      if (n == -1 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
   }
   buf[have] = '\0';
   ::close(fd);
   return true;
}

/// "/proc/self/task/<tid>/<what>" into `to`.
void task_file(char* to, pid_t tid, const char* what) {
   char digits[16];
   size_t n = 0;
   for (auto v = static_cast<unsigned>(tid); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
   ::strcpy(to, "/proc/self/task/");
   size_t at = ::strlen(to);
   while (n > 0) to[at++] = digits[--n];
   to[at++] = '/';
   ::strcpy(to + at, what);
}

/// The state letter of thread `tid` of this process ('R', 'S', 'D', ...), or 0 when it is not
/// one of its threads (gone, or a thread of the parent a forked child inherited the id of).
char thread_state(pid_t tid) {
   char path[64];
   char buf[4096];
   task_file(path, tid, "stat");
   if (!read_small_file(path, buf, sizeof buf)) return 0;
   const char* close = ::strrchr(buf, ')');
   if (close == nullptr || close[1] == '\0' || close[2] == '\0') return 0;
   return close[2];
}

/// Waits for the threads inside a creation to end it, however long a loaded machine makes them
/// take: a thread that runs, waits for the disk or is stopped with the process is waited for.
/// Only when every such thread has been blocked for about two seconds of this handler's own
/// waits (asleep, state S, as on a lock that the thread this handler interrupted holds, which
/// would never be given back; or held by a tracer, t) does the handler go on without them; a
/// creation that ends after that removes what it made itself.
void wait_for_creations() {
   const pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
   int asleep = 0;
   for (;;) {
      bool any = false, all_asleep = true;
      for (auto& slot : creating) {
         const pid_t tid = slot.load(std::memory_order_seq_cst);
         if (tid == 0 || tid == me) continue;
         const char state = thread_state(tid);
         if (state == 0 || state == 'Z' || state == 'X' || state == 'x') continue;
         any = true;
         if (state != 'S' && state != 't') all_asleep = false;
      }
      if (!any) return;
      if (!all_asleep) asleep = 0;
      else if (++asleep >= 2000) return;
      sleep_a_little();
   }
}

/// The signal mask of `line` ("SigBlk:", "SigPnd:" ...) in the status text `buf`, or 0.
uint64_t status_mask(const char* buf, const char* line) {
   const char* at = ::strstr(buf, line);
   if (at == nullptr) return 0;
   at += ::strlen(line);
   while (*at == ' ' || *at == '\t') ++at;
   uint64_t mask = 0;
   for (; *at != '\0' && *at != '\n'; ++at) {
      const char c = *at;
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      mask = mask << 4 | static_cast<uint64_t>(digit);
   }
   return mask;
}

/// What a look at a thread the hold signal was sent to finds.
enum class hold_look {
   /// it can no longer make anything: it is held, gone, ending, or blocks the hold signal that
   /// waits for it (a thread inside a creation, one that handles another signal with every
   /// signal blocked, a sanitizer's own thread). A thread in uninterruptible sleep is held on
   /// its way out of the kernel.
   still,
   /// the hold signal waits for it to run
   on_its_way,
   /// it has taken the hold signal, and its handler has not said it is held yet
   taken,
   /// it has taken the hold signal and blocks it since, in a handler: the hold handler run by a
   /// runtime that hands signals on itself (a thread sanitizer's, with every signal blocked), or
   /// that runtime's own handler, which notes the signal to hand on later and returns. The
   /// thread goes on once that handler returns.
   in_a_handler,
   /// stopped by a tracer or by job control: whenever it is let go it goes on from where it
   /// stopped (a tracer holds it at the entry of a call, which it then makes), and takes the
   /// hold only after that.
   stopped,
};

hold_look look_at(pid_t tid) {
   const int count = std::min(held_count.load(std::memory_order_seq_cst), most_held);
   for (int i = 0; i < count; ++i)
      if (held[i].load(std::memory_order_seq_cst) == tid) return hold_look::still;
   char path[64];
   char buf[4096];
   task_file(path, tid, "stat");
   if (!read_small_file(path, buf, sizeof buf)) return hold_look::still;  // gone
   const char* close = ::strrchr(buf, ')');
   if (close == nullptr || close[1] == '\0' || close[2] == '\0') return hold_look::still;
   const char state = close[2];
   // In uninterruptible sleep: it makes at most the call it is in before the hold takes it.
   if (state == 'Z' || state == 'X' || state == 'x' || state == 'D') return hold_look::still;
   task_file(path, tid, "status");
   if (!read_small_file(path, buf, sizeof buf)) return hold_look::still;
   const uint64_t bit = uint64_t{1} << (hold_signal() - 1);
   const bool pending = ((status_mask(buf, "\nSigPnd:") | status_mask(buf, "\nShdPnd:")) & bit) != 0;
   const bool blocked = (status_mask(buf, "\nSigBlk:") & bit) != 0;
   if (pending && blocked) return hold_look::still;
   if (state == 't' || state == 'T') return hold_look::stopped;
   if (blocked) return hold_look::in_a_handler;
   return pending ? hold_look::on_its_way : hold_look::taken;
}

/// Sends the hold signal to every other thread of the process and waits until each stands still,
/// again for threads that were being started meanwhile, until no new one is found.
void hold_other_threads() {
   install_hold_handler();
   const pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
   const pid_t process = ::getpid();
   static pid_t signalled[most_held];
   int signalled_count = 0;
   for (bool found = true; found;) {
      found = false;
      int dir;
      do dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      while (dir == -1 && errno == EINTR);
      if (dir == -1) return;
      alignas(8) char buf[4096];
      for (;;) {
         const long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
         if (n == -1 && errno == EINTR) continue;
         if (n <= 0) break;
         for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
            off += d->d_reclen;
            pid_t tid = 0;
            bool number = d->d_name[0] != '\0';
            for (const char* c = d->d_name; *c != '\0'; ++c) {
               if (*c < '0' || *c > '9') number = false;
               else tid = tid * 10 + (*c - '0');
            }
            if (!number || tid == me) continue;
            bool known = false;
            for (int i = 0; i < signalled_count && !known; ++i) known = signalled[i] == tid;
            if (known || signalled_count == most_held) continue;
            if (::syscall(SYS_tgkill, process, tid, hold_signal()) != 0) continue;
            signalled[signalled_count++] = tid;
            found = true;
         }
      }
      ::close(dir);
      for (int i = 0; i < signalled_count; ++i) {
         bool taken_at_the_last_look = false;
         for (hold_look look; (look = look_at(signalled[i])) != hold_look::still;) {
            // Taken at two looks in a row and still not held: the signal is sent again. The
            // kernel loses none, but a runtime that hands signals to their handlers itself (a
            // thread sanitizer's, which drops one that comes while it makes the thread's record
            // of signals) may, and the thread would never be held. One that was on its way
            // enters the hold handler a second time, which holds it as well.
            // A look at a thread that is stopped or in a handler is not counted either way: it
            // tells nothing of the signal's fate until the thread goes on (and one sent to a
            // thread in a handler would wait there, blocked, as for a thread standing still).
            if (look == hold_look::taken && taken_at_the_last_look)
               ::syscall(SYS_tgkill, process, signalled[i], hold_signal());
            if (look == hold_look::taken || look == hold_look::on_its_way)
               taken_at_the_last_look = look == hold_look::taken && !taken_at_the_last_look;
            waits_for_held.fetch_add(1, std::memory_order_seq_cst);
            sleep_a_little();
         }
      }
   }
}

/// Removes what is registered, once for the process: a second caller, on any thread, waits
/// for the first one to end the process.
void clean_up_once() {
   bool expected = false;
   if (!cleaning.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
      // Another thread is cleaning up and then ends the process.
      for (;;) sleep_a_little();
   }
   // A thread that is making an entry and registering it finishes first; none starts anew
   // (they see `cleaning`). A child forked while one was at it has no such thread and does not
   // wait. What is still pending then is left alone: its name may be another process's, and a
   // creation that ends later removes what it made (it sees `scanning`).
   wait_for_creations();
   scanning.store(true, std::memory_order_seq_cst);
   // No other thread makes anything from here on: what is removed stays removed.
   hold_other_threads();
   remove_made_entries();
}

/// Runs with every blockable signal blocked (the handlers' mask): no other signal runs a
/// handler meanwhile or cuts one of its system calls short.
extern "C" void cleanup_signal_handler(int sig) {
   const int saved_errno = errno;
   clean_up_once();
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

sigset_t termination_signals() {
   sigset_t set;
   ::sigemptyset(&set);
   for (const int sig : handled_signals) ::sigaddset(&set, sig);
   return set;
}

}  // namespace

void (*test_hooks::before_held)() = nullptr;

int test_hooks::hold_waits() noexcept { return waits_for_held.load(std::memory_order_seq_cst); }

cleanup_on_signal::creation::creation() noexcept {
   // The hold too: a creation is never held half done (one that ends after the handler's pass
   // removes what it made itself).
   sigset_t block = termination_signals();
   ::sigaddset(&block, hold_signal());
   ::pthread_sigmask(SIG_BLOCK, &block, &_saved_mask);
   const pid_t me = static_cast<pid_t>(::syscall(SYS_gettid));
   for (_slot = -1; _slot < 0;) {
      for (int i = 0; i < most_creating && _slot < 0; ++i) {
         pid_t free_slot = 0;
         if (creating[i].compare_exchange_strong(free_slot, me, std::memory_order_seq_cst)) _slot = i;
      }
      if (_slot < 0) sleep_a_little();  // more creations at once than slots: one ends soon
   }
   if (cleaning.load(std::memory_order_seq_cst)) {
      // A handler on another thread removes what is registered and ends the process; this
      // thread makes nothing that it would miss.
      creating[_slot].store(0, std::memory_order_seq_cst);
      for (;;) sleep_a_little();
   }
}

cleanup_on_signal::creation::~creation() {
   creating[_slot].store(0, std::memory_order_seq_cst);
   if (scanning.load(std::memory_order_seq_cst)) {
      // The handler stopped waiting for this thread and may have passed what it made. (When it
      // sees this thread's end instead, its own pass finds every made entry.)
      remove_made_entries();
      for (;;) sleep_a_little();
   }
   ::pthread_sigmask(SIG_SETMASK, &_saved_mask, nullptr);
}

cleanup_on_signal::cleanup_on_signal(const std::filesystem::path& path, kind k, stage s) { fill(-1, path, k, s); }

cleanup_on_signal::cleanup_on_signal(int dir_fd, const std::filesystem::path& path, kind k, stage s) {
   fill(dir_fd, path, k, s);
}

void cleanup_on_signal::fill(int dir_fd, const std::filesystem::path& path, kind k, stage s) {
   const std::string name = path.filename().string();
   if (dir_fd != -1 && (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX))
      throw std::filesystem::filesystem_error(
          "cannot register a path for removal at a termination signal: it names no entry of a folder", path,
          std::make_error_code(std::errc::invalid_argument));
   std::error_code ec;
   const std::filesystem::path p = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
   if (ec)
      throw std::filesystem::filesystem_error(
          "cannot register a path for removal at a termination signal: its absolute form cannot be made", path, ec);
   const std::string text = p.lexically_normal().string();
   if (text.empty() || text.size() >= PATH_MAX)
      throw std::filesystem::filesystem_error(
          "cannot register a path for removal at a termination signal: its absolute form is " +
              std::to_string(text.size()) + " bytes long, " + std::to_string(PATH_MAX) + " or more",
          path, std::make_error_code(std::errc::filename_too_long));
   int own_fd = -1;
   if (dir_fd != -1) {
      own_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
      if (own_fd == -1)
         throw std::filesystem::filesystem_error(
             "cannot register a path for removal at a termination signal: its folder's descriptor cannot be duplicated",
             path, std::error_code(errno, std::generic_category()));
   }
   cleanup_entry* e = take_entry();
   e->what = k;
   ::memcpy(e->path, text.c_str(), text.size() + 1);
   e->dir_fd = own_fd;
   e->folder_fd = -1;
   if (own_fd == -1) e->name[0] = '\0';
   else ::memcpy(e->name, name.c_str(), name.size() + 1);
   e->state.store(s == stage::made ? cleanup_entry::made : cleanup_entry::pending, std::memory_order_seq_cst);
   _entry = e;
}

void cleanup_on_signal::made() noexcept {
   if (_entry == nullptr) return;
   int pending = cleanup_entry::pending;
   _entry->state.compare_exchange_strong(pending, cleanup_entry::made, std::memory_order_seq_cst);
}

void cleanup_on_signal::made(int folder_fd) noexcept {
   if (_entry == nullptr) {
      if (folder_fd != -1) ::close(folder_fd);
      return;
   }
   // Set before the entry is made: a handler reads it only from a made entry.
   if (_entry->what == kind::directory && _entry->dir_fd != -1 && _entry->folder_fd == -1) _entry->folder_fd = folder_fd;
   else if (folder_fd != -1) ::close(folder_fd);
   made();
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
   // Read before the entry is given back: the next registration may fill it at once.
   const int dir_fd = _entry->dir_fd;
   const int folder_fd = _entry->folder_fd;
   // An entry a handler has claimed stays its own until the process ends.
   int state = _entry->state.load(std::memory_order_seq_cst);
   while ((state == cleanup_entry::pending || state == cleanup_entry::made) &&
          !_entry->state.compare_exchange_weak(state, cleanup_entry::free_slot, std::memory_order_seq_cst)) {
   }
   if (state != cleanup_entry::claimed && dir_fd != -1) ::close(dir_fd);
   if (state != cleanup_entry::claimed && folder_fd != -1) ::close(folder_fd);
   _entry = nullptr;
}

void cleanup_on_signal::remove_registered() noexcept {
   sigset_t all, saved;
   ::sigfillset(&all);
   ::pthread_sigmask(SIG_BLOCK, &all, &saved);
   clean_up_once();
   ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

std::error_code cleanup_on_signal::remove_now() const noexcept {
   if (_entry == nullptr || _entry->state.load(std::memory_order_seq_cst) != cleanup_entry::made) return {};
   errno = 0;
   remove_entry(*_entry);
   const int removal = errno;
   struct stat st {};
   if (_entry->folder_fd != -1) {
      // Removed where it stood, whatever stands at its name now.
      if (::fstat(_entry->folder_fd, &st) != 0) return std::error_code(errno, std::generic_category());
      if (st.st_nlink == 0) return {};
      return std::error_code(removal != 0 && removal != ENOENT ? removal : ENOTEMPTY, std::generic_category());
   }
   const bool stands = _entry->dir_fd != -1 ? ::fstatat(_entry->dir_fd, _entry->name, &st, AT_SYMLINK_NOFOLLOW) == 0
                                            : ::lstat(_entry->path, &st) == 0;
   if (!stands) return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
   // What the removal met last tells why; a folder filled as fast as it was emptied tells nothing.
   return std::error_code(removal != 0 && removal != ENOENT ? removal : ENOTEMPTY, std::generic_category());
}

bool removed_at_signal(const char* path) noexcept {
   for (const cleanup_entry* e = entries.load(std::memory_order_acquire); e != nullptr; e = e->next) {
      const int state = e->state.load(std::memory_order_seq_cst);
      if (state != cleanup_entry::made && state != cleanup_entry::claimed) continue;
      const size_t n = ::strlen(e->path);
      if (::strncmp(path, e->path, n) != 0) continue;
      if (path[n] == '\0' || (e->what == cleanup_on_signal::kind::directory && (path[n] == '/' || (n > 0 && e->path[n - 1] == '/'))))
         return true;
   }
   return false;
}

void cleanup_on_signal::install_handlers() {
   static std::once_flag once;
   std::call_once(once, [] {
      install_hold_handler();
      for (const int sig : handled_signals) {
         struct sigaction old {};
         if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
         struct sigaction sa {};
         sa.sa_handler = cleanup_signal_handler;
         // Every other signal waits while this thread cleans up: a pending one would make the
         // kernel cut reads of a directory short, and its handler would run in the middle.
         ::sigfillset(&sa.sa_mask);
         sa.sa_flags = SA_RESTART;
         ::sigaction(sig, &sa, nullptr);
      }
   });
}

}  // namespace jx
