/*
 * Decides whether the permissions that actions declare are the right ones for those actions, and
 * whether the given keys, permissions and delay satisfy them. Checking a list of actions runs in
 * two passes: the first tests that each declared level is relevant to its action and collects the
 * levels, the second asks one authority checker to satisfy what was collected. That checker
 * remembers which keys it used, so the test for unused keys has to come after the last level. Five
 * native actions of the system account have their own relevance rules in the helper methods, which
 * throw on refusal; the rest go through the minimum permission lookup. Nothing here writes to the
 * database.
 */
#include <korvo/chain/authorization_manager.hpp>

#include <korvo/chain/authority_checker.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/container/flat.hpp>
#include <jx/io/raw.hpp>

#include <algorithm>
#include <map>

namespace korvo::chain {

namespace {

// A link to this name lifts the minimum permission requirement, so unlinking it needs no
// comparison with another permission.
const name any_permission("korvo.any");

// Limits taken from the chain configuration for one check. The true maximum is kept beside the
// capped delay because error messages report the former while the checker works with the latter.
struct delay_limits {
   jx::microseconds max_limit;  ///< max_transaction_delay in microseconds
   jx::microseconds capped;     ///< the provided delay, or the largest delay when at or above the limit
   uint16_t depth_limit;
};

delay_limits limits_of(const tovarix::database& db, jx::microseconds provided_delay) {
   const auto& config = db.get<global_property_object>().configuration;
   const auto max_limit = jx::seconds(static_cast<int64_t>(config.max_transaction_delay));
   // Reaching the configured maximum counts as an unlimited delay, so no wait inside an authority
   // can exceed it. With max_transaction_delay at 3600, a provided delay of 3600 s becomes the
   // largest microseconds value, while 3599 s is passed on unchanged.
   return {max_limit, provided_delay >= max_limit ? jx::microseconds::maximum() : provided_delay,
           config.max_authority_depth};
}

}  // namespace

// The checker reads permissions through this manager's lookup; an absent permission is a
// null answer, "not satisfied", found without raising anything.
#define KORVO_AUTH_LOOKUP                                                      \
   [this](const permission_level& p) -> const shared_authority* {              \
      const permission_object* found = find_permission(p);                    \
      return found != nullptr ? &found->auth : nullptr;                        \
   }

// Throws on the first irrelevant or unsatisfied level. With check_only set, the relevance rules
// still throw and the checker still runs, but an unsatisfied level or an unused key is no longer
// an error. An empty checktime_arg is replaced by a callback that does nothing, so the loops can
// call it without testing.
void authorization_manager::check_authorization(const std::vector<action>& actions, const key_set& provided_keys,
                                                const permission_level_set& provided_permissions,
                                                jx::microseconds provided_delay,
                                                const std::function<void()>& checktime_arg, bool permit_unused_keys,
                                                bool check_only, const permission_level_set& already_satisfied) const {
   const auto& checktime = checktime_arg ? checktime_arg : _noop_checktime;
   const auto limits = limits_of(_db, provided_delay);
   auto checker = make_auth_checker(KORVO_AUTH_LOOKUP, limits.depth_limit, provided_keys, provided_permissions,
                                    limits.capped, checktime);

   // Keyed by level, so a level declared by several actions is evaluated once, with a single
   // delay. The map also fixes the order of evaluation, independent of the order of the actions.
   std::map<permission_level, jx::microseconds> levels_to_satisfy;
   for (const auto& act : actions) {
      bool special = false;
      jx::microseconds delay = limits.capped;
      if (act.account == system_account()) {
         // Assume a native action with its own rule until the name proves otherwise. The flag must
         // stay true for those five, because lookup_minimum_permission throws when asked about
         // them.
         special = true;
         if (act.name == updateauth::get_name()) {
            check_updateauth_authorization(act.data_as<updateauth>(), act.authorization);
         } else if (act.name == deleteauth::get_name()) {
            check_deleteauth_authorization(act.data_as<deleteauth>(), act.authorization);
         } else if (act.name == linkauth::get_name()) {
            check_linkauth_authorization(act.data_as<linkauth>(), act.authorization);
         } else if (act.name == unlinkauth::get_name()) {
            check_unlinkauth_authorization(act.data_as<unlinkauth>(), act.authorization);
         } else if (act.name == canceldelay::get_name()) {
            // The canceling transaction may count the delay of the transaction it cancels as its
            // own. If that one was delayed by 10 s and this one provides 0, the level is checked
            // with 10 s, so cancelling does not need a fresh wait of the same length. The larger
            // value wins, so a longer provided delay is kept.
            delay = std::max(delay, check_canceldelay_authorization(jx::raw::unpack<canceldelay>(act.data),
                                                                    act.authorization));
         } else {
            // Other system account actions are ordinary here and must meet a minimum permission
            // like any contract action.
            special = false;
         }
      }

      for (const auto& declared : act.authorization) {
         checktime();
         if (!special) {
            // An empty answer means the action is linked to the permission that lifts the minimum.
            // The declared level is then accepted as relevant, but it still goes into the map and
            // has to be satisfied.
            if (const auto min_name = lookup_minimum_permission(declared.actor, act.account, act.name)) {
               const auto& min_permission = get_permission({declared.actor, *min_name});
               const auto& declared_permission = get_permission(declared);
               if (!permission_satisfies(declared_permission, min_permission))
                  JX_THROW_EXCEPTION(irrelevant_auth_exception,
                                     "action declares irrelevant authority '${auth}'; minimum authority is ${min}",
                                     ("auth", declared)("min", permission_level{min_permission.owner, min_permission.name}));
            }
         }
         // Skipped only after the relevance test, so a level that was satisfied earlier still
         // cannot be declared for an action it has no authority over.
         if (already_satisfied.find(declared) != already_satisfied.end()) continue;
         auto [it, inserted] = levels_to_satisfy.emplace(declared, delay);
         // The strictest use of a level decides. If a canceldelay action brings a level in with 10
         // s and another action declares the same level with 0, the stored delay becomes 0,
         // whichever of the two comes first. Keeping the larger value would let the other action
         // borrow the cancelled transaction's delay.
         if (!inserted && delay < it->second) it->second = delay;
      }
   }

   for (const auto& [level, delay] : levels_to_satisfy) {
      checktime();
      // The checker is called before check_only is looked at, so the work and the checktime calls
      // are the same in both modes.
      if (!checker.satisfied(level, delay) && !check_only)
         JX_THROW_EXCEPTION(unsatisfied_authorization,
                            "transaction declares authority '${auth}', but does not have signatures for it under a "
                            "provided delay of ${provided_delay} ms, provided permissions ${provided_permissions}, "
                            "provided keys ${provided_keys}, and a delay max limit of ${delay_max_limit_ms} ms",
                            ("auth", level)("provided_delay", provided_delay.count() / 1000)(
                                "provided_permissions", provided_permissions)("provided_keys", provided_keys)(
                                "delay_max_limit_ms", limits.max_limit.count() / 1000));
   }

   // Valid only once the loop above has finished, since a key may be needed by the last level
   // alone.
   if (!permit_unused_keys && !check_only && !checker.every_key_used())
      JX_THROW_EXCEPTION(tx_irrelevant_sig, "transaction bears irrelevant signatures from these keys: ${keys}",
                         ("keys", checker.unused_keys()));
}

// Checks a single level with no action behind it, so there is no relevance test and no minimum
// permission. The delay is capped in the same way as for a list of actions, and a failure always
// throws, as there is no check-only mode.
void authorization_manager::check_authorization(account_name account, permission_name permission,
                                                const key_set& provided_keys,
                                                const permission_level_set& provided_permissions,
                                                jx::microseconds provided_delay,
                                                const std::function<void()>& checktime_arg,
                                                bool permit_unused_keys) const {
   const auto& checktime = checktime_arg ? checktime_arg : _noop_checktime;
   const auto limits = limits_of(_db, provided_delay);
   auto checker = make_auth_checker(KORVO_AUTH_LOOKUP, limits.depth_limit, provided_keys, provided_permissions,
                                    limits.capped, checktime);
   const permission_level level{account, permission};
   if (!checker.satisfied(level))
      JX_THROW_EXCEPTION(unsatisfied_authorization,
                         "permission '${auth}' was not satisfied under a provided delay of ${provided_delay} ms, "
                         "provided permissions ${provided_permissions}, provided keys ${provided_keys}, and a delay "
                         "max limit of ${delay_max_limit_ms} ms",
                         ("auth", level)("provided_delay", provided_delay.count() / 1000)(
                             "provided_permissions", provided_permissions)("provided_keys", provided_keys)(
                             "delay_max_limit_ms", limits.max_limit.count() / 1000));
   if (!permit_unused_keys && !checker.every_key_used())
      JX_THROW_EXCEPTION(tx_irrelevant_sig, "irrelevant keys provided: ${keys}", ("keys", checker.unused_keys()));
}

// Runs the checker with all available keys as if they had signed, and returns those it used. It
// does not test whether a declared level is relevant to its action, so success here does not mean
// that check_authorization will accept the transaction. No provided permissions are assumed, the
// delay is passed without the cap, and one unsatisfied level throws instead of giving a partial
// set.
authorization_manager::key_set authorization_manager::get_required_keys(const transaction& trx,
                                                                       const key_set& available_keys,
                                                                       jx::microseconds provided_delay) const {
   const uint16_t depth_limit = _db.get<global_property_object>().configuration.max_authority_depth;
   auto checker = make_auth_checker(KORVO_AUTH_LOOKUP, depth_limit, available_keys, permission_level_set(),
                                    provided_delay, _noop_checktime);
   for (const auto& act : trx.actions) {
      for (const auto& declared : act.authorization) {
         if (!checker.satisfied(declared))
            JX_THROW_EXCEPTION(unsatisfied_authorization,
                               "transaction declares authority '${auth}', but does not have signatures for it.",
                               ("auth", declared));
      }
   }
   return checker.used_keys();
}

#undef KORVO_AUTH_LOOKUP

// The declared level must belong to the account being changed and stand at or above the permission
// that is judged.
void authorization_manager::check_updateauth_authorization(const updateauth& update,
                                                           const std::vector<permission_level>& auths) const {
   if (auths.size() != 1)
      JX_THROW_EXCEPTION(irrelevant_auth_exception, "updateauth action should only have one declared authorization");
   const auto& declared = auths.front();
   if (declared.actor != update.account)
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "the owner of the affected permission needs to be the actor of the declared authorization");
   const permission_object* required = find_permission({update.account, update.permission});
   // A permission that does not exist yet has no authority to compare with, so the parent named in
   // the update is judged instead. The find call is used first because get_permission would throw
   // for the missing row. If the parent is missing too, that throw is wanted.
   if (required == nullptr) required = &get_permission({update.account, update.parent});
   const auto& holder = get_permission(declared);
   if (!permission_satisfies(holder, *required))
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "updateauth action declares irrelevant authority '${auth}'; minimum authority is ${min}",
                         ("auth", declared)("min", permission_level{update.account, required->name}));
}

