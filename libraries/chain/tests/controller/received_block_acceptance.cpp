// Received blocks taken into the controller: checked against the parent, the state built and
// added to the fork database of the block's mode, the QC a tolvane block carries verified (with
// real finalizer signatures) and stored into the block it claims when better, and a strong QC
// raising the local finalizers' locks. Every refusal leaves the fork database as it was.

#include "controller/controller_node.hpp"
#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/bls_private_key.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::chain;

namespace {

using jx::crypto::blslib::bls_private_key;
using tolvane_test::id_with_num;

// Put on a copy of a legacy block to make it count as a proper tolvane block.
constexpr uint32_t proper = block_header::proper_tolvane_schedule_version;

// `priv[i]` and `auths[i]` belong to the same finalizer, and tests name finalizers by that index.
// The keys are generated anew for each instance, so no expected value may depend on them.
struct finalizer_keys {
   std::vector<bls_private_key> priv;
   std::vector<finalizer_authority> auths;
   explicit finalizer_keys(size_t n) {
      for (size_t i = 0; i < n; ++i) {
         priv.push_back(bls_private_key::generate());
         // Weight 1 for each of them: with the threshold of 2 used below, two voters make a QC and
         // one does not.
         auths.push_back(finalizer_authority{"f" + std::to_string(i), 1, priv.back().get_public_key()});
      }
   }
};

/// A controller whose tolvane fork database has the genesis of the switch (block 10, three
/// finalizers, threshold 2) as its root, and blocks produced on top of it by "alice".
struct chain : controller_test::controller_fixture {
   // Filled before the constructor body runs, which matters because `make_genesis` reads the
   // authorities.
   finalizer_keys keys{3};
   // The same object becomes the root of the fork database, so a QC stored into the claimed block
   // 10 can be read through this pointer.
   block_state_ptr genesis;

   uint32_t genesis_slot;

   // With `tolvane_in_use` false the genesis exists but no fork database holds it, which gives
   // tests a claimed block that cannot be found. The slot is a parameter because the voting tests
   // need a recent genesis.
   explicit chain(bool tolvane_in_use = true, uint32_t slot = 120) : genesis_slot(slot) {
      std::filesystem::create_directories(cfg.blocks_dir / "reversible");  // no startup made it
      make();
      genesis = make_genesis();
      if (tolvane_in_use) impl().fork_db.switch_from_legacy(genesis);
   }

   /// The time `seconds` before now by the clock the vote rule reads.
   block_timestamp_type ago(int64_t seconds) const { return block_timestamp_type(clock.now() - jx::seconds(seconds)); }

   // Builds the legacy state of block 10 by hand and converts it. The header must be complete,
   // extension included, before the extensions are extracted and the id is calculated; a later
   // change to it would leave both stale.
   block_state_ptr make_genesis() const {
      block_state_legacy l;
      l.block_num = 10;
      l.active_schedule = producer_authority_schedule(1, {tolvane_test::producer("alice")});
      l.header.timestamp = block_timestamp_type(genesis_slot);
      l.header.producer = name("alice");
      l.header.previous = id_with_num(9, "p");
      finality_extension f;
      // Block 10 claims itself, weakly. A block 11 claiming {10, false} therefore repeats its
      // parent's claim and needs no QC, while {10, true} is a new claim and has to bring one.
      f.qc_claim = {10, false};
      // A diff against an empty list, so it carries the three finalizers in full, with threshold
      // 2.
      f.new_finalizer_policy_diff =
          finalizer_policy_diff{1, 2, jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, keys.auths)};
      l.header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
      l.extracted_header_extensions = l.header.validate_and_extract_header_extensions();
      l.id = l.header.calculate_id();
      l.activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
      l.action_mroot_tolvane = jx::sha256::hash(std::string("actions"));
      l.validated = true;
      return block_state::create_if_genesis_block(l);
   }

   /// A block produced on `parent` claiming `claim` with `qc`; the right transaction root
   /// unless `trx_root` is given.
   block_state_ptr produce(const block_state& parent, qc_claim_t claim, const std::optional<qc_t>& qc = std::nullopt,
                           std::optional<digest_type> trx_root = std::nullopt,
                           std::optional<block_timestamp_type> when = std::nullopt) const {
      // The block is built and signed but not put into any fork database; `accept` does that. Two
      // blocks on one parent with different transaction roots get different ids, which the tests
      // use to obtain a second block 11.
      auto in = tolvane_test::input_for(parent, claim);
      // The default is the root of an empty transaction list in its tolvane form, the value
      // acceptance computes for these blocks.
      in.transaction_mroot = trx_root.value_or(controller_impl::calculate_trx_merkle({}, true));
      if (when) in.timestamp = *when;
      return std::make_shared<block_state>(parent.next(in), std::deque<transaction_metadata_ptr>{},
                                           deque_receipts_t{}, std::nullopt, qc, tolvane_test::signer_of({"alice"}),
                                           tolvane_test::producer("alice").authority, jx::sha256());
   }

