// Producer schedules and finalizer policies proposed by privileged contracts: the packed
// inputs, the order of the checks and the limits.
#include "support/codec_trail.hpp"
#include "support/key_fixtures.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/producer_proposals.hpp>

#include <jx/crypto/bls_private_key.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <set>

using namespace korvo::chain;
namespace wa = korvo::chain::webassembly;

namespace {

// Producer lists and finalizer policies are built as values, packed to bytes where the function
// under test takes bytes, and given to the proposal checks. The producer checks get their view of
// the chain through callbacks, which a small fixture answers from plain fields. Refusals are
// compared by message template, so a case with several faults also pins which check comes first.
// Finalizer policies go through one reader that both unpacks and validates. A last test covers
// copying the active producer names out as raw bytes. Signing keys come from hashed seeds and are
// the same on each run, while BLS keys are generated anew.
jx::crypto::public_key valid_key(const std::string& seed) {
   return jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(jx::sha256::hash(seed)).get_public_key();
}

// Stands in for chain state. Tests change a field and then run the check; the account "zed" is
// left out on purpose so that it can serve as the unknown producer.
struct chain_facts {
   bool disallow_empty = false;
   uint32_t key_types = 2;
   std::set<name> accounts{name("alice"), name("bob"), name("carol"), name("dan")};
   int key_type_reads = 0;

   wa::producer_schedule_facts facts() {
      // The callbacks hold this and read the fields when called, so the chain_facts object must
      // outlive the returned value.
      return {[this] { return disallow_empty; },
              [this] {
                 ++key_type_reads;
                 return key_types;
              },
              [this](name n) { return accounts.count(n) > 0; }};
   }
};

producer_authority producer(const char* n, uint32_t threshold, std::vector<key_weight> keys) {
   return producer_authority{name(n), block_signing_authority_v0{threshold, std::move(keys)}};
}

// Gives back the unfilled template of the first log entry, or "<accepted>" when nothing is thrown.
// Exceptions other than E escape and fail the test, so the template argument also asserts the
// type.
template <typename E = wasm_execution_error>
std::string refusal(const std::function<void()>& f) {
   try {
      f();
   } catch (const E& e) {
      return e.get_log().at(0).get_format();
   }
   return "<accepted>";
}

// Catches the common base type, so that refusals of different exception types can share one table
// of messages.
std::string check(const std::vector<producer_authority>& list, bool require_valid, chain_facts& chain) {
   return refusal<jx::exception>([&] { wa::check_proposed_producers(list, require_valid, chain.facts()); });
}

std::vector<char> bls_key_bytes(const jx::crypto::blslib::bls_public_key& k) {
   std::vector<char> packed = jx::raw::pack(k);
   // The length 96 is below 128 and so takes a single byte in the packed form. The policy stores
   // the key as a byte vector, which gets its own prefix when packed; keeping this one would make
   // the key 97 bytes long.
   return std::vector<char>(packed.begin() + 1, packed.end());  // drop the length prefix (96)
}

std::vector<char> policy_bytes(uint64_t threshold, const std::vector<wa::finalizer_authority>& finalizers) {
   return jx::raw::pack(wa::finalizer_policy{threshold, finalizers});
}

// One finalizer is made for each weight, each with a fresh key, since a repeated key would be
// refused before the property under test is reached.
std::vector<wa::finalizer_authority> finalizers(const std::vector<uint64_t>& weights) {
   std::vector<wa::finalizer_authority> out;
   for (size_t i = 0; i < weights.size(); ++i) {
      const auto key = jx::crypto::blslib::bls_private_key::generate().get_public_key();
      out.push_back({"f" + std::to_string(i), weights[i], bls_key_bytes(key)});
   }
   return out;
}

}  // namespace

TEST(proposed_producers, legacy_list_becomes_single_key_authorities) {
   const std::vector<legacy::producer_key> list{{name("alice"), valid_key("a")}, {name("bob"), valid_key("b")}};
   std::vector<char> packed = jx::raw::pack(list);
   packed.push_back('\x01');  // ignored
   const auto producers = wa::unpack_legacy_producers(packed);
   ASSERT_EQ(producers.size(), 2u);
   // A legacy entry becomes an authority with threshold 1 and one key of weight 1, so that key
   // alone is enough to sign.
   EXPECT_EQ(producers[1], producer("bob", 1, {{valid_key("b"), 1}}));
   chain_facts chain;
   EXPECT_EQ(check(producers, true, chain), "<accepted>");

   // One of the two bytes is the extra one added above, the other belongs to the last key, so the
   // list is now one byte short.
   packed.resize(packed.size() - 2);
   EXPECT_THROW(wa::unpack_legacy_producers(packed), jx::out_of_range_exception);
}

