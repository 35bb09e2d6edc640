/*
 * Converts the protocol state between its database object and the row kept in a snapshot. Both
 * directions carry the same four fields, but the whitelist changes shape: the database holds
 * entries sorted by key, the row a plain set of names. The keys stay out of the row, so loading
 * derives them again from the names.
 */
#include <korvo/chain/snapshot/protocol_state_snapshot.hpp>

namespace korvo::chain::detail {

snapshot_protocol_state_object snapshot_row_traits<protocol_state_object>::to_snapshot_row(
    const protocol_state_object& value, const tovarix::database&) {
   snapshot_protocol_state_object row;
   row.activated_protocol_features.assign(value.activated_protocol_features.begin(),
                                          value.activated_protocol_features.end());
   row.preactivated_protocol_features.assign(value.preactivated_protocol_features.begin(),
                                             value.preactivated_protocol_features.end());
   row.whitelisted_intrinsics = convert_intrinsic_whitelist_to_set(value.whitelisted_intrinsics);
   row.num_supported_key_types = value.num_supported_key_types;
   return row;
}

void snapshot_row_traits<protocol_state_object>::from_snapshot_row(snapshot_protocol_state_object&& row,
                                                                   protocol_state_object& value, tovarix::database&) {
   value.activated_protocol_features = row.activated_protocol_features;
   value.preactivated_protocol_features = row.preactivated_protocol_features;
   // Empties the whitelist before inserting, so entries that value held earlier do not survive the
   // load.
   reset_intrinsic_whitelist(value.whitelisted_intrinsics, row.whitelisted_intrinsics);
   value.num_supported_key_types = row.num_supported_key_types;
}

}  // namespace korvo::chain::detail