   /// A QC on `target` by the finalizers `voters`, strong or weak, with real signatures.
   qc_t qc_on(const block_state& target, std::vector<size_t> voters, bool strong) const {
      // Votes are collected in an aggregator of its own, so making a QC leaves the target block's
      // own aggregation untouched. `voters` must reach the policy's threshold: {0, 1} has weight 2
      // and is enough.
      aggregating_qc_t agg(target.active_finalizer_policy, nullptr);
      for (size_t i : voters) {
         vote_message v;
         v.block_id = target.block_id;
         v.strong = strong;
         v.finalizer_key = keys.auths[i].public_key;
         // Strong and weak votes sign different digests, so the kind of a vote cannot be changed
         // afterwards without making its signature invalid.
         const std::span<const uint8_t> digest =
             strong ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(target.strong_digest.data()), 32)
                    : std::span<const uint8_t>(target.weak_digest.data(), target.weak_digest.size());
         v.sig = keys.priv[i].sign(digest);
         // A vote that is not taken fails the test here, instead of turning up later as a QC with
         // too few voters.
         EXPECT_EQ(agg.aggregate_vote(0, v, target.block_id, digest).result, vote_result_t::success);
      }
      auto qc = agg.get_best_qc(target.block_num());
      EXPECT_TRUE(qc);
      return *qc;
   }

   // `prev` has to be the parent the block was built on, since the new state is derived from it.
   // The tolvane instance is used whatever kind of block is passed, which lets the tests hand it a
   // block that is not proper.
   controller::accepted_block_result accept(const block_id_type& id, const signed_block_ptr& b, const block_state& prev) {
      return impl().fork_db.apply_tolvane<controller::accepted_block_result>(
          [&](fork_database_if_t& forkdb) { return impl().create_block_state_i(forkdb, id, b, prev); });
   }
   // The root is not counted: with the genesis as root the size is 0, and 1 once block 11 is in.
   size_t fork_db_size() {
      return impl().fork_db.apply<size_t>([](const auto& forkdb) { return forkdb.size(); });
   }
   // The root is included, so the genesis can be looked up too. The tests read a null result as
   // "not stored".
   block_state_ptr stored(const block_id_type& id) {
      return impl().fork_db.apply_tolvane<block_state_ptr>(
          [&](const fork_database_if_t& forkdb) { return forkdb.get_block(id, include_root_t::yes); });
   }

   /// Local finalizer `i` configured on this node.
   void configure_local_finalizer(size_t i) {
      // A finalizer configured here votes and has its lock raised from then on, so the moment of
      // this call is part of a test's setup.
      impl().node_finalizers.set_keys({{keys.auths[i].public_key.to_string(), keys.priv[i].to_string()}});
   }
   // The tests check the pointer before they use it, or configure the finalizer first.
   const finalizer_safety_information* fsi(size_t i) const {
      return ctl->impl().node_finalizers.get_fsi(keys.auths[i].public_key);
   }
};

/// Expects `f` to throw a chain error with this code and first message format.
void expect_refusal(const std::function<void()>& f, int64_t code, const std::string& format) {
   // The base exception is caught so that an error of the wrong type is reported with its code and
   // details. The failure for a missing throw does not throw itself and so does not end up in the
   // handler.
   try {
      f();
      ADD_FAILURE() << "accepted, expected: " << format;
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.code(), code) << e.to_detail_string();
      EXPECT_EQ(chain_test::formats(e).at(0), format);
   }
}

/// Repeats `f` until it is true. The ten-minute bound only ends a test whose event never
/// comes: a machine loaded to a hundredth of a core still gives seconds of CPU in that time.
bool eventually(const std::function<bool()>& f) {
   // A steady clock, so setting the system time cannot shorten or stretch the wait.
   const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
   while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   // One more look after the deadline, for an event that came during the last sleep.
   return f();
}

// ---- acceptance of tolvane blocks ----

TEST(received_block_acceptance, a_valid_block_is_added_unvalidated_and_a_repeat_is_a_duplicate) {
   chain c;
   // The claim equals the one the genesis makes, so the block needs no QC and the finalizers stay
   // out of this test.
   const auto b11 = c.produce(*c.genesis, {10, false});
   const auto r = c.accept(b11->block_id, b11->block, *c.genesis);
   EXPECT_EQ(r.add_result, add_result_t::head_extended);
   ASSERT_TRUE(r.block);
   const auto* built = std::get_if<block_state_ptr>(&r.block->internal());
   ASSERT_TRUE(built && *built);
   EXPECT_EQ((*built)->block_id, b11->block_id);
   // A comparison of pointers: the fork database holds the very state that was returned, not a
   // copy of it.
   EXPECT_EQ(c.stored(b11->block_id), *built);
   // Acceptance builds and stores the state without executing the block, so it must not count as
   // validated yet.
   EXPECT_FALSE((*built)->validated);

   // Once more: the fork database keeps the first, the answer holds the state just built.
   const auto again = c.accept(b11->block_id, b11->block, *c.genesis);
   EXPECT_EQ(again.add_result, add_result_t::duplicate_ignored);
   ASSERT_TRUE(again.block);
   const auto* rebuilt = std::get_if<block_state_ptr>(&again.block->internal());
   ASSERT_TRUE(rebuilt && *rebuilt);
   // The repeat builds a second state for the same block. A caller that keeps the returned one
   // holds an object the fork database does not know.
   EXPECT_NE(*rebuilt, *built);
   EXPECT_EQ(c.stored(b11->block_id), *built);
   EXPECT_EQ(c.fork_db_size(), 1u);

   // A second block on the same parent: stored, the best head stays.
   const auto b12 = c.produce(**built, {10, false});
   // `**built` is block 11 itself, so block 12 extends the best head and the answer is
   // `head_extended` again.
   EXPECT_EQ(c.accept(b12->block_id, b12->block, **built).add_result, add_result_t::head_extended);
}

