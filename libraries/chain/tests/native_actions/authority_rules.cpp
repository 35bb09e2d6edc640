// Which authorities a permission may hold, and the RAM a stored authority is billed for.
#include "support/key_fixtures.hpp"

#include <korvo/chain/korvo_contract.hpp>

#include <jx/crypto/elliptic_webauthn.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using brivon_test::k1_key;
using brivon_test::r1_key;

namespace {

// The default weight of 1 lets a single account entry meet a threshold of 1 by itself, as in the
// RAM table further down. Rows about order or totals can leave the weight out or spell it out.
permission_level_weight acct(const char* actor, const char* perm, weight_type w = 1) {
   return {permission_level{name(actor), name(perm)}, w};
}

// Index 2 selects the third alternative of the key variant, the WebAuthn one. The length of rpid
// decides how long the packed key is, which is what the RAM table relies on.
jx::crypto::public_key wa_key(const std::string& rpid) {
   jx::crypto::webauthn::public_key w;
   w.key_data.data[0] = 2;
   w.presence = jx::crypto::webauthn::public_key::present;
   w.rpid = rpid;
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, w));
}

}  // namespace

TEST(authority_validity, table) {
   struct validity_case {
      const char* what;
      authority auth;
      bool valid;
   };
   // Most refused rows break one rule and sit near an accepted row that keeps it, so a failure
   // points at the rule. Order must be strictly ascending within keys, accounts and waits: equal
   // neighbours fail just as descending ones do. The last row reaches 3 as 1 + 1 + 1 over the
   // three lists.
   const std::vector<validity_case> cases = {
       {"one key meets 1", authority(1, {{k1_key(1), 1}}), true},
       {"threshold 1 and nothing", authority(1, {}), false},
       {"threshold 0 even with keys", authority(0, {{k1_key(1), 1}}), false},
       {"keys ascending", authority(2, {{k1_key(1), 1}, {k1_key(2), 1}}), true},
       {"keys descending", authority(2, {{k1_key(2), 1}, {k1_key(1), 1}}), false},
       {"equal keys", authority(2, {{k1_key(1), 1}, {k1_key(1), 1}}), false},
       {"K1 before R1", authority(2, {{k1_key(9), 1}, {r1_key(1), 1}}), true},
       {"accounts ascending by actor then permission",
        authority(2, {}, {acct("alice", "active"), acct("alice", "owner")}), true},
       {"same account twice", authority(2, {}, {acct("alice", "active"), acct("alice", "active")}), false},
       {"accounts descending", authority(1, {}, {acct("bob", "active"), acct("alice", "active")}), false},
       {"first wait of 0 seconds", authority(1, {{k1_key(1), 1}}, {}, {{0, 1}}), false},
       {"waits with the same seconds", authority(1, {{k1_key(1), 1}}, {}, {{5, 1}, {5, 1}}), false},
       {"waits ascending", authority(3, {{k1_key(1), 1}}, {}, {{5, 1}, {6, 1}}), true},
       {"weights of 0 allowed while the total meets the threshold",
        authority(1, {{k1_key(1), 0}}, {acct("alice", "active", 1)}), true},
       {"total below threshold", authority(3, {{k1_key(1), 1}}, {acct("alice", "active", 1)}), false},
       {"total counts keys, accounts and waits", authority(3, {{k1_key(1), 1}}, {acct("a", "b", 1)}, {{1, 1}}), true},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      EXPECT_EQ(is_valid_authority(tc.auth), tc.valid);
   }
}

// Waits are used to reach the limit because their seconds can simply count upwards. They start at
// 1, since a first wait of 0 is refused, and the total weight is far above the threshold, so
// nothing but the number of entries can change the answer: 65536 pass, 65537 do not.
TEST(authority_validity, entry_count_limit) {
   authority a;
   a.threshold = 1;
   for (uint32_t i = 1; i <= 65536; ++i) a.waits.push_back({i, 1});
   EXPECT_TRUE(is_valid_authority(a));
   a.waits.push_back({65537, 1});
   EXPECT_FALSE(is_valid_authority(a));
}

TEST(authority_ram, stored_sizes) {
   struct size_case {
      const char* what;
      authority auth;
      int64_t bytes;
   };
   // Each key costs 16 plus its packed size, an account entry 32 and a wait 16. For the WebAuthn
   // row, "a.example" has 9 characters, so the stored bytes are 33 + 1 + (1 + 9) = 44, and the
   // total is 16 + 1 + 1 + 44 = 62.
   const std::vector<size_case> cases = {
       {"one K1 key", authority(1, {{k1_key(1), 1}}), 16 + 34},
       {"K1 and R1", authority(1, {{k1_key(1), 1}, {r1_key(1), 1}}), 2 * (16 + 34)},
       {"an account and a wait", authority(1, {}, {acct("a", "b")}, {{1, 1}}), 32 + 16},
       {"nothing", authority(), 0},
       // stored as 33 point bytes, presence, counted id: 44 bytes, packed with its count
       {"WebAuthn key", authority(1, {{wa_key("a.example"), 1}}), 16 + 1 + 1 + 44},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      EXPECT_EQ(authority_ram_bytes(shared_authority(tc.auth)), tc.bytes);
   }
}

// A stored WebAuthn key counts its kind byte, its length as LEB128 and its bytes; a length
// past the element limit is refused as packing it would be.
TEST(authority_ram, stored_webauthn_key_lengths) {
   struct length_case {
      size_t stored;
      int64_t packed;  ///< 0: refused
   };
   // The lengths sit on both sides of each step. 127 fits one length byte, giving 1 + 1 + 127 =
   // 129; 128 needs two, giving 1 + 2 + 128 = 131; 1048576 needs three and is the largest length
   // accepted.
   const length_case cases[] = {{0, 2}, {127, 129}, {128, 131}, {1048576, 1 + 3 + 1048576}, {1048577, 0}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.stored);
      shared_key_weight kw;
      kw.weight = 1;
      // The stored form is filled directly with repeated bytes instead of converting a real key,
      // which allows any length, including 0.
      kw.key.pubkey = tovarix::shared_cow_string(std::string(c.stored, '\x07'));
      shared_authority auth;
      auth.threshold = 1;
      auth.keys.push_back(kw);
      if (c.packed != 0) {
         EXPECT_EQ(authority_ram_bytes(auth), key_weight_ram_overhead + c.packed);
         continue;
      }
      // The exception is caught by hand because its log entry and code are compared, not just its
      // type. Reaching the line after the call is itself a failure.
      try {
         (void)authority_ram_bytes(auth);
         ADD_FAILURE() << "counted";
      } catch (const jx::assert_exception& e) {
         // This must stop the test on a mismatch, since the lines below index entry 0 of the log.
         ASSERT_EQ(e.get_log().size(), 1u);
         EXPECT_EQ(e.get_log()[0].get_format(), "v.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), "operator<<");
         EXPECT_EQ(e.get_log()[0].get_context().get_file(), "database_utils");
         EXPECT_EQ(e.code(), 10);
      }
   }
}
