#pragma once
// The single row that records the chain's protocol features: the activated ones with the
// block that activated each, the digests pre-activated for the next block, the intrinsic
// whitelist and the number of usable public-key kinds. It must be built in a database
// segment (its whitelist allocates there).

#include <korvo/chain/object_types.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include <tovarix/shared_cow_vector.hpp>
#include <tovarix/tovarix.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/container/std.hpp>
#include <jx/reflect/reflect.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace jx {
class variant;
}

namespace korvo::chain {

class protocol_state_object : public tovarix::object<protocol_state_object_type, protocol_state_object> {
 public:
   struct activated_protocol_feature {
      jx::sha256 feature_digest;
      uint32_t activation_block_num = 0;

      friend bool operator==(const activated_protocol_feature&, const activated_protocol_feature&) = default;
   };

   explicit protocol_state_object(tovarix::pinnable_mapped_file::segment_manager* segment)
       : whitelisted_intrinsics(whitelisted_intrinsics_type::allocator_type(segment)) {}
   protocol_state_object(const protocol_state_object&) = default;
   protocol_state_object(protocol_state_object&&) = default;
   protocol_state_object& operator=(const protocol_state_object&) = default;
   /// Member-wise; undo moves saved copies back with it. Within one segment the buffers
   /// change hands, across places they are copied. Moving onto itself changes nothing.
   protocol_state_object& operator=(protocol_state_object&& source);

   id_type id;
   tovarix::shared_cow_vector<activated_protocol_feature> activated_protocol_features;
   tovarix::shared_cow_vector<jx::sha256> preactivated_protocol_features;
   whitelisted_intrinsics_type whitelisted_intrinsics;
   uint32_t num_supported_key_types = 0;
};

using protocol_state_multi_index = boost::multi_index_container<
    protocol_state_object,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
        boost::multi_index::tag<tovarix::by_id>,
        boost::multi_index::member<protocol_state_object, protocol_state_object::id_type, &protocol_state_object::id>>>>;

/// The protocol state as snapshots hold it (section "korvo::chain::protocol_state_object").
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

   static snapshot_protocol_state_object to_snapshot_row(const protocol_state_object& value,
                                                         const tovarix::database& db);
   /// Stores what the row holds without judging it: the feature manager checks the
   /// activations when it starts from the row.
   static void from_snapshot_row(snapshot_protocol_state_object&& row, protocol_state_object& value,
                                 tovarix::database& db);
};

}  // namespace detail

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::protocol_state_object, korvo::chain::protocol_state_multi_index)

JX_REFLECT(korvo::chain::protocol_state_object::activated_protocol_feature, (feature_digest)(activation_block_num))
JX_REFLECT(korvo::chain::snapshot_protocol_state_object,
           (activated_protocol_features)(preactivated_protocol_features)(whitelisted_intrinsics)(
               num_supported_key_types))