TEST(received_block_acceptance, the_default_application_accepts_through_the_parents_mode) {
   chain c;
   const auto b11 = c.produce(*c.genesis, {10, false});
   // The parent goes in as a `block_handle`, which can hold either kind of state, so nothing here
   // names the tolvane database the way `accept` does.
   const auto r = controller_block_application().create_block_state(c.impl(), b11->block_id, b11->block,
                                                                   block_handle(c.genesis));
   EXPECT_EQ(r.add_result, add_result_t::head_extended);
   EXPECT_TRUE(c.stored(b11->block_id));
}

TEST(received_block_acceptance, refusals_leave_the_fork_database_untouched) {
   chain c;
   const auto good = c.produce(*c.genesis, {10, false});
   // Needed for its id alone: a real id of a block with the same number and parent as `good`.
   const auto other = c.produce(*c.genesis, {10, false}, std::nullopt, jx::sha256::hash(std::string("other")));
   const auto bad_root = c.produce(*c.genesis, {10, false}, std::nullopt, jx::sha256::hash(std::string("trx")));
   auto forged = std::make_shared<signed_block>(*good->block);
   // The copy is changed, not `good`. The signature is no part of the id, so `good->block_id`
   // still fits and the signature is what gets refused.
   forged->producer_signature = tolvane_test::key("mallory").sign(good->block_id);
   // A bad root and a bad signature: the root is reported, before the state is built.
   auto forged_bad_root = std::make_shared<signed_block>(*bad_root->block);
   forged_bad_root->producer_signature = tolvane_test::key("mallory").sign(bad_root->block_id);
   auto legacy_kind = std::make_shared<signed_block>(*good->block);
   // This changes the header, so `good->block_id` no longer fits the copy. The row still expects
   // the complaint about the kind of block, which shows that the kind is checked before the id.
   legacy_kind->schedule_version = 3;

   struct row {
      const char* name;
      block_id_type id;
      signed_block_ptr block;
      int64_t code;
      std::string format;
   };
   // Shared by two rows: with a bad root and a bad signature together, the error is the one for
   // the bad root alone.
   const std::string wrong_root = "invalid block transaction merkle root ${b} != ${c}";
   const row rows[] = {
       {"given id of another block", other->block_id, good->block, block_validate_exception::code_value,
        "provided id ${id} does not match block id ${bid}"},
       {"wrong transaction root", bad_root->block_id, bad_root->block, block_validate_exception::code_value,
        wrong_root},
       {"wrong root and signature", bad_root->block_id, forged_bad_root, block_validate_exception::code_value,
        wrong_root},
       {"signed by another key", good->block_id, forged, wrong_signing_key::code_value,
        "block signed by unexpected key: ${signing_keys}, expected: ${authority}. ${c} != ${s}"},
       {"not a proper block", good->block_id, legacy_kind, block_validate_exception::code_value,
        "create_block_state_i cannot be called on block #${b} which is not a Proper Tolvane block unless the prev "
        "block state provided is of type block_state"},
   };
   // The rows share one chain, which works because a refusal leaves nothing behind; the size check
   // after each row holds that to 0.
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      expect_refusal([&] { c.accept(r.id, r.block, *c.genesis); }, r.code, r.format);
      EXPECT_EQ(c.fork_db_size(), 0u);
   }
   // The loop has already shown that these calls throw, so the handlers only look at the arguments
   // of the message.
   try {
      c.accept(other->block_id, good->block, *c.genesis);
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "id"), other->block_id.str());
      EXPECT_EQ(chain_test::arg(e, 0, "bid"), good->block_id.str());
      // The log context must name the function that found the mismatch.
      EXPECT_EQ(e.get_log().at(0).get_context().get_method(), "create_block_state_i");
   }
   try {
      c.accept(bad_root->block_id, bad_root->block, *c.genesis);
   } catch (const block_validate_exception& e) {
      // `b` is the root the block states and `c` the one computed from its transactions; swapped,
      // the message would blame the wrong value.
      EXPECT_EQ(chain_test::arg(e, 0, "b"), jx::sha256::hash(std::string("trx")).str());
      EXPECT_EQ(chain_test::arg(e, 0, "c"), controller_impl::calculate_trx_merkle({}, true).str());
   }
}

TEST(received_block_acceptance, a_new_claim_is_accepted_with_a_qc_that_verifies) {
   chain c;
   // Integration then runs inside `accept`, so the checks below need no waiting.
   c.ctl->set_async_voting(async_t::no);
   const auto qc = c.qc_on(*c.genesis, {0, 1}, true);
   // {10, true} goes beyond the genesis's own {10, false}, so the block must carry a QC, and that
   // QC is verified.
   const auto b11 = c.produce(*c.genesis, {10, true}, qc);
   const auto r = c.accept(b11->block_id, b11->block, *c.genesis);
   EXPECT_EQ(r.add_result, add_result_t::head_extended);
   // Integrated before the call returned: the root holds the QC it received.
   EXPECT_TRUE(c.genesis->aggregating_qc.received_qc_is_strong());
   // The genesis has aggregated no votes of its own, since `qc_on` uses a separate aggregator, so
   // its best QC can only be the one it received.
   const auto best = c.genesis->aggregating_qc.get_best_qc(10);
   ASSERT_TRUE(best);
   EXPECT_EQ(best->active_policy_sig.strong_votes, qc.active_policy_sig.strong_votes);
}

