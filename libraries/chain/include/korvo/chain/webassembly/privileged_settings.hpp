#pragma once
// The packed forms in which privileged contracts read and write the chain's consensus
// parameters, and the argument checks of the resource-limit setter. The action context's
// privileged members call these with the current configuration.

#include <korvo/chain/chain_config.hpp>
#include <korvo/chain/protocol_feature_manager.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain::webassembly {

/// Size of the packed version-0 parameters.
inline constexpr uint32_t blockchain_parameters_packed_size = 68;
/// Number of entry ids of the selection form.
inline constexpr uint32_t parameter_entry_count = chain_config_v1::PARAMS_COUNT;

/// An empty buffer gets the size back; a buffer too short for the 68 bytes gets 0 and is left
/// alone; otherwise the version-0 fields are written at its start and 68 is returned.
uint32_t get_blockchain_parameters_packed(const chain_config_v1& config, std::span<char> buffer);

/// `config` with its version-0 fields replaced by the 68 bytes at the start of the buffer,
/// checked; the return value limit keeps its value.
chain_config_v1 set_blockchain_parameters_packed(const chain_config_v1& config, std::span<const char> buffer);

/// Writes the entries the packed selection names, in its order, and returns their size; an
/// empty output gets the size only. Every id is read before any is checked.
uint32_t get_parameters_packed(const chain_config_v1& config, const builtin_feature_query& features,
                               std::span<const char> selection, std::span<char> output);

/// `config` with the packed entries applied in order, checked as a whole.
chain_config_v1 set_parameters_packed(const chain_config_v1& config, const builtin_feature_query& features,
                                      std::span<const char> entries);

/// Refuses, in this order, RAM bytes, NET weight and CPU weight below -1.
void check_resource_limit_values(int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight);

}  // namespace korvo::chain::webassembly
