// The basic block log through its facade: opening and its checks, appends and resets
// against hand-laid files, reads by number, the empty log, the static helpers and the
// extraction of a directory's preamble.

#include "block_log/block_log_test_util.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace block_log_test;

namespace {

/// The entries of `dir` but the lock file that a writer leaves there (it is never removed).
inline long entries_but_lock(const std::filesystem::path& dir) {
   long n = 0;
   // The comparison yields 0 or 1 and is added directly. The iteration does not descend, so a
   // subdirectory counts as one entry whatever it holds.
   for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "blocks.lock";
   return n;
}


const block_log_config basic = basic_blocklog_config{};

// GoogleTest builds a new fixture for each test, so no files carry over between tests. The fixture
// lays no files itself; a test that needs an existing log writes it before constructing block_log.
struct basic_fixture : ::testing::Test {
   temp_dir dir;
   fs::path log_path() const { return dir.path() / "blocks.log"; }
   fs::path index_path() const { return dir.path() / "blocks.index"; }
};

TEST_F(basic_fixture, opening_a_new_directory_creates_empty_files) {
   // Neither level exists yet, so opening has to create the parent directories as well as the two
   // files.
   const fs::path d = dir.path() / "a" / "b";
   block_log log(d, basic);
   EXPECT_TRUE(fs::exists(d / "blocks.log"));
   EXPECT_TRUE(fs::exists(d / "blocks.index"));
   EXPECT_EQ(fs::file_size(d / "blocks.log"), 0u);
   // With zero bytes in the file there is no preamble to take a version or first block number
   // from, so both read as 0. The head is absent by all three routes: the held block, its id, and
   // a read from the file.
   EXPECT_EQ(log.version(), 0u);
   EXPECT_EQ(log.first_block_num(), 0u);
   EXPECT_FALSE(log.head());
   EXPECT_FALSE(log.head_id());
   EXPECT_FALSE(log.read_head());
   // Block 1 would be a fitting number for a new log; what refuses it is that no reset has written
   // a preamble yet.
   const auto b = make_blocks(1, 1)[0];
   EXPECT_EQ(message_of<block_log_append_fail>([&] { log.append(b, b->calculate_id()); }),
             "Cannot append to block log until the genesis is first written");
}

TEST_F(basic_fixture, an_index_another_name_shows_is_discarded_for_an_empty_one_of_its_own) {
   // A hard-link backup of the folder holds the same index: it keeps its bytes.
   const std::vector<unsigned char> stale(16, 7);
   // An empty log beside a nonempty index is the combination that makes opening discard the index.
   write_file(log_path(), {});
   write_file(index_path(), stale);
   const fs::path backup = dir.path() / "backup.index";
   fs::create_hard_link(index_path(), backup);
   { block_log log(dir.path(), basic); }
   EXPECT_EQ(fs::file_size(index_path()), 0u);
   EXPECT_TRUE(jx_test::same_bytes(read_file(backup), stale));
   // A count of 1 proves that blocks.index is now a different file. Truncating the shared file in
   // place would leave the count at 2 and empty the backup too.
   EXPECT_EQ(fs::hard_link_count(backup), 1u);
}

TEST_F(basic_fixture, open_checks_log_against_index) {
   // The capture has to exist before the log is opened, because the message checked below is
   // emitted during construction.
   log_capture logs;
   // Empty log beside a 16-byte index: the index is discarded.
   write_file(log_path(), {});
   write_file(index_path(), std::vector<unsigned char>(16, 7));
   { block_log log(dir.path(), basic); }
   EXPECT_EQ(fs::file_size(index_path()), 0u);
   EXPECT_TRUE(logs.contains("Log file is empty while the index file is nonempty, discard the index file"));

   handmade_log h(3, 1, genesis_state{}, make_blocks(1, 5));
   struct bad_case {
      std::string name;
      std::vector<unsigned char> index;
      std::string message;
   };
   // Each refusal names the command that makes the index again.
   const std::string mend = "brivon-util block-log --blocks-dir '" + dir.path().string() + "' make-index";
   std::vector<unsigned char> wrong_last = h.index;
   // Five blocks give a 40-byte index, so this overwrites bytes 32 to 39, the slot of block 5,
   // with the position of block 4. The size stays valid and only the comparison with the end of
   // the log can notice it.
   set_le64(wrong_last, wrong_last.size() - 8, h.positions[3]);
   // The cases cover three separate checks: 12 is not a multiple of the 8-byte slot size, an empty
   // index cannot belong to a log with blocks, and a well-sized index must end with the same
   // position as the log.
   const std::vector<bad_case> cases = {
       {"12-byte index", std::vector<unsigned char>(12, 0),
        index_path().generic_string() + " file is invalid, please use brivon-util to reconstruct the index. To make it "
            "again from the log, run: " + mend},
       {"empty index", {}, index_path().generic_string() + " file is empty, please use brivon-util to fix the problem. "
            "To make it again from the log, run: " + mend},
       {"last positions differ", wrong_last,
        "The last block position from " + log_path().generic_string() + " is at " + std::to_string(h.positions[4]) +
            " which does not match the last block postion " + std::to_string(h.positions[3]) + " from " +
            index_path().generic_string() + ", please use brivon-util to fix the inconsistency. To make the index "
            "again from the log, run: " + mend},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      // Both files are laid again for each case, so no case depends on what an earlier one left.
      write_file(log_path(), h.log);
      write_file(index_path(), tc.index);
      EXPECT_EQ(message_of<block_log_exception>([&] { block_log log(dir.path(), basic); }), tc.message);
      // Nothing is repaired by a failed open.
      EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), h.log));
      EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), tc.index));
   }
}

