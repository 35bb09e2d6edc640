// The block log file format: preambles of every version, the index reader, the read-only
// view of a log file, index construction and the log-and-index pair.

#include "block_log/block_log_test_util.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

using namespace block_log_test;

namespace {

// Builds log and index files byte by byte in a temporary directory, then checks what the block log
// code reads, rebuilds or refuses. The tests climb from the preamble parser through the index
// reader and the read-only view to index construction, and end with the bundle that opens log and
// index together. Offsets and sizes are worked out by hand or taken from `handmade_log`, so that
// an expected value does not come from the code being tested. The preamble tests share
// `read_preamble_bytes`, which goes through a real file and lets a parse failure reach the caller.
// The `index_fixture` tests share two paths in one directory, and some rewrite those files between
// checks, so the order of their steps matters.
block_log_preamble read_preamble_bytes(const fs::path& dir, const std::vector<unsigned char>& bytes) {
   write_file(dir / "p.log", bytes);
   jx::datastream<jx::cfile> f;
   f.set_path(dir / "p.log");
   f.open("rb");
   block_log_preamble p;
   p.read_from(f, dir / "p.log");
   return p;
}

// ---------------------------------------------------------------- preamble

TEST(block_log_preamble, refuses_bad_headers) {
   // The first four cases start as valid version 3 preambles and have their version word patched
   // below. The last two are wrong from the start, one in its first block number and the other in
   // its separator.
   temp_dir dir;
   const chain_id_type c = test_chain_id();
   struct bad_case {
      std::string name;
      std::vector<unsigned char> bytes;
      std::string message;
      bool unsupported;
   };
   std::vector<unsigned char> bad_sep = preamble_bytes(3, 100, c);
   // The separator is the last 8 bytes of the preamble. Its first byte becomes 01 and the other
   // seven 00, and the expected message shows `0100000000000000`: the bytes in file order, not the
   // little-endian number 1.
   bad_sep[bad_sep.size() - 8] = 0x01;
   for (size_t i = bad_sep.size() - 7; i < bad_sep.size(); ++i) bad_sep[i] = 0;
   std::vector<bad_case> cases = {
       {"version 0", preamble_bytes(3, 100, c), "Block log was not setup properly", false},
       {"version 0 pruned", preamble_bytes(3, 100, c), "Block log was not setup properly", false},
       {"version 4", preamble_bytes(3, 100, c),
        "Unsupported version of block log. Block log version is 4 while code supports version(s) [1,3], log file: ",
        true},
       {"version 4 pruned", preamble_bytes(3, 100, c), "Block log version is 4 while", true},
       {"v3 first block 0", preamble_bytes(3, 0, c),
        "Block log is not supported. version: 3 and first_block_num: 0 does not contain a genesis_state nor a "
        "chain_id.",
        false},
       {"separator", bad_sep,
        "Expected separator between block log header and blocks was not found( expected: ffffffffffffffff, actual: "
        "0100000000000000 )",
        false},
   };
   // These words pair by position with the first four cases, so a case inserted among them needs
   // its word here and a new loop bound. Each is written low byte first: 0x80000004 becomes 04 00
   // 00 80, version 4 with the pruned flag in the top bit.
   const uint32_t words[] = {0, 0x80000000u, 4, 0x80000004u};
   for (size_t i = 0; i < 4; ++i)
      for (int b = 0; b < 4; ++b) cases[i].bytes[static_cast<size_t>(b)] = static_cast<unsigned char>(words[i] >> (8 * b));

   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      try {
         read_preamble_bytes(dir.path(), tc.bytes);
         ADD_FAILURE() << "accepted";
      } catch (const block_log_unsupported_version& e) {
         EXPECT_TRUE(tc.unsupported);
         // A part of the message is enough here, because the full text goes on to name the log
         // file, whose path changes with the temporary directory. The other refusals hold no path
         // and are compared whole.
         EXPECT_NE(e.top_message().find(tc.message), std::string::npos) << e.top_message();
      } catch (const block_log_exception& e) {
         EXPECT_FALSE(tc.unsupported);
         EXPECT_EQ(e.top_message(), tc.message);
      }
   }
}