TEST(proposed_producers, authority_list_reads_variant_index) {
   const std::vector<producer_authority> list{producer("alice", 2, {{valid_key("a"), 1}, {valid_key("b"), 1}})};
   std::vector<char> packed = jx::raw::pack(list);
   EXPECT_EQ(wa::unpack_producer_authorities(packed), list);
   // The count takes byte 0 and the name bytes 1 to 8, which puts the index of the first authority
   // at offset 9. Index 1 is not accepted.
   packed[9] = 1;  // alternative index after the count and the name
   EXPECT_THROW(wa::unpack_producer_authorities(packed), jx::assert_exception);
}

TEST(proposed_producers, refusals_in_order) {
   const auto a = valid_key("a"), b = valid_key("b");
   const auto invalid = brivon_test::k1_key('\0', 0);  // the empty key
   struct schedule_case {
      const char* what;
      std::vector<producer_authority> list;
      bool require_valid;
      std::string expected;
   };
   // An authority can be met when its weights add up to at least the threshold: 65535 + 65535 =
   // 131070 passes and 131071 does not. With no keys and threshold 0 the zero threshold is the
   // fault reported, so it is tested before the sum. The same invalid key is refused or accepted
   // depending on require_valid alone.
   const std::vector<schedule_case> cases = {
       {"two keys of 65535 meet 131070", {producer("alice", 131070, {{a, 65535}, {b, 65535}})}, true, "<accepted>"},
       {"131071 is out of reach",
        {producer("alice", 131071, {{a, 65535}, {b, 65535}})},
        true,
        "producer schedule includes an unsatisfiable authority for ${account}"},
       {"threshold 0",
        {producer("alice", 0, {{a, 65535}})},
        true,
        "producer schedule includes an authority with a threshold of 0 for ${account}"},
       {"weights 1 and 1 cannot meet 3",
        {producer("bob", 3, {{a, 1}, {b, 1}})},
        true,
        "producer schedule includes an unsatisfiable authority for ${account}"},
       {"no keys, threshold 0",
        {producer("alice", 0, {})},
        true,
        "producer schedule includes an authority with a threshold of 0 for ${account}"},
       {"no keys, threshold 1",
        {producer("alice", 1, {})},
        true,
        "producer schedule includes an unsatisfiable authority for ${account}"},
       {"same key twice",
        {producer("alice", 1, {{a, 1}, {a, 1}})},
        true,
        "producer schedule includes a duplicated key for ${account}"},
       {"unknown producer", {producer("zed", 1, {{a, 1}})}, true, "producer schedule includes a nonexisting account"},
       {"same producer twice",
        {producer("alice", 1, {{a, 1}}), producer("alice", 1, {{b, 1}})},
        true,
        "duplicate producer name in producer schedule"},
       {"invalid key while validating", {producer("alice", 1, {{invalid, 1}})}, true,
        "producer schedule includes an invalid key"},
       {"invalid key not validated", {producer("alice", 1, {{invalid, 1}})}, false, "<accepted>"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      // A new fixture for each case keeps the cases independent.
      chain_facts chain;
      EXPECT_EQ(check(tc.list, tc.require_valid, chain), tc.expected);
   }
}

TEST(proposed_producers, unsupported_kind_of_second_producer_wins_over_later_unknown) {
   chain_facts chain;
   chain.key_types = 1;  // K1 only
   // Bob's R1 key is refused although zed, later in the list, does not exist. Accounts are
   // therefore not all looked up before the keys of earlier producers are examined.
   const std::vector<producer_authority> list{producer("alice", 1, {{valid_key("a"), 1}}),
                                              producer("bob", 1, {{brivon_test::r1_key(3), 1}}),
                                              producer("carol", 1, {{valid_key("c"), 1}}),
                                              producer("zed", 1, {{valid_key("z"), 1}})};
   EXPECT_EQ(refusal<unactivated_key_type>([&] { wa::check_proposed_producers(list, true, chain.facts()); }),
             "Unactivated key type used in proposed producer schedule");
}

TEST(proposed_producers, empty_schedule_depends_on_feature) {
   chain_facts chain;
   // An empty list is valid until the feature that forbids it is switched on.
   EXPECT_EQ(check({}, true, chain), "<accepted>");
   chain.disallow_empty = true;
   EXPECT_EQ(check({}, true, chain), "Producer schedule cannot be empty");
}

TEST(proposed_producers, weight_sum_saturates) {
   // 65537 keys of weight 65535 would wrap a 32-bit sum; saturation keeps the largest threshold reachable.
   std::vector<key_weight> keys;
   for (int i = 0; i < 65537; ++i) {
      // The index is spread over three bytes to make the keys distinct, as a duplicate would be
      // refused: 65536 sets byte 3 to 1 and leaves bytes 1 and 2 at zero. The leading 2 is the
      // prefix of a compressed point.
      jx::ecc::public_key_shim s;
      s._data.data[0] = 2;
      s._data.data[1] = static_cast<char>(i & 0xff);
      s._data.data[2] = static_cast<char>((i >> 8) & 0xff);
      s._data.data[3] = static_cast<char>(i >> 16);
      keys.push_back({jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<0>, s)), 65535});
   }
   chain_facts chain;
   // Validation is off because the key bytes are made up and need not lie on the curve.
   EXPECT_EQ(check({producer("alice", 4294967295u, keys)}, false, chain), "<accepted>");
}