// Deleting takes the permission itself or one of its ancestors. Both rows must exist, as
// get_permission throws otherwise; a sibling or child of the permission is refused by
// permission_satisfies.
void authorization_manager::check_deleteauth_authorization(const deleteauth& del,
                                                           const std::vector<permission_level>& auths) const {
   if (auths.size() != 1)
      JX_THROW_EXCEPTION(irrelevant_auth_exception, "deleteauth action should only have one declared authorization");
   const auto& declared = auths.front();
   if (declared.actor != del.account)
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "the owner of the permission to delete needs to be the actor of the declared authorization");
   const auto& required = get_permission({del.account, del.permission});
   const auto& holder = get_permission(declared);
   if (!permission_satisfies(holder, required))
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "deleteauth action declares irrelevant authority '${auth}'; minimum authority is ${min}",
                         ("auth", declared)("min", permission_level{required.owner, required.name}));
}

// Applies two separate rules: which actions may be linked at all, and who may change the link. The
// first runs before the lookup below, which would throw a different exception for the native names
// under the system account.
void authorization_manager::check_linkauth_authorization(const linkauth& link,
                                                         const std::vector<permission_level>& auths) const {
   if (auths.size() != 1)
      JX_THROW_EXCEPTION(irrelevant_auth_exception, "link action should only have one declared authorization");
   const auto& declared = auths.front();
   if (declared.actor != link.account)
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "the owner of the linked permission needs to be the actor of the declared authorization");

   // For the system account the five names are barred for good. For other contracts they are
   // barred only until the protocol feature is activated: linking an action called updateauth on
   // some contract fails before activation and passes this test afterwards.
   if (link.code == system_account() ||
       !_control.is_builtin_activated(builtin_protocol_feature_t::fix_linkauth_restriction)) {
      if (link.type == updateauth::get_name())
         JX_THROW_EXCEPTION(action_validate_exception, "Cannot link korvo::updateauth to a minimum permission");
      if (link.type == deleteauth::get_name())
         JX_THROW_EXCEPTION(action_validate_exception, "Cannot link korvo::deleteauth to a minimum permission");
      if (link.type == linkauth::get_name())
         JX_THROW_EXCEPTION(action_validate_exception, "Cannot link korvo::linkauth to a minimum permission");
      if (link.type == unlinkauth::get_name())
         JX_THROW_EXCEPTION(action_validate_exception, "Cannot link korvo::unlinkauth to a minimum permission");
      if (link.type == canceldelay::get_name())
         JX_THROW_EXCEPTION(action_validate_exception, "Cannot link korvo::canceldelay to a minimum permission");
   }

   // What the action requires now (its current link, or "active"), not the new requirement.
   const auto minimum = lookup_minimum_permission(link.account, link.code, link.type);
   // The current link already lifts the minimum, so the right actor is enough and the declared
   // permission is not compared with anything.
   if (!minimum) return;
   const auto& holder = get_permission(declared);
   const auto& required = get_permission({link.account, *minimum});
   if (!permission_satisfies(holder, required))
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "link action declares irrelevant authority '${auth}'; minimum authority is ${min}",
                         ("auth", declared)("min", permission_level{link.account, *minimum}));
}

