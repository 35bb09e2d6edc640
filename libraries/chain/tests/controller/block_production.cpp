// Blocks produced from genesis with transactions: native-action and contract transactions in
// a legacy block and, after the switch, in a tolvane block, each block's transaction root
// checked against receipt digests and trees computed here byte by byte; and producer schedule
// proposals made by a transaction, recorded by the kind of the block.

#include "controller/controller_trx_node.hpp"
#include "controller/producing_node.hpp"

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using status = controller::block_status;

// Passes pointer and length, so zero bytes inside the string are hashed like the rest.
digest_type sha(const std::string& bytes) { return jx::sha256::hash(bytes.data(), bytes.size()); }

/// The receipt digest written out: status byte, CPU as 4 bytes little-endian, NET words as
/// LEB128, then the packed transaction's packed digest (a produced block carries its input
/// transactions whole) or the transaction id.
digest_type receipt_digest(const transaction_receipt& r) {
   std::string bytes;
   bytes.push_back(static_cast<char>(r.status));
   for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((r.cpu_usage_us >> (8 * i)) & 0xff));
   uint32_t v = r.net_usage_words.value;
   // Seven bits per round, lowest first, with the top bit set while more follow: 300 gives 0xac,
   // 0x02. The test comes at the end of the loop so that zero still writes its single 0x00 byte.
   do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      bytes.push_back(static_cast<char>(v ? (b | 0x80) : b));
   } while (v);
   const digest_type trx = std::holds_alternative<packed_transaction>(r.trx)
                               ? std::get<packed_transaction>(r.trx).packed_digest()
                               : std::get<transaction_id_type>(r.trx);
   bytes.append(trx.data(), 32);
   return sha(bytes);
}

digest_type pair_hash(const digest_type& l, const digest_type& r) {
   return sha(std::string(l.data(), 32) + std::string(r.data(), 32));
}

// The legacy side mark: the first byte's top bit is set for a right child and cleared for a left
// one. It changes a copy, so the same digest can be used on both sides of a pair.
digest_type marked(const digest_type& d, bool right) {
   digest_type out = d;
   const auto b = static_cast<uint8_t>(out.data()[0]);
   out.data()[0] = static_cast<char>(right ? (b | 0x80) : (b & 0x7f));
   return out;
}

/// Canonical pairs, level by level, the last digest of an odd level repeated.
digest_type legacy_root(std::vector<digest_type> level) {
   // Taken by value because levels are padded and replaced in place. Five digests become six, then
   // three padded to four, then two, then the root. A single digest skips the loop and is returned
   // unhashed.
   if (level.empty()) return digest_type();
   while (level.size() > 1) {
      // Must come before the pairing loop, which reads level[i + 1] and would run past the end of
      // an odd level.
      if (level.size() % 2) level.push_back(level.back());
      std::vector<digest_type> next;
      for (size_t i = 0; i < level.size(); i += 2)
         next.push_back(pair_hash(marked(level[i], false), marked(level[i + 1], true)));
      level = std::move(next);
   }
   return level.front();
}

/// The power-of-two split: the largest power of two below n on the left.
digest_type tolvane_root(const std::vector<digest_type>& leaves, size_t first, size_t n) {
   if (n == 0) return digest_type();
   if (n == 1) return leaves[first];
   // The strict comparison keeps p below n, so the right part is never empty. For n = 5, p goes 1,
   // 2, 4 and the split is 4 + 1; for n = 4 it stops at 2 and the split is even.
   size_t p = 1;
   while (p * 2 < n) p *= 2;
   return pair_hash(tolvane_root(leaves, first, p), tolvane_root(leaves, first + p, n - p));
}

std::vector<digest_type> receipt_digests(const signed_block& b) {
   std::vector<digest_type> out;
   for (const auto& r : b.transactions) out.push_back(receipt_digest(r));
   return out;
}

struct production : trx_node {
   /// Starts the next block as this node's producer would.
   void start_next() { ctl->start_block(ctl->head_block_timestamp().next(), 0, {}, status::incomplete); }
   // Leaves the result in pending->block_stage as a completed_block, where the tests look at it
   // before it is adopted.
   void complete() { ctl->assemble_and_complete_block(tolvane_test::signer_of({"producer"})); }
   std::vector<digest_type> action_digests(bool tolvane) {
      // Works only between start_next and complete, because std::get throws once the stage is no
      // longer a building_block. It returns a copy, which outlives the building block and its
      // lists. The flag must name a list that the block has, as the optional is dereferenced
      // unchecked.
      auto& ad = std::get<building_block>(impl().pending->block_stage).action_receipt_digests();
      const auto& list = tolvane ? *ad.tolvane_digests : *ad.legacy_digests;
      return {list.begin(), list.end()};
   }
};

