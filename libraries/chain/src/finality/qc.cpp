/*
 * Checks a QC against the finalizer policies it was voted under. Votes are bitsets in which bit i
 * stands for finalizer i of the policy, so the bits mean something only beside that policy.
 * verify_basic tests shape, quorum and agreement between the active and pending parts without
 * touching signatures; verify_signatures then tests the aggregate signature of each part. Neither
 * covers the other's ground, so accepting a QC takes both.
 */
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/qc.hpp>

#include <jx/crypto/bls_utils.hpp>

#include <span>
#include <vector>

namespace korvo::chain {

namespace {

// A missing bitset or an index past its end reads as "did not vote", so callers need no test of
// their own.
bool bit_at(const std::optional<vote_bitset_t>& b, uint32_t i) { return b && i < b->size() && (*b)[i]; }

uint64_t weight_of(const std::optional<vote_bitset_t>& b, const finalizer_policy& policy) {
   uint64_t sum = 0;
   if (!b) return sum;
   // Stops at the shorter of the two, so a bitset of the wrong size cannot index past the
   // finalizers; verify_vote_format is what refuses such a size.
   const size_t n = std::min<size_t>(b->size(), policy.finalizers.size());
   for (size_t i = 0; i < n; ++i)
      if ((*b)[i]) sum += policy.finalizers[i].weight;
   return sum;
}

/// The keys of the finalizers whose bit is set.
std::vector<const jx::crypto::blslib::bls_public_key*> keys_of(const vote_bitset_t& b, const finalizer_policy& policy) {
   // The pointers lead into the policy, which must outlive the returned list.
   std::vector<const jx::crypto::blslib::bls_public_key*> keys;
   const size_t n = std::min<size_t>(b.size(), policy.finalizers.size());
   for (size_t i = 0; i < n; ++i)
      if (b[i]) keys.push_back(&policy.finalizers[i].public_key);
   return keys;
}

const finalizer_policy& policy_of(const finalizer_policy_ptr& p) {
   if (!p) JX_THROW_EXCEPTION(invalid_qc, "qc is verified against a missing finalizer policy", );
   return *p;
}

}  // namespace

// Takes two indexes because one key can sit at different positions in the two policies. Both kinds
// are compared, so strong in one part and weak in the other differs, while no vote in either part
// counts as the same.
bool qc_sig_t::vote_same_at(const qc_sig_t& other, uint32_t index, uint32_t other_index) const {
   return bit_at(strong_votes, index) == bit_at(other.strong_votes, other_index) &&
          bit_at(weak_votes, index) == bit_at(other.weak_votes, other_index);
}

void qc_sig_t::verify_vote_format(const finalizer_policy_ptr& policy_ptr) const {
   const finalizer_policy& policy = policy_of(policy_ptr);
   const uint64_t n = policy.finalizers.size();
   if (!strong_votes && !weak_votes)
      JX_THROW_EXCEPTION(invalid_qc, "Neither strong_votes nor weak_votes present for finalizer policy, generation ${n}",
                         ("n", policy.generation));
   auto check_size = [n](const vote_bitset_t& b) {
      if (b.size() != n)
         JX_THROW_EXCEPTION(invalid_qc,
                            "vote bitset size is not the same as the number of finalizers for the policy it refers "
                            "to, vote bitset size: ${s}, num of finalizers for the policy: ${n}",
                            ("s", uint64_t(b.size()))("n", n));
   };
   if (strong_votes) check_size(*strong_votes);
   if (weak_votes) check_size(*weak_votes);
   if (strong_votes && weak_votes) {
      // Both sizes were matched to n above, so equal positions here mean the same finalizer.
      // Without this rule a finalizer's weight would count twice in the weak sum.
      const vote_bitset_t both = *strong_votes & *weak_votes;
      const size_t i = both.find_first();
      if (i != vote_bitset_t::npos)
         JX_THROW_EXCEPTION(invalid_qc, "finalizer (bit index ${i}) voted both strong and weak", ("i", uint64_t(i)));
   }
}

// A strong QC must reach the threshold on strong votes alone, while a weak one may add both kinds.
// With four finalizers of weight 1 and a threshold of 3, two strong votes and one weak vote give 2
// + 1 = 3, enough for a weak QC but not for a strong one.
void qc_sig_t::verify_weights(const finalizer_policy_ptr& policy_ptr) const {
   const finalizer_policy& policy = policy_of(policy_ptr);
   const uint64_t strong = weight_of(strong_votes, policy);
   const uint64_t weak = weight_of(weak_votes, policy);
   if (is_strong()) {
      if (strong < policy.threshold)
         JX_THROW_EXCEPTION(invalid_qc, "strong quorum is not met, strong_weights: ${s}, threshold: ${t}",
                            ("s", strong)("t", policy.threshold));
   } else if (strong + weak < policy.threshold) {
      JX_THROW_EXCEPTION(invalid_qc, "weak quorum is not met, strong_weights: ${s}, weak_weights: ${w}, threshold: ${t}",
                         ("s", strong)("w", weak)("t", policy.threshold));
   }
}

void qc_sig_t::verify_signatures(const finalizer_policy_ptr& policy_ptr, const jx::sha256& strong_digest,
                                 const weak_digest_t& weak_digest) const {
   const finalizer_policy& policy = policy_of(policy_ptr);
   std::vector<jx::crypto::blslib::bls_key_group> groups;
   // At most one group per kind of vote. The groups hold views of the digests and pointers to the
   // policy's keys, all of which stay alive through the check below.
   groups.reserve(2);
   // The aggregate check refuses the identity key, so a kind of vote nobody cast adds no
   // group: a weak QC whose voters all voted weak is checked against the weak digest alone.
   if (strong_votes) {
      auto keys = keys_of(*strong_votes, policy);
      if (!keys.empty())
         groups.push_back({std::move(keys), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(strong_digest.data()),
                                                                     strong_digest.data_size())});
   }
   // A weak part always names its weak voters; none at all fails the check.
   if (weak_votes) groups.push_back({keys_of(*weak_votes, policy), std::span<const uint8_t>(weak_digest)});
   // No group at all (no voter) proves nothing, whatever the signature.
   if (!jx::crypto::blslib::aggregate_verify(groups, sig))
      JX_THROW_EXCEPTION(invalid_qc_signature, "qc signature validation failed", );
}