TEST_F(basic_fixture, preamble_only_log) {
   log_capture logs;
   // This is the state right after a reset with a chain id: a preamble that names block 100 as the
   // first, with no block following. An empty index is the matching partner and must be accepted.
   write_file(log_path(), preamble_bytes(3, 100, test_chain_id()));
   write_file(index_path(), {});
   {
      block_log log(dir.path(), basic);
      EXPECT_FALSE(log.head());
      EXPECT_FALSE(log.read_head());
      EXPECT_EQ(log.first_block_num(), 100u);
      EXPECT_EQ(log.version(), 3u);
   }
   EXPECT_TRUE(logs.contains("Log has 0 blocks"));
   std::vector<unsigned char> idx;
   // 48 is where the first entry would begin, directly after the preamble. The single slot
   // therefore claims one block while the log has none.
   put_le64(idx, 48);
   write_file(index_path(), idx);
   // The log's side of the comparison is 18446744073709551615, which is 2^64 - 1: the value that
   // stands for no last block when the log holds none. It is printed as it is in the refusal.
   EXPECT_EQ(message_of<block_log_exception>([&] { block_log log(dir.path(), basic); }),
             "The last block position from " + log_path().generic_string() +
                 " is at 18446744073709551615 which does not match the last block postion 48 from " +
                 index_path().generic_string() + ", please use brivon-util to fix the inconsistency. To make the index "
                 "again from the log, run: brivon-util block-log --blocks-dir '" + dir.path().string() + "' make-index");
}

