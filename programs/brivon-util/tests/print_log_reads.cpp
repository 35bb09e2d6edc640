// What print-log reads of a log follows what it prints, on a damaged log too: the calls that
// read the log (read, pread64, readv, preadv, preadv2, and the lseek before a read) are counted
// on the log's own descriptor, traced, over a log of some blocks and over one of three times as
// many of the same entries; what the second run makes beyond the first is what the blocks added
// cost. The counts are of calls, never of time.
//   - Without an index, behind an end cut inside its last entry, the starts of the entries are
//     walked down from the end: each entry is read once, small ones many to a call, large ones
//     one call each (a walk that seeks and reads the trailer and then the header of every entry
//     makes two or more a block).
//   - With its index, a log whose end is whole above zeros that a power cut left below it (the
//     entry below the last, inside the end proof's reach) prints ten blocks from its start with
//     no more calls on a larger log: the damage is named at the cost of the range and the end's
//     proof, not of a walk of every entry's start, and the blocks printed are the undamaged log's.
//     So does a pruned log's: its count is proved by its own count and the index's slots.
//   - One bit of a header below the end of a log larger than a search's reach: smoke-test reads
//     that reach once, what the search found kept for the rest of the run.

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;

namespace {

const call_tracer::seccomp_filter filter(
    std::vector<long>{SYS_read, SYS_pread64, SYS_readv, SYS_preadv, SYS_preadv2, SYS_lseek});

std::string call_name(uint64_t nr) {
   switch (nr) {
      case SYS_read: return "read";
      case SYS_pread64: return "pread64";
      case SYS_readv: return "readv";
      case SYS_preadv: return "preadv";
      case SYS_preadv2: return "preadv2";
      case SYS_lseek: return "lseek";
      default: return std::to_string(nr);
   }
}

/// What a traced run of the program did.
struct counted_run {
   int status = -1;  ///< exit status; -1 when it did not exit
   std::string out, err;
   std::map<std::string, int> calls;  ///< its calls on the log's descriptor, by name
   int total = 0;
   uint64_t asked = 0;  ///< the bytes its reads of the log asked for
};

std::string told(const counted_run& r) {
   std::string s;
   for (const auto& [name, n] : r.calls) s += (s.empty() ? "" : ", ") + name + " " + std::to_string(n);
   return s.empty() ? "none" : s;
}

/// The sizes of the entries: a small block, and one of 64 KiB. The payload is what an entry
/// carries beyond its header, receipts and position. `few` blocks make a log of about 2.5 MB,
/// more than any piece the end's proof reads at once.
struct entry_size {
   const char* label;
   uint32_t payload;
   uint32_t few;
};
const entry_size entry_sizes[] = {{"536 B", 236, 4800}, {"64 KiB", 65236, 40}};

/// The starts of a log's entries, from its index (eight bytes, little-endian, a block).
std::vector<uint64_t> starts_of(const fs::path& index) {
   const std::string bytes = read_file(index);
   std::vector<uint64_t> starts(bytes.size() / 8);
   for (size_t i = 0; i < starts.size(); ++i) {
      uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[8 * i + size_t(k)]);
      starts[i] = v;
   }
   return starts;
}

class print_log_reads : public ::testing::Test {
 protected:
   void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      GTEST_SKIP() << "a sanitizer's runtime reads files of its own through the same calls";
#endif
      std::string tmpl = (fs::temp_directory_path() / "brivon-print-log-reads-XXXXXX").string();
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

   /// A log of blocks 1..`last` of entries of `size`, with its index, in a folder named `name`.
   /// A log of blocks 1..`last` of `size`'s entries; pruned to keep `keep` blocks where given.
   fs::path log(const std::string& name, const entry_size& size, uint32_t last, std::optional<uint32_t> keep = {}) {
      const fs::path dir = top / (name + "-" + std::to_string(size.payload) + "-" + std::to_string(last));
      std::optional<korvo::chain::prune_blocklog_config> prune;
      if (keep) prune = korvo::chain::prune_blocklog_config{*keep, 4096, std::nullopt};
      generated_logs::write_log(dir, 1, last, prune, size.payload);
      fs::remove(dir / "blocks.lock");
      return dir;
   }

