// Atomic replacement of files.

#include <jx/filesystem.hpp>
#include <jx/io/directory_lock.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/leftover_file.hpp>
#include <jx/io/leftover_test_hooks.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/raw.hpp>

#include "child_answer.hpp"
#include "failing_calls.hpp"
#include "lock_call_fakes.hpp"
#include "unprivileged_checker.hpp"
#include "byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

class durable_file_test : public ::testing::Test {
 protected:
   jx::temp_directory dir;

   static std::string read_all(const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
   }
   size_t entries() const {
      size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
      return n;
   }
   static struct stat stat_of(const std::filesystem::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0);
      return st;
   }
};

}  // namespace

TEST_F(durable_file_test, creates_and_replaces_regular_files_by_rename) {
   const auto p = dir.path() / "out.json";
   jx::write_file_durably(p, "first");
   EXPECT_TRUE(jx_test::same_bytes(read_all(p), "first"));
   ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
   const auto before = stat_of(p);

   jx::write_file_durably(p, "second, longer");
   EXPECT_TRUE(jx_test::same_bytes(read_all(p), "second, longer"));
   const auto after = stat_of(p);
   EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the old one's place
   EXPECT_EQ(after.st_mode & 07777, 0640u);  // and kept its mode
   EXPECT_EQ(entries(), 1u);                 // no temporary file is left behind
}

TEST_F(durable_file_test, explicit_mode_for_secret_files) {
   const auto p = dir.path() / "key";
   jx::write_file_durably(p, "secret", jx::durable_file_options{0600});
   EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
}

TEST_F(durable_file_test, symbolic_links_are_resolved) {
   const auto real = dir.path() / "real";
   const auto link = dir.path() / "link";
   jx::write_file_durably(real, "old");
   std::filesystem::create_symlink(real, link);
   jx::write_file_durably(link, "new");
   EXPECT_TRUE(std::filesystem::is_symlink(link));
   EXPECT_TRUE(jx_test::same_bytes(read_all(real), "new"));
   EXPECT_EQ(entries(), 2u);
}

TEST_F(durable_file_test, without_following_links_a_link_is_refused_and_files_are_written_where_named) {
   jx::durable_file_options no_follow;
   no_follow.follow_links = false;
   const auto real = dir.path() / "real";
   const auto link = dir.path() / "link";
   jx::write_file_durably(real, "old");
   std::filesystem::create_symlink(real, link);
   try {
      jx::write_file_durably(link, "secret", no_follow);
      FAIL() << "a link was followed";
   } catch (const std::ios_base::failure& e) {
      EXPECT_NE(std::string(e.what()).find("is a symbolic link"), std::string::npos) << e.what();
   }
   EXPECT_TRUE(std::filesystem::is_symlink(link));
   EXPECT_TRUE(jx_test::same_bytes(read_all(real), "old"));

   // A dangling link is refused as well, and nothing is created where it points.
   const auto dangling = dir.path() / "dangling";
   std::filesystem::create_symlink(dir.path() / "nowhere", dangling);
   EXPECT_THROW(jx::write_file_durably(dangling, "secret", no_follow), std::ios_base::failure);
   EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));

   // Plain files, new or existing, are written as usual; a linked directory is fine.
   const auto sub = dir.path() / "sub";
   std::filesystem::create_directory(sub);
   std::filesystem::create_directory_symlink(sub, dir.path() / "via");
   jx::write_file_durably(dir.path() / "via" / "key", "one", no_follow);
   jx::write_file_durably(real, "two", no_follow);
   EXPECT_TRUE(jx_test::same_bytes(read_all(sub / "key"), "one"));
   EXPECT_TRUE(jx_test::same_bytes(read_all(real), "two"));
   EXPECT_EQ(entries(), 5u);  // real, link, dangling, sub, via: no temporary file left
}

// A look at the file being replaced that fails, at any of the writer's looks, is no answer:
// the write stops with the reason, or the replacement keeps the old file's mode. A secret's
// replacement that took the default mode would be readable by others.
TEST_F(durable_file_test, a_failed_look_at_the_replaced_file_never_gives_its_replacement_another_mode) {
   const auto p = dir.path() / "key";
   bool some_refused = false;
   for (const bool follow : {true, false}) {
      // The first `skip` looks at the target run and the next one fails: every look in turn,
      // and one past the last, which lets the write through.
      for (int skip = 0; skip < 8; ++skip) {
         SCOPED_TRACE(std::string(follow ? "links followed" : "links refused") + ", looks before the failed one: " +
                      std::to_string(skip));
         jx::write_file_durably(p, "old", jx::durable_file_options{0600});
         const std::string said = jx_test::answer_in_child([&]() -> std::string {
            // A umask that leaves others' read bit: a default mode would show.
            ::umask(022);
            if (!jx_test::fail_calls(jx_test::call_kind::look, p.string(), EIO, 1, skip)) return "skipped";
            try {
               jx::durable_file_options o;
               o.follow_links = follow;
               jx::write_file_durably(p, "new", o);
               return "written";
            } catch (const std::exception& e) {
               return std::string("refused: ") + e.what();
            }
         });
         if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
         if (said != "written") {
            some_refused = true;
            EXPECT_NE(said.find("Input/output error"), std::string::npos) << said;
         }
         EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u) << said;
         const std::string now = read_all(p);
         EXPECT_TRUE(now == "old" || now == "new") << now;
         if (said == "written") {
            EXPECT_EQ(now, "new");
         }
      }
   }
   EXPECT_TRUE(some_refused) << "no look at the target was failed";
}

