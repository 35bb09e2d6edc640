// What a process ended by a signal leaves behind, and what the next run may remove of a
// process killed outright.

#include <jx/filesystem.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/leftover_test_hooks.hpp>
#include <jx/io/signal_cleanup.hpp>

#include "default_signals.hpp"
#include "lock_call_fakes.hpp"
#include "traced_signal_child.hpp"
#include "unprivileged_checker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& p) { std::ofstream(p) << "content"; }

struct child_end {
   bool signaled = false;
   int signal = 0;
   int status = -1;
};

/// The id of a process that has ended and been reaped: a maker that is gone.
pid_t ended_process_id() {
   const pid_t child = ::fork();
   if (child == 0) ::_exit(0);
   ::waitpid(child, nullptr, 0);
   return child;
}

/// Runs `body` in a child process and reports how the child ended.
template <typename Body>
child_end in_child(Body body) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      jx_test::default_termination_signals();
      body();
      ::_exit(0);
   }
   int ws = 0;
   child_end e;
   if (::waitpid(pid, &ws, 0) != pid) return e;
   e.signaled = WIFSIGNALED(ws);
   e.signal = e.signaled ? WTERMSIG(ws) : 0;
   e.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
   return e;
}

/// A folder for one test, made without jx::temp_directory: a forked child inherits the
/// registrations of its parent, and the folder must survive the child's signal.
class plain_folder {
 public:
   plain_folder() {
      std::string tmpl = (fs::temp_directory_path() / "signal-cleanup-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
   }
   ~plain_folder() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
   }
   fs::path dir;
};

TEST(cleanup_on_signal, a_termination_signal_removes_what_is_registered_and_nothing_else) {
   for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(sig);
      plain_folder base;
      ASSERT_FALSE(base.dir.empty());
      const fs::path& b = base.dir;
      // A state directory several levels deep, with a link to a folder that must survive.
      fs::create_directories(b / "state" / "a" / "b" / "c");
      for (const auto& f : {b / "state" / "top", b / "state" / "a" / "mid", b / "state" / "a" / "b" / "c" / "deep"})
         make_file(f);
      fs::create_directories(b / "keep");
      make_file(b / "keep" / "precious");
      fs::create_directory_symlink(b / "keep", b / "state" / "a" / "link-to-keep");
      make_file(b / "out.tmp");
      make_file(b / "done.tmp");
      make_file(b / "other");

      const child_end e = in_child([&] {
         jx::cleanup_on_signal state(b / "state", jx::cleanup_on_signal::kind::directory);
         jx::cleanup_on_signal out(b / "out.tmp", jx::cleanup_on_signal::kind::file);
         jx::cleanup_on_signal done(b / "done.tmp", jx::cleanup_on_signal::kind::file);
         done.release();  // put in place meanwhile: no longer a temporary
         jx::cleanup_on_signal::install_handlers();
         ::raise(sig);
         ::_exit(3);  // not reached: the signal ends the process
      });
      EXPECT_TRUE(e.signaled);
      EXPECT_EQ(e.signal, sig);
      EXPECT_FALSE(fs::exists(fs::symlink_status(b / "state")));
      EXPECT_FALSE(fs::exists(b / "out.tmp"));
      EXPECT_TRUE(fs::exists(b / "done.tmp"));
      EXPECT_TRUE(fs::exists(b / "other"));
      EXPECT_TRUE(fs::exists(b / "keep" / "precious"));
   }
}

/// How a traced child ended, and how many signals the tracer made pending in it.
struct traced_end {
   child_end end;
   int made_pending = 0;
   bool traced = false;  ///< false when this system does not let a process trace its child
};

/// Runs `body` in a child that this process traces through every system call. At the entry
/// of each getdents64 call the tracer sends the child `pending` and lets the call run: the
/// kernel sees a signal pending, as when a timer fires at that instant, unless the child
/// blocks it. Signals are handed on to the child as they come.
template <typename Body>
traced_end traced_child(int pending, Body body) {
   traced_end t;
   const pid_t pid = ::fork();
   if (pid == 0) {
      jx_test::default_termination_signals();
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
      ::raise(SIGSTOP);
      body();
      ::_exit(0);
   }
   int ws = 0;
   if (::waitpid(pid, &ws, 0) != pid) return t;
   if (WIFEXITED(ws)) {
      if (WEXITSTATUS(ws) != 120) t.end.status = WEXITSTATUS(ws);
      return t;
   }
   t.traced = true;
   ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
   ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
   while (::waitpid(pid, &ws, 0) == pid) {
      if (WIFEXITED(ws) || WIFSIGNALED(ws)) {
         t.end.signaled = WIFSIGNALED(ws);
         t.end.signal = t.end.signaled ? WTERMSIG(ws) : 0;
         t.end.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
         break;
      }
      const int sig = WSTOPSIG(ws);
      long deliver = 0;
      if (sig == (SIGTRAP | 0x80)) {
         __ptrace_syscall_info info{};
         if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY &&
             info.entry.nr == SYS_getdents64) {
            ::syscall(SYS_tgkill, pid, pid, pending);
            ++t.made_pending;
         }
      } else if (sig != SIGTRAP) {
         deliver = sig;
      }
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver));
   }
   return t;
}

extern "C" void on_timer_signal(int) {}