// Each preamble is parsed and then serialised again, so a field that is read wrongly, or dropped
// on the way back, shows up as a difference in the bytes.
TEST(block_log_preamble, reads_every_version) {
   temp_dir dir;
   const chain_id_type c = test_chain_id();
   genesis_state gs;
   gs.initial_timestamp = jx::time_point::from_iso_string("2020-01-02T03:04:05");
   const size_t g = packed_genesis(gs).size();
   struct ok_case {
      std::string name;
      uint32_t word;
      uint32_t first;
      std::variant<genesis_state, chain_id_type> ctx;
      uint32_t want_first;
      size_t want_size;
   };
   // Version 1 is the 4-byte version word and the genesis state, with no first block number
   // stored, so 1 is expected although 0 is passed in. Later versions add a 4-byte first block
   // number and an 8-byte separator, giving 16 + g. With a 32-byte chain id in place of the
   // genesis state the size is 4 + 4 + 32 + 8 = 48.
   const std::vector<ok_case> cases = {
       {"v1", 1, 0, gs, 1, 4 + g},
       {"v1 pruned", 0x80000001u, 0, gs, 1, 4 + g},
       {"v2 first 1", 2, 1, gs, 1, 16 + g},
       {"v2 first 100 holds genesis", 2, 100, gs, 100, 16 + g},
       {"v3 genesis", 3, 1, gs, 1, 16 + g},
       {"v3 chain id", 3, 100, c, 100, 48},
       {"v3 chain id pruned", 0x80000003u, 100, c, 100, 48},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto bytes = preamble_bytes(tc.word, tc.first, tc.ctx);
      ASSERT_EQ(bytes.size(), tc.want_size);
      // Trailing bytes after the preamble must not be consumed.
      bytes.push_back(0xAB);
      write_file(dir.path() / "p.log", bytes);
      jx::datastream<jx::cfile> f;
      f.set_path(dir.path() / "p.log");
      f.open("rb");
      block_log_preamble p;
      p.read_from(f, dir.path() / "p.log");
      // Entries begin where the preamble ends, so the reader must stop exactly there. With the
      // extra byte in the file, a reader that ran one byte too far would stand at `want_size` + 1.
      EXPECT_EQ(f.tellp(), tc.want_size);
      EXPECT_EQ(p.version, tc.word);
      EXPECT_EQ(p.version_number(), tc.word & 0x7fffffffu);
      EXPECT_EQ(p.is_pruned(), (tc.word & 0x80000000u) != 0);
      EXPECT_EQ(p.first_block_num, tc.want_first);
      EXPECT_EQ(p.chain_context.index(), tc.ctx.index());
      // Alternative 0 of the variant is the genesis state, from which the chain id has to be
      // computed. Otherwise the preamble carries the chain id itself.
      if (tc.ctx.index() == 0) {
         EXPECT_TRUE(std::get<genesis_state>(p.chain_context) == gs);
         EXPECT_EQ(p.chain_id(), gs.compute_chain_id());
      } else {
         EXPECT_EQ(p.chain_id(), c);
      }
      // Writing it back gives the same bytes.
      const auto out = p.to_bytes();
      EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end()),
                std::vector<unsigned char>(bytes.begin(), bytes.end() - 1));
   }
}

TEST(block_log_preamble, truncated_preamble_fails_in_the_read) {
   temp_dir dir;
   auto bytes = preamble_bytes(3, 100, test_chain_id());
   // Each length cuts a different field of the 48-byte preamble: 2 falls in the version word (0 to
   // 3), 6 in the first block number (4 to 7), 30 in the chain id (8 to 39) and 44 in the
   // separator (40 to 47).
   for (size_t keep : {size_t(2), size_t(6), size_t(30), size_t(44)}) {
      SCOPED_TRACE(keep);
      EXPECT_ANY_THROW(read_preamble_bytes(dir.path(), std::vector<unsigned char>(bytes.begin(), bytes.begin() + keep)));
   }
}

// ---------------------------------------------------------------- index reader

