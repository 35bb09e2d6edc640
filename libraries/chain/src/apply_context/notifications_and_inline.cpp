// What a receiver requires and sends on: authorization assertions, notifications, inline and
// context-free inline actions, and who sent the current action. Nothing here runs an action:
// new traces are appended to the transaction and queued for `exec`.

#include <korvo/chain/apply_context.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

namespace {

// Names the permission that execute_inline pairs with the receiver when it asks for an inline
// action to be authorized.
constexpr name code_permission{string_to_uint64_t("korvo.code")};

}  // namespace

// Matches on the actor alone, so any permission of the account satisfies it. An action that
// declares no authorization at all always throws.
void apply_context::require_authorization(const account_name& account) {
   for (const auto& auth : act->authorization) {
      if (auth.actor == account)
         return;
   }
   JX_THROW_EXCEPTION(missing_auth_exception, "missing authority of ${account}", ("account", account));
}

// Actor and permission must match within the same declared level. With a@active and b@owner
// declared, asking for a/owner throws, although both names occur. The comparison is exact: a
// stronger permission of the same account does not count.
void apply_context::require_authorization(const account_name& account, const name& permission) {
   for (const auto& auth : act->authorization) {
      if (auth.actor == account && auth.permission == permission)
         return;
   }
   JX_THROW_EXCEPTION(missing_auth_exception, "missing authority of ${account}/${permission}",
                      ("account", account)("permission", permission));
}

// The same actor-only match as the one-argument require_authorization, but the answer is returned
// instead of thrown.
bool apply_context::has_authorization(const account_name& account) const {
   for (const auto& auth : act->authorization) {
      if (auth.actor == account)
         return true;
   }
   return false;
}

// Looks only at the account in each entry of `notified`; the second half of the pair is the
// ordinal of the trace queued for that account.
bool apply_context::has_recipient(account_name account) const {
   for (const auto& n : notified) {
      if (n.first == account)
         return true;
   }
   return false;
}

// Requiring the same recipient again does nothing, so an account is queued once per context
// however often the contract names it. The logger hears only of the first request.
void apply_context::require_recipient(account_name recipient) {
   if (has_recipient(recipient))
      return;
   // The trace is scheduled before the recipient is recorded, because its ordinal is part of the
   // record. If scheduling throws, `notified` stays as it was.
   const uint32_t ordinal = schedule_action(action_ordinal, recipient, false);
   notified.emplace_back(recipient, ordinal);
   if (auto* dm = trx_context.get_deep_mind_logger())
      dm->on_require_recipient();
}

// Queues the action of an existing trace for another receiver; require_recipient uses it to
// deliver the current action once more. Callers keep the returned ordinal, not a reference, since
// later appends can move the traces.
uint32_t apply_context::schedule_action(uint32_t ordinal_of_action_to_schedule, account_name new_receiver,
                                        bool is_context_free) {
   const uint32_t scheduled = trx_context.schedule_action(ordinal_of_action_to_schedule, new_receiver,
                                                          is_context_free, action_ordinal,
                                                          first_receiver_action_ordinal);
   // The append may have moved the traces.
   act = &trx_context.get_action_trace(action_ordinal).act;
   return scheduled;
}

// Queues a new action, which is moved into the transaction. The argument must not be used after
// the call.
uint32_t apply_context::schedule_action(action&& act_to_schedule, account_name new_receiver, bool is_context_free) {
   const uint32_t scheduled = trx_context.schedule_action(std::move(act_to_schedule), new_receiver, is_context_free,
                                                          action_ordinal, first_receiver_action_ordinal);
   // Needed here for the same reason as in the other overload: a contract may send several
   // actions, and execute_inline and the authorization checks read through `act` after each of
   // them.
   act = &trx_context.get_action_trace(action_ordinal).act;
   return scheduled;
}

