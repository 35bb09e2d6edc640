/*
 * Checks the byte format and the variant form of block_header against bytes laid out by hand, so
 * packer and reader are each compared with a fixed layout and not just with each other. The
 * helpers come in pairs, a byte vector and the header it describes; the tests feed one side to
 * pack or read_as and compare the result with the other. read_as reads over a chosen stream kind
 * and returns an outcome holding the error, the bytes consumed and, for two kinds, the bytes
 * mirrored. A layout change must be made in both halves of a pair, and the offsets 12, 110 and 114
 * used in the tests depend on it too.
 */
#include <korvo/chain/block_header.hpp>

#include "support/stream_kinds.hpp"

#include <jx/crypto/sha256.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvo::chain::block_header;
using korvo::chain::block_timestamp_type;
using korvo::chain::name;
using namespace stream_test;

namespace {

/// The default header, byte by byte: timestamp 0, producer 0, confirmed 1, three zero
/// digests, schedule version 0, no schedule, no extensions.
std::vector<char> default_header_bytes() {
   // The fixed fields take 4 + 8 + 2 + 3 * 32 + 4 = 114 bytes; the schedule's presence byte and
   // the extension count bring the total to 116. Tests that need their own tail cut this vector at
   // 114.
   std::vector<char> b(116, 0);
   // Offset 12 follows the 4-byte timestamp and the 8-byte producer. confirmed is little-endian,
   // so its low byte comes first.
   b[12] = 0x01;
   return b;
}

// One prefix byte and 32 more make the 33 key bytes. Both the packed schedule and the producer_key
// in schedule_header() are built from this vector, so the two can't drift apart.
const std::vector<char> k1_key_data = cat({bytes({0x02}), repeat(32, 0x11)});

/// 114 fixed bytes of a non-default header, without presence byte and extensions.
std::vector<char> fixed_part() {
   // Integers are little-endian, which puts the set byte of 2^60 last, while the block number at
   // the front of previous is big-endian and has its 7 in the fourth byte.
   return cat({bytes({0x0a, 0, 0, 0}),                            // timestamp slot 10
               bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}),  // producer value 2^60
               bytes({0x03, 0x00}),                                // confirmed 3
               cat({bytes({0x00, 0x00, 0x00, 0x07}), repeat(28, 0xaa)}),  // previous: block 7
               repeat(32, 0xbb), repeat(32, 0xcc),                 // the two roots
               bytes({0x02, 0x00, 0x00, 0x00})});                  // schedule version 2
}

// Gives the header that packs to fixed_part() followed by two zero bytes, one for the absent
// schedule and one for the empty extension list.
block_header fixed_part_header() {
   block_header h;
   h.timestamp = block_timestamp_type(10);
   h.producer = name(uint64_t(1) << 60);
   h.confirmed = 3;
   const auto prev = cat({bytes({0x00, 0x00, 0x00, 0x07}), repeat(28, 0xaa)});
   // This constructor takes the 32 bytes as the digest itself; sha256::hash would hash them
   // instead.
   h.previous = jx::sha256(prev.data(), prev.size());
   const auto t = repeat(32, 0xbb), a = repeat(32, 0xcc);
   h.transaction_mroot = jx::sha256(t.data(), t.size());
   h.action_mroot = jx::sha256(a.data(), a.size());
   h.schedule_version = 2;
   return h;
}

/// Version 1, one producer with a K1 key, no extensions: 163 bytes.
std::vector<char> schedule_header_bytes() {
   const auto def = default_header_bytes();
   // Cutting at 114 drops the default's presence byte and extension count, which are written anew.
   // The rest adds 1 + 4 + 1 + 8 + 34 + 1 = 49 bytes, giving 163.
   return cat({std::vector<char>(def.begin(), def.begin() + 114),
               bytes({0x01}),                          // presence
               bytes({0x01, 0, 0, 0}),                 // version 1
               bytes({0x01}),                          // one producer
               bytes({1, 2, 3, 4, 5, 6, 7, 8}),        // its name's value
               bytes({0x00}), k1_key_data,             // K1 kind index and 33 key bytes
               bytes({0x00})});                        // no extensions
}