TEST_F(basic_fixture, reset_with_chain_id_then_appends_match_hand_laid_files) {
   const chain_id_type c = test_chain_id();
   const auto blocks = make_blocks(100, 6);
   {
      block_log log(dir.path(), basic);
      log.reset(c, 100);
      EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), preamble_bytes(3, 100, c)));
      // The index has one slot per block and no preamble of its own, so a reset by chain id leaves
      // it at zero bytes.
      EXPECT_EQ(fs::file_size(index_path()), 0u);
      EXPECT_EQ(log.first_block_num(), 100u);
      EXPECT_FALSE(log.head());
      // Block 101 does not belong at index position 0.
      try {
         // The slot of a block is at (number - first) * 8. Block 101 in a log from 100 belongs at
         // byte 8, but the index is still empty and its end is at 0, so the append is refused as a
         // gap.
         log.append(blocks[1], blocks[1]->calculate_id());
         ADD_FAILURE() << "accepted";
      } catch (const block_log_append_fail& e) {
         EXPECT_EQ(e.top_message(), "Append to index file occurring at wrong position.");
         // The two numbers are not part of the top message; they are taken from the data attached
         // to the first log entry of the exception.
         const auto& args = e.get_log().front().get_data();
         EXPECT_EQ(args["position"].as_uint64(), 0u);
         EXPECT_EQ(args["expected"].as_uint64(), 8u);
      }
      // Starting with block 100 right after the refusal also shows that the refused append wrote
      // nothing: stray bytes in either file would break the comparison with the hand-laid files
      // below.
      for (const auto& b : blocks) log.append(b, b->calculate_id());
      EXPECT_EQ(log.head(), blocks.back());
      EXPECT_EQ(*log.head_id(), blocks.back()->calculate_id());
   }
   const handmade_log h(3, 100, c, blocks);
   // Pins the layout by a literal number, so that the expected files do not rest on the helper's
   // own arithmetic alone.
   EXPECT_EQ(h.positions[0], 48u);
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), h.log));
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));

   // Reopened: the head is the last block on disk, and appends continue.
   korvo::chain::test_support::block_generator::options o;
   o.first_block_num = 100;
   o.sign = false;
   korvo::chain::test_support::block_generator gen(o);
   // Steps past blocks 100 to 105, which the log already holds, so the next call gives block 106
   // as their successor.
   gen.next(6);
   const auto next = gen.next();
   block_log log(dir.path(), basic);
   ASSERT_TRUE(log.head());
   // The head now comes from disk and is another object than the one appended, so the packed bytes
   // are compared instead of the pointers.
   EXPECT_EQ(log.head()->packed_bytes, blocks.back()->packed_bytes);
   EXPECT_EQ(*log.head_id(), blocks.back()->calculate_id());
   log.append(next, next->calculate_id());
   EXPECT_EQ(log.read_block_by_num(106)->packed_bytes, next->packed_bytes);
}

TEST_F(basic_fixture, reset_with_genesis_matches_hand_laid_files) {
   genesis_state gs;
   // A timestamp set by hand makes this genesis differ from a default one, so a log that wrote a
   // default state would not match.
   gs.initial_timestamp = jx::time_point::from_iso_string("2021-05-06T07:08:09");
   const auto blocks = make_blocks(1, 5);
   {
      block_log log(dir.path(), basic);
      log.reset(gs, blocks[0]);
      // The loop begins at 1 because the reset has already stored blocks[0]; appending it again
      // would be out of place.
      for (size_t i = 1; i < blocks.size(); ++i) log.append(blocks[i], blocks[i]->calculate_id());
      EXPECT_EQ(log.version(), 3u);
      EXPECT_EQ(log.first_block_num(), 1u);
   }
   const handmade_log h(3, 1, gs, blocks);
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), h.log));
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));

   // A reset replaces an existing log entirely; no work files remain.
   {
      block_log log(dir.path(), basic);
      log.reset(test_chain_id(), 50);
   }
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), preamble_bytes(3, 50, test_chain_id())));
   // The two entries are blocks.log and blocks.index. A temporary file left by either reset would
   // raise the count.
   EXPECT_EQ(entries_but_lock(dir.path()), 2);
}

