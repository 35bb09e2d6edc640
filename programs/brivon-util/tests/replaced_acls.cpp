// A command that replaces a file of the blocks folder (make-index's index, the pair of a trim at
// the front or of a vacuum, and the backup a trim keeps) carries that file's access ACL, and a
// part made from a log carries the log's: no user the ACL kept out may read the new file.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/seccomp_filter.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using jx_test::acl_entry;

namespace {

constexpr uid_t kept_out = 65534;

struct acl_command {
   std::string name;
   bool pruned;
   std::vector<std::string> args;
   std::vector<std::string> replaced;  ///< files of blocks/ it writes anew
};

class replaced_acls : public ::testing::Test {
 protected:
   void SetUp() override {
      const auto tree = jx_test::make_tree_for_others("brivon-acl", 0700);
      if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
      base = tree.path;
      if (!jx_test::keeps_acls(base)) GTEST_SKIP() << "the file system of " << base << " keeps no ACLs";
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }
   fs::path base;
};

TEST_F(replaced_acls, every_replacing_command_carries_the_access_acl_of_the_file_it_replaces) {
   // user:X:--- on a 644 file: X may not read it, though its group and the others may.
   const std::vector<acl_entry> acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 0, kept_out},
                                       {acl_entry::group_obj, 4}, {acl_entry::mask, 4}, {acl_entry::other, 4}};
   const std::vector<acl_command> commands = {
      {"make-index", false, {"make-index"}, {"blocks.index"}},
      {"trim at the front", false, {"trim-blocklog", "--first", "50", "--last", "4294967295"},
       {"blocks.log", "blocks.index", "old/old.log", "old/old.index"}},
      {"vacuum", true, {"vacuum"}, {"blocks.log", "blocks.index"}},
   };
   for (const auto& c : commands) {
      SCOPED_TRACE(c.name);
      const fs::path blocks = base / "blocks";
      fs::remove_all(blocks);
      const kc::prune_blocklog_config pruned{120, 4096, std::nullopt};
      if (c.pruned) generated_logs::write_log(blocks, 1, 200, pruned, 200);
      else generated_logs::write_log(blocks, 1, 200, {}, 200);
      for (const char* f : {"blocks.log", "blocks.index"}) {
         ASSERT_EQ(::chmod((blocks / f).c_str(), 0644), 0);
         ASSERT_TRUE(jx_test::set_access_acl(blocks / f, acl)) << f;
      }
      const std::string stored = jx_test::access_acl_of(blocks / "blocks.log");
      std::vector<std::string> args = {"block-log", "--blocks-dir", blocks.string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = program_run::run_brivon_util(args, base);
      ASSERT_EQ(r.status, 0) << r.err;
      for (const auto& f : c.replaced) {
         EXPECT_EQ(jx_test::access_acl_of(blocks / f), stored) << f << " does not carry the ACL of the file it replaces";
         struct stat st {};
         ASSERT_EQ(::stat((blocks / f).c_str(), &st), 0) << f;
         EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
      }
   }
}

// An index the operator names with -o over a file that stands keeps that file's owner, group,
// mode and access ACL, whatever the log's: a private 0600 file stays private beside a 0644 log.
TEST_F(replaced_acls, make_index_over_a_named_file_keeps_its_owner_mode_and_acl) {
   struct replaced_case {
      std::string what;
      mode_t mode;
      std::vector<acl_entry> acl;  ///< none where empty
      bool another_owner;          ///< the file 65533's, as root alone can leave it
      bool beside_the_log = false; ///< in the blocks folder, where a new index there serves the log
   };
   constexpr uid_t reader = 65533;
   const std::vector<replaced_case> cases = {
      {"a private 0600 file", 0600, {}, false},
      {"a private file its ACL lets one more account read (0640: the mask in the group's place)", 0640,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 4, reader}, {acl_entry::group_obj, 0}, {acl_entry::mask, 4},
        {acl_entry::other, 0}},
       false},
      {"another account's private 0600 file", 0600, {}, true},
      {"a private 0600 file beside the log", 0600, {}, false, true},
   };
   const fs::path blocks = base / "blocks";
   generated_logs::write_log(blocks, 1, 200, {}, 200);
   ASSERT_EQ(::chmod((blocks / "blocks.log").c_str(), 0644), 0);
   const std::string index = program_run::read_file(blocks / "blocks.index");
   jx_test::refused_rows refused;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.another_owner && ::geteuid() != 0) {
         refused.add(c.what, "needs root to give the file to another account");
         continue;
      }
      const fs::path named = (c.beside_the_log ? blocks : base) / "private.index";
      fs::remove(named);
      program_run::write_file(named, "the operator's own bytes");
      ASSERT_EQ(::chmod(named.c_str(), c.mode), 0);
      if (!c.acl.empty()) {
         ASSERT_TRUE(jx_test::set_access_acl(named, c.acl));
      }
      if (c.another_owner && ::chown(named.c_str(), reader, reader) != 0) {
         refused.add(c.what, std::string("the file cannot be given to another account: ") + std::strerror(errno));
         continue;
      }
      struct stat before {};
      ASSERT_EQ(::stat(named.c_str(), &before), 0);
      const std::string acl_before = jx_test::access_acl_of(named);
      const auto r = program_run::run_brivon_util(
          {"block-log", "--blocks-dir", blocks.string(), "make-index", "-o", named.string()}, base);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(program_run::read_file(named) == index) << "the named file does not hold the index";
      struct stat after {};
      ASSERT_EQ(::stat(named.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(jx_test::access_acl_of(named), acl_before);
   }
   if (refused.count() == cases.size()) GTEST_SKIP() << refused.said();
}

