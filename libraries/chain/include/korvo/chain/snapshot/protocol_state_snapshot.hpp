#pragma once
// The protocol state as snapshots carry it: the intrinsic whitelist as an ordered set of names
// (the database's hashes are computed again on loading), the other fields unchanged.

#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace korvo::chain {

struct snapshot_protocol_state_object {
   std::vector<protocol_state_object::activated_protocol_feature> activated_protocol_features;
   std::vector<jx::sha256> preactivated_protocol_features;
   std::set<std::string> whitelisted_intrinsics;  ///< ascending byte-wise; no name twice
   uint32_t num_supported_key_types = 0;

   friend bool operator==(const snapshot_protocol_state_object&, const snapshot_protocol_state_object&) = default;
};

namespace detail {

template <>
struct snapshot_row_traits<protocol_state_object> {
   using value_type = protocol_state_object;
   using snapshot_type = snapshot_protocol_state_object;

   static snapshot_protocol_state_object to_snapshot_row(const protocol_state_object& value, const tovarix::database&);
   /// Replaces both feature lists and the whitelist; nothing is validated.
   static void from_snapshot_row(snapshot_protocol_state_object&& row, protocol_state_object& value, tovarix::database&);
};

}  // namespace detail

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::snapshot_protocol_state_object,
           (activated_protocol_features)(preactivated_protocol_features)(whitelisted_intrinsics)(num_supported_key_types))
