// The pruned block log: configuration checks, the trailer kept after every append, holes
// punched only behind the retained blocks, conversion of a plain log at open (durable before
// any hole), resets, and a crash test of the conversion.

#include "block_log/block_log_test_util.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace block_log_test;

namespace {

/// The entries of `dir` but the lock file that a writer leaves there (it is never removed).
inline long entries_but_lock(const std::filesystem::path& dir) {
   long n = 0;
   for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "blocks.lock";
   return n;
}


prune_blocklog_config prune_cfg(uint32_t keep, uint64_t threshold, std::optional<uint64_t> vacuum = {}) {
   prune_blocklog_config c;
   c.keep_block_count = keep;
   c.prune_threshold = threshold;
   c.exit_vacuum_limit = vacuum;
   return c;
}

struct pruned_fixture : ::testing::Test {
   temp_dir dir;
   fs::path log_path() const { return dir.path() / "blocks.log"; }
   fs::path index_path() const { return dir.path() / "blocks.index"; }
};

TEST_F(pruned_fixture, configuration_checks) {
   for (uint64_t bad : {uint64_t(0), uint64_t(3), uint64_t(4097), ~uint64_t(0)}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(message_of<block_log_exception>([&] { block_log log(dir.path(), prune_cfg(10, bad)); }),
                "block log prune threshold must be power of 2");
   }
   for (uint64_t good : {uint64_t(1), uint64_t(4096), uint64_t(4194304), uint64_t(1) << 40}) {
      SCOPED_TRACE(good);
      block_log log(dir.path(), prune_cfg(10, good));
      EXPECT_FALSE(log.head());
      EXPECT_EQ(log.first_block_num(), 1u);
   }
   // Keeping no block would release everything.
   EXPECT_THROW(block_log log(dir.path(), prune_cfg(0, 4096)), block_log_exception);
}

TEST_F(pruned_fixture, reset_with_chain_id_writes_flag_and_empty_trailer) {
   const chain_id_type c = test_chain_id();
   const auto blocks = make_blocks(500, 3);
   block_log log(dir.path(), prune_cfg(100, 4096));
   log.reset(c, 500);
   auto want = preamble_bytes(0x80000003u, 500, c);
   put_le32(want, 0);
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), want));
   EXPECT_EQ(log.first_block_num(), 500u);
   EXPECT_EQ(log.version(), 3u);

   log.append(blocks[0], blocks[0]->calculate_id());
   log.flush();
   auto bytes = read_file(log_path());
   // The first entry follows the trailer left by the reset.
   EXPECT_EQ(log.get_block_pos(500), 52u);
   EXPECT_EQ(get_le32(bytes, bytes.size() - 4), 1u);
   EXPECT_EQ(get_le64(bytes, bytes.size() - 12), 52u);
   log.append(blocks[1], blocks[1]->calculate_id());
   log.append(blocks[2], blocks[2]->calculate_id());
   log.flush();
   bytes = read_file(log_path());
   EXPECT_EQ(get_le32(bytes, bytes.size() - 4), 3u);
   for (uint32_t n = 500; n < 503; ++n) EXPECT_EQ(log.read_block_by_num(n)->packed_bytes, blocks[n - 500]->packed_bytes);
   EXPECT_EQ(log.read_head()->packed_bytes, blocks[2]->packed_bytes);
}

