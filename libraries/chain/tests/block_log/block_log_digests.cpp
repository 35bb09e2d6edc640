// The digests a journal proves its staged files by: taken of the very bytes written, whichever
// way they were copied (through the tools' own buffer, as to an output folder on another file
// system), so that a rerun after a kill at the commit finishes; taken without reading a copied
// file back; and the journals of older builds, whose digests are SHA-256, still settled.

#include "block_log/block_log_older_journals.hpp"
#include "block_log/block_log_tools_util.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include "../../../libjx/tests/small_file_systems.hpp"
#include "../../../libjx/tests/verdict_marks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// The test's own digest of a file, from the library that defines it, not the program's code.
#define XXH_INLINE_ALL
#include <xxhash.h>

using namespace tools_test;

namespace {

/// A blocks directory's pair copied to `to`.
void copy_log_dir(const fs::path& from, const fs::path& to) {
   fs::create_directories(to);
   for (const char* f : {"blocks.log", "blocks.index"}) fs::copy_file(from / f, to / f);
}

/// XXH3-128 of the whole file, in hex, as the journal writes it.
std::string xxh3_of(const fs::path& p) {
   const auto bytes = slurp(p);
   XXH128_canonical_t c;
   XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data(), bytes.size()));
   char hex[33];
   for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", c.digest[i]);
   return hex;
}

/// Each move of the journal in `dir`: the staged file's name (where it stands now: in the work
/// folder, or at its place once moved) and the digest of its whole content that was recorded.
std::vector<std::pair<fs::path, std::string>> recorded_contents(const fs::path& dir) {
   std::vector<std::pair<fs::path, std::string>> r;
   std::istringstream in([&] {
      const auto b = slurp(dir / "blocks.journal");
      return std::string(b.begin(), b.end());
   }());
   std::string line;
   while (std::getline(in, line)) {
      const auto f = fields_of(line, '\t');
      if (f.at(0) != "move") continue;
      const auto id = fields_of(f.at(3), ' ');
      r.emplace_back(fs::exists(dir / f.at(1)) ? dir / f.at(1) : dir / f.at(2), id.at(4));
   }
   return r;
}

class digests_fixture : public ::testing::Test {
 protected:
   scratch_dir tmp;
   fs::path src() const { return tmp.path() / "src"; }
   fs::path blocks() const { return tmp.path() / "blocks"; }
   fs::path parts() const { return tmp.path() / "parts"; }
   fs::path out() const { return tmp.path() / "out"; }
};

enum class command { split, extract, merge, trim_front };

struct command_row {
   const char* name;
   command what;
};

const command_row command_rows[] = {
    {"split", command::split},
    {"extract", command::extract},
    {"merge", command::merge},
    {"trim at the front", command::trim_front},
};

}  // namespace

// A copy through the tools' own buffer (where the kernel does not copy: an output folder on a
// tmpfs beside a source on the disk) records the digest of the very bytes it wrote: small
// entries gathered in runs, large ones (32 KiB and more, in spans over many pieces of its
// buffer) with their position fields rewritten. A kill at the commit leaves a journal whose
// every recorded digest is the staged file's own, and the rerun, which reads each staged file
// whole, finishes the job.
TEST_F(digests_fixture, a_rerun_after_a_kill_at_the_commit_proves_each_staged_copy_and_finishes) {
   // The rows with the output on a tmpfs need a mount namespace of this test's own: where the
   // system refuses it they are not run, told so with why; where it allows it they mount.
   const std::string no_tmpfs = jx_test::mounts_refused();
   if (!no_tmpfs.empty()) jx_test::row_not_run("the rows with the output on a tmpfs", no_tmpfs);
   for (const uint32_t payload : {300u, 40'000u}) {
      const auto all = make_log(src(), 1, 40, payload).blocks;
      block_log::extract_block_range(src(), parts(), 1, 20);
      block_log::extract_block_range(src(), parts(), 21, 40);
      for (const bool on_tmpfs : {false, true}) {
         if (on_tmpfs && !no_tmpfs.empty()) continue;
         for (const auto& row : command_rows) {
            if (on_tmpfs && row.what == command::trim_front) continue;  // it writes beside its log
            SCOPED_TRACE(std::string(row.name) + ", entries of about " + std::to_string(payload) + " bytes" +
                         (on_tmpfs ? ", output on a tmpfs" : ", output on the source's file system"));
            fs::remove_all(blocks());
            fs::remove_all(out());
            fs::create_directories(out());
            if (on_tmpfs) { ASSERT_TRUE(jx_test::mount_tmpfs(out(), "64m")) << "a tmpfs cannot be mounted here"; }
            copy_log_dir(src(), blocks());
            std::function<void()> run;
            fs::path journalled = out();
            switch (row.what) {
               case command::split: run = [&] { block_log::split_blocklog(src(), out(), 10); }; break;
               case command::extract: run = [&] { block_log::extract_block_range(src(), out(), 11, 30); }; break;
               case command::merge: run = [&] { block_log::merge_blocklogs(parts(), out()); }; break;
               case command::trim_front:
                  run = [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 11); };
                  journalled = blocks();
                  break;
            }
            ASSERT_TRUE(stopped_at("file moved", 1, run));
            const auto recorded = recorded_contents(journalled);
            ASSERT_FALSE(recorded.empty());
            for (const auto& [file, digest] : recorded) EXPECT_EQ(digest, xxh3_of(file)) << file;
            EXPECT_EQ(thrown_message(run), "");
            EXPECT_FALSE(fs::exists(journalled / "blocks.journal"));
            switch (row.what) {
               case command::split:
                  for (uint32_t first = 1; first <= 40; first += 10) {
                     const std::string stem = "blocks-" + std::to_string(first) + "-" + std::to_string(first + 9);
                     EXPECT_TRUE(parse_pair(out() / (stem + ".log"), out() / (stem + ".index")).blocks ==
                                 range_of(all, first, first + 9))
                         << stem;
                  }
                  break;
               case command::extract:
                  EXPECT_TRUE(parse_pair(out() / "blocks-11-30.log", out() / "blocks-11-30.index").blocks ==
                              range_of(all, 11, 30));
                  break;
               case command::merge:
                  EXPECT_TRUE(parse_pair(out() / "blocks-1-40.log", out() / "blocks-1-40.index").blocks == all);
                  break;
               case command::trim_front: EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 11, 40)); break;
            }
            if (on_tmpfs) ::umount2(out().c_str(), MNT_DETACH);
         }
      }
      fs::remove_all(src());
      fs::remove_all(parts());
   }
}