TEST_F(durable_file_test, an_abandoned_write_leaves_the_target_untouched) {
   const auto p = dir.path() / "index";
   jx::write_file_durably(p, "complete old content");
   {
      jx::durable_file_writer w(p);
      w.write("half of the new");
      EXPECT_TRUE(w.replaces());
      EXPECT_EQ(entries(), 2u);  // the temporary file beside it
      EXPECT_TRUE(jx_test::same_bytes(read_all(p), "complete old content"));
   }
   EXPECT_TRUE(jx_test::same_bytes(read_all(p), "complete old content"));
   EXPECT_EQ(entries(), 1u);
}

TEST_F(durable_file_test, writer_is_a_packed_stream) {
   const auto p = dir.path() / "packed";
   {
      jx::durable_file_writer w(p);
      jx::raw::pack(w, std::string(100000, 'z'));
      jx::raw::pack(w, uint32_t(7));
      w.commit();
      EXPECT_THROW(w.write("x"), std::ios_base::failure);
      EXPECT_THROW(w.commit(), std::ios_base::failure);
   }
   const auto content = read_all(p);
   jx::datastream<const char*> ds(content.data(), content.size());
   std::string s;
   uint32_t v = 0;
   jx::raw::unpack(ds, s);
   jx::raw::unpack(ds, v);
   EXPECT_EQ(s, std::string(100000, 'z'));
   EXPECT_EQ(v, 7u);
   EXPECT_EQ(ds.remaining(), 0u);
}

TEST_F(durable_file_test, failures_throw_and_create_nothing) {
   EXPECT_THROW(jx::write_file_durably(dir.path() / "no-such-dir" / "file", "x"), std::ios_base::failure);
   EXPECT_EQ(entries(), 0u);
   EXPECT_THROW(jx::write_file_durably("", "x"), std::ios_base::failure);
   if (std::filesystem::exists("/dev/full")) {
      // A device is written in place; a device that refuses the data is a failure.
      EXPECT_THROW(jx::write_file_durably("/dev/full", "x"), std::ios_base::failure);
   }
}

TEST_F(durable_file_test, abandoned_temporaries_are_removed_and_a_running_writers_is_kept) {
   // Under the kernel's rule and under NFS's (a write lock needs a descriptor open for writing),
   // which a local file system applies as well: the rows hold the rule, they do not test NFS.
   const auto& rules = jx::test::local_and_nfs_rules;
   const auto target = dir.path() / "out.json";
   jx::write_file_durably(target, "complete old content");
   for (const auto& rule : rules) {
      SCOPED_TRACE(rule.name);
      const jx::test::lock_call_override override(rule.call);
      const auto abandoned = dir.path() / ".out.json.tmp-abcd1234";  // left by a writer killed outright
      std::ofstream(abandoned) << "half";
      jx::durable_file_writer running(target);
      ASSERT_FALSE(running.temporary().empty());
      // Another process cannot take the running writer's lock under this rule.
      const pid_t pid = ::fork();
      if (pid == 0) {
         const int fd = ::open(running.temporary().c_str(), O_RDWR | O_CLOEXEC);
         ::_exit(fd != -1 && rule.call(fd, F_WRLCK) == 0 ? 0 : 1);
      }
      int ws = 0;
      ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << "another process took the running writer's lock";

      EXPECT_EQ(jx::remove_abandoned_temporaries(target), 1u);
      EXPECT_FALSE(std::filesystem::exists(abandoned));
      EXPECT_TRUE(std::filesystem::exists(running.temporary()));
      running.write("new content");
      running.commit();
      EXPECT_TRUE(jx_test::same_bytes(read_all(target), "new content"));
      EXPECT_EQ(entries(), 1u);
   }
}

TEST_F(durable_file_test, a_temporary_of_any_mode_is_removed_when_abandoned_and_kept_while_its_writer_runs) {
   // A writer that keeps the target's mode may have made its temporary read-only, write-only
   // or inaccessible. The check
   // runs as a user whose modes hold (see unprivileged_checker.hpp), under the kernel's rule
   // and under NFS's (a read lock needs a descriptor open for reading, as on a local file
   // system too: the rows hold the rule, they do not test NFS).
   const auto& rules = jx::test::local_and_nfs_rules;
   const struct {
      const char* name;
      mode_t mode;
      bool writer_runs;
      bool removed;
   } cases[] = {
      {"abandoned, read-only", 0444, false, true},
      {"abandoned, readable by its owner only", 0400, false, true},
      {"abandoned, writable", 0644, false, true},
      {"abandoned, write-only", 0200, false, true},
      // Neither open is allowed, so no lock can be taken on it: left (root would judge it).
      {"abandoned, no permissions", 0000, false, false},
      {"its writer runs, read-only", 0444, true, false},
      {"its writer runs, readable by its owner only", 0400, true, false},
      {"its writer runs, writable", 0644, true, false},
      {"its writer runs, write-only", 0200, true, false},
      {"its writer runs, no permissions", 0000, true, false},
   };
   for (const auto& rule : rules) {
      for (const auto& c : cases) {
         SCOPED_TRACE(std::string(rule.name) + ", " + c.name);
         const jx::test::lock_call_override override(rule.call);
         jx::test::checker_folder folder;
         if (!folder.unreachable.empty()) GTEST_SKIP() << folder.unreachable;
         ASSERT_FALSE(folder.dir.empty());
         const auto target = folder.dir / "out.json";
         jx::write_file_durably(target, "complete old content");
         std::optional<jx::durable_file_writer> running;
         std::filesystem::path temporary = folder.dir / ".out.json.tmp-abcd1234";
         if (c.writer_runs) {
            running.emplace(target);  // holds the lock of its temporary in this process
            temporary = running->temporary();
         } else {
            std::ofstream(temporary) << "half";  // left by a writer killed outright
         }
         ASSERT_TRUE(jx::test::give_to_checker(temporary));
         ASSERT_EQ(::chmod(temporary.c_str(), c.mode), 0);

         const int removed = jx::test::as_checker([&] { return static_cast<int>(jx::remove_abandoned_temporaries(target)); });
         EXPECT_EQ(removed, c.removed ? 1 : 0);
         EXPECT_EQ(std::filesystem::exists(temporary), !c.removed);
         if (running) {
            running->write("new content");
            running->commit();
            // The new file keeps its temporary's mode, which may deny its owner reading (root reads
            // whatever the mode): the owner gives itself that right to read it back.
            if (::geteuid() != 0) {
               ASSERT_EQ(::chmod(target.c_str(), c.mode | S_IRUSR), 0);
            }
            EXPECT_TRUE(jx_test::same_bytes(read_all(target), "new content"));
         }
      }
   }
}