TEST_F(basic_fixture, refused_resets_touch_no_file) {
   const auto blocks = make_blocks(1, 3);
   {
      block_log log(dir.path(), basic);
      log.reset(genesis_state{}, blocks[0]);
      log.append(blocks[1], blocks[1]->calculate_id());
   }
   const auto log_before = read_file(log_path());
   const auto index_before = read_file(index_path());
   block_log log(dir.path(), basic);
   // Version 3 stores a chain id in place of the genesis state only from block 2 on, so both 0 and
   // 1 are refused here.
   for (uint32_t n : {0u, 1u}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(message_of<block_log_exception>([&] { log.reset(test_chain_id(), n); }),
                "Block log version 3 needs to be created with a genesis state if starting from block number 1.");
   }
   // blocks[2] is block 3, and a log that starts with a genesis state has to start at block 1.
   EXPECT_THROW(log.reset(genesis_state{}, blocks[2]), block_log_exception);
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), log_before));
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), index_before));
   // The log that threw must remain usable as well: it still answers from the old files, not from
   // a half-made new one.
   EXPECT_EQ(log.read_block_by_num(2)->packed_bytes, blocks[1]->packed_bytes);
}

TEST_F(basic_fixture, reads_by_number) {
   const auto blocks = make_blocks(20, 10, 200);
   // The files come from the helper and not from append, so a mistake shared by the writing and
   // reading code cannot hide itself.
   handmade_log h(3, 20, test_chain_id(), blocks);
   h.write(dir.path());
   block_log log(dir.path(), basic);
   for (uint32_t n = 20; n < 30; ++n) {
      SCOPED_TRACE(n);
      const auto& want = blocks[n - 20];
      const auto b = log.read_block_by_num(n);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->packed_bytes, want->packed_bytes);
      EXPECT_EQ(b->calculate_id(), want->calculate_id());
      EXPECT_EQ(log.read_serialized_block_by_num(n), want->packed_bytes);
      const auto hdr = log.read_block_header_by_num(n);
      ASSERT_TRUE(hdr);
      EXPECT_EQ(hdr->calculate_id(), want->calculate_id());
      EXPECT_EQ(*log.read_block_id_by_num(n), want->calculate_id());
      EXPECT_EQ(log.get_block_pos(n), h.positions[n - 20]);
   }
   EXPECT_EQ(log.read_head()->packed_bytes, blocks.back()->packed_bytes);
   // 19 and 30 are the neighbours of the held range 20 to 29. The numbers below 20 also guard the
   // subtraction of the first block number: in 32 bits, 19 - 20 wraps to 4294967295. Absence is
   // told by empty results, not by an exception.
   for (uint32_t n : {0u, 1u, 19u, 30u, 31u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(n);
      EXPECT_FALSE(log.read_block_by_num(n));
      EXPECT_TRUE(log.read_serialized_block_by_num(n).empty());
      EXPECT_FALSE(log.read_block_header_by_num(n));
      EXPECT_FALSE(log.read_block_id_by_num(n));
      EXPECT_EQ(log.get_block_pos(n), npos);
   }
}

