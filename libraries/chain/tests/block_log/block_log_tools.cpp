// The offline block log tools: extraction, splitting, trimming at both ends, the smoke
// test, merging, repair and vacuum. Every result is read back by an independent parser.

#include "block_log/block_log_older_journals.hpp"
#include "block_log/block_log_tools_util.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/log_catalog.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/io/leftover_test_hooks.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/signal_cleanup.hpp>

#include "../../src/block_log/block_log_tools_detail.hpp"
#include "../../../libjx/tests/access_acls.hpp"
#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/default_signals.hpp"
#include "../../../libjx/tests/failing_calls.hpp"
#include "../../../libjx/tests/small_file_systems.hpp"
#include "../../../libjx/tests/terminal_test_support.hpp"
#include "../../../libjx/tests/verdict_marks.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ios>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tools_test;

namespace {

/// The entries of `dir` but the lock file that a writer leaves there (it is never removed).
inline long entries_but_lock(const std::filesystem::path& dir) {
   long n = 0;
   for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "blocks.lock";
   return n;
}


class tools_fixture : public ::testing::Test {
 protected:
   scratch_dir tmp;
   fs::path blocks() const { return tmp.path() / "blocks"; }
   fs::path out() const { return tmp.path() / "out"; }
};

bool has_substr(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

/// Whether a trim at the front of `d` to block 10 (its backup in `old`) trimmed, throwing
/// nothing: a rerun that finishes what a stopped one began.
bool front_trim_to_10_finishes(const fs::path& d, const fs::path& old) {
   bool done = false;
   EXPECT_EQ(thrown_message([&] { done = block_log::trim_blocklog_front(d, old, 10); }), "");
   return done;
}

/// Moves the backup of a stopped trim to `elsewhere` and makes `old` a link to it, as an
/// operator who put old/ on another disk after the stop does.
void move_behind_a_link(const fs::path& old, const fs::path& elsewhere) {
   fs::create_directories(elsewhere);
   fs::rename(old / "old.log", elsewhere / "old.log");
   fs::remove_all(old);
   fs::create_directory_symlink(elsewhere, old);
}

/// After a trim at the front of a log of blocks 1-40 to block 10: `d` holds 10-40, its backup
/// in old/ the whole log.
void expect_front_trimmed_to_10(const fs::path& d, const block_map& all) {
   EXPECT_TRUE(parse_dir(d).blocks == range_of(all, 10, 40));
   EXPECT_TRUE(parse_pair(d / "old" / "old.log", d / "old" / "old.index").blocks == all);
}

}  // namespace

/// The pipe a step of a rewrite moves over a name, once.
fs::path pipe_staged, pipe_target;
void move_pipe_in_at_work_folder(const char* step) {
   if (std::string(step) != "work folder made" || pipe_target.empty()) return;
   ::rename(pipe_staged.c_str(), pipe_target.c_str());
   pipe_target.clear();
}

/// What `call` said in a child process; what it threw is told as "refused: <its text>".
std::string answer_in_child(const std::function<std::string()>& call) {
   return jx_test::answer_in_child(call, [](const std::exception& e) { return std::string("refused: ") + e.what(); });
}

/// The folder's user swaps a command's work folder for a link to a folder of root's once it
/// is made, and swaps it back once the first new file is written: what the command made
/// there in between is made in the work folder it opened, never in the other one.
namespace folder_swap {
fs::path work, other, swap;
bool swapped = false, back = false;
void swap_work(const char* step) {
   const std::string at(step);
   if (at == "work folder made" && !swapped) swapped = true;
   else if (at == "file synced" && swapped && !back) back = true;
   else return;
   if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
      std::abort();
}
}  // namespace folder_swap

TEST_F(tools_fixture, a_work_folder_swapped_for_a_link_while_written_in_gets_every_new_file_and_the_other_folder_none) {
   struct case_t {
      const char* name;
      std::function<fs::path(const fs::path& blocks, const fs::path& out)> run;  // the folder written in
      std::function<void(const fs::path& written, const block_map& all)> check;
   };
   const std::vector<case_t> cases{
       {"extract-blocks",
        [](const fs::path& b, const fs::path& o) {
           block_log::extract_block_range(b, o, 5, 30);
           return o;
        },
        [](const fs::path& o, const block_map& all) {
           EXPECT_TRUE(parse_pair(o / "blocks-5-30.log", o / "blocks-5-30.index").blocks == range_of(all, 5, 30));
           EXPECT_EQ(entries_but_lock(o), 2);
        }},
       {"split-blocks",
        [](const fs::path& b, const fs::path& o) {
           block_log::split_blocklog(b, o, 20);
           return o;
        },
        [](const fs::path& o, const block_map& all) {
           EXPECT_TRUE(parse_pair(o / "blocks-1-20.log", o / "blocks-1-20.index").blocks == range_of(all, 1, 20));
           EXPECT_TRUE(parse_pair(o / "blocks-21-40.log", o / "blocks-21-40.index").blocks == range_of(all, 21, 40));
           EXPECT_EQ(entries_but_lock(o), 4);
        }},
       {"trim at the front",
        [](const fs::path& b, const fs::path&) {
           EXPECT_TRUE(block_log::trim_blocklog_front(b, b / "old", 10));
           return b;
        },
        [](const fs::path& b, const block_map& all) { expect_front_trimmed_to_10(b, all); }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(blocks());
      fs::remove_all(out());
      const auto log = make_log(blocks(), 1, 40);
      const fs::path written = std::string(c.name) == "trim at the front" ? blocks() : out();
      fs::create_directories(written);
      folder_swap::work = written / "blocks.work";
      folder_swap::other = tmp.path() / "root-only";
      folder_swap::swap = tmp.path() / "planted";
      fs::remove_all(folder_swap::other);
      fs::remove_all(folder_swap::swap);
      fs::create_directory(folder_swap::other);
      fs::permissions(folder_swap::other, fs::perms::owner_all);
      fs::create_directory_symlink(folder_swap::other, folder_swap::swap);
      // The link is the folder's user's, not root's.
      if (::geteuid() == 0) { ASSERT_EQ(::lchown(folder_swap::swap.c_str(), 65534, 65534), 0); }
      folder_swap::swapped = folder_swap::back = false;
      set_rewrite_step_hook(&folder_swap::swap_work);
      const std::string said = thrown_message([&] { c.run(blocks(), out()); });
      set_rewrite_step_hook(nullptr);
      EXPECT_EQ(said, "");
      ASSERT_TRUE(folder_swap::swapped && folder_swap::back);
      EXPECT_TRUE(fs::is_empty(folder_swap::other)) << "the other folder holds "
                                                    << fs::directory_iterator(folder_swap::other)->path();
      // The work folder, swapped back, is gone with the run; the planted link stays as it was.
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder_swap::work)));
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_swap::swap)));
      c.check(written, log.blocks);
   }
}

/// The folder's user swaps the first folder a command makes for a link to a folder of root's
/// right after it is made, and swaps it back once the next one is made in it (or the backup is
/// made there): the folders and files made in between are made in the folder it made.
namespace made_folder_swap {
std::function<fs::path()> made;
fs::path swap;
bool swapped = false, back = false;
fs::path swapped_out;
void swap_made(const char* step) {
   const std::string at(step);
   if (at == "folder made" && !swapped) {
      swapped = true;
      swapped_out = made();
   } else if ((at == "folder made" || at == "backup made" || at == "work folder made") && swapped && !back) {
      back = true;
   } else {
      return;
   }
   if (::renameat2(AT_FDCWD, swapped_out.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) std::abort();
}
}  // namespace made_folder_swap

TEST_F(tools_fixture, a_made_folder_swapped_for_a_link_right_after_it_is_made_gets_what_follows_and_the_other_folder_none) {
   const fs::path parts = tmp.path() / "parts";
   const fs::path nested = out() / "a" / "b";
   fs::path backup;
   struct case_t {
      const char* name;
      std::function<void(const fs::path& blocks)> run;
      std::function<fs::path(const fs::path& blocks)> first_made;
      std::function<void(const fs::path& blocks, const block_map& all)> check;
   };
   const std::vector<case_t> cases{
       {"extract-blocks", [&](const fs::path& b) { block_log::extract_block_range(b, nested, 5, 30); },
        [&](const fs::path&) { return out(); },
        [&](const fs::path&, const block_map& all) {
           EXPECT_TRUE(parse_pair(nested / "blocks-5-30.log", nested / "blocks-5-30.index").blocks == range_of(all, 5, 30));
           EXPECT_EQ(entries_but_lock(nested), 2);
        }},
       {"split-blocks", [&](const fs::path& b) { block_log::split_blocklog(b, nested, 20); },
        [&](const fs::path&) { return out(); },
        [&](const fs::path&, const block_map& all) {
           EXPECT_TRUE(parse_pair(nested / "blocks-1-20.log", nested / "blocks-1-20.index").blocks == range_of(all, 1, 20));
           EXPECT_TRUE(parse_pair(nested / "blocks-21-40.log", nested / "blocks-21-40.index").blocks == range_of(all, 21, 40));
           EXPECT_EQ(entries_but_lock(nested), 4);
        }},
       {"merge-blocks", [&](const fs::path&) { block_log::merge_blocklogs(parts, nested); },
        [&](const fs::path&) { return out(); },
        [&](const fs::path&, const block_map& all) {
           EXPECT_TRUE(parse_pair(nested / "blocks-1-40.log", nested / "blocks-1-40.index").blocks == all);
           EXPECT_EQ(entries_but_lock(nested), 2);
        }},
       {"trim at the front into a new backup folder",
        [&](const fs::path& b) { EXPECT_TRUE(block_log::trim_blocklog_front(b, b / "old" / "deeper", 10)); },
        [&](const fs::path& b) { return b / "old"; },
        [&](const fs::path& b, const block_map& all) {
           EXPECT_TRUE(parse_dir(b).blocks == range_of(all, 10, 40));
           EXPECT_TRUE(parse_pair(b / "old" / "deeper" / "old.log", b / "old" / "deeper" / "old.index").blocks == all);
        }},
       {"a catalog's new retained folder",
        [&](const fs::path&) {
           log_catalog catalog;
           catalog.open({}, tmp.path() / "retained" / "a" / "b", {}, "blocks");
        },
        [&](const fs::path&) { return tmp.path() / "retained"; },
        [&](const fs::path&, const block_map&) { EXPECT_TRUE(fs::is_directory(tmp.path() / "retained" / "a" / "b")); }},
       {"repair into its backup folder", [&](const fs::path& b) { backup = block_log::repair_log(b, 0); },
        [&](const fs::path&) {
           for (const auto& e : fs::directory_iterator(tmp.path()))
              if (e.path().filename().string().rfind("blocks-", 0) == 0) return e.path();
           return fs::path();
        },
        [&](const fs::path& b, const block_map& all) {
           EXPECT_TRUE(parse_dir(b).blocks == all);
           EXPECT_TRUE(parse_pair(backup / "blocks.log", backup / "blocks.index").blocks == all);
        }},
   };
   const fs::path other = tmp.path() / "root-only";
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& d : {blocks(), out(), parts, other, tmp.path() / "planted", tmp.path() / "retained"}) fs::remove_all(d);
      const auto log = make_log(blocks(), 1, 40);
      block_log::extract_block_range(blocks(), parts, 1, 20);
      block_log::extract_block_range(blocks(), parts, 21, 40);
      fs::create_directory(other);
      fs::permissions(other, fs::perms::owner_all);
      made_folder_swap::swap = tmp.path() / "planted";
      fs::create_directory_symlink(other, made_folder_swap::swap);
      // The link is the folder's user's, not root's.
      if (::geteuid() == 0) { ASSERT_EQ(::lchown(made_folder_swap::swap.c_str(), 65534, 65534), 0); }
      made_folder_swap::made = [&] { return c.first_made(blocks()); };
      made_folder_swap::swapped = made_folder_swap::back = false;
      set_rewrite_step_hook(&made_folder_swap::swap_made);
      const std::string said = thrown_message([&] { c.run(blocks()); });
      set_rewrite_step_hook(nullptr);
      EXPECT_EQ(said, "");
      ASSERT_TRUE(made_folder_swap::swapped && made_folder_swap::back);
      EXPECT_TRUE(fs::is_empty(other)) << "the other folder holds " << fs::directory_iterator(other)->path();
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(made_folder_swap::swap)));
      c.check(blocks(), log.blocks);
   }
}

// ---------------------------------------------------------------- extraction

TEST_F(tools_fixture, extract_range_cases) {
   const auto log = make_log(blocks(), 1, 20);
   const auto src_log = slurp(blocks() / "blocks.log");
   const auto src_index = slurp(blocks() / "blocks.index");
   struct case_t {
      uint32_t start, end;
      uint32_t last_held;
      const char* name;
   };
   for (const case_t c : {case_t{1, 5, 5, "blocks-1-5"}, case_t{6, 10, 10, "blocks-6-10"},
                          case_t{15, 30, 20, "blocks-15-30"}, case_t{20, 20, 20, "blocks-20-20"}}) {
      SCOPED_TRACE(c.name);
      block_log::extract_block_range(blocks(), out(), c.start, c.end);
      const fs::path l = out() / (std::string(c.name) + ".log"), x = out() / (std::string(c.name) + ".index");
      const auto p = parse_pair(l, x);
      EXPECT_TRUE(p.consistent) << p.problem;
      EXPECT_EQ(p.blocks, range_of(log.blocks, c.start, c.last_held));
      const auto bytes = slurp(l);
      if (c.start == 1) {
         // A prefix of the source, preamble included; the index a prefix of the source index.
         ASSERT_LE(bytes.size(), src_log.size());
         EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), src_log.begin()));
         const auto idx = slurp(x);
         EXPECT_TRUE(std::equal(idx.begin(), idx.end(), src_index.begin()));
      } else {
         const auto pre = chain_id_preamble(c.start, log.chain_id);
         ASSERT_GE(bytes.size(), pre.size());
         EXPECT_TRUE(std::equal(pre.begin(), pre.end(), bytes.begin()));
         EXPECT_EQ(p.first_entry, 48u);
      }
   }
   // The source is never changed.
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), src_log));
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.index"), src_index));
}

TEST_F(tools_fixture, extract_refuses_bad_ranges_and_writes_nothing) {
   make_log(blocks(), 10, 10);  // blocks 10..19
   struct case_t {
      uint32_t start, end;
      const char* message;
   };
   for (const case_t c : {case_t{9, 12, "The first available block is block 10."},
                          case_t{20, 25, "The last available block is block 19."},
                          case_t{15, 14, "The block range 15 to 14 is empty"}}) {
      SCOPED_TRACE(c.message);
      EXPECT_EQ(thrown_message([&] { block_log::extract_block_range(blocks(), out(), c.start, c.end); }), c.message);
      EXPECT_FALSE(fs::exists(out()) && !fs::is_empty(out()));
   }
}

// ---------------------------------------------------------------- split

TEST_F(tools_fixture, split_into_stride_aligned_parts) {
   const auto log = make_log(blocks(), 57, 194);  // 57..250
   block_log::split_blocklog(blocks(), out(), 100);
   struct part_t {
      uint32_t first, last;
   };
   std::vector<fs::path> names;
   for (const part_t p : {part_t{57, 100}, part_t{101, 200}, part_t{201, 250}}) {
      const std::string stem = "blocks-" + std::to_string(p.first) + "-" + std::to_string(p.last);
      const auto r = parse_pair(out() / (stem + ".log"), out() / (stem + ".index"));
      EXPECT_TRUE(r.consistent) << stem << ": " << r.problem;
      EXPECT_EQ(r.blocks, range_of(log.blocks, p.first, p.last)) << stem;
      names.push_back(out() / (stem + ".log"));
      names.push_back(out() / (stem + ".index"));
   }
   EXPECT_EQ(static_cast<size_t>(entries_but_lock(out())), names.size());
}

TEST_F(tools_fixture, split_stride_edges) {
   const auto log = make_log(blocks(), 1, 5);
   EXPECT_EQ(thrown_message([&] { block_log::split_blocklog(blocks(), out(), 0); }),
             "The stride of a split must be at least 1 block");
   EXPECT_FALSE(fs::exists(out()));
   block_log::split_blocklog(blocks(), out(), 1);
   for (uint32_t n = 1; n <= 5; ++n) {
      const std::string stem = "blocks-" + std::to_string(n) + "-" + std::to_string(n);
      const auto r = parse_pair(out() / (stem + ".log"), out() / (stem + ".index"));
      EXPECT_EQ(r.blocks, range_of(log.blocks, n, n));
   }
   // A stride larger than any block number gives one part holding the whole log.
   const fs::path big = tmp.path() / "big";
   block_log::split_blocklog(blocks(), big, 4000000000u);
   EXPECT_EQ(parse_pair(big / "blocks-1-5.log", big / "blocks-1-5.index").blocks, log.blocks);
}

// ---------------------------------------------------------------- front trim

TEST_F(tools_fixture, trim_front_outcomes) {
   const auto log = make_log(blocks(), 1, 30);
   const auto before_log = slurp(blocks() / "blocks.log");
   const auto before_index = slurp(blocks() / "blocks.index");
   const fs::path old = blocks() / "old";
   EXPECT_FALSE(block_log::trim_blocklog_front(blocks(), old, 1));
   EXPECT_FALSE(block_log::trim_blocklog_front(blocks(), old, 31));
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), before_log));
   EXPECT_EQ(thrown_message([&] { block_log::trim_blocklog_front(blocks(), blocks(), 5); }),
             "block_dir and temp_dir need to be different directories");
   EXPECT_EQ(thrown_message([&] { block_log::trim_blocklog_front(blocks(), blocks() / "." , 5); }),
             "block_dir and temp_dir need to be different directories");

   EXPECT_TRUE(block_log::trim_blocklog_front(blocks(), old, 11));
   const auto r = parse_dir(blocks());
   EXPECT_TRUE(r.consistent) << r.problem;
   EXPECT_EQ(r.blocks, range_of(log.blocks, 11, 30));
   EXPECT_EQ(r.version_word, 3u);
   EXPECT_EQ(r.first_block, 11u);
   EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.log"), before_log));
   EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.index"), before_index));
   // The trimmed log opens and reads with the block log itself.
   {
      block_log bl(blocks(), basic_blocklog_config{});
      EXPECT_EQ(bl.first_block_num(), 11u);
      ASSERT_TRUE(bl.read_block_by_num(30));
      EXPECT_EQ(bl.read_block_by_num(30)->packed_bytes, log.blocks.at(30));
   }
   // A backup from the earlier trim is never overwritten: the second trim is refused whole.
   const auto trimmed = slurp(blocks() / "blocks.log");
   EXPECT_TRUE(has_substr(thrown_message([&] { block_log::trim_blocklog_front(blocks(), old, 20); }), "already exists"));
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), trimmed));
   EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.log"), before_log));
   // At the last block exactly one block stays.
   fs::remove_all(old);
   EXPECT_TRUE(block_log::trim_blocklog_front(blocks(), old, 30));
   EXPECT_EQ(parse_dir(blocks()).blocks, range_of(log.blocks, 30, 30));
}

// ---------------------------------------------------------------- end trim

TEST_F(tools_fixture, trim_end_outcomes) {
   const auto log = make_log(blocks(), 1, 10);
   const auto full = slurp(blocks() / "blocks.log");
   EXPECT_EQ(block_log::trim_blocklog_end(blocks(), 12), 2);
   EXPECT_EQ(block_log::trim_blocklog_end(blocks(), 10), 0);
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), full));
   EXPECT_EQ(block_log::trim_blocklog_end(blocks(), 5), 0);
   auto r = parse_dir(blocks());
   EXPECT_TRUE(r.consistent) << r.problem;
   EXPECT_EQ(r.blocks, range_of(log.blocks, 1, 5));
   EXPECT_EQ(fs::file_size(blocks() / "blocks.index"), 40u);
   EXPECT_EQ(block_log::trim_blocklog_end(blocks(), 5), 0);
   EXPECT_EQ(parse_dir(blocks()).blocks, range_of(log.blocks, 1, 5));

   const fs::path b2 = tmp.path() / "b2";
   const auto log2 = make_log(b2, 100, 51);
   EXPECT_EQ(block_log::trim_blocklog_end(b2, 99), 1);
   EXPECT_EQ(block_log::trim_blocklog_end(b2, 100), 0);
   EXPECT_EQ(parse_dir(b2).blocks, range_of(log2.blocks, 100, 100));
   EXPECT_EQ(fs::file_size(b2 / "blocks.index"), 8u);
}

TEST_F(tools_fixture, trim_end_refuses_a_cut_slot_that_points_elsewhere) {
   make_log(blocks(), 1, 10);
   auto idx = slurp(blocks() / "blocks.index");
   set_le64(idx, 8 * 5, le64(idx, 8 * 7));  // block 6's slot names block 8's entry
   spit(blocks() / "blocks.index", idx);
   const auto before = slurp(blocks() / "blocks.log");
   EXPECT_TRUE(has_substr(thrown_message([&] { block_log::trim_blocklog_end(blocks(), 5); }),
                          "which is not where block 6 begins"));
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), before));
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.index"), idx));
}

// ---------------------------------------------------------------- smoke test

TEST_F(tools_fixture, smoke_test_checks) {
   make_log(blocks(), 1, 10);
   EXPECT_NO_THROW(block_log::smoke_test(blocks(), 0));
   auto idx = slurp(blocks() / "blocks.index");
   const auto good = idx;
   // Interval 0 on 10 blocks samples slots 0, 2, 4, 6, 8; a bad odd slot is told by the sample
   // that meets it, else by the read of every entry after the sample, as the index's damage (as
   // print-log, which reads them, tells it), whatever the interval.
   set_le64(idx, 8 * 3, le64(good, 8 * 4));
   spit(blocks() / "blocks.index", idx);
   EXPECT_EQ(thrown_message([&] { block_log::smoke_test(blocks(), 1); }),
             "At position " + std::to_string(le64(good, 32)) + " expected to find block number 4 but found 5");
   for (const uint32_t interval : {0u, 50u}) {
      const std::string m = thrown_message([&] { block_log::smoke_test(blocks(), interval); });
      EXPECT_TRUE(has_substr(m, (blocks() / "blocks.index").generic_string() + " file is invalid")) << m;
      EXPECT_TRUE(has_substr(m, "make-index")) << m;
   }
   idx = good;
   idx.resize(idx.size() - 8);
   spit(blocks() / "blocks.index", idx);
   EXPECT_TRUE(has_substr(thrown_message([&] { block_log::smoke_test(blocks(), 0); }),
                          "says it has 10 blocks which disagrees with 9"));
}

// A crash under the node's appends (entries, then their index slots, synced every few blocks)
// leaves the index's last slots or a page of them zeros, or loses a page of the log's own unsynced
// appends below the reach of the end's proof. smoke-test passes none of them: it refuses, beside
// the node's open, what the open refuses and what a read of every block refuses, naming the file
// and its mend; the tools that copy blocks by the index tell a damaged index as the index's, with
// the make-index that mends it, never as a position the log holds. Nothing is changed.
TEST_F(tools_fixture, smoke_test_and_the_copying_tools_refuse_what_a_crash_leaves) {
   constexpr uint32_t count = 1200;
   // Entries of 536 bytes: a page of the log holds seven of them, a page of the index 512 slots.
   make_log(blocks(), 1, count, 242);
   const auto log_bytes = slurp(blocks() / "blocks.log");
   const auto index_bytes = slurp(blocks() / "blocks.index");
   ASSERT_EQ(le64(index_bytes, 8 * 101) - le64(index_bytes, 8 * 100), 536u);
   const std::string index_text = (blocks() / "blocks.index").generic_string() + " file is invalid";
   const std::string log_text = (blocks() / "blocks.log").generic_string();
   struct row {
      const char* shape;
      std::function<void(std::vector<char>& log, std::vector<char>& index)> damage;
      bool node_refuses;   ///< the node's open compares the last slot with the log's end
      const char* smoke;   ///< what smoke-test's refusal says
      bool index_damage;   ///< the copying tools tell it as the index's
   };
   const auto zero = [](std::vector<char>& v, size_t from, size_t n) { std::fill_n(v.begin() + long(from), n, 0); };
   const row rows[] = {
       {"the last slot zeros", [&](auto&, auto& idx) { zero(idx, idx.size() - 8, 8); }, true,
        "does not match the last block postion 0", true},
       {"the last 8 slots zeros", [&](auto&, auto& idx) { zero(idx, idx.size() - 64, 64); }, true,
        "does not match the last block postion 0", true},
       {"a page of slots zeros below the last", [&](auto&, auto& idx) { zero(idx, 4096, 4096); }, false,
        " file is invalid", true},
       {"a page of the log lost 12 KiB below its end",
        [&](auto& log, auto&) { zero(log, (log.size() - 12 * 1024) & ~size_t(4095), 4096); }, false, "", false},
       {"a page of the log lost 100 KiB below its end",
        [&](auto& log, auto&) { zero(log, (log.size() - 100 * 1024) & ~size_t(4095), 4096); }, false, "", false},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.shape);
      auto log = log_bytes;
      auto idx = index_bytes;
      r.damage(log, idx);
      spit(blocks() / "blocks.log", log);
      spit(blocks() / "blocks.index", idx);
      const std::string smoke = thrown_message([&] { block_log::smoke_test(blocks(), 0); });
      EXPECT_TRUE(has_substr(smoke, r.smoke)) << smoke;
      if (r.index_damage) {
         EXPECT_TRUE(has_substr(smoke, index_text) || has_substr(smoke, "from " + (blocks() / "blocks.index").generic_string()))
             << smoke;
         EXPECT_TRUE(has_substr(smoke, "make-index")) << smoke;
      } else {
         // The log's damage, with the words that keep its whole blocks, as print-log tells it.
         EXPECT_TRUE(has_substr(smoke, "of " + log_text + " is damaged")) << smoke;
         EXPECT_TRUE(has_substr(smoke, "To cut the log back to block ")) << smoke;
         EXPECT_FALSE(has_substr(smoke, index_text)) << smoke;
      }
      if (r.node_refuses) {
         // Told as the node's open tells it.
         const std::string node = thrown_message([&] { block_log bl(blocks(), basic_blocklog_config{}); });
         EXPECT_EQ(node, smoke);
      }
      if (r.index_damage) {
         // Blocks 550 on are copied by slots that the damage reached.
         const std::function<void()> tools[] = {
             [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 600); },
             [&] { block_log::split_blocklog(blocks(), out(), 500); },
             [&] { block_log::extract_block_range(blocks(), out(), 550, 700); },
         };
         for (const auto& tool : tools) {
            const std::string m = thrown_message(tool);
            EXPECT_TRUE(has_substr(m, index_text) || has_substr(m, "from " + (blocks() / "blocks.index").generic_string()))
                << m;
            EXPECT_TRUE(has_substr(m, "make-index")) << m;
            EXPECT_FALSE(has_substr(m, "it contains a block position value")) << m;
         }
         EXPECT_FALSE(fs::exists(out() / "blocks-1-500.log"));
      }
      EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), log));
      EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.index"), idx));
   }
}

// ---------------------------------------------------------------- logs without blocks

TEST_F(tools_fixture, log_holding_only_its_preamble_gets_a_clear_answer) {
   {
      block_log bl(blocks(), basic_blocklog_config{});
      bl.reset(genesis_state().compute_chain_id(), 50);
   }
   const auto before = slurp(blocks() / "blocks.log");
   ASSERT_EQ(before.size(), 48u);
   const std::string expected = "Block log " + (blocks() / "blocks.log").generic_string() + " holds no blocks, only its preamble";
   EXPECT_EQ(thrown_message([&] { block_log::extract_block_range(blocks(), out(), 50, 60); }), expected);
   EXPECT_EQ(thrown_message([&] { block_log::split_blocklog(blocks(), out(), 10); }), expected);
   EXPECT_EQ(thrown_message([&] { block_log::trim_blocklog_front(blocks(), out(), 51); }), expected);
   EXPECT_EQ(thrown_message([&] { block_log::trim_blocklog_end(blocks(), 60); }), expected);
   EXPECT_NO_THROW(block_log::smoke_test(blocks(), 0));
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), before));
}