// Unlike linking, there is no fallback to "active": without a link there is nothing to remove, and
// the call throws.
void authorization_manager::check_unlinkauth_authorization(const unlinkauth& unlink,
                                                           const std::vector<permission_level>& auths) const {
   if (auths.size() != 1)
      JX_THROW_EXCEPTION(irrelevant_auth_exception, "unlink action should only have one declared authorization");
   const auto& declared = auths.front();
   if (declared.actor != unlink.account)
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "the owner of the linked permission needs to be the actor of the declared authorization");
   // The lookup falls back from the action to the link for the whole contract, so the permission
   // compared below may come from that wider link. It is empty only when neither exists.
   const auto linked = lookup_linked_permission(unlink.account, unlink.code, unlink.type);
   if (!linked)
      JX_THROW_EXCEPTION(transaction_exception,
                         "cannot unlink non-existent permission link of account '${account}' for actions matching "
                         "'${code}::${action}'",
                         ("account", unlink.account)("code", unlink.code)("action", unlink.type));
   if (*linked == any_permission) return;
   const auto& holder = get_permission(declared);
   const auto& required = get_permission({unlink.account, *linked});
   if (!permission_satisfies(holder, required))
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "unlink action declares irrelevant authority '${auth}'; minimum authority is ${min}",
                         ("auth", declared)("min", permission_level{unlink.account, *linked}));
}

