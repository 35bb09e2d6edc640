// A node's folder that others may write. Where it is the node's user's own (a `chmod 777` of
// the data folder, a group's sticky 1770, a tmpfs mounted for that user at its default 1777), a
// run as root leaves what it makes there that user's, as in a 0755 folder, and the user's own
// commands go on. Where it is not the log owner's (a team's root:team 1770, root's 0777, a
// sticky folder with a named user's ACL entry, a tmpfs root at 1777) a run works on the log
// owner's files for that owner, or refuses before it writes anything.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/io/file_owner.hpp>
#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/string.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using run_as_user::member_uid;
using run_as_user::node_gid;
using run_as_user::node_uid;
using run_as_user::owner_of;

namespace {

const run_as_user::account node_user{node_uid, node_gid};
const run_as_user::account root{0, 0};

/// A writing command run as root in the node's folder (its working folder), and what it needs
/// there beyond the plain log in blocks/.
struct writing_command {
   std::string name;
   std::function<void(const fs::path& node)> prepare;
   std::vector<std::string> args;
};

const std::vector<writing_command>& writing_commands() {
   static const std::vector<writing_command> all = {
      {"make-index, replacing the index", {}, {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"make-index, where there was no index", [](const fs::path& n) { fs::remove(n / "blocks" / "blocks.index"); },
       {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"make-index -o", {}, {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "copy.index"}},
      {"trim at the front", {}, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}},
      {"trim at the end", {}, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"trim at both ends", {}, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "150"}},
      {"vacuum",
       [](const fs::path& n) {
          // The folder stays: it may be a mount.
          for (const char* f : {"blocks.log", "blocks.index"}) fs::remove(n / "blocks" / f);
          generated_logs::write_log(n / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, std::nullopt}, 200);
       },
       {"block-log", "--blocks-dir", "blocks", "vacuum"}},
      {"extract-blocks --output-dir",
       {},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"extract-blocks into the blocks folder",
       {},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "blocks/out"}},
      {"split-blocks", {}, {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}},
      {"merge-blocks",
       [](const fs::path& n) { kc::block_log::split_blocklog(n / "blocks", n / "parts", 100); },
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged"}},
      {"print-log -o", {}, {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
      {"print-log -o into the blocks folder", {}, {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "blocks/print.json"}},
      {"genesis -o", {}, {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "genesis.json"}},
   };
   return all;
}

class folders_others_may_write : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-open", {.root_for = "these are runs as root beside the node's own user", .program_for_others = false});
      if (!why.empty()) GTEST_SKIP() << why;
      // The runs' temporary folder, which every account they run as may use: TMPDIR's own may
      // be one only root enters.
      fs::create_directory(tmp());
      ASSERT_EQ(::chmod(tmp().c_str(), 01777), 0);
   }
   fs::path tmp() const { return base / "tmp"; }
   void TearDown() override {
      row_tmpfs.unmount();
      accounts_test::TearDown();
   }
   program_run::run_result run(const std::vector<std::string>& args, const fs::path& cwd,
                               const run_as_user::account& who) {
      program_run::run_options o{.cwd = cwd, .tmpdir = tmp()};
      o.before_start = &run_as_user::become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }
   /// base/node, the node's user's 0755 folder, with blocks 1..200 (a pruned log where `pruned`)
   /// in blocks/, and no lock file.
   void node_s_folder_with_log(bool pruned) {
      const fs::path node = base / "node";
      fs::remove_all(node);
      generated_logs::write_log(node / "blocks", 1, 200,
                                pruned ? std::optional(kc::prune_blocklog_config{120, 4096, std::nullopt}) : std::nullopt,
                                200);
      fs::remove(node / "blocks" / "blocks.lock");
      run_as_user::give_to_node(node);
      ASSERT_EQ(::chmod(node.c_str(), 0755), 0);
   }
   /// What this system refuses the rows of a folder that is a tmpfs mount (`tmpfs`) or holds
   /// an ACL entry (`acl`); empty where it gives them.
   std::string refused_by_this_system(bool tmpfs, bool acl) const {
      if (tmpfs && !small_file_systems::mounts_refused().empty()) return small_file_systems::mounts_refused();
      if (acl && !jx_test::keeps_acls(base)) return "the file system of " + base.string() + " keeps no ACLs";
      return "";
   }
   small_file_systems::one_tmpfs row_tmpfs;  ///< the tmpfs of the rows that mount one
};

/// What everything_in says of an empty lock file of `uid`'s that the team (the node's group)
/// reads and writes.
std::string made_lock_file(uid_t uid, gid_t gid = node_gid) {
   return std::to_string(uid) + ":" + std::to_string(gid) + " 0660 " + std::to_string(std::hash<std::string>{}(""));
}

/// Every entry under `dir`: its kind, owner, group, mode and bytes (a link's text).
std::map<std::string, std::string> everything_in(const fs::path& dir) {
   std::map<std::string, std::string> all;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const owner_of o(e.path());
      std::string what = std::to_string(o.uid) + ":" + std::to_string(o.gid) + " 0" + [&] {
         char m[8];
         std::snprintf(m, sizeof m, "%o", o.mode);
         return std::string(m);
      }() + " ";
      if (fs::is_symlink(e.symlink_status())) what += "-> " + fs::read_symlink(e.path()).string();
      else if (fs::is_directory(e.symlink_status())) what += "folder";
      else what += std::to_string(std::hash<std::string>{}(program_run::read_file(e.path())));
      all[e.path().lexically_relative(dir).generic_string()] = what;
   }
   return all;
}

/// The node's user's own commands, one after the other, in its folder `node`: each must run.
void the_node_s_user_goes_on(const std::function<program_run::run_result(const std::vector<std::string>&)>& as_node) {
   for (const auto& next : {std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "smoke-test"},
                            std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "make-index"},
                            std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first",
                                                     "0", "--last", "4294967295"}}) {
      const auto r = as_node(next);
      EXPECT_EQ(r.status, 0) << next[3] << " of the node's user is refused:\n" << r.err;
   }
}

