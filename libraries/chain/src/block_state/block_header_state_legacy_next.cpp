// The legacy header state of a child block in two steps: the pending state the parent
// predicts (producer, confirmations, irreversibility, schedule promotion), then its
// completion against the signed header (schedule changes, feature activations) and the
// signatures.

#include <korvo/chain/block_header_state_legacy.hpp>
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/extension_order.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/producer_schedule_change_extension.hpp>

#include <jx/io/raw.hpp>

#include <limits>
#include <set>
#include <variant>

namespace korvo::chain {

namespace {

/// True when the feature set recognises "WTMSIG_BLOCK_SIGNATURES" and `parent` activated it.
bool wtmsig_active(const protocol_feature_set& pfs, const protocol_feature_activation_set_ptr& parent) {
   // A feature the set does not know, or a null parent set, counts as not active.
   const auto d = pfs.get_builtin_digest(builtin_protocol_feature_t::wtmsig_block_signatures);
   return d && parent && parent->protocol_features.count(*d) > 0;
}

// Hashes the packed form of `v` while it is being packed. The type matters: the same schedule in
// its legacy and its extension form is packed separately and hashed as such.
template <typename T>
jx::sha256 packed_digest(const T& v) {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, v);
   return enc.result();
}

}  // namespace

// Predicts the child from this state alone and leaves the state unchanged. Unqualified names below
// are the parent's values; the child's are reached through `result`.
pending_block_header_state_legacy block_header_state_legacy::next(block_timestamp_type when,
                                                                  uint16_t num_prev_blocks_to_confirm) const {
   pending_block_header_state_legacy result;

   // Slot 0 asks for the slot right after this block's; any other slot must be later than it.
   if (when.slot == 0) {
      when = header.timestamp.next();
   } else if (when.slot <= header.timestamp.slot) {
      JX_THROW_EXCEPTION(block_validate_exception, "next block must be in the future", );
   }

   // The producer comes from the parent's active schedule, even when this very block promotes the
   // pending one further down.
   const producer_authority& proauth = get_scheduled_producer(when);

   const auto itr = producer_to_last_produced.find(proauth.producer_name);
   if (itr != producer_to_last_produced.end()) {
      // `bound` is the first block the child would confirm. At block 100, confirming 5 gives 96: a
      // producer whose last block is 96 or later would confirm its own known range again and is
      // refused, one at 95 passes.
      const uint32_t bound = block_num + 1 - num_prev_blocks_to_confirm;  // unsigned: may wrap
      if (itr->second >= bound)
         JX_THROW_EXCEPTION(producer_double_confirm, "producer ${prod} double-confirming known range",
                            ("prod", proauth.producer_name)("num", block_num + 1)(
                                "confirmed", num_prev_blocks_to_confirm)("last_produced", itr->second));
   }

   result.block_num = block_num + 1;
   result.previous = id;
   result.timestamp = when;
   result.confirmed = num_prev_blocks_to_confirm;
   result.schedule_version = active_schedule.version;
   result.producer = proauth.producer_name;
   result.valid_block_signing_authority = proauth.authority;
   result.parent_activated_protocol_features = activated_protocol_features;

   // The accumulator covers ids up to the parent's. The child's own id cannot be in it, as its
   // header is not complete yet.
   result.blockroot_merkle = blockroot_merkle;
   result.blockroot_merkle.append(id);

   // Confirmations: each block waits for 2/3 + 1 of the producers.
   const auto num_active_producers = active_schedule.producers.size();
   // Integer division rounds down before the one is added: 21 producers need 15 confirmations, a
   // single producer needs 1.
   const auto required_confs = static_cast<uint8_t>(num_active_producers * 2 / 3 + 1);
   // Keeps at most 1024 counts: once full, the oldest is left out to make room for the child's.
   if (confirm_count.size() < 1024) {
      result.confirm_count.reserve(confirm_count.size() + 1);
      result.confirm_count = confirm_count;
   } else {
      result.confirm_count.assign(confirm_count.begin() + 1, confirm_count.end());
   }
   // The child's count goes last, which ties the last index to `result.block_num` and each earlier
   // index to the block before it.
   result.confirm_count.push_back(required_confs);

   result.dpos_proposed_irreversible_blocknum = dpos_proposed_irreversible_blocknum;
   {
      auto& cc = result.confirm_count;
      const size_t size = cc.size();
      size_t visited = 0;
      // Walks from the newest count back over the child itself and the blocks it confirms, so
      // confirming 0 still touches the child's own count.
      for (size_t i = size; i-- > 0 && visited <= num_prev_blocks_to_confirm; ++visited) {
         --cc[i];
         // A count that reaches zero makes its block the proposed irreversible one: for child 101
         // with 20 counts, index 5 is block 101 - 14 = 87. That count and all older ones are
         // erased, since the blocks below are covered by it. No zero is therefore left behind for
         // a later decrement to wrap.
         if (cc[i] == 0) {
            result.dpos_proposed_irreversible_blocknum = result.block_num - static_cast<uint32_t>(size - 1 - i);
            cc.erase(cc.begin(), cc.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
         }
      }
   }

   // Runs on the parent, so it weighs the parent's proposed number for this producer, not the one
   // just computed into `result`. The promotion test below depends on it.
   result.dpos_irreversible_blocknum = calc_dpos_last_irreversible(proauth.producer_name);
   // Kept aside because _finish_next needs it to refuse a second change while one is waiting and
   // to carry the waiting one forward.
   result.parent_pending_schedule = pending_schedule;

   // A pending schedule becomes active once the block that introduced it is irreversible. If block
   // 100 set it, the first child whose irreversible number is 100 or more promotes it. An empty
   // producer list means nothing is pending.
   if (!pending_schedule.schedule.producers.empty() &&
       result.dpos_irreversible_blocknum >= pending_schedule.schedule_lib_num) {
      result.active_schedule = pending_schedule.schedule;

      // Rebuilt from the new schedule so that producers who left it drop out.
      boost::container::flat_map<name, uint32_t> new_producer_to_last_produced;
      for (const auto& pro : result.active_schedule.producers) {
         if (pro.producer_name == proauth.producer_name) {
            new_producer_to_last_produced[pro.producer_name] = result.block_num;
         } else {
            // Known producers keep their number. A newcomer starts at the irreversible block
            // rather than at zero.
            const auto existing = producer_to_last_produced.find(pro.producer_name);
            new_producer_to_last_produced[pro.producer_name] =
                existing != producer_to_last_produced.end() ? existing->second : result.dpos_irreversible_blocknum;
         }
      }
      // Recorded even if this producer is not in the new schedule, because it still produced this
      // block.
      new_producer_to_last_produced[proauth.producer_name] = result.block_num;
      result.producer_to_last_produced = std::move(new_producer_to_last_produced);

      // Unlike the map above, this one holds members of the new schedule only. A departed
      // producer's entry would otherwise still be counted by calc_dpos_last_irreversible.
      boost::container::flat_map<name, uint32_t> new_producer_to_last_implied_irb;
      for (const auto& pro : result.active_schedule.producers) {
         if (pro.producer_name == proauth.producer_name) {
            new_producer_to_last_implied_irb[pro.producer_name] = dpos_proposed_irreversible_blocknum;
         } else {
            const auto existing = producer_to_last_implied_irb.find(pro.producer_name);
            new_producer_to_last_implied_irb[pro.producer_name] =
                existing != producer_to_last_implied_irb.end() ? existing->second : result.dpos_irreversible_blocknum;
         }
      }
      result.producer_to_last_implied_irb = std::move(new_producer_to_last_implied_irb);
      result.pending_schedule_promoted = true;
   } else {
      result.active_schedule = active_schedule;
      result.producer_to_last_produced = producer_to_last_produced;
      result.producer_to_last_produced[proauth.producer_name] = result.block_num;
      result.producer_to_last_implied_irb = producer_to_last_implied_irb;
      // This is the parent's proposed number, the same value calc_dpos_last_irreversible used for
      // this producer above.
      result.producer_to_last_implied_irb[proauth.producer_name] = dpos_proposed_irreversible_blocknum;
   }

   // Once a parent header carries a finality extension, its claim is handed down so that
   // make_block_header can repeat it in the child.
   const auto f = extracted_header_extensions.find(finality_extension::extension_id());
   if (f != extracted_header_extensions.end()) result.parent_qc_claim = std::get<finality_extension>(f->second).qc_claim;

   return result;
}

// Fills a header from the predicted fields and the block's contents. The signature is not set
// here; the signing finish_next writes it into the header. The activation list is taken over and
// left empty for the caller.
signed_block_header pending_block_header_state_legacy::make_block_header(
    const jx::sha256& transaction_mroot, const jx::sha256& action_mroot,
    const std::optional<producer_authority_schedule>& new_producers,
    const std::optional<finalizer_policy>& new_finalizer_policy,
    std::vector<jx::sha256>&& new_protocol_feature_activations, const protocol_feature_set& pfs) const {
   signed_block_header h;
   h.timestamp = timestamp;
   h.producer = producer;
   h.confirmed = confirmed;
   h.previous = previous;
   h.transaction_mroot = transaction_mroot;
   h.action_mroot = action_mroot;
   h.schedule_version = schedule_version;

   if (!new_protocol_feature_activations.empty()) {
      protocol_feature_activation pfa;
      pfa.protocol_features = std::move(new_protocol_feature_activations);
      new_protocol_feature_activations.clear();
      emplace_extension(h.header_extensions, protocol_feature_activation::extension_id(), jx::raw::pack(pfa));
   }

   if (new_producers) {
      if (wtmsig_active(pfs, parent_activated_protocol_features)) {
         emplace_extension(h.header_extensions, producer_schedule_change_extension::extension_id(),
                           jx::raw::pack(producer_schedule_change_extension(*new_producers)));
      } else {
         // The legacy form has room for one key per producer, so an authority fits only if it has
         // exactly one key whose weight equals the threshold. Anything else throws instead of
         // losing its meaning in the conversion.
         legacy::producer_schedule_type downgraded;
         downgraded.version = new_producers->version;
         downgraded.producers.reserve(new_producers->producers.size());
         for (const auto& p : new_producers->producers) {
            const auto& auth = std::get<block_signing_authority_v0>(p.authority);
            if (auth.keys.size() != 1 || auth.keys.front().weight != auth.threshold)
               JX_THROW_EXCEPTION(producer_schedule_exception, "multisig block signing present before enabled!", );
            downgraded.producers.push_back(legacy::producer_key{p.producer_name, auth.keys.front().key});
         }
         h.new_producers = std::move(downgraded);
      }
   }

   // The block that introduces a finalizer policy claims its own number. The difference is taken
   // against an empty list, so it contains every finalizer and can be read without an earlier
   // policy.
   if (new_finalizer_policy) {
      finality_extension f;
      f.qc_claim = qc_claim_t{block_num, false};
      f.new_finalizer_policy_diff = finalizer_policy_diff{
          new_finalizer_policy->generation, new_finalizer_policy->threshold,
          jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, new_finalizer_policy->finalizers)};
      // Later blocks repeat the parent's claim unchanged, which keeps it pointing at the block
      // that introduced the policy.
      emplace_extension(h.header_extensions, finality_extension::extension_id(), jx::raw::pack(f));
   } else if (parent_qc_claim) {
      finality_extension f;
      f.qc_claim = *parent_qc_claim;
      emplace_extension(h.header_extensions, finality_extension::extension_id(), jx::raw::pack(f));
   }
   return h;
}

