/*
 * Collects finalizer votes for a block and turns them into a quorum certificate. A vote enters
 * through aggregate_vote, is matched against the active and then the pending policy, has its
 * signature verified, and is added to the strong or weak votes of that policy. Weight sums drive a
 * small state machine that tells whether quorum is met and whether a strong result can still be
 * reached. Certificates received from elsewhere are kept beside the local votes, and get_best_qc
 * picks between the two. Each policy's aggregation has its own mutex, so a block with two policies
 * is not read or changed as one atomic step.
 */
#include <korvo/chain/aggregating_qc.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/vote_logger.hpp>

#include <jx/crypto/bls_utils.hpp>

#include <system_error>

namespace korvo::chain {

// The flags are rebuilt from the bitset, which is the source of truth after a read: bits 1 and 3
// set out of 4 give false, true, false, true. A fresh vector is filled and moved in, because
// atomics cannot be copied.
void aggregating_qc_sig_t::votes_t::reflector_init() {
   std::vector<voted_flag_slot> flags(bitset.size());
   for (size_t i = bitset.find_first(); i != vote_bitset_t::npos; i = bitset.find_next(i))
      flags[i].value.store(true, std::memory_order_relaxed);
   processed = std::move(flags);
}

namespace {
/// A moved-from aggregation has no mutex: locking it is the error a lock without a mutex
/// gives, never a dereference of the missing one.
std::unique_lock<std::mutex> lock_of(const aggregating_qc_sig_t& s) {
   if (!s.aggregation_mutex)
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                              "vote aggregation without its mutex");
   return std::unique_lock<std::mutex>(*s.aggregation_mutex);
}
}  // namespace

aggregating_qc_sig_t::aggregating_qc_sig_t() : aggregation_mutex(std::make_unique<std::mutex>()) {}

// Both bitsets get one bit per finalizer, at the finalizer's position in the policy. All indexes
// in this class rely on that order, so the policy's list must not be reordered afterwards.
aggregating_qc_sig_t::aggregating_qc_sig_t(size_t num_finalizers, uint64_t quorum_,
                                           uint64_t max_weak_sum_before_weak_final_)
    : aggregation_mutex(std::make_unique<std::mutex>()),
      quorum(quorum_),
      max_weak_sum_before_weak_final(max_weak_sum_before_weak_final_),
      weak_votes(num_finalizers),
      strong_votes(num_finalizers) {}

namespace {
uint64_t weight_sum(const finalizer_policy& p) {
   uint64_t sum = 0;
   for (const auto& f : p.finalizers) sum += f.weight;  // unsigned: wraps as the consensus rules do
   return sum;
}

const finalizer_policy& checked(const finalizer_policy_ptr& policy) {
   if (!policy) JX_THROW_EXCEPTION(block_validate_exception, "vote aggregation needs a finalizer policy", );
   return *policy;
}
}  // namespace

// The weak limit is the weight that can be spent on weak votes while a strong quorum stays
// possible. With four finalizers of weight 1 and a threshold of 3 it is 4 - 3 = 1: after two weak
// votes only two strong ones are left, which is below 3.
aggregating_qc_sig_t::aggregating_qc_sig_t(const finalizer_policy_ptr& policy)
    : aggregating_qc_sig_t(checked(policy).finalizers.size(), policy->threshold,
                           weight_sum(*policy) - policy->threshold) {}

bool aggregating_qc_sig_t::is_quorum_met() const {
   const auto g = lock_of(*this);
   return is_quorum_met(aggregating_state);
}