block_header schedule_header() {
   block_header h;
   korvo::chain::legacy::producer_schedule_type s;
   s.version = 1;
   korvo::chain::legacy::producer_key pk;
   // Little-endian packing turns this value into the bytes 1 to 8 in rising order, so a swapped or
   // shifted byte shows up.
   pk.producer_name = name(0x0807060504030201ull);
   // The key is made by unpacking the same 34 bytes that the packed form holds: kind index 0, then
   // the key data.
   pk.block_signing_key = jx::raw::unpack<jx::crypto::public_key>(cat({bytes({0}), k1_key_data}));
   s.producers.push_back(pk);
   h.new_producers = s;
   return h;
}

/// The fixed part, no schedule, three extensions with ids 5, 5 and 2 (repeated and
/// descending ids are the extraction's business, not the reader's).
std::vector<char> extensions_header_bytes() {
   // An extension is a 2-byte little-endian id, a length and the data: 05 00 02 de ad is id 5 with
   // two bytes. The second entry has length 0 and so ends after three bytes.
   return cat({fixed_part(), bytes({0x00}), bytes({0x03}), bytes({0x05, 0x00, 0x02, 0xde, 0xad}),
               bytes({0x05, 0x00, 0x00}), bytes({0x02, 0x00, 0x01, 0x7f})});
}

block_header extensions_header() {
   block_header h = fixed_part_header();
   // The list keeps the packed order and both entries with id 5; sorting or merging them would
   // break the comparison with extensions_header_bytes().
   h.header_extensions = {{5, bytes({0xde, 0xad})}, {5, {}}, {2, bytes({0x7f})}};
   return h;
}

}  // namespace

// Pins the default of confirmed at 1: a header that started from 0 would pack to other bytes and
// so get another digest.
TEST(block_header, default_value_packs_to_the_hand_built_116_bytes) {
   const block_header h;
   EXPECT_EQ(h.confirmed, 1);
   const auto packed = jx::raw::pack(h);
   ASSERT_EQ(packed.size(), 116u);
   EXPECT_EQ(packed, default_header_bytes());
   EXPECT_EQ(packed[12], 0x01);
   EXPECT_EQ(packed[13], 0x00);
}

TEST(block_header, fixtures_pack_to_their_hand_built_bytes) {
   struct row {
      const char* what;
      block_header h;
      std::vector<char> packed;
   };
   const std::vector<row> rows = {
       {"default", block_header(), default_header_bytes()},
       {"schedule with one K1 producer", schedule_header(), schedule_header_bytes()},
       {"fixed fields and extensions", extensions_header(), extensions_header_bytes()},
   };
   // Checks the fixture itself, so that a slip in the hand-built bytes is told apart from a
   // packing error.
   EXPECT_EQ(schedule_header_bytes().size(), 163u);
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(jx::raw::pack(r.h), r.packed);
      EXPECT_EQ(jx::raw::pack_size(r.h), r.packed.size());
   }
}

TEST(block_header, reads_from_every_stream_kind) {
   struct row {
      const char* what;
      std::vector<char> in;
      block_header expected;
   };
   const std::vector<row> rows = {
       {"default", default_header_bytes(), block_header()},
       {"schedule", schedule_header_bytes(), schedule_header()},
       {"extensions", extensions_header_bytes(), extensions_header()},
   };
   for (kind k : all_kinds()) {
      for (const auto& r : rows) {
         SCOPED_TRACE(std::string(kind_name(k)) + ": " + r.what);
         // Start from a header that differs in every field, so each field must be overwritten.
         block_header h = extensions_header();
         // extensions_header() has no schedule, so one is added; the rows without a schedule then
         // show that presence byte 0 clears it.
         h.new_producers = schedule_header().new_producers;
         auto in = r.in;
         in.push_back(0x55);  // a byte that belongs to whoever reads next
         const outcome o = read_as(k, in, h);
         // A failed read returns from the test here, so the remaining rows and stream kinds don't
         // run.
         ASSERT_TRUE(o.ok()) << o.std_error << (o.error ? o.error->to_detail_string() : "");
         EXPECT_EQ(h, r.expected);
         // With the extra byte in the input, a reader that took one byte too many would report a
         // larger count.
         EXPECT_EQ(o.consumed, r.in.size());
         // These two kinds also keep a copy of what was read; it must hold the header's bytes and
         // leave out the trailing 0x55.
         if (k == kind::mirror_cfile_stream || k == kind::mirror_cfile_datastream) {
            EXPECT_EQ(o.mirrored, r.in);
         }
      }
   }
}

