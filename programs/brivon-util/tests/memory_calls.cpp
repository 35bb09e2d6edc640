// A command that loops over blocks reuses its memory from block to block: the calls that take
// memory from the kernel or give it back (brk, mmap, munmap, mremap, and the mprotect and
// madvise with which a thread's heap grows and shrinks) do not grow with the blocks it reads or
// prints. Each command runs traced, its memory calls counted, over few
// blocks and over three times as many of the same entries; a heap that gives its top back and
// takes it again for every block, or maps each large buffer afresh, makes the second count
// grow by a call or more per block. The counts are of calls, never of time.

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using program_run::read_file;

namespace {

const call_tracer::seccomp_filter filter(std::vector<long>{SYS_brk, SYS_mmap, SYS_munmap, SYS_mremap, SYS_mprotect, SYS_madvise});

/// What a traced run of the program did.
struct counted_run {
   int status = -1;  ///< exit status; -1 when it did not exit
   std::string err;
   std::map<std::string, int> calls;  ///< the memory calls it made, by name
   int total = 0;
};

std::string call_name(uint64_t nr) {
   switch (nr) {
      case SYS_brk: return "brk";
      case SYS_mmap: return "mmap";
      case SYS_munmap: return "munmap";
      case SYS_mremap: return "mremap";
      case SYS_mprotect: return "mprotect";
      case SYS_madvise: return "madvise";
      default: return std::to_string(nr);
   }
}

/// Runs the program with `args` in `cwd`, traced, its output in files in `capture`, counting
/// its memory calls.
counted_run run_counted(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture) {
   program_run::command_line line(args, {call_tracer::without_leak_checker()});
   const fs::path out_file = capture / "stdout", err_file = capture / "stderr";
   const pid_t pid = call_tracer::start_program(line, cwd, out_file, err_file, true, &filter);
   counted_run r;
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      ++r.calls[call_name(c.nr)];
      ++r.total;
      return call_tracer::decision::run();
   });
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   r.err = read_file(err_file);
   return r;
}

std::string told(const counted_run& r) {
   std::string s;
   for (const auto& [name, n] : r.calls) s += (s.empty() ? "" : ", ") + name + " " + std::to_string(n);
   return s.empty() ? "none" : s;
}

/// The sizes of the entries: a small block, one of a few transactions, and one of 64 KiB.
/// The payload is what an entry carries beyond its header, receipts and position.
struct entry_size {
   const char* label;
   uint32_t payload;
};
const entry_size entry_sizes[] = {{"536 B", 236}, {"8.8 KB", 8500}, {"64 KiB", 65236}, {"500 KB", 500000}};

/// Blocks of the short runs; the long ones read three times as many.
constexpr uint32_t few = 30;
constexpr uint32_t many = 3 * few;

/// The calls a run over three times the blocks may make beyond the short one's: the tables
/// sized by the count of blocks (the positions of a walk, an index) may take a call or two
/// more; a call per block printed is far beyond.
constexpr int room = 4;

class memory_calls : public ::testing::Test {
 protected:
   void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      GTEST_SKIP() << "a sanitizer's allocator takes and keeps memory by its own rules, not the program's";
#endif
      std::string tmpl = (fs::temp_directory_path() / "brivon-memory-calls-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      top = fs::canonical(tmpl);
      if (!call_tracer::tracing_allowed([] { return filter.install(); }))
         GTEST_SKIP() << "this system does not let a process trace and filter its child (ptrace, seccomp)";
      capture = top / "capture";
      fs::create_directories(capture);
   }
   void TearDown() override {
      std::error_code ec;
      if (!top.empty()) fs::remove_all(top, ec);
   }

   /// A log of blocks 1..`last` of entries of `size`, made once per name.
   fs::path log(const entry_size& size, uint32_t last, bool pruned = false) {
      const fs::path dir = top / "logs" / (std::to_string(size.payload) + "-" + std::to_string(last) +
                                           (pruned ? "-pruned" : ""));
      if (!fs::exists(dir)) {
         std::optional<kc::prune_blocklog_config> prune;
         if (pruned) prune = kc::prune_blocklog_config{last - 2, 4096, std::nullopt};
         generated_logs::write_log(dir, 1, last, prune, size.payload);
         fs::remove(dir / "blocks.lock");
      }
      return dir;
   }

   /// A fresh copy of `source` to run a command in that changes it or writes beside it.
   fs::path copy_of(const fs::path& source) {
      const fs::path dir = top / "run";
      fs::remove_all(dir);
      fs::copy(source, dir, fs::copy_options::recursive);
      return dir;
   }

   counted_run run(const fs::path& blocks, const std::vector<std::string>& words) {
      std::vector<std::string> args = {"block-log", "--blocks-dir", blocks.string()};
      args.insert(args.end(), words.begin(), words.end());
      fs::remove_all(top / "out");
      return run_counted(args, top, capture);
   }

