/*
 * Moves the global property object in and out of snapshots and upgrades older row layouts to the
 * current object. The current layout goes through snapshot_row_traits; each legacy layout has an
 * apply_legacy_row overload that copies what the row holds and fills in the rest from defaults or
 * from the caller.
 */
#include <korvo/chain/snapshot/global_property_snapshot.hpp>

namespace korvo::chain {

namespace detail {

snapshot_global_property_object snapshot_row_traits<global_property_object>::to_snapshot_row(
    const global_property_object& value, const tovarix::database&) {
   // The values are matched to the row's members by position, so their order must follow the row
   // struct's declaration.
   return {value.proposed_schedule_block_num, producer_authority_schedule::from_shared(value.proposed_schedule),
           value.configuration, value.chain_id, value.wasm_configuration};
}

void snapshot_row_traits<global_property_object>::from_snapshot_row(snapshot_global_property_object&& row,
                                                                    global_property_object& value,
                                                                    tovarix::database&) {
   value.proposed_schedule_block_num = row.proposed_schedule_block_num;
   value.proposed_schedule = row.proposed_schedule;
   value.configuration = row.configuration;
   value.chain_id = row.chain_id;
   value.wasm_configuration = row.wasm_configuration;
}

}  // namespace detail

namespace {

// A v0 configuration lacks max_action_return_value_size, so that limit is taken from a
// default-constructed chain_config_v1.
void apply_v0_configuration(const chain_config_v0& config, global_property_object& value) {
   // The cast to the base class assigns only the v0 members and leaves the derived part for the
   // next line.
   static_cast<chain_config_v0&>(value.configuration) = config;
   value.configuration.max_action_return_value_size = chain_config_v1().max_action_return_value_size;
}

}  // namespace

// The chain id comes from the caller here, while the later layouts take it from the row. The
// schedule is converted to the authority form, and the wasm limits are defaults.
void apply_legacy_row(const legacy::snapshot_global_property_object_v2& row, const chain_id_type& genesis_chain_id,
                      global_property_object& value) {
   value.proposed_schedule_block_num = row.proposed_schedule_block_num;
   value.proposed_schedule = producer_authority_schedule(row.proposed_schedule);
   apply_v0_configuration(row.configuration, value);
   value.chain_id = genesis_chain_id;
   value.wasm_configuration = default_wasm_configuration;
}

// Schedule and chain id come straight from the row; the wasm limits are still defaults.
void apply_legacy_row(const legacy::snapshot_global_property_object_v3& row, global_property_object& value) {
   value.proposed_schedule_block_num = row.proposed_schedule_block_num;
   value.proposed_schedule = row.proposed_schedule;
   apply_v0_configuration(row.configuration, value);
   value.chain_id = row.chain_id;
   value.wasm_configuration = default_wasm_configuration;
}

// Takes the wasm configuration from the row, so only the v0 chain configuration needs completing.
void apply_legacy_row(const legacy::snapshot_global_property_object_v4& row, global_property_object& value) {
   value.proposed_schedule_block_num = row.proposed_schedule_block_num;
   value.proposed_schedule = row.proposed_schedule;
   apply_v0_configuration(row.configuration, value);
   value.chain_id = row.chain_id;
   value.wasm_configuration = row.wasm_configuration;
}

// The configuration is assigned whole, so max_action_return_value_size keeps its stored value
// instead of the default.
void apply_legacy_row(const legacy::snapshot_global_property_object_v5& row, global_property_object& value) {
   value.proposed_schedule_block_num = row.proposed_schedule_block_num;
   value.proposed_schedule = row.proposed_schedule;
   value.configuration = row.configuration;
   value.chain_id = row.chain_id;
   value.wasm_configuration = row.wasm_configuration;
}

}  // namespace korvo::chain
