// The chain tester producing blocks through the controller: native-action and contract
// transactions in blocks signed by the scheduled producer, failing transactions left out,
// empty slots, restarts that keep the head and the state, and producer schedule changes.

#include "chain_tester/chain_tester.hpp"
#include "support/contract_words.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace chain_tester;

namespace {

const name korvo("korvo");
const name active("active");
const name alice("alice");
const name bob("bob");
const name token("token");

std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

uint64_t balance(node& n, name owner) {
   const auto row = n.find_row(token, owner, name("accounts"), 0);
   if (!row || row->size() != 8) return 0;
   uint64_t v = 0;
   std::memcpy(&v, row->data(), 8);
   return v;
}

/// The key that signed the chain head (a legacy head).
jx::crypto::public_key head_signee(node& n) {
   const auto bsp = n.control().head_block_state_legacy();
   return jx::crypto::public_key(bsp->block->producer_signature, bsp->sig_digest());
}

std::vector<char> put_row(name scope, uint64_t key, const std::string& value) {
   return jx::raw::pack(put_row_data{scope, key, bytes(value)});
}

/// A producer with alice, bob and the token contract seeded, features activated.
struct producing : ::testing::Test {
   node producer;
   void SetUp() override {
      producer.start_genesis();
      for (name a : {alice, bob, token}) producer.seed_account(a);
      producer.seed_code(token, read_contract("token.wasm"));
   }
};

TEST_F(producing, FirstBlocksActivateTheConfiguredFeatures) {
   const auto first = producer.produce_block();
   EXPECT_EQ(first->block_num(), 2u);
   EXPECT_EQ(first->producer, korvo);
   EXPECT_EQ(first->timestamp.slot, block_timestamp_type(genesis_time()).slot + 1);
   EXPECT_TRUE(producer.control().is_builtin_activated(builtin_protocol_feature_t::preactivate_feature));
   EXPECT_FALSE(producer.control().is_builtin_activated(builtin_protocol_feature_t::get_sender));
   EXPECT_FALSE(producer.features_active());
   producer.activate_features();
   EXPECT_EQ(producer.control().head_block_num(), 3u);
   EXPECT_TRUE(producer.control().is_builtin_activated(builtin_protocol_feature_t::get_sender));
   EXPECT_FALSE(producer.control().is_builtin_activated(builtin_protocol_feature_t::tolvane))
       << "not configured by default";
   EXPECT_TRUE(producer.control().get_preactivated_protocol_features().empty());
   producer.activate_features();
   EXPECT_EQ(producer.control().head_block_num(), 3u) << "nothing left to activate";
}

TEST_F(producing, BlocksCarryNativeAndContractTransactions) {
   producer.activate_features();
   const auto first = producer.control().head_block();

   producer.push_action(korvo, test_actions::put_row, {{alice, active}}, put_row(alice, 5, "five"));
   producer.push_action(token, name("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), 1000}));
   producer.push_action(token, name("transfer"), {{alice, active}}, chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 300}));
   const auto b = producer.produce_block();
   EXPECT_EQ(b->block_num(), 4u);
   EXPECT_EQ(b->previous, first->calculate_id());
   EXPECT_EQ(b->transactions.size(), 3u);
   EXPECT_EQ(producer.control().head_block_id(), b->calculate_id());
   EXPECT_EQ(producer.find_row(korvo, alice, test_actions::rows_table, 5), bytes("five"));
   EXPECT_EQ(balance(producer, alice), 700u);
   EXPECT_EQ(balance(producer, bob), 300u);
   // The block is signed by the key derived from its producer's name.
   EXPECT_EQ(head_signee(producer), public_key_of(korvo));
}

TEST_F(producing, FailedTransactionsStayOutOfTheBlock) {
   producer.activate_features();
   producer.push_action(token, name("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), 10}));
   const auto before = producer.integrity_hash();
   struct failing {
      const char* what;
      name account, action_name;
      std::vector<permission_level> auth;
      std::vector<char> data;
   };
   const failing cases[] = {
       {"native handler failure", korvo, test_actions::fail, {{alice, active}}, bytes("refused")},
       {"contract assertion (overdraft)", token, name("transfer"), {{alice, active}},
        chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 11})},
       {"missing authorization", token, name("transfer"), {{bob, active}},
        chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 1})},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_THROW(producer.push_action(c.account, c.action_name, c.auth, c.data), jx::exception);
   }
   const auto b = producer.produce_block();
   EXPECT_EQ(b->transactions.size(), 1u) << "only the issue";
   EXPECT_EQ(balance(producer, alice), 10u);
   EXPECT_NE(producer.integrity_hash(), before);
}

