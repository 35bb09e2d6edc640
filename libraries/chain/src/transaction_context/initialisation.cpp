// The three initialisations of a transaction and their common part: what each kind forbids,
// the NET charged before execution, the NET and CPU limits with the accounts that pay them,
// the deadline and the exception its expiry raises; and the record of an input id.

#include <korvo/chain/transaction_context.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/transaction_cpu_estimate.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>

namespace korvo::chain {

// Does not return. The kind of block picks the exception: a subjective one while the block is
// speculative, otherwise one that blames the block.
void transaction_context::disallow_transaction_extensions(const char* error_msg) const {
   if (control.is_speculative_block())
      throw subjective_block_production_exception(JX_LOG_MESSAGE(error, error_msg, ));
   throw disallowed_transaction_extensions_bad_block_exception(JX_LOG_MESSAGE(error, error_msg, ));
}

// The checks of the transaction come before `init`, which charges NET and starts the timer. The id
// is recorded last, inside the session opened by `initialize` if there is one, so `undo` takes it
// back with the rest.
void transaction_context::init_for_input_trx(uint64_t packed_trx_unprunable_size, uint64_t packed_trx_prunable_size) {
   const transaction& trx = packed_trx.get_transaction();
   if ((control.is_builtin_activated(builtin_protocol_feature_t::disable_deferred_trxs_stage_1) || is_transient()) &&
       trx.delay_sec.value != 0)
      JX_THROW_EXCEPTION(transaction_exception, "transaction cannot be delayed", );
   if (!trx.transaction_extensions.empty())
      disallow_transaction_extensions("no transaction extensions supported yet for input transactions");

   const auto& cfg = control.get_global_properties().configuration;
   uint64_t discounted_size_for_pruned_data = packed_trx_prunable_size;
   // The discount needs a non-zero denominator and a fraction below one; otherwise the prunable
   // part is charged in full. The division rounds up: 1001 bytes at 20/100 give 20020, with 99
   // added 20119, and are charged as 201.
   if (cfg.context_free_discount_net_usage_den > 0 &&
       cfg.context_free_discount_net_usage_num < cfg.context_free_discount_net_usage_den) {
      discounted_size_for_pruned_data *= cfg.context_free_discount_net_usage_num;
      discounted_size_for_pruned_data = (discounted_size_for_pruned_data + cfg.context_free_discount_net_usage_den - 1) /
                                        cfg.context_free_discount_net_usage_den;
   }

   uint64_t initial = static_cast<uint64_t>(cfg.base_per_transaction_net_usage) + packed_trx_unprunable_size +
                      discounted_size_for_pruned_data;
   // `schedule_transaction` leaves this same charge out for a transaction with a delay of its own,
   // so it is paid once in either case.
   if (trx.delay_sec.value != 0)
      initial += static_cast<uint64_t>(cfg.base_per_transaction_net_usage) + 32;

   published = control.pending_block_time();
   is_input = true;
   if (!control.skip_trx_checks()) {
      // A read-only transaction skips both checks and also leaves no id record below, which would
      // turn a second run into a duplicate.
      if (!is_read_only()) {
         control.validate_expiration(trx);
         control.validate_tapos(trx);
      }
      validate_referenced_accounts(trx, enforce_access_lists && control.is_speculative_block());
   }
   init(initial);
   if (!is_read_only())
      record_transaction(id, trx.expiration);
}

void transaction_context::init_for_implicit_trx() {
   if (!packed_trx.get_transaction().transaction_extensions.empty())
      disallow_transaction_extensions("no transaction extensions supported yet for implicit transactions");
   published = control.pending_block_time();
   init(0);
}

void transaction_context::init_for_deferred_trx(jx::time_point p) {
   const transaction& trx = packed_trx.get_transaction();
   if (trx.expiration != jx::time_point_sec() && !trx.transaction_extensions.empty())
      disallow_transaction_extensions("no transaction extensions supported yet for deferred transactions");
   published = p;
   trace->scheduled = true;
   apply_context_free = false;
   init(0);
}

// Narrows the limits step by step: block, chain configuration, transaction header, billed
// accounts, node. The order matters, because a step compares with what the earlier ones left and,
// when it wins, usually also sets the exception code or flag that later names the cause. Where the
// comparison is `<=`, a tie goes to the later limit.
void transaction_context::init(uint64_t initial_net_usage_bytes) {
   if (initialized)
      JX_THROW_EXCEPTION(transaction_exception, "cannot initialize twice", );

   initial_net_usage = initial_net_usage_bytes;
   // An unlimited block deadline is replaced by a distant finite one, so that adding pauses to a
   // deadline does not overflow. Further down, `horizon` also serves to recognise that no real
   // deadline applies.
   const jx::time_point horizon = start + jx::microseconds(deadline_horizon_us);
   if (block_deadline == jx::time_point::maximum())
      block_deadline = horizon;

   const auto& cfg = control.get_global_properties().configuration;
   auto& rl = control.get_mutable_resource_limits_manager();
   const transaction& trx = packed_trx.get_transaction();
   const bool may_bill = !is_read_only();

   net_limit = rl.get_block_net_limit();
   if (is_read_only() && !control.is_write_window())
      objective_cpu_limit = block_deadline - start;
   else
      objective_cpu_limit = jx::microseconds(static_cast<int64_t>(rl.get_block_cpu_limit()));
   deadline = start + objective_cpu_limit;

   if (may_bill) {
      const uint64_t mtnu = cfg.max_transaction_net_usage;
      if (mtnu <= net_limit) {
         net_limit = mtnu;
         net_limit_due_to_block = false;
      }
      const int64_t mtcu = cfg.max_transaction_cpu_usage;
      if (mtcu <= objective_cpu_limit.count()) {
         objective_cpu_limit = jx::microseconds(mtcu);
         deadline = start + objective_cpu_limit;
         billing_timer_exception_code = tx_cpu_usage_exceeded::code_value;
         tx_cpu_usage_reason = tx_cpu_usage_exceeded_reason::on_chain_max_transaction_cpu_usage;
      }
   }

   // The header counts words of 8 bytes, so 100 words allow 800 bytes. Zero means that the header
   // sets no limit, as it does for the CPU limit in milliseconds.
   const uint64_t trx_specified_net_usage_limit = static_cast<uint64_t>(trx.max_net_usage_words.value) * 8;
   if (trx_specified_net_usage_limit > 0 && trx_specified_net_usage_limit <= net_limit) {
      net_limit = trx_specified_net_usage_limit;
      net_limit_due_to_block = false;
   }
   const int64_t trx_specified_cpu_usage_limit = int64_t(trx.max_cpu_usage_ms) * 1000;
   if (trx_specified_cpu_usage_limit > 0 && trx_specified_cpu_usage_limit <= objective_cpu_limit.count()) {
      objective_cpu_limit = jx::microseconds(trx_specified_cpu_usage_limit);
      deadline = start + objective_cpu_limit;
      billing_timer_exception_code = tx_cpu_usage_exceeded::code_value;
      tx_cpu_usage_reason = tx_cpu_usage_exceeded_reason::trx_max_cpu_usage_ms;
   }

   initial_objective_cpu_limit = objective_cpu_limit;

   int64_t account_cpu_limit = no_account_limit;
   if (!may_bill) {
      checked_net_limit = net_limit;
   } else {
      if (explicit_billing)
         validate_cpu_usage_to_bill(billed_cpu_time_us, std::numeric_limits<int64_t>::max(), false,
                                    subjective_cpu_us);

      // With the feature active one account pays: the first actor of the first action that has an
      // authorization, even if that is the second action. Without it, every authorizing actor of
      // the ordinary actions is billed.
      if (control.is_builtin_activated(builtin_protocol_feature_t::only_bill_first_authorizer)) {
         name first;
         for (const auto& a : trx.actions) {
            if (!a.authorization.empty()) {
               first = a.authorization.front().actor;
               break;
            }
         }
         billed_accounts.insert(first);
      } else {
         for (const auto& a : trx.actions) {
            for (const auto& auth : a.authorization)
               billed_accounts.insert(auth.actor);
         }
      }
      ram_checked_accounts.reserve(billed_accounts.size());

      // The usage has to be brought up to the current slot before the limits are read, or the
      // accounts would be measured by outdated usage.
      rl.update_account_usage(billed_accounts, block_timestamp_type(control.pending_block_time()).slot);

      auto [account_net_limit, cpu_limit, greylisted_net, greylisted_cpu] =
          max_bandwidth_billed_accounts_can_pay(false);
      account_cpu_limit = cpu_limit;
      net_limit_due_to_greylist |= greylisted_net;
      cpu_limit_due_to_greylist |= greylisted_cpu;

      checked_net_limit = net_limit;
      // The leeway lets execution go on past what the accounts can pay. With 1000 bytes payable
      // and a leeway of 500 the run may reach 1500, but `finalize` checks again without the
      // leeway.
      const uint64_t accounts_net_with_leeway =
          static_cast<uint64_t>(account_net_limit) + static_cast<uint64_t>(cfg.net_usage_leeway);
      if (checked_net_limit > accounts_net_with_leeway) {
         checked_net_limit = accounts_net_with_leeway;
         net_limit_due_to_block = false;
      }

      if (account_cpu_limit + leeway.count() <= (deadline - start).count()) {
         deadline = start + jx::microseconds(account_cpu_limit) + leeway;
         billing_timer_exception_code = leeway_deadline_exception::code_value;
      }
   }

   if (subjective_max_time != jx::microseconds::maximum() && start + subjective_max_time <= deadline) {
      deadline = start + subjective_max_time;
      billing_timer_exception_code = tx_cpu_usage_exceeded::code_value;
      tx_cpu_usage_reason = billed_cpu_time_us > 0 ? tx_cpu_usage_exceeded_reason::speculative_adjusted_max_time
                                                   : tx_cpu_usage_exceeded_reason::node_max_transaction_time;
   }

   if (block_deadline < deadline) {
      deadline = block_deadline;
      billing_timer_exception_code = deadline_exception::code_value;
   }

   if (may_bill && !explicit_billing) {
      // Subjective CPU time reduces what is left. With 10000 us payable, 5000 us of leeway and
      // 3000 us subjective, the limit is 12000 and the estimate 10800. A billed time already known
      // as 10800 is then refused and 10799 passes, provided the objective limit is not lower.
      const int64_t limit = account_cpu_limit + leeway.count() - subjective_cpu_us;
      if (subjective_cpu_us > 0 && start + jx::microseconds(limit) < deadline) {
         deadline = start + jx::microseconds(limit);
         billing_timer_exception_code = tx_cpu_usage_exceeded::code_value;
         tx_cpu_usage_reason = tx_cpu_usage_exceeded_reason::account_cpu_limit;
      }
      validate_account_cpu_usage_estimate(billed_cpu_time_us, cpu_estimate_ninety_percent(limit), subjective_cpu_us);
   }

   // An explicit bill is judged by `validate_cpu_usage_to_bill`, not by the time measured here, so
   // just the block deadline can stop the execution.
   if (explicit_billing) {
      deadline = block_deadline;
      deadline_exception_code = deadline_exception::code_value;
   } else {
      deadline_exception_code = billing_timer_exception_code;
   }

   // A limit of 1003 bytes becomes 1000. This refuses nothing that could have passed, since
   // `finalize` rounds the usage up: 1001 bytes would count as 1008, above 1003 anyway.
   checked_net_limit = checked_net_limit / 8 * 8;

   if (initial_net_usage > 0) {
      trace->net_usage += initial_net_usage;
      check_net_usage();
   }

   if (control.skip_trx_checks())
      deadline = block_deadline;

   if (deadline >= horizon)
      deadline_timer.start(jx::time_point::maximum());
   else
      start_deadline_timer(deadline);

   // Throws at once if the time ran out during the initialisation. `initialized` is set only
   // afterwards, so `exec` and `finalize` refuse a context whose `init` failed.
   checktime();
   initialized = true;
}

// The stored row is what makes a second transaction with the same id fail. Running out of database
// memory is passed on unchanged, so that it is not reported as a duplicate; any other failure of
// the creation is.
void transaction_context::record_transaction(const transaction_id_type& trx_id, jx::time_point_sec expire) {
   try {
      control.mutable_db().create<transaction_object>([&](transaction_object& t) {
         t.trx_id = trx_id;
         t.expiration = expire;
      });
   } catch (const boost::interprocess::bad_alloc&) {
      throw;
   } catch (...) {
      JX_THROW_EXCEPTION(tx_duplicate, "duplicate transaction ${id}", ("id", trx_id));
   }
}

}  // namespace korvo::chain
