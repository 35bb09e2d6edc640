// Block states of the newer mode: the three ways one is made (a produced block, a received
// block, a snapshot row), the factories of the switch from the legacy mode, and the
// validation data with which later blocks prove this one.

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/extension_order.hpp>
#include <korvo/chain/vote_logger.hpp>

#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <variant>

namespace korvo::chain {

namespace {

/// The header state of a received block, after its signatures were checked against the
/// producer the parent schedules for its timestamp.
block_header_state checked_next(const block_header_state& prev, const signed_block& b, const validator_t& validator,
                                bool skip_validate_signee) {
   // With the flag set, neither the block's extensions nor its id are read here, and the state
   // comes straight from prev.next.
   if (!skip_validate_signee) {
      auto exts = b.validate_and_extract_extensions();
      std::vector<jx::crypto::signature> additional;
      const auto it = exts.find(additional_block_signatures_extension::extension_id());
      if (it != exts.end()) additional = std::move(std::get<additional_block_signatures_extension>(it->second).signatures);
      // The authority is looked up in the parent state by timestamp, so the keys a block is judged
      // by do not come from the block itself.
      const auto& authority = prev.get_producer_for_block_at(b.timestamp).authority;
      detail::verify_signee(b.producer_signature, b.calculate_id(), additional, authority);
   }
   return prev.next(b, validator);
}

}  // namespace

// Derives the two vote digests and a fresh vote aggregator from the header state, so the header
// fields must be complete before this runs. The weak digest is made from the strong one, which
// fixes the order of the first two lines. Without a pending finalizer policy the aggregator is
// given a null pointer for it.
void block_state::init_votes() {
   strong_digest = compute_finality_digest();
   weak_digest = create_weak_digest(strong_digest);
   aggregating_qc = aggregating_qc_t(active_finalizer_policy,
                                     pending_finalizer_policy ? pending_finalizer_policy->second : nullptr);
}

// Builds the state of a block this node produced: the header state is already finished, and the
// signed block is assembled around it from the receipts, the optional QC and the signatures. If
// the signer or the signature check throws, construction fails as a whole, so no state with a
// half-signed block comes into being.
block_state::block_state(const block_header_state& bhs, std::deque<transaction_metadata_ptr>&& trx_metas,
                         deque_receipts_t&& trx_receipts, const std::optional<valid_t>& valid_,
                         const std::optional<qc_t>& qc, const signer_callback_type& signer,
                         const block_signing_authority& valid_block_signing_authority, const digest_type& action_mroot)
    : block_header_state(bhs) {
   init_votes();
   valid = valid_;
   pub_keys_known = true;
   trxs_metas = std::move(trx_metas);
   block_action_mroot = action_mroot;

   signed_block_header signed_header;
   // Assigns through the block_header base: the header fields are copied, and the signature is
   // left for detail::sign to fill in.
   static_cast<block_header&>(signed_header) = header;
   auto b = std::make_shared<signed_block>(signed_header);
   b->transactions = std::move(trx_receipts);

   if (qc) {
      JX_DLOG_L(vote_logger, "integrate qc ${qc} into block ${bn} ${id}",
                ("qc", jx::mutable_variant_object()("block_num", qc->block_num)("is_strong_qc", qc->is_strong()))(
                    "bn", block_num())("id", block_id));
      emplace_extension(b->block_extensions, quorum_certificate_extension::extension_id(), jx::raw::pack(*qc));
   }

   detail::sign(*b, block_id, signer, valid_block_signing_authority);
   // Packing has to follow the QC extension, the producer signature and any additional signatures,
   // since the cached bytes must match the finished block. A change to the block after this line
   // would leave them stale.
   b->packed_bytes = jx::raw::pack(*b);
   block = std::move(b);
}

// Builds the state of a received block. The base class is initialised before the member `block`,
// so checked_next can still read *b before the pointer is moved away. `valid` is not assigned
// here; create_transition_block does that for the blocks of the switch.
block_state::block_state(const block_header_state& prev, signed_block_ptr b, const protocol_feature_set&,
                         const validator_t& validator, bool skip_validate_signee)
    : block_header_state(checked_next(prev, *b, validator, skip_validate_signee)), block(std::move(b)) {
   init_votes();
}

// Restores a state by moving the snapshot row's fields over, then works out the rest: the vote
// digests, the aggregator and the extracted header extensions. `block` is not assigned, so a
// restored state comes without its signed block.
block_state::block_state(snapshot_detail::snapshot_block_state_v8&& sbs) {
   block_id = sbs.block_id;
   header = std::move(sbs.header);
   activated_protocol_features = std::move(sbs.activated_protocol_features);
   core = std::move(sbs.core);
   active_finalizer_policy = std::move(sbs.active_finalizer_policy);
   active_proposer_policy = std::move(sbs.active_proposer_policy);
   latest_proposed_proposer_policy = std::move(sbs.latest_proposed_proposer_policy);
   latest_pending_proposer_policy = std::move(sbs.latest_pending_proposer_policy);
   proposed_finalizer_policies = std::move(sbs.proposed_finalizer_policies);
   pending_finalizer_policy = std::move(sbs.pending_finalizer_policy);
   latest_qc_claim_block_active_finalizer_policy = std::move(sbs.latest_qc_claim_block_active_finalizer_policy);
   finalizer_policy_generation = sbs.finalizer_policy_generation;
   last_pending_finalizer_policy_digest = sbs.last_pending_finalizer_policy_digest;
   last_pending_finalizer_policy_start_timestamp = sbs.last_pending_finalizer_policy_start_timestamp;
   // A snapshot is outside input: refuse empty policies before the digests read them.
   check_stored();
   if (!activated_protocol_features)
      JX_THROW_EXCEPTION(block_validate_exception, "stored block state ${id} has no activated protocol feature set",
                         ("id", block_id));
   init_votes();
   valid = std::move(sbs.valid);
   extracted_header_extensions = header.validate_and_extract_header_extensions();
}

// Returns the validation data of a child block and leaves this block's own untouched. The tree is
// copied and gains one leaf for the child; the root list loses the blocks before the child's last
// final block, so entry 0 belongs to the last final block. Example: this is block 14 with last
// final block 10 and five roots for 10 to 14. A child 15 whose last final block is 12 drops two
// roots, keeps 12 to 14 and appends its own.
valid_t block_state::new_valid(const block_header_state& next_bhs, const digest_type& action_mroot,
                               const digest_type& next_strong_digest) const {
   if (!valid)
      JX_THROW_EXCEPTION(block_validate_exception, "block ${bn} ${id} has no validation data to extend",
                         ("bn", block_num())("id", block_id));
   const uint32_t advance = next_bhs.core.last_final_block_num() - core.last_final_block_num();
   // Keeps the iterator arithmetic below inside the list. The subtraction is unsigned, so a child
   // whose last final block lies below this one's wraps to a huge advance and is refused as well.
   // An advance equal to the list size is allowed and leaves just the child's root.
   if (advance > valid->validation_mroots.size())
      JX_THROW_EXCEPTION(block_validate_exception,
                         "last final block advance ${d} of block ${bn} exceeds the ${n} validation roots of its parent",
                         ("d", advance)("bn", next_bhs.block_num())("n", uint64_t(valid->validation_mroots.size())));

   valid_t result;
   result.validation_tree = valid->validation_tree;
   result.validation_mroots.assign(valid->validation_mroots.begin() + advance, valid->validation_mroots.end());

   const valid_t::finality_leaf_node_t leaf{1,
                                            0,
                                            next_bhs.block_num(),
                                            next_bhs.header.timestamp,
                                            header.timestamp,
                                            next_strong_digest,
                                            action_mroot};
   result.validation_tree.append(leaf.digest());
   // Taken after the append, so that the root stored for the child covers the child's own leaf.
   result.validation_mroots.push_back(result.validation_tree.get_root());
   return result;
}

// Turns the legacy state of the first block of the switch into a state of the newer mode. The
// finality extension, the policy in it and the action root are checked before anything is built,
// so the function either throws or returns a filled state, not null.
block_state_ptr block_state::create_if_genesis_block(const block_state_legacy& bsp) {
   JX_DLOG("Create if genesis block ${bn}", ("bn", bsp.block_num));
   auto ext = bsp.header.extract_header_extension(finality_extension::extension_id());
   if (!ext)
      JX_THROW_EXCEPTION(chain_exception, "genesis block ${bn} of the switch carries no finality extension",
                         ("bn", bsp.block_num));
   const auto& f_ext = std::get<finality_extension>(*ext);
   if (!f_ext.new_finalizer_policy_diff)
      JX_THROW_EXCEPTION(chain_exception, "genesis block ${bn} of the switch proposes no finalizer policy",
                         ("bn", bsp.block_num));
   if (!bsp.action_mroot_tolvane)
      JX_THROW_EXCEPTION(chain_exception, "genesis block ${bn} of the switch has no action root in the newer form",
                         ("bn", bsp.block_num));

   auto s = std::make_shared<block_state>();
   s->block_id = bsp.id;
   s->header = static_cast<const block_header&>(bsp.header);
   s->activated_protocol_features = bsp.activated_protocol_features;

   const auto& diff = *f_ext.new_finalizer_policy_diff;
   auto policy = std::make_shared<finalizer_policy>();
   policy->generation = diff.generation;
   policy->threshold = diff.threshold;
   // There is no earlier policy to build on, so the diff is applied to an empty list and has to
   // contain every finalizer.
   policy->finalizers =
       jx::ordered_diff<finalizer_authority, uint16_t>::apply_diff(std::vector<finalizer_authority>{}, diff.finalizers_diff);
   s->active_finalizer_policy = policy;

   s->core = finality_core::create_core_for_genesis_block(bsp.id, bsp.header.timestamp);
   // The digest is taken only now that generation, threshold and finalizers are all set.
   s->last_pending_finalizer_policy_digest = policy->digest();
   s->last_pending_finalizer_policy_start_timestamp = bsp.header.timestamp;

   auto proposer = std::make_shared<proposer_policy>();
   proposer->proposal_time = block_timestamp_type(0);
   proposer->proposer_schedule = bsp.active_schedule;
   s->active_proposer_policy = std::move(proposer);
   s->finalizer_policy_generation = 1;
   s->extracted_header_extensions = bsp.extracted_header_extensions;
   s->block = bsp.block;

   // The same steps as init_votes, with no pending policy. They follow the core and the policies,
   // from which the digest is computed, and precede the leaf below, which contains the strong
   // digest.
   s->strong_digest = s->compute_finality_digest();
   s->weak_digest = create_weak_digest(s->strong_digest);
   s->aggregating_qc = aggregating_qc_t(s->active_finalizer_policy, nullptr);

   const valid_t::finality_leaf_node_t leaf{1,
                                            0,
                                            bsp.block_num,
                                            bsp.header.timestamp,
                                            block_timestamp_type(0),
                                            s->strong_digest,
                                            *bsp.action_mroot_tolvane};
   // The validation tree starts with this one leaf and one root. new_valid extends both for the
   // next block.
   valid_t v;
   v.validation_tree.append(leaf.digest());
   v.validation_mroots.push_back(v.validation_tree.get_root());
   s->valid = std::move(v);

   s->validated = bool(bsp.validated);
   s->pub_keys_known = bsp.pub_keys_known;
   s->trxs_metas = bsp.trxs_metas;
   s->block_action_mroot = *bsp.action_mroot_tolvane;
   return s;
}

// Builds a later block of the switch on a parent already in the newer mode. Without an action root
// the new state gets no validation data, and new_valid called on it will throw, so the chain of
// roots cannot be resumed from a block that lacks them.
block_state_ptr block_state::create_transition_block(const block_state& prev, signed_block_ptr b,
                                                     const protocol_feature_set& pfs, const validator_t& validator,
                                                     bool skip_validate_signee,
                                                     const std::optional<digest_type>& action_mroot_safe) {
   JX_DLOG("Create transition block ${bn}", ("bn", prev.block_num() + 1));
   auto s = std::make_shared<block_state>(prev, std::move(b), pfs, validator, skip_validate_signee);
   s->block_action_mroot = action_mroot_safe ? *action_mroot_safe : digest_type();
   // A passed root equal to the default digest counts as absent. Otherwise the parent must hold
   // validation data itself, or new_valid throws.
   if (s->block_action_mroot != digest_type()) s->valid = prev.new_valid(*s, s->block_action_mroot, s->strong_digest);
   return s;
}

// Finds a block's root by its distance from the last final block. With last final block 10 and
// five roots, blocks 10 to 14 are accepted and block 12 reads entry 2. A state without validation
// data answers with a default digest, whereas a number out of range throws.
digest_type block_state::get_validation_mroot(uint32_t target_block_num) const {
   if (!valid) return digest_type();
   const uint64_t low = core.last_final_block_num();
   // Computed in 64 bits, so adding the list size cannot wrap near the largest block number.
   const uint64_t high = low + valid->validation_mroots.size();
   if (target_block_num < low || target_block_num >= high)
      JX_THROW_EXCEPTION(block_validate_exception, "target_block_num ${b} is outside of range of ${low} and ${high}",
                         ("b", target_block_num)("low", low)("high", high));
   return valid->validation_mroots[target_block_num - low];
}

digest_type block_state::get_finality_mroot_claim(const qc_claim_t& qc_claim) const {
   const uint32_t claimed = core.next_metadata(qc_claim).second;
   // The genesis block is answered before the lookup, so its claim yields a default digest and
   // cannot fail the range check.
   if (core.is_genesis_block_num(claimed)) return digest_type();
   return get_validation_mroot(claimed);
}

finality_data_t block_state::get_finality_data() const {
   finality_data_t d;
   d.active_finalizer_policy_generation = active_finalizer_policy->generation;
   d.action_mroot = block_action_mroot;
   d.reversible_blocks_mroot = core.get_reversible_blocks_mroot();
   const qc_claim_t claim = core.latest_qc_claim();
   d.latest_qc_claim_block_num = claim.block_num;
   d.base_digest = cached_base_digest();
   // The genesis block claims itself, and its core holds no reference to look up, so the claim's
   // digest and timestamp stay unset. Its active policy is reported in the pending slot instead.
   if (core.is_genesis_block_num(block_num())) {
      d.pending_finalizer_policy = finalizer_policy_with_string_key(*active_finalizer_policy);
   } else {
      // The policy is reported just at the block whose number is stored with it, not again at
      // later blocks that still carry it as pending.
      if (pending_finalizer_policy && pending_finalizer_policy->first == block_num())
         d.pending_finalizer_policy = finalizer_policy_with_string_key(*pending_finalizer_policy->second);
      const block_ref& ref = core.get_block_reference(claim.block_num);
      d.latest_qc_claim_finality_digest = ref.finality_digest;
      d.latest_qc_claim_timestamp = ref.timestamp;
   }
   d.last_pending_finalizer_policy_generation = get_last_pending_finalizer_policy().generation;
   return d;
}

// Describes this block in the form in which cores keep references to blocks. Generation 0 means
// that no finalizer policy is pending.
block_ref block_state::make_block_ref() const {
   return block_ref{block_id, header.timestamp, strong_digest, active_finalizer_policy->generation,
                    pending_finalizer_policy ? pending_finalizer_policy->second->generation : 0u};
}

finalizer_policies_t block_state::get_finalizer_policies_for_qc(uint32_t qc_block_num) const {
   // The core refers to earlier blocks, not to its own, so for a QC on this very block the
   // reference is made on the spot.
   if (qc_block_num == block_num()) return get_finalizer_policies(make_block_ref());
   return get_finalizer_policies(core.get_block_reference(qc_block_num));
}

qc_claim_t block_state::extract_qc_claim() const {
   const auto it = extracted_header_extensions.find(finality_extension::extension_id());
   // A header without the extension gives a default claim; the parent's claim is not consulted.
   if (it == extracted_header_extensions.end()) return qc_claim_t{};
   return std::get<finality_extension>(it->second).qc_claim;
}

aggregate_vote_result_t block_state::aggregate_vote(uint32_t connection_id, const vote_message& vote) {
   // Strong and weak votes are made over different digests, so the vote's own flag picks the one
   // handed to the aggregator. The spans point into this state's members and copy nothing.
   const std::span<const uint8_t> digest =
       vote.strong ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(strong_digest.data()), 32)
                   : std::span<const uint8_t>(weak_digest.data(), weak_digest.size());
   return aggregating_qc.aggregate_vote(connection_id, vote, block_id, digest);
}