TEST_F(tools_fixture, pruned_logs_are_refused_by_the_bundle_tools) {
   make_log(blocks(), 1, 5);
   auto bytes = slurp(blocks() / "blocks.log");
   bytes[3] = static_cast<char>(0x80);
   bytes.insert(bytes.end(), {5, 0, 0, 0});
   spit(blocks() / "blocks.log", bytes);
   for (auto f : std::vector<std::function<void()>>{[&] { block_log::extract_block_range(blocks(), out(), 2, 3); },
                                                    [&] { block_log::smoke_test(blocks(), 0); },
                                                    [&] { block_log::trim_blocklog_end(blocks(), 3); }})
      EXPECT_EQ(thrown_message(f), "Block log is currently in pruned format, it must be vacuumed before doing this operation");
}

// ---------------------------------------------------------------- merge

TEST_F(tools_fixture, merge_joins_contiguous_runs) {
   const auto log = make_log(blocks(), 1, 500);
   const fs::path parts = tmp.path() / "parts";
   for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 100}, {101, 200}, {301, 400}, {401, 500}})
      block_log::extract_block_range(blocks(), parts, a, b);
   const auto part1 = slurp(parts / "blocks-1-100.log");
   block_log::merge_blocklogs(parts, out());
   const auto r1 = parse_pair(out() / "blocks-1-200.log", out() / "blocks-1-200.index");
   EXPECT_TRUE(r1.consistent) << r1.problem;
   EXPECT_EQ(r1.blocks, range_of(log.blocks, 1, 200));
   const auto merged = slurp(out() / "blocks-1-200.log");
   EXPECT_TRUE(std::equal(part1.begin(), part1.end(), merged.begin()));  // first part unchanged
   EXPECT_EQ(le64(slurp(out() / "blocks-1-200.index"), 8 * 100), part1.size());
   const auto r2 = parse_pair(out() / "blocks-301-500.log", out() / "blocks-301-500.index");
   EXPECT_TRUE(r2.consistent) << r2.problem;
   EXPECT_EQ(r2.blocks, range_of(log.blocks, 301, 500));
   EXPECT_EQ(r2.version_word, 3u);
   // Exactly the four output files; no work directory is left behind.
   EXPECT_EQ(entries_but_lock(out()), 4);
   // Sources untouched.
   EXPECT_TRUE(jx_test::same_bytes(slurp(parts / "blocks-1-100.log"), part1));

   // An existing output file is never replaced: the merge is refused before anything is written.
   EXPECT_TRUE(has_substr(thrown_message([&] { block_log::merge_blocklogs(parts, out()); }), "already exists"));
   EXPECT_TRUE(jx_test::same_bytes(slurp(out() / "blocks-1-200.log"), merged));
   // Never into its own source directory.
   EXPECT_TRUE(has_substr(thrown_message([&] { block_log::merge_blocklogs(parts, parts); }), "source"));
}

TEST_F(tools_fixture, merge_with_a_gap_and_with_fewer_than_two_parts) {
   const auto log = make_log(blocks(), 1, 300);
   const fs::path parts = tmp.path() / "parts";
   block_log::extract_block_range(blocks(), parts, 1, 100);
   block_log::merge_blocklogs(parts, out());
   EXPECT_FALSE(fs::exists(out()));
   block_log::extract_block_range(blocks(), parts, 201, 300);
   block_log::merge_blocklogs(parts, out());
   EXPECT_TRUE(jx_test::same_bytes(slurp(out() / "blocks-1-100.log"), slurp(parts / "blocks-1-100.log")));
   EXPECT_TRUE(jx_test::same_bytes(slurp(out() / "blocks-201-300.index"), slurp(parts / "blocks-201-300.index")));
}

// Parts of two runs of a chain from one genesis (a test chain relaunched): their numbers follow
// on, their chain does not. A part whose first block does not name the run's last block as its
// previous starts a new run, as a gap does; each run reaches the output whole and apart.
TEST_F(tools_fixture, merge_never_joins_parts_whose_chain_breaks) {
   // Two receipts a block in the second run: the same numbers and chain id, other ids.
   const std::map<char, made_log> runs = {{'a', make_log(tmp.path() / "a", 1, 80)},
                                          {'b', make_log(tmp.path() / "b", 1, 80, 0, 2)}};
   ASSERT_NE(runs.at('a').blocks.at(40), runs.at('b').blocks.at(40));
   ASSERT_EQ(runs.at('a').chain_id, runs.at('b').chain_id);
   struct part {
      char run;
      uint32_t first, last;
   };
   struct merge_case {
      const char* name;
      std::vector<part> parts;
      std::vector<part> outputs;  ///< each one run's blocks first..last
      std::vector<std::string> warned;  ///< parts named as not merged
   };
   const std::vector<merge_case> cases = {
      {"one run's parts", {{'a', 1, 40}, {'a', 41, 80}}, {{'a', 1, 80}}, {}},
      {"the other run's part after the first's", {{'a', 1, 40}, {'b', 41, 80}}, {{'a', 1, 40}, {'b', 41, 80}},
       {"blocks-41-80"}},
      {"the other run's parts join each other", {{'a', 1, 40}, {'b', 41, 60}, {'b', 61, 80}},
       {{'a', 1, 40}, {'b', 41, 80}}, {"blocks-41-60"}},
      {"the first run again after the other's part", {{'a', 1, 20}, {'b', 21, 40}, {'a', 41, 80}},
       {{'a', 1, 20}, {'b', 21, 40}, {'a', 41, 80}}, {"blocks-21-40", "blocks-41-80"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path parts = tmp.path() / "parts" / c.name;
      const fs::path merged = tmp.path() / "merged" / c.name;
      for (const auto& p : c.parts)
         block_log::extract_block_range(tmp.path() / std::string(1, p.run), parts, p.first, p.last);
      brivon_test::log_capture logs(jx::log_level::warn);
      ASSERT_EQ(thrown_message([&] { block_log::merge_blocklogs(parts, merged); }), "");
      EXPECT_EQ(entries_but_lock(merged), static_cast<long>(2 * c.outputs.size()));
      for (const auto& o : c.outputs) {
         const std::string stem = "blocks-" + std::to_string(o.first) + "-" + std::to_string(o.last);
         if (!fs::exists(merged / (stem + ".log"))) {
            ADD_FAILURE() << stem << ".log was not written";
            continue;
         }
         const auto r = parse_pair(merged / (stem + ".log"), merged / (stem + ".index"));
         EXPECT_TRUE(r.consistent) << stem << ": " << r.problem;
         EXPECT_TRUE(r.blocks == range_of(runs.at(o.run).blocks, o.first, o.last)) << stem;
         // Read whole by the tools too: its index built again is the one the merge wrote.
         const fs::path rebuilt = tmp.path() / "rebuilt.index";
         block_log::construct_index(merged / (stem + ".log"), rebuilt);
         EXPECT_TRUE(jx_test::same_bytes(slurp(rebuilt), slurp(merged / (stem + ".index")))) << stem;
         fs::remove(rebuilt);
      }
      long discontinuities = 0;
      for (const auto& m : logs.messages()) discontinuities += has_substr(m, "because of the discontinuity of blocks");
      EXPECT_EQ(discontinuities, static_cast<long>(c.warned.size()));
      for (const auto& w : c.warned)
         EXPECT_TRUE(logs.contains((parts / w).string() +
                                   ".log cannot be merged with previous block log file because of the discontinuity "
                                   "of blocks, skip merging."))
            << w;
   }
   // A part whose first block rotted outside its previous id (the seam's header check passes): a
   // byte of its header after that id, which changes its id; a byte in its middle; one of its last
   // transaction's. The merge is refused naming it before it writes anything.
   struct rot_case {
      std::string what;
      std::string part;
      uint32_t first;
      bool from_end;  ///< `at` counts back from the 8 bytes that end the entry
      uint64_t at;
   };
   std::vector<rot_case> rots = {
      {"a header byte after the previous id of the joined part's first block", "blocks-41-80", 41, false, 14 + 32 + 2},
      {"a byte in the middle of the joined part's first block", "blocks-41-80", 41, false, 0},
      {"a byte of the last transaction of the joined part's first block", "blocks-41-80", 41, true, 20},
      {"a byte of the last transaction of the first part's first block", "blocks-1-40", 1, true, 20},
      {"a byte of the 8 that end the joined part's first entry", "blocks-41-80", 41, true, 0},
      {"a byte of the 8 that end the first part's first entry", "blocks-1-40", 1, true, 0},
   };
   // One bit of each field of the header of either part's first block: the timestamp, producer,
   // confirmed count and action root no receipt covers, where only the id the next block names
   // tells the rot.
   const std::pair<const char*, uint64_t> header_fields[] = {
      {"its timestamp", 1},           {"its producer", 4 + 3},          {"its confirmed count", 12},
      {"its previous id", 14 + 9},    {"its transaction root", 46 + 5}, {"its action root", 78 + 5},
   };
   for (const auto& [field, at] : header_fields)
      for (const auto& [part, first] : {std::pair<std::string, uint32_t>{"blocks-1-40", 1}, {"blocks-41-80", 41}})
         rots.push_back({std::string("one bit of ") + field + " of " + part + "'s first block", part, first, false, at});
   for (const auto& r : rots) {
      SCOPED_TRACE(r.what);
      const fs::path parts = tmp.path() / "rotted" / r.what;
      const fs::path merged = tmp.path() / "rotted-merged" / r.what;
      block_log::extract_block_range(tmp.path() / "a", parts, 1, 40);
      block_log::extract_block_range(tmp.path() / "a", parts, 41, 80);
      const fs::path log = parts / (r.part + ".log");
      const auto index = slurp(parts / (r.part + ".index"));
      const auto slot = [&](size_t k) {
         uint64_t v = 0;
         for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(index[8 * k + i]);
         return v;
      };
      const uint64_t start = slot(0), end = slot(1);
      auto bytes = slurp(log);
      const uint64_t at = r.from_end ? end - 8 - r.at : r.at != 0 ? start + r.at : (start + end) / 2;
      bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
      spit(log, bytes);
      const std::string said = thrown_message([&] { block_log::merge_blocklogs(parts, merged); });
      // Where the rot leaves no header, the seam's header check tells it.
      EXPECT_TRUE(has_substr(said, "Block " + std::to_string(r.first) + ", the first of " + log.string() +
                                       ", is damaged: ") ||
                  has_substr(said, "The header of block " + std::to_string(r.first) + " in " + log.string() +
                                       " cannot be decoded"))
         << said;
      EXPECT_FALSE(fs::exists(merged)) << said;
      EXPECT_TRUE(jx_test::same_bytes(slurp(log), bytes));
   }
}

TEST_F(tools_fixture, merge_refuses_pruned_parts_and_rebuilds_stale_indexes_elsewhere) {
   const auto log = make_log(blocks(), 1, 200);
   const fs::path parts = tmp.path() / "parts";
   block_log::extract_block_range(blocks(), parts, 1, 100);
   block_log::extract_block_range(blocks(), parts, 101, 200);
   // A stale index of the first part: the merge builds a correct one in its work directory
   // and leaves the source index as it was.
   auto idx = slurp(parts / "blocks-1-100.index");
   idx.resize(idx.size() - 8);
   spit(parts / "blocks-1-100.index", idx);
   block_log::merge_blocklogs(parts, out());
   EXPECT_EQ(parse_pair(out() / "blocks-1-200.log", out() / "blocks-1-200.index").blocks, log.blocks);
   EXPECT_TRUE(jx_test::same_bytes(slurp(parts / "blocks-1-100.index"), idx));

   auto bytes = slurp(parts / "blocks-101-200.log");
   bytes[3] = static_cast<char>(0x80);
   bytes.insert(bytes.end(), {100, 0, 0, 0});
   spit(parts / "blocks-101-200.log", bytes);
   EXPECT_TRUE(has_substr(thrown_message([&] { block_log::merge_blocklogs(parts, tmp.path() / "out2"); }), "pruned"));
   EXPECT_FALSE(fs::exists(tmp.path() / "out2"));
}

// Whether a part continues the one before is read from the headers at the seam: one that does
// not decode (a count there past any array's bound) stops the merge naming its part and block,
// before anything is written.
TEST_F(tools_fixture, merge_refuses_a_seam_header_that_does_not_decode) {
   make_log(blocks(), 1, 80);
   const fs::path parts = tmp.path() / "parts";
   block_log::extract_block_range(blocks(), parts, 1, 40);
   block_log::extract_block_range(blocks(), parts, 41, 80);
   const fs::path part = parts / "blocks-41-80.log";
   auto bytes = slurp(part);
   // The header extensions' count: after the timestamp, producer, confirmed, previous id, both
   // roots, the schedule version and an absent new producers.
   size_t count_at = parse_pair(part, parts / "blocks-41-80.index").first_entry + 4 + 8 + 2 + 32 + 32 + 32 + 4 + 1;
   ASSERT_EQ(bytes.at(count_at), 0);
   for (const char b : {'\xff', '\xff', '\xff', '\xff', '\x0f'}) bytes.at(count_at++) = b;
   spit(part, bytes);
   const std::string said = thrown_message([&] { block_log::merge_blocklogs(parts, out()); });
   EXPECT_TRUE(has_substr(said, "The header of block 41 in " + part.string() + " cannot be decoded")) << said;
   EXPECT_FALSE(fs::exists(out()));
}

// ---------------------------------------------------------------- repair

TEST_F(tools_fixture, repair_undamaged_and_stopped_early) {
   const auto log = make_log(blocks(), 1, 10);
   const auto before = slurp(blocks() / "blocks.log");
   const fs::path backup = block_log::repair_log(blocks(), 0);
   EXPECT_TRUE(jx_test::same_bytes(slurp(backup / "blocks.log"), before));
   EXPECT_EQ(parse_dir(blocks()).blocks, log.blocks);
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), before));

   const fs::path b2 = tmp.path() / "b2";
   const auto log2 = make_log(b2, 1, 10);
   block_log::repair_log(b2, 5);
   EXPECT_EQ(parse_dir(b2).blocks, range_of(log2.blocks, 1, 5));
}

// The index a run of the library makes where none stood beside a log (a repair's, the empty one
// the log's open makes) takes the log's group, access and ACL, not the folder's nor the umask's;
// beside a log of blocks the open then names the make-index that fills it.
TEST_F(tools_fixture, an_index_made_where_none_stood_takes_its_log_s_group_access_and_acl) {
   using jx_test::acl_entry;
   struct index_case {
      std::string name;
      std::function<void()> make_log;
      std::function<void()> run;
      std::string refusal;  ///< what the run says where it makes no index
   };
   const fs::path log = blocks() / "blocks.log", index = blocks() / "blocks.index";
   const std::vector<index_case> cases = {
      {"a repair", [&] { make_log(blocks(), 1, 10); }, [&] { block_log::repair_log(blocks(), 0); }, ""},
      {"the open of a log of no block",
       [&] {
          block_log bl(blocks(), basic_blocklog_config{});
          bl.reset(genesis_state().compute_chain_id(), 50);
       },
       [&] { block_log bl(blocks(), basic_blocklog_config{}); }, ""},
      {"the open of a log of blocks", [&] { make_log(blocks(), 1, 10); },
       [&] { block_log bl(blocks(), basic_blocklog_config{}); },
       index.generic_string() +
           " file is empty, please use brivon-util to fix the problem. To make it again from the log, run: "
           "brivon-util block-log --blocks-dir '" +
           blocks().string() + "' make-index"},
   };
   // Another account's log where this run may give it away: the index is that account's too.
   const bool as_root = ::geteuid() == 0;
   constexpr uid_t log_uid = 65533;
   constexpr gid_t log_gid = 65530;
   const std::vector<acl_entry> log_acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 4, 65529},
                                           {acl_entry::group_obj, 4}, {acl_entry::mask, 4}, {acl_entry::other, 0}};
   bool acl_refused = false;
   for (const bool with_acl : {false, true}) {
      for (const auto& c : cases) {
         if (acl_refused) break;
         SCOPED_TRACE(c.name + (with_acl ? ", the log with an ACL entry" : ", the log 0640"));
         fs::remove_all(blocks());
         for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().rfind("blocks-", 0) == 0) fs::remove_all(e.path());
         c.make_log();
         fs::remove(index);
         ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
         if (as_root) {
            ASSERT_EQ(::chown(log.c_str(), log_uid, log_gid), 0);
         }
         if (with_acl && !jx_test::set_access_acl(log, log_acl)) {
            const int err = errno;
            jx_test::row_not_run("the rows of a log with an ACL entry", "the file system of " + blocks().string() +
                                                                             " refused an ACL on " + log.string() + ": " +
                                                                             std::strerror(err));
            acl_refused = true;
            break;
         }
         EXPECT_EQ(thrown_message(c.run), c.refusal);
         ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(index)));
         struct stat made {}, of_log {};
         ASSERT_EQ(::stat(index.c_str(), &made), 0);
         ASSERT_EQ(::stat(log.c_str(), &of_log), 0);
         EXPECT_EQ(made.st_uid, of_log.st_uid);
         EXPECT_EQ(made.st_gid, of_log.st_gid);
         EXPECT_EQ(made.st_mode & 07777, of_log.st_mode & 07777)
             << "the index has mode 0" << std::oct << (made.st_mode & 07777) << ", the log 0" << (of_log.st_mode & 07777);
         EXPECT_EQ(jx_test::access_acl_of(index), jx_test::access_acl_of(log));
      }
   }
}

TEST_F(tools_fixture, repair_cut_entry_saves_the_tail) {
   const auto log = make_log(blocks(), 1, 10);
   auto bytes = slurp(blocks() / "blocks.log");
   const auto idx = slurp(blocks() / "blocks.index");
   const uint64_t start10 = le64(idx, 8 * 9);
   bytes.resize(start10 + 30);  // ends inside block 10
   spit(blocks() / "blocks.log", bytes);
   const fs::path backup = block_log::repair_log(blocks(), 0, "");
   EXPECT_TRUE(jx_test::same_bytes(slurp(backup / "blocks.log"), bytes));
   const auto r = parse_dir(blocks());
   EXPECT_TRUE(r.consistent) << r.problem;
   EXPECT_EQ(r.blocks, range_of(log.blocks, 1, 9));
   int tails = 0;
   for (const auto& e : fs::directory_iterator(blocks()))
      if (e.path().filename().string().rfind("blocks-bad-tail-", 0) == 0) {
         ++tails;
         EXPECT_EQ(fs::file_size(e.path()), 30u);
      }
   EXPECT_EQ(tails, 1);
}

TEST_F(tools_fixture, repair_stops_at_a_skipped_block_or_broken_link) {
   // Block 7 directly after block 5: the log made from two chains glued together.
   const auto log = make_log(blocks(), 1, 10);
   const auto bytes = slurp(blocks() / "blocks.log");
   const auto idx = slurp(blocks() / "blocks.index");
   std::vector<char> glued(bytes.begin(), bytes.begin() + static_cast<long>(le64(idx, 8 * 5)));  // blocks 1..5
   const uint64_t s7 = le64(idx, 8 * 6), e7 = le64(idx, 8 * 7);
   std::vector<char> entry7(bytes.begin() + static_cast<long>(s7), bytes.begin() + static_cast<long>(e7));
   set_le64(entry7, entry7.size() - 8, glued.size());
   glued.insert(glued.end(), entry7.begin(), entry7.end());
   spit(blocks() / "blocks.log", glued);
   fs::remove(blocks() / "blocks.index");
   block_log::repair_log(blocks(), 0);
   EXPECT_EQ(parse_dir(blocks()).blocks, range_of(log.blocks, 1, 5));
}

// Blocks a crash damaged in place while later ones were written whole (a disk writes unsynced
// sectors in any order): zeros over a block's receipts, or over its header's first bytes (its
// time, its producer), leave bytes that decode and link. The repair keeps only the blocks before.
TEST_F(tools_fixture, repair_stops_at_a_block_whose_bytes_a_crash_zeroed) {
   const struct {
      const char* what;
      size_t from;  ///< zeros from this byte of block 7's entry
      size_t to;    ///< up to this one, from its end when negative
   } rows[] = {{"its time", 0, 4}, {"its producer", 4, 12}, {"its receipts", 0, 0}};
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      const auto log = make_log(blocks(), 1, 10, 200);
      auto bytes = slurp(blocks() / "blocks.log");
      const auto idx = slurp(blocks() / "blocks.index");
      const uint64_t s7 = le64(idx, 8 * 6), e7 = le64(idx, 8 * 7);
      // The receipts: the 200 payload bytes and the receipt around them, before the block's last
      // byte (its count of extensions) and the 8 bytes that end the entry.
      const size_t from = r.to == 0 ? static_cast<size_t>(e7 - 9 - 150) : static_cast<size_t>(s7) + r.from;
      const size_t to = r.to == 0 ? static_cast<size_t>(e7 - 9) : static_cast<size_t>(s7) + r.to;
      std::fill(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to), char(0));
      spit(blocks() / "blocks.log", bytes);
      block_log::repair_log(blocks(), 0, "");
      EXPECT_EQ(parse_dir(blocks()).blocks, range_of(log.blocks, 1, 6));
   }
}

TEST_F(tools_fixture, repair_refusals_move_nothing) {
   EXPECT_TRUE(has_substr(thrown_message([&] { block_log::repair_log(tmp.path() / "none", 0); }), "Block log not found"));
   make_log(blocks(), 1, 3);
   auto bytes = slurp(blocks() / "blocks.log");
   bytes[3] = static_cast<char>(0x80);
   bytes.insert(bytes.end(), {3, 0, 0, 0});
   spit(blocks() / "blocks.log", bytes);
   EXPECT_EQ(thrown_message([&] { block_log::repair_log(blocks(), 0); }), "pruned block log cannot be repaired");
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), bytes));
   int siblings = 0;
   for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("blocks-", 0) == 0) ++siblings;
   EXPECT_EQ(siblings, 0);
}

// ---------------------------------------------------------------- vacuum

TEST_F(tools_fixture, pruned_log_opened_as_basic_is_vacuumed) {
   test_support::block_generator::options o;
   o.sign = false;
   o.first_block_num = 100;
   test_support::block_generator gen(o);
   block_map all;
   const chain_id_type id = genesis_state().compute_chain_id();
   {
      block_log bl(blocks(), prune_blocklog_config{50, 4096, std::nullopt});
      bl.reset(id, 100);
      for (int i = 0; i < 300; ++i) {
         auto b = gen.next();
         bl.append(b, b->calculate_id());
         all[b->block_num()] = b->packed_bytes;
      }
   }
   ASSERT_TRUE(block_log::is_pruned_log(blocks()));
   uint32_t first_kept = 0;
   {
      block_log bl(blocks(), basic_blocklog_config{});
      first_kept = bl.first_block_num();
      EXPECT_EQ(bl.version(), 3u);
      ASSERT_TRUE(bl.head());
      EXPECT_EQ(bl.head()->block_num(), 399u);
   }
   EXPECT_FALSE(block_log::is_pruned_log(blocks()));
   const auto r = parse_dir(blocks());
   EXPECT_TRUE(r.consistent) << r.problem;
   EXPECT_EQ(r.version_word, 3u);
   EXPECT_EQ(r.first_block, first_kept);
   EXPECT_EQ(r.first_entry, 48u);
   EXPECT_GE(first_kept, 300u);
   EXPECT_EQ(r.blocks, range_of(all, first_kept, 399));
   EXPECT_NO_THROW(block_log::smoke_test(blocks(), 1));
}

// ---------------------------------------------------------------- journal

TEST_F(tools_fixture, trim_at_both_ends_is_checked_whole_before_anything_changes) {
   const auto log = make_log(blocks(), 1, 40);
   const auto before_log = slurp(blocks() / "blocks.log");
   const fs::path old = blocks() / "old";
   struct trim_case {
      uint32_t first, last;
      int answer;
   };
   for (const auto& c : std::vector<trim_case>{{1, 30, 3}, {35, 30, 3}, {50, 60, 2}, {10, 50, 2}, {0, 0, 1}}) {
      EXPECT_EQ(block_log::trim_blocklog(blocks(), old, c.first, c.last), c.answer) << c.first << " " << c.last;
      EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), before_log)) << c.first << " " << c.last;
      EXPECT_FALSE(fs::exists(old / "old.log"));
   }
   EXPECT_EQ(block_log::trim_blocklog(blocks(), old, 0, ~uint32_t(0)), 0);
   EXPECT_EQ(block_log::trim_blocklog(blocks(), old, 5, 25), 0);
   const auto r = parse_dir(blocks());
   EXPECT_TRUE(r.consistent) << r.problem;
   EXPECT_EQ(r.blocks, range_of(log.blocks, 5, 25));
   EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.log"), before_log));
   // Nothing of the operation is left beside the pair.
   for (const auto& e : fs::directory_iterator(blocks()))
      EXPECT_TRUE(e.path().filename() == "blocks.log" || e.path().filename() == "blocks.index" ||
                  e.path().filename() == "old" || e.path().filename() == "blocks.lock")
          << e.path();
}

TEST_F(tools_fixture, a_journal_this_program_did_not_write_stops_every_tool_and_changes_nothing) {
   make_log(blocks(), 1, 20);
   const auto before_log = slurp(blocks() / "blocks.log");
   const auto before_index = slurp(blocks() / "blocks.index");
   const std::string outside = "lies outside its directory";
   const std::string damaged = "is this program's block log tools' journal, but it is damaged";
   const std::vector<std::pair<std::string, std::string>> journals = {
       {"", "cannot be read"},
       {"brivon-util block log journal 1\noperation\tx\n", damaged},
       {"something else\n", "cannot be read"},
       {"brivon-util block log journal 1\noperation\tx\nstate\tcommitting\nmove\t../elsewhere\tblocks.log\nend\n",
        outside},
       {"brivon-util block log journal 2\noperation\tx\nstate\tpreparing\nowned\t/etc/passwd\nend\n", outside},
       {"brivon-util block log journal 2\noperation\tx\nstate\tpreparing\nowned\told/../../x\nend\n", outside},
       // A size of 20 digits beyond 64 bits is told as a broken line, not as a failed conversion.
       {"brivon-util block log journal 1\noperation\tx\nstate\tcommitting\ntruncate\tblocks.log\t99999999999999999999\n"
        "end\n",
        "a broken truncate line: 99999999999999999999 does not fit 64 bits"},
       {"brivon-util block log journal 2\noperation\tx\nstate\tcommitting\ncut\tblocks.log\t99999999999999999999\t" +
            std::string(64, 'a') + "\nend\n",
        "a broken cut line: 99999999999999999999 does not fit 64 bits"},
       {"brivon-util block log journal 2\noperation\tx\nstate\tcommitting\nmove\tblocks.work/a\tblocks.log\t1 2 3 "
        "nodigest\tnothing\nend\n",
        "a broken move line"},
   };
   for (const auto& [text, told] : journals) {
      spit(blocks() / "blocks.journal", std::vector<char>(text.begin(), text.end()));
      EXPECT_TRUE(has_substr(thrown_message([&] { block_log::trim_blocklog_end(blocks(), 10); }), told)) << text;
      EXPECT_TRUE(has_substr(thrown_message([&] { block_log::smoke_test(blocks(), 0); }), told)) << text;
      EXPECT_TRUE(fs::exists(blocks() / "blocks.journal")) << text;
      EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), before_log));
      EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.index"), before_index));
   }
}

