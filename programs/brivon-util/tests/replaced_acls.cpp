// A command that replaces a file of the blocks folder (make-index's index, the pair of a trim at
// the front or of a vacuum, and the backup a trim keeps) carries that file's access ACL: no user
// the ACL kept out may read the new file.

#include "generated_logs.hpp"
#include "program_run.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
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
      std::string tmpl = (fs::temp_directory_path() / "brivon-acl-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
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

}  // namespace