TEST_F(pruned_fixture, appends_keep_the_trailer_and_prune_behind_the_kept_blocks) {
   log_capture logs;
   const uint32_t keep = 10;
   const uint64_t threshold = 4096;
   const auto blocks = make_blocks(1, 120, 700);
   genesis_state gs;
   const auto preamble = preamble_bytes(0x80000003u, 1, gs);
   block_log log(dir.path(), prune_cfg(keep, threshold));
   log.reset(gs, blocks[0]);

   // The expected retained range, kept the way the log's rules state it: a prune happens
   // when an entry crosses a multiple of the threshold and more than `keep` blocks are held.
   uint32_t first_retained = 1;
   uint64_t expected_size = preamble.size() + blocks[0]->packed_bytes.size() + 8 + 4;
   int prunes = 0;
   for (uint32_t n = 2; n <= blocks.size(); ++n) {
      const auto& b = blocks[n - 1];
      const uint64_t pos = expected_size - 4;
      const uint64_t end = pos + b->packed_bytes.size() + 8;
      log.append(b, b->calculate_id());
      if ((pos / threshold != end / threshold) && n - first_retained >= keep) {
         first_retained = n - keep + 1;
         ++prunes;
      }
      expected_size = end + 4;
      log.flush();
      const auto bytes = read_file(log_path());
      ASSERT_EQ(bytes.size(), expected_size) << n;
      ASSERT_EQ(get_le32(bytes, bytes.size() - 4), n - first_retained + 1) << n;
      ASSERT_EQ(log.first_block_num(), first_retained) << n;
   }
   ASSERT_GT(prunes, 3);
   EXPECT_TRUE(logs.contains("blocks.log pruned to blocks " + std::to_string(first_retained) + "-120"));

   EXPECT_FALSE(log.read_block_by_num(first_retained - 1));
   EXPECT_EQ(log.get_block_pos(first_retained - 1), npos);
   for (uint32_t n = first_retained; n <= 120; ++n)
      EXPECT_EQ(log.read_block_by_num(n)->packed_bytes, blocks[n - 1]->packed_bytes) << n;

   // The preamble is intact; the whole granules between it and the first kept entry are
   // released (read as zeros); the index keeps every slot.
   const auto bytes = read_file(log_path());
   EXPECT_TRUE(std::equal(preamble.begin(), preamble.end(), bytes.begin()));
   struct stat st;
   ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
   const uint64_t gran = static_cast<uint64_t>(st.st_blksize);
   const uint64_t hole_begin = (preamble.size() + gran - 1) / gran * gran;
   const uint64_t hole_end = log.get_block_pos(first_retained) / gran * gran;
   ASSERT_LT(hole_begin, hole_end);
   EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(hole_begin), bytes.begin() + static_cast<long>(hole_end),
                           [](unsigned char c) { return c == 0; }));
   EXPECT_EQ(fs::file_size(index_path()), 120u * 8);
}

// The node's own open serves a pruned log's blocks by its count, so it proves the count as
// make-index does: a count that claims an entry whose bytes were released, and a kept block whose
// chain to the next breaks, are refused by the open in make-index's own words, naming the block;
// nothing is changed. The log as it was written opens.
TEST_F(pruned_fixture, the_open_proves_the_count_as_make_index_does) {
   const auto blocks = make_blocks(1, 60, 700);
   {
      block_log log(dir.path(), prune_cfg(10, 4096));
      log.reset(genesis_state{}, blocks[0]);
      for (size_t k = 1; k < blocks.size(); ++k) log.append(blocks[k], blocks[k]->calculate_id());
   }
   const auto made = read_file(log_path());
   const uint32_t count = get_le32(made, made.size() - 4);
   ASSERT_LT(count, 60u);
   const uint32_t first_kept = 60 - count + 1;
   const struct {
      const char* what;
      size_t at;           ///< the byte damaged
      unsigned char value;
      std::string says;
      size_t id_bytes = 1;  ///< with `at` 0: the bytes of the previous id flipped
      bool torn = false;    ///< the last append cut halfway, as a crash leaves it
   } damages[] = {
      // Past the page that the last released entries may still share with the first kept one.
      {"a count that claims released entries", made.size() - 4, static_cast<unsigned char>(count + 8),
       "says it holds its last " + std::to_string(count + 8) + " blocks, " + std::to_string(first_kept - 8) +
           " to 60, but "},
      // Near the end, where a crash's damage reaches: the damaged block is named with the cut
      // that keeps every whole block before it.
      // A few bits of it rotted: with them back its id is the one the block after it names, and
      // they are what is written back.
      {"a kept block's previous id rotted", 0, 0,
       "The previous id of block " + std::to_string(first_kept + 3) + " in " + log_path().generic_string() +
           ", in its entry from byte "},
      {"a kept block's previous id", 0, 0,
       "Block " + std::to_string(first_kept + 3) + " of " + log_path().generic_string() + " is damaged: its previous "
           "id ", 3},
      // Below a torn end too: written back with the cut of the torn end, which keeps every whole block.
      {"a kept block's previous id rotted below a torn end", 0, 0,
       "its own id is the one the block after it names. To cut the log back to block 59 and write the rotted "
       "previous id back, run: ", 1, true},
   };
   for (const auto& d : damages) {
      SCOPED_TRACE(d.what);
      auto bytes = made;
      if (d.at != 0) {
         bytes[d.at] = d.value;
      } else {
         // A byte of the previous id past its block number: the block still reads whole.
         const uint64_t pos = get_le64(read_file(index_path()), size_t(first_kept + 3 - 1) * 8);
         for (size_t i = 0; i < d.id_bytes; ++i) bytes[pos + 14 + 10 + i] ^= d.id_bytes == 1 ? 0x5a : 0xff;
      }
      if (d.torn) {
         const uint64_t last_start = get_le64(read_file(index_path()), size_t(60 - 1) * 8);
         bytes.resize(size_t((last_start + made.size() - 4) / 2));
      }
      write_file(log_path(), bytes);
      const std::string index_before = [&] {
         const auto i = read_file(index_path());
         return std::string(i.begin(), i.end());
      }();
      const std::string opened = message_of<block_log_exception>([&] { block_log log(dir.path(), prune_cfg(10, 4096)); });
      EXPECT_NE(opened.find(d.says), std::string::npos) << opened;
      const std::string indexed = message_of<block_log_exception>(
         [&] { block_log::construct_index(log_path(), dir.path() / "made.index"); });
      EXPECT_EQ(opened, indexed);
      EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), bytes));
      const auto index_after = read_file(index_path());
      EXPECT_EQ(std::string(index_after.begin(), index_after.end()), index_before);
   }
   write_file(log_path(), made);
   block_log log(dir.path(), prune_cfg(10, 4096));
   EXPECT_EQ(log.first_block_num(), first_kept);
   EXPECT_EQ(log.read_block_by_num(60)->packed_bytes, blocks[59]->packed_bytes);
}