TEST(received_block_acceptance, a_strong_qc_on_the_genesis_raises_the_lock_of_a_local_voter) {
   chain c;
   c.ctl->set_async_voting(async_t::no);
   // Configured before the block arrives, because a lock is raised while the QC is being
   // integrated.
   c.configure_local_finalizer(0);
   const auto b11 = c.produce(*c.genesis, {10, true}, c.qc_on(*c.genesis, {0, 1}, true));
   // The genesis claims itself: its own reference is the lock, not a refusal of the block.
   EXPECT_EQ(c.accept(b11->block_id, b11->block, *c.genesis).add_result, add_result_t::head_extended);
   EXPECT_TRUE(c.genesis->aggregating_qc.received_qc_is_strong());
   ASSERT_TRUE(c.fsi(0));
   // A strong QC moves the lock to the block that the certified block claims. Block 10 claims
   // itself, so the lock ends on block 10 and not on an older block.
   EXPECT_EQ(c.fsi(0)->lock.block_id, c.genesis->block_id);
}

TEST(received_block_acceptance, without_async_voting_the_qc_stays_stored_when_the_add_fails) {
   chain c;
   c.ctl->set_async_voting(async_t::no);
   // A fork database that cannot link the block: its root is elsewhere.
   fork_database_if_t elsewhere;
   // Its root is another block 11, made different by its transaction root. The genesis is not in
   // it, so a block built on the genesis has no parent there.
   elsewhere.reset_root(c.produce(*c.genesis, {10, false}, std::nullopt, jx::sha256::hash(std::string("other root"))));
   const auto b11 = c.produce(*c.genesis, {10, true}, c.qc_on(*c.genesis, {0, 2}, true));
   // Called directly so that the add goes to `elsewhere`. The claimed block is still found,
   // because integration searches the controller's own fork database, which has the genesis as its
   // root.
   EXPECT_THROW(c.impl().create_block_state_i(elsewhere, b11->block_id, b11->block, *c.genesis),
                unlinkable_block_exception);
   EXPECT_EQ(elsewhere.size(), 0u);
   // The QC was verified on its own, so it remains good for block 10 although the block that
   // brought it was refused.
   EXPECT_TRUE(c.genesis->aggregating_qc.received_qc_is_strong()) << "integrated before the add";
}

TEST(received_block_acceptance, with_async_voting_the_qc_is_integrated_on_the_pool) {
   chain c;
   const auto b11 = c.produce(*c.genesis, {10, true}, c.qc_on(*c.genesis, {1, 2}, true));
   EXPECT_EQ(c.accept(b11->block_id, b11->block, *c.genesis).add_result, add_result_t::head_extended);
   // Integration may end after `accept` has returned, so the result is polled for and not read at
   // once.
   EXPECT_TRUE(eventually([&] { return c.genesis->aggregating_qc.received_qc_is_strong(); }));
}

TEST(received_block_acceptance, a_qc_that_does_not_verify_refuses_the_block) {
   chain c;
   c.ctl->set_async_voting(async_t::no);
   auto qc = c.qc_on(*c.genesis, {0, 1}, true);
   // The vote bits still name finalizers 0 and 1, so the weight of 2 meets the threshold. The
   // signature is finalizer 0's alone and over an empty message, so verification is what fails.
   qc.active_policy_sig.sig =
       jx::crypto::blslib::bls_aggregate_signature(c.keys.priv[0].sign(std::span<const uint8_t>()));
   const auto b11 = c.produce(*c.genesis, {10, true}, qc);
   EXPECT_THROW(c.accept(b11->block_id, b11->block, *c.genesis), invalid_qc_signature);
   EXPECT_EQ(c.fork_db_size(), 0u);
   // Verification has to end before anything is stored, or a bad QC would stay in the claimed
   // block.
   EXPECT_FALSE(c.genesis->aggregating_qc.active_policy_sig.received_qc_sig) << "nothing stored from a refused block";

   // Too few voters for the threshold: the QC's own check refuses it.
   auto one_voter = c.qc_on(*c.genesis, {0, 1}, true);
   // Starts from a complete QC and clears voter 1, leaving weight 1 against a threshold of 2. The
   // signature no longer matches the voters either, yet `invalid_qc` is expected: the weight is
   // checked before the signature.
   one_voter.active_policy_sig.strong_votes->reset(1);
   const auto short_qc = c.produce(*c.genesis, {10, true}, one_voter);
   EXPECT_THROW(c.accept(short_qc->block_id, short_qc->block, *c.genesis), invalid_qc);
   EXPECT_EQ(c.fork_db_size(), 0u);
}

// Both failures are in one block: the signature does not verify and the given id is wrong. One
// exception can leave the call, so the id error is thrown and the QC error has to show up in the
// log.
TEST(received_block_acceptance, a_wrong_id_is_reported_before_the_qc_and_the_qc_error_is_logged) {
   chain c;
   auto qc = c.qc_on(*c.genesis, {0, 1}, true);
   qc.active_policy_sig.sig =
       jx::crypto::blslib::bls_aggregate_signature(c.keys.priv[0].sign(std::span<const uint8_t>()));
   const auto b11 = c.produce(*c.genesis, {10, true}, qc);
   brivon_test::log_capture logs(jx::log_level::warn);
   // The id has the right block number, 11, so the mismatch lies in the rest of the id.
   expect_refusal([&] { c.accept(id_with_num(11, "elsewhere"), b11->block, *c.genesis); },
                  block_validate_exception::code_value, "provided id ${id} does not match block id ${bid}");
   EXPECT_TRUE(logs.contains("invalid_qc_signature")) << "the dropped QC failure is logged";
   EXPECT_EQ(c.fork_db_size(), 0u);
}

