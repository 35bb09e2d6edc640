#include <korvo/chain/block_timestamp.hpp>

#include "support/stream_kinds.hpp"

#include <jx/container/std.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using korvo::chain::block_timestamp_type;
using namespace stream_test;

namespace {

std::string text_of(const block_timestamp_type& t) {
   jx::variant v;
   jx::to_variant(std::vector<block_timestamp_type>{t}, v);
   return v.get_array().at(0).as_string();
}

block_timestamp_type from_text(const std::string& s) {
   std::vector<block_timestamp_type> out;
   jx::from_variant(jx::variant(jx::variants{jx::variant(s)}), out);
   return out.at(0);
}

}  // namespace

TEST(block_timestamp, slots_and_their_texts) {
   struct row {
      uint32_t slot;
      const char* text;
      int64_t us_since_1970;
   };
   const row rows[] = {
       {0, "2000-01-01T00:00:00.000", 946684800000000},
       {1, "2000-01-01T00:00:00.500", 946684800500000},
       {2, "2000-01-01T00:00:01.000", 946684801000000},
       {2147483648u, "2034-01-09T13:37:04.000", 946684800000000 + 2147483648LL * 500000},
       {4294967295u, "2068-01-19T03:14:07.500", 946684800000000 + 4294967295LL * 500000},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.slot);
      const block_timestamp_type t(r.slot);
      EXPECT_EQ(t.to_time_point().time_since_epoch().count(), r.us_since_1970);
      EXPECT_EQ(text_of(t), r.text);
      EXPECT_EQ(from_text(r.text).slot, r.slot);  // the text of a slot's start gives the slot back
   }
}

TEST(block_timestamp, times_fall_to_the_start_of_their_slot_and_wrap_outside_the_range) {
   struct row {
      const char* text;
      uint32_t slot;
   };
   const row rows[] = {
       {"2000-01-01T00:00:00", 0},
       {"2000-01-01T00:00:00.499", 0},
       {"2000-01-01T00:00:00.5", 1},
       {"2000-01-01T00:00:00.999", 1},
       {"2000-01-01T00:00:01", 2},
       {"2000-01-03T00:00:00", 345600},  // two days of half seconds
       {"20000101T000001", 2},           // the compact form
       // Half a second before the epoch: the unsigned difference wraps, low 32 bits of
       // (2^64 - 500) / 500 are kept, and nothing fails.
       {"1999-12-31T23:59:59.500", 2542620638u},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.text);
      EXPECT_EQ(from_text(r.text).slot, r.slot);
   }
   // Past the last slot only the low 32 bits of the slot count survive.
   const jx::time_point past_last(jx::microseconds((946684800000LL + 4294967296LL * 500 + 1500) * 1000));
   EXPECT_EQ(block_timestamp_type(past_last).slot, 3u);
   // Microseconds below a millisecond are dropped toward zero before the slot is taken.
   EXPECT_EQ(block_timestamp_type(jx::time_point(jx::microseconds(946684800499999))).slot, 0u);
   EXPECT_EQ(block_timestamp_type(jx::time_point(jx::microseconds(946684800500000))).slot, 1u);
}

TEST(block_timestamp, packs_as_four_little_endian_bytes) {
   EXPECT_EQ(jx::raw::pack(block_timestamp_type(0x01020304)), bytes({0x04, 0x03, 0x02, 0x01}));
   EXPECT_EQ(jx::raw::pack_size(block_timestamp_type()), 4u);
}

TEST(block_timestamp, reads_from_every_stream_kind) {
   struct row {
      std::vector<char> in;
      uint32_t slot;
   };
   const std::vector<row> rows = {
       {bytes({0x01, 0, 0, 0}), 1},
       {bytes({0, 0, 0, 0x80}), 2147483648u},
       {bytes({0xff, 0xff, 0xff, 0xff}), 4294967295u},
       {bytes({0x02, 0, 0, 0, 0xee, 0xee}), 2},  // what follows is not read
   };
   for (kind k : all_kinds()) {
      for (const auto& r : rows) {
         SCOPED_TRACE(std::string(kind_name(k)) + " slot " + std::to_string(r.slot));
         block_timestamp_type t(77);
         const outcome o = read_as(k, r.in, t);
         ASSERT_TRUE(o.ok()) << o.std_error << (o.error ? o.error->to_detail_string() : "");
         EXPECT_EQ(t.slot, r.slot);
         EXPECT_EQ(o.consumed, 4u);
         if (!o.mirrored.empty() || k == kind::mirror_cfile_stream || k == kind::mirror_cfile_datastream) {
            EXPECT_EQ(o.mirrored, std::vector<char>(r.in.begin(), r.in.begin() + 4));
         }
      }
   }
}

