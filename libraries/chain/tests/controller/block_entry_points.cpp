// The facade's gates for producing and receiving blocks: the free-space check first, the
// refusals with their messages, and received blocks handed to block application only when
// they link into the fork database of their own kind.

#include "support/exception_reading.hpp"
#include "controller/producing_node.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using status = controller::block_status;

/// Block application that records what reaches it.
struct recording_application : head_moving_application {
   // Ids in the order they arrive. AcceptBlock clears the list before each case, so its size there
   // says whether that case's block was handed on.
   std::vector<block_id_type> created;
   // Stays default-constructed in these tests. The forwarded case checks that a handle came back,
   // not what it holds.
   block_handle answer;
   int apply_calls = 0;

   // Builds no state. It notes the id and the parent handle the controller looked up, then reports
   // head_extended, so a test can tell which parent was resolved.
   controller::accepted_block_result create_block_state(controller_impl&, const block_id_type& id,
                                                        const signed_block_ptr&, const block_handle& prev) override {
      created.push_back(id);
      last_prev = prev.id();
      return {add_result_t::head_extended, answer};
   }
   controller::apply_blocks_result_t apply_blocks(controller_impl&, const controller::forked_trx_callback&,
                                                  const controller::trx_metadata_lookup&) override {
      ++apply_calls;
      // The count 3 differs from the 0 that the controller's own pass reports, so the caller can
      // tell whose result it received.
      return {controller::apply_blocks_result_t::status_t::complete, 3};
   }
   block_id_type last_prev;
};

// Makes a minimal block whose kind rests on schedule_version alone. The tag becomes the producer
// name, which makes blocks with the same parent differ. The id given to accept_block is chosen
// separately and is not calculated from this block.
signed_block_ptr child_of(const block_id_type& parent, bool tolvane, const std::string& tag) {
   auto b = std::make_shared<signed_block>();
   b->previous = parent;
   b->timestamp = block_timestamp_type(1000);
   b->producer = name(tag);
   if (tolvane) b->schedule_version = block_header::proper_tolvane_schedule_version;
   return b;
}

TEST(BlockEntryPoints, FreeSpaceIsCheckedFirst) {
   producing_node n;
   n.impl().configuration.state_guard_size = n.cfg.state_size * 2;  // never enough free space
   const auto when = n.ctl->head_block_timestamp().next();
   // Both statuses must meet the same refusal. Another exception type would escape the catch and
   // fail the test.
   for (auto s : {status::incomplete, status::complete}) {
      try {
         n.ctl->start_block(when, 0, {}, s);
         ADD_FAILURE() << "started";
      } catch (const database_guard_exception& e) {
         // Compares the message template with its placeholders, so the test does not depend on the
         // actual byte counts.
         EXPECT_EQ(chain_test::formats(e).at(0), "database free: ${f}, guard size: ${g}");
      }
   }
   // No block is pending at this point because both starts were refused. Getting the guard
   // exception, and not a complaint about the absent block, shows that the space check comes
   // first.
   EXPECT_THROW(n.ctl->assemble_and_complete_block(tolvane_test::signer_of({"producer"})), database_guard_exception);
   EXPECT_THROW(n.ctl->apply_blocks({}, {}), database_guard_exception);
   // A refused start must leave nothing half-built behind.
   EXPECT_FALSE(n.impl().pending.has_value());
}

TEST(BlockEntryPoints, AssembleAndCompleteSignsTheBlock) {
   producing_node n;
   n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
   n.ctl->assemble_and_complete_block(tolvane_test::signer_of({"producer"}));
   ASSERT_TRUE(n.impl().pending->is_completed());
   // The completed block still sits in pending, yet the controller no longer counts as building.
   EXPECT_FALSE(n.ctl->is_building_block());
   const auto& bsp = std::get<completed_block>(n.impl().pending->block_stage).bsp;
   EXPECT_EQ(bsp.block_num(), 2u);
   // Assembling does not move the head: block 2 links to the head, which is still block 1 until a
   // commit.
   EXPECT_EQ(bsp.header().previous, n.ctl->head_block_id());
   // std::get throws if the state is of the other kind, so this line also establishes that a
   // legacy block was produced.
   const auto state = std::get<block_state_legacy_ptr>(bsp.internal());
   // Recovers the public key from the signature and the digest. It equals the producer's key only
   // if the signature covers exactly this digest.
   EXPECT_EQ(jx::crypto::public_key(state->block->producer_signature, state->sig_digest()),
             tolvane_test::key("producer").get_public_key());

   // Drops the completed block so that a second one can be started on the same head.
   n.impl().pending.reset();
   n.ctl->start_block(n.ctl->head_block_timestamp().next(), 0, {}, status::incomplete);
   EXPECT_ANY_THROW(n.ctl->assemble_and_complete_block(tolvane_test::signer_of({"stranger"})))
       << "a signature by a key that is not the producer's is refused";
}

