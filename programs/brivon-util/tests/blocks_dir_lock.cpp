// The lock of a blocks directory as an operator meets it: every writing block-log command is
// refused, with nothing changed, on a directory that a node's block log holds open; readers
// still work there; and once the block log is closed the same command succeeds.

#include "program_run.hpp"

#include <korvo/chain/block_log.hpp>

#include "generated_logs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

/// The logs here are of small blocks.
void write_log(const fs::path& dir, uint32_t first, uint32_t last, std::optional<kc::prune_blocklog_config> prune = {}) {
   generated_logs::write_log(dir, first, last, prune, 200);
}

/// Every entry under `root` with its content (directories and others marked).
std::map<std::string, std::string> files_under(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().lexically_relative(root).generic_string();
      if (rel.rfind(".std", 0) == 0) continue;  // the captured output of the runs
      const auto st = e.symlink_status();
      m[rel] = fs::is_regular_file(st) ? program_run::read_file(e.path()) : fs::is_directory(st) ? "<dir>" : "<other>";
   }
   return m;
}

const kc::prune_blocklog_config keep_everything{UINT32_MAX, 0x400000, std::nullopt};

struct held_case {
   std::string name;
   std::function<void(const fs::path& root)> prepare;
   std::string held;                 ///< directory (under root) a node's block log holds open
   kc::block_log_config config;      ///< how that block log opens it
   std::vector<std::string> command;
};

class blocks_dir_lock_command : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-lock-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   program_run::run_result run(const std::vector<std::string>& args, const fs::path& cwd) {
      return program_run::run_brivon_util(args, cwd, {.cwd = cwd, .tmpdir = std::nullopt});
   }
   fs::path base;
};

TEST_F(blocks_dir_lock_command, writing_commands_refuse_a_directory_that_an_open_block_log_holds) {
   const auto plain = [](const fs::path& r) { write_log(r / "blocks", 1, 200); };
   const std::vector<held_case> cases = {
      {"trim at the end", plain, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"trim at the front", plain, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}},
      {"trim at both ends", plain, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "150"}},
      {"make-index", plain, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"extract-blocks from it", plain, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out"}},
      {"extract-blocks into it",
       [](const fs::path& r) {
          write_log(r / "blocks", 1, 200);
          write_log(r / "out", 1, 10);
       },
       "out", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out"}},
      {"split-blocks", plain, "blocks", kc::basic_blocklog_config{},
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}},
      {"merge-blocks into it",
       [](const fs::path& r) {
          write_log(r / "blocks", 1, 200);
          kc::block_log::extract_block_range(r / "blocks", r / "parts", 1, 100);
          kc::block_log::extract_block_range(r / "blocks", r / "parts", 101, 200);
          write_log(r / "merged", 1, 10);
       },
       "merged", kc::basic_blocklog_config{},
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged"}},
      {"vacuum", [](const fs::path& r) { write_log(r / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, {}}); },
       "blocks", keep_everything, {"block-log", "--blocks-dir", "blocks", "vacuum"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path root = base / "root";
      fs::remove_all(root);
      fs::create_directories(root);
      c.prepare(root);
      {
         // The node: its block log holds the directory while it is open.
         kc::block_log node(root / c.held, c.config);
         const auto before = files_under(root);
         const auto r = run(c.command, root);
         EXPECT_EQ(r.status, 255) << r.out << r.err;
         EXPECT_NE(r.err.find((root / c.held).generic_string()), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("in use by another process"), std::string::npos) << r.err;
         EXPECT_EQ(files_under(root), before) << "the refused command changed files";

         // Readers take no lock.
         const auto genesis = run({"block-log", "--blocks-dir", c.held, "genesis"}, root);
         EXPECT_EQ(genesis.status, 0) << genesis.err;
         if (std::holds_alternative<kc::basic_blocklog_config>(c.config)) {
            const auto smoke = run({"block-log", "--blocks-dir", c.held, "smoke-test"}, root);
            EXPECT_EQ(smoke.status, 0) << smoke.err;
         }
         EXPECT_EQ(files_under(root), before);
      }
      // Closed: the lock is gone with it, and the same command does its work.
      const auto after = run(c.command, root);
      EXPECT_EQ(after.status, 0) << after.out << after.err;
   }
}

TEST_F(blocks_dir_lock_command, readers_beside_a_running_writer_say_that_another_process_works_there) {
   const fs::path root = base / "root";
   write_log(root / "blocks", 1, 200);
   const std::vector<std::vector<std::string>> readers = {
      {"block-log", "--blocks-dir", "blocks", "smoke-test"},
      {"block-log", "--blocks-dir", "blocks", "genesis"},
   };
   {
      // A writer at work: it holds the lock and its staged log is in the directory.
      kc::block_log node(root / "blocks", kc::basic_blocklog_config{});
      program_run::write_file(root / "blocks" / "blocks.log.rewrite", "");
      const auto before = files_under(root);
      for (const auto& command : readers) {
         SCOPED_TRACE(command[3]);
         const auto r = run(command, root);
         EXPECT_EQ(r.status, 255) << r.out << r.err;
         EXPECT_NE(r.err.find("blocks is being changed by another process"), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("stopped before its end"), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("to finish it"), std::string::npos) << r.err;
         EXPECT_EQ(files_under(root), before);
      }
   }
   // That writer gone, what it left is a stopped operation.
   for (const auto& command : readers) {
      SCOPED_TRACE(command[3]);
      const auto r = run(command, root);
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE(r.err.find("stopped before its end"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("another process"), std::string::npos) << r.err;
   }
}

}  // namespace

namespace {

// A writing command refused before it changes anything leaves no lock file of its own where
// there was none: every folder it locked is as it was, whether it said so by an exception or by
// its result alone.
TEST_F(blocks_dir_lock_command, a_command_refused_before_it_changes_anything_leaves_no_lock_file_of_its_own) {
   const struct {
      std::string name;
      std::vector<std::string> command;
   } rows[] = {
      {"extract-blocks of a single block",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "20", "--output-dir", "out"}},
      {"trim at the end past the last block",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "500"}},
      {"trim with --first above --last",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "150", "--last", "100"}},
      {"vacuum of a log that is not pruned", {"block-log", "--blocks-dir", "blocks", "vacuum"}},
      {"make-index -o naming the log", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "blocks/blocks.log"}},
      {"merge-blocks over a merged part that stands",
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      for (const char* d : {"blocks", "parts", "out"}) fs::remove_all(base / d);
      write_log(base / "blocks", 1, 200);
      const auto split =
          run({"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}, base);
      ASSERT_EQ(split.status, 0) << split.err;
      ASSERT_TRUE(fs::create_directory(base / "out"));
      program_run::write_file(base / "out" / "blocks-1-200.log", "a part that stands");
      for (const char* d : {"blocks", "parts"}) fs::remove(base / d / "blocks.lock");
      const auto before = files_under(base);
      const auto refused = run(r.command, base);
      EXPECT_NE(refused.status, 0) << refused.out;
      EXPECT_TRUE(files_under(base) == before) << refused.err;
      EXPECT_FALSE(fs::exists(base / "blocks" / "blocks.lock")) << refused.err;
      EXPECT_FALSE(fs::exists(base / "out" / "blocks.lock")) << refused.err;
   }
}

}  // namespace
