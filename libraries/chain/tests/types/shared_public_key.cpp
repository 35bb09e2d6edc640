#include <korvo/chain/shared_public_key.hpp>

#include "types/value_test_support.hpp"

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvo::chain::shared_public_key;
using jx::crypto::public_key;
using value_test::expect_throw;
using webauthn_key = jx::crypto::webauthn::public_key;

jx::array<char, 33> bytes33(char fill) {
   jx::array<char, 33> b;
   for (size_t i = 0; i < 33; ++i)
      b[i] = static_cast<char>(fill + static_cast<char>(i));
   return b;
}

public_key k1(char fill) { return public_key(public_key::storage_type(jx::ecc::public_key_shim{bytes33(fill)})); }
public_key r1(char fill) {
   return public_key(public_key::storage_type(jx::crypto::r1::public_key_shim{bytes33(fill)}));
}
webauthn_key wa_key(char fill, webauthn_key::presence_level presence, const std::string& rpid) {
   return webauthn_key(bytes33(fill), presence, rpid);
}
public_key wa(char fill, webauthn_key::presence_level presence, const std::string& rpid) {
   return public_key(public_key::storage_type(std::in_place_index<2>, wa_key(fill, presence, rpid)));
}

shared_public_key stored_k1(char fill) {
   return shared_public_key(shared_public_key::storage_type(jx::ecc::public_key_shim{bytes33(fill)}));
}
shared_public_key stored_r1(char fill) {
   return shared_public_key(shared_public_key::storage_type(jx::crypto::r1::public_key_shim{bytes33(fill)}));
}
shared_public_key stored_bytes(const std::vector<char>& packed) {
   return shared_public_key(shared_public_key::storage_type(
       std::in_place_index<2>, tovarix::shared_cow_string(packed.data(), packed.size())));
}
shared_public_key stored_wa(char fill, webauthn_key::presence_level presence, const std::string& rpid) {
   // The packed key, built by hand: point, presence byte, LEB128 length, id.
   const jx::array<char, 33> point = bytes33(fill);
   std::vector<char> packed(point.begin(), point.end());
   packed.push_back(static_cast<char>(presence));
   size_t n = rpid.size();
   do {
      char b = static_cast<char>(n & 0x7f);
      n >>= 7;
      if (n != 0)
         b = static_cast<char>(b | 0x80);
      packed.push_back(b);
   } while (n != 0);
   packed.insert(packed.end(), rpid.begin(), rpid.end());
   return stored_bytes(packed);
}

TEST(shared_public_key, default_is_the_zero_k1_key) {
   const shared_public_key s;
   EXPECT_EQ(s.pubkey.index(), 0u);
   EXPECT_TRUE(s == public_key());
   EXPECT_EQ(s.to_public_key(), public_key());
}

