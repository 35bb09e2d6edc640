// The two digests of a header state. The base digest commits to the header, the finality
// core, the finalizer and proposer policy stages and the activated features; the finality
// digest commits in three levels to the base digest, the latest QC claim, the reversible
// blocks and the active and last pending finalizer policies. Both are streamed into the
// encoder in packed form, never copied into a buffer.

#include <korvo/chain/block_header_state.hpp>

#include <jx/io/raw.hpp>

namespace korvo::chain {

namespace {

struct level_3_commitments_t {
   digest_type reversible_blocks_mroot;
   uint32_t latest_qc_claim_block_num = 0;
   digest_type latest_qc_claim_finality_digest;
   block_timestamp_type latest_qc_claim_timestamp;
   block_timestamp_type timestamp;
   digest_type base_digest;
};

struct level_2_commitments_t {
   digest_type last_pending_finalizer_policy_digest;
   block_timestamp_type last_pending_finalizer_policy_start_timestamp;
   digest_type level_3_commitments_digest;
};

struct finality_digest_data_v1 {
   uint32_t major_version = 1;
   uint32_t minor_version = 0;
   uint32_t active_finalizer_policy_generation = 0;
   uint32_t last_pending_finalizer_policy_generation = 0;
   digest_type finality_tree_digest;
   digest_type level_2_commitments_digest;
};

}  // namespace

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::level_3_commitments_t,
           (reversible_blocks_mroot)(latest_qc_claim_block_num)(latest_qc_claim_finality_digest)(
               latest_qc_claim_timestamp)(timestamp)(base_digest))
JX_REFLECT(korvo::chain::level_2_commitments_t,
           (last_pending_finalizer_policy_digest)(last_pending_finalizer_policy_start_timestamp)(
               level_3_commitments_digest))
JX_REFLECT(korvo::chain::finality_digest_data_v1,
           (major_version)(minor_version)(active_finalizer_policy_generation)(
               last_pending_finalizer_policy_generation)(finality_tree_digest)(level_2_commitments_digest))

namespace korvo::chain {

namespace {
template <typename T>
digest_type hash_packed(const T& v) {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, v);
   return enc.result();
}
}  // namespace

digest_type block_header_state::compute_base_digest() const {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, header);

   // The core, without the two policy generations of each reference.
   jx::raw::pack(enc, core.links);
   jx::raw::detail::pack_varuint32(enc, static_cast<uint32_t>(core.refs.size()));
   for (const block_ref& r : core.refs) {
      jx::raw::pack(enc, r.block_id);
      jx::raw::pack(enc, r.timestamp);
      jx::raw::pack(enc, r.finality_digest);
   }
   jx::raw::pack(enc, core.genesis_timestamp);

   jx::raw::pack(enc, proposed_finalizer_policies);
   jx::raw::pack(enc, pending_finalizer_policy);
   jx::raw::pack(enc, *active_proposer_policy);
   jx::raw::pack(enc, latest_proposed_proposer_policy);
   jx::raw::pack(enc, latest_pending_proposer_policy);
   jx::raw::pack(enc, *activated_protocol_features);
   return enc.result();
}

digest_type block_header_state::compute_finality_digest() const {
   const qc_claim_t claim = core.latest_qc_claim();
   const block_ref zero_ref{};
   const block_ref& r = core.refs.empty() ? zero_ref : core.get_block_reference(claim.block_num);

   const level_3_commitments_t level_3{core.get_reversible_blocks_mroot(),
                                       claim.block_num,
                                       r.finality_digest,
                                       r.timestamp,
                                       header.timestamp,
                                       compute_base_digest()};
   const level_2_commitments_t level_2{last_pending_finalizer_policy_digest,
                                       last_pending_finalizer_policy_start_timestamp, hash_packed(level_3)};
   const finality_digest_data_v1 top{
       1,
       0,
       active_finalizer_policy->generation,
       get_last_pending_finalizer_policy().generation,
       header.schedule_version == tolvane_schedule_version ? header.action_mroot : digest_type(),
       hash_packed(level_2)};
   return hash_packed(top);
}

}  // namespace korvo::chain
