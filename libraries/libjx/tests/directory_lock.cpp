// The lock of a directory between processes.

#include <jx/filesystem.hpp>
#include <jx/io/directory_lock.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>
#include "holding_child.hpp"
#include "seccomp_filter.hpp"
#include "lock_call_fakes.hpp"
#include "terminal_test_support.hpp"

namespace fs = std::filesystem;

namespace {

using jx::test::lock_call_override;
using jx::test::nfs_lock_call;

const std::string lock_name = "test.lock";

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

/// A child that takes the lock of `dir` and holds it until killed.
class holder_process {
 public:
   explicit holder_process(const fs::path& dir) {
      int ready[2];
      if (::pipe(ready) != 0) return;
      pid = ::fork();
      if (pid == 0) {
         ::close(ready[0]);
         char c = 'n';
         try {
            const auto held = jx::directory_lock::try_lock(dir, lock_name);
            c = held ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) ::_exit(2);
            ::pause();
         } catch (...) {
         }
         if (::write(ready[1], &c, 1) != 1) ::_exit(2);
         ::_exit(1);
      }
      ::close(ready[1]);
      char c = 0;
      took_it = ::read(ready[0], &c, 1) == 1 && c == 'y';
      ::close(ready[0]);
   }
   ~holder_process() { kill(); }
   void kill() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
   }
   pid_t pid = -1;
   bool took_it = false;
};

int failing_errno = 0;
int failing_lock_call(int, short) {
   errno = failing_errno;
   return -1;
}

TEST(directory_lock, one_process_at_a_time_and_released_when_its_holder_ends) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   // A forked child shares this process's descriptors and its record of held locks, so it
   // asks the kernel directly, through an open of its own.
   const auto taken_by_child = [&] {
      return in_child([&] {
         const int fd = ::open((dir / lock_name).c_str(), O_RDWR);
         ::_exit(fd != -1 && jx::directory_lock::kernel_lock_call(fd) == 0 ? 0 : 1);
      });
   };

   std::optional<jx::directory_lock> first = jx::directory_lock::try_lock(dir, lock_name);
   ASSERT_TRUE(first);
   EXPECT_TRUE(fs::is_regular_file(dir / lock_name));
   // This process may take it again (by another name of the same directory)...
   std::optional<jx::directory_lock> second = jx::directory_lock::try_lock(dir / ".", lock_name);
   ASSERT_TRUE(second);
   // ...another may not, until the last holder here lets go.
   EXPECT_EQ(taken_by_child(), 1);
   first.reset();
   EXPECT_EQ(taken_by_child(), 1);
   second.reset();
   EXPECT_EQ(taken_by_child(), 0);
   // Released, the lock file stays: removing it could let two processes lock two files.
   EXPECT_TRUE(fs::is_regular_file(dir / lock_name));

   EXPECT_THROW(jx::directory_lock::try_lock(dir / "missing", lock_name), std::system_error);
}

TEST(directory_lock, a_holder_killed_outright_leaves_no_lock_behind) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   holder_process holder(dir);
   ASSERT_TRUE(holder.took_it);
   EXPECT_FALSE(jx::directory_lock::try_lock(dir, lock_name));
   EXPECT_TRUE(jx::directory_lock::held_by_another_process(dir, lock_name));
   holder.kill();
   EXPECT_FALSE(jx::directory_lock::held_by_another_process(dir, lock_name));
   EXPECT_TRUE(jx::directory_lock::try_lock(dir, lock_name));
}

TEST(directory_lock, asking_whether_another_process_holds_it_takes_and_creates_nothing) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   // No lock file: no one holds it, and none is made.
   EXPECT_FALSE(jx::directory_lock::held_by_another_process(dir, lock_name));
   EXPECT_FALSE(fs::exists(dir / lock_name));
   {
      // This process's own lock is not another's.
      const auto mine = jx::directory_lock::try_lock(dir, lock_name);
      ASSERT_TRUE(mine);
      EXPECT_FALSE(jx::directory_lock::held_by_another_process(dir, lock_name));
   }
   holder_process holder(dir);
   ASSERT_TRUE(holder.took_it);
   EXPECT_TRUE(jx::directory_lock::held_by_another_process(dir, lock_name));
   // Asking left the holder's lock as it was.
   EXPECT_TRUE(jx::directory_lock::held_by_another_process(dir, lock_name));
   EXPECT_FALSE(jx::directory_lock::try_lock(dir, lock_name));
}

