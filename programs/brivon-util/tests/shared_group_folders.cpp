// A blocks folder shared by a group (set-group-ID, the log and index writable by the group) stays
// usable by every member: what a writing command makes only to work there (its lock file, the
// trim's old/ folder, the journal and its work folder) gets the access of what it serves whatever
// the umask, so after a run by another member, or by root in a root-owned folder of the group, the
// node's own user goes on with its writing commands; so does an output folder a command makes
// there, and its lock. A lock file that an earlier build made without the group's write bit is
// refused with what gives it back.

#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/child_answer.hpp"
#include "../../../libraries/libjx/tests/failing_calls.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>

#include <jx/exception/exception.hpp>
#include <jx/string.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using run_as_user::member_uid;
using run_as_user::node_gid;
using run_as_user::node_uid;
using run_as_user::owner_of;

namespace {

using runner = run_as_user::account;
using run_as_user::become_account;
using run_as_user::removes;

const runner node_user{node_uid, node_gid};
const runner member{member_uid, member_uid, node_gid};
const runner root{0, 0};

class shared_group_folders : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-group", {.root_for = "the runs are made as several users", .switching = false});
      if (!why.empty()) GTEST_SKIP() << why;
   }
   /// base/blocks: a log of blocks 1..200, the folder `owner`'s and the node's group's, 2770, its
   /// log and index 0660.
   fs::path shared_folder(uid_t owner) {
      const fs::path blocks = base / "blocks";
      fs::remove_all(blocks);
      generated_logs::write_log(blocks, 1, 200, {}, 200);
      fs::remove(blocks / "blocks.lock");
      for (const char* f : {"blocks.log", "blocks.index"}) {
         EXPECT_EQ(::chown((blocks / f).c_str(), owner, node_gid), 0);
         EXPECT_EQ(::chmod((blocks / f).c_str(), 0660), 0);
      }
      EXPECT_EQ(::chown(blocks.c_str(), owner, node_gid), 0);
      EXPECT_EQ(::chmod(blocks.c_str(), 02770), 0);
      return blocks;
   }
   program_run::run_result run(const std::vector<std::string>& args, const runner& who) {
      program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
      o.before_start = &become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }
};

const std::vector<std::string> trim_front_50 = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                                "--last", "4294967295"};

TEST_F(shared_group_folders, after_a_run_by_another_member_or_by_root_the_node_s_user_goes_on) {
   struct shared_case {
      std::string name;
      uid_t folder_owner;
      const runner* first;
      std::vector<std::string> command;
   };
   const std::vector<shared_case> cases = {
      {"make-index by another member", node_uid, &member, {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"trim at the front by another member", node_uid, &member, trim_front_50},
      {"trim at the end by another member", node_uid, &member,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"make-index by root in a root:node folder", 0, &root, {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"trim at the front by root in a root:node folder", 0, &root, trim_front_50},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path blocks = shared_folder(c.folder_owner);
      const auto first = run(c.command, *c.first);
      ASSERT_EQ(first.status, 0) << first.err;
      // What it made to work there is the group's to write, whatever the umask.
      const owner_of lock(blocks / "blocks.lock");
      EXPECT_EQ(lock.mode, 0660u) << "blocks.lock has mode 0" << std::oct << lock.mode;
      EXPECT_EQ(lock.gid, node_gid);
      if (fs::exists(blocks / "old")) {
         const owner_of old(blocks / "old");
         EXPECT_EQ(old.mode, 02770u) << "old/ has mode 0" << std::oct << old.mode;
         // The node's user clears the backups away, as the next trim at the front asks.
         EXPECT_TRUE(removes(node_user, blocks / "old" / "old.log"));
         EXPECT_TRUE(removes(node_user, blocks / "old" / "old.index"));
      }
      // And runs every writing command next.
      for (const auto& next : {std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "make-index"},
                               std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first",
                                                        "100", "--last", "4294967295"}}) {
         const auto after = run(next, node_user);
         EXPECT_EQ(after.status, 0) << next[3] << " of the node's user is refused:\n" << after.err;
      }
   }
}