// Only the parent's claim is consulted, so the block that first carries the extension still gets
// no number here; its children do.
std::optional<uint32_t> pending_block_header_state_legacy::tolvane_genesis_block_num() const {
   if (parent_qc_claim) return parent_qc_claim->block_num;
   return std::nullopt;
}

// Checks the header against the prediction, then turns the pending state into the finished one.
// All checks come before the first move, so a throw from them leaves the pending state whole;
// after success it is used up. Signatures are left to the callers.
block_header_state_legacy pending_block_header_state_legacy::_finish_next(const signed_block_header& h,
                                                                         const protocol_feature_set& pfs,
                                                                         const validator_t& validator) && {
   if (h.timestamp != timestamp) JX_THROW_EXCEPTION(block_validate_exception, "timestamp mismatch", );
   if (h.previous != previous)
      JX_THROW_EXCEPTION(unlinkable_block_exception, "previous mismatch ${p} != ${id}", ("p", h.previous)("id", previous));
   if (h.confirmed != confirmed) JX_THROW_EXCEPTION(block_validate_exception, "confirmed mismatch", );
   if (h.producer != producer) JX_THROW_EXCEPTION(wrong_producer, "wrong producer specified", );
   if (h.schedule_version != schedule_version)
      JX_THROW_EXCEPTION(producer_schedule_exception, "schedule_version in signed block is corrupted", );

   auto exts = h.validate_and_extract_header_extensions();
   const auto change_ext = exts.find(producer_schedule_change_extension::extension_id());

   // Looked up only when the header changes the schedule. Both branches that dereference it run
   // under one of these two conditions, so it is set there.
   std::optional<bool> wtmsig;
   if (h.new_producers || change_ext != exts.end()) wtmsig = wtmsig_active(pfs, parent_activated_protocol_features);

   std::optional<jx::sha256> new_schedule_hash;
   std::optional<producer_authority_schedule> new_schedule;
   // Rules common to both forms of a schedule change: not in a block that promotes one, exactly
   // the next version, and none already waiting. With version 7 active only 8 passes. The 64-bit
   // sum keeps the highest 32-bit version from being followed by 0.
   auto check_change = [&](uint32_t version) {
      if (pending_schedule_promoted)
         JX_THROW_EXCEPTION(producer_schedule_exception,
                            "cannot set pending producer schedule in the same block in which pending was promoted to "
                            "active", );
      if (uint64_t(version) != uint64_t(active_schedule.version) + 1)
         JX_THROW_EXCEPTION(producer_schedule_exception, "wrong producer schedule version specified", );
      if (!parent_pending_schedule.schedule.producers.empty())
         JX_THROW_EXCEPTION(producer_schedule_exception,
                            "cannot set new pending producers until last pending is confirmed", );
   };
   if (h.new_producers) {
      if (*wtmsig)
         JX_THROW_EXCEPTION(producer_schedule_exception,
                            "Block header contains legacy producer schedule outdated by activation of WTMsig Block "
                            "Signatures", );
      check_change(h.new_producers->version);
      // The hash is of the schedule as the header carries it, taken before the conversion to the
      // newer type. It ends up in sig_digest, so hashing the converted form would change what is
      // signed.
      new_schedule_hash = packed_digest(*h.new_producers);
      new_schedule = producer_authority_schedule(*h.new_producers);
   }
   // The two forms exclude each other: the legacy field needs the feature inactive, the extension
   // needs it active, so a header with both throws.
   if (change_ext != exts.end()) {
      if (!*wtmsig)
         JX_THROW_EXCEPTION(producer_schedule_exception,
                            "Block header producer_schedule_change_extension before activation of WTMsig Block "
                            "Signatures", );
      const auto& ext = std::get<producer_schedule_change_extension>(change_ext->second);
      check_change(ext.version);
      new_schedule_hash = packed_digest(ext);
      new_schedule = producer_authority_schedule(ext.version, ext.producers);
   }

   // Without an activation the child shares the parent's set; a new set is built only when
   // features are added.
   protocol_feature_activation_set_ptr new_features = parent_activated_protocol_features;
   if (!exts.empty() && exts.begin()->first == protocol_feature_activation::extension_id()) {
      const auto& pfa = std::get<protocol_feature_activation>(exts.begin()->second);
      // The validator can stop the block only by throwing. The parent's set must not be null here,
      // as it is dereferenced.
      validator(timestamp, parent_activated_protocol_features->protocol_features, pfa.protocol_features);
      new_features = std::make_shared<protocol_feature_activation_set>(*parent_activated_protocol_features,
                                                                       pfa.protocol_features, true);
   }

   block_header_state_legacy result;
   // Moves just the part both state types have in common. `block_num` is still read below, which
   // works because moving an integer leaves its value.
   static_cast<detail::block_header_state_legacy_common&>(result) =
       std::move(static_cast<detail::block_header_state_legacy_common&>(*this));
   result.id = h.calculate_id();
   result.header = h;
   result.extracted_header_extensions = std::move(exts);
   if (new_schedule) {
      // next() compares the irreversible number with this block number to decide when to promote
      // the schedule.
      result.pending_schedule.schedule_lib_num = block_num;
      result.pending_schedule.schedule_hash = *new_schedule_hash;
      result.pending_schedule.schedule = std::move(*new_schedule);
   } else {
      // Hash and version carry over even after a promotion, as sig_digest goes on covering the
      // hash. The producers are carried only while the schedule still waits; the empty list left
      // after a promotion marks that nothing is pending.
      result.pending_schedule.schedule_lib_num = parent_pending_schedule.schedule_lib_num;
      result.pending_schedule.schedule_hash = parent_pending_schedule.schedule_hash;
      result.pending_schedule.schedule.version = parent_pending_schedule.schedule.version;
      if (!pending_schedule_promoted)
         result.pending_schedule.schedule.producers = std::move(parent_pending_schedule.schedule.producers);
   }
   result.activated_protocol_features = std::move(new_features);
   return result;
}

