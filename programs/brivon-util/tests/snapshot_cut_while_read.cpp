// A snapshot cut below the part already read, at the very read where it happens: both commands
// run in this process, the readers' test seams cut the file. `info` and `to-json` say alike
// where the file now ends, however deep in a reader the cut is met.

#include "actions/brivon_cli.hpp"
#include "actions/snapshot.hpp"
#include "program_run.hpp"

#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/io/descriptor_stream.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/// Where the file is cut: at the `at`-th call of a seam (counted from 1), to `to` bytes.
struct cut_plan {
   fs::path file;
   int at = 1;
   off_t to = 0;
   int calls = 0;
   bool done = false;
   void step() {
      if (done || ++calls != at) return;
      done = true;
      ASSERT_EQ(::truncate(file.c_str(), to), 0);
   }
};
cut_plan* active = nullptr;

/// Runs a snapshot command in this process and returns what it wrote on standard error; the
/// command must fail.
std::string failure_of(const std::vector<std::string>& words) {
   CLI::BrivonApp app{"Brivon Command Line Utility", ""};
   app.require_subcommand();
   auto group = std::make_shared<snapshot_actions>();
   group->setup(app);
   std::vector<const char*> argv{"brivon-util"};
   for (const auto& w : words) argv.push_back(w.c_str());
   testing::internal::CaptureStderr();
   bool failed = false;
   try {
      app.parse(static_cast<int>(argv.size()), argv.data());
   } catch (const CLI::RuntimeError& e) {
      failed = e.get_exit_code() != 0;
   }
   const std::string err = testing::internal::GetCapturedStderr();
   EXPECT_TRUE(failed) << err;
   return err;
}

TEST(snapshot_cut_while_read, both_commands_name_the_byte_where_the_file_now_ends) {
   std::string tmpl = (fs::temp_directory_path() / "brivon-cut-while-read-XXXXXX").string();
   ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
   const fs::path dir = tmpl;
   fs::create_directories(dir / "tmp");
   if (!program_run::golden_writer_output("full_snapshots.py", dir)) {
      fs::remove_all(dir);
      GTEST_SKIP() << "python3 cannot write the snapshot";
   }
   const std::string golden = program_run::read_file(dir / "v8.bin");
   const std::string file = (dir / "cut.bin").generic_string();
   ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);

   struct run_case {
      std::string name;
      std::vector<std::string> words;
      int at;    ///< the seam's call that cuts
      off_t to;  ///< below what the command has read by then
      std::function<void()> install;
      std::function<void()> remove;
   };
   namespace kc = korvo::chain;
   const std::vector<run_case> cases = {
      // The third section looked up, once the first two were found: the cut lies below both.
      {"info, at a section's lookup", {"snapshot", "info", file}, 3, 12,
       [] { kc::test_hooks::before_snapshot_read = [](kc::snapshot_read_point where, int) {
               if (where == kc::snapshot_read_point::walk) active->step();
            }; },
       [] { kc::test_hooks::before_snapshot_read = nullptr; }},
      // The second read of a section's rows: the first section's rows are read already.
      {"info, at the rows", {"snapshot", "info", file}, 2, 40,
       [] { kc::test_hooks::before_snapshot_read = [](kc::snapshot_read_point where, int) {
               if (where == kc::snapshot_read_point::rows) active->step();
            }; },
       [] { kc::test_hooks::before_snapshot_read = nullptr; }},
      // The second window any stream over the file reads: the first is read whole by then.
      {"to-json, at a stream's read", {"snapshot", "to-json", "-i", file, "-o", (dir / "out.json").string()}, 2,
       static_cast<off_t>(golden.size() / 2),
       [] { jx::test_hooks::before_descriptor_read = [](int, off_t) { active->step(); }; },
       [] { jx::test_hooks::before_descriptor_read = nullptr; }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      program_run::write_file(dir / "cut.bin", golden);
      cut_plan plan{dir / "cut.bin", c.at, c.to};
      active = &plan;
      c.install();
      const std::string err = failure_of(c.words);
      c.remove();
      active = nullptr;
      EXPECT_TRUE(plan.done) << "the file was not cut";
      EXPECT_EQ(fs::file_size(dir / "cut.bin"), static_cast<uintmax_t>(c.to));
      EXPECT_NE(err.find("] cannot read snapshot '" + file + "': the file now ends at byte " + std::to_string(c.to) +
                         ": it was cut while it was read (it held " + std::to_string(golden.size()) +
                         " bytes when it was opened)\n"),
                std::string::npos)
          << err;
      EXPECT_FALSE(fs::exists(dir / "out.json"));
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
   }
   ::unsetenv("TMPDIR");
   std::error_code ec;
   fs::remove_all(dir, ec);
}

}  // namespace
