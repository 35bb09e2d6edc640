// make-index on a generated block log, side by side with reading the whole log once (the
// work of `cat blocks.log > /dev/null`). Goal: make-index no slower than the plain read.
//
// The log is generated once into a temporary directory and removed at exit; its size in
// MiB comes from BRIVON_BENCH_BLOCKLOG_MB (default 256). Both run on a warm page cache.
//
// How the cache was filled can matter to how the log is read (it did to the mapped walk that
// the windows of pread replaced): pages cached by the node's small appends, or pages a read
// brought in in large pieces. So the pair runs twice: on the freshly written log, and (the
// "_read_back" pair) on a copy that was dropped from the cache and read back in, as after a
// restart or a copy of the log from elsewhere. Each pair compares against the plain read of
// the same file.
//
// `BM_make_index_beside_cat` (argument: the entry size in bytes) times, in alternating rounds
// and each by the wall clock, on the same cached log of its own (1 GiB, or
// BRIVON_BENCH_BLOCKLOG_MB; made for its row and removed after it):
//   - make_index: the library's make-index, as the commands run it;
//   - before: the same with every window of 1 MiB, as the reader read before it read small
//     windows where the entries lie far apart (the baseline);
//   - command: `brivon-util block-log make-index` run as a program;
//   - cat: `cat blocks.log > /dev/null` run as a program;
//   - index_write: an index of the same size put in place by the same durable writer without
//     reading the log (its sync, rename and directory sync), a floor that depends on the disk
//     holding the log, not on how the log is read;
//   - baseline: the command of another build, named by BRIVON_UTIL_BASELINE (left out when
//     unset), as "command/baseline".
// Each ratio is the median of the rounds' ratios. Goals: make_index/cat at most 1.2 for
// entries of 536, 3,000 and 8,800 bytes (small entries, whose pages are all read), at most
// 0.25 for entries of 500 KB, and make_index/before about 1 (no slower) for entries of about 3,000
// bytes, which need nearly every page of the log; entries of 12 KB lie just far enough apart
// for small windows; entries of 64 KiB, 500 KB and 1.5 MB need 26 bytes of each.
// BLOCKLOG_INDEX_ROUNDS sets the number of rounds (default 10).
//
// `BM_make_index_cold_beside_cat` (argument: the entry size in bytes) does the same on a cold
// log of 315 MiB (or BRIVON_BENCH_BLOCKLOG_MB): before every timed run of every side, the log
// (written back once) is dropped from the page cache with POSIX_FADV_DONTNEED, as after a
// restart or for a log the node has not read for long (a lost index after a crash meets
// exactly that). `_overlay` reads the log through an overlay mount (as in a container, where
// reads that do not wait are refused), `_tmpfs` from tmpfs, `_xfs` and `_btrfs` from such a
// file system made on a loop device (read by direct I/O from a file of the disk, which is
// dropped from the cache too); all of them need root. The sides are described at
// make_index_cold_beside_cat. Goals: make_index/cat and command/cat at most 1 for every entry
// size, and command/baseline at most 1 beside 9818558 (the build before the reader threads read
// ahead). BLOCKLOG_INDEX_COLD_ROUNDS sets the number of rounds (default 6).
//
// `BM_end_proof_beside_baseline` (argument: the entry size in bytes) times the commands that
// prove a log's end by its last block before they read it (make-index, smoke-test, and print-log
// of the last block), each run as a program, beside the same commands of the build that
// BRIVON_UTIL_BASELINE names, on a cached log of its own (1 GiB, or BRIVON_BENCH_BLOCKLOG_MB)
// with its index, in alternating rounds by the wall clock. Figures: `<command>/baseline`, the
// median of the rounds' ratios, and each side's median time. Goal: make-index's and print-log's
// ratios about 1 beside e9a9b7a, the build before a block was taken for whole only when its
// receipts give its transaction root: their end's proof checks that root for the last block, never
// for every block. smoke-test proves every block by its bytes, as print-log of the whole log does:
// beside a build before that (c308abfd) its ratio is what those proofs cost.
// BLOCKLOG_END_ROUNDS sets the number of rounds (default 10).
//
// `BM_damaged_memory_beside_whole` (argument: the log's MiB, 200 or 2048) runs print-log of ten
// blocks and make-index on a log of 536-byte entries whole and with two kinds of damage, in one
// run: each command's peak memory, what it read of the log and its wall time; see its comment.
//
// `BM_print_log_beside_builds` (arguments: the entry size in bytes, 1 for a range of 310 blocks
// in place of the whole log, 1 for compact JSON) times print-log of this build beside the builds
// that BRIVON_BASELINE_BUILDS names, wall and CPU; see its comment for the figures and goals.
// scripts/bench_beside_builds.sh builds those and runs it:
//   scripts/bench_beside_builds.sh 60a5500 e9a9b7a -- --benchmark_filter=BM_print_log_beside_builds
// `BM_print_log_damaged_beside_builds` (arguments: the entry size in bytes, 1 for an end cut
// inside its last entry without an index in place of a page of zeros below a whole end, 1 for a
// cold cache) times print-log --first 1 --last 10 of such a log the same way, with the system
// calls of each side; see its comment. Beside c3e9e5e:
//   scripts/bench_beside_builds.sh c3e9e5e -- --benchmark_filter='BM_print_log.*beside_builds'
// `BM_damaged_reads_beside_builds` (arguments: the damage, 0 for one bit of the header of the
// entry before the last in a 128 MiB log of 500 KB entries read by smoke-test, 1 for a page of zeros
// below the whole end of a pruned log read by print-log of ten kept blocks, 2 for that log's last
// append cut with its count, 3 for vacuum of a whole pruned log of 8 MB entries; the log's MiB)
// counts what one run of this build and of the builds BRIVON_BASELINE_BUILDS names reads of the
// log, and the CPU of another: see its comment. Beside 625d78e2:
//   scripts/bench_beside_builds.sh 625d78e2 -- --benchmark_filter=BM_damaged_reads_beside_builds
// The vacuum beside the builds before and after its copy proved each block:
//   scripts/bench_beside_builds.sh 76de83f1 57936715 -- --benchmark_filter='BM_damaged_reads_beside_builds/3/256'
//
// `BM_pruned_range_beside_plain` (arguments: the entry size in bytes, 1 for a cold cache) times
// print-log of ten blocks in the middle of a pruned log that keeps every block of its own log
// (1 GiB, or BRIVON_BENCH_BLOCKLOG_MB) but the first thousand, beside the same range of the plain
// log it was made from, and beside the build BRIVON_UTIL_BASELINE names (when it is set) on the
// pruned log, each run as a program, in alternating rounds by the wall clock; a cold row drops
// the logs and the index from the page cache before every run. Figures: pruned/plain and
// pruned/baseline, the medians of the rounds' ratios, and each side's median time. Goal:
// pruned/plain about 1, the count proved at the cost of the range read, not of the blocks kept
// (60a5500 read every kept entry). BLOCKLOG_PRUNED_RANGE_ROUNDS sets the number of rounds
// (default 10).
//
// `BM_journalled_command_beside_copy` (arguments: the command, 1 for a cold cache, 1 for the
// rerun of a stopped run, the entry size in bytes, 1 for the output on a tmpfs) times each
// journalled command as the program an operator runs, on a log of entries of that size of its
// own (1 GiB, or BRIVON_BENCH_BLOCKLOG_MB: 4096 by hand), in alternating rounds by the wall
// clock and by the CPU its process took (user and system, from wait4): a trim at the end
// cutting 1% / 50%, a trim at the front cutting 50%, a split in halves, an extract of the first
// half, a merge of the two halves. With the output on a tmpfs (the blocks directory a command
// changes, or its output folder; root only), the disk hides nothing of the command's own work.
// Before each run of each side (untimed) the blocks directory is copied afresh for a command
// that changes it, a rerun's stopped run is made (the command killed at its first cut or move),
// and for a cold row every input is synced and dropped from the page cache. Sides:
//   - command: this build's program;
//   - baseline: the program at BRIVON_UTIL_BASELINE (an older build), first runs only;
//   - copy: a plain synced read-and-write copy of the bytes the command copies.
// Figures: command/baseline (wall) and cpu command/baseline, each the median of the rounds'
// ratios; digest_cpu_ms, what the digest of the copied bytes costs at memory speed, measured
// here; cpu_goal, (1.1 * the baseline's CPU + digest_cpu_ms) / the baseline's CPU. Goals, against
// the build before the journal's proofs: command/baseline at most 1.1, cached and cold, on
// entries of 536 B, 8.8 KB and 64 KiB; cpu command/baseline at most cpu_goal; a rerun at most
// 1.1 times the copy (command/copy); peak RSS (peak_rss_kib beside baseline_peak_rss_kib)
// within 0.5 MiB of it. BLOCKLOG_JOURNAL_ROUNDS sets the number of rounds (default 6 cached,
// 4 cold).

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include <jx/log/logger.hpp>

#include "../libraries/chain/tests/support/block_generator.hpp"

#include "bench_rounds.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <csignal>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The digest of the copied bytes at memory speed, the figure the commands' CPU is judged beside.
#define XXH_INLINE_ALL
#include <xxhash.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

uint64_t log_mib(uint64_t fallback) {
   uint64_t mib = fallback;
   if (const char* e = std::getenv("BRIVON_BENCH_BLOCKLOG_MB")) mib = std::strtoull(e, nullptr, 10);
   return mib == 0 ? 1 : mib;
}

