// A node folder shared with one more account by a named user's ACL, the usual way to share with an
// account that is in no group of the folder (the folder rwx for it, and its default ACL so; the
// log and index rw-): what a writing command makes there only to work (its lock file, its journal,
// blocks.work, old/) carries the access ACL of the log it serves, or of the folder where no log
// stands, so each account in turn runs every writing command there and finishes the other's
// stopped run. A new output made from a log with an ACL is read by whom that ACL let read, and by
// no one else.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/child_answer.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using jx_test::acl_entry;
using run_as_user::account;

namespace {

const account node{run_as_user::node_uid, run_as_user::node_gid};
/// The account the folder is shared with, in no group of the node's.
constexpr uid_t backup_uid = 65533;
const account backup{backup_uid, backup_uid};

/// A shared folder's ACL (and default ACL): rwx for the node and the backup account, r-x for
/// the node's group, nothing for others.
const std::vector<acl_entry> folder_acl = {{acl_entry::user_obj, 7}, {acl_entry::user, 7, backup_uid},
                                           {acl_entry::group_obj, 5}, {acl_entry::mask, 7}, {acl_entry::other, 0}};
/// The ACL of its log and index: rw- for the node and the backup account, r-- for the group.
const std::vector<acl_entry> file_acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 6, backup_uid},
                                         {acl_entry::group_obj, 4}, {acl_entry::mask, 6}, {acl_entry::other, 0}};

class acl_shared_folders : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-acl-shared", {.root_for = "the runs are made as several users", .switching = false});
      if (!why.empty()) GTEST_SKIP() << why;
      if (!jx_test::keeps_acls(base)) GTEST_SKIP() << "the file system of " << base << " keeps no ACLs";
   }
   /// Gives the folder `dir` and the files in it to the node, shared with the backup account;
   /// where `also_chmod` is not 0, then given that mode too (as `chmod 0777` after the ACL).
   static void share(const fs::path& dir, mode_t also_chmod = 0) {
      ASSERT_EQ(::chown(dir.c_str(), node.uid, node.gid), 0);
      ASSERT_TRUE(jx_test::set_access_acl(dir, folder_acl)) << dir;
      ASSERT_TRUE(jx_test::set_default_acl(dir, folder_acl)) << dir;
      if (also_chmod != 0) {
         ASSERT_EQ(::chmod(dir.c_str(), also_chmod), 0) << dir;
      }
      for (const auto& e : fs::directory_iterator(dir)) {
         if (!e.is_regular_file()) continue;
         ASSERT_EQ(::chown(e.path().c_str(), node.uid, node.gid), 0);
         ASSERT_TRUE(jx_test::set_access_acl(e.path(), file_acl)) << e.path();
      }
   }
   /// A shared folder `dir` holding a log of blocks 1..200 (pruned, keeping 120, when `pruned`).
   static void shared_log(const fs::path& dir, bool pruned) {
      fs::remove_all(dir);
      const kc::prune_blocklog_config prune{120, 4096, std::nullopt};
      if (pruned) generated_logs::write_log(dir, 1, 200, prune, 200);
      else generated_logs::write_log(dir, 1, 200, {}, 200);
      fs::remove(dir / "blocks.lock");
      share(dir);
   }
   program_run::run_result run(const std::vector<std::string>& args, const account& who) {
      program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
      o.before_start = &run_as_user::become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }
   /// The folders of the writing commands, new: blocks/ and pruned/ (logs), parts/ (two parts
   /// that follow on, as a retained folder holds them) and out/ (empty), each shared; the output
   /// folder out/ then given `out_also_chmod` where it is not 0.
   void shared_folders(mode_t out_also_chmod = 0) {
      shared_log(base / "blocks", false);
      shared_log(base / "pruned", true);
      shared_log(base / "whole", false);
      for (const char* d : {"parts", "out"}) fs::remove_all(base / d);
      const auto split = program_run::run_brivon_util(
          {"block-log", "--blocks-dir", "whole", "split-blocks", "--stride", "100", "--output-dir", "parts"}, base,
          {.cwd = base});
      ASSERT_EQ(split.status, 0) << split.err;
      fs::remove_all(base / "whole");
      fs::remove(base / "parts" / "blocks.lock");
      share(base / "parts");
      ASSERT_TRUE(fs::create_directory(base / "out"));
      share(base / "out", out_also_chmod);
   }
};