// For a block being produced: completes the state, signs it and copies the main signature back
// into `h`. Further signatures stay in the returned state, where the caller must fetch them.
block_header_state_legacy pending_block_header_state_legacy::finish_next(signed_block_header& h,
                                                                        const protocol_feature_set& pfs,
                                                                        const validator_t& validator,
                                                                        const signer_callback_type& signer) && {
   // Taken first because the next call uses up this object, while the check on the number of
   // signatures has to wait until the signer has run.
   const protocol_feature_activation_set_ptr parent_features = parent_activated_protocol_features;
   auto result = std::move(*this)._finish_next(h, pfs, validator);
   result.sign(signer);
   h.producer_signature = result.header.producer_signature;
   if (!result.additional_signatures.empty() && !wtmsig_active(pfs, parent_features))
      JX_THROW_EXCEPTION(producer_schedule_exception,
                         "Block was signed with multiple signatures before WTMsig block signatures are enabled", );
   return result;
}

// For a block that arrives already signed. With `skip_validate_signee` the signatures are stored
// without being checked against the producer's authority.
block_header_state_legacy pending_block_header_state_legacy::finish_next(
    const signed_block_header& h, std::vector<jx::crypto::signature>&& additional_signatures,
    const protocol_feature_set& pfs, const validator_t& validator, bool skip_validate_signee) && {
   if (!additional_signatures.empty() && !wtmsig_active(pfs, parent_activated_protocol_features))
      JX_THROW_EXCEPTION(producer_schedule_exception,
                         "Block contains multiple signatures before WTMsig block signatures are enabled", );
   auto result = std::move(*this)._finish_next(h, pfs, validator);
   if (!additional_signatures.empty()) {
      result.additional_signatures = std::move(additional_signatures);
      additional_signatures.clear();
   }
   if (!skip_validate_signee) result.verify_signee();
   return result;
}