TEST(directory_lock, only_a_whole_holder_is_told_as_holding_it_whole) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   EXPECT_FALSE(jx::directory_lock::held_whole_by_another_process(dir, lock_name));
   {
      const auto mine = jx::directory_lock::try_lock(dir, lock_name);
      ASSERT_TRUE(mine);
      EXPECT_FALSE(jx::directory_lock::held_whole_by_another_process(dir, lock_name));
   }
   {
      // A reader's shared lock: held by another process, but not whole.
      jx_test::holding_child reader;
      ASSERT_TRUE(reader.start([&](const auto& held) {
         const auto shared = jx::directory_lock::try_lock_shared(dir, lock_name);
         if (shared) held();
      }));
      EXPECT_TRUE(jx::directory_lock::held_by_another_process(dir, lock_name));
      EXPECT_FALSE(jx::directory_lock::held_whole_by_another_process(dir, lock_name));
   }
   holder_process holder(dir);
   ASSERT_TRUE(holder.took_it);
   EXPECT_TRUE(jx::directory_lock::held_whole_by_another_process(dir, lock_name));
   // Asking took nothing: the holder's lock is as it was.
   EXPECT_TRUE(jx::directory_lock::held_whole_by_another_process(dir, lock_name));
   EXPECT_FALSE(jx::directory_lock::try_lock(dir, lock_name));
   holder.kill();
   EXPECT_FALSE(jx::directory_lock::held_whole_by_another_process(dir, lock_name));
}

TEST(directory_lock, a_file_system_whose_write_locks_need_a_descriptor_open_for_writing) {
   // The rule written out by nfs_lock_call, which the local kernel applies as well: this holds
   // the lock to the rule, it does not test an NFS client.
   jx::temp_directory base;
   const fs::path dir = base.path();
   const lock_call_override nfs(&nfs_lock_call);
   std::optional<jx::directory_lock> lock;
   ASSERT_NO_THROW(lock = jx::directory_lock::try_lock(dir, lock_name));
   ASSERT_TRUE(lock);
   // It still keeps another process out.
   EXPECT_EQ(in_child([&] {
                const int fd = ::open((dir / lock_name).c_str(), O_RDWR);
                ::_exit(fd != -1 && nfs_lock_call(fd) == 0 ? 0 : 1);
             }),
             1);
}

TEST(directory_lock, a_shared_lock_on_a_descriptor_open_for_reading_is_refused_while_another_holds_the_write_lock) {
   // Under the kernel's rule and under NFS's, which the kernel applies too (see nfs_lock_call).
   const auto& rules = jx::test::local_and_nfs_rules;
   jx::temp_directory base;
   const fs::path file = base.path() / "temporary";
   std::ofstream(file) << "content";
   for (const auto& rule : rules) {
      for (const bool written : {false, true}) {
         SCOPED_TRACE(std::string(rule.name) + (written ? ", a writer holds it" : ", free"));
         const lock_call_override override(rule.call);
         const int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_NE(writer, -1);
         if (written) {
            ASSERT_EQ(jx::directory_lock::lock_open_file(writer), 0);
         }
         const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_NE(reader, -1);
         errno = 0;
         const int r = jx::directory_lock::lock_open_file_shared(reader);
         if (written) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
         } else {
            EXPECT_EQ(r, 0) << std::strerror(errno);
         }
         ::close(reader);
         ::close(writer);
      }
   }
}

TEST(directory_lock, a_lock_call_that_fails_is_an_error_naming_the_lock_file) {
   struct failure_case {
      int err;
      bool no_lock_support;
   };
   const std::vector<failure_case> cases = {
      {ENOLCK, true}, {EOPNOTSUPP, true}, {ENOSYS, true}, {EINVAL, true}, {EIO, false}, {EBADF, false},
   };
   jx::temp_directory base;
   const fs::path dir = base.path();
   for (const auto& c : cases) {
      const lock_call_override failing(&failing_lock_call);
      SCOPED_TRACE(std::strerror(c.err));
      failing_errno = c.err;
      try {
         jx::directory_lock::try_lock(dir, lock_name);
         ADD_FAILURE() << "no error";
      } catch (const std::system_error& e) {
         EXPECT_EQ(e.code().value(), c.err);
         EXPECT_EQ(jx::directory_lock::no_lock_support(e.code().value()), c.no_lock_support);
         EXPECT_NE(std::string(e.what()).find((dir / lock_name).generic_string()), std::string::npos) << e.what();
      }
   }
   // Nothing is left held: the real lock call takes it at once.
   EXPECT_TRUE(jx::directory_lock::try_lock(dir, lock_name));
}