   /// print-log of `words` on the log of `blocks`, traced, its calls on the log counted.
   counted_run run(const fs::path& blocks, const std::vector<std::string>& words) {
      std::vector<std::string> command = {"print-log", "--print-from=block_log"};
      command.insert(command.end(), words.begin(), words.end());
      return run_command(blocks, command);
   }

   /// The block-log command `command` on the log of `blocks`, traced, its calls on the log counted.
   counted_run run_command(const fs::path& blocks, const std::vector<std::string>& command) {
      std::vector<std::string> args = {"block-log", "--blocks-dir", blocks.string()};
      args.insert(args.end(), command.begin(), command.end());
      program_run::command_line line(args, {call_tracer::without_leak_checker()});
      const fs::path out_file = capture / "stdout", err_file = capture / "stderr";
      const pid_t pid = call_tracer::start_program(line, top, out_file, err_file, true, &filter);
      const fs::path log_file = fs::canonical(blocks / "blocks.log");
      counted_run r;
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         if (call_tracer::link_target(call_tracer::descriptor_link(c.thread, c.args[0])) == log_file.string()) {
            ++r.calls[call_name(c.nr)];
            ++r.total;
            if (c.nr == SYS_read || c.nr == SYS_pread64) r.asked += c.args[2];
         }
         return call_tracer::decision::run();
      });
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      r.out = read_file(out_file);
      r.err = read_file(err_file);
      return r;
   }

   fs::path top, capture;
};

TEST_F(print_log_reads, without_an_index_behind_a_cut_end_the_walk_reads_each_entry_once) {
   for (const entry_size& size : entry_sizes) {
      SCOPED_TRACE(std::string("entries of ") + size.label);
      counted_run runs[2];
      for (int i = 0; i < 2; ++i) {
         const uint32_t blocks = i == 0 ? size.few : 3 * size.few;
         const fs::path dir = log("cut", size, blocks);
         // A crash while the node appended: the last entry cut short, its trailer gone, and no index.
         const std::vector<uint64_t> starts = starts_of(dir / "blocks.index");
         ASSERT_EQ(starts.size(), blocks);
         const uint64_t file_size = fs::file_size(dir / "blocks.log");
         fs::resize_file(dir / "blocks.log", starts.back() + (file_size - starts.back()) / 2);
         fs::remove(dir / "blocks.index");
         runs[i] = run(dir, {"--first", "1", "--last", "10"});
         ASSERT_EQ(runs[i].status, 0) << runs[i].err;
         ASSERT_GT(runs[i].total, 0) << "no read of the log was traced";
      }
      // The walk of the starts crosses every entry: small ones many to a read, large ones one each.
      const double per_block = double(runs[1].total - runs[0].total) / double(2 * size.few);
      EXPECT_LE(per_block, size.payload < 4096 ? 0.125 : 1.0)
          << "print-log made " << runs[1].total - runs[0].total << " more calls on the log over " << 3 * size.few
          << " blocks than over " << size.few << " (" << told(runs[0]) << " against " << told(runs[1]) << ")";
   }
}