TEST(proposed_finalizers, threshold_bounds) {
   struct threshold_case {
      std::vector<uint64_t> weights;
      uint64_t threshold;
      bool accepted;
   };
   // The threshold must be above half the weight sum and at most the sum. For four weights of 1
   // the half is 2, so 2 fails while 3 and 4 pass. A finalizer of weight 0 is allowed beside
   // others, but with a sum of 0 no threshold fits: 0 is not above half and 1 is above the sum.
   const std::vector<threshold_case> cases = {
       {{1, 1, 1}, 2, true},     {{1, 1, 1}, 3, true},     {{1, 1, 1}, 1, false}, {{1, 1, 1}, 4, false},
       {{1, 1, 1, 1}, 3, true},  {{1, 1, 1, 1}, 4, true},  {{1, 1, 1, 1}, 2, false},
       {{0, 2}, 2, true},        {{0, 0}, 0, false},       {{0, 0}, 1, false},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(testing::Message() << tc.weights.size() << " finalizers, threshold " << tc.threshold);
      const auto bytes = policy_bytes(tc.threshold, finalizers(tc.weights));
      if (tc.accepted) {
         const auto policy = wa::read_proposed_finalizer_policy(bytes);
         // The packed input has no generation, and the policy read from it carries 0.
         EXPECT_EQ(policy.generation, 0u);
         EXPECT_EQ(policy.threshold, tc.threshold);
         EXPECT_EQ(policy.finalizers.size(), tc.weights.size());
      } else {
         EXPECT_EQ(refusal([&] { wa::read_proposed_finalizer_policy(bytes); }),
                   "Finalizer policy threshold (${t}) must be greater than half of the sum of the weights (${w}), "
                   "and less than or equal to the sum of the weights");
      }
   }
}

