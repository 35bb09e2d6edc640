#pragma once
// The first state of a new chain, made from its genesis state: the genesis block (legacy
// producer-schedule mode, block 1) and the state database's initial rows: database header,
// block summary ring, global, protocol and dynamic properties, the authorization and
// resource bookkeeping, and the native accounts "korvo", "korvo.null" and "korvo.prods" with
// the producers' permissions. The rows are consensus state: their values and their order of
// creation (which fixes their ids) must not change.

#include <korvo/chain/authority.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/controller/ram_trace_hook.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/resource_limits.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/time.hpp>

#include <cstdint>
#include <string>

namespace korvo::chain {

/// What the genesis rows are written through.
struct genesis_context {
   tovarix::database& db;
   authorization_manager& auth_manager;
   resource_limits::resource_limits_manager& limits_manager;
   chain_id_type chain_id;
   ram_trace_hook* deep_mind = nullptr;  ///< null when deep-mind logging is off
};

/// RAM charged to a native account for its two permissions: 2624 bytes, plus per key weight
/// the key's packed size + 16, per account weight 32 and per wait weight 16.
int64_t native_account_ram_usage(const authority& owner, const authority& active);

/// The genesis block state: the header state with the initial producer schedule ("korvo"
/// with the initial key), the slot of the initial timestamp, the chain id as action root,
/// an empty feature set and the signed block of that header.
block_state_legacy_ptr make_genesis_block_state(const genesis_state& genesis);

/// Creates every initial row on an empty database opened for writing, in their fixed order.
/// `genesis_id` is the id of the genesis block (the chain head). Validates the initial
/// configuration before the global property row; nothing is undone on failure.
void initialize_genesis_database(const genesis_context& ctx, const genesis_state& genesis,
                                 const block_id_type& genesis_id);

/// One native account: the account row (the system account with the system ABI), its
/// metadata, permissions "owner" and "active", resource rows and its RAM charge.
void create_native_account(const genesis_context& ctx, const jx::time_point& initial_timestamp, name account,
                           const authority& owner, const authority& active, bool is_privileged);

}  // namespace korvo::chain