TEST_F(basic_fixture, damaged_index_entries) {
   const auto blocks = make_blocks(1, 6);
   const handmade_log h(3, 1, genesis_state{}, blocks);
   struct damage_case {
      std::string name;
      // Slots count from 0 and the log starts at block 1, so slot 3 is the entry of block 4. It
      // also marks the end of block 3, which is why damage to one slot can show up when its
      // predecessor is read.
      size_t slot;
      uint64_t value;
      uint32_t read_num;
      std::string block_error;   // empty: absent
      std::string header_error;  // empty: absent or fine
   };
   // A span whose last 8 bytes do not give back its start is no entry: the index is told as
   // damaged, with the make-index that mends it, before any of it is read.
   const std::string invalid = index_path().generic_string() +
                               " file is invalid, please use brivon-util to reconstruct the index. Its slots give block ";
   // In a sound log, block 4 spans positions[3] to positions[4] and its last 8 bytes hold
   // positions[3]. With slot 3 set to positions[1], the span starts at block 2 but still ends with
   // positions[3], so the mismatch is found. With slot 3 set to positions[5], reading block 3
   // spans positions[2] to positions[5], which ends with positions[4]. A header read uses just the
   // start, so it is right in the latter case. The value npos - 1 is not the absent marker and so
   // is judged as a position.
   const std::vector<damage_case> cases = {
       {"npos entry", 2, npos, 3, "", ""},
       {"points at another block", 3, h.positions[1], 4, invalid + "4 the entry from byte " +
            std::to_string(h.positions[1]) + " to byte " + std::to_string(h.positions[4]),
        "Wrong block header was read from block log."},
       {"the next slot names a later entry", 3, h.positions[5], 3, invalid + "3 the entry from byte " +
            std::to_string(h.positions[2]) + " to byte " + std::to_string(h.positions[5]),
        ""},
       {"next entry only 8 bytes on", 3, h.positions[2] + 8, 3,
        "next block position " + std::to_string(h.positions[2] + 8) + " should be greater than current block position " +
            std::to_string(h.positions[2]) + " plus block position field size 8",
        ""},
       {"next entry beyond the file", 3, npos - 1, 3, "next block position", ""},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto idx = h.index;
      // Slot 3 is bytes 24 to 31 of the index; the other slots keep their true positions.
      set_le64(idx, tc.slot * 8, tc.value);
      write_file(log_path(), h.log);
      write_file(index_path(), idx);
      // Opening succeeds in all these cases, because it compares the last position, slot 5 here,
      // and the damage is in slot 2 or 3. The reads have to find it.
      block_log log(dir.path(), basic);
      if (tc.block_error.empty()) {
         EXPECT_FALSE(log.read_block_by_num(tc.read_num));
         EXPECT_TRUE(log.read_serialized_block_by_num(tc.read_num).empty());
         EXPECT_FALSE(log.read_block_header_by_num(tc.read_num));
         EXPECT_EQ(log.get_block_pos(tc.read_num), npos);
         continue;
      }
      // The message is searched, not compared whole, since the table gives just the telling
      // fragment; the last case has no more than its opening words.
      EXPECT_NE(message_of<block_log_exception>([&] { log.read_block_by_num(tc.read_num); }).find(tc.block_error),
                std::string::npos);
      // An empty header_error makes no claim here, so header reads are left unchecked for those
      // cases.
      if (!tc.header_error.empty()) {
         EXPECT_EQ(message_of<block_log_exception>([&] { log.read_block_header_by_num(tc.read_num); }),
                   tc.header_error);
      }
      // The packed bytes are read by the same span: never bytes of other entries as one block.
      EXPECT_NE(message_of<block_log_exception>([&] { log.read_serialized_block_by_num(tc.read_num); }).find(tc.block_error),
                std::string::npos);
   }
}

TEST_F(basic_fixture, read_head_of_short_and_empty_files) {
   block_log log(dir.path(), basic);
   struct head_case {
      std::string name;
      std::vector<unsigned char> bytes;
   };
   // The high bit of the version marks a pruned log, which ends in a 4-byte trailer. Zero directly
   // after the preamble gives a pruned log without any block.
   auto pruned_empty = preamble_bytes(0x80000003u, 100, test_chain_id());
   put_le32(pruned_empty, 0);
   // Each file is too short to hold a block, yet has bytes that a careless read could take for a
   // position or a trailer. The 9-byte one has the pruned bit set but too little behind it for a
   // preamble. An absent head is expected, not an exception.
   const std::vector<head_case> cases = {
       {"8-byte file", std::vector<unsigned char>(8, 0xFF)},
       {"preamble only", preamble_bytes(3, 100, test_chain_id())},
       {"pruned preamble and trailer", pruned_empty},
       {"pruned 9 bytes", {0, 0, 0, 0x80, 1, 2, 3, 4, 5}},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      // Written behind the open log's back: read_head looks at the file as it is.
      write_file(log_path(), tc.bytes);
      EXPECT_FALSE(log.read_head());
   }
}

