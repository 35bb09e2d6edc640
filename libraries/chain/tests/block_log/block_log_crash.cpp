// Crash safety of the rewriting tools: each tool runs in a child process that is killed with
// SIGKILL at every durable step it reports (and at random moments); afterwards the
// directory must read back exactly the blocks it held before or exactly the blocks the tool
// was making, never a mix and never fewer.

#include "block_log/block_log_tools_util.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log_tools.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ios>
#include <random>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace tools_test;

namespace {

int kill_at_step = 0;
int steps_seen = 0;

void counting_hook(const char*) {
   ++steps_seen;
   if (steps_seen == kill_at_step) ::raise(SIGKILL);
}

/// Runs `tool` in a child killed at durable step `step` (0: never by the hook), or after
/// `delay_us` microseconds when given. Returns true when the child was killed.
bool run_child(const std::function<void()>& tool, int step, int delay_us = -1) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      kill_at_step = step;
      steps_seen = 0;
      korvo::chain::set_rewrite_step_hook(&counting_hook);
      try {
         tool();
      } catch (...) {
         ::_exit(3);
      }
      ::_exit(steps_seen > 100 ? 100 : steps_seen + 10);
   }
   if (delay_us >= 0) {
      ::usleep(static_cast<useconds_t>(delay_us));
      ::kill(pid, SIGKILL);
   }
   int status = 0;
   ::waitpid(pid, &status, 0);
   if (WIFSIGNALED(status)) return true;
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_NE(WEXITSTATUS(status), 3) << "the tool failed in the child";
   return false;
}

/// The number of durable steps a complete run reports.
int count_steps(const std::function<void()>& tool) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      korvo::chain::set_rewrite_step_hook(&counting_hook);
      kill_at_step = -1;
      try {
         tool();
      } catch (...) {
         ::_exit(255);
      }
      ::_exit(steps_seen);
   }
   int status = 0;
   ::waitpid(pid, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void copy_dir(const fs::path& from, const fs::path& to) {
   fs::remove_all(to);
   fs::copy(from, to, fs::copy_options::recursive);
}

class crash_fixture : public ::testing::Test {
 protected:
   scratch_dir tmp;
   fs::path pristine() const { return tmp.path() / "pristine"; }
   fs::path work() const { return tmp.path() / "work"; }

   /// Kills `tool` (run on a fresh copy of the pristine directory) at every step and at a
   /// few random moments, and hands each left-over directory to `check`.
   void kill_everywhere(const std::function<void(const fs::path&)>& tool, const std::function<void(const fs::path&)>& check) {
      copy_dir(pristine(), work());
      const int steps = count_steps([&] { tool(work()); });
      ASSERT_GT(steps, 0);
      for (int s = 1; s <= steps; ++s) {
         SCOPED_TRACE("killed at step " + std::to_string(s));
         copy_dir(pristine(), work());
         EXPECT_TRUE(run_child([&] { tool(work()); }, s));
         check(work());
      }
      std::mt19937 rng(7);
      for (int i = 0; i < 6; ++i) {
         const int delay = static_cast<int>(rng() % 20000);
         SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
         copy_dir(pristine(), work());
         run_child([&] { tool(work()); }, 0, delay);
         check(work());
      }
   }
};

}  // namespace

TEST_F(crash_fixture, front_trim_leaves_old_or_new_pair) {
   const auto log = make_log(pristine() / "blocks", 1, 400, 200);
   const auto old_blocks = log.blocks;
   const auto new_blocks = range_of(log.blocks, 150, 400);
   kill_everywhere([](const fs::path& d) { block_log::trim_blocklog_front(d / "blocks", d / "blocks" / "old", 150); },
                   [&](const fs::path& d) {
                      ASSERT_TRUE(fs::exists(d / "blocks" / "blocks.log"));
                      finish_interrupted_rewrite(d / "blocks");
                      const auto r = parse_dir(d / "blocks");
                      EXPECT_TRUE(r.consistent) << r.problem;
                      EXPECT_TRUE(r.blocks == old_blocks || r.blocks == new_blocks);
                      if (r.blocks == new_blocks) {
                         // The replaced pair is kept whole.
                         EXPECT_EQ(parse_pair(d / "blocks" / "old" / "old.log", d / "blocks" / "old" / "old.index").blocks, old_blocks);
                      }
                   });
}