TEST(log_index, counts_reads_and_refuses_partial_entries) {
   temp_dir dir;
   const fs::path a = dir.path() / "a.index";
   const fs::path b = dir.path() / "b.index";
   write_file(a, {});
   log_index<block_log_exception> idx;
   // A reader that has not been opened counts zero entries, the same as one opened on an empty
   // file.
   EXPECT_EQ(idx.entry_count(), 0u);
   idx.open(a);
   EXPECT_EQ(idx.entry_count(), 0u);

   std::vector<unsigned char> three;
   put_le64(three, 48);
   put_le64(three, 300);
   // Eight different bytes make a wrong byte order or a read from a shifted offset visible, which
   // a small value such as 48 could partly hide.
   put_le64(three, 0x0102030405060708ull);
   write_file(b, three);
   idx.open(b);
   EXPECT_EQ(idx.entry_count(), 3u);
   EXPECT_EQ(idx.read_entry(2), 0x0102030405060708ull);
   EXPECT_EQ(idx.read_entry(0), 48u);
   // Three entries have the numbers 0 to 2, so entry 3 starts at byte 24, the end of the file, and
   // the read fails instead of giving a made-up position.
   EXPECT_THROW(idx.read_entry(3), std::ios_base::failure);

   // Reopening on another file reads from that file only.
   std::vector<unsigned char> one;
   put_le64(one, 77);
   write_file(a, one);
   idx.open(a);
   EXPECT_EQ(idx.entry_count(), 1u);
   EXPECT_EQ(idx.read_entry(0), 77u);

   // Twelve bytes are one whole entry and half of another. The refused open must also leave the
   // reader on the file it had, which is why the count is still 1 afterwards.
   std::vector<unsigned char> twelve(12, 1);
   write_file(b, twelve);
   EXPECT_EQ(message_of<block_log_exception>([&] { idx.open(b); }),
             "The size of " + b.generic_string() + " is not a multiple of sizeof(uint64_t)");
   EXPECT_EQ(idx.entry_count(), 1u);

   const fs::path missing = dir.path() / "missing.index";
   log_index<block_log_exception> other;
   EXPECT_THROW(other.open(missing), std::ios_base::failure);
   // Opening for reading must not create the file, or a missing index would turn into an empty
   // one.
   EXPECT_FALSE(fs::exists(missing));
}

// ---------------------------------------------------------------- file view

TEST(block_log_data, block_num_at_stays_inside_the_file) {
   temp_dir dir;
   const auto blocks = make_blocks(5, 3);
   // Three blocks numbered 5 to 7 behind a 48-byte chain id preamble. `positions[i]` is where
   // block 5 + i starts in the file.
   handmade_log h(3, 5, test_chain_id(), blocks);
   h.write(dir.path());
   block_log_data view(dir.path() / "blocks.log");
   EXPECT_EQ(view.first_entry_pos, 48u);
   EXPECT_EQ(view.file_size, h.log.size());
   for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(view.block_num_at(h.positions[i]), 5 + i);
   EXPECT_EQ(view.span_count(), 3u);
   EXPECT_EQ(view.entry_count(), 3u);
   EXPECT_EQ(view.last_block_num(), 7u);

   // The last 4 bytes of the file are the highest readable block number field.
   const uint32_t tail = (uint32_t(h.log[h.log.size() - 4]) << 24 | uint32_t(h.log[h.log.size() - 3]) << 16 |
                          uint32_t(h.log[h.log.size() - 2]) << 8 | uint32_t(h.log[h.log.size() - 1])) + 1;
   // The field ends 14 + 4 = 18 bytes after the position, so `file_size - 18` is the last position
   // that can be read and `file_size - 17` the first that cannot.
   EXPECT_EQ(view.block_num_at(view.file_size - 18), tail);
   // The two values near `npos` guard the bounds check against wrapping: `npos - 10` plus 18
   // overflows 64 bits to 7, which would look like a place inside the file if the sum were
   // compared.
   for (uint64_t bad : {view.file_size - 17, view.file_size, view.file_size + 1, npos, npos - 10}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(message_of<block_log_exception>([&] { view.block_num_at(bad); }),
                "Read outside of file: position " + std::to_string(bad) + ", blknum_offset 14, file size " +
                    std::to_string(view.file_size));
   }
}

TEST(block_log_data, preamble_only_log_has_zero_blocks) {
   temp_dir dir;
   write_file(dir.path() / "blocks.log", preamble_bytes(3, 100, test_chain_id()));
   block_log_data view(dir.path() / "blocks.log");
   EXPECT_TRUE(view.has_no_entries());
   EXPECT_EQ(view.span_count(), 0u);
   EXPECT_EQ(view.entry_count(), 0u);
   EXPECT_NE(message_of<block_log_exception>([&] { view.last_entry_offset(); }).find("holds no blocks"),
             std::string::npos);

   // A pruned log ends with a 4-byte count of the blocks it still holds. Zero is accepted here
   // because no entry follows the preamble; with entries present the same count is refused, as a
   // later test shows.
   auto pruned = preamble_bytes(0x80000003u, 100, test_chain_id());
   put_le32(pruned, 0);
   write_file(dir.path() / "blocks.log", pruned);
   view.open(dir.path() / "blocks.log");
   EXPECT_TRUE(view.has_no_entries());
   EXPECT_EQ(view.span_count(), 0u);
   EXPECT_EQ(view.entry_count(), 0u);

   // A pruned flag without its trailer cannot be located at all.
   write_file(dir.path() / "blocks.log", preamble_bytes(0x80000003u, 100, test_chain_id()));
   EXPECT_THROW(view.open(dir.path() / "blocks.log"), block_log_exception);
}