// One bit-rotted trailer (the 8 bytes that end an entry) inside a log whose index is right, at
// the first kept, a middle and the last-but-one entry, pruned and not: the node's open proves the
// count with the index's help, the block there is read as it was written, and the damage is told
// as the log's, with the byte it lies at, not as the index's.
TEST_F(pruned_fixture, a_damaged_trailer_inside_the_log_stops_neither_the_open_nor_the_read_of_its_block) {
   const auto blocks = make_blocks(1, 60, 700);
   for (const bool pruned : {true, false}) {
      const auto config = [&] { return pruned ? block_log_config(prune_cfg(10, 4096)) : block_log_config(basic_blocklog_config{}); };
      fs::remove(log_path());
      fs::remove(index_path());
      {
         block_log log(dir.path(), config());
         log.reset(genesis_state{}, blocks[0]);
         for (size_t k = 1; k < blocks.size(); ++k) log.append(blocks[k], blocks[k]->calculate_id());
      }
      const auto made = read_file(log_path());
      const auto index = read_file(index_path());
      const uint32_t first = pruned ? 60 - get_le32(made, made.size() - 4) + 1 : 1;
      for (const uint32_t n : {first, (first + 60) / 2, 59u}) {
         SCOPED_TRACE((pruned ? "pruned, block " : "plain, block ") + std::to_string(n));
         // Block n's entry ends where block n + 1's begins.
         const size_t at = static_cast<size_t>(get_le64(index, size_t(n) * 8)) - 8;
         auto bytes = made;
         bytes[at + 3] ^= 0x20;
         write_file(log_path(), bytes);
         log_capture logs;
         {
            block_log log(dir.path(), config());
            EXPECT_EQ(log.first_block_num(), first);
            const auto b = log.read_block_by_num(n);
            ASSERT_TRUE(b);
            EXPECT_EQ(b->packed_bytes, blocks[n - 1]->packed_bytes);
            EXPECT_EQ(log.read_serialized_block_by_num(n).size(), blocks[n - 1]->packed_bytes.size());
            EXPECT_EQ(log.read_block_by_num(n + 1)->packed_bytes, blocks[n]->packed_bytes);
         }
         EXPECT_TRUE(logs.contains("The 8 bytes that end the entry of block " + std::to_string(n) + " in " +
                                   log_path().generic_string() + ", at byte " + std::to_string(at) + ", hold "));
         EXPECT_FALSE(logs.contains("file is invalid"));
      }
      write_file(log_path(), made);
   }
}

TEST_F(pruned_fixture, plain_log_is_converted_at_open) {
   log_capture logs;
   const auto blocks = make_blocks(1, 1000);
   handmade_log h(3, 1, genesis_state{}, blocks);
   h.write(dir.path());
   {
      block_log log(dir.path(), prune_cfg(100, uint64_t(1) << 40));
      EXPECT_EQ(log.first_block_num(), 901u);
      EXPECT_FALSE(log.read_block_by_num(900));
      EXPECT_EQ(log.read_block_by_num(901)->packed_bytes, blocks[900]->packed_bytes);
      EXPECT_EQ(log.head()->packed_bytes, blocks.back()->packed_bytes);
   }
   EXPECT_TRUE(logs.contains("blocks.log pruned to blocks 901-1000"));
   auto bytes = read_file(log_path());
   ASSERT_EQ(bytes.size(), h.log.size() + 4);
   EXPECT_EQ(get_le32(bytes, 0), 0x80000003u);
   EXPECT_EQ(get_le32(bytes, bytes.size() - 4), 100u);
   EXPECT_TRUE(std::equal(h.log.begin() + 4, h.log.begin() + static_cast<long>(h.positions[0]), bytes.begin() + 4));
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));
   // Nothing but the pair in the directory.
   EXPECT_EQ(entries_but_lock(dir.path()), 2);

   // Opened again: not converted a second time; the retained range comes from the trailer.
   {
      block_log log(dir.path(), prune_cfg(100, uint64_t(1) << 40));
      EXPECT_EQ(log.first_block_num(), 901u);
   }
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), bytes));
   EXPECT_TRUE(block_log::is_pruned_log(dir.path()));
}