TEST(cleanup_on_signal, a_signal_pending_while_the_handler_reads_a_directory_does_not_cut_the_removal_short) {
   plain_folder base;
   ASSERT_FALSE(base.dir.empty());
   const fs::path state = base.dir / "state";
   // More entries than one read returns, in the folder and in one below it; long names make
   // each read hold few.
   const std::string filler(150, 'n');
   fs::create_directories(state / "blocks");
   for (int i = 0; i < 60; ++i) {
      make_file(state / (filler + std::to_string(i)));
      make_file(state / "blocks" / (filler + std::to_string(i)));
   }
   make_file(base.dir / "other");
   const traced_end t = traced_child(SIGUSR1, [&] {
      // Handled, as a platform timer's signal is.
      struct sigaction sa {};
      sa.sa_handler = on_timer_signal;
      ::sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGUSR1, &sa, nullptr);
      jx::cleanup_on_signal registered(state, jx::cleanup_on_signal::kind::directory);
      jx::cleanup_on_signal::install_handlers();
      ::raise(SIGTERM);
      ::_exit(3);
   });
   if (!t.traced) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   EXPECT_TRUE(t.end.signaled) << "status " << t.end.status;
   EXPECT_EQ(t.end.signal, SIGTERM);
   EXPECT_GT(t.made_pending, 0) << "the handler never read a directory";
   std::vector<std::string> left;
   std::error_code ec;
   for (const auto& e : fs::recursive_directory_iterator(state, ec)) left.push_back(e.path().filename().string());
   EXPECT_FALSE(fs::exists(fs::symlink_status(state))) << left.size() << " entries left";
   EXPECT_TRUE(fs::exists(base.dir / "other"));
}

/// The path that a traced thread passes to a system call, read from its memory.
std::string path_argument(pid_t tid, uint64_t address) {
   const int mem = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
   if (mem == -1) return {};
   std::string buf(PATH_MAX, '\0');
   const ssize_t n = ::pread(mem, buf.data(), buf.size(), static_cast<off_t>(address));
   ::close(mem);
   if (n <= 0) return {};
   buf.resize(static_cast<size_t>(n));
   return buf.substr(0, buf.find('\0'));
}

/// Where the tracer of a creation window lets the signal handler stop and the held thread go.
struct creation_window {
   /// the handler is held at its next sigaction (after its pass over the registrations) or,
   /// with `or_at_its_wait`, already at its wait for creations under way
   bool or_at_its_wait = false;
   /// the handler goes on once the held thread sleeps again (its writer made), rather than as
   /// soon as its exclusive create returns
   bool once_the_maker_is_idle = false;
   /// called while the thread is held at the entry of its create, with the path it creates
   std::function<void(const std::string&)> at_the_held_create{};
};

/// How the traced child ended: whether the threads met at the window, and its signal.
struct window_end {
   bool met = false;
   int signal = 0;
   bool traced = false;  ///< false when this system does not let a process trace its child
};

