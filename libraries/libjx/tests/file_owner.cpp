// The owner, group and mode a written file takes: a replacement keeps the replaced file's, a new
// file under root takes its folder's owner and never a mode wider than the file beside it, and a
// user who may not give an owner keeps the file its own with no bit that would then say more; a
// replacement carries the replaced file's access ACL, or, where it cannot, lets no one in whom
// that ACL kept out.

#include "access_acls.hpp"
#include "acting_calls.hpp"
#include "child_answer.hpp"
#include "folder_others_reach.hpp"
#include "seccomp_filter.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/carried_acl.hpp>
#include <jx/io/file_owner.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string program_text(const fs::path& p) {
   std::ifstream in(p);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr uid_t other_uid = 65534;
/// A user who is a member of `other_uid`'s group, beside its own.
constexpr uid_t member_uid = 65533;

struct stat status_of(const fs::path& p) {
   struct stat st {};
   EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
   return st;
}

/// Runs `body` in a child that has given up root for `other_uid`; its exit status.
template <typename Body>
int as_user(uid_t uid, Body body, std::vector<gid_t> groups = {}) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0)
         ::_exit(100);
      ::_exit(body());
   }
   int ws = 0;
   ::waitpid(pid, &ws, 0);
   return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

template <typename Body>
int as_other_user(Body body) {
   return as_user(other_uid, body);
}

/// The other user replaces `target` with `text`: 0 when the write succeeded.
int replaced_by_other_user(const fs::path& target, const std::string& text) {
   return as_other_user([&] {
      try {
         jx::write_file_durably(target, text);
      } catch (...) {
         return 1;
      }
      return 0;
   });
}

/// Whether `uid` (with `groups` beside its own) may open `p` for reading.
bool may_read(uid_t uid, const fs::path& p, std::vector<gid_t> groups = {}) {
   return as_user(uid, [&] { return ::access(p.c_str(), R_OK) == 0 ? 0 : 1; }, groups) == 0;
}

class file_owner_test : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of other users are made";
      if (const auto& base = jx_test::base_others_reach(); !base.refused.empty()) GTEST_SKIP() << base.refused;
      // Reached by every user and written by the other user's group, as a folder a group shares:
      // not public (0777 would make another user's names there refused, public_folders.hpp).
      ::chown(dir.path().c_str(), 0, other_uid);
      ::chmod(dir.path().c_str(), 0775);
   }
   jx::temp_directory dir{jx_test::base_others_reach().path};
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
   const int status = replaced_by_other_user(target, "new");
   ASSERT_EQ(status, 0);
   const auto st = status_of(target);
   EXPECT_EQ(st.st_uid, other_uid);
   EXPECT_EQ(st.st_gid, other_uid);
   // No set-ID bit, and the group's bits (which would now be another group's) no wider than the others'.
   EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
}

using jx_test::acl_entry;

/// A replaced file's ACL, and who may read the file before and after.
struct acl_case {
   std::string name;
   mode_t mode;  ///< set before the ACL, whose entries then set the bits again
   std::vector<acl_entry> acl;
   uid_t reader;                 ///< a user the ACL keeps out
   std::vector<gid_t> groups;    ///< that user's groups beside its own
};

const std::vector<acl_case>& acl_cases() {
   static const std::vector<acl_case> cases = {
      {"user:X:--- on a 644 file", 0644,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 0, other_uid}, {acl_entry::group_obj, 4}, {acl_entry::mask, 4},
        {acl_entry::other, 4}},
       other_uid, {}},
      {"user:X:r--, group::--- on a 600 file, read by a member of the group", 0600,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 4, other_uid}, {acl_entry::group_obj, 0}, {acl_entry::mask, 4},
        {acl_entry::other, 0}},
       member_uid, {other_uid}},
   };
   return cases;
}