TEST_F(tools_fixture, read_only_tools_name_an_unfinished_operation) {
   make_log(blocks(), 1, 20);
   const std::string text =
       "brivon-util block log journal 1\noperation\ttrim-blocklog --first 0 --last 10\n"
       "command\tbrivon-util block-log --blocks-dir 'x' trim-blocklog --first 0 --last 10\nstate\tcommitting\n"
       "truncate\tblocks.index\t80\nend\n";
   spit(blocks() / "blocks.journal", std::vector<char>(text.begin(), text.end()));
   const auto u = find_unfinished_operation(blocks());
   ASSERT_TRUE(u.has_value());
   EXPECT_EQ(u->operation, "trim-blocklog --first 0 --last 10");
   EXPECT_TRUE(u->committing);
   const std::string m = thrown_message([&] { block_log::smoke_test(blocks(), 0); });
   EXPECT_TRUE(has_substr(m, "holds an unfinished trim-blocklog --first 0 --last 10")) << m;
   // Named for the directory it is found in, which an older build's command line may not name.
   EXPECT_TRUE(has_substr(m, "brivon-util block-log --blocks-dir '" + blocks().string() +
                                 "' trim-blocklog --first 0 --last 10")) << m;
   EXPECT_TRUE(fs::exists(blocks() / "blocks.journal"));
   // The next writing tool finishes it: the index is cut to 10 slots.
   const auto done = finish_interrupted_operation(blocks());
   ASSERT_TRUE(done.has_value());
   EXPECT_TRUE(done->completed);
   EXPECT_EQ(fs::file_size(blocks() / "blocks.index"), 80u);
   EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
}

// ---------------------------------------------------------------- entries of every size

namespace {

// Block sizes around the point where entries stop being gathered into runs and move
// through the kernel copy instead: single large blocks between small ones, large blocks
// side by side, and runs of small ones.
uint32_t mixed_payload(uint32_t n) {
   static const uint32_t sizes[] = {0, 40 * 1024, 1500, 100 * 1024, 31 * 1024, 33 * 1024, 0, 0, 70 * 1024, 200};
   return sizes[n % (sizeof(sizes) / sizeof(sizes[0]))];
}

struct kernel_copy_off {
   kernel_copy_off() { korvo::chain::tools_detail::allow_kernel_copy(false); }
   ~kernel_copy_off() { korvo::chain::tools_detail::allow_kernel_copy(true); }
};

}  // namespace

TEST_F(tools_fixture, entries_of_every_size_are_moved_with_their_positions_rewritten) {
   const auto log = make_log_sized(blocks(), 1, 40, mixed_payload);
   const auto src_log = slurp(blocks() / "blocks.log");
   for (const bool kernel : {true, false}) {
      SCOPED_TRACE(kernel ? "kernel copy" : "copied here");
      std::optional<kernel_copy_off> off;
      if (!kernel) off.emplace();
      const fs::path dir = tmp.path() / (kernel ? "kernel" : "plain");
      block_log::extract_block_range(blocks(), dir / "ranges", 1, 17);
      block_log::extract_block_range(blocks(), dir / "ranges", 18, 40);
      block_log::split_blocklog(blocks(), dir / "split", 7);
      for (const auto& [stem, first, last] : std::vector<std::tuple<std::string, uint32_t, uint32_t>>{
               {"ranges/blocks-1-17", 1, 17}, {"ranges/blocks-18-40", 18, 40}, {"split/blocks-1-7", 1, 7},
               {"split/blocks-8-14", 8, 14}, {"split/blocks-36-40", 36, 40}}) {
         const auto r = parse_pair(dir / (stem + ".log"), dir / (stem + ".index"));
         EXPECT_TRUE(r.consistent) << stem << ": " << r.problem;
         EXPECT_EQ(r.blocks, range_of(log.blocks, first, last)) << stem;
      }
      // The first range keeps the source's positions: its bytes are a prefix of the source.
      const auto prefix = slurp(dir / "ranges/blocks-1-17.log");
      ASSERT_LE(prefix.size(), src_log.size());
      EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), src_log.begin()));
      // Merging the two ranges gives back the source log byte for byte.
      block_log::merge_blocklogs(dir / "ranges", dir / "merged");
      EXPECT_TRUE(jx_test::same_bytes(slurp(dir / "merged/blocks-1-40.log"), src_log));
      EXPECT_TRUE(jx_test::same_bytes(slurp(dir / "merged/blocks-1-40.index"), slurp(blocks() / "blocks.index")));
   }
   // Both ways give the same files.
   for (const char* f : {"ranges/blocks-18-40.log", "ranges/blocks-18-40.index", "split/blocks-29-35.log"})
      EXPECT_TRUE(jx_test::same_bytes(slurp(tmp.path() / "kernel" / f), slurp(tmp.path() / "plain" / f))) << f;
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), src_log));
}

TEST_F(tools_fixture, a_damaged_large_entry_is_refused_and_nothing_is_written) {
   struct case_t {
      const char* what;
      size_t offset_from_entry_start;  ///< SIZE_MAX: the entry's trailing position field
      const char* message;
   };
   // A changed number lies within the entries the end's proof reaches, whatever their size: the
   // log's damage, named with its block.
   for (const case_t c : {case_t{"position field", SIZE_MAX, "Block log file formatting is incorrect"},
                          case_t{"block number", 17, "Block 5 of "}}) {
      for (const bool kernel : {true, false}) {
         SCOPED_TRACE(std::string(c.what) + (kernel ? ", kernel copy" : ", copied here"));
         std::optional<kernel_copy_off> off;
         if (!kernel) off.emplace();
         scratch_dir here;
         const fs::path dir = here.path() / "blocks";
         make_log(dir, 1, 8, 64 * 1024);
         auto bytes = slurp(dir / "blocks.log");
         const auto idx = slurp(dir / "blocks.index");
         const uint64_t entry = le64(idx, 8 * 4), next = le64(idx, 8 * 5);  // block 5
         const size_t at = c.offset_from_entry_start == SIZE_MAX ? static_cast<size_t>(next - 8)
                                                                  : static_cast<size_t>(entry + c.offset_from_entry_start);
         bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
         spit(dir / "blocks.log", bytes);
         const fs::path o = here.path() / "out";
         EXPECT_TRUE(has_substr(thrown_message([&] { block_log::extract_block_range(dir, o, 2, 8); }), c.message));
         EXPECT_FALSE(fs::exists(o) && entries_but_lock(o) != 0);
         EXPECT_TRUE(jx_test::same_bytes(slurp(dir / "blocks.log"), bytes));
      }
   }
}

// A vacuum writes each large entry from the bytes its proof reads, piece by piece as they are read,
// with its position field after it: entries of every size, some larger than a piece of the proof
// (1 MiB) and some larger than a step handed to the disk (16 MiB), land whole at their new
// places, each with its position, beside runs of small ones.
TEST_F(tools_fixture, a_vacuumed_log_of_entries_of_every_size_holds_each_kept_block_at_its_place) {
   const auto payload = [](uint32_t n) -> uint32_t {
      if (n == 33) return 17 * 1000 * 1000;
      if (n % 10 == 7) return 1500 * 1000;
      return mixed_payload(n);
   };
   test_support::block_generator::options o;
   o.sign = false;
   test_support::block_generator gen(o);
   block_map all;
   {
      block_log bl(blocks(), prune_blocklog_config{30, 4096, std::nullopt});
      for (uint32_t n = 1; n <= 40; ++n) {
         gen.set_payload_bytes(payload(n));
         auto b = gen.next();
         if (n == 1)
            bl.reset(genesis_state(), b);
         else
            bl.append(b, b->calculate_id());
         all[b->block_num()] = b->packed_bytes;
      }
   }
   ASSERT_TRUE(block_log::is_pruned_log(blocks()));
   uint32_t first_kept = 0;
   {
      block_log bl(blocks(), basic_blocklog_config{});
      first_kept = bl.first_block_num();
   }
   ASSERT_FALSE(block_log::is_pruned_log(blocks()));
   ASSERT_LE(first_kept, 11u);
   const auto r = parse_dir(blocks());
   EXPECT_TRUE(r.consistent) << r.problem;
   EXPECT_EQ(r.first_block, first_kept);
   EXPECT_EQ(r.blocks, range_of(all, first_kept, 40));
   // An index made from the log alone, by its position fields, is the one written.
   const fs::path rebuilt = tmp.path() / "rebuilt.index";
   EXPECT_EQ(thrown_message([&] { block_log_data(blocks() / "blocks.log").construct_index(rebuilt); }), "");
   EXPECT_TRUE(slurp(rebuilt) == slurp(blocks() / "blocks.index"));
   EXPECT_NO_THROW(block_log::smoke_test(blocks(), 1));
}

// A log larger than the steps the copy works in (the buffer a run of small entries passes
// through, the amount handed to the disk at once): every entry lands whole, with its position.
TEST_F(tools_fixture, a_log_larger_than_the_copy_steps_moves_whole) {
   const auto log = make_log_sized(blocks(), 1, 7000, [](uint32_t n) { return n % 700 == 0 ? 40u * 1024 : 2800u; });
   const auto src_log = slurp(blocks() / "blocks.log");
   ASSERT_GT(src_log.size(), 20u << 20);
   block_log::extract_block_range(blocks(), tmp.path() / "ranges", 1, 1);
   block_log::extract_block_range(blocks(), tmp.path() / "ranges", 2, 7000);
   const auto r = parse_pair(tmp.path() / "ranges/blocks-2-7000.log", tmp.path() / "ranges/blocks-2-7000.index");
   EXPECT_TRUE(r.consistent) << r.problem;
   EXPECT_EQ(r.blocks, range_of(log.blocks, 2, 7000));
   block_log::merge_blocklogs(tmp.path() / "ranges", tmp.path() / "merged");
   EXPECT_TRUE(jx_test::same_bytes(slurp(tmp.path() / "merged/blocks-1-7000.log"), src_log));
   EXPECT_TRUE(jx_test::same_bytes(slurp(tmp.path() / "merged/blocks-1-7000.index"), slurp(blocks() / "blocks.index")));
}

// Large entries are copied as one span, 256 KiB at a time where the bytes pass through here,
// each position field rewritten in the chunk it lands in: a field that a chunk boundary cuts,
// 1 to 7 of its bytes in the next chunk, is rewritten in both.
TEST_F(tools_fixture, a_position_field_cut_by_a_copy_chunk_is_rewritten_whole) {
   constexpr uint64_t chunk = 256 * 1024;
   constexpr uint32_t payload = 32 * 1024;
   // The size of an entry of that payload in a log.
   uint64_t entry = 0;
   {
      scratch_dir here;
      make_log(here.path() / "blocks", 1, 3, payload);
      const auto idx = slurp(here.path() / "blocks/blocks.index");
      entry = le64(idx, 16) - le64(idx, 8);
   }
   ASSERT_LT(6 * entry, chunk - entry);
   for (uint64_t past = 1; past <= 7; ++past) {
      for (const bool kernel : {true, false}) {
         SCOPED_TRACE(std::to_string(past) + " bytes of the field past the chunk" +
                      (kernel ? ", kernel copy" : ", copied here"));
         std::optional<kernel_copy_off> off;
         if (!kernel) off.emplace();
         scratch_dir here;
         const fs::path dir = here.path() / "blocks";
         // Block 2 sized (larger than the rest) so that the part from it has the field of its
         // seventh entry (block 8) end `past` bytes into its second chunk.
         const uint32_t second = static_cast<uint32_t>(chunk + past - 6 * entry - (entry - payload));
         const auto log = make_log_sized(dir, 1, 12, [&](uint32_t n) { return n == 2 ? second : payload; });
         const auto idx = slurp(dir / "blocks.index");
         ASSERT_EQ(le64(idx, 8 * 8) - le64(idx, 8 * 1), chunk + past);
         block_log::extract_block_range(dir, here.path() / "out", 2, 12);
         const fs::path part = here.path() / "out/blocks-2-12.log";
         const auto r = parse_pair(part, here.path() / "out/blocks-2-12.index");
         EXPECT_TRUE(r.consistent) << r.problem;
         EXPECT_EQ(r.blocks, range_of(log.blocks, 2, 12));
         // An index made from the part alone, by its position fields, is the one written.
         const fs::path rebuilt = here.path() / "rebuilt.index";
         EXPECT_EQ(thrown_message([&] { block_log_data(part).construct_index(rebuilt); }), "");
         EXPECT_TRUE(slurp(rebuilt) == slurp(here.path() / "out/blocks-2-12.index"));
      }
   }
}

// A crash while the node appended a block larger than the window the search for the whole
// entries' end reads in (1 MiB): the cut entry's bytes fill more than one window, and the
// end of the whole entries lies in a window below the first. Where the 8 bytes before that end
// are cut by a window's low edge, the window below holds them.
TEST_F(tools_fixture, the_whole_entries_end_is_found_below_a_cut_block_larger_than_a_search_window) {
   constexpr uint64_t window = uint64_t(1) << 20;
   make_log_sized(blocks(), 1, 7, [](uint32_t n) { return n == 7 ? 5u << 19 : 2000u; });
   const fs::path path = blocks() / "blocks.log";
   const auto bytes = slurp(path);
   const auto idx = slurp(blocks() / "blocks.index");
   const uint64_t begin = le64(idx, 0), whole_end = le64(idx, 8 * 6);  // block 7 starts where block 6 ends
   const uint64_t last = bytes.size() - whole_end;
   ASSERT_GT(last, 2 * window + 4096);
   struct cut_case {
      std::string name;
      uint64_t kept;  ///< bytes of block 7's entry left
   };
   std::vector<cut_case> cases = {
       {"a few bytes of it", 30},
       {"just over a window of it", window + 1},
       {"a window and a page of it", window + 4096},
       {"over two windows of it", 2 * window + 100},
       {"all but its last byte", last - 1},
   };
   // The search's first window holds the last `window` + 1 bytes, so a cut that keeps a window
   // less 6 to a window of the entry leaves 1 to 7 of the 8 bytes before its start there.
   for (uint64_t k = window - 6; k <= window; ++k) cases.push_back({std::to_string(window - k) + " bytes short of a window of it", k});
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      spit(path, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(whole_end + c.kept)));
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::optional<korvo::chain::torn_tail> found;
      const std::string thrown =
          thrown_message([&] { found = korvo::chain::find_torn_tail(fd, path, begin, whole_end + c.kept, 1); });
      ::close(fd);
      ASSERT_EQ(thrown, "");
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->whole_end, whole_end);
      EXPECT_EQ(found->last_whole_block, std::optional<uint32_t>(6));
      EXPECT_EQ(found->next_block, std::optional<uint32_t>(7));
      EXPECT_FALSE(found->whole_block_after);
   }
}

// ---------------------------------------------------------------- file failures

TEST_F(tools_fixture, file_failures_begin_with_the_file_lead_and_name_the_file) {
   using namespace korvo::chain::tools_detail;
   fs::create_directories(blocks());
   const fs::path missing = blocks() / "missing";
   const fs::path to = blocks() / "to";
   const fs::path pipe = blocks() / "pipe.index";
   ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
   const fs::path sub = blocks() / "sub.index";
   fs::create_directory(sub);
   const std::string gone = ", error: " + std::to_string(ENOENT) + " (" + std::strerror(ENOENT) + "): iostream error";
   const auto fill = [](jx::cfile&) {};
   struct failure_case {
      const char* name;
      std::function<void()> call;
      std::string what;
   };
   const std::vector<failure_case> cases{
      {"sync of a missing file", [&] { fsync_file(missing); },
       "cfile: " + missing.generic_string() + " unable to open for sync" + gone},
      {"sync of a missing directory", [&] { fsync_dir(missing); },
       "cfile: " + missing.generic_string() + " unable to open directory for sync" + gone},
      {"rename of a missing file", [&] { rename_no_replace(missing, to); },
       "cfile: " + missing.generic_string() + " unable to rename to " + to.generic_string() + gone},
      {"second name of a missing file", [&] { preserve_copy(missing, to); },
       "cfile: " + missing.generic_string() + " unable to link to " + to.generic_string() + gone},
      {"replacing a pipe", [&] { korvo::chain::replace_file(pipe, fill); },
       "cfile: " + pipe.generic_string() +
           " is not a regular file and cannot be replaced: it is a named pipe (FIFO): iostream error"},
      {"replacing a directory", [&] { korvo::chain::replace_file(sub, fill); },
       "cfile: " + sub.generic_string() + " is not a regular file and cannot be replaced: it is a directory: iostream error"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      try {
         c.call();
         ADD_FAILURE() << "no failure";
      } catch (const std::ios_base::failure& e) {
         EXPECT_EQ(std::string(e.what()), c.what);
      }
   }
   EXPECT_FALSE(fs::exists(to));
}

// ---------------------------------------------------------------- temporaries of other writers

namespace held_index_writer {

using jx::test_hooks::writer_step;

writer_step held_at;
fs::path blocks_dir;
/// How the writing tool ended: 0 when it settled the directory, 1 when it failed.
int cleanup = -1;
bool temporary_survived = false;

/// Holds make-index's writer at `held_at` while a writing tool on the same directory, in another
/// process, settles the directory (which removes abandoned temporaries).
void writing_tool_at(writer_step step, const fs::path& temporary) {
   if (step != held_at || cleanup != -1) return;
   const pid_t pid = ::fork();
   if (pid == 0) {
      jx::test_hooks::durable_writer_at = nullptr;
      try {
         finish_interrupted_rewrite(blocks_dir);
         ::_exit(0);
      } catch (...) {
         ::_exit(1);
      }
   }
   int ws = 0;
   if (::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) cleanup = WEXITSTATUS(ws);
   temporary_survived = fs::exists(temporary);
}

}  // namespace held_index_writer

TEST_F(tools_fixture, a_writing_tool_leaves_the_temporary_of_an_index_being_written_into_its_directory) {
   // make-index -o DIR/blocks.index: its writer holds only the lock of its temporary file.
   const struct {
      const char* name;
      jx::test_hooks::writer_step step;
      bool survives;  ///< the temporary the writer was held with
   } cases[] = {
      // Not locked yet, so taken for abandoned: the writer makes another.
      {"created, not yet locked", jx::test_hooks::writer_step::created, false},
      {"locked", jx::test_hooks::writer_step::locked, true},
      {"synced, before the rename", jx::test_hooks::writer_step::before_rename, true},
   };
   const auto log = make_log(blocks(), 1, 10);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(blocks() / "blocks.index");
      held_index_writer::held_at = c.step;
      held_index_writer::blocks_dir = blocks();
      held_index_writer::cleanup = -1;
      held_index_writer::temporary_survived = false;
      jx::test_hooks::durable_writer_at = &held_index_writer::writing_tool_at;
      try {
         block_log::construct_index(blocks() / "blocks.log", blocks() / "blocks.index");
      } catch (const std::exception& e) {
         ADD_FAILURE() << "make-index failed: " << e.what();
      }
      jx::test_hooks::durable_writer_at = nullptr;
      EXPECT_EQ(held_index_writer::cleanup, 0) << "the writing tool failed or did not run";
      EXPECT_EQ(held_index_writer::temporary_survived, c.survives);
      EXPECT_EQ(parse_dir(blocks()).blocks, log.blocks);
      EXPECT_EQ(entries_but_lock(blocks()), 2);
   }
}

// A pipe moved over blocks.log once the trim has judged and read it: the backup is the pair
// that was read, through its descriptors, on the same file system (where a link by name would
// link the pipe) and on another one (where a copy by name would wait on the pipe).
TEST_F(tools_fixture, the_backup_of_a_trim_is_the_log_it_read_whatever_has_taken_its_name) {
   for (const bool other_file_system : {false, true}) {
      const char* row = other_file_system ? "old/ on another file system" : "old/ beside the log";
      if (other_file_system && !jx_test::mounts_refused().empty()) {
         jx_test::row_not_run(row, jx_test::mounts_refused());
         continue;
      }
      SCOPED_TRACE(row);
      fs::remove_all(blocks());
      make_log(blocks(), 1, 12);
      const auto src_log = slurp(blocks() / "blocks.log");
      const fs::path old = blocks() / "old";
      fs::create_directories(old);
      pipe_staged = tmp.path() / "staged-pipe";
      fs::remove(pipe_staged);
      ASSERT_EQ(::mkfifo(pipe_staged.c_str(), 0600), 0);
      const std::string said = answer_in_child([&]() -> std::string {
         if (other_file_system) {
            if (const std::string why = jx_test::enter_private_mounts(); !why.empty())
               return "no mount namespace, though this system gives one: " + why;
            if (::mount("tmpfs", old.c_str(), "tmpfs", 0, nullptr) != 0)
               return std::string("no tmpfs mounted, though this system gives mounts: ") + std::strerror(errno);
         }
         pipe_target = blocks() / "blocks.log";
         set_rewrite_step_hook(&move_pipe_in_at_work_folder);
         const int r = block_log::trim_blocklog(blocks(), old, 3, 8);
         set_rewrite_step_hook(nullptr);
         if (r != 0) return "trim answered " + std::to_string(r);
         if (!fs::is_regular_file(fs::symlink_status(old / "old.log"))) return "old.log is not a regular file";
         if (slurp(old / "old.log") != src_log) return "old.log is not the log that was read";
         const auto p = parse_dir(blocks());
         if (!p.consistent) return "the trimmed pair: " + p.problem;
         return "kept";
      });
      EXPECT_EQ(said, "kept");
   }
}

/// The backup folder on another file system, swapped for a link to a folder of root's once the
/// new pair is staged and swapped back once the backup is made: the copies go to the folder
/// the trim opened, none to the other.
namespace backup_swap {
fs::path backup, swap;
bool swapped = false, back = false;
void swap_backup(const char* step) {
   const std::string at(step);
   if (at == "pair staged" && !swapped) swapped = true;
   else if (at == "backup made" && swapped && !back) back = true;
   else return;
   if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) std::abort();
}
}  // namespace backup_swap

TEST_F(tools_fixture, a_copy_into_old_on_another_file_system_goes_to_the_folder_opened_whatever_has_taken_its_name) {
   const auto log = make_log(blocks(), 1, 40);
   const auto src_log = slurp(blocks() / "blocks.log");
   const fs::path disk = blocks() / "old";
   fs::create_directories(disk);
   const std::string said = answer_in_child([&]() -> std::string {
      if (const std::string why = jx_test::enter_private_mounts(); !why.empty()) return "skipped: " + why;
      if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, nullptr) != 0) return "skipped: this system refuses to mount a tmpfs";
      // The swap is a rename, so the backup folder, the link and the other folder all lie on
      // the other disk.
      const fs::path backup = disk / "deeper", other = disk / "root-only", planted = disk / "planted";
      fs::create_directory(backup);
      fs::create_directory(other);
      fs::permissions(other, fs::perms::owner_all);
      fs::create_directory_symlink(other, planted);
      // The link is the folder's user's, not root's.
      if (::geteuid() == 0 && ::lchown(planted.c_str(), 65534, 65534) != 0) return "the link cannot be given away";
      backup_swap::backup = backup;
      backup_swap::swap = planted;
      set_rewrite_step_hook(&backup_swap::swap_backup);
      const std::string thrown = thrown_message([&] { block_log::trim_blocklog_front(blocks(), backup, 10); });
      set_rewrite_step_hook(nullptr);
      if (!thrown.empty()) return "refused: " + thrown;
      if (!backup_swap::swapped || !backup_swap::back) return "the backup folder was never swapped";
      if (!fs::is_empty(other)) return "the other folder holds " + fs::directory_iterator(other)->path().string();
      if (slurp(backup / "old.log") != src_log) return "old.log is not the log that was trimmed";
      if (!(parse_dir(blocks()).blocks == range_of(log.blocks, 10, 40))) return "the trimmed pair is not blocks 10-40";
      return "kept";
   });
   if (said.rfind("skipped: ", 0) == 0) GTEST_SKIP() << said.substr(9);
   EXPECT_EQ(said, "kept");
}

// The sync of a file by name meets a terminal put there: it is refused as not a regular file
// and never becomes the controlling terminal of a session leader.
TEST_F(tools_fixture, a_terminal_met_by_the_sync_of_a_file_is_refused_and_never_taken) {
   using namespace jx::test;
   const pseudo_terminal terminal;
   ASSERT_TRUE(terminal.ok()) << "no pseudo-terminal: " << std::strerror(errno);
   fs::create_directories(blocks());
   const fs::path name = blocks() / "blocks.log";
   fs::create_symlink(terminal.slave, name);
   const auto outcome = call_as_session_leader(terminal.slave, name, terminal_placement::symbolic_link, [&] {
      return thrown_message([&] { tools_detail::fsync_file(name); }) ==
             "cannot read " + name.generic_string() + ": it is a character device, not a regular file";
   });
   EXPECT_EQ(outcome, terminal_outcome::kept_out);
}

namespace {

/// The truncation a test holds: the file cut shorter by something else once the trim has
/// judged its size, at the `cut_at`-th file judged (the index is cut first, then the log).
fs::path cut_name;
int cut_at = 0;
int judged_seen = 0;
void cut_once_judged(const char* step) {
   if (std::string(step) != "file judged for its cut" || ++judged_seen != cut_at) return;
   fs::resize_file(cut_name, 16);
}

}  // namespace

// A file cut shorter between the end trim's look at its size and its cut would be extended
// with zeros by the cut: the trim must refuse it, not end with a log of zeros.
TEST_F(tools_fixture, an_end_trim_refuses_a_file_cut_shorter_under_it) {
   for (const auto& [name, at] : std::vector<std::pair<std::string, int>>{{"blocks.index", 1}, {"blocks.log", 2}}) {
      SCOPED_TRACE(name + " cut under the trim");
      fs::remove_all(blocks());
      make_log(blocks(), 1, 12, 100);
      cut_name = blocks() / name;
      cut_at = at;
      judged_seen = 0;
      set_rewrite_step_hook(&cut_once_judged);
      const std::string said = thrown_message([&] { block_log::trim_blocklog_end(blocks(), 8); });
      set_rewrite_step_hook(nullptr);
      // Every file is judged before any is cut: the hook has cut its file by the first cut.
      EXPECT_GE(judged_seen, at) << "the truncation was not held";
      EXPECT_TRUE(has_substr(said, "it was changed by something else")) << said;
      EXPECT_TRUE(has_substr(said, cut_name.generic_string() + " should end with ")) << said;
      // Refused again by the next run, never taken for a finished trim.
      EXPECT_TRUE(has_substr(thrown_message([&] { block_log::trim_blocklog_end(blocks(), 8); }),
                             "changed by something else"));
   }
}

namespace {

/// A step after which the next call fails, once.
std::string failing_step;
int failing_occurrence = 0;
int failing_seen = 0;
void fail_after_step(const char* step) {
   if (failing_step != step || ++failing_seen != failing_occurrence) return;
   throw std::ios_base::failure("cfile: injected after " + failing_step + ", error: 5 (Input/output error)");
}

}  // namespace