TEST(directory_lock, lock_files_of_other_names_in_one_directory_are_other_locks) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   // Whether another process is kept out of the lock file `name` (asked as above).
   const auto kept_out = [&](const std::string& name) {
      return in_child([&] {
                const int fd = ::open((dir / name).c_str(), O_RDWR);
                ::_exit(fd != -1 && jx::directory_lock::kernel_lock_call(fd) == 0 ? 0 : 1);
             }) == 1;
   };
   const std::vector<std::string> names = {"a.lock", "b.lock", "c.lock"};
   std::vector<std::optional<jx::directory_lock>> locks;
   for (const auto& n : names) {
      locks.push_back(jx::directory_lock::try_lock(dir, n));
      ASSERT_TRUE(locks.back()) << n;
      EXPECT_TRUE(fs::is_regular_file(dir / n)) << n;
   }
   for (const auto& n : names) EXPECT_TRUE(kept_out(n)) << n;
   // Holding those, this process does not hold another name's lock: another process may.
   {
      holder_process holder(dir);
      ASSERT_TRUE(holder.took_it);
      EXPECT_TRUE(jx::directory_lock::held_by_another_process(dir, lock_name));
      EXPECT_FALSE(jx::directory_lock::held_by_another_process(dir, names[0]));
   }
   // Each is released on its own.
   for (size_t i = 0; i < names.size(); ++i) {
      locks[i].reset();
      for (size_t j = 0; j < names.size(); ++j)
         EXPECT_EQ(kept_out(names[j]), j > i) << "after releasing " << names[i] << ": " << names[j];
   }
}

TEST(directory_lock, a_lock_call_that_fails_leaves_only_a_lock_file_that_was_there) {
   // A lock file this call made is removed again where the file system locks nothing (no one
   // can hold it there); any other is kept: another process may hold it.
   struct leftover_case {
      const char* name;
      bool there_before;
      int err;
      bool there_after;
   };
   const leftover_case cases[] = {
      {"made, on a file system without locks", false, ENOLCK, false},
      {"made, without open-file-description locks", false, EINVAL, false},
      {"there before, on a file system without locks", true, ENOLCK, true},
      {"made, then another failure", false, EIO, true},
   };
   jx::temp_directory base;
   const fs::path dir = base.path();
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(dir / lock_name);
      if (c.there_before) std::ofstream(dir / lock_name) << "kept";
      const lock_call_override failing(&failing_lock_call);
      failing_errno = c.err;
      try {
         jx::directory_lock::try_lock(dir, lock_name);
         ADD_FAILURE() << "no error";
      } catch (const std::system_error& e) {
         EXPECT_EQ(e.code().value(), c.err);
      }
      EXPECT_EQ(fs::exists(dir / lock_name), c.there_after);
      if (c.there_before) {
         std::ifstream in(dir / lock_name);
         std::string text;
         in >> text;
         EXPECT_EQ(text, "kept");
      }
   }
}

/// The lock file a failed holder removes while this process opens it: removed once, just before
/// the first lock call, then the kernel's call.
fs::path removed_before_locking;
int lock_call_after_removal(int fd, short type) {
   if (!removed_before_locking.empty()) {
      ::unlink(removed_before_locking.c_str());
      removed_before_locking.clear();
   }
   return jx::directory_lock::kernel_lock_call(fd, type);
}