struct generated_log {
   fs::path dir;
   uint64_t bytes = 0;
   uint32_t blocks = 0;

   /// A log of about `mib` MiB of blocks whose transaction payload is `payload` bytes; the
   /// copy that is read back from the disk is made only when `read_back` is set.
   explicit generated_log(uint64_t mib = log_mib(256), uint32_t payload = 3000, bool read_back = true) {
      dir = fs::temp_directory_path() / ("bench-blocklog-" + std::to_string(::getpid()) + "-" + std::to_string(payload));
      fs::create_directories(dir);
      test_support::block_generator::options o;
      o.sign = false;
      o.payload_bytes = payload;
      test_support::block_generator gen(o);
      block_log log(dir, basic_blocklog_config{});
      log.reset(genesis_state{}, gen.next());
      // Flushed every 16 MiB or so, whatever the block size.
      const int per_flush = static_cast<int>(std::max<uint64_t>(1, (uint64_t(16) << 20) / (payload + 256)));
      while (fs::file_size(dir / "blocks.log") < mib << 20) {
         for (int i = 0; i < per_flush; ++i) {
            auto b = gen.next();
            log.append(b, b->calculate_id());
         }
         log.flush();
      }
      blocks = gen.next_block_num() - 1;
      bytes = fs::file_size(dir / "blocks.log");
      if (!read_back) return;

      fs::create_directories(read_back_dir());
      fs::copy_file(dir / "blocks.log", read_back_dir() / "blocks.log");
      drop_from_cache(read_back_dir() / "blocks.log");
   }
   fs::path read_back_dir() const { return dir / "read-back"; }

   // Written back and dropped from the page cache; the next read fills it again.
   static void drop_from_cache(const fs::path& p) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) std::abort();
      ::close(fd);
   }
   ~generated_log() {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
};

generated_log& the_log() {
   static generated_log g;
   return g;
}

void read_whole_file(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) std::abort();
   std::vector<char> buf(128 * 1024);
   for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      benchmark::DoNotOptimize(buf.data());
   }
   ::close(fd);
}

void BM_cat_log_to_dev_null(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.dir / "blocks.log");  // warm the cache
   for (auto _ : state) read_whole_file(g.dir / "blocks.log");
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

void BM_make_index(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.dir / "blocks.log");
   const fs::path out = g.dir / "bench.index";
   for (auto _ : state) block_log::construct_index(g.dir / "blocks.log", out);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

void BM_cat_log_to_dev_null_read_back(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.read_back_dir() / "blocks.log");
   for (auto _ : state) read_whole_file(g.read_back_dir() / "blocks.log");
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

void BM_make_index_read_back(benchmark::State& state) {
   auto& g = the_log();
   read_whole_file(g.read_back_dir() / "blocks.log");
   const fs::path out = g.read_back_dir() / "bench.index";
   for (auto _ : state) block_log::construct_index(g.read_back_dir() / "blocks.log", out);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.bytes));
   state.counters["blocks"] = g.blocks;
}

/// Starts `args` (looked up in PATH) with its output and errors on /dev/null: its process, or -1.
pid_t spawn_quietly(const std::vector<std::string>& args) {
   std::vector<char*> argv;
   for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   pid_t pid = 0;
   const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   return rc == 0 ? pid : -1;
}