// Returns the delay the cancelled transaction was given, for the caller to use as the delay of the
// declared level. No separate test of the actor is needed, because permission_satisfies is false
// for permissions of different owners.
jx::microseconds authorization_manager::check_canceldelay_authorization(const canceldelay& cancel,
                                                                        const std::vector<permission_level>& auths) const {
   if (auths.size() != 1)
      JX_THROW_EXCEPTION(irrelevant_auth_exception, "canceldelay action should only have one declared authorization");
   const auto& declared = auths.front();
   const auto& holder = get_permission(declared);
   const auto& required = get_permission(cancel.canceling_auth);
   if (!permission_satisfies(holder, required))
      JX_THROW_EXCEPTION(irrelevant_auth_exception,
                         "canceldelay action declares irrelevant authority '${auth}'; specified authority to satisfy "
                         "is ${min}",
                         ("auth", declared)("min", cancel.canceling_auth));

   const auto& by_id = _db.get_index<generated_transaction_multi_index, by_trx_id>();
   const auto it = by_id.lower_bound(cancel.trx_id);
   // lower_bound yields the first entry not below the id, which may be a later transaction, so the
   // id is compared again. The end test must stand first, as the other two read the entry. An
   // entry with a non-empty sender is treated as not found.
   if (it == by_id.end() || it->sender != name() || it->trx_id != cancel.trx_id)
      JX_THROW_EXCEPTION(tx_not_found,
                         "cannot cancel trx_id=${tid}, there is no deferred transaction with that transaction id",
                         ("tid", cancel.trx_id));

   // The stored transaction is unpacked to prove that canceling_auth was really declared in it.
   // Without this, a holder could cancel a transaction by naming a permission of their own that
   // had no part in it.
   const auto trx = jx::raw::unpack<transaction>(it->packed_trx.data(), it->packed_trx.size());
   for (const auto& act : trx.actions) {
      for (const auto& level : act.authorization) {
         // The full delay, not the time left: published at 12:00:00 and due at 12:00:10 gives 10
         // s, whenever the cancel arrives.
         if (level == cancel.canceling_auth) return it->delay_until - it->published;
      }
   }
   JX_THROW_EXCEPTION(action_validate_exception,
                      "canceling_auth in canceldelay action was not found as authorization in the original delayed "
                      "transaction");
}

}  // namespace korvo::chain