TEST(block_header, extreme_field_values_are_read_as_they_are) {
   auto in = default_header_bytes();
   in[12] = char(0xff);
   in[13] = char(0xff);  // confirmed 65535
   // schedule_version starts at 4 + 8 + 2 + 96 = 110 and fills four bytes.
   for (int i = 110; i < 114; ++i) in[i] = char(0xff);
   block_header h;
   ASSERT_TRUE(read_as(kind::memory, in, h).ok());
   EXPECT_EQ(h.confirmed, 65535);
   EXPECT_EQ(h.schedule_version, 4294967295u);

   in[110] = in[111] = in[112] = 0;
   // With the lower three bytes zero, 0x80 in the highest byte gives 0x80000000, so this also pins
   // the value of the named constant.
   in[113] = char(0x80);
   ASSERT_TRUE(read_as(kind::memory, in, h).ok());
   EXPECT_EQ(h.schedule_version, block_header::proper_tolvane_schedule_version);
}

// Tries each input length from 0 to 115 bytes; the ranges join without gaps up to one byte short
// of the full 116.
TEST(block_header, short_memory_input_names_the_field_it_ends_in) {
   struct range {
      size_t from, to;  // bytes held by the stream, inclusive
      const char* field;
      // Context added by the field's own reader, innermost first; the entries for the field and
      // for block_header are appended in the loop.
      std::vector<std::string> reader_messages;
   };
   // The numbers are lengths and run from a field's offset to one short of its end: confirmed
   // takes offsets 12 and 13, so 12 bytes (none of it) and 13 bytes (half of it) both fail there.
   const std::vector<range> ranges = {
       {0, 3, "timestamp", {"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|slot",
                            "error unpacking ${type}|korvo::chain::block_timestamp_type"}},
       {4, 11, "producer", {"error unpacking ${type}|uint64_t", "Error unpacking field ${field}|value",
                            "error unpacking ${type}|korvo::chain::name"}},
       {12, 13, "confirmed", {"error unpacking ${type}|uint16_t"}},
       {14, 45, "previous", {"error unpacking ${type}|jx::sha256"}},
       {46, 77, "transaction_mroot", {"error unpacking ${type}|jx::sha256"}},
       {78, 109, "action_mroot", {"error unpacking ${type}|jx::sha256"}},
       {110, 113, "schedule_version", {"error unpacking ${type}|uint32_t"}},
       {114, 114, "new_producers",
        {"error unpacking ${type}|uint8_t", "optional<${type}>|korvo::chain::legacy::producer_schedule_type"}},
       {115, 115, "header_extensions", {}},
   };
   const auto full = default_header_bytes();
   for (const auto& r : ranges) {
      for (size_t n = r.from; n <= r.to; ++n) {
         SCOPED_TRACE(n);
         block_header h;
         const outcome o = read_as(kind::memory, std::vector<char>(full.begin(), full.begin() + n), h);
         ASSERT_TRUE(o.error);
         EXPECT_EQ(o.error->code(), jx::out_of_range_exception::code_value);
         auto expected = r.reader_messages;
         // Guards add their context as the error passes outwards, so the field comes before the
         // type that holds it.
         expected.push_back(std::string("Error unpacking field ${field}|") + r.field);
         expected.push_back("error unpacking ${type}|korvo::chain::block_header");
         EXPECT_EQ(context_of(*o.error), expected);
         // Counts are read byte by byte ("get"); everything else in one block read.
         const std::string method = r.reader_messages.empty() ? "get" : "read";
         // rfind with start position 0 matches at the very beginning or not at all, so this is a
         // prefix test that leaves the lengths in the message open.
         EXPECT_EQ(o.error->get_log().at(0).get_message().rfind(method + " datastream of length", 0), 0u)
             << o.error->get_log().at(0).get_message();
      }
   }
}