// ---------------------------------------------------------------- index construction

struct index_fixture : ::testing::Test {
   temp_dir dir;
   fs::path log_path() const { return dir.path() / "blocks.log"; }
   fs::path index_path() const { return dir.path() / "blocks.index"; }
   // Counts everything in the directory, so a result of 2 means the log and its index and no
   // leftover work file.
   size_t files_in_dir() const {
      return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
   }
};

TEST_F(index_fixture, builds_the_index_of_entries_of_any_size) {
   // Blocks of very different sizes, so that slots are not a fixed stride apart.
   // One chain, as a log's blocks are: its end is proved with the blocks before it.
   korvo::chain::test_support::block_generator::options o;
   o.sign = false;
   korvo::chain::test_support::block_generator gen(o);
   auto blocks = gen.next(4);
   gen.set_payload_bytes(3000);
   auto big = gen.next(3);
   blocks.insert(blocks.end(), big.begin(), big.end());
   // Going back to small blocks after the large ones gives strides that shrink as well as grow.
   // All twelve blocks come from the one generator, which keeps them a single chain.
   gen.set_payload_bytes(0);
   auto more = gen.next(5);
   blocks.insert(blocks.end(), more.begin(), more.end());
   handmade_log h(3, 1, genesis_state{}, blocks);
   write_file(log_path(), h.log);
   // The stale index has 5 slots while the log holds 12 blocks, so the result must be 96 bytes and
   // keep nothing of the old content.
   write_file(index_path(), std::vector<unsigned char>(40, 0xEE));  // a stale index to be replaced
   block_log::construct_index(log_path(), index_path());
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));
   EXPECT_EQ(files_in_dir(), 2u);  // no work file left behind

   // One block: 8 bytes holding the first entry position.
   handmade_log one(3, 100, test_chain_id(), make_blocks(100, 1));
   write_file(log_path(), one.log);
   block_log::construct_index(log_path(), index_path());
   std::vector<unsigned char> want;
   put_le64(want, 48);
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), want));

   // Version 1 and 2 logs.
   for (uint32_t v : {1u, 2u}) {
      SCOPED_TRACE(v);
      handmade_log old(v, 1, genesis_state{}, make_blocks(1, 6));
      write_file(log_path(), old.log);
      block_log::construct_index(log_path(), index_path());
      EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), old.index));
   }
}

// A log cut back to its preamble keeps no block: the index of the blocks it held would make its
// open refuse the pair, so what stood there is emptied, and an empty one is made where none stood.
TEST_F(index_fixture, empty_log_gets_an_empty_index) {
   write_file(log_path(), preamble_bytes(3, 100, test_chain_id()));
   block_log::construct_index(log_path(), index_path());
   ASSERT_TRUE(fs::exists(index_path()));
   EXPECT_EQ(fs::file_size(index_path()), 0u);
   // Eight bytes make one whole slot, so this index is well formed by its size and is wrong only
   // because the log has no block for it.
   const std::vector<unsigned char> existing = {1, 2, 3, 4, 5, 6, 7, 8};
   write_file(index_path(), existing);
   block_log::construct_index(log_path(), index_path());
   EXPECT_EQ(fs::file_size(index_path()), 0u);
   EXPECT_EQ(files_in_dir(), 2u);  // no work file left behind
}

TEST_F(index_fixture, pruned_log_fills_only_retained_slots) {
   // Blocks 11 to 20 with a count of 3: blocks 18, 19 and 20 are retained. The index still has a
   // slot for each of the ten blocks, 80 bytes, with zeros in slots 0 to 6 and positions in slots
   // 7 to 9.
   handmade_log h(0x80000003u, 11, test_chain_id(), make_blocks(11, 10));
   put_le32(h.log, 3);
   write_file(log_path(), h.log);
   block_log::construct_index(log_path(), index_path());
   const auto idx = read_file(index_path());
   ASSERT_EQ(idx.size(), 80u);
   for (size_t i = 0; i < 7; ++i) EXPECT_EQ(get_le64(idx, i * 8), 0u) << i;
   for (size_t i = 7; i < 10; ++i) EXPECT_EQ(get_le64(idx, i * 8), h.positions[i]) << i;
}

