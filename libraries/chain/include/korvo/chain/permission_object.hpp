#pragma once
// The permission row of snapshots. Its packed form is its fields in order (three names, two
// times, the authority); its dynamic form is the object "parent", "owner", "name",
// "last_updated", "last_used", "auth" in that order. Reading a dynamic row sets each field
// whose key is present (the first entry with that key), leaves the others as they were and
// ignores keys it does not know.

#include <korvo/chain/authority.hpp>
#include <korvo/chain/name.hpp>

#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/time.hpp>

namespace korvo::chain {

struct snapshot_permission_object {
   chain::name parent;  ///< the empty name for a permission without parent
   chain::name owner;
   chain::name name;
   jx::time_point last_updated;
   jx::time_point last_used;
   authority auth;

   friend bool operator==(const snapshot_permission_object& a, const snapshot_permission_object& b) {
      return a.parent == b.parent && a.owner == b.owner && a.name == b.name && a.last_updated == b.last_updated &&
             a.last_used == b.last_used && a.auth == b.auth;
   }
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::snapshot_permission_object, (parent)(owner)(name)(last_updated)(last_used)(auth))
