#pragma once
// A summary of a chain snapshot: version, chain id and head block, read from three sections.

#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/variant.hpp>

namespace korvo::chain {

/// {"version","chain_id","head_block_id","head_block_num","head_block_time"}. Validates
/// nothing; an unsupported version only draws a warning.
jx::variant snapshot_info(snapshot_reader& reader);

}  // namespace korvo::chain
