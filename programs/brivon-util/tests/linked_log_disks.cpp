// A blocks.log (or blocks.index) kept on another disk through a symbolic link: a command that
// rewrites the pair (a trim at the front or at both ends, a vacuum) would put its new files on the
// blocks folder's disk in place of the link, so it refuses before it writes anything, naming the
// way that works; the trim at the end cuts the file the link leads to in place and keeps the link.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

class linked_log_disks : public ::testing::Test {
 protected:
   void SetUp() override {
      if (!small_file_systems::private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
      std::string tmpl = (fs::temp_directory_path() / "brivon-linked-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      fs::create_directories(base / "disk");
      if (!jx_test::mount_tmpfs(base / "disk", "64m")) GTEST_SKIP() << "no tmpfs can be mounted here";
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) {
         ::umount2((base / "disk").c_str(), MNT_DETACH);
         fs::remove_all(base, ec);
      }
   }
   fs::path base;
};

TEST_F(linked_log_disks, a_rewrite_of_a_pair_linked_to_another_disk_is_refused_before_anything_is_written) {
   struct linked_case {
      std::string name;
      bool pruned;
      const char* linked;  ///< the file moved to the other disk
      std::vector<std::string> command;
   };
   const std::vector<linked_case> cases = {
      {"trim at the front", false, "blocks.log", {"trim-blocklog", "--first", "50", "--last", "4294967295"}},
      {"trim at both ends", false, "blocks.log", {"trim-blocklog", "--first", "50", "--last", "150"}},
      {"vacuum", true, "blocks.log", {"vacuum"}},
      {"trim at the front, the index linked", false, "blocks.index",
       {"trim-blocklog", "--first", "50", "--last", "4294967295"}},
   };
   const fs::path blocks = base / "blocks";
   const fs::path disk = base / "disk";
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(blocks);
      for (const auto& e : fs::directory_iterator(disk)) fs::remove_all(e.path());
      const kc::prune_blocklog_config pruned{120, 4096, std::nullopt};
      if (c.pruned) generated_logs::write_log(blocks, 1, 200, pruned, 200);
      else generated_logs::write_log(blocks, 1, 200, {}, 200);
      fs::copy_file(blocks / c.linked, disk / c.linked);
      fs::remove(blocks / c.linked);
      fs::create_symlink(disk / c.linked, blocks / c.linked);
      const auto blocks_before = small_file_systems::contents(blocks);
      const auto disk_before = small_file_systems::contents(disk);

      std::vector<std::string> args = {"block-log", "--blocks-dir", blocks.string()};
      args.insert(args.end(), c.command.begin(), c.command.end());
      const auto r = program_run::run_brivon_util(args, base);
      EXPECT_EQ(r.status, 255) << r.err;
      const std::string link = (blocks / c.linked).generic_string();
      EXPECT_NE(r.err.find(link + " is a symbolic link to " + (disk / c.linked).generic_string() +
                           ", on another file system than " + blocks.generic_string()),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("Nothing was changed; to run the"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--blocks-dir set to that folder"), std::string::npos) << r.err;
      // Nothing written on either disk: the link stays a link to the whole log.
      EXPECT_TRUE(fs::is_symlink(blocks / c.linked));
      EXPECT_FALSE(fs::exists(blocks / "old"));
      EXPECT_FALSE(fs::exists(blocks / "blocks.journal"));
      EXPECT_TRUE(small_file_systems::contents(blocks) == blocks_before);
      EXPECT_TRUE(small_file_systems::contents(disk) == disk_before);
   }
}

TEST_F(linked_log_disks, the_trim_at_the_end_cuts_the_linked_log_where_it_lies) {
   const fs::path blocks = base / "blocks";
   const fs::path disk = base / "disk";
   generated_logs::write_log(blocks, 1, 200, {}, 200);
   fs::copy_file(blocks / "blocks.log", disk / "blocks.log");
   fs::remove(blocks / "blocks.log");
   fs::create_symlink(disk / "blocks.log", blocks / "blocks.log");
   const auto size = fs::file_size(disk / "blocks.log");
   const auto r = program_run::run_brivon_util(
       {"block-log", "--blocks-dir", blocks.string(), "trim-blocklog", "--first", "0", "--last", "150"}, base);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(fs::is_symlink(blocks / "blocks.log"));
   EXPECT_LT(fs::file_size(disk / "blocks.log"), size);
   const auto check = program_run::run_brivon_util({"block-log", "--blocks-dir", blocks.string(), "smoke-test"}, base);
   EXPECT_EQ(check.status, 0) << check.err;
}

}  // namespace