namespace gaps {

using jx::test_hooks::writer_step;

/// The step at which the writer under test is held, and the output that both write.
writer_step held_at;
std::filesystem::path target;
/// What the second writer's check removed (-1: it did not run or failed).
int removed_by_second = -1;

/// Holds the writer at `held_at` while a second writer of the same target, in another
/// process, removes the abandoned temporaries and writes its own content.
void second_writer_at(writer_step step, const std::filesystem::path&) {
   if (step != held_at || removed_by_second != -1) return;
   const pid_t pid = ::fork();
   if (pid == 0) {
      jx::test_hooks::durable_writer_at = nullptr;
      const size_t removed = jx::remove_abandoned_temporaries(target);
      try {
         jx::write_file_durably(target, "the second writer's content");
      } catch (...) {
         ::_exit(100);
      }
      ::_exit(static_cast<int>(removed));
   }
   int ws = 0;
   if (::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) removed_by_second = WEXITSTATUS(ws);
}

/// Content larger than the writer's buffer, so it is written in several pieces.
std::string whole_content() {
   std::string s;
   for (int i = 0; s.size() < (1u << 17); ++i) s += "line " + std::to_string(i) + "\n";
   return s;
}

struct hook_scope {
   hook_scope() { jx::test_hooks::durable_writer_at = &second_writer_at; }
   ~hook_scope() { jx::test_hooks::durable_writer_at = nullptr; }
};

}  // namespace gaps

TEST_F(durable_file_test, a_second_writers_check_in_each_gap_of_the_first_leaves_its_temporary) {
   const struct {
      const char* name;
      jx::test_hooks::writer_step step;
      int removed;  ///< by the second writer's check
   } cases[] = {
      // Not locked yet: the check may take it for abandoned; the writer then makes another.
      {"created, not yet locked", jx::test_hooks::writer_step::created, 1},
      {"locked", jx::test_hooks::writer_step::locked, 0},
      {"synced, before the rename", jx::test_hooks::writer_step::before_rename, 0},
   };
   const std::string content = gaps::whole_content();
   for (const auto& rule : jx::test::local_and_nfs_rules) {
      for (const auto& c : cases) {
         SCOPED_TRACE(std::string(rule.name) + ", " + c.name);
         const jx::test::lock_call_override override(rule.call);
         gaps::target = dir.path() / "out.json";
         jx::write_file_durably(gaps::target, "complete old content");
         gaps::held_at = c.step;
         gaps::removed_by_second = -1;
         {
            const gaps::hook_scope hooked;
            jx::durable_file_writer first(gaps::target);
            first.write(content);
            EXPECT_NO_THROW(first.commit());
         }
         EXPECT_EQ(gaps::removed_by_second, c.removed) << "the second writer failed or did not run";
         EXPECT_TRUE(read_all(gaps::target) == content) << "the target does not hold the first writer's whole content";
         EXPECT_EQ(entries(), 1u);
      }
   }
}