class replaced_acl_test : public file_owner_test {
 protected:
   void SetUp() override {
      file_owner_test::SetUp();
      if (IsSkipped()) return;
      if (!jx_test::keeps_acls(dir.path())) GTEST_SKIP() << "the file system of " << dir.path() << " keeps no ACLs";
   }
   /// The file of `c` as the replaced one: root's, its group `other_uid`'s.
   fs::path replaced(const acl_case& c) {
      const fs::path target = dir.path() / "index";
      fs::remove(target);
      std::ofstream(target) << "old";
      EXPECT_EQ(::chown(target.c_str(), 0, other_uid), 0);
      EXPECT_EQ(::chmod(target.c_str(), c.mode), 0);
      EXPECT_TRUE(jx_test::set_access_acl(target, c.acl));
      EXPECT_FALSE(may_read(c.reader, target, c.groups)) << "the ACL does not keep the reader out";
      return target;
   }
};

TEST_F(replaced_acl_test, a_replacement_carries_the_access_acl_of_the_file_it_replaces) {
   for (const auto& c : acl_cases()) {
      SCOPED_TRACE(c.name);
      const fs::path target = replaced(c);
      const std::string acl = jx_test::access_acl_of(target);
      const mode_t mode = status_of(target).st_mode & 07777;
      jx::write_file_durably(target, "new");
      EXPECT_EQ(jx_test::access_acl_of(target), acl);
      EXPECT_EQ(status_of(target).st_mode & 07777, mode);
      EXPECT_FALSE(may_read(c.reader, target, c.groups)) << "the replacement lets in whom the ACL kept out";
   }
}

TEST_F(replaced_acl_test, where_the_acl_cannot_be_set_the_mode_lets_no_one_in_whom_it_kept_out) {
   // A file system that keeps no ACLs refuses their setting so.
   const jx_test::seccomp_filter no_acls({SYS_fsetxattr}, SECCOMP_RET_ERRNO | EOPNOTSUPP);
   for (const auto& c : acl_cases()) {
      SCOPED_TRACE(c.name);
      const fs::path target = replaced(c);
      const pid_t pid = ::fork();
      if (pid == 0) {
         if (!no_acls.install()) ::_exit(100);
         try {
            jx::write_file_durably(target, "new");
         } catch (...) {
            ::_exit(1);
         }
         ::_exit(0);
      }
      int ws = 0;
      ::waitpid(pid, &ws, 0);
      ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
      EXPECT_EQ(jx_test::access_acl_of(target), "");
      EXPECT_EQ(program_text(target), "new");
      EXPECT_FALSE(may_read(c.reader, target, c.groups)) << "mode 0" << std::oct << (status_of(target).st_mode & 07777);
      // Its owner keeps what it had.
      EXPECT_EQ(status_of(target).st_mode & 0700, 0600u);
   }
}

TEST_F(replaced_acl_test, a_file_without_an_acl_is_replaced_by_one_without_the_folder_s_default) {
   // A folder whose default ACL lets X read what is made in it, and a file made before that.
   const fs::path target = dir.path() / "index";
   std::ofstream(target) << "old";
   ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
   ASSERT_TRUE(jx_test::set_access_acl(target, {{acl_entry::user_obj, 6}, {acl_entry::user, 0, other_uid},
                                                {acl_entry::group_obj, 4}, {acl_entry::mask, 4},
                                                {acl_entry::other, 4}}));
   ASSERT_TRUE(jx_test::set_default_acl(dir.path(), {{acl_entry::user_obj, 7}, {acl_entry::user, 7, other_uid},
                                                     {acl_entry::group_obj, 5}, {acl_entry::mask, 7},
                                                     {acl_entry::other, 5}}));
   const fs::path plain = dir.path() / "plain";
   std::ofstream(plain) << "old";
   ASSERT_EQ(::removexattr(plain.c_str(), "system.posix_acl_access"), 0);
   ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
   ASSERT_FALSE(may_read(other_uid, plain));
   jx::write_file_durably(plain, "new");
   EXPECT_EQ(jx_test::access_acl_of(plain), "");
   EXPECT_EQ(status_of(plain).st_mode & 07777, 0640u);
   EXPECT_FALSE(may_read(other_uid, plain));
   // And one with its own ACL keeps that one, not the folder's.
   const std::string acl = jx_test::access_acl_of(target);
   jx::write_file_durably(target, "new");
   EXPECT_EQ(jx_test::access_acl_of(target), acl);
   EXPECT_FALSE(may_read(other_uid, target));
}

