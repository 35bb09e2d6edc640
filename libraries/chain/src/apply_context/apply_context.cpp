// Running one action for its receivers: the receiver runs, the receipt with its digests and
// sequences, the trace, and the dispatch of queued inline actions one level deeper.

#include <korvo/chain/apply_context.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/wasm_exit.hpp>
#include <korvo/chain/wasm_interface.hpp>

#include "action_digest.hpp"

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>

namespace korvo::chain {

namespace {

// Runs one action for its receiver, then for each account notified during the runs, and afterwards
// hands the queued inline actions to the transaction context one level deeper. `exec` keeps that
// order; `exec_one` does a single receiver's run, from native handler and contract code through
// the RAM check to the receipt and its digests. Receiver, ordinal, console text, RAM deltas and
// return value are members shared between runs, so each must be set anew or emptied before the
// next receiver starts. Allocation failures apart, an exception from the guarded part is recorded
// in the trace and thrown on.
constexpr name system_account{string_to_uint64_t("korvo")};
constexpr name setcode_name{string_to_uint64_t("setcode")};

}  // namespace

// `first_receiver_action_ordinal` keeps the starting ordinal, while `action_ordinal` moves on with
// each notified receiver. `act` points into the trace entry, so it is valid just as long as that
// entry stays where it is.
apply_context::apply_context(execution_controller& con, transaction_context& trx_ctx, uint32_t ordinal,
                             uint32_t depth)
    : control(con),
      db(con.mutable_db()),
      trx_context(trx_ctx),
      recurse_depth(depth),
      first_receiver_action_ordinal(ordinal),
      action_ordinal(ordinal),
      idx64(*this),
      idx128(*this),
      idx256(*this),
      idx_double(*this),
      idx_long_double(*this) {
   const action_trace& trace = trx_context.get_action_trace(action_ordinal);
   act = &trace.act;
   receiver = trace.receiver;
   context_free = trace.context_free;
}

apply_context::~apply_context() = default;

// `act` stays the same for all receivers; what changes from run to run is `receiver` and
// `action_ordinal`. If A's run notifies B and B's run notifies C, the loop reaches C at i = 2.
// Inline actions wait until all of these runs are done.
void apply_context::exec() {
   notified.emplace_back(receiver, action_ordinal);
   exec_one();
   // Runs append to `notified`: its length is read again after every run.
   for (uint32_t i = 1; i < notified.size(); ++i) {
      // Both values are copied out before the run, because an append during it may move the
      // elements of `notified`.
      receiver = notified[i].first;
      action_ordinal = notified[i].second;
      exec_one();
   }

   if (cfa_inline_actions.empty() && inline_actions.empty())
      return;

   // Tested only when something is queued. With a limit of 4, an action at depth 3 may still
   // dispatch to depth 4, but one at depth 4 that queues an inline action fails, after its
   // receivers have run.
   if (recurse_depth >= control.get_global_properties().configuration.max_inline_action_depth)
      JX_THROW_EXCEPTION(transaction_exception, "max inline action depth per transaction reached", );

   // Context-free inline actions go before the ordinary ones, and each list keeps its own order.
   for (uint32_t ordinal : cfa_inline_actions)
      trx_context.execute_action(ordinal, recurse_depth + 1);
   for (uint32_t ordinal : inline_actions)
      trx_context.execute_action(ordinal, recurse_depth + 1);
}

void apply_context::exec_one() {
   const auto start = jx::time_point::now();
   // A receiver that sets no return value must not inherit one from an earlier run.
   action_return_value.clear();

   const account_metadata_object* receiver_account = nullptr;
   jx::sha256 act_digest;
   try {
      try {
         // Looked up inside the try, so that a failed lookup is recorded in the trace like a
         // failed run.
         receiver_account = &db.get<account_metadata_object, by_name>(receiver);
         // When this test fails neither handler nor contract runs, but the digest, sequences and
         // receipt below are still produced.
         if (!(context_free && control.skip_trx_checks())) {
            privileged = receiver_account->is_privileged();
            const bool enforce_lists = trx_context.enforce_access_lists && control.is_speculative_block();
            // A native handler does not replace the contract: if the receiver also has code, that
            // code runs afterwards.
            if (const auto* native = control.find_apply_handler(receiver, act->account, act->name)) {
               if (enforce_lists) {
                  control.check_contract_list(receiver);
                  control.check_action_list(act->account, act->name);
               }
               (*native)(*this);
            }

            // The handler may have set new code: the metadata is read again here.
            const bool setcode_before_forwarding =
                act->account == system_account && act->name == setcode_name && receiver == system_account &&
                !control.is_builtin_activated(builtin_protocol_feature_t::forward_setcode);
            // A default hash means there is no code to run. Until forward_setcode is activated,
            // the system account's own contract is not run for its setcode action; the native
            // handler alone deals with it.
            if (receiver_account->code_hash != jx::sha256() && !setcode_before_forwarding) {
               if (enforce_lists) {
                  control.check_contract_list(receiver);
                  control.check_action_list(act->account, act->name);
               }
               try {
                  // A wasm_exit thrown by the contract counts as a normal end: it is swallowed
                  // here, and the RAM check and receipt follow.
                  control.get_wasm_interface().apply(receiver_account->code_hash, receiver_account->vm_type,
                                                     receiver_account->vm_version, *this);
               } catch (const wasm_exit&) {
               }
            }

            // Looks at the deltas gathered during this run, so it has to come after the handler
            // and the contract and before `finalize_trace` empties the list.
            if (!privileged && control.is_builtin_activated(builtin_protocol_feature_t::ram_restrictions)) {
               const bool is_notify_context = act->account != receiver;
               size_t checked = 0;
               for (const auto& entry : account_ram_deltas) {
                  // The deadline is checked between groups of ten entries: with 25 deltas, before
                  // the 11th and the 21st.
                  if (checked == 10) {
                     trx_context.checktime();
                     checked = 0;
                  }
                  ++checked;
                  // Freed or unchanged RAM passes, and so does growth billed to the receiver
                  // itself.
                  if (entry.delta <= 0 || entry.account == receiver)
                     continue;
                  if (is_notify_context)
                     JX_THROW_EXCEPTION(unauthorized_ram_usage_increase,
                                        "unprivileged contract cannot increase RAM usage of another account within a "
                                        "notify context: ${account}",
                                        ("account", entry.account));
                  bool authorized = false;
                  for (const auto& auth : act->authorization) {
                     // The actor alone decides; which permission it signed with plays no part.
                     if (auth.actor == entry.account) {
                        authorized = true;
                        break;
                     }
                  }
                  if (!authorized)
                     JX_THROW_EXCEPTION(unauthorized_ram_usage_increase,
                                        "unprivileged contract cannot increase RAM usage of another account that has "
                                        "not authorized the action: ${account}",
                                        ("account", entry.account));
               }
            }
         }
      }
      JX_RETHROW_EXCEPTIONS(warn, "${receiver} <= ${account}::${action} pending console output: ${console}",
                            ("console", pending_console_output)("account", act->account)("action", act->name)(
                                "receiver", receiver))

      act_digest = detail::action_digest(
          *act, action_return_value, control.is_builtin_activated(builtin_protocol_feature_t::action_return_value));
   } catch (const std::bad_alloc&) {
      // The two allocation failures are caught first because both types derive from
      // std::exception; further down they would be written to the trace as ordinary errors.
      throw;
   } catch (const boost::interprocess::bad_alloc&) {
      throw;
   } catch (const jx::exception& e) {
      action_trace& trace = trx_context.get_action_trace(action_ordinal);
      trace.error_code = execution_controller::convert_exception_to_error_code(e);
      trace.except = e;
      // Moves the console text and RAM deltas gathered up to the failure into the trace before the
      // exception goes on.
      finalize_trace(trace, start);
      throw;
   } catch (const std::exception& e) {
      auto wrapper = jx::std_exception_wrapper::from_current_exception(e);
      action_trace& trace = trx_context.get_action_trace(action_ordinal);
      trace.error_code = execution_controller::convert_exception_to_error_code(wrapper);
      trace.except = wrapper;
      finalize_trace(trace, start);
      throw;
   }

   // Not guarded: a failure from here on is not recorded in the trace.
   action_trace& trace = trx_context.get_action_trace(action_ordinal);
   // Must follow the digest above, which reads the return value; after the move the member's
   // content is unspecified, hence the clear.
   trace.return_value = std::move(action_return_value);
   action_return_value.clear();
   // The receipt is created after the guarded part has succeeded, so a run that throws there gets
   // none from this code.
   trace.receipt.emplace();
   action_receipt& r = *trace.receipt;
   r.receiver = receiver;
   r.act_digest = act_digest;
   r.global_sequence = next_global_sequence();
   r.recv_sequence = next_recv_sequence(*receiver_account);

   // Code and ABI sequences come from the account the action is addressed to, not from a notified
   // receiver. They are read after the run, so a change the action made to them shows in its own
   // receipt.
   const account_metadata_object* first_receiver_account = receiver_account;
   if (act->account != receiver)
      first_receiver_account = &db.get<account_metadata_object, by_name>(act->account);
   r.code_sequence = static_cast<uint32_t>(first_receiver_account->code_sequence);
   r.abi_sequence = static_cast<uint32_t>(first_receiver_account->abi_sequence);

   // An actor listed twice advances twice and the map keeps the last number: starting from 7, it
   // goes to 8 and then 9, and 9 is stored.
   for (const auto& auth : act->authorization)
      r.auth_sequence[auth.actor] = next_auth_sequence(auth.actor);

   // Both digests hash the receipt, so every field above must be filled in by now. Each list is
   // optional and is fed independently of the other.
   auto& digests = trx_context.action_digests;
   if (digests.legacy_digests)
      digests.legacy_digests->push_back(detail::legacy_receipt_digest(r));
   if (digests.tolvane_digests)
      digests.tolvane_digests->push_back(detail::tolvane_receipt_digest(r, *act));

   // Has to precede the console print, since it moves the pending output into the trace that
   // `print_debug` receives.
   finalize_trace(trace, start);

   if (control.contracts_console())
      print_debug(receiver, trace);

   if (auto* dm = trx_context.get_deep_mind_logger())
      dm->on_end_action();
}

// Moves the gathered state into the trace and clears the members, as a moved-from container has no
// guaranteed content and the next receiver must start empty.
void apply_context::finalize_trace(action_trace& trace, const jx::time_point& start) {
   trace.account_ram_deltas = std::move(account_ram_deltas);
   account_ram_deltas.clear();
   trace.console = std::move(pending_console_output);
   pending_console_output.clear();
   trace.elapsed = jx::time_point::now() - start;
}

// `p` refers to the stored object, so the return sees the increment: from 41, both the stored and
// the returned value are 42.
uint64_t apply_context::next_global_sequence() {
   if (trx_context.is_read_only())
      return 0;
   const auto& p = control.get_dynamic_global_properties();
   db.modify(p, [](auto& dgp) { ++dgp.global_action_sequence; });
   return p.global_action_sequence;
}

uint64_t apply_context::next_recv_sequence(const account_metadata_object& receiver_account) {
   if (trx_context.is_read_only())
      return 0;
   db.modify(receiver_account, [](auto& ra) { ++ra.recv_sequence; });
   return receiver_account.recv_sequence;
}

// The account is looked up before the read-only test, so the lookup is made in read-only
// transactions too.
uint64_t apply_context::next_auth_sequence(account_name actor) {
   const auto& amo = db.get<account_metadata_object, by_name>(actor);
   // A read-only transaction writes nothing, this sequence included.
   if (trx_context.is_read_only())
      return 0;
   db.modify(amo, [](auto& am) { ++am.auth_sequence; });
   return amo.auth_sequence;
}

}  // namespace korvo::chain