// A failure once the committing journal is written tells what is in place, keeps the journal,
// and the rerun of the same command finishes it and answers as a complete run does.
TEST_F(tools_fixture, a_failure_once_a_trim_commits_tells_what_is_in_place_and_the_rerun_settles) {
   struct row {
      const char* what;
      bool front;
      const char* step;
      int occurrence;
      const char* told;
   };
   const row rows[] = {
       {"the log's rename fails", true, "file moved", 1, "stopped while putting its new files in place (1 of 2 moved, nothing lost)"},
       {"the folder's sync fails", true, "file moved", 2,
        "has put its result in place, but it is not yet synced to the disk and may not survive a crash"},
       {"the journal's removal fails", true, "work folder removed", 1,
        "has put its result in place and synced it, but could not remove its work folder and journal"},
       {"the log's cut fails", false, "file truncated", 1, "stopped while cutting its files to their new ends"},
       {"a failure right after the log's cut", false, "file truncated", 2,
        "has put its result in place, but it is not yet synced to the disk and may not survive a crash"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      const auto log = make_log(blocks(), 1, 30, 100);
      auto run = [&] {
         if (r.front) return block_log::trim_blocklog_front(blocks(), blocks() / "old", 10) ? 0 : 3;
         return block_log::trim_blocklog(blocks(), blocks() / "old", 0, 20);
      };
      failing_step = r.step;
      failing_occurrence = r.occurrence;
      failing_seen = 0;
      set_rewrite_step_hook(&fail_after_step);
      const std::string said = thrown_message([&] { run(); });
      set_rewrite_step_hook(nullptr);
      EXPECT_TRUE(has_substr(said, r.told)) << said;
      EXPECT_TRUE(has_substr(said, "Input/output error")) << said;
      EXPECT_TRUE(has_substr(said, "block-log --blocks-dir '" + blocks().string() + "' trim-blocklog")) << said;
      EXPECT_TRUE(fs::exists(blocks() / "blocks.journal")) << "the journal that finishes it is kept";
      int again = -1;
      EXPECT_EQ(thrown_message([&] { again = run(); }), "");
      EXPECT_EQ(again, 0);
      EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
      EXPECT_FALSE(fs::exists(blocks() / "blocks.work"));
      const auto p = parse_dir(blocks());
      EXPECT_TRUE(p.consistent) << p.problem;
      EXPECT_TRUE(p.blocks == (r.front ? range_of(log.blocks, 10, 30) : range_of(log.blocks, 1, 20)));
      if (r.front) {
         EXPECT_TRUE(parse_pair(blocks() / "old" / "old.log", blocks() / "old" / "old.index").blocks == log.blocks);
      }
   }
}

namespace {

/// The folder whose copy in progress a test stops, and the signal it stops the trim with.
fs::path watched_old;
int stopping_signal = 0;

bool partial_copy_in_old() {
   std::error_code ec;
   for (const auto& e : fs::directory_iterator(watched_old, ec))
      if (e.path().filename().string().rfind(".old.log.tmp-", 0) == 0) return true;
   return false;
}
void stop_while_copying(const char*) {
   if (partial_copy_in_old()) ::raise(stopping_signal);
}
void stop_while_copying_at(jx::test_hooks::writer_step step, const fs::path&) {
   if (step == jx::test_hooks::writer_step::locked && partial_copy_in_old()) ::raise(stopping_signal);
}

}  // namespace

// A trim stopped while it copies the log into an old/ on another file system: Ctrl-C leaves no
// partial copy, and the one a kill leaves is removed by the next trim, which then keeps the
// whole log there.
TEST_F(tools_fixture, a_trim_stopped_while_it_copies_into_old_on_another_file_system_leaves_no_partial_copy) {
   // Outside the fixture's folder: the handlers of Ctrl-C remove that folder with everything
   // in it, as they remove every temporary folder registered in the process.
   std::string made = (fs::temp_directory_path() / "brivon-trim-old-XXXXXX").string();
   ASSERT_NE(::mkdtemp(made.data()), nullptr);
   const fs::path base = made;
   const fs::path blocks = base / "blocks";
   for (const int sig : {SIGKILL, SIGINT}) {
      SCOPED_TRACE(sig == SIGKILL ? "killed" : "interrupted");
      fs::remove_all(blocks);
      make_log(blocks, 1, 40, 2000);
      const auto src_log = slurp(blocks / "blocks.log");
      const fs::path old = blocks / "old";
      fs::create_directories(old);
      const std::string said = answer_in_child([&]() -> std::string {
         if (const std::string why = jx_test::enter_private_mounts(); !why.empty()) return "skipped: " + why;
         if (::mount("tmpfs", old.c_str(), "tmpfs", 0, nullptr) != 0) return "skipped: this system refuses to mount a tmpfs";
         const pid_t trim = ::fork();
         if (trim == 0) {
            jx_test::default_termination_signals();
            if (sig == SIGINT) jx::cleanup_on_signal::install_handlers();
            watched_old = old;
            stopping_signal = sig;
            set_rewrite_step_hook(&stop_while_copying);
            jx::test_hooks::durable_writer_at = &stop_while_copying_at;
            try {
               block_log::trim_blocklog(blocks, old, 3, 30);
            } catch (...) {
            }
            ::_exit(0);
         }
         int status = 0;
         if (::waitpid(trim, &status, 0) != trim || !WIFSIGNALED(status) || WTERMSIG(status) != sig)
            return "the trim was not stopped while it copied";
         watched_old = old;
         if (sig == SIGINT && partial_copy_in_old()) return "Ctrl-C left the partial copy in old/";
         if (sig == SIGKILL && !partial_copy_in_old()) return "the kill left no partial copy to settle";
         if (const int r = block_log::trim_blocklog(blocks, old, 3, 30); r != 0)
            return "the next trim answered " + std::to_string(r);
         std::string left;
         for (const auto& e : fs::directory_iterator(old)) left += " " + e.path().filename().string();
         if (left != " old.index old.log" && left != " old.log old.index") return "old/ holds" + left;
         if (slurp(old / "old.log") != src_log) return "old.log is not the log that was trimmed";
         const auto p = parse_dir(blocks);
         if (!p.consistent) return "the trimmed pair: " + p.problem;
         return "settled";
      });
      if (said.rfind("skipped: ", 0) == 0) {
         fs::remove_all(base);
         GTEST_SKIP() << said.substr(9);
      }
      EXPECT_EQ(said, "settled");
   }
   fs::remove_all(base);
}

/// The name at which a step of an operation makes a directory, once: after the first file
/// moved into place, so the moves that follow keep failing, as they would on a broken disk.
fs::path directory_in_the_way;
void make_directory_after_first_move(const char* step) {
   if (std::string(step) != "file moved" || directory_in_the_way.empty()) return;
   fs::create_directories(directory_in_the_way / "kept");
   directory_in_the_way.clear();
}

// A commit that fails for good half way through its moves (a directory put at an output's name
// while the command ran) leaves its journal and every work file it names: once the directory
// is gone, the next tool finishes it, rather than finding a work file removed by the failing
// command's own clean-up.
TEST_F(tools_fixture, a_commit_that_cannot_be_settled_leaves_every_file_its_journal_names) {
   struct case_t {
      std::string name;
      std::function<void()> command;
      std::vector<std::string> outputs;  ///< stems of the parts made; the last one's log is in the way
   };
   const std::vector<case_t> cases = {
      {"extract", [&] { block_log::extract_block_range(blocks(), out(), 5, 30); }, {"blocks-5-30"}},
      {"split", [&] { block_log::split_blocklog(blocks(), out(), 16); }, {"blocks-1-16", "blocks-17-32", "blocks-33-40"}},
      {"merge", [&] { block_log::merge_blocklogs(tmp.path() / "parts", out()); }, {"blocks-1-40"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(blocks());
      fs::remove_all(out());
      fs::remove_all(tmp.path() / "parts");
      const auto log = make_log(blocks(), 1, 40);
      block_log::extract_block_range(blocks(), tmp.path() / "parts", 1, 20);
      block_log::extract_block_range(blocks(), tmp.path() / "parts", 21, 40);
      const fs::path blocked = out() / (c.outputs.back() + ".log");
      directory_in_the_way = blocked;
      set_rewrite_step_hook(&make_directory_after_first_move);
      const std::string said = thrown_message(c.command);
      set_rewrite_step_hook(nullptr);
      EXPECT_TRUE(has_substr(said, blocked.generic_string())) << said;
      EXPECT_TRUE(fs::exists(out() / "blocks.journal")) << said;

      fs::remove_all(blocked);
      bool settled = false;
      EXPECT_EQ(thrown_message([&] { settled = finish_interrupted_rewrite(out()); }), "");
      EXPECT_TRUE(settled);
      for (const auto& stem : c.outputs) {
         const auto p = parse_pair(out() / (stem + ".log"), out() / (stem + ".index"));
         EXPECT_TRUE(p.consistent) << stem << ": " << p.problem;
      }
      EXPECT_EQ(static_cast<size_t>(entries_but_lock(out())), 2 * c.outputs.size());
   }
}

// ---------------------------------------------------------------- a journal is its directory's

namespace {

/// Gives `to` the modification time of `from`, kept whole or, with `whole_seconds`, to the second
/// (what an archive of the older format keeps).
void copy_time(const fs::path& from, const fs::path& to, bool whole_seconds = false) {
   struct stat st {};
   ASSERT_EQ(::lstat(from.c_str(), &st), 0) << from;
   timespec times[2] = {st.st_atim, st.st_mtim};
   if (whole_seconds) times[1].tv_nsec = 0;
   ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << to;
}

/// `cp -a`: links copied as links, and each file's modification time kept.
void copy_tree(const fs::path& from, const fs::path& to) {
   fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
   for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && !it->is_symlink()) copy_time(it->path(), to / it->path().lexically_relative(from));
}

}  // namespace

// A trim stopped while it prepares leaves a journal that owns the backup it was making. A copy
// of the directory (or the directory moved away), settled after the trim has been run again on
// the original, acts on its own files alone: the original's backup stays.
TEST_F(tools_fixture, a_journal_acts_only_on_the_directory_it_is_found_in) {
   for (const bool moved : {false, true}) {
      SCOPED_TRACE(moved ? "the directory moved away, a new trim at its old path" : "a copy of the directory");
      fs::remove_all(tmp.path() / "blocks-other");
      fs::remove_all(blocks());
      const auto log = make_log(blocks(), 1, 30, 100);
      const auto before_log = slurp(blocks() / "blocks.log");
      const fs::path old = blocks() / "old";
      ASSERT_TRUE(stopped_at("work folder made", 1, [&] { block_log::trim_blocklog_front(blocks(), old, 10); }));
      ASSERT_TRUE(fs::exists(blocks() / "blocks.journal"));
      const fs::path other = tmp.path() / "blocks-other";
      if (moved) {
         fs::rename(blocks(), other);
         make_log(blocks(), 1, 30, 100);
      } else {
         copy_tree(blocks(), other);
      }
      EXPECT_TRUE(block_log::trim_blocklog_front(blocks(), old, 10));
      ASSERT_TRUE(jx_test::same_bytes(slurp(old / "old.log"), before_log));
      const auto backup_index = slurp(old / "old.index");

      // The writing command on the other directory undoes its own stopped trim there.
      const std::string said = thrown_message([&] { finish_interrupted_rewrite(other); });
      EXPECT_EQ(said, "");
      EXPECT_FALSE(fs::exists(other / "blocks.journal"));
      EXPECT_FALSE(fs::exists(other / "blocks.work"));
      EXPECT_TRUE(jx_test::same_bytes(slurp(other / "blocks.log"), before_log));
      EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.log"), before_log)) << "the original's backup was removed";
      EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.index"), backup_index));
   }
}

// A trim front stopped while it prepares, undone by another writing command: the folder for its
// backup goes when the trim made it, and only then; one that stood before stays as it was.
TEST_F(tools_fixture, an_undo_removes_the_backup_folder_its_run_made_and_no_other) {
   enum class before { absent, empty, holding_a_file };
   const std::vector<std::pair<std::string, int>> stops = {
       {"journal written", 1}, {"work folder made", 1}, {"backup made", 1}};
   for (const auto& [step, occurrence] : stops) {
      for (const before b : {before::absent, before::empty, before::holding_a_file}) {
         SCOPED_TRACE(step + (b == before::absent ? ", no old/ before" : b == before::empty ? ", an empty old/ before"
                                                                                            : ", old/ with a file before"));
         fs::remove_all(blocks());
         make_log(blocks(), 1, 30, 100);
         const auto before_log = slurp(blocks() / "blocks.log");
         const fs::path old = blocks() / "old";
         if (b != before::absent) fs::create_directories(old);
         if (b == before::holding_a_file) spit(old / "notes.txt", {'k', 'e', 'p', 't'});
         const std::string s = step;
         const int n = occurrence;  // clang 14 captures no binding
         ASSERT_TRUE(stopped_at(s, n, [&] { block_log::trim_blocklog_front(blocks(), old, 10); }));
         ASSERT_TRUE(fs::exists(blocks() / "blocks.journal"));
         EXPECT_EQ(thrown_message([&] { finish_interrupted_rewrite(blocks()); }), "");
         EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
         EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), before_log));
         EXPECT_EQ(fs::exists(old), b != before::absent) << "the undo left or removed the wrong old/";
         if (b != before::absent) {
            std::vector<fs::path> names;
            for (const auto& e : fs::directory_iterator(old)) names.push_back(e.path().filename());
            EXPECT_EQ(names, b == before::empty ? std::vector<fs::path>{} : std::vector<fs::path>{"notes.txt"});
         }
      }
   }
}

// Names that leave the journal's directory are refused with nothing touched: through a link on
// the way, and the absolute names of an older build's journal when they lie elsewhere. Those
// inside it are taken as names relative to it.
TEST_F(tools_fixture, a_journal_naming_a_file_outside_its_directory_is_refused_untouched) {
   make_log(blocks(), 1, 20);
   fs::create_directories(tmp.path() / "elsewhere");
   spit(tmp.path() / "elsewhere" / "old.log", {'k', 'e', 'p', 't'});
   const std::string v1 = "brivon-util block log journal 1\noperation\ttrim-blocklog --first 5 --last 4294967295\n"
                          "command\tbrivon-util block-log --blocks-dir 'x' trim-blocklog --first 5\nstate\tpreparing\n";
   const std::string v2 = "brivon-util block log journal 2\noperation\ttrim-blocklog --first 5 --last 4294967295\n"
                          "state\tpreparing\n";
   struct row {
      const char* what;
      std::string journal;
      bool link_old;   ///< blocks/old is a link to the other folder
      bool refused;
   };
   const fs::path outside_file = tmp.path() / "elsewhere" / "old.log";
   const fs::path inside_file = blocks() / "old" / "old.log";
   const std::vector<row> rows = {
       {"an older journal's absolute name elsewhere", v1 + "owned\t" + outside_file.string() + "\nend\n", false, true},
       {"an older journal's absolute name spelled with ..",
        v1 + "owned\t" + (blocks() / ".." / "elsewhere" / "old.log").string() + "\nend\n", false, true},
       // Not refused for good: the undo never reaches through the link, and leaves what it leads to.
       {"a name through a link on the way", v2 + "owned\told/old.log\nend\n", true, false},
       {"an older journal's absolute name inside", v1 + "owned\t" + inside_file.string() + "\nend\n", false, false},
       {"a relative name inside", v2 + "owned\told/old.log\nend\n", false, false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks() / "old");
      if (r.link_old) {
         fs::create_directory_symlink(tmp.path() / "elsewhere", blocks() / "old");
      } else {
         fs::create_directories(blocks() / "old");
         // The stopped trim's own backup: the bytes of the log it backs up.
         spit(inside_file, slurp(blocks() / "blocks.log"));
      }
      spit(blocks() / "blocks.journal", std::vector<char>(r.journal.begin(), r.journal.end()));
      const std::string said = thrown_message([&] { finish_interrupted_rewrite(blocks()); });
      EXPECT_TRUE(jx_test::same_bytes(slurp(outside_file), (std::vector<char>{'k', 'e', 'p', 't'}))) << said;
      if (r.refused) {
         EXPECT_TRUE(has_substr(said, "lies outside its directory")) << said;
         EXPECT_TRUE(has_substr(said, (blocks() / "blocks.journal").generic_string())) << said;
         EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
         EXPECT_TRUE(fs::exists(blocks() / "blocks.journal"));
         if (!r.link_old) {
            EXPECT_TRUE(fs::exists(inside_file));
         }
      } else {
         EXPECT_EQ(said, "");
         if (!r.link_old) { EXPECT_FALSE(fs::exists(inside_file)) << "the file the stopped trim owned is removed"; }
         EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
      }
      fs::remove(blocks() / "blocks.journal");
   }
}

// A rerun of a stopped command is matched by what it does: however its directories are
// spelled, and in a copy of the directory, it finishes the job and answers as a complete run.
TEST_F(tools_fixture, a_rerun_spelled_otherwise_or_in_a_copy_finishes_the_job) {
   make_log(tmp.path() / "src", 1, 40, 100);
   const auto all = make_log(tmp.path() / "src2", 1, 40, 100).blocks;
   fs::remove_all(tmp.path() / "src2");
   fs::create_directory_symlink(tmp.path(), tmp.path() / "link");
   const std::vector<std::pair<std::string, std::function<fs::path(const fs::path&)>>> spellings = {
       {"a trailing slash", [](const fs::path& d) { return d / ""; }},
       {"a dot on the way", [](const fs::path& d) { return d.parent_path() / "." / d.filename(); }},
       {"through a link", [&](const fs::path& d) { return tmp.path() / "link" / d.lexically_relative(tmp.path()); }},
       {"a copy", [&](const fs::path& d) {
           const fs::path copy = d.parent_path() / (d.filename().string() + "-copy");
           fs::remove_all(copy);
           copy_tree(d, copy);
           return copy;
        }},
   };
   for (const auto& [spelling, respelled] : spellings) {
      SCOPED_TRACE(spelling);
      {
         SCOPED_TRACE("trim at the front, stopped at its first move");
         fs::remove_all(blocks());
         copy_tree(tmp.path() / "src", blocks());
         ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }));
         const fs::path again = respelled(blocks());
         EXPECT_TRUE(front_trim_to_10_finishes(again, again / "old"));
         expect_front_trimmed_to_10(again, all);
      }
      {
         SCOPED_TRACE("trim at the end, stopped at its first cut");
         fs::remove_all(blocks());
         copy_tree(tmp.path() / "src", blocks());
         ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 25); }));
         const fs::path again = respelled(blocks());
         int answer = -1;
         EXPECT_EQ(thrown_message([&] { answer = block_log::trim_blocklog_end(again, 25); }), "");
         EXPECT_EQ(answer, 0);
         EXPECT_TRUE(parse_dir(again).blocks == range_of(all, 1, 25));
      }
      {
         SCOPED_TRACE("merge, stopped at its first move");
         const fs::path parts = tmp.path() / "parts";
         fs::remove_all(parts);
         fs::remove_all(out());
         block_log::extract_block_range(tmp.path() / "src", parts, 1, 20);
         block_log::extract_block_range(tmp.path() / "src", parts, 21, 40);
         ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::merge_blocklogs(parts, out()); }));
         const fs::path again = respelled(out());
         const fs::path parts_again = respelled(parts);
         EXPECT_EQ(thrown_message([&] { block_log::merge_blocklogs(parts_again, again); }), "");
         const auto p = parse_pair(again / "blocks-1-40.log", again / "blocks-1-40.index");
         EXPECT_TRUE(p.consistent) << p.problem;
         EXPECT_TRUE(p.blocks == all);
      }
   }
}

// Other arguments, or another source at the same path, are another operation: the stopped one
// is finished and then the new one runs.
TEST_F(tools_fixture, a_rerun_with_other_arguments_or_another_source_is_not_taken_for_the_stopped_one) {
   const fs::path src = tmp.path() / "a";
   const auto first = make_log(src, 1, 40, 100).blocks;
   const auto first_log = slurp(src / "blocks.log");
   const auto index = slurp(src / "blocks.index");
   // The same entry sizes, other bytes: a source that only its content tells apart. A byte of
   // each block's producer signature (after its header and the signature's type) changes, which
   // neither the block's id nor its transaction root covers: the blocks still chain and are whole.
   auto other_log = first_log;
   const size_t in_signature = jx::raw::pack_size(block_header()) + 1 + 10;
   for (size_t slot = 0; slot + 1 < index.size() / 8; ++slot) other_log.at(le64(index, 8 * slot) + in_signature) ^= 0x5a;
   fs::create_directories(tmp.path() / "b");
   spit(tmp.path() / "b" / "blocks.log", other_log);
   spit(tmp.path() / "b" / "blocks.index", index);
   const auto second = parse_dir(tmp.path() / "b").blocks;
   ASSERT_TRUE(second != first);
   struct row {
      const char* what;
      const std::vector<char>& log_between;  ///< what the source log holds for the rerun
      uint32_t last;
      const block_map& expected;
   };
   const auto first_to_30 = range_of(first, 5, 30);
   const auto second_to_20 = range_of(second, 5, 20);
   for (const auto& r : std::vector<row>{{"another last block", first_log, 30, first_to_30},
                                         {"another log at the source's path", other_log, 20, second_to_20}}) {
      SCOPED_TRACE(r.what);
      fs::remove_all(out());
      spit(src / "blocks.log", first_log);
      ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::extract_block_range(src, out(), 5, 20); }));
      spit(src / "blocks.log", r.log_between);
      EXPECT_EQ(thrown_message([&] { block_log::extract_block_range(src, out(), 5, r.last); }), "");
      const std::string stem = "blocks-5-" + std::to_string(r.last);
      EXPECT_TRUE(parse_pair(out() / (stem + ".log"), out() / (stem + ".index")).blocks == r.expected);
   }
   {
      SCOPED_TRACE("a merge whose part was replaced between the runs");
      const fs::path parts = tmp.path() / "parts";
      fs::remove_all(out());
      spit(src / "blocks.log", first_log);
      block_log::extract_block_range(src, parts, 1, 20);
      block_log::extract_block_range(src, parts, 21, 40);
      ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::merge_blocklogs(parts, out()); }));
      // The same part, with other bytes: the merge asked for now is not the one that stopped.
      spit(src / "blocks.log", other_log);
      fs::remove(parts / "blocks-1-20.log");
      fs::remove(parts / "blocks-1-20.index");
      block_log::extract_block_range(src, parts, 1, 20);
      const std::string said = thrown_message([&] { block_log::merge_blocklogs(parts, out()); });
      // The stopped merge is finished; the new one never replaces its output, and says so.
      EXPECT_TRUE(has_substr(said, "already exists; merging never replaces an output file")) << said;
      EXPECT_TRUE(parse_pair(out() / "blocks-1-40.log", out() / "blocks-1-40.index").blocks == first);
   }
}

// ---------------------------------------------------------------- what a journal puts in place

namespace {

/// The one file in `dir`'s work folder whose name begins with `prefix`.
fs::path staged_file(const fs::path& dir, const std::string& prefix) {
   for (const auto& e : fs::directory_iterator(dir / "blocks.work"))
      if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path();
   return {};
}

/// Every file under `dir` with its bytes (the lock file aside).
std::map<std::string, std::vector<char>> tree_of(const fs::path& dir) {
   std::map<std::string, std::vector<char>> r;
   for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && it->path().filename() != "blocks.lock")
         r[it->path().lexically_relative(dir).string()] = slurp(it->path());
   return r;
}

}  // namespace

/// The folder's user exchanges a trim's work folder for another folder of its own, which holds
/// files of its own, once the trim's last staged file is moved into place (just before the
/// work folder is removed): the work folder is removed where it stands then, and the user's
/// folder, now at the work folder's name, keeps every file.
namespace work_exchange {
fs::path work, theirs;
int moves_seen = 0, exchange_at = 0;
bool exchanged = false;
void count_or_exchange(const char* step) {
   if (std::string(step) != "file moved") return;
   if (++moves_seen != exchange_at) return;
   if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) != 0) std::abort();
   exchanged = true;
}
}  // namespace work_exchange

TEST_F(tools_fixture, a_work_folder_exchanged_for_another_folder_before_its_removal_leaves_that_folder_whole) {
   using namespace work_exchange;
   const auto log = make_log(blocks(), 1, 40);
   work = blocks() / "blocks.work";
   theirs = tmp.path() / "their-folder";
   // The moves a trim at the front makes, counted on a trim of a copy.
   const fs::path counted = tmp.path() / "counted";
   fs::copy(blocks(), counted, fs::copy_options::recursive);
   moves_seen = 0;
   exchange_at = -1;
   set_rewrite_step_hook(&count_or_exchange);
   EXPECT_TRUE(block_log::trim_blocklog_front(counted, counted / "old", 10));
   set_rewrite_step_hook(nullptr);
   ASSERT_GT(moves_seen, 0);
   fs::create_directories(theirs / "inside");
   std::ofstream(theirs / "own.txt") << "the user's own file\n";
   std::ofstream(theirs / "inside" / "deeper.txt") << "and another\n";
   const auto before = tree_of(theirs);
   exchange_at = moves_seen;
   moves_seen = 0;
   exchanged = false;
   set_rewrite_step_hook(&count_or_exchange);
   const std::string said = thrown_message([&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); });
   set_rewrite_step_hook(nullptr);
   ASSERT_TRUE(exchanged);
   EXPECT_EQ(said, "");
   // The work folder, moved to the user's name, is gone from there; the user's folder stands at
   // the work folder's name, whole.
   EXPECT_FALSE(fs::exists(fs::symlink_status(theirs))) << "the work folder was left where it was moved to";
   ASSERT_TRUE(fs::is_directory(fs::symlink_status(work))) << "the user's folder was removed";
   fs::rename(work, theirs);
   EXPECT_TRUE(tree_of(theirs) == before) << "the user's folder was changed";
   expect_front_trimmed_to_10(blocks(), log.blocks);
}

/// The folder's user swaps a folder of a journalled run for a link to a folder of root's at one
/// step of it: what the run writes, renames, links and removes from there on, it does in the
/// folder it opened, never in the other one.
namespace swap_at_step {
std::string step;
std::string back_step;  ///< swapped back at this step, where not empty
int occurrence = 0, seen = 0;
fs::path folder, planted;
bool swapped = false, swapped_back = false;
void exchange() {
   if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE) != 0) std::abort();
   swapped = !swapped;
}
void hook(const char* at) {
   if (step == at && ++seen == occurrence && !swapped && !swapped_back) {
      exchange();
   } else if (swapped && back_step == at) {
      exchange();
      swapped_back = true;
   }
}
}  // namespace swap_at_step