// ---- acceptance of legacy and transition blocks ----

/// Legacy blocks 2..`last` of the test genesis; the last one carries the finality extension
/// that starts the switch when `transition` is set.
std::vector<block_state_legacy_ptr> legacy_chain(const genesis_state& gs, uint32_t last, bool transition,
                                                 const std::vector<finalizer_authority>& finalizers) {
   // `out[0]` is the genesis state, block 1, so `out[i]` is block i + 1. With `last` = 4 there are
   // four states and the transition block is `out[3]`.
   std::vector<block_state_legacy_ptr> out;
   block_state_legacy_ptr prev = make_genesis_block_state(gs);
   out.push_back(prev);
   protocol_feature_set pfs;
   for (uint32_t n = 2; n <= last; ++n) {
      // Every block comes one slot after its parent and activates no protocol features, so an
      // empty feature set is enough.
      building_block bb(*prev, prev->header.timestamp.next(), 0, {});
      auto& legacy = std::get<building_block::building_block_legacy>(bb.v);
      std::optional<finalizer_policy> policy;
      // The policy is proposed in the last block alone, so the blocks before it are plain legacy
      // blocks.
      if (transition && n == last) policy = finalizer_policy{1, 1, finalizers};
      // The transaction root is the empty one in its legacy form (`false`), which acceptance
      // computes again for a block that is not proper.
      const auto header = legacy.pending_block_header_state.make_block_header(
          controller_impl::calculate_trx_merkle({}, false), jx::sha256(), std::nullopt, policy, {}, pfs);
      // The id comes from the finished header, so moving the pending header state away in the next
      // field does not affect it.
      assembled_block ab{assembled_block::assembled_block_legacy{header.calculate_id(),
                                                                 std::move(legacy.pending_block_header_state),
                                                                 {},
                                                                 std::make_unique<signed_block>(header),
                                                                 std::nullopt,
                                                                 std::nullopt}};
      auto done = ab.complete_block(pfs, tolvane_test::accept_all(), tolvane_test::signer_of({"producer"}));
      // The completed state is the parent of the next block; the pending one was moved from and
      // cannot be used again.
      prev = std::get<block_state_legacy_ptr>(done.bsp.internal());
      out.push_back(prev);
   }
   return out;
}

TEST(received_block_acceptance, legacy_instance_takes_legacy_and_transition_blocks) {
   // The switch is left out, so the legacy instance is the one in use.
   chain c(false);
   const auto gs = controller_test::test_genesis();
   const auto states = legacy_chain(gs, 4, true, c.keys.auths);
   // Confirms that block 4 really is a transition block; without the extension the loop below
   // would test two plain legacy blocks.
   ASSERT_TRUE(states[3]->header.contains_header_extension(finality_extension::extension_id()));
   c.impl().fork_db.apply_legacy<void>([&](fork_database_legacy_t& forkdb) {
      // Block 2 becomes the root. The loop then adds blocks 3 and 4, at indexes 2 and 3, each on
      // the state before it.
      forkdb.reset_root(states[1]);
      // A legacy block on a legacy parent, then the transition block on it.
      for (size_t i : {2u, 3u}) {
         SCOPED_TRACE(i);
         const auto r = c.impl().create_block_state_i(forkdb, states[i]->id, states[i]->block, *states[i - 1]);
         EXPECT_EQ(r.add_result, add_result_t::head_extended);
         ASSERT_TRUE(r.block);
         // The transition block also gets a legacy state: which instance builds the block decides
         // the type, not the finality extension in its header.
         EXPECT_TRUE(std::holds_alternative<block_state_legacy_ptr>(r.block->internal()));
         EXPECT_TRUE(forkdb.get_block(states[i]->id));
      }
      EXPECT_EQ(forkdb.size(), 2u);

      // A proper block on a legacy parent.
      auto proper_block = std::make_shared<signed_block>(*states[2]->block);
      // The changed header no longer fits the id that is passed, but the kind of block is checked
      // first, so that is the error expected.
      proper_block->schedule_version = proper;
      expect_refusal([&] { c.impl().create_block_state_i(forkdb, states[2]->id, proper_block, *states[1]); },
                     block_validate_exception::code_value,
                     "create_block_state_i cannot be called on block #${b} which is a Proper Tolvane block unless the "
                     "prev block state provided is of type block_state_legacy");
      // A wrong transaction root and a wrong id, as in the tolvane instance.
      auto bad_root = std::make_shared<signed_block>(*states[2]->block);
      // Here too the header no longer fits `states[2]->id`. The root error is expected all the
      // same, so the root is compared before the id.
      bad_root->transaction_mroot = jx::sha256::hash(std::string("trx"));
      expect_refusal([&] { c.impl().create_block_state_i(forkdb, states[2]->id, bad_root, *states[1]); },
                     block_validate_exception::code_value, "invalid block transaction merkle root ${b} != ${c}");
      expect_refusal([&] { c.impl().create_block_state_i(forkdb, states[3]->id, states[2]->block, *states[1]); },
                     block_validate_exception::code_value, "provided id ${id} does not match block id ${bid}");
      // Still blocks 3 and 4 alone: none of the three refusals added or removed anything.
      EXPECT_EQ(forkdb.size(), 2u);
   });
}

