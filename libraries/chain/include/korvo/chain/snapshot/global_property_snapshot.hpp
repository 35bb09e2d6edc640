#pragma once
// How the global properties cross a snapshot: the current row is written and read through
// snapshot_row_traits; the rows of older snapshots are only read and turned into the state
// object by apply_legacy_row, with the defaults their generation lacked.

#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/snapshot/global_property_rows.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

namespace korvo::chain {

namespace detail {

template <>
struct snapshot_row_traits<global_property_object> {
   using value_type = global_property_object;
   using snapshot_type = snapshot_global_property_object;

   static snapshot_global_property_object to_snapshot_row(const global_property_object& value, const tovarix::database&);
   /// Fills every field but the id, which the database gave the object.
   static void from_snapshot_row(snapshot_global_property_object&& row, global_property_object& value,
                                 tovarix::database&);
};

}  // namespace detail

/// Version 2: the legacy schedule becomes an authority schedule (threshold 1, the key with
/// weight 1), the chain id is the genesis state's, max_action_return_value_size is 256 and the
/// WebAssembly limits are the chain's defaults.
void apply_legacy_row(const legacy::snapshot_global_property_object_v2& row, const chain_id_type& genesis_chain_id,
                      global_property_object& value);
/// Version 3: as version 2, but the schedule and chain id come from the row.
void apply_legacy_row(const legacy::snapshot_global_property_object_v3& row, global_property_object& value);
/// Version 4: the WebAssembly limits come from the row too; the key-value limits are dropped.
void apply_legacy_row(const legacy::snapshot_global_property_object_v4& row, global_property_object& value);
/// Versions 5 and 6: every field but the key-value limits comes from the row.
void apply_legacy_row(const legacy::snapshot_global_property_object_v5& row, global_property_object& value);

}  // namespace korvo::chain