// A log whose end is whole above a page of zeros a power cut left below it (the entry below the
// last): a range of ten blocks costs its range and the end's proof, with no more calls on a log
// three times as long, and prints the undamaged log's blocks. A pruned log's count comes from what
// proves it, the log's own count and the index's slots of the first block it keeps, not from a
// walk of every kept entry.
TEST_F(print_log_reads, a_range_of_a_log_damaged_below_a_whole_end_reads_no_more_of_a_larger_log) {
   for (const bool pruned : {false, true})
      for (const entry_size& size : entry_sizes) {
         SCOPED_TRACE(std::string(pruned ? "pruned, " : "plain, ") + "entries of " + size.label);
         counted_run runs[2];
         uint64_t log_bytes[2] = {0, 0};
         for (int i = 0; i < 2; ++i) {
            const uint32_t blocks = i == 0 ? size.few : 3 * size.few;
            const uint32_t keep = blocks - 10;
            const fs::path dir = pruned ? log("pruned", size, blocks, keep) : log("zeroed", size, blocks);
            log_bytes[i] = fs::file_size(dir / "blocks.log");
            // Ten blocks from the first one the log keeps.
            const uint32_t first = pruned ? blocks - keep + 11 : 1;
            const std::vector<std::string> range = {"--first", std::to_string(first), "--last",
                                                    std::to_string(first + 9)};
            const counted_run whole = run(dir, range);
            ASSERT_EQ(whole.status, 0) << whole.err;
            // A lost write of an earlier append: the entry below the last one zeros from its
            // start, for a page at most; the end stays whole.
            const std::vector<uint64_t> starts = starts_of(dir / "blocks.index");
            ASSERT_EQ(starts.size(), blocks);
            const uint64_t from = starts[blocks - 2];
            const std::string zeros(std::min<uint64_t>(4096, starts[blocks - 1] - from), '\0');
            {
               std::fstream f(dir / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
               f.seekp(static_cast<std::streamoff>(from));
               f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
               ASSERT_TRUE(f.good());
            }
            runs[i] = run(dir, range);
            ASSERT_EQ(runs[i].status, 0) << runs[i].err;
            EXPECT_EQ(runs[i].out, whole.out) << "the ten blocks printed differ from the undamaged log's";
            ASSERT_GT(runs[i].total, 0) << "no read of the log was traced";
         }
         // The range and the end's proof read the same whatever lies between them: a walk of the
         // starts makes a call per 32 small entries or per large one, while the proof's searches
         // below the end read in pieces of up to 1 MiB as far as their reach (64 MiB): in the
         // longer log, a few more, and a couple for each MiB more of it that lies within the reach.
         const uint64_t more_mib = (log_bytes[1] - log_bytes[0] + (1u << 20) - 1) >> 20;
         EXPECT_LE(runs[1].total, runs[0].total + 16 + 2 * more_mib)
             << "print-log made " << runs[1].total - runs[0].total << " more calls on the log over " << 3 * size.few
             << " blocks than over " << size.few << " (" << told(runs[0]) << " against " << told(runs[1]) << ")";
      }
}

// A pruned log whose last append is torn (a pruned node's power cut: its entry half written, its
// count not yet): the commands that refuse a pruned log refuse it as they would a whole one, and
// the refusal costs what it reads to decide, the same on a log that keeps three times the blocks:
// no walk of the kept entries to learn what the cut is, which only the vacuum that mends it needs.
TEST_F(print_log_reads, a_torn_pruned_log_is_refused_at_the_cost_of_its_end) {
   const entry_size size = entry_sizes[0];
   const fs::path output = top / "output";
   const struct {
      const char* label;
      std::vector<std::string> command;
   } commands[] = {
       {"smoke-test", {"smoke-test"}},
       {"extract-blocks", {"extract-blocks", "--first", "2000", "--last", "2100", "--output-dir", output.string()}},
       {"split-blocks", {"split-blocks", "--stride", "1000", "--output-dir", output.string()}},
       {"a front trim", {"trim-blocklog", "--first", "2000", "--last", "4294967295"}},
   };
   for (const auto& c : commands) {
      SCOPED_TRACE(c.label);
      counted_run runs[2];
      for (int i = 0; i < 2; ++i) {
         const uint32_t blocks = i == 0 ? size.few : 3 * size.few;
         const fs::path dir = log(std::string("torn-pruned-") + std::to_string(i), size, blocks, blocks - 10);
         const std::vector<uint64_t> starts = starts_of(dir / "blocks.index");
         ASSERT_EQ(starts.size(), blocks);
         fs::resize_file(dir / "blocks.log", starts.back() + (fs::file_size(dir / "blocks.log") - starts.back()) / 2);
         runs[i] = run_command(dir, c.command);
         EXPECT_EQ(runs[i].status, 255) << runs[i].err;
         EXPECT_NE(runs[i].err.find("Block log is currently in pruned format, it must be vacuumed before doing this "
                                    "operation"),
                   std::string::npos)
             << runs[i].err;
         EXPECT_FALSE(fs::exists(output)) << "a refused command made its output folder";
         fs::remove_all(dir);
      }
      EXPECT_LE(runs[1].asked, runs[0].asked + 4096)
          << c.label << " asked for " << runs[1].asked << " bytes of a log keeping " << 3 * size.few - 10
          << " blocks, " << runs[0].asked << " of one keeping " << size.few - 10 << " (" << told(runs[0])
          << " against " << told(runs[1]) << ")";
      EXPECT_LE(runs[1].total, runs[0].total + 4) << told(runs[0]) << " against " << told(runs[1]);
   }
}

// One bit of the header of the entry before the last, in a log of 500 KB entries larger than the
// reach of a search below damage (64 MiB): the block after it no longer names its id, and the
// header it names is searched for below as far as that reach. smoke-test proves the end and then
// tells the damage with one such search: what it found is kept for the rest of the run. Beside it
// the proof of the end reads its 16 entries below the last a few times.
TEST_F(print_log_reads, a_search_below_damage_is_read_once_a_run) {
   constexpr uint32_t payload = 500 * 1000, blocks = 150;
   const fs::path dir = log("header", entry_size{"500 KB", payload, blocks}, blocks);
   const uint64_t log_bytes = fs::file_size(dir / "blocks.log");
   constexpr uint64_t reach = uint64_t(64) << 20;
   ASSERT_GT(log_bytes, reach + (uint64_t(4) << 20));
   const std::vector<uint64_t> starts = starts_of(dir / "blocks.index");
   ASSERT_EQ(starts.size(), blocks);
   {
      // A bit of its action root, which no root over the block's own bytes covers.
      std::fstream f(dir / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
      const auto at = static_cast<std::streamoff>(starts[blocks - 2] + 90);
      f.seekg(at);
      const int was = f.get();
      f.seekp(at);
      f.put(static_cast<char>(was ^ 0x10));
      ASSERT_TRUE(f.good());
   }
   const counted_run r = run_command(dir, {"smoke-test"});
   EXPECT_EQ(r.status, 255) << r.err;
   ASSERT_GT(r.total, 0) << "no read of the log was traced";
   const uint64_t entry = starts[1] - starts[0];
   EXPECT_LE(r.asked, reach + (uint64_t(1) << 20) + 64 * entry)
       << "smoke-test asked for " << r.asked << " bytes of a log of " << log_bytes << " (" << told(r) << ")";
}

}  // namespace

namespace {

// A run proves a log's end once, however often it opens the log: vacuum opens a pruned log three
// times (to learn the first block its count keeps, to check the kept chain, to copy it), and the
// end's proof reads the last entry and the 16 below it whole. The copy writes each block from the
// bytes its proof reads, so each entry it keeps is read once. What the run reads of the log is the
// entries it copies, their chain's headers, one proof of the end, the last entry once more where
// the log is opened to be copied, and the new log's end where it is opened after: about 19
// entries beside those it keeps (no more than 20; a second read of each kept entry is 24 more),
// for entries the proof reads in one piece (1 MB) and for entries larger than a piece (1 MiB),
// whose headers it reads twice.
TEST_F(print_log_reads, a_run_proves_a_log_s_end_once) {
   constexpr uint32_t blocks = 30, keep = 24;
   for (const uint32_t payload : {1000u * 1000, 2500u * 1000}) {
      SCOPED_TRACE("entries of " + std::to_string(payload) + " bytes");
      const fs::path dir = log("vacuum", entry_size{"", payload, blocks}, blocks, keep);
      const std::vector<uint64_t> starts = starts_of(dir / "blocks.index");
      ASSERT_EQ(starts.size(), blocks);
      const uint64_t entry = starts[blocks - 1] - starts[blocks - 2];
      const counted_run r = run_command(dir, {"vacuum"});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_GT(r.total, 0) << "no read of the log was traced";
      EXPECT_LE(r.asked, keep * entry + 20 * entry)
          << "vacuum asked for " << r.asked << " bytes, " << double(r.asked) / double(entry) << " entries of "
          << entry << " bytes, of a log that keeps " << keep << " (" << told(r) << ")";
      fs::remove_all(dir);
   }
}

}  // namespace