// The node's user's own folder and its blocks folder, left at 0777, at a group's sticky 1770,
// at 1777, or a tmpfs mounted for that user at its default 1777: after each writing command of
// root's or of that user's own there (its outputs too: others may write the folder, but it is
// the user's), everything in it is that user's, who may read and write what was made, and runs
// its own commands next.
TEST_F(folders_others_may_write, the_node_s_own_folder_stays_its_user_s_whatever_its_mode) {
   struct mode_case {
      std::string name;
      mode_t mode;
      bool tmpfs;  ///< the node's folder a tmpfs mounted with the user's uid, at that mode
   };
   const std::vector<mode_case> modes = {
      {"0777", 0777, false}, {"1770", 01770, false}, {"1777", 01777, false}, {"a tmpfs of the user's at 1777", 01777, true}};
   for (const auto& m : modes) {
   if (const std::string why = refused_by_this_system(m.tmpfs, false); !why.empty()) {
      jx_test::row_not_run("the rows of " + m.name, why);
      continue;
   }
   for (const auto* who : {&root, &node_user})
      for (const auto& c : writing_commands()) {
         SCOPED_TRACE(m.name + ", " + (who == &root ? "root's " : "the node's user's ") + c.name);
         row_tmpfs.unmount();
         const fs::path node = base / "node";
         fs::remove_all(node);
         if (m.tmpfs) {
            ASSERT_TRUE(row_tmpfs.mount(node, "uid=" + std::to_string(node_uid) + ",gid=" + std::to_string(node_gid)))
                << "a tmpfs cannot be mounted, though this system gives mounts: " << std::strerror(errno);
         }
         generated_logs::write_log(node / "blocks", 1, 200, {}, 200);
         if (c.prepare) c.prepare(node);
         fs::remove(node / "blocks" / "blocks.lock");
         run_as_user::give_to_node(node);
         for (const auto& e : fs::recursive_directory_iterator(node)) {
            if (fs::is_regular_file(e.symlink_status())) { ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0); }
         }
         ASSERT_EQ(::chmod(node.c_str(), m.mode), 0);
         ASSERT_EQ(::chmod((node / "blocks").c_str(), m.mode), 0);

         const auto r = run(c.args, node, *who);
         ASSERT_EQ(r.status, 0) << r.out << r.err;
         for (const auto& e : fs::recursive_directory_iterator(node)) {
            const std::string name = e.path().lexically_relative(node).generic_string();
            const owner_of o(e.path());
            EXPECT_EQ(o.uid, node_uid) << name << " belongs to uid " << o.uid;
            if (fs::is_regular_file(e.symlink_status())) {
               EXPECT_TRUE(run_as_user::may_open(node_user, e.path(), O_RDWR)) << "the node's user may not write " << name;
            } else if (fs::is_directory(e.symlink_status())) {
               const fs::path probe = e.path() / ".probe";
               EXPECT_TRUE(run_as_user::may_open(node_user, probe, O_WRONLY | O_CREAT | O_EXCL))
                   << "the node's user may not make a file in " << name;
               fs::remove(probe);
            }
         }
         the_node_s_user_goes_on([&](const std::vector<std::string>& a) { return run(a, node, node_user); });
      }
   }
}

// The same for a snapshot of the node's user's converted by root into that user's own folder.
TEST_F(folders_others_may_write, a_snapshot_converted_in_the_user_s_own_folder_gives_the_user_its_json) {
   const fs::path node = base / "node";
   fs::create_directories(node);
   const std::optional<std::string> written = program_run::golden_writer_output("full_snapshots.py", node);
   if (!written) GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
   std::istringstream names(*written);
   std::string name;
   ASSERT_TRUE(static_cast<bool>(names >> name)) << "no snapshot was written";
   const std::string snapshot = name + ".bin";
   for (const mode_t mode : {mode_t(0777), mode_t(01770), mode_t(01777)}) {
      SCOPED_TRACE("mode 0" + [&] {
         char m[8];
         std::snprintf(m, sizeof m, "%o", mode);
         return std::string(m);
      }());
      fs::remove(node / "out.json");
      run_as_user::give_to_node(node);
      ASSERT_EQ(::chmod((node / snapshot).c_str(), 0644), 0);
      ASSERT_EQ(::chmod(node.c_str(), mode), 0);
      const auto r = run({"snapshot", "to-json", "-i", snapshot, "-o", "out.json", "--db-size", "64"}, node, root);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(owner_of(node / "out.json").uid, node_uid) << "out.json belongs to uid " << owner_of(node / "out.json").uid;
      EXPECT_TRUE(run_as_user::may_open(node_user, node / "out.json", O_RDWR)) << "the node's user may not write out.json";
   }
}

// A blocks folder that others may write but that is not the log owner's, holding the node's
// user's log: a team's root:team 1770, root's 0777, a sticky folder of root's that a named user's
// ACL entry lets write, a tmpfs mount's root left at 1777. Each writing command of root's there
// either works on that user's files for that user or refuses before it writes anything: no
// journal, no lock, nothing left. Then the user's own smoke-test and make-index run.
TEST_F(folders_others_may_write, a_run_in_another_s_open_folder_works_for_the_log_s_owner_or_leaves_nothing) {
   using jx_test::acl_entry;
   struct folder_case {
      std::string name;
      gid_t group;
      mode_t mode;
      bool named_user_acl;  ///< the node's user may write it by an ACL entry
      bool tmpfs;           ///< the root of a tmpfs mount, at its default 1777
      uid_t owner = 0;      ///< the folder's owner
      mode_t file_mode = 0644;  ///< of the log and what else stands in the folder
   };
   // A team whose group is not the node's user's own: the user is one of its members.
   constexpr gid_t team_gid = 65533;
   const std::vector<folder_case> folders = {
      {"a team's root:team 1770", node_gid, 01770, false, false},
      {"a team's root:team 1770, the team's group not the user's own", team_gid, 01770, false, false},
      // Its owner may not read the 0640 log; the node's user, whose outputs are made from it, may.
      {"a team's 1770 of another account's, the log 0640", team_gid, 01770, false, false, 65532, 0640},
      {"root's 0777", 0, 0777, false, false},
      {"root's sticky folder, a named user's rwx entry", 0, 01750, true, false},
      {"a tmpfs root at 1777", 0, 01777, false, true},
   };
   for (const auto& f : folders) {
      if (const std::string why = refused_by_this_system(f.tmpfs, f.named_user_acl); !why.empty()) {
         jx_test::row_not_run("the rows of " + f.name, why);
         continue;
      }
      for (const auto& c : writing_commands()) {
         SCOPED_TRACE(f.name + ", " + c.name);
         row_tmpfs.unmount();
         const fs::path node = base / "node", blocks = node / "blocks";
         fs::remove_all(node);
         fs::create_directories(node);
         if (f.tmpfs) {
            ASSERT_TRUE(row_tmpfs.mount(blocks, "mode=1777"))
                << "a tmpfs cannot be mounted, though this system gives mounts: " << std::strerror(errno);
         }
         generated_logs::write_log(blocks, 1, 200, {}, 200);
         if (c.prepare) c.prepare(node);
         fs::remove(blocks / "blocks.lock");
         // The node's folder is its user's; the blocks folder in it is not, only the log is.
         run_as_user::give_to_node(node);
         ASSERT_EQ(::chmod(node.c_str(), 0755), 0);
         ASSERT_EQ(::chown(blocks.c_str(), f.owner, f.group), 0);
         ASSERT_EQ(::chmod(blocks.c_str(), f.mode), 0);
         if (f.named_user_acl) {
            ASSERT_TRUE(jx_test::set_access_acl(blocks, {{acl_entry::user_obj, 7}, {acl_entry::user, 7, node_uid},
                                                         {acl_entry::group_obj, 5}, {acl_entry::mask, 7},
                                                         {acl_entry::other, 0}}));
            ASSERT_EQ(::chmod(blocks.c_str(), 01770), 0);
         }
         for (const auto& e : fs::recursive_directory_iterator(blocks)) {
            if (fs::is_regular_file(e.symlink_status())) { ASSERT_EQ(::chmod(e.path().c_str(), f.file_mode), 0); }
         }
         const auto before = everything_in(blocks);

         const auto r = run(c.args, node, root);
         if (r.status != 0) {
            EXPECT_EQ(everything_in(blocks), before) << "a refused run left this behind:\n" << r.err;
         } else {
            // It worked for the log's owner: what it made or replaced there is that user's. What
            // only serves the folder (its lock file, a folder made in it) holds nothing of the
            // log, and is of the folder's group, for every account that works there; what holds
            // the log's blocks lets the team (whose members may not read the log) read no more
            // than the log let those outside its group.
            for (const auto& e : fs::recursive_directory_iterator(blocks)) {
               const std::string name = e.path().lexically_relative(node).generic_string();
               const owner_of made(e.path());
               EXPECT_EQ(made.uid, node_uid) << name << " belongs to uid " << made.uid;
               if (fs::is_directory(e.symlink_status()) || e.path().filename() == "blocks.lock") {
                  EXPECT_EQ(made.gid, f.group) << name << " is of gid " << made.gid;
               } else if (made.gid != node_gid) {
                  EXPECT_EQ(made.mode & 0070 & ~((f.file_mode & 0007) << 3), 0u)
                      << name << " of gid " << made.gid << " has mode 0" << std::oct << made.mode;
               }
            }
         }
         const run_as_user::account node_user_in_team{node_uid, node_gid, f.group == team_gid ? team_gid : node_gid};
         for (const auto& next : {std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "smoke-test"},
                                  std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "make-index"}}) {
            const auto after = run(next, node, f.group == team_gid ? node_user_in_team : node_user);
            EXPECT_EQ(after.status, 0) << next[3] << " of the node's user is refused after root's run (exit "
                                       << r.status << "):\n" << after.err << "\nroot's run said:\n" << r.err;
         }
      }
   }
}