TEST_F(tools_fixture, a_folder_swapped_for_a_link_before_a_rename_link_or_removal_of_a_journal_leads_none_of_them_there) {
   enum class run_t { trim, settle, repair };
   enum class result_t { trimmed, as_was, staged_pair };
   const fs::path stage = tmp.path() / "stage";
   std::map<uint32_t, std::vector<char>> staged_blocks;
   fs::path repair_backup;
   auto command = [&](run_t run) {
      if (run == run_t::trim) EXPECT_TRUE(block_log::trim_blocklog_front(blocks(), blocks() / "old", 10));
      else if (run == run_t::settle) EXPECT_TRUE(finish_interrupted_rewrite(blocks()));
      else repair_backup = block_log::repair_log(blocks(), 0);
   };
   auto trim = [&] { command(run_t::trim); };
   struct case_t {
      const char* name;
      const char* stopped_at;  ///< the step a first run was killed at (its occurrence), or none
      int stopped_occurrence;
      const char* swapped;     ///< the folder swapped, in the blocks folder ("" for itself)
      const char* step;        ///< swapped at this step's occurrence
      int occurrence;
      run_t run;
      result_t result;         ///< the log as it was, trimmed to 10, or the staged pair in place
      bool staged = false;     ///< a stopped rewrite left its pair staged
      bool temporary = false;  ///< a stopped write left a temporary in the blocks folder
      const char* back_step = "";  ///< swapped back at this step: the window is that of what it names
   };
   const std::vector<case_t> cases{
       {"the moves into place", nullptr, 0, "", "files judged", 1, run_t::trim, result_t::trimmed},
       {"the removal of the work folder and the journal", nullptr, 0, "", "file moved", 2, run_t::trim,
        result_t::trimmed},
       {"the second name of the replaced pair in old/", nullptr, 0, "old", "pair staged", 1, run_t::trim,
        result_t::trimmed},
       {"the undo of a stopped run", "backup made", 1, "", "owned files judged", 1, run_t::settle, result_t::as_was},
       {"the finish of a stopped run", "journal written", 2, "", "files judged", 1, run_t::settle,
        result_t::trimmed},
       {"the read of a stopped run's journal", "journal written", 2, "", "journal to read", 1, run_t::settle,
        result_t::trimmed, false, false, "journal read"},
       {"the owner and mode the new pair takes of the pair it replaces", nullptr, 0, "", "work folder made", 1,
        run_t::trim, result_t::trimmed, false, false, "file synced"},
       {"the listing and removal of temporaries after a settle", "journal written", 2, "", "temporaries to list", 1,
        run_t::settle, result_t::trimmed, false, true, "temporaries removed"},
       {"the renames of a repaired pair", nullptr, 0, "", "pair to stage", 1, run_t::repair, result_t::as_was},
       {"the making, owning and indexing of a repaired pair", nullptr, 0, "", "backup made", 1, run_t::repair,
        result_t::as_was},
       {"the index a repair backs up", nullptr, 0, "", "folder made", 1, run_t::repair, result_t::as_was, false, false,
        "backup made"},
       {"the finish of a staged rewrite", nullptr, 0, "", "staged pair looked at", 1, run_t::settle,
        result_t::staged_pair, true, false, "staged pair settled"},
       {"the journal that begins a run", nullptr, 0, "", "journal to write", 1, run_t::trim, result_t::trimmed, false,
        false, "journal written"},
       {"the journal that commits a run", nullptr, 0, "", "journal to write", 2, run_t::trim, result_t::trimmed, false,
        false, "journal written"},
   };
   const fs::path other = tmp.path() / "root-only";
   const char* temporary = ".blocks.log.tmp-0a1b2c3d";
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(blocks());
      fs::remove_all(other);
      const auto log = make_log(blocks(), 1, 40);
      const auto pair = std::make_pair(slurp(blocks() / "blocks.log"), slurp(blocks() / "blocks.index"));
      repair_backup.clear();
      // A mode no file of root's folder has: the new pair takes it of the pair it replaces.
      const auto log_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
      for (const char* name : {"blocks.log", "blocks.index"}) fs::permissions(blocks() / name, log_mode);
      if (c.stopped_at) { ASSERT_TRUE(stopped_at(c.stopped_at, c.stopped_occurrence, trim)); }
      if (c.staged) {
         fs::remove_all(stage);
         staged_blocks = make_log(stage, 1, 10).blocks;
         fs::copy_file(stage / "blocks.log", blocks() / "blocks.log.rewrite");
         fs::copy_file(stage / "blocks.index", blocks() / "blocks.index.rewrite");
      }
      if (c.temporary) std::ofstream(blocks() / temporary) << "a stopped write's";
      // Root's folder holds files at every name the run acts on.
      for (const char* name : {"blocks.log", "blocks.index", "blocks.journal", "blocks.work/kept", "old/old.log",
                               "old/old.index", "blocks.log.rewrite", "blocks.index.rewrite", temporary}) {
         fs::create_directories((other / name).parent_path());
         std::ofstream(other / name) << "root's " << name;
      }
      fs::permissions(other, fs::perms::owner_all);
      const auto others = tree_of(other);
      swap_at_step::folder = *c.swapped ? blocks() / c.swapped : blocks();
      swap_at_step::planted = tmp.path() / "planted";
      fs::remove_all(swap_at_step::planted);
      fs::create_directory_symlink(other, swap_at_step::planted);
      if (::geteuid() == 0) { ASSERT_EQ(::lchown(swap_at_step::planted.c_str(), 65534, 65534), 0); }
      swap_at_step::step = c.step;
      swap_at_step::occurrence = c.occurrence;
      swap_at_step::back_step = c.back_step;
      swap_at_step::seen = 0;
      swap_at_step::swapped = swap_at_step::swapped_back = false;
      set_rewrite_step_hook(&swap_at_step::hook);
      const std::string said = thrown_message([&] { command(c.run); });
      set_rewrite_step_hook(nullptr);
      const bool was_swapped = swap_at_step::swapped || swap_at_step::swapped_back;
      if (swap_at_step::swapped) swap_at_step::exchange();
      if (*c.back_step) { EXPECT_TRUE(swap_at_step::swapped_back) << "the run never reached " << c.back_step; }
      EXPECT_TRUE(was_swapped) << "the run never reached " << c.step;
      EXPECT_EQ(said, "");
      EXPECT_TRUE(tree_of(other) == others) << "root's folder was changed";
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(swap_at_step::planted)));
      for (const char* gone : {"blocks.work", "blocks.journal", "blocks.log.rewrite", "blocks.index.rewrite", temporary})
         EXPECT_FALSE(fs::exists(fs::symlink_status(blocks() / gone))) << gone;
      if (c.result != result_t::staged_pair) {
         for (const char* name : {"blocks.log", "blocks.index"})
            EXPECT_EQ(fs::symlink_status(blocks() / name).permissions(), log_mode) << name;
      }
      if (c.run == run_t::repair) {
         // The backup is the pair of the folder repaired, not root's files.
         EXPECT_TRUE(slurp(repair_backup / "blocks.log") == pair.first);
         EXPECT_TRUE(slurp(repair_backup / "blocks.index") == pair.second);
         fs::remove_all(repair_backup);
      }
      if (c.result == result_t::as_was) {
         EXPECT_TRUE(parse_dir(blocks()).blocks == log.blocks);
         EXPECT_FALSE(fs::exists(fs::symlink_status(blocks() / "old")));
      } else if (c.result == result_t::staged_pair) {
         EXPECT_TRUE(parse_dir(blocks()).blocks == staged_blocks);
      } else {
         expect_front_trimmed_to_10(blocks(), log.blocks);
      }
   }
}

// A rerun checks every staged file, and every file a move would replace, before it moves
// anything: a staged file cut short, or a file put at an output's name between the runs, is
// refused with the file named and nothing changed.
TEST_F(tools_fixture, a_rerun_checks_what_it_puts_in_place_before_it_moves_anything) {
   const fs::path parts = tmp.path() / "parts";
   const auto log = make_log(tmp.path() / "src", 1, 40, 100);
   block_log::extract_block_range(tmp.path() / "src", parts, 1, 20);
   block_log::extract_block_range(tmp.path() / "src", parts, 21, 40);
   auto half = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
   auto operator_file = [](const fs::path& p) { spit(p, {'m', 'i', 'n', 'e'}); };
   struct row {
      const char* what;
      std::function<void()> tool;
      fs::path dir;                ///< where its journal lies
      std::string staged_prefix;   ///< the work file changed, or
      fs::path placed;             ///< the output name a file is put at
      bool pruned = false;         ///< the tool reads a pruned log in blocks/
   };
   auto vacuum = [&] { block_log bl(blocks(), basic_blocklog_config{}); };
   const std::vector<row> rows = {
       {"merge, its staged log cut to half", [&] { block_log::merge_blocklogs(parts, out()); }, out(),
        ".blocks-1-40.log.tmp-", {}},
       {"vacuum, its staged log cut to half", vacuum, blocks(), ".blocks.log.tmp-", {}, true},
       {"trim at the front, its staged log cut to half",
        [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }, blocks(), ".blocks.log.tmp-", {}},
       {"merge, a file at its output's name", [&] { block_log::merge_blocklogs(parts, out()); }, out(), {},
        out() / "blocks-1-40.log"},
       {"split, a file at a part's name", [&] { block_log::split_blocklog(tmp.path() / "src", out(), 16); }, out(), {},
        out() / "blocks-17-32.log"},
       {"extract, a file at its output's name", [&] { block_log::extract_block_range(tmp.path() / "src", out(), 5, 30); },
        out(), {}, out() / "blocks-5-30.index"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      fs::remove_all(out());
      if (r.pruned) {
         make_pruned_log(blocks(), 150, 50);
      } else {
         copy_tree(tmp.path() / "src", blocks());
      }
      // Killed once the committing journal is written, before its first move.
      ASSERT_TRUE(stopped_at("journal written", 2, r.tool));
      ASSERT_TRUE(fs::exists(r.dir / "blocks.journal"));
      fs::path named;
      if (!r.staged_prefix.empty()) {
         named = staged_file(r.dir, r.staged_prefix);
         ASSERT_FALSE(named.empty());
         half(named);
      } else {
         named = r.placed;
         operator_file(named);
      }
      const auto before = tree_of(tmp.path());
      const std::string said = thrown_message([&] { finish_interrupted_rewrite(r.dir); });
      EXPECT_TRUE(has_substr(said, named.generic_string())) << said;
      EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
      EXPECT_TRUE(tree_of(tmp.path()) == before) << "the refused rerun changed files: " << said;
      // Refused again, never taken for done.
      EXPECT_NE(thrown_message([&] { finish_interrupted_rewrite(r.dir); }), "");
   }
}

// An end trim stopped once its index is cut, whose log is then replaced: by a larger log, or by
// a log of the same entry sizes with other bytes. The rerun refuses it before it cuts anything.
TEST_F(tools_fixture, an_end_trim_checks_the_end_it_keeps_before_it_cuts) {
   struct row {
      const char* what;
      std::function<void(const fs::path& log)> replace;
   };
   const std::vector<row> rows = {
       {"a larger log", [&](const fs::path& p) {
           make_log(tmp.path() / "larger", 1, 60, 120);
           fs::copy_file(tmp.path() / "larger" / "blocks.log", p, fs::copy_options::overwrite_existing);
        }},
       {"the same entry sizes, other bytes", [&](const fs::path& p) {
           auto bytes = slurp(p);
           const auto index = slurp(blocks() / "blocks.index");
           // A byte of the last kept block (20) changes, in its producer signature (after its
           // header and the signature's type), which neither its id nor its transaction root
           // covers: the block is still whole, and only what the journal kept of it tells.
           const uint64_t start = le64(slurp(tmp.path() / "full.index"), 8 * 19);
           bytes.at(start + jx::raw::pack_size(block_header()) + 1 + 10) ^= 0x5a;
           spit(p, bytes);
        }},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      fs::remove_all(tmp.path() / "larger");
      make_log(blocks(), 1, 40, 100);
      fs::copy_file(blocks() / "blocks.index", tmp.path() / "full.index", fs::copy_options::overwrite_existing);
      ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 20); }));
      r.replace(blocks() / "blocks.log");
      const auto replaced = slurp(blocks() / "blocks.log");
      const std::string said = thrown_message([&] { block_log::trim_blocklog_end(blocks(), 20); });
      EXPECT_TRUE(has_substr(said, (blocks() / "blocks.log").generic_string())) << said;
      EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
      EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), replaced)) << "the replaced log was cut";
      EXPECT_TRUE(fs::exists(blocks() / "blocks.journal"));
   }
}

// A trim whose commit failed after its index moved, and whose work folder the operator then
// removed: the staged log is gone, and the rerun refuses, never leaving a pair that disagrees.
TEST_F(tools_fixture, a_rerun_whose_staged_file_was_removed_is_refused) {
   make_log(blocks(), 1, 30, 100);
   failing_step = "file moved";
   failing_occurrence = 1;
   failing_seen = 0;
   set_rewrite_step_hook(&fail_after_step);
   const std::string first = thrown_message([&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); });
   set_rewrite_step_hook(nullptr);
   ASSERT_TRUE(has_substr(first, "1 of 2 moved")) << first;
   fs::remove_all(blocks() / "blocks.work");
   const auto before = tree_of(blocks());
   bool done = false;
   const std::string said = thrown_message([&] { done = block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); });
   EXPECT_FALSE(done);
   EXPECT_TRUE(has_substr(said, (blocks() / "blocks.log").generic_string())) << said;
   EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
   EXPECT_TRUE(tree_of(blocks()) == before);
}

// ---------------------------------------------------------------- a failed look is no answer

using jx_test::call_kind;
using jx_test::fail_calls;

// The look for a stopped run's journal: a blocks folder that cannot be opened (a failing disk)
// or reached (a folder not to be entered, a file in its place) is told as that folder with its
// reason, never as a journal there that cannot be read.
TEST_F(tools_fixture, a_blocks_folder_that_cannot_be_opened_is_told_as_that_folder_not_as_its_journal) {
   make_log(blocks(), 1, 10, 100);
   for (const int err : {EIO, EACCES, ENOTDIR}) {
      SCOPED_TRACE(std::strerror(err));
      const std::string said = answer_in_child([&]() -> std::string {
         if (!fail_calls(call_kind::open, blocks().string(), err, 1)) return "skipped";
         return thrown_message([&] { tools_detail::read_journal(blocks()); });
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_EQ(said, "std: cannot examine " + blocks().generic_string() + ": " + std::strerror(err));
   }
   // And with none failing, no journal is found there.
   EXPECT_FALSE(tools_detail::read_journal(blocks()));
}

// A repair walks its log to find where the whole blocks end. Each read of the log fails in turn
// as a failing disk fails it: a read that fails is no damaged entry. The repair either stops,
// naming the log and the reason, or ends with every block of the log; it never cuts a block.
TEST_F(tools_fixture, a_read_that_fails_during_a_repair_cuts_no_block) {
   int failed = 0;
   for (int skip = 0;; ++skip) {
      SCOPED_TRACE("read " + std::to_string(skip + 1) + " of blocks.log fails");
      const fs::path dir = tmp.path() / ("run-" + std::to_string(skip)) / "blocks";
      make_log(dir, 1, 10, 3000);
      const std::string said = answer_in_child([&]() -> std::string {
         std::atomic<bool> hit{false};
         jx_test::call_plan plan{call_kind::read, (dir / "blocks.log").string(), EIO, 1, skip, {}};
         plan.seen = [&hit](const std::string&) { hit = true; };
         if (!jx_test::act_on_calls(plan)) return "skipped";
         const std::string m = thrown_message([&] { block_log::repair_log(dir, 0); });
         if (!hit) return "none failed: " + m;
         if (!m.empty()) return m;
         return "blocks " + std::to_string(parse_dir(dir).blocks.size());
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      if (said.rfind("none failed: ", 0) == 0) {
         EXPECT_EQ(said, "none failed: ");
         break;
      }
      ++failed;
      if (said.rfind("blocks ", 0) == 0) {
         EXPECT_EQ(said, "blocks 10") << "the repair cut blocks for a read that failed";
      } else {
         EXPECT_NE(said.find("blocks.log"), std::string::npos) << said;
         EXPECT_NE(said.find(std::strerror(EIO)), std::string::npos) << said;
      }
      if (::testing::Test::HasFailure()) return;
   }
   EXPECT_GT(failed, 0) << "the repair never read its log";
}

// Whether a log is pruned, asked of a pruned log whose open or read fails as a failing disk or
// a process out of descriptors fails it: the failure is thrown with the log and its reason,
// never told as "not pruned".
TEST_F(tools_fixture, a_log_that_cannot_be_read_is_not_told_as_unpruned) {
   make_pruned_log(blocks(), 20, 10);
   ASSERT_TRUE(block_log::is_pruned_log(blocks()));
   struct case_t {
      call_kind kind;
      int err;
   };
   for (const case_t c : {case_t{call_kind::open, EIO}, case_t{call_kind::open, EMFILE}, case_t{call_kind::read, EIO}}) {
      SCOPED_TRACE(std::string(c.kind == call_kind::open ? "open: " : "read: ") + std::strerror(c.err));
      const std::string said = answer_in_child([&]() -> std::string {
         if (!fail_calls(c.kind, "blocks.log", c.err, 1)) return "skipped";
         bool pruned = false;
         const std::string m = thrown_message([&] { pruned = block_log::is_pruned_log(blocks()); });
         return m.empty() ? (pruned ? "pruned" : "not pruned") : m;
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_NE(said.find((blocks() / "blocks.log").generic_string()), std::string::npos) << said;
      EXPECT_NE(said.find(std::strerror(c.err)), std::string::npos) << said;
   }
   // A log too short for its version is no pruned log, and no failure.
   std::ofstream(blocks() / "blocks.log", std::ios::binary | std::ios::trunc) << std::string("\x03\x00", 2);
   EXPECT_FALSE(block_log::is_pruned_log(blocks()));
}

// The folder a repair moves with its backup: moved where it stands; a look at it that fails
// stops the repair with its reason, the folder and the log where they were, never taken for a
// folder that is not there.
TEST_F(tools_fixture, a_repair_moves_its_folder_with_the_backup_and_a_failed_look_at_it_stops_it) {
   struct row {
      const char* what;
      bool look_fails;
   };
   for (const row r : {row{"the folder stands", false}, row{"the look at it fails", true}}) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      make_log(blocks(), 1, 10);
      const auto log = slurp(blocks() / "blocks.log");
      fs::create_directories(blocks() / "reversible");
      std::ofstream(blocks() / "reversible" / "kept") << "moved with it";
      const std::string said = answer_in_child([&]() -> std::string {
         if (r.look_fails && !fail_calls(call_kind::look, "reversible", EIO, 1)) return "skipped";
         fs::path backup;
         const std::string m = thrown_message([&] { backup = block_log::repair_log(blocks(), 0, "reversible"); });
         if (!m.empty()) return m;
         return fs::exists(backup / "reversible" / "kept") && !fs::exists(blocks() / "reversible") ? "moved" : "not moved";
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      if (!r.look_fails) {
         EXPECT_EQ(said, "moved");
         continue;
      }
      EXPECT_TRUE(has_substr(said, "Input/output error")) << said;
      EXPECT_TRUE(has_substr(said, (blocks() / "reversible").generic_string())) << said;
      EXPECT_TRUE(fs::exists(blocks() / "reversible" / "kept"));
      EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), log));
   }
}

// A rerun of a trim or a merge stopped once it committed, whose look at a staged file, look at
// or read of the journal, or rename fails once: never taken for an answer ("already moved",
// "no journal", "not written by this program"). The command stops with the call's reason, says
// that the journal remains, and changes nothing; the next run finishes the job.
TEST_F(tools_fixture, a_failed_call_of_a_rerun_stops_it_with_the_journal_and_its_files_kept) {
   const fs::path parts = tmp.path() / "parts";
   const auto log = make_log(tmp.path() / "src", 1, 40, 100);
   block_log::extract_block_range(tmp.path() / "src", parts, 1, 20);
   block_log::extract_block_range(tmp.path() / "src", parts, 21, 40);
   auto trim = [&] { return block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); };
   auto merge = [&] {
      block_log::merge_blocklogs(parts, out());
      return true;
   };
   struct row {
      const char* what;
      bool merging;
      call_kind kind;
      const char* part;  ///< in the name of the file whose call fails
      const char* told;  ///< besides the reason
      bool done = false;  ///< the stopped job is done all the same (the call failed after it)
   };
   const std::vector<row> rows = {
       {"trim, the look at a staged file", false, call_kind::lstat, "blocks.work/", "remains"},
       {"merge, the look at a staged file", true, call_kind::lstat, "blocks.work/", "remains"},
       {"trim, the open of the journal", false, call_kind::open, "blocks.journal", "it remains as it is"},
       {"trim, the look at the journal", false, call_kind::descriptor_look, "blocks.journal", "it remains as it is"},
       {"trim, the read of the journal", false, call_kind::read, "blocks.journal", "it remains as it is"},
       {"merge, the read of the journal", true, call_kind::read, "blocks.journal", "it remains as it is"},
       {"trim, the rename of a staged file", false, call_kind::rename, "blocks.work/", "remains"},
       {"merge, the rename of a staged file", true, call_kind::rename, "blocks.work/", "remains"},
       // The listing for temporaries that follows the settlement.
       {"trim, the listing of its directory once settled", false, call_kind::list, "/blocks",
        "has put its result in place", true},
       {"merge, the listing of its directory once settled", true, call_kind::list, "/out", "has put its result in place",
        true},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      fs::remove_all(out());
      copy_tree(tmp.path() / "src", blocks());
      const fs::path dir = r.merging ? out() : blocks();
      // Killed once the committing journal is written, before its first move.
      ASSERT_TRUE(stopped_at("journal written", 2, r.merging ? std::function<void()>(merge) : std::function<void()>(trim)));
      const auto before = tree_of(tmp.path());
      const std::string said = answer_in_child([&]() -> std::string {
         if (!fail_calls(r.kind, r.part, EIO, 1)) return "skipped";
         bool done = false;
         const std::string m = thrown_message([&] { done = r.merging ? merge() : trim(); });
         return m.empty() ? (done ? "done" : "not done") : m;
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_TRUE(has_substr(said, "Input/output error")) << said;
      EXPECT_TRUE(has_substr(said, r.told)) << said;
      EXPECT_FALSE(has_substr(said, "not written by this program")) << said;
      EXPECT_FALSE(has_substr(said, "restore it from a backup")) << said;
      if (r.done) {
         EXPECT_FALSE(fs::exists(dir / "blocks.journal")) << said;
      } else {
         EXPECT_TRUE(has_substr(said, (dir / "blocks.journal").generic_string())) << said;
         EXPECT_TRUE(tree_of(tmp.path()) == before) << "the failed rerun changed files: " << said;
      }
      // The next run, its calls whole again, finishes the job (one whose failed call came after
      // the job would answer as a second run does).
      if (!r.done) {
         bool done = false;
         EXPECT_EQ(thrown_message([&] { done = r.merging ? merge() : trim(); }), "");
         EXPECT_TRUE(done);
      }
      if (r.merging) {
         EXPECT_TRUE(parse_pair(out() / "blocks-1-40.log", out() / "blocks-1-40.index").blocks == log.blocks);
      } else {
         EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(log.blocks, 10, 40));
         EXPECT_TRUE(parse_pair(blocks() / "old" / "old.log", blocks() / "old" / "old.index").blocks == log.blocks);
      }
      EXPECT_FALSE(fs::exists(dir / "blocks.journal"));
   }
}

// A trim keeps the replaced pair only inside its blocks directory, where its journal names it:
// an old/ that is a link to another folder is refused before anything is written.
TEST_F(tools_fixture, a_trim_whose_old_folder_is_a_link_elsewhere_is_refused_untouched) {
   make_log(blocks(), 1, 30, 100);
   const fs::path elsewhere = tmp.path() / "elsewhere";
   fs::create_directories(elsewhere);
   fs::create_directory_symlink(elsewhere, blocks() / "old");
   const auto before = tree_of(tmp.path());
   for (const bool both : {false, true}) {
      SCOPED_TRACE(both ? "both ends" : "the front");
      const std::string said = thrown_message([&] {
         if (both) block_log::trim_blocklog(blocks(), blocks() / "old", 10, 20);
         else block_log::trim_blocklog_front(blocks(), blocks() / "old", 10);
      });
      EXPECT_TRUE(has_substr(said, (blocks() / "old").generic_string() + " is a symbolic link")) << said;
      EXPECT_TRUE(has_substr(said, "Nothing was changed")) << said;
      // What works instead: a mount there, or the folder emptied after each trim.
      EXPECT_TRUE(has_substr(said, "mount that disk at " + (blocks() / "old").generic_string())) << said;
      EXPECT_TRUE(has_substr(said, "move its files away after each trim")) << said;
      EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
      EXPECT_TRUE(fs::is_empty(elsewhere));
   }
}

// ---------------------------------------------------------------- what proves a journal's files

namespace {

/// The ways an operator puts a stopped directory back byte for byte, each giving every file a
/// new inode: an archive unpacked over it (each file made anew while the old one still stands,
/// then put at its name), a restore that writes each file beside it and renames it over, and
/// the folder removed and copied back from a copy.
enum class restore_way { unpacked_over, renamed_over, removed_and_copied_back };

void restore_in_place(const fs::path& dir, restore_way way, const fs::path& scratch) {
   fs::remove_all(scratch);
   if (way == restore_way::removed_and_copied_back) {
      copy_tree(dir, scratch);
      fs::remove_all(dir);
      copy_tree(scratch, dir);
      return;
   }
   std::vector<fs::path> files;
   for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
   fs::create_directories(scratch);
   size_t n = 0;
   for (const auto& f : files) {
      const fs::path beside = way == restore_way::renamed_over ? fs::path(f.string() + ".restore") : scratch / std::to_string(n++);
      spit(beside, slurp(f));
      // An archive of the older format keeps times to the second, a copy to the nanosecond.
      copy_time(f, beside, way == restore_way::unpacked_over);
      if (way == restore_way::unpacked_over) fs::remove(f);
      fs::rename(beside, f);
   }
}

/// The inode of every regular file under `dir`, by its name there.
std::map<std::string, ino_t> inodes_of(const fs::path& dir) {
   std::map<std::string, ino_t> r;
   for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
         r[it->path().lexically_relative(dir).string()] = st.st_ino;
   }
   return r;
}

/// A journalled command on the fixture's directories, where it stops, and what its result is.
struct journalled_case {
   const char* what;
   const char* stop_step;
   int occurrence;
   std::function<void()> run;
   std::function<bool()> result_is_right;
   fs::path dir;  ///< where its journal lies
};

}  // namespace

// A stopped directory restored byte for byte in place has files with other inodes, and often
// another folder inode too: each file is the one its journal recorded by what it holds, so the
// rerun finishes the job.
TEST_F(tools_fixture, a_folder_restored_in_place_finishes_its_rerun) {
   const fs::path src = tmp.path() / "src";
   const fs::path parts = tmp.path() / "parts";
   const auto all = make_log(src, 1, 40, 100).blocks;
   block_log::extract_block_range(src, parts, 1, 20);
   block_log::extract_block_range(src, parts, 21, 40);
   const std::vector<journalled_case> cases = {
       {"trim at the front, its index moved and its log not", "file moved", 1,
        [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); },
        [&] {
           return parse_dir(blocks()).blocks == range_of(all, 10, 40) &&
                  parse_pair(blocks() / "old" / "old.log", blocks() / "old" / "old.index").blocks == all;
        },
        blocks()},
       {"trim at the end, its index cut and its log not", "file truncated", 1,
        [&] { block_log::trim_blocklog_end(blocks(), 25); },
        [&] { return parse_dir(blocks()).blocks == range_of(all, 1, 25); }, blocks()},
       {"split, half of its parts in place", "file moved", 4,
        [&] { block_log::split_blocklog(blocks(), out(), 10); },
        [&] {
           for (uint32_t first = 1; first <= 40; first += 10)
              if (parse_pair(out() / ("blocks-" + std::to_string(first) + "-" + std::to_string(first + 9) + ".log"),
                             out() / ("blocks-" + std::to_string(first) + "-" + std::to_string(first + 9) + ".index"))
                      .blocks != range_of(all, first, first + 9))
                 return false;
           return true;
        },
        out()},
       {"merge, its index moved and its log not", "file moved", 1, [&] { block_log::merge_blocklogs(parts, out()); },
        [&] { return parse_pair(out() / "blocks-1-40.log", out() / "blocks-1-40.index").blocks == all; }, out()},
   };
   for (const auto way : {restore_way::unpacked_over, restore_way::renamed_over, restore_way::removed_and_copied_back}) {
      for (const auto& c : cases) {
         SCOPED_TRACE(std::string(c.what) + ", restored " +
                      (way == restore_way::unpacked_over  ? "by unpacking over it"
                       : way == restore_way::renamed_over ? "by renaming over each file"
                                                          : "by removing it and copying it back"));
         fs::remove_all(blocks());
         fs::remove_all(out());
         copy_tree(src, blocks());
         ASSERT_TRUE(stopped_at(c.stop_step, c.occurrence, c.run));
         const auto bytes = tree_of(c.dir);
         const auto before = inodes_of(c.dir);
         restore_in_place(c.dir, way, tmp.path() / "restore");
         ASSERT_TRUE(tree_of(c.dir) == bytes);
         // A folder removed and copied back may get freed inode numbers again, each at any name.
         const auto after = inodes_of(c.dir);
         if (way != restore_way::removed_and_copied_back)
            for (const auto& [name, ino] : before)
               if (name != "blocks.lock") { EXPECT_NE(after.at(name), ino) << name << " kept its inode"; }
         EXPECT_EQ(thrown_message(c.run), "");
         EXPECT_TRUE(c.result_is_right());
         EXPECT_FALSE(fs::exists(c.dir / "blocks.journal"));
      }
   }
}

// A staged file changed in its middle only keeps its size, its ends and its inode: it is still
// refused before anything moves, the directory left byte for byte as it was.
TEST_F(tools_fixture, a_staged_log_changed_only_in_its_middle_is_refused) {
   make_log(blocks(), 1, 60, 300);
   ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }));
   const fs::path staged = staged_file(blocks(), ".blocks.log");
   ASSERT_FALSE(staged.empty());
   {
      std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary);
      const auto size = static_cast<std::streamoff>(fs::file_size(staged));
      ASSERT_GT(size, 3 * 4096);
      f.seekg(size / 2);
      const char c = static_cast<char>(f.get());
      f.seekp(size / 2);
      f.put(static_cast<char>(c ^ 0x5a));
   }
   const auto before = tree_of(tmp.path());
   const std::string said = thrown_message([&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); });
   EXPECT_TRUE(has_substr(said, staged.generic_string())) << said;
   EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
   EXPECT_FALSE(has_substr(said, "recorded " + std::to_string(fs::file_size(staged)) + " bytes")) << said;
   EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
}