TEST_F(shared_group_folders, a_lock_file_of_another_member_is_taken_when_the_group_may_write_it) {
   const fs::path blocks = shared_folder(node_uid);
   const fs::path lock = blocks / "blocks.lock";
   struct lock_case {
      mode_t mode;
      bool taken;
      const char* lets = "";  ///< what the words say the mode lets the group do
      const char* bits = "";  ///< the chmod they give
   };
   for (const auto& c : {lock_case{0660, true}, lock_case{0640, false, "only read it", "g+w"},
                         lock_case{0600, false, "neither read nor write it", "g+rw"}}) {
      SCOPED_TRACE(std::to_string(c.mode));
      fs::remove(lock);
      program_run::write_file(lock, "");
      ASSERT_EQ(::chown(lock.c_str(), member_uid, node_gid), 0);
      ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
      const auto r = run({"block-log", "--blocks-dir", "blocks", "make-index"}, node_user);
      if (c.taken) {
         EXPECT_EQ(r.status, 0) << r.err;
         continue;
      }
      EXPECT_EQ(r.status, 255) << r.err;
      // The group's bit is what is missing, not the owner: said so, with what gives it back.
      EXPECT_NE(r.err.find("its group"), std::string::npos) << r.err;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(r.err.find(std::string("is a member, but its mode ") + mode + " lets the group " + c.lets),
                std::string::npos)
          << r.err;
      const std::string chmod = std::string("chmod ") + c.bits + " " + jx::shell_quoted(lock.string());
      EXPECT_NE(r.err.find(chmod), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("chown"), std::string::npos) << r.err;
      EXPECT_EQ(owner_of(lock).mode, c.mode);
      // The chmod given, pasted as its owner would (here as root, whom the words name too), lets
      // the member's run go on.
      const auto pasted = pasted_words::paste(chmod, base, base, nullptr);
      ASSERT_EQ(pasted.status, 0) << chmod << "\n" << pasted.said;
      const auto again = run({"block-log", "--blocks-dir", "blocks", "make-index"}, node_user);
      EXPECT_EQ(again.status, 0) << "after " << chmod << ":\n" << again.err;
   }
}

// A folder a command makes for its output takes, whatever the umask, the access of the folder it
// is made in (and its lock the folder's, where no log stands beside it): after root's run in a
// group's folder, another member writes its own parts there next.
TEST_F(shared_group_folders, an_output_folder_made_by_root_is_the_group_s_to_write_next) {
   struct output_case {
      std::string name;
      std::vector<std::string> first;  ///< root's run
      std::vector<std::string> next;   ///< the member's run into the same folder
      std::vector<std::string> made;   ///< the folders the first run makes, in blocks/
   };
   const std::vector<output_case> cases = {
      {"extract-blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "blocks/out"},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "1", "--last", "10", "--output-dir",
        "blocks/out"},
       {"out"}},
      {"split-blocks, two folders deep",
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "blocks/new/out"},
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "50", "--output-dir", "blocks/new/out"},
       {"new", "new/out"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path blocks = shared_folder(node_uid);
      const auto first = run(c.first, root);
      ASSERT_EQ(first.status, 0) << first.err;
      for (const auto& m : c.made) {
         const owner_of made(blocks / m);
         EXPECT_EQ(made.mode, 02770u) << m << " has mode 0" << std::oct << made.mode;
         EXPECT_EQ(made.uid, node_uid) << m;
         EXPECT_EQ(made.gid, node_gid) << m;
      }
      const owner_of lock(blocks / c.made.back() / "blocks.lock");
      EXPECT_EQ(lock.mode, 0660u) << "its blocks.lock has mode 0" << std::oct << lock.mode;
      const auto next = run(c.next, member);
      EXPECT_EQ(next.status, 0) << "the member's next run is refused:\n" << next.err;
   }
}

// A folder made to work in a public folder (1777, as /tmp) takes its bits, the sticky bit
// included: every account that may write there may run the next command, and none may replace or
// remove the backups of a root run's trim in a blocks folder kept there. An output folder the
// user asked for there is the user's, as mkdir makes it: no one else writes in it.
TEST_F(shared_group_folders, a_folder_made_in_a_public_folder_keeps_its_sticky_bit) {
   const struct {
      std::string name;
      std::vector<std::string> command;
      std::string made;  ///< the folder it makes in public/
      mode_t mode;       ///< that folder's (the runs' umask is 022)
   } cases[] = {
      {"an output folder of extract-blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "public/out"},
       "out", 0755},
      {"old/ of a trim at the front",
       {"block-log", "--blocks-dir", "public", "trim-blocklog", "--first", "50", "--last", "4294967295"}, "old", 01777},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      shared_folder(node_uid);
      // A blocks folder of root's where anyone may make files, as a log kept under /tmp.
      const fs::path public_folder = base / "public";
      fs::remove_all(public_folder);
      generated_logs::write_log(public_folder, 1, 200, {}, 200);
      fs::remove(public_folder / "blocks.lock");
      ASSERT_EQ(::chmod(public_folder.c_str(), 01777), 0);
      const auto r = run(c.command, root);
      ASSERT_EQ(r.status, 0) << r.err;
      const owner_of made(public_folder / c.made);
      EXPECT_EQ(made.mode, c.mode) << "public/" << c.made << " has mode 0" << std::oct << made.mode;
      int files = 0;
      for (const auto& e : fs::directory_iterator(public_folder / c.made)) {
         ++files;
         EXPECT_FALSE(removes(member, e.path())) << "another account removed " << e.path();
         if (e.path().filename() == "blocks.lock") {
            EXPECT_FALSE(run_as_user::may_open(member, e.path(), O_WRONLY)) << "another account may write " << e.path();
         }
      }
      EXPECT_GT(files, 0) << "nothing was made in public/" << c.made;
   }
}