// A holder whose command failed removes the lock file it made (abandon) while it still holds it;
// another process that opened that file meanwhile locks a file no name leads to, which locks
// nothing: it takes the lock again, on the file at the name, so that no third process takes it
// beside it.
TEST(directory_lock, a_lock_on_a_file_removed_meanwhile_is_taken_again_on_the_file_at_its_name) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   std::ofstream(dir / lock_name) << "";
   removed_before_locking = dir / lock_name;
   const lock_call_override removing(&lock_call_after_removal);
   const auto held = jx::directory_lock::try_lock(dir, lock_name);
   ASSERT_TRUE(held);
   EXPECT_TRUE(removed_before_locking.empty()) << "the lock call did not run";
   ASSERT_TRUE(fs::exists(dir / lock_name));
   // Another open of the file at the name finds it locked (as another process's would).
   const int other = ::open((dir / lock_name).c_str(), O_RDWR | O_CLOEXEC);
   ASSERT_NE(other, -1);
   struct flock fl {};
   fl.l_type = F_WRLCK;
   fl.l_whence = SEEK_SET;
   ASSERT_EQ(::fcntl(other, F_OFD_GETLK, &fl), 0) << std::strerror(errno);
   ::close(other);
   EXPECT_EQ(fl.l_type, F_WRLCK);
}

// A lock file stays once made, by this process or not, when its last holder here lets it go: a
// removed one is how two runs come to lock two files of one folder.
TEST(directory_lock, a_lock_file_stays_when_its_last_holder_lets_it_go) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   for (const bool stood : {false, true}) {
      SCOPED_TRACE(stood ? "a lock file stood there" : "made by this process");
      fs::remove(dir / lock_name);
      if (stood) std::ofstream(dir / lock_name) << "there before";
      struct stat before {};
      if (stood) {
         ASSERT_EQ(::stat((dir / lock_name).c_str(), &before), 0);
      }
      {
         auto made = jx::directory_lock::try_lock(dir, lock_name);
         ASSERT_TRUE(made);
         auto again = jx::directory_lock::try_lock(dir, lock_name);
         ASSERT_TRUE(again);
      }
      struct stat after {};
      ASSERT_EQ(::stat((dir / lock_name).c_str(), &after), 0) << "the lock file went with its holders";
      if (stood) {
         EXPECT_EQ(after.st_ino, before.st_ino);
      }
      // And the next holder locks that same file.
      EXPECT_TRUE(jx::directory_lock::try_lock(dir, lock_name));
   }
}

TEST(directory_lock, a_lock_file_that_is_not_a_regular_file_is_refused) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   {
      std::ofstream target(dir / "target");
      target << "kept";
   }
   const struct {
      const char* name;
      std::function<void(const fs::path&)> make;
   } cases[] = {
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); }},
      {"a dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path sub = dir / "d";
      fs::remove_all(sub);
      fs::create_directory(sub);
      c.make(sub / lock_name);
      try {
         jx::directory_lock::try_lock(sub, lock_name);
         ADD_FAILURE() << "not refused";
      } catch (const std::runtime_error& e) {
         EXPECT_NE(std::string(e.what()).find((sub / lock_name).generic_string()), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(dir / "nowhere"));
   }
   std::ifstream in(dir / "target");
   std::string text;
   in >> text;
   EXPECT_EQ(text, "kept");
}

TEST(directory_lock, a_terminal_on_the_lock_files_name_never_becomes_the_controlling_terminal) {
   using namespace jx::test;
   jx::temp_directory base;
   const fs::path dir = base.path();
   const pseudo_terminal terminal;
   ASSERT_TRUE(terminal.ok()) << "no pseudo-terminal: " << std::strerror(errno);
   const struct {
      const char* name;
      std::function<bool()> call;
   } cases[] = {
      {"taking the lock", [&] {
          try {
             jx::directory_lock::try_lock(dir, lock_name);
          } catch (const std::runtime_error& e) {
             return std::string(e.what()) == "the lock file " + (dir / lock_name).generic_string() + " is not a regular file";
          }
          return false;
       }},
      {"asking whether another process holds it", [&] { return !jx::directory_lock::held_by_another_process(dir, lock_name); }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      { std::ofstream(dir / lock_name); }
      const auto outcome = call_as_session_leader(terminal.slave, dir / lock_name, terminal_placement::bind_mount, c.call);
      if (outcome == terminal_outcome::no_namespace) GTEST_SKIP() << "no private mount namespace can be made here";
      EXPECT_NE(outcome, terminal_outcome::taken) << "the terminal became the controlling terminal";
      EXPECT_EQ(outcome, terminal_outcome::kept_out);
   }
}

}  // namespace