TEST_F(replaced_acl_test, a_mode_given_for_the_replacement_is_its_whole_access) {
   // A key file's 0600 over a file that let X read it through its ACL, and a new one in a folder
   // whose default ACL lets X in: X reads neither.
   const fs::path key = dir.path() / "key";
   std::ofstream(key) << "old";
   ASSERT_TRUE(jx_test::set_access_acl(key, {{acl_entry::user_obj, 6}, {acl_entry::user, 4, other_uid},
                                             {acl_entry::group_obj, 0}, {acl_entry::mask, 4},
                                             {acl_entry::other, 0}}));
   ASSERT_TRUE(jx_test::set_default_acl(dir.path(), {{acl_entry::user_obj, 7}, {acl_entry::user, 7, other_uid},
                                                     {acl_entry::group_obj, 5}, {acl_entry::mask, 7},
                                                     {acl_entry::other, 5}}));
   jx::durable_file_options options;
   options.mode = 0600;
   for (const fs::path& p : {key, dir.path() / "new-key"}) {
      SCOPED_TRACE(p.filename().string());
      jx::write_file_durably(p, "secret", options);
      EXPECT_EQ(jx_test::access_acl_of(p), "");
      EXPECT_EQ(status_of(p).st_mode & 07777, 0600u);
      EXPECT_FALSE(may_read(other_uid, p));
   }
}

// A user who may not give the replaced file's owner or group makes the replacement its own, of
// its own group: the replaced file's ACL would then let that group (and that owner) in by the
// entries meant for others. It is not carried, and the bits say no more than the others had.
TEST_F(replaced_acl_test, a_user_who_may_not_keep_the_owner_or_group_carries_no_acl_that_would_let_another_group_in) {
   struct row {
      const char* what;
      uid_t owner;
      gid_t group;
   };
   // group::r-- for a group the replacing user is not of, a named user, and nothing for the
   // others: a member of the replacing user's group may not read it.
   const std::vector<acl_entry> acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 4, 12345},
                                       {acl_entry::group_obj, 4}, {acl_entry::mask, 4}, {acl_entry::other, 0}};
   for (const row& r : {row{"root's file of root's group", 0, 0}, row{"the user's own file of root's group", other_uid, 0}}) {
      SCOPED_TRACE(r.what);
      const fs::path target = dir.path() / "index";
      fs::remove(target);
      std::ofstream(target) << "old";
      ASSERT_EQ(::chown(target.c_str(), r.owner, r.group), 0);
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      ASSERT_TRUE(jx_test::set_access_acl(target, acl));
      ASSERT_FALSE(may_read(member_uid, target, {other_uid}));
      const int status = replaced_by_other_user(target, "new");
      ASSERT_EQ(status, 0);
      ASSERT_EQ(program_text(target), "new");
      EXPECT_EQ(status_of(target).st_gid, other_uid);
      EXPECT_FALSE(may_read(member_uid, target, {other_uid}))
          << "a member of the replacing user's group reads the replacement: mode 0" << std::oct
          << (status_of(target).st_mode & 07777);
   }
}