TEST_F(producing, EmptySlotsAndManyBlocks) {
   const auto blocks = producer.produce_blocks(10);
   ASSERT_EQ(blocks.size(), 10u);
   for (size_t i = 1; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i]->previous, blocks[i - 1]->calculate_id());
      EXPECT_EQ(blocks[i]->timestamp.slot, blocks[i - 1]->timestamp.slot + 1);
   }
   const auto later = producer.produce_block_after(5);
   EXPECT_EQ(later->timestamp.slot, blocks.back()->timestamp.slot + 6);
   EXPECT_EQ(producer.control().head_block_num(), 12u);
   // The block log holds every block in order.
   const auto logged = producer.blocks_from(2);
   ASSERT_EQ(logged.size(), 11u);
   EXPECT_EQ(logged.back()->calculate_id(), later->calculate_id());
}

TEST_F(producing, RestartKeepsTheHeadAndTheState) {
   producer.activate_features();
   for (int i = 0; i < 5; ++i) {
      producer.push_action(korvo, test_actions::put_row, {{alice, active}}, put_row(alice, i, "v" + std::to_string(i)));
      producer.produce_block();
   }
   const auto head = producer.control().head_block_id();
   const auto hash = producer.integrity_hash();
   producer.restart();
   EXPECT_EQ(producer.control().head_block_id(), head);
   EXPECT_EQ(producer.integrity_hash(), hash);
   // Production goes on from the restarted head.
   const auto next = producer.produce_block();
   EXPECT_EQ(next->previous, head);
}

TEST_F(producing, AbortedBlockLeavesNoTrace) {
   producer.activate_features();
   const auto hash = producer.integrity_hash();
   const auto head = producer.control().head_block_id();
   producer.push_action(korvo, test_actions::put_row, {{alice, active}}, put_row(alice, 1, "gone"));
   const auto dropped = producer.abort_block();
   EXPECT_EQ(dropped.size(), 1u);
   EXPECT_EQ(producer.integrity_hash(), hash);
   EXPECT_EQ(producer.control().head_block_id(), head);
   EXPECT_FALSE(producer.find_row(korvo, alice, test_actions::rows_table, 1).has_value());
}

TEST_F(producing, NewProducersTakeOverWithTheirOwnKeys) {
   producer.activate_features();
   producer.set_producers({alice, bob});
   producer.produce_block();
   // The proposal becomes pending, then active once its block is irreversible.
   bool seen_alice = false, seen_bob = false;
   for (int i = 0; i < 200 && !(seen_alice && seen_bob); ++i) {
      const auto b = producer.produce_block();
      if (b->producer == alice) {
         seen_alice = true;
         EXPECT_EQ(head_signee(producer), public_key_of(alice));
      }
      if (b->producer == bob) {
         seen_bob = true;
         EXPECT_EQ(head_signee(producer), public_key_of(bob));
      }
   }
   EXPECT_TRUE(seen_alice);
   EXPECT_TRUE(seen_bob);
   EXPECT_EQ(producer.control().head_active_producers().version, 1u);
}

/// The same script of blocks and transactions on a fresh producer; returns its head.
struct scripted {
   node n;
   explicit scripted(node_options o = {}) : n(std::move(o)) {
      n.start_genesis();
      for (name a : {alice, bob, token}) n.seed_account(a);
      n.seed_code(token, read_contract("token.wasm"));
      n.activate_features();
      n.push_action(token, name("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), 5000}));
      for (uint64_t i = 1; i <= 4; ++i) {
         n.push_action(token, name("transfer"), {{alice, active}}, chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), i}));
         n.push_action(korvo, test_actions::put_row, {{bob, active}}, put_row(bob, i, std::to_string(i)));
         n.produce_block();
      }
   }
};