namespace {

// Where no unnamed file can be made in the folder (a file system or kernel without O_TMPFILE,
// refused here by a filter), the lock file is made by its name: the lock is taken there all the
// same, and keeps out another process.
TEST(directory_lock, where_no_unnamed_file_can_be_made_the_lock_file_is_made_by_its_name) {
   jx::temp_directory dir;
   const jx_test::seccomp_filter no_unnamed_files(SYS_openat, 2, O_TMPFILE | O_RDWR | O_CLOEXEC,
                                                  SECCOMP_RET_ERRNO | EOPNOTSUPP);
   int ready[2];
   ASSERT_EQ(::pipe(ready), 0);
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::close(ready[0]);
      char said = 'f';  // the filter cannot be installed
      if (no_unnamed_files.install()) {
         // The filter refuses what it should: no unnamed file is made in the folder.
         const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
         said = probe == -1 && errno == EOPNOTSUPP ? 'n' : 'p';
         try {
            const auto held = said == 'n' ? jx::directory_lock::try_lock(dir.path(), lock_name) : std::nullopt;
            if (held) said = 'y';
            if (::write(ready[1], &said, 1) != 1) ::_exit(2);
            ::pause();
         } catch (...) {
            said = 'e';
         }
      }
      if (::write(ready[1], &said, 1) != 1) ::_exit(2);
      ::_exit(1);
   }
   ::close(ready[1]);
   char said = 0;
   const bool told = ::read(ready[0], &said, 1) == 1;
   ::close(ready[0]);
   bool kept_out = false;
   if (said == 'y') {
      // Made by its name, a regular file, and locked: another process cannot take it.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / lock_name)));
      holder_process other(dir.path());
      kept_out = !other.took_it;
   }
   ::kill(pid, SIGKILL);
   ::waitpid(pid, nullptr, 0);
   ASSERT_TRUE(told);
   if (said == 'f') GTEST_SKIP() << "this system has no seccomp filters";
   ASSERT_EQ(said, 'y') << "p: the filter refused no unnamed file, n: the lock was not taken, e: it failed";
   EXPECT_TRUE(kept_out) << "another process took the lock as well";
   // Its holder gone, another process takes it.
   holder_process after(dir.path());
   EXPECT_TRUE(after.took_it);
}

}  // namespace

namespace {

/// Whether another process, opening `file` afresh, may take a lock of `type` on it now.
bool another_process_may_lock(const fs::path& file, short type) {
   return in_child([&] {
             const int fd = ::open(file.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
             ::_exit(fd != -1 && jx::directory_lock::kernel_lock_call(fd, type) == 0 ? 0 : 3);
          }) == 0;
}

// A whole lock that its holder shares lets other readers in and keeps every writer out; it is not
// shared while a nested holder of this process keeps it whole, is taken whole again once no other
// process reads it, and its lock file stays when it is let go, read by another process or not.
TEST(directory_lock, a_whole_lock_shared_lets_readers_in_and_keeps_writers_out) {
   jx::temp_directory base;
   const fs::path dir = base.path();
   const fs::path file = dir / lock_name;
   for (const bool reader_there : {false, true}) {
      SCOPED_TRACE(reader_there ? "another process reads it as it is let go" : "no one else reads it");
      auto mine = jx::directory_lock::try_lock(dir, lock_name);
      ASSERT_TRUE(mine);
      {
         const auto nested = jx::directory_lock::try_lock(dir, lock_name);
         ASSERT_TRUE(nested);
         EXPECT_FALSE(mine->share()) << "shared while a nested holder keeps it whole";
         EXPECT_FALSE(mine->shared());
         EXPECT_FALSE(another_process_may_lock(file, F_RDLCK));
      }
      EXPECT_TRUE(mine->share());
      EXPECT_TRUE(mine->shared());
      EXPECT_TRUE(another_process_may_lock(file, F_RDLCK));
      EXPECT_FALSE(another_process_may_lock(file, F_WRLCK));
      {
         // Taken whole again here: refused while another process reads it, taken once it is gone.
         jx_test::holding_child reader;
         ASSERT_TRUE(reader.start([&](const auto& held) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd != -1 && jx::directory_lock::kernel_lock_call(fd, F_RDLCK) == 0) held();
         }));
         EXPECT_FALSE(jx::directory_lock::try_lock(dir, lock_name));
      }
      {
         const auto whole = jx::directory_lock::try_lock(dir, lock_name);
         ASSERT_TRUE(whole);
         EXPECT_FALSE(mine->shared());
         EXPECT_FALSE(another_process_may_lock(file, F_RDLCK));
      }
      EXPECT_TRUE(mine->share());
      jx_test::holding_child reader;
      if (reader_there) {
         ASSERT_TRUE(reader.start([&](const auto& held) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd != -1 && jx::directory_lock::kernel_lock_call(fd, F_RDLCK) == 0) held();
         }));
      }
      // Made by this process, and let go: it stays, whoever else reads it.
      mine.reset();
      EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
      reader.ended();
      fs::remove(file);
   }
}