TEST(shared_public_key, comparison_and_conversion_by_kind) {
   const auto presence = webauthn_key::present;
   const std::string id = "example.org";
   struct case_t {
      const char* label;
      shared_public_key stored;
      public_key key;
      bool equal;
   };
   const std::vector<case_t> cases = {
       {"K1 same bytes", stored_k1(1), k1(1), true},
       {"K1 other bytes", stored_k1(1), k1(2), false},
       {"R1 same bytes", stored_r1(1), r1(1), true},
       {"R1 other bytes", stored_r1(1), r1(2), false},
       {"K1 against R1 with the same bytes", stored_k1(1), r1(1), false},
       {"R1 against K1 with the same bytes", stored_r1(1), k1(1), false},
       {"K1 against WA", stored_k1(1), wa(1, presence, id), false},
       {"R1 against WA", stored_r1(1), wa(1, presence, id), false},
       {"WA same key", stored_wa(1, presence, id), wa(1, presence, id), true},
       {"WA other point", stored_wa(1, presence, id), wa(2, presence, id), false},
       {"WA other presence", stored_wa(1, presence, id), wa(1, webauthn_key::verified, id), false},
       {"WA other id", stored_wa(1, presence, id), wa(1, presence, "example.com"), false},
       {"WA longer id", stored_wa(1, presence, id), wa(1, presence, id + "x"), false},
       {"WA against K1", stored_wa(1, presence, id), k1(1), false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(c.stored == c.key, c.equal);
      EXPECT_EQ(c.key == c.stored, c.equal);
      // Conversion keeps the kind and the key; the converted key compares equal to its source.
      const public_key back = c.stored.to_public_key();
      EXPECT_EQ(back.which(), c.stored.pubkey.index());
      EXPECT_TRUE(c.stored == back);
      EXPECT_EQ(back == c.key, c.equal);
   }
}

TEST(shared_public_key, stored_webauthn_key_layout_matches_the_packed_form) {
   // The hand-built stored bytes are exactly the packed key: 46 bytes for an 11-byte id.
   const webauthn_key key = wa_key(5, webauthn_key::verified, "example.org");
   const std::vector<char> packed = jx::raw::pack(key);
   ASSERT_EQ(packed.size(), 46u);
   EXPECT_EQ(static_cast<unsigned char>(packed[34]), 0x0b);
   const shared_public_key stored = stored_bytes(packed);
   EXPECT_EQ(std::get<2>(stored.pubkey).size(), 46u);
   EXPECT_EQ(stored.to_public_key(), public_key(public_key::storage_type(std::in_place_index<2>, key)));

   // A 200-byte id takes a two-byte length.
   const std::string long_id(200, 'q');
   const shared_public_key long_stored = stored_wa(6, webauthn_key::none, long_id);
   EXPECT_EQ(std::get<2>(long_stored.pubkey).size(), 236u);
   EXPECT_EQ(value_test::hex(std::vector<char>(std::get<2>(long_stored.pubkey).begin() + 34,
                                               std::get<2>(long_stored.pubkey).begin() + 36)),
             "c801");
   EXPECT_TRUE(long_stored == wa(6, webauthn_key::none, long_id));
}

TEST(shared_public_key, unreadable_stored_webauthn_keys_fail_both_operations) {
   const public_key any_wa = wa(1, webauthn_key::present, "example.org");
   std::vector<char> truncated = jx::raw::pack(wa_key(1, webauthn_key::present, "example.org"));
   truncated.resize(40);
   struct case_t {
      const char* label;
      shared_public_key stored;
      int64_t code;
      std::string message_part;
   };
   const std::vector<case_t> cases = {
       {"empty string", stored_bytes({}), jx::out_of_range_exception::code_value, "datastream"},
       {"cut inside the id", stored_bytes(truncated), jx::out_of_range_exception::code_value, "datastream"},
       {"empty relying-party id", stored_wa(1, webauthn_key::present, ""), jx::assert_exception::code_value,
        "webauthn pubkey must have non empty rpid"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto e = expect_throw<jx::exception>([&] { c.stored.to_public_key(); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code(), c.code);
      EXPECT_NE(value_test::first_message(*e).find(c.message_part), std::string::npos) << value_test::first_message(*e);
      // The comparison reports the failure instead of answering "not equal".
      e = expect_throw<jx::exception>([&] { (void)(c.stored == any_wa); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code(), c.code);
      // Against another kind nothing is read back, so nothing fails.
      EXPECT_FALSE(c.stored == k1(1));
   }
}

TEST(shared_public_key, copies_on_the_heap_share_the_webauthn_bytes) {
   const shared_public_key a = stored_wa(3, webauthn_key::present, "example.org");
   const shared_public_key b = a;
   EXPECT_EQ(std::get<2>(a.pubkey).data(), std::get<2>(b.pubkey).data());
   EXPECT_EQ(std::get<2>(a.pubkey).use_count(), 2u);
   EXPECT_TRUE(b == a.to_public_key());
}

}  // namespace