TEST_F(index_fixture, damaged_logs_fail_and_leave_the_index_untouched) {
   // Entry k holds block 2 + k, for k from 0 to 7, which is how the block numbers in the expected
   // messages follow from the indexes used below. Each case damages its own copy, so `good` stays
   // the same for the next.
   const handmade_log good(3, 2, test_chain_id(), make_blocks(2, 8));
   struct damage {
      std::string name;
      std::function<std::vector<unsigned char>(const handmade_log&)> make;
      std::string message_part;
   };
   // The position field of entry k sits just before entry k + 1 starts.
   auto field_of = [](const handmade_log& h, size_t k) {
      // An entry ends with an 8-byte field that gives its own start. For the last entry there is
      // no next start to count back from, so the end of the file is used.
      return k + 1 < h.positions.size() ? h.positions[k + 1] - 8 : h.log.size() - 8;
   };
   const std::vector<damage> cases = {
       {"middle position past the end",
        [&](const handmade_log& h) {
           auto l = h.log;
           set_le64(l, field_of(h, 3), l.size() + 100);
           return l;
        },
        "contains a block position value"},
       {"middle position pointing forward",
        [&](const handmade_log& h) {
           auto l = h.log;
           // Entry 3 claims to start where entry 5 does. A walk from the end towards the front
           // must see positions fall at every step, or it could go round without end.
           set_le64(l, field_of(h, 3), h.positions[5]);
           return l;
        },
        "contains a block position value"},
       {"middle position pointing at another block",
        [&](const handmade_log& h) {
           auto l = h.log;
           // Entry 4, block 6, points at the start of entry 2, block 4. That is a real entry start
           // and lies backwards, so the position alone looks plausible and the block number found
           // there has to give it away.
           set_le64(l, field_of(h, 4), h.positions[2]);
           return l;
        },
        "holds block 4 where block 6 belongs"},
       {"position inside the preamble",
        [&](const handmade_log& h) {
           auto l = h.log;
           // The first entry starts at 48, so 10 lies inside the file but within the preamble,
           // where no entry can start.
           set_le64(l, field_of(h, 2), 10);
           return l;
        },
        "contains a block position value: 10"},
       {"last position names the first entry's start",
        [&](const handmade_log& h) {
           // Inside the file, where an entry starts, but no entry that ends there.
           auto l = h.log;
           set_le64(l, l.size() - 8, h.positions[0]);
           return l;
        },
        "holds a whole block, but the 8 bytes that end it do not give its start"},
       {"last position names an earlier entry's start in a cut log",
        [&](const handmade_log& h) {
           // The log is cut 60 bytes into the last entry, block 9, and the 8 bytes that now end
           // the file are overwritten with the start of block 5. The number field at offsets 14 to
           // 17 of the cut entry survives, yet block 8 must be reported as the last whole one.
           std::vector<unsigned char> l(h.log.begin(), h.log.begin() + static_cast<long>(h.positions.back()) + 60);
           set_le64(l, l.size() - 8, h.positions[3]);
           return l;
        },
        "the last whole block is block 8"},
       {"last position is npos",
        [&](const handmade_log& h) {
           auto l = h.log;
           set_le64(l, l.size() - 8, ~uint64_t(0));
           return l;
        },
        ""},
       {"junk between preamble and first entry",
        [&](const handmade_log& h) {
           // Every recorded position moved up by 30 bytes: the walk ends above the first entry.
           std::vector<unsigned char> l(h.log.begin(), h.log.begin() + 48);
           l.insert(l.end(), 30, 0x55);
           for (size_t k = 0; k < h.positions.size(); ++k) {
              const size_t end = k + 1 < h.positions.size() ? h.positions[k + 1] : h.log.size();
              // Each entry is copied without its old position field, and a new one 30 higher is
              // added. The chain of positions is then consistent in itself, so the fault shows
              // when the walk arrives at 48 + 30 = 78 and not at the preamble's end.
              l.insert(l.end(), h.log.begin() + static_cast<long>(h.positions[k]), h.log.begin() + static_cast<long>(end) - 8);
              put_le64(l, h.positions[k] + 30);
           }
           return l;
        },
        "block 2 starts at 78 but the first entry of the log starts at 48"},
       {"last entry names a block before the first",
        [&](const handmade_log& h) {
           auto l = h.log;
           // first_block_num 20 while the entries hold blocks 2..9
           l[4] = 20;
           return l;
        },
        "cannot follow first block 20"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      write_file(log_path(), tc.make(good));
      // A recognisable old index is put back for each case, since a failed construction must leave
      // it byte for byte as it was.
      const std::vector<unsigned char> existing = {9, 9, 9, 9, 9, 9, 9, 9};
      write_file(index_path(), existing);
      try {
         block_log::construct_index(log_path(), index_path());
         ADD_FAILURE() << "accepted";
      } catch (const block_log_exception& e) {
         EXPECT_NE(e.top_message().find(tc.message_part), std::string::npos) << e.top_message();
      }
      EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), existing));
      EXPECT_EQ(files_in_dir(), 2u);
   }
}

