// What root is told to run, and what root's own runs leave, serve the node's user without
// reaching anything else: the `chown` words that give the user root's files in its folder change
// only the files they name (never a backup's other name, never what a link names, pasted as
// printed through `bash -c` as root); after root's run in a team's folder the log's owner takes
// its node's lock, and no one the log keeps out may open it; and an index an account the
// folder's ACL lets in makes beside the user's log is judged by what that index gives the user.

#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "team_accounts.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using run_as_user::owner_of;
using jx_test::acl_entry;

namespace {

using namespace team_accounts;

class root_s_words : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-root-words", {.root_for = "the runs are made as several users and root"});
      if (!why.empty()) GTEST_SKIP() << why;
      generated_logs::write_log(base / "one", 1, 60, {}, 120);
      fs::remove(base / "one" / "blocks.lock");
   }

   /// The log and index of `one` at `dir` (made if need be), `uid`:`gid` at `mode`.
   void pair_at(const fs::path& dir, uid_t uid, gid_t gid, mode_t mode) {
      fs::create_directories(dir);
      for (const char* f : {"blocks.log", "blocks.index"}) {
         fs::copy_file(base / "one" / f, dir / f, fs::copy_options::overwrite_existing);
         ASSERT_EQ(::chown((dir / f).c_str(), uid, gid), 0);
         ASSERT_EQ(::chmod((dir / f).c_str(), mode), 0);
      }
   }

   program_run::run_result run(const std::vector<std::string>& args, const runner& who) {
      program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
      o.before_start = &run_as_user::become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }

};

/// Whether `who` takes the node's lock of `dir` as the node takes it: blocks.lock opened to read
/// and write (made where missing), a write lock on the whole of it.
bool takes_the_node_s_lock(const runner& who, const fs::path& dir) {
   const fs::path lock = dir / "blocks.lock";
   return run_as_user::as_account(who, [&] {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const bool locked = fd != -1 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
      if (fd != -1) ::close(fd);
      return locked;
   });
}

/// Whether `who` appends a byte to `p`.
bool appends(const runner& who, const fs::path& p) {
   return run_as_user::as_account(who, [&] {
      const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const bool wrote = fd != -1 && ::write(fd, "x", 1) == 1;
      if (fd != -1) ::close(fd);
      return wrote;
   });
}

/// The words `err` offers root after "run as root: ", as printed (not as the log's record of the
/// error repeats them): empty where none are offered.
std::string words_for_root(const std::string& err) {
   static const std::regex offered(R"(run as root: ([^\n"]+))");
   std::smatch m;
   return std::regex_search(err, m, offered) ? m[1].str() : std::string();
}

/// What a file is: owner, group, mode and bytes, a link not followed.
struct file_state {
   uid_t uid;
   gid_t gid;
   mode_t mode;
   std::string bytes;
   bool operator==(const file_state&) const = default;
};

file_state state_of(const fs::path& p) {
   const owner_of o(p);
   return {o.uid, o.gid, o.mode, program_run::read_file(p)};
}

}  // namespace