// The lock file made first in a folder serves the folder: it takes the read and write bits the
// folder gives, whatever the umask, so that every account that may write there may lock it, and
// gives nothing to a class that may not read the log (a private log in a folder others may
// enter): such an account holding a read lock would stop the node. A look at the log that fails
// (an I/O error, as a failing disk gives it) is no answer: no lock file is made. A lock file that
// stands already is taken as it stands.
TEST_F(shared_group_folders, a_new_lock_file_takes_the_access_of_its_folder_whatever_the_log) {
   struct look_case {
      std::string name;
      mode_t folder_mode;
      mode_t log_mode;   ///< 0: no log in the folder
      bool lock_stands;  ///< a lock file of the group's, 0660, stands already
      bool look_fails;
      mode_t lock_mode;  ///< 0: none is made, the lock is refused
   };
   const std::vector<look_case> cases = {
      {"a log the group may only read: the folder's bits", 02770, 0640, false, false, 0660},
      {"no log: the folder's bits", 02770, 0, false, false, 0660},
      {"a private log in a 0755 folder", 0755, 0600, false, false, 0600},
      {"a log only its group reads in a 0755 folder", 0755, 0640, false, false, 0640},
      {"a log everyone reads in a 0755 folder", 0755, 0644, false, false, 0644},
      {"the look at the log fails", 02770, 0660, false, true, 0},
      {"the look at the log fails, a lock file stands", 02770, 0660, true, true, 0660},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path blocks = shared_folder(node_uid);
      ASSERT_EQ(::chmod(blocks.c_str(), c.folder_mode), 0);
      const fs::path lock = blocks / "blocks.lock";
      if (c.log_mode == 0) ASSERT_TRUE(fs::remove(blocks / "blocks.log"));
      else ASSERT_EQ(::chmod((blocks / "blocks.log").c_str(), c.log_mode), 0);
      if (c.lock_stands) {
         program_run::write_file(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), node_uid, node_gid), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0660), 0);
      }
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         ::umask(077);
         // Only the looks at the log: the lock file's name ends otherwise.
         if (c.look_fails && !jx_test::fail_calls(jx_test::call_kind::look, "blocks.log", EIO, 1)) return "skipped";
         try {
            const korvo::chain::blocks_dir_lock held(blocks);
            return held.exclusive() ? "locked" : "not locked";
         } catch (const jx::exception& e) {
            return "refused: " + e.top_message();
         }
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      if (c.lock_mode == 0) {
         EXPECT_NE(said.find("refused: "), std::string::npos) << said;
         EXPECT_NE(said.find("blocks.log"), std::string::npos) << said;
         EXPECT_NE(said.find(std::strerror(EIO)), std::string::npos) << said;
         EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "a lock file was made with no answer from the log";
         continue;
      }
      EXPECT_EQ(said, "locked");
      EXPECT_EQ(owner_of(lock).mode, c.lock_mode) << "blocks.lock has mode 0" << std::oct << owner_of(lock).mode;
      EXPECT_EQ(owner_of(lock).gid, node_gid);
   }
}

// The journal a trim writes first takes the read and write bits of the log, whatever the umask,
// so that another member finishes a stopped run. Each look at the log fails in its turn (an I/O
// error) in a run stopped once its journal is written: where the look that gives the journal its
// access failed, the run is refused with that look's reason, never left with a journal only its
// runner may write.
TEST_F(shared_group_folders, a_failed_look_at_the_log_never_gives_the_journal_a_narrower_access) {
   bool stopped_at_journal = false;
   bool told = false;
   for (int skip = 0; skip < 80; ++skip) {
      SCOPED_TRACE("the look at blocks.log that fails: " + std::to_string(skip + 1));
      const fs::path blocks = shared_folder(node_uid);
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         ::umask(077);
         korvo::chain::set_rewrite_step_hook([](const char* at) {
            if (std::string(at) == "journal written") ::raise(SIGKILL);
         });
         if (!jx_test::fail_calls(jx_test::call_kind::look, "blocks.log", EIO, 1, skip)) return "skipped";
         try {
            korvo::chain::block_log::trim_blocklog_front(blocks, blocks / "old", 50);
         } catch (const jx::exception& e) {
            return "refused: " + e.top_message();
         } catch (const std::exception& e) {
            return std::string("refused: ") + e.what();
         }
         return "done";
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      const fs::path journal = blocks / "blocks.journal";
      told = told || (said.find("to give " + journal.generic_string() + " its access)") != std::string::npos &&
                      said.find(std::string(std::strerror(EIO))) != std::string::npos);
      if (!fs::exists(fs::symlink_status(journal))) continue;
      stopped_at_journal = true;
      EXPECT_EQ(owner_of(journal).mode, 0660u) << said;
   }
   EXPECT_TRUE(stopped_at_journal) << "no run stopped with its journal written";
   EXPECT_TRUE(told) << "no run told the failed look that gives the journal its access";
}

}  // namespace