   fs::path top, capture;
};

/// One command's two runs: `words` after "block-log --blocks-dir <dir>", given the log and the
/// number of blocks it is to read.
struct command {
   std::string label;
   bool changes_log;  ///< it runs in a fresh copy of the log
   bool whole_log;    ///< it reads the whole log, of few or of many blocks; else a range of the long log
   bool pruned = false;
   std::vector<std::string> (*words)(const fs::path& top, uint32_t blocks);
};

TEST_F(memory_calls, a_command_over_three_times_the_blocks_makes_no_more_memory_calls) {
   const std::vector<command> commands = {
       {"print-log of a range", false, false, false,
        [](const fs::path&, uint32_t n) {
           return std::vector<std::string>{"print-log", "--first", "5", "--last", std::to_string(4 + n)};
        }},
       {"print-log --no-pretty-print of a range", false, false, false,
        [](const fs::path&, uint32_t n) {
           return std::vector<std::string>{"print-log", "--no-pretty-print", "--first", "5", "--last",
                                           std::to_string(4 + n)};
        }},
       {"print-log --as-json-array -o of a whole log", false, true, false,
        [](const fs::path& top, uint32_t) {
           return std::vector<std::string>{"print-log", "--as-json-array", "-o", (top / "capture" / "printed.json").string()};
        }},
       {"print-log of a whole pruned log", false, true, true,
        [](const fs::path&, uint32_t) { return std::vector<std::string>{"print-log"}; }},
       {"make-index -o", false, true, false,
        [](const fs::path& top, uint32_t) {
           return std::vector<std::string>{"make-index", "-o", (top / "capture" / "made.index").string()};
        }},
       {"smoke-test", false, true, false, [](const fs::path&, uint32_t) { return std::vector<std::string>{"smoke-test"}; }},
       {"extract-blocks", false, false, false,
        [](const fs::path& top, uint32_t n) {
           return std::vector<std::string>{"extract-blocks", "--first", "5", "--last", std::to_string(4 + n),
                                           "--output-dir", (top / "out").string()};
        }},
       {"split-blocks", false, true, false,
        [](const fs::path& top, uint32_t) {
           return std::vector<std::string>{"split-blocks", "--stride", "10", "--output-dir", (top / "out").string()};
        }},
       {"trim at the front", true, true, false,
        [](const fs::path&, uint32_t) {
           return std::vector<std::string>{"trim-blocklog", "--first", "3", "--last", "4294967295"};
        }},
       {"vacuum", true, true, true, [](const fs::path&, uint32_t) { return std::vector<std::string>{"vacuum"}; }},
   };
   for (const entry_size& size : entry_sizes) {
      for (const command& c : commands) {
         SCOPED_TRACE(c.label + " of entries of " + size.label);
         counted_run runs[2];
         for (int i = 0; i < 2; ++i) {
            const uint32_t blocks = i == 0 ? few : many;
            fs::path dir = c.whole_log ? log(size, blocks, c.pruned) : log(size, many + 10);
            if (c.changes_log) dir = copy_of(dir);
            runs[i] = run(dir, c.words(top, blocks));
            ASSERT_EQ(runs[i].status, 0) << runs[i].err;
            ASSERT_GT(runs[i].total, 0) << "no memory call of the program was traced";
         }
         EXPECT_LE(runs[1].total, runs[0].total + room)
             << c.label << " made " << runs[1].total - runs[0].total << " more memory calls over " << many
             << " blocks than over " << few << " (" << told(runs[0]) << " against " << told(runs[1]) << ")";
      }
   }
}

TEST_F(memory_calls, merging_three_times_the_blocks_makes_no_more_memory_calls) {
   for (const entry_size& size : entry_sizes) {
      SCOPED_TRACE(std::string("merge-blocks of entries of ") + size.label);
      counted_run runs[2];
      for (int i = 0; i < 2; ++i) {
         const uint32_t blocks = i == 0 ? few : many;
         const fs::path parts = top / "parts" / (std::to_string(size.payload) + "-" + std::to_string(blocks));
         if (!fs::exists(parts)) kc::block_log::split_blocklog(log(size, blocks), parts, blocks / 3);
         fs::remove(parts / "blocks.lock");
         runs[i] = run(parts, {"merge-blocks", "--output-dir", (top / "out").string()});
         ASSERT_EQ(runs[i].status, 0) << runs[i].err;
      }
      EXPECT_LE(runs[1].total, runs[0].total + room)
          << "merge-blocks made " << runs[1].total - runs[0].total << " more memory calls over " << many
          << " blocks than over " << few << " (" << told(runs[0]) << " against " << told(runs[1]) << ")";
   }
}

}  // namespace
