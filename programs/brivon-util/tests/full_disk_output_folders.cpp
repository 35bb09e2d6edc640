// A command that fails before it has written anything leaves no folder that it made:
// extract-blocks, split-blocks and merge-blocks into a new --output-dir on a full file system,
// whether it has no room at all or room for its journal and not for the copy of the blocks, are
// refused and leave no trace of that folder, not even its lock file.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/types.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

class full_disk_output_folders : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-full-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
   }
   void TearDown() override {
      if (mounted) ::umount2((base / "full").c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   fs::path base;
   bool mounted = false;
};

TEST_F(full_disk_output_folders, a_new_output_folder_on_a_full_disk_is_removed_again) {
   if (!small_file_systems::private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   // About 2 MB of blocks: far more than the room left during the copy.
   generated_logs::write_log(base / "blocks", 1, 2000, {}, 1000);
   kc::block_log::extract_block_range(base / "blocks", base / "parts", 1, 1000);
   kc::block_log::extract_block_range(base / "blocks", base / "parts", 1001, 2000);
   fs::create_directories(base / "tmp");
   fs::create_directories(base / "full");
   ASSERT_TRUE(jx_test::mount_tmpfs(base / "full", "8m")) << "a tmpfs cannot be mounted here";
   mounted = true;

   struct room_case {
      const char* name;
      off_t spare;  ///< bytes left free
   };
   const std::vector<room_case> rooms = {{"no room at all", 0}, {"room for the journal, not for the copy", 256 * 1024}};
   const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
      {"extract-blocks",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "1900", "--output-dir",
        "full/new/out"}},
      {"split-blocks", {"block-log", "split-blocks", "--blocks-dir", "blocks", "--stride", "500", "--output-dir", "full/new/out"}},
      {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "full/new/out"}},
   };
   for (const auto& room : rooms) {
      for (const auto& [name, args] : commands) {
         SCOPED_TRACE(std::string(name) + ", " + room.name);
         fs::remove_all(base / "full" / "new");
         small_file_systems::fill(base / "full" / ".filler", room.spare);
         const auto r = program_run::run_brivon_util(args, base, {.cwd = base, .tmpdir = base / "tmp"});
         EXPECT_EQ(r.status, 255) << r.err;
         // Refused before it writes, told as the room the copy needs.
         EXPECT_NE(r.err.find(" bytes of room in " + (base / "full" / "new" / "out").string()), std::string::npos) << r.err;
         EXPECT_FALSE(fs::exists(base / "full" / "new")) << "the folders it made are left:\n" << r.err;
         std::vector<std::string> left;
         for (const auto& e : fs::directory_iterator(base / "full")) left.push_back(e.path().filename().string());
         EXPECT_EQ(left, std::vector<std::string>{".filler"});
      }
   }
}

}  // namespace
