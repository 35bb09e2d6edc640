#pragma once
// The single row that records the chain's protocol features: the activated ones with the
// block that activated each, the digests pre-activated for the next block, the intrinsic
// whitelist and the number of usable public-key kinds. It must be built in a database
// segment (its whitelist allocates there).

#include <korvo/chain/object_types.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include <tovarix/shared_cow_vector.hpp>
#include <tovarix/tovarix.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/reflect/reflect.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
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

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::protocol_state_object, korvo::chain::protocol_state_multi_index)

JX_REFLECT(korvo::chain::protocol_state_object::activated_protocol_feature, (feature_digest)(activation_block_num))