std::string names(const account& first, const account& second) {
   return (first.uid == node.uid ? std::string("the node") : "the backup account") + " first, then " +
          (second.uid == node.uid ? "the node" : "the backup account");
}

TEST_F(acl_shared_folders, each_account_in_turn_runs_every_writing_command) {
   struct turn {
      std::string name;
      std::vector<std::string> first;   ///< the first account's command
      std::vector<std::string> second;  ///< the other's, next
      /// Done between the two runs, given the account that runs second.
      std::function<void(const account&)> between;
   };
   const std::vector<turn> turns = {
      {"make-index", {"block-log", "--blocks-dir", "blocks", "make-index"},
       {"block-log", "--blocks-dir", "blocks", "make-index"}, {}},
      {"trim at the end", {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "190"},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "180"}, {}},
      {"trim at the front",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "20", "--last", "4294967295"},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "30", "--last", "4294967295"},
       // The backups the first run kept are cleared by the other, as the next trim asks.
       [&](const account& second) {
          for (const char* f : {"old.log", "old.index"})
             EXPECT_TRUE(run_as_user::removes(second, base / "blocks" / "old" / f)) << "old/" << f;
       }},
      {"extract-blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "40", "--last", "100", "--output-dir", "out"},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "50", "--last", "110", "--output-dir", "out"},
       {}},
      {"split-blocks", {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"},
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "50", "--output-dir", "out"}, {}},
      {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"},
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"},
       // Merging never replaces its output: the first's merged part is taken away.
       [&](const account&) {
          for (const char* f : {"blocks-1-200.log", "blocks-1-200.index"}) fs::remove(base / "out" / f);
       }},
      {"vacuum", {"block-log", "--blocks-dir", "pruned", "vacuum"}, {"block-log", "--blocks-dir", "pruned", "vacuum"},
       // A pruned log again, in place of the vacuumed one; what the first run made stays.
       [&](const account&) {
          shared_log(base / "fresh", true);
          for (const char* f : {"blocks.log", "blocks.index"}) fs::rename(base / "fresh" / f, base / "pruned" / f);
       }},
   };
   // The output folder shared by the ACL alone, and by the ACL and then also left 0777 (others
   // may write it too): the backup account, named by an entry, is no stranger there either.
   for (const mode_t out_also_chmod : {mode_t(0), mode_t(0777)}) {
      for (const auto& [first, second] : {std::pair{node, backup}, std::pair{backup, node}}) {
         SCOPED_TRACE(names(first, second) + (out_also_chmod != 0 ? ", out/ also left 0777" : ""));
         ASSERT_NO_FATAL_FAILURE(shared_folders(out_also_chmod));
         for (const auto& t : turns) {
            SCOPED_TRACE(t.name);
            const auto one = run(t.first, first);
            ASSERT_EQ(one.status, 0) << one.err;
            if (t.between) t.between(second);
            const auto other = run(t.second, second);
            EXPECT_EQ(other.status, 0) << "the other account is refused after the first one's run:\n" << other.err;
         }
      }
   }
}