TEST(block_header, twenty_bytes_keep_the_fields_read_and_stop_before_previous) {
   auto in = fixed_part();
   in.resize(20);
   block_header h;
   const outcome o = read_as(kind::memory, in, h);
   ASSERT_TRUE(o.error);
   // The first three fields use up 14 bytes, leaving 6 of the 32 that previous needs: 32 - 6 = 26.
   EXPECT_EQ(o.error->get_log().at(0).get_message(), "read datastream of length 20 over by 26");
   EXPECT_EQ(context_of(*o.error),
             (std::vector<std::string>{"error unpacking ${type}|jx::sha256", "Error unpacking field ${field}|previous",
                                       "error unpacking ${type}|korvo::chain::block_header"}));
   // The failed block read doesn't move the position on, so the six spare bytes stay unread.
   EXPECT_EQ(o.consumed, 14u);
   EXPECT_EQ(h.timestamp.slot, 10u);
   EXPECT_EQ(h.producer, name(uint64_t(1) << 60));
   EXPECT_EQ(h.confirmed, 3);
   // None of the six bytes reach this field, while the fields before it keep their new values: a
   // failed read doesn't restore the header.
   EXPECT_EQ(h.previous, jx::sha256());
}

TEST(block_header, short_input_on_the_other_stream_kinds) {
   const auto full = default_header_bytes();
   const std::vector<char> in(full.begin(), full.begin() + 13);  // ends inside `confirmed`
   for (kind k : all_kinds()) {
      // The two tests above cover the memory stream with its exact messages.
      if (k == kind::memory) continue;
      SCOPED_TRACE(kind_name(k));
      block_header h;
      const outcome o = read_as(k, in, h);
      ASSERT_TRUE(o.error) << o.std_error;
      // Just the two outermost entries are compared, because the inner ones depend on the stream
      // kind.
      EXPECT_EQ(last_context(*o.error, 2),
                (std::vector<std::string>{"Error unpacking field ${field}|confirmed",
                                          "error unpacking ${type}|korvo::chain::block_header"}));
      if (is_file(k)) {
         // Files fail with a standard exception, which the innermost guard wraps; that guard's
         // text is therefore part of the first log entry's format.
         EXPECT_EQ(o.error->code(), jx::std_exception_wrapper::code_value);
         EXPECT_EQ(o.error->get_log().at(0).get_format(), "${what}: error unpacking ${type}");
         EXPECT_NE(o.error->to_detail_string().find("unable to read 2 bytes; only read 1"), std::string::npos)
             << o.error->to_detail_string();
      } else {
         // A short std::istream is an error of its own, never stale bytes.
         EXPECT_EQ(o.error->code(), jx::out_of_range_exception::code_value);
      }
   }

   // Ends before the extension count. The list reader has no guard of its own, so over the
   // files the field guard is the one that wraps the I/O failure.
   const std::vector<char> no_count(full.begin(), full.begin() + 115);
   // The 115 bytes end with presence byte 0, so the schedule is read as absent and the count is
   // the first thing missing.
   for (kind k : all_kinds()) {
      if (!is_file(k)) continue;
      SCOPED_TRACE(kind_name(k));
      block_header h;
      const outcome o = read_as(k, no_count, h);
      ASSERT_TRUE(o.error) << o.std_error;
      EXPECT_EQ(o.error->code(), jx::std_exception_wrapper::code_value);
      EXPECT_EQ(o.error->get_log().at(0).get_format(), "${what}: Error unpacking field ${field}");
      // The field guard's text went into log entry 0, which leaves the type guard alone in the
      // context.
      EXPECT_EQ(context_of(*o.error), (std::vector<std::string>{"error unpacking ${type}|korvo::chain::block_header"}));
      // The block-log stream takes single bytes with fgetc; the others as one-byte block reads.
      const std::string expected =
          k == kind::cfile_stream ? "unable to read 1 byte" : "unable to read 1 bytes; only read 0, eof: true";
      EXPECT_NE(o.error->to_detail_string().find(expected), std::string::npos) << o.error->to_detail_string();
   }
}