/// The files of `dir` named after a part ("blocks-<first>-<last>.log" or ".index").
std::vector<fs::path> parts_in(const fs::path& dir) {
   std::vector<fs::path> found;
   for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("blocks-") && (name.ends_with(".log") || name.ends_with(".index"))) found.push_back(e.path());
   }
   return found;
}

/// Whether the user `uid` (in no group beside its own) may open `p` for reading.
bool may_read(uid_t uid, const fs::path& p) { return run_as_user::may_open({uid, uid}, p); }
/// Whether the user `uid` (in no group beside its own) may open `p` for writing.
bool may_write(uid_t uid, const fs::path& p) { return run_as_user::may_open({uid, uid}, p, O_WRONLY); }

/// For program_run::run_options::before_start: the program runs as on a file system that keeps
/// no ACLs, which refuses their setting so. Async-signal-safe.
bool without_acls(const void* filter) { return static_cast<const jx_test::seccomp_filter*>(filter)->install(); }

// A part made from a log (extract-blocks, split-blocks, merge-blocks) carries the log's access
// ACL; where the part's file system keeps none, its bits let no one in whom that ACL kept out,
// and never the whole group where the ACL's mask alone gave the group's bits.
TEST_F(replaced_acls, a_part_carries_the_access_acl_of_the_log_it_is_made_from) {
   struct acl_shape {
      std::string name;
      mode_t mode;
      std::vector<acl_entry> acl;  ///< empty: none
      mode_t without_acls;         ///< the part's bits where no ACL can be set
      /// out/ stands before the command, with a default ACL that lets X read what is made there.
      bool output_default = false;
   };
   const std::vector<acl_shape> shapes = {
      // X may not read the log, though its group and the others may.
      {"0644 with user:X:---", 0644,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 0, kept_out}, {acl_entry::group_obj, 4}, {acl_entry::mask, 4},
        {acl_entry::other, 4}},
       0600},
      // X alone reads the log: the group's bits are the ACL's mask, not what the group may.
      {"0600 with user:X:r--, group::---, mask::r--", 0600,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 4, kept_out}, {acl_entry::group_obj, 0}, {acl_entry::mask, 4},
        {acl_entry::other, 0}},
       0600},
      // X reads and writes the log, and so the part: it carries the log's ACL whole, write bits too.
      {"0660 with user:X:rw-, group::r--, mask::rw-", 0660,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 6, kept_out}, {acl_entry::group_obj, 4}, {acl_entry::mask, 6},
        {acl_entry::other, 0}},
       0640},
      // The mask takes X's write away: it reads the part, and writes it no more than the log.
      {"0640 with user:X:rw-, group:X:-w-, mask::r--", 0640,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 6, kept_out}, {acl_entry::group_obj, 0},
        {acl_entry::group, 2, kept_out}, {acl_entry::mask, 4}, {acl_entry::other, 0}},
       0600},
      // No ACL: the part has none either, whatever the folder it is made in would give it.
      {"0640 without an ACL, into a folder whose default ACL lets X read", 0640, {}, 0640, true},
   };
   struct part_command {
      std::string name;
      std::string source;  ///< the folder whose logs get the ACL
      std::vector<std::string> args;
   };
   const std::vector<part_command> commands = {
      {"extract-blocks", "blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"split-blocks", "blocks",
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}},
      {"merge-blocks", "parts", {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}},
   };
   const jx_test::seccomp_filter no_acls({SYS_fsetxattr}, SECCOMP_RET_ERRNO | EOPNOTSUPP);
   const bool switching = run_as_user::may_switch_users();
   if (!switching) jx_test::row_not_run("who may read each part", "this run may not act as another user");
   for (const auto& shape : shapes) {
      for (const auto& c : commands) {
         for (const bool acls_kept : {true, false}) {
            SCOPED_TRACE(c.name + ", " + shape.name + (acls_kept ? "" : ", on a file system without ACLs"));
            // Whoever is kept out reaches the folders, so that only the files' own access decides.
            ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
            for (const char* d : {"blocks", "parts", "out"}) fs::remove_all(base / d);
            if (shape.output_default) {
               ASSERT_TRUE(fs::create_directory(base / "out"));
               ASSERT_TRUE(jx_test::set_default_acl(base / "out", {{acl_entry::user_obj, 7},
                                                                   {acl_entry::user, 5, kept_out},
                                                                   {acl_entry::group_obj, 5},
                                                                   {acl_entry::mask, 5},
                                                                   {acl_entry::other, 0}}));
            }
            generated_logs::write_log(base / "blocks", 1, 200, {}, 200);
            if (c.source == "parts") {
               const auto split = program_run::run_brivon_util(
                   {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"},
                   base, {.cwd = base});
               ASSERT_EQ(split.status, 0) << split.err;
            }
            std::vector<fs::path> sources = {base / "blocks" / "blocks.log", base / "blocks" / "blocks.index"};
            if (c.source == "parts") sources = parts_in(base / "parts");
            for (const auto& f : sources) {
               ASSERT_EQ(::chmod(f.c_str(), shape.mode), 0);
               if (!shape.acl.empty()) { ASSERT_TRUE(jx_test::set_access_acl(f, shape.acl)) << f; }
            }
            const std::string stored = jx_test::access_acl_of(sources.front());
            struct stat source_st {};
            ASSERT_EQ(::stat(sources.front().c_str(), &source_st), 0);
            program_run::run_options how{.cwd = base};
            if (!acls_kept) {
               how.before_start = &without_acls;
               how.context = &no_acls;
            }
            const auto r = program_run::run_brivon_util(c.args, base, how);
            ASSERT_EQ(r.status, 0) << r.err;
            const auto made = parts_in(base / "out");
            ASSERT_FALSE(made.empty());
            for (const auto& f : made) {
               SCOPED_TRACE(f.filename().string());
               struct stat st {};
               ASSERT_EQ(::stat(f.c_str(), &st), 0);
               if (acls_kept) {
                  EXPECT_EQ(jx_test::access_acl_of(f), stored) << "the part does not carry the log's ACL";
                  EXPECT_EQ(st.st_mode & 0777, source_st.st_mode & 0777);
               } else {
                  EXPECT_EQ(jx_test::access_acl_of(f), "");
                  EXPECT_EQ(st.st_mode & 0777, shape.without_acls) << "mode 0" << std::oct << (st.st_mode & 0777);
               }
               // Whom the ACL kept out it keeps out; with the ACL, whom it let in it lets in, to
               // read and to write (asked of that user, which only a run that may switch users can).
               if (!switching) continue;
               const bool read_before = may_read(kept_out, sources.front());
               if (acls_kept || !read_before) { EXPECT_EQ(may_read(kept_out, f), read_before); }
               const bool written_before = may_write(kept_out, sources.front());
               if (acls_kept || !written_before) {
                  EXPECT_EQ(may_write(kept_out, f), written_before);
               }
            }
         }
      }
   }
}