TEST_F(index_fixture, pruned_trailer_out_of_range_is_refused) {
   // The log holds ten entries, so a count must be from 1 to 10. The values tried are just below
   // that range, just above it, and the largest a 32-bit count can hold.
   for (uint32_t trailer : {0u, 11u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(trailer);
      handmade_log h(0x80000003u, 11, test_chain_id(), make_blocks(11, 10));
      put_le32(h.log, trailer);
      write_file(log_path(), h.log);
      fs::remove(index_path());
      EXPECT_THROW(block_log::construct_index(log_path(), index_path()), block_log_exception);
      EXPECT_FALSE(fs::exists(index_path()));
   }
}

TEST_F(index_fixture, index_target_that_is_not_a_regular_file_is_refused) {
   handmade_log h(3, 1, genesis_state{}, make_blocks(1, 3));
   write_file(log_path(), h.log);
   // A directory stands where the index should go. Construction must fail and leave it there, not
   // replace it.
   fs::create_directory(index_path());
   EXPECT_THROW(block_log::construct_index(log_path(), index_path()), std::ios_base::failure);
   EXPECT_TRUE(fs::is_directory(index_path()));
}

// ---------------------------------------------------------------- bundle

TEST_F(index_fixture, bundle_opens_checks_and_refuses) {
   handmade_log h(3, 1, genesis_state{}, make_blocks(1, 10));
   write_file(log_path(), h.log);

   // No index at all: fails on the index, whatever validate says.
   for (bool validate : {false, true}) {
      try {
         block_log_bundle b(dir.path(), validate);
         ADD_FAILURE() << "opened without an index";
      } catch (const std::ios_base::failure& e) {
         EXPECT_NE(std::string(e.what()).find("cfile unable to open: "), std::string::npos);
      }
   }

   // 9 slots for 10 blocks.
   write_file(index_path(), std::vector<unsigned char>(h.index.begin(), h.index.end() - 8));
   EXPECT_EQ(message_of<block_log_exception>([&] { block_log_bundle b(dir.path(), true); }),
             log_path().string() + " says it has 10 blocks which disagrees with 9 indicated by " + index_path().string());
   {
      // Without validation the mismatched pair opens, and the caller can still ask for the check
      // later through `validate_index`.
      block_log_bundle b(dir.path(), false);
      EXPECT_EQ(b.index.entry_count(), 9u);
      EXPECT_THROW(b.validate_index(), block_log_exception);
   }
   write_file(index_path(), h.index);
   { block_log_bundle b(dir.path(), true); }

   // 8n + 4 bytes: refused on the size before counts are compared.
   auto odd = h.index;
   // 80 + 4 = 84 bytes: ten whole slots, matching the ten blocks, and half of another.
   odd.insert(odd.end(), 4, 0);
   write_file(index_path(), odd);
   EXPECT_NE(message_of<block_log_exception>([&] { block_log_bundle b(dir.path(), true); })
                 .find("is not a multiple of sizeof(uint64_t)"),
             std::string::npos);

   // Preamble only, empty index: validates.
   write_file(log_path(), preamble_bytes(3, 100, test_chain_id()));
   write_file(index_path(), {});
   { block_log_bundle b(dir.path(), true); }

   // Pruned: refused whatever validate says.
   auto pruned = h.log;
   // Byte 3 is the high byte of the little-endian version word, so 0x80 makes version 3 into
   // 0x80000003. The count of 10 says that every block is retained and the index matches, which
   // leaves the pruned flag itself as the reason for the refusal.
   pruned[3] = 0x80;
   put_le32(pruned, 10);
   write_file(log_path(), pruned);
   write_file(index_path(), h.index);
   for (bool validate : {false, true})
      EXPECT_EQ(message_of<block_log_unsupported_version>([&] { block_log_bundle b(dir.path(), validate); }),
                "Block log is currently in pruned format, it must be vacuumed before doing this operation");
}

}  // namespace