// Another file put at the name between the look at the replaced file and the read of its ACL
// (the folder's user renames its own file there): its ACL is not the replaced file's, and is
// never carried. The write stops, or its new content lets no one in whom the replaced file kept out.
TEST_F(replaced_acl_test, the_acl_of_a_file_swapped_in_after_the_look_is_never_carried) {
   const fs::path target = dir.path() / "index";
   std::ofstream(target) << "old";
   ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
   ASSERT_FALSE(may_read(other_uid, target));
   const fs::path swapped = dir.path() / "swapped";
   std::ofstream(swapped) << "the user's";
   ASSERT_EQ(::chmod(swapped.c_str(), 0600), 0);
   ASSERT_TRUE(jx_test::set_access_acl(swapped, {{acl_entry::user_obj, 6}, {acl_entry::user, 6, other_uid},
                                                 {acl_entry::group_obj, 0}, {acl_entry::mask, 6},
                                                 {acl_entry::other, 0}}));
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      const auto swap = [&] { ::rename(swapped.c_str(), target.c_str()); };
      if (!jx_test::act_at_call(jx_test::call_kind::open, "index", {swap, 0})) return "skipped";
      try {
         jx::write_file_durably(target, "new");
      } catch (const std::exception& e) {
         return jx_test::acted_calls() > 0 ? std::string("refused: ") + e.what() : "refused before the swap";
      }
      return jx_test::acted_calls() > 0 ? "written" : "written before the swap";
   });
   if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
   ASSERT_TRUE(said == "written" || said.rfind("refused: ", 0) == 0) << said;
   if (program_text(target) == "new") {
      EXPECT_FALSE(may_read(other_uid, target)) << "the swapped-in file's ACL was carried: " << said;
   }
}

// A link put at the name just before the writer looks at the file it replaces (the folder's
// user renames its link to its own file there) lends the new file nothing: not the owner nor the
// mode of what it leads to. A root's key file written there is root's, mode 0600. The swap comes
// at the third look at the name: after the walk's and the writer's own, which a swap before would
// make the write refuse.
TEST_F(file_owner_test, a_link_swapped_in_at_the_name_lends_the_replacement_nothing_of_what_it_leads_to) {
   ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
   const fs::path key = dir.path() / "node.key";
   std::ofstream(key) << "old";
   ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
   const fs::path users = dir.path() / "users-file";
   std::ofstream(users) << "the user's";
   ASSERT_EQ(::chown(users.c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chmod(users.c_str(), 0644), 0);
   const fs::path link = dir.path() / "link";
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      const auto swap = [&] {
         ::symlink(users.c_str(), link.c_str());
         ::rename(link.c_str(), key.c_str());
      };
      if (!jx_test::act_at_call(jx_test::call_kind::look, "node.key", {swap, 0}, 2)) return "skipped";
      try {
         jx::durable_file_options options;
         options.mode = 0600;
         jx::write_file_durably(key, "secret", options);
      } catch (const std::exception& e) {
         return std::string("refused: ") + e.what();
      }
      return jx_test::acted_calls() > 0 ? "written" : "written before the swap";
   });
   if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
   ASSERT_EQ(said, "written");
   const auto st = status_of(key);
   ASSERT_TRUE(S_ISREG(st.st_mode));
   EXPECT_EQ(program_text(key), "secret");
   EXPECT_EQ(st.st_uid, 0u) << "the key file took the owner of what the link led to";
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   EXPECT_FALSE(may_read(other_uid, key));
   EXPECT_EQ(program_text(users), "the user's");
   EXPECT_EQ(status_of(users).st_uid, other_uid);
   EXPECT_EQ(status_of(users).st_mode & 07777, 0644u);
}