TEST(ChainTesterDeterminism, TwoProducersFedTheSameMakeTheSameChain) {
   scripted a, b;
   EXPECT_EQ(a.n.control().head_block_num(), 7u);
   EXPECT_EQ(a.n.control().head_block_id(), b.n.control().head_block_id());
   EXPECT_EQ(a.n.integrity_hash(), b.n.integrity_hash());
   EXPECT_EQ(balance(a.n, bob), 10u);
   // One more transaction on one side only: the chains part.
   a.n.push_action(korvo, test_actions::noop, {{alice, active}}, {});
   a.n.produce_block();
   b.n.produce_block();
   EXPECT_NE(a.n.control().head_block_id(), b.n.control().head_block_id());
   EXPECT_NE(a.n.integrity_hash(), b.n.integrity_hash());
}

TEST(ChainTesterSnapshots, NodeStartedFromASnapshotHasTheSameState) {
   scripted a;
   const auto file = a.n.dir() / "at-head.bin";
   a.n.write_snapshot(file);
   const auto hash = a.n.integrity_hash();

   node b;
   b.start_from_snapshot(file);
   EXPECT_EQ(b.control().head_block_id(), a.n.control().head_block_id());
   EXPECT_EQ(b.integrity_hash(), hash);
   EXPECT_EQ(b.find_row(korvo, bob, test_actions::rows_table, 3), bytes("3"));
   // Both go on to make the same block.
   a.n.push_action(token, name("transfer"), {{bob, active}}, chain_test::contract_words({bob.to_uint64_t(), alice.to_uint64_t(), 2}));
   b.push_action(token, name("transfer"), {{bob, active}}, chain_test::contract_words({bob.to_uint64_t(), alice.to_uint64_t(), 2}));
   EXPECT_EQ(a.n.produce_block()->calculate_id(), b.produce_block()->calculate_id());
   EXPECT_EQ(a.n.integrity_hash(), b.integrity_hash());

   // No snapshot while a block is pending.
   a.n.start_block();
   EXPECT_THROW(a.n.write_snapshot(a.n.dir() / "pending.bin"), block_validate_exception);
}

/// The chain head is a block of the new finality mode.
bool tolvane_head(node& n) { return std::holds_alternative<block_state_ptr>(n.impl().chain_head.internal()); }

TEST(ChainTesterFinality, ProducesAcrossTheSwitchToTolvaneAndFinalizes) {
   node_options o;
   o.features = all_features();
   node p(o);
   p.set_local_finalizers({"f1", "f2", "f3"});
   p.start_genesis();
   p.seed_account(alice);
   p.activate_features();
   ASSERT_TRUE(p.control().is_builtin_activated(builtin_protocol_feature_t::tolvane));
   EXPECT_FALSE(tolvane_head(p));

   p.set_finalizers({"f1", "f2", "f3"});
   p.produce_block();
   uint64_t key = 0;
   for (int i = 0; i < 40 && !tolvane_head(p); ++i) {
      p.push_action(korvo, test_actions::put_row, {{alice, active}}, put_row(alice, key++, "legacy"));
      p.produce_block();
   }
   ASSERT_TRUE(tolvane_head(p)) << "the switch never happened";
   const uint32_t critical = p.control().head_block_num();
   ASSERT_NE(p.control().head_active_finalizer_policy(), nullptr);
   EXPECT_EQ(p.control().head_active_finalizer_policy()->finalizers.size(), 3u);

   // Proper blocks with transactions; the local finalizers' votes make blocks final.
   for (int i = 0; i < 8; ++i) {
      p.push_action(korvo, test_actions::put_row, {{alice, active}}, put_row(alice, key++, "proper"));
      p.produce_block();
   }
   EXPECT_TRUE(tolvane_head(p));
   EXPECT_GT(p.control().fork_db_root().block_num(), critical) << "finality stalled after the switch";
   EXPECT_EQ(p.find_row(korvo, alice, test_actions::rows_table, key - 1), bytes("proper"));

   const auto head = p.control().head_block_id();
   const auto hash = p.integrity_hash();
   p.restart();
   EXPECT_EQ(p.control().head_block_id(), head);
   EXPECT_EQ(p.integrity_hash(), hash);
   EXPECT_EQ(p.produce_block()->previous, head);
}

