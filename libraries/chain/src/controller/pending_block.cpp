/*
 * Gives one set of questions to a block in three successive stages: being built, assembled, and
 * completed. Each stage holds a variant with a legacy and a newer form, and most accessors visit
 * it to find where that form keeps the answer. Transactions add to the lists of a building block,
 * which can be cut back through a restore point; complete_block() then turns an assembled block
 * into a block state, signing through the callback it is given. Many accessors return references
 * or pointers into the stage, so these must not outlive it or be kept across the step to the next
 * one.
 */
#include <korvo/chain/controller/pending_block.hpp>

#include <korvo/chain/exceptions.hpp>

#include <algorithm>

namespace korvo::chain {
namespace {

// Joins several lambdas into one visitor. The using declaration brings their call operators into
// one overload set, so std::visit picks the lambda by the alternative held, and an alternative
// without a lambda fails to compile.
template <class... Ts>
struct overloaded : Ts... {
   using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas in overloaded{...}, whose types cannot
// be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// A null pointer reads as no features at all. The result refers to the pointed-to set or to the
// static empty one and shares no ownership, so the caller's state has to stay alive while it is
// used.
const boost::container::flat_set<digest_type>& features_of(const protocol_feature_activation_set_ptr& set) {
   static const boost::container::flat_set<digest_type> none;
   return set ? set->protocol_features : none;
}

}  // namespace

// A single object created on first use, so the reference stays valid after the call and can be
// returned where no authority exists.
const block_signing_authority& empty_block_signing_authority() {
   static const block_signing_authority empty = block_signing_authority_v0{};
   return empty;
}

// ---- building block ----

bool building_block::building_block_common::is_protocol_feature_activated(
    const digest_type& digest, const boost::container::flat_set<digest_type>& base) const {
   // The set inherited from the parent is asked first; this block's own activations are searched
   // only when it has no match.
   if (base.find(digest) != base.end()) return true;
   // Of the listed activations just the counted first ones are in force. With three listed and a
   // count of 1, the second and third are still reported as inactive. The minimum keeps the end
   // inside the vector if the count is larger than the list.
   const size_t counted = std::min(num_new_protocol_features_activated, new_protocol_feature_activations.size());
   const auto end = new_protocol_feature_activations.begin() + static_cast<std::ptrdiff_t>(counted);
   return std::find(new_protocol_feature_activations.begin(), end, digest) != end;
}

// Records the list lengths now and returns a function that cuts the lists back to them. If there
// were 5 receipts and two are added, the undo resizes to 5 again. This relies on lists having only
// grown at the end since then. The function keeps a pointer to this object, so the block must
// neither move nor be destroyed before it runs. Proposals taken over by apply_trx_block_context()
// are not part of the record.
std::function<void()> building_block::building_block_common::make_block_restore_point() {
   const size_t receipts = pending_trx_receipts.size();
   const size_t metas = pending_trx_metas.size();
   // Null when the transaction root is already known and held in place of the digests; there is
   // then no digest list to cut back.
   const auto* digests = std::get_if<digest_deque>(&trx_mroot_or_receipt_digests);
   const size_t receipt_digests = digests ? digests->size() : 0;
   const size_t legacy = action_receipt_digests.legacy_digests ? action_receipt_digests.legacy_digests->size() : 0;
   const size_t tolvane = action_receipt_digests.tolvane_digests ? action_receipt_digests.tolvane_digests->size() : 0;
   return [this, receipts, metas, receipt_digests, legacy, tolvane]() {
      pending_trx_receipts.resize(receipts);
      pending_trx_metas.resize(metas);
      if (auto* d = std::get_if<digest_deque>(&trx_mroot_or_receipt_digests)) d->resize(receipt_digests);
      if (action_receipt_digests.legacy_digests) action_receipt_digests.legacy_digests->resize(legacy);
      if (action_receipt_digests.tolvane_digests) action_receipt_digests.tolvane_digests->resize(tolvane);
   };
}

// Takes over what a transaction proposed, moving it out of the context, which should not be read
// for it afterwards. A proposal replaces an earlier one in the same block, while a context without
// one leaves the earlier in place. Number and content travel together, so neither is paired with
// the other's older value.
void building_block::building_block_common::apply_trx_block_context(trx_block_context& context) {
   if (context.proposed_schedule_block_num) {
      proposed_schedule_block_num = context.proposed_schedule_block_num;
      proposed_schedule = std::move(context.proposed_schedule);
   }
   if (context.proposed_finalizer_policy_block_num) {
      proposed_finalizer_policy_block_num = context.proposed_finalizer_policy_block_num;
      proposed_finalizer_policy = std::move(context.proposed_finalizer_policy);
   }
}

// The header state of the new block is computed at once from its predecessor. Both kinds of action
// digests are collected: the legacy ones give this block's action root, and the others are handed
// to the block state on completion.
building_block::building_block_legacy::building_block_legacy(const block_header_state_legacy& prev,
                                                             block_timestamp_type when,
                                                             uint16_t num_prev_blocks_to_confirm,
                                                             const std::vector<digest_type>& new_activations)
    : building_block_common(new_activations, action_digests_t::store_which_t::both),
      pending_block_header_state(prev.next(when, num_prev_blocks_to_confirm)) {}

// Blocked from the moment the header state carries a tolvane genesis block number, or earlier,
// once this block itself has a finalizer policy proposed.
bool building_block::building_block_legacy::legacy_schedule_proposal_blocked() const {
   return pending_block_header_state.tolvane_genesis_block_num().has_value() ||
          proposed_finalizer_policy_block_num.has_value();
}

// Unlike the legacy form, this one derives no header state yet: it keeps the parent and the
// inputs, and collects tolvane digests only. The proposer policy is the one the parent gives for
// the new block's timestamp, so the producer is looked up in the schedule valid at that time.
building_block::building_block_if::building_block_if(const block_state& parent, const building_block_input& input)
    : building_block_common(input.new_protocol_feature_activations, action_digests_t::store_which_t::tolvane),
      parent(parent),
      timestamp(input.timestamp),
      active_producer_authority{input.producer, block_signing_authority_v0{}},
      parent_activated_protocol_features(parent.activated_protocol_features),
      active_proposer_policy(parent.get_active_proposer_policy_for_block_at(input.timestamp)),
      block_num(parent.block_num() + 1) {
   // A producer missing from the schedule keeps the empty authority; no error here.
   for (const auto& p : active_proposer_policy->proposer_schedule.producers) {
      if (p.producer_name == input.producer) {
         // Replaces the empty authority set in the initializer list; the first match ends the
         // search.
         active_producer_authority.authority = p.authority;
         break;
      }
   }
}

// Gives the version a proposal of these producers would get, or nothing if it would change
// nothing. The comparison is with the newest policy known: the latest proposed, else the latest
// pending, else the active one. Version 4 with other producers gives 5.
std::optional<uint32_t> building_block::building_block_if::get_next_proposer_schedule_version(
    const std::vector<producer_authority>& producers) const {
   const proposer_policy_ptr& latest = parent.latest_proposed_proposer_policy  ? parent.latest_proposed_proposer_policy
                                       : parent.latest_pending_proposer_policy ? parent.latest_pending_proposer_policy
                                                                               : active_proposer_policy;
   const auto& schedule = latest->proposer_schedule;
   // Vector equality includes order, so the same producers listed in a different order count as a
   // new schedule.
   if (producers == schedule.producers) return std::nullopt;
   return schedule.version + 1;
}

uint32_t building_block::block_num() const {
   return std::visit(overloaded{[](const building_block_legacy& bb) { return bb.pending_block_header_state.block_num; },
                                [](const building_block_if& bb) { return bb.block_num; }},
                     v);
}

block_timestamp_type building_block::timestamp() const {
   return std::visit(overloaded{[](const building_block_legacy& bb) { return bb.pending_block_header_state.timestamp; },
                                [](const building_block_if& bb) { return bb.timestamp; }},
                     v);
}

name building_block::producer() const {
   return std::visit(overloaded{[](const building_block_legacy& bb) { return bb.pending_block_header_state.producer; },
                                [](const building_block_if& bb) { return bb.active_producer_authority.producer_name; }},
                     v);
}

const producer_authority_schedule& building_block::active_producers() const {
   return std::visit(overloaded{[](const building_block_legacy& bb) -> const producer_authority_schedule& {
                                   return bb.pending_block_header_state.active_schedule;
                                },
                                [](const building_block_if& bb) -> const producer_authority_schedule& {
                                   return bb.active_proposer_policy->proposer_schedule;
                                }},
                     v);
}

// The legacy form answers with the schedule that became pending in this block, or else with the
// one pending at the parent, so it never returns null. The newer form passes on the parent's
// answer.
const producer_authority_schedule* building_block::pending_producers() const {
   return std::visit(overloaded{[](const building_block_legacy& bb) -> const producer_authority_schedule* {
                                   if (bb.new_pending_producer_schedule) return &*bb.new_pending_producer_schedule;
                                   return &bb.pending_block_header_state.parent_pending_schedule.schedule;
                                },
                                [](const building_block_if& bb) { return bb.parent.pending_producers(); }},
                     v);
}

// Null here means that the block is not a legacy one; for a legacy block the result is never null.
const producer_authority_schedule* building_block::pending_producers_legacy() const {
   if (std::holds_alternative<building_block_if>(v)) return nullptr;
   return pending_producers();
}

// For the newer form this is the empty authority if the producer was not found in the schedule at
// construction.
const block_signing_authority& building_block::pending_block_signing_authority() const {
   return std::visit(overloaded{[](const building_block_legacy& bb) -> const block_signing_authority& {
                                   return bb.pending_block_header_state.valid_block_signing_authority;
                                },
                                [](const building_block_if& bb) -> const block_signing_authority& {
                                   return bb.active_producer_authority.authority;
                                }},
                     v);
}

// A legacy block gives an empty result whatever the producers are, so an empty result does not
// prove that the schedule is unchanged.
std::optional<uint32_t> building_block::get_next_proposer_schedule_version(
    const std::vector<producer_authority>& producers) const {
   if (const auto* bb = std::get_if<building_block_if>(&v)) return bb->get_next_proposer_schedule_version(producers);
   return std::nullopt;
}

// The two forms differ only in where the parent's set is kept; the shared check then adds this
// block's own activations.
bool building_block::is_protocol_feature_activated(const digest_type& digest) const {
   return std::visit(overloaded{[&](const building_block_legacy& bb) {
                                   return bb.is_protocol_feature_activated(
                                       digest,
                                       features_of(bb.pending_block_header_state.parent_activated_protocol_features));
                                },
                                [&](const building_block_if& bb) {
                                   return bb.is_protocol_feature_activated(
                                       digest, features_of(bb.parent_activated_protocol_features));
                                }},
                     v);
}

trx_meta_queue building_block::extract_trx_metas() {
   trx_meta_queue out = std::move(common().pending_trx_metas);
   // A moved-from container has an unspecified content, so clearing it makes sure the block really
   // holds no metas and a second call returns none.
   common().pending_trx_metas.clear();
   return out;
}

// ---- assembled block ----

const block_id_type& assembled_block::id() const {
   // The reference points into the held alternative, so copy the id if it is needed after the
   // assembled block is gone.
   return std::visit(overloaded{[](const assembled_block_legacy& ab) -> const block_id_type& { return ab.id; },
                                [](const assembled_block_if& ab) -> const block_id_type& { return ab.bhs.block_id; }},
                     v);
}

block_timestamp_type assembled_block::timestamp() const {
   return std::visit(overloaded{[](const assembled_block_legacy& ab) { return ab.pending_block_header_state.timestamp; },
                                [](const assembled_block_if& ab) { return ab.bhs.header.timestamp; }},
                     v);
}

uint32_t assembled_block::block_num() const {
   return std::visit(overloaded{[](const assembled_block_legacy& ab) { return ab.pending_block_header_state.block_num; },
                                [](const assembled_block_if& ab) { return ab.bhs.block_num(); }},
                     v);
}

name assembled_block::producer() const {
   return std::visit(overloaded{[](const assembled_block_legacy& ab) { return ab.pending_block_header_state.producer; },
                                [](const assembled_block_if& ab) { return ab.active_producer_authority.producer_name; }},
                     v);
}

// The legacy header is read through the unsigned block, which complete_block() hands on, so ask
// for it before completing.
const block_header& assembled_block::header() const {
   return std::visit(overloaded{[](const assembled_block_legacy& ab) -> const block_header& { return *ab.unsigned_block; },
                                [](const assembled_block_if& ab) -> const block_header& { return ab.bhs.header; }},
                     v);
}

const producer_authority_schedule& assembled_block::active_producers() const {
   return std::visit(overloaded{[](const assembled_block_legacy& ab) -> const producer_authority_schedule& {
                                   return ab.pending_block_header_state.active_schedule;
                                },
                                [](const assembled_block_if& ab) -> const producer_authority_schedule& {
                                   return ab.bhs.active_proposer_policy->proposer_schedule;
                                }},
                     v);
}

// For a legacy block this is null unless this very block has a new schedule. The building stage
// differs: there the parent's pending schedule is the fallback.
const producer_authority_schedule* assembled_block::pending_producers() const {
   return std::visit(overloaded{[](const assembled_block_legacy& ab) -> const producer_authority_schedule* {
                                   return ab.new_producer_schedule ? &*ab.new_producer_schedule : nullptr;
                                },
                                [](const assembled_block_if& ab) { return ab.bhs.pending_producers(); }},
                     v);
}

// Null has two meanings here: the block is not a legacy one, or it is one without a new schedule.
const producer_authority_schedule* assembled_block::pending_producers_legacy() const {
   if (std::holds_alternative<assembled_block_if>(v)) return nullptr;
   return pending_producers();
}

const block_signing_authority& assembled_block::pending_block_signing_authority() const {
   return std::visit(overloaded{[](const assembled_block_legacy& ab) -> const block_signing_authority& {
                                   return ab.pending_block_header_state.valid_block_signing_authority;
                                },
                                [](const assembled_block_if& ab) -> const block_signing_authority& {
                                   return ab.active_producer_authority.authority;
                                }},
                     v);
}

// Throws for any digest and either form. Ask in the building stage or after completion, where the
// question is answered.
bool assembled_block::is_protocol_feature_activated(const digest_type&) const {
   JX_THROW_EXCEPTION(misc_exception,
                      "checking if protocol feature is activated in the assembled_block stage is not yet supported", );
}

trx_meta_queue assembled_block::extract_trx_metas() {
   return std::visit(
       [](auto& ab) {
          trx_meta_queue out = std::move(ab.trx_metas);
          ab.trx_metas.clear();
          return out;
       },
       v);
}

// Turns the assembled block into a block state wrapped in a handle. The metas and other parts are
// moved into the new state, so call it once and take anything still wanted from the assembled
// block beforehand.
completed_block assembled_block::complete_block(const protocol_feature_set& pfs, const validator_t& validator,
                                                const signer_callback_type& signer) {
   return std::visit(
       overloaded{[&](assembled_block_legacy& ab) {
                     // The feature set and the validator are used for the legacy form alone; the
                     // signer goes to both.
                     auto bsp = std::make_shared<block_state_legacy>(
                         std::move(ab.pending_block_header_state), std::move(ab.unsigned_block),
                         std::move(ab.trx_metas), ab.tolvane_action_digests, pfs, validator, signer);
                     return completed_block{block_handle(std::move(bsp))};
                  },
                  [&](assembled_block_if& ab) {
                     // The signing authority and action root are passed separately, next to the
                     // header state.
                     auto bsp = std::make_shared<block_state>(ab.bhs, std::move(ab.trx_metas),
                                                              std::move(ab.trx_receipts), ab.valid, ab.qc, signer,
                                                              ab.active_producer_authority.authority, ab.action_mroot);
                     return completed_block{block_handle(std::move(bsp))};
                  }},
       v);
}

// ---- completed block ----

const producer_authority_schedule& completed_block::active_producers() const {
   return std::visit(overloaded{[](const block_state_legacy_ptr& s) -> const producer_authority_schedule& {
                                   return s->active_schedule;
                                },
                                [](const block_state_ptr& s) -> const producer_authority_schedule& {
                                   return s->active_proposer_policy->proposer_schedule;
                                }},
                     bsp.internal());
}

// Never null for a legacy block, unlike in the assembled stage: it points to the schedule stored
// in the state, whether or not this block introduced it. The pointer stays good while something
// owns that state.
const producer_authority_schedule* completed_block::pending_producers() const {
   return std::visit(overloaded{[](const block_state_legacy_ptr& s) -> const producer_authority_schedule* {
                                   return &s->pending_schedule.schedule;
                                },
                                [](const block_state_ptr& s) { return s->pending_producers(); }},
                     bsp.internal());
}

const producer_authority_schedule* completed_block::pending_producers_legacy() const {
   if (std::holds_alternative<block_state_ptr>(bsp.internal())) return nullptr;
   return pending_producers();
}

// One generic lambda serves both kinds of state, since the member has the same name in each. The
// explicit return type matters: without it the lambda would return a copy of the set, and the
// function a dangling reference.
const boost::container::flat_set<digest_type>& completed_block::get_activated_protocol_features() const {
   return std::visit([](const auto& s) -> const boost::container::flat_set<digest_type>& {
      return features_of(s->activated_protocol_features);
   },
                     bsp.internal());
}

// The state's own set decides alone; there is no separate list of new activations to add as in the
// building stage.
bool completed_block::is_protocol_feature_activated(const digest_type& digest) const {
   const auto& features = get_activated_protocol_features();
   return features.find(digest) != features.end();
}

trx_meta_queue completed_block::extract_trx_metas() {
   // The pointer is const in the lambda but the state behind it is not, so the state's own method
   // can still hand its metas over.
   return std::visit([](const auto& s) { return s->extract_trxs_metas(); }, bsp.internal());
}

}  // namespace korvo::chain
