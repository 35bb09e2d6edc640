// Legacy producer schedule proposals recorded in the global properties (versions, refusals,
// limits), their discard when a legacy block proposes a finalizer policy, and the producers'
// permissions that follow the active schedule.

#include "controller/producing_node.hpp"

#include <korvo/chain/authorization/permission_objects.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/trx_block_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

// Calls set_proposed_producers_legacy on a node with an open legacy block and checks the version
// it returns, or -1 for a refusal, against the global property row. Tests arrange the schedules a
// proposal is compared with by writing to the pending block's header state.
// merge_trx_block_context is then used to show how a finalizer policy clears such proposals, and
// update_producers_authority to show how the active schedule turns into permissions. The block
// must be opened first, as both the proposals and the permissions read the pending block.
std::vector<producer_authority> producers(size_t n, const std::string& prefix = "p") {
   std::vector<producer_authority> out;
   for (size_t i = 0; i < n; ++i) {
      std::string s = prefix;
      // Writes i in base 26 with the lowest digit first, so names never repeat: 0 gives "pa", 25
      // gives "pz" and 26 gives "pab". Stopping after the digit is written makes 0 produce one
      // letter instead of none.
      for (size_t v = i;; v /= 26) {
         s.push_back(static_cast<char>('a' + v % 26));
         if (v < 26) break;
      }
      out.push_back(tolvane_test::producer(s));
   }
   return out;
}

const global_property_object& gpo(producing_node& n) { return n.impl().db.get<global_property_object>(); }

// Converts the row's stored form into an ordinary schedule, so that tests can compare it with ==.
producer_authority_schedule proposed(producing_node& n) {
   return producer_authority_schedule::from_shared(gpo(n).proposed_schedule);
}

TEST(ProducerScheduleProposals, LimitOf125Producers) {
   producing_node n;
   n.open_legacy_block();
   // One producer over the limit throws instead of returning -1, and the check comes before
   // anything is written to the row.
   EXPECT_THROW(n.impl().set_proposed_producers_legacy(producers(126)), wasm_execution_error);
   EXPECT_FALSE(gpo(n).proposed_schedule_block_num.has_value()) << "a refused proposal records nothing";

   EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(125)), 1) << "active schedule version 0, plus 1";
   EXPECT_EQ(gpo(n).proposed_schedule_block_num, std::optional<uint32_t>(2u));
   EXPECT_EQ(proposed(n).version, 1u);
   EXPECT_EQ(proposed(n).producers, producers(125));
}

TEST(ProducerScheduleProposals, EmptyListUntilItIsDisallowed) {
   {
      // Naming the feature here makes it available but does not activate it, so an empty list is
      // still accepted. The second half differs by the activate call alone.
      producing_node n({builtin_protocol_feature_t::disallow_empty_producer_schedule});
      n.open_legacy_block();
      EXPECT_EQ(n.impl().set_proposed_producers_legacy({}), 1) << "recorded like any other proposal";
      EXPECT_EQ(proposed(n).version, 1u);
      EXPECT_TRUE(proposed(n).producers.empty());
   }
   {
      producing_node n({builtin_protocol_feature_t::disallow_empty_producer_schedule});
      n.open_legacy_block();
      n.activate(builtin_protocol_feature_t::disallow_empty_producer_schedule, 2);
      EXPECT_EQ(n.impl().set_proposed_producers_legacy({}), -1);
      EXPECT_FALSE(gpo(n).proposed_schedule_block_num.has_value());
   }
}

TEST(ProducerScheduleProposals, SecondProposalOfABlockReplacesTheFirst) {
   producing_node n;
   n.open_legacy_block();
   EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(3, "a")), 1);
   // Version 1 again, not 2: the version counts from the active schedule, and an outstanding
   // proposal does not advance it.
   EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(2, "b")), 1) << "computed from the same schedule";
   EXPECT_EQ(proposed(n).producers, producers(2, "b"));
   EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(2, "b")), -1) << "equal to the outstanding one";
   EXPECT_EQ(proposed(n).producers, producers(2, "b"));
}

