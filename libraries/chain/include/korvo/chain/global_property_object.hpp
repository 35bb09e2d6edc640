#pragma once
// The single-row tables of chain-wide state:
// - global_property_object: consensus parameters, WebAssembly limits, the chain id and the
//   producer schedule proposed in legacy mode and not yet promoted;
// - dynamic_global_property_object: the running count of executed actions, whose next
//   value numbers each action receipt.
// Each holds one row, id 0.

#include <korvo/chain/chain_config.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/object_types.hpp>
#include <korvo/chain/shared_producer_schedule.hpp>
#include <korvo/chain/wasm_config.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/reflect/reflect.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <optional>

namespace korvo::chain {

class global_property_object : public tovarix::object<global_property_object_type, global_property_object> {
 public:
   id_type id;
   std::optional<uint32_t> proposed_schedule_block_num;
   shared_producer_authority_schedule proposed_schedule;
   chain_config_v1 configuration;
   chain_id_type chain_id;
   wasm_config wasm_configuration;

   /// No schedule proposed: block number absent, version 0, no producers.
   void clear_proposed_schedule() {
      proposed_schedule_block_num.reset();
      proposed_schedule.clear();
   }
};

using global_property_multi_index = boost::multi_index_container<
    global_property_object,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
        boost::multi_index::tag<tovarix::by_id>,
        boost::multi_index::member<global_property_object, global_property_object::id_type, &global_property_object::id>>>>;

class dynamic_global_property_object
    : public tovarix::object<dynamic_global_property_object_type, dynamic_global_property_object> {
 public:
   id_type id;
   uint64_t global_action_sequence = 0;
};

using dynamic_global_property_multi_index = boost::multi_index_container<
    dynamic_global_property_object,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
        boost::multi_index::tag<tovarix::by_id>,
        boost::multi_index::member<dynamic_global_property_object, dynamic_global_property_object::id_type,
                                   &dynamic_global_property_object::id>>>>;

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::global_property_object, korvo::chain::global_property_multi_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::dynamic_global_property_object, korvo::chain::dynamic_global_property_multi_index)

JX_REFLECT(korvo::chain::dynamic_global_property_object, (global_action_sequence))
