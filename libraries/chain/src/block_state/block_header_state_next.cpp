// The header state of a child block: for a received header (checked against the parent) and
// for a block being produced (its header built here), both completed by finish_next, which
// promotes policies, advances the finality core and records new proposals.

#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/extension_order.hpp>

#include <jx/log/logger.hpp>

#include <algorithm>
#include <variant>

namespace korvo::chain {

// ---------------- policy promotion ----------------

void evaluate_proposer_policies_for_promotion(const block_header_state& prev, block_header_state& next) {
   // The policy is looked up in the parent and its pointer compared with those in next. This works
   // by identity, not content, because finish_next has copied the parent's shared pointers into
   // next before calling here.
   const proposer_policy_ptr& p = prev.get_active_proposer_policy_for_block_at(next.header.timestamp);
   if (p != next.active_proposer_policy) {
      next.active_proposer_policy = p;
      // If the policy taking over is the one in the proposed stage, whatever still sits in the
      // pending stage is superseded, so both stages empty together. In the other branch only the
      // pending policy went active, and a later proposal keeps waiting.
      if (next.latest_proposed_proposer_policy && next.latest_proposed_proposer_policy == p) {
         next.latest_proposed_proposer_policy = nullptr;
         next.latest_pending_proposer_policy = nullptr;
      } else if (next.latest_pending_proposer_policy && next.latest_pending_proposer_policy == p) {
         next.latest_pending_proposer_policy = nullptr;
      }
   }
   const uint32_t slot = next.header.timestamp.slot;
   // Rounds the slot down to a multiple of 12: slot 31 gives 31 - 7 = 24. A parent at slot 23 or
   // earlier makes this the first block of the turn on this branch, even when slots 24 to 30 were
   // missed; a parent at slot 24 or later does not.
   const uint32_t turn_start = slot - slot % 12;
   // Runs after the promotion above, so a pending stage emptied by this very block can be refilled
   // at once. While the pending stage is occupied the proposal stays where it is, even at a turn
   // start.
   if (prev.header.timestamp.slot < turn_start && next.latest_proposed_proposer_policy &&
       !next.latest_pending_proposer_policy) {
      next.latest_pending_proposer_policy = std::move(next.latest_proposed_proposer_policy);
      next.latest_proposed_proposer_policy = nullptr;
   }
}

void evaluate_finalizer_policies_for_promotion(const block_header_state& prev, block_header_state& next) {
   // Leaving early is enough because next starts with no pending and no proposed policies, and the
   // caller has already copied the active one.
   if (!prev.pending_finalizer_policy && prev.proposed_finalizer_policies.empty()) return;
   // Read from next's core, not the parent's, so finish_next has to advance the core first.
   // Otherwise promotions would lag by one block.
   const uint32_t lib = next.core.last_final_block_num();

   bool free = true;
   if (prev.pending_finalizer_policy) {
      // The number stored with a pending policy is the block in which it became pending, not the
      // one that proposed it. With 100 stored, a last final block of 99 keeps it pending and 100
      // makes it active. In the active case free stays true, so a final proposal can become
      // pending in the same block.
      if (prev.pending_finalizer_policy->first <= lib) {
         next.active_finalizer_policy = prev.pending_finalizer_policy->second;
      } else {
         next.pending_finalizer_policy = prev.pending_finalizer_policy;
         free = false;
      }
   }
   const auto& proposed = prev.proposed_finalizer_policies;
   if (proposed.empty()) return;
   // Entries are in ascending block order, so everything before the first number above lib is
   // final. For proposals from blocks 10, 20 and 30 with lib 25, the iterator stops at 30, the
   // policy of 20 is chosen and 10 is dropped.
   const auto first_not_final = std::find_if(proposed.begin(), proposed.end(),
                                             [lib](const finalizer_policy_entry& e) { return e.first > lib; });
   // No proposal is final yet, so the list carries over whole. This return also guarantees that
   // std::prev below has an element to step back to.
   if (first_not_final == proposed.begin()) {
      next.proposed_finalizer_policies = proposed;
      return;
   }
   // The latest proposal whose proposing block is final; older final ones are dropped.
   const finalizer_policy_entry& final_proposal = *std::prev(first_not_final);
   if (free) {
      // Stamped with this block's number instead of the proposal's, so a policy waits for finality
      // twice: once for the block that proposed it, and again for this one before it becomes
      // active.
      next.pending_finalizer_policy = finalizer_policy_entry{next.block_num(), final_proposal.second};
      next.last_pending_finalizer_policy_start_timestamp = next.header.timestamp;
   } else {
      // The pending stage is taken, so the chosen proposal waits with its original block number.
      // It still counts as final in the next block and is tried again, unless a later proposal has
      // become final by then and replaces it.
      next.proposed_finalizer_policies.push_back(final_proposal);
   }
   // Proposals that are not final follow the one kept above, which preserves the ascending order
   // that the search relies on.
   next.proposed_finalizer_policies.insert(next.proposed_finalizer_policies.end(), first_not_final, proposed.end());
}

// Turns the generation numbers stored in a block reference back into policy objects, using only
// the policies this state still holds. A generation found in none of them throws.
finalizer_policies_t block_header_state::get_finalizer_policies(const block_ref& ref) const {
   finalizer_policies_t res;
   res.finality_digest = ref.finality_digest;

   auto lookup = [&](uint32_t generation, bool pending) -> finalizer_policy_ptr {
      // The active policy is tried first for both kinds of lookup, since a policy that was pending
      // in the referenced block may have become active since.
      if (active_finalizer_policy->generation == generation) return active_finalizer_policy;
      // A policy that was active in the referenced block may have been replaced since; it is then
      // found in latest_qc_claim_block_active_finalizer_policy, which is kept for this purpose.
      const finalizer_policy_ptr& other =
          pending ? (pending_finalizer_policy ? pending_finalizer_policy->second : nullptr)
                  : latest_qc_claim_block_active_finalizer_policy;
      if (other && other->generation == generation) return other;
      JX_THROW_EXCEPTION(chain_exception, "Logic error in finalizer policy retrieval", );
   };
   res.active_finalizer_policy = lookup(ref.active_policy_generation, false);
   // Generation 0 means the referenced block had no pending policy; finish_next writes the same 0
   // when it builds the parent's reference.
   if (ref.pending_policy_generation != 0) res.pending_finalizer_policy = lookup(ref.pending_policy_generation, true);
   return res;
}

// ---------------- the child state ----------------

namespace {

/// The policy that was active in the block the child's latest QC claim names, kept only
/// while it differs from the child's active policy.
void set_latest_qc_claim_block_policy(const block_header_state& prev, block_header_state& next) {
   // Needs next's core and active policy in their final form, so it has to run after both have
   // been updated in finish_next.
   const qc_claim_t claim = next.core.latest_qc_claim();
   const uint32_t generation = prev.get_active_finalizer_policy_generation(claim.block_num);
   if (generation == next.active_finalizer_policy->generation) {
      next.latest_qc_claim_block_active_finalizer_policy = nullptr;
      return;
   }
   // The lookup goes through prev because next may just have replaced the policy wanted. If the
   // claimed block ran under generation 3 and this block activates generation 4, prev can still
   // supply 3. The reference comes from next's core, to which the parent itself has been added.
   next.latest_qc_claim_block_active_finalizer_policy =
       prev.get_finalizer_policies(next.core.get_block_reference(claim.block_num)).active_finalizer_policy;
}

}  // namespace

// Expects next to hold a complete header, extensions included, because the block id is calculated
// from it. f_ext is taken by value since its diffs are moved from below, which leaves the copy in
// next's extracted extensions intact.
void finish_next(const block_header_state& prev, block_header_state& next,
                 std::vector<digest_type> new_protocol_feature_activations, finality_extension f_ext, bool log) {
   // 1. protocol features
   if (new_protocol_feature_activations.empty()) {
      // With no activations the child shares the parent's set instead of copying it.
      next.activated_protocol_features = prev.activated_protocol_features;
   } else {
      next.activated_protocol_features = std::make_shared<protocol_feature_activation_set>(
          *prev.activated_protocol_features, new_protocol_feature_activations, true);
   }

   // 2. proposer policies
   next.active_proposer_policy = prev.active_proposer_policy;
   next.latest_proposed_proposer_policy = prev.latest_proposed_proposer_policy;
   next.latest_pending_proposer_policy = prev.latest_pending_proposer_policy;
   // Must come before the block's own proposal is stored, so that a proposal cannot be promoted by
   // the block that makes it.
   evaluate_proposer_policies_for_promotion(prev, next);

   // 3. a newly proposed proposer policy replaces whatever is in the proposed stage
   if (f_ext.new_proposer_policy_diff) {
      auto& d = *f_ext.new_proposer_policy_diff;
      // The diff is applied to a copy of the parent's last proposed schedule, the same base the
      // producing overload of next() diffs against. Taking the base from next would be wrong, as
      // its stages may already have shifted.
      auto producers = jx::ordered_diff<producer_authority, uint16_t>::apply_diff(
          std::vector<producer_authority>(prev.get_last_proposed_proposer_policy().proposer_schedule.producers),
          std::move(d.producer_auth_diff));
      auto policy = std::make_shared<proposer_policy>();
      policy->proposal_time = d.proposal_time;
      policy->proposer_schedule.version = d.version;
      policy->proposer_schedule.producers = std::move(producers);
      next.latest_proposed_proposer_policy = std::move(policy);
   }

   // 4. finality core
   const block_ref parent_ref{prev.block_id, prev.header.timestamp, prev.compute_finality_digest(),
                              prev.active_finalizer_policy->generation,
                              prev.pending_finalizer_policy ? prev.pending_finalizer_policy->second->generation : 0u};
   // Applying the claim can move the last final block, which the finalizer promotion in step 5
   // reads.
   next.core = prev.core.next(parent_ref, f_ext.qc_claim);

   // 5. finalizer policies
   next.active_finalizer_policy = prev.active_finalizer_policy;
   // Carried over first because the promotion below overwrites it only when a policy enters the
   // pending stage. Pending and proposed policies are not copied here; the promotion fills them
   // in.
   next.last_pending_finalizer_policy_start_timestamp = prev.last_pending_finalizer_policy_start_timestamp;
   evaluate_finalizer_policies_for_promotion(prev, next);

   // 6. digest of the last pending (else active) policy, before this block's own proposal
   next.last_pending_finalizer_policy_digest = next.get_last_pending_finalizer_policy().digest();

   // 7. a newly proposed finalizer policy
   finalizer_policy_ptr new_finalizer_policy;
   if (f_ext.new_finalizer_policy_diff) {
      auto& d = *f_ext.new_finalizer_policy_diff;
      auto finalizers = jx::ordered_diff<finalizer_authority, uint16_t>::apply_diff(
          std::vector<finalizer_authority>(prev.get_last_proposed_finalizer_policy().finalizers),
          std::move(d.finalizers_diff));
      // Generations strictly increase along a branch, though gaps are allowed: after 5, another 5
      // is rejected while 6 or 8 passes. The lookups by generation depend on each number naming
      // one policy.
      if (d.generation <= prev.finalizer_policy_generation)
         JX_THROW_EXCEPTION(invalid_block_header_extension,
                            "new finalizer policy generation ${n} not greater than previous ${p}",
                            ("n", d.generation)("p", prev.finalizer_policy_generation));
      new_finalizer_policy = std::make_shared<finalizer_policy>();
      new_finalizer_policy->generation = d.generation;
      new_finalizer_policy->threshold = d.threshold;
      new_finalizer_policy->finalizers = std::move(finalizers);
      next.finalizer_policy_generation = d.generation;
      // Appended after promotion with this block's number, the highest so far, so the list stays
      // in ascending order.
      next.proposed_finalizer_policies.emplace_back(next.block_num(), new_finalizer_policy);
   } else {
      // Carries the highest generation proposed so far, not that of the active policy, so the
      // check above also covers proposals still waiting.
      next.finalizer_policy_generation = prev.finalizer_policy_generation;
   }

   // 8. the policy of the latest QC claim block
   set_latest_qc_claim_block_policy(prev, next);

   // 9. the id
   next.block_id = next.header.calculate_id();

   // 10. policy changes of a block produced here
   if (log) {
      // Logging comes last because the messages include the block id, which is calculated in step
      // 9.
      if (new_finalizer_policy)
         JX_DLOG("New finalizer policy proposed in block ${n}:${id}: ${pol}",
                 ("n", next.block_num())("id", next.block_id)("pol", *new_finalizer_policy));
      if (next.active_finalizer_policy != prev.active_finalizer_policy) {
         JX_ILOG("Finalizer policy generation change: ${old_gen} -> ${new_gen}",
                 ("old_gen", prev.active_finalizer_policy->generation)(
                     "new_gen", next.active_finalizer_policy->generation));
         JX_ILOG("New finalizer policy becoming active in block ${n}:${id}: ${pol}",
                 ("n", next.block_num())("id", next.block_id)("pol", *next.active_finalizer_policy));
      }
      if (next.active_proposer_policy->proposer_schedule.version !=
          prev.active_proposer_policy->proposer_schedule.version) {
         JX_DLOG("Proposer policy version change: ${old_ver} -> ${new_ver}",
                 ("old_ver", prev.active_proposer_policy->proposer_schedule.version)(
                     "new_ver", next.active_proposer_policy->proposer_schedule.version));
         JX_DLOG("New proposer policy becoming active in block ${n}:${id}: ${pol}",
                 ("n", next.block_num())("id", next.block_id)("pol", *next.active_proposer_policy));
      }
   }
}

block_header_state block_header_state::next(const signed_block_header& h, const validator_t& validator) const {
   // The expected producer depends on the child's timestamp, not on the parent's, and is derived
   // from this parent state.
   const producer_authority& producer = get_producer_for_block_at(h.timestamp);
   if (h.previous != block_id)
      JX_THROW_EXCEPTION(unlinkable_block_exception, "previous mismatch ${p} != ${id}", ("p", h.previous)("id", block_id));
   if (h.producer != producer.producer_name) JX_THROW_EXCEPTION(wrong_producer, "wrong producer specified", );
   if (h.new_producers)
      JX_THROW_EXCEPTION(producer_schedule_exception,
                         "Block header contains legacy producer schedule outdated by activation of WTMsig Block "
                         "Signatures", );

   block_header_state result;
   // The cast keeps just the block_header part of h; whatever signed_block_header adds is not
   // stored in the state.
   result.header = static_cast<const block_header&>(h);
   result.extracted_header_extensions = h.validate_and_extract_header_extensions();

   std::vector<digest_type> new_activations = result.get_new_protocol_feature_activations();
   // The unqualified header and activated_protocol_features belong to the parent, so new
   // activations are judged against the features in force before this block. Without the
   // activation extension the validator is not called.
   if (!result.extracted_header_extensions.empty() &&
       result.extracted_header_extensions.begin()->first == protocol_feature_activation::extension_id())
      validator(header.timestamp, activated_protocol_features->protocol_features, new_activations);

   const auto f = result.extracted_header_extensions.find(finality_extension::extension_id());
   if (f == result.extracted_header_extensions.end())
      JX_THROW_EXCEPTION(invalid_block_header_extension,
                         "Instant Finality Extension is expected to be present in all block headers after switch to "
                         "IF", );
   // Refers into result, which finish_next goes on to modify; passing it by value there gives that
   // function its own copy.
   const auto& f_ext = std::get<finality_extension>(f->second);

   // In headers with this schedule version action_mroot carries the finality root. It must be
   // empty exactly when the claim names the genesis block: a genesis claim with a root is
   // rejected, and so is a later claim without one.
   if (h.schedule_version == tolvane_schedule_version) {
      const bool no_finality_tree_associated = core.is_genesis_block_num(f_ext.qc_claim.block_num);
      const bool action_mroot_empty = h.action_mroot == digest_type();
      if (no_finality_tree_associated != action_mroot_empty)
         JX_THROW_EXCEPTION(block_validate_exception,
                            "No Finality Tree Root associated with the block, does not match with empty action_mroot: "
                            "(${n}), action_mroot empty (${e}), latest_qc_claim_block_num (${f})",
                            ("n", no_finality_tree_associated)("e", action_mroot_empty)("f", f_ext.qc_claim.block_num));
   }

   finish_next(*this, result, std::move(new_activations), f_ext, false);
   return result;
}

// Takes input by non-const reference because the list of feature activations is moved out of it.
block_header_state block_header_state::next(block_header_state_input& input) const {
   block_header_state result;
   result.header.timestamp = input.timestamp;
   result.header.producer = input.producer;
   result.header.confirmed = 0;
   // The parent id has to equal this state's block_id, or the receiving overload will reject the
   // resulting header as unlinkable.
   result.header.previous = input.parent_id;
   result.header.transaction_mroot = input.transaction_mroot;
   result.header.action_mroot = input.finality_mroot_claim;
   result.header.schedule_version = tolvane_schedule_version;

   std::optional<finalizer_policy_diff> new_finalizer_policy_diff;
   if (input.new_finalizer_policy) {
      // Generation and threshold travel in full; only the finalizer list is a diff. Going from a,
      // b, c to a, c, d records the removal of b and the insertion of d, which rebuilds the right
      // list only on the same base, the parent's last proposed policy.
      new_finalizer_policy_diff = finalizer_policy_diff{
          input.new_finalizer_policy->generation, input.new_finalizer_policy->threshold,
          jx::ordered_diff<finalizer_authority, uint16_t>::diff(get_last_proposed_finalizer_policy().finalizers,
                                                                input.new_finalizer_policy->finalizers)};
   }
   std::optional<proposer_policy_diff> new_proposer_policy_diff;
   if (input.new_proposer_policy) {
      new_proposer_policy_diff = proposer_policy_diff{
          input.new_proposer_policy->proposer_schedule.version, input.new_proposer_policy->proposal_time,
          jx::ordered_diff<producer_authority, uint16_t>::diff(
              get_last_proposed_proposer_policy().proposer_schedule.producers,
              input.new_proposer_policy->proposer_schedule.producers)};
   }

   finality_extension f_ext{input.qc_claim, std::move(new_finalizer_policy_diff), std::move(new_proposer_policy_diff)};
   // Extensions must be in the header before finish_next, since the id covers them. The unpacked
   // form is recorded as well, so this state matches one built from the received header.
   emplace_extension(result.header.header_extensions, finality_extension::extension_id(), jx::raw::pack(f_ext));
   result.extracted_header_extensions.emplace(finality_extension::extension_id(), f_ext);

   std::vector<digest_type> new_activations = std::move(input.new_protocol_feature_activations);
   // A moved-from vector has unspecified contents; clearing it makes sure that reusing input does
   // not activate the same features again.
   input.new_protocol_feature_activations.clear();
   // An empty list adds no extension at all. The list is copied into the extension because
   // finish_next still needs it.
   if (!new_activations.empty()) {
      protocol_feature_activation pfa{new_activations};
      emplace_extension(result.header.header_extensions, protocol_feature_activation::extension_id(),
                        jx::raw::pack(pfa));
      result.extracted_header_extensions.emplace(protocol_feature_activation::extension_id(), std::move(pfa));
   }

   finish_next(*this, result, std::move(new_activations), std::move(f_ext), true);
   return result;
}

}  // namespace korvo::chain
