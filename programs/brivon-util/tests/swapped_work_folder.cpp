// `snapshot to-json` run as root with TMPDIR in a folder of the node's user (as an operator
// points it at the data disk for a large snapshot), while that user exchanges the run's work
// folder there (renameat2 RENAME_EXCHANGE) with a link of its own to a root 0700 folder that
// holds another node's state, or with another folder of its own that holds its own, just before
// the run's Nth open, or Nth look by name, of anything in TMPDIR, for every N the run reaches;
// with room in TMPDIR, and with TMPDIR's disk full. After each run, the names put back:
//   - root's folder is as it was, byte for byte and name for name; so is every file of the user;
//   - nothing of the run is left in TMPDIR (but an empty folder the run made and that was
//     exchanged away before it could open it, which the next run's cleaning removes);
//   - the run converted the snapshot whole, or it failed with a non-zero exit and no output.

#include "actions/snapshot.hpp"
#include "actions/brivon_cli.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "swapped_runs.hpp"

#include "../../../libraries/libjx/tests/failing_calls.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/platform_timer.hpp>

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;
using program_run::write_file;
using run_as_user::node_gid;
using run_as_user::node_uid;
using swapped_runs::changes;
using swapped_runs::snapshot;

namespace {

using tree = std::map<std::string, std::string>;

/// What the child's seam did, seen by the test after the run.
struct exchange_record {
   int reached = 0;        ///< the Nth call came
   int how = 0;            ///< 1: the work folder's name was exchanged; 2: no work folder stood yet
   char name[256] = {};    ///< the work folder's name in TMPDIR at the exchange
};

/// The name in `folder` of a work folder of to-json (made or being made), or empty.
std::string work_folder_in(const std::string& folder) {
   std::string found;
   if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
         const std::string n = e->d_name;
         if (n.rfind("jx-to-json-", 0) == 0 || n.rfind(".jx-to-json-", 0) == 0) found = n;
      }
      ::closedir(d);
   }
   return found;
}