TEST_F(pruned_fixture, short_plain_log_is_flagged_without_pruning) {
   const auto blocks = make_blocks(1, 5);
   genesis_state gs;
   handmade_log h(3, 1, gs, blocks);
   h.write(dir.path());
   {
      block_log log(dir.path(), prune_cfg(100, 4096));
      EXPECT_EQ(log.first_block_num(), 1u);
   }
   auto want = h.log;
   want[3] = 0x80;
   put_le32(want, 5);
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), want));
}

TEST_F(pruned_fixture, genesis_preamble_survives_pruning) {
   // A genesis state longer than the default one: its preamble ends after the fixed first
   // punchable offset, and no hole may reach into it.
   genesis_state gs;
   gs.initial_configuration.max_block_net_usage = 0x7fffffff;
   const auto blocks = make_blocks(1, 300, 100);
   {
      block_log log(dir.path(), basic_blocklog_config{});
      log.reset(gs, blocks[0]);
      for (size_t i = 1; i < blocks.size(); ++i) log.append(blocks[i], blocks[i]->calculate_id());
   }
   const auto before = read_file(log_path());
   block_log_data view(log_path());
   const uint64_t preamble_end = view.first_entry_pos;
   view.close();
   {
      block_log log(dir.path(), prune_cfg(5, 4096));
      EXPECT_EQ(log.first_block_num(), 296u);
   }
   const auto after = read_file(log_path());
   EXPECT_TRUE(std::equal(before.begin() + 4, before.begin() + static_cast<long>(preamble_end), after.begin() + 4));
   block_log_data again(log_path());
   EXPECT_TRUE(again.preamble.chain_context.index() == 0);
   EXPECT_TRUE(std::get<genesis_state>(again.preamble.chain_context) == gs);
}

TEST_F(pruned_fixture, resets_keep_the_flag_and_a_consistent_layout) {
   const auto blocks = make_blocks(1, 20);
   genesis_state gs;
   block_log log(dir.path(), prune_cfg(100, 4096));
   log.reset(gs, blocks[0]);
   for (size_t i = 1; i < 20; ++i) log.append(blocks[i], blocks[i]->calculate_id());
   // A second reset while the log has a head: the new log is the preamble, block 1's entry
   // and the trailer 1, as if written from scratch.
   log.reset(gs, blocks[0]);
   log.flush();
   handmade_log h(0x80000003u, 1, gs, {blocks[0]});
   put_le32(h.log, 1);
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), h.log));
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));
   EXPECT_EQ(log.first_block_num(), 1u);
   EXPECT_EQ(log.version(), 3u);

   // A refused reset leaves the files and the retained range as they were.
   EXPECT_THROW(log.reset(gs, blocks[5]), block_log_exception);
   EXPECT_THROW(log.reset(test_chain_id(), 1), block_log_exception);
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), h.log));
   EXPECT_EQ(log.first_block_num(), 1u);
}

TEST_F(pruned_fixture, no_vacuum_without_a_limit) {
   const auto blocks = make_blocks(1, 30);
   {
      block_log log(dir.path(), prune_cfg(5, 4096));
      log.reset(genesis_state{}, blocks[0]);
      for (size_t i = 1; i < blocks.size(); ++i) log.append(blocks[i], blocks[i]->calculate_id());
   }
   EXPECT_TRUE(block_log::is_pruned_log(dir.path()));
}

TEST_F(pruned_fixture, exit_vacuum_below_the_limit_leaves_a_plain_log) {
   log_capture logs;
   const auto blocks = make_blocks(1, 60);
   {
      block_log log(dir.path(), prune_cfg(10, 4096, uint64_t(1) << 30));
      log.reset(genesis_state{}, blocks[0]);
      for (size_t i = 1; i < blocks.size(); ++i) log.append(blocks[i], blocks[i]->calculate_id());
   }
   EXPECT_TRUE(logs.contains("Vacuuming pruned block log"));
   EXPECT_FALSE(block_log::is_pruned_log(dir.path()));
   block_log log(dir.path(), basic_blocklog_config{});
   EXPECT_EQ(log.version(), 3u);
   const uint32_t first = log.first_block_num();
   EXPECT_GE(first, 1u);
   EXPECT_EQ(log.head()->packed_bytes, blocks.back()->packed_bytes);
   for (uint32_t n = first; n <= 60; ++n) EXPECT_EQ(log.read_block_by_num(n)->packed_bytes, blocks[n - 1]->packed_bytes);
}