// ---- received QC integration ----

TEST(received_qc_integration, a_block_without_a_qc_changes_nothing_and_logs_nothing) {
   chain c;
   const auto b11 = c.produce(*c.genesis, {10, false});
   // Integration reports its steps at debug level, so a higher level would hide the messages this
   // test wants to rule out.
   brivon_test::log_capture logs(jx::log_level::debug);
   c.impl().integrate_received_qc_to_block(b11);
   EXPECT_FALSE(c.genesis->aggregating_qc.active_policy_sig.received_qc_sig);
   for (const auto& m : logs.messages()) EXPECT_EQ(m.find("qc"), std::string::npos) << m;
}

TEST(received_qc_integration, only_a_better_qc_is_stored) {
   chain c;
   // Both QCs have the same voters, so they differ in strength alone and nothing else can make one
   // of them better.
   const auto weak = c.qc_on(*c.genesis, {0, 1}, false);
   const auto strong = c.qc_on(*c.genesis, {0, 1}, true);
   // Each carrier is a block 11 claiming the root; integration searches from its parent.
   const auto carrying = [&](const qc_t& qc) { return c.produce(*c.genesis, qc.to_qc_claim(), qc); };
   struct step {
      const char* name;
      qc_t qc;
      bool stored;
      bool strong_after;
   };
   // The order matters, as every step starts from the QC the one before it left. A QC is stored
   // when the block has none or when a strong one meets a weak one; an equal or weaker one is
   // dropped, so the last step must still end strong.
   const step steps[] = {{"first weak", weak, true, false},
                         {"weak again", weak, false, false},
                         {"strong over weak", strong, true, true},
                         {"strong again", strong, false, true},
                         {"weak after strong", weak, false, true}};
   for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      // A fresh capture for every step, or a "set received qc" from an earlier step would count
      // for this one.
      brivon_test::log_capture logs(jx::log_level::debug);
      c.impl().integrate_received_qc_to_block(carrying(s.qc));
      EXPECT_EQ(logs.contains("set received qc: "), s.stored);
      EXPECT_EQ(logs.contains("into claimed block 10 " + c.genesis->block_id.str()), s.stored);
      EXPECT_EQ(logs.contains("qc not better, claimed->received: 10 " + c.genesis->block_id.str()), !s.stored);
      ASSERT_TRUE(c.genesis->aggregating_qc.active_policy_sig.received_qc_sig);
      EXPECT_EQ(c.genesis->aggregating_qc.received_qc_is_strong(), s.strong_after);
   }
}

/// Block 11 (claiming the root weakly) accepted into the fork database.
block_state_ptr accept_block_11(chain& c) {
   const auto b11 = c.produce(*c.genesis, {10, false});
   EXPECT_EQ(c.accept(b11->block_id, b11->block, *c.genesis).add_result, add_result_t::head_extended);
   // Returns the object in the fork database and not the one produced, because a received QC is
   // stored into the former.
   return c.stored(b11->block_id);
}

TEST(received_qc_integration, a_strong_qc_raises_the_local_finalizers_locks_even_when_not_better) {
   chain c;
   c.ctl->set_async_voting(async_t::no);
   // Accepted while no local finalizer is configured, so nobody votes on block 11 and no safety
   // information changes yet.
   const auto b11 = accept_block_11(c);
   ASSERT_TRUE(b11);
   const auto strong = c.qc_on(*b11, {0, 1}, true);
   const auto weak = c.qc_on(*b11, {0, 1}, false);
   // Stored before the finalizer is configured.
   c.impl().integrate_received_qc_to_block(c.produce(*b11, {11, true}, strong));
   // The first strong QC is now in place, so the same QC sent later is certain not to be better.
   ASSERT_TRUE(b11->aggregating_qc.received_qc_is_strong());

   // Configured after that QC was integrated, so its lock has not been raised by it.
   c.configure_local_finalizer(0);
   ASSERT_TRUE(c.fsi(0));
   const block_ref before = c.fsi(0)->lock;
   // If the lock were on the genesis already, the final check would pass without any change having
   // happened.
   ASSERT_NE(before.block_id, c.genesis->block_id);

   // A weak QC never reaches the finalizers.
   c.impl().integrate_received_qc_to_block(c.produce(*b11, {11, false}, weak));
   EXPECT_EQ(c.fsi(0)->lock.block_id, before.block_id);

   // A strong one that is not better still does: the lock moves to what block 11 claims.
   c.impl().integrate_received_qc_to_block(c.produce(*b11, {11, true}, strong));
   // The QC certifies block 11, block 11 claims block 10, so the lock goes to block 10 and not to
   // block 11.
   EXPECT_EQ(c.fsi(0)->lock.block_id, c.genesis->block_id);
   // The QC contains finalizer 0's strong vote on block 11, so block 11 is taken as its last vote
   // although this node did not cast it.
   EXPECT_EQ(c.fsi(0)->last_vote.block_id, b11->block_id);
}