namespace held_check {

/// The writer's process, a pipe on which the check says that it holds its lock on the
/// writer's new file, and one whose closing lets the check go on.
pid_t writer = -1;
int holding[2] = {-1, -1};
int release[2] = {-1, -1};
pid_t check = -1;

/// In the writer's process, held just after it made its temporary: another process's check
/// judges the file and holds its lock on it.
void check_holds_its_lock(jx::test_hooks::writer_step step, const std::filesystem::path& temporary) {
   if (step != jx::test_hooks::writer_step::created || check != -1) return;
   check = ::fork();
   if (check == 0) {
      jx::test_hooks::durable_writer_at = nullptr;
      ::close(release[1]);  // the writer's end: its closing lets this go on
      jx::leftover_file judged = jx::leftover_file::judge(temporary);
      char c = judged.abandoned() ? 'a' : 'n';
      if (::write(holding[1], &c, 1) != 1) ::_exit(2);
      while (::read(release[0], &c, 1) == -1 && errno == EINTR) {}
      ::_exit(judged.remove() ? 0 : 1);
   }
   char c = 0;
   if (::read(holding[0], &c, 1) != 1 || c != 'a') check = -2;
}

/// The writer's descriptor of the file the check holds.
int writer_fd = -1;

/// The writer's lock call: meets the check's lock, then lets the check remove the file.
int lock_met_by_the_check(int fd, short type) {
   const int r = jx::directory_lock::kernel_lock_call(fd, type);
   const int err = errno;
   if (::getpid() == writer && release[1] != -1) {
      writer_fd = fd;
      ::close(release[1]);
      release[1] = -1;
   }
   errno = err;
   return r;
}

/// Whether the writer held the write lock on its file when it said it was locked: asked through
/// another open of the same file (the name may be gone), whose lock test meets every other
/// open's lock. -1: not asked.
int writer_held_its_lock = -1;

/// The write lock held on the file open as `fd` by another open of it, if any.
bool write_locked_by_another_open(int fd) {
   const int other = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
   if (other == -1) return false;
   struct flock fl {};
   fl.l_type = F_RDLCK;
   fl.l_whence = SEEK_SET;
   const bool locked = ::fcntl(other, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
   ::close(other);
   return locked;
}

/// Once the writer has its lock, the check has ended.
int check_status = -1;
void wait_for_the_check(jx::test_hooks::writer_step step, const std::filesystem::path& temporary) {
   check_holds_its_lock(step, temporary);
   if (step != jx::test_hooks::writer_step::locked || check <= 0 || check_status != -1) return;
   // Asked before the check is waited for: a writer that went on without its lock must not be
   // rescued by the check having removed the file meanwhile. A read lock of the check does
   // not count: only a write lock, the writer's, answers F_WRLCK.
   writer_held_its_lock = writer_fd != -1 && write_locked_by_another_open(writer_fd) ? 1 : 0;
   int ws = 0;
   if (::waitpid(check, &ws, 0) == check && WIFEXITED(ws)) check_status = WEXITSTATUS(ws);
}

}  // namespace held_check

TEST_F(durable_file_test, a_check_that_holds_its_lock_when_the_writer_locks_makes_the_writer_wait_and_start_again) {
   // The check found the new file before its writer locked it, so the writer's lock is refused
   // while the check holds its own; the check then removes the file. The writer must neither go
   // on unlocked nor write into the removed file.
   const auto target = dir.path() / "out.json";
   const std::string content = gaps::whole_content();
   ASSERT_EQ(::pipe(held_check::holding), 0);
   ASSERT_EQ(::pipe(held_check::release), 0);
   held_check::writer = ::getpid();
   {
      const jx::test::lock_call_override override(&held_check::lock_met_by_the_check);
      jx::test_hooks::durable_writer_at = &held_check::wait_for_the_check;
      try {
         jx::durable_file_writer w(target);
         w.write(content);
         w.commit();
      } catch (const std::exception& e) {
         ADD_FAILURE() << e.what();
      }
      jx::test_hooks::durable_writer_at = nullptr;
   }
   if (held_check::release[1] != -1) ::close(held_check::release[1]);
   if (held_check::check > 0 && held_check::check_status == -1) ::waitpid(held_check::check, nullptr, 0);
   for (const int fd : {held_check::holding[0], held_check::holding[1], held_check::release[0]}) ::close(fd);
   EXPECT_GT(held_check::check, 0) << "the check did not find the new file abandoned";
   EXPECT_EQ(held_check::check_status, 0) << "the check did not remove the file it judged";
   EXPECT_EQ(held_check::writer_held_its_lock, 1) << "the writer went on without the lock on its file";
   EXPECT_TRUE(read_all(target) == content) << "the target does not hold the writer's whole content";
   EXPECT_EQ(entries(), 1u);
}

namespace swap {

/// Replaces the file about to be opened by a pipe.
void pipe_moved_in(const std::filesystem::path& p) {
   jx::test_hooks::before_leftover_open = nullptr;
   ::unlink(p.c_str());
   ::mkfifo(p.c_str(), 0644);
}

}  // namespace swap

TEST_F(durable_file_test, a_pipe_moved_in_between_the_look_and_the_open_of_a_leftover_is_left) {
   const auto target = dir.path() / "out.json";
   jx::write_file_durably(target, "complete old content");
   const auto leftover = dir.path() / ".out.json.tmp-abcd1234";
   std::ofstream(leftover) << "half";
   jx::test_hooks::before_leftover_open = &swap::pipe_moved_in;
   const size_t removed = jx::remove_abandoned_temporaries(target);
   jx::test_hooks::before_leftover_open = nullptr;
   EXPECT_EQ(removed, 0u);
   struct stat st {};
   ASSERT_EQ(::lstat(leftover.c_str(), &st), 0) << "the pipe was removed";
   EXPECT_TRUE(S_ISFIFO(st.st_mode));
   EXPECT_TRUE(jx_test::same_bytes(read_all(target), "complete old content"));
}

namespace swap {

/// The folder and a link to another folder, exchanged at the open of the leftover.
std::filesystem::path folder, planted;
bool exchanged = false;
void folder_swapped_for_a_link(const std::filesystem::path&) {
   jx::test_hooks::before_leftover_open = nullptr;
   exchanged = ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace swap

// The folder of the target swapped for a link to another folder, where a leftover of the same
// name stands, between the listing and the judgement of its leftovers: the other folder's file
// stays, and the leftover of the folder that was listed is the one removed.
TEST_F(durable_file_test, a_folder_swapped_for_a_link_while_its_leftovers_are_judged_leads_no_removal_elsewhere) {
   const auto node = dir.path() / "node";
   const auto other = dir.path() / "other";
   std::filesystem::create_directory(node);
   std::filesystem::create_directory(other);
   const auto target = node / "out.json";
   jx::write_file_durably(target, "complete old content");
   const std::string leftover = ".out.json.tmp-abcd1234";
   std::ofstream(node / leftover) << "half";
   std::ofstream(other / leftover) << "another's";
   swap::folder = node;
   swap::planted = dir.path() / "planted";
   swap::exchanged = false;
   std::filesystem::create_directory_symlink(other, swap::planted);
   jx::test_hooks::before_leftover_open = &swap::folder_swapped_for_a_link;
   const size_t removed = jx::remove_abandoned_temporaries(target);
   jx::test_hooks::before_leftover_open = nullptr;
   ASSERT_TRUE(swap::exchanged) << std::strerror(errno);
   ASSERT_EQ(::renameat2(AT_FDCWD, node.c_str(), AT_FDCWD, swap::planted.c_str(), RENAME_EXCHANGE), 0);
   EXPECT_EQ(removed, 1u);
   EXPECT_TRUE(jx_test::same_bytes(read_all(other / leftover), "another's"));
   EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(node / leftover)));
   EXPECT_TRUE(jx_test::same_bytes(read_all(target), "complete old content"));
}

namespace relinked {

std::filesystem::path other;

/// Just before the rename: the writer's name now stands for a hard link to another file.
void link_to_another_file(jx::test_hooks::writer_step step, const std::filesystem::path& temporary) {
   if (step != jx::test_hooks::writer_step::before_rename) return;
   jx::test_hooks::durable_writer_at = nullptr;
   ::unlink(temporary.c_str());
   if (::link(other.c_str(), temporary.c_str()) != 0) ADD_FAILURE() << "no hard link made";
}

}  // namespace relinked

TEST_F(durable_file_test, a_temporary_name_that_stands_for_another_file_at_the_rename_is_refused) {
   const auto target = dir.path() / "out.json";
   jx::write_file_durably(target, "complete old content");
   relinked::other = dir.path() / "other";
   jx::write_file_durably(relinked::other, "another file");
   jx::test_hooks::durable_writer_at = &relinked::link_to_another_file;
   try {
      jx::write_file_durably(target, "new content");
      ADD_FAILURE() << "the swapped name was put in place";
   } catch (const jx::output_failure& e) {
      EXPECT_FALSE(e.in_place());
      EXPECT_NE(std::string(e.what()).find("replaced by another file"), std::string::npos) << e.what();
   }
   jx::test_hooks::durable_writer_at = nullptr;
   EXPECT_TRUE(jx_test::same_bytes(read_all(target), "complete old content"));
   EXPECT_TRUE(jx_test::same_bytes(read_all(relinked::other), "another file"));
   EXPECT_FALSE(std::filesystem::equivalent(target, relinked::other));
}

namespace swapped_folder {

/// The folder the writer writes in, and the other folder that its user swaps it for a link to.
std::filesystem::path folder, elsewhere, swap;
jx::test_hooks::writer_step at_step;

void at(jx::test_hooks::writer_step step, const std::filesystem::path&) {
   if (step != at_step) return;
   jx::test_hooks::durable_writer_at = nullptr;
   // As a folder's user may without privilege: its folder and a link to another folder change
   // places in one step.
   std::filesystem::create_directory_symlink(elsewhere, swap);
   if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
      ADD_FAILURE() << "the folder was not swapped: " << std::strerror(errno);
}

}  // namespace swapped_folder

// The writer opens the target's folder once and makes, renames and removes its files through it:
// a folder swapped for a link to another folder at any step after that gets the new file where
// the writer began, and nothing lands in, or is removed from, the other folder. A writer given a
// folder the caller opened works in that one, swapped even before the writer was made, and
// leaves the caller's descriptor open.
TEST_F(durable_file_test, a_folder_swapped_for_a_link_while_written_in_keeps_the_new_file_and_the_other_folder_gets_nothing) {
   using step = jx::test_hooks::writer_step;
   struct case_t {
      std::optional<step> swapped_at;  ///< none: swapped once the caller opened the folder
      bool through_descriptor;
   };
   std::vector<case_t> cases;
   for (const bool through_descriptor : {false, true})
      for (const step s : {step::created, step::locked, step::ready, step::before_rename, step::before_rename_call})
         cases.push_back({s, through_descriptor});
   cases.push_back({std::nullopt, true});
   for (const auto& c : cases) {
      for (const bool replacing : {true, false}) {
         SCOPED_TRACE(::testing::Message() << "swapped at step "
                                           << (c.swapped_at ? std::to_string(static_cast<int>(*c.swapped_at))
                                                            : std::string("before the writer"))
                                           << (c.through_descriptor ? ", through the folder's descriptor" : ", by path")
                                           << (replacing ? ", replacing a file" : ", a new file"));
         std::filesystem::remove_all(dir.path() / "node");
         std::filesystem::remove_all(dir.path() / "other");
         std::filesystem::remove_all(dir.path() / "swapped");
         swapped_folder::folder = dir.path() / "node";
         swapped_folder::elsewhere = dir.path() / "other";
         swapped_folder::swap = dir.path() / "swapped";
         std::filesystem::create_directory(swapped_folder::folder);
         std::filesystem::create_directory(swapped_folder::elsewhere);
         if (replacing) jx::write_file_durably(swapped_folder::folder / "blocks.index", "old");
         const int folder_fd = ::open(swapped_folder::folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_NE(folder_fd, -1);
         if (c.swapped_at) {
            swapped_folder::at_step = *c.swapped_at;
            jx::test_hooks::durable_writer_at = &swapped_folder::at;
         } else {
            swapped_folder::at_step = step::created;
            swapped_folder::at(step::created, {});
         }
         try {
            if (c.through_descriptor)
               jx::write_file_durably_at(folder_fd, "blocks.index", swapped_folder::folder / "blocks.index", "new");
            else
               jx::write_file_durably(swapped_folder::folder / "blocks.index", "new");
         } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
         }
         jx::test_hooks::durable_writer_at = nullptr;
         EXPECT_NE(::fcntl(folder_fd, F_GETFD), -1) << "the caller's descriptor was closed";
         ::close(folder_fd);
         // The folder the writer opened now stands at the swapped name.
         EXPECT_TRUE(jx_test::same_bytes(read_all(swapped_folder::swap / "blocks.index"), "new"));
         size_t in_other = 0;
         for (const auto& e : std::filesystem::directory_iterator(swapped_folder::elsewhere)) {
            ADD_FAILURE() << e.path() << " was made in the other folder";
            ++in_other;
         }
         EXPECT_EQ(in_other, 0u);
         size_t beside = 0;
         for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(swapped_folder::swap)) ++beside;
         EXPECT_EQ(beside, 1u) << "a temporary file was left beside the new one";
      }
   }
}

