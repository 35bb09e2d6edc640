#pragma once
// Quorum certificates: the votes of the finalizers of one policy (vote bitsets and one
// aggregate BLS signature), the certificate of a block for its active and, when it has
// one, pending finalizer policy, and the claim a block makes about the best certificate
// it has seen.
//
// A vote bitset holds one bit per finalizer of its policy, in the policy's order, 8 bits a
// block, least significant bit first; packed as the bit count (LEB128) and the blocks.

#include <jx/crypto/bls_signature.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <boost/dynamic_bitset.hpp>

#include <jx/crypto/sha256.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvo::chain {

using vote_bitset_t = boost::dynamic_bitset<uint8_t>;

struct finalizer_policy;
using finalizer_policy_ptr = std::shared_ptr<finalizer_policy>;
struct finalizer_policies_t;

/// What a weak vote signs: the 32-byte finality digest followed by "WEAK".
using weak_digest_t = std::array<uint8_t, 36>;
weak_digest_t create_weak_digest(const jx::sha256& digest);

struct qc_claim_t {
   uint32_t block_num = 0;
   bool is_strong_qc = false;

   friend bool operator==(const qc_claim_t&, const qc_claim_t&) = default;
};

/// The votes of one finalizer policy: strong when there are no weak votes.
struct qc_sig_t {
   std::optional<vote_bitset_t> strong_votes;
   std::optional<vote_bitset_t> weak_votes;
   jx::crypto::blslib::bls_aggregate_signature sig;

   bool is_weak() const { return weak_votes.has_value(); }
   bool is_strong() const { return !weak_votes.has_value(); }

   /// Whether the finalizer at `index` here voted the same way as the one at `other_index`
   /// in `other`; an absent bitset reads as unset bits. Both indexes must be in range of the
   /// bitsets present.
   bool vote_same_at(const qc_sig_t& other, uint32_t index, uint32_t other_index) const;

   // The checks of one policy's votes; each throws invalid_qc (signatures:
   // invalid_qc_signature) and changes nothing.
   void verify_vote_format(const finalizer_policy_ptr& policy) const;
   /// Only after verify_vote_format passed for the same policy.
   void verify_weights(const finalizer_policy_ptr& policy) const;
   void verify_signatures(const finalizer_policy_ptr& policy, const jx::sha256& strong_digest,
                          const weak_digest_t& weak_digest) const;
};

/// A finalizer present in both policies must have voted the same way in both parts.
void verify_dual_finalizers_votes(const finalizer_policies_t& policies, const qc_sig_t& active_policy_sig,
                                  const qc_sig_t& pending_policy_sig, uint32_t block_num);

struct qc_t {
   uint32_t block_num = 0;
   qc_sig_t active_policy_sig;
   std::optional<qc_sig_t> pending_policy_sig;

   bool is_strong() const {
      return active_policy_sig.is_strong() && (!pending_policy_sig || pending_policy_sig->is_strong());
   }
   bool is_weak() const { return !is_strong(); }
   qc_claim_t to_qc_claim() const { return {block_num, is_strong()}; }

   /// Bitset presence and sizes, weights against the thresholds, the pending part present
   /// exactly with a pending policy, dual finalizers voting alike.
   void verify_basic(const finalizer_policies_t& policies) const;
   /// One aggregate BLS check per policy.
   void verify_signatures(const finalizer_policies_t& policies) const;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::qc_claim_t, (block_num)(is_strong_qc))
JX_REFLECT(korvo::chain::qc_sig_t, (strong_votes)(weak_votes)(sig))
JX_REFLECT(korvo::chain::qc_t, (block_num)(active_policy_sig)(pending_policy_sig))