// The node's own folder shared with one more account by a named user's or a named group's ACL
// entry, then also left 0777 (a careless `chmod 0777` after the ACL): the folder is not public
// by its mode alone, so the named account's writing runs take their turns there, leave log and
// index the node may write, and leave names the node's next run takes as a member's; an account
// only the others' bits let in is still refused before it writes.
TEST_F(acl_shared_folders, a_node_folder_shared_by_an_acl_entry_then_left_0777_lets_only_the_named_account_in) {
   constexpr gid_t team_gid = 65527;
   const account stranger{65531, 65531};
   const struct {
      std::string name;
      account member;  ///< the account the entry lets in
      std::vector<acl_entry> folder, file;
      /// Whether the node's next run is asked to take the member's names: the user database
      /// knows no member of a test group, so only a named user's names are judged its.
      bool node_runs_after;
   } shapes[] = {
      {"u:B:rwx", backup, folder_acl, file_acl, true},
      {"g:team:rwx", {backup_uid, backup_uid, team_gid},
       {{acl_entry::user_obj, 7}, {acl_entry::group_obj, 5}, {acl_entry::group, 7, team_gid}, {acl_entry::mask, 7},
        {acl_entry::other, 0}},
       {{acl_entry::user_obj, 6}, {acl_entry::group_obj, 4}, {acl_entry::group, 6, team_gid}, {acl_entry::mask, 6},
        {acl_entry::other, 0}},
       false},
   };
   const struct {
      std::string name;
      bool pruned;
      std::vector<std::string> command;
   } commands[] = {
      {"make-index", false, {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"trim at the front", false,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "20", "--last", "4294967295"}},
      {"trim at the end", false, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "190"}},
      {"vacuum", true, {"block-log", "--blocks-dir", "blocks", "vacuum"}},
   };
   const fs::path blocks = base / "blocks";
   /// The folder of the log; where `others_write_files`, its log and index let everyone read and
   /// write them, so that only the folder's rule stands between a stranger and them.
   const auto make_folder = [&](const auto& shape, bool pruned, bool others_write_files) {
      fs::remove_all(blocks);
      const kc::prune_blocklog_config prune{120, 4096, std::nullopt};
      if (pruned) generated_logs::write_log(blocks, 1, 200, prune, 200);
      else generated_logs::write_log(blocks, 1, 200, {}, 200);
      fs::remove(blocks / "blocks.lock");
      ASSERT_EQ(::chown(blocks.c_str(), node.uid, node.gid), 0);
      ASSERT_TRUE(jx_test::set_access_acl(blocks, shape.folder));
      ASSERT_TRUE(jx_test::set_default_acl(blocks, shape.folder));
      for (const char* f : {"blocks.log", "blocks.index"}) {
         ASSERT_EQ(::chown((blocks / f).c_str(), node.uid, node.gid), 0);
         std::vector<acl_entry> acl = shape.file;
         if (others_write_files) acl.back().perm = 6;
         ASSERT_TRUE(jx_test::set_access_acl(blocks / f, acl)) << f;
      }
      ASSERT_EQ(::chmod(blocks.c_str(), 0777), 0);
   };
   const auto listing = [&] {
      std::ostringstream out;
      for (const auto& e : fs::recursive_directory_iterator(blocks)) {
         const run_as_user::owner_of o(e.path());
         out << e.path().lexically_relative(blocks).generic_string() << " " << o.uid << " " << std::oct << o.mode
             << std::dec << " " << (e.is_regular_file() ? fs::file_size(e.path()) : 0) << "\n";
      }
      return out.str();
   };
   for (const auto& shape : shapes) {
      for (const auto& c : commands) {
         SCOPED_TRACE(shape.name + ", then chmod 0777: " + c.name);
         ASSERT_NO_FATAL_FAILURE(make_folder(shape, c.pruned, false));
         const auto by_member = run(c.command, shape.member);
         EXPECT_EQ(by_member.status, 0) << "the account the ACL names is refused:\n" << by_member.err;
         for (const char* f : {"blocks.log", "blocks.index"})
            EXPECT_TRUE(run_as_user::may_open(node, blocks / f, O_RDWR)) << "the node may not write " << f;
         if (shape.node_runs_after) {
            const auto next = run({"block-log", "--blocks-dir", "blocks", "make-index"}, node);
            EXPECT_EQ(next.status, 0) << "the node refuses what the named account left:\n" << next.err << listing();
         }

         ASSERT_NO_FATAL_FAILURE(make_folder(shape, c.pruned, true));
         const std::string before = listing();
         const auto by_stranger = run(c.command, stranger);
         EXPECT_NE(by_stranger.status, 0) << "an account no entry names ran:\n" << by_stranger.out;
         EXPECT_NE(by_stranger.err.find("others may write: a run of"), std::string::npos) << by_stranger.err;
         EXPECT_EQ(listing(), before) << "the refused run wrote:\n" << by_stranger.err;
      }
   }
}