TEST_F(crash_fixture, vacuum_at_open_leaves_old_or_new_pair) {
   const block_map all = make_pruned_log(pristine() / "blocks", 400, 100);
   ASSERT_TRUE(block_log::is_pruned_log(pristine() / "blocks"));
   kill_everywhere([](const fs::path& d) { block_log bl(d / "blocks", basic_blocklog_config{}); },
                   [&](const fs::path& d) {
                      ASSERT_TRUE(fs::exists(d / "blocks" / "blocks.log"));
                      finish_interrupted_rewrite(d / "blocks");
                      // Whatever was left (still pruned, or already plain) opens as a plain log
                      // holding every retained block.
                      uint32_t first = 0;
                      {
                         block_log bl(d / "blocks", basic_blocklog_config{});
                         first = bl.first_block_num();
                      }
                      const auto r = parse_dir(d / "blocks");
                      EXPECT_TRUE(r.consistent) << r.problem;
                      EXPECT_LE(first, 301u);
                      EXPECT_EQ(r.blocks, range_of(all, first, 400));
                   });
}

TEST_F(crash_fixture, repair_leaves_old_or_new_pair) {
   const auto log = make_log(pristine() / "blocks", 1, 300, 100);
   auto bytes = slurp(pristine() / "blocks" / "blocks.log");
   bytes.resize(bytes.size() - 40);  // the last entry is cut
   spit(pristine() / "blocks" / "blocks.log", bytes);
   const auto repaired = range_of(log.blocks, 1, 299);
   const auto old_index = slurp(pristine() / "blocks" / "blocks.index");
   kill_everywhere([](const fs::path& d) { block_log::repair_log(d / "blocks", 0); },
                   [&](const fs::path& d) {
                      ASSERT_TRUE(fs::exists(d / "blocks" / "blocks.log"));
                      finish_interrupted_rewrite(d / "blocks");
                      const auto now = slurp(d / "blocks" / "blocks.log");
                      if (now == bytes) {  // the untouched damaged pair
                         EXPECT_TRUE(jx_test::same_bytes(slurp(d / "blocks" / "blocks.index"), old_index));
                         return;
                      }
                      const auto r = parse_dir(d / "blocks");
                      EXPECT_TRUE(r.consistent) << r.problem;
                      EXPECT_EQ(r.blocks, repaired);
                   });
}

TEST_F(crash_fixture, merge_leaves_sources_and_only_complete_parts) {
   const auto log = make_log(tmp.path() / "src", 1, 400, 100);
   for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 100}, {101, 200}, {301, 350}, {351, 400}})
      block_log::extract_block_range(tmp.path() / "src", pristine() / "parts", a, b);
   const auto part = slurp(pristine() / "parts" / "blocks-1-100.log");
   kill_everywhere([](const fs::path& d) { block_log::merge_blocklogs(d / "parts", d / "merged"); },
                   [&](const fs::path& d) {
                      EXPECT_TRUE(jx_test::same_bytes(slurp(d / "parts" / "blocks-1-100.log"), part));
                      for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 200}, {301, 400}}) {
                         const std::string stem = "blocks-" + std::to_string(a) + "-" + std::to_string(b);
                         if (!fs::exists(d / "merged" / (stem + ".log"))) continue;
                         const auto r = parse_pair(d / "merged" / (stem + ".log"), d / "merged" / (stem + ".index"));
                         EXPECT_TRUE(r.consistent) << r.problem;
                         EXPECT_EQ(r.blocks, range_of(log.blocks, a, b));
                      }
                   });
}

// ---------------------------------------------------------------- failures

namespace {

int fail_at_step = 0;
int steps_before_failure = 0;
std::string failed_step;

/// Fails the call that follows durable step `fail_at_step` as a full disk would, once.
void failing_hook(const char* name) {
   if (++steps_before_failure != fail_at_step) return;
   failed_step = name;
   // The journal's removal is the last call: no call follows it that could fail.
   if (failed_step == "journal removed") return;
   throw std::ios_base::failure("cfile: injected after " + failed_step + ", error: 28 (No space left on device)");
}

/// The names under `dir`, relative, but the lock file that a writer leaves there.
std::set<std::string> names_under(const fs::path& dir) {
   std::set<std::string> r;
   std::error_code ec;
   for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename() != "blocks.lock") r.insert(it->path().lexically_relative(dir).string());
   return r;
}