TEST(mode_within_acl, keeps_each_class_to_what_the_acl_allowed_everyone_who_falls_into_it) {
   struct row {
      mode_t mode;
      std::vector<acl_entry> acl;
      mode_t expected;
   };
   const std::vector<row> rows = {
      // A named user kept out: neither the group nor the others may read.
      {0644, {{acl_entry::user_obj, 6}, {acl_entry::user, 0, 7}, {acl_entry::group_obj, 4}, {acl_entry::mask, 4},
              {acl_entry::other, 4}}, 0600},
      // The mask's bits are the group's in the mode, but the owning group had none.
      {0640, {{acl_entry::user_obj, 6}, {acl_entry::user, 4, 7}, {acl_entry::group_obj, 0}, {acl_entry::mask, 4},
              {acl_entry::other, 0}}, 0600},
      // A named group allowed less than the others: the others get no more than it.
      {0664, {{acl_entry::user_obj, 6}, {acl_entry::group_obj, 6}, {acl_entry::group, 4, 9}, {acl_entry::mask, 6},
              {acl_entry::other, 4}}, 0664},
      {0666, {{acl_entry::user_obj, 6}, {acl_entry::group_obj, 6}, {acl_entry::group, 2, 9}, {acl_entry::mask, 6},
              {acl_entry::other, 6}}, 0662},
      // The mask limits every named entry and the owning group.
      {0664, {{acl_entry::user_obj, 6}, {acl_entry::user, 6, 7}, {acl_entry::group_obj, 6}, {acl_entry::mask, 4},
              {acl_entry::other, 4}}, 0644},
      // Set-ID bits pass through (they are dropped elsewhere).
      {04755, {{acl_entry::user_obj, 7}, {acl_entry::user, 5, 7}, {acl_entry::group_obj, 5}, {acl_entry::mask, 5},
               {acl_entry::other, 5}}, 04755},
   };
   for (const auto& r : rows)
      EXPECT_EQ(jx::mode_within_acl(r.mode, jx_test::acl_bytes(r.acl)), r.expected) << std::oct << r.mode;
   // Bytes that are no ACL leave the owner alone.
   EXPECT_EQ(jx::mode_within_acl(0644, "junk"), 0600u);
   EXPECT_EQ(jx::mode_within_acl(0755, std::string("\x01\0\0\0", 4)), 0700u);
}

// An ACL given to a file of another owner and group (a file that another user of a folder shared
// by ACL made from or in place of the first) lets every user but the new owner exactly what it
// let them on the first file, as the kernel judges both; only a member of the new owning group
// may get less (no more than the others and the old group both got).
TEST_F(replaced_acl_test, an_acl_for_another_owner_lets_everyone_else_what_it_let_them) {
   struct account {
      uid_t uid;
      std::vector<gid_t> groups;
   };
   constexpr uid_t a = 65534, b = 65533, c = 65532, d = 65531;
   // The old owner, the new one, a member of each owning group and of both, a named user, others.
   const std::vector<account> accounts = {{a, {}}, {c, {a}}, {c, {b}}, {c, {a, b}}, {12345, {}}, {d, {}}};
   struct row {
      const char* what;
      std::vector<acl_entry> acl;
      uid_t from_uid;
      gid_t from_gid;
      uid_t to_uid;
      gid_t to_gid;
   };
   const std::vector<row> rows = {
      {"a shared log, made again by the account it names",
       {{acl_entry::user_obj, 6}, {acl_entry::user, 6, b}, {acl_entry::group_obj, 4}, {acl_entry::mask, 6},
        {acl_entry::other, 0}},
       a, a, b, b},
      {"a mask that kept a named user and the group to reading",
       {{acl_entry::user_obj, 6}, {acl_entry::user, 6, 12345}, {acl_entry::group_obj, 6}, {acl_entry::mask, 4},
        {acl_entry::other, 0}},
       a, a, b, b},
      {"others read, the owning group does not",
       {{acl_entry::user_obj, 6}, {acl_entry::user, 0, 12345}, {acl_entry::group_obj, 0}, {acl_entry::mask, 0},
        {acl_entry::other, 4}},
       a, a, b, b},
      {"the owner kept, the group not", {{acl_entry::user_obj, 6}, {acl_entry::user, 4, 12345}, {acl_entry::group_obj, 4},
                                         {acl_entry::mask, 4}, {acl_entry::other, 0}},
       a, a, a, b},
   };
   const fs::path from = dir.path() / "from", to = dir.path() / "to";
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      for (const auto& [p, uid, gid] : {std::tuple{from, r.from_uid, r.from_gid}, std::tuple{to, r.to_uid, r.to_gid}}) {
         fs::remove(p);
         std::ofstream(p) << "blocks";
         ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
      }
      ASSERT_TRUE(jx_test::set_access_acl(from, r.acl));
      const std::string given = jx::acl_for_owner(jx_test::access_acl_of(from), r.from_uid, r.from_gid, r.to_uid, r.to_gid);
      ASSERT_FALSE(given.empty());
      ASSERT_EQ(::setxattr(to.c_str(), "system.posix_acl_access", given.data(), given.size(), 0), 0) << std::strerror(errno);
      for (const auto& who : accounts) {
         if (who.uid == r.to_uid) continue;
         const bool of_the_new_group = std::find(who.groups.begin(), who.groups.end(), r.to_gid) != who.groups.end();
         for (const int how : {R_OK, W_OK}) {
            const auto may = [&](const fs::path& p) {
               return as_user(who.uid, [&] { return ::access(p.c_str(), how) == 0 ? 0 : 1; }, who.groups) == 0;
            };
            SCOPED_TRACE("uid " + std::to_string(who.uid) + " with " + std::to_string(who.groups.size()) + " groups, " +
                         (how == R_OK ? "reading" : "writing"));
            if (of_the_new_group) {
               EXPECT_FALSE(may(to) && !may(from));
            } else {
               EXPECT_EQ(may(to), may(from));
            }
         }
      }
   }
}