namespace {

/// A team's group that is no member's own, so that a file its maker's group would take is told
/// from one of the team's.
constexpr gid_t team_gid = 65530;
constexpr uid_t second_member_uid = 65532;
const runner user_in_team{node_uid, node_gid, team_gid};
const runner team_member{member_uid, member_uid, team_gid};
const runner second_team_member{second_member_uid, second_member_uid, team_gid};

/// Gives `p` and everything under it to `uid` and `gid`, its files `file_mode`.
void give_all(const fs::path& p, uid_t uid, gid_t gid, mode_t file_mode) {
   ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
   for (const auto& e : fs::recursive_directory_iterator(p)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
      if (fs::is_regular_file(e.symlink_status())) {
         ASSERT_EQ(::chmod(e.path().c_str(), file_mode), 0) << e.path();
      }
   }
}

/// base/<name>/blocks: a log of blocks 1..200 of `uid`'s own, in a folder of its own that others
/// may enter and read.
fs::path own_log(const fs::path& base, const std::string& name, uid_t uid) {
   const fs::path blocks = base / name / "blocks";
   fs::remove_all(blocks.parent_path());
   generated_logs::write_log(blocks, 1, 200, {}, 200);
   fs::remove(blocks / "blocks.lock");
   give_all(blocks.parent_path(), uid, static_cast<gid_t>(uid), 0644);
   return blocks;
}

/// base/<name>: an empty folder of `uid`'s own, for its outputs.
void own_folder(const fs::path& base, const std::string& name, uid_t uid) {
   fs::remove_all(base / name);
   ASSERT_TRUE(fs::create_directory(base / name));
   ASSERT_EQ(::chown((base / name).c_str(), uid, static_cast<gid_t>(uid)), 0);
   ASSERT_EQ(::chmod((base / name).c_str(), 0755), 0);
}

/// base/team: a team's folder, root:team 1770 without the set-group-ID bit, as the README's team
/// folder; `fill` puts what it holds there first.
fs::path team_folder(const fs::path& base, mode_t mode, const std::function<void(const fs::path&)>& fill) {
   const fs::path team = base / "team";
   fs::remove_all(team);
   EXPECT_TRUE(fs::create_directory(team));
   if (fill) fill(team);
   fs::remove(team / "blocks.lock");
   EXPECT_EQ(::chown(team.c_str(), 0, team_gid), 0);
   EXPECT_EQ(::chmod(team.c_str(), mode), 0);
   return team;
}

std::vector<std::string> extract(const std::string& from, const std::string& first, const std::string& last,
                                 const std::string& out) {
   return {"block-log", "--blocks-dir", from, "extract-blocks", "--first", first, "--last", last, "--output-dir", out};
}

std::vector<std::string> merge(const std::string& from, const std::string& out) {
   return {"block-log", "merge-blocks", "--blocks-dir", from, "--output-dir", out};
}

}  // namespace

