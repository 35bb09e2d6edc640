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

#include <cstdint>
#include <optional>

namespace korvo::chain {

using vote_bitset_t = boost::dynamic_bitset<uint8_t>;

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
};

struct qc_t {
   uint32_t block_num = 0;
   qc_sig_t active_policy_sig;
   std::optional<qc_sig_t> pending_policy_sig;

   bool is_strong() const {
      return active_policy_sig.is_strong() && (!pending_policy_sig || pending_policy_sig->is_strong());
   }
   bool is_weak() const { return !is_strong(); }
   qc_claim_t to_qc_claim() const { return {block_num, is_strong()}; }
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::qc_claim_t, (block_num)(is_strong_qc))
JX_REFLECT(korvo::chain::qc_sig_t, (strong_votes)(weak_votes)(sig))
JX_REFLECT(korvo::chain::qc_t, (block_num)(active_policy_sig)(pending_policy_sig))