vote_presence_t block_state::has_voted(const jx::crypto::blslib::bls_public_key& key) const {
   return aggregating_qc.has_voted(key);
}

void block_state::verify_qc_basic(const qc_t& qc) const { qc.verify_basic(get_finalizer_policies_for_qc(qc.block_num)); }

void block_state::verify_qc_signatures(const qc_t& qc) const {
   qc.verify_signatures(get_finalizer_policies_for_qc(qc.block_num));
}

void block_state::verify_qc(const qc_t& qc) const {
   // The policies are looked up once for both checks. The basic check goes first, so a QC it
   // throws on does not reach signature verification.
   const auto policies = get_finalizer_policies_for_qc(qc.block_num);
   qc.verify_basic(policies);
   qc.verify_signatures(policies);
}

void block_state::set_trxs_metas(std::deque<transaction_metadata_ptr>&& metas, bool keys_known) {
   pub_keys_known = keys_known;
   // Handing the state its own deque changes only the flag; moving a deque onto itself could lose
   // the contents.
   if (&metas != &trxs_metas) trxs_metas = std::move(metas);
}

std::deque<transaction_metadata_ptr> block_state::extract_trxs_metas() {
   pub_keys_known = false;
   auto result = std::move(trxs_metas);
   // A moved-from deque is valid but its contents are unspecified; clearing it makes sure the
   // state really ends up empty.
   trxs_metas.clear();
   return result;
}

}  // namespace korvo::chain