// A file the journal recorded, made anew with other bytes: its size, its first and last 4 KiB
// and its modification time kept, its middle changed, a new inode (what a restore from another
// backup gives). Neither the staged log nor the log its move replaces is then the recorded one:
// the rerun refuses before anything moves, the directory left byte for byte as it was.
TEST_F(tools_fixture, a_recorded_file_made_anew_with_other_bytes_of_its_size_is_refused) {
   struct case_ {
      const char* what;
      std::function<fs::path()> file;
   };
   const std::vector<case_> cases = {
       {"the staged log", [&] { return staged_file(blocks(), ".blocks.log"); }},
       {"the log its move replaces", [&] { return blocks() / "blocks.log"; }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(blocks());
      make_log(blocks(), 1, 60, 300);
      ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }));
      const fs::path p = c.file();
      ASSERT_FALSE(p.empty());
      struct stat was {};
      ASSERT_EQ(::stat(p.c_str(), &was), 0);
      std::vector<char> bytes = slurp(p);
      ASSERT_GT(bytes.size(), size_t(3 * 4096));
      bytes[bytes.size() / 2] ^= 0x5a;
      const fs::path beside = p.string() + ".anew";
      spit(beside, bytes);
      const timespec times[2] = {was.st_atim, was.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, beside.c_str(), times, 0), 0) << std::strerror(errno);
      fs::rename(beside, p);
      struct stat now {};
      ASSERT_EQ(::stat(p.c_str(), &now), 0);
      ASSERT_NE(now.st_ino, was.st_ino);
      ASSERT_EQ(now.st_size, was.st_size);
      ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
      ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);

      const auto before = tree_of(tmp.path());
      const std::string said = thrown_message([&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); });
      EXPECT_TRUE(has_substr(said, p.generic_string())) << said;
      EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
      EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
   }
}

// ---------------------------------------------------------------- a journal acts on the state it recorded

namespace {

/// A fixed modification time, far from the clock's: what a file written since has is another.
void set_old_time(const fs::path& p) {
   const timespec times[2] = {{1577836800, 123456789}, {1577836800, 123456789}};
   ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

/// What the node does once a rerun cut its log: it writes the same blocks again, appending them.
void grow_again(const fs::path& p, const std::vector<char>& whole) {
   const auto now = slurp(p);
   ASSERT_LT(now.size(), whole.size()) << p;
   ASSERT_TRUE(std::equal(now.begin(), now.end(), whole.begin())) << p;
   std::ofstream f(p, std::ios::binary | std::ios::app);
   f.write(whole.data() + now.size(), static_cast<std::streamsize>(whole.size() - now.size()));
   ASSERT_TRUE(f.good()) << p;
}

/// Puts every entry of `backup` at its name under `dir`, each written beside it and renamed over
/// it, links as links and times kept: the folder keeps its identity, its files get new inodes.
void restore_from(const fs::path& backup, const fs::path& dir) {
   for (auto it = fs::recursive_directory_iterator(backup); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path to = dir / it->path().lexically_relative(backup);
      const fs::path beside = to.string() + ".restore";
      if (it->is_symlink()) {
         fs::create_symlink(fs::read_symlink(it->path()), beside);
      } else if (it->is_directory()) {
         fs::create_directories(to);
         continue;
      } else {
         spit(beside, slurp(it->path()));
         copy_time(it->path(), beside);
      }
      fs::rename(beside, to);
   }
}

}  // namespace

// A copy made of hard links (cp -al, rsync --link-dest) shares its files with the original: the
// original's rerun never cuts them, refused naming the log. Once something else has cut the log
// (an operator's cut) and the node has written the same blocks again, the copy's journal finds
// them written again since: it refuses, naming the file, and cuts nothing.
TEST_F(tools_fixture, a_hard_link_copy_never_cuts_the_shared_files_once_they_grew_again) {
   make_log(blocks(), 1, 300, 100);
   for (const char* f : {"blocks.log", "blocks.index"}) set_old_time(blocks() / f);
   const auto full_log = slurp(blocks() / "blocks.log");
   const auto full_index = slurp(blocks() / "blocks.index");
   // The index cut, the log not.
   ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 200); }));
   const fs::path copy = tmp.path() / "copy";
   const std::string link_copy = "cp -al '" + blocks().string() + "' '" + copy.string() + "'";
   ASSERT_EQ(std::system(link_copy.c_str()), 0) << link_copy;
   const auto linked = tree_of(tmp.path());
   const std::string refused = thrown_message([&] { block_log::trim_blocklog_end(blocks(), 200); });
   EXPECT_TRUE(has_substr(refused, (blocks() / "blocks.log").generic_string() + " has another name")) << refused;
   EXPECT_TRUE(has_substr(refused, "Nothing was changed")) << refused;
   EXPECT_TRUE(tree_of(tmp.path()) == linked) << refused;
   // Where block 201 began, as the slot after the kept ones says.
   uint64_t cut = 0;
   for (int i = 7; i >= 0; --i) cut = (cut << 8) | static_cast<unsigned char>(full_index[200 * 8 + i]);
   fs::resize_file(blocks() / "blocks.log", cut);
   grow_again(blocks() / "blocks.log", full_log);
   grow_again(blocks() / "blocks.index", full_index);
   const auto before = tree_of(tmp.path());
   const std::string said = thrown_message([&] { finish_interrupted_rewrite(copy); });
   EXPECT_TRUE(has_substr(said, (copy / "blocks.index").generic_string() + " is not in the state the journal recorded"))
       << said;
   EXPECT_TRUE(has_substr(said, "a later time: it was written again since")) << said;
   EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
   EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
   EXPECT_TRUE(slurp(blocks() / "blocks.log") == full_log);
   EXPECT_TRUE(parse_dir(blocks()).consistent);
}

namespace {

/// What `words` did, pasted into a shell as printed (`bash -c`, no `set -e`) from `/`: its exit
/// status, -1 where it did not end by itself.
int pasted_from_root_folder(const std::string& words) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (none < 0 || ::dup2(none, 0) < 0 || ::chdir("/") != 0) ::_exit(122);
      ::execl("/bin/bash", "bash", "-c", words.c_str(), static_cast<char*>(nullptr));
      ::_exit(123);
   }
   int ws = 0;
   if (pid < 0 || ::waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws)) return -1;
   return WEXITSTATUS(ws);
}

}  // namespace

// A cut in place of a file another name shows is refused with the words that give the folder a
// file of its own: pasted as printed, from another folder, they reach the file whatever bytes its
// path holds, keep its bytes and mode, and leave the other name's file as it was; the cut, run
// again, then cuts the folder's own file alone.
TEST_F(tools_fixture, a_refused_cut_of_a_shared_file_prints_the_words_that_give_it_a_file_of_its_own) {
   const fs::path folder = tmp.path() / "it's a $HOME \"folder\"";
   fs::create_directories(folder);
   const fs::path file = folder / "blocks.index", other = tmp.path() / "backup.index";
   const std::vector<char> bytes = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
   spit(file, bytes);
   fs::permissions(file, fs::perms(0640));
   if (::link(file.c_str(), other.c_str()) != 0) {
      if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)
         GTEST_SKIP() << "the file system of " << tmp.path() << " refused a second name: " << std::strerror(errno);
      FAIL() << "link: " << std::strerror(errno);
   }
   struct stat before {};
   ASSERT_EQ(::stat(other.c_str(), &before), 0);

   std::string refused;
   {
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      refused = thrown_message([&] { tools_detail::truncate_descriptor(fd, 4, file); });
      ::close(fd);
   }
   EXPECT_TRUE(has_substr(refused, file.generic_string() + " has another name")) << refused;
   EXPECT_TRUE(slurp(file) == bytes && fs::hard_link_count(file) == 2) << "changed before it was refused: " << refused;
   // No rerun known here: the words say to run the command again, and end with the mend alone.
   const std::string lead = "then run the command again. To give it one, run: ";
   const size_t at = refused.find(lead);
   ASSERT_NE(at, std::string::npos) << refused;
   const std::string words = refused.substr(at + lead.size());
   EXPECT_EQ(pasted_from_root_folder(words), 0) << words;

   struct stat after {}, own {};
   ASSERT_EQ(::stat(other.c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino) << words;
   EXPECT_TRUE(slurp(other) == bytes) << "the other name's bytes changed: " << words;
   ASSERT_EQ(::stat(file.c_str(), &own), 0);
   EXPECT_NE(own.st_ino, before.st_ino) << "not a file of its own: " << words;
   EXPECT_EQ(own.st_nlink, 1u) << words;
   EXPECT_EQ(own.st_mode & 07777, 0640u) << words;
   EXPECT_TRUE(slurp(file) == bytes) << "the file's bytes changed: " << words;
   EXPECT_FALSE(fs::exists(folder / "blocks.index.own")) << words;

   // Run again: the cut reaches the folder's own file alone.
   const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
   ASSERT_GE(fd, 0) << std::strerror(errno);
   EXPECT_EQ(thrown_message([&] { tools_detail::truncate_descriptor(fd, 4, file); }), "");
   ::close(fd);
   EXPECT_EQ(fs::file_size(file), 4u);
   EXPECT_TRUE(slurp(other) == bytes);
}

// A journal another account left in a folder everyone may write (root's 1777, as /tmp), its
// stopped run an end trim of root's log: every other name there that run made is that account's,
// but the files it cuts are root's. Root's run never follows that account's words onto them: the
// settle is refused before anything changes, naming the file, and the log stays as it was.
TEST_F(tools_fixture, root_never_settles_another_s_journal_in_a_public_folder_that_cuts_a_file_not_its_own) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the journal is given to another account";
   constexpr uid_t stranger = 65531;
   make_log(blocks(), 1, 300, 100);
   const auto full_log = slurp(blocks() / "blocks.log");
   ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 200); }));
   ASSERT_TRUE(fs::exists(blocks() / "blocks.journal"));
   for (const auto& e : fs::recursive_directory_iterator(blocks())) {
      const std::string name = e.path().filename().string();
      if (name == "blocks.log" || name == "blocks.index" || name == "blocks.lock") continue;
      ASSERT_EQ(::lchown(e.path().c_str(), stranger, stranger), 0) << e.path();
   }
   ASSERT_EQ(::chmod(blocks().c_str(), 01777), 0);
   const auto before = tree_of(tmp.path());
   const std::string said = thrown_message([&] { finish_interrupted_rewrite(blocks()); });
   const bool names_a_cut_file = has_substr(said, "it acts on " + (blocks() / "blocks.log").generic_string() + ",") ||
                                 has_substr(said, "it acts on " + (blocks() / "blocks.index").generic_string() + ",");
   EXPECT_TRUE(names_a_cut_file && has_substr(said, "which is not that user's")) << said;
   EXPECT_TRUE(has_substr(said, "Nothing was changed")) << said;
   EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
   EXPECT_TRUE(slurp(blocks() / "blocks.log") == full_log);
}

// A blocks.log kept on another disk through a link: the stopped folder backed up, the rerun done,
// the log grown again to the same bytes, the backup restored in place (the folder keeps its
// identity). Its journal's link leads to the very file it recorded, in a state it did not
// record: the live log is not cut.
TEST_F(tools_fixture, a_linked_log_grown_again_is_not_cut_by_a_backup_restored_in_place) {
   const fs::path other = tmp.path() / "other";
   make_log(blocks(), 1, 300, 100);
   fs::create_directories(other);
   fs::rename(blocks() / "blocks.log", other / "blocks.log");
   fs::create_symlink(other / "blocks.log", blocks() / "blocks.log");
   for (const auto& f : {other / "blocks.log", blocks() / "blocks.index"}) set_old_time(f);
   const auto full_log = slurp(other / "blocks.log");
   ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 200); }));
   const fs::path backup = tmp.path() / "backup";
   copy_tree(blocks(), backup);
   EXPECT_EQ(thrown_message([&] { block_log::trim_blocklog_end(blocks(), 200); }), "");
   grow_again(other / "blocks.log", full_log);
   restore_from(backup, blocks());
   ASSERT_TRUE(fs::exists(blocks() / "blocks.journal"));
   const auto before = tree_of(tmp.path());
   const std::string said = thrown_message([&] { finish_interrupted_rewrite(blocks()); });
   EXPECT_TRUE(has_substr(said, (blocks() / "blocks.log").generic_string() + " is not in the state the journal recorded"))
       << said;
   EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
   EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
   EXPECT_TRUE(slurp(other / "blocks.log") == full_log);
}

// A move replaces, and an undo removes, only a file in the state its journal recorded: the same
// bytes written again (a newer modification time), or a backup grown since, are refused or
// left, never replaced or removed.
TEST_F(tools_fixture, a_move_or_an_undo_acts_only_on_a_file_in_its_recorded_state) {
   const fs::path old = blocks() / "old";
   auto trim_front = [&] { block_log::trim_blocklog_front(blocks(), old, 10); };
   // The index moved, the log not; the log then written again with the same bytes.
   {
      SCOPED_TRACE("a replacing move");
      make_log(blocks(), 1, 60, 100);
      ASSERT_TRUE(stopped_at("file moved", 1, trim_front));
      const auto bytes = slurp(blocks() / "blocks.log");
      std::fstream(blocks() / "blocks.log", std::ios::in | std::ios::out | std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      set_old_time(blocks() / "blocks.log");
      const auto before = tree_of(tmp.path());
      const std::string said = thrown_message(trim_front);
      EXPECT_TRUE(has_substr(said, (blocks() / "blocks.log").generic_string() + " stands where the journal puts")) << said;
      EXPECT_TRUE(has_substr(said, "written again since")) << said;
      EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
   }
   // Stopped while it prepares, its backup a second name of the log: the log then put back as a
   // copy of itself (another inode, same bytes and time), and the backup grown since.
   {
      SCOPED_TRACE("an undo's removal");
      fs::remove_all(blocks());
      make_log(blocks(), 1, 60, 100);
      ASSERT_TRUE(stopped_at("backup made", 1, trim_front));
      ASSERT_TRUE(fs::equivalent(blocks() / "blocks.log", old / "old.log"));
      spit(blocks() / "blocks.log.copy", slurp(blocks() / "blocks.log"));
      copy_time(blocks() / "blocks.log", blocks() / "blocks.log.copy");
      fs::rename(blocks() / "blocks.log.copy", blocks() / "blocks.log");
      auto grown = slurp(old / "old.log");
      const auto tail = std::vector<char>(grown.end() - 200, grown.end());
      grown.insert(grown.end(), tail.begin(), tail.end());
      grow_again(old / "old.log", grown);
      thrown_message(trim_front);
      EXPECT_TRUE(fs::exists(old / "old.log"));
      if (fs::exists(old / "old.log")) {
         EXPECT_TRUE(slurp(old / "old.log") == grown);
      }
   }
}

// ---------------------------------------------------------------- what the proofs cost

// A trim at the end cuts two files: what proves them to its rerun is their state and pieces of
// them, read in a bounded amount whatever the log's size, never all the bytes they keep.
TEST_F(tools_fixture, a_trim_at_the_end_reads_a_bounded_part_of_its_log) {
   constexpr uint64_t bound = 16u << 20;
   struct row {
      const char* what;
      bool stopped_first;  ///< the run counted is the rerun of one stopped with its index cut
   };
   const fs::path made = tmp.path() / "made";
   make_log(made, 1, 160, 150000);
   ASSERT_GT(fs::file_size(made / "blocks.log"), bound + (4u << 20));
   // Where block 151 begins: slot 150 of the index.
   uint64_t size_through_150 = 0;
   {
      const auto index = slurp(made / "blocks.index");
      ASSERT_GE(index.size(), 151u * 8);
      for (int i = 7; i >= 0; --i) size_through_150 = (size_through_150 << 8) | static_cast<unsigned char>(index[150 * 8 + i]);
   }
   for (const row r : {row{"a first run", false}, row{"a rerun", true}}) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      copy_tree(made, blocks());
      if (r.stopped_first) {
         ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 150); }));
      }
      const uint64_t before = bytes_read_so_far();
      EXPECT_EQ(thrown_message([&] { block_log::trim_blocklog_end(blocks(), 150); }), "");
      EXPECT_LE(bytes_read_so_far() - before, bound);
      // Cut where block 151 began (its entry's own position), with nothing left to settle.
      EXPECT_EQ(fs::file_size(blocks() / "blocks.index"), 150u * 8);
      EXPECT_EQ(fs::file_size(blocks() / "blocks.log"), size_through_150);
      EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
   }
}

// A command that copies reads what it copies and a bounded amount more: the digests of the files
// it writes are taken as it writes them, and a file it replaces is proved by its state and
// pieces of it, never read whole.
TEST_F(tools_fixture, a_copying_command_reads_what_it_copies_and_a_bounded_amount_more) {
   constexpr uint64_t bound = 32u << 20;
   // Entries small enough to pass through this process, so that their digest is taken on the way.
   const fs::path made = tmp.path() / "made";
   make_log(made, 1, 1600, 30000);
   const uint64_t log_size = fs::file_size(made / "blocks.log");
   ASSERT_GT(log_size, uint64_t(46) << 20);
   const fs::path parts = tmp.path() / "parts";
   block_log::extract_block_range(made, parts, 1, 800);
   block_log::extract_block_range(made, parts, 801, 1600);
   struct row {
      const char* what;
      std::function<void()> run;
      std::function<uint64_t()> copied;  ///< the bytes of log it copied
   };
   auto size_of = [](const fs::path& p) { return static_cast<uint64_t>(fs::file_size(p)); };
   const std::vector<row> rows = {
       {"a trim at the front", [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 801); },
        [&] { return size_of(blocks() / "blocks.log"); }},
       {"a split", [&] { block_log::split_blocklog(blocks(), out(), 800); },
        [&] { return size_of(out() / "blocks-1-800.log") + size_of(out() / "blocks-801-1600.log"); }},
       {"an extract", [&] { block_log::extract_block_range(blocks(), out(), 1, 1500); },
        [&] { return size_of(out() / "blocks-1-1500.log"); }},
       {"a merge", [&] { block_log::merge_blocklogs(parts, out()); },
        [&] { return size_of(out() / "blocks-1-1600.log"); }},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      fs::remove_all(out());
      copy_tree(made, blocks());
      const uint64_t before = bytes_read_so_far();
      EXPECT_EQ(thrown_message(r.run), "");
      const uint64_t read = bytes_read_so_far() - before;
      EXPECT_LE(read, r.copied() + bound) << read << " bytes read";
   }
}

// A journal is taken only whole: an edit, a cut or other line ends is refused with nothing
// changed, and the refusal says that it is this program's journal, damaged, and what its
// readable part records.
TEST_F(tools_fixture, an_edited_or_damaged_journal_is_refused_with_nothing_changed) {
   make_log(tmp.path() / "src", 1, 40, 100);
   auto trim_front = [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); };
   auto trim_end = [&] { block_log::trim_blocklog_end(blocks(), 25); };
   auto replace = [](std::string s, const std::string& from, const std::string& to) {
      const size_t at = s.find(from);
      return at == std::string::npos ? std::string() : s.replace(at, from.size(), to);
   };
   auto without_line = [](const std::string& s, const std::string& lead) {
      const size_t at = s.find("\n" + lead);
      if (at == std::string::npos) return std::string();
      return s.substr(0, at + 1) + s.substr(s.find('\n', at + 1) + 1);
   };
   struct row {
      const char* what;
      bool cutting;  ///< the journal of a trim at the end (cuts), else of one at the front (moves)
      std::function<std::string(const std::string&)> damage;
      const char* records;  ///< what the refusal tells of the readable part
   };
   const std::vector<row> rows = {
       {"a move's target renamed", false, [&](const std::string& s) { return replace(s, "\tblocks.index\t", "\txblocks.index\t"); },
        "move blocks.work/"},
       {"a move line removed", false, [&](const std::string& s) { return without_line(s, "move\t"); }, "move blocks.work/"},
       {"a cut line removed", true, [&](const std::string& s) { return without_line(s, "cut\t"); }, "cut blocks."},
       {"cut short", false, [](const std::string& s) { return s.substr(0, s.size() * 2 / 3); }, "committing"},
       {"cut short after its end", true, [](const std::string& s) { return s.substr(0, s.rfind("digest")); }, "cut blocks."},
       {"carriage returns", false, [&](const std::string& s) {
           std::string r;
           for (const char c : s) r += c == '\n' ? std::string("\r\n") : std::string(1, c);
           return r;
        }, "move blocks.work/"},
       // Damaged in its first line: judged by the work folder that stands beside it (a trim at
       // the end, which stages nothing, leaves none to judge by).
       {"cut to 5 bytes", false, [](const std::string& s) { return s.substr(0, 5); }, "records no operation"},
       {"cut to 12 bytes", false, [](const std::string& s) { return s.substr(0, 12); }, "records no operation"},
       {"cut to 20 bytes", false, [](const std::string& s) { return s.substr(0, 20); }, "records no operation"},
       {"emptied", false, [](const std::string&) { return std::string(); }, "records no operation"},
       {"given a byte-order mark", false, [](const std::string& s) { return "\xEF\xBB\xBF" + s; }, "move blocks.work/"},
       {"its header line removed", false, [](const std::string& s) { return s.substr(s.find('\n') + 1); }, "move blocks.work/"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      copy_tree(tmp.path() / "src", blocks());
      // Stopped with its committing journal on disk, before it changed a file.
      if (r.cutting) ASSERT_TRUE(stopped_at("file judged for its cut", 1, trim_end));
      else ASSERT_TRUE(stopped_at("journal written", 2, trim_front));
      const auto journal = slurp(blocks() / "blocks.journal");
      const std::string damaged = r.damage(std::string(journal.begin(), journal.end()));
      ASSERT_TRUE(!damaged.empty() || std::string(r.what) == "emptied");
      spit(blocks() / "blocks.journal", std::vector<char>(damaged.begin(), damaged.end()));
      const auto before = tree_of(tmp.path());
      for (const auto& rerun : {std::function<void()>(r.cutting ? std::function<void()>(trim_end) : trim_front),
                                std::function<void()>([&] { block_log::smoke_test(blocks(), 0); })}) {
         const std::string said = thrown_message(rerun);
         EXPECT_TRUE(has_substr(said, "is this program's block log tools' journal, but it is damaged")) << said;
         EXPECT_TRUE(has_substr(said, r.records)) << said;
         EXPECT_TRUE(has_substr(said, "Nothing in its directory was changed")) << said;
         EXPECT_FALSE(has_substr(said, "not written by this program")) << said;
         EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
      }
   }
}

// Journals of an older build (version 1: absolute names, a command line) are settled as the
// present ones: a rerun spelled otherwise, or in a copy of the directory, finishes the job and
// answers as a complete run.
TEST_F(tools_fixture, an_older_builds_journal_rerun_respelled_or_in_a_copy_finishes_the_job) {
   const fs::path src = tmp.path() / "src";
   const auto all = make_log(src, 1, 40, 100).blocks;
   const fs::path parts = tmp.path() / "parts";
   block_log::extract_block_range(src, parts, 1, 20);
   block_log::extract_block_range(src, parts, 21, 40);
   fs::create_directory_symlink(tmp.path(), tmp.path() / "link");
   auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
   // The present journal on disk respelled as version 1, written where it was found.
   auto as_version_1 = [&](const fs::path& dir, const std::string& command) {
      const auto bytes = slurp(dir / "blocks.journal");
      std::istringstream in(std::string(bytes.begin(), bytes.end()));
      std::string line, v1 = "brivon-util block log journal 1\n";
      std::getline(in, line);
      while (std::getline(in, line)) {
         const auto tab = line.find('\t');
         const std::string key = line.substr(0, tab);
         std::vector<std::string> f;
         std::istringstream fields(line);
         for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
         if (key == "operation") v1 += line + "\ncommand\t" + command + "\n";
         else if (key == "state" || key == "end") v1 += line + "\n";
         else if (key == "owned") v1 += "owned\t" + (dir / f[1]).string() + "\n";
         else if (key == "cut") v1 += "truncate\t" + f[1] + "\t" + f[2] + "\n";
         else if (key == "move") v1 += "move\t" + f[1] + "\t" + f[2] + "\n";
      }
      spit(dir / "blocks.journal", std::vector<char>(v1.begin(), v1.end()));
   };
   auto copy_of = [&](const fs::path& d) {
      const fs::path copy = d.parent_path() / (d.filename().string() + "-copy");
      fs::remove_all(copy);
      copy_tree(d, copy);
      return copy;
   };
   for (const bool in_a_copy : {false, true}) {
      SCOPED_TRACE(in_a_copy ? "in a copy" : "spelled through a link");
      auto again = [&](const fs::path& d) {
         return in_a_copy ? copy_of(d) : tmp.path() / "link" / d.lexically_relative(tmp.path());
      };
      {
         // Stopped once both files were cut: an older build's journal never cuts a log longer
         // than its cut (see an_older_builds_trim_never_cuts_a_log_it_cannot_prove_uncut).
         SCOPED_TRACE("trim at the end, stopped once both files were cut");
         fs::remove_all(blocks());
         copy_tree(src, blocks());
         ASSERT_TRUE(stopped_at("file truncated", 2, [&] { block_log::trim_blocklog_end(blocks(), 25); }));
         as_version_1(blocks(), "brivon-util block-log --blocks-dir " + quoted(blocks()) +
                                    " trim-blocklog --first 0 --last 25");
         const fs::path d = again(blocks());
         int answer = -1;
         EXPECT_EQ(thrown_message([&] { answer = block_log::trim_blocklog_end(d, 25); }), "");
         EXPECT_EQ(answer, 0);
         EXPECT_TRUE(parse_dir(d).blocks == range_of(all, 1, 25));
      }
      {
         SCOPED_TRACE("trim at the front, stopped while it prepared");
         fs::remove_all(blocks());
         copy_tree(src, blocks());
         ASSERT_TRUE(stopped_at("backup made", 1, [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }));
         as_version_1(blocks(), "brivon-util block-log --blocks-dir " + quoted(blocks()) +
                                    " trim-blocklog --first 10 --last 4294967295");
         const fs::path d = again(blocks());
         EXPECT_TRUE(front_trim_to_10_finishes(d, d / "old"));
         expect_front_trimmed_to_10(d, all);
      }
      {
         SCOPED_TRACE("merge, stopped at its first move");
         fs::remove_all(out());
         ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::merge_blocklogs(parts, out()); }));
         as_version_1(out(), "brivon-util block-log --blocks-dir " + quoted(parts) + " merge-blocks --output-dir " +
                                 quoted(out()));
         const fs::path d = again(out());
         EXPECT_EQ(thrown_message([&] { block_log::merge_blocklogs(parts, d); }), "");
         EXPECT_TRUE(parse_pair(d / "blocks-1-40.log", d / "blocks-1-40.index").blocks == all);
      }
   }
}

