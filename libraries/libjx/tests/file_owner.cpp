// The owner, group and mode a written file takes: a replacement keeps the replaced file's, a new
// file under root takes its folder's owner and never a mode wider than the file beside it, and a
// user who may not give an owner keeps the file its own with no bit that would then say more.

#include <jx/filesystem.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_owner.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr uid_t other_uid = 65534;

struct stat status_of(const fs::path& p) {
   struct stat st {};
   EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
   return st;
}

/// Runs `body` in a child that has given up root for `other_uid`; its exit status.
template <typename Body>
int as_other_user(Body body) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(other_uid, other_uid, other_uid) != 0 ||
          ::setresuid(other_uid, other_uid, other_uid) != 0)
         ::_exit(100);
      ::_exit(body());
   }
   int ws = 0;
   ::waitpid(pid, &ws, 0);
   return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

class file_owner_test : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users are made";
      ::chmod(dir.path().c_str(), 0777);
   }
   jx::temp_directory dir;
};

TEST_F(file_owner_test, a_replacement_keeps_the_owner_group_and_mode_of_the_file_it_replaces) {
   const fs::path target = dir.path() / "index";
   std::ofstream(target) << "old";
   ASSERT_EQ(::chown(target.c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
   jx::write_file_durably(target, "new");
   const auto st = status_of(target);
   EXPECT_EQ(st.st_uid, other_uid);
   EXPECT_EQ(st.st_gid, other_uid);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(file_owner_test, a_new_file_under_root_takes_its_folder_s_owner_and_no_wider_a_mode_than_beside_it) {
   const fs::path folder = dir.path() / "node";
   fs::create_directory(folder);
   ASSERT_EQ(::chown(folder.c_str(), other_uid, other_uid), 0);
   jx::durable_file_options options;
   options.beside_mode = 0640;
   jx::write_file_durably(folder / "new", "data", options);
   const auto st = status_of(folder / "new");
   EXPECT_EQ(st.st_uid, other_uid);
   EXPECT_EQ(st.st_gid, other_uid);
   EXPECT_EQ(st.st_mode & 0037, 0u) << std::oct << (st.st_mode & 07777);
}

TEST_F(file_owner_test, a_user_who_may_not_give_the_owner_keeps_the_file_and_narrows_the_group_s_bits) {
   // Root's file, readable by root's group, replaced by another user who may write its folder.
   const fs::path target = dir.path() / "shared";
   std::ofstream(target) << "old";
   ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
   ASSERT_EQ(::chmod(target.c_str(), 06640), 0);
   const int status = as_other_user([&] {
      try {
         jx::write_file_durably(target, "new");
      } catch (...) {
         return 1;
      }
      return 0;
   });
   ASSERT_EQ(status, 0);
   const auto st = status_of(target);
   EXPECT_EQ(st.st_uid, other_uid);
   EXPECT_EQ(st.st_gid, other_uid);
   // No set-ID bit, and the group's bits (which would now be another group's) no wider than the others'.
   EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
}

TEST_F(file_owner_test, no_written_file_carries_a_set_id_or_sticky_bit_of_the_file_it_replaces_or_the_mode_it_is_given) {
   struct mode_case {
      mode_t replaced;
      std::optional<mode_t> given;
      mode_t written;
   };
   const mode_case cases[] = {
      {04755, std::nullopt, 0755}, {02755, std::nullopt, 0755}, {01777, std::nullopt, 0777},
      {06640, std::nullopt, 0640}, {0644, 04600, 0600},          {0644, 03640, 0640},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "replaced 0" << std::oct << c.replaced << ", given 0"
                                        << (c.given ? *c.given : 0));
      const fs::path target = dir.path() / "program";
      std::ofstream(target) << "old";
      ASSERT_EQ(::chown(target.c_str(), other_uid, other_uid), 0);
      ASSERT_EQ(::chmod(target.c_str(), c.replaced), 0);
      jx::durable_file_options options;
      options.mode = c.given;
      jx::write_file_durably(target, "new", options);
      const auto st = status_of(target);
      EXPECT_EQ(st.st_uid, other_uid);
      EXPECT_EQ(st.st_mode & 07777, c.written) << std::oct << (st.st_mode & 07777);
   }
}

}  // namespace