// The backup a trim at the front keeps in old/ is a second name of the log where old/ is on the
// blocks folder's disk; on another disk it is a copy, which carries the log's access ACL as the
// second name would.
TEST_F(replaced_acls, the_copy_into_old_on_another_disk_carries_the_access_acl_of_the_log) {
   if (!small_file_systems::private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   const fs::path blocks = base / "blocks";
   generated_logs::write_log(blocks, 1, 200, {}, 200);
   fs::create_directories(blocks / "old");
   if (!jx_test::mount_tmpfs(blocks / "old", "64m")) GTEST_SKIP() << "no tmpfs can be mounted here";
   struct unmount {
      fs::path at;
      ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
   } unmounted{blocks / "old"};
   if (!jx_test::keeps_acls(blocks / "old")) GTEST_SKIP() << "the tmpfs keeps no ACLs";
   // X alone of the others may read the log.
   const std::vector<acl_entry> acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 4, kept_out},
                                       {acl_entry::group_obj, 0}, {acl_entry::mask, 4}, {acl_entry::other, 0}};
   for (const char* f : {"blocks.log", "blocks.index"}) {
      ASSERT_EQ(::chmod((blocks / f).c_str(), 0600), 0);
      ASSERT_TRUE(jx_test::set_access_acl(blocks / f, acl)) << f;
   }
   const std::string stored = jx_test::access_acl_of(blocks / "blocks.log");
   const auto r = program_run::run_brivon_util(
       {"block-log", "--blocks-dir", blocks.string(), "trim-blocklog", "--first", "50", "--last", "4294967295"}, base);
   ASSERT_EQ(r.status, 0) << r.err;
   for (const char* f : {"old/old.log", "old/old.index"}) {
      EXPECT_EQ(jx_test::access_acl_of(blocks / f), stored) << f << " does not carry the log's ACL";
      struct stat st {};
      ASSERT_EQ(::stat((blocks / f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
   }
}

// A merged part holds the blocks of every part of its run: where their access differs, it lets
// no one in whom any of them kept out, whichever part comes first.
TEST_F(replaced_acls, a_merged_part_lets_no_one_in_whom_any_of_its_parts_kept_out) {
   if (!run_as_user::may_switch_users()) GTEST_SKIP() << "needs root: its check reads the parts as another user";
   struct part_access {
      mode_t mode;
      std::vector<acl_entry> acl;  ///< empty: none
      /// Its owner and group (root's where unset): the entries of the ACL for its owner and its
      /// group are theirs, so the same bytes let other accounts in.
      uid_t owner = 0;
      gid_t group = 0;
   };
   struct merge_case {
      std::string name;
      part_access first;   ///< X may read it
      part_access second;  ///< X may not
   };
   const part_access open_to_all{0644, {}};
   const part_access x_reads{0600,
                             {{acl_entry::user_obj, 6}, {acl_entry::user, 4, kept_out}, {acl_entry::group_obj, 0},
                              {acl_entry::mask, 4}, {acl_entry::other, 0}}};
   // Another user, neither X nor of X's group, whom an ACL names.
   constexpr uid_t someone = 65531;
   const std::vector<acl_entry> someone_reads = {{acl_entry::user_obj, 6}, {acl_entry::user, 4, someone},
                                                 {acl_entry::group_obj, 0}, {acl_entry::mask, 4},
                                                 {acl_entry::other, 0}};
   const std::vector<acl_entry> group_reads = {{acl_entry::user_obj, 6}, {acl_entry::user, 4, someone},
                                               {acl_entry::group_obj, 4}, {acl_entry::mask, 4},
                                               {acl_entry::other, 0}};
   const std::vector<merge_case> cases = {
      {"the second part 0644 with user:X:---", open_to_all,
       {0644,
        {{acl_entry::user_obj, 6}, {acl_entry::user, 0, kept_out}, {acl_entry::group_obj, 4}, {acl_entry::mask, 4},
         {acl_entry::other, 4}}}},
      {"the second part 0600", open_to_all, {0600, {}}},
      // The first part's ACL is not the run's: the second keeps X out of its blocks.
      {"the first part 0600 with user:X:r--, the second 0600", x_reads, {0600, {}}},
      // The same ACL bytes on both, their owners or groups apart: X owns the first part, or is of
      // its group, and is neither of the second's.
      {"both parts 0600 with the same ACL, the first one X's", {0600, someone_reads, kept_out, 0},
       {0600, someone_reads, someone, 0}},
      {"both parts 0640 with the same ACL, the first one of X's group", {0640, group_reads, 0, kept_out},
       {0640, group_reads, 0, someone}},
   };
   ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const char* d : {"blocks", "parts", "out"}) fs::remove_all(base / d);
      generated_logs::write_log(base / "blocks", 1, 200, {}, 200);
      const auto split = program_run::run_brivon_util(
          {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}, base,
          {.cwd = base});
      ASSERT_EQ(split.status, 0) << split.err;
      // The first part X may read; the second X may not.
      for (const auto& [p, f] : {std::pair{c.first, "blocks-1-100.log"}, std::pair{c.first, "blocks-1-100.index"},
                                 std::pair{c.second, "blocks-101-200.log"}, std::pair{c.second, "blocks-101-200.index"}}) {
         ASSERT_EQ(::chown((base / "parts" / f).c_str(), p.owner, p.group), 0);
         ASSERT_EQ(::chmod((base / "parts" / f).c_str(), p.mode), 0);
         if (!p.acl.empty()) { ASSERT_TRUE(jx_test::set_access_acl(base / "parts" / f, p.acl)) << f; }
      }
      ASSERT_TRUE(may_read(kept_out, base / "parts" / "blocks-1-100.log"));
      ASSERT_FALSE(may_read(kept_out, base / "parts" / "blocks-101-200.log"));
      const auto r = program_run::run_brivon_util(
          {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}, base, {.cwd = base});
      ASSERT_EQ(r.status, 0) << r.err;
      for (const char* f : {"blocks-1-200.log", "blocks-1-200.index"}) {
         SCOPED_TRACE(f);
         const fs::path merged = base / "out" / f;
         struct stat st {};
         ASSERT_EQ(::stat(merged.c_str(), &st), 0);
         EXPECT_FALSE(may_read(kept_out, merged)) << "mode 0" << std::oct << (st.st_mode & 0777);
         // Its owner reads and writes it as before.
         EXPECT_EQ(st.st_mode & 0700, 0600u);
      }
   }
}

}  // namespace