/// Runs `args` as spawn_quietly starts it; aborts unless it exits 0, since a figure of a failed
/// run would mean nothing.
void run_program(const std::vector<std::string>& args) {
   const pid_t pid = spawn_quietly(args);
   int status = 0;
   if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

struct side {
   const char* name;
   std::function<void()> run;
   std::vector<double> seconds;
};

/// Runs each side `rounds` times in alternating rounds, timing each run by the wall clock;
/// `before_each` runs (untimed) before every run. Each side takes each place in the order in
/// turn, after each other side: the order turns by one each round, and runs backwards every
/// other turn of it.
void run_rounds(std::vector<side>& sides, int rounds, const std::function<void()>& before_each) {
   const size_t n = sides.size();
   for (int r = 0; r < rounds; ++r) {
      const bool backwards = (size_t(r) / n) % 2 == 1;
      for (size_t k = 0; k < n; ++k) {
         auto& s = sides[(size_t(r) + (backwards ? n - 1 - k : k)) % n];
         before_each();
         const auto t0 = std::chrono::steady_clock::now();
         s.run();
         s.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
   }
}

/// The median over the rounds of a's figure over b's (rounds where b's is 0 left out).
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
   std::vector<double> r;
   for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      if (b[i] > 0) r.push_back(a[i] / b[i]);
   return bench_rounds::median(r);
}

/// The median over the rounds of side a's time over side b's.
double median_ratio(const side& a, const side& b) { return median_ratio(a.seconds, b.seconds); }

/// Reports the median ratio of each pair of sides (by their places in `sides`) as "a/b", each
/// side's median time, and the shape of the log.
void report(benchmark::State& state, const std::vector<side>& sides,
            const std::vector<std::pair<size_t, size_t>>& ratios, const generated_log& g) {
   for (const auto& r : ratios)
      state.counters[std::string(sides[r.first].name) + "/" + sides[r.second].name] =
          median_ratio(sides[r.first], sides[r.second]);
   for (const auto& s : sides) state.counters[std::string(s.name) + "_ms"] = bench_rounds::median(s.seconds) * 1000;
   state.counters["blocks"] = g.blocks;
   state.counters["entry_bytes"] = double(g.bytes) / g.blocks;
}

/// A log of about `mib` MiB of entries of about `entry` bytes, made for one row.
generated_log log_of_entries(uint32_t entry, uint64_t mib) {
   // What an entry carries besides its transaction's payload (header, receipts, position).
   constexpr uint32_t overhead = 300;
   return generated_log(mib, entry > overhead ? entry - overhead : 1, false);
}

void BM_make_index_beside_cat(benchmark::State& state) {
   generated_log g = log_of_entries(static_cast<uint32_t>(state.range(0)), log_mib(1024));
   const fs::path log = g.dir / "blocks.log";
   const fs::path out = g.dir / "bench.index";
   const int rounds = bench_rounds::from_env("BLOCKLOG_INDEX_ROUNDS", 10);
   const std::vector<char> zeros(size_t(g.blocks) * 8);
   const fs::path floor = g.dir / "floor.index";
   index_read_options before;
   before.window_bytes = before.small_window_bytes = uint64_t(1) << 20;
   std::vector<side> sides = {
       {"make_index", [&] { block_log::construct_index(log, out); }, {}},
       {"before", [&] { block_log_data(log).construct_index(out, before); }, {}},
       {"command",
        [&] {
           run_program({BRIVON_UTIL_BINARY, "block-log", "make-index", "--blocks-dir", g.dir.string(), "-o",
                        (g.dir / "command.index").string()});
        },
        {}},
       {"cat", [&] { run_program({"cat", log.string()}); }, {}},
       {"index_write", [&] { replace_file(floor, [&](jx::cfile& f) { f.write(zeros.data(), zeros.size()); }); }, {}},
   };
   std::vector<std::pair<size_t, size_t>> ratios = {{0, 3}, {1, 3}, {2, 3}, {0, 1}};
   if (const char* baseline = std::getenv("BRIVON_UTIL_BASELINE")) {
      sides.push_back({"baseline",
                       [&, b = std::string(baseline)] {
                          run_program({b, "block-log", "make-index", "--blocks-dir", g.dir.string(), "-o",
                                       (g.dir / "baseline.index").string()});
                       },
                       {}});
      ratios.push_back({2, sides.size() - 1});
   }
   for (auto& s : sides) s.run();  // the log is cached, and each side has run once before it is timed
   for (auto _ : state) run_rounds(sides, rounds, [] {});
   report(state, sides, ratios, g);
}

void BM_end_proof_beside_baseline(benchmark::State& state) {
   const char* baseline = std::getenv("BRIVON_UTIL_BASELINE");
   if (baseline == nullptr) {
      state.SkipWithError("BRIVON_UTIL_BASELINE names no build to time beside");
      return;
   }
   generated_log g = log_of_entries(static_cast<uint32_t>(state.range(0)), log_mib(1024));
   block_log::construct_index(g.dir / "blocks.log", g.dir / "blocks.index");
   const std::string dir = g.dir.string();
   const std::string last = std::to_string(g.blocks);
   const struct {
      const char* name;
      const char* baseline_name;
      std::vector<std::string> words;
   } commands[] = {
       {"make_index", "make_index_baseline", {"block-log", "--blocks-dir", dir, "make-index", "-o", dir + "/made.index"}},
       {"smoke_test", "smoke_test_baseline", {"block-log", "--blocks-dir", dir, "smoke-test"}},
       {"print_log", "print_log_baseline",
        {"block-log", "--blocks-dir", dir, "print-log", "--first", last, "--last", last, "--print-from=block_log"}},
   };
   std::vector<side> sides;
   std::vector<std::pair<size_t, size_t>> ratios;
   for (const auto& c : commands) {
      for (const bool of_baseline : {false, true}) {
         std::vector<std::string> args = c.words;
         args.insert(args.begin(), of_baseline ? baseline : BRIVON_UTIL_BINARY);
         sides.push_back({of_baseline ? c.baseline_name : c.name, [args] { run_program(args); }, {}});
      }
      ratios.push_back({sides.size() - 2, sides.size() - 1});
   }
   for (auto& s : sides) s.run();  // the log is cached, and each side has run once before it is timed
   for (auto _ : state) run_rounds(sides, bench_rounds::from_env("BLOCKLOG_END_ROUNDS", 10), [] {});
   report(state, sides, ratios, g);
}

void BM_pruned_range_beside_plain(benchmark::State& state) {
   generated_log g = log_of_entries(static_cast<uint32_t>(state.range(0)), log_mib(1024));
   const bool cold = state.range(1) != 0;
   block_log::construct_index(g.dir / "blocks.log", g.dir / "blocks.index");
   // The plain log stays beside by its links: the conversion writes the pruned log as a new file.
   const fs::path plain = g.dir / "plain";
   fs::create_directories(plain);
   fs::create_hard_link(g.dir / "blocks.log", plain / "blocks.log");
   fs::create_hard_link(g.dir / "blocks.index", plain / "blocks.index");
   // Every block but the first thousand kept.
   const uint32_t keep = g.blocks > 2000 ? g.blocks - 1000 : g.blocks / 2;
   { block_log log(g.dir, prune_blocklog_config{keep, 4096, std::nullopt}); }
   const uint32_t first = g.blocks - keep + 1 + keep / 2;
   const auto range = [&](const std::string& program, const fs::path& dir) {
      return std::vector<std::string>{program, "block-log", "--blocks-dir", dir.string(), "print-log", "--first",
                                      std::to_string(first), "--last", std::to_string(first + 9),
                                      "--print-from=block_log"};
   };
   std::vector<side> sides = {
       {"pruned", [args = range(BRIVON_UTIL_BINARY, g.dir)] { run_program(args); }, {}},
       {"plain", [args = range(BRIVON_UTIL_BINARY, plain)] { run_program(args); }, {}},
   };
   std::vector<std::pair<size_t, size_t>> ratios = {{0, 1}};
   if (const char* baseline = std::getenv("BRIVON_UTIL_BASELINE")) {
      sides.push_back({"baseline", [args = range(baseline, g.dir)] { run_program(args); }, {}});
      ratios.push_back({0, 2});
   }
   const auto drop = [&] {
      if (!cold) return;
      generated_log::drop_from_cache(g.dir / "blocks.log");
      generated_log::drop_from_cache(g.dir / "blocks.index");
      generated_log::drop_from_cache(plain / "blocks.log");
   };
   for (auto& s : sides) s.run();  // each side has run once before it is timed
   for (auto _ : state) run_rounds(sides, bench_rounds::from_env("BLOCKLOG_PRUNED_RANGE_ROUNDS", 10), drop);
   report(state, sides, ratios, g);
   state.counters["kept_blocks"] = keep;
}

/// Where a cold row reads its log: the local disk of the temporary directory, an overlay
/// mount whose lower layer holds the log (as a container sees its files), tmpfs, or an XFS,
/// btrfs or ext4 made on a loop device over a file of that disk (read by direct I/O, so that
/// the disk's own cache does not hold it either).
enum class log_place { disk, overlay, tmpfs, xfs, btrfs, ext4 };

/// The first line `command` prints, or "" where it fails.
std::string first_line_of(const std::string& command) {
   std::string line;
   if (FILE* f = ::popen(command.c_str(), "r")) {
      char buf[512];
      if (std::fgets(buf, sizeof buf, f) != nullptr) line = buf;
      if (::pclose(f) != 0) line.clear();
   }
   while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
   return line;
}

/// Runs `args` as spawn_quietly starts it; true where it exits 0.
bool program_succeeds(const std::vector<std::string>& args) {
   const pid_t pid = spawn_quietly(args);
   int status = 0;
   return pid >= 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// The log of `g` where `place` says, mounted for one row and unmounted after it.
class placed_log {
 public:
   placed_log(const generated_log& g, log_place place) : _top(g.dir / "placed") {
      if (place == log_place::disk) {
         _dir = g.dir;
         return;
      }
      _dir = _top / "merged";
      fs::create_directories(_dir);
      if (place == log_place::overlay) {
         // The log stays in its directory, which becomes the lower layer.
         fs::create_directories(_top / "upper");
         fs::create_directories(_top / "work");
         const std::string options = "lowerdir=" + g.dir.string() + ",upperdir=" + (_top / "upper").string() +
                                     ",workdir=" + (_top / "work").string();
         _mounted = ::mount("overlay", _dir.c_str(), "overlay", 0, options.c_str()) == 0;
      } else if (place == log_place::tmpfs) {
         const std::string options = "size=" + std::to_string((g.bytes >> 20) * 2 + 64) + "m";
         _mounted = ::mount("tmpfs", _dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
         if (_mounted) fs::copy_file(g.dir / "blocks.log", _dir / "blocks.log");
      } else {
         // A file system of its own, with room for the log and the indexes beside it.
         const char* type = place == log_place::xfs ? "xfs" : place == log_place::btrfs ? "btrfs" : "ext4";
         _image = _top / "fs.img";
         std::ofstream(_image).close();
         fs::resize_file(_image, g.bytes + g.bytes / 4 + (uint64_t(512) << 20));
         _device = first_line_of("losetup --find --show --direct-io=on " + _image.string() + " 2>/dev/null");
         if (_device.empty()) return;
         // mke2fs forces with -F, the others with -f.
         if (!program_succeeds({std::string("mkfs.") + type, "-q", place == log_place::ext4 ? "-F" : "-f", _device})) return;
         _mounted = ::mount(_device.c_str(), _dir.c_str(), type, 0, nullptr) == 0;
         if (!_mounted) return;
         fs::copy_file(g.dir / "blocks.log", _dir / "blocks.log");
         ::sync();
      }
   }
   /// Drops `log` (a file of this place) from the page cache, and the loop device's file under it.
   void drop(const fs::path& log) const {
      generated_log::drop_from_cache(log);
      if (!_image.empty()) generated_log::drop_from_cache(_image);
   }
   placed_log(const placed_log&) = delete;
   placed_log& operator=(const placed_log&) = delete;
   ~placed_log() {
      if (_mounted) ::umount2(_dir.c_str(), _device.empty() ? MNT_DETACH : 0);
      if (!_device.empty()) program_succeeds({"losetup", "-d", _device});
      std::error_code ec;
      fs::remove_all(_top, ec);
   }
   /// False where the mount was refused (not root, say): the row then says so and times nothing.
   bool ready() const { return _dir.empty() ? false : (_dir.filename() != "merged" || _mounted); }
   const fs::path& dir() const { return _dir; }

 private:
   fs::path _top;
   fs::path _dir;
   fs::path _image;      ///< the loop device's file, for a file system of its own
   std::string _device;  ///< the loop device
   bool _mounted = false;
};

/// make-index of a cold log (its pages dropped before every run of every side) where `place`
/// says, beside `cat` of the same cold log, in alternating rounds by the wall clock:
///   - make_index: the library's make-index;
///   - command: `brivon-util block-log make-index` run as a program;
///   - baseline: the same command of another build, named by BRIVON_UTIL_BASELINE (left out
///     when unset), so that a build can be measured beside the one before it;
///   - cat: `cat blocks.log > /dev/null` run as a program, reading the whole cold log.
void make_index_cold_beside_cat(benchmark::State& state, log_place place) {
   generated_log g = log_of_entries(static_cast<uint32_t>(state.range(0)), log_mib(315));
   const placed_log where(g, place);
   if (!where.ready()) {
      state.SkipWithError("the log could not be mounted there (this needs root; XFS and btrfs need losetup and their mkfs)");
      return;
   }
   const fs::path log = where.dir() / "blocks.log";
   const fs::path out = where.dir() / "bench.index";
   const int rounds = bench_rounds::from_env("BLOCKLOG_INDEX_COLD_ROUNDS", 6);
   auto command = [&](const std::string& binary) {
      run_program({binary, "block-log", "make-index", "--blocks-dir", where.dir().string(), "-o",
                   (where.dir() / "command.index").string()});
   };
   std::vector<side> sides = {
       {"make_index", [&] { block_log::construct_index(log, out); }, {}},
       {"command", [&] { command(BRIVON_UTIL_BINARY); }, {}},
       {"cat", [&] { run_program({"cat", log.string()}); }, {}},
   };
   std::vector<std::pair<size_t, size_t>> ratios = {{0, 2}, {1, 2}};
   if (const char* baseline = std::getenv("BRIVON_UTIL_BASELINE")) {
      sides.push_back({"baseline", [&, b = std::string(baseline)] { command(b); }, {}});
      ratios.push_back({3, 2});
      ratios.push_back({1, 3});
   }
   for (auto& s : sides) s.run();  // each side has run once before it is timed
   for (auto _ : state) run_rounds(sides, rounds, [&] { where.drop(log); });
   report(state, sides, ratios, g);
}

void BM_make_index_cold_beside_cat(benchmark::State& state) { make_index_cold_beside_cat(state, log_place::disk); }
void BM_make_index_cold_beside_cat_overlay(benchmark::State& state) {
   make_index_cold_beside_cat(state, log_place::overlay);
}
void BM_make_index_cold_beside_cat_tmpfs(benchmark::State& state) {
   make_index_cold_beside_cat(state, log_place::tmpfs);
}
void BM_make_index_cold_beside_cat_xfs(benchmark::State& state) { make_index_cold_beside_cat(state, log_place::xfs); }
void BM_make_index_cold_beside_cat_btrfs(benchmark::State& state) {
   make_index_cold_beside_cat(state, log_place::btrfs);
}

// ---- the journalled commands beside a plain copy of the bytes they copy ----

/// Runs `args` as run_program does and returns the program's peak resident set, in KiB (0 where
/// /usr/bin/time is missing), and adds to `cpu_seconds` the user and system time it took. A
/// child of this process would report at least this process's own peak, which it keeps across
/// its exec: the program is started by /usr/bin/time, whose small process forks it (its own
/// time, a few milliseconds, is counted with the program's: wait4 tells a child's time with
/// that of the children it waited for).
long run_program_rss(const std::vector<std::string>& program, std::vector<double>* cpu_seconds = nullptr) {
   static const bool timed = ::access("/usr/bin/time", X_OK) == 0;
   const fs::path peak = fs::temp_directory_path() / ("bench-peak-" + std::to_string(::getpid()));
   std::vector<std::string> args = program;
   if (timed) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak.string()});
   const pid_t pid = spawn_quietly(args);
   int status = 0;
   struct rusage usage {};
   if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      std::fprintf(stderr, "failed (status %d): %s\n", status, line.c_str());
      std::abort();
   }
   if (cpu_seconds)
      cpu_seconds->push_back(double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
   if (!timed) return 0;
   long kib = 0;
   if (FILE* f = std::fopen(peak.c_str(), "r")) {
      if (std::fscanf(f, "%ld", &kib) != 1) kib = 0;
      std::fclose(f);
   }
   return kib;
}

void fsync_path(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0 || ::fsync(fd) != 0) std::abort();
   ::close(fd);
}