TEST(received_qc_integration, a_finalizer_outside_the_strong_votes_keeps_its_lock) {
   chain c;
   c.ctl->set_async_voting(async_t::no);
   const auto b11 = accept_block_11(c);
   ASSERT_TRUE(b11);
   // Finalizer 2 is not among the voters {0, 1} of the QC below.
   c.configure_local_finalizer(2);
   const block_ref before = c.fsi(2)->lock;
   c.impl().integrate_received_qc_to_block(c.produce(*b11, {11, true}, c.qc_on(*b11, {0, 1}, true)));
   // Storing the QC and raising locks are separate steps: the block has its QC even though the
   // local finalizer is unaffected.
   EXPECT_TRUE(b11->aggregating_qc.received_qc_is_strong());
   EXPECT_EQ(c.fsi(2)->lock.block_id, before.block_id);
}

TEST(received_qc_integration, the_claimed_block_is_found_on_the_branch_of_the_parent) {
   chain c;
   c.ctl->set_async_voting(async_t::no);
   const auto b11 = c.produce(*c.genesis, {10, false});
   ASSERT_EQ(c.accept(b11->block_id, b11->block, *c.genesis).add_result, add_result_t::head_extended);
   // The stored state is used from here on, since the QC is expected to appear in it.
   const auto stored11 = c.stored(b11->block_id);
   const auto qc11 = c.qc_on(*stored11, {1, 2}, true);
   // Block 12 is never accepted. Its claim {11, true} names its parent, so the search must find
   // block 11 and not stop at the root.
   const auto b12 = c.produce(*stored11, {11, true}, qc11);
   // Not yet in the fork database itself: the search starts at its parent.
   c.impl().integrate_received_qc_to_block(b12);
   EXPECT_TRUE(stored11->aggregating_qc.received_qc_is_strong());
   // The QC belongs to the block with the claimed number alone; an ancestor further down must not
   // receive it.
   EXPECT_FALSE(c.genesis->aggregating_qc.active_policy_sig.received_qc_sig);
}

TEST(received_qc_integration, without_the_tolvane_fork_database_the_claimed_block_is_not_found) {
   chain c(false);
   // The genesis object exists, but with no tolvane root set the lookup for block 10 comes back
   // empty.
   const auto b11 = c.produce(*c.genesis, {10, true}, c.qc_on(*c.genesis, {0, 1}, true));
   brivon_test::log_capture logs(jx::log_level::debug);
   // Must return normally: a claimed block that is not found is reported in the debug log and is
   // no error.
   c.impl().integrate_received_qc_to_block(b11);
   EXPECT_TRUE(logs.contains("block state of claimed qc not found in fork_db, qc: "));
   EXPECT_TRUE(logs.contains("for block 11 " + b11->block_id.str() + ", previous " + c.genesis->block_id.str()));
   EXPECT_FALSE(c.genesis->aggregating_qc.active_policy_sig.received_qc_sig);
}

// ---- deciding whether to vote ----

/// A chain whose genesis is a minute old, with local finalizer 0, counting voted_block.
struct voting_chain : chain {
   // Atomic because the signal may come from a thread of the pool while the test thread polls.
   std::atomic<int> votes{0};
   std::atomic<uint32_t> last_voted{0};
   // Members are destroyed in reverse order, so this disconnects before the counters go, while the
   // controller in the base still exists.
   boost::signals2::scoped_connection conn;

   // The vote rule looks at the age of a block, so the chain has to start near the present. Sixty
   // seconds back leaves room for blocks up to 45 seconds old that still come after their parent.
   voting_chain() : chain(true, block_timestamp_type(jx::time_point::now() - jx::seconds(60)).slot) {
      // As the switch leaves them: locked on the genesis, which they are taken to have voted on.
      const block_ref g = genesis->make_block_ref();
      // Set before any finalizer is configured, as a newly configured one starts from this. Both
      // the last vote and the lock are the genesis.
      impl().node_finalizers.set_default_safety_information(finalizer_safety_information{g, g, {}});
      conn = ctl->voted_block().connect([this](const vote_signal_params& p) {
         // Written before the count goes up: a test that sees `votes` at 1 then reads the matching
         // block number.
         last_voted = block_header::num_from_id(std::get<2>(p)->block_id);
         ++votes;
      });
   }
   /// Block 11 at `when`, claiming the root, accepted without voting and returned.
   block_state_ptr block_11(block_timestamp_type when, bool configure = true) {
      // Async voting stays off for the caller afterwards; a test that wants it has to turn it on
      // after this call.
      ctl->set_async_voting(async_t::no);
      const auto b = produce(*genesis, {10, false}, std::nullopt, std::nullopt, when);
      EXPECT_EQ(accept(b->block_id, b->block, *genesis).add_result, add_result_t::head_extended);
      // Comes after the acceptance on purpose. Acceptance would let a configured finalizer vote on
      // block 11, and the test's own call would no longer be the first vote.
      if (configure) configure_local_finalizer(0);
      return stored(b->block_id);
   }
};


TEST(consider_voting, fresh_blocks_are_voted_on_stale_ones_only_when_testing_allows) {
   struct row {
      const char* name;
      int64_t age_s;
      bool testing;
      int votes;
   };
   // The bound is exclusive: 29 seconds still gets a vote, 30 does not. The last row has the same
   // age as the one before it, so the testing switch alone makes the difference.
   for (const row& r : {row{"fresh", 2, false, 1}, row{"29 seconds", 29, false, 1}, row{"exactly 30 seconds", 30, false, 0},
                        row{"old", 45, false, 0}, row{"old with testing allowed", 45, true, 1}}) {
      SCOPED_TRACE(r.name);
      // A new chain for every row: the count starts at 0 and the finalizer has no vote on block 11
      // behind it.
      voting_chain c;
      const auto b11 = c.block_11(c.ago(r.age_s));
      c.ctl->testing_allow_voting(r.testing);
      // Without the pool the vote has been cast, or skipped, when the call returns, so the count
      // can be read at once.
      c.impl().consider_voting(b11, controller_impl::use_thread_pool_t::no);
      EXPECT_EQ(c.votes.load(), r.votes);
      if (r.votes) {
         EXPECT_EQ(c.last_voted.load(), 11u);
      }
   }
}