// A writer given a folder's descriptor follows no link and writes nothing in place: what stands
// at the name and may not be replaced is refused, named by the path shown, and left as it was.
TEST_F(durable_file_test, a_writer_in_an_open_folder_refuses_a_link_a_pipe_or_an_existing_file_it_may_not_replace) {
   const auto folder = dir.path() / "node";
   const auto shown = folder / "blocks.journal";
   const struct {
      const char* name;
      std::function<void()> put;
      bool replace_existing;
      const char* said;
   } cases[] = {
       {"a link to another file",
        [&] {
           jx::write_file_durably(dir.path() / "elsewhere", "another's");
           std::filesystem::create_symlink(dir.path() / "elsewhere", shown);
        },
        true, " is a symbolic link"},
       {"a pipe", [&] { ASSERT_EQ(::mkfifo(shown.c_str(), 0644), 0); }, true, ", which is not a regular file"},
       {"a file, where none may be replaced", [&] { jx::write_file_durably(shown, "kept"); }, false,
        "refusing to replace the existing"},
       {"a name with a slash", [] {}, true, "is no name in a folder"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(folder);
      std::filesystem::remove_all(dir.path() / "elsewhere");
      std::filesystem::create_directory(folder);
      c.put();
      const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_NE(folder_fd, -1);
      std::error_code ec;
      const auto before = std::filesystem::symlink_status(shown, ec).type();
      jx::durable_file_options options;
      options.follow_links = false;
      options.replace_existing = c.replace_existing;
      const std::string name = std::string(c.name) == "a name with a slash" ? "sub/blocks.journal" : "blocks.journal";
      try {
         jx::write_file_durably_at(folder_fd, name, shown, "new", options);
         ADD_FAILURE() << "written";
      } catch (const std::ios_base::failure& e) {
         EXPECT_NE(std::string(e.what()).find(shown.generic_string()), std::string::npos) << e.what();
         EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
      }
      ::close(folder_fd);
      EXPECT_EQ(std::filesystem::symlink_status(shown, ec).type(), before);
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
      EXPECT_EQ(entries, before == std::filesystem::file_type::not_found ? 0u : 1u) << "a temporary file was left";
      if (std::filesystem::exists(dir.path() / "elsewhere")) {
         EXPECT_TRUE(jx_test::same_bytes(read_all(dir.path() / "elsewhere"), "another's"));
      }
      if (!c.replace_existing) {
         EXPECT_TRUE(jx_test::same_bytes(read_all(shown), "kept"));
      }
   }
}

namespace renamed_over {

/// What another process renames over the writer's temporary file once its name was checked.
enum class kind { regular_file, pipe };
kind moved_in;
std::filesystem::path staging;

void at(jx::test_hooks::writer_step step, const std::filesystem::path& temporary) {
   if (step != jx::test_hooks::writer_step::before_rename_call) return;
   jx::test_hooks::durable_writer_at = nullptr;
   if (moved_in == kind::regular_file) {
      std::ofstream(staging, std::ios::binary) << "another process's file";
   } else if (::mkfifo(staging.c_str(), 0644) != 0) {
      ADD_FAILURE() << "no pipe made";
   }
   if (::rename(staging.c_str(), temporary.c_str()) != 0) ADD_FAILURE() << "not renamed over the temporary file";
}

}  // namespace renamed_over

// Between the writer's look at its temporary's name and its rename, another process renames a
// file of its own over that name: the rename then puts that file in place. The writer finds
// that what stands at the target is not its own file, says so, and removes nothing: the file
// in place is not its to remove.
TEST_F(durable_file_test, a_file_renamed_over_the_temporary_after_its_check_is_told_and_left) {
   const struct {
      const char* name;
      renamed_over::kind moved_in;
      bool replace_existing;
   } cases[] = {
      {"a regular file, over an old target", renamed_over::kind::regular_file, true},
      {"a pipe, over an old target", renamed_over::kind::pipe, true},
      {"a regular file, where nothing stood", renamed_over::kind::regular_file, false},
      {"a pipe, where nothing stood", renamed_over::kind::pipe, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto target = dir.path() / "out.json";
      std::filesystem::remove(target);
      if (c.replace_existing) jx::write_file_durably(target, "complete old content");
      renamed_over::moved_in = c.moved_in;
      renamed_over::staging = dir.path() / "staging";
      jx::durable_file_options options;
      options.replace_existing = c.replace_existing;
      jx::test_hooks::durable_writer_at = &renamed_over::at;
      std::string said = "committed";
      bool in_place = true;
      try {
         jx::write_file_durably(target, "new content", options);
      } catch (const jx::output_failure& e) {
         said = e.what();
         in_place = e.in_place();
      }
      jx::test_hooks::durable_writer_at = nullptr;
      EXPECT_NE(said.find("what now stands at " + target.generic_string() + " is not the file this writer made"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("the new content is not in place"), std::string::npos) << said;
      EXPECT_FALSE(in_place);
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0) << "the other process's file was removed";
      if (c.moved_in == renamed_over::kind::pipe) {
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
      } else {
         EXPECT_TRUE(jx_test::same_bytes(read_all(target), "another process's file"));
      }
      EXPECT_EQ(entries(), 1u);  // that file alone: no temporary left, nothing else made
   }
}

TEST(durable_file, files_in_a_tmpfs_under_dev_are_ordinary_files) {
   const std::filesystem::path shm = "/dev/shm";
   if (!std::filesystem::is_directory(shm) || ::access(shm.c_str(), W_OK) != 0)
      GTEST_SKIP() << "no writable /dev/shm here";
   const auto target = shm / ("durable-file-test-" + std::to_string(::getpid()));
   jx::write_file_durably(target, "first");
   jx::write_file_durably(target, "second");
   std::ifstream in(target, std::ios::binary);
   const std::string content((std::istreambuf_iterator<char>(in)), {});
   std::filesystem::remove(target);
   EXPECT_EQ(content, "second");
}

TEST_F(durable_file_test, pipes_are_written_in_place) {
   const auto fifo = dir.path() / "fifo";
   ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
   std::string received;
   std::thread reader([&] {
      std::ifstream in(fifo, std::ios::binary);
      received.assign(std::istreambuf_iterator<char>(in), {});
   });
   {
      jx::durable_file_writer w(fifo);
      EXPECT_FALSE(w.replaces());
      w.write("through the pipe");
      w.commit();
   }
   reader.join();
   EXPECT_EQ(received, "through the pipe");
   struct stat st {};
   ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
   EXPECT_TRUE(S_ISFIFO(st.st_mode));
   EXPECT_EQ(entries(), 1u);
}

namespace regular_file_moved_in {

std::filesystem::path target;

/// Puts a regular file with content of its own where a device was looked at.
void at(jx::test_hooks::writer_step step, const std::filesystem::path&) {
   if (step != jx::test_hooks::writer_step::before_in_place_open) return;
   std::filesystem::remove(target);
   std::ofstream(target, std::ios::binary) << "a file that only looked like a device";
}

}  // namespace regular_file_moved_in

// A target looked at as a pipe and found a regular file once opened is refused: written in
// place, its old bytes would stay mixed with the new ones instead of being replaced whole. A link
// to a device is followed once, when walked: the file put at the link's name since is not what
// the writer opens, and is left untouched as well.
TEST_F(durable_file_test, a_regular_file_moved_in_where_a_device_was_looked_at_is_refused_untouched) {
   regular_file_moved_in::target = dir.path() / "out";
   for (const bool link_to_device : {false, true}) {
      SCOPED_TRACE(link_to_device ? "a link to /dev/null" : "a pipe");
      std::error_code ec;
      std::filesystem::remove(regular_file_moved_in::target, ec);
      if (link_to_device) std::filesystem::create_symlink("/dev/null", regular_file_moved_in::target);
      else ASSERT_EQ(::mkfifo(regular_file_moved_in::target.c_str(), 0600), 0);
      jx::test_hooks::durable_writer_at = &regular_file_moved_in::at;
      std::string said;
      try {
         jx::durable_file_writer w(regular_file_moved_in::target);
         w.write("new");
         w.commit();
         said = "written";
      } catch (const jx::output_failure& e) {
         said = e.what();
      }
      jx::test_hooks::durable_writer_at = nullptr;
      if (link_to_device)
         EXPECT_EQ(said, "written");
      else
         EXPECT_EQ(said, "durable file: refusing to write in place " + regular_file_moved_in::target.generic_string() +
                             ", a regular file put there after it was looked at: File exists");
      EXPECT_TRUE(jx_test::same_bytes(read_all(regular_file_moved_in::target),
          "a file that only looked like a device"));
      EXPECT_EQ(entries(), 1u);
   }
}

// The name of another process's descriptor ("/proc/<pid>/fd/N") is followed to tell whether it
// names one of this program's own descriptors: a look on that way that fails (a failing disk
// under the file its link names) is no answer, and is told as the writer's failure to examine
// its output, with the reason, never thrown past the writer as a look of its own.
TEST_F(durable_file_test, a_failed_look_on_the_way_from_a_descriptor_s_name_is_told_as_the_writer_s_failure) {
   const auto file = dir.path() / "held.json";
   jx::write_file_durably(file, "old");
   const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_NE(held, -1);
   // Named under this process: to the child that writes, another process's descriptor.
   const std::filesystem::path name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      // The first open on the way into the folder of the file the link names.
      if (!jx_test::fail_calls(jx_test::call_kind::open, dir.path().filename().string(), EIO, 1)) return "skipped";
      try {
         jx::write_file_durably(name, "new");
         return "written";
      } catch (const jx::output_failure& e) {
         return std::string("refused: ") + e.what();
      } catch (const std::exception& e) {
         return std::string("other: ") + e.what();
      }
   });
   ::close(held);
   if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
   EXPECT_EQ(said, "refused: durable file: unable to examine " + name.generic_string() + ": " + std::strerror(EIO));
   EXPECT_TRUE(jx_test::same_bytes(read_all(file), "old"));
   EXPECT_EQ(entries(), 1u);
}