TEST_F(acl_shared_folders, a_run_stopped_by_one_account_is_finished_by_the_other) {
   struct stopped {
      std::string name;
      fs::path dir;  ///< the folder the journal is written in
      std::function<void()> call;
      std::vector<std::string> next;  ///< the other account's command, which finishes it first
   };
   const std::vector<stopped> rows = {
      {"trim at the front", base / "blocks",
       [&] { kc::block_log::trim_blocklog_front(base / "blocks", base / "blocks" / "old", 50); },
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "100", "--last", "4294967295"}},
      {"extract-blocks", base / "out", [&] { kc::block_log::extract_block_range(base / "blocks", base / "out", 20, 120); },
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "30", "--last", "130", "--output-dir", "out"}},
   };
   for (const auto& accounts : {std::pair{node, backup}, std::pair{backup, node}}) {
      // Named, not bound: a lambda below takes the first account (clang 14 captures no binding).
      const auto& first = accounts.first;
      const auto& second = accounts.second;
      SCOPED_TRACE(names(first, second));
      for (const auto& r : rows) {
         SCOPED_TRACE(r.name);
         ASSERT_NO_FATAL_FAILURE(shared_folders());
         // Stopped once its journal, its work folder (and old/) are made.
         const std::string said = jx_test::answer_in_child([&]() -> std::string {
            if (!run_as_user::become_account(&first)) return "not run as the account";
            kc::set_rewrite_step_hook([](const char* at) {
               if (std::string(at) == "work folder made") ::raise(SIGKILL);
            });
            r.call();
            return "not stopped";
         });
         ASSERT_EQ(said, "never answered");
         ASSERT_TRUE(fs::exists(r.dir / "blocks.journal"));
         const auto next = run(r.next, second);
         EXPECT_EQ(next.status, 0) << "the other account cannot finish the stopped run:\n" << next.err;
         EXPECT_FALSE(fs::exists(r.dir / "blocks.journal")) << next.err;
      }
   }
}