// A name another member of the team made in that folder, where the run would make or replace
// one of its own (its journal, its work folder, old/, the index), is refused before the run writes
// anything: its lock and journal too.
TEST_F(folders_others_may_write, another_member_s_name_in_the_folder_is_refused_before_anything_is_written) {
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const std::vector<std::string> trim_front = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                                "--last", "4294967295"};
   const std::vector<std::string> trim_end = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                              "--last", "150"};
   const std::vector<std::string> trim_both = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                               "--last", "150"};
   const std::vector<std::string> vacuum = {"block-log", "--blocks-dir", "blocks", "vacuum"};
   const struct {
      std::string planted;  ///< the member's name in blocks/
      const std::vector<std::string>* command;
   } rows[] = {
      {"blocks.journal", &make_index}, {"blocks.index", &make_index}, {"blocks.journal", &trim_front},
      {"blocks.work", &trim_front},    {"old", &trim_front},          {"blocks.journal", &trim_end},
      {"old", &trim_both},             {"blocks.work", &trim_both},   {"blocks.journal", &vacuum},
   };
   for (const auto& row : rows) {
      const std::vector<std::string>& args = *row.command;
      SCOPED_TRACE(row.planted + ", " + args[3] + (args.size() > 4 ? " " + args[5] + " " + args[7] : ""));
      const fs::path node = base / "node", blocks = node / "blocks";
      const bool pruned = &args == &vacuum;
      node_s_folder_with_log(pruned);
      ASSERT_EQ(::chown(blocks.c_str(), 0, node_gid), 0);
      ASSERT_EQ(::chmod(blocks.c_str(), 01770), 0);
      const fs::path at = blocks / row.planted;
      if (row.planted == "blocks.index") fs::remove(at);
      if (row.planted == "blocks.work" || row.planted == "old") fs::create_directory(at);
      else program_run::write_file(at, "");
      ASSERT_EQ(::chown(at.c_str(), member_uid, node_gid), 0);
      const auto before = everything_in(blocks);
      const auto r = run(args, node, root);
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("refusing to write " + at.generic_string() + ": " + at.generic_string() + " belongs to " +
                           jx::user_text(member_uid)),
                std::string::npos)
          << r.err;
      EXPECT_EQ(everything_in(blocks), before) << "the refused run left this behind:\n" << r.err;
   }
}

