// Running input, implicit, dry-run and read-only transactions inside the block being built:
// the transaction's context, its authorization check, its receipt and metadata in the block,
// its action digests, the deep-mind records and the applied-transaction signal, and keeping
// or taking back its state changes. An ordinary failure is recorded in the returned trace.

#include "controller_impl.hpp"
#include "transaction_failure.hpp"

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/io/raw.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <variant>

namespace korvo::chain {

namespace {

/// SHA-256 of the receipt as the transaction merkle tree's leaf: status (1 byte), CPU usage
/// (4 bytes), NET words (varuint32), then the id or the packed transaction's digest.
digest_type receipt_digest(const transaction_receipt& r) {
   // The cast to the header type keeps the transaction member out of the first pack. Each branch
   // then packs a bare digest without a variant tag, so changing the order or adding a field would
   // change the merkle root of every block.
   jx::sha256::encoder enc;
   jx::raw::pack(enc, static_cast<const transaction_receipt_header&>(r));
   if (const auto* id = std::get_if<transaction_id_type>(&r.trx))
      jx::raw::pack(enc, *id);
   else
      jx::raw::pack(enc, std::get<packed_transaction>(r.trx).packed_digest());
   return enc.result();
}

// Throws std::bad_variant_access both when no block is pending and when the pending block has left
// the building stage, so callers meet one exception type for either case.
building_block& building_stage(std::optional<pending_state>& pending) {
   if (!pending) throw std::bad_variant_access();
   return std::get<building_block>(pending->block_stage);
}

// Looks only at the first action trace and requires exactly one authorization, korvo@active. An
// empty trace, as a transaction that failed early may have, does not match.
bool is_onblock(const transaction_trace& trace) {
   if (trace.action_traces.empty()) return false;
   const action& act = trace.action_traces.front().act;
   return act.account == name("korvo") && act.name == name("onblock") && act.authorization.size() == 1 &&
          act.authorization.front().actor == name("korvo") && act.authorization.front().permission == name("active");
}

}  // namespace

platform_timer& controller_impl::timer() {
   // Each thread gets its own timer on first use and keeps it until the thread ends, so
   // transactions running on different threads do not share one.
   static thread_local platform_timer thread_timer;
   return thread_timer;
}

template <typename T>
const transaction_receipt& controller_impl::push_receipt(const T& trx, transaction_receipt_header::status_enum status,
                                                         uint64_t cpu_usage_us, uint64_t net_usage) {
   // NET usage must be a whole number of 8-byte words: 104 gives 13 words, while 100 gives 12, and
   // 12 * 8 is 96, so it throws. The check precedes any change to the block, so a failure leaves
   // no receipt behind.
   const uint64_t net_usage_words = net_usage / 8;
   if (net_usage_words * 8 != net_usage)
      JX_THROW_EXCEPTION(transaction_exception, "net_usage is not divisible by 8", );
   building_block& bb = building_stage(pending);
   auto& receipts = bb.pending_trx_receipts();
   receipts.emplace_back(trx);
   // The returned reference points into the block's own receipt list, so callers should copy what
   // they need before that list changes.
   transaction_receipt& r = receipts.back();
   r.cpu_usage_us = static_cast<uint32_t>(cpu_usage_us);
   r.net_usage_words = static_cast<uint32_t>(net_usage_words);
   r.status = status;
   // Digests are collected only while the variant holds a digest list rather than a finished
   // merkle root. This must follow the assignments above, because the digest covers status, CPU
   // and NET.
   if (auto* digests = std::get_if<digest_deque>(&bb.trx_mroot_or_receipt_digests()))
      digests->emplace_back(receipt_digest(r));
   return r;
}

// The template body is visible only in this source file, so callers elsewhere can link against
// just these two instantiations.
template const transaction_receipt& controller_impl::push_receipt<transaction_id_type>(
    const transaction_id_type&, transaction_receipt_header::status_enum, uint64_t, uint64_t);
template const transaction_receipt& controller_impl::push_receipt<packed_transaction>(
    const packed_transaction&, transaction_receipt_header::status_enum, uint64_t, uint64_t);

// Returns a function that puts the block's lists back as they were at this call. Read-only
// transactions add nothing to the block and get a callable that does nothing, so the building
// stage isn't touched for them.
std::function<void()> controller_impl::make_block_restore_point(bool is_read_only) {
   if (is_read_only) return [] {};
   return building_stage(pending).common().make_block_restore_point();
}

// The set of digest lists present in the block decides which digests a transaction computes. If
// neither list exists, the result is tolvane.
action_digests_t::store_which_t controller_impl::building_block_digest_mode() {
   const auto& digests = building_stage(pending).action_receipt_digests();
   if (digests.legacy_digests && digests.tolvane_digests) return action_digests_t::store_which_t::both;
   if (digests.legacy_digests) return action_digests_t::store_which_t::legacy;
   return action_digests_t::store_which_t::tolvane;
}

// Appends in execution order and empties the source. A kind that either side lacks is skipped,
// which is why the context is created with building_block_digest_mode.
void controller_impl::move_action_digests_to_block(action_digests_t& digests) {
   auto& block_digests = building_stage(pending).action_receipt_digests();
   const auto append = [](auto& to, auto& from) {
      if (!to || !from) return;
      for (auto& d : *from) to->push_back(std::move(d));
      from->clear();
   };
   append(block_digests.legacy_digests, digests.legacy_digests);
   append(block_digests.tolvane_digests, digests.tolvane_digests);
}

// The onblock record goes out before the applied record and needs the signed transaction. Callers
// that pass no transaction, such as the failure path, get only the applied record. The block
// number is head plus one, the block being built.
void controller_impl::dmlog_applied_transaction(const transaction_trace_ptr& trace, const signed_transaction* trx) {
   deep_mind_handler* dm = get_deep_mind_handler(false);
   if (dm == nullptr) return;
   if (trx != nullptr && is_onblock(*trace)) dm->on_onblock(*trx);
   dm->on_applied_transaction(chain_head.block_num() + 1, trace);
}

// Runs one transaction in the pending block. Execution happens first, then the receipt and digests
// enter the block, then listeners are told, and only then are the state changes kept. Failures are
// handed to record_transaction_failure, except errors from signal handlers, which leave at once.
transaction_trace_ptr controller_impl::push_transaction(const transaction_metadata_ptr& trx,
                                                        jx::time_point block_deadline,
                                                        jx::microseconds max_transaction_time,
                                                        uint32_t billed_cpu_time_us, bool explicit_billed_cpu_time,
                                                        int64_t subjective_cpu_bill_us) {
   // A default-constructed deadline counts as forgotten, so a caller who wants no limit has to
   // pass an explicit far-off time.
   if (block_deadline == jx::time_point())
      JX_THROW_EXCEPTION(transaction_exception, "deadline cannot be uninitialized", );

   transaction_trace_ptr trace;
   try {
      jx::time_point start = configuration.clock();
      const bool transient = trx->is_transient();
      const bool check_auth = !self.skip_auth_check() && !trx->is_implicit() && !trx->is_read_only();
      // Moving the start back makes key recovery count as elapsed time. With 200 microseconds of
      // recovery and a share of 5000, 200 * 5000 / 10000 moves it back by 100. Explicit billing
      // skips this because the caller has fixed the amount.
      if (!explicit_billed_cpu_time) {
         // The time spent recovering the signing keys is billed as part of the transaction.
         const uint64_t consumed = static_cast<uint64_t>(trx->signature_cpu_usage().count()) *
                                   configuration.signature_cpu_bill_share / 10000;
         // A clock that starts near zero could otherwise yield a time before the epoch, so the
         // start is clamped there.
         if (consumed > static_cast<uint64_t>(start.time_since_epoch().count()))
            start = jx::time_point();
         else
            start -= jx::microseconds(static_cast<int64_t>(consumed));
      }

      building_block& bb = building_stage(pending);
      const packed_transaction& ptrx = *trx->packed_trx();
      // Declared outside the inner try so that the context is still alive when record_failure
      // reads its start time.
      transaction_context trx_context(self, ptrx, trx->id(), transaction_checktime_timer(timer()),
                                      building_block_digest_mode(), start, trx->get_trx_type());
      if (subjective_cpu_leeway && self.is_speculative_block()) trx_context.leeway = *subjective_cpu_leeway;
      trx_context.block_deadline = block_deadline;
      trx_context.subjective_max_time = max_transaction_time;
      trx_context.explicit_billing = explicit_billed_cpu_time;
      trx_context.billed_cpu_time_us = billed_cpu_time_us;
      trx_context.subjective_cpu_us = subjective_cpu_bill_us;
      // The trace is shared with the context, so whatever execution wrote before failing is still
      // there for the handlers and the caller.
      trace = trx_context.trace;

      // Must be called from inside a catch block, because it stores std::current_exception.
      // Transient transactions get the error in their trace but are neither announced nor counted.
      // The receipt may be missing if the failure came before it was set, hence the test before
      // CPU is added.
      const auto record_failure = [&](const jx::exception& e) {
         trace->error_code = controller::convert_exception_to_error_code(e);
         trace->except = e;
         trace->raised_exception = std::current_exception();
         trace->elapsed = configuration.clock() - trx_context.start;
         if (!transient) {
            dmlog_applied_transaction(trace);
            emit(applied_transaction, std::tie(trace, trx->packed_trx()), __FILE__, __LINE__);
            pending->_block_report.total_net_usage += trace->net_usage;
            if (trace->receipt) pending->_block_report.total_cpu_usage_us += trace->receipt->cpu_usage_us;
            pending->_block_report.total_elapsed_time += trace->elapsed;
         }
      };

      bool succeeded = false;
      try {
         // Armed until cancelled: takes the transaction's receipt, metadata and digests back out
         // of the block when anything fails after they went in (and at the end of a dry run).
         std::function<void()> restore;
         // Stack unwinding runs this guard before the catch clauses below, so the block is already
         // restored when the failure is announced. Exceptions are swallowed because one escaping
         // during unwinding would terminate the process.
         auto run_restore = jx::make_scoped_exit([&restore]() {
            if (!restore) return;
            try {
               restore();
            } catch (...) {
            }
         });

         if (trx->is_implicit()) {
            trx_context.init_for_implicit_trx();
            trx_context.enforce_access_lists = false;
         } else {
            trx_context.init_for_input_trx(ptrx.get_unprunable_size(), ptrx.get_prunable_size());
         }
         // Widened to 64 bits before multiplying: a delay of 5000 seconds is 5,000,000,000
         // microseconds, which does not fit in 32 bits.
         trx_context.delay = jx::microseconds(int64_t(ptrx.get_transaction().delay_sec.value) * 1'000'000);
         // Done before exec so that no action runs without authority. The callback lets a long
         // check hit the transaction's time limits.
         if (check_auth) {
            auth_manager.check_authorization(ptrx.get_transaction().actions, trx->recovered_keys(), {},
                                             trx_context.delay, [&trx_context]() { trx_context.checktime(); }, false,
                                             trx->is_dry_run());
         }
         trx_context.exec();
         trx_context.finalize();

         // Taken after finalize and before anything is added to the block, so that restoring
         // removes exactly this transaction's entries. Billed CPU is likewise read only once
         // finalize has run.
         restore = make_block_restore_point(trx->is_read_only());
         trx->billed_cpu_time_us = static_cast<uint32_t>(trx_context.billed_cpu_time_us);

         // An implicit transaction has a receipt only in its trace. It is not added to the block's
         // receipt list, though its action digests are.
         if (trx->is_implicit()) {
            transaction_receipt_header r(transaction_receipt_header::executed);
            r.cpu_usage_us = static_cast<uint32_t>(trx_context.billed_cpu_time_us);
            r.net_usage_words = static_cast<uint32_t>(trace->net_usage / 8);
            trace->receipt = r;
         } else if (trx->is_read_only()) {
            // Read-only runs report zero usage, and their state changes are dropped at once. Their
            // digests never reach the block.
            trace->receipt = transaction_receipt_header(transaction_receipt_header::executed);
            trace->receipt->cpu_usage_us = 0;
            trace->receipt->net_usage_words = 0;
            trx_context.undo();
         } else {
            const auto status = trx_context.delay == jx::microseconds(0) ? transaction_receipt_header::executed
                                                                          : transaction_receipt_header::delayed;
            // Copies just the header part out of the block's receipt, so the trace doesn't depend
            // on the block's list.
            trace->receipt = static_cast<const transaction_receipt_header&>(
                push_receipt(ptrx, status, static_cast<uint64_t>(trx_context.billed_cpu_time_us), trace->net_usage));
            // Pushed together with the receipt so that both lists keep the same order.
            bb.pending_trx_metas().push_back(trx);
         }

         if (!trx->is_read_only()) {
            move_action_digests_to_block(trx_context.action_digests);
            if (trx->is_dry_run()) {
               trx_context.undo();  // the restore point stays armed: the block forgets the dry run
            } else {
               // Listeners run while the restore point is still armed, so an error thrown by one
               // takes the receipt, metadata and digests back out.
               dmlog_applied_transaction(trace, &ptrx.get_signed_transaction());
               emit(applied_transaction, std::tie(trace, trx->packed_trx()), __FILE__, __LINE__);
               restore = nullptr;
               // For an ephemeral block outside speculative mode, the receipt stays in the block
               // but the state changes are undone. In other cases squash merges them into the
               // enclosing session.
               if (read_mode != controller::db_read_mode::speculative &&
                   pending->block_status == controller::block_status::ephemeral)
                  trx_context.undo();
               else
                  trx_context.squash();
            }
         }
         succeeded = true;
      } catch (const controller_emit_signal_exception& e) {
         JX_WLOG("on block transaction failed due to controller_emit_signal_exception: ${e}",
                 ("e", e.to_detail_string()));
         throw;
      } catch (...) {
         record_transaction_failure(record_failure);
      }

      // Failures were already counted in record_failure, so only successes are added here. Every
      // successful branch has set the receipt that is read below.
      if (succeeded && !transient) {
         pending->_block_report.total_net_usage += trace->net_usage;
         pending->_block_report.total_cpu_usage_us += trace->receipt->cpu_usage_us;
         pending->_block_report.total_elapsed_time += trace->elapsed;
      }
      // Keeps the longest run seen for this metadata, which may be pushed more than once.
      trx->max_elapsed_time_us =
          std::max(trx->max_elapsed_time_us, static_cast<uint32_t>(trace->elapsed.count()));
      return trace;
   } catch (const boost::interprocess::bad_alloc&) {
      // Passed on unchanged, ahead of the capturing macro, so that callers can still recognise
      // exhausted database memory by its type.
      throw;
   }
   JX_CAPTURE_AND_RETHROW(("trace", trace))
}

// ---- facade ----

transaction_trace_ptr controller::push_transaction(const transaction_metadata_ptr& trx, jx::time_point block_deadline,
                                                   jx::microseconds max_transaction_time, uint32_t billed_cpu_time_us,
                                                   bool explicit_billed_cpu_time, int64_t subjective_cpu_bill_us) {
   // Checks the free database space before any work starts. The null test matters because the
   // implementation dereferences trx straight away, and implicit or scheduled transactions may not
   // enter through this public call.
   validate_db_available_size();
   if (!trx || trx->is_implicit() || trx->is_scheduled())
      JX_THROW_EXCEPTION(transaction_type_exception, "Implicit/Scheduled transaction not allowed", );
   return my->push_transaction(trx, block_deadline, max_transaction_time, billed_cpu_time_us,
                               explicit_billed_cpu_time, subjective_cpu_bill_us);
}

}  // namespace korvo::chain