TEST(consider_voting, nothing_without_local_finalizers) {
   voting_chain c;
   // `false` leaves the node without a finalizer. The block itself is fresh, so its age cannot be
   // why nothing happens.
   const auto b11 = c.block_11(c.ago(2), false);
   c.impl().consider_voting(b11, controller_impl::use_thread_pool_t::no);
   c.impl().consider_voting(b11, controller_impl::use_thread_pool_t::yes);
   // Stopped before the count is read, so no task on the pool can still add to it.
   c.impl().thread_pool.stop();
   EXPECT_EQ(c.votes.load(), 0);
}

TEST(consider_voting, transition_blocks_are_never_voted_on) {
   voting_chain c;
   const auto b11 = c.block_11(c.ago(2));
   // The same block state, but read as a block of the switch.
   auto transition = std::make_shared<block_state>();
   // The cast assigns the header state part alone; the block and the digest are copied by hand
   // below. What sets this state apart from a block that would get a vote is then its schedule
   // version.
   static_cast<block_header_state&>(*transition) = static_cast<const block_header_state&>(*b11);
   transition->header.schedule_version = 7;
   transition->block = b11->block;
   transition->strong_digest = b11->strong_digest;
   c.impl().consider_voting(transition, controller_impl::use_thread_pool_t::no);
   EXPECT_EQ(c.votes.load(), 0);
   // The genesis of the switch claims itself: skipped, not an error.
   c.ctl->testing_allow_voting(true);
   EXPECT_NO_THROW(c.impl().consider_voting(c.genesis, controller_impl::use_thread_pool_t::no));
   EXPECT_EQ(c.votes.load(), 0);
}

TEST(consider_voting, a_claim_on_a_block_not_validated_here_is_not_voted_on) {
   voting_chain c;
   const auto b11 = c.block_11(c.ago(3));
   // Block 12 claims block 11, which sits unvalidated in the fork database.
   const auto b12 = c.produce(*b11, {11, true}, c.qc_on(*b11, {1, 2}, true), std::nullopt, c.ago(2));
   const auto r = c.accept(b12->block_id, b12->block, *b11);
   ASSERT_TRUE(r.block);
   // Accepting block 12 considers voting as well, so the count starts over for the direct calls.
   c.votes = 0;
   c.impl().consider_voting(c.stored(b12->block_id), controller_impl::use_thread_pool_t::no);
   EXPECT_EQ(c.votes.load(), 0);
   // `b11` is the object in the fork database, so the flag is seen when the claim is looked up.
   // Nothing else changes between the two calls, so the flag explains the vote.
   b11->validated = true;
   c.impl().consider_voting(c.stored(b12->block_id), controller_impl::use_thread_pool_t::no);
   EXPECT_EQ(c.votes.load(), 1);
   EXPECT_EQ(c.last_voted.load(), 12u);
}

TEST(consider_voting, the_pool_takes_the_vote_only_with_async_voting) {
   for (const async_t async : {async_t::no, async_t::yes}) {
      SCOPED_TRACE(int(async));
      voting_chain c;
      const auto b11 = c.block_11(c.ago(2));
      // Set after `block_11`, which turns async voting off.
      c.ctl->set_async_voting(async);
      std::atomic<std::thread::id> voter{};
      // Declared after `voter`, so the slot is disconnected before the variable it writes to goes
      // away.
      boost::signals2::scoped_connection on_vote =
          c.ctl->voted_block().connect([&](const vote_signal_params&) { voter = std::this_thread::get_id(); });
      c.impl().consider_voting(b11, controller_impl::use_thread_pool_t::yes);
      ASSERT_TRUE(eventually([&] { return c.votes.load() == 1; }));
      // The counting slot was connected first, so `votes` can be 1 before `voter` is written. The
      // pool is stopped before `voter` is read.
      c.impl().thread_pool.stop();
      // The pool was requested in both rounds; without async voting the vote still has to come
      // from the calling thread.
      EXPECT_EQ(voter.load() == std::this_thread::get_id(), async == async_t::no);
   }
}

TEST(consider_voting, acceptance_lets_the_local_finalizers_vote) {
   for (const async_t async : {async_t::no, async_t::yes}) {
      SCOPED_TRACE(int(async));
      voting_chain c;
      // Unlike in `block_11`, the finalizer is there before the block, so acceptance itself has to
      // bring about the vote; `consider_voting` is not called here.
      c.configure_local_finalizer(0);
      c.ctl->set_async_voting(async);
      const auto b11 = c.produce(*c.genesis, {10, false}, std::nullopt, std::nullopt, c.ago(2));
      EXPECT_EQ(c.accept(b11->block_id, b11->block, *c.genesis).add_result, add_result_t::head_extended);
      // With async voting the vote may come after `accept` has returned, so both rounds wait for
      // it.
      EXPECT_TRUE(eventually([&] { return c.votes.load() == 1; }));
      EXPECT_EQ(c.last_voted.load(), 11u);
   }
}

}  // namespace