// A team member other than the log's owner, in that owner's log's folder of the team's (root's,
// sticky, the team's group or a named user's ACL entry letting both write): what its writing
// command would make there (a lock, a journal, a work folder) would stay its own, which the log's
// owner could neither read nor remove there, and that member cannot give it away. So the command
// refuses before it writes anything, naming the log's owner; the owner's own commands run after.
// A reader there makes only a lock file, which serves the team where the folder gives its group
// the access. A member working on its own log there works as before.
TEST_F(folders_others_may_write, a_member_s_run_on_another_s_log_in_the_team_s_folder_refuses_before_it_writes) {
   using jx_test::acl_entry;
   const run_as_user::account team_member{member_uid, member_uid, node_gid};
   const run_as_user::account acl_member{member_uid, member_uid};
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const std::vector<std::string> trim_end = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                              "--last", "150"};
   const std::vector<std::string> trim_front = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                                "--last", "4294967295"};
   const std::vector<std::string> vacuum = {"block-log", "--blocks-dir", "blocks", "vacuum"};
   const std::vector<std::string> extract = {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20",
                                             "--last", "120", "--output-dir", "blocks/out"};
   const std::vector<std::string> split = {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100",
                                           "--output-dir", "blocks/parts"};
   const std::vector<std::string> print = {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "blocks/print.json"};
   const std::vector<std::string> index_copy = {"block-log", "--blocks-dir", "blocks", "make-index", "-o",
                                                "blocks/copy.index"};
   // Commands that only read the folder, writing their result elsewhere.
   const std::vector<std::string> print_out = {"block-log", "--blocks-dir", "blocks", "print-log"};
   const std::vector<std::string> smoke = {"block-log", "--blocks-dir", "blocks", "smoke-test"};
   const std::vector<std::string> extract_out = {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first",
                                                 "20", "--last", "120", "--output-dir", "../member_s/out"};
   enum class lock_file { none, owners };
   const struct {
      bool by_acl;  ///< the member writes the folder by a named user's ACL entry, not by the team's group
      const std::vector<std::string>* command;
      bool members_own_log;
      lock_file standing = lock_file::none;
   } rows[] = {
      {false, &trim_end, false}, {false, &trim_front, false}, {false, &vacuum, false}, {false, &make_index, false},
      {true, &trim_end, false},  {true, &vacuum, false},      {true, &make_index, false},
      {false, &extract, false},  {false, &split, false},      {false, &print, false},  {false, &index_copy, false},
      {false, &trim_end, true},  {false, &make_index, true},  {true, &make_index, true}, {false, &extract, true},
      // A reader shares the lock file that stands, or makes the one the team shares where the folder
      // lets the log's owner write by its group or by an ACL entry.
      {false, &print_out, false}, {true, &smoke, false}, {false, &extract_out, false}, {true, &extract_out, false},
      {false, &extract_out, false, lock_file::owners}, {true, &extract_out, false, lock_file::owners},
      {false, &print_out, false, lock_file::owners}, {false, &make_index, false, lock_file::owners},
      {false, &extract_out, true},
   };
   for (const auto& row : rows) {
      const std::vector<std::string>& args = *row.command;
      const std::string row_name = std::string(row.by_acl ? "a named user's ACL entry, " : "root:team 1770, ") +
                                   (row.members_own_log ? "the member's own log, " : "the node's user's log, ") + [&] {
                                      std::string words;
                                      for (size_t i = 3; i < args.size(); ++i) words += " " + args[i];
                                      return words;
                                   }();
      if (const std::string why = refused_by_this_system(false, row.by_acl); !why.empty()) {
         jx_test::row_not_run(row_name, why);
         continue;
      }
      SCOPED_TRACE(row_name);
      const fs::path node = base / "node", blocks = node / "blocks";
      const bool pruned = row.command == &vacuum;
      node_s_folder_with_log(pruned);
      const uid_t log_owner = row.members_own_log ? member_uid : node_uid;
      for (const char* f : {"blocks.log", "blocks.index"}) {
         ASSERT_EQ(::chown((blocks / f).c_str(), log_owner, node_gid), 0);
         ASSERT_EQ(::chmod((blocks / f).c_str(), 0664), 0);
      }
      ASSERT_EQ(::chown(blocks.c_str(), 0, row.by_acl ? 0 : node_gid), 0);
      ASSERT_EQ(::chmod(blocks.c_str(), 01770), 0);
      if (row.by_acl) {
         ASSERT_TRUE(jx_test::set_access_acl(blocks, {{acl_entry::user_obj, 7}, {acl_entry::user, 7, node_uid},
                                                      {acl_entry::user, 7, member_uid}, {acl_entry::group_obj, 5},
                                                      {acl_entry::mask, 7}, {acl_entry::other, 0}}));
         ASSERT_EQ(::chmod(blocks.c_str(), 01770), 0);
      }
      if (row.standing == lock_file::owners) {
         // The node made it, as the node's user, readable by the team.
         const int fd = ::open((blocks / "blocks.lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
         ASSERT_GE(fd, 0);
         ::close(fd);
         ASSERT_EQ(::chown((blocks / "blocks.lock").c_str(), node_uid, node_gid), 0);
      }
      const auto& member = row.by_acl ? acl_member : team_member;
      fs::remove_all(base / "member_s");
      ASSERT_TRUE(fs::create_directory(base / "member_s"));
      ASSERT_EQ(::chown((base / "member_s").c_str(), member_uid, member_uid), 0);
      const auto before = everything_in(blocks);
      // print-log and smoke-test take no lock (they stop where a writer holds one); extract
      // shares the folder's lock, keeping writers out while it reads.
      const bool takes_no_lock = &args == &print_out || &args == &smoke;
      const bool reads = takes_no_lock || &args == &extract_out;

      const auto r = run(args, node, member);
      if (row.members_own_log) {
         EXPECT_EQ(r.status, 0) << "the member's run on its own log is refused:\n" << r.err;
         continue;
      }
      if (takes_no_lock || (reads && row.standing == lock_file::owners)) {
         EXPECT_EQ(r.status, 0) << "the member's reader is refused beside the owner's lock file:\n" << r.err;
         EXPECT_EQ(everything_in(blocks), before) << "the reader left this behind:\n" << r.err;
         continue;
      }
      if (reads) {
         // No lock file stood: the member's reader makes the one the team shares, the folder's
         // group's (or, by an ACL entry, its named users') to read and write, and nothing else;
         // the log's owner takes it next.
         EXPECT_EQ(r.status, 0) << "the member's reader is refused where it may make the team's lock file:\n" << r.err;
         auto made = before;
         made["blocks.lock"] = row.by_acl ? made_lock_file(member_uid, member_uid) : made_lock_file(member_uid);
         EXPECT_EQ(everything_in(blocks), made) << "the reader left this behind:\n" << r.err;
         const auto after = run(make_index, node, node_user);
         EXPECT_EQ(after.status, 0) << "the node's user's make-index is refused after the member's reader:\n" << after.err;
         continue;
      }
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE(r.err.find(reads ? "Refusing to read the blocks directory " : "Refusing to change "), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(" holds the block log of " + jx::user_text(node_uid) + ", in a folder that is not that "
                           "user's and that others may write: a run of " + jx::user_text(member_uid)),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("run the command as " + jx::user_name(node_uid) + " or as root"), std::string::npos) << r.err;
      EXPECT_EQ(everything_in(blocks), before) << "the refused run left this behind:\n" << r.err;
      // A pruned log is read once its owner has vacuumed it.
      std::vector<std::vector<std::string>> owner_s = {{"block-log", "--blocks-dir", "blocks", "smoke-test"},
                                                       {"block-log", "--blocks-dir", "blocks", "make-index"}};
      if (pruned) owner_s.insert(owner_s.begin(), vacuum);
      for (const auto& next : owner_s) {
         const auto after = run(next, node, node_user);
         EXPECT_EQ(after.status, 0) << next[3] << " of the node's user is refused after the member's run:\n"
                                    << after.err << "\nthe member's run said:\n" << r.err;
      }
   }
}

}  // namespace

namespace {

/// The node's user's lock file in `blocks`, as the node made it: that user's, `mode`.
void the_node_s_lock_file(const fs::path& blocks, mode_t mode) {
   const fs::path lock = blocks / "blocks.lock";
   const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
   ASSERT_GE(fd, 0) << std::strerror(errno);
   ::close(fd);
   ASSERT_EQ(::chown(lock.c_str(), node_uid, node_gid), 0);
   ASSERT_EQ(::chmod(lock.c_str(), mode), 0);
}

/// The entries under `dir` that are not `uid`'s, with their owners.
std::string not_owned_by(const fs::path& dir, uid_t uid) {
   std::string found;
   for (const auto& e : fs::recursive_directory_iterator(dir))
      if (owner_of(e.path()).uid != uid)
         found += " " + e.path().lexically_relative(dir).generic_string() + " (uid " +
                  std::to_string(owner_of(e.path()).uid) + ")";
   return found;
}

}  // namespace