namespace failed_check_after_rename {
std::filesystem::path target;
bool armed = false;
/// Just before the rename: the next look at the target's own name (in its folder, which the
/// writer holds open) fails.
void at(jx::test_hooks::writer_step step, const std::filesystem::path&) {
   if (step != jx::test_hooks::writer_step::before_rename_call) return;
   armed = jx_test::fail_calls(jx_test::call_kind::look, target.filename().string(), EIO, 1);
}
}  // namespace failed_check_after_rename

TEST_F(durable_file_test, a_failed_look_after_the_rename_is_told_as_in_place_with_its_check_failed) {
   const struct {
      const char* name;
      bool old_target;
      bool follow_links;
   } cases[] = {
      {"over an old target", true, true},
      {"where nothing stood, never replacing", false, true},
      {"where nothing stood, links not followed", false, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto target = dir.path() / "out.json";
      std::filesystem::remove(target);
      if (c.old_target) jx::write_file_durably(target, "complete old content");
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         failed_check_after_rename::target = target;
         jx::test_hooks::durable_writer_at = &failed_check_after_rename::at;
         jx::durable_file_options options;
         options.replace_existing = c.old_target;
         options.follow_links = c.follow_links;
         try {
            jx::write_file_durably(target, "new content", options);
         } catch (const jx::output_failure& e) {
            return std::string(e.in_place() ? "in place: " : "not in place: ") + e.what();
         } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
         }
         return failed_check_after_rename::armed ? "committed" : "skipped";
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      // The rename ran: the new content is what stands there, and the failure says so.
      EXPECT_TRUE(jx_test::same_bytes(read_all(target), "new content"));
      EXPECT_EQ(said.rfind("in place: ", 0), 0u) << said;
      EXPECT_NE(said.find("put in place at " + target.generic_string()), std::string::npos) << said;
      EXPECT_NE(said.find("check"), std::string::npos) << said;
      EXPECT_NE(said.find(std::strerror(EIO)), std::string::npos) << said;
      EXPECT_EQ(entries(), 1u);  // no temporary left
   }
}