class failure_fixture : public ::testing::Test {
 protected:
   scratch_dir tmp;
   fs::path pristine() const { return tmp.path() / "pristine"; }
   fs::path work() const { return tmp.path() / "work"; }

   /// Fails `tool` (run on a fresh copy of the pristine directory) after every durable step it
   /// reports. Each failure must be told, and leave the old files untouched with nothing of
   /// the run beside them, or a journal that the next run finishes; the rerun then ends with
   /// exactly the files of an uninterrupted run, and `check` judges them.
   void fail_everywhere(const std::function<void(const fs::path&)>& tool,
                        const std::function<void(const fs::path&)>& check) {
      copy_dir(pristine(), work());
      const int steps = count_steps([&] { tool(work()); });
      ASSERT_GT(steps, 0);
      copy_dir(pristine(), work());
      tool(work());
      const auto expected = names_under(work());
      for (int s = 1; s <= steps; ++s) {
         copy_dir(pristine(), work());
         fail_at_step = s;
         steps_before_failure = 0;
         failed_step.clear();
         set_rewrite_step_hook(&failing_hook);
         const std::string said = thrown_message([&] { tool(work()); });
         set_rewrite_step_hook(nullptr);
         SCOPED_TRACE("failed after step " + std::to_string(s) + " (" + failed_step + ") of " + std::to_string(steps));
         if (failed_step == "journal removed") continue;
         EXPECT_NE(said, "") << "the failure was not told";
         EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
         const auto left = names_under(work());
         const bool journal = left.count("blocks/blocks.journal") != 0;
         if (!journal) {
            // The old pair, and nothing the run made, or the whole result.
            const auto before = names_under(pristine());
            EXPECT_TRUE(left == before || left == expected) << said;
         }
         EXPECT_NO_THROW(tool(work())) << "the rerun after: " << said;
         EXPECT_EQ(names_under(work()), expected);
         check(work());
      }
   }
};

}  // namespace

TEST_F(failure_fixture, trims_and_vacuum_fail_as_they_stop) {
   const auto log = make_log(pristine() / "blocks", 1, 60, 200);
   const auto old_blocks = log.blocks;
   auto trimmed = [&](uint32_t first, uint32_t last) {
      return [&, first, last](const fs::path& d) {
         const auto r = parse_dir(d / "blocks");
         EXPECT_TRUE(r.consistent) << r.problem;
         EXPECT_TRUE(r.blocks == range_of(old_blocks, first, last)) << "the trimmed pair holds other blocks";
         if (first > 1) {
            EXPECT_TRUE(parse_pair(d / "blocks" / "old" / "old.log", d / "blocks" / "old" / "old.index").blocks == old_blocks) << "the backup";
         }
      };
   };
   {
      SCOPED_TRACE("trim front");
      fail_everywhere([](const fs::path& d) { block_log::trim_blocklog_front(d / "blocks", d / "blocks" / "old", 20); },
                      trimmed(20, 60));
   }
   {
      SCOPED_TRACE("trim both");
      fail_everywhere([](const fs::path& d) { block_log::trim_blocklog(d / "blocks", d / "blocks" / "old", 20, 40); },
                      trimmed(20, 40));
   }
   {
      SCOPED_TRACE("trim end");
      fail_everywhere([](const fs::path& d) { block_log::trim_blocklog(d / "blocks", d / "blocks" / "old", 0, 40); },
                      trimmed(1, 40));
   }
}

TEST_F(failure_fixture, vacuum_fails_as_it_stops) {
   const block_map all = make_pruned_log(pristine() / "blocks", 150, 50);
   ASSERT_TRUE(block_log::is_pruned_log(pristine() / "blocks"));
   fail_everywhere([](const fs::path& d) { block_log bl(d / "blocks", basic_blocklog_config{}); },
                   [&](const fs::path& d) {
                      uint32_t first = 0;
                      {
                         block_log bl(d / "blocks", basic_blocklog_config{});
                         first = bl.first_block_num();
                      }
                      const auto r = parse_dir(d / "blocks");
                      EXPECT_TRUE(r.consistent) << r.problem;
                      EXPECT_LE(first, 101u);
                      EXPECT_TRUE(r.blocks == range_of(all, first, 150)) << "the vacuumed log holds other blocks";
                   });
}
