#pragma once
// How primary contract rows cross a snapshot: as snapshot_key_value_object, without row id and
// table id, which the section's table runs give on loading. Its dynamic form requires all three
// keys.

#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

namespace jx {
class variant;
}

namespace korvo::chain::detail {

template <>
struct snapshot_row_traits<key_value_object> {
   using value_type = key_value_object;
   using snapshot_type = snapshot_key_value_object;

   static snapshot_key_value_object to_snapshot_row(const key_value_object& value, const tovarix::database&);
   /// Sets the key, the payer and, when the row has bytes, a new value; id and t_id are the caller's.
   static void from_snapshot_row(snapshot_key_value_object&& row, key_value_object& value, tovarix::database&);
};

/// "primary_key", "payer" and "value" are read in that order and each is required ("Key ${key}").
void from_variant(const jx::variant& v, snapshot_key_value_object& row);

}  // namespace korvo::chain::detail
