/*
 * Checks the text, variant and byte forms of chain_id_type against one fixed sample id. Text
 * passes through jx::from_variant, where a refusal must leave the target as it was, and bytes pass
 * through jx::raw with memory and standard streams. The zero check runs separately through
 * reflector_init, so default construction and unpacking both yield a zero id without an exception.
 */
#include <korvo/chain/chain_id_type.hpp>

#include "types/value_test_support.hpp"

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvo::chain::chain_id_type;
using value_test::expect_throw;

// All 32 bytes differ, so a swapped, shifted or dropped byte would change the text.
const std::string sample_hex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

chain_id_type sample() { return chain_id_type(sample_hex); }

TEST(chain_id_type, only_the_all_zero_id_fails_its_check) {
   const auto e = expect_throw<korvo::chain::chain_id_type_exception>([] { chain_id_type().reflector_init(); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_message(*e), "chain_id_type cannot be zero");
   EXPECT_EQ(e->code(), 3010012);

   chain_id_type last_byte_one;
   // With just the final byte set, a check that stopped early would take this id for zero.
   last_byte_one.data()[31] = 1;
   EXPECT_NO_THROW(last_byte_one.reflector_init());
}

TEST(chain_id_type, is_a_digest_compared_byte_for_byte) {
   const jx::sha256 digest = jx::sha256::hash(std::string("genesis"));
   const chain_id_type id(digest);
   EXPECT_TRUE(id == digest);
   EXPECT_EQ(id.str(), digest.str());
   EXPECT_FALSE(id == chain_id_type());
   EXPECT_EQ(chain_id_type(sample_hex).str(), sample_hex);
}

TEST(chain_id_type, text_is_empty_or_exactly_64_hex_digits) {
   struct case_t {
      std::string text;
      bool accepted;
      std::string stored;  // the id's hex when accepted
   };
   const std::string zeros(64, '0');
   std::string upper = sample_hex;
   // The cast to unsigned char matters because toupper is undefined for negative char values other
   // than EOF.
   for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
   // The texts with a space, a 0x prefix or a final g are all 64 characters long, so length alone
   // cannot refuse them; the digits have to be looked at.
   const std::vector<case_t> cases = {
       {"", true, zeros},
       {zeros, true, zeros},
       {sample_hex, true, sample_hex},
       {upper, true, sample_hex},
       {sample_hex.substr(0, 63), false, ""},   // odd and short
       {sample_hex.substr(0, 62), false, ""},   // would otherwise leave the last byte zero
       {sample_hex + "00", false, ""},          // too long: extra bytes would be dropped silently
       {sample_hex.substr(0, 63) + "g", false, ""},
       {" " + sample_hex.substr(1), false, ""},
       {"0x" + sample_hex.substr(2), false, ""},
       {"0", false, ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE("text '" + c.text + "'");
      // Starting from the sample shows two things: empty text really overwrites the id with zeros,
      // and a refused text writes nothing.
      chain_id_type id = sample();
      if (c.accepted) {
         ASSERT_NO_THROW(jx::from_variant(jx::variant(c.text), id));
         EXPECT_EQ(id.str(), c.stored);
      } else {
         const auto e = expect_throw<korvo::chain::chain_id_type_exception>(
             [&] { jx::from_variant(jx::variant(c.text), id); });
         EXPECT_EQ(id, sample()) << "a refused text must leave the id unchanged";
      }
   }
}

TEST(chain_id_type, a_value_that_is_not_text_is_a_bad_cast) {
   chain_id_type id;
   // The type error comes from jx, not as a chain_id_type_exception, which is kept for text with
   // bad content.
   expect_throw<jx::bad_cast_exception>([&] { jx::from_variant(jx::variant(uint64_t(5)), id); });
}

TEST(chain_id_type, dynamic_value_round_trip) {
   jx::variant v;
   jx::to_variant(sample(), v);
   ASSERT_TRUE(v.is_string());
   EXPECT_EQ(v.get_string(), sample_hex);

   chain_id_type back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, sample());

   // The variant still holds the sample's text, which must be replaced. Zero is written as 64
   // digits, although empty text also reads as zero.
   jx::to_variant(chain_id_type(), v);
   EXPECT_EQ(v.get_string(), std::string(64, '0'));
}

TEST(chain_id_type, packs_as_its_32_bytes_and_reads_any_32) {
   const std::vector<char> packed = jx::raw::pack(sample());
   // Equal hex means that no length prefix precedes the bytes.
   EXPECT_EQ(value_test::hex(packed), sample_hex);

   // Zero is read without complaint: readers do not run the zero check.
   const std::vector<char> zeros(32, 0);
   const chain_id_type zero = jx::raw::unpack<chain_id_type>(zeros);
   EXPECT_EQ(zero, chain_id_type());

   // Exactly 32 bytes are consumed.
   std::vector<char> longer = packed;
   // Of these 33 bytes, one must stay in the stream.
   longer.push_back('\x7f');
   jx::datastream<const char*> ds(longer.data(), longer.size());
   chain_id_type id;
   jx::raw::unpack(ds, id);
   EXPECT_EQ(id, sample());
   EXPECT_EQ(ds.remaining(), 1u);
}

TEST(chain_id_type, short_input_fails_with_the_type_context) {
   const std::vector<char> packed = jx::raw::pack(sample());
   // Compared as literal text, so it must match the type name in the message character for
   // character.
   const std::string type = "St7variantIJN5korvo5chain13chain_id_typeEEE";

   // Memory stream: out of range, position unchanged.
   jx::datastream<const char*> ds(packed.data(), 31);
   chain_id_type id;
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, id); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::trail(*e).back(), "error unpacking ${type}|" + type);
   EXPECT_EQ(ds.remaining(), 31u);

   // Standard stream: a short read is an error, never a partly stale id.
   for (size_t n : {size_t(0), size_t(1), size_t(31)}) {
      SCOPED_TRACE(n);
      std::istringstream in(std::string(packed.data(), n));
      chain_id_type target;
      const auto se = expect_throw<jx::exception>([&] { jx::raw::unpack(in, target); });
      ASSERT_TRUE(se);
      EXPECT_EQ(value_test::trail(*se).back(), "error unpacking ${type}|" + type);
   }
   // The same bytes at full length succeed, which ties the failures above to the cut alone.
   std::istringstream whole(std::string(packed.data(), packed.size()));
   chain_id_type from_stream;
   jx::raw::unpack(whole, from_stream);
   EXPECT_EQ(from_stream, sample());
}

}  // namespace