// Another account that may read the node's log in the node's user's own folder that others may
// write (the user's 1770 or 3770 with its group, 1777, 0777, a tmpfs mounted for it at 1777, or
// 1755 with a named user's ACL entry): its run leaves nothing there that the user cannot use. A
// reader where no lock file stands refuses before it makes one (the user's commands would refuse
// it as another's name there); one beside the user's lock file shares it; a writer refuses before
// it writes anything (it could not rename over the user's files, nor leave its own the user's).
// After each, nothing of that account's is there, the log is the user's, and the user's own
// make-index and trims run. A lock file such a run of an earlier build left is taken as it stands
// where it serves the folder, and otherwise refused with the words that remove it, and the user's
// run after that removal runs.
TEST_F(folders_others_may_write, another_account_s_run_in_the_node_s_own_shared_folder_leaves_nothing_of_its_own) {
   using jx_test::acl_entry;
   struct folder_case {
      std::string name;
      mode_t mode;
      mode_t log_mode;
      bool by_group;        ///< the other account reads by the node's group
      bool named_user_acl;  ///< by a named user's ACL entry
      bool tmpfs;           ///< a tmpfs mounted for the node's user at 1777
   };
   const std::vector<folder_case> folders = {
      {"1770, the node's group", 01770, 0660, true, false, false},
      {"3770, the node's group", 03770, 0660, true, false, false},
      {"1777", 01777, 0644, false, false, false},
      {"0777, a 0666 log", 0777, 0666, false, false, false},
      {"a tmpfs of the node's user's at 1777", 01777, 0644, false, false, true},
      {"1755, a named user's rwx entry", 01755, 0644, false, true, false},
   };
   const std::vector<std::string> extract_out = {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first",
                                                 "20", "--last", "120", "--output-dir", "../member_s/out"};
   const std::vector<std::string> index_out = {"block-log", "--blocks-dir", "blocks", "make-index", "-o",
                                               "../member_s/copy.index"};
   const std::vector<std::string> trim_front = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                                "--last", "4294967295"};
   const std::vector<std::string> trim_end = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                              "--last", "150"};
   const std::vector<std::string> vacuum = {"block-log", "--blocks-dir", "blocks", "vacuum"};
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const struct {
      const std::vector<std::string>* command;
      bool lock_stands;  ///< the node's user's lock file stands
      bool runs;         ///< the other account's run is expected to succeed (a reader sharing that lock)
   } rows[] = {
      {&extract_out, false, false}, {&index_out, false, false}, {&extract_out, true, true},
      {&trim_front, true, false},   {&trim_end, true, false},   {&vacuum, true, false},
      {&make_index, true, false},   {&trim_front, false, false},
   };
   for (const auto& f : folders) {
      if (const std::string why = refused_by_this_system(f.tmpfs, f.named_user_acl); !why.empty()) {
         jx_test::row_not_run("the rows of " + f.name, why);
         continue;
      }
      for (const auto& row : rows) {
         const std::vector<std::string>& args = *row.command;
         std::string words;
         for (size_t i = 3; i < args.size(); ++i) words += " " + args[i];
         SCOPED_TRACE(f.name + (row.lock_stands ? ", the node's lock file standing," : ", no lock file,") + words);
         row_tmpfs.unmount();
         const fs::path node = base / "node", blocks = node / "blocks";
         fs::remove_all(node);
         fs::create_directories(node);
         if (f.tmpfs) {
            ASSERT_TRUE(row_tmpfs.mount(blocks, "uid=" + std::to_string(node_uid) + ",gid=" + std::to_string(node_gid)))
                << "a tmpfs cannot be mounted, though this system gives mounts: " << std::strerror(errno);
         }
         const bool pruned = &args == &vacuum;
         generated_logs::write_log(blocks, 1, 200,
                                   pruned ? std::optional(kc::prune_blocklog_config{120, 4096, std::nullopt})
                                          : std::nullopt,
                                   200);
         fs::remove(blocks / "blocks.lock");
         run_as_user::give_to_node(node);
         ASSERT_EQ(::chmod(node.c_str(), 0755), 0);
         for (const char* file : {"blocks.log", "blocks.index"}) ASSERT_EQ(::chmod((blocks / file).c_str(), f.log_mode), 0);
         ASSERT_EQ(::chmod(blocks.c_str(), f.mode), 0);
         if (f.named_user_acl) {
            ASSERT_TRUE(jx_test::set_access_acl(blocks, {{acl_entry::user_obj, 7}, {acl_entry::user, 7, member_uid},
                                                         {acl_entry::group_obj, 5}, {acl_entry::mask, 7},
                                                         {acl_entry::other, 5}}));
            ASSERT_EQ(::chmod(blocks.c_str(), 01775), 0);
         }
         if (row.lock_stands) the_node_s_lock_file(blocks, f.log_mode);
         fs::remove_all(base / "member_s");
         ASSERT_TRUE(fs::create_directory(base / "member_s"));
         ASSERT_EQ(::chown((base / "member_s").c_str(), member_uid, member_uid), 0);
         const run_as_user::account member =
             f.by_group ? run_as_user::account{member_uid, member_uid, node_gid} : run_as_user::account{member_uid, member_uid};
         const auto before = everything_in(blocks);

         const auto r = run(args, node, member);
         if (row.runs) {
            EXPECT_EQ(r.status, 0) << "the other account's reader is refused beside the node's lock file:\n" << r.err;
         } else {
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_NE(r.err.find(" holds the block log of " + jx::user_text(node_uid) +
                                 ", in a folder of that user's that others may write: a run of " +
                                 jx::user_text(member_uid)),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("run the command as " + jx::user_name(node_uid) + " or as root"), std::string::npos)
                << r.err;
         }
         EXPECT_EQ(everything_in(blocks), before) << "the other account's run left this behind:\n" << r.err;
         EXPECT_EQ(not_owned_by(blocks, node_uid), "") << r.err;

         // The node's user's own commands run next.
         // A pruned log, once vacuumed, starts past block 50: trimmed at its end.
         std::vector<std::vector<std::string>> owner_s = {make_index, pruned ? trim_end : trim_front};
         if (pruned) owner_s.insert(owner_s.begin(), vacuum);
         for (const auto& next : owner_s) {
            const auto after = run(next, node, node_user);
            EXPECT_EQ(after.status, 0) << next[3] << " of the node's user is refused after the other account's run:\n"
                                       << after.err << "\nthat run said:\n" << r.err;
         }
         EXPECT_EQ(not_owned_by(blocks, node_uid), "");
      }
      // A lock file an earlier build's run of that account left there. Where it serves the
      // folder (every account that may write the folder may write it: the folder's group's, or
      // everyone's) it is no leftover: the node's user takes it as it stands, and it stays.
      // Otherwise it is refused with the words that remove it; after that removal the node's
      // user runs.
      SCOPED_TRACE(f.name + ", the other account's lock file left there");
      const fs::path blocks = base / "node" / "blocks", lock = blocks / "blocks.lock";
      fs::remove(lock);
      the_node_s_lock_file(blocks, f.log_mode);
      ASSERT_EQ(::chown(lock.c_str(), member_uid, f.by_group ? node_gid : member_uid), 0);
      const bool serves = f.by_group ? (f.log_mode & 0060) == 0060 : (f.log_mode & 0006) == 0006;
      if (serves) {
         const auto taken = run(make_index, base / "node", node_user);
         EXPECT_EQ(taken.status, 0) << taken.err;
         EXPECT_EQ(owner_of(lock).uid, member_uid) << "the lock file is gone or replaced";
         continue;
      }
      const auto refused = run(make_index, base / "node", node_user);
      EXPECT_EQ(refused.status, 255) << refused.err;
      EXPECT_NE(refused.err.find(lock.generic_string() + " belongs to " + jx::user_text(member_uid)), std::string::npos)
          << refused.err;
      EXPECT_NE(refused.err.find("rm -r -- " + jx::shell_quoted(lock.string()) + ", then run the command again"),
                std::string::npos)
          << refused.err;
      EXPECT_TRUE(run_as_user::removes(node_user, lock));
      const auto after = run(make_index, base / "node", node_user);
      EXPECT_EQ(after.status, 0) << after.err;
   }
}