TEST(ProducerScheduleProposals, RefusalsLeaveTheRowAlone) {
   struct refusal_case {
      const char* label;
      std::function<void(producing_node&)> arrange;
      std::vector<producer_authority> list;
   };
   const std::vector<refusal_case> cases = {
       {"outstanding proposal of an earlier block",
        [](producing_node& n) {
           // The outstanding proposal dates from block 1 while block 2 is being built. Replacing a
           // proposal is allowed within one block, but one from an earlier block has to stay until
           // it is dealt with.
           n.impl().db.modify(gpo(n), [](global_property_object& g) {
              g.proposed_schedule_block_num = 1;
              g.proposed_schedule = producer_authority_schedule{1, producers(1, "old")};
           });
        },
        producers(2, "new")},
       {"equal to the active schedule, nothing pending",
        [](producing_node& n) {
           // With the pending producers cleared, the proposal is compared with the active schedule
           // instead.
           std::get<building_block::building_block_legacy>(std::get<building_block>(n.impl().pending->block_stage).v)
               .pending_block_header_state.parent_pending_schedule.schedule.producers.clear();
        },
        {}},
       {"equal to the pending schedule",
        [](producing_node& n) {
           auto& bb = std::get<building_block::building_block_legacy>(
               std::get<building_block>(n.impl().pending->block_stage).v);
           // A pending schedule that is not empty is what a proposal is compared with, so
           // repeating it is refused.
           bb.pending_block_header_state.parent_pending_schedule.schedule = {4, producers(2, "pend")};
        },
        producers(2, "pend")},
       {"finalizer policy proposed earlier in the block",
        [](producing_node& n) {
           // The block number alone marks a finalizer policy as proposed; the policy itself can
           // stay at its default.
           std::get<building_block>(n.impl().pending->block_stage).common().proposed_finalizer_policy_block_num = 2;
        },
        producers(2, "x")},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      producing_node n;
      n.open_legacy_block();
      c.arrange(n);
      auto list = c.list;
      // The active producers are known only once a node exists, so this case cannot state its list
      // in the table.
      if (std::string(c.label) == "equal to the active schedule, nothing pending") list = n.impl().pending->active_producers().producers;
      // In the first case the row already holds a proposal, so the check compares before and after
      // instead of expecting an empty row.
      const auto before_num = gpo(n).proposed_schedule_block_num;
      const auto before = proposed(n);
      EXPECT_EQ(n.impl().set_proposed_producers_legacy(list), -1);
      EXPECT_EQ(gpo(n).proposed_schedule_block_num, before_num);
      EXPECT_EQ(proposed(n), before);
   }
}

TEST(ProducerScheduleProposals, VersionFollowsThePendingElseTheActiveSchedule) {
   {
      producing_node n;
      auto& bb = n.open_legacy_block();
      // The pending schedule has version 4, so the proposal gets 4 + 1 = 5.
      bb.pending_block_header_state.parent_pending_schedule.schedule = {4, producers(2, "pend")};
      EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(3)), 5);
   }
   {
      producing_node n;
      auto& bb = n.open_legacy_block();
      bb.pending_block_header_state.active_schedule.version = 4;
      bb.pending_block_header_state.parent_pending_schedule.schedule.producers.clear();  // nothing pending
      EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(3)), 5);
   }
   {
      producing_node n;
      auto& bb = n.open_legacy_block();
      // The promoted schedule goes before the one carried in the header state: 7 + 1 = 8.
      bb.new_pending_producer_schedule = producer_authority_schedule{7, producers(1, "promoted")};
      EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(3)), 8) << "the schedule promoted at this start";
   }
}

// The block number is what makes the merge treat the policy as proposed. The 7 becomes its
// generation, which a test reads back from the block.
trx_block_context finalizer_proposal(uint32_t block_num) {
   trx_block_context context;
   context.proposed_finalizer_policy_block_num = block_num;
   context.proposed_finalizer_policy = *tolvane_test::finalizer_policy_of(7, {"f1"});
   return context;
}

TEST(ProducerScheduleProposals, FinalizerPolicyDiscardsLegacyProposals) {
   producing_node n;
   auto& bb = n.open_legacy_block();
   // an outstanding proposal of an earlier block, a schedule promoted at this start and one
   // carried over from the parent
   n.impl().db.modify(gpo(n), [](global_property_object& g) {
      g.proposed_schedule_block_num = 1;
      g.proposed_schedule = producer_authority_schedule{1, producers(1, "old")};
   });
   bb.new_pending_producer_schedule = producer_authority_schedule{3, producers(2, "prom")};
   bb.pending_block_header_state.parent_pending_schedule.schedule = {2, producers(2, "carried")};

   auto context = finalizer_proposal(2);
   // bb refers to the block held by the node, so the effects of this merge can be read through it.
   // The row is reset completely, the promoted schedule is dropped, and the carried one loses its
   // producers but keeps version 2.
   n.impl().merge_trx_block_context(context);
   EXPECT_FALSE(gpo(n).proposed_schedule_block_num.has_value());
   EXPECT_EQ(proposed(n), producer_authority_schedule{});
   EXPECT_FALSE(bb.new_pending_producer_schedule.has_value());
   EXPECT_TRUE(bb.pending_block_header_state.parent_pending_schedule.schedule.producers.empty());
   EXPECT_EQ(bb.pending_block_header_state.parent_pending_schedule.schedule.version, 2u) << "the version stays";
   EXPECT_EQ(bb.proposed_finalizer_policy_block_num, std::optional<uint32_t>(2u));
   EXPECT_EQ(bb.proposed_finalizer_policy.generation, 7u);
   EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(2, "late")), -1) << "a later proposal is refused";
}