/// Writes the first `n` bytes of `from` to a new file `to` through a plain read and write loop,
/// synced: what a command that copies those bytes cannot do with less.
void plain_copy(const fs::path& from, const fs::path& to, uint64_t n) {
   const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
   const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (in < 0 || out < 0) std::abort();
   std::vector<char> buf(4 << 20);
   for (uint64_t done = 0; done < n;) {
      const ssize_t r = ::read(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n - done)));
      if (r <= 0 || ::write(out, buf.data(), static_cast<size_t>(r)) != r) std::abort();
      done += static_cast<uint64_t>(r);
   }
   if (::fsync(out) != 0) std::abort();
   ::close(in);
   ::close(out);
   fs::remove(to);
}

// ---- make-index of this build beside other builds ----

/// The builds named by BRIVON_BASELINE_BUILDS, "name=path" separated by colons (say
/// "18f9bff=/work/a/brivon-util:9818558=/work/b/brivon-util:e3cbe58=/work/c/brivon-util").
std::vector<std::pair<std::string, std::string>> other_builds() {
   std::vector<std::pair<std::string, std::string>> out;
   const char* env = std::getenv("BRIVON_BASELINE_BUILDS");
   if (env == nullptr) return out;
   std::string all = env;
   for (size_t at = 0; at <= all.size();) {
      const size_t end = std::min(all.find(':', at), all.size());
      const std::string item = all.substr(at, end - at);
      const size_t eq = item.find('=');
      if (eq != std::string::npos && eq > 0 && eq + 1 < item.size()) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      at = end + 1;
   }
   return out;
}

/// A build of the program timed beside others: its CPU (user and system) of each run, and the
/// highest peak resident set of its runs.
struct timed_build {
   std::string name;
   std::string binary;
   std::vector<double> cpu;
   long rss = 0;
};

/// This build ("command") first, then the builds `named`.
std::vector<timed_build> this_and_named_builds(const std::vector<std::pair<std::string, std::string>>& named) {
   std::vector<timed_build> builds = {{"command", BRIVON_UTIL_BINARY, {}, 0}};
   for (const auto& [name, binary] : named) builds.push_back({name, binary, {}, 0});
   return builds;
}

/// The builds that BRIVON_BASELINE_BUILDS names; none skips `state` saying so.
std::vector<std::pair<std::string, std::string>> other_builds_or_skip(benchmark::State& state) {
   auto named = other_builds();
   if (named.empty())
      state.SkipWithError("BRIVON_BASELINE_BUILDS names no build to time beside (name=path, separated by colons)");
   return named;
}

/// `words` run by build `b`'s binary.
std::vector<std::string> command_of(const timed_build& b, const std::vector<std::string>& words) {
   std::vector<std::string> args = words;
   args.insert(args.begin(), b.binary);
   return args;
}

/// A side for each build, running `words` by its binary and keeping its CPU time and peak memory.
void add_build_sides(std::vector<side>& sides, std::vector<timed_build>& builds, const std::vector<std::string>& words) {
   for (auto& b : builds)
      sides.push_back({b.name.c_str(), [&b, &words] { b.rss = std::max(b.rss, run_program_rss(command_of(b, words), &b.cpu)); }, {}});
}

/// This build's side (the first) beside each other build's (the sides that follow it).
std::vector<std::pair<size_t, size_t>> this_beside_each_build(const std::vector<timed_build>& builds) {
   std::vector<std::pair<size_t, size_t>> ratios;
   for (size_t i = 1; i < builds.size(); ++i) ratios.push_back({0, i});
   return ratios;
}

/// Each build's median CPU and peak resident set, and this build's CPU over each other's
/// (`cpu command/<build>`, the median of the rounds' ratios).
void report_builds(benchmark::State& state, const std::vector<timed_build>& builds) {
   for (const auto& b : builds) {
      state.counters[b.name + "_cpu_ms"] = bench_rounds::median(b.cpu) * 1000;
      state.counters[b.name + "_rss_kib"] = double(b.rss);
   }
   for (size_t i = 1; i < builds.size(); ++i)
      state.counters["cpu command/" + builds[i].name] = median_ratio(builds[0].cpu, builds[i].cpu);
}

/// `brivon-util block-log make-index` of this build beside the same command of the builds that
/// BRIVON_BASELINE_BUILDS names and beside `cat`, all run as programs on one log in alternating
/// rounds, each the same way (arguments: the entry size in bytes; where the log lies: 0 the
/// temporary folder's disk, 1 tmpfs, 2 XFS, 3 btrfs, 4 ext4, each but the first made for the
/// row, the last three on a loop device, root only; 1 for a cold log, dropped from the page
/// cache before every run of every side, 0 for a cached one). A row says why it times nothing
/// where no build is named or the file system cannot be mounted.
/// Each side's figures: its median wall time (`<side>_ms`), CPU (user and system, `<side>_cpu_ms`)
/// and highest peak resident set (`<side>_rss_kib`); for each other build `command/<build>` and
/// `cpu command/<build>` (medians of the rounds' ratios) and `rss command-<build>_kib`;
/// `command/fastest`, the median of each round's ratio to the fastest other build of that
/// round. A side `walk` runs this build's library walk in the benchmark's process, the same way
/// before it, to tell what it asked of the system: `waits`, the median number of its reads
/// that had to wait for the disk (a read without waiting refused for pages not in memory), and
/// `readahead_calls`, the pieces it asked ahead.
/// Goals: command/<build> at most 1 beside the faster of 18f9bff and 9818558 and beside
/// e3cbe58 (command/fastest at most 1 with those three named), for every entry size, cached and
/// cold, on each file system, with `waits` a handful at most, and the peak resident set within
/// 1 MiB of the one reached (10.4–10.8 MiB). The log is 256 MiB (or BRIVON_BENCH_BLOCKLOG_MB);
/// BLOCKLOG_BUILDS_ROUNDS sets the rounds (default 7).
void BM_make_index_beside_builds(benchmark::State& state) {
   const auto named = other_builds_or_skip(state);
   if (named.empty()) return;
   const auto entry = static_cast<uint32_t>(state.range(0));
   const log_place place =
       std::array{log_place::disk, log_place::tmpfs, log_place::xfs, log_place::btrfs, log_place::ext4}.at(
           static_cast<size_t>(state.range(1)));
   const bool cold = state.range(2) != 0;
   generated_log g = log_of_entries(entry, log_mib(256));
   const placed_log where(g, place);
   if (!where.ready()) {
      state.SkipWithError("the log could not be mounted there (this needs root; XFS, btrfs and ext4 need losetup and their mkfs)");
      return;
   }
   const fs::path log = where.dir() / "blocks.log";
   const int rounds = bench_rounds::from_env("BLOCKLOG_BUILDS_ROUNDS", 7);
   std::vector<timed_build> builds = this_and_named_builds(named);
   std::vector<side> sides;
   for (auto& b : builds)
      sides.push_back({b.name.c_str(),
                       [&] {
                          const long kib = run_program_rss({b.binary, "block-log", "make-index", "--blocks-dir",
                                                            where.dir().string(), "-o",
                                                            (where.dir() / (b.name + ".index")).string()},
                                                           &b.cpu);
                          b.rss = std::max(b.rss, kib);
                       },
                       {}});
   std::vector<double> cat_cpu;
   sides.push_back({"cat", [&] { run_program_rss({"cat", log.string()}, &cat_cpu); }, {}});
   std::vector<double> waits, readahead_calls;
   sides.push_back({"walk",
                    [&] {
                       index_read_counts told;
                       index_read_options opts;
                       opts.counts_out = &told;
                       block_log_data(log).construct_index(where.dir() / "walk.index", opts);
                       waits.push_back(double(told.waits));
                       readahead_calls.push_back(double(told.readahead_calls));
                    },
                    {}});
   auto before_each = [&] {
      if (cold) where.drop(log);
   };
   for (auto& s : sides) {
      before_each();
      s.run();
   }
   for (auto& b : builds) b.cpu.clear();
   cat_cpu.clear();
   waits.clear();
   readahead_calls.clear();
   for (auto _ : state) run_rounds(sides, rounds, before_each);
   std::vector<std::pair<size_t, size_t>> ratios = this_beside_each_build(builds);
   ratios.push_back({0, builds.size()});  // cat
   report(state, sides, ratios, g);
   {
      std::vector<double> r;
      for (size_t k = 0; k < sides[0].seconds.size(); ++k) {
         double fastest = 0;
         for (size_t i = 1; i < builds.size(); ++i)
            if (k < sides[i].seconds.size() && (fastest == 0 || sides[i].seconds[k] < fastest)) fastest = sides[i].seconds[k];
         if (fastest > 0) r.push_back(sides[0].seconds[k] / fastest);
      }
      state.counters["command/fastest"] = bench_rounds::median(r);
   }
   report_builds(state, builds);
   state.counters["cat_cpu_ms"] = bench_rounds::median(cat_cpu) * 1000;
   state.counters["waits"] = bench_rounds::median(waits);
   state.counters["readahead_calls"] = bench_rounds::median(readahead_calls);
   for (size_t i = 1; i < builds.size(); ++i) {
      state.counters["rss command-" + builds[i].name + "_kib"] = double(builds[0].rss - builds[i].rss);
   }
   static const char* const places[] = {"disk", "tmpfs", "xfs", "btrfs", "ext4"};
   state.SetLabel(std::string(places[state.range(1)]) + (cold ? ", cold" : ", cached"));
}

