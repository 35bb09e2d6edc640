#pragma once
// The state changes some builtin protocol features make when a block activates them: host
// functions added to the intrinsic whitelist, more supported key types, RAM corrections
// settled, and every deferred transaction removed. Each is an ordinary undoable change of the
// state database, so it belongs to the activating block and is undone with it.

#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/controller/ram_trace_hook.hpp>
#include <korvo/chain/resource_limits.hpp>

#include <tovarix/tovarix.hpp>

#include <cstdint>
#include <vector>

namespace korvo::chain {

class generated_transaction_object;

/// The host functions the activation of `feature` whitelists, in the order they are added;
/// empty for a feature that whitelists none.
const std::vector<const char*>& intrinsics_whitelisted_on_activation(builtin_protocol_feature_t feature);

/// Adds the names to the protocol state's whitelist in one change; a name already there fails
/// with "cannot add intrinsic '${name}' since it already exists in the whitelist".
void whitelist_intrinsics(tovarix::database& db, const std::vector<const char*>& names);

void set_num_supported_key_types(tovarix::database& db, uint32_t key_types);

/// Applies every recorded RAM correction to its account's usage, never below zero (a larger
/// correction is capped and logged at error level), and removes the correction rows.
void settle_ram_corrections(tovarix::database& db, resource_limits::resource_limits_manager& limits,
                            ram_trace_hook* ram_trace);

/// Removes one deferred transaction, refunding its payer's RAM (272 bytes plus the packed
/// transaction); returns the (negative) RAM delta.
int64_t remove_generated_transaction(tovarix::database& db, resource_limits::resource_limits_manager& limits,
                                     ram_trace_hook* ram_trace, const generated_transaction_object& gto);

/// Removes every deferred transaction, first by id first.
void remove_all_generated_transactions(tovarix::database& db, resource_limits::resource_limits_manager& limits,
                                       ram_trace_hook* ram_trace);

}  // namespace korvo::chain