// A team's parts folder (root:team 1770) holding the node's user's parts: a team member's
// merge-blocks shares the user's lock file there, or makes the one the team shares where none
// stands,
// root's merge works for the parts' owner, sharing that lock or making it theirs, and its output
// there is the user's; the user's own merge runs after each.
TEST_F(folders_others_may_write, a_merge_in_a_team_s_parts_folder_works_for_the_parts_owner) {
   const run_as_user::account member{member_uid, member_uid, node_gid};
   const struct {
      const run_as_user::account* who;
      bool lock_stands;
      std::string output;  ///< from the node's folder
      bool runs;
      /// A file of the member's there named almost as a part, first in byte order: no part, since
      /// its name holds no two numbers, and so never the account the merge works for.
      bool members_near_part = false;
   } rows[] = {
      {&member, false, "../member_s/merged", true},
      {&member, true, "../member_s/merged", true},
      {&root, false, "parts/merged", true},
      {&root, true, "parts/merged", true},
      {&root, false, "parts/merged", true, true},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.who == &root ? "root's merge" : "a member's merge") +
                   (row.lock_stands ? ", the node's user's lock file standing" : ", no lock file") +
                   (row.members_near_part ? ", the member's blocks-0x.log there" : ""));
      const fs::path node = base / "node", parts = node / "parts";
      node_s_folder_with_log(false);
      kc::block_log::split_blocklog(node / "blocks", parts, 100);
      fs::remove(parts / "blocks.lock");
      run_as_user::give_to_node(parts);
      for (const auto& e : fs::directory_iterator(parts)) ASSERT_EQ(::chmod(e.path().c_str(), 0640), 0);
      ASSERT_EQ(::chown(parts.c_str(), 0, node_gid), 0);
      ASSERT_EQ(::chmod(parts.c_str(), 01770), 0);
      if (row.lock_stands) the_node_s_lock_file(parts, 0640);
      if (row.members_near_part) {
         program_run::write_file(parts / "blocks-0x.log", "the member's own\n");
         ASSERT_EQ(::chown((parts / "blocks-0x.log").c_str(), member_uid, member_uid), 0);
      }
      fs::remove_all(base / "member_s");
      ASSERT_TRUE(fs::create_directory(base / "member_s"));
      ASSERT_EQ(::chown((base / "member_s").c_str(), member_uid, member_uid), 0);
      const auto before = everything_in(parts);

      const auto r = run({"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", row.output}, node, *row.who);
      if (row.runs) {
         EXPECT_EQ(r.status, 0) << r.err;
      } else {
         EXPECT_EQ(r.status, 255) << r.err;
         EXPECT_NE(r.err.find("Refusing to read the blocks directory "), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("run the command as " + jx::user_name(node_uid) + " or as root"), std::string::npos)
             << r.err;
      }
      if (row.who == &root) {
         if (row.members_near_part) {
            EXPECT_EQ(not_owned_by(parts / "merged", node_uid), "") << "root's merge gave these away:\n" << r.err;
            EXPECT_EQ(owner_of(parts / "blocks.lock").uid, node_uid) << r.err;
            EXPECT_EQ(owner_of(parts / "blocks-0x.log").uid, member_uid) << r.err;
         } else {
            EXPECT_EQ(not_owned_by(parts, node_uid), "")
                << "root's merge left these not the parts' owner's:\n" << r.err;
         }
         EXPECT_TRUE(fs::exists(parts / "merged" / "blocks-1-200.log")) << r.err;
      } else {
         // Where none stood, the lock file the team shares, and nothing else.
         auto left = before;
         if (!row.lock_stands) left["blocks.lock"] = made_lock_file(member_uid);
         EXPECT_EQ(everything_in(parts), left) << "the member's merge left this behind:\n" << r.err;
      }
      const auto after =
          run({"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged_by_node"}, node, node_user);
      EXPECT_EQ(after.status, 0) << "the node's user's merge is refused:\n" << after.err << "\nthe run before said:\n"
                                 << r.err;
   }
}

// The node's user's folder in a team's folder (root:team 1770, or 1777), its blocks folder or its
// log in another folder of that user's there, reached by that user's own link (a blocks.log on
// another disk): what that user owns, reached by its own links, is worked on as in its own folder.
// Root's make-index, trims, vacuum and extract run, and what they make is that user's; no row
// leaves a journal, and the user's own make-index runs next.
TEST_F(folders_others_may_write, the_node_s_user_s_own_links_in_a_team_s_folder_are_that_user_s) {
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const std::vector<std::string> trim_front = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                                "--last", "4294967295"};
   const std::vector<std::string> trim_end = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                              "--last", "150"};
   const std::vector<std::string> vacuum = {"block-log", "--blocks-dir", "blocks", "vacuum"};
   const std::vector<std::string> extract = {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20",
                                             "--last", "120", "--output-dir", "out"};
   const struct {
      std::string name;
      gid_t group;
      mode_t mode;
   } teams[] = {{"a team's root:team 1770", node_gid, 01770}, {"root's 1777", 0, 01777}};
   for (const auto& t : teams)
      for (const bool log_linked : {false, true})
         for (const auto* command : {&make_index, &trim_front, &trim_end, &vacuum, &extract}) {
            const std::vector<std::string>& args = *command;
            std::string words;
            for (size_t i = 3; i < args.size(); ++i) words += " " + args[i];
            SCOPED_TRACE(t.name + (log_linked ? ", the log linked," : ", the blocks folder linked,") + words);
            const fs::path team = base / "team", node = team / "node", store = team / "store";
            fs::remove_all(team);
            fs::create_directories(node);
            const bool pruned = command == &vacuum;
            const fs::path log_at = log_linked ? store : store / "blocks";
            generated_logs::write_log(log_at, 1, 200,
                                      pruned ? std::optional(kc::prune_blocklog_config{120, 4096, std::nullopt})
                                             : std::nullopt,
                                      200);
            fs::remove(log_at / "blocks.lock");
            if (log_linked) {
               fs::create_directory(node / "blocks");
               fs::rename(store / "blocks.index", node / "blocks" / "blocks.index");
               fs::create_symlink("../../store/blocks.log", node / "blocks" / "blocks.log");
            } else {
               fs::create_directory_symlink("../store/blocks", node / "blocks");
            }
            run_as_user::give_to_node(node);
            run_as_user::give_to_node(store);
            ASSERT_EQ(::chmod(node.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(store.c_str(), 0755), 0);
            ASSERT_EQ(::chown(team.c_str(), 0, t.group), 0);
            ASSERT_EQ(::chmod(team.c_str(), t.mode), 0);
            const auto r = run(args, node, root);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(not_owned_by(team, node_uid), "") << "root's run left these not the node's user's:\n" << r.err;
            for (const auto& e : fs::recursive_directory_iterator(team))
               EXPECT_NE(e.path().filename(), "blocks.journal") << e.path() << " is left:\n" << r.err;
            const auto after = run(make_index, node, node_user);
            EXPECT_EQ(after.status, 0) << after.err;
         }
   // The user's log or index linked into another member's folder there: a trim at the end, which
   // cuts both where their links lead, would write into that member's name; refused before
   // anything is written, its journal too.
   for (const auto& t : teams)
   for (const std::string linked : {"blocks.log", "blocks.index"}) {
      SCOPED_TRACE(t.name + ", " + linked + " linked into another member's folder there");
      const fs::path team = base / "team", node = team / "node", store = team / "member_s";
      fs::remove_all(team);
      fs::create_directories(node / "blocks");
      generated_logs::write_log(store, 1, 200, std::nullopt, 200);
      fs::remove(store / "blocks.lock");
      const std::string stays = linked == "blocks.log" ? "blocks.index" : "blocks.log";
      fs::rename(store / stays, node / "blocks" / stays);
      fs::create_symlink("../../member_s/" + linked, node / "blocks" / linked);
      run_as_user::give_to_node(node);
      ASSERT_EQ(::chmod(node.c_str(), 0755), 0);
      ASSERT_EQ(::chown(store.c_str(), member_uid, member_uid), 0);
      ASSERT_EQ(::chmod(store.c_str(), 0777), 0);
      ASSERT_EQ(::chown((store / linked).c_str(), node_uid, node_gid), 0);
      ASSERT_EQ(::chmod((store / linked).c_str(), 0666), 0);
      ASSERT_EQ(::chown(team.c_str(), 0, t.group), 0);
      ASSERT_EQ(::chmod(team.c_str(), t.mode), 0);
      const auto before = everything_in(team);
      const auto r = run(trim_end, node, root);
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE(r.err.find("belongs to " + jx::user_text(member_uid)), std::string::npos) << r.err;
      EXPECT_EQ(everything_in(team), before) << "the refused run left this behind:\n" << r.err;
   }
}