namespace {

/// In a child whose standard output is the file `out`: fails the `skip`+1st call of `kind` on a
/// descriptor of `out`, writes "the content" to `name` through a writer, and tells what the
/// writer said of standard output and how it ended.
std::string write_to_standard_output_failing(const std::filesystem::path& out, const std::string& name,
                                             jx_test::call_kind kind, int skip) {
   return jx_test::answer_in_child([&]() -> std::string {
      const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0 || ::dup2(fd, 1) != 1) return "no standard output";
      ::close(fd);
      if (!jx_test::fail_calls(kind, out.string(), EIO, 1, skip)) return "skipped";
      std::string said;
      try {
         jx::durable_file_writer w(name);
         said = w.writes_standard_output() ? "standard output; " : "another file; ";
         w.write("the content");
         w.commit();
         return said + "committed";
      } catch (const jx::output_failure& e) {
         return said + (e.in_place() ? "in place: " : "not in place: ") + e.what();
      } catch (const std::exception& e) {
         return said + "other: " + e.what();
      }
   });
}

}  // namespace

// The look that tells whether an output is standard output, failed at each of its looks in turn:
// in doubt it is standard output, so that no note printed after the data becomes part of it.
TEST_F(durable_file_test, a_failed_look_at_standard_output_leaves_it_taken_for_standard_output) {
   const auto out = dir.path() / "stdout.json";
   for (const std::string name : {"/dev/stdout", "/proc/self/fd/1"}) {
      for (int skip = 0; skip < 3; ++skip) {
         SCOPED_TRACE(name + ", looks before the failed one: " + std::to_string(skip));
         std::ofstream(out).close();
         const std::string said = write_to_standard_output_failing(out, name, jx_test::call_kind::descriptor_look, skip);
         if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
         EXPECT_EQ(said.rfind("standard output; ", 0), 0u) << said;
         // Written in place through the descriptor whatever the look said.
         EXPECT_EQ(said, "standard output; committed");
         EXPECT_TRUE(jx_test::same_bytes(read_all(out), "the content"));
      }
   }
}

// An output written in place (standard output, here the file the shell redirected it to) holds
// the whole content once its last write is done: a sync or a close that fails after that is told
// as in place, never as nothing written.
TEST_F(durable_file_test, a_failed_sync_or_close_of_an_output_written_in_place_is_told_as_in_place) {
   const auto out = dir.path() / "stdout.json";
   for (const auto kind : {jx_test::call_kind::sync, jx_test::call_kind::close}) {
      SCOPED_TRACE(kind == jx_test::call_kind::sync ? "sync" : "close");
      std::ofstream(out).close();
      const std::string said = write_to_standard_output_failing(out, "/dev/stdout", kind, 0);
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_EQ(said.rfind("standard output; in place: ", 0), 0u) << said;
      EXPECT_NE(said.find(std::strerror(EIO)), std::string::npos) << said;
      EXPECT_TRUE(jx_test::same_bytes(read_all(out), "the content"));
   }
}
