// Retiring deferred transactions inside the block being built: each one is removed with its
// RAM refund and then expired, executed, handed to its sender's `onerror` handler, recorded as
// a hard failure, or (a failure this node alone sees) left for a later block by undoing the
// retirement.

#include "controller_impl.hpp"
#include "transaction_failure.hpp"

#include <korvo/chain/controller/scheduled_transaction.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/io/raw.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <variant>

namespace korvo::chain {

// Copies every field, the packed bytes included, so the result stays valid after the database row
// is removed.
generated_transaction::generated_transaction(const generated_transaction_object& row)
    : trx_id(row.trx_id),
      sender(row.sender),
      sender_id(row.sender_id),
      payer(row.payer),
      delay_until(row.delay_until),
      expiration(row.expiration),
      published(row.published),
      packed_trx(row.packed_trx.data(), row.packed_trx.data() + row.packed_trx.size()) {}

// Builds the data of the `onerror` action: 16 bytes of sender id, then the packed transaction
// bytes. The id is written lowest byte first on any host: 0x0102 becomes 02 01 and fourteen zero
// bytes.
std::vector<char> pack_onerror_payload(unsigned __int128 sender_id, const std::vector<char>& sent_trx) {
   const std::vector<char> bytes = jx::raw::pack(sent_trx);
   std::vector<char> data;
   data.reserve(16 + bytes.size());
   for (int i = 0; i < 16; ++i) data.push_back(static_cast<char>(static_cast<uint8_t>(sender_id >> (8 * i))));
   data.insert(data.end(), bytes.begin(), bytes.end());
   return data;
}

namespace {

// Throws the same std::bad_variant_access whether nothing is pending or the pending block has left
// its building stage, so callers have one failure to expect.
building_block& building_stage(std::optional<pending_state>& pending) {
   if (!pending) throw std::bad_variant_access();
   return std::get<building_block>(pending->block_stage);
}

/// Runs `restore` when the scope ends unless it was cleared; its own failure is swallowed.
struct restore_guard {
   std::function<void()> restore;
   restore_guard() = default;
   // A copy would run the same restore a second time.
   restore_guard(const restore_guard&) = delete;
   restore_guard& operator=(const restore_guard&) = delete;
   ~restore_guard() {
      if (!restore) return;
      // The destructor may run while another exception is unwinding; letting a second one out
      // would terminate the process.
      try {
         restore();
      } catch (...) {
      }
   }
};

}  // namespace

// Looks the row up by transaction id and passes maximum values for both time limits, so this entry
// adds no deadline of its own.
transaction_trace_ptr controller_impl::push_scheduled_transaction(const transaction_id_type& trxid,
                                                                  uint32_t billed_cpu_time_us,
                                                                  bool explicit_billed_cpu_time) {
   const auto* gto = db.find<generated_transaction_object, by_trx_id>(trxid);
   if (gto == nullptr) JX_THROW_EXCEPTION(unknown_transaction_exception, "unknown transaction", );
   return push_scheduled_transaction(*gto, jx::time_point::maximum(), jx::microseconds::maximum(), billed_cpu_time_us,
                                     explicit_billed_cpu_time);
}

// Retires one deferred transaction and returns its trace. Expired, executed, soft-failed and
// hard-failed transactions squash `undo_session` and so keep the removal; a subjective failure, or
// an exception that leaves the method, does not squash it. Needs a pending block, whose time
// decides readiness and expiry.
transaction_trace_ptr controller_impl::push_scheduled_transaction(const generated_transaction_object& gto,
                                                                  jx::time_point block_deadline,
                                                                  jx::microseconds max_transaction_time,
                                                                  uint32_t billed_cpu_time_us,
                                                                  bool explicit_billed_cpu_time) {
   try {
      const jx::time_point start = configuration.clock();
      const bool producing = self.is_speculative_block();
      // When not speculating, the CPU figure has to come from the caller; a local measurement
      // would differ between nodes.
      if (!producing && !explicit_billed_cpu_time)
         JX_THROW_EXCEPTION(transaction_exception, "validating requires explicit billing", );

      // Opened before the row is removed, so that the removal itself can be undone. It stays empty
      // when database sessions are skipped.
      maybe_session undo_session = self.skip_db_sessions() ? maybe_session() : maybe_session(db);

      // The copy must be made before the removal, which destroys the row behind `gto`. ram_delta
      // is kept for the payer's entry in the trace.
      const generated_transaction gtrx(gto);
      const int64_t ram_delta = remove_scheduled_transaction(gto);  // `gto` is gone from here on

      const bool deferred_disabled = is_builtin_activated(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
      // A transaction whose delay_until equals the pending block time is ready; only a later one
      // throws. Once deferred transactions are disabled the delay no longer matters, since the row
      // is retired as expired below.
      if (!deferred_disabled && gtrx.delay_until > pending_block_time())
         JX_THROW_EXCEPTION(transaction_exception, "this transaction isn't ready",
                            ("gtrx.delay_until", gtrx.delay_until)("pbt", pending_block_time()));

      auto trx = std::make_shared<packed_transaction>(jx::raw::unpack<transaction>(gtrx.packed_trx),
                                                      std::vector<jx::crypto::signature>(), std::vector<char>(),
                                                      packed_transaction::compression_type::none);
      const transaction_metadata_ptr trx_meta =
          transaction_metadata::create_no_recover_keys(trx, transaction_metadata::trx_type::scheduled);
      deep_mind_handler* dm = get_deep_mind_handler(false);

      // Expiry is strict: an expiration equal to the block time still executes. With the feature
      // active every transaction ends here without running, whatever its expiration.
      if (deferred_disabled || gtrx.expiration < pending_block_time()) {
         auto trace = std::make_shared<transaction_trace>();
         trace->id = gtrx.trx_id;
         trace->block_num = chain_head.block_num() + 1;
         trace->block_time = pending_block_timestamp();
         trace->producer_block_id = self.pending_producer_block_id();
         trace->scheduled = true;
         trace->receipt = static_cast<const transaction_receipt_header&>(
             push_receipt(gtrx.trx_id, transaction_receipt_header::expired, billed_cpu_time_us, 0));
         trace->account_ram_delta = account_delta(gtrx.payer, ram_delta);
         trace->elapsed = configuration.clock() - start;
         pending->_block_report.total_elapsed_time += trace->elapsed;
         pending->_block_report.total_cpu_usage_us += billed_cpu_time_us;
         if (dm != nullptr) dm->on_applied_transaction(chain_head.block_num() + 1, trace);
         emit(applied_transaction, std::tie(trace, trx_meta->packed_trx()), __FILE__, __LINE__);
         // Makes the removal part of the enclosing changes; without it the expired row would come
         // back.
         undo_session.squash();
         return trace;
      }

      // Everything the deferred transaction triggers runs with every check on.
      const bool saved_requires_checks = trx_requires_checks;
      auto restore_requires_checks =
          jx::make_scoped_exit([this, saved_requires_checks]() { trx_requires_checks = saved_requires_checks; });
      trx_requires_checks = true;

      // Starts as the caller's figure. On failure record_failure replaces it, and apply_onerror
      // updates it again through a reference if the handler fails too.
      uint32_t cpu_time_to_bill_us = billed_cpu_time_us;

      // Fetched before the context is created, so a block in the wrong stage stops the work before
      // anything is executed.
      building_block& bb = building_stage(pending);
      transaction_context trx_context(self, *trx, gtrx.trx_id, transaction_checktime_timer(timer()),
                                      building_block_digest_mode(), start, transaction_metadata::trx_type::scheduled);
      trx_context.leeway = jx::microseconds(0);
      trx_context.block_deadline = block_deadline;
      trx_context.subjective_max_time = max_transaction_time;
      trx_context.explicit_billing = explicit_billed_cpu_time;
      trx_context.billed_cpu_time_us = billed_cpu_time_us;
      // Transactions without a sending contract are always held to the lists; a contract's are
      // exempt if the sender is configured so.
      trx_context.enforce_access_lists =
          gtrx.sender == name() || !self.sender_avoids_whitelist_blacklist_enforcement(gtrx.sender);
      transaction_trace_ptr trace = trx_context.trace;

      // Has to run inside a catch handler, because std::current_exception gives null elsewhere. It
      // fills the error fields and takes the CPU time used up to the failure.
      const auto record_failure = [&](const jx::exception& e) {
         cpu_time_to_bill_us = trx_context.update_billed_cpu_time(configuration.clock());
         trace->error_code = controller::convert_exception_to_error_code(e);
         trace->except = e;
         trace->raised_exception = std::current_exception();
         trace->elapsed = configuration.clock() - start;
         if (dm != nullptr) dm->on_fail_deferred();
      };

      try {
         // Declared inside the try so that its destructor runs during unwinding, before the catch
         // block records the failure.
         restore_guard restore;
         trx_context.init_for_deferred_trx(gtrx.published);
         // The lists are this node's own configuration, so they are applied only while producing
         // or speculating, never when validating a block.
         if (trx_context.enforce_access_lists && producing) {
            boost::container::flat_set<name> actors;
            for (const auto& act : trx->get_transaction().actions)
               for (const auto& auth : act.authorization) actors.insert(auth.actor);
            check_actor_list(actors);
         }
         trx_context.exec();
         trx_context.finalize();

         // Execution is over and the block is about to be changed. Should a step from here to the
         // second squash throw, the guard takes receipt and digests out again; otherwise the
         // failure path would add to a block that already lists this transaction as executed.
         restore.restore = bb.common().make_block_restore_point();
         trace->receipt = static_cast<const transaction_receipt_header&>(
             push_receipt(gtrx.trx_id, transaction_receipt_header::executed,
                          static_cast<uint64_t>(trx_context.billed_cpu_time_us), trace->net_usage));
         move_action_digests_to_block(trx_context.action_digests);
         trace->account_ram_delta = account_delta(gtrx.payer, ram_delta);
         if (dm != nullptr) dm->on_applied_transaction(chain_head.block_num() + 1, trace);
         emit(applied_transaction, std::tie(trace, trx_meta->packed_trx()), __FILE__, __LINE__);
         // Innermost first: the transaction's own changes are merged, then the session that holds
         // the removal.
         trx_context.squash();
         undo_session.squash();
         // Disarmed only after both squashes; an earlier reset would leave a receipt in the block
         // if a squash threw.
         restore.restore = nullptr;

         pending->_block_report.total_net_usage += trace->net_usage;
         pending->_block_report.total_cpu_usage_us += trace->receipt->cpu_usage_us;
         pending->_block_report.total_elapsed_time += trace->elapsed;
         return trace;
      } catch (...) {
         record_transaction_failure(record_failure);
      }

      // Drops only what the transaction did. The row's removal belongs to `undo_session` and still
      // stands while the failure is being classified.
      trx_context.undo();

      // While producing, exceeding the CPU limit also counts as subjective, since a slow moment on
      // this machine may be the cause. When validating, the same error is subjective only if
      // failure_is_subjective says so.
      const auto is_subjective = [&](const jx::exception& e) {
         return failure_is_subjective(e) || (producing && e.code() == tx_cpu_usage_exceeded::code_value);
      };
      // Relies on record_failure having set `except` by the time the catch block is left.
      bool subjective = is_subjective(*trace->except);

      const auto add_to_counters = [&](const transaction_trace& t) {
         pending->_block_report.total_net_usage += t.net_usage;
         // A subjective failure has no receipt, so its elapsed time is counted but no CPU usage.
         if (t.receipt) pending->_block_report.total_cpu_usage_us += t.receipt->cpu_usage_us;
         pending->_block_report.total_elapsed_time += t.elapsed;
      };

      // No handler is tried for a subjective failure, because the transaction is to be attempted
      // again, nor for a transaction without a sender.
      if (gtrx.sender != name() && !subjective) {
         // The sender's contract may handle the failure.
         auto error_trace = apply_onerror(gtrx, block_deadline, max_transaction_time, trx_context.billing_start,
                                          cpu_time_to_bill_us, billed_cpu_time_us, explicit_billed_cpu_time,
                                          trx_context.enforce_access_lists);
         // The handler's trace becomes the result, and the original failure stays reachable
         // through it.
         error_trace->failed_dtrx_trace = trace;
         trace = error_trace;
         // No raised exception means that the handler succeeded and apply_onerror has already
         // pushed the soft_fail receipt; only the trace and the session remain to be finished.
         if (!trace->raised_exception) {
            trace->account_ram_delta = account_delta(gtrx.payer, ram_delta);
            trace->elapsed = configuration.clock() - start;
            dmlog_applied_transaction(trace);
            emit(applied_transaction, std::tie(trace, trx_meta->packed_trx()), __FILE__, __LINE__);
            undo_session.squash();
            add_to_counters(*trace);
            return trace;
         }
         trace->elapsed = configuration.clock() - start;
         // Judged anew on the handler's error. A transaction may fail for an objective reason and
         // its handler then hit the CPU limit while producing: that makes the outcome subjective,
         // and the row is kept for a later block.
         subjective = is_subjective(*trace->except);
      }

      if (!subjective) {
         // A hard failure: the transaction is retired and its CPU billed anyway.
         const uint32_t slot = pending_block_timestamp().slot;
         if (producing) {
            // Usage is brought up to the current slot before the remaining limits are read;
            // otherwise the cap would be based on older figures.
            limits_manager.update_account_usage(trx_context.billed_accounts, slot);
            const auto [account_net_limit, account_cpu_limit, greylisted_net, greylisted_cpu] =
                trx_context.max_bandwidth_billed_accounts_can_pay(true);
            (void)account_net_limit;
            (void)greylisted_net;
            (void)greylisted_cpu;
            // The smallest value wins: with 900 µs used, an account limit of 600 and an objective
            // limit of 30,000, the bill is 600 µs. This keeps a failed transaction from being
            // billed more than its accounts can pay.
            const int64_t limited = std::min({static_cast<int64_t>(cpu_time_to_bill_us), account_cpu_limit,
                                              trx_context.initial_objective_cpu_limit.count()});
            const uint32_t limited_cpu = static_cast<uint32_t>(limited);
            // An explicit figure must not be changed silently, so in the example above an explicit
            // 900 throws instead of becoming 600.
            if (explicit_billed_cpu_time && limited_cpu != cpu_time_to_bill_us)
               JX_THROW_EXCEPTION(transaction_exception, "cpu to bill ${cpu} != limited ${limit}",
                                  ("cpu", cpu_time_to_bill_us)("limit", limited_cpu));
            cpu_time_to_bill_us = limited_cpu;
         }
         // Reached by both modes. A validating node skips the cap and bills the figure as it
         // stands; net usage is zero for a hard failure.
         limits_manager.add_transaction_usage(trx_context.billed_accounts, cpu_time_to_bill_us, 0, slot, false);
         trace->receipt = static_cast<const transaction_receipt_header&>(
             push_receipt(gtrx.trx_id, transaction_receipt_header::hard_fail, cpu_time_to_bill_us, 0));
         trace->account_ram_delta = account_delta(gtrx.payer, ram_delta);
         dmlog_applied_transaction(trace);
         emit(applied_transaction, std::tie(trace, trx_meta->packed_trx()), __FILE__, __LINE__);
         undo_session.squash();
      } else {
         // Only this node sees the failure: the undo session brings the row back.
         dmlog_applied_transaction(trace);
         // No receipt and no squash on this path: the trace is reported, but the block does not
         // mention the transaction.
         emit(applied_transaction, std::tie(trace, trx_meta->packed_trx()), __FILE__, __LINE__);
      }
      add_to_counters(*trace);
      return trace;
   } catch (const boost::interprocess::bad_alloc&) {
      // Handlers are tried in order, so this one keeps the shared-memory exhaustion error in its
      // own type, ahead of the general handlers that follow.
      throw;
   }
   JX_CAPTURE_AND_RETHROW()
}

// Runs the sender's `onerror` handler in an implicit transaction. Success is a trace with a
// soft_fail receipt; a recorded failure is a trace with `except` and `raised_exception` set, which
// the caller must test. `cpu_time_to_bill_us` changes only on failure.
transaction_trace_ptr controller_impl::apply_onerror(const generated_transaction& gtrx, jx::time_point block_deadline,
                                                     jx::microseconds max_transaction_time, jx::time_point start,
                                                     uint32_t& cpu_time_to_bill_us, uint32_t billed_cpu_time_us,
                                                     bool explicit_billed_cpu_time, bool enforce_whitelist) {
   signed_transaction etrx;
   etrx.actions.emplace_back(std::vector<permission_level>{{gtrx.sender, name("active")}}, name("korvo"),
                             name("onerror"), pack_onerror_payload(gtrx.sender_id, gtrx.packed_trx));
   // With the feature the header fields are constants and no longer depend on block time or head.
   // Without it the expiration follows the pending time: 10.5 s plus 0.999999 s truncates to 11 s,
   // while exactly 10 s stays 10 s.
   if (is_builtin_activated(builtin_protocol_feature_t::no_duplicate_deferred_id)) {
      etrx.expiration = jx::time_point_sec();
      etrx.ref_block_num = 0;
      etrx.ref_block_prefix = 0;
   } else {
      // Whole seconds, rounded up.
      etrx.expiration = jx::time_point_sec(static_cast<uint32_t>(
          (pending_block_time() + jx::microseconds(999'999)).time_since_epoch().count() / 1'000'000));
      etrx.set_reference_block(chain_head.id());
   }

   building_block& bb = building_stage(pending);
   transaction_checktime_timer trx_timer(timer());
   const packed_transaction trx(transaction(etrx), std::vector<jx::crypto::signature>(), std::vector<char>(),
                                packed_transaction::compression_type::none);
   // `start` is the failed attempt's billing_start, so the time billed covers that attempt as well
   // as the handler.
   transaction_context trx_context(self, trx, trx.id(), std::move(trx_timer), building_block_digest_mode(), start,
                                   transaction_metadata::trx_type::implicit);
   if (deep_mind_handler* dm = get_deep_mind_handler(false)) dm->on_onerror(etrx);
   trx_context.block_deadline = block_deadline;
   trx_context.subjective_max_time = max_transaction_time;
   trx_context.explicit_billing = explicit_billed_cpu_time;
   trx_context.billed_cpu_time_us = billed_cpu_time_us;
   trx_context.enforce_access_lists = enforce_whitelist;
   transaction_trace_ptr trace = trx_context.trace;

   // `raised_exception` is what the caller checks to tell failure from success, so it must be set
   // here, while the exception is still being handled.
   const auto record_failure = [&](const jx::exception& e) {
      cpu_time_to_bill_us = trx_context.update_billed_cpu_time(configuration.clock());
      trace->error_code = controller::convert_exception_to_error_code(e);
      trace->except = e;
      trace->raised_exception = std::current_exception();
   };

   try {
      restore_guard restore;
      trx_context.init_for_implicit_trx();
      trx_context.published = gtrx.published;
      // The action is addressed to `korvo`, but the sender is given as receiver, so the sender's
      // contract gets to run.
      const uint32_t ordinal = trx_context.schedule_action(etrx.actions.back(), gtrx.sender, false, 0, 0);
      trx_context.execute_action(ordinal, 0);
      trx_context.finalize();

      // As in the caller, the restore point is taken just before the block is changed and given up
      // only after the squash.
      restore.restore = bb.common().make_block_restore_point();
      // The receipt carries the id of the deferred transaction, not that of the `onerror`
      // transaction built above, so the block shows which transaction was retired.
      trace->receipt = static_cast<const transaction_receipt_header&>(
          push_receipt(gtrx.trx_id, transaction_receipt_header::soft_fail,
                       static_cast<uint64_t>(trx_context.billed_cpu_time_us), trace->net_usage));
      move_action_digests_to_block(trx_context.action_digests);
      trx_context.squash();
      restore.restore = nullptr;
      return trace;
   } catch (...) {
      record_transaction_failure(record_failure);
   }
   return trace;
}

// ---- facade ----

transaction_trace_ptr controller::push_scheduled_transaction(const transaction_id_type& scheduled,
                                                             uint32_t billed_cpu_time_us,
                                                             bool explicit_billed_cpu_time) {
   // Database space is checked before any work starts, outside the error handling of the
   // implementation.
   validate_db_available_size();
   return my->push_scheduled_transaction(scheduled, billed_cpu_time_us, explicit_billed_cpu_time);
}

}  // namespace korvo::chain