TEST(block_header, bad_presence_byte_and_counts) {
   struct row {
      const char* what;
      std::vector<char> tail;  // after the 114 fixed bytes
      const char* first_format;
      std::vector<std::string> context;
   };
   const std::string opt = "optional<${type}>|korvo::chain::legacy::producer_schedule_type";
   const std::string field_np = "Error unpacking field ${field}|new_producers";
   const std::string field_he = "Error unpacking field ${field}|header_extensions";
   const std::string type = "error unpacking ${type}|korvo::chain::block_header";
   // Counts use 7 bits per byte, lowest group first: 81 80 40 is 1 + 64 * 16,384 = 1,048,577, and
   // 81 80 80 0a is 1 + 10 * 2,097,152 = 20,971,521, both one above the limit. Presence byte 0x81
   // has its lowest bit set, so a test of that bit alone would let it pass.
   const std::vector<row> rows = {
       {"presence byte 2", bytes({0x02, 0x00}), "(b & ~1) == 0: ", {opt, field_np, type}},
       {"presence byte 0x81", bytes({0x81, 0x00}), "(b & ~1) == 0: ", {opt, field_np, type}},
       {"1,048,577 producers",
        bytes({0x01, 0, 0, 0, 0, 0x81, 0x80, 0x40}),
        "size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
        {"Error unpacking field ${field}|producers",
         "error unpacking ${type}|korvo::chain::legacy::producer_schedule_type", opt, field_np, type}},
       {"1,048,577 extensions", bytes({0x00, 0x81, 0x80, 0x40}), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
        {field_he, type}},
       {"extension data of 20,971,521 bytes", bytes({0x00, 0x01, 0x01, 0x00, 0x81, 0x80, 0x80, 0x0a}),
        "size.value <= MAX_SIZE_OF_BYTE_ARRAYS: ", {field_he, type}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      const auto full = default_header_bytes();
      const auto in = cat({std::vector<char>(full.begin(), full.begin() + 114), r.tail});
      block_header h;
      const outcome o = read_as(kind::memory, in, h);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code(), jx::assert_exception::code_value);
      EXPECT_EQ(o.error->get_log().at(0).get_format(), r.first_format);
      // The context is deeper for producers, whose count sits inside the schedule inside the
      // optional; the extension counts are read directly under the header field.
      EXPECT_EQ(context_of(*o.error), r.context);
   }
}

TEST(block_header, lying_counts_never_allocate_past_the_input) {
   // Counts at the limits with almost no bytes behind them: each stream kind fails with its
   // end-of-input error instead of reserving room for the declared count.
   const auto full = default_header_bytes();
   // These counts are exactly at the limit and so pass the check that the test above triggers: 80
   // 80 40 is 64 * 16,384 = 1,048,576.
   const std::vector<std::vector<char>> tails = {
       bytes({0x00, 0x80, 0x80, 0x40}),                              // 1,048,576 extensions
       bytes({0x00, 0x01, 0x01, 0x00, 0x80, 0x80, 0x80, 0x0a, 1}),   // 20,971,520 data bytes
       bytes({0x01, 0, 0, 0, 0, 0x80, 0x80, 0x40}),                 // 1,048,576 producers
   };
   for (kind k : all_kinds()) {
      for (const auto& tail : tails) {
         SCOPED_TRACE(kind_name(k));
         block_header h;
         const outcome o = read_as(k, cat({std::vector<char>(full.begin(), full.begin() + 114), tail}), h);
         ASSERT_TRUE(o.error) << o.std_error;
         // An assertion would mean the count was refused for its size; here the missing bytes have
         // to cause the failure.
         EXPECT_NE(o.error->code(), jx::assert_exception::code_value);
         // Reserving 1,048,576 entries would break this bound, while a reader may still set aside
         // a modest number before the data arrives.
         EXPECT_LE(h.header_extensions.capacity(), 1024u);
      }
   }
}