/// Every entry size, cached and cold, on each file system.
void beside_builds_rows(benchmark::internal::Benchmark* b) {
   for (const int place : {4, 2, 3, 1, 0})
      for (int cold = 0; cold < 2; ++cold)
         for (const int64_t size : {int64_t{536}, int64_t{3000}, int64_t{8800}, int64_t{64 * 1024}, int64_t{500'000}})
            if (place != 1 || cold == 0) b->Args({size, place, cold});  // tmpfs is never cold
   b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

/// `brivon-util block-log print-log` of this build beside the same command of the builds that
/// BRIVON_BASELINE_BUILDS names, all run as programs on one cached log with its index, in
/// alternating rounds (arguments: the entry size in bytes; 0 to print the whole log, 1 a range
/// of 310 blocks from its middle; 1 for --no-pretty-print). The JSON goes to /dev/null: the
/// figures are the command's own work, reading, decoding and writing the text, not a reader's.
/// The log is 64 MiB (or BRIVON_BENCH_BLOCKLOG_MB); BLOCKLOG_PRINT_ROUNDS sets the rounds
/// (default 9). Figures: each side's median wall time (`<side>_ms`), CPU (user and system,
/// `<side>_cpu_ms`) and highest peak resident set (`<side>_rss_kib`); for each other build
/// `command/<build>` and `cpu command/<build>`, the medians of the rounds' ratios; for a whole
/// log, a side `basenc` (`basenc --base16` of the log, the hex text of every byte it holds) and
/// `cpu <side>/basenc` for each build. Goals: both at most 1 beside 60a5500 and e9a9b7a (the
/// builds before each block's memory was kept for the next) for every entry size, whole log and
/// range: a block's buffers given back to the kernel and taken again show as system time; and
/// both at most 1 beside c3e9e5e (the build before jx::to_hex's cost moved with its place in the
/// code) with `cpu command/basenc` at most 5.5, on entries of 536 B, 3 KB, 8.2 KB, 8.8 KB and
/// 64 KiB: hex costs a few instructions a byte.
void BM_print_log_beside_builds(benchmark::State& state) {
   const auto named = other_builds_or_skip(state);
   if (named.empty()) return;
   const auto entry = static_cast<uint32_t>(state.range(0));
   const bool range = state.range(1) != 0;
   const bool compact = state.range(2) != 0;
   generated_log g = log_of_entries(entry, log_mib(64));
   block_log::construct_index(g.dir / "blocks.log", g.dir / "blocks.index");
   std::vector<std::string> words = {"block-log", "--blocks-dir", g.dir.string(), "print-log", "--print-from=block_log"};
   if (range) {
      // From the middle; a small log's (BRIVON_BENCH_BLOCKLOG_MB) from its first block.
      const uint32_t first = g.blocks / 2 > 155 ? g.blocks / 2 - 155 : 1;
      words.insert(words.end(), {"--first", std::to_string(first), "--last", std::to_string(first + 309)});
   }
   if (compact) words.push_back("--no-pretty-print");
   std::vector<timed_build> builds = this_and_named_builds(named);
   std::vector<side> sides;
   add_build_sides(sides, builds, words);
   // The whole log's hex text, the floor of a print of every block: `basenc --base16` of it.
   std::vector<double> basenc_cpu;
   const bool with_basenc = !range && ::access("/usr/bin/basenc", X_OK) == 0;
   if (with_basenc)
      sides.push_back({"basenc",
                       [&] { run_program_rss({"/usr/bin/basenc", "--base16", (g.dir / "blocks.log").string()}, &basenc_cpu); },
                       {}});
   for (auto& s : sides) s.run();  // the log is cached, and each side has run once before it is timed
   for (auto& b : builds) b.cpu.clear();
   basenc_cpu.clear();
   for (auto _ : state) run_rounds(sides, bench_rounds::from_env("BLOCKLOG_PRINT_ROUNDS", 9), [] {});
   report(state, sides, this_beside_each_build(builds), g);
   report_builds(state, builds);
   if (with_basenc) {
      state.counters["basenc_cpu_ms"] = bench_rounds::median(basenc_cpu) * 1000;
      for (const auto& b : builds) state.counters["cpu " + b.name + "/basenc"] = median_ratio(b.cpu, basenc_cpu);
   }
   state.SetLabel(std::string(range ? "310 blocks" : "whole log") + (compact ? ", compact" : ", pretty"));
}

void print_log_rows(benchmark::internal::Benchmark* b) {
   for (const int64_t size : {int64_t{536}, int64_t{3000}, int64_t{8200}, int64_t{8800}, int64_t{64 * 1024}})
      for (const int64_t range : {0, 1})
         for (const int64_t compact : {0, 1}) b->Args({size, range, compact});
   b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

/// The system calls a run of `args` makes, threads and all, as `strace -f -c` counts them; 0 where
/// strace is missing or cannot trace here. Untimed: tracing slows every call.
double system_calls_of(const std::vector<std::string>& args) {
   static const bool traced = ::access("/usr/bin/strace", X_OK) == 0;
   if (!traced) return 0;
   const fs::path summary = fs::temp_directory_path() / ("bench-strace-" + std::to_string(::getpid()));
   std::vector<std::string> line = {"/usr/bin/strace", "-f", "-c", "-o", summary.string()};
   line.insert(line.end(), args.begin(), args.end());
   if (!program_succeeds(line)) return 0;
   double calls = 0;
   std::ifstream in(summary);
   for (std::string l; std::getline(in, l);) {
      // "100.00    0.001234           4       262        3 total": the fourth column.
      if (l.size() < 5 || l.compare(l.size() - 5, 5, "total") != 0) continue;
      std::istringstream words(l);
      std::string percent, seconds, per_call, count;
      if (words >> percent >> seconds >> per_call >> count) calls = std::strtod(count.c_str(), nullptr);
   }
   std::error_code ec;
   fs::remove(summary, ec);
   return calls;
}

/// print-log --first 1 --last 10 of a damaged log of this build beside the builds that
/// BRIVON_BASELINE_BUILDS names, run as programs in alternating rounds, wall clock and CPU
/// (arguments: the entry size in bytes; the damage: 0 a page of zeros below a whole end, inside
/// the end proof's reach, as a power cut that lost an earlier unsynced append leaves it, the index
/// kept; 1 an end cut inside its last entry, as a crash while the node appended leaves it, and no
/// index; 1 for a cold log, dropped from the page cache before every run of every side). The log
/// is 128 MiB (or BRIVON_BENCH_BLOCKLOG_MB); BLOCKLOG_DAMAGED_ROUNDS sets the rounds (default 7).
/// Figures: as BM_print_log_beside_builds gives them (`<side>_ms`, `<side>_cpu_ms`,
/// `command/<build>`, `cpu command/<build>`), and `<side>_calls`, the system calls of one run
/// (strace -f -c, untimed). Goals: command/<build> and cpu command/<build> at most 1 beside
/// c3e9e5e (the build before the end's proof read the entries below a whole end): the damage is
/// named at the cost of the range and the proof's bounded reach, not of a walk of the whole log;
/// without an index the walk of the starts reads each entry once.
void BM_print_log_damaged_beside_builds(benchmark::State& state) {
   const auto named = other_builds_or_skip(state);
   if (named.empty()) return;
   const auto entry = static_cast<uint32_t>(state.range(0));
   const bool cut_end = state.range(1) != 0;
   const bool cold = state.range(2) != 0;
   generated_log g = log_of_entries(entry, log_mib(128));
   const fs::path log = g.dir / "blocks.log";
   const fs::path index = g.dir / "blocks.index";
   block_log::construct_index(log, index);
   std::vector<uint64_t> starts(g.blocks);
   {
      std::ifstream in(index, std::ios::binary);
      for (auto& s : starts) {
         unsigned char b[8] = {};
         in.read(reinterpret_cast<char*>(b), sizeof b);
         for (int k = 7; k >= 0; --k) s = (s << 8) | b[k];
      }
      if (!in) std::abort();
   }
   if (cut_end) {
      // The last entry cut in half, and no index.
      fs::resize_file(log, starts.back() + (g.bytes - starts.back()) / 2);
      fs::remove(index);
   } else {
      // The page of the highest entry's start whose page lies below the last entry's, zeroed.
      size_t k = g.blocks - 2;
      while (k > 0 && starts[k] / 4096 * 4096 + 4096 > starts.back()) --k;
      const std::vector<char> zeros(4096, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::pwrite(fd, zeros.data(), zeros.size(), off_t(starts[k] / 4096 * 4096)) != 4096 || ::fsync(fd) != 0)
         std::abort();
      ::close(fd);
   }
   const std::vector<std::string> words = {"block-log", "--blocks-dir", g.dir.string(), "print-log",
                                           "--print-from=block_log", "--first", "1", "--last", "10"};
   std::vector<timed_build> builds = this_and_named_builds(named);
   std::vector<side> sides;
   add_build_sides(sides, builds, words);
   const auto before_each = [&] {
      if (!cold) return;
      generated_log::drop_from_cache(log);
      if (!cut_end) generated_log::drop_from_cache(index);
   };
   for (auto& s : sides) {
      before_each();
      s.run();
   }
   for (auto& b : builds) b.cpu.clear();
   for (auto _ : state) run_rounds(sides, bench_rounds::from_env("BLOCKLOG_DAMAGED_ROUNDS", 7), before_each);
   report(state, sides, this_beside_each_build(builds), g);
   report_builds(state, builds);
   for (const auto& b : builds) state.counters[b.name + "_calls"] = system_calls_of(command_of(b, words));
   state.SetLabel(std::string(cut_end ? "cut end, no index" : "zeroed page below a whole end, index") +
                  (cold ? ", cold" : ", cached") + ", --first 1 --last 10");
}

/// What one run of `args` read of `file`, traced by strace (untimed): its read calls, the MiB
/// they gave, and those that gave 1 MiB or more (a search below damage reads its reach in such
/// pieces), preadv2 among them (the reads of what is cached). Zeros where strace is not there. The
/// run may fail: a damaged log is refused.
struct reads_of_file {
   double calls = 0;
   double mib = 0;
   double large = 0;
};
reads_of_file reads_of(const std::vector<std::string>& args, const fs::path& file) {
   reads_of_file r;
   static const bool traced = ::access("/usr/bin/strace", X_OK) == 0;
   if (!traced) return r;
   const fs::path trace = fs::temp_directory_path() / ("bench-reads-" + std::to_string(::getpid()));
   std::vector<std::string> line = {"/usr/bin/strace", "-f", "-qq", "-e",
                                    "trace=read,pread64,readv,preadv,preadv2", "-P", fs::canonical(file).string(),
                                    "-o", trace.string()};
   line.insert(line.end(), args.begin(), args.end());
   const pid_t pid = spawn_quietly(line);
   int status = 0;
   if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
   std::ifstream in(trace);
   for (std::string l; std::getline(in, l);) {
      // "1234  pread64(3, "..."..., 1048576, 4096) = 1048576": what the call gave, after " = ".
      const size_t eq = l.rfind(" = ");
      if (eq == std::string::npos) continue;
      const double got = std::strtod(l.c_str() + eq + 3, nullptr);
      if (got < 0) continue;
      ++r.calls;
      r.mib += got / double(1 << 20);
      if (got >= double(1 << 20)) ++r.large;
   }
   std::error_code ec;
   fs::remove(trace, ec);
   return r;
}

/// The CPU (user and system, in ms) one run of `args` took, whether it succeeded or failed (a
/// damaged log is refused).
double cpu_ms_of(const std::vector<std::string>& args) {
   const pid_t pid = spawn_quietly(args);
   int status = 0;
   struct rusage usage {};
   if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) std::abort();
   return 1000 * (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
}

/// What a damaged log costs to read, this build beside the builds BRIVON_BASELINE_BUILDS names,
/// each run once as a program traced and once untimed for its CPU (arguments: the damage, 0 one
/// bit of the action root in the header of the entry before the last, in a log of 500 KB entries,
/// read by smoke-test; 1 a page of zeros at most over the start of the entry before the last of a
/// pruned log of 3 KB entries that keeps all but its first thousand blocks, with its index, read
/// by print-log of ten kept blocks in its middle; 2 the same pruned log whole but for its last
/// append, cut by a crash with the count that ended it; 3 vacuum of a whole pruned log of 8 MB
/// entries that keeps all but its first four, copied afresh for each run; and the log's MiB, or
/// BRIVON_BENCH_BLOCKLOG_MB). Figures for each side: `<side>_reads`, `<side>_read_mib` and
/// `<side>_large_reads`, what its run read of the log (see reads_of), and `<side>_cpu_ms`, the
/// CPU (user and system) of the other run. Goals: damage 0, command_large_reads about 64, the one
/// search below the damage through its 64 MiB reach (76ae7b4 made one; b481e64 made it twice);
/// damage 1, command_read_mib and command_reads the same at 200 and at 2048 MiB: the range costs
/// its range and the end's proof, its count proved by the log's count and the index's slots, not
/// by a walk of every kept entry; damage 3, command_read_mib the kept entries and one proof of the
/// end (17 entries), which 625d78e2 read three times: each kept entry read once, the copy writing
/// the bytes its proof reads (at 256 MiB: 382 MiB and 526 ms of CPU, beside 76de83f1, which
/// copied without proving, 400 MiB and 280 ms, and 57936715, which read each kept entry to prove
/// it and again to copy it, 667 MiB and 544 ms; the CPU beyond 76de83f1's is the proof's digest of
/// each kept block's transactions). Damage 2 shows what a torn pruned end's
/// range costs: its count went with the cut, and only the walk of the kept chain proves the count
/// its mend writes.
void BM_damaged_reads_beside_builds(benchmark::State& state) {
   const int damage = static_cast<int>(state.range(0));
   const bool pruned = damage != 0;
   const uint32_t payload = damage == 0 ? 500 * 1000 : damage == 3 ? 8 * 1000 * 1000 : 3000;
   generated_log g = log_of_entries(payload, log_mib(static_cast<uint64_t>(state.range(1))));
   const fs::path log = g.dir / "blocks.log";
   block_log::construct_index(log, g.dir / "blocks.index");
   const uint32_t keep = damage == 3 ? g.blocks - 4 : g.blocks > 2000 ? g.blocks - 1000 : g.blocks / 2;
   if (pruned) {
      block_log l(g.dir, prune_blocklog_config{keep, 4096, std::nullopt});
   }
   std::vector<uint64_t> starts(g.blocks);
   {
      std::ifstream in(g.dir / "blocks.index", std::ios::binary);
      for (auto& s : starts) {
         unsigned char b[8] = {};
         in.read(reinterpret_cast<char*>(b), sizeof b);
         for (int k = 7; k >= 0; --k) s = (s << 8) | b[k];
      }
      if (!in) std::abort();
   }
   const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) std::abort();
   if (damage == 1) {
      // A page at most, up to the last entry's start: the end stays whole.
      const std::vector<char> zeros(std::min<uint64_t>(4096, starts[g.blocks - 1] - starts[g.blocks - 2]), 0);
      if (::pwrite(fd, zeros.data(), zeros.size(), off_t(starts[g.blocks - 2])) != ssize_t(zeros.size())) std::abort();
   } else if (damage == 2) {
      // The last append cut halfway, the count after it gone with it.
      const uint64_t last_end = fs::file_size(log) - 4;
      if (::ftruncate(fd, off_t(starts[g.blocks - 1] + (last_end - starts[g.blocks - 1]) / 2)) != 0) std::abort();
   } else if (damage == 0) {
      char c = 0;
      const off_t at = off_t(starts[g.blocks - 2] + 90);
      if (::pread(fd, &c, 1, at) != 1) std::abort();
      c = static_cast<char>(c ^ 0x10);
      if (::pwrite(fd, &c, 1, at) != 1) std::abort();
   }
   if (::fsync(fd) != 0) std::abort();
   ::close(fd);
   // A vacuum turns the log into a plain one: each run gets the pruned log afresh, holes and all.
   const fs::path pristine = g.dir.string() + "-pruned";
   if (damage == 3) {
      fs::create_directories(pristine);
      for (const char* name : {"blocks.log", "blocks.index"})
         if (std::system(("cp --sparse=always '" + (g.dir / name).string() + "' '" + (pristine / name).string() + "'")
                             .c_str()) != 0)
            std::abort();
   }
   const auto afresh = [&] {
      if (damage != 3) return;
      for (const char* name : {"blocks.log", "blocks.index"})
         if (std::system(("cp --sparse=always '" + (pristine / name).string() + "' '" + (g.dir / name).string() + "'")
                             .c_str()) != 0)
            std::abort();
   };
   const uint32_t first = g.blocks - keep + 1 + keep / 2;
   const std::vector<std::string> words =
       damage == 0   ? std::vector<std::string>{"block-log", "--blocks-dir", g.dir.string(), "smoke-test"}
       : damage == 3 ? std::vector<std::string>{"block-log", "--blocks-dir", g.dir.string(), "vacuum"}
                     : std::vector<std::string>{"block-log", "--blocks-dir", g.dir.string(), "print-log",
                                                "--print-from=block_log", "--first", std::to_string(first), "--last",
                                                std::to_string(first + 9)};
   std::vector<timed_build> builds = this_and_named_builds(other_builds());
   for (auto _ : state) {
      for (auto& b : builds) {
         afresh();
         const reads_of_file r = reads_of(command_of(b, words), log);
         state.counters[b.name + "_reads"] = r.calls;
         state.counters[b.name + "_read_mib"] = r.mib;
         state.counters[b.name + "_large_reads"] = r.large;
         afresh();
         state.counters[b.name + "_cpu_ms"] = cpu_ms_of(command_of(b, words));
      }
   }
   if (damage == 3) fs::remove_all(pristine);
   state.counters["log_mib"] = double(g.bytes >> 20);
   state.SetLabel(damage == 0   ? "one bit of the header before the last, smoke-test"
                  : damage == 1 ? "pruned, zeroed page below a whole end, print-log of ten kept blocks"
                  : damage == 2 ? "pruned, last append cut with its count, print-log of ten kept blocks"
                                : "pruned, whole, 8 MB entries, vacuum");
}

/// One run of `args` under /usr/bin/time, which may fail (a damaged log is refused): its peak
/// resident set in MiB (0 where /usr/bin/time is missing) and its wall time in seconds.
struct peak_and_time {
   double peak_mib = 0;
   double seconds = 0;
};
peak_and_time peak_of_run(const std::vector<std::string>& args) {
   static const bool timed = ::access("/usr/bin/time", X_OK) == 0;
   const fs::path peak = fs::temp_directory_path() / ("bench-peak-" + std::to_string(::getpid()));
   std::vector<std::string> line = args;
   if (timed) line.insert(line.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak.string()});
   const auto t0 = std::chrono::steady_clock::now();
   const pid_t pid = spawn_quietly(line);
   int status = 0;
   if (pid < 0 || ::waitpid(pid, &status, 0) != pid) std::abort();
   peak_and_time r;
   r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   if (!timed) return r;
   // Where the program failed, /usr/bin/time writes a line that says so before the figure.
   if (std::ifstream in(peak); in)
      for (std::string l; std::getline(in, l);)
         if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) r.peak_mib = std::stod(l) / 1024;
   std::error_code ec;
   fs::remove(peak, ec);
   return r;
}

/// What reading a damaged log costs beside reading the same log whole, in one run, each command
/// run as a program by this build and the builds BRIVON_BASELINE_BUILDS names (argument: the
/// log's MiB, of entries of 536 bytes). The shapes, each made in place in the same log and undone
/// after: "whole"; "start", one bit of the last entry's 8-byte start cleared, the highest whose
/// start then has a block number that can follow the first block (the proof reads from there);
/// "torn", the last page of the file zeroed, as a torn last append leaves it. The commands:
/// print-log of blocks 1..10 and make-index to a file of its own. Each is run once under
/// /usr/bin/time, timed by the wall clock, and once traced by strace for what it read of the log
/// (reads_of). Figures `<build>_<shape>_<command>_peak_mib`, `_read_mib` and `_s`. Goal: on the
/// damaged shapes each peak within twice the whole log's and the same at 200 and at 2048 MiB, and
/// what is read bounded by the damage, not by the log.
void BM_damaged_memory_beside_whole(benchmark::State& state) {
   generated_log g = log_of_entries(536, log_mib(static_cast<uint64_t>(state.range(0))));
   const fs::path log = g.dir / "blocks.log";
   block_log::construct_index(log, g.dir / "blocks.index");
   const uint64_t size = fs::file_size(log);
   const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) std::abort();
   const auto read_at = [&](uint64_t at, void* into, size_t n) {
      if (::pread(fd, into, n, off_t(at)) != ssize_t(n)) std::abort();
   };
   const auto write_at = [&](uint64_t at, const void* from, size_t n) {
      if (::pwrite(fd, from, n, off_t(at)) != ssize_t(n) || ::fsync(fd) != 0) std::abort();
   };
   uint64_t last_start = 0;
   read_at(size - 8, &last_start, 8);
   // The entries begin after the preamble: the first block's start, at the index's first slot.
   uint64_t begin = 0;
   {
      std::ifstream in(g.dir / "blocks.index", std::ios::binary);
      in.read(reinterpret_cast<char*>(&begin), 8);
   }
   // The highest bit of the start whose clearing names a start with a block number that fits.
   uint64_t named = last_start & ~(uint64_t(1) << (63 - std::countl_zero(last_start)));
   for (int bit = 63 - std::countl_zero(last_start); bit >= 12; --bit) {
      const uint64_t s = last_start & ~(uint64_t(1) << bit);
      if (s == last_start || s <= begin) continue;
      unsigned char b[4];
      read_at(s + 14, b, 4);
      const uint32_t num = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])) + 1;
      if (num > 1 && uint64_t(num - 1) <= (s - begin) / 26) {
         named = s;
         break;
      }
   }
   const uint64_t page_at = (size - 1) / 4096 * 4096;
   std::vector<char> saved(size - page_at);
   read_at(page_at, saved.data(), saved.size());
   const struct {
      const char* name;
      std::function<void()> make, undo;
   } shapes[] = {
       {"whole", [] {}, [] {}},
       {"start", [&] { write_at(size - 8, &named, 8); }, [&] { write_at(size - 8, &last_start, 8); }},
       {"torn",
        [&] {
           const std::vector<char> zeros(saved.size(), 0);
           write_at(page_at, zeros.data(), zeros.size());
        },
        [&] { write_at(page_at, saved.data(), saved.size()); }},
   };
   const fs::path made_index = g.dir / "made.index";
   const struct {
      const char* name;
      std::vector<std::string> words;
   } commands[] = {
       {"print_log",
        {"block-log", "--blocks-dir", g.dir.string(), "print-log", "--print-from=block_log", "--first", "1", "--last",
         "10"}},
       {"make_index", {"block-log", "--blocks-dir", g.dir.string(), "make-index", "-o", made_index.string()}},
   };
   std::vector<timed_build> builds = this_and_named_builds(other_builds());
   for (auto _ : state) {
      for (const auto& shape : shapes) {
         shape.make();
         for (const auto& b : builds)
            for (const auto& c : commands) {
               const std::string name = b.name + "_" + shape.name + "_" + c.name;
               const peak_and_time t = peak_of_run(command_of(b, c.words));
               state.counters[name + "_peak_mib"] = t.peak_mib;
               state.counters[name + "_s"] = t.seconds;
               state.counters[name + "_read_mib"] = reads_of(command_of(b, c.words), log).mib;
               std::error_code ec;
               fs::remove(made_index, ec);
            }
         shape.undo();
      }
   }
   ::close(fd);
   state.counters["log_mib"] = double(g.bytes >> 20);
   state.counters["named_below_mib"] = double((last_start - named) >> 20);
}

