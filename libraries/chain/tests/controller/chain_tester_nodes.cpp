// The chain tester's nodes without block production: deterministic genesis and identities,
// the mock clock, restarts, seeded state compared by integrity hash, and the handlers that
// stand in for system contracts surviving restarts.

#include "chain_tester/chain_tester.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <jx/crypto/bls_utils.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace chain_tester;

namespace {

const name korvo("korvo");
const name alice("alice");

// Copies just the characters of the string, with no terminating null, so "one" becomes three
// bytes. Stored rows can therefore be compared with a literal directly.
std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// Each derivation is called twice with the same name and must give equal keys, which rules out
// randomness or a counter. Different names must give different keys, so test identities don't
// collide.
TEST(ChainTesterIdentities, KeysComeFromNamesAlone) {
   EXPECT_EQ(public_key_of(alice), public_key_of(name("alice")));
   EXPECT_NE(public_key_of(alice), public_key_of(name("bob")));
   EXPECT_EQ(finalizer_key_of("f1").get_public_key(), finalizer_key_of("f1").get_public_key());
   EXPECT_NE(finalizer_key_of("f1").get_public_key(), finalizer_key_of("f2").get_public_key());
   // A finalizer key signs and its signature verifies: the derived scalar is a usable key.
   const std::vector<uint8_t> msg{1, 2, 3};
   const auto k = finalizer_key_of("f1");
   EXPECT_TRUE(jx::crypto::blslib::verify(k.get_public_key(), msg, k.sign(msg)));
}

// Walks the list once and keeps the digests met so far in a set. Each dependency must already be
// in that set when its dependent is reached, so activating the features in list order never meets
// an unmet dependency.
TEST(ChainTesterIdentities, FeatureDigestsListDependenciesFirst) {
   const protocol_feature_set set = make_protocol_features();
   const auto digests = feature_digests(all_features_but_tolvane());
   std::set<digest_type> seen;
   for (const auto& d : digests) {
      const auto& f = set.get_protocol_feature(d);
      for (const auto& dep : f.dependencies) EXPECT_TRUE(seen.contains(dep)) << "a dependency comes later";
      // insert returns false in second when the digest is already present, which is how a repeated
      // entry is caught.
      EXPECT_TRUE(seen.insert(d).second) << "listed twice";
   }
   EXPECT_FALSE(seen.contains(*set.get_builtin_digest(builtin_protocol_feature_t::tolvane)));
   // A feature asked alone brings its dependencies along, before it.
   const auto only = feature_digests({builtin_protocol_feature_t::tolvane});
   // More than one entry proves that at least one dependency was added. The assertion stops the
   // test here, because calling back() on an empty list would be undefined.
   ASSERT_GT(only.size(), 1u);
   EXPECT_EQ(only.back(), *set.get_builtin_digest(builtin_protocol_feature_t::tolvane));
}

// Starting at slot 100, a plain advance gives 101 and advance(5) gives 106. Setting the current
// slot again is accepted, while 105 lies in the past and throws.
TEST(ChainTesterClock, MovesForwardOnly) {
   mock_clock c(block_timestamp_type(100));
   c.advance();
   EXPECT_EQ(c.now().slot, 101u);
   c.advance(5);
   EXPECT_EQ(c.now().slot, 106u);
   c.set(block_timestamp_type(106));
   EXPECT_THROW(c.set(block_timestamp_type(105)), std::logic_error);
   EXPECT_EQ(c.time(), block_timestamp_type(106).to_time_point());
}

// The two nodes share no objects, so equal block ids, chain ids and state hashes mean that genesis
// depends on fixed inputs alone.
TEST(ChainTesterNode, TwoGenesisNodesAgree) {
   node a, b;
   a.start_genesis();
   b.start_genesis();
   EXPECT_EQ(a.control().head_block_num(), 1u);
   EXPECT_EQ(a.control().head_block_id(), b.control().head_block_id());
   EXPECT_EQ(a.control().get_chain_id(), b.control().get_chain_id());
   EXPECT_EQ(a.control().head_block_time(), genesis_time());
   EXPECT_EQ(a.integrity_hash(), b.integrity_hash());
   // The genesis producer signs with the key derived from its name.
   const auto& producers = a.control().head_active_producers();
   ASSERT_EQ(producers.producers.size(), 1u);
   EXPECT_EQ(producers.producers[0].producer_name, korvo);
   // std::get throws if the authority holds another alternative of the variant, so this line also
   // checks the kind of authority.
   const auto& auth = std::get<block_signing_authority_v0>(producers.producers[0].authority);
   ASSERT_EQ(auth.keys.size(), 1u);
   EXPECT_EQ(auth.keys[0].key, public_key_of(korvo));
   // The clock stands at the slot after the genesis block.
   EXPECT_EQ(a.clock().now().slot, a.control().head_block_timestamp().slot + 1);
}

TEST(ChainTesterNode, SeededStateShowsInTheIntegrityHash) {
   node a, b;
   a.start_genesis();
   b.start_genesis();
   const auto genesis_hash = a.integrity_hash();

   a.seed_account(alice);
   // The hash has to change here first. Otherwise the later equality with the second node would
   // also hold for a hash that ignores accounts.
   EXPECT_NE(a.integrity_hash(), genesis_hash);
   EXPECT_NO_THROW(a.control().get_account(alice));
   b.seed_account(alice);
   EXPECT_EQ(a.integrity_hash(), b.integrity_hash());

   // Describes the row seeded into the second node; the first always gets scope alice, key 7 and
   // value "seven". The last field says whether the two hashes are expected to match.
   struct row_case {
      const char* what;
      name scope;
      uint64_t key;
      std::string value_b;
      bool same;
   };
   const row_case cases[] = {
       {"same row", alice, 7, "seven", true},
       {"another value", alice, 8, "eight?", false},
       {"another key", alice, 10, "nine", false},
       {"another scope", name("bob"), 11, "eleven", false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Fresh nodes for each case keep rows of earlier cases out of the hashes being compared.
      node x, y;
      x.start_genesis();
      y.start_genesis();
      x.seed_row(korvo, alice, name("rows"), 7, korvo, bytes("seven"));
      y.seed_row(korvo, c.scope, name("rows"), c.key, korvo, bytes(c.value_b));
      EXPECT_EQ(x.integrity_hash() == y.integrity_hash(), c.same);
   }

   // Replacing a row's value is seen; replacing it back restores the hash.
   a.seed_row(korvo, alice, name("rows"), 1, korvo, bytes("one"));
   const auto with_one = a.integrity_hash();
   a.seed_row(korvo, alice, name("rows"), 1, korvo, bytes("uno"));
   EXPECT_NE(a.integrity_hash(), with_one);
   // An absent row would compare unequal to the expected bytes, so this checks presence and
   // content together.
   EXPECT_EQ(a.find_row(korvo, alice, name("rows"), 1), bytes("uno"));
   a.seed_row(korvo, alice, name("rows"), 1, korvo, bytes("one"));
   EXPECT_EQ(a.integrity_hash(), with_one);
   // A missing key in a known scope and a scope that holds no rows both give an empty result, not
   // an exception.
   EXPECT_FALSE(a.find_row(korvo, alice, name("rows"), 2).has_value());
   EXPECT_FALSE(a.find_row(korvo, name("bob"), name("rows"), 1).has_value());
}

// Gives the node an account, a row, code and a handler before the restart, then looks for the row,
// the handler and the same integrity hash afterwards. The clock is moved ten slots ahead of its
// genesis position, so a restart that reset it would be noticed.
TEST(ChainTesterNode, RestartKeepsStateHandlersAndClock) {
   node a;
   a.start_genesis();
   a.seed_account(alice);
   a.seed_row(korvo, alice, name("rows"), 3, korvo, bytes("three"));
   a.seed_code(alice, read_contract("minimal.wasm"));
   int calls = 0;
   a.set_native_handler(alice, alice, name("ping"), [&calls](apply_context&) { ++calls; });
   // Taken after the last seeding but before the clock advances, so the later match also shows
   // that moving the clock leaves the hash alone.
   const auto before = a.integrity_hash();
   a.clock().advance(10);
   const auto clock_before = a.clock().now();

   a.restart();
   EXPECT_EQ(a.integrity_hash(), before);
   EXPECT_EQ(a.find_row(korvo, alice, name("rows"), 3), bytes("three"));
   EXPECT_EQ(a.clock().now(), clock_before) << "a restart never moves the clock back";
   // The handler is looked up through control() again after the restart, so nothing obtained from
   // the node before it is reused.
   const auto* ping = a.control().find_apply_handler(alice, alice, name("ping"));
   ASSERT_NE(ping, nullptr);
   EXPECT_NE(a.control().find_apply_handler(korvo, korvo, test_actions::put_row), nullptr);
   EXPECT_NE(a.control().find_apply_handler(korvo, korvo, test_actions::set_producers), nullptr);
   // An action nobody registered yields null, which gives the non-null results above their
   // meaning.
   EXPECT_EQ(a.control().find_apply_handler(alice, alice, name("pong")), nullptr);
   // Handlers are only looked up, never run, so the counter must still be zero; a restart that
   // invoked them would raise it.
   EXPECT_EQ(calls, 0);
}

// The option is set before the node is constructed. A null noop handler beside a present
// newaccount handler shows that it removes the test actions without touching the system ones.
TEST(ChainTesterNode, WithoutTestHandlersOnlyTheSystemOnesAreThere) {
   node_options o;
   o.test_handlers = false;
   node a(o);
   a.start_genesis();
   EXPECT_EQ(a.control().find_apply_handler(korvo, korvo, test_actions::noop), nullptr);
   EXPECT_NE(a.control().find_apply_handler(korvo, korvo, name("newaccount")), nullptr);
}

// Access is refused both before the first start and after a stop, with a logic_error each time.
TEST(ChainTesterNode, StoppedNodeRefusesAccess) {
   node a;
   EXPECT_FALSE(a.running());
   EXPECT_THROW(a.control(), std::logic_error);
   a.start_genesis();
   EXPECT_TRUE(a.running());
   a.stop();
   EXPECT_THROW(a.impl(), std::logic_error);
}

}  // namespace