// A lock file an earlier build left in the shared folder, its owner, group and mode those a new
// one takes but without the folder's named entry (made before the folder was shared): the node's
// next run gives it that entry, and the backup account's trim then takes the lock and runs.
TEST_F(acl_shared_folders, an_earlier_lock_file_without_the_folder_s_named_entry_is_given_it) {
   const fs::path blocks = base / "blocks", lock = blocks / "blocks.lock";
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   shared_log(blocks, false);
   ASSERT_FALSE(fs::exists(lock));
   const auto made = run(make_index, node);
   ASSERT_EQ(made.status, 0) << made.err;
   const run_as_user::owner_of new_one(lock);
   const std::string new_acl = jx_test::access_acl_of(lock);
   ASSERT_NE(new_acl, "") << "a new lock file in a shared folder carries no ACL";
   const auto bits = [&](unsigned shift) { return static_cast<uint16_t>((new_one.mode >> shift) & 7); };
   ASSERT_TRUE(jx_test::set_access_acl(
       lock, {{acl_entry::user_obj, bits(6)}, {acl_entry::group_obj, bits(3)}, {acl_entry::other, bits(0)}}));
   const run_as_user::owner_of earlier(lock);
   ASSERT_EQ(earlier.uid, new_one.uid);
   ASSERT_EQ(earlier.gid, new_one.gid);
   ASSERT_EQ(earlier.mode, new_one.mode);
   ASSERT_EQ(jx_test::access_acl_of(lock), "") << "the lock file keeps its ACL";
   ASSERT_FALSE(run_as_user::may_open(backup, lock, O_RDWR)) << "the backup account writes the lock file without its entry";

   const auto given = run(make_index, node);
   EXPECT_EQ(given.status, 0) << given.err;
   EXPECT_EQ(jx_test::access_acl_of(lock), new_acl) << "the lock file was not given the folder's entry";
   const auto trim = run({"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}, backup);
   EXPECT_EQ(trim.status, 0) << "the backup account's trim is refused:\n" << trim.err;
   EXPECT_EQ(run_as_user::owner_of(lock).uid, new_one.uid) << "the lock file was replaced";
}

// A log of mode 0600 that its ACL lets one more account read (shown as 0640, the ACL's mask in the
// group's place), or read and write, and a named group only write: every new output made from it
// (an index made elsewhere, a printout) lets in to read whom the ACL let read and no one else, and
// lets no one but its owner write it; a part, which carries the log's ACL whole, lets each account
// read and write it as that account could the log.
TEST_F(acl_shared_folders, a_new_output_is_read_by_whom_the_log_s_acl_let_read_and_no_one_else) {
   const fs::path blocks = base / "blocks";
   generated_logs::write_log(blocks, 1, 200, {}, 200);
   fs::remove(blocks / "blocks.lock");
   for (const fs::path& p : {blocks, blocks / "blocks.log", blocks / "blocks.index"})
      ASSERT_EQ(::chown(p.c_str(), node.uid, node.gid), 0) << p;
   /// A group the ACL names, of which one reader is a member.
   constexpr gid_t writers_gid = 65529;
   struct rights {
      bool reads;
      bool writes;
   };
   const struct {
      std::string name;
      mode_t mode;
      std::vector<acl_entry> acl;
      rights backup_has;   ///< what the ACL lets the account it names
      rights writers_have; ///< what it lets a member of the group it names (none where it names none)
   } shapes[] = {
      {"0600 with user:B:r--, mask::r--", 0600,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 4, backup_uid}, {acl_entry::group_obj, 0}, {acl_entry::mask, 4},
        {acl_entry::other, 0}},
       {true, false}, {false, false}},
      {"0660 with user:B:rw-, group:W:-w-, mask::rw-", 0660,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 6, backup_uid}, {acl_entry::group_obj, 0},
        {acl_entry::group, 2, writers_gid}, {acl_entry::mask, 6}, {acl_entry::other, 0}},
       {true, true}, {false, true}},
      // The mask takes the named user's write away: it writes neither the log nor anything made from it.
      {"0640 with user:B:rw-, group:W:-w-, mask::r--", 0640,
       {{acl_entry::user_obj, 6}, {acl_entry::user, 6, backup_uid}, {acl_entry::group_obj, 0},
        {acl_entry::group, 2, writers_gid}, {acl_entry::mask, 4}, {acl_entry::other, 0}},
       {true, false}, {false, false}},
   };
   const struct {
      std::string name;
      account who;
   } readers[] = {
      {"the account the ACL names", backup},
      {"a member of the group the ACL names", {65530, 65530, writers_gid}},
      {"a member of the log's group", {65532, 65532, node.gid}},
      {"another user", {65531, 65531}},
   };
   const struct {
      std::vector<std::string> command;
      std::vector<std::string> made;  ///< in out/
      bool carries_the_acl_whole;     ///< a part; else a new file that others only read
   } outputs[] = {
      {{"block-log", "--blocks-dir", "blocks", "make-index", "-o", "out/made.index"}, {"made.index"}, false},
      {{"block-log", "--blocks-dir", "blocks", "print-log", "-o", "out/print.json"}, {"print.json"}, false},
      {{"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"},
       {"blocks-20-120.log", "blocks-20-120.index"}, true},
   };
   for (const auto& shape : shapes) {
      SCOPED_TRACE(shape.name);
      auto has_of = [&](const account& who) {
         if (who.uid == backup_uid) return shape.backup_has;
         return who.extra_group == writers_gid ? shape.writers_have : rights{false, false};
      };
      for (const char* f : {"blocks.log", "blocks.index"}) {
         ASSERT_EQ(::chmod((blocks / f).c_str(), shape.mode), 0);
         ASSERT_TRUE(jx_test::set_access_acl(blocks / f, shape.acl)) << f;
      }
      // The row says what the kernel lets each reader do to the log.
      for (const auto& r : readers) {
         const rights has = has_of(r.who);
         ASSERT_EQ(run_as_user::may_open(r.who, blocks / "blocks.log"), has.reads) << r.name;
         ASSERT_EQ(run_as_user::may_open(r.who, blocks / "blocks.log", O_WRONLY), has.writes) << r.name;
      }
      fs::remove_all(base / "out");
      ASSERT_TRUE(fs::create_directory(base / "out"));
      ASSERT_EQ(::chown((base / "out").c_str(), node.uid, node.gid), 0);
      for (const auto& o : outputs) {
         SCOPED_TRACE(o.command[3]);
         const auto made = run(o.command, node);
         ASSERT_EQ(made.status, 0) << made.err;
         for (const auto& f : o.made) {
            for (const auto& r : readers) {
               const rights has = has_of(r.who);
               const fs::path out = base / "out" / f;
               std::ostringstream mode;
               mode << " (mode 0" << std::oct << run_as_user::owner_of(out).mode << ")";
               const bool reads = run_as_user::may_open(r.who, out);
               EXPECT_EQ(reads, has.reads) << f << mode.str() << (reads ? " is read by " : " is not read by ") << r.name;
               const bool writes = run_as_user::may_open(r.who, out, O_WRONLY);
               EXPECT_EQ(writes, o.carries_the_acl_whole && has.writes)
                   << f << mode.str() << (writes ? " is written by " : " is not written by ") << r.name;
            }
         }
      }
   }
}

