/*
 * Plain row structs, one per layout that a snapshot version can hold, each listing its reflected
 * fields in declaration order. A legacy row is loaded through the apply_legacy_row overload for
 * its type, the current one through snapshot_row_traits, and both fill a global_property_object. A
 * layout that older snapshots use has to keep its fields, types and order, or those snapshots no
 * longer load.
 */
#pragma once
// The global-property rows of each snapshot generation. Only the current row is written;
// the legacy ones are read from older snapshots.

#include <korvo/chain/chain_config.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/kv_database_config.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/wasm_config.hpp>

#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <optional>

namespace korvo::chain {

namespace legacy {

/// Version 2: a schedule of one key per producer and no chain id (the genesis state gives it).
struct snapshot_global_property_object_v2 {
   std::optional<uint32_t> proposed_schedule_block_num;
   legacy::producer_schedule_type proposed_schedule;
   chain_config_v0 configuration;
};

// Version 3: the schedule already holds authorities and the chain id travels in the row, so
// loading needs no genesis chain id.
struct snapshot_global_property_object_v3 {
   std::optional<uint32_t> proposed_schedule_block_num;
   producer_authority_schedule proposed_schedule;
   chain_config_v0 configuration;
   chain_id_type chain_id;
};

// Version 4: adds both limit sets. Loading drops kv_configuration, but the field still has to be
// read because wasm_configuration follows it.
struct snapshot_global_property_object_v4 {
   std::optional<uint32_t> proposed_schedule_block_num;
   producer_authority_schedule proposed_schedule;
   chain_config_v0 configuration;
   chain_id_type chain_id;
   kv_database_config kv_configuration;
   wasm_config wasm_configuration;
};

// Versions 5 and 6: differs from the version 4 row only in chain_config_v1, so
// max_action_return_value_size comes from the row instead of the default 256.
struct snapshot_global_property_object_v5 {
   std::optional<uint32_t> proposed_schedule_block_num;
   producer_authority_schedule proposed_schedule;
   chain_config_v1 configuration;
   chain_id_type chain_id;
   kv_database_config kv_configuration;
   wasm_config wasm_configuration;
};

}  // namespace legacy

// The version 5 row without kv_configuration. It has no id, since the database gives the object
// one on loading.
struct snapshot_global_property_object {
   std::optional<uint32_t> proposed_schedule_block_num;
   producer_authority_schedule proposed_schedule;
   chain_config_v1 configuration;
   chain_id_type chain_id;
   wasm_config wasm_configuration;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::legacy::snapshot_global_property_object_v2,
           (proposed_schedule_block_num)(proposed_schedule)(configuration))
JX_REFLECT(korvo::chain::legacy::snapshot_global_property_object_v3,
           (proposed_schedule_block_num)(proposed_schedule)(configuration)(chain_id))
JX_REFLECT(korvo::chain::legacy::snapshot_global_property_object_v4,
           (proposed_schedule_block_num)(proposed_schedule)(configuration)(chain_id)(kv_configuration)(
               wasm_configuration))
JX_REFLECT(korvo::chain::legacy::snapshot_global_property_object_v5,
           (proposed_schedule_block_num)(proposed_schedule)(configuration)(chain_id)(kv_configuration)(
               wasm_configuration))
JX_REFLECT(korvo::chain::snapshot_global_property_object,
           (proposed_schedule_block_num)(proposed_schedule)(configuration)(chain_id)(wasm_configuration))
