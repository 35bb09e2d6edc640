// The resource side of a transaction: the deadline check, NET and CPU limit checks, what the
// billed accounts can pay, the billing pause and the billed CPU time, and RAM accounting.

#include <korvo/chain/transaction_context.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/transaction_cpu_estimate.hpp>

#include <jx/variant_object.hpp>

#include <algorithm>
#include <string>

namespace korvo::chain {

// Zero or less gives 0. A limit of 95 gives 95 - 9 = 86, and the strict test in
// `validate_account_cpu_usage_estimate` then lets 85 pass and refuses 86.
int64_t cpu_estimate_ninety_percent(int64_t limit) {
   // 90 % of the limit with the subtracted tenth rounded down, as L − L × 1000 / 10000 would
   // give, without the multiplication that overflows for the "no limit" value 2^62 − 1.
   const int64_t estimate = limit > 0 ? limit - limit / 10 : limit;
   return estimate < 0 ? 0 : estimate;
}

// Returns while time is left and otherwise throws the exception that `deadline_exception_code`
// selects. Any timer state other than running ends in a throw, so the timer has to be started
// first, as `init` does before its own call.
void transaction_context::checktime() const {
   const auto state = deadline_timer.timer.timer_state();
   // The timer counts real time; on another clock it runs without an end, and the deadline is
   // that clock's.
   if (state == platform_timer::state_t::running && (is_process_clock(clock) || clock() < deadline))
      return;

   const jx::time_point now = clock();
   const jx::microseconds billing_timer = now - billing_start;

   if (state == platform_timer::state_t::interrupted)
      JX_THROW_EXCEPTION(interrupt_exception, "interrupt signaled, ran ${bt}us, start ${s}",
                         ("bt", billing_timer)("s", start));

   // With an explicit bill an overrun is a plain missed deadline, whatever the code says.
   // Otherwise the code tells which limit set the deadline, in `init` or when a resumed timer ran
   // into the block deadline.
   if (explicit_billing || deadline_exception_code == deadline_exception::code_value) {
      JX_THROW_EXCEPTION(deadline_exception, "deadline exceeded ${billing_timer}us",
                         ("billing_timer", billing_timer)("now", now)("deadline", deadline)("start", start));
   } else if (deadline_exception_code == block_cpu_usage_exceeded::code_value) {
      JX_THROW_EXCEPTION(block_cpu_usage_exceeded,
                         "not enough time left in block to complete executing transaction ${billing_timer}us",
                         ("now", now)("deadline", deadline)("start", start)("billing_timer", billing_timer));
   } else if (deadline_exception_code == tx_cpu_usage_exceeded::code_value) {
      std::string msg;
      msg.reserve(1024);
      if (cpu_limit_due_to_greylist)
         msg += "greylisted ";
      msg += "transaction ${id} was executing for too long ${billing_timer}us";
      if (subjective_cpu_us > 0)
         msg += " with a subjective cpu of (${subjective} us)";
      // Filled in by the call on the next line, which therefore has to come before the message is
      // built with `limit`.
      jx::microseconds limit(0);
      msg += get_tx_cpu_usage_exceeded_reason_msg(limit);
      auto message = JX_LOG_MESSAGE(error, std::move(msg),
                                    ("id", packed_trx.id())("billing_timer", billing_timer)(
                                        "subjective", subjective_cpu_us)("limit", limit));
      if (cpu_limit_due_to_greylist)
         throw greylist_cpu_usage_exceeded(std::move(message));
      throw tx_cpu_usage_exceeded(std::move(message));
   } else if (deadline_exception_code == leeway_deadline_exception::code_value) {
      JX_THROW_EXCEPTION(leeway_deadline_exception,
                         "the transaction was unable to complete by deadline, but it is possible it could have "
                         "succeeded if it were allowed to run to completion ${billing_timer}",
                         ("now", now)("deadline", deadline)("start", start)("billing_timer", billing_timer));
   }
   // Catches a code that none of the branches knows, because the method must not return normally
   // once the time is up.
   JX_THROW_EXCEPTION(transaction_exception, "unexpected deadline exception code ${code}",
                      ("code", deadline_exception_code));
}

// Compares the total so far with `checked_net_limit`, which may include the leeway during
// execution and is the bare limit in `finalize`. Usage equal to the limit passes. The flags choose
// the exception and are tested in order, so the block is named before the greylist.
void transaction_context::check_net_usage() const {
   if (control.skip_trx_checks() || trace->net_usage <= checked_net_limit)
      return;
   if (net_limit_due_to_block)
      JX_THROW_EXCEPTION(block_net_usage_exceeded, "not enough space left in block: ${net_usage} > ${net_limit}",
                         ("net_usage", trace->net_usage)("net_limit", checked_net_limit));
   if (net_limit_due_to_greylist)
      JX_THROW_EXCEPTION(greylist_net_usage_exceeded,
                         "greylisted transaction net usage is too high: ${net_usage} > ${net_limit}",
                         ("net_usage", trace->net_usage)("net_limit", checked_net_limit));
   JX_THROW_EXCEPTION(tx_net_usage_exceeded, "transaction net usage is too high: ${net_usage} > ${net_limit}",
                      ("net_usage", trace->net_usage)("net_limit", checked_net_limit));
}

// The tightest account decides: with 5000 us and 3000 us left, the transaction can have 3000. NET
// and CPU are separate minima and may come from different accounts. If no account is billed, or
// none has a limit, the result is `no_account_limit`.
std::tuple<int64_t, int64_t, bool, bool>
transaction_context::max_bandwidth_billed_accounts_can_pay(bool full_elastic_multiplier) const {
   const auto& rl = control.get_resource_limits_manager();
   const uint32_t greylist_limit = control.get_greylist_limit();
   const bool speculative = control.is_speculative_block();

   int64_t account_net_limit = no_account_limit;
   int64_t account_cpu_limit = no_account_limit;
   bool greylisted_net = false;
   bool greylisted_cpu = false;
   for (const auto& a : billed_accounts) {
      uint32_t multiplier = resource_limits::maximum_greylist_limit;
      // The node's greylist counts only in a speculative block and only if the caller did not ask
      // for the full multiplier. A greylisted account then gets 1, the others the node's general
      // greylist limit.
      if (!full_elastic_multiplier && speculative)
         multiplier = control.is_resource_greylisted(a) ? 1 : greylist_limit;

      const auto [net_limit, net_was_greylisted] = rl.get_account_net_limit(a, multiplier);
      // A negative answer means no limit and would win the minimum if it were let through. Its
      // greylist flag is ignored along with it.
      if (net_limit >= 0) {
         account_net_limit = std::min(account_net_limit, net_limit);
         greylisted_net |= net_was_greylisted;
      }
      const auto [cpu_limit, cpu_was_greylisted] = rl.get_account_cpu_limit(a, multiplier);
      if (cpu_limit >= 0) {
         account_cpu_limit = std::min(account_cpu_limit, cpu_limit);
         greylisted_cpu |= cpu_was_greylisted;
      }
   }
   if (!full_elastic_multiplier && speculative)
      return {account_net_limit, account_cpu_limit, greylisted_net, greylisted_cpu};
   if (greylisted_net || greylisted_cpu)
      JX_THROW_EXCEPTION(transaction_exception, "greylisted when not producing block", );
   return {account_net_limit, account_cpu_limit, greylisted_net, greylisted_cpu};
}

// Returns the text and sets `limit` for the placeholder in it, so the two belong in the same
// message. The last two reasons are set by the node and report `subjective_max_time`, the others
// the objective limit. An unknown reason leaves `limit` as the caller passed it.
std::string transaction_context::get_tx_cpu_usage_exceeded_reason_msg(jx::microseconds& limit) const {
   switch (tx_cpu_usage_reason) {
      case tx_cpu_usage_exceeded_reason::account_cpu_limit:
         limit = objective_cpu_limit;
         return " reached account cpu limit ${limit}us";
      case tx_cpu_usage_exceeded_reason::on_chain_max_transaction_cpu_usage:
         limit = objective_cpu_limit;
         return " reached on chain max_transaction_cpu_usage ${limit}us";
      case tx_cpu_usage_exceeded_reason::trx_max_cpu_usage_ms:
         limit = objective_cpu_limit;
         return " reached trx specified max_cpu_usage_ms ${limit}us";
      case tx_cpu_usage_exceeded_reason::node_max_transaction_time:
         limit = subjective_max_time;
         return " reached node configured max-transaction-time ${limit}us";
      case tx_cpu_usage_exceeded_reason::speculative_adjusted_max_time:
         limit = subjective_max_time;
         return " reached speculative executed adjusted trx max time ${limit}us";
   }
   return "unknown tx_cpu_usage_exceeded";
}

namespace {

/// The shared steps of the actual and the estimated CPU validation.
struct cpu_check {
   bool estimate;  ///< strict: the billed time must stay below the limit
   // A time of 5000 us against a limit of 5000 us passes as an actual bill and fails as an
   // estimate.
   bool passes(int64_t billed, int64_t limit) const { return estimate ? billed < limit : billed <= limit; }
};

}  // namespace

// Holds an actual bill against the lower of the account limit and the objective limit; if they are
// equal, the account limit counts as the one reached. A bill of zero or less passes without a look
// at either.
void transaction_context::validate_account_cpu_usage(int64_t billed_us, int64_t account_cpu_limit,
                                                     int64_t subjective_billed_us) const {
   if (billed_us <= 0 || control.skip_trx_checks())
      return;
   const cpu_check check{false};
   const int64_t objective = objective_cpu_limit.count();
   int64_t limit;
   bool greylisted;
   if (account_cpu_limit > objective) {
      // The block is named only while this code is still set, that is, when no later limit has put
      // its own code in place.
      if (billing_timer_exception_code == block_cpu_usage_exceeded::code_value) {
         if (check.passes(billed_us, objective))
            return;
         JX_THROW_EXCEPTION(block_cpu_usage_exceeded,
                            "billed CPU time (${billed} us) is greater than the billable CPU time left in the block "
                            "(${billable} us)",
                            ("billed", billed_us)("billable", objective));
      }
      limit = objective;
      greylisted = false;
   } else {
      // Greylisting is mentioned only when the account limit decides, because it has no part in an
      // objective limit that is lower.
      limit = account_cpu_limit;
      greylisted = cpu_limit_due_to_greylist;
   }
   if (check.passes(billed_us, limit))
      return;

   std::string msg;
   msg.reserve(1024);
   msg += "billed CPU time (${billed} us) is greater than the maximum";
   if (greylisted)
      msg += " greylisted";
   msg += " billable CPU time for the transaction (${billable} us)";
   if (subjective_billed_us > 0)
      msg += " with a subjective cpu of (${subjective} us)";
   jx::microseconds reason_limit(0);
   msg += get_tx_cpu_usage_exceeded_reason_msg(reason_limit);
   auto message = JX_LOG_MESSAGE(error, std::move(msg),
                                 ("billed", billed_us)("billable", limit)("subjective", subjective_billed_us)(
                                     "limit", reason_limit));
   if (greylisted)
      throw greylist_cpu_usage_exceeded(std::move(message));
   throw tx_cpu_usage_exceeded(std::move(message));
}

// Picks the limit as `validate_account_cpu_usage` does, but for a time known before the run. Here
// zero is not exempt: with an account limit of 0 the test 0 < 0 fails, so a transaction whose
// accounts have nothing left is refused before it executes.
void transaction_context::validate_account_cpu_usage_estimate(int64_t billed_us, int64_t account_cpu_limit,
                                                              int64_t subjective_billed_us) const {
   if (billed_us < 0 || control.skip_trx_checks())
      return;
   const cpu_check check{true};
   const int64_t objective = objective_cpu_limit.count();
   int64_t limit;
   bool greylisted;
   if (account_cpu_limit > objective) {
      if (billing_timer_exception_code == block_cpu_usage_exceeded::code_value) {
         if (check.passes(billed_us, objective))
            return;
         JX_THROW_EXCEPTION(block_cpu_usage_exceeded,
                            "estimated CPU time (${billed} us) is not less than the billable CPU time left in the "
                            "block (${billable} us)",
                            ("billed", billed_us)("billable", objective));
      }
      limit = objective;
      greylisted = false;
   } else {
      limit = account_cpu_limit;
      greylisted = cpu_limit_due_to_greylist;
   }
   if (check.passes(billed_us, limit))
      return;

   std::string msg;
   msg.reserve(1024);
   msg += "estimated CPU time (${billed} us) is not less than the maximum";
   if (greylisted)
      msg += " greylisted";
   msg += " billable CPU time for the transaction (${billable} us)";
   if (subjective_billed_us > 0)
      msg += " with a subjective cpu of (${subjective} us)";
   msg += " reached account cpu limit ${limit}us";
   auto message = JX_LOG_MESSAGE(error, std::move(msg),
                                 ("billed", billed_us)("billable", limit)("subjective", subjective_billed_us)(
                                     "limit", limit));
   if (greylisted)
      throw greylist_cpu_usage_exceeded(std::move(message));
   throw tx_cpu_usage_exceeded(std::move(message));
}

// `init` passes no account limit and no minimum, to hold an explicit bill against the objective
// limit early. `finalize` passes the real account limit and asks for the minimum; a bill below it
// throws and is not raised to it.
void transaction_context::validate_cpu_usage_to_bill(int64_t billed_us, int64_t account_cpu_limit, bool check_minimum,
                                                     int64_t subjective_billed_us) const {
   if (control.skip_trx_checks())
      return;
   if (check_minimum) {
      const uint32_t min_billable = control.get_global_properties().configuration.min_transaction_cpu_usage;
      if (billed_us < int64_t(min_billable))
         JX_THROW_EXCEPTION(transaction_exception, "cannot bill CPU time less than the minimum of ${min_billable} us",
                            ("min_billable", min_billable)("billed_cpu_time_us", billed_us));
   }
   validate_account_cpu_usage(billed_us, account_cpu_limit, subjective_billed_us);
}

// Saves the time billed so far and stops the timer. With billing started at 1000 and paused at
// 1300, `billed_at_pause` is 300. Resuming at 2000 puts `billing_start` at 1700, so billing goes
// on from 300 and the 700 in between are free.
void transaction_context::pause_billing_timer() {
   const jx::time_point now = clock();
   paused_at = now;
   billed_at_pause = now - billing_start;
   billing_start = jx::time_point();
   deadline_timer.stop();
}

// A non-zero `resume_from` replaces the start of the pause saved by `pause_billing_timer`. The
// deadline is then moved by the time from that point until now, while the billed time still goes
// on from `billed_at_pause`.
void transaction_context::resume_billing_timer(jx::time_point resume_from) {
   if (resume_from != jx::time_point())
      paused_at = resume_from;
   const jx::time_point now = clock();
   billing_start = now - billed_at_pause;
   // A deadline that never comes stays so: shifting it would wrap around into the past.
   const jx::microseconds paused_for = now - paused_at;
   constexpr int64_t never = jx::time_point::maximum().time_since_epoch().count();
   if (paused_for.count() > 0 && deadline.time_since_epoch().count() > never - paused_for.count())
      deadline = jx::time_point::maximum();
   else
      deadline = deadline + paused_for;
   // The block deadline does not move with a pause. Once it becomes the nearer one, the code has
   // to change as well, or `checktime` would blame a limit of the transaction or its accounts.
   if (deadline > block_deadline) {
      deadline = block_deadline;
      deadline_exception_code = deadline_exception::code_value;
   }
   start_deadline_timer(deadline);
}

// An explicit bill is returned as given. Otherwise the time since `billing_start` is raised to the
// configured minimum, so 40 us with a minimum of 100 are billed as 100. The timer must not be
// paused here: `billing_start` would be zero and the difference would count from the epoch.
uint32_t transaction_context::update_billed_cpu_time(jx::time_point now) {
   if (explicit_billing)
      return uint32_t(billed_cpu_time_us);
   const int64_t min_billable = control.get_global_properties().configuration.min_transaction_cpu_usage;
   billed_cpu_time_us = std::max((now - billing_start).count(), min_billable);
   return uint32_t(billed_cpu_time_us);
}

// Only growth marks the account for the check in `finalize`, since freeing RAM cannot push it over
// its limit. An account that grows once and frees later stays marked.
void transaction_context::add_ram_usage(account_name account, int64_t ram_delta) {
   control.get_mutable_resource_limits_manager().add_pending_ram_usage(account, ram_delta, is_transient());
   if (ram_delta > 0)
      ram_checked_accounts.insert(account);
}

}  // namespace korvo::chain