/// A producer with local finalizers f1..f3, switched to tolvane with them as its policy.
struct tolvane_producer {
   node p;
   tolvane_producer() : p(options()) {
      p.set_local_finalizers({"f1", "f2", "f3"});
      p.start_genesis();
      for (name a : {alice, bob}) p.seed_account(a);
      p.activate_features();
      p.set_finalizers({"f1", "f2", "f3"});
      for (int i = 0; i < 40 && !tolvane_head(p); ++i) p.produce_block();
   }
   static node_options options() {
      node_options o;
      o.features = all_features();
      return o;
   }
};

// A node started from a snapshot has the snapshot's head as its fork database root, a block
// state without its block. It must start again from the files it left, in both modes, also
// once it has produced on top of that root.
TEST(ChainTesterSnapshots, NodeStartedFromASnapshotStartsAgainWithoutReplay) {
   scripted legacy;
   tolvane_producer newer;
   ASSERT_TRUE(tolvane_head(newer.p));
   for (node* source : {&legacy.n, &newer.p}) {
      SCOPED_TRACE(tolvane_head(*source) ? "tolvane head" : "legacy head");
      const auto file = source->dir() / "head.bin";
      source->write_snapshot(file);
      node b;
      b.start_from_snapshot(file);
      const block_id_type head = b.control().head_block_id();
      ASSERT_EQ(head, source->control().head_block_id());
      const auto hash = b.integrity_hash();
      b.stop();
      EXPECT_TRUE(std::filesystem::exists(b.config().blocks_dir / "reversible" / "fork_db.dat"));
      b.restart();
      EXPECT_EQ(b.control().head_block_id(), head);
      EXPECT_EQ(b.control().fork_db_root().id(), head);
      EXPECT_EQ(b.integrity_hash(), hash);

      const auto next = b.produce_block();
      EXPECT_EQ(next->previous, head);
      b.stop();
      b.restart();
      EXPECT_EQ(b.control().head_block_id(), next->calculate_id());
   }
}

TEST(ChainTesterFinality, FinalizerPolicyChangesAfterTheSwitch) {
   tolvane_producer t;
   ASSERT_TRUE(tolvane_head(t.p));
   auto& c = t.p.control();
   const auto first = c.head_active_finalizer_policy();
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->finalizers.size(), 3u);

   t.p.set_finalizers({"f1", "f2", "f3", "f4"});
   t.p.produce_block();
   bool pending_seen = false;
   for (int i = 0; i < 20 && c.head_active_finalizer_policy()->finalizers.size() == 3; ++i) {
      if (c.head_pending_finalizer_policy()) pending_seen = true;
      t.p.produce_block();
   }
   const auto now = c.head_active_finalizer_policy();
   ASSERT_EQ(now->finalizers.size(), 4u) << "the proposed policy never became active";
   EXPECT_GT(now->generation, first->generation);
   EXPECT_EQ(now->threshold, 3u);
   EXPECT_TRUE(pending_seen) << "a proposed policy is pending before it is active";
   EXPECT_EQ(now->finalizers[3].public_key, finalizer_key_of("f4").get_public_key());

   // Three of four local votes still reach the threshold: finality goes on.
   const uint32_t root = c.fork_db_root().block_num();
   t.p.produce_blocks(4);
   EXPECT_GT(c.fork_db_root().block_num(), root);
}

TEST(ChainTesterFinality, NewProducersTakeOverAfterTheSwitch) {
   tolvane_producer t;
   ASSERT_TRUE(tolvane_head(t.p));
   t.p.set_producers({alice, bob});
   bool seen_alice = false, seen_bob = false;
   for (int i = 0; i < 300 && !(seen_alice && seen_bob); ++i) {
      const auto b = t.p.produce_block();
      seen_alice = seen_alice || b->producer == alice;
      seen_bob = seen_bob || b->producer == bob;
      EXPECT_TRUE(b->producer == korvo || b->producer == alice || b->producer == bob) << b->producer.to_string();
   }
   EXPECT_TRUE(seen_alice);
   EXPECT_TRUE(seen_bob);
   const auto& active = t.p.control().head_active_producers();
   ASSERT_EQ(active.producers.size(), 2u);
   EXPECT_EQ(active.producers[0].producer_name, alice);
   // Finality goes on under the new producers.
   const uint32_t root = t.p.control().fork_db_root().block_num();
   t.p.produce_blocks(4);
   EXPECT_GT(t.p.control().fork_db_root().block_num(), root);
}

}  // namespace