// A team's members and root take turns in a folder the team shares: what each run makes only to
// serve that folder (its lock file, an output folder, old/) is made with the folder's group and
// the access it gives its group, whoever made it and whatever the umask, and stays, so every
// account the folder lets write goes on after it. Root's runs in the user's own folder leave no
// lock, journal or work file of root's there.
TEST_F(shared_group_folders, a_team_s_members_and_root_take_turns_in_the_folders_they_share) {
   if (const std::string why = run_as_user::switch_refused(); !why.empty()) GTEST_SKIP() << why;
   struct turn {
      const runner* who;
      std::vector<std::string> args;
   };
   struct turns_case {
      std::string name;
      std::function<void()> prepare;
      std::vector<turn> turns;  ///< each exits 0, in turn
      std::function<void()> check = {};
   };
   const auto user_s_parts = [&] {
      team_folder(base, 01770, [&](const fs::path& team) {
         const fs::path src = own_log(base, "source", 0);
         korvo::chain::block_log::extract_block_range(src, team, 1, 100);
         korvo::chain::block_log::extract_block_range(src, team, 101, 200);
         give_all(team, node_uid, team_gid, 0660);
      });
      for (const auto& [name, uid] : {std::pair{"user", node_uid}, std::pair{"member", member_uid},
                                      std::pair{"second", second_member_uid}})
         own_folder(base, name, uid);
   };
   const auto user_s_log = [&] {
      team_folder(base, 01770, [&](const fs::path& team) {
         generated_logs::write_log(team, 1, 200, {}, 200);
         give_all(team, node_uid, team_gid, 0660);
      });
      own_folder(base, "member", member_uid);
   };
   /// base/node/blocks: the user's own folder of `mode` and `group`, holding its log.
   const auto user_s_folder = [&](mode_t mode, gid_t group) {
      const fs::path blocks = base / "node" / "blocks";
      fs::remove_all(blocks.parent_path());
      generated_logs::write_log(blocks, 1, 200, {}, 200);
      fs::remove(blocks / "blocks.lock");
      give_all(blocks.parent_path(), node_uid, group, 0660);
      EXPECT_EQ(::chmod(blocks.parent_path().c_str(), 0755), 0);
      EXPECT_EQ(::chmod(blocks.c_str(), mode), 0);
      return blocks;
   };
   /// Each account's own log, and an empty team's output folder.
   const auto team_output_folder = [&] {
      own_log(base, "node", node_uid);
      own_log(base, "member", member_uid);
      own_log(base, "second", second_member_uid);
      team_folder(base, 01770, {});
   };
   const auto nothing_of_root_s = [&] {
      for (const auto& e : fs::recursive_directory_iterator(base / "node" / "blocks")) {
         const std::string name = e.path().filename().string();
         if (name.rfind("blocks-", 0) == 0) continue;  // root's parts, made from root's log
         EXPECT_NE(owner_of(e.path()).uid, 0u) << e.path() << " is root's";
      }
   };
   std::vector<turns_case> cases = {
      {"the user's merge of its parts in a team's folder, then two members' merges",
       user_s_parts,
       {{&user_in_team, merge("team", "user/out")},
        {&team_member, merge("team", "member/out")},
        {&second_team_member, merge("team", "second/out")}}},
      {"the user's make-index of its log in a team's folder, then a member's extract and split",
       user_s_log,
       {{&user_in_team, {"block-log", "--blocks-dir", "team", "make-index"}},
        {&team_member, extract("team", "20", "120", "member/out")},
        {&team_member, {"block-log", "--blocks-dir", "team", "split-blocks", "--stride", "100", "--output-dir",
                        "member/split"}}}},
      {"the user's make-index of its log without an index in a team's folder, then a member's extract and smoke-test",
       [&] {
          user_s_log();
          fs::remove(base / "team" / "blocks.index");
       },
       {{&user_in_team, {"block-log", "--blocks-dir", "team", "make-index"}},
        {&team_member, extract("team", "20", "120", "member/out")},
        {&team_member, {"block-log", "--blocks-dir", "team", "smoke-test"}}},
       [&] {
          // The log's own group and access.
          const owner_of index(base / "team" / "blocks.index");
          EXPECT_EQ(index.gid, team_gid);
          EXPECT_EQ(index.mode, 0660u) << "blocks.index has mode 0" << std::oct << index.mode;
       }},
      {"root's extract of the user's log into a team's output folder, then two members' extracts",
       team_output_folder,
       {{&root, extract("node/blocks", "1", "50", "team")},
        {&team_member, extract("member/blocks", "51", "100", "team")},
        {&second_team_member, extract("second/blocks", "101", "150", "team")}}},
      {"a member's extract of its own log into a team's output folder, then another member's and root's",
       team_output_folder,
       {{&team_member, extract("member/blocks", "51", "100", "team")},
        {&second_team_member, extract("second/blocks", "101", "150", "team")},
        {&root, extract("node/blocks", "1", "50", "team")}},
       [&] {
          // The first member's lock file stands, the team's to open, as it was made.
          const owner_of lock(base / "team" / "blocks.lock");
          EXPECT_EQ(lock.uid, member_uid) << "the lock file went, or another took its place";
          EXPECT_EQ(lock.gid, team_gid);
          EXPECT_EQ(lock.mode, 0660u) << "blocks.lock has mode 0" << std::oct << lock.mode;
       }},
   };
   // A stranger writes nothing a run made, but, where the folder lets everyone write, the lock
   // file, which serves every account the folder lets write.
   const runner stranger{65528, 65528};
   const auto stranger_writes_nothing = [&](const fs::path& folder, bool everyone_writes) {
      return [&, folder, everyone_writes] {
         for (const auto& e : fs::recursive_directory_iterator(folder))
            if (fs::is_regular_file(e.symlink_status()) && !(everyone_writes && e.path().filename() == "blocks.lock")) {
               EXPECT_FALSE(run_as_user::may_open(stranger, e.path(), O_WRONLY)) << "a stranger may write " << e.path();
            }
      };
   };
   /// A member's extract into the team's output folder, as its first run there.
   const auto after_a_member_s_extract = [&](const std::function<void(const fs::path& team)>& then) {
      return [&, then] {
         team_output_folder();
         const auto r = run(extract("member/blocks", "51", "100", "team"), team_member);
         ASSERT_EQ(r.status, 0) << r.err;
         then(base / "team");
      };
   };
   const auto others_then_the_first = [&](const std::string& out) {
      return std::vector<turn>{{&second_team_member, extract("second/blocks", "101", "150", out)},
                               {&root, extract("node/blocks", "1", "50", out)},
                               {&team_member, extract("member/blocks", "151", "200", out)}};
   };
   // A hard-link copy of the team's folder (cp -al): its lock file has two names, and still
   // serves each account the copy lets in.
   cases.push_back({"a hard-link copy of a team's output folder after a member's extract, then another member's, "
                    "root's and the first member's",
                    after_a_member_s_extract([&](const fs::path& team) {
                       const fs::path copy = base / "copy";
                       fs::remove_all(copy);
                       ASSERT_TRUE(fs::create_directory(copy));
                       for (const auto& e : fs::directory_iterator(team)) fs::create_hard_link(e.path(), copy / e.path().filename());
                       ASSERT_EQ(::chown(copy.c_str(), 0, team_gid), 0);
                       ASSERT_EQ(::chmod(copy.c_str(), 01770), 0);
                    }),
                    others_then_the_first("copy"), stranger_writes_nothing(base / "copy", false)});
   // A team's folder opened to everyone after a member's first run there.
   for (const mode_t mode : {mode_t(01777), mode_t(0777)}) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      cases.push_back({std::string("a member's extract into a team's output folder opened to ") + octal +
                           " since, then another member's, root's and the first member's",
                       after_a_member_s_extract([&, mode](const fs::path& team) {
                          ASSERT_EQ(::chmod(team.c_str(), mode), 0);
                       }),
                       others_then_the_first("team"), stranger_writes_nothing(base / "team", true)});
   }
   // An earlier build's lock file of the team's group that only its maker may open: its maker's
   // next run gives it the team's access, and the next member goes on.
   cases.push_back({"an earlier build's 0600 lock file of a member's in a team's folder, then that member's, another "
                    "member's and root's extracts",
                    [&] {
                       team_output_folder();
                       const fs::path lock = base / "team" / "blocks.lock";
                       program_run::write_file(lock, "");
                       ASSERT_EQ(::chown(lock.c_str(), member_uid, team_gid), 0);
                       ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
                    },
                    {{&team_member, extract("member/blocks", "51", "100", "team")},
                     {&second_team_member, extract("second/blocks", "101", "150", "team")},
                     {&root, extract("node/blocks", "1", "50", "team")}},
                    [&] {
                       const owner_of lock(base / "team" / "blocks.lock");
                       EXPECT_EQ(lock.mode, 0660u) << "blocks.lock has mode 0" << std::oct << lock.mode;
                    }});
   for (const mode_t mode : {mode_t(01770), mode_t(03770), mode_t(01777), mode_t(0777)}) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      cases.push_back({std::string("root's split of its own log into the user's ") + octal + " folder, then the "
                           "user's make-index",
                       [&, mode] {
                          own_log(base, "root_s", 0);
                          user_s_folder(mode, team_gid);
                       },
                       {{&root, {"block-log", "--blocks-dir", "root_s/blocks", "split-blocks", "--stride", "100",
                                 "--output-dir", "node/blocks"}},
                        {&user_in_team, {"block-log", "--blocks-dir", "node/blocks", "make-index"}}},
                       nothing_of_root_s});
   }
   // The user's own group shares the folder, and the member is one of it.
   const runner member_of_user_s_group{member_uid, member_uid, node_gid};
   for (const mode_t mode : {mode_t(01770), mode_t(03770)}) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      cases.push_back({std::string("the user's trim at the front in its ") + octal +
                           " folder: a member replaces nothing in old/",
                       [&, mode] { user_s_folder(mode, node_gid); },
                       {{&user_in_team, {"block-log", "--blocks-dir", "node/blocks", "trim-blocklog", "--first", "50",
                                         "--last", "4294967295"}}},
                       [&] {
                          const fs::path old = base / "node" / "blocks" / "old";
                          std::vector<fs::path> kept;
                          for (const auto& e : fs::directory_iterator(old)) kept.push_back(e.path());
                          for (const auto& backup : kept) {
                             const std::string before = program_run::read_file(backup);
                             const fs::path planted = old / ("planted-" + backup.filename().string());
                             EXPECT_FALSE(run_as_user::as_account(member_of_user_s_group, [&] {
                                const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
                                if (fd == -1) return false;
                                ::close(fd);
                                const bool replaced = ::rename(planted.c_str(), backup.c_str()) == 0;
                                ::unlink(planted.c_str());
                                return replaced;
                             })) << "a member replaced " << backup;
                             EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(backup), before)) << backup;
                          }
                          EXPECT_FALSE(kept.empty()) << "the trim kept no backup in " << old;
                       }});
   }
   // A member's lock file that only that member may open, standing where root runs (an earlier
   // build's, or one given so by hand): root's run locks it as it stands and goes on, and leaves
   // its owner, mode and ACL as they were; but in the user's own folder, where it would keep the
   // user and its node out after root's run too, root's writing run is refused naming its removal.
   const auto member_s_private_lock = [&](const fs::path& folder) {
      const fs::path lock = folder / "blocks.lock";
      program_run::write_file(lock, "");
      ASSERT_EQ(::chown(lock.c_str(), member_uid, member_uid), 0);
      ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
   };
   const auto lock_as_it_stood = [&](const fs::path& folder) {
      const fs::path lock = folder / "blocks.lock";
      const owner_of o(lock);
      EXPECT_EQ(o.uid, member_uid) << lock << " went, or another took its place";
      EXPECT_EQ(o.gid, static_cast<gid_t>(member_uid)) << lock;
      EXPECT_EQ(o.mode, 0600u) << lock << " has mode 0" << std::oct << o.mode;
      EXPECT_EQ(jx_test::access_acl_of(lock), "") << lock << " was given an ACL";
   };
   const auto root_s_runs_on = [](const std::string& blocks, const std::string& out) {
      return std::vector<turn>{
          {&root, {"block-log", "--blocks-dir", blocks, "trim-blocklog", "--first", "0", "--last", "180"}},
          {&root, {"block-log", "--blocks-dir", blocks, "make-index"}},
          {&root, extract(blocks, "20", "120", out)},
          {&root, {"block-log", "--blocks-dir", blocks, "print-log"}},
          {&root, {"block-log", "--blocks-dir", blocks, "trim-blocklog", "--first", "50", "--last", "4294967295"}}};
   };
   cases.push_back({"a member's 0600 lock file in the user's own 1770 folder, then root's trims, make-index, "
                    "extract and print-log there",
                    [&] {
                       fs::remove_all(base / "out");
                       member_s_private_lock(user_s_folder(01770, team_gid));
                    },
                    {root_s_runs_on("node/blocks", "out")[2], root_s_runs_on("node/blocks", "out")[3]},
                    [&] {
                       const fs::path blocks = base / "node" / "blocks";
                       for (const auto& t : {root_s_runs_on("node/blocks", "out")[0],
                                             root_s_runs_on("node/blocks", "out")[1],
                                             root_s_runs_on("node/blocks", "out")[4]}) {
                          const auto r = run(t.args, root);
                          EXPECT_EQ(r.status, 255) << r.err;
                          EXPECT_NE(r.err.find("rm -r -- " + jx::shell_quoted((blocks / "blocks.lock").string()) +
                                               ", then run the command again"),
                                    std::string::npos)
                              << r.err;
                       }
                       lock_as_it_stood(blocks);
                       nothing_of_root_s();
                    }});
   cases.push_back({"a member's 0600 lock file in a team's root:team 1770 folder holding the user's log, then "
                    "root's trims, make-index, extract and print-log there",
                    [&] {
                       fs::remove_all(base / "out");
                       user_s_log();
                       member_s_private_lock(base / "team");
                    },
                    root_s_runs_on("team", "out"), [&] { lock_as_it_stood(base / "team"); }});
   cases.push_back({"a member's 0600 lock file in a team's output folder, then root's extract into it",
                    [&] {
                       team_output_folder();
                       member_s_private_lock(base / "team");
                    },
                    {{&root, extract("node/blocks", "1", "50", "team")}}, [&] { lock_as_it_stood(base / "team"); }});
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.prepare();
      for (const auto& t : c.turns) {
         const auto r = run(t.args, *t.who);
         std::string words;
         for (const auto& a : t.args) words += " " + a;
         EXPECT_EQ(r.status, 0) << "uid " << t.who->uid << "'s run of" << words << " is refused:\n" << r.err;
      }
      if (c.check) c.check();
   }
}

