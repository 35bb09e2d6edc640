// Atomic replacement of files.

#include <jx/filesystem.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/raw.hpp>

#include "lock_call_fakes.hpp"
#include "unprivileged_checker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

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
   EXPECT_EQ(read_all(p), "first");
   ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
   const auto before = stat_of(p);

   jx::write_file_durably(p, "second, longer");
   EXPECT_EQ(read_all(p), "second, longer");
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
   EXPECT_EQ(read_all(real), "new");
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
   EXPECT_EQ(read_all(real), "old");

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
   EXPECT_EQ(read_all(sub / "key"), "one");
   EXPECT_EQ(read_all(real), "two");
   EXPECT_EQ(entries(), 5u);  // real, link, dangling, sub, via: no temporary file left
}

TEST_F(durable_file_test, an_abandoned_write_leaves_the_target_untouched) {
   const auto p = dir.path() / "index";
   jx::write_file_durably(p, "complete old content");
   {
      jx::durable_file_writer w(p);
      w.write("half of the new");
      EXPECT_TRUE(w.replaces());
      EXPECT_EQ(entries(), 2u);  // the temporary file beside it
      EXPECT_EQ(read_all(p), "complete old content");
   }
   EXPECT_EQ(read_all(p), "complete old content");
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
   // Under the kernel's rule and under NFS's (a write lock needs a descriptor open for writing).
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
      EXPECT_EQ(read_all(target), "new content");
      EXPECT_EQ(entries(), 1u);
   }
}

TEST_F(durable_file_test, a_read_only_temporary_is_removed_when_abandoned_and_kept_while_its_writer_runs) {
   // A writer that keeps the target's mode may have made its temporary read-only. The check
   // runs as a user whose modes hold (see unprivileged_checker.hpp), under the kernel's rule
   // and under NFS's (a read lock needs a descriptor open for reading).
   const auto& rules = jx::test::local_and_nfs_rules;
   const struct {
      const char* name;
      mode_t mode;
      bool writer_runs;
   } cases[] = {
      {"abandoned, read-only", 0444, false},
      {"abandoned, readable by its owner only", 0400, false},
      {"abandoned, writable", 0644, false},
      {"its writer runs, read-only", 0444, true},
      {"its writer runs, readable by its owner only", 0400, true},
      {"its writer runs, writable", 0644, true},
   };
   for (const auto& rule : rules) {
      for (const auto& c : cases) {
         SCOPED_TRACE(std::string(rule.name) + ", " + c.name);
         const jx::test::lock_call_override override(rule.call);
         jx::test::checker_folder folder;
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
         EXPECT_EQ(removed, c.writer_runs ? 0 : 1);
         EXPECT_EQ(std::filesystem::exists(temporary), c.writer_runs);
         if (running) {
            running->write("new content");
            running->commit();
            EXPECT_EQ(read_all(target), "new content");
         }
      }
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