TEST(BlockProduction, LegacyBlockWithNativeAndContractTransactions) {
   production n;
   n.start_next();
   n.create_account(name("alice"));
   n.create_echo_account(name("echo"));
   const auto trace = n.push({trx_node::echo_action(name("echo"))});
   ASSERT_FALSE(trace->except.has_value()) << trace->except->to_detail_string();
   // Taken after the last push and before completion: earlier it would miss actions, later the
   // building block is gone.
   const auto actions = n.action_digests(false);
   n.complete();

   const auto bsp = std::get<block_state_legacy_ptr>(std::get<completed_block>(n.impl().pending->block_stage).bsp.internal());
   const signed_block& b = *bsp->block;
   ASSERT_EQ(b.transactions.size(), 4u) << "newaccount, newaccount, setcode, the contract's action";
   for (const auto& r : b.transactions) {
      EXPECT_EQ(r.status, transaction_receipt::executed);
      EXPECT_TRUE(std::holds_alternative<packed_transaction>(r.trx));
   }
   EXPECT_EQ(b.transaction_mroot, legacy_root(receipt_digests(b)));
   EXPECT_GE(actions.size(), 5u) << "onblock and at least one action per transaction";
   EXPECT_EQ(b.action_mroot, legacy_root(actions));
   // The block is complete but not adopted, so the head is still its parent. After adoption below,
   // the head number becomes 2.
   EXPECT_EQ(b.previous, n.ctl->head_block_id());
   EXPECT_EQ(bsp->block_num, 2u);

   adopt_completed_block(n.impl());
   EXPECT_EQ(n.ctl->head_block_num(), 2u);
   EXPECT_NO_THROW(n.ctl->get_account(name("alice"))) << "the block's changes were kept";
}

TEST(BlockProduction, TolvaneBlockWithTransactionsAfterTheSwitch) {
   production n;
   // The switch has to precede start_next, so that the new block is built on the tolvane genesis
   // and collects tolvane digests.
   const auto genesis = switch_to_tolvane(*n.ctl);
   n.start_next();
   n.create_account(name("bob"));
   n.create_echo_account(name("echo"));
   ASSERT_FALSE(n.push({trx_node::echo_action(name("echo"))})->except.has_value());
   const auto actions = n.action_digests(true);
   n.complete();

   const auto bsp = std::get<block_state_ptr>(std::get<completed_block>(n.impl().pending->block_stage).bsp.internal());
   const signed_block& b = *bsp->block;
   ASSERT_EQ(b.transactions.size(), 4u);
   const auto digests = receipt_digests(b);
   EXPECT_EQ(b.transaction_mroot, tolvane_root(digests, 0, digests.size()));
   // In a tolvane block the root of its own actions is read from the block state. The header's
   // action_mroot carries the finality root for the latest claim instead, as checked at the end of
   // this test.
   EXPECT_EQ(bsp->block_action_mroot, tolvane_root(actions, 0, actions.size()));
   EXPECT_EQ(b.schedule_version, block_header::proper_tolvane_schedule_version);
   EXPECT_EQ(b.previous, genesis->block_id);
   EXPECT_EQ(b.action_mroot, genesis->get_finality_mroot_claim(genesis->core.latest_qc_claim()));
}

/// A native handler of the system account that proposes the producers packed in its data and
/// remembers the answer.
struct proposing_handler {
   // A pointer lets the const call operator append, and makes copies of the handler write to the
   // one vector the test reads.
   std::vector<int64_t>* answers;
   void operator()(apply_context& context) const {
      auto producers = jx::raw::unpack<std::vector<producer_authority>>(context.act->data);
      answers->push_back(context.control.set_proposed_producers(context.trx_context, std::move(producers)));
   }
};

// Account and action name must match those the handler is registered under, and the packed type
// must be the one the handler unpacks.
action propose_action(const std::vector<producer_authority>& producers) {
   return action({{name("korvo"), name("active")}}, name("korvo"), name("propose"), jx::raw::pack(producers));
}

TEST(BlockProduction, ProducerProposalsByBlockKind) {
   const std::vector<producer_authority> proposed{tolvane_test::producer("bob"), tolvane_test::producer("carol")};
   {
      production n;
      std::vector<int64_t> answers;
      // Registered before the push, since the action runs during it. Each half of the test uses
      // its own chain and so needs its own registration.
      n.impl().set_apply_handler(name("korvo"), name("korvo"), name("propose"), proposing_handler{&answers});
      n.start_next();
      ASSERT_FALSE(n.push({propose_action(proposed)})->except.has_value());
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0], 1) << "legacy: the version of the recorded schedule";
      const auto& gpo = n.ctl->get_global_properties();
      // Recorded at once, while the block is still being built: 2 is the number of that pending
      // block.
      EXPECT_EQ(gpo.proposed_schedule_block_num, std::optional<uint32_t>(2u));
      EXPECT_EQ(producer_authority_schedule::from_shared(gpo.proposed_schedule).producers, proposed);
   }
   {
      production n;
      std::vector<int64_t> answers;
      n.impl().set_apply_handler(name("korvo"), name("korvo"), name("propose"), proposing_handler{&answers});
      const auto genesis = switch_to_tolvane(*n.ctl);
      n.start_next();
      ASSERT_FALSE(n.push({propose_action(proposed)})->except.has_value());
      ASSERT_EQ(answers.size(), 1u);
      // The largest uint32_t value, widened to int64_t, so the answer is positive and not -1.
      EXPECT_EQ(answers[0], 4294967295LL) << "tolvane: recorded in the transaction's block context";
      EXPECT_FALSE(n.ctl->get_global_properties().proposed_schedule_block_num.has_value());
      // The proposal reaches the block state on completion, where it appears as a proposer policy
      // one version above the active one. The global properties stay untouched.
      n.complete();
      const auto bsp =
          std::get<block_state_ptr>(std::get<completed_block>(n.impl().pending->block_stage).bsp.internal());
      ASSERT_TRUE(bsp->latest_proposed_proposer_policy);
      EXPECT_EQ(bsp->latest_proposed_proposer_policy->proposer_schedule.producers, proposed);
      EXPECT_EQ(bsp->latest_proposed_proposer_policy->proposer_schedule.version,
                genesis->active_proposer_policy->proposer_schedule.version + 1);
   }
}

}  // namespace
