/*
 * Checks how the schedule change extension and the optional legacy schedule decode from bytes
 * assembled by hand, so the expected layout does not depend on the packer. Small builders join a
 * key, a producer and a whole extension, and the tests then read these bytes complete, cut short
 * or with a bad count. The extension is read from memory, while the legacy schedule goes through
 * each stream kind the helper lists and must give the same result on all of them.
 */
#include <korvo/chain/producer_schedule_change_extension.hpp>

#include "support/stream_kinds.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using korvo::chain::name;
using korvo::chain::producer_schedule_change_extension;
using namespace stream_test;

namespace {

// These are the packed bytes of a key, not a key object: the kind byte 0 followed by 33 bytes of
// key data.
const std::vector<char> k1_key = cat({bytes({0x00, 0x03}), repeat(32, 0x44)});

/// One producer: name value 0x11, authority form 0, threshold 1, one key of weight 1.
std::vector<char> producer_bytes(int name_byte) {
   // The name's low byte comes first, so name_byte alone sets the value. The parts add up to 8 + 1
   // + 4 + 1 + 34 + 2 = 50 bytes.
   return cat({bytes({name_byte, 0, 0, 0, 0, 0, 0, 0}), bytes({0x00}), bytes({1, 0, 0, 0}), bytes({0x01}), k1_key,
               bytes({1, 0})});
}

/// Version 5 and two producers.
std::vector<char> extension_bytes() {
   return cat({bytes({5, 0, 0, 0}), bytes({2}), producer_bytes(0x11), producer_bytes(0x22)});
}

}  // namespace

// The second input has three extra bytes at its end; decoding stops after the last producer and
// raises no error for them.
TEST(producer_schedule_change_extension, decodes_from_extension_bytes_ignoring_what_follows) {
   for (const auto& in : {extension_bytes(), cat({extension_bytes(), bytes({9, 9, 9})})}) {
      const auto ext = jx::raw::unpack<producer_schedule_change_extension>(in);
      EXPECT_EQ(ext.version, 5u);
      ASSERT_EQ(ext.producers.size(), 2u);
      EXPECT_EQ(ext.producers[0].producer_name, name(0x11));
      EXPECT_EQ(ext.producers[1].producer_name, name(0x22));
      const auto& auth = std::get<0>(ext.producers[1].authority);
      EXPECT_EQ(auth.threshold, 1u);
      ASSERT_EQ(auth.keys.size(), 1u);
      EXPECT_EQ(auth.keys[0].weight, 1);
      // Packing yields the input without the extra bytes, so both rounds compare with the plain
      // form.
      EXPECT_EQ(jx::raw::pack(ext), extension_bytes());  // the same layout back
   }
   EXPECT_EQ(producer_schedule_change_extension::extension_id(), 1);
}

// Each trail ends with the extension's type twice, so code that matches trails must expect the
// repeated entry.
TEST(producer_schedule_change_extension, failures_carry_the_type_twice) {
   const std::string type = "error unpacking ${type}|korvo::chain::producer_schedule_change_extension";
   const auto full = extension_bytes();
   struct row {
      const char* what;
      std::vector<char> in;
      int64_t code;
      // The outermost contexts, in trail order; deeper ones are not compared.
      std::vector<std::string> last;
   };
   // Dropping 5 bytes removes the last weight and three key bytes. The count 81 80 40 decodes to 1
   // + 64 * 16384 = 1,048,577 and fails an assertion, whereas the cut inputs fail as out of range.
   const std::vector<row> rows = {
       {"ends inside a producer", std::vector<char>(full.begin(), full.end() - 5), jx::out_of_range_exception::code_value,
        {"Error unpacking field ${field}|producers", type, type}},
       {"ends inside the version", bytes({5, 0}), jx::out_of_range_exception::code_value,
        {"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|version", type, type}},
       {"empty", {}, jx::out_of_range_exception::code_value,
        {"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|version", type, type}},
       {"1,048,577 producers", bytes({5, 0, 0, 0, 0x81, 0x80, 0x40}), jx::assert_exception::code_value,
        {"Error unpacking field ${field}|producers", type, type}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      try {
         (void)jx::raw::unpack<producer_schedule_change_extension>(r.in);
         // Without this line an input that decodes without error would pass unnoticed.
         ADD_FAILURE() << "no exception";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code);
         EXPECT_EQ(last_context(e, r.last.size()), r.last);
      }
   }
}

TEST(legacy_schedule, optional_schedule_on_every_stream_kind) {
   using korvo::chain::legacy::producer_schedule_type;
   // Version 3, one producer named 0x77 with a K1 key.
   const auto present = cat({bytes({1}), bytes({3, 0, 0, 0}), bytes({1}), bytes({0x77, 0, 0, 0, 0, 0, 0, 0}), k1_key});
   const std::string opt = "optional<${type}>|korvo::chain::legacy::producer_schedule_type";
   for (kind k : all_kinds()) {
      SCOPED_TRACE(kind_name(k));
      // The old value differs from the input in version and producer count, so anything left over
      // from it would show.
      producer_schedule_type old;
      old.version = 8;
      old.producers.resize(3);

      // 1: a fresh schedule replaces the old one entirely.
      std::optional<producer_schedule_type> v = old;
      outcome o = read_as(k, present, v);
      ASSERT_TRUE(o.ok()) << o.std_error << (o.error ? o.error->to_detail_string() : "");
      ASSERT_TRUE(v);
      EXPECT_EQ(v->version, 3u);
      ASSERT_EQ(v->producers.size(), 1u);
      EXPECT_EQ(v->producers[0].producer_name, name(0x77));
      // The whole input must be used: 1 + 4 + 1 + 8 + 34 = 48 bytes.
      EXPECT_EQ(o.consumed, present.size());
      // The mirroring kinds also record what they read, and that record must match the input byte
      // for byte.
      if (k == kind::mirror_cfile_stream || k == kind::mirror_cfile_datastream) {
         EXPECT_EQ(o.mirrored, present);
      }

      // 0: empties.
      o = read_as(k, bytes({0}), v);
      ASSERT_TRUE(o.ok());
      EXPECT_FALSE(v);
      if (k == kind::mirror_cfile_stream || k == kind::mirror_cfile_datastream) {
         EXPECT_EQ(o.mirrored, bytes({0}));
      }

      // 2: fails, leaving the optional as it was.
      v = old;
      o = read_as(k, bytes({2}), v);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->get_log().at(0).get_format(), "(b & ~1) == 0: ");
      EXPECT_EQ(context_of(*o.error), (std::vector<std::string>{opt}));

      // A file or stream that ends inside the producer list.
      o = read_as(k, std::vector<char>(present.begin(), present.end() - 3), v);
      ASSERT_TRUE(o.error) << o.std_error;
      EXPECT_EQ(last_context(*o.error, 3),
                (std::vector<std::string>{"Error unpacking field ${field}|producers",
                                          "error unpacking ${type}|korvo::chain::legacy::producer_schedule_type", opt}));
   }
}
