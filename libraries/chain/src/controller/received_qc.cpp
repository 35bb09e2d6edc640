// A QC carried inside a received block certifies an earlier block (the claimed one). The claimed
// block's state keeps the best such QC beside its own votes, and a strong one lets the local
// finalizers raise their locks.

#include "controller_impl.hpp"

#include <korvo/chain/finalizer/block_state_vote_view.hpp>

#include <jx/log/logger.hpp>

#include <variant>

namespace korvo::chain {

void controller_impl::integrate_received_qc_to_block(const block_state_ptr& bsp_in) {
   const signed_block_ptr& block = bsp_in->block;
   if (!block || !block->contains_extension(quorum_certificate_extension::extension_id())) return;

   const auto ext = block->extract_extension(quorum_certificate_extension::extension_id());
   const qc_t& received_qc = std::get<quorum_certificate_extension>(*ext).qc;

   // Searched from the parent, so the new block need not be in the fork database yet.
   const block_state_ptr claimed = fork_db.apply_tolvane<block_state_ptr>([&](const fork_database_if_t& forkdb) {
      return forkdb.search_on_branch(bsp_in->previous(), received_qc.block_num, include_root_t::yes);
   });
   if (!claimed) {
      JX_DLOG("block state of claimed qc not found in fork_db, qc: ${qc} for block ${bn} ${id}, previous ${p}",
              ("qc", received_qc.to_qc_claim())("bn", bsp_in->block_num())("id", bsp_in->id())(
                  "p", bsp_in->previous()));
      return;
   }

   if (claimed->aggregating_qc.set_received_qc(received_qc)) {
      JX_DLOG("set received qc: ${rqc} into claimed block ${bn} ${id}",
              ("rqc", received_qc.to_qc_claim())("bn", claimed->block_num())("id", claimed->id()));
   } else {
      JX_DLOG("qc not better, claimed->received: ${qbn} ${qid}, strong=${s}, received: ${rqc}, for block ${bn} ${id}",
              ("qbn", claimed->block_num())("qid", claimed->id())("s", received_qc.is_strong())(
                  "rqc", received_qc.to_qc_claim())("bn", bsp_in->block_num())("id", bsp_in->id()));
   }

   // Also when the QC was not better: a finalizer's lock may still be behind it.
   if (received_qc.is_strong()) node_finalizers.maybe_update_fsi(block_state_vote_view(*claimed), received_qc);
}

}  // namespace korvo::chain