/// Forks a child in which one thread makes the new file of a durable writer for `target`
/// and then sleeps. The tracer holds that thread just before its exclusive create and sends
/// SIGTERM to the main thread; once the handler reaches the point `w` names, the held thread
/// goes on, and then the handler.
window_end trace_creation_window(const fs::path& target, const creation_window& w) {
   enum { before, maker_held, handler_runs, handler_held, done } phase = before;
   pid_t maker = 0;
   const jx_test::traced_end end = jx_test::trace_signal_child(
       [&] {
          std::thread([&] {
             jx::durable_file_writer wr(target);
             for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          }).detach();
       },
       [&](const jx_test::syscall_stop& s) {
          if (phase == before && s.who != s.child && s.entry && s.nr == SYS_openat &&
              (s.info.entry.args[2] & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
             phase = maker_held;
             maker = s.who;
             if (w.at_the_held_create) w.at_the_held_create(path_argument(s.who, s.info.entry.args[1]));
             ::syscall(SYS_tgkill, s.child, s.child, SIGTERM);
             return false;
          }
          if (phase == handler_runs && s.who == s.child && s.entry &&
              (s.nr == SYS_rt_sigaction || (w.or_at_its_wait && jx_test::is_sleep_call(s.nr)))) {
             phase = handler_held;
             jx_test::let_go(maker);
             return false;
          }
          if (phase == handler_held && s.who == maker &&
              (w.once_the_maker_is_idle ? s.entry && jx_test::is_sleep_call(s.nr) : s.exit)) {
             phase = done;
             jx_test::let_go(s.child);
          }
          return true;
       },
       [&](pid_t child, pid_t who, int sig) {
          if (sig == SIGTERM && who == child && phase == maker_held) phase = handler_runs;
       });
   window_end r;
   r.traced = end.traced;
   r.signal = end.signal;
   r.met = phase == done;
   return r;
}

std::vector<std::string> names_in(const fs::path& dir) {
   std::vector<std::string> names;
   for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
   return names;
}

TEST(cleanup_on_signal, a_file_another_thread_is_making_when_the_signal_comes_is_removed) {
   // The held thread makes its file once the handler has gone through the registrations or
   // waits for creations; the handler still removes it.
   plain_folder base;
   ASSERT_FALSE(base.dir.empty());
   const window_end r = trace_creation_window(base.dir / "out.json", {.or_at_its_wait = true});
   if (!r.traced) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
   EXPECT_TRUE(r.met) << "the threads never met at the window";
   EXPECT_EQ(r.signal, SIGTERM);
   const auto left = names_in(base.dir);
   EXPECT_TRUE(left.empty()) << left.front();
}

TEST(cleanup_on_signal, a_handler_that_stops_waiting_for_a_creation_removes_only_what_was_made) {
   // The tracer holds the thread before its exclusive create for longer than the handler
   // waits for creations, lets it go once the handler has gone through the registrations,
   // and lets the handler end the process once that thread is idle.
   struct window_case {
      const char* name;
      bool taken_meanwhile;  ///< another process makes a file of that name while the thread is held
   };
   const window_case cases[] = {
      {"the file is made after the handler's pass", false},
      {"another process's file stands at that name", true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      plain_folder base;
      ASSERT_FALSE(base.dir.empty());
      std::string foreign;
      creation_window w{.once_the_maker_is_idle = true};
      if (c.taken_meanwhile)
         w.at_the_held_create = [&](const std::string& path) {
            // The writer makes its file relative to the folder it holds open.
            foreign = fs::path(path).is_absolute() ? path : (base.dir / path).string();
            std::ofstream(foreign) << "another process's";
         };
      const window_end r = trace_creation_window(base.dir / "out.json", w);
      if (!r.traced) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
      EXPECT_TRUE(r.met) << "the threads never met at the window";
      EXPECT_EQ(r.signal, SIGTERM);
      const auto left = names_in(base.dir);
      if (c.taken_meanwhile) {
         ASSERT_FALSE(foreign.empty());
         std::ifstream in(foreign);
         const std::string content((std::istreambuf_iterator<char>(in)), {});
         EXPECT_EQ(content, "another process's") << "another process's file was removed";
         EXPECT_EQ(left, std::vector<std::string>{fs::path(foreign).filename().string()});
      } else {
         EXPECT_TRUE(left.empty()) << left.front();
      }
   }
}

TEST(cleanup_on_signal, a_creation_that_runs_long_is_waited_for_however_long_it_takes) {
   // A creation that a loaded machine makes slow, here one that computes for longer than the
   // handler ever waited for one (two seconds), between making its folder and saying it made
   // it: the handler waits for it and removes the folder. Had it gone on, the folder would be
   // pending at its pass, left alone, and left behind once the process ended.
   plain_folder base;
   ASSERT_FALSE(base.dir.empty());
   const fs::path made = base.dir / "state";
   const child_end e = in_child([&] {
      jx::cleanup_on_signal::install_handlers();
      int inside[2];
      if (::pipe(inside) != 0) ::_exit(3);
      std::thread([&] {
         jx::cleanup_on_signal entry;  // registered until the handler ends the process
         {
            jx::cleanup_on_signal::creation one_step;
            entry = jx::cleanup_on_signal(made, jx::cleanup_on_signal::kind::directory,
                                          jx::cleanup_on_signal::stage::pending);
            if (::mkdir(made.c_str(), 0700) != 0) ::_exit(4);
            char byte = 1;
            if (::write(inside[1], &byte, 1) != 1) ::_exit(5);
            // Computes for 2.5 s of this thread's own time, however long the machine takes.
            timespec used{};
            do {
               ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
            } while (used.tv_sec < 2 || (used.tv_sec == 2 && used.tv_nsec < 500'000'000));
            entry.made();
         }
         for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }).detach();
      char byte = 0;
      if (::read(inside[0], &byte, 1) != 1) ::_exit(6);
      ::raise(SIGTERM);
      ::_exit(7);  // the handler ends the process before this
   });
   EXPECT_TRUE(e.signaled) << "exit status " << e.status;
   EXPECT_EQ(e.signal, SIGTERM);
   EXPECT_FALSE(fs::exists(made)) << "the folder made during the long creation was left behind";
}

/// The state letter of thread `tid` of process `pid` ('R', 'S', 'D', ...), or 0.
char thread_state_of(pid_t pid, pid_t tid) {
   std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
   const std::string stat((std::istreambuf_iterator<char>(in)), {});
   const size_t close = stat.rfind(')');
   return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

/// How a creation waits between making its folder and saying it made it.
enum class creation_wait {
   on_the_disk,  ///< uninterruptible (state D), as on a slow disk: here a vfork's parent
   asleep,       ///< asleep (state S), as on a lock: here a read of a pipe
};

/// A stack for the child of a vfork made with clone, which runs on it while its parent waits.
alignas(16) char vfork_stack[64 * 1024];
int vfork_release_fd = -1;
/// The vfork child: waits for the test's byte, then ends, which lets its parent go on. It runs
/// on its parent's thread state, unknown to a sanitizer's runtime: nothing of it is checked.
__attribute__((no_sanitize("thread", "address", "undefined"))) int wait_for_release(void*) {
   char byte = 0;
   ::syscall(SYS_read, vfork_release_fd, &byte, 1);
   ::syscall(SYS_exit, 0);
   return 0;
}

TEST(cleanup_on_signal, a_creation_that_waits_is_waited_for_as_the_kind_of_its_wait_says) {
#if defined(__SANITIZE_THREAD__)
   // The wait on the disk is a child sharing this process's memory (CLONE_VM), which runs
   // outside the thread sanitizer's runtime, and that runtime holds a signal to its own points:
   // neither wait can be made as the test needs here. The other builds run it.
   GTEST_SKIP() << "a child sharing the memory of a thread-sanitized process runs outside its runtime";
#endif
   // A thread makes a folder inside a creation and then waits, traced, until the handler has
   // slept a chosen number of times in its wait for creations: past two thousand (about two
   // seconds, the most it waits for creations that are all asleep) for one that waits on the
   // disk, which is waited for however long it takes; fifty for one asleep, within that bound.
   // The handler then sees the creation end and removes the folder; had it gone on without
   // it, the folder would be pending at its pass, left alone, and left behind.
   const struct {
      const char* name;
      creation_wait wait;
      int handler_sleeps;  ///< the handler's sleeps after which the creation goes on
   } rows[] = {
       {"waiting on the disk", creation_wait::on_the_disk, 2100},
       {"asleep", creation_wait::asleep, 50},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      plain_folder base;
      ASSERT_FALSE(base.dir.empty());
      const fs::path made = base.dir / "state";
      int release[2];
      ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
      enum { before, waiting, released } phase = before;
      pid_t maker = 0;
      int sleeps = 0;
      char state_at_release = 0;
      const auto let_the_creation_go = [&] {
         if (phase == released) return;
         phase = released;
         const char byte = 1;
         EXPECT_EQ(::write(release[1], &byte, 1), 1);
      };
      const jx_test::traced_end end = jx_test::trace_signal_child(
          [&] {
             std::thread([&] {
                jx::cleanup_on_signal entry;  // registered until the handler ends the process
                {
                   jx::cleanup_on_signal::creation one_step;
                   entry = jx::cleanup_on_signal(made, jx::cleanup_on_signal::kind::directory,
                                                 jx::cleanup_on_signal::stage::pending);
                   if (::mkdir(made.c_str(), 0700) != 0) ::_exit(4);
                   char byte = 0;
                   if (row.wait == creation_wait::asleep) {
                      if (::read(release[0], &byte, 1) != 1) ::_exit(5);
                   } else {
                      vfork_release_fd = release[0];
                      const pid_t c = ::clone(wait_for_release, vfork_stack + sizeof vfork_stack,
                                              CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
                      if (c < 0) ::_exit(6);
                      ::waitpid(c, nullptr, 0);
                   }
                   entry.made();
                }
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
             }).detach();
          },
          [&](const jx_test::syscall_stop& s) {
             // The creation is at its wait: the signal comes.
             if (phase == before && s.who != s.child && s.entry &&
                 (row.wait == creation_wait::asleep
                      ? s.nr == SYS_read && static_cast<int>(s.info.entry.args[0]) == release[0]
                      : s.nr == SYS_clone && (s.info.entry.args[0] & CLONE_VFORK) != 0)) {
                phase = waiting;
                maker = s.who;
                ::syscall(SYS_tgkill, s.child, s.child, SIGTERM);
             }
             if (phase == waiting && s.who == s.child && s.entry && jx_test::is_sleep_call(s.nr) &&
                 ++sleeps == row.handler_sleeps) {
                state_at_release = thread_state_of(s.child, maker);
                let_the_creation_go();
             }
             return true;
          },
          [](pid_t, pid_t, int) {});
      let_the_creation_go();  // a vfork child left waiting by a handler that went on
      ::close(release[0]);
      ::close(release[1]);
      if (!end.traced) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
      EXPECT_GE(sleeps, row.handler_sleeps)
          << "the handler went on after " << sleeps << " sleeps, without the creation";
      EXPECT_EQ(state_at_release, row.wait == creation_wait::asleep ? 'S' : 'D');
      EXPECT_EQ(end.signal, SIGTERM);
      EXPECT_FALSE(fs::exists(made)) << "the folder made during the creation was left behind";
   }
}

/// Restores the working directory of this process when it goes out of scope.
class working_directory_guard {
 public:
   working_directory_guard() : _fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
   ~working_directory_guard() {
      if (_fd != -1 && ::fchdir(_fd) == 0) ::close(_fd);
   }
   working_directory_guard(const working_directory_guard&) = delete;
   working_directory_guard& operator=(const working_directory_guard&) = delete;

 private:
   int _fd;
};

/// Names in the working directory.
std::vector<std::string> names_here() {
   std::vector<std::string> names;
   std::error_code ec;
   for (const auto& e : fs::directory_iterator(".", ec)) names.push_back(e.path().filename().string());
   return names;
}

TEST(cleanup_on_signal, a_path_that_cannot_be_registered_is_refused_before_anything_is_made) {
   plain_folder base;
   ASSERT_FALSE(base.dir.empty());
   const std::string component(200, 'd');
   struct refusal_case {
      const char* name;
      std::function<void()> enter;  ///< sets the working directory up (relative names)
      std::function<void()> call;
      std::string path;  ///< what the refusal names
   };
   const fs::path too_long = base.dir / std::string(PATH_MAX - base.dir.string().size() - 1, 'x');
   const auto deep = [&] {
      ASSERT_EQ(::chdir(base.dir.c_str()), 0);
      for (size_t len = base.dir.string().size(); len < PATH_MAX; len += component.size() + 1) {
         ASSERT_EQ(::mkdir(component.c_str(), 0700), 0);
         ASSERT_EQ(::chdir(component.c_str()), 0);
      }
   };
   const auto removed = [&] {
      ASSERT_EQ(::mkdir((base.dir / "gone").c_str(), 0700), 0);
      ASSERT_EQ(::chdir((base.dir / "gone").c_str()), 0);
      ASSERT_EQ(::rmdir((base.dir / "gone").c_str()), 0);
   };
   const auto registration = [](const fs::path& p) {
      return [p] { jx::cleanup_on_signal r(p, jx::cleanup_on_signal::kind::file); };
   };
   const std::vector<refusal_case> cases = {
      {"an absolute path of PATH_MAX bytes", [&] { ASSERT_EQ(::chdir(base.dir.c_str()), 0); }, registration(too_long),
       too_long.string()},
      {"a relative path under a working directory that long", deep, registration("out.tmp"), "out.tmp"},
      {"a temporary directory there", deep, [] { jx::temp_directory t(fs::path(".")); }, "./jx-"},
      {"a durable file's temporary file there", deep, [] { jx::durable_file_writer w("out.json"); }, ".out.json.tmp-"},
      {"a relative path under a removed working directory", removed, registration("out.tmp"), "out.tmp"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> made;
      {
         working_directory_guard home;
         c.enter();
         try {
            c.call();
            ADD_FAILURE() << "not refused";
         } catch (const std::exception& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("register"), std::string::npos) << text;
            EXPECT_NE(text.find(c.path), std::string::npos) << text;
         }
         made = names_here();
      }
      EXPECT_TRUE(made.empty()) << made.front();
      {
         // In relative steps: the deepest directories have no name short enough from here.
         working_directory_guard home;
         ASSERT_EQ(::chdir(base.dir.c_str()), 0);
         int depth = 0;
         while (::chdir(component.c_str()) == 0) ++depth;
         for (; depth >= 0; --depth) {
            for (const auto& n : names_here()) fs::remove_all(n);
            if (depth > 0) {
               ASSERT_EQ(::chdir(".."), 0);
            }
         }
      }
      EXPECT_TRUE(fs::is_empty(base.dir));
   }
}

/// What stands in a folder, each name with the text of its file ("/" for a folder).
std::vector<std::pair<std::string, std::string>> contents_of(const fs::path& dir) {
   std::vector<std::pair<std::string, std::string>> found;
   std::error_code ec;
   for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string text = "/";
      if (!e.is_directory()) {
         std::ifstream in(e.path());
         text.assign(std::istreambuf_iterator<char>(in), {});
      }
      found.emplace_back(e.path().filename().string(), text);
   }
   return found;
}

TEST(cleanup_on_signal, a_temporary_is_removed_in_its_own_folder_after_that_folder_was_swapped_for_a_link) {
   // The folder's user swaps the folder a temporary was made in for a link to another folder
   // that holds an entry of the same name (an exchange, no privilege needed). The cleanup removes
   // the temporary where it was made and leaves the other folder's entry alone.
   enum class made_by { durable_writer, registration_in_its_folder, temp_directory };
   const struct {
      const char* name;
      made_by maker;
   } rows[] = {
       {"a durable writer's temporary file", made_by::durable_writer},
       {"a folder registered in the folder that holds it", made_by::registration_in_its_folder},
       {"a temporary directory", made_by::temp_directory},
   };
   using entries = std::vector<std::pair<std::string, std::string>>;
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      plain_folder base;
      ASSERT_FALSE(base.dir.empty());
      const fs::path blocks = base.dir / "blocks";
      const fs::path other = base.dir / "other";
      const fs::path swap = base.dir / "swap";
      fs::create_directories(blocks);
      fs::create_directories(other);
      fs::create_directory_symlink(other, swap);
      const child_end e = in_child([&] {
         std::optional<jx::durable_file_writer> writer;
         std::optional<jx::cleanup_on_signal> registered;
         std::optional<jx::temp_directory> temporary;
         std::string name;
         switch (row.maker) {
            case made_by::durable_writer:
               writer.emplace(blocks / "out.json");
               for (const auto& n : names_in(blocks)) name = n;
               break;
            case made_by::registration_in_its_folder: {
               name = "state";
               if (::mkdir((blocks / name).c_str(), 0700) != 0) ::_exit(3);
               const int fd = ::open(blocks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
               if (fd == -1) ::_exit(4);
               registered.emplace(fd, blocks / name, jx::cleanup_on_signal::kind::directory);
               ::close(fd);  // the registration holds its own
               break;
            }
            case made_by::temp_directory:
               temporary.emplace(blocks);
               name = temporary->path().filename().string();
               break;
         }
         if (row.maker == made_by::durable_writer) {
            std::ofstream(other / name) << "another's";
         } else {
            make_file(blocks / name / "partial");
            fs::create_directory(other / name);
            std::ofstream(other / name / "precious") << "another's";
         }
         if (::renameat2(AT_FDCWD, blocks.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
            ::_exit(errno == EINVAL || errno == ENOSYS ? 5 : 6);
         jx::cleanup_on_signal::remove_registered();
         ::_exit(0);
      });
      if (e.status == 5) GTEST_SKIP() << "this file system cannot exchange two names";
      ASSERT_EQ(e.status, 0);
      ASSERT_TRUE(fs::is_symlink(blocks)) << "the folder was not swapped";
      const entries left_in_other = contents_of(other);
      EXPECT_EQ(left_in_other.size(), 1u) << "the other folder's entry of that name was removed";
      for (const auto& [name, text] : left_in_other) {
         if (row.maker == made_by::durable_writer) {
            EXPECT_EQ(name.rfind(".out.json.tmp-", 0), 0u) << name;
            EXPECT_EQ(text, "another's") << "the other folder's file was changed";
         } else {
            EXPECT_EQ(text, "/") << name;
            EXPECT_EQ(contents_of(other / name), (entries{{"precious", "another's"}})) << "the other folder's was emptied";
         }
      }
      EXPECT_EQ(contents_of(swap), entries{}) << "the temporary was left in the folder it was made in";
   }
}

TEST(cleanup_on_signal, an_ignored_signal_stays_ignored) {
   jx::temp_directory base;
   make_file(base.path() / "out.tmp");
   const child_end e = in_child([&] {
      ::signal(SIGHUP, SIG_IGN);  // as nohup starts a program
      jx::cleanup_on_signal out(base.path() / "out.tmp", jx::cleanup_on_signal::kind::file);
      jx::cleanup_on_signal::install_handlers();
      ::raise(SIGHUP);
      ::_exit(7);
   });
   EXPECT_FALSE(e.signaled);
   EXPECT_EQ(e.status, 7);
   EXPECT_TRUE(fs::exists(base.path() / "out.tmp"));
}

TEST(temp_directory, abandoned_ones_are_removed_only_when_their_process_is_gone) {
   jx::temp_directory base;
   const fs::path& b = base.path();
   const pid_t dead = ended_process_id();
   const std::string gone = std::to_string(dead);
   fs::create_directories(b / ("jx-work-" + gone + "-abc123") / "inside");  // left by a dead run
   jx::temp_directory mine(b, "work");                                       // this process's own
   fs::create_directories(b / ("jx-other-" + gone + "-abc123"));             // another tag
   make_file(b / ("jx-work-" + gone + "-xyz789"));                           // not a directory

   const auto removed = jx::temp_directory::remove_abandoned(b, "work");
   ASSERT_EQ(removed.size(), 1u);
   EXPECT_EQ(removed.front(), b / ("jx-work-" + gone + "-abc123"));
   EXPECT_FALSE(fs::exists(b / ("jx-work-" + gone + "-abc123")));
   EXPECT_TRUE(fs::is_directory(mine.path()));
   EXPECT_EQ(mine.path().filename().string().rfind("jx-work-" + std::to_string(::getpid()) + "-", 0), 0u);
   EXPECT_TRUE(fs::exists(b / ("jx-other-" + gone + "-abc123")));
   EXPECT_TRUE(fs::exists(b / ("jx-work-" + gone + "-xyz789")));

   // Seen from another process, this one's directory belongs to a process that runs.
   const child_end e = in_child([&] { ::_exit(jx::temp_directory::remove_abandoned(b, "work").empty() ? 0 : 1); });
   EXPECT_EQ(e.status, 0);
   EXPECT_TRUE(fs::is_directory(mine.path()));
}

TEST(temp_directory, a_folder_is_judged_by_its_lock_alone_whatever_number_its_name_holds) {
   jx::temp_directory base;
   const fs::path& b = base.path();
   // The number in a name may be another process's: a run in another pid namespace, or pid 1
   // of a container, which every later run sees alive.
   const struct {
      const char* name;
      pid_t number;
   } numbers[] = {
      {"a process that has ended", ended_process_id()},
      {"this process", ::getpid()},
      {"pid 1", 1},
      {"this process's parent", ::getppid()},
   };
   enum class lock { none, free, held };
   for (const auto& n : numbers) {
      for (const lock l : {lock::none, lock::free, lock::held}) {
         SCOPED_TRACE(std::string(n.name) + (l == lock::none ? ", no lock file" : l == lock::free ? ", its lock free" : ", its lock held"));
         const fs::path dir = b / ("jx-work-" + std::to_string(n.number) + "-abc123");
         fs::create_directories(dir / "inside");
         int holder = -1;
         if (l != lock::none) make_file(dir / ".lock");
         if (l == lock::held) {
            holder = ::open((dir / ".lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_NE(holder, -1);
            ASSERT_EQ(jx::directory_lock::kernel_lock_call(holder, F_WRLCK), 0);
         }
         const auto removed = jx::temp_directory::remove_abandoned(b, "work");
         if (l == lock::held) {
            EXPECT_TRUE(removed.empty());
            EXPECT_TRUE(fs::is_directory(dir / "inside"));
         } else {
            EXPECT_EQ(removed, std::vector<fs::path>{dir});
            EXPECT_FALSE(fs::exists(dir));
         }
         if (holder != -1) ::close(holder);
         fs::remove_all(dir);
      }
   }
}

TEST(temp_directory, an_abandoned_one_whose_lock_file_is_read_only_is_removed_unless_its_lock_is_held) {
   // The check runs as a user whose modes hold (see unprivileged_checker.hpp): a lock file made
   // read-only cannot be opened for writing there.
   jx::test::checker_folder base;
   if (!base.unreachable.empty()) GTEST_SKIP() << base.unreachable;
   ASSERT_FALSE(base.dir.empty());
   const fs::path& b = base.dir;
   const pid_t dead = ended_process_id();
   const struct {
      const char* name;
      mode_t mode;
      bool held;  ///< its lock is held (by a process in another pid namespace, say)
      bool removed;
   } cases[] = {
      {"read-only", 0444, false, true},
      {"readable by its owner only", 0400, false, true},
      {"writable", 0644, false, true},
      {"write-only", 0200, false, true},
      // Neither open is allowed, so no lock can be taken on it: left.
      {"no permissions", 0000, false, false},
      {"read-only, its lock held", 0444, true, false},
      {"writable, its lock held", 0644, true, false},
      {"write-only, its lock held", 0200, true, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path dir = b / ("jx-work-" + std::to_string(dead) + "-abcdef");
      fs::create_directories(dir / "inside");
      make_file(dir / ".lock");
      for (const auto& p : {dir, dir / "inside", dir / ".lock"}) ASSERT_TRUE(jx::test::give_to_checker(p));
      int holder = -1;
      if (c.held) {
         holder = ::open((dir / ".lock").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_NE(holder, -1);
         ASSERT_EQ(jx::directory_lock::kernel_lock_call(holder, F_WRLCK), 0);
      }
      ASSERT_EQ(::chmod((dir / ".lock").c_str(), c.mode), 0);

      const int removed =
          jx::test::as_checker([&] { return static_cast<int>(jx::temp_directory::remove_abandoned(b, "work").size()); });
      EXPECT_EQ(removed, c.removed ? 1 : 0);
      EXPECT_EQ(fs::exists(dir), !c.removed);
      if (holder != -1) ::close(holder);
      fs::remove_all(dir);
   }
}

/// Writes `text` to a file of /proc (a map of the user namespace just entered).
bool write_proc(const char* file, const std::string& text) {
   const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
   if (fd == -1) return false;
   const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
   ::close(fd);
   return ok;
}

/// Runs remove_abandoned(base, tag) in a new pid namespace (entered through a user namespace
/// that maps this user to itself), where this process and its pid are not seen: how many it
/// removed, or -1 when no such namespace can be made here.
int cleaner_in_another_pid_namespace(const fs::path& base, const std::string& tag) {
   const child_end e = in_child([&] {
      jx::test_hooks::temp_directory_at = nullptr;
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(255);
      if (!write_proc("/proc/self/setgroups", "deny") ||
          !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
          !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
         ::_exit(255);
      // The pid namespace holds the next child, as its first process.
      const pid_t cleaner = ::fork();
      if (cleaner == 0) ::_exit(static_cast<int>(jx::temp_directory::remove_abandoned(base, tag).size()));
      int ws = 0;
      if (::waitpid(cleaner, &ws, 0) != cleaner || !WIFEXITED(ws)) ::_exit(254);
      ::_exit(WEXITSTATUS(ws));
   });
   if (e.status == 255) return -1;
   return e.status;
}

namespace making {

jx::test_hooks::temp_directory_step held_at;
bool at_lock_call = false;  ///< the cleaner runs at the maker's lock call instead, its lock file made
fs::path base;
int removed = -2;  ///< by the cleaner run at the step; -2: it did not run

void cleaner_at(jx::test_hooks::temp_directory_step step, const fs::path&) {
   if (at_lock_call || step != held_at || removed != -2) return;
   removed = cleaner_in_another_pid_namespace(base, "work");
}

int cleaner_at_lock_call(int fd, short type) {
   if (at_lock_call && type == F_WRLCK && removed == -2) {
      removed = -3;  // the cleaner's own lock calls (in its child) pass
      removed = cleaner_in_another_pid_namespace(base, "work");
   }
   return jx::directory_lock::kernel_lock_call(fd, type);
}

}  // namespace making

TEST(temp_directory, a_cleaner_in_another_pid_namespace_at_each_step_of_the_making_leaves_the_folder) {
   const struct {
      const char* name;
      jx::test_hooks::temp_directory_step step;
      bool at_lock_call;
   } cases[] = {
      {"made, not yet locked", jx::test_hooks::temp_directory_step::made, false},
      // Its lock file free there: the cleaner removes the folder, told as no run's state, and
      // the maker makes another.
      {"its lock file made, at its lock", jx::test_hooks::temp_directory_step::made, true},
      {"locked, before it has its name", jx::test_hooks::temp_directory_step::locked, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      jx::temp_directory base;
      making::base = base.path();
      // Of this process, without a lock: what a cleaner that cannot see this process removes,
      // so its count shows that it ran where this process is not seen.
      const fs::path unlocked = base.path() / ("jx-work-" + std::to_string(::getpid()) + "-unlckd");
      fs::create_directory(unlocked);
      making::held_at = c.step;
      making::at_lock_call = c.at_lock_call;
      making::removed = -2;
      jx::test_hooks::temp_directory_at = &making::cleaner_at;
      std::optional<jx::temp_directory> made;
      {
         const jx::test::lock_call_override fake(&making::cleaner_at_lock_call);
         try {
            made.emplace(base.path(), "work");
         } catch (const std::exception& e) {
            ADD_FAILURE() << "the folder could not be made: " << e.what();
         }
      }
      making::at_lock_call = false;
      jx::test_hooks::temp_directory_at = nullptr;
      if (making::removed == -1) GTEST_SKIP() << "no user and pid namespace can be made here";
      EXPECT_EQ(making::removed, 1) << "the cleaner did not run, or removed more than the unlocked folder";
      EXPECT_FALSE(fs::exists(unlocked));
      ASSERT_TRUE(made);
      EXPECT_TRUE(fs::is_directory(made->path()));
      EXPECT_EQ(made->path().filename().string().rfind("jx-work-" + std::to_string(::getpid()) + "-", 0), 0u);
      // Its lock, asked through another open of the lock file, whose lock test meets it.
      const int other = ::open((made->path() / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_NE(other, -1) << "the folder has no lock file";
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      EXPECT_TRUE(other != -1 && ::fcntl(other, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK)
          << "the folder's lock is not held";
      if (other != -1) ::close(other);
      // Seen from there once it is made: its lock is held, so it stays.
      EXPECT_EQ(cleaner_in_another_pid_namespace(base.path(), "work"), 0);
      EXPECT_TRUE(fs::is_directory(made->path()));
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(base.path())) ++entries;
      EXPECT_EQ(entries, 1u) << "something besides the folder was left";
   }
}

TEST(temp_directory, a_folder_stopped_while_it_was_being_made_is_removed_quietly_unless_its_lock_is_held) {
   jx::temp_directory base;
   const fs::path& b = base.path();
   const pid_t dead = ended_process_id();
   const struct {
      const char* name;
      bool lock_file;
      bool held;
      bool empty;
      bool removed;
   } cases[] = {
      {"its lock file free", true, false, false, true},
      {"its lock file held", true, true, false, false},
      // Left by a maker killed at its mkdir, or by a cleaner killed at its rmdir: a maker that
      // lives makes another folder when this one goes.
      {"empty, no lock file", false, false, true, true},
      // Not of a maker's making, which puts nothing in it before its lock file: left.
      {"no lock file, not empty", false, false, false, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path dir = b / (".jx-work-" + std::to_string(dead) + "-abcdef");
      fs::create_directories(dir);
      if (!c.empty) fs::create_directories(dir / "inside");
      int holder = -1;
      if (c.lock_file) {
         make_file(dir / ".lock");
         if (c.held) {
            holder = ::open((dir / ".lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_NE(holder, -1);
            ASSERT_EQ(jx::directory_lock::kernel_lock_call(holder, F_WRLCK), 0);
         }
      }
      const auto removed = jx::temp_directory::remove_abandoned(b, "work");
      // No state is ever in it: nothing is told of it as an ended run's state.
      EXPECT_TRUE(removed.empty());
      EXPECT_EQ(fs::exists(dir), !c.removed);
      if (holder != -1) ::close(holder);
      fs::remove_all(dir);
   }
}

namespace removed_while_made {

enum class how {
   cleaner_at_mkdir,            ///< this process's own cleaner runs between the mkdir and the lock file
   cleaner_holding_its_lock,    ///< a cleaner holds its check lock at the lock call, and removes the folder
   cleaner_done_before_lock,    ///< a cleaner removed the folder between the lock file's open and its lock
};
how way = how::cleaner_at_mkdir;
fs::path base;
fs::path first;  ///< the folder first made, which the cleaner removes
int removals = 0;

void remove_first() {
   ::unlink((first / ".lock").c_str());
   if (::rmdir(first.c_str()) == 0) ++removals;
}

void at(jx::test_hooks::temp_directory_step step, const fs::path& made) {
   if (step != jx::test_hooks::temp_directory_step::made || !first.empty()) return;
   first = made;
   if (way == how::cleaner_at_mkdir) {
      // The cleaner of a run that sees this one's number alive, or as its own.
      (void)jx::temp_directory::remove_abandoned(base, "work");
      if (!fs::exists(first)) ++removals;
   }
}

int lock_call(int fd, short type) {
   if (type == F_WRLCK && !first.empty() && removals == 0 && way != how::cleaner_at_mkdir) {
      remove_first();
      if (way == how::cleaner_holding_its_lock) {
         errno = EAGAIN;
         return -1;
      }
   }
   return jx::directory_lock::kernel_lock_call(fd, type);
}

}  // namespace removed_while_made

TEST(temp_directory, a_folder_removed_while_it_was_being_made_is_made_again) {
   namespace r = removed_while_made;
   const struct {
      const char* name;
      r::how way;
   } cases[] = {
      {"a cleaner at its mkdir", r::how::cleaner_at_mkdir},
      {"a cleaner holding its lock at the maker's lock", r::how::cleaner_holding_its_lock},
      {"a cleaner done before the maker's lock", r::how::cleaner_done_before_lock},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      jx::temp_directory base;
      r::base = base.path();
      r::way = c.way;
      r::first.clear();
      r::removals = 0;
      std::optional<jx::temp_directory> made;
      {
         const jx::test::lock_call_override fake(&r::lock_call);
         jx::test_hooks::temp_directory_at = &r::at;
         try {
            made.emplace(base.path(), "work");
         } catch (const std::exception& e) {
            ADD_FAILURE() << "the folder could not be made: " << e.what();
         }
         jx::test_hooks::temp_directory_at = nullptr;
      }
      EXPECT_EQ(r::removals, 1) << "the first folder was not removed while it was made";
      EXPECT_FALSE(fs::exists(r::first));
      ASSERT_TRUE(made);
      EXPECT_NE(made->path().filename(), r::first.filename().string().substr(1));
      EXPECT_EQ(made->path().filename().string().rfind("jx-work-" + std::to_string(::getpid()) + "-", 0), 0u);
      // Its lock, asked through another open of the lock file, whose lock test meets it.
      const int other = ::open((made->path() / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      EXPECT_TRUE(other != -1 && ::fcntl(other, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK)
          << "the folder's lock is not held";
      if (other != -1) ::close(other);
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(base.path())) ++entries;
      EXPECT_EQ(entries, 1u) << "something besides the folder was left";
   }
}

/// Replaces the lock file about to be opened by a pipe.
void pipe_moved_in(const fs::path& p) {
   jx::test_hooks::before_leftover_open = nullptr;
   ::unlink(p.c_str());
   ::mkfifo(p.c_str(), 0644);
}

TEST(temp_directory, a_pipe_moved_in_as_the_lock_file_before_it_is_opened_keeps_the_folder) {
   jx::temp_directory base;
   const fs::path& b = base.path();
   const pid_t dead = ended_process_id();
   const fs::path dir = b / ("jx-work-" + std::to_string(dead) + "-abcdef");
   fs::create_directories(dir);
   make_file(dir / ".lock");
   jx::test_hooks::before_leftover_open = &pipe_moved_in;
   const auto removed = jx::temp_directory::remove_abandoned(b, "work");
   jx::test_hooks::before_leftover_open = nullptr;
   EXPECT_TRUE(removed.empty());
   EXPECT_TRUE(fs::is_directory(dir)) << "the folder was removed";
   EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / ".lock")));
}

}  // namespace
