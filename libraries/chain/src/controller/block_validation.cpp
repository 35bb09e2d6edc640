// Validating a received block by running it again: a pending block is started with the
// received header's time, confirmations and feature activations, every transaction its
// receipts name is executed again and must yield the same receipt, and the assembled block
// must have the producer's id (and, for a tolvane block, its finality root) before it is
// committed as the chain head. A failure anywhere aborts the pending block, so the chain head
// and the state stay as they were.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/merkle.hpp>

#include <jx/log/logger.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <future>
#include <new>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvo::chain {
namespace {

using block_signal_args = std::tuple<const signed_block_ptr&, const block_id_type&>;

/// A lookup's metadata is usable only for the very transaction the block carries: a relayed
/// copy with other signatures or other bytes would authorize something else.
bool same_packed_transaction(const packed_transaction& a, const packed_transaction& b) {
   // A mismatch is not an error: apply_block drops the metadata it found and makes new metadata
   // from the block's own copy.
   return a.get_signatures() == b.get_signatures() && a.get_compression() == b.get_compression() &&
          a.get_packed_context_free_data() == b.get_packed_context_free_data() &&
          a.get_packed_transaction() == b.get_packed_transaction();
}

using metadata_or_future = std::variant<transaction_metadata_ptr, recover_keys_future>;

}  // namespace