TEST(block_timestamp, three_bytes_fail_on_every_stream_kind_with_the_field_and_type_named) {
   for (kind k : all_kinds()) {
      SCOPED_TRACE(kind_name(k));
      block_timestamp_type t(9);
      const outcome o = read_as(k, bytes({1, 2, 3}), t);
      ASSERT_TRUE(o.error) << "expected a jx::exception, got: " << o.std_error;
      if (is_file(k)) {
         // The file's I/O failure is wrapped by the innermost guard, the 4-byte reader.
         EXPECT_EQ(o.error->code(), jx::std_exception_wrapper::code_value);
         EXPECT_EQ(o.error->get_log().at(0).get_format(), "${what}: error unpacking ${type}");
         EXPECT_NE(o.error->to_detail_string().find("unable to read 4 bytes; only read 3"), std::string::npos);
         EXPECT_EQ(context_of(*o.error),
                   (std::vector<std::string>{"Error unpacking field ${field}|slot",
                                             "error unpacking ${type}|korvo::chain::block_timestamp_type"}));
      } else {
         EXPECT_EQ(o.error->code(), jx::out_of_range_exception::code_value);
         EXPECT_EQ(context_of(*o.error),
                   (std::vector<std::string>{"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|slot",
                                             "error unpacking ${type}|korvo::chain::block_timestamp_type"}));
      }
      if (k == kind::memory) {
         EXPECT_EQ(o.consumed, 0u);  // the memory stream does not move on a short read
         EXPECT_EQ(o.error->get_log().at(0).get_format(), "${method} datastream of length ${len} over by ${over}");
         EXPECT_EQ(o.error->get_log().at(0).get_message(), "read datastream of length 3 over by 1");
      }
   }
}

TEST(block_timestamp, optional_reader) {
   struct row {
      const char* what;
      std::vector<char> in;
      std::optional<block_timestamp_type> before;
      std::optional<uint32_t> after;  // expected slot, or empty
      std::vector<std::string> failure;  // context trail of the expected failure
   };
   const std::string opt = "optional<${type}>|korvo::chain::block_timestamp_type";
   const std::vector<row> rows = {
       {"absent empties a held value", bytes({0}), block_timestamp_type(5), std::nullopt, {}},
       {"present", bytes({1, 3, 0, 0, 0}), std::nullopt, 3u, {}},
       {"present replaces", bytes({1, 0, 0, 0, 0}), block_timestamp_type(5), 0u, {}},
       {"presence byte 2", bytes({2, 0, 0, 0, 0}), block_timestamp_type(5), std::nullopt, {opt}},
       {"no presence byte", bytes({}), std::nullopt, std::nullopt, {"error unpacking ${type}|uint8_t", opt}},
       {"short value",
        bytes({1, 0, 0}),
        std::nullopt,
        std::nullopt,
        {"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|slot",
         "error unpacking ${type}|korvo::chain::block_timestamp_type", opt}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      std::optional<block_timestamp_type> v = r.before;
      const outcome o = read_as(kind::memory, r.in, v);
      if (r.failure.empty()) {
         ASSERT_TRUE(o.ok());
         ASSERT_EQ(v.has_value(), r.after.has_value());
         if (v) {
            EXPECT_EQ(v->slot, *r.after);
         }
      } else {
         ASSERT_TRUE(o.error);
         EXPECT_EQ(context_of(*o.error), r.failure);
      }
   }
   std::optional<block_timestamp_type> v;
   const outcome o = read_as(kind::memory, bytes({2}), v);
   ASSERT_TRUE(o.error);
   EXPECT_EQ(o.error->code(), jx::assert_exception::code_value);
   EXPECT_EQ(o.error->get_log().at(0).get_format(), "(b & ~1) == 0: ");
}

TEST(block_timestamp, list_conversions) {
   // An empty list and an empty array map to each other.
   jx::variant v;
   jx::to_variant(std::vector<block_timestamp_type>{}, v);
   ASSERT_TRUE(v.is_array());
   EXPECT_TRUE(v.get_array().empty());

   std::vector<block_timestamp_type> list{block_timestamp_type(7), block_timestamp_type(8)};
   jx::from_variant(jx::variant(jx::variants{}), list);
   EXPECT_TRUE(list.empty());

   // Order is kept both ways; a vector that held elements keeps only the array's.
   jx::to_variant(std::vector<block_timestamp_type>{block_timestamp_type(1), block_timestamp_type(0)}, v);
   ASSERT_EQ(v.get_array().size(), 2u);
   EXPECT_EQ(v.get_array()[0].as_string(), "2000-01-01T00:00:00.500");
   EXPECT_EQ(v.get_array()[1].as_string(), "2000-01-01T00:00:00.000");
   list = {block_timestamp_type(40), block_timestamp_type(41), block_timestamp_type(42)};
   jx::from_variant(v, list);
   ASSERT_EQ(list.size(), 2u);
   EXPECT_EQ(list[0].slot, 1u);
   EXPECT_EQ(list[1].slot, 0u);
}

TEST(block_timestamp, list_conversion_failures) {
   // More than the element limit fails before anything is converted.
   const std::vector<block_timestamp_type> too_many(1024 * 1024 + 1);
   jx::variant v(std::string("untouched"));
   try {
      jx::to_variant(too_many, v);
      ADD_FAILURE() << "no exception";
   } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "too large");
   }
   EXPECT_EQ(v.as_string(), "untouched");

   std::vector<block_timestamp_type> list;
   EXPECT_THROW(jx::from_variant(jx::variant(std::string("2000-01-01T00:00:00")), list), jx::bad_cast_exception);

   // A text that does not parse fails with the time conversion's message; the elements
   // converted before it stay.
   const jx::variant mixed(jx::variants{jx::variant(std::string("2000-01-01T00:00:01")),
                                        jx::variant(std::string("not a time"))});
   try {
      jx::from_variant(mixed, list);
      ADD_FAILURE() << "no exception";
   } catch (const jx::exception& e) {
      EXPECT_NE(e.to_detail_string().find("unable to convert ISO-formatted string to jx::time_point"), std::string::npos)
          << e.to_detail_string();
   }
   ASSERT_EQ(list.size(), 1u);
   EXPECT_EQ(list[0].slot, 2u);
}