TEST(BlockEntryPoints, AcceptBlock) {
   producing_node n;
   recording_application app;
   n.impl().block_applier = &app;
   const block_id_type root = n.ctl->fork_db_root().id();

   try {
      n.ctl->accept_block(tolvane_test::id_with_num(2, "x"), nullptr);
      FAIL() << "accepted no block";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "null block");
   }

   struct accept_case {
      const char* label;
      block_id_type id;
      signed_block_ptr b;
      bool forwarded;
      // Empty means that the block did not link: no handle comes back and add_result is not looked
      // at.
      std::optional<add_result_t> result;
   };
   // The first case is answered from its id although its parent is unknown, so the duplicate
   // lookup does not depend on linking. The orphan fails because its parent is absent, and the
   // tolvane block fails although its parent is the root, because its kind differs from the one in
   // use.
   const std::vector<accept_case> cases = {
       {"the root itself", root, child_of(tolvane_test::id_with_num(0, "p"), false, "a"), false,
        add_result_t::duplicate_ignored},
       {"an orphan", tolvane_test::id_with_num(3, "o"), child_of(tolvane_test::id_with_num(2, "gone"), false, "b"),
        false, std::nullopt},
       {"a tolvane block while legacy is in use", tolvane_test::id_with_num(2, "t"), child_of(root, true, "c"), false,
        std::nullopt},
       {"a child of the root", tolvane_test::id_with_num(2, "c"), child_of(root, false, "d"), true,
        add_result_t::head_extended},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      app.created.clear();
      const auto r = n.ctl->accept_block(c.id, c.b);
      EXPECT_EQ(app.created.size(), c.forwarded ? 1u : 0u);
      EXPECT_EQ(r.block.has_value(), c.result.has_value());
      if (c.result) {
         EXPECT_EQ(r.add_result, *c.result);
      }
      if (c.forwarded) {
         // last_prev is not reset between cases, so it is read only after a forwarded block has
         // just set it.
         EXPECT_EQ(app.last_prev, root);
      }
   }
   const auto dup = n.ctl->accept_block(root, child_of(root, false, "e"));
   ASSERT_TRUE(dup.block.has_value());
   EXPECT_EQ(dup.block->id(), root) << "the state held by the fork database";

   // Flipping the kind in use reverses the linking test: a legacy child of the root, the shape
   // accepted above, now finds no parent.
   n.impl().fork_db.set_in_use(fork_database::in_use_t::tolvane);
   EXPECT_FALSE(n.ctl->accept_block(tolvane_test::id_with_num(2, "l"), child_of(root, false, "f")).block.has_value())
       << "a legacy block while tolvane is in use";
   n.impl().fork_db.set_in_use(fork_database::in_use_t::legacy);
}

// Acceptance itself is the controller's own (see the received-block tests); applying the
// accepted blocks goes through block application.
TEST(BlockEntryPoints, ApplyingReceivedBlocksGoesThroughBlockApplication) {
   producing_node n;
   // By default the pass is the controller's own: nothing is ahead of the chain head.
   const auto own = n.ctl->apply_blocks({}, {});
   // Having nothing to apply counts as a complete pass with zero blocks, not as a failure.
   EXPECT_EQ(own.status, controller::apply_blocks_result_t::status_t::complete);
   EXPECT_EQ(own.num_blocks_applied, 0u);

   recording_application app;
   n.impl().block_applier = &app;
   const auto r = n.ctl->apply_blocks({}, {});
   EXPECT_EQ(app.apply_calls, 1);
   EXPECT_EQ(r.num_blocks_applied, 3u);
}

}  // namespace