class swapped_work_folder : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: these are root runs in another user's folder";
      const auto tree = jx_test::make_tree_for_others("brivon-swapped-work");
      if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
      base = tree.path;
      if (!small_file_systems::private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
      const std::optional<std::string> cases = program_run::golden_writer_output("full_snapshots.py", base);
      if (!cases) GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
      capture = base / "capture";
      home = base / "home";
      root_only = base / "root-only";
      output = base / "out" / "v8.json";
      for (const auto& d : {capture, home, output.parent_path()}) fs::create_directories(d);
      expected = read_file(base / "v8.json");
      // Another node's state in root's own folder, which the node's user may not enter.
      fs::create_directories(root_only / "node" / "state");
      write_file(root_only / "node" / "state" / "shared_memory.meta", "another node's meta\n");
      write_file(root_only / "node" / "state" / "shared_memory.bin", std::string(8192, 'R'));
      ::chmod(root_only.c_str(), 0700);
      root_before = snapshot(root_only);
      shared = static_cast<exchange_record*>(
          ::mmap(nullptr, sizeof(exchange_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
      ASSERT_NE(shared, MAP_FAILED);
      // The timer of a chain is measured once a process: measured here, each row's child skips it.
      { const korvo::chain::platform_timer measured; }
      const char* had = std::getenv("TMPDIR");
      if (had != nullptr) saved_tmpdir = had;
      ::setenv("TMPDIR", tmp().c_str(), 1);
   }
   void TearDown() override {
      if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
      else ::unsetenv("TMPDIR");
      if (shared != nullptr && shared != MAP_FAILED) ::munmap(shared, sizeof(exchange_record));
      if (mounted) ::umount2(home.c_str(), MNT_DETACH);
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }

   fs::path tmp() const { return home / "tmp"; }
   fs::path link() const { return home / "link-to-root"; }
   fs::path their_folder() const { return home / "their-node"; }

   /// A fresh home for a row, all the user's, on a file system of its own of `size` (every name
   /// the user exchanges lies on it): tmp/ (TMPDIR, empty), its link to root's folder of another
   /// node, and a folder of its own with its own node's state; filled to its last byte when
   /// `full`.
   void fresh_home(const char* size, bool full) {
      if (mounted) ::umount2(home.c_str(), MNT_DETACH);
      mounted = false;
      const std::string options = std::string("size=") + size + ",mode=0755,uid=" + std::to_string(node_uid) +
                                  ",gid=" + std::to_string(node_gid);
      ASSERT_EQ(::mount("none", home.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
      mounted = true;
      fs::create_directories(tmp());
      fs::create_directories(their_folder() / "state");
      write_file(their_folder() / "state" / "shared_memory.meta", "the user's meta\n");
      write_file(their_folder() / "state" / "shared_memory.bin", std::string(4096, 'U'));
      fs::create_directory_symlink(root_only / "node", link());
      run_as_user::give_to_node(home);
      if (full) small_file_systems::fill(home / ".filler");
      if (full) ::lchown((home / ".filler").c_str(), node_uid, node_gid);
   }

   fs::path base, capture, home, root_only, output;
   std::string expected;
   tree root_before;
   exchange_record* shared = nullptr;
   bool mounted = false;
   std::optional<std::string> saved_tmpdir;
};

/// The user's files with TMPDIR left out (a snapshot of home/).
tree without_tmpdir(const tree& all) {
   tree out;
   for (const auto& [name, what] : all)
      if (name != "tmp" && !name.starts_with("tmp/")) out.emplace(name, what);
   return out;
}

/// What stands in `tmpdir` that a run left: every entry but an empty folder of root's that the
/// run made and lost before it could open it (".jx-to-json-..."), counted in `lost`, which the
/// next run's cleaning removes, and which it removes here.
std::string left_in(const fs::path& tmpdir, int& lost) {
   std::string left;
   for (const auto& e : fs::directory_iterator(tmpdir)) {
      const std::string n = e.path().filename().string();
      struct stat st {};
      const bool looked = ::lstat(e.path().c_str(), &st) == 0;
      if (n.rfind(".jx-to-json-", 0) == 0 && looked && S_ISDIR(st.st_mode) && st.st_uid == 0 && fs::is_empty(e.path())) {
         ++lost;
         continue;
      }
      left += "  " + n + "\n";
   }
   if (!left.empty()) return left;
   jx::temp_directory::remove_abandoned(tmpdir, "to-json");
   for (const auto& e : fs::directory_iterator(tmpdir))
      left += "  " + e.path().filename().string() + " (stays after the next run's cleaning)\n";
   return left;
}

TEST_F(swapped_work_folder, root_s_folder_and_the_user_s_files_stay_as_they_were_and_nothing_of_the_run_is_left) {
   struct target {
      std::string label;
      fs::path name;  ///< what the user exchanges the work folder's name with
   };
   const std::vector<target> targets = {{"a link to root's folder of another node", link()},
                                        {"another folder of the user's own", their_folder()}};
   struct disk {
      std::string label;
      const char* size;
      bool full;
   };
   const std::vector<disk> disks = {{"room in TMPDIR", "96m", false}, {"TMPDIR's disk full", "1m", true}};
   const std::vector<std::pair<jx_test::call_kind, const char*>> kinds = {{jx_test::call_kind::open, "open"},
                                                                          {jx_test::call_kind::look, "look"}};
   const std::vector<std::string> words = {"to-json", "-i", (base / "v8.bin").string(), "-o", output.string(),
                                           "--db-size", "64"};
   // A run makes some dozens of calls of a kind in TMPDIR; a bound far above that only keeps a
   // seam that never stops counting from running forever.
   constexpr int most_calls = 400;
   int rows = 0, exchanged = 0, converted = 0, lost = 0;
   std::vector<std::string> failed_rows;
   for (const auto& d : disks) {
      // Unswapped, the run converts with room and fails with the disk full, leaving nothing.
      fresh_home(d.size, d.full);
      fs::remove(output);
      const int plain = swapped_runs::run_group_in_child<snapshot_actions>("snapshot", words, base, capture, nullptr);
      ASSERT_EQ(plain == 0, !d.full) << read_file(capture / "stderr");
      ASSERT_TRUE(fs::is_empty(tmp())) << d.label;
      for (const auto& t : targets) {
         for (const auto& [kind, kind_label] : kinds) {
            for (int nth = 0; nth < most_calls; ++nth) {
               const std::string row = d.label + ", the work folder exchanged with " + t.label + " before " +
                                       kind_label + " " + std::to_string(nth + 1) + " in TMPDIR";
               SCOPED_TRACE(row);
               fresh_home(d.size, d.full);
               fs::remove(output);
               const tree user_before = without_tmpdir(snapshot(home));
               *shared = {};
               jx_test::call_plan plan;
               plan.kind = kind;
               plan.part = tmp().string() + "/";
               plan.skip = nth;
               exchange_record* record = shared;
               const std::string in = tmp().string(), with = t.name.string();
               plan.before = [record, in, with] {
                  record->reached = 1;
                  const std::string name = work_folder_in(in);
                  if (name.empty()) {
                     record->how = 2;
                     return;
                  }
                  std::strncpy(record->name, name.c_str(), sizeof(record->name) - 1);
                  record->how = jx_test::exchange_names(in + "/" + name, with) ? 1 : 3;
               };
               const int status = swapped_runs::run_group_in_child<snapshot_actions>("snapshot", words, base, capture, &plan);
               if (status == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
               if (shared->reached == 0) break;
               ++rows;
               ASSERT_NE(shared->how, 3) << "the names could not be exchanged";
               std::vector<std::string> wrong;
               if (shared->how == 1) {
                  ++exchanged;
                  // The names put back: what stands at the work folder's name goes back to the
                  // user's name, and the work folder, if it stands, to its own.
                  const fs::path at = tmp() / shared->name;
                  const bool at_stands = ::access(at.c_str(), F_OK) == 0 || fs::is_symlink(fs::symlink_status(at));
                  const bool theirs_stands = fs::exists(fs::symlink_status(t.name));
                  if (at_stands && theirs_stands) {
                     ASSERT_TRUE(jx_test::exchange_names(at.string(), t.name.string()));
                  } else if (at_stands) {
                     fs::rename(at, t.name);
                  } else {
                     wrong.push_back("what the user put at the work folder's name was removed");
                  }
               }
               const std::string told = read_file(capture / "stderr");
               const std::string in_root = changes(root_before, snapshot(root_only));
               EXPECT_TRUE(in_root.empty()) << in_root << "root's folder was changed (exit " << status
                                            << "); the run said:\n" << told;
               if (!in_root.empty()) wrong.push_back("root's folder changed");
               const std::string in_theirs = changes(user_before, without_tmpdir(snapshot(home)));
               EXPECT_TRUE(in_theirs.empty()) << in_theirs << "the user's files were changed (exit " << status
                                              << "); the run said:\n" << told;
               if (!in_theirs.empty()) wrong.push_back("the user's files changed");
               const std::string left = left_in(tmp(), lost);
               EXPECT_TRUE(left.empty()) << "left in TMPDIR (exit " << status << "):\n" << left << "the run said:\n" << told;
               if (!left.empty()) wrong.push_back("left in TMPDIR");
               if (status == 0) {
                  ++converted;
                  EXPECT_FALSE(d.full) << "converted on a full disk";
                  EXPECT_TRUE(jx_test::same_bytes(read_file(output),
                      expected)) << "converted otherwise than an unswapped run";
                  if (read_file(output) != expected) wrong.push_back("another output");
               } else {
                  EXPECT_FALSE(fs::exists(output)) << "failed (exit " << status << ") and left an output";
                  if (fs::exists(output)) wrong.push_back("an output of a failed run");
               }
               if (!wrong.empty()) {
                  std::string why;
                  for (const auto& w : wrong) why += (why.empty() ? "" : ", ") + w;
                  failed_rows.push_back(row + " (exit " + std::to_string(status) + ": " + why + ")");
               }
            }
         }
      }
   }
   EXPECT_GT(exchanged, 0) << "no exchange was ever made";
   EXPECT_GT(converted, 0) << "no run converted";
   std::string list;
   for (const auto& r : failed_rows) list += "  " + r + "\n";
   EXPECT_TRUE(failed_rows.empty()) << failed_rows.size() << " of " << rows << " rows failed:\n" << list;
   std::cout << "[          ] " << rows << " rows, " << exchanged << " with the work folder exchanged, " << converted
             << " converted, " << lost << " with a folder lost before it was opened\n";
}

}  // namespace
