// The transaction's action traces: scheduling, lookup by ordinal and execution through an
// action context; the check of the accounts a transaction names; and the producer schedule
// and finalizer policy it proposes.

#include <korvo/chain/transaction_context.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <bit>

namespace korvo::chain {

// Takes the action over and appends its trace without running it; `execute_action` does that
// later, by the ordinal returned. Ordinals start at 1 and follow the position in `action_traces`:
// with three traces present the new one gets 4 and sits at index 3. Appending may move the traces,
// so a reference from `get_action_trace` must not be kept across a call of a `schedule_action`
// overload.
uint32_t transaction_context::schedule_action(action&& act, account_name receiver, bool context_free,
                                              uint32_t creator_action_ordinal,
                                              uint32_t closest_unnotified_ancestor_action_ordinal) {
   const auto new_ordinal = static_cast<uint32_t>(trace->action_traces.size() + 1);
   trace->action_traces.emplace_back(*trace, std::move(act), receiver, context_free, new_ordinal,
                                     creator_action_ordinal, closest_unnotified_ancestor_action_ordinal);
   return new_ordinal;
}

// Copies the action instead of taking it over, because `exec_body` passes actions that still
// belong to the packed transaction.
uint32_t transaction_context::schedule_action(const action& act, account_name receiver, bool context_free,
                                              uint32_t creator_action_ordinal,
                                              uint32_t closest_unnotified_ancestor_action_ordinal) {
   const auto new_ordinal = static_cast<uint32_t>(trace->action_traces.size() + 1);
   trace->action_traces.emplace_back(*trace, act, receiver, context_free, new_ordinal, creator_action_ordinal,
                                     closest_unnotified_ancestor_action_ordinal);
   return new_ordinal;
}

// Schedules an action that already has a trace for a further receiver. An ordinal outside the
// range throws before a trace is appended.
uint32_t transaction_context::schedule_action(uint32_t action_ordinal, account_name receiver, bool context_free,
                                              uint32_t creator_action_ordinal,
                                              uint32_t closest_unnotified_ancestor_action_ordinal) {
   auto& traces = trace->action_traces;
   const auto new_ordinal = static_cast<uint32_t>(traces.size() + 1);
   // Room first, so that appending cannot move the source while it is copied.
   const std::size_t wanted = std::bit_ceil(std::size_t(new_ordinal));
   // Growing to a power of two keeps the moves rare. With 4 traces and room for 4, ordinal 5 asks
   // for 8, and ordinals 6 to 8 then find room; reserving the exact size could move the traces on
   // every call.
   if (traces.capacity() < wanted)
      traces.reserve(wanted);
   const action_trace& source = get_action_trace(action_ordinal);
   traces.emplace_back(*trace, source.act, receiver, context_free, new_ordinal, creator_action_ordinal,
                       closest_unnotified_ancestor_action_ordinal);
   return new_ordinal;
}

// Ordinal 0 is what `exec_body` passes as the creator of the transaction's own actions, so it
// names no trace and throws here, as does an ordinal above the number of traces.
action_trace& transaction_context::get_action_trace(uint32_t action_ordinal) {
   auto& traces = trace->action_traces;
   if (action_ordinal == 0 || action_ordinal > traces.size())
      JX_THROW_EXCEPTION(transaction_exception, "action_ordinal ${ordinal} is outside allowed range [1,${max}]",
                         ("ordinal", action_ordinal)("max", traces.size()));
   return traces[action_ordinal - 1];
}

const action_trace& transaction_context::get_action_trace(uint32_t action_ordinal) const {
   const auto& traces = trace->action_traces;
   // Same bounds as in the non-const overload. Without the test for 0 the unsigned subtraction
   // below would wrap around to a huge index.
   if (action_ordinal == 0 || action_ordinal > traces.size())
      JX_THROW_EXCEPTION(transaction_exception, "action_ordinal ${ordinal} is outside allowed range [1,${max}]",
                         ("ordinal", action_ordinal)("max", traces.size()));
   return traces[action_ordinal - 1];
}

// Runs one scheduled action in a context of its own. `exec_body` passes depth 0, and only runs at
// that depth are announced to the deep mind logger as input actions, after the context is built
// and before it executes.
void transaction_context::execute_action(uint32_t action_ordinal, uint32_t recurse_depth) {
   apply_context acontext(control, *this, action_ordinal, recurse_depth);
   if (recurse_depth == 0) {
      if (auto* dm = get_deep_mind_logger())
         dm->on_input_action();
   }
   acontext.exec();
}

void transaction_context::validate_referenced_accounts(const transaction& trx, bool enforce_actor_list) const {
   const auto& db = control.db();
   const auto& am = control.get_authorization_manager();
   auto exists = [&](name account) { return db.find<account_object, by_name>(account) != nullptr; };

   // This part depends on the transaction checks being on, while the loop over the ordinary
   // actions further down has no such condition of its own.
   if (!trx.context_free_actions.empty() && !control.skip_trx_checks()) {
      for (const auto& a : trx.context_free_actions) {
         if (!exists(a.account))
            JX_THROW_EXCEPTION(transaction_exception, "action's code account '${account}' does not exist",
                               ("account", a.account));
         if (!a.authorization.empty())
            JX_THROW_EXCEPTION(transaction_exception, "context-free actions cannot have authorizations", );
      }
   }

   bool one_auth = false;
   boost::container::flat_set<account_name> actors;
   for (const auto& a : trx.actions) {
      if (!exists(a.account))
         JX_THROW_EXCEPTION(transaction_exception, "action's code account '${account}' does not exist",
                            ("account", a.account));
      if (is_read_only()) {
         if (!a.authorization.empty())
            JX_THROW_EXCEPTION(transaction_exception, "read-only action '${name}' cannot have authorizations",
                               ("name", a.name));
         continue;
      }
      for (const auto& auth : a.authorization) {
         one_auth = true;
         if (!exists(auth.actor))
            JX_THROW_EXCEPTION(transaction_exception, "action's authorizing actor '${account}' does not exist",
                               ("account", auth.actor));
         if (am.find_permission(auth) == nullptr)
            JX_THROW_EXCEPTION(transaction_exception,
                               "action's authorizations include a non-existent permission: ${permission}",
                               ("permission", auth));
         if (enforce_actor_list)
            actors.insert(auth.actor);
      }
   }
   // One authorization anywhere in the ordinary actions is enough, so a single action may have
   // none. Read-only transactions are exempt, since the loop refuses authorizations on them.
   if (!one_auth && !is_read_only())
      JX_THROW_EXCEPTION(tx_no_auths, "transaction must have at least one authorization", );
   if (enforce_actor_list)
      control.check_actor_list(actors);
}

// Only notes the proposal in `block_context`; `squash` hands it to the controller and `undo` does
// not. A second proposal in the same transaction replaces the first. An empty list changes nothing
// and returns -1.
int64_t transaction_context::set_proposed_producers(std::vector<producer_authority> producers) {
   if (producers.empty())
      return -1;
   if (producers.size() > 65536)
      JX_THROW_EXCEPTION(wasm_execution_error, "Producer schedule exceeds the maximum proposer count for this chain", );
   block_context.proposed_schedule_block_num = control.head_block_num() + 1;
   block_context.proposed_schedule.producers = std::move(producers);
   return 4294967295LL;
}

// Keeps the policy in `block_context` until `squash`, like the proposed producers, and overwrites
// one proposed earlier in the same transaction.
void transaction_context::set_proposed_finalizers(finalizer_policy&& policy) {
   block_context.proposed_finalizer_policy_block_num = control.head_block_num() + 1;
   block_context.proposed_finalizer_policy = std::move(policy);
}

}  // namespace korvo::chain
