// A command that loops over blocks reuses its memory from block to block: the calls that take
// memory from the kernel or give it back (brk, mmap, munmap, mremap, and the mprotect and
// madvise with which a thread's heap grows and shrinks) do not grow with the blocks it reads or
// prints. Each command runs traced, its memory calls counted, over few
// blocks and over three times as many of the same entries; a heap that gives its top back and
// takes it again for every block, or maps each large buffer afresh, makes the second count
// grow by a call or more per block. The counts are of calls, never of time, nor of what the page
// cache holds: a thread the command starts by design (make-index's read-ahead, only where the
// log's pages are cold) is counted apart, its stack's calls and its own, so each pair of runs is
// made with the log's pages dropped before both, before the long run only, and before the short
// run only.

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

#include <fcntl.h>
#include <sys/mman.h>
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
   int own = 0;            ///< those of its main thread, but for the stacks of the threads it started
   int threads = 0;        ///< the threads it started (a stack mapped for each)
   int stack_calls = 0;    ///< the calls that mapped and opened those stacks
   int thread_calls = 0;   ///< the calls the threads it started made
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
   // A thread's stack is mapped with MAP_STACK, and where it is mapped without access (for its
   // guard page), the next call of that thread opens the rest with mprotect.
   std::map<pid_t, bool> stack_to_open;
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      ++r.calls[call_name(c.nr)];
      ++r.total;
      bool& opening = stack_to_open[c.thread];
      if (c.nr == SYS_mmap && (c.args[3] & MAP_STACK) != 0) {
         ++r.threads;
         ++r.stack_calls;
         opening = c.args[2] == PROT_NONE;
      } else if (opening && c.nr == SYS_mprotect) {
         ++r.stack_calls;
         opening = false;
      } else {
         opening = false;
         ++(c.thread == pid ? r.own : r.thread_calls);
      }
      return call_tracer::decision::run();
   });
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   r.err = read_file(err_file);
   return r;
}

std::string told(const counted_run& r) {
   std::string s;
   for (const auto& [name, n] : r.calls) s += (s.empty() ? "" : ", ") + name + " " + std::to_string(n);
   return (s.empty() ? "none" : s) + "; of its main thread " + std::to_string(r.own) + ", " +
          std::to_string(r.threads) + " thread(s) started with " + std::to_string(r.stack_calls) +
          " stack calls, which made " + std::to_string(r.thread_calls);
}

/// The page cache before a run: the log's pages dropped, or all brought in.
enum class pages { cold, cached };

/// Drops or brings in the pages of every file below `dir`. Dropping is advice (a tmpfs keeps its
/// pages, and the reader never takes them for cold there); a file's written pages are synced
/// first, as dirty ones are not dropped.
void set_pages(const fs::path& dir, pages want) {
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << e.path();
      if (want == pages::cold) {
         (void)::fdatasync(fd);
         (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      } else {
         static char buf[1 << 16];
         while (::read(fd, buf, sizeof buf) > 0) {
         }
      }
      ::close(fd);
   }
}

/// The pairs of cache states a short and a long run are made in.
struct cache_states {
   const char* label;
   pages short_run, long_run;
};
const cache_states cache_pairs[] = {{"both logs cold", pages::cold, pages::cold},
                                    {"the long log cold, the short one cached", pages::cached, pages::cold},
                                    {"the short log cold, the long one cached", pages::cold, pages::cached}};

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

/// The long run's calls against the short one's: its main thread's own, and, where both started
/// the same number of threads, those threads' own; a thread started in one run only (its pages
/// were cold there) is no call of the loop's. The figures of both runs are told either way.
void expect_no_more_calls(const counted_run (&runs)[2], const std::string& what) {
   EXPECT_LE(runs[1].own, runs[0].own + room)
       << what << " made " << runs[1].own - runs[0].own << " more memory calls on its main thread over " << many
       << " blocks than over " << few << " (" << told(runs[0]) << " against " << told(runs[1]) << ")";
   if (runs[0].threads == runs[1].threads) {
      EXPECT_LE(runs[1].thread_calls, runs[0].thread_calls + room)
          << what << "'s " << runs[1].threads << " thread(s) made " << runs[1].thread_calls - runs[0].thread_calls
          << " more memory calls over " << many << " blocks than over " << few << " (" << told(runs[0])
          << " against " << told(runs[1]) << ")";
   }
}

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
         for (const cache_states& cache : cache_pairs) {
            SCOPED_TRACE(c.label + " of entries of " + size.label + ", " + cache.label);
            counted_run runs[2];
            for (int i = 0; i < 2; ++i) {
               const uint32_t blocks = i == 0 ? few : many;
               fs::path dir = c.whole_log ? log(size, blocks, c.pruned) : log(size, many + 10);
               if (c.changes_log) dir = copy_of(dir);
               ASSERT_NO_FATAL_FAILURE(set_pages(dir, i == 0 ? cache.short_run : cache.long_run));
               runs[i] = run(dir, c.words(top, blocks));
               ASSERT_EQ(runs[i].status, 0) << runs[i].err;
               ASSERT_GT(runs[i].total, 0) << "no memory call of the program was traced";
            }
            expect_no_more_calls(runs, c.label);
         }
      }
   }
}

TEST_F(memory_calls, merging_three_times_the_blocks_makes_no_more_memory_calls) {
   for (const entry_size& size : entry_sizes) {
      for (const cache_states& cache : cache_pairs) {
         SCOPED_TRACE(std::string("merge-blocks of entries of ") + size.label + ", " + cache.label);
         counted_run runs[2];
         for (int i = 0; i < 2; ++i) {
            const uint32_t blocks = i == 0 ? few : many;
            const fs::path parts = top / "parts" / (std::to_string(size.payload) + "-" + std::to_string(blocks));
            if (!fs::exists(parts)) kc::block_log::split_blocklog(log(size, blocks), parts, blocks / 3);
            fs::remove(parts / "blocks.lock");
            ASSERT_NO_FATAL_FAILURE(set_pages(parts, i == 0 ? cache.short_run : cache.long_run));
            runs[i] = run(parts, {"merge-blocks", "--output-dir", (top / "out").string()});
            ASSERT_EQ(runs[i].status, 0) << runs[i].err;
         }
         expect_no_more_calls(runs, "merge-blocks");
      }
   }
}

}  // namespace
