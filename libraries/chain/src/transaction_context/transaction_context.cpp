// The life of one transaction: construction with its undo session and trace, `exec` with its
// one retry after a compilation interrupt, `finalize`, `squash`, `undo` and destruction.

#include <korvo/chain/transaction_context.hpp>

#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/resource_limits.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>


namespace korvo::chain {

namespace {

/// The 500 ms slot of a time point.
block_timestamp_type slot_of(jx::time_point t) { return block_timestamp_type(t); }

// A multiple of 8 stays as it is: 16 gives 23 / 8 * 8 = 16, while 17 gives 24 / 8 * 8 = 24.
uint64_t round_up_to_8(uint64_t n) { return (n + 7) / 8 * 8; }

}  // namespace

// Construction opens the undo session through `initialize` but sets no limits and starts no timer.
// One of the `init_for_` methods must follow, or `exec` and `finalize` throw. Billing counts from
// the start time passed in, not from the moment of construction.
transaction_context::transaction_context(execution_controller& c, const packed_transaction& t,
                                         const transaction_id_type& trx_id, transaction_checktime_timer&& timer,
                                         action_digests_t::store_which_t store_which, jx::time_point s,
                                         transaction_metadata::trx_type type)
    : control(c),
      packed_trx(t),
      id(trx_id),
      clock(c.clock()),
      trace(std::make_shared<transaction_trace>()),
      start(s),
      action_digests(store_which),
      deadline_timer(std::move(timer)),
      trx_type(type),
      billing_start(s) {
   initialize();
}

transaction_context::~transaction_context() {
   if (auto* dm = get_deep_mind_logger())
      dm->on_end_transaction();
}

void transaction_context::initialize() {
   if (!control.skip_db_sessions() && !is_read_only()) {
      exec_session.reset();
      if (undo_session)
         undo_session->undo();
      undo_session.reset();
      undo_session.emplace(control.mutable_db().start_undo_session(true));
   }
   trace->id = id;
   trace->block_num = control.head_block_num() + 1;
   trace->block_time = slot_of(control.pending_block_time());
   trace->producer_block_id = control.pending_producer_block_id();
   trace->net_usage = initial_net_usage;
   if (auto* dm = get_deep_mind_logger())
      dm->on_start_transaction();
}

void transaction_context::exec() {
   if (!initialized)
      JX_THROW_EXCEPTION(transaction_exception, "must first initialize", );

   for (int attempt = 1;; ++attempt) {
      // The execution runs in a session of its own inside the transaction's, so that a retry
      // takes back the first attempt only and keeps what the initialisation wrote.
      if (undo_session)
         exec_session.emplace(control.mutable_db().start_undo_session(true));
      try {
         exec_body();
      } catch (const jx::exception& e) {
         // Only the first attempt is repeated. The same interrupt in the second one goes to the
         // caller, so the loop runs at most twice.
         if (attempt == 1 && e.code() == interrupt_oc_exception::code_value) {
            reset();
            continue;
         }
         // Even after a failure the inner changes are merged into the transaction's session, not
         // dropped. Taking them back is left to an `undo` of the whole transaction.
         close_exec_session();
         throw;
      } catch (...) {
         close_exec_session();
         throw;
      }
      close_exec_session();
      return;
   }
}

void transaction_context::close_exec_session() {
   // Its changes join the transaction's session, which `squash` or `undo` then settles.
   if (exec_session) {
      exec_session->squash();
      exec_session.reset();
   }
}

// Schedules everything before running anything, so the transaction's own actions get the lowest
// ordinals: two context-free and three ordinary ones take 1 to 5, and whatever is scheduled during
// the run starts at 6.
void transaction_context::exec_body() {
   const transaction& trx = packed_trx.get_transaction();
   if (apply_context_free) {
      for (const auto& a : trx.context_free_actions)
         schedule_action(a, a.account, true, 0, 0);
   }
   // With a delay only the context-free actions run now; the ordinary ones wait in the row that
   // `schedule_transaction` stores at the end.
   if (delay == jx::microseconds()) {
      for (const auto& a : trx.actions)
         schedule_action(a, a.account, false, 0, 0);
   }
   // Fixed before the loop, because a running action may append further traces, and this loop must
   // start only the transaction's own.
   const auto n = static_cast<uint32_t>(trace->action_traces.size());
   for (uint32_t i = 1; i <= n; ++i)
      execute_action(i, 0);
   if (delay != jx::microseconds())
      schedule_transaction();
}

void transaction_context::reset() {
   if (exec_session) {
      exec_session->undo();
      exec_session.reset();
   }
   deadline_timer.stop();
   *trace = transaction_trace();
   // The trace object was refilled in place, so holders of the shared pointer see the retry. The
   // NET charged by `init` has to be put back, since `init` does not run again.
   trace->id = id;
   trace->block_num = control.head_block_num() + 1;
   trace->block_time = slot_of(control.pending_block_time());
   trace->producer_block_id = control.pending_producer_block_id();
   trace->net_usage = initial_net_usage;
   if (auto* dm = get_deep_mind_logger())
      dm->on_start_transaction();
   deadline_timer.stop();

   // The second attempt gets the first one's time budget; the first is not billed.
   if (start != jx::time_point())
      paused_at = start;
   const auto now = clock();
   billing_start = now - billed_at_pause;
   // The deadline moves by the time that has passed. Started at 0 with a deadline of 30000 us and
   // reset at 8000, the retry may run until 38000. The block deadline does not move, and if it
   // comes first the exception code changes with it.
   deadline = deadline + (now - paused_at);
   if (deadline > block_deadline) {
      deadline = block_deadline;
      deadline_exception_code = deadline_exception::code_value;
   }
   start_deadline_timer(deadline);

   // Left in place, the first attempt's digests would stand beside those of the retry, and
   // accounts that only the first attempt had charged with RAM would still be checked.
   action_digests.clear();
   ram_checked_accounts.clear();
}

void transaction_context::finalize() {
   if (!initialized)
      JX_THROW_EXCEPTION(transaction_exception, "must first initialize", );

   if (is_read_only()) {
      trace->net_usage = round_up_to_8(trace->net_usage);
      trace->elapsed = clock() - start;
      return;
   }

   if (is_input) {
      auto& am = control.get_mutable_authorization_manager();
      for (const auto& a : packed_trx.get_transaction().actions) {
         for (const auto& auth : a.authorization)
            am.update_permission_usage(am.get_permission(auth));
      }
   }

   auto& rl = control.get_mutable_resource_limits_manager();
   // RAM is verified here and not at each change, so an account may exceed its limit during the
   // transaction if it is back within it by now.
   for (const auto& account : ram_checked_accounts)
      rl.verify_account_ram_usage(account);

   // The limits are asked for again because the run may have changed them, and this time no leeway
   // is added to either.
   auto [account_net_limit, account_cpu_limit, greylisted_net, greylisted_cpu] =
       max_bandwidth_billed_accounts_can_pay(false);
   net_limit_due_to_greylist |= greylisted_net;
   cpu_limit_due_to_greylist |= greylisted_cpu;

   // Both limits are at least 0: negative answers (no limit) are skipped by the search.
   if (static_cast<uint64_t>(account_net_limit) <= net_limit) {
      net_limit = static_cast<uint64_t>(account_net_limit);
      net_limit_due_to_block = false;
   }
   if (account_cpu_limit <= objective_cpu_limit.count()) {
      objective_cpu_limit = jx::microseconds(account_cpu_limit);
      billing_timer_exception_code = tx_cpu_usage_exceeded::code_value;
      tx_cpu_usage_reason = tx_cpu_usage_exceeded_reason::account_cpu_limit;
   }

   trace->net_usage = round_up_to_8(trace->net_usage);
   checked_net_limit = net_limit;
   check_net_usage();

   const auto now = clock();
   trace->elapsed = now - start;
   if (!explicit_billing)
      update_billed_cpu_time(now);

   validate_cpu_usage_to_bill(billed_cpu_time_us, account_cpu_limit, true, subjective_cpu_us);

   rl.add_transaction_usage(billed_accounts, static_cast<uint64_t>(billed_cpu_time_us), trace->net_usage,
                            slot_of(control.pending_block_time()).slot, is_transient());
}

// Merges the database changes first and then hands over the block context with any proposals made
// during the transaction. `undo` leaves out that second step, so the proposals of a failed
// transaction do not reach the controller.
void transaction_context::squash() {
   close_exec_session();
   if (undo_session)
      undo_session->squash();
   control.apply_trx_block_context(block_context);
   deadline_timer.stop();
}

void transaction_context::undo() {
   close_exec_session();
   if (undo_session)
      undo_session->undo();
   deadline_timer.stop();
}

// The timer follows the process clock and could not tell when a deadline on another clock arrives.
// It then runs without an end, and `checktime` compares the times itself.
void transaction_context::start_deadline_timer(jx::time_point t) {
   deadline_timer.start(is_process_clock(clock) ? t : jx::time_point::maximum());
}

// A deep mind logger makes the answer false even where `initialize` has opened an undo session, so
// this does not simply tell whether a session exists.
bool transaction_context::has_undo() const {
   return !control.skip_db_sessions() && !is_read_only() && get_deep_mind_logger() == nullptr;
}

}  // namespace korvo::chain