// A team's sticky scratch folder of root's shared by ACL entries (each member's user entry, or the
// team's group entry; with its default ACL or without): after one member's extract there, the
// other member, root and the first member again each extract there too, and a stranger writes
// nothing any run made.
TEST_F(acl_shared_folders, a_team_s_sticky_folder_shared_by_acl_entries_lets_each_member_in_after_another) {
   if (const std::string why = run_as_user::switch_refused(); !why.empty()) GTEST_SKIP() << why;
   constexpr gid_t team_gid = 65530;
   const account a{65534, 65534, team_gid};
   const account b{65533, 65533, team_gid};
   const account root{0, 0};
   const account stranger{65531, 65531};
   const std::vector<acl_entry> by_users = {{acl_entry::user_obj, 7}, {acl_entry::user, 7, b.uid}, {acl_entry::user, 7, a.uid},
                                            {acl_entry::group_obj, 0}, {acl_entry::mask, 7}, {acl_entry::other, 0}};
   const std::vector<acl_entry> by_group = {{acl_entry::user_obj, 7}, {acl_entry::group_obj, 0},
                                            {acl_entry::group, 7, team_gid}, {acl_entry::mask, 7}, {acl_entry::other, 0}};
   const struct {
      std::string name;
      std::vector<acl_entry> acl;
      bool with_default;
   } folders[] = {
      {"u:A:rwx,u:B:rwx", by_users, false},
      {"u:A:rwx,u:B:rwx with its default ACL", by_users, true},
      {"g:team:rwx", by_group, false},
      {"g:team:rwx with its default ACL", by_group, true},
   };
   /// base/<name>/blocks: a log of `who`'s own, others may read.
   const auto own_log = [&](const std::string& name, const account& who) {
      const fs::path blocks = base / name / "blocks";
      fs::remove_all(blocks.parent_path());
      generated_logs::write_log(blocks, 1, 200, {}, 200);
      fs::remove(blocks / "blocks.lock");
      for (const fs::path& p : {blocks.parent_path(), blocks, blocks / "blocks.log", blocks / "blocks.index"})
         ASSERT_EQ(::chown(p.c_str(), who.uid, who.gid), 0) << p;
   };
   const auto extract = [](const std::string& from, const std::string& first, const std::string& last) {
      return std::vector<std::string>{"block-log", "--blocks-dir", from,   "extract-blocks", "--first",
                                      first,       "--last",       last,   "--output-dir",   "team"};
   };
   const struct {
      const account* who;
      std::vector<std::string> args;
   } turns[] = {
      {&a, extract("a/blocks", "1", "50")},
      {&b, extract("b/blocks", "51", "100")},
      {&root, extract("root/blocks", "101", "150")},
      {&a, extract("a/blocks", "151", "200")},
   };
   for (const auto& f : folders) {
      SCOPED_TRACE(f.name);
      ASSERT_NO_FATAL_FAILURE(own_log("a", a));
      ASSERT_NO_FATAL_FAILURE(own_log("b", b));
      ASSERT_NO_FATAL_FAILURE(own_log("root", root));
      const fs::path team = base / "team";
      fs::remove_all(team);
      ASSERT_TRUE(fs::create_directory(team));
      ASSERT_EQ(::chown(team.c_str(), 0, 0), 0);
      ASSERT_TRUE(jx_test::set_access_acl(team, f.acl));
      if (f.with_default) {
         ASSERT_TRUE(jx_test::set_default_acl(team, f.acl));
      }
      ASSERT_EQ(::chmod(team.c_str(), 01770), 0);
      for (const auto& t : turns) {
         const auto r = run(t.args, *t.who);
         EXPECT_EQ(r.status, 0) << "uid " << t.who->uid << "'s extract of " << t.args[5] << ".." << t.args[7]
                                << " is refused:\n" << r.err;
      }
      // Whatever runs made there, the stranger may not write (nor, as the folder keeps it out, reach).
      for (const auto& e : fs::directory_iterator(team))
         EXPECT_FALSE(run_as_user::may_open(stranger, e.path(), O_WRONLY)) << "a stranger may write " << e.path();
      EXPECT_TRUE(fs::exists(team / "blocks-151-200.log"));
   }
}