TEST(ProducerScheduleProposals, SameTransactionProposalIsDiscardedWithItsContext) {
   producing_node n;
   n.open_legacy_block();
   // The proposal goes into the row at once, before the transaction's context is merged. The merge
   // therefore has to remove it from there as well; dropping it from the context would not be
   // enough.
   EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(2, "same")), 1);
   ASSERT_TRUE(gpo(n).proposed_schedule_block_num.has_value());
   auto context = finalizer_proposal(2);
   n.impl().merge_trx_block_context(context);
   EXPECT_FALSE(gpo(n).proposed_schedule_block_num.has_value());
}

TEST(ProducerScheduleProposals, ContextWithoutFinalizerPolicyOnlyMerges) {
   producing_node n;
   auto& bb = n.open_legacy_block();
   EXPECT_EQ(n.impl().set_proposed_producers_legacy(producers(2, "kept")), 1);
   bb.new_pending_producer_schedule = producer_authority_schedule{3, producers(1, "prom")};
   trx_block_context context;
   context.proposed_schedule_block_num = 2;
   context.proposed_schedule = producer_authority_schedule{9, producers(1, "ctx")};
   // With no finalizer policy in the context, the row and the promoted schedule stay as they were,
   // and the context's schedule lands in the block's own fields as version 9.
   n.impl().merge_trx_block_context(context);
   EXPECT_TRUE(gpo(n).proposed_schedule_block_num.has_value());
   EXPECT_TRUE(bb.new_pending_producer_schedule.has_value());
   EXPECT_EQ(bb.proposed_schedule_block_num, std::optional<uint32_t>(2u));
   EXPECT_EQ(bb.proposed_schedule.version, 9u);
}

authority prods_authority(producing_node& n, const char* permission) {
   return n.impl()
       .auth_manager.get_permission({name("korvo.prods"), name(permission)})
       .auth.to_authority();
}

TEST(ProducerScheduleProposals, ProducersPermissionsFollowTheActiveSchedule) {
   struct threshold_case {
      size_t n;
      uint32_t active, major, minor;
   };
   // The thresholds follow from integer division: n * 2 / 3 + 1 for active, n / 2 + 1 for major
   // and n / 3 + 1 for minor. For 21 producers that is 15, 11 and 8. One producer gives 1
   // throughout, as the quotients are 0.
   for (const auto& c : {threshold_case{21, 15, 11, 8}, threshold_case{1, 1, 1, 1}, threshold_case{4, 3, 3, 2}}) {
      SCOPED_TRACE(c.n);
      producing_node n;
      auto& bb = n.open_legacy_block();
      const auto list = producers(c.n, "z");
      // Replaces the active schedule in place, so no proposal has to pass through its stages
      // first.
      bb.pending_block_header_state.active_schedule.producers = list;
      n.impl().update_producers_authority();
      EXPECT_EQ(prods_authority(n, "active").threshold, c.active);
      EXPECT_EQ(prods_authority(n, "prod.major").threshold, c.major);
      EXPECT_EQ(prods_authority(n, "prod.minor").threshold, c.minor);
      const auto auth = prods_authority(n, "prod.minor");
      ASSERT_EQ(auth.accounts.size(), c.n);
      EXPECT_TRUE(auth.keys.empty());
      EXPECT_TRUE(auth.waits.empty());
      for (size_t i = 0; i < c.n; ++i) {
         // The accounts are compared index by index with the schedule. Each delegates to the
         // producer's own active permission with weight 1, so a threshold is simply a number of
         // producers.
         EXPECT_EQ(auth.accounts[i].permission, (permission_level{list[i].producer_name, name("active")}));
         EXPECT_EQ(auth.accounts[i].weight, 1u);
      }
   }
}

TEST(ProducerScheduleProposals, UnchangedScheduleWritesNoPermission) {
   producing_node n;
   auto& bb = n.open_legacy_block();
   n.impl().update_producers_authority();  // the genesis schedule, as the permissions already are
   // In read-only mode a write throws, so a call that returns quietly has written nothing.
   n.impl().db.set_read_only_mode();
   EXPECT_NO_THROW(n.impl().update_producers_authority()) << "nothing to write";
   bb.pending_block_header_state.active_schedule.producers = producers(2);
   // Also proves that the read-only trap works; without it, the quiet call above would show
   // nothing.
   EXPECT_THROW(n.impl().update_producers_authority(), std::logic_error) << "a change must be written";
   n.impl().db.unset_read_only_mode();
}

}  // namespace