// A blocks.log that is a link to a shared file: the end trim stopped at its cut finishes in its
// own directory, and a copy of that directory (whose link leads to the same, now live, file)
// never cuts it.
TEST_F(tools_fixture, a_copys_journal_never_cuts_the_file_its_link_shares_with_the_original) {
   const fs::path shared = tmp.path() / "disk";
   make_log(shared, 1, 40, 100);
   const auto grown_log = slurp(shared / "blocks.log");
   const auto grown_index = slurp(shared / "blocks.index");
   fs::create_directories(blocks());
   fs::copy_file(shared / "blocks.index", blocks() / "blocks.index");
   fs::create_symlink(shared / "blocks.log", blocks() / "blocks.log");
   ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 25); }));
   const fs::path copy = tmp.path() / "copy";
   copy_tree(blocks(), copy);
   ASSERT_TRUE(fs::is_symlink(copy / "blocks.log"));

   int answer = -1;
   EXPECT_EQ(thrown_message([&] { answer = block_log::trim_blocklog_end(blocks(), 25); }), "");
   EXPECT_EQ(answer, 0);
   EXPECT_TRUE(fs::is_symlink(blocks() / "blocks.log"));
   ASSERT_LT(fs::file_size(shared / "blocks.log"), grown_log.size());
   // The node writes its later blocks again.
   spit(shared / "blocks.log", grown_log);
   spit(blocks() / "blocks.index", grown_index);

   const auto before = tree_of(tmp.path());
   const std::string said = thrown_message([&] { finish_interrupted_rewrite(copy); });
   EXPECT_TRUE(has_substr(said, (copy / "blocks.log").generic_string())) << said;
   EXPECT_TRUE(has_substr(said, "symbolic link")) << said;
   EXPECT_TRUE(has_substr(said, "Nothing was changed")) << said;
   EXPECT_TRUE(jx_test::same_bytes(slurp(shared / "blocks.log"),
       grown_log)) << "the copy's journal cut the original's live log";
   EXPECT_TRUE(tree_of(tmp.path()) == before);
   EXPECT_TRUE(fs::exists(copy / "blocks.journal"));
}

// split, extract and merge only read their source: a log, an index or a part that is a link to a
// file elsewhere is read through it.
TEST_F(tools_fixture, split_extract_and_merge_read_linked_sources) {
   const fs::path disk = tmp.path() / "disk";
   const auto all = make_log(disk, 1, 40, 100).blocks;
   fs::create_directories(blocks());
   fs::create_symlink(disk / "blocks.log", blocks() / "blocks.log");
   fs::create_symlink(disk / "blocks.index", blocks() / "blocks.index");

   EXPECT_EQ(thrown_message([&] { block_log::extract_block_range(blocks(), out(), 5, 30); }), "");
   EXPECT_TRUE(parse_pair(out() / "blocks-5-30.log", out() / "blocks-5-30.index").blocks == range_of(all, 5, 30));

   const fs::path parts = tmp.path() / "parts";
   EXPECT_EQ(thrown_message([&] { block_log::split_blocklog(blocks(), parts, 20); }), "");
   EXPECT_TRUE(parse_pair(parts / "blocks-1-20.log", parts / "blocks-1-20.index").blocks == range_of(all, 1, 20));
   EXPECT_TRUE(parse_pair(parts / "blocks-21-40.log", parts / "blocks-21-40.index").blocks == range_of(all, 21, 40));

   // Each part a link to its file moved elsewhere.
   const fs::path linked = tmp.path() / "linked-parts";
   fs::create_directories(linked);
   for (const auto& e : fs::directory_iterator(parts)) {
      if (!e.is_regular_file() || e.path().filename() == "blocks.lock") continue;
      fs::rename(e.path(), disk / e.path().filename());
      fs::create_symlink(disk / e.path().filename(), linked / e.path().filename());
   }
   const fs::path merged = tmp.path() / "merged";
   EXPECT_EQ(thrown_message([&] { block_log::merge_blocklogs(linked, merged); }), "");
   EXPECT_TRUE(parse_pair(merged / "blocks-1-40.log", merged / "blocks-1-40.index").blocks == all);
}

// An undo removes only what its run made: a trim stopped before it made its backup owns
// old/old.log by name, and an earlier backup the operator put back there stays, named.
TEST_F(tools_fixture, an_undo_leaves_a_file_its_run_did_not_make_at_a_name_it_owns) {
   make_log(tmp.path() / "earlier", 1, 20, 100);
   make_log(blocks(), 1, 30, 100);
   const fs::path old = blocks() / "old";
   ASSERT_TRUE(stopped_at("work folder made", 1, [&] { block_log::trim_blocklog_front(blocks(), old, 10); }));
   ASSERT_TRUE(fs::exists(blocks() / "blocks.journal"));
   ASSERT_FALSE(fs::exists(old / "old.log"));
   fs::create_directories(old);
   const auto earlier = slurp(tmp.path() / "earlier" / "blocks.log");
   spit(old / "old.log", earlier);
   const auto log_before = slurp(blocks() / "blocks.log");

   brivon_test::log_capture logs(jx::log_level::info);
   const std::string said = thrown_message([&] { finish_interrupted_rewrite(blocks()); });
   EXPECT_EQ(said, "");
   EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.log"), earlier)) << "the undo removed a backup it did not make";
   EXPECT_TRUE(logs.contains((old / "old.log").generic_string())) << "the file left is not named";
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), log_before));
   EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
}

// A failure while the committing journal is written, once it is in place (the look at it after
// its rename fails), is told as a committed operation that the next writing command finishes;
// whatever look at the journal fails, a committing journal left on disk is told so.
TEST_F(tools_fixture, a_failure_writing_the_committing_journal_says_that_the_operation_is_committed) {
   const auto log = make_log(tmp.path() / "src", 1, 40, 100);
   auto trim = [&] { return block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); };
   bool told_committed = false;
   // The writer looks at the journal by its name in the blocks folder it holds open, so every
   // look at a name holding the journal's is counted (its temporary's too).
   for (int skip = 0; skip < 60; ++skip) {
      SCOPED_TRACE("the look at the journal that fails: " + std::to_string(skip + 1));
      fs::remove_all(blocks());
      copy_tree(tmp.path() / "src", blocks());
      const std::string said = answer_in_child([&]() -> std::string {
         if (!fail_calls(call_kind::lstat, "blocks.journal", EIO, 1, skip)) return "skipped";
         return thrown_message([&] { trim(); });
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      if (said.empty()) break;  // past the last look at the journal
      const auto on_disk = tools_detail::read_journal(blocks());
      if (on_disk && on_disk->committing) {
         EXPECT_TRUE(has_substr(said, "to finish it")) << said;
         told_committed = told_committed || has_substr(said, "is committed");
      }
      if (has_substr(said, "is committed")) {
         ASSERT_TRUE(on_disk && on_disk->committing) << said;
      }
      bool done = false;
      EXPECT_EQ(thrown_message([&] { done = trim(); }), "");
      EXPECT_TRUE(done);
      EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(log.blocks, 10, 40));
   }
   EXPECT_TRUE(told_committed) << "no failed look fell after the committing journal's rename";
}

// A rerun that fails counts what is on disk: the moves its stopped run made are in place.
TEST_F(tools_fixture, a_failed_rerun_counts_the_new_files_in_place_on_disk) {
   make_log(tmp.path() / "src", 1, 40, 100);
   auto split = [&] { block_log::split_blocklog(tmp.path() / "src", out(), 10); };
   for (const int moved : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(moved) + " of 8 moved by the stopped run");
      fs::remove_all(out());
      ASSERT_TRUE(moved < 8 ? stopped_at("file moved", moved, split) : stopped_at("work folder removed", 1, split));
      size_t in_place = 0;
      for (const auto& e : fs::directory_iterator(out()))
         in_place += e.path().filename().string().rfind("blocks-", 0) == 0;
      ASSERT_EQ(in_place, static_cast<size_t>(moved));
      const auto before = tree_of(out());
      const std::string said = answer_in_child([&]() -> std::string {
         if (!fail_calls(call_kind::lstat, "/out/blocks-", EIO, 1)) return "skipped";
         return thrown_message(split);
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_TRUE(has_substr(said, "Input/output error")) << said;
      EXPECT_TRUE(has_substr(said, std::to_string(moved) + " of 8 new files in place")) << said;
      EXPECT_TRUE(tree_of(out()) == before) << said;
      EXPECT_EQ(thrown_message(split), "");
   }
}

// The count a failed rerun gives is of the folder it opened: one swapped for a link to an empty
// folder since then is not taken for files that were never moved.
TEST_F(tools_fixture, a_failed_rerun_in_a_folder_swapped_for_a_link_counts_the_files_of_the_folder_it_opened) {
   make_log(tmp.path() / "src", 1, 40, 100);
   auto split = [&] { block_log::split_blocklog(tmp.path() / "src", out(), 10); };
   ASSERT_TRUE(stopped_at("file moved", 3, split));
   const fs::path other = tmp.path() / "root-only";
   fs::create_directory(other);
   fs::permissions(other, fs::perms::owner_all);
   swap_at_step::folder = out();
   swap_at_step::planted = tmp.path() / "planted";
   fs::create_directory_symlink(other, swap_at_step::planted);
   swap_at_step::step = "journal read";
   swap_at_step::back_step = "";
   swap_at_step::occurrence = 1;
   swap_at_step::seen = 0;
   swap_at_step::swapped = swap_at_step::swapped_back = false;
   const std::string said = answer_in_child([&]() -> std::string {
      // The folder the rerun opened is named "planted" once swapped: its looks go on there.
      if (!fail_calls(call_kind::lstat, "/planted/blocks-", EIO, 1)) return "skipped";
      set_rewrite_step_hook(&swap_at_step::hook);
      std::string told = thrown_message(split);
      set_rewrite_step_hook(nullptr);
      if (!swap_at_step::swapped) return "never swapped: " + told;
      swap_at_step::exchange();
      return told;
   });
   if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
   EXPECT_TRUE(has_substr(said, "3 of 8 new files in place")) << said;
   EXPECT_TRUE(fs::is_empty(other));
   EXPECT_TRUE(fs::is_symlink(fs::symlink_status(swap_at_step::planted)));
}

// A failed look or read at a file that an end trim's rerun cuts is told by its call and reason,
// with the count of what is cut true of the disk; nothing is blamed on something else.
TEST_F(tools_fixture, a_failed_look_at_a_file_a_rerun_cuts_says_the_call_and_its_reason) {
   const auto all = make_log(tmp.path() / "src", 1, 40, 100).blocks;
   auto trim = [&] { block_log::trim_blocklog_end(blocks(), 25); };
   for (const auto kind : {call_kind::lstat, call_kind::read}) {
      SCOPED_TRACE(kind == call_kind::lstat ? "the look at its name" : "the read of what it keeps");
      fs::remove_all(blocks());
      copy_tree(tmp.path() / "src", blocks());
      ASSERT_TRUE(stopped_at("file truncated", 1, trim));
      ASSERT_EQ(fs::file_size(blocks() / "blocks.index"), 25u * 8);
      const auto before = tree_of(tmp.path());
      const std::string said = answer_in_child([&]() -> std::string {
         if (!fail_calls(kind, "/blocks/blocks.log", EIO, 1)) return "skipped";
         return thrown_message(trim);
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_TRUE(has_substr(said, "Input/output error")) << said;
      EXPECT_TRUE(has_substr(said, (blocks() / "blocks.log").generic_string())) << said;
      EXPECT_TRUE(has_substr(said, "1 of 2 files cut")) << said;
      EXPECT_FALSE(has_substr(said, "restore it from a backup")) << said;
      EXPECT_FALSE(has_substr(said, "changed by something else")) << said;
      EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
      EXPECT_EQ(thrown_message(trim), "");
      EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 1, 25));
   }
}

// ---------------------------------------------------------------- no rerun is refused for good

// A split into thousands of parts writes a journal of that many moves, far more than a few
// lines: stopped half way through its moves, its rerun reads that journal and finishes.
TEST_F(tools_fixture, a_split_into_thousands_of_parts_stopped_half_way_finishes_its_rerun) {
   const auto all = make_log(blocks(), 1, 3000, 0).blocks;
   ASSERT_TRUE(stopped_at("file moved", 1500, [&] { block_log::split_blocklog(blocks(), out(), 1); }));
   ASSERT_GT(fs::file_size(out() / "blocks.journal"), uint64_t(1) << 20);
   EXPECT_EQ(thrown_message([&] { block_log::split_blocklog(blocks(), out(), 1); }), "");
   EXPECT_FALSE(fs::exists(out() / "blocks.journal"));
   EXPECT_EQ(static_cast<size_t>(entries_but_lock(out())), 2 * all.size());
   for (const uint32_t n : {1u, 1499u, 1500u, 1501u, 3000u}) {
      const std::string stem = "blocks-" + std::to_string(n) + "-" + std::to_string(n);
      const auto p = parse_pair(out() / (stem + ".log"), out() / (stem + ".index"));
      EXPECT_TRUE(p.consistent) << stem << ": " << p.problem;
      EXPECT_EQ(p.blocks, range_of(all, n, n)) << stem;
   }
}

// What the README advises for backups on another disk, done while a trim at the front waits
// for its rerun: that disk mounted at old/ (a folder the stopped run made, or one that was
// there). The rerun settles the stopped trim and trims, keeping its backup on that disk.
TEST_F(tools_fixture, a_disk_mounted_at_old_after_a_stopped_trim_takes_the_backups_of_its_rerun) {
   // Outside the fixture's folder, as the other tests that mount there.
   std::string made = (fs::temp_directory_path() / "brivon-trim-mount-XXXXXX").string();
   ASSERT_NE(::mkdtemp(made.data()), nullptr);
   const fs::path base = made;
   const fs::path blocks = base / "blocks";
   const fs::path old = blocks / "old";
   struct row {
      const char* what;
      bool old_was_there;
      const char* step;
   };
   for (const row& r : {row{"old/ made by the stopped run", false, "work folder made"},
                        row{"old/ made by the stopped run, its backup made", false, "backup made"},
                        row{"old/ there before, its backup made", true, "backup made"}}) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks);
      const auto all = make_log(blocks, 1, 30, 100).blocks;
      const auto src_log = slurp(blocks / "blocks.log");
      if (r.old_was_there) fs::create_directories(old);
      ASSERT_TRUE(stopped_at(r.step, 1, [&] { block_log::trim_blocklog_front(blocks, old, 10); }));
      ASSERT_TRUE(fs::exists(blocks / "blocks.journal"));
      const std::string said = answer_in_child([&]() -> std::string {
         if (const std::string why = jx_test::enter_private_mounts(); !why.empty()) return "skipped: " + why;
         if (::mount("tmpfs", old.c_str(), "tmpfs", 0, nullptr) != 0) return "skipped: this system refuses to mount a tmpfs";
         bool done = false;
         brivon_test::log_capture logs(jx::log_level::info);
         if (const std::string e = thrown_message([&] { done = block_log::trim_blocklog_front(blocks, old, 10); });
             !e.empty())
            return "refused: " + e;
         if (!done) return "the trim did nothing";
         // The stopped run's backup, a second name of the whole log, stays under the mount: told
         // with how to free its room.
         const bool hidden = r.step == std::string("backup made");
         const std::string told = (old / "old.log").generic_string() + ", which the stopped run made as a second name "
                                  "of the file it backs up, lies hidden under the disk mounted at " + old.generic_string();
         if (hidden != logs.contains(told)) return hidden ? "the backup hidden under the mount is not told" : "a hidden backup is told where none is";
         if (hidden && !logs.contains("umount " + old.generic_string())) return "no way to free the hidden backup is told";
         if (slurp(old / "old.log") != src_log) return "old.log on the disk at old/ is not the log that was trimmed";
         if (parse_dir(blocks).blocks != range_of(all, 10, 30)) return "the trimmed pair is not blocks 10..30";
         if (fs::exists(blocks / "blocks.journal")) return "the journal is left";
         return "settled";
      });
      if (said.rfind("skipped: ", 0) == 0) {
         fs::remove_all(base);
         GTEST_SKIP() << said.substr(9);
      }
      EXPECT_EQ(said, "settled");
   }
   fs::remove_all(base);
}

// old/ replaced by a link after a trim at the front stopped while it prepared: the rerun undoes
// the stopped trim without reaching through the link, and refuses the new trim with the ways
// out named; the one it names first (a real folder at old/) then works.
TEST_F(tools_fixture, old_replaced_by_a_link_after_a_stopped_trim_is_refused_with_a_way_out) {
   const auto all = make_log(blocks(), 1, 30, 100).blocks;
   const fs::path old = blocks() / "old";
   const fs::path elsewhere = tmp.path() / "elsewhere";
   ASSERT_TRUE(stopped_at("backup made", 1, [&] { block_log::trim_blocklog_front(blocks(), old, 10); }));
   move_behind_a_link(old, elsewhere);
   const auto elsewhere_before = tree_of(elsewhere);
   const std::string said = thrown_message([&] { block_log::trim_blocklog_front(blocks(), old, 10); });
   EXPECT_TRUE(has_substr(said, old.generic_string() + " is a symbolic link")) << said;
   EXPECT_TRUE(has_substr(said, "mount that disk at " + old.generic_string())) << said;
   EXPECT_FALSE(has_substr(said, "outside its directory")) << said;
   EXPECT_FALSE(fs::exists(blocks() / "blocks.journal")) << said;
   EXPECT_TRUE(tree_of(elsewhere) == elsewhere_before);
   fs::remove(old);
   fs::create_directory(old);
   EXPECT_TRUE(front_trim_to_10_finishes(blocks(), old));
   EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 10, 30));
}

// ---------------------------------------------------------------- failing calls while settling

// On a disk where every look at the journal fails from some call on, a failed write of the
// committing journal is never told as committed unless the journal on disk says so: the claim
// comes from the journal read back, and a journal that cannot be read back is no such proof.
TEST_F(tools_fixture, a_journal_that_cannot_be_read_back_is_never_told_committed) {
   const auto log = make_log(tmp.path() / "src", 1, 40, 100);
   const fs::path src = tmp.path() / "src";
   struct row {
      const char* what;
      std::function<void()> run;
      fs::path dir;
      std::function<bool()> right;
   };
   const std::vector<row> rows = {
       {"trim at the front", [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }, blocks(),
        [&] { return parse_dir(blocks()).blocks == range_of(log.blocks, 10, 40); }},
       {"trim at the end", [&] { block_log::trim_blocklog_end(blocks(), 25); }, blocks(),
        [&] { return parse_dir(blocks()).blocks == range_of(log.blocks, 1, 25); }},
       {"split", [&] { block_log::split_blocklog(src, out(), 20); }, out(),
        [&] { return parse_pair(out() / "blocks-1-20.log", out() / "blocks-1-20.index").blocks == range_of(log.blocks, 1, 20); }},
   };
   for (const auto& r : rows) {
      int wrong_claims = 0;
      for (int skip = 0; skip < 16; ++skip) {
         SCOPED_TRACE(std::string(r.what) + ", every look at the journal failed from the " + std::to_string(skip + 1) + "th on");
         fs::remove_all(blocks());
         fs::remove_all(out());
         copy_tree(src, blocks());
         const std::string said = answer_in_child([&]() -> std::string {
            if (!fail_calls(call_kind::lstat, "/blocks.journal", EIO, 1000, skip)) return "skipped";
            return thrown_message(r.run);
         });
         if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
         if (said.empty()) break;
         const auto on_disk = tools_detail::read_journal(r.dir);
         if (has_substr(said, "is committed") && !(on_disk && on_disk->committing)) {
            ++wrong_claims;
            ADD_FAILURE() << "told committed with the journal on disk " << (on_disk ? "preparing" : "gone") << ": " << said;
         }
         EXPECT_EQ(thrown_message(r.run), "");
         EXPECT_TRUE(r.right());
      }
      EXPECT_EQ(wrong_claims, 0);
   }
}

// A trim at the front stopped while it prepares, its folder restored by a copy that breaks hard
// links (rsync -a without -H): its backup old/old.log and blocks.log are then two files of the
// same bytes. The undo knows the backup as its own by those bytes, and the rerun trims.
TEST_F(tools_fixture, a_stopped_trim_restored_with_its_hard_links_broken_is_undone_and_trimmed) {
   const auto all = make_log(blocks(), 1, 30, 100).blocks;
   const auto src_log = slurp(blocks() / "blocks.log");
   const fs::path old = blocks() / "old";
   ASSERT_TRUE(stopped_at("backup made", 1, [&] { block_log::trim_blocklog_front(blocks(), old, 10); }));
   restore_in_place(blocks(), restore_way::renamed_over, tmp.path() / "restore");
   struct stat log_st {}, backup_st {};
   ASSERT_EQ(::stat((blocks() / "blocks.log").c_str(), &log_st), 0);
   ASSERT_EQ(::stat((old / "old.log").c_str(), &backup_st), 0);
   ASSERT_NE(log_st.st_ino, backup_st.st_ino) << "the restore kept the hard link";
   EXPECT_TRUE(front_trim_to_10_finishes(blocks(), old));
   EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 10, 30));
   EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.log"), src_log));
}

// A blocks.log that is a link to another disk: a trim at the front or at both ends stopped at
// its log's move, the folder restored in place (each file and the link made anew), finishes.
TEST_F(tools_fixture, a_stopped_trim_of_a_linked_log_restored_in_place_finishes) {
   const fs::path disk = tmp.path() / "disk";
   for (const bool both : {false, true}) {
      for (const auto way : {restore_way::unpacked_over, restore_way::removed_and_copied_back}) {
         SCOPED_TRACE(std::string(both ? "both ends" : "the front") +
                      (way == restore_way::unpacked_over ? ", unpacked over it" : ", removed and copied back"));
         fs::remove_all(blocks());
         fs::remove_all(disk);
         const auto all = make_log(disk, 1, 40, 100).blocks;
         fs::create_directories(blocks());
         fs::copy_file(disk / "blocks.index", blocks() / "blocks.index");
         fs::create_symlink(disk / "blocks.log", blocks() / "blocks.log");
         auto trim = [&] {
            if (both) block_log::trim_blocklog(blocks(), blocks() / "old", 10, 30);
            else block_log::trim_blocklog_front(blocks(), blocks() / "old", 10);
         };
         ASSERT_TRUE(stopped_at("file moved", 1, trim));
         const auto bytes = tree_of(blocks());
         restore_in_place(blocks(), way, tmp.path() / "restore");
         if (way == restore_way::unpacked_over) {
            // The link made anew too, as an archive unpacks it.
            fs::remove(blocks() / "blocks.log");
            fs::create_symlink(disk / "blocks.log", blocks() / "blocks.log");
         }
         ASSERT_TRUE(tree_of(blocks()) == bytes);
         EXPECT_EQ(thrown_message(trim), "");
         EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 10, both ? 30 : 40));
         EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
      }
   }
}

namespace {

/// The journal on disk in `dir` respelled as an older build (version 2) wrote it: SHA-256
/// digests, no digest of its own text, identities without the digest of the whole content, no
/// folders made.
void as_version_2(const fs::path& dir) {
   std::istringstream in(journal_with_sha256_digests(dir, 4));
   auto fields_of = [](const std::string& line, char sep) {
      std::vector<std::string> f;
      std::istringstream s(line);
      for (std::string field; std::getline(s, field, sep);) f.push_back(field);
      return f;
   };
   auto four = [&](const std::string& id) {
      if (id == "nothing") return id;
      const auto f = fields_of(id, ' ');
      return f.at(0) + " " + f.at(1) + " " + f.at(2) + " " + f.at(3);
   };
   std::string line, v2 = "brivon-util block log journal 2\n";
   std::getline(in, line);
   while (std::getline(in, line)) {
      const auto f = fields_of(line, '\t');
      const std::string& key = f.at(0);
      if (key == "owned") v2 += "owned\t" + f.at(1) + "\n";
      else if (key == "cut") v2 += "cut\t" + f.at(1) + "\t" + f.at(2) + "\t" + f.at(3) + "\n";
      else if (key == "move") v2 += "move\t" + f.at(1) + "\t" + f.at(2) + "\t" + four(f.at(3)) + "\t" + four(f.at(4)) + "\n";
      else if (key == "folder" || key == "digest") continue;
      else v2 += line + "\n";
   }
   spit(dir / "blocks.journal", std::vector<char>(v2.begin(), v2.end()));
}

}  // namespace

// An older build's journal (version 2) restored in place with its directory: its files have
// other inodes and the same bytes, which is all such a journal can prove, as in a copy.
TEST_F(tools_fixture, an_older_builds_journal_restored_in_place_finishes) {
   const fs::path src = tmp.path() / "src";
   const auto all = make_log(src, 1, 40, 100).blocks;
   for (const auto way : {restore_way::unpacked_over, restore_way::renamed_over, restore_way::removed_and_copied_back}) {
      SCOPED_TRACE(way == restore_way::unpacked_over  ? "unpacked over it"
                   : way == restore_way::renamed_over ? "renamed over each file"
                                                      : "removed and copied back");
      fs::remove_all(blocks());
      copy_tree(src, blocks());
      auto trim = [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); };
      ASSERT_TRUE(stopped_at("file moved", 1, trim));
      as_version_2(blocks());
      restore_in_place(blocks(), way, tmp.path() / "restore");
      EXPECT_EQ(thrown_message(trim), "");
      expect_front_trimmed_to_10(blocks(), all);
   }
}

// An older build's journal (version 2) carries no digest of its own text: an edit of it is
// acted on only where each move and cut is one its operation makes, by name and in order.
// Every other edit is refused as a damaged journal, with nothing changed; the journal as that
// build wrote it still settles.
TEST_F(tools_fixture, an_edited_older_builds_journal_is_acted_on_only_as_its_operation_acts) {
   const fs::path src = tmp.path() / "src";
   const auto all = make_log(src, 1, 40, 100).blocks;
   enum kind_t { front, end, split };
   auto run = [&](kind_t k) {
      if (k == front) block_log::trim_blocklog_front(blocks(), blocks() / "old", 10);
      else if (k == end) block_log::trim_blocklog_end(blocks(), 25);
      else block_log::split_blocklog(src, out(), 10);
   };
   auto replace = [](std::string s, const std::string& from, const std::string& to) {
      const size_t at = s.find(from);
      return at == std::string::npos ? std::string() : s.replace(at, from.size(), to);
   };
   auto lines_swapped = [](const std::string& s, const std::string& lead) {
      const size_t a = s.find("\n" + lead) + 1;
      const size_t a_end = s.find('\n', a) + 1;
      const size_t b_end = s.find('\n', a_end) + 1;
      if (a == 0 || s.compare(a_end, lead.size(), lead) != 0) return std::string();
      return s.substr(0, a) + s.substr(a_end, b_end - a_end) + s.substr(a, a_end - a) + s.substr(b_end);
   };
   struct row {
      const char* what;
      kind_t kind;
      std::function<std::string(const std::string&)> edit;  ///< the journal as written, unedited: refused never
      bool refused;
   };
   const std::vector<row> rows = {
       {"a trim at the front as written", front, [](const std::string& s) { return s; }, false},
       {"its moves swapped", front, [&](const std::string& s) { return lines_swapped(s, "move\t"); }, true},
       {"its index put at the log's name", front,
        [&](const std::string& s) { return replace(s, "\tblocks.index\t", "\tblocks.log\t"); }, true},
       {"its index put at another name", front,
        [&](const std::string& s) { return replace(s, "\tblocks.index\t", "\tblocks.indey\t"); }, true},
       {"its backup named otherwise", front, [&](const std::string& s) { return replace(s, "old/old.log", "old/x.log"); }, true},
       {"a cut added", front,
        [&](const std::string& s) { return replace(s, "end\n", "cut\tblocks.log\t100\t" + std::string(64, 'a') + "\nend\n"); },
        true},
       {"a trim at the end as written", end, [](const std::string& s) { return s; }, false},
       {"its cuts swapped", end, [&](const std::string& s) { return lines_swapped(s, "cut\t"); }, true},
       {"its index cut to a part of a slot", end, [&](const std::string& s) { return replace(s, "\t200\t", "\t197\t"); }, true},
       {"a split as written", split, [](const std::string& s) { return s; }, false},
       {"a part renamed", split, [&](const std::string& s) { return replace(s, "\tblocks-11-20.log\t", "\tblocks-11-21.log\t"); },
        true},
       {"a part larger than its stride", split,
        [&](const std::string& s) {
           return replace(replace(s, "\tblocks-11-20.log\t", "\tblocks-11-30.log\t"), "\tblocks-11-20.index\t",
                          "\tblocks-11-30.index\t");
        },
        true},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      fs::remove_all(out());
      copy_tree(src, blocks());
      const fs::path dir = r.kind == split ? out() : blocks();
      // A trim at the end stopped once both files were cut: its journal, an older build's, never
      // cuts a log longer than its cut.
      if (r.kind == end) ASSERT_TRUE(stopped_at("file truncated", 2, [&] { run(r.kind); }));
      else ASSERT_TRUE(stopped_at("journal written", 2, [&] { run(r.kind); }));
      as_version_2(dir);
      const auto written = slurp(dir / "blocks.journal");
      const std::string edited = r.edit(std::string(written.begin(), written.end()));
      ASSERT_FALSE(edited.empty());
      spit(dir / "blocks.journal", std::vector<char>(edited.begin(), edited.end()));
      const auto before = tree_of(tmp.path());
      const std::string said = thrown_message([&] { run(r.kind); });
      if (r.refused) {
         EXPECT_TRUE(has_substr(said, "is this program's block log tools' journal, but it is damaged")) << said;
         EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
      } else {
         EXPECT_EQ(said, "");
         EXPECT_FALSE(fs::exists(dir / "blocks.journal"));
         if (r.kind == front) { EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 10, 40)); }
         if (r.kind == end) { EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 1, 25)); }
         if (r.kind == split) {
            EXPECT_TRUE(parse_pair(out() / "blocks-11-20.log", out() / "blocks-11-20.index").blocks == range_of(all, 11, 20));
         }
      }
   }
}