// What a file made to serve or from another takes of that file's ACL, entry by entry: a lock or
// journal every entry's read and write (its owner's both), so each account that may write the log
// runs the next command; a work folder search beside each read; a new file that others only read
// nothing but read, a named user's or group's write bit and the mask's included.
TEST(fitted_acl, each_fit_keeps_of_every_entry_what_it_is_made_for) {
   using jx::acl_fit;
   struct entry_row {
      acl_entry from;
      uint16_t work_file, work_folder, read_only_copy;  ///< the entry's bits in each fit
   };
   const std::vector<entry_row> entries = {
      {{acl_entry::user_obj, 4}, 6, 7, 6},
      {{acl_entry::user, 6, 7}, 6, 7, 4},
      {{acl_entry::user, 2, 8}, 2, 2, 0},
      {{acl_entry::user, 7, 9}, 6, 7, 4},
      {{acl_entry::group_obj, 5}, 4, 5, 4},
      {{acl_entry::group, 2, 10}, 2, 2, 0},
      {{acl_entry::group, 6, 11}, 6, 7, 4},
      {{acl_entry::mask, 6}, 6, 7, 4},
      {{acl_entry::other, 0}, 0, 0, 0},
   };
   std::vector<acl_entry> from, work_file, work_folder, read_only_copy;
   for (const auto& e : entries) {
      from.push_back(e.from);
      work_file.push_back({e.from.tag, e.work_file, e.from.id});
      work_folder.push_back({e.from.tag, e.work_folder, e.from.id});
      read_only_copy.push_back({e.from.tag, e.read_only_copy, e.from.id});
   }
   const std::string stored = jx_test::acl_bytes(from);
   EXPECT_EQ(jx::fitted_acl(stored, acl_fit::work_file), jx_test::acl_bytes(work_file));
   EXPECT_EQ(jx::fitted_acl(stored, acl_fit::work_folder), jx_test::acl_bytes(work_folder));
   EXPECT_EQ(jx::fitted_acl(stored, acl_fit::read_only_copy), jx_test::acl_bytes(read_only_copy));
   // No ACL, or bytes of no stored form, carry none.
   for (const auto fit : {acl_fit::work_file, acl_fit::work_folder, acl_fit::read_only_copy}) {
      EXPECT_EQ(jx::fitted_acl("", fit), "");
      EXPECT_EQ(jx::fitted_acl(stored.substr(0, stored.size() - 3), fit), "");
      EXPECT_EQ(jx::fitted_acl(std::string("\x01\0\0\0", 4) + stored.substr(4), fit), "");
   }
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