// A team's root:root 1770 folder shared by ACL entries and the same default ACL (g:team:rwx, or
// u:A:rwx,u:B:rwx), as `setfacl` shares one: the parts a member makes there, or in a folder it
// makes there, of its own log that everyone may read (0644 in its own 0755 folder) carry the
// entries the folder's default ACL gives what is made there, no wider than the log let each of
// them: the other member reads them, though not write them, and merges them into its own folder.
TEST_F(acl_shared_folders, a_member_s_parts_of_a_readable_log_carry_the_entries_of_the_team_folder_s_default_acl) {
   if (const std::string why = run_as_user::switch_refused(); !why.empty()) GTEST_SKIP() << why;
   constexpr gid_t team_gid = 65530;
   const account a{65534, 65534, team_gid};
   const account b{65533, 65533, team_gid};
   const std::vector<acl_entry> by_users = {{acl_entry::user_obj, 7}, {acl_entry::user, 7, b.uid}, {acl_entry::user, 7, a.uid},
                                            {acl_entry::group_obj, 0}, {acl_entry::mask, 7}, {acl_entry::other, 0}};
   const std::vector<acl_entry> by_group = {{acl_entry::user_obj, 7}, {acl_entry::group_obj, 0},
                                            {acl_entry::group, 7, team_gid}, {acl_entry::mask, 7}, {acl_entry::other, 0}};
   const struct {
      std::string name;
      std::vector<acl_entry> acl;
   } folders[] = {
      {"g:team:rwx with its default ACL", by_group},
      {"u:A:rwx,u:B:rwx with its default ACL", by_users},
   };
   const auto extract = [](const std::string& first, const std::string& last, const std::string& out) {
      return std::vector<std::string>{"block-log", "--blocks-dir", "a/blocks", "extract-blocks", "--first",
                                      first,       "--last",       last,       "--output-dir",   out};
   };
   const struct {
      std::string name;
      std::string parts;  ///< the folder the parts are in
      std::vector<std::vector<std::string>> runs;  ///< A's
   } makers[] = {
      {"A's extracts into it", "team", {extract("1", "150", "team"), extract("151", "200", "team")}},
      {"A's extracts into a folder A makes in it", "team/new",
       {extract("1", "150", "team/new"), extract("151", "200", "team/new")}},
      {"A's split into it", "team",
       {{"block-log", "--blocks-dir", "a/blocks", "split-blocks", "--stride", "100", "--output-dir", "team"}}},
   };
   for (const auto& f : folders)
      for (const auto& m : makers) {
         SCOPED_TRACE(f.name + ", " + m.name);
         const fs::path own = base / "a", blocks = own / "blocks", team = base / "team", mine = base / "b";
         for (const auto& d : {own, team, mine}) fs::remove_all(d);
         generated_logs::write_log(blocks, 1, 200, {}, 200);
         fs::remove(blocks / "blocks.lock");
         for (const fs::path& p : {own, blocks, blocks / "blocks.log", blocks / "blocks.index"}) {
            ASSERT_EQ(::chown(p.c_str(), a.uid, a.gid), 0) << p;
            ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644), 0) << p;
         }
         ASSERT_TRUE(fs::create_directory(team));
         ASSERT_EQ(::chown(team.c_str(), 0, 0), 0);
         ASSERT_TRUE(jx_test::set_access_acl(team, f.acl));
         ASSERT_TRUE(jx_test::set_default_acl(team, f.acl));
         ASSERT_EQ(::chmod(team.c_str(), 01770), 0);
         ASSERT_TRUE(fs::create_directory(mine));
         ASSERT_EQ(::chown(mine.c_str(), b.uid, b.gid), 0);
         bool made = true;
         for (const auto& args : m.runs) {
            const auto r = run(args, a);
            EXPECT_EQ(r.status, 0) << r.err;
            made = made && r.status == 0;
         }
         if (!made) continue;
         const fs::path parts = base / m.parts;
         int seen = 0;
         for (const auto& e : fs::directory_iterator(parts)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("blocks-", 0) != 0) continue;
            ++seen;
            std::ostringstream mode;
            mode << " (mode 0" << std::oct << run_as_user::owner_of(e.path()).mode << ")";
            EXPECT_TRUE(run_as_user::may_open(b, e.path())) << "B does not read " << name << mode.str();
            EXPECT_FALSE(run_as_user::may_open(b, e.path(), O_WRONLY)) << "B writes " << name << mode.str()
                                                                       << ", which it could not of the log";
            EXPECT_TRUE(run_as_user::may_open(a, e.path(), O_WRONLY)) << "A does not write its own " << name;
         }
         EXPECT_EQ(seen, 4) << "not two parts, each a log and an index, in " << parts;
         const auto merged = run({"block-log", "merge-blocks", "--blocks-dir", m.parts, "--output-dir", "b/merged"}, b);
         EXPECT_EQ(merged.status, 0) << "B's merge of the team's parts:\n" << merged.err;
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(mine / "merged" / "blocks-1-200.log"),
             program_run::read_file(blocks / "blocks.log")));
      }
}

