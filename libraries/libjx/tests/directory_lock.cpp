// The lock of a directory between processes.

#include <jx/filesystem.hpp>
#include <jx/io/directory_lock.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

/// Runs `body` in a child process; its exit status, or -1.
template <typename Body>
int in_child(Body body) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      body();
      ::_exit(0);
   }
   int ws = 0;
   if (::waitpid(pid, &ws, 0) != pid) return -1;
   return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST(directory_lock, one_process_at_a_time_and_released_when_its_holder_ends) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   // A forked child shares this process's descriptors and its record of held locks, so it
   // asks the kernel directly, through a descriptor of its own.
   const auto taken_by_child = [&] {
      return in_child([&] {
         const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
         ::_exit(fd != -1 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
      });
   };

   std::optional<jx::directory_lock> first = jx::directory_lock::try_lock(dir);
   ASSERT_TRUE(first);
   // This process may take it again (by another name of the same directory)...
   std::optional<jx::directory_lock> second = jx::directory_lock::try_lock(dir / ".");
   ASSERT_TRUE(second);
   // ...another may not, until the last holder here lets go.
   EXPECT_EQ(taken_by_child(), 1);
   first.reset();
   EXPECT_EQ(taken_by_child(), 1);
   second.reset();
   EXPECT_EQ(taken_by_child(), 0);

   // A holder killed outright leaves no lock behind.
   int ready[2];
   ASSERT_EQ(::pipe(ready), 0);
   const pid_t holder = ::fork();
   if (holder == 0) {
      const auto held = jx::directory_lock::try_lock(dir);
      const char c = held ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      ::pause();
      ::_exit(0);
   }
   char c = 0;
   ASSERT_EQ(::read(ready[0], &c, 1), 1);
   EXPECT_EQ(c, 'y');
   EXPECT_FALSE(jx::directory_lock::try_lock(dir));
   ::kill(holder, SIGKILL);
   ::waitpid(holder, nullptr, 0);
   EXPECT_TRUE(jx::directory_lock::try_lock(dir));
   ::close(ready[0]);
   ::close(ready[1]);

   EXPECT_THROW(jx::directory_lock::try_lock(dir / "missing"), std::system_error);
}

}  // namespace