TEST(proposed_finalizers, finalizer_refusals) {
   auto two = finalizers({1, 1});
   struct refusal_case {
      const char* what;
      // Each change breaks one property of an otherwise valid pair, so the message can be traced
      // to that property. The first row changes the description to the longest accepted length.
      std::function<void(std::vector<wa::finalizer_authority>&)> change;
      std::string expected;
   };
   const std::vector<refusal_case> cases = {
       {"description of 256", [](auto& f) { f[0].description.assign(256, 'd'); }, "<accepted>"},
       {"description of 257", [](auto& f) { f[0].description.assign(257, 'd'); },
        "Finalizer description greater than ${s}"},
       {"95-byte key", [](auto& f) { f[1].public_key.resize(95); }, "Invalid bls public key length"},
       {"97-byte key", [](auto& f) { f[1].public_key.push_back(0); }, "Invalid bls public key length"},
       {"same key twice", [](auto& f) { f[1].public_key = f[0].public_key; }, "Duplicate public key: ${pk}"},
       {"weights overflow", [](auto& f) { f[0].weight = UINT64_MAX; }, "sum of weights causes uint64_t overflow"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      // Work on a copy, or the change of one case would carry over into the next.
      auto list = two;
      tc.change(list);
      // Threshold 2 suits the weights 1 and 1. In the overflow case UINT64_MAX + 1 would wrap to
      // 0, and the expected message shows that this is caught before the threshold is compared
      // with the sum.
      const auto bytes = policy_bytes(2, list);
      EXPECT_EQ(refusal([&] { wa::read_proposed_finalizer_policy(bytes); }), tc.expected);
   }
   // The duplicate names the key in its text form.
   auto dup = two;
   dup[1].public_key = dup[0].public_key;
   try {
      wa::read_proposed_finalizer_policy(policy_bytes(2, dup));
      ADD_FAILURE() << "accepted";
   } catch (const wasm_execution_error& e) {
      // rfind with position 0 can match at the start only, so this tests for a prefix.
      EXPECT_EQ(e.get_log().at(0).get_data()["pk"].as_string().rfind("PUB_BLS_", 0), 0u);
   }
   // Bytes that are not a point fail in the key's constructor.
   auto bad = two;
   // The key keeps its 96 bytes and so passes the length check, which lets the constructor see it.
   std::fill(bad[0].public_key.begin(), bad[0].public_key.end(), '\xff');
   EXPECT_THROW(wa::read_proposed_finalizer_policy(policy_bytes(2, bad)), jx::assert_exception);
}

TEST(proposed_finalizers, counts_and_packed_size) {
   EXPECT_EQ(refusal([&] { wa::read_proposed_finalizer_policy(policy_bytes(1, {})); }), "Finalizers cannot be empty");

   // 65,537 finalizers are refused by count before any is looked at (their keys are empty).
   std::vector<wa::finalizer_authority> many(65537);
   EXPECT_EQ(refusal([&] { wa::read_proposed_finalizer_policy(policy_bytes(1, many)); }),
             "Finalizer policy exceeds the maximum finalizer count for this chain");
   // With 65536 finalizers the count is accepted and the refusal moves on to the empty key of an
   // entry, which fixes the limit at exactly this number.
   many.resize(65536);
   EXPECT_EQ(refusal([&] { wa::read_proposed_finalizer_policy(policy_bytes(1, many)); }),
             "Invalid bls public key length");

   auto one = finalizers({1});
   one[0].description = "x";
   auto bytes = policy_bytes(1, one);
   // The size is 8 for the threshold, 1 for the count, 2 for the description "x" with its length,
   // 8 for the weight and 97 for the key with its length. One byte more is ignored, one byte less
   // cannot be unpacked.
   ASSERT_EQ(bytes.size(), 116u);
   bytes.push_back('\x09');
   EXPECT_NO_THROW(wa::read_proposed_finalizer_policy(bytes));
   bytes.resize(115);
   EXPECT_THROW(wa::read_proposed_finalizer_policy(bytes), jx::out_of_range_exception);
}

TEST(active_producers, copies_bytes_not_names) {
   std::vector<name> names;
   // Consecutive values differ in their low byte, so names copied out of order would be noticed.
   for (int i = 0; i < 21; ++i) names.push_back(name(0x0102030405060700ull + static_cast<uint64_t>(i)));
   struct copy_case {
      size_t length;
      int32_t result;
   };
   // The 21 names take 21 * 8 = 168 bytes. Length 0 asks for that size, 200 copies no more than
   // 168, and 13 copies one whole name and five bytes of the second.
   for (const auto& tc : std::vector<copy_case>{{0, 168}, {16, 16}, {200, 168}, {13, 13}}) {
      SCOPED_TRACE(tc.length);
      std::vector<char> out(200, '\x5a');
      EXPECT_EQ(wa::copy_active_producers(names, out.data(), tc.length), tc.result);
      // For length 0 the result is the needed size and not a number of bytes copied, so it cannot
      // be used here.
      const size_t copied = tc.length == 0 ? 0 : static_cast<size_t>(tc.result);
      // Byte i belongs to name i / 8 and is its byte i % 8 counted from the low end: i = 9 is the
      // second lowest byte of the second name.
      for (size_t i = 0; i < copied; ++i)
         ASSERT_EQ(static_cast<uint8_t>(out[i]), static_cast<uint8_t>((names[i / 8].to_uint64_t() >> (8 * (i % 8))) & 0xff));
      EXPECT_EQ(std::count(out.begin() + static_cast<long>(copied), out.end(), '\x5a'), static_cast<long>(200 - copied));
   }
}