// A hard-link copy of a folder (`cp -al`, `rsync --link-dest`) has its lock file under a second
// name: a run that holds one folder's lock, of any kind, never keeps a run of any kind out of
// the other, while it keeps out every other run of its own folder, and an earlier build's lock
// of the whole file keeps out both.
TEST(directory_lock, a_hard_link_copy_of_a_folder_is_locked_on_its_own) {
   jx::temp_directory base;
   const fs::path live = base.path() / "live", copy = base.path() / "copy";
   fs::create_directories(live);
   fs::create_directories(copy);
   { ASSERT_TRUE(jx::directory_lock::try_lock(live, lock_name)); }
   fs::create_hard_link(live / lock_name, copy / lock_name);
   using taker = std::optional<jx::directory_lock> (*)(const fs::path&, const std::string&);
   const struct {
      const char* name;
      taker take;
   } kinds[] = {
      {"a writer's", &jx::directory_lock::try_lock},
      {"a settling reader's", &jx::directory_lock::try_lock_to_read},
      {"a sharing reader's", &jx::directory_lock::try_lock_shared},
   };
   for (const auto& folders : {std::pair{live, copy}, std::pair{copy, live}})
      for (const auto& held : kinds) {
         // Named apart, not bound: a lambda may not capture a structured binding in C++20.
         const fs::path& held_in = folders.first;
         const fs::path& other = folders.second;
         SCOPED_TRACE(std::string(held.name) + " lock held in " + held_in.filename().string());
         jx_test::holding_child holder;
         ASSERT_TRUE(holder.start([&](const auto& took) {
            if (const auto lock = held.take(held_in, lock_name)) took();
         }));
         for (const auto& run : kinds) {
            SCOPED_TRACE(std::string(run.name) + " lock asked of " + other.filename().string());
            EXPECT_TRUE(run.take(other, lock_name));
         }
         EXPECT_FALSE(jx::directory_lock::look_for_holder(other, lock_name).held());
         EXPECT_EQ(jx::directory_lock::look_at_whole_holder(other, lock_name), jx::directory_lock::whole_holder::none);
         // Its own folder stays held, and told as it is.
         EXPECT_FALSE(jx::directory_lock::try_lock(held_in, lock_name));
         EXPECT_TRUE(jx::directory_lock::look_for_holder(held_in, lock_name).held());
         if (held.take == &jx::directory_lock::try_lock_to_read) {
            EXPECT_EQ(jx::directory_lock::look_at_whole_holder(held_in, lock_name),
                      jx::directory_lock::whole_holder::settling_reader);
         }
      }
   jx_test::holding_child earlier_build;
   ASSERT_TRUE(earlier_build.start([&](const auto& took) {
      const int fd = ::open((live / lock_name).c_str(), O_RDWR | O_CLOEXEC);
      if (fd != -1 && jx::directory_lock::kernel_lock_call(fd, F_WRLCK) == 0) took();
   }));
   for (const auto& dir : {live, copy}) {
      EXPECT_FALSE(jx::directory_lock::try_lock(dir, lock_name)) << dir;
      EXPECT_FALSE(jx::directory_lock::try_lock_shared(dir, lock_name)) << dir;
      EXPECT_EQ(jx::directory_lock::look_at_whole_holder(dir, lock_name), jx::directory_lock::whole_holder::other);
   }
}

}  // namespace