// Bit positions only mean something against a policy of the same length, so a mismatch is an error
// rather than something to trim. No lock is taken here: it suits loading, before other threads use
// the object.
void aggregating_qc_sig_t::check_against(const finalizer_policy& policy, const char* which) const {
   const uint64_t n = policy.finalizers.size();
   auto check_size = [&](const vote_bitset_t& b) {
      if (b.size() != n)
         JX_THROW_EXCEPTION(invalid_qc,
                            "vote bitset size is not the same as the number of finalizers for the policy it refers "
                            "to, vote bitset size: ${s}, num of finalizers for the policy: ${n}",
                            ("s", uint64_t(b.size()))("n", n)("policy", std::string(which)));
   };
   check_size(strong_votes.bitset);
   check_size(weak_votes.bitset);
   // The received certificate may lack either bitset; an absent one is skipped, but one that is
   // present must fit.
   if (received_qc_sig) {
      if (received_qc_sig->strong_votes) check_size(*received_qc_sig->strong_votes);
      if (received_qc_sig->weak_votes) check_size(*received_qc_sig->weak_votes);
   }
}

aggregating_qc_t::aggregating_qc_t(const finalizer_policy_ptr& active_policy, const finalizer_policy_ptr& pending_policy)
    : active_finalizer_policy(active_policy),
      pending_finalizer_policy(pending_policy),
      active_policy_sig(active_policy) {
   // The pending votes exist only when there is a pending policy; the other methods use their
   // presence to decide whether a second quorum is needed.
   if (pending_policy) pending_policy_sig.emplace(pending_policy);
}

bool aggregating_qc_t::is_quorum_met() const {
   // With a pending policy both quorums are required; without one the active quorum alone decides.
   return active_policy_sig.is_quorum_met() && (!pending_policy_sig || pending_policy_sig->is_quorum_met());
}

// Looks only at received certificates, not at local votes. With a pending policy, one weak or
// absent part is enough to make the answer false.
bool aggregating_qc_t::received_qc_is_strong() const {
   auto strong = [](const aggregating_qc_sig_t& s) {
      const auto g = lock_of(s);
      return s.received_qc_sig && s.received_qc_sig->is_strong();
   };
   return strong(active_policy_sig) && (!pending_policy_sig || strong(*pending_policy_sig));
}

// To be called once the members have been read from storage and before votes are added, as it
// checks that the bitsets fit their policies.
void aggregating_qc_t::finish_stored_read() {
   if (!active_finalizer_policy)
      JX_THROW_EXCEPTION(block_validate_exception, "stored vote aggregation has no active finalizer policy", );
   active_policy_sig.check_against(*active_finalizer_policy, "active");
   // A pending policy without its votes, or votes without their policy, is kept as stored: no
   // vote reaches pending votes without a pending policy, and the operations that need both
   // check for both.
   if (pending_finalizer_policy && pending_policy_sig) pending_policy_sig->check_against(*pending_finalizer_policy, "pending");
}

}  // namespace korvo::chain

// ---- adding votes ----------------------------------------------------------------------------