TEST(block_log_static, version_predicates_and_names) {
   struct ver_case {
      uint32_t v;
      bool supported;
   };
   // 2147483651 is 0x80000003, version 3 with the pruned bit. It counts as unsupported, so a
   // caller has to clear that bit before asking.
   for (const auto& tc : std::vector<ver_case>{{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {2147483651u, false}})
      EXPECT_EQ(block_log::is_supported_version(tc.v), tc.supported) << tc.v;

   struct ctx_case {
      uint32_t v, first;
      bool genesis, chain_id;
   };
   // Versions 1 and 2 hold a genesis state whatever the first block is, as 2 with 5 shows. Version
   // 3 decides by the first block: 1 gives a genesis state, 2 a chain id, and 0 neither, so the
   // two predicates are not each other's negation.
   for (const auto& tc : std::vector<ctx_case>{
            {2, 5, true, false}, {3, 1, true, false}, {3, 2, false, true}, {3, 0, false, false}, {1, 1, true, false}}) {
      EXPECT_EQ(block_log::contains_genesis_state(tc.v, tc.first), tc.genesis) << tc.v << "/" << tc.first;
      EXPECT_EQ(block_log::contains_chain_id(tc.v, tc.first), tc.chain_id) << tc.v << "/" << tc.first;
   }

   struct name_case {
      uint32_t first, count;
      std::string log, index;
   };
   // The second number in a name is first + count - 1, so 101 with 100 gives 200. A count of 0
   // gives an end below the start, and the largest first number with a count of 1 must come back
   // to 4294967295 although the sum before the subtraction exceeds 32 bits.
   for (const auto& tc : std::vector<name_case>{
            {1, 100, "blocks-1-100.log", "blocks-1-100.index"},
            {101, 100, "blocks-101-200.log", "blocks-101-200.index"},
            {5, 0, "blocks-5-4.log", "blocks-5-4.index"},
            {4294967295u, 1, "blocks-4294967295-4294967295.log", "blocks-4294967295-4294967295.index"},
        }) {
      const auto [l, i] = blocklog_files("/d", tc.first, tc.count);
      EXPECT_EQ(l, fs::path("/d") / tc.log);
      EXPECT_EQ(i, fs::path("/d") / tc.index);
   }
}

TEST_F(basic_fixture, version_probes) {
   EXPECT_FALSE(block_log::is_pruned_log(dir.path()));
   // Three bytes cannot hold the 4-byte version. The pruned probe answers false for that, as for a
   // missing file, while the version reader throws.
   write_file(log_path(), {0x03, 0x00, 0x80});
   EXPECT_FALSE(block_log::is_pruned_log(dir.path()));
   EXPECT_THROW(get_blocklog_version(log_path()), std::ios_base::failure);
   // The version is little-endian: 03 00 00 80 is 0x80000003, or 2147483651. The fifth byte shows
   // that what follows does not enter into it.
   write_file(log_path(), {0x03, 0x00, 0x00, 0x80, 0x64});
   EXPECT_TRUE(block_log::is_pruned_log(dir.path()));
   EXPECT_EQ(get_blocklog_version(log_path()), 2147483651u);
   write_file(log_path(), {0x03, 0x00, 0x00, 0x00});
   EXPECT_FALSE(block_log::is_pruned_log(dir.path()));
   EXPECT_EQ(get_blocklog_version(log_path()), 3u);
}

TEST_F(basic_fixture, move_blocklog_files_names_the_range) {
   const fs::path to = dir.path() / "out";
   fs::create_directory(to);
   write_file(log_path(), {1});
   write_file(index_path(), {2});
   // The last argument is the last block number, not a count as in blocklog_files. One-byte files
   // suffice because the range comes from the arguments and not from the contents.
   move_blocklog_files(dir.path(), to, 101, 200);
   EXPECT_TRUE(jx_test::same_bytes(read_file(to / "blocks-101-200.log"), std::vector<unsigned char>{1}));
   EXPECT_TRUE(jx_test::same_bytes(read_file(to / "blocks-101-200.index"), std::vector<unsigned char>{2}));
   EXPECT_FALSE(fs::exists(log_path()));
}

// ---------------------------------------------------------------- empty log

TEST_F(basic_fixture, empty_log_keeps_only_the_head) {
   // Files of an earlier log in the directory are left alone.
   handmade_log h(3, 2, test_chain_id(), make_blocks(2, 2));
   h.write(dir.path());
   block_log log(dir.path(), empty_blocklog_config{});
   EXPECT_TRUE(jx_test::same_bytes(read_file(log_path()), h.log));
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));

   // Before a reset the first block number is the largest 32-bit value, not 0 as in a newly opened
   // basic log.
   EXPECT_EQ(log.first_block_num(), 4294967295u);
   EXPECT_EQ(log.version(), 0u);
   EXPECT_EQ(log.get_block_pos(1), npos);
   log.reset(test_chain_id(), 500);
   EXPECT_EQ(log.first_block_num(), 500u);
   const auto b600 = make_blocks(600, 1)[0];
   // Block 600 is accepted right after a reset to 500: this log does not ask for consecutive
   // numbers. Its first block number then follows the held head.
   log.append(b600, b600->calculate_id());
   EXPECT_EQ(log.first_block_num(), 600u);
   EXPECT_EQ(log.head(), b600);
   EXPECT_EQ(*log.head_id(), b600->calculate_id());
   // Even the block held as head is not served by number, and read_head finds nothing, because no
   // block is stored in a file.
   EXPECT_FALSE(log.read_block_by_num(600));
   EXPECT_FALSE(log.read_head());
   EXPECT_TRUE(log.read_serialized_block_by_num(600).empty());
   EXPECT_FALSE(log.read_block_header_by_num(600));
   EXPECT_FALSE(log.read_block_id_by_num(600));
   // A null block clears the head, and the first block number falls back to the 500 given to the
   // last reset.
   log.append(nullptr, block_id_type{});
   EXPECT_EQ(log.first_block_num(), 500u);
   EXPECT_FALSE(log.head());
   const auto b1 = make_blocks(1, 1)[0];
   log.reset(genesis_state{}, b1);
   EXPECT_EQ(*log.head_id(), b1->calculate_id());
   EXPECT_EQ(log.first_block_num(), 1u);

   block_log other(dir.path() / "missing", empty_blocklog_config{});
   EXPECT_FALSE(fs::exists(dir.path() / "missing" / "blocks.log"));
}