// One body serves both block kinds, and the parts that differ are chosen at compile time. The
// states incomplete and paused are returned before a pending block is started, so nothing has to
// be undone. From then on there are two ways out: complete, once the block is committed, or an
// exception.
template <typename BSP>
controller::apply_blocks_result_t::status_t controller_impl::apply_block(
    const BSP& bsp, controller::block_status s, const controller::trx_metadata_lookup& trx_lookup) {
   using status_t = controller::apply_blocks_result_t::status_t;
   constexpr bool tolvane_block = std::is_same_v<BSP, block_state_ptr>;
   try {
      try {
         if (self.should_terminate()) {
            shutdown();
            return status_t::incomplete;
         }
         if (should_pause()) return status_t::paused;

         const jx::time_point start = jx::time_point::now();
         const signed_block_ptr& b = bsp->block;
         const block_id_type producer_block_id = block_handle(bsp).id();

         applying_block.exchange(true);
         const bool trusted_before = trusted_producer_light_validation;
         trusted_producer_light_validation = self.is_trusted_producer(b->producer);
         // The guard runs on every way out and puts back the earlier flag value rather than a
         // fixed one. After an exception it runs before the handlers below, so abort_block is
         // called with both flags already restored.
         const auto restore = jx::make_scoped_exit([this, trusted_before]() {
            trusted_producer_light_validation = trusted_before;
            applying_block.exchange(false);
         });

         // During a replay the header signal is sent for validated blocks as well. Voting is
         // narrower: it needs a tolvane block that is not validated yet and a node that is not
         // replaying.
         if (!bsp->validated.load() || replaying) {
            emit(accepted_block_header, block_signal_args(b, producer_block_id), __FILE__, __LINE__);
            if constexpr (tolvane_block) {
               if (!bsp->validated.load() && !replaying) consider_voting(bsp, use_thread_pool_t::yes);
            }
         }

         // Timestamp, confirmations and feature activations are the producer's, since local values
         // would lead to a different header and so a different id. The maximum deadline keeps
         // local time pressure out of the result.
         start_block(b->timestamp, b->confirmed, bsp->get_new_protocol_feature_activations(), s, producer_block_id,
                     jx::time_point::maximum());

         // The pending block exists only since start_block, so the time is stored now, though it
         // was taken earlier and thus covers the signal and the start as well.
         pending->_block_report.start_time = start;
         // The member holds either a transaction root or the receipt digests. The received root is
         // put in before the first transaction runs; the receipts themselves are compared one by
         // one below.
         std::get<building_block>(pending->block_stage).trx_mroot_or_receipt_digests() = b->transaction_mroot;

         const bool skip_auth_checks = self.skip_auth_check();
         // Metadata kept in the block state by an earlier run is used again if its keys were
         // recovered, or if authorization checks are skipped and the list is not empty.
         const bool use_cached_trxs = bsp->is_pub_keys_recovered() || (skip_auth_checks && !bsp->trxs_metas.empty());

         std::vector<metadata_or_future> trx_metas;
         // Key recovery for the whole block is started on the thread pool before anything is
         // executed, so signatures are worked on in parallel while the second loop runs the
         // transactions strictly in block order.
         if (!use_cached_trxs) {
            trx_metas.reserve(b->transactions.size());
            for (const auto& receipt : b->transactions) {
               const auto* packed = std::get_if<packed_transaction>(&receipt.trx);
               // A receipt with only a transaction id gets no entry, so positions here are not
               // receipt positions. For the receipts packed, id, packed the entries are 0 and 1,
               // which is why the second loop counts packed_idx separately.
               if (packed == nullptr) continue;
               transaction_metadata_ptr found;
               if (trx_lookup) {
                  found = trx_lookup(packed->id());
                  if (found && !same_packed_transaction(*found->packed_trx(), *packed)) found.reset();
               }
               // Metadata without recovered keys will do only when authorization checks are
               // skipped; otherwise recovery is started for it below.
               if (found && (skip_auth_checks || !found->recovered_keys().empty())) {
                  trx_metas.emplace_back(std::move(found));
                  continue;
               }
               // shares ownership of the block, so a recovery still running after a failure
               // keeps its transaction alive
               const packed_transaction_ptr ptrx(b, packed);
               if (skip_auth_checks) {
                  trx_metas.emplace_back(
                      transaction_metadata::create_no_recover_keys(ptrx, transaction_metadata::trx_type::input));
               } else {
                  // Time and size limits are set to their maximum, so that a slow node does not
                  // reject a block for being slow.
                  trx_metas.emplace_back(transaction_metadata::start_recover_keys(
                      ptrx, thread_pool.event_loop(), chain_id, jx::microseconds::maximum(),
                      transaction_metadata::trx_type::input, UINT32_MAX, configuration.clock));
               }
            }
         }

         size_t packed_idx = 0;
         for (const auto& receipt : b->transactions) {
            const size_t num_pending_receipts =
                std::get<building_block>(pending->block_stage).pending_trx_receipts().size();

            transaction_trace_ptr trace;
            if (std::holds_alternative<packed_transaction>(receipt.trx)) {
               transaction_metadata_ptr trx_meta;
               if (use_cached_trxs) {
                  trx_meta = bsp->trxs_metas.at(packed_idx);
               } else {
                  auto& entry = trx_metas.at(packed_idx);
                  // get waits until the recovery is done and throws what it threw, so a bad
                  // signature fails the block when its transaction's turn comes. Each entry is
                  // visited once, as a future can be read only once.
                  if (auto* future = std::get_if<recover_keys_future>(&entry))
                     trx_meta = future->get();
                  else
                     trx_meta = std::get<transaction_metadata_ptr>(entry);
               }
               // The CPU time is the one in the receipt. A locally measured time would vary from
               // node to node, and the receipts could then not match.
               trace = push_transaction(trx_meta, jx::time_point::maximum(), jx::microseconds::maximum(),
                                        receipt.cpu_usage_us, true, 0);
               ++packed_idx;
            } else if (const auto* trx_id = std::get_if<transaction_id_type>(&receipt.trx)) {
               // The block names this transaction only by id, so there is no metadata to prepare
               // and packed_idx stays where it is.
               trace = push_scheduled_transaction(*trx_id, receipt.cpu_usage_us, true);
            } else {
               JX_THROW_EXCEPTION(block_validate_exception, "encountered unexpected receipt type", );
            }

            // A deferred transaction whose failure the block records may fail again.
            const bool failure_recorded = receipt.status == transaction_receipt_header::hard_fail &&
                                          std::holds_alternative<transaction_id_type>(receipt.trx);
            // Only a deferred transaction recorded as hard_fail may end with an exception; its new
            // receipt must still match the recorded one. Any other exception fails the whole
            // block.
            if (trace && trace->except && !failure_recorded) {
               if (trace->except->code() == interrupt_exception::code_value) {
                  JX_ILOG("Interrupt of trx id: ${id}", ("id", trace->id));
               } else {
                  JX_ELOG("*trace: ${*trace} ", ("*trace", *trace));
               }
               // Thrown as a plain jx::exception, so the handler below tells an interrupt by its
               // code and not by its type.
               throw jx::exception(*trace->except);
            }

            const auto& receipts = std::get<building_block>(pending->block_stage).pending_trx_receipts();
            if (receipts.empty())
               JX_THROW_EXCEPTION(block_validate_exception,
                                  "expected a receipt, block_num ${bn}, block_id ${id}, receipt ${e}",
                                  ("bn", b->block_num())("id", producer_block_id)("e", receipt));
            // Each transaction must add exactly one receipt: with three before it there must now
            // be four. Otherwise back() below might be the receipt of another transaction.
            if (receipts.size() != num_pending_receipts + 1)
               JX_THROW_EXCEPTION(block_validate_exception,
                                  "expected receipt was not added, block_num ${bn}, block_id ${id}, receipt ${e}",
                                  ("bn", b->block_num())("id", producer_block_id)("e", receipt));
            // Both sides are bound to the header type, so the comparison covers the recorded
            // outcome and not the transaction stored beside it.
            const transaction_receipt_header& made = receipts.back();
            const transaction_receipt_header& received = receipt;
            if (!(made == received))
               JX_THROW_EXCEPTION(block_validate_exception, "receipt does not match, ${lhs} != ${rhs}",
                                  ("lhs", made)("rhs", received));
         }

         if constexpr (tolvane_block) {
            // This must come before the root is read from bsp below, because on a first run it is
            // assembly that gives the state its validation data.
            assemble_block(true, extract_qc_data(b), bsp);
            // Only a proper block carries a finality root in action_mroot, so an empty digest
            // stands for it in any other. The expected root is also empty when the claim is on the
            // genesis block, and two empty digests match.
            const digest_type received_finality_mroot =
                b->schedule_version == block_header::proper_tolvane_schedule_version ? b->action_mroot : digest_type();
            const qc_claim_t claim = bsp->core.latest_qc_claim();
            const digest_type actual_finality_mroot = bsp->core.is_genesis_block_num(claim.block_num)
                                                          ? digest_type()
                                                          : bsp->get_validation_mroot(claim.block_num);
            if (received_finality_mroot != actual_finality_mroot)
               JX_THROW_EXCEPTION(block_validate_exception,
                                  "finality_mroot does not match, received finality_mroot: ${r} != "
                                  "actual_finality_mroot: ${a} for block ${bn} ${id}",
                                  ("r", received_finality_mroot)("a", actual_finality_mroot)("bn", b->block_num())(
                                      "id", producer_block_id));
         } else {
            assemble_block(true, std::nullopt, nullptr);
            auto& ab = std::get<assembled_block>(pending->block_stage);
            if (auto* legacy = std::get_if<assembled_block::assembled_block_legacy>(&ab.v)) {
               // kept for the switch to tolvane, where this block's tolvane state needs it
               bsp->action_mroot_tolvane = legacy->tolvane_action_digests
                                               ? calculate_merkle(*legacy->tolvane_action_digests)
                                               : calculate_merkle(deque_digests_t{});
            }
         }

         auto& ab = std::get<assembled_block>(pending->block_stage);
         // This one comparison takes in the header fields that execution produced. On a mismatch
         // the differing fields are logged while the assembled header still exists, since the
         // abort that follows discards it.
         if (ab.id() != producer_block_id) {
            JX_ELOG("Validation block id does not match producer block id", );
            report_block_header_diff(*b, ab.header());
            JX_THROW_EXCEPTION(block_validate_exception, "Block ID does not match, ${producer_block_id} != ${validator_block_id}",
                               ("producer_block_id", producer_block_id)("validator_block_id", ab.id()));
         }

         // A later run of the same block, for example after a fork switch, can then take the
         // cached path. The flag records whether keys were recovered, which is not so when
         // authorization checks were skipped.
         if (!use_cached_trxs) bsp->set_trxs_metas(ab.extract_trx_metas(), !skip_auth_checks);

         // ab refers into the variant replaced here, so it can't be used after this line; the
         // metadata had to be taken out before.
         pending->block_stage = completed_block{block_handle(bsp)};
         commit_block(s);
         return status_t::complete;
      } catch (const std::bad_alloc&) {
         throw;
      } catch (const boost::interprocess::bad_alloc&) {
         throw;
      } catch (const jx::exception& e) {
         // An interrupt is a requested stop and not a bad block, so it is not logged as an error,
         // but the pending block is aborted just the same.
         if (e.code() != interrupt_exception::code_value)
            JX_ELOG("e.to_detail_string(): ${e.to_detail_string()} ", ("e.to_detail_string()", e.to_detail_string()));
         abort_block();
         throw;
      } catch (const std::exception& e) {
         JX_ELOG("e.what(): ${e.what()} ", ("e.what()", e.what()));
         abort_block();
         throw;
      }
   }
   JX_CAPTURE_AND_RETHROW()
}

// The template's body is visible only in this source file, so both instantiations are spelled out
// for callers elsewhere to link against.
template controller::apply_blocks_result_t::status_t controller_impl::apply_block<block_state_legacy_ptr>(
    const block_state_legacy_ptr&, controller::block_status, const controller::trx_metadata_lookup&);
template controller::apply_blocks_result_t::status_t controller_impl::apply_block<block_state_ptr>(
    const block_state_ptr&, controller::block_status, const controller::trx_metadata_lookup&);

}  // namespace korvo::chain