// Kills the conversion of a plain log at many points: afterwards the directory holds either
// the plain log or the flagged one with its trailer, and every block that must be readable
// is, with its exact bytes.
TEST_F(pruned_fixture, conversion_survives_sigkill) {
   const auto blocks = make_blocks(1, 3000, 600);
   handmade_log h(3, 1, genesis_state{}, blocks);
   const fs::path work = dir.path() / "work";
   uint64_t delay_us = 50;
   int saw_plain = 0, saw_pruned = 0;
   for (int round = 0; round < 24; ++round, delay_us = delay_us * 3 / 2) {
      SCOPED_TRACE(round);
      fs::remove_all(work);
      fs::create_directories(work);
      h.write(work);
      const pid_t pid = ::fork();
      ASSERT_NE(pid, -1);
      if (pid == 0) {
         try {
            block_log log(work, prune_cfg(50, 4096));
         } catch (...) {
            ::_exit(3);
         }
         ::_exit(0);
      }
      ::usleep(static_cast<useconds_t>(delay_us % 400000));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

      const auto bytes = read_file(work / "blocks.log");
      ASSERT_TRUE(jx_test::same_bytes(read_file(work / "blocks.index"), h.index));
      if (get_le32(bytes, 0) == 3u) {
         ++saw_plain;
         ASSERT_EQ(bytes, h.log);
         continue;
      }
      ++saw_pruned;
      ASSERT_EQ(get_le32(bytes, 0), 0x80000003u);
      ASSERT_EQ(bytes.size(), h.log.size() + 4);
      ASSERT_EQ(get_le32(bytes, bytes.size() - 4), 50u);
      // Every retained block is whole.
      for (size_t i = blocks.size() - 50; i < blocks.size(); ++i) {
         const auto p = static_cast<long>(h.positions[i]);
         ASSERT_TRUE(std::equal(h.log.begin() + p, h.log.begin() + p + static_cast<long>(blocks[i]->packed_bytes.size()) + 8,
                                bytes.begin() + p));
      }
      block_log reopened(work, prune_cfg(50, 4096));
      ASSERT_EQ(reopened.first_block_num(), 2951u);
      ASSERT_EQ(reopened.read_block_by_num(2951)->packed_bytes, blocks[2950]->packed_bytes);
   }
}

}  // namespace

// One rotted trailer inside a pruned log's kept range, below as many entries as a crash's damage
// reaches, then a crash's cut inside the last entry: the count the mend writes is of every whole
// chained entry below the cut, those below the rot too, not of the entries above it alone.
TEST_F(pruned_fixture, a_torn_end_s_count_reaches_past_a_rotted_trailer) {
   const auto blocks = make_blocks(1, 120, 700);
   {
      block_log log(dir.path(), prune_cfg(60, 4096));
      log.reset(genesis_state{}, blocks[0]);
      for (size_t k = 1; k < blocks.size(); ++k) log.append(blocks[k], blocks[k]->calculate_id());
   }
   const auto made = read_file(log_path());
   const auto index = read_file(index_path());
   const uint32_t count = get_le32(made, made.size() - 4);
   const uint32_t first = 120 - count + 1;
   for (const uint32_t n : {first, first + 1, (first + 120) / 2}) {
      SCOPED_TRACE("block " + std::to_string(n) + "'s trailer rotted");
      auto bytes = made;
      bytes[static_cast<size_t>(get_le64(index, size_t(n) * 8)) - 8 + 3] ^= 0x20;
      // Block 120's entry cut 100 bytes in, as a crash while it was appended leaves it.
      bytes.resize(static_cast<size_t>(get_le64(index, size_t(119) * 8)) + 100);
      write_file(log_path(), bytes);
      block_log_data view(log_path());
      const auto torn = view.cut_inside_last_entry();
      ASSERT_TRUE(torn);
      EXPECT_EQ(torn->last_whole_block, std::optional<uint32_t>(119));
      // Every kept entry below the cut, and the released ones the release left whole below them.
      ASSERT_TRUE(torn->retained);
      EXPECT_GE(*torn->retained, count - 1);
   }
}
