// A blocks folder that a user may enter but not list (a data folder kept private yet reachable by
// a monitoring or backup account: 0711, 0751, 0333 for that account) is read as before: the walk
// to its files needs only the right to enter it, and the look for a stopped run's journal there
// is a look at that one name, so none found is no journal, never "the journal cannot be read".

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class search_only_folders : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder is root's and the run another user's";
      std::string tmpl = (fs::temp_directory_path() / "brivon-search-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) {
         ::chmod((base / "blocks").c_str(), 0755);
         fs::remove_all(base, ec);
      }
   }
   fs::path base;
};

}  // namespace

TEST_F(search_only_folders, a_folder_entered_but_not_listed_is_read_as_before) {
   const fs::path blocks = base / "blocks";
   generated_logs::write_log(blocks, 1, 100, {}, 100);
   std::error_code ec;
   fs::remove(blocks / "blocks.lock", ec);
   for (const char* f : {"blocks.log", "blocks.index"}) ASSERT_EQ(::chmod((blocks / f).c_str(), 0644), 0);
   const struct {
      std::vector<std::string> command;
      std::string says;  ///< on standard error; empty: nothing asked
   } commands[] = {
      {{"block-log", "--blocks-dir", "blocks", "smoke-test"}, "blocks.log and blocks.index agree"},
      {{"block-log", "--blocks-dir", "blocks", "genesis"}, ""},
   };
   for (const mode_t mode : {mode_t(0711), mode_t(0751), mode_t(0333)}) {
      ASSERT_EQ(::chmod(blocks.c_str(), mode), 0);
      for (const auto& c : commands) {
         SCOPED_TRACE(c.command[3] + " in a folder of mode 0" + (std::ostringstream() << std::oct << mode).str());
         program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
         o.before_start = &run_as_user::become;
         const uid_t who = run_as_user::node_uid;
         o.context = &who;
         const auto r = program_run::run_brivon_util(c.command, base, o);
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.err.find("cannot be read"), std::string::npos) << r.err;
         if (!c.says.empty()) EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      }
      // Nothing was made there.
      ASSERT_EQ(::chmod(blocks.c_str(), 0755), 0);
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(blocks)) ++entries;
      EXPECT_EQ(entries, 2u);
   }
}
