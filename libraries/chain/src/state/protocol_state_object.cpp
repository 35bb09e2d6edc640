/*
 * Moves protocol state objects and converts them to and from snapshot rows. Moving leaves the
 * source with an empty whitelist, and the conversions pass the whitelist as a set of names, since
 * its keys can be derived again.
 */
#include <korvo/chain/protocol_state_object.hpp>

#include <utility>

namespace korvo::chain {

protocol_state_object& protocol_state_object::operator=(protocol_state_object&& source) {
   // Without this return, a self-move would reach the clear() below and empty the object's own
   // whitelist.
   if (this == &source) return *this;
   id = source.id;
   activated_protocol_features = std::move(source.activated_protocol_features);
   preactivated_protocol_features = std::move(source.preactivated_protocol_features);
   whitelisted_intrinsics = std::move(source.whitelisted_intrinsics);
   // Across allocators the entries are moved one by one and the source keeps them; it
   // must end empty either way.
   source.whitelisted_intrinsics.clear();
   num_supported_key_types = source.num_supported_key_types;
   return *this;
}

namespace detail {

snapshot_protocol_state_object snapshot_row_traits<protocol_state_object>::to_snapshot_row(
    const protocol_state_object& value, const tovarix::database&) {
   snapshot_protocol_state_object row;
   // The final size is known, so the list allocates once instead of growing while it is filled.
   row.activated_protocol_features.reserve(value.activated_protocol_features.size());
   for (const auto& f : value.activated_protocol_features) row.activated_protocol_features.push_back(f);
   row.preactivated_protocol_features.reserve(value.preactivated_protocol_features.size());
   for (const auto& d : value.preactivated_protocol_features) row.preactivated_protocol_features.push_back(d);
   // The set puts the names in alphabetical order, whereas the whitelist is ordered by key.
   row.whitelisted_intrinsics = convert_intrinsic_whitelist_to_set(value.whitelisted_intrinsics);
   row.num_supported_key_types = value.num_supported_key_types;
   return row;
}

// The row arrives as an rvalue, yet its fields are copied and not moved from.
void snapshot_row_traits<protocol_state_object>::from_snapshot_row(snapshot_protocol_state_object&& row,
                                                                    protocol_state_object& value, tovarix::database&) {
   value.activated_protocol_features = row.activated_protocol_features;
   value.preactivated_protocol_features = row.preactivated_protocol_features;
   // Replaces the entries instead of merging them: an empty set in the row leaves an empty
   // whitelist.
   reset_intrinsic_whitelist(value.whitelisted_intrinsics, row.whitelisted_intrinsics);
   value.num_supported_key_types = row.num_supported_key_types;
}

}  // namespace detail

}  // namespace korvo::chain