// Finds each active key in the pending policy and compares its votes in both parts. A key at
// active index 0 and pending index 2 must have bit 0 of one part equal to bit 2 of the other, for
// strong and weak alike. Finalizers found in just one policy are not compared.
void verify_dual_finalizers_votes(const finalizer_policies_t& policies, const qc_sig_t& active_policy_sig,
                                  const qc_sig_t& pending_policy_sig, uint32_t block_num) {
   const finalizer_policy& active = policy_of(policies.active_finalizer_policy);
   const finalizer_policy& pending = policy_of(policies.pending_finalizer_policy);
   for (size_t i = 0; i < active.finalizers.size(); ++i) {
      for (size_t j = 0; j < pending.finalizers.size(); ++j) {
         if (!(active.finalizers[i].public_key == pending.finalizers[j].public_key)) continue;
         if (!active_policy_sig.vote_same_at(pending_policy_sig, uint32_t(i), uint32_t(j)))
            JX_THROW_EXCEPTION(invalid_qc,
                               "qc ${bn} contains a dual finalizer ${k} which does not vote the same on active and "
                               "pending policies",
                               ("bn", block_num)("k", active.finalizers[i].public_key));
         break;
      }
   }
}

// The pending signature and the pending policy must be both present or both absent. The active
// part is checked in full first, so its bit sizes are already right when the dual-finalizer rule
// reads them.
void qc_t::verify_basic(const finalizer_policies_t& policies) const {
   active_policy_sig.verify_vote_format(policies.active_finalizer_policy);
   active_policy_sig.verify_weights(policies.active_finalizer_policy);
   if (pending_policy_sig) {
      if (!policies.pending_finalizer_policy)
         JX_THROW_EXCEPTION(invalid_qc,
                            "qc ${bn} contains pending policy signature for nonexistent pending finalizer policy",
                            ("bn", block_num));
      // Sizes first, so that the dual-finalizer rule reads only bits that exist.
      const uint64_t n = policies.pending_finalizer_policy->finalizers.size();
      for (const auto* b : {&pending_policy_sig->strong_votes, &pending_policy_sig->weak_votes})
         if (*b && (*b)->size() < n)
            JX_THROW_EXCEPTION(invalid_qc,
                               "vote bitset size is not the same as the number of finalizers for the policy it refers "
                               "to, vote bitset size: ${s}, num of finalizers for the policy: ${n}",
                               ("s", uint64_t((*b)->size()))("n", n));
      verify_dual_finalizers_votes(policies, active_policy_sig, *pending_policy_sig, block_num);
      // The loop above refuses bitsets that are too short; ones that are too long, overlapping or
      // both absent are refused here.
      pending_policy_sig->verify_vote_format(policies.pending_finalizer_policy);
      pending_policy_sig->verify_weights(policies.pending_finalizer_policy);
   } else if (policies.pending_finalizer_policy) {
      JX_THROW_EXCEPTION(invalid_qc, "qc ${bn} does not contain pending policy signature for pending finalizer policy",
                         ("bn", block_num));
   }
}

// Both parts sign the same finality digest, so the weak digest is made once and shared. This shows
// that the named voters signed, not that they form a quorum.
void qc_t::verify_signatures(const finalizer_policies_t& policies) const {
   const weak_digest_t weak_digest = create_weak_digest(policies.finality_digest);
   active_policy_sig.verify_signatures(policies.active_finalizer_policy, policies.finality_digest, weak_digest);
   if (pending_policy_sig) {
      if (!policies.pending_finalizer_policy)
         JX_THROW_EXCEPTION(invalid_qc,
                            "qc ${bn} contains pending policy signature for nonexistent pending finalizer policy",
                            ("bn", block_num));
      pending_policy_sig->verify_signatures(policies.pending_finalizer_policy, policies.finality_digest,
                                            weak_digest);
   }
}

}  // namespace korvo::chain