// ---------------------------------------------------------------- the way out of a journal that cannot act

namespace {

/// A time with an odd second and every digit of its nanoseconds set: each coarser grain cuts it
/// to another value.
constexpr timespec recorded_time{1577836801, 123456789};

void set_time(const fs::path& p, const timespec& t) {
   const timespec times[2] = {t, t};
   ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p << ": " << std::strerror(errno);
}

/// What the refusal of a journal that can neither finish nor undo must say of `dir`: the way that
/// keeps the files as they are, and never a restore from a backup.
void names_the_way_out(const std::string& said, const fs::path& dir) {
   // The work folder is named where it stands.
   const std::string work = fs::exists(dir / "blocks.work") ? " and " + (dir / "blocks.work").generic_string() : "";
   EXPECT_TRUE(has_substr(said, "remove " + (dir / "blocks.journal").generic_string() + work + ",")) << said;
   EXPECT_TRUE(has_substr(said, "make-index")) << said;
   EXPECT_FALSE(has_substr(said, "backup")) << said;
   EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
}

/// Follows that way out: the journal and its work folder removed, the index made anew.
void take_the_way_out(const fs::path& dir) {
   fs::remove(dir / "blocks.journal");
   fs::remove_all(dir / "blocks.work");
   block_log::construct_index(dir / "blocks.log", dir / "blocks.index");
}

}  // namespace

// A stopped trim copied to a file system or through a tool that keeps coarser times (100 ns on
// NTFS or SMB; 1, 10 or 100 microseconds; milliseconds; 10 ms on exFAT; seconds; 2 s on FAT),
// every byte the same: a time cut down to its grain is what the copy leaves, and the rerun
// finishes. A time later than the recorded one, even within its second, may be a write since
// (or a copy that rounded it up, which cannot be told from one), and so is a copy that kept no
// time; an earlier time that no grain gives is not the recorded one either: each refused with
// both times and what may explain them, and the way out that keeps the files as they are,
// which then works.
TEST_F(tools_fixture, a_stopped_trim_copied_with_coarser_times_finishes_and_a_later_time_is_refused) {
   const fs::path src = tmp.path() / "src";
   const auto all = make_log(src, 1, 40, 100).blocks;
   struct grain {
      const char* what;
      timespec found;
      bool taken;
      std::string told;  ///< what a refusal says of the time found against the one recorded
   };
   const std::vector<grain> grains = {
       {"the very time", recorded_time, true, {}},
       {"100 ns (NTFS, SMB)", {1577836801, 123456700}, true, {}},
       {"microseconds", {1577836801, 123456000}, true, {}},
       {"10 microseconds", {1577836801, 123450000}, true, {}},
       {"100 microseconds", {1577836801, 123400000}, true, {}},
       {"whole milliseconds", {1577836801, 123000000}, true, {}},
       {"10 ms (exFAT)", {1577836801, 120000000}, true, {}},
       {"whole seconds", {1577836801, 0}, true, {}},
       {"2 s (FAT)", {1577836800, 0}, true, {}},
       {"later within its second", {1577836801, 500000000}, false,
        "modified at 2020-01-01 00:00:01.500000000 UTC where the journal recorded 2020-01-01 00:00:01.123456789 UTC, a "
        "later time: it was written again since, or a copy or restore rounded its time up"},
       {"a nanosecond later", {1577836801, 123456790}, false, "00:00:01.123456790 UTC where the journal recorded"},
       {"rounded up to the microsecond", {1577836801, 123457000}, false,
        "00:00:01.123457000 UTC where the journal recorded 2020-01-01 00:00:01.123456789 UTC, a later time"},
       {"rounded up to the second", {1577836802, 0}, false,
        "00:00:02.000000000 UTC where the journal recorded 2020-01-01 00:00:01.123456789 UTC, a later time"},
       {"earlier, but no grain's cut", {1577836801, 100000001}, false,
        "modified at 2020-01-01 00:00:01.100000001 UTC where the journal recorded 2020-01-01 00:00:01.123456789 UTC, an "
        "earlier time, but not the recorded one cut down to a grain that copies keep"},
       {"no time kept (cp -r): the copy's own", {1577840401, 987654321}, false,
        "01:00:01.987654321 UTC where the journal recorded 2020-01-01 00:00:01.123456789 UTC, a later time: it was "
        "written again since"},
   };
   struct stop {
      const char* what;
      const char* step;
      std::function<void(const fs::path&)> run;
      uint32_t first, last;
   };
   const std::vector<stop> stops = {
       {"trim at the end, its index cut and its log not", "file truncated",
        [](const fs::path& d) { block_log::trim_blocklog_end(d, 25); }, 1, 25},
       {"trim at the front, its index moved and its log not", "file moved",
        [](const fs::path& d) { block_log::trim_blocklog_front(d, d / "old", 10); }, 10, 40},
   };
   const fs::path copy = tmp.path() / "copy";
   for (const auto& s : stops) {
      for (const auto& g : grains) {
         SCOPED_TRACE(std::string(s.what) + "; its log's time in the copy: " + g.what);
         fs::remove_all(blocks());
         fs::remove_all(copy);
         copy_tree(src, blocks());
         set_time(blocks() / "blocks.log", recorded_time);
         ASSERT_TRUE(stopped_at(s.step, 1, [&] { s.run(blocks()); }));
         copy_tree(blocks(), copy);
         set_time(copy / "blocks.log", g.found);
         const auto log_before = slurp(copy / "blocks.log");
         const auto before = tree_of(copy);
         const std::string said = thrown_message([&] { s.run(copy); });
         if (g.taken) {
            EXPECT_EQ(said, "");
            EXPECT_TRUE(parse_dir(copy).blocks == range_of(all, s.first, s.last));
            EXPECT_FALSE(fs::exists(copy / "blocks.journal"));
            continue;
         }
         EXPECT_TRUE(has_substr(said, (copy / "blocks.log").generic_string())) << said;
         EXPECT_TRUE(has_substr(said, g.told)) << said;
         EXPECT_TRUE(has_substr(said, "round")) << "no word of a copy's rounding: " << said;
         names_the_way_out(said, copy);
         EXPECT_TRUE(tree_of(copy) == before) << said;
         take_the_way_out(copy);
         EXPECT_TRUE(jx_test::same_bytes(slurp(copy / "blocks.log"), log_before));
         const auto kept = parse_dir(copy);
         EXPECT_TRUE(kept.consistent) << kept.problem;
      }
   }
}

// A trim stopped (Ctrl-C) and the node started again, which wrote on: the rerun refuses, and
// says what keeps every block the node wrote (the journal and its work folder removed, the
// index made anew), never to restore a backup over them. That way out keeps them all.
TEST_F(tools_fixture, a_stopped_trim_whose_log_the_node_wrote_on_names_the_way_that_keeps_its_blocks) {
   const fs::path longer = tmp.path() / "longer";
   const auto all = make_log(longer, 1, 60, 100).blocks;
   const auto longer_log = slurp(longer / "blocks.log");
   struct stop {
      const char* what;
      const char* step;
      int occurrence;
      std::function<void()> run;
   };
   const std::vector<stop> stops = {
       {"trim at the front, its index moved and its log not", "file moved", 1,
        [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }},
       {"trim at the end, stopped at its journal's removal", "file truncated", 2,
        [&] { block_log::trim_blocklog_end(blocks(), 25); }},
   };
   for (const auto& s : stops) {
      SCOPED_TRACE(s.what);
      fs::remove_all(blocks());
      make_log(blocks(), 1, 40, 100);
      ASSERT_TRUE(stopped_at(s.step, s.occurrence, s.run));
      ASSERT_TRUE(fs::exists(blocks() / "blocks.journal"));
      // The node appends its new blocks to the log it finds.
      const auto found = slurp(blocks() / "blocks.log");
      ASSERT_TRUE(found.size() < longer_log.size() && std::equal(found.begin(), found.end(), longer_log.begin()));
      grow_again(blocks() / "blocks.log", longer_log);
      const auto before = tree_of(blocks());
      const std::string said = thrown_message(s.run);
      EXPECT_TRUE(has_substr(said, (blocks() / "blocks.log").generic_string())) << said;
      names_the_way_out(said, blocks());
      EXPECT_TRUE(tree_of(blocks()) == before) << said;
      take_the_way_out(blocks());
      EXPECT_TRUE(parse_dir(blocks()).blocks == all) << "the way out lost blocks the node wrote";
   }
}

// A trim at the end stopped by an earlier build (journal version 4 or 2, which record no state
// of the file before its cut, not even its size), the folder then copied with `cp -r` (times not
// kept) or left in place: a log longer than its cut may be the uncut original or that log grown
// by the node since, and no time tells which, within the journal's own second or once a copy has
// lost them. It is never cut: refused with nothing changed and the way out, which keeps every
// block. A log already cut is finished.
TEST_F(tools_fixture, an_older_builds_trim_never_cuts_a_log_it_cannot_prove_uncut) {
   const fs::path longer = tmp.path() / "longer";
   const auto longer_blocks = make_log(longer, 1, 60, 100).blocks;
   const auto longer_log = slurp(longer / "blocks.log");
   constexpr timespec journal_time{1577836900, 500000000};
   struct row {
      const char* what;
      int stop_occurrence;    ///< of "file truncated": 1 the index cut, 2 both cut
      bool grown;             ///< the node wrote on after the stop
      timespec log_time;
      bool copied;            ///< the folder copied without its times, then the times set
      bool cut;               ///< the rerun finishes the trim
   };
   const std::vector<row> rows = {
       {"the node wrote on after the journal's second", 1, true, {1577836950, 0}, false, false},
       {"the node wrote on within the journal's own second", 1, true, {1577836900, 700000000}, false, false},
       {"the node wrote on, then cp -r gave the log an earlier time than the journal", 1, true, {1577836900, 100000000},
        true, false},
       {"not written on, cp -r: the uncut log, which nothing proves uncut", 1, false, {1577836800, 0}, true, false},
       {"not written on, in place", 1, false, {1577836800, 0}, false, false},
       {"both files already cut, cp -r", 2, false, {1577836800, 0}, true, true},
   };
   const fs::path copy = tmp.path() / "copy";
   for (const int version : {4, 2}) {
      for (const auto& r : rows) {
         SCOPED_TRACE("journal version " + std::to_string(version) + ": " + r.what);
         fs::remove_all(blocks());
         fs::remove_all(copy);
         const auto all = make_log(blocks(), 1, 40, 100).blocks;
         set_time(blocks() / "blocks.log", {1577836800, 0});
         ASSERT_TRUE(stopped_at("file truncated", r.stop_occurrence, [&] { block_log::trim_blocklog_end(blocks(), 25); }));
         if (version == 4) as_sha256_version(blocks(), 4);
         else as_version_2(blocks());
         if (r.grown) grow_again(blocks() / "blocks.log", longer_log);
         fs::path d = blocks();
         if (r.copied) {
            // cp -r: every file made anew, with the copy's own times.
            fs::copy(blocks(), copy, fs::copy_options::recursive);
            d = copy;
         }
         set_time(d / "blocks.journal", journal_time);
         set_time(d / "blocks.log", r.log_time);
         const auto log_before = slurp(d / "blocks.log");
         const auto before = tree_of(d);
         const std::string said = thrown_message([&] { finish_interrupted_rewrite(d); });
         if (r.cut) {
            EXPECT_EQ(said, "");
            EXPECT_TRUE(parse_dir(d).blocks == range_of(all, 1, 25));
            EXPECT_FALSE(fs::exists(d / "blocks.journal"));
            continue;
         }
         EXPECT_TRUE(has_substr(said, (d / "blocks.log").generic_string() + " holds " +
                                          std::to_string(log_before.size()) + " bytes, more than its cut to"))
             << said;
         EXPECT_TRUE(has_substr(said, "recorded nothing of it before the cut")) << said;
         names_the_way_out(said, d);
         EXPECT_TRUE(tree_of(d) == before) << said;
         EXPECT_TRUE(jx_test::same_bytes(slurp(d / "blocks.log"), log_before)) << "the log was cut";
         take_the_way_out(d);
         EXPECT_TRUE(parse_dir(d).blocks == (r.grown ? longer_blocks : all)) << "the way out lost blocks";
      }
   }
}

// A blocks.log kept on another disk through a link, its trim at the end stopped, and both the
// folder and the file the link leads to restored (each file another inode, times kept, the link
// made anew): the file it leads to is in the state the journal recorded, so the rerun finishes.
TEST_F(tools_fixture, a_stopped_trim_of_a_linked_log_whose_target_was_restored_too_finishes) {
   const fs::path disk = tmp.path() / "disk";
   const auto all = make_log(disk, 1, 40, 100).blocks;
   fs::create_directories(blocks());
   fs::copy_file(disk / "blocks.index", blocks() / "blocks.index");
   fs::create_symlink(disk / "blocks.log", blocks() / "blocks.log");
   ASSERT_TRUE(stopped_at("file truncated", 1, [&] { block_log::trim_blocklog_end(blocks(), 25); }));
   const fs::path backup = tmp.path() / "backup";
   const fs::path disk_backup = tmp.path() / "disk-backup";
   copy_tree(blocks(), backup);
   copy_tree(disk, disk_backup);
   struct stat was {};
   ASSERT_EQ(::stat((disk / "blocks.log").c_str(), &was), 0);
   restore_from(disk_backup, disk);
   restore_from(backup, blocks());
   struct stat now {};
   ASSERT_EQ(::stat((disk / "blocks.log").c_str(), &now), 0);
   ASSERT_NE(now.st_ino, was.st_ino);
   ASSERT_TRUE(fs::is_symlink(blocks() / "blocks.log"));
   int answer = -1;
   EXPECT_EQ(thrown_message([&] { answer = block_log::trim_blocklog_end(blocks(), 25); }), "");
   EXPECT_EQ(answer, 0);
   EXPECT_TRUE(fs::is_symlink(blocks() / "blocks.log"));
   EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 1, 25));
   EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
}

// A file named blocks.journal that is over 1 MiB and names no files is no journal of this
// program: refused as not one, read little further than the bound, nothing changed.
TEST_F(tools_fixture, a_foreign_journal_over_the_bound_is_refused_as_not_one) {
   make_log(blocks(), 1, 20, 100);
   std::string text = "brivon-util block log journal 5\n";
   while (text.size() < (size_t(3) << 20)) text += "operation\tsomething that names no file at all\n";
   spit(blocks() / "blocks.journal", std::vector<char>(text.begin(), text.end()));
   const auto before = tree_of(blocks());
   const std::string said = thrown_message([&] { finish_interrupted_rewrite(blocks()); });
   EXPECT_TRUE(has_substr(said, "too large")) << said;
   EXPECT_TRUE(has_substr(said, "it was not written by this program")) << said;
   EXPECT_TRUE(tree_of(blocks()) == before) << said;
}

// A merge of thousands of parts stopped at its commit: its journal lists every part it read, so
// it is larger than 1 MiB beside a handful of files. It is read for what its lines name and its
// rerun finishes.
TEST_F(tools_fixture, a_merge_of_thousands_of_parts_stopped_at_its_commit_finishes_its_rerun) {
   const fs::path parts = tmp.path() / "parts";
   // Ten-digit block numbers: the longest part names, so fewer parts make the journal large.
   constexpr uint32_t first = 4000000001u;
   constexpr uint32_t count = 16000;
   const auto made = make_log(blocks(), first, count, 0);
   const auto& all = made.blocks;
   // One part per block, written directly (a split would sync each of them).
   fs::create_directories(parts);
   for (const auto& [n, packed] : all) {
      auto log = chain_id_preamble(n, made.chain_id);
      const uint64_t at = log.size();
      log.insert(log.end(), packed.begin(), packed.end());
      std::vector<char> pos(8);
      set_le64(pos, 0, at);
      log.insert(log.end(), pos.begin(), pos.end());
      const std::string stem = "blocks-" + std::to_string(n) + "-" + std::to_string(n);
      spit(parts / (stem + ".log"), log);
      spit(parts / (stem + ".index"), pos);
   }
   ASSERT_TRUE(stopped_at("file moved", 1, [&] { block_log::merge_blocklogs(parts, out()); }));
   ASSERT_GT(fs::file_size(out() / "blocks.journal"), uint64_t(1) << 20);
   EXPECT_EQ(thrown_message([&] { block_log::merge_blocklogs(parts, out()); }), "");
   EXPECT_FALSE(fs::exists(out() / "blocks.journal"));
   const std::string stem = "blocks-" + std::to_string(first) + "-" + std::to_string(first + count - 1);
   const auto merged = parse_pair(out() / (stem + ".log"), out() / (stem + ".index"));
   EXPECT_TRUE(merged.consistent) << merged.problem;
   EXPECT_TRUE(merged.blocks == all);
}

// old/ made a link after a trim stopped while it prepared, its backup moved behind the link: the
// undo names only the file that is there (and why it is left), and the trim it then refuses does
// not say that nothing was changed, since the undo removed the journal.
TEST_F(tools_fixture, the_undo_behind_a_link_at_old_names_only_what_is_there_and_tells_what_it_changed) {
   make_log(blocks(), 1, 30, 100);
   const fs::path old = blocks() / "old";
   const fs::path elsewhere = tmp.path() / "elsewhere";
   ASSERT_TRUE(stopped_at("backup made", 1, [&] { block_log::trim_blocklog_front(blocks(), old, 10); }));
   move_behind_a_link(old, elsewhere);
   brivon_test::log_capture logs(jx::log_level::info);
   const std::string said = thrown_message([&] { block_log::trim_blocklog_front(blocks(), old, 10); });
   EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
   EXPECT_TRUE(has_substr(said, "First the interrupted")) << said;
   EXPECT_TRUE(has_substr(said, "Nothing else was changed")) << said;
   EXPECT_FALSE(has_substr(said, "Nothing was changed")) << said;
   std::string logged;
   for (const auto& m : logs.messages()) logged += m + "\n";
   EXPECT_FALSE(has_substr(logged + said, (old / "old.index").generic_string()))
       << "a file that does not exist is named:\n" << logged << said;
   EXPECT_TRUE(has_substr(logged, (old / "old.log").generic_string() + " was left as it is: " + old.generic_string() +
                                      " has been made a symbolic link since the stop"))
       << logged;
   EXPECT_TRUE(fs::exists(elsewhere / "old.log"));
}

// A trim at the front stopped at its very end (its new pair in place and synced, its work folder
// removed, its journal not yet), and the node started again, which wrote on: nothing is left for
// the journal to do, so the rerun removes it, keeps the log the node wrote and says so, where
// every writing command once refused the directory for good.
TEST_F(tools_fixture, a_trim_stopped_at_its_journals_removal_and_written_on_since_is_settled) {
   const fs::path longer = tmp.path() / "longer";
   make_log(longer, 1, 60, 100);
   ASSERT_TRUE(block_log::trim_blocklog_front(longer, longer / "old", 10));
   const auto longer_log = slurp(longer / "blocks.log");
   make_log(blocks(), 1, 40, 100);
   ASSERT_TRUE(stopped_at("work folder removed", 1, [&] { block_log::trim_blocklog_front(blocks(), blocks() / "old", 10); }));
   ASSERT_TRUE(fs::exists(blocks() / "blocks.journal"));
   ASSERT_FALSE(fs::exists(blocks() / "blocks.work"));
   grow_again(blocks() / "blocks.log", longer_log);
   brivon_test::log_capture logs(jx::log_level::info);
   EXPECT_TRUE(front_trim_to_10_finishes(blocks(), blocks() / "old"));
   EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
   EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), longer_log)) << "the log the node wrote was changed";
   EXPECT_TRUE(logs.contains((blocks() / "blocks.log").generic_string() + " was written since")) << "not told";
}

namespace {

/// How a restore puts a backup's file over a live one, each time a new inode with the backup's
/// time: rsync -a writes it beside and renames it over, tar xf removes the file and writes it anew.
enum class restore_over { rsync, tar };

void restore_file_over(const fs::path& from, const fs::path& to, restore_over way) {
   const fs::path made = way == restore_over::rsync ? fs::path(to.string() + ".rsync-tmp") : to;
   if (way == restore_over::tar) fs::remove(to);
   spit(made, slurp(from));
   copy_time(from, made);
   if (made != to) fs::rename(made, to);
}

}  // namespace

// A trim at the front stopped while it prepared (its copy of the log in old/ made) or at its
// journal's removal, then a backup's blocks.log and blocks.index restored over the live pair (new
// inodes): old/old.log holds the only copy of the blocks the backup lacks. The rerun removes
// nothing and trims nothing: it refuses with nothing changed, naming what old/old.log holds and
// the way out, which keeps every block.
TEST_F(tools_fixture, no_rerun_removes_the_only_copy_of_blocks_that_a_restore_left_in_old) {
   const fs::path night = tmp.path() / "night";
   const fs::path other = tmp.path() / "other";
   // Last night's pair: the first 40 of the 60 blocks. Another pair: 40 blocks of other bytes,
   // and one of 80, larger than the log the stopped run copied (the copy then begins no part of
   // it, so it is no log grown since).
   const fs::path larger = tmp.path() / "larger";
   make_log(night, 1, 40, 100);
   const auto other_blocks = make_log(other, 1, 40, 200).blocks;
   const auto larger_blocks = make_log(larger, 1, 80, 200).blocks;
   const fs::path old = blocks() / "old";
   enum way_out { put_back, keep_both, as_they_are };
   struct row {
      const char* what;
      const char* stop_step;
      fs::path backup;
      restore_over restore;
      way_out way;
      const block_map* restored = nullptr;  ///< the blocks of the pair restored, for keep_both
   };
   const std::vector<row> rows = {
       {"stopped while it prepared, last night's pair restored by rsync -a", "backup made", night, restore_over::rsync,
        put_back},
       {"stopped while it prepared, last night's pair restored by tar xf", "backup made", night, restore_over::tar,
        put_back},
       {"stopped while it prepared, a pair of other blocks restored", "backup made", other, restore_over::rsync,
        keep_both, &other_blocks},
       {"stopped while it prepared, a larger pair of 80 other blocks restored by rsync -a", "backup made", larger,
        restore_over::rsync, keep_both, &larger_blocks},
       {"stopped at its journal's removal, last night's pair restored by rsync -a", "work folder removed", night,
        restore_over::rsync, as_they_are},
       {"stopped at its journal's removal, last night's pair restored by tar xf", "work folder removed", night,
        restore_over::tar, as_they_are},
   };
   auto trim = [&] { block_log::trim_blocklog_front(blocks(), old, 10); };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      fs::remove_all(blocks());
      fs::remove_all(tmp.path() / "kept");
      const auto all = make_log(blocks(), 1, 60, 100).blocks;
      const auto whole_log = slurp(blocks() / "blocks.log");
      ASSERT_TRUE(stopped_at(r.stop_step, 1, trim));
      ASSERT_TRUE(fs::exists(old / "old.log"));
      for (const char* f : {"blocks.log", "blocks.index"}) restore_file_over(r.backup / f, blocks() / f, r.restore);
      const auto before = tree_of(blocks());
      const std::string said = thrown_message(trim);
      EXPECT_TRUE(has_substr(said, (old / "old.log").generic_string())) << said;
      EXPECT_TRUE(has_substr(said, "holds blocks 1 to 60")) << "what old/old.log holds is not named: " << said;
      EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
      EXPECT_TRUE(tree_of(blocks()) == before) << said;
      EXPECT_TRUE(jx_test::same_bytes(slurp(old / "old.log"),
          whole_log)) << "the only copy of blocks 41 to 60 was removed";
      if (r.way == put_back) {
         EXPECT_TRUE(has_substr(said, "move " + (old / "old.log").generic_string() + " to " +
                                          (blocks() / "blocks.log").generic_string()))
             << said;
         fs::rename(old / "old.log", blocks() / "blocks.log");
         fs::rename(old / "old.index", blocks() / "blocks.index");
         EXPECT_TRUE(front_trim_to_10_finishes(blocks(), old));
         EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 10, 60));
         EXPECT_TRUE(parse_pair(old / "old.log", old / "old.index").blocks == all);
      } else if (r.way == keep_both) {
         EXPECT_TRUE(has_substr(said, "keep both")) << said;
         const fs::path kept = tmp.path() / "kept";
         fs::create_directories(kept);
         fs::rename(old / "old.log", kept / "old.log");
         fs::rename(old / "old.index", kept / "old.index");
         EXPECT_TRUE(front_trim_to_10_finishes(blocks(), old));
         EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(*r.restored, 10, r.restored->rbegin()->first));
         EXPECT_TRUE(parse_pair(kept / "old.log", kept / "old.index").blocks == all);
      } else {
         names_the_way_out(said, blocks());
         take_the_way_out(blocks());
         EXPECT_TRUE(jx_test::same_bytes(slurp(blocks() / "blocks.log"), slurp(night / "blocks.log")));
         EXPECT_TRUE(parse_pair(old / "old.log", old / "old.index").blocks == all);
      }
   }
}

// A folder made to work in another's folder (blocks.work, old/) has the bits it serves that folder
// with from the instant it takes its name, whatever the umask: a run stopped right after it was
// made leaves a folder the next account the folder lets in may enter and clear, never a 2700 one.
TEST_F(tools_fixture, a_work_folder_has_the_bits_it_serves_with_as_it_takes_its_name) {
   for (const mode_t folder_mode : {mode_t(02770), mode_t(03770), mode_t(01770), mode_t(0750)}) {
      SCOPED_TRACE(folder_mode);
      const fs::path folder = tmp.path() / ("folder-" + std::to_string(folder_mode));
      fs::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         ::umask(077);
         const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         if (parent == -1) return "unable to open the folder";
         // Made, and looked at before anything gives it its access.
         const int made = korvo::chain::tools_detail::make_folder_at(parent, folder / "blocks.work", 0700);
         if (made == -1) return std::string("unable to make the folder: ") + std::strerror(errno);
         struct stat st {};
         if (::fstat(made, &st) != 0) return "unable to examine the folder made";
         return std::to_string(st.st_mode & 07777);
      });
      EXPECT_EQ(said, std::to_string(folder_mode));
   }
}