// Predicts from the header's own timestamp and confirmation count, then checks the rest against
// it. A header at slot 0 fails: next() reads 0 as "the following slot", and the timestamps then
// differ.
block_header_state_legacy block_header_state_legacy::next(const signed_block_header& h,
                                                          std::vector<jx::crypto::signature>&& additional_signatures,
                                                          const protocol_feature_set& pfs,
                                                          const validator_t& validator,
                                                          bool skip_validate_signee) const {
   return next(h.timestamp, h.confirmed)
       .finish_next(h, std::move(additional_signatures), pfs, validator, skip_validate_signee);
}

// The last signature returned goes into the header and the others become the additional ones: of
// three, the third is the header's. Verifying at the end catches a signer whose keys do not
// satisfy the authority.
void block_header_state_legacy::sign(const signer_callback_type& signer) {
   const auto d = sig_digest();
   auto sigs = signer(d);
   if (sigs.empty()) JX_THROW_EXCEPTION(no_block_signatures, "Signer returned no signatures", );
   header.producer_signature = sigs.back();
   sigs.pop_back();
   additional_signatures = std::move(sigs);
   verify_signee();
}

// Accepts the block only if each signature comes from a different key of the authority and their
// weights reach the threshold. Having more signatures than keys is refused first, before any key
// is recovered.
void block_header_state_legacy::verify_signee() const {
   const auto& auth = std::get<block_signing_authority_v0>(valid_block_signing_authority);
   const uint64_t num_keys = auth.keys.size();
   const uint64_t num_block_signatures = 1 + uint64_t(additional_signatures.size());
   if (num_block_signatures > num_keys)
      JX_THROW_EXCEPTION(wrong_signing_key,
                         "number of block signatures (${num_block_signatures}) exceeds number of keys in block "
                         "signing authority (${num_keys})",
                         ("num_block_signatures", num_block_signatures)("num_keys", num_keys)(
                             "authority", valid_block_signing_authority));

   const auto digest = sig_digest();
   std::set<jx::crypto::public_key> keys;
   // The key is recovered from signature and digest, not looked up. A signature over something
   // else yields some other key, which the count of relevant keys below then exposes.
   keys.insert(jx::crypto::public_key(header.producer_signature, digest, true));
   for (const auto& s : additional_signatures) {
      auto key = jx::crypto::public_key(s, digest, true);
      if (!keys.insert(key).second)
         JX_THROW_EXCEPTION(wrong_signing_key, "block signed by same key twice", ("key", key));
   }

   uint32_t weight = 0;
   uint64_t relevant = 0;
   // Matches are counted even after the threshold is met, so that a surplus signature by a foreign
   // key is still noticed.
   for (const auto& kw : auth.keys) {
      if (!keys.count(kw.key)) continue;
      ++relevant;
      if (weight < auth.threshold) {
         // Adds up to the maximum instead of wrapping: at 4294967290 the room is 5, so a weight of
         // 10 adds 5, where a plain sum would come out as 4.
         const uint32_t room = std::numeric_limits<uint32_t>::max() - weight;
         weight += kw.weight < room ? kw.weight : room;
      }
   }
   const std::vector<jx::crypto::public_key> signing_keys(keys.begin(), keys.end());
   // Fewer matches than recovered keys means at least one signer is not in the authority, which is
   // refused however much weight the others bring.
   if (relevant != keys.size())
      JX_THROW_EXCEPTION(wrong_signing_key,
                         "block signed by unexpected key: ${signing_keys}, expected: ${authority}. ${c} != ${s}",
                         ("signing_keys", signing_keys)("authority", valid_block_signing_authority)("c", relevant)(
                             "s", uint64_t(keys.size())));
   if (weight < auth.threshold)
      JX_THROW_EXCEPTION(wrong_signing_key, "block signatures do not satisfy the block signing authority",
                         ("signing_keys", signing_keys)("authority", valid_block_signing_authority));
}

}  // namespace korvo::chain