TEST_F(basic_fixture, facade_moves_and_serialises) {
   const auto blocks = make_blocks(1, 40);
   block_log log(dir.path(), basic);
   log.reset(genesis_state{}, blocks[0]);
   block_log moved(std::move(log));
   // Readers on other threads while appending: every read sees a whole block or none.
   std::atomic<bool> done{false};
   // Counted on the reader thread and checked after the join, because the outcome is judged once
   // on the main thread.
   std::atomic<int> bad{0};
   std::thread reader([&] {
      while (!done) {
         for (uint32_t n = 1; n <= 40; ++n) {
            auto b = moved.read_block_by_num(n);
            // An absent block is no error, since block n may not be appended yet. The blocks
            // vector is not changed while both threads read it, so it needs no lock.
            if (b && b->packed_bytes != blocks[n - 1]->packed_bytes) ++bad;
         }
      }
   });
   for (size_t i = 1; i < blocks.size(); ++i) moved.append(blocks[i], blocks[i]->calculate_id());
   // The flag has to be set before the join; the reader loops until it sees it and the join would
   // otherwise never return.
   done = true;
   reader.join();
   EXPECT_EQ(bad.load(), 0);
   EXPECT_EQ(moved.head(), blocks.back());
}

// ---------------------------------------------------------------- preamble extraction