// A copy of large entries is digested as it is written: the commit reads no staged byte back,
// so the command reads about what it copies, not twice that.
TEST_F(digests_fixture, a_copy_of_large_entries_reads_each_byte_it_copies_once) {
   make_log(src(), 1, 120, 40'000);
   const uint64_t log_bytes = fs::file_size(src() / "blocks.log");
   const std::vector<std::pair<const char*, std::function<void()>>> runs = {
       {"split", [&] { block_log::split_blocklog(src(), out(), 60); }},
       {"extract", [&] { block_log::extract_block_range(src(), out(), 2, 120); }},
       {"trim at the front", [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 2); }},
   };
   for (const auto& [name, run] : runs) {
      SCOPED_TRACE(name);
      fs::remove_all(out());
      fs::remove_all(blocks());
      copy_log_dir(src(), blocks());
      const uint64_t before = bytes_read_so_far();
      run();
      const uint64_t read = bytes_read_so_far() - before;
      EXPECT_LT(read, log_bytes + log_bytes / 4) << "read " << read << " bytes for a log of " << log_bytes;
   }
}

// The journals of older builds, whose digests are SHA-256 (version 4 without the files' states,
// version 5 with them), are settled as they were: a rerun after a kill at the commit or at a
// cut finishes the job. A version 4 trim at the end is stopped once its files are cut: a journal
// that recorded nothing of a log before its cut never cuts it.
TEST_F(digests_fixture, an_older_builds_journal_with_sha256_digests_finishes) {
   const auto all = make_log(src(), 1, 40, 40'000).blocks;
   struct row {
      const char* name;
      const char* step;
      std::function<void()> run;
      fs::path journalled;
      std::function<void()> check;
   };
   const std::vector<row> rows = {
       {"trim at the front", "file moved", [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 11); },
        blocks(), [&] { EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 11, 40)); }},
       {"trim at the end", "file judged for its cut", [&] { block_log::trim_blocklog_end(blocks(), 25); }, blocks(),
        [&] { EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 1, 25)); }},
       {"split", "file moved", [&] { block_log::split_blocklog(src(), out(), 20); }, out(),
        [&] {
           EXPECT_TRUE(parse_pair(out() / "blocks-1-20.log", out() / "blocks-1-20.index").blocks == range_of(all, 1, 20));
           EXPECT_TRUE(parse_pair(out() / "blocks-21-40.log", out() / "blocks-21-40.index").blocks ==
                       range_of(all, 21, 40));
        }},
   };
   for (const int version : {4, 5}) {
      for (const auto& r : rows) {
         SCOPED_TRACE(std::string(r.name) + ", journal version " + std::to_string(version));
         fs::remove_all(blocks());
         fs::remove_all(out());
         copy_log_dir(src(), blocks());
         const bool cut_first = version == 4 && std::string(r.name) == "trim at the end";
         ASSERT_TRUE(stopped_at(cut_first ? "file truncated" : r.step, cut_first ? 2 : 1, r.run));
         as_sha256_version(r.journalled, version);
         EXPECT_EQ(thrown_message(r.run), "");
         EXPECT_FALSE(fs::exists(r.journalled / "blocks.journal"));
         r.check();
      }
   }
}