namespace korvo::chain {

void aggregating_qc_sig_t::votes_t::add_vote(size_t index, const jx::crypto::blslib::bls_signature& s) {
   // The flag is atomic because it can be read outside the mutex; the bitset and the signature are
   // changed only under it. A repeated call would aggregate the signature twice, so callers rule
   // out duplicates first.
   processed[index].value.store(true, std::memory_order_relaxed);
   bitset.set(index);
   sig.aggregate(s);
}

// A finalizer counts once, whichever kind came first: a strong vote after a weak one is a
// duplicate. The index must already be within the bitsets.
bool aggregating_qc_sig_t::check_duplicate(uint64_t index) const {
   return strong_votes.bitset.test(index) || weak_votes.bitset.test(index);
}

// Called with the mutex held. The vote is recorded in every state, even after the outcome is
// fixed, so later votes still appear in the certificate.
vote_result_t aggregating_qc_sig_t::add_strong_vote(uint64_t index, const jx::crypto::blslib::bls_signature& sig,
                                                    uint64_t weight) {
   strong_votes.add_vote(index, sig);
   strong_sum += weight;
   const uint64_t q = quorum;
   switch (aggregating_state) {
      case state_t::unrestricted:
      case state_t::restricted:
         // The strong sum is tested first, so a strong quorum wins over a mixed one. Otherwise
         // restricted leads to weak_final, since too much weight is already weak. With quorum 3,
         // weights of 1 and a weak limit of 1, two weak votes and then a strong one give 3 and end
         // in weak_final.
         if (strong_sum >= q)
            aggregating_state = state_t::strong;
         else if (strong_sum + weak_sum >= q)
            aggregating_state =
                aggregating_state == state_t::restricted ? state_t::weak_final : state_t::weak_achieved;
         break;
      case state_t::weak_achieved:
         // With quorum 3, two strong votes and a weak one give weak_achieved; a third strong vote
         // lifts the state to strong.
         if (strong_sum >= q) aggregating_state = state_t::strong;
         break;
      case state_t::weak_final:
      case state_t::strong:
         break;
   }
   return vote_result_t::success;
}

vote_result_t aggregating_qc_sig_t::add_weak_vote(uint64_t index, const jx::crypto::blslib::bls_signature& sig,
                                                  uint64_t weight) {
   weak_votes.add_vote(index, sig);
   weak_sum += weight;
   const uint64_t q = quorum;
   const uint64_t m = max_weak_sum_before_weak_final;
   switch (aggregating_state) {
      case state_t::unrestricted:
      case state_t::restricted:
         // Quorum is tested before the limit. With quorum 3, weights of 1 and a limit of 1, the
         // first weak vote changes nothing, the second gives restricted, and the third reaches
         // quorum as weak_final. A weak sum equal to the limit is still fine, as the remaining
         // weight is then exactly the quorum.
         if (strong_sum + weak_sum >= q)
            aggregating_state = weak_sum > m ? state_t::weak_final : state_t::weak_achieved;
         else if (weak_sum > m)
            aggregating_state = state_t::restricted;
         break;
      case state_t::weak_achieved:
         // Quorum already stands, so the only question is whether strong can still be reached;
         // past the limit it cannot, and the state becomes final.
         if (weak_sum > m) aggregating_state = state_t::weak_final;
         break;
      case state_t::weak_final:
      case state_t::strong:
         break;
   }
   return vote_result_t::success;
}

vote_result_t aggregating_qc_sig_t::add_vote(uint32_t connection_id, uint32_t block_num, bool strong, uint64_t index,
                                             const jx::crypto::blslib::bls_signature& sig, uint64_t weight) {
   vote_result_t result;
   state_t pre_state;
   state_t post_state;
   {
      const auto g = lock_of(*this);
      pre_state = aggregating_state;
      // Checked before anything is changed, so a bad index throws with the votes and sums
      // untouched.
      if (index >= strong_votes.bitset.size() || index >= weak_votes.bitset.size())
         JX_THROW_EXCEPTION(invalid_qc, "finalizer index ${i} is outside the vote aggregation of ${n} finalizers",
                            ("i", index)("n", uint64_t(strong_votes.bitset.size())));
      // This check under the mutex is the one that decides. aggregate_vote tests has_voted
      // earlier, but the same vote may arrive on another thread between that test and this lock.
      if (check_duplicate(index))
         result = vote_result_t::duplicate;
      else
         result = strong ? add_strong_vote(index, sig, weight) : add_weak_vote(index, sig, weight);
      post_state = aggregating_state;
   }
   // Logged after the mutex is released, from the states saved under it; reading aggregating_state
   // here could show the effect of another thread's vote.
   JX_DLOG_L(vote_logger,
             "connection - ${c} block_num: ${bn}, index: ${i}, vote strong: ${sv}, status: ${s}, pre-state: ${pre}, "
             "post-state: ${state}, quorum_met: ${q}",
             ("c", connection_id)("bn", block_num)("i", index)("sv", strong)("s", result)("pre", pre_state)(
                 "state", post_state)("q", is_quorum_met(post_state)));
   return result;
}

// ---- best QC ---------------------------------------------------------------------------------

qc_sig_t aggregating_qc_sig_t::extract_qc_sig_from_aggregating() const {
   // The caller must hold the mutex; it is not recursive, so locking it again here would be an
   // error. Without quorum the result is an empty part.
   qc_sig_t part;
   switch (aggregating_state) {
      case state_t::strong:
         // Weak votes are left out even if some were collected, because the signature must cover
         // exactly the voters listed in the certificate.
         part.strong_votes = strong_votes.bitset;
         part.sig = strong_votes.sig;
         break;
      case state_t::weak_achieved:
      case state_t::weak_final:
         part.strong_votes = strong_votes.bitset;
         part.weak_votes = weak_votes.bitset;
         // The strong signature is copied before the weak one is added, so the running aggregate
         // stays as it was and the certificate can be built again after further votes.
         part.sig = strong_votes.sig;
         part.sig.aggregate(weak_votes.sig);
         break;
      default:
         break;
   }
   return part;
}

// Without a local quorum the received certificate is returned, which may be empty. With both at
// hand the received one wins, except when it is weak and the local one is strong.
std::optional<qc_sig_t> aggregating_qc_sig_t::get_best_qc() const {
   const auto g = lock_of(*this);
   if (!is_quorum_met(aggregating_state)) return received_qc_sig;
   qc_sig_t built = extract_qc_sig_from_aggregating();
   if (!received_qc_sig) return built;
   if (received_qc_sig->is_weak() && built.is_strong()) return built;
   return received_qc_sig;
}

bool aggregating_qc_sig_t::set_received_qc_sig(const qc_sig_t& received) {
   const auto g = lock_of(*this);
   // A certificate is only ever improved: the first one is stored, and a strong one replaces a
   // weak one. A second of equal or lower strength returns false.
   if (!received_qc_sig || (received_qc_sig->is_weak() && received.is_strong())) {
      received_qc_sig = received;
      return true;
   }
   return false;
}

bool aggregating_qc_sig_t::received_qc_sig_is_strong() const {
   const auto g = lock_of(*this);
   return received_qc_sig && received_qc_sig->is_strong();
}

// ---- the block's aggregation -----------------------------------------------------------------

namespace {

/// The short form of a key in log lines: the 16 characters after "PUB_BLS_".
std::string short_key(const jx::crypto::blslib::bls_public_key& key) { return key.to_string().substr(8, 16); }

// The position returned here is also the bit position in the vote bitsets, so a lookup in one
// policy must not be used with the votes of the other.
std::optional<size_t> index_of(const finalizer_policy& policy, const jx::crypto::blslib::bls_public_key& key) {
   for (size_t i = 0; i < policy.finalizers.size(); ++i)
      if (policy.finalizers[i].public_key == key) return i;
   return std::nullopt;
}

finalizer_authority_ptr authority_at(const finalizer_policy_ptr& policy, size_t index) {
   // An aliasing pointer: it points at one finalizer but shares ownership of the whole policy, so
   // the entry stays valid for as long as the result is held.
   return finalizer_authority_ptr(policy, &policy->finalizers[index]);
}

}  // namespace

aggregate_vote_result_t aggregating_qc_t::aggregate_vote(uint32_t connection_id, const vote_message& vote,
                                                         const block_id_type& block_id,
                                                         std::span<const uint8_t> digest) {
   aggregate_vote_result_t r;
   const uint32_t block_num = block_header::num_from_id(block_id);
   // Shared by both steps: a finalizer listed in the two policies has its signature verified once,
   // because key, digest and signature are the same for both.
   bool verified = false;

   auto step = [&](const finalizer_policy_ptr& policy, aggregating_qc_sig_t& agg,
                   finalizer_authority_ptr& authority) -> vote_result_t {
      const auto index = index_of(*policy, vote.finalizer_key);
      if (!index) return vote_result_t::unknown_public_key;
      // Set before the checks that follow, so the caller learns which finalizer it was even when
      // the vote is a duplicate or its signature fails.
      authority = authority_at(policy, *index);
      // The cheap test comes before the signature check, so a repeated vote costs no pairing work.
      // Verification itself runs before add_vote takes the mutex.
      if (agg.has_voted(*index)) {
         JX_LOG(vote_logger, all, "connection - ${c} block_num: ${bn} block_id: ${id}, duplicate finalizer ${k}..",
                ("c", connection_id)("bn", block_num)("id", block_id)("k", short_key(vote.finalizer_key)));
         return vote_result_t::duplicate;
      }
      if (!verified) {
         if (!jx::crypto::blslib::verify(vote.finalizer_key, digest, vote.sig)) {
            JX_WLOG_L(vote_logger,
                      "connection - ${c} block_num: ${bn} block_id: ${id}, signature from finalizer ${k}.. cannot be "
                      "verified, vote strong: ${sv}",
                      ("c", connection_id)("bn", block_num)("id", block_id)("k", short_key(vote.finalizer_key))(
                          "sv", vote.strong));
            return vote_result_t::invalid_signature;
         }
         verified = true;
      }
      return agg.add_vote(connection_id, block_num, vote.strong, *index, vote.sig, policy->finalizers[*index].weight);
   };

   r.result = step(active_finalizer_policy, active_policy_sig, r.active_authority);
   // A duplicate or a bad signature under the active policy ends the matter. An unknown key does
   // not, since the finalizer may belong to the pending policy alone.
   if ((r.result == vote_result_t::success || r.result == vote_result_t::unknown_public_key) &&
       pending_finalizer_policy && pending_policy_sig) {
      const vote_result_t pending = step(pending_finalizer_policy, *pending_policy_sig, r.pending_authority);
      // An unknown key in the pending policy leaves the active result standing: success then
      // unknown stays success. Unknown in both is reported below.
      if (pending != vote_result_t::unknown_public_key) {
         r.result = pending;
         return r;
      }
   }
   if (r.result == vote_result_t::unknown_public_key)
      JX_WLOG_L(vote_logger, "connection - ${c} finalizer_key ${k} in vote is not in finalizer policies",
                ("c", connection_id)("k", short_key(vote.finalizer_key)));
   return r;
}

// Both parts are needed when pending votes exist, so one missing part means no certificate at all.
// Each part is chosen on its own, which allows one to be strong and the other weak.
std::optional<qc_t> aggregating_qc_t::get_best_qc(uint32_t block_num) const {
   auto active = active_policy_sig.get_best_qc();
   if (!active) return std::nullopt;
   if (pending_policy_sig) {
      auto pending = pending_policy_sig->get_best_qc();
      if (!pending) return std::nullopt;
      return qc_t{block_num, std::move(*active), std::move(*pending)};
   }
   return qc_t{block_num, std::move(*active), std::nullopt};
}

bool aggregating_qc_t::set_received_qc(const qc_t& qc) {
   // Tested before either part is stored, so a refused certificate leaves the active part
   // unchanged too.
   if (pending_policy_sig && !qc.pending_policy_sig)
      JX_THROW_EXCEPTION(invalid_qc, "qc ${bn} expected to have a pending policy signature", ("bn", qc.block_num));
   bool changed = active_policy_sig.set_received_qc_sig(qc.active_policy_sig);
   // The call stands to the left of the or; on the right it would be skipped whenever the active
   // part had changed, and the pending part would be lost.
   if (pending_policy_sig) changed = pending_policy_sig->set_received_qc_sig(*qc.pending_policy_sig) || changed;
   return changed;
}

// A key that is in both policies counts as voted only if its vote is in both: voted under active
// and not under pending gives not_voted. A key in neither gives not_a_finalizer.
vote_presence_t aggregating_qc_t::has_voted(const jx::crypto::blslib::bls_public_key& key) const {
   vote_presence_t answer = vote_presence_t::not_a_finalizer;
   if (active_finalizer_policy) {
      if (auto i = index_of(*active_finalizer_policy, key)) {
         if (!active_policy_sig.has_voted(*i)) return vote_presence_t::not_voted;
         answer = vote_presence_t::voted;
      }
   }
   if (!pending_finalizer_policy) return answer;
   if (!pending_policy_sig)
      JX_THROW_EXCEPTION(invalid_qc, "qc does not contain pending policy signature for pending finalizer policy", );
   if (auto j = index_of(*pending_finalizer_policy, key))
      return pending_policy_sig->has_voted(*j) ? vote_presence_t::voted : vote_presence_t::not_voted;
   return answer;
}

namespace {

// An absent bitset or a position past its end reads as not voted, which lets callers loop over the
// policy's full list.
bool bit_set(const std::optional<vote_bitset_t>& b, size_t i) { return b && i < b->size() && b->test(i); }

/// Bits are read only below the policy's finalizer count, so a QC that does not fit its
/// policy never indexes past the policy's list.
void add_missing(qc_vote_metrics_t::fin_auth_set_t& out, const finalizer_policy_ptr& policy, const qc_sig_t& part) {
   // The strong bitset sets the range if present, otherwise the weak one does. With four
   // finalizers, strong bits 0 and 1 and weak bit 2, only finalizer 3 is missing. A part with
   // neither bitset reports nobody.
   const auto& primary = part.strong_votes ? part.strong_votes : part.weak_votes;
   const auto& other = part.strong_votes ? part.weak_votes : part.strong_votes;
   if (!primary) return;
   const size_t n = std::min<size_t>(primary->size(), policy->finalizers.size());
   for (size_t i = 0; i < n; ++i)
      if (!primary->test(i) && !bit_set(other, i)) out.insert({authority_at(policy, i), policy->generation});
}

// Walks the policy's whole list, so finalizers beyond a short bitset, or all of them when the part
// has no bitsets, count as missing; add_missing stops at the shorter length instead.
void add_metrics(qc_vote_metrics_t& m, const finalizer_policy_ptr& policy, const qc_sig_t& part) {
   const size_t n = policy->finalizers.size();
   for (size_t i = 0; i < n; ++i)
      if (bit_set(part.strong_votes, i)) m.strong_votes.insert({authority_at(policy, i), policy->generation});
   for (size_t i = 0; i < n; ++i)
      if (bit_set(part.weak_votes, i)) m.weak_votes.insert({authority_at(policy, i), policy->generation});
   for (size_t i = 0; i < n; ++i)
      if (!bit_set(part.strong_votes, i) && !bit_set(part.weak_votes, i))
         m.missing_votes.insert({authority_at(policy, i), policy->generation});
}

}  // namespace

qc_vote_metrics_t::fin_auth_set_t aggregating_qc_t::missing_votes(const qc_t& qc) const {
   qc_vote_metrics_t::fin_auth_set_t out;
   add_missing(out, active_finalizer_policy, qc.active_policy_sig);
   // The pending part is read only if the policy and its signature part are both there. Entries
   // carry the policy's generation, which tells the two policies apart in the combined set.
   if (pending_finalizer_policy && qc.pending_policy_sig)
      add_missing(out, pending_finalizer_policy, *qc.pending_policy_sig);
   return out;
}

qc_vote_metrics_t aggregating_qc_t::vote_metrics(const qc_t& qc) const {
   qc_vote_metrics_t m;
   add_metrics(m, active_finalizer_policy, qc.active_policy_sig);
   if (pending_finalizer_policy && qc.pending_policy_sig) add_metrics(m, pending_finalizer_policy, *qc.pending_policy_sig);
   return m;
}

}  // namespace korvo::chain
