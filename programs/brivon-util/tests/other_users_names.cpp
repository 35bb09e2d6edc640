// Names of another user in a run as root. A symbolic link of the node's user is followed only
// where that user could go itself: a link to the user's own files behind a folder it may not
// enter (root's copy of the node made with `cp -a`, in root's 0700 folder) is refused at every
// name a command follows, and nothing there changes or is read out; the same link to where the
// user may go is followed.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "swapped_runs.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/io/file_owner.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using run_as_user::node_gid;
using run_as_user::node_uid;
using swapped_runs::changes;

namespace {

class other_users_names : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: these are runs as root beside another user's names";
      std::string tmpl = (fs::temp_directory_path() / "brivon-names-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      // Every user reaches the test's folder, as a node's folder above its own.
      ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
      templates = base / "templates";
      generated_logs::write_log(templates / "blocks", 1, 200, {}, 200);
      kc::block_log::split_blocklog(templates / "blocks", templates / "retained", 100);
      for (const char* leftover : {"blocks/blocks.lock", "retained/blocks.lock"}) fs::remove(templates / leftover);
      fs::create_directories(templates / "snapshots");
      if (!program_run::golden_writer_output("full_snapshots.py", templates / "snapshots"))
         GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
      fs::create_directories(base / "tmp");
      fs::create_directories(base / "capture");
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }
   /// A node's folder at `dir`: its blocks folder, its retained parts and a snapshot.
   void node_tree(const fs::path& dir) {
      fs::create_directories(dir);
      fs::copy(templates / "blocks", dir / "blocks", fs::copy_options::recursive);
      fs::copy(templates / "retained", dir / "retained", fs::copy_options::recursive);
      fs::copy_file(templates / "snapshots" / "v8.bin", dir / "snap.bin");
   }
   /// Runs brivon-util as root in `cwd`.
   program_run::run_result run(const std::vector<std::string>& args, const fs::path& cwd) {
      program_run::run_options o{.cwd = cwd, .tmpdir = base / "tmp"};
      return program_run::run_brivon_util(args, base / "capture", o);
   }
   /// A symbolic link of `owner` at `at` to `to`, whatever stood at `at`.
   static void plant_link(const fs::path& at, const fs::path& to, uid_t owner = node_uid) {
      std::error_code ec;
      fs::remove_all(at, ec);
      fs::create_symlink(to, at);
      ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
   }
   static std::map<std::string, std::string> record(const fs::path& top) { return swapped_runs::snapshot(top, true); }

   fs::path base, templates;
};

struct followed_case {
   std::string label;
   std::string link;                  ///< in node/, the node user's link
   std::vector<std::string> command;  ///< run as root in node/
};

// Each row runs twice: with the user's link to the user's own files in root's copy of the node
// (root/backup, in root's 0700 folder), refused, and with the same link to a copy in the user's
// own folder (disk/), followed.
TEST_F(other_users_names, a_link_is_followed_only_where_its_owner_could_go_itself) {
   const std::vector<followed_case> cases = {
      {"the log, trimmed at the end", "blocks/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"the index, made anew", "blocks/blocks.index", {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"the log, printed", "blocks/blocks.log", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
      {"the blocks folder itself", "blocks", {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"the output folder of extract-blocks", "out",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"the output folder of split-blocks", "parts",
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}},
      {"the -o file of print-log", "print.json", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
      {"the -o folder of print-log", "pfolder",
       {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "pfolder/print.json"}},
      {"the blocks folder of merge-blocks", "retained",
       {"block-log", "--blocks-dir", "retained", "merge-blocks", "--output-dir", "merged"}},
      {"the output folder of merge-blocks", "merged",
       {"block-log", "--blocks-dir", "retained", "merge-blocks", "--output-dir", "merged"}},
      {"the -o file of make-index", "index.out", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "index.out"}},
      {"the -o file of genesis", "genesis.json", {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "genesis.json"}},
      {"the folder of the key file of bls create key", "keys", {"bls", "create", "key", "-f", "keys/k.txt"}},
      {"the input of snapshot to-json", "snap.bin", {"snapshot", "to-json", "-i", "snap.bin", "-o", "s.json", "--db-size", "64"}},
      {"the -o folder of snapshot to-json", "json",
       {"snapshot", "to-json", "-i", "snap.bin", "-o", "json/s.json", "--db-size", "64"}},
      {"the -o folder of chain-state build-info", "bi", {"chain-state", "build-info", "-o", "bi/info.json"}},
   };
   const fs::path node = base / "node", root = base / "root", disk = base / "disk";
   const auto fresh = [&] {
      for (const fs::path& d : {node, root, disk}) fs::remove_all(d);
      node_tree(node);
      // The node's user's tree as root's `cp -a` copy keeps it, behind root's folder, and as
      // the user keeps one in its own folder.
      for (const fs::path& copy : {root / "backup", disk}) {
         node_tree(copy);
         for (const char* f : {"out", "parts", "pfolder", "merged", "keys", "json", "bi"}) fs::create_directories(copy / f);
         for (const char* f : {"print.json", "index.out", "genesis.json"}) program_run::write_file(copy / f, "the user's old\n");
         run_as_user::give_to_node(copy);
      }
      run_as_user::give_to_node(node);
      ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      {
         SCOPED_TRACE("to the user's files behind root's folder");
         fresh();
         const fs::path target = root / "backup" / c.link;
         plant_link(node / c.link, target);
         const auto root_before = record(root), node_before = record(node);
         const auto r = run(c.command, node);
         EXPECT_NE(r.status, 0) << r.out << r.err;
         EXPECT_NE(r.err.find("refusing to follow the symbolic link " + (node / c.link).generic_string() + " of " +
                              jx::user_text(node_uid) + " to " + target.generic_string()),
                   std::string::npos)
             << r.err;
         EXPECT_NE(r.err.find(jx::user_text(node_uid) + " may not enter " + root.generic_string()), std::string::npos)
             << r.err;
         EXPECT_EQ(changes(root_before, record(root)), "") << "what the link leads to was changed";
         EXPECT_EQ(changes(node_before, record(node)), "") << "the node's folder was changed (or got what was read)";
      }
      {
         SCOPED_TRACE("to the user's files in its own folder");
         fresh();
         plant_link(node / c.link, disk / c.link);
         const auto r = run(c.command, node);
         EXPECT_EQ(r.status, 0) << r.out << r.err;
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(node / c.link))) << "the link was replaced";
      }
   }
}

}  // namespace