// The user's own 0755 folder holding root's readable 0644 log and index (a `sudo cp` restore):
// the user's make-index is told the words root runs to give them. Pasted as root, as printed,
// they give the user its node's files and nothing more: each of root's backup names (a `cp -al`
// in root's own 0700 folder) stays root's with its bytes, and the user's appends no longer grow
// it; a file of root's a link names (the user's own link, or one the name was swapped into
// between print and paste) stays root's. The user's make-index then runs.
TEST_F(root_s_words, root_s_chown_words_change_only_the_files_they_name) {
   struct row {
      std::string name;
      std::vector<std::string> in_backup;  ///< node files that are also a name in root's backup
      bool index_links_outside;            ///< blocks.index is the user's link to a file of root's
      bool swapped_after_print;            ///< blocks.index made that link once the words are printed
   };
   const std::vector<row> rows = {
      {"log and index each also a name in root's backup", {"blocks.log", "blocks.index"}, false, false},
      {"the log alone also a name in root's backup", {"blocks.log"}, false, false},
      {"the index the user's own link to a file of root's outside the folder", {}, true, false},
      {"the index swapped into the user's link to a file of root's between print and paste", {}, false, true},
   };
   const fs::path node = base / "node", backup = base / "backup", elsewhere = base / "elsewhere";
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      for (const auto& d : {node, backup, elsewhere}) fs::remove_all(d);
      pair_at(node, 0, 0, 0644);
      if (HasFatalFailure()) return;
      ASSERT_EQ(::chown(node.c_str(), A.uid, A.gid), 0);
      ASSERT_EQ(::chmod(node.c_str(), 0755), 0);
      ASSERT_TRUE(fs::create_directory(backup));
      ASSERT_EQ(::chmod(backup.c_str(), 0700), 0);
      for (const auto& f : r.in_backup) fs::create_hard_link(node / f, backup / f);
      // Root's file a link may name: any file of root's the user may read.
      ASSERT_TRUE(fs::create_directory(elsewhere));
      const fs::path roots = elsewhere / "root.file";
      fs::copy_file(base / "one" / "blocks.index", roots);
      ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
      const auto link_index = [&] {
         fs::remove(node / "blocks.index");
         fs::create_symlink(roots, node / "blocks.index");
         ASSERT_EQ(::lchown((node / "blocks.index").c_str(), A.uid, A.gid), 0);
      };
      if (r.index_links_outside) link_index();
      if (HasFatalFailure()) return;
      std::vector<std::pair<fs::path, file_state>> kept;
      for (const auto& e : fs::directory_iterator(backup)) kept.emplace_back(e.path(), state_of(e.path()));
      kept.emplace_back(roots, state_of(roots));

      const std::vector<std::string> make_index = {"block-log", "--blocks-dir", node.string(), "make-index"};
      const auto refused = run(make_index, A);
      ASSERT_NE(refused.status, 0) << "the run over root's files went on:\n" << refused.err;
      const std::string words = words_for_root(refused.err);
      if (r.index_links_outside) {
         // No words give what a link names; the refusal says why.
         EXPECT_EQ(words, "") << refused.err;
         EXPECT_NE(refused.err.find("symbolic link"), std::string::npos) << refused.err;
      } else {
         ASSERT_NE(words, "") << "no words for root:\n" << refused.err;
      }
      if (r.swapped_after_print) link_index();
      if (HasFatalFailure()) return;
      if (!words.empty()) {
         const auto pasted = pasted_words::paste(words, base / "one", base, &root);
         EXPECT_EQ(pasted.status, 0) << words << "\n" << pasted.said;
      }
      for (const auto& [p, was] : kept) EXPECT_TRUE(state_of(p) == was) << p << " was changed by root's words: " << words;
      if (r.index_links_outside || r.swapped_after_print) continue;
      for (const char* f : {"blocks.log", "blocks.index"}) {
         const owner_of o(node / f);
         EXPECT_EQ(o.uid, A.uid) << f << " is not the user's after: " << words;
         EXPECT_EQ(o.mode, 0644u) << f;
      }
      const auto again = run(make_index, A);
      EXPECT_EQ(again.status, 0) << "after the words:\n" << words << "\n" << again.err;
      EXPECT_TRUE(appends(A, node / "blocks.log")) << "the user may not append to its log";
      for (const auto& [p, was] : kept) EXPECT_TRUE(state_of(p) == was) << p << " changed by the user's node";
      EXPECT_TRUE(takes_the_node_s_lock(A, node));
   }
}

// A team's folder (root's, the team's group) holding A's private 0600 log and index: after
// root's make-index, trims or vacuum there A's node takes its lock and A's own run goes on,
// while the member B, whom the log keeps out, may not open the lock file. A lock file an earlier
// run of root's left root's and the team's at 0600 is told to A with words that, pasted as root,
// give A the lock and no one else.
TEST_F(root_s_words, root_s_run_in_a_team_s_folder_leaves_a_lock_file_the_log_s_owner_takes) {
   struct row {
      std::string name;
      mode_t folder_mode;
      std::vector<std::string> command;  ///< run as root; empty: the lock file stands, root's 0600
      bool pruned = false;
   };
   const std::vector<std::string> make_index = {"make-index"};
   const std::vector<std::string> front = {"trim-blocklog", "--first", "10", "--last", "4294967295"};
   const std::vector<std::string> end = {"trim-blocklog", "--first", "0", "--last", "50"};
   const std::vector<std::string> vacuum = {"vacuum"};
   std::vector<row> rows;
   for (const mode_t folder : {02770, 03770, 0770}) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder));
      const std::string in = std::string(" in a team's root:team ") + mode;
      // A sticky folder its group may write is public: root's runs there already work for the
      // log's owner, and only a lock file left there is asked of.
      if ((folder & S_ISVTX) == 0) {
         rows.push_back({"root's make-index" + in, folder, make_index});
         rows.push_back({"root's front trim" + in, folder, front});
         rows.push_back({"root's end trim" + in, folder, end});
         rows.push_back({"root's vacuum" + in, folder, vacuum, true});
      }
      rows.push_back({"root's 0600 lock file left" + in, folder, {}});
   }
   const fs::path team = base / "team";
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(team);
      if (r.pruned) {
         generated_logs::write_log(team, 1, 60, korvo::chain::prune_blocklog_config{40, 4096, std::nullopt}, 120);
         fs::remove(team / "blocks.lock");
         for (const char* f : {"blocks.log", "blocks.index"}) {
            ASSERT_EQ(::chown((team / f).c_str(), A.uid, team_gid), 0);
            ASSERT_EQ(::chmod((team / f).c_str(), 0600), 0);
         }
      } else {
         pair_at(team, A.uid, team_gid, 0600);
      }
      if (HasFatalFailure()) return;
      ASSERT_EQ(::chown(team.c_str(), 0, team_gid), 0);
      ASSERT_EQ(::chmod(team.c_str(), r.folder_mode), 0);
      const fs::path lock = team / "blocks.lock";
      if (r.command.empty()) {
         program_run::write_file(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 0, team_gid), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
         const auto refused = run({"block-log", "--blocks-dir", team.string(), "make-index"}, A);
         ASSERT_NE(refused.status, 0) << refused.err;
         EXPECT_EQ(refused.err.find("earlier build"), std::string::npos)
             << "a lock file any run of root's may have left is told as an earlier build's:\n" << refused.err;
         static const std::regex as_root(R"(\(as (?:[^:()\n]* )?root: ([^)\n]+)\))");
         std::smatch m;
         ASSERT_TRUE(std::regex_search(refused.err, m, as_root)) << "no words for root:\n" << refused.err;
         const auto pasted = pasted_words::paste(m[1].str(), base / "one", base, &root);
         EXPECT_EQ(pasted.status, 0) << m[1].str() << "\n" << pasted.said;
      } else {
         std::vector<std::string> args = {"block-log", "--blocks-dir", team.string()};
         args.insert(args.end(), r.command.begin(), r.command.end());
         const auto by_root = run(args, root);
         ASSERT_EQ(by_root.status, 0) << by_root.err;
      }
      EXPECT_TRUE(takes_the_node_s_lock(A, team)) << "A's node cannot take its lock";
      EXPECT_FALSE(run_as_user::may_open(B, lock, O_RDWR)) << "B, whom the log keeps out, may open its lock";
      EXPECT_FALSE(run_as_user::may_open(B, lock, O_RDONLY)) << "B, whom the log keeps out, may read its lock";
      const auto by_owner = run({"block-log", "--blocks-dir", team.string(), "make-index"}, A);
      EXPECT_EQ(by_owner.status, 0) << "A's own make-index after root's run:\n" << by_owner.err;
      for (const char* f : {"blocks.log", "blocks.index"}) EXPECT_EQ(owner_of(team / f).uid, A.uid) << f;
   }
}