void damaged_reads_rows(benchmark::internal::Benchmark* b) {
   b->Args({0, 128})->Args({1, 200})->Args({1, 2048})->Args({2, 200})->Args({2, 2048})->Args({3, 256});
   b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void print_log_damaged_rows(benchmark::internal::Benchmark* b) {
   for (const int64_t size : {int64_t{536}, int64_t{8800}, int64_t{64 * 1024}})
      for (const int64_t cut_end : {0, 1})
         for (const int64_t cold : {0, 1})
            if (!cut_end || !cold) b->Args({size, cut_end, cold});  // a walk of every start is timed cached
   b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

/// The command of a journalled row, the step a stopped run of it is killed at, and the share of
/// the log it copies.
struct journalled_row {
   const char* name;
   bool in_place;   ///< it changes the blocks directory itself (a fresh copy before each run)
   bool from_parts; ///< it reads the two halves of the log (merge)
   const char* stop_step;
   double copied;   ///< the share of the log's bytes it copies
};

const journalled_row journalled_rows[] = {
    {"trim_end_1pct", true, false, "file truncated", 0},
    {"trim_end_50pct", true, false, "file truncated", 0},
    {"trim_front_50pct", true, false, "file moved", 0.5},
    {"split_halves", false, false, "file moved", 1},
    {"extract_half", false, false, "file moved", 0.5},
    {"merge_halves", false, true, "file moved", 1},
};

std::vector<std::string> journalled_args(const std::string& util, int row, const fs::path& dir, const fs::path& out,
                                         uint32_t blocks) {
   const std::string d = dir.string();
   switch (row) {
      case 0: return {util, "block-log", "--blocks-dir", d, "trim-blocklog", "--first", "0", "--last", std::to_string(blocks - blocks / 100)};
      case 1: return {util, "block-log", "--blocks-dir", d, "trim-blocklog", "--first", "0", "--last", std::to_string(blocks / 2)};
      case 2: return {util, "block-log", "--blocks-dir", d, "trim-blocklog", "--first", std::to_string(blocks / 2), "--last", "4294967295"};
      case 3: return {util, "block-log", "--blocks-dir", d, "split-blocks", "--output-dir", out.string(), "--stride", std::to_string(blocks / 2)};
      case 4: return {util, "block-log", "--blocks-dir", d, "extract-blocks", "--output-dir", out.string(), "--first", "1", "--last", std::to_string(blocks / 2)};
      default: return {util, "block-log", "--blocks-dir", d, "merge-blocks", "--output-dir", out.string()};
   }
}

std::string stop_at_step;
int stop_at_seen = 0;
void kill_at_first_step(const char* step) {
   if (stop_at_step == step && ++stop_at_seen == 1) ::raise(SIGKILL);
}

/// The row's command run by the library, as the program runs it.
void journalled_call(int row, const fs::path& dir, const fs::path& out, uint32_t blocks) {
   switch (row) {
      case 0: block_log::trim_blocklog_end(dir, blocks - blocks / 100); break;
      case 1: block_log::trim_blocklog_end(dir, blocks / 2); break;
      case 2: block_log::trim_blocklog_front(dir, dir / "old", blocks / 2); break;
      case 3: block_log::split_blocklog(dir, out, blocks / 2); break;
      case 4: block_log::extract_block_range(dir, out, 1, blocks / 2); break;
      default: block_log::merge_blocklogs(dir, out);
   }
}

/// Runs the row's command in a child killed at its first `stop_step`: what a kill there leaves.
void stop_a_run(int row, const fs::path& dir, const fs::path& out, uint32_t blocks, const char* stop_step) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      stop_at_step = stop_step;
      set_rewrite_step_hook(&kill_at_first_step);
      try {
         journalled_call(row, dir, out, blocks);
      } catch (...) {
      }
      ::_exit(0);
   }
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) std::abort();
}