namespace {

/// The removals `err` tells the operator to run ("rm ..., then run the command again"), each as
/// printed.
std::vector<std::string> printed_removals(const std::string& err) {
   std::vector<std::string> found;
   const std::string tail = ", then run the command again";
   for (size_t at = err.find("rm "); at != std::string::npos; at = err.find("rm ", at + 1)) {
      if (at > 0 && err[at - 1] != ' ') continue;
      const size_t end = err.find(tail, at);
      if (end == std::string::npos) continue;
      found.push_back(err.substr(at, end - at));
   }
   return found;
}

/// Runs `words` through `bash -c` as root in `cwd`, as an operator pastes them; its exit status.
int run_in_bash(const std::string& words, const fs::path& cwd) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (::chdir(cwd.c_str()) == 0) ::execlp("bash", "bash", "-c", words.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
   }
   int ws = 0;
   ::waitpid(pid, &ws, 0);
   return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace

// A member keeps its own work in the node's user's 1770 (or 1777) folder, as the mode invites:
// folders out/ and old/ holding its notes, and a file report.json, at the output names of the
// user's and root's routine runs there (old/ is also the name of a trim's work folder, but only in
// the blocks folder, not beside it). Each is refused, naming whose the name is and asking for another output
// name; no removal is offered, and whatever the words say, run through bash -c as root in that
// folder, the member's files stay.
TEST_F(folders_others_may_write, a_member_s_own_files_at_output_names_are_never_offered_for_removal) {
   const fs::path snapshots = base / "snapshots";
   fs::create_directories(snapshots);
   const std::optional<std::string> written = program_run::golden_writer_output("full_snapshots.py", snapshots);
   if (!written) GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
   std::istringstream names(*written);
   std::string snapshot;
   ASSERT_TRUE(static_cast<bool>(names >> snapshot)) << "no snapshot was written";
   const struct {
      std::string label;
      std::vector<std::string> args;
   } commands[] = {
      {"extract-blocks --output-dir",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out"}},
      {"split-blocks",
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "out"}},
      {"extract-blocks --output-dir old",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "old"}},
      {"split-blocks --output-dir old",
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "old"}},
      {"print-log -o", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "report.json"}},
      {"make-index -o", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "report.json"}},
      {"genesis -o", {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "report.json"}},
      {"snapshot to-json -o", {"snapshot", "to-json", "-i", "snap.bin", "-o", "report.json", "--db-size", "64"}},
      {"bls create key -f", {"bls", "create", "key", "-f", "report.json"}},
      {"chain-state build-info -o", {"chain-state", "build-info", "-o", "report.json"}},
   };
   for (const mode_t mode : {mode_t(01770), mode_t(01777)})
   for (const auto* who : {&node_user, &root})
      for (const auto& c : commands) {
         SCOPED_TRACE(std::string(mode == 01770 ? "1770, " : "1777, ") +
                      (who == &root ? "root's " : "the node's user's ") + c.label);
         const fs::path node = base / "node";
         node_s_folder_with_log(false);
         fs::copy_file(snapshots / (snapshot + ".bin"), node / "snap.bin");
         run_as_user::give_to_node(node);
         ASSERT_EQ(::chmod((node / "snap.bin").c_str(), 0644), 0);
         ASSERT_EQ(::chmod(node.c_str(), mode), 0);
         // The member's own, made as the member makes them there.
         for (const char* folder : {"out", "old"}) {
            fs::create_directory(node / folder);
            program_run::write_file(node / folder / "notes.txt", "the member's notes\n");
         }
         program_run::write_file(node / "report.json", "{\"the member's\": \"report\"}\n");
         for (const char* f : {"out", "out/notes.txt", "old", "old/notes.txt", "report.json"})
            ASSERT_EQ(::chown((node / f).c_str(), member_uid, node_gid), 0);
         const auto members = [&] {
            std::map<std::string, std::string> all;
            for (const char* folder : {"out", "old"})
               for (const auto& [name, what] : everything_in(node / folder)) all[folder + ("/" + name)] = what;
            all["report.json"] = std::to_string(owner_of(node / "report.json").uid) + " " +
                                 program_run::read_file(node / "report.json");
            return all;
         };
         const auto before = members();

         const auto r = run(c.args, node, *who);
         EXPECT_NE(r.status, 0) << r.out << r.err;
         EXPECT_NE(r.err.find(" belongs to " + jx::user_text(member_uid)), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("It is that user's own, not a name this program's runs leave behind: give the command "
                              "another output name"),
                   std::string::npos)
             << r.err;
         const std::vector<std::string> removals = printed_removals(r.err);
         EXPECT_TRUE(removals.empty()) << "a removal of the member's own is offered:\n" << r.err;
         // Followed as printed, as an operator pastes them.
         for (const auto& words : removals) run_in_bash(words, node);
         ASSERT_TRUE(fs::exists(node / "out" / "notes.txt") && fs::exists(node / "old" / "notes.txt")) << r.err;
         EXPECT_EQ(members(), before) << r.err;
      }
}