// The user's folder shared with B by a named ACL entry, the user's log readable by B through its
// own entry (0644 or 0640, `user:B:r--`) and no index: B's make-index makes an index that carries
// the log's ACL with the user's entry a named one, which lets the user write it; it is made, the
// user writes it and takes its node's lock. So whether B is of the log's group or let in by the
// named entry only (the index then of B's own group).
TEST_F(root_s_words, an_index_made_under_the_log_s_acl_is_judged_by_what_it_gives_the_log_s_owner) {
   if (!jx_test::keeps_acls(base)) GTEST_SKIP() << "the file system of " << base << " keeps no ACLs";
   struct row {
      std::string name;
      mode_t log_mode;
      gid_t log_gid;
   };
   const std::vector<row> rows = {
      {"0644, B let in by its named entry only", 0644, A.gid},
      {"0640, B let in by its named entry only", 0640, A.gid},
      {"0644, B of the log's group", 0644, team_gid},
      {"0640, B of the log's group", 0640, team_gid},
   };
   const fs::path node = base / "node";
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(node);
      pair_at(node, A.uid, r.log_gid, r.log_mode);
      if (HasFatalFailure()) return;
      fs::remove(node / "blocks.index");
      const mode_t others = r.log_mode & 07;
      ASSERT_TRUE(jx_test::set_access_acl(node / "blocks.log", {{acl_entry::user_obj, 6},
                                                                {acl_entry::user, 4, B.uid},
                                                                {acl_entry::group_obj, 4},
                                                                {acl_entry::mask, 4},
                                                                {acl_entry::other, static_cast<uint16_t>(others)}}));
      ASSERT_EQ(::chown(node.c_str(), A.uid, A.gid), 0);
      ASSERT_EQ(::chmod(node.c_str(), 0750), 0);
      ASSERT_TRUE(jx_test::set_access_acl(node, {{acl_entry::user_obj, 7},
                                                 {acl_entry::user, 7, B.uid},
                                                 {acl_entry::group_obj, 5},
                                                 {acl_entry::mask, 7},
                                                 {acl_entry::other, 0}}));
      const auto made = run({"block-log", "--blocks-dir", node.string(), "make-index"}, B);
      EXPECT_EQ(made.status, 0) << "B's make-index was refused:\n" << made.err;
      if (made.status != 0) continue;
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "blocks.index"),
                                      program_run::read_file(base / "one" / "blocks.index")));
      EXPECT_TRUE(appends(A, node / "blocks.index")) << "the user may not write the index B made";
      EXPECT_TRUE(appends(A, node / "blocks.log"));
      EXPECT_TRUE(takes_the_node_s_lock(A, node));
   }
}