TEST(block_header, a_read_replaces_schedule_and_extensions) {
   block_header h = extensions_header();
   h.new_producers = schedule_header().new_producers;
   // Confirms that there is something to clear; otherwise the check for an empty list would prove
   // nothing.
   ASSERT_EQ(h.header_extensions.size(), 3u);
   ASSERT_TRUE(read_as(kind::memory, default_header_bytes(), h).ok());
   EXPECT_FALSE(h.new_producers.has_value());
   EXPECT_TRUE(h.header_extensions.empty());

   // Presence byte 1 gives a fresh schedule: nothing of the one held before survives.
   h = schedule_header();
   // Two producers and version 9 differ from the packed single producer and version 1, so
   // appending to the held schedule or keeping its version would show.
   h.new_producers->producers.push_back(h.new_producers->producers.front());
   h.new_producers->version = 9;
   ASSERT_TRUE(read_as(kind::memory, schedule_header_bytes(), h).ok());
   EXPECT_EQ(h, schedule_header());

   // Two entries read into a list of five leave exactly the two.
   h.header_extensions.assign(5, {9, bytes({1, 2, 3})});
   // After presence byte 00 and count 02 come 01 00 00, id 1 without data, and 00 00 01 33, id 0
   // with one byte.
   auto two = cat({fixed_part(), bytes({0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x33})});
   ASSERT_TRUE(read_as(kind::cfile_stream, two, h).ok());
   EXPECT_EQ(h.header_extensions, (korvo::chain::extensions_type{{1, {}}, {0, bytes({0x33})}}));
}

TEST(block_header, extension_list_sizes) {
   using korvo::chain::extensions_type;
   struct row {
      const char* what;
      extensions_type list;
      size_t size;
   };
   // An entry takes 2 bytes for the id, then the length and the data, and the list adds a count
   // byte: 1 + 2 + 1 + 3 = 7. Lengths up to 127 fit in one byte, so 127 data bytes make 130 and
   // 128 make 2 + 2 + 128 = 132.
   const std::vector<row> rows = {
       {"empty", {}, 1},
       {"one entry of 3 bytes", {{1, bytes({7, 8, 9})}}, 7},
       {"128 data bytes need a 2-byte length", {{4, repeat(128, 1)}}, 1 + 132},
       {"two entries", {{1, {}}, {2, repeat(127, 0)}}, 1 + 3 + 130},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      // This stream counts the bytes written to it without storing them, and must agree with the
      // real output.
      jx::datastream<size_t> counter;
      jx::raw::pack(counter, r.list);
      EXPECT_EQ(counter.tellp(), r.size);
      EXPECT_EQ(jx::raw::pack(r.list).size(), r.size);
   }
   EXPECT_EQ(jx::raw::pack(extensions_type{{1, bytes({7, 8, 9})}}), bytes({0x01, 0x01, 0x00, 0x03, 7, 8, 9}));
}