// An index a run makes where none stood beside a log (the log's own index made again, a part's
// index beside the part it replaces, the index put in place of a link) serves whoever uses that
// log: it takes the log's group, access and ACL, whoever ran it and whatever the umask, so another
// member of the team reads the log and its index as the log's owner does. A vacuum, which reads
// the index, makes none: it names the make-index that does, and leaves nothing of its own.
TEST_F(shared_group_folders, an_index_made_where_none_stood_takes_its_log_s_group_access_and_acl) {
   if (const std::string why = run_as_user::switch_refused(); !why.empty()) GTEST_SKIP() << why;
   using jx_test::acl_entry;
   struct index_case {
      std::string name;
      /// Puts the member's log (`log`, 0640 of the team, or of `acl`) in the team's folder with no
      /// index beside it, and what the run needs.
      std::function<void(const fs::path& team)> prepare;
      const runner* who;
      std::vector<std::string> args;
      std::string log;  ///< in team/, the log the index is made beside
      /// The run is first refused, naming the make-index that makes the index from the log (the
      /// empty index it leaves is the log's, as the filled one is); those words, pasted as printed
      /// by the same account, and the run again.
      bool mended_first = false;
   };
   const auto member_s_log = [&](const fs::path& team) {
      generated_logs::write_log(team, 1, 200, {}, 200);
      fs::remove(team / "blocks.index");
   };
   /// The member's parts of blocks 51..100 and 101..200 in the team's folder, their indexes gone,
   /// and the member's own log to cut them from again.
   const auto member_s_parts = [&](const fs::path& team) {
      const fs::path src = own_log(base, "member", member_uid);
      korvo::chain::block_log::extract_block_range(src, team, 51, 100);
      korvo::chain::block_log::extract_block_range(src, team, 101, 200);
      fs::remove(team / "blocks-51-100.index");
      fs::remove(team / "blocks-101-200.index");
      fs::remove(team / "blocks.lock");
   };
   const std::vector<index_case> cases = {
      {"the member's make-index", member_s_log, &team_member, {"block-log", "--blocks-dir", "team", "make-index"},
       "blocks.log"},
      {"root's make-index", member_s_log, &root, {"block-log", "--blocks-dir", "team", "make-index"}, "blocks.log"},
      {"the member's vacuum of its pruned log",
       [&](const fs::path& team) {
          generated_logs::write_log(team, 1, 200, korvo::chain::prune_blocklog_config{120, 4096, {}}, 200);
          fs::remove(team / "blocks.index");
       },
       &team_member, {"block-log", "--blocks-dir", "team", "vacuum"}, "blocks.log", true},
      {"the member's trim at the front where its index was a link to a copy in its own folder",
       [&](const fs::path& team) {
          member_s_log(team);
          const fs::path own = base / "member";
          own_folder(base, "member", member_uid);
          korvo::chain::block_log::construct_index(team / "blocks.log", own / "blocks.index");
          ASSERT_EQ(::lchown((own / "blocks.index").c_str(), member_uid, member_uid), 0);
          fs::create_symlink(own / "blocks.index", team / "blocks.index");
          ASSERT_EQ(::lchown((team / "blocks.index").c_str(), member_uid, team_gid), 0);
       },
       &team_member, {"block-log", "--blocks-dir", "team", "trim-blocklog", "--first", "50", "--last", "4294967295"},
       "blocks.log"},
      {"the member's extract over its earlier part", member_s_parts, &team_member,
       extract("member/blocks", "51", "100", "team"), "blocks-51-100.log"},
      {"the member's split over its earlier parts", member_s_parts, &team_member,
       {"block-log", "--blocks-dir", "member/blocks", "split-blocks", "--stride", "100", "--output-dir", "team"},
       "blocks-101-200.log"},
   };
   // A named user outside the team who may read the log: the index lets it read too, and no more.
   constexpr uid_t reader_uid = 65529;
   const std::vector<acl_entry> log_acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 4, reader_uid},
                                           {acl_entry::group_obj, 4}, {acl_entry::mask, 4}, {acl_entry::other, 0}};
   bool acl_refused = false;
   for (const bool with_acl : {false, true}) {
      for (const auto& c : cases) {
         if (acl_refused) break;
         SCOPED_TRACE(c.name + (with_acl ? ", the log with an ACL entry" : ", the log 0640 of the team"));
         const fs::path team = team_folder(base, 01770, [&](const fs::path& t) {
            c.prepare(t);
            for (const auto& e : fs::directory_iterator(t))
               if (fs::is_regular_file(e.symlink_status())) {
                  ASSERT_EQ(::chown(e.path().c_str(), member_uid, team_gid), 0) << e.path();
                  ASSERT_EQ(::chmod(e.path().c_str(), 0640), 0) << e.path();
               }
         });
         if (HasFatalFailure()) return;
         const fs::path log = team / c.log;
         fs::path index = log;
         index.replace_extension(".index");
         if (with_acl && !jx_test::set_access_acl(log, log_acl)) {
            const int err = errno;
            jx_test::row_not_run("the rows of a log with an ACL entry", "the file system of " + team.string() +
                                                                             " refused an ACL on " + log.string() + ": " +
                                                                             std::strerror(err));
            acl_refused = true;
            break;
         }
         own_folder(base, "second", second_member_uid);
         if (c.mended_first) {
            const auto refused = run(c.args, *c.who);
            EXPECT_NE(refused.status, 0) << refused.err;
            const size_t at = refused.err.find("run: brivon-util ");
            ASSERT_NE(at, std::string::npos) << refused.err;
            const std::string words = refused.err.substr(at + 5, refused.err.find('\n', at) - at - 5);
            EXPECT_NE(words.find(" make-index"), std::string::npos) << words;
            const auto pasted = pasted_words::paste(words, base, base, c.who);
            ASSERT_EQ(pasted.status, 0) << words << "\n" << pasted.said;
         }
         const auto r = run(c.args, *c.who);
         ASSERT_EQ(r.status, 0) << r.err;
         ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(index))) << "no index stands at " << index;
         const owner_of made(index), of_log(log);
         EXPECT_EQ(made.gid, of_log.gid) << index << " is not of the log's group";
         EXPECT_EQ(made.mode, of_log.mode) << index << " has mode 0" << std::oct << made.mode << ", the log 0" << of_log.mode;
         EXPECT_EQ(jx_test::access_acl_of(index), jx_test::access_acl_of(log)) << index << " has not the log's ACL";
         // Another member uses the log as its owner does.
         const std::vector<std::vector<std::string>> uses =
             c.log == "blocks.log"
                 ? std::vector<std::vector<std::string>>{extract("team", "150", "170", "second/out"),
                                                         {"block-log", "--blocks-dir", "team", "smoke-test"}}
                 : std::vector<std::vector<std::string>>{merge("team", "second/out")};
         for (const auto& use : uses) {
            const auto u = run(use, second_team_member);
            std::string words;
            for (const auto& a : use) words += " " + a;
            EXPECT_EQ(u.status, 0) << "another member's run of" << words << " is refused:\n" << u.err;
         }
      }
   }
}