// Validates the action in full before queuing it, so a throw leaves neither a trace nor an entry
// in `inline_actions`. The order of the checks decides which error a faulty action reports: code
// account, then each actor and its permission, then the access lists, then the authority itself.
void apply_context::execute_inline(action&& a) {
   if (db.find<account_object, by_name>(a.account) == nullptr)
      JX_THROW_EXCEPTION(action_validate_exception, "inline action's code account ${account} does not exist",
                         ("account", a.account));

   // The actor lists are consulted only while the block is speculative; in other blocks they have
   // no say in whether the action goes through.
   const bool enforce_lists = trx_context.enforce_access_lists && control.is_speculative_block();
   // Being a set, it holds an actor once even if the action names several of its permissions.
   boost::container::flat_set<account_name> actors;

   const bool send_to_self_bypass_off =
       control.is_builtin_activated(builtin_protocol_feature_t::restrict_action_to_self);
   const bool send_to_self = a.account == receiver;
   // Inheritance needs all four conditions. The comparison with `act->account` rules out a
   // contract that is merely being notified of another contract's action: it is the receiver, but
   // not the account the action was addressed to.
   const bool inherit =
       !send_to_self_bypass_off && send_to_self && receiver == act->account && control.is_speculative_block();

   authorization_manager::permission_level_set inherited;
   if (inherit)
      inherited.reserve(a.authorization.size());

   const auto& am = control.get_authorization_manager();
   // These existence checks run for every sender, including privileged contracts and others that
   // skip the authority check further down.
   for (const auto& auth : a.authorization) {
      if (db.find<account_object, by_name>(auth.actor) == nullptr)
         JX_THROW_EXCEPTION(action_validate_exception, "inline action's authorizing actor ${account} does not exist",
                            ("account", auth.actor));
      if (am.find_permission(auth) == nullptr)
         JX_THROW_EXCEPTION(action_validate_exception,
                            "inline action's authorizations include a non-existent permission: ${permission}",
                            ("permission", auth));
      if (enforce_lists)
         actors.insert(auth.actor);
      // Keeps the levels that the current action and the new one both declare. If the parent has
      // a@active and b@active and the inline action has a@active and c@active, only a@active is
      // inherited.
      if (inherit) {
         for (const auto& parent_auth : act->authorization) {
            if (parent_auth == auth) {
               inherited.insert(auth);
               break;
            }
         }
      }
   }

   if (enforce_lists)
      control.check_actor_list(actors);

   // A privileged receiver may send with any existing permission, and read-only transactions are
   // not checked either.
   if (!control.skip_auth_check() && !privileged && !trx_context.is_read_only()) {
      try {
         // The time since the transaction was published counts as delay already served. Published
         // at second 10 with a pending block time of second 13, it provides three seconds.
         const jx::microseconds provided_delay = control.pending_block_time() - trx_context.published;
         // Failure is reported by throwing, which the handlers below sort out. The callback lets
         // the transaction's time check run during the authorization check, and the receiver's own
         // code permission is the one level supplied besides the inherited ones.
         am.check_authorization({a}, {}, {{receiver, code_permission}}, provided_delay,
                                [this]() { trx_context.checktime(); }, false,
                                trx_context.trx_type == transaction_metadata::trx_type::dry_run, inherited);
      } catch (const jx::exception& e) {
         // Once the restricting feature is active, or when the action goes to another contract,
         // the failure stands. Otherwise a speculative block turns it into a subjective error, and
         // in any other block the failure is passed over and the action is still queued. Changing
         // this would change which blocks replay successfully.
         if (send_to_self_bypass_off || !send_to_self)
            throw;
         if (control.is_speculative_block()) {
            subjective_block_production_exception wrapped(JX_LOG_MESSAGE(
                error, "Authorization failure with inline action sent to self", ));
            // Carries the original messages over, so that the wrapped error still tells which
            // authority was lacking.
            for (const auto& m : e.get_log())
               wrapped.append_log(m);
            throw wrapped;
         }
      } catch (...) {
         // Applies the same three outcomes to exceptions outside the jx hierarchy, which have no
         // log messages to carry over.
         if (send_to_self_bypass_off || !send_to_self)
            throw;
         if (control.is_speculative_block())
            JX_THROW_EXCEPTION(subjective_block_production_exception,
                               "Unexpected exception occurred validating inline action sent to self", );
      }
   }

   // An inline action is delivered to its own code account. The name is copied out before the
   // action is given away.
   const account_name code = a.account;
   const uint32_t ordinal = schedule_action(std::move(a), code, false);
   inline_actions.push_back(ordinal);
   if (auto* dm = trx_context.get_deep_mind_logger())
      dm->on_send_inline();

}

// Needs no authority check, because an action with any declared authorization is refused outright.
// The ordinal goes to `cfa_inline_actions`, apart from the ordinary inline actions.
void apply_context::execute_context_free_inline(action&& a) {
   if (db.find<account_object, by_name>(a.account) == nullptr)
      JX_THROW_EXCEPTION(action_validate_exception, "inline action's code account ${account} does not exist",
                         ("account", a.account));
   if (!a.authorization.empty())
      JX_THROW_EXCEPTION(action_validate_exception, "context-free actions cannot have authorizations", );

   const account_name code = a.account;
   const uint32_t ordinal = schedule_action(std::move(a), code, true);
   cfa_inline_actions.push_back(ordinal);
   if (auto* dm = trx_context.get_deep_mind_logger())
      dm->on_send_context_free_inline();

}

// Returns the receiver of the action that created this one, which is the contract that was
// running, not an authorizing actor. An ordinal of zero means no action created it, and the result
// is then the empty name.
apply_context::account_name apply_context::get_sender() const {
   const action_trace& trace = trx_context.get_action_trace(action_ordinal);
   if (trace.creator_action_ordinal.value == 0)
      return account_name();
   return trx_context.get_action_trace(trace.creator_action_ordinal.value).receiver;
}

}  // namespace korvo::chain