// A member's extract-blocks or split-blocks of its own log, its output in the node's user's
// folder that others may write and that holds the user's log (1777, 0777, 1770 by the node's
// group, or a new folder made in it): it goes on, its parts and folders its own, the user's log
// unchanged, and what serves the folder (its lock file) serves the user, whose make-index and
// trim run next. Into a team's root:team 1770 folder, what its run makes is the team's to use:
// the lock it made there stays, the team's group's to open, and the next member's extract runs.
TEST_F(folders_others_may_write, another_account_s_output_in_the_node_s_folder_leaves_the_user_its_turn) {
   constexpr uid_t second_member_uid = 65532;
   const run_as_user::account member{member_uid, member_uid, node_gid};
   const run_as_user::account second_member{second_member_uid, second_member_uid, node_gid};
   // The member's own log, in its own folder.
   const fs::path own = base / "member_s" / "blocks";
   generated_logs::write_log(own, 1, 200, std::nullopt, 200);
   fs::remove(own / "blocks.lock");
   for (const fs::path& p : {own.parent_path(), own, own / "blocks.log", own / "blocks.index"})
      ASSERT_EQ(::chown(p.c_str(), member_uid, member_uid), 0);
   const auto extract = [](const std::string& out) {
      return std::vector<std::string>{"block-log", "--blocks-dir", "../member_s/blocks", "extract-blocks", "--first",
                                      "20", "--last", "120", "--output-dir", out};
   };
   const auto split = [](const std::string& out) {
      return std::vector<std::string>{"block-log",    "--blocks-dir", "../member_s/blocks", "split-blocks",
                                      "--stride",     "100",          "--output-dir",       out};
   };
   const struct {
      std::string label;
      mode_t mode;
      mode_t log_mode;
      std::vector<std::string> args;
   } rows[] = {
      {"1777, extract-blocks", 01777, 0644, extract("blocks")},
      {"0777, extract-blocks", 0777, 0666, extract("blocks")},
      {"1770, extract-blocks", 01770, 0660, extract("blocks")},
      {"1777, split-blocks", 01777, 0644, split("blocks")},
      {"0777, split-blocks", 0777, 0666, split("blocks")},
      {"1770, split-blocks", 01770, 0660, split("blocks")},
      {"1777, extract-blocks into a new folder there", 01777, 0644, extract("blocks/new")},
      {"1770, split-blocks into new folders there", 01770, 0660, split("blocks/new/parts")},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      const fs::path node = base / "node", blocks = node / "blocks";
      node_s_folder_with_log(false);
      for (const char* f : {"blocks.log", "blocks.index"}) ASSERT_EQ(::chmod((blocks / f).c_str(), row.log_mode), 0);
      ASSERT_EQ(::chmod(blocks.c_str(), row.mode), 0);
      const auto before = everything_in(blocks);

      const auto r = run(row.args, node, member);
      EXPECT_EQ(r.status, 0) << "the member's run into the user's folder is refused:\n" << r.out << r.err;
      const auto made = everything_in(blocks);
      for (const auto& [name, what] : before) {
         const auto now = made.find(name);
         EXPECT_TRUE(now != made.end() && now->second == what) << "the member's run changed the user's " << name;
      }
      for (const auto& [name, what] : made) {
         if (before.count(name) == 0 && name != "blocks.lock") {
            EXPECT_EQ(owner_of(blocks / name).uid, member_uid) << name << " the member's run made is not its own";
         }
      }
      for (const auto& next :
           {std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "make-index"},
            std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last",
                                     "150"}}) {
         const auto after = run(next, node, node_user);
         EXPECT_EQ(after.status, 0) << next[3] << " of the node's user is refused after the member's run:\n"
                                    << after.err << "\nthe member's run said:\n" << r.err;
      }
   }
   {
      SCOPED_TRACE("a team's root:team 1770 output folder");
      const fs::path node = base / "node", team = node / "team";
      node_s_folder_with_log(false);
      fs::create_directory(team);
      ASSERT_EQ(::chown(team.c_str(), 0, node_gid), 0);
      ASSERT_EQ(::chmod(team.c_str(), 01770), 0);
      ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
      for (const char* f : {"blocks.log", "blocks.index"}) ASSERT_EQ(::chmod((own / f).c_str(), 0644), 0);
      const auto first = run(extract("team"), node, member);
      EXPECT_EQ(first.status, 0) << first.err;
      ASSERT_TRUE(fs::exists(fs::symlink_status(team / "blocks.lock"))) << first.err;
      EXPECT_EQ(owner_of(team / "blocks.lock").gid, node_gid);
      EXPECT_EQ(owner_of(team / "blocks.lock").mode, 0660u);
      const auto next = run({"block-log", "--blocks-dir", "../member_s/blocks", "extract-blocks", "--first", "1",
                             "--last", "10", "--output-dir", "team"},
                            node, second_member);
      EXPECT_EQ(next.status, 0) << "the next member's extract is refused:\n" << next.err;
      // A member's own output folder made in the team's: another member's run there is told whose
      // it is and that another output name serves; root's run takes no stranger's folder there
      // (the node's log is not that member's), so the words do not name root, and root's run is
      // refused too.
      ASSERT_EQ(run(extract("team/out"), node, member).status, 0);
      const std::vector<std::string> node_s_into_out = {"block-log", "--blocks-dir", "blocks", "extract-blocks",
                                                        "--first", "1", "--last", "10", "--output-dir", "team/out"};
      const auto kept = run(node_s_into_out, node, second_member);
      EXPECT_EQ(kept.status, 255) << kept.err;
      EXPECT_NE(kept.err.find("belongs to " + jx::user_text(member_uid)), std::string::npos) << kept.err;
      EXPECT_NE(kept.err.find("give the command another output name"), std::string::npos) << kept.err;
      EXPECT_EQ(kept.err.find("or as root"), std::string::npos) << "root is named:\n" << kept.err;
      EXPECT_EQ(run(node_s_into_out, node, root).status, 255) << "root's run went on: the words should name it";
      const auto as_member = run(node_s_into_out, node, member);
      EXPECT_EQ(as_member.status, 0) << as_member.err;
   }
   {
      // The user's folder of a group it is no member of: what the member's run would make there
      // keeps that group and serves the user by none of its bits, so it is refused before it
      // writes, naming root, whose run gives what it makes there to the user.
      const std::string row = "the user's 1770 of a group it is no member of";
      SCOPED_TRACE(row);
      constexpr gid_t other_team = 65529;
      const run_as_user::account in_other_team{member_uid, member_uid, other_team};
      if (::getpwuid(node_uid) == nullptr) {
         jx_test::row_not_run(row, "the user database does not know the node's user");
      } else if (jx::is_member(jx::owner_rights::of(node_uid, node_gid), other_team)) {
         jx_test::row_not_run(row, "the node's user is a member of group " + std::to_string(other_team) + " here");
      } else {
         const fs::path node = base / "node", blocks = node / "blocks";
         node_s_folder_with_log(false);
         ASSERT_EQ(::chown(blocks.c_str(), node_uid, other_team), 0);
         ASSERT_EQ(::chmod(blocks.c_str(), 01770), 0);
         const auto before = everything_in(blocks);
         const auto r = run(extract("blocks"), node, in_other_team);
         EXPECT_EQ(r.status, 255) << r.out << r.err;
         EXPECT_NE(r.err.find("or run it as root"), std::string::npos) << r.err;
         EXPECT_EQ(everything_in(blocks), before) << "the member's run left this in the user's folder:\n" << r.err;
         const auto as_root = run(extract("blocks"), node, root);
         EXPECT_EQ(as_root.status, 0) << as_root.err;
         const auto next = run({"block-log", "--blocks-dir", "blocks", "make-index"}, node, node_user);
         EXPECT_EQ(next.status, 0) << "the node's user's make-index is refused after root's run:\n" << next.err;
      }
   }
}
