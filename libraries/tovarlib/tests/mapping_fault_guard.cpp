// A SIGBUS that is no fault of a guarded view of the database: sent by another program, or a
// fault of some other mapping. Every database here is opened in a child, so that each child
// installs the guard itself, over the disposition the child chose before.

#include <tovarix/mapping_fault_guard.hpp>
#include <tovarix/pinnable_mapped_file.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <jx/io/signal_cleanup.hpp>

namespace {

namespace fs = std::filesystem;
using pmf = tovarix::pinnable_mapped_file;

constexpr uint64_t MiB = 1048576;

struct folder {
   folder() {
      std::string tmpl = (fs::temp_directory_path() / "tovarix-guard-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
   }
   ~folder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
   }
   fs::path path;
};

struct child_end {
   bool signaled = false;
   int signal = 0;
   int status = -1;
   std::string said;  ///< its standard error
};

/// Runs `body` in a child whose standard error is kept. `body` writes a byte to the descriptor
/// it is given once it reached the point where `at_ready` acts on it (given the child's id); it
/// may then wait on the descriptor it reads, which this side closes once `at_ready` returned.
child_end run_child(const std::function<void(int ready, int hold)>& body, const std::function<void(pid_t)>& at_ready) {
   int err[2], ready[2], hold[2];
   if (::pipe(err) != 0 || ::pipe(ready) != 0 || ::pipe(hold) != 0) return {};
   const pid_t child = ::fork();
   if (child == 0) {
      ::close(err[0]);
      ::close(ready[0]);
      ::close(hold[1]);
      ::dup2(err[1], 2);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test; the verdict is how it ended
      body(ready[1], hold[0]);
      ::_exit(0);
   }
   ::close(err[1]);
   ::close(ready[1]);
   ::close(hold[0]);
   char byte = 0;
   ssize_t got;
   while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
   }
   if (got == 1 && at_ready) at_ready(child);
   // A child that outlived what was done to it goes on, and ends as it would.
   ::close(hold[1]);
   child_end e;
   char buf[512];
   for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
      if (n > 0) e.said.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
   }
   int status = 0;
   while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
   }
   ::close(err[0]);
   ::close(ready[0]);
   e.signaled = WIFSIGNALED(status);
   e.signal = e.signaled ? WTERMSIG(status) : 0;
   e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return e;
}

void say_ready(int ready) {
   const char byte = 'r';
   while (::write(ready, &byte, 1) < 0 && errno == EINTR) {
   }
}

/// Reads `hold` until the other side closes it, after it acted: a child that gets past it was
/// not ended.
void wait_on(int hold) {
   char byte;
   ssize_t n;
   do n = ::read(hold, &byte, 1);
   while (n < 0 && errno == EINTR);
}

/// A fault of a mapping that is no database's: a file cut short under it.
void fault_in_another_mapping(const fs::path& file) {
   const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
   if (fd < 0 || ::ftruncate(fd, 8192) != 0) ::_exit(3);
   auto* p = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
   if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(3);
   p[4096] = 1;
}

/// A fault in the database's own view: the file cut short by another program under a page of it.
void fault_in_the_database(pmf& f, const fs::path& file) {
   auto* p = static_cast<volatile char*>(f.segment()->allocate(4 * MiB));
   std::memset(const_cast<char*>(p), 1, 4 * MiB);
   const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
   if (other < 0 || ::ftruncate(other, 4096) != 0) ::_exit(3);
   p[4 * MiB - 1] = 2;
}

const std::string fault_words = " faulted at a page written into it";

TEST(mapping_fault_guard, a_sigbus_that_is_no_fault_of_a_view_ends_the_process_as_the_signal_does) {
   enum class how { kill, queue, thread_kill, other_mapping };
   const struct {
      const char* name;
      how way;
   } rows[] = {
      {"kill (SI_USER)", how::kill},
      {"sigqueue (SI_QUEUE)", how::queue},
      {"tgkill (SI_TKILL)", how::thread_kill},
      {"a fault of another file's mapping", how::other_mapping},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      folder base;
      ASSERT_FALSE(base.path.empty());
      const fs::path temporary = base.path / "jx-temporary";
      const auto e = run_child(
          [&](int ready, int hold) {
             // The default action, which a sanitizer's own handler would stand in for.
             struct sigaction sa {};
             sa.sa_handler = SIG_DFL;
             ::sigemptyset(&sa.sa_mask);
             ::sigaction(SIGBUS, &sa, nullptr);
             fs::create_directories(temporary / "inside");
             const jx::cleanup_on_signal remove_at_signal(temporary, jx::cleanup_on_signal::kind::directory);
             pmf f(base.path / "state", true, 64 * MiB, false, pmf::mapped);
             std::memset(f.segment()->allocate(MiB), 1, MiB);
             if (r.way == how::other_mapping) fault_in_another_mapping(base.path / "other.bin");
             say_ready(ready);
             wait_on(hold);
          },
          [&](pid_t child) {
             if (r.way == how::kill) ::kill(child, SIGBUS);
             if (r.way == how::queue) ::sigqueue(child, SIGBUS, sigval{});
             if (r.way == how::thread_kill) ::syscall(SYS_tgkill, child, child, SIGBUS);
          });
      EXPECT_TRUE(e.signaled && e.signal == SIGBUS)
          << "ended " << (e.signaled ? "by signal " + std::to_string(e.signal) : "with status " + std::to_string(e.status))
          << "; said: " << e.said;
      EXPECT_EQ(e.said.find(fault_words), std::string::npos) << "told as the database's fault: " << e.said;
      EXPECT_FALSE(fs::exists(temporary)) << "the temporaries are removed";
   }
}

volatile sig_atomic_t handled = 0;
extern "C" void count_sigbus(int) { handled = handled + 1; }

TEST(mapping_fault_guard, a_stray_sigbus_the_process_lets_pass_leaves_the_guard_for_a_later_fault) {
   const struct {
      const char* name;
      bool ignored;  ///< SIGBUS ignored before the guard, else handled by a handler that counts it
   } rows[] = {
      {"ignored before the guard", true},
      {"handled before the guard", false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      folder base;
      ASSERT_FALSE(base.path.empty());
      const fs::path temporary = base.path / "jx-temporary";
      const fs::path state = base.path / "state";
      const auto e = run_child(
          [&](int, int) {
             struct sigaction sa {};
             sa.sa_handler = r.ignored ? SIG_IGN : count_sigbus;
             ::sigemptyset(&sa.sa_mask);
             ::sigaction(SIGBUS, &sa, nullptr);
             fs::create_directories(temporary / "inside");
             const jx::cleanup_on_signal remove_at_signal(temporary, jx::cleanup_on_signal::kind::directory);
             pmf f(state, true, 64 * MiB, false, pmf::mapped);
             ::kill(::getpid(), SIGBUS);
             if (!r.ignored && handled != 1) ::_exit(5);
             fault_in_the_database(f, state / "shared_memory.bin");
             ::_exit(4);
          },
          {});
      ASSERT_FALSE(e.signaled) << "ended by signal " << e.signal << "; said: " << e.said;
      EXPECT_NE(e.status, 5) << "the handler before the guard was not given the stray signal";
      EXPECT_EQ(e.status, tovarix::mapping_fault_exit_status) << e.said;
      EXPECT_NE(e.said.find("the state database file " + fs::absolute(state / "shared_memory.bin").string() +
                            fault_words),
                std::string::npos) << e.said;
      EXPECT_FALSE(fs::exists(temporary)) << "the temporaries are removed";
   }
}

}  // namespace