// In the user's folder shared with one more account by an access ACL alone (0750 plus u:B:rwx, no
// default ACL; its log 0660 of the user's group, no ACL), old/ of a trim and a new output folder
// take the folder's entries: B makes files in them, and the user's group, which the folder lets
// only read, makes none. Under an ACL a folder's group bits are its mask, not its group's access:
// a folder shared by rwx entries for B, its own group and a named group, then given `chmod 0750`
// (its mask r-x), lets none of them write, and none writes what a run makes there either, its
// lock file included.
TEST_F(acl_shared_folders, what_a_run_makes_in_a_folder_shared_by_an_access_acl_gives_its_group_no_more_than_the_folder) {
   if (const std::string why = run_as_user::switch_refused(); !why.empty()) GTEST_SKIP() << why;
   const account group_member{65532, 65532, node.gid};
   constexpr gid_t named_gid = 65530;
   const account named_group_member{65531, 65531, named_gid};
   const struct {
      std::string name;
      std::vector<acl_entry> acl;
      mode_t chmod_after;  ///< given to the folder once its ACL is set (0: none)
      bool backup_writes;  ///< B may write the folder
   } folders[] = {
      {"0750 plus u:B:rwx", folder_acl, 0, true},
      {"shared by rwx entries of B, its group and a named group, then chmod 0750",
       {{acl_entry::user_obj, 7}, {acl_entry::user, 7, backup_uid}, {acl_entry::group_obj, 7},
        {acl_entry::group, 7, named_gid}, {acl_entry::mask, 7}, {acl_entry::other, 0}},
       0750, false},
   };
   const struct {
      std::string name;
      std::vector<std::string> command;
      std::string made;  ///< the folder it makes in blocks/
   } rows[] = {
      {"old/ of a trim at the front",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}, "old"},
      {"an output folder of extract-blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "blocks/out"},
       "out"},
   };
   for (const auto& f : folders)
   for (const auto& row : rows) {
      SCOPED_TRACE(f.name + ", " + row.name);
      const fs::path blocks = base / "blocks";
      fs::remove_all(blocks);
      generated_logs::write_log(blocks, 1, 200, {}, 200);
      fs::remove(blocks / "blocks.lock");
      for (const fs::path& p : {blocks, blocks / "blocks.log", blocks / "blocks.index"})
         ASSERT_EQ(::chown(p.c_str(), node.uid, node.gid), 0) << p;
      for (const char* file : {"blocks.log", "blocks.index"}) ASSERT_EQ(::chmod((blocks / file).c_str(), 0660), 0);
      ASSERT_TRUE(jx_test::set_access_acl(blocks, f.acl));
      if (f.chmod_after != 0) {
         ASSERT_EQ(::chmod(blocks.c_str(), f.chmod_after), 0);
      }
      const auto r = run(row.command, node);
      ASSERT_EQ(r.status, 0) << r.err;
      const fs::path made = blocks / row.made;
      const auto makes_a_file = [&](const account& who) {
         return run_as_user::as_account(who, [&] {
            const fs::path p = made / ("made-by-" + std::to_string(who.uid));
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return fd != -1 && ::close(fd) == 0 && ::unlink(p.c_str()) == 0;
         });
      };
      std::ostringstream mode;
      mode << " (mode 0" << std::oct << run_as_user::owner_of(made).mode << ")";
      EXPECT_EQ(makes_a_file(backup), f.backup_writes) << "the account the folder's ACL names, in " << made << mode.str();
      EXPECT_FALSE(makes_a_file(group_member)) << "a member of the user's group makes files in " << made << mode.str();
      EXPECT_FALSE(makes_a_file(named_group_member)) << "a member of the named group makes files in " << made << mode.str();
      const fs::path lock = blocks / "blocks.lock";
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << "no lock file in " << blocks;
      EXPECT_FALSE(run_as_user::may_open(group_member, lock, O_WRONLY)) << "a member of the user's group writes " << lock;
      EXPECT_FALSE(run_as_user::may_open(named_group_member, lock, O_WRONLY)) << "a member of the named group writes " << lock;
   }
}

}  // namespace