TEST_F(basic_fixture, extraction_prefers_the_part_from_block_one) {
   genesis_state gs;
   gs.initial_timestamp = jx::time_point::from_iso_string("2019-09-09T09:09:09");
   const fs::path retained = dir.path() / "retained";
   fs::create_directory(retained);

   // Nothing anywhere.
   EXPECT_FALSE(block_log::extract_chain_context(dir.path(), ""));
   EXPECT_EQ(block_log::extract_first_block_num(dir.path(), ""), 0u);
   // A retained directory that does not exist is treated as one without parts, not as an error.
   EXPECT_FALSE(block_log::extract_chain_id(dir.path(), retained / "missing"));
   EXPECT_FALSE(block_log::extract_genesis_state(dir.path(), retained));

   // Decoys that only contain the pattern, and a directory named like a part.
   write_file(retained / "blocks-1-100.log.bak", preamble_bytes(3, 1, gs));
   // Both decoys hold a valid preamble from block 1, so a name match that is not anchored at both
   // ends would show itself by returning a context.
   write_file(retained / "old-blocks-1-100.log", preamble_bytes(3, 1, gs));
   fs::create_directory(retained / "blocks-1-50.log");
   EXPECT_FALSE(block_log::extract_chain_context(dir.path(), retained));

   // Only a part from 101: its preamble.
   write_file(retained / "blocks-101-200.log", preamble_bytes(3, 101, gs.compute_chain_id()));
   EXPECT_EQ(block_log::extract_first_block_num(dir.path(), retained), 101u);
   // A version 3 part from block 101 stores just the chain id, so this can be answered while the
   // genesis state stays absent.
   EXPECT_EQ(*block_log::extract_chain_id(dir.path(), retained), gs.compute_chain_id());
   EXPECT_FALSE(block_log::extract_genesis_state(dir.path(), retained));

   // A blocks.log from 201 wins over the part from 101.
   write_file(log_path(), preamble_bytes(3, 201, test_chain_id()));
   EXPECT_EQ(block_log::extract_first_block_num(dir.path(), retained), 201u);
   EXPECT_EQ(*block_log::extract_chain_id(dir.path(), retained), test_chain_id());

   // A part from block 1 wins over both.
   write_file(retained / "blocks-1-100.log", preamble_bytes(3, 1, gs));
   EXPECT_EQ(block_log::extract_first_block_num(dir.path(), retained), 1u);
   ASSERT_TRUE(block_log::extract_genesis_state(dir.path(), retained));
   EXPECT_TRUE(*block_log::extract_genesis_state(dir.path(), retained) == gs);
   // Index 0 is the alternative that holds the genesis state, in agreement with the extraction
   // just above.
   EXPECT_EQ(block_log::extract_chain_context(dir.path(), retained)->index(), 0u);

   // A chosen file with a bad preamble fails although others are readable.
   write_file(retained / "blocks-1-100.log", {0, 0, 0, 0, 1, 0, 0, 0});
   // The first four bytes give version 0, which is not supported. The choice of file is made
   // before its preamble is judged, so there is no falling back to the readable blocks.log from
   // 201.
   EXPECT_THROW(block_log::extract_first_block_num(dir.path(), retained), block_log_exception);

   // Version 1 blocks.log: first block 1, chain id from its genesis state.
   fs::remove_all(retained);
   // The 0 handed to the helper does not matter to the result: version 1 is reported as starting
   // at block 1. The parts had to go first, or one of them could be chosen instead.
   write_file(log_path(), preamble_bytes(1, 0, gs));
   EXPECT_EQ(block_log::extract_first_block_num(dir.path(), ""), 1u);
   EXPECT_EQ(*block_log::extract_chain_id(dir.path(), ""), gs.compute_chain_id());
}

}  // namespace
