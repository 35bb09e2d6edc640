// A block-log command stopped part way and run again as an operator retypes it: its directories
// spelled otherwise (a trailing slash from tab completion, "./", a copy of the directory) finish
// the job and exit 0 with the files of an uninterrupted run.

#include "program_run.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include "../../../libraries/chain/tests/block_log/stopped_at_step.hpp"
#include "generated_logs.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

using tools_test::stopped_at;

/// Every file under `dir` with its bytes, and every folder; the lock file aside.
std::map<std::string, std::string> files_under(const fs::path& dir) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = e.path().lexically_relative(dir).generic_string();
      if (e.path().filename() == "blocks.lock" || rel.rfind(".std", 0) == 0) continue;
      m[rel] = e.is_directory() ? "<dir>" : program_run::read_file(e.path());
   }
   return m;
}

class rerun_spellings : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-rerun-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   fs::path base;
};

}  // namespace

TEST_F(rerun_spellings, a_stopped_command_rerun_with_its_directories_spelled_otherwise_finishes_the_job) {
   struct command_case {
      const char* what;
      const char* step;  ///< where the first run is stopped
      /// The command with "DIR" where the directory it changes is named.
      std::vector<std::string> args;
      const char* changed;  ///< that directory, under the case's folder
      std::function<void(const fs::path& root)> stopped_run;
   };
   const std::vector<command_case> commands = {
       {"trim at the front", "file moved", {"block-log", "trim-blocklog", "--blocks-dir", "DIR", "--first", "20", "--last", "4294967295"},
        "blocks", [](const fs::path& root) { kc::block_log::trim_blocklog_front(root / "blocks", root / "blocks" / "old", 20); }},
       {"trim at the end", "file truncated", {"block-log", "trim-blocklog", "--blocks-dir", "DIR", "--first", "0", "--last", "30"},
        "blocks", [](const fs::path& root) { kc::block_log::trim_blocklog_end(root / "blocks", 30); }},
       {"merge", "file moved", {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "DIR"}, "out",
        [](const fs::path& root) { kc::block_log::merge_blocklogs(root / "parts", root / "out"); }},
   };
   // How the rerun names the directory: a spelling of it, or a copy made after the stop.
   struct spelling {
      const char* what;
      std::function<std::string(const std::string& dir)> name;
      bool copy;
   };
   const std::vector<spelling> spellings = {
       {"a trailing slash", [](const std::string& d) { return d + "/"; }, false},
       {"a leading ./", [](const std::string& d) { return "./" + d; }, false},
       {"./ and a trailing /.", [](const std::string& d) { return "./" + d + "/."; }, false},
       {"a copy of the directory", [](const std::string& d) { return d + "-copy"; }, true},
   };
   for (const auto& c : commands) {
      SCOPED_TRACE(c.what);
      auto prepare = [&](const fs::path& root) {
         generated_logs::write_log(root / "blocks", 1, 60, {}, 200);
         kc::block_log::extract_block_range(root / "blocks", root / "parts", 1, 30);
         kc::block_log::extract_block_range(root / "blocks", root / "parts", 31, 60);
      };
      auto with_dir = [&](const std::string& dir) {
         std::vector<std::string> args = c.args;
         for (auto& a : args)
            if (a == "DIR") a = dir;
         return args;
      };
      // What an uninterrupted run leaves.
      const fs::path whole = base / "whole";
      fs::remove_all(whole);
      prepare(whole);
      const auto uninterrupted = program_run::run_brivon_util(with_dir(c.changed), whole, {.cwd = whole});
      ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
      const auto expected = files_under(whole / c.changed);
      for (const auto& s : spellings) {
         SCOPED_TRACE(s.what);
         const fs::path root = base / "stopped";
         fs::remove_all(root);
         prepare(root);
         ASSERT_TRUE(stopped_at(c.step, 1, [&] { c.stopped_run(root); }));
         ASSERT_TRUE(fs::exists(root / c.changed / "blocks.journal"));
         const std::string named = s.name(c.changed);
         fs::path changed = root / c.changed;
         if (s.copy) {
            changed = root / named;
            // As an operator copies it: links as links, modification times kept.
            const std::string cp = "cp -a '" + (root / c.changed).string() + "' '" + changed.string() + "'";
            ASSERT_EQ(std::system(cp.c_str()), 0) << cp;
         }
         const auto r = program_run::run_brivon_util(with_dir(named), root, {.cwd = root});
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
         EXPECT_TRUE(files_under(changed) == expected) << "not the files of an uninterrupted run: " << r.err;
      }
   }
}
