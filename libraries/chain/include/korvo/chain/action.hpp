#pragma once
// Actions (one call of a contract inside a transaction) and the permission levels that
// authorize them.
//
// Packed forms come from the reflection below: a permission level is its two names
// (16 bytes); an action is account, name, the counted authorization list and the counted
// data bytes. The generic codec enforces the list limits while packing, in field order,
// into any sink (size counter, SHA-256 encoder, memory writer).

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/name.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant.hpp>

#include <boost/container/flat_set.hpp>

#include <compare>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace korvo::chain {

/// An account (the actor) and one of its permissions. Every pair of names is valid.
struct permission_level {
   chain::name actor{};
   chain::name permission{};

   /// By actor, then by permission, each as its unsigned 64-bit value.
   friend bool operator==(const permission_level& a, const permission_level& b) {
      return a.actor == b.actor && a.permission == b.permission;
   }
   friend bool operator!=(const permission_level& a, const permission_level& b) { return !(a == b); }
   friend bool operator<(const permission_level& a, const permission_level& b) {
      if (a.actor != b.actor)
         return a.actor < b.actor;
      return a.permission < b.permission;
   }
   friend bool operator>(const permission_level& a, const permission_level& b) { return b < a; }
   friend bool operator<=(const permission_level& a, const permission_level& b) { return !(b < a); }
   friend bool operator>=(const permission_level& a, const permission_level& b) { return !(a < b); }
};

/// One call of a contract: the contract's account, the action's name, the declared
/// authorizations in the order given (neither sorted nor de-duplicated) and the packed
/// arguments, opaque here.
struct action {
   chain::name                   account{};
   chain::name                   name{};
   std::vector<permission_level> authorization;
   std::vector<char>             data;

   action() = default;
   action(std::vector<permission_level> auth, chain::name acct, chain::name act, std::vector<char> payload)
       : account(acct), name(act), authorization(std::move(auth)), data(std::move(payload)) {}

   /// The payload decoded as T, a system action's payload type (with T::get_account() and
   /// T::get_name()), after checking that this action is that system action. Decoding reads the
   /// data bytes only; bytes after the payload are ignored. A failed decode carries the codec's
   /// entries followed by one more "error unpacking ${type}". A payload that declares
   /// `decoded_field_by_field` has its fields read directly, so that entry appears once; the
   /// others keep the struct reader's entry before it.
   template <typename T>
   T data_as() const {
      if (account != T::get_account())
         JX_THROW_EXCEPTION(action_type_exception, "account is not consistent with action struct");
      if (name != T::get_name())
         JX_THROW_EXCEPTION(action_type_exception, "action name is not consistent with action struct");
      T payload{};
      try {
         jx::datastream<const char*> in(data.data(), data.size());
         if constexpr (requires { T::decoded_field_by_field; }) {
            jx::reflector<T>::visit(jx::raw::detail::unpack_member_visitor<jx::datastream<const char*>, T>{in, payload});
            jx::call_reflector_init(payload);
         } else {
            jx::raw::unpack(in, payload);
         }
      } catch (...) {
         // One more entry than the codec's own, so a failed payload names its action type last.
         jx::raw::detail::rethrow_unpack_error(jx::get_typename<T>::name(), __LINE__);
      }
      return payload;
   }
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::permission_level, (actor)(permission))
JX_REFLECT(korvo::chain::action, (account)(name)(authorization)(data))

namespace jx {

/// A set of permission levels (the authorizers a transaction's actions name) in messages.
template <>
struct get_typename<boost::container::flat_set<korvo::chain::permission_level>> {
   static const char* name() {
      return detail::composed_typename<boost::container::flat_set<korvo::chain::permission_level>>(
          [] { return std::string("flat_set<") + get_typename<korvo::chain::permission_level>::name() + ">"; });
   }
};

}  // namespace jx

// Dynamic values: a permission level is the object {"actor", "permission"} of the names'
// texts (from the reflection); lists are arrays of those, limited to MAX_NUM_ARRAY_ELEMENTS.