/// What XXH3-128 of `bytes` bytes costs from memory, in seconds: the digest of a buffer larger
/// than the caches, timed by this thread's CPU clock and scaled.
double digest_seconds_at_memory_speed(uint64_t bytes) {
   std::vector<char> buf(size_t(256) << 20);
   for (size_t i = 0; i < buf.size(); i += 4096) buf[i] = static_cast<char>(i);
   double best = 1e9;
   for (int round = 0; round < 3; ++round) {
      timespec t0{}, t1{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      benchmark::DoNotOptimize(XXH3_128bits(buf.data(), buf.size()));
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      best = std::min(best, double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9);
   }
   return best * double(bytes) / double(buf.size());
}

/// A tmpfs mounted at `dir` for one row (root only), unmounted after it.
class tmpfs_mount {
 public:
   tmpfs_mount(const fs::path& dir, uint64_t bytes) : _dir(dir) {
      fs::create_directories(_dir);
      const std::string options = "size=" + std::to_string((bytes >> 20) + 64) + "m";
      _mounted = ::mount("tmpfs", _dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
   }
   tmpfs_mount(const tmpfs_mount&) = delete;
   tmpfs_mount& operator=(const tmpfs_mount&) = delete;
   ~tmpfs_mount() {
      if (_mounted) ::umount2(_dir.c_str(), MNT_DETACH);
   }
   bool mounted() const { return _mounted; }

 private:
   fs::path _dir;
   bool _mounted = false;
};

void BM_journalled_command_beside_copy(benchmark::State& state) {
   const int row = static_cast<int>(state.range(0));
   const bool cold = state.range(1) != 0;
   const bool rerun = state.range(2) != 0;
   const uint32_t entry = static_cast<uint32_t>(state.range(3));
   const bool on_tmpfs = state.range(4) != 0;
   const journalled_row& r = journalled_rows[row];
   generated_log g = log_of_entries(entry, log_mib(1024));
   const fs::path pristine = g.dir;
   const fs::path parts = g.dir / "parts";
   // The blocks directory a command changes and the output folder, on a tmpfs or beside the log.
   const fs::path written = on_tmpfs ? g.dir / "tmpfs" : g.dir;
   std::optional<tmpfs_mount> tmpfs;
   if (on_tmpfs) {
      tmpfs.emplace(written, g.bytes * 2);
      if (!tmpfs->mounted()) {
         state.SkipWithError("no tmpfs could be mounted (this needs root)");
         return;
      }
   }
   const fs::path work = written / "work";
   const fs::path out = written / "out";
   if (r.from_parts) {
      block_log::extract_block_range(pristine, parts, 1, g.blocks / 2);
      block_log::extract_block_range(pristine, parts, g.blocks / 2 + 1, g.blocks);
   }
   const fs::path source = r.from_parts ? parts : r.in_place ? work : pristine;
   const uint64_t copied = static_cast<uint64_t>(double(g.bytes) * r.copied);
   const int rounds = bench_rounds::from_env("BLOCKLOG_JOURNAL_ROUNDS", cold ? 4 : 6);
   const char* baseline = std::getenv("BRIVON_UTIL_BASELINE");
   std::vector<long> rss, baseline_rss;
   std::vector<double> cpu, baseline_cpu;
   auto prepare = [&] {
      std::error_code ec;
      fs::remove_all(out, ec);
      if (r.in_place) {
         fs::remove_all(work, ec);
         fs::create_directories(work);
         for (const char* f : {"blocks.log", "blocks.index"}) fs::copy_file(pristine / f, work / f);
      }
   };
   // The fresh copy written back first, cached or not: no side pays for writing out another's.
   auto drop = [&] {
      for (const auto& e : fs::recursive_directory_iterator(source)) {
         if (!e.is_regular_file() || e.path().filename() == "blocks.lock") continue;
         if (cold) generated_log::drop_from_cache(e.path());
         else fsync_path(e.path());
      }
   };
   std::vector<side> sides;
   sides.push_back({"command", [&] { rss.push_back(run_program_rss(journalled_args(BRIVON_UTIL_BINARY, row, source, out, g.blocks), &cpu)); }, {}});
   if (baseline && !rerun)
      sides.push_back({"baseline", [&] { baseline_rss.push_back(run_program_rss(journalled_args(baseline, row, source, out, g.blocks), &baseline_cpu)); }, {}});
   sides.push_back({"copy", [&] { plain_copy(pristine / "blocks.log", written / "copy.bytes", copied); }, {}});
   auto before_each = [&] {
      prepare();
      if (rerun) stop_a_run(row, source, out, g.blocks, r.stop_step);
      drop();
   };
   for (auto& s : sides) {
      before_each();
      s.run();
   }
   rss.clear();
   baseline_rss.clear();
   cpu.clear();
   baseline_cpu.clear();
   for (auto _ : state) run_rounds(sides, rounds, before_each);
   std::vector<std::pair<size_t, size_t>> ratios = {{0, sides.size() - 1}};
   if (sides.size() == 3) ratios.push_back({0, 1});
   report(state, sides, ratios, g);
   state.counters["cpu_ms"] = bench_rounds::median(cpu) * 1000;
   if (!baseline_cpu.empty()) {
      std::vector<double> cpu_ratios;
      for (size_t i = 0; i < cpu.size() && i < baseline_cpu.size(); ++i) cpu_ratios.push_back(cpu[i] / baseline_cpu[i]);
      const double base = bench_rounds::median(baseline_cpu);
      const double digest = digest_seconds_at_memory_speed(copied);
      state.counters["baseline_cpu_ms"] = base * 1000;
      state.counters["cpu command/baseline"] = bench_rounds::median(cpu_ratios);
      state.counters["digest_cpu_ms"] = digest * 1000;
      state.counters["cpu_goal"] = base > 0 ? (1.1 * base + digest) / base : 0;
   }
   state.counters["peak_rss_kib"] = rss.empty() ? 0 : double(*std::max_element(rss.begin(), rss.end()));
   if (!baseline_rss.empty())
      state.counters["baseline_peak_rss_kib"] = double(*std::max_element(baseline_rss.begin(), baseline_rss.end()));
   state.SetLabel(std::string(r.name) + (rerun ? " rerun" : " first run") + (cold ? ", cold" : ", cached") +
                  (on_tmpfs ? ", output on tmpfs" : ""));
}

/// Every command, cached and cold, first run and rerun, on entries of 536 B, 8.8 KB and 64 KiB,
/// with the output beside the log and on a tmpfs.
void journalled_command_rows(benchmark::internal::Benchmark* b) {
   for (int row = 0; row < int(std::size(journalled_rows)); ++row)
      for (const int64_t entry : {int64_t{536}, int64_t{8800}, int64_t{64 * 1024}})
         for (int on_tmpfs = 0; on_tmpfs < 2; ++on_tmpfs)
            for (int cold = 0; cold < 2; ++cold)
               for (int rerun = 0; rerun < 2; ++rerun) b->Args({row, cold, rerun, entry, on_tmpfs});
}

BENCHMARK(BM_journalled_command_beside_copy)
    ->Apply(journalled_command_rows)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_cat_log_to_dev_null)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_make_index)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cat_log_to_dev_null_read_back)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_make_index_read_back)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_make_index_beside_cat)
    ->Arg(536)
    ->Arg(3000)
    ->Arg(8800)
    ->Arg(12'000)
    ->Arg(64 * 1024)
    ->Arg(500'000)
    ->Arg(1'500'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_end_proof_beside_baseline)
    ->Arg(536)
    ->Arg(8800)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_pruned_range_beside_plain)
    ->Args({536, 0})
    ->Args({8800, 0})
    ->Args({536, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
/// The entry sizes of the cold rows, each timed once in its rounds.
void cold_entry_sizes(benchmark::internal::Benchmark* b) {
   for (const int64_t size : {int64_t{536}, int64_t{3000}, int64_t{8800}, int64_t{64 * 1024}, int64_t{500'000}})
      b->Arg(size);
   b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_make_index_cold_beside_cat)->Apply(cold_entry_sizes);
BENCHMARK(BM_make_index_cold_beside_cat_overlay)->Apply(cold_entry_sizes);
BENCHMARK(BM_make_index_cold_beside_cat_tmpfs)->Apply(cold_entry_sizes);
BENCHMARK(BM_make_index_cold_beside_cat_xfs)->Apply(cold_entry_sizes);
BENCHMARK(BM_make_index_cold_beside_cat_btrfs)->Apply(cold_entry_sizes);
BENCHMARK(BM_make_index_beside_builds)->Apply(beside_builds_rows);
BENCHMARK(BM_print_log_beside_builds)->Apply(print_log_rows);
BENCHMARK(BM_print_log_damaged_beside_builds)->Apply(print_log_damaged_rows);
BENCHMARK(BM_damaged_reads_beside_builds)->Apply(damaged_reads_rows);
BENCHMARK(BM_damaged_memory_beside_whole)->Arg(200)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
   jx::logger::default_logger().set_log_level(jx::log_level::warn);
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