TEST(block_header, digest_and_id) {
   const block_header def;
   const auto def_bytes = default_header_bytes();
   EXPECT_EQ(def.digest(), jx::sha256::hash(def_bytes.data(), def_bytes.size()));

   // previous names block 7, so this is block 8: the id is the digest with its first four
   // bytes replaced by 8, big-endian.
   const block_header h = fixed_part_header();
   const auto packed = cat({fixed_part(), bytes({0, 0})});
   const jx::sha256 digest = jx::sha256::hash(packed.data(), packed.size());
   EXPECT_EQ(h.digest(), digest);
   EXPECT_EQ(block_header::num_from_id(h.previous), 7u);
   EXPECT_EQ(h.block_num(), 8u);
   const auto id = h.calculate_id();
   EXPECT_EQ(std::vector<char>(id.data(), id.data() + 4), bytes({0, 0, 0, 8}));
   EXPECT_EQ(std::vector<char>(id.data() + 4, id.data() + 32), std::vector<char>(digest.data() + 4, digest.data() + 32));
   EXPECT_EQ(block_header::num_from_id(id), 8u);

   // Block numbers are big-endian in the id and wrap after 2^32 - 1.
   block_header wrap;
   // 0xffffffff + 1 doesn't fit in 32 bits and comes back as 0.
   const auto prev = cat({bytes({0xff, 0xff, 0xff, 0xff}), repeat(28, 0)});
   wrap.previous = jx::sha256(prev.data(), prev.size());
   EXPECT_EQ(wrap.block_num(), 0u);
   const auto prev2 = cat({bytes({0x01, 0x02, 0x03, 0x04}), repeat(28, 0)});
   // Four different bytes tell the byte orders apart: a little-endian reading would give
   // 0x04030201.
   EXPECT_EQ(block_header::num_from_id(jx::sha256(prev2.data(), prev2.size())), 0x01020304u);

   // Every field enters the digest.
   block_header other = def;
   other.confirmed = 0;
   EXPECT_NE(other.digest(), def.digest());
   other = def;
   // Even an entry with id 0 and no data changes the input: the count byte goes from 0 to 1 and
   // three zero bytes follow.
   other.header_extensions.push_back({0, {}});
   EXPECT_NE(other.digest(), def.digest());

   EXPECT_TRUE(extensions_header().contains_header_extension(2));
   EXPECT_TRUE(extensions_header().contains_header_extension(5));
   EXPECT_FALSE(extensions_header().contains_header_extension(0));
}

TEST(block_header, dynamic_value_form) {
   jx::variant v;
   jx::to_variant(extensions_header(), v);
   ASSERT_TRUE(v.is_object());
   const auto& o = v.get_object();
   std::vector<std::string> keys;
   for (const auto& e : o) keys.push_back(e.key());
   // Field order; an absent schedule leaves its key out.
   EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "producer", "confirmed", "previous", "transaction_mroot",
                                             "action_mroot", "schedule_version", "header_extensions"}));
   // Slots are half a second long and start at 2000-01-01, so slot 10 is five seconds in.
   EXPECT_EQ(o["timestamp"].as_string(), "2000-01-01T00:00:05.000");
   EXPECT_EQ(o["confirmed"].as_uint64(), 3u);
   // Digests appear as hex, two digits per byte: 28 bytes of 0xaa give 56 times the letter a.
   EXPECT_EQ(o["previous"].as_string(), "00000007" + std::string(56, 'a'));
   const auto& ext = o["header_extensions"].get_array();
   ASSERT_EQ(ext.size(), 3u);
   EXPECT_EQ(ext[0].get_array().at(0).as_uint64(), 5u);
   EXPECT_EQ(ext[0].get_array().at(1).as_string(), "dead");

   jx::to_variant(schedule_header(), v);
   EXPECT_NE(v.get_object().find("new_producers"), v.get_object().end());

   // Back again; a missing key leaves its field as it was.
   block_header back;
   jx::to_variant(extensions_header(), v);
   jx::from_variant(v, back);
   // The variant has no schedule key; the headers still match because back started without a
   // schedule.
   EXPECT_EQ(back, extensions_header());
   block_header partial;
   partial.confirmed = 9;
   jx::from_variant(jx::variant(jx::mutable_variant_object()("timestamp", "2000-01-01T00:00:01.000")), partial);
   EXPECT_EQ(partial.timestamp.slot, 2u);
   EXPECT_EQ(partial.confirmed, 9);
}
