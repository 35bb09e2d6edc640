#pragma once
// The authorization manager: keeps accounts' permissions, their links to contract actions and
// their last use in the state database, and answers which permission an action requires and
// whether one permission satisfies another. The lookups here only read the database.

#include <korvo/chain/action.hpp>
#include <korvo/chain/authorization/permission_objects.hpp>
#include <korvo/chain/name.hpp>

#include <tovarix/tovarix.hpp>

#include <functional>
#include <optional>

namespace korvo::chain {

class authorization_manager {
 public:
   using permission_id_type = chain::permission_id_type;
   using account_name = chain::name;
   using permission_name = chain::name;

   explicit authorization_manager(tovarix::database& db) : _db(db) {}

   /// Check-time callback used where a caller passes none; does nothing.
   static const std::function<void()> _noop_checktime;

   /// The permission (actor, permission), or null when there is none. An empty actor or
   /// permission name throws invalid_permission.
   const permission_object* find_permission(const permission_level& level) const;
   /// As find_permission, but an absent permission throws permission_query_exception.
   const permission_object& get_permission(const permission_level& level) const;

   /// The permission linked to (account, code, action), else to (account, code, any action).
   std::optional<permission_name> lookup_linked_permission(account_name account, account_name code,
                                                           name action) const;
   /// The permission an action requires at least: the linked one, "active" without a link,
   /// none for a link to "korvo.any". Refused for the permission-changing system actions.
   std::optional<permission_name> lookup_minimum_permission(account_name account, account_name code,
                                                            name action) const;

   /// True when `holder` is `required` or one of its ancestors in the same account's tree.
   bool permission_satisfies(const permission_object& holder, const permission_object& required) const;

 private:
   tovarix::database& _db;
};

}  // namespace korvo::chain
