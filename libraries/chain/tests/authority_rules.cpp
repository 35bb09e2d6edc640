// Which authorities a permission may hold, and the RAM a stored authority is billed for.
#include "key_fixtures.hpp"

#include <korvo/chain/korvo_contract.hpp>

#include <jx/crypto/elliptic_webauthn.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using brivon_test::k1_key;
using brivon_test::r1_key;

namespace {

permission_level_weight acct(const char* actor, const char* perm, weight_type w = 1) {
   return {permission_level{name(actor), name(perm)}, w};
}

// A WebAuthn key carries a relying party id of variable length, so unlike the K1 and R1 keys its
// stored size depends on its content.
jx::crypto::public_key wa_key(const std::string& rpid) {
   jx::crypto::webauthn::public_key w;
   // 2 is a valid prefix byte for a compressed curve point.
   w.key_data.data[0] = 2;
   w.presence = jx::crypto::webauthn::public_key::present;
   w.rpid = rpid;
   // The key is placed in the third alternative of the variant, index 2.
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, w));
}

}  // namespace

TEST(authority_validity, table) {
   struct validity_case {
      const char* what;
      authority auth;
      bool valid;
   };
   // Arguments run threshold, keys, accounts, waits. Most refused cases would meet their
   // threshold, so that a single rule, such as strict order, decides them.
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

TEST(authority_validity, entry_count_limit) {
   authority a;
   a.threshold = 1;
   // Starting at 1 and rising by 1 meets the rules for waits, and the weights pass the threshold
   // easily, so only the number of entries can decide the result.
   for (uint32_t i = 1; i <= 65536; ++i) a.waits.push_back({i, 1});
   EXPECT_TRUE(is_valid_authority(a));
   // Entry 65537 is still in order; it fails for being one over the limit of 65536.
   a.waits.push_back({65537, 1});
   EXPECT_FALSE(is_valid_authority(a));
}

TEST(authority_ram, stored_sizes) {
   struct size_case {
      const char* what;
      authority auth;
      int64_t bytes;
   };
   // Each key costs 16 bytes plus its stored form, so one K1 key takes 50 and a K1 and R1 pair
   // 100. An account entry adds 32 and a wait 16, giving 48 for one of each.
   const std::vector<size_case> cases = {
       {"one K1 key", authority(1, {{k1_key(1), 1}}), 16 + 34},
       {"K1 and R1", authority(1, {{k1_key(1), 1}, {r1_key(1), 1}}), 2 * (16 + 34)},
       {"an account and a wait", authority(1, {}, {acct("a", "b")}, {{1, 1}}), 32 + 16},
       {"nothing", authority(), 0},
       // stored as 33 point bytes, presence, counted id: 44 bytes, packed with its count
       {"WebAuthn key", authority(1, {{wa_key("a.example"), 1}}), 16 + 1 + 1 + 44},
   };
   // For the WebAuthn case, 33 + 1 + 1 + 9 characters of id make 44, and 16 + 1 + 1 + 44 gives 62.
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      // The authority is converted to its stored form first, since that is what the billing
      // function measures.
      EXPECT_EQ(authority_ram_bytes(shared_authority(tc.auth)), tc.bytes);
   }
}
