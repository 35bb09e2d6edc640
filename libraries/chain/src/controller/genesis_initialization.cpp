/*
 * Builds the starting point of a chain from a genesis state: the first block's state, and the
 * database rows that exist before any block is applied. The two halves are separate:
 * make_genesis_block_state touches no database, while initialize_genesis_database takes the
 * genesis block id as input, so the block state has to be made first. The database half creates
 * the singleton rows, sets up the authorization and resource managers, and then creates three
 * native accounts through create_native_account, which relies on both managers being ready. The
 * values written here are chain state, so changing one yields a different genesis.
 */
#include <korvo/chain/controller/genesis_initialization.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/controller/korvo_abi.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/log/logger.hpp>
#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <string_view>

namespace korvo::chain {
namespace {

// These names are stored in account and permission rows, so they are part of the state and not
// mere labels.
const name system_account_name("korvo");
const name null_account_name("korvo.null");
const name producers_account_name("korvo.prods");
const name owner_name("owner");
const name active_name("active");
const name majority_producers_permission_name("prod.major");
const name minority_producers_permission_name("prod.minor");

// Amounts for the RAM charge of a native account: a flat base, plus an amount for each key,
// account and wait in its authorities.
constexpr int64_t native_account_base_ram = 2624;
constexpr int64_t key_weight_ram_overhead = 16;
constexpr int64_t account_weight_ram = 32;
constexpr int64_t wait_weight_ram = 16;

// Limits stored in the global property row at genesis. Pages are WebAssembly's 64 KiB units, so
// 528 of them make 33 MiB of linear memory.
wasm_config genesis_wasm_config() {
   wasm_config c;
   c.max_mutable_global_bytes = 1024;
   c.max_table_elements = 1024;
   c.max_section_elements = 8192;
   c.max_linear_memory_init = 64 * 1024;
   c.max_func_local_bytes = 8192;
   c.max_nested_structures = 1024;
   c.max_symbol_bytes = 8192;
   c.max_module_bytes = 20 * 1024 * 1024;
   c.max_code_bytes = 20 * 1024 * 1024;
   c.max_pages = 528;
   c.max_call_depth = 251;
   return c;
}

// Keys vary in size, so each adds its packed size plus the overhead; accounts and waits cost a
// fixed amount. An authority with none of them costs 0.
int64_t authority_ram(const authority& a) {
   int64_t total = 0;
   for (const auto& k : a.keys) total += static_cast<int64_t>(jx::raw::pack_size(k.key)) + key_weight_ram_overhead;
   total += account_weight_ram * static_cast<int64_t>(a.accounts.size());
   total += wait_weight_ram * static_cast<int64_t>(a.waits.size());
   return total;
}

}  // namespace

// With one key packing to 34 bytes in each authority, the total is 2624 + 50 + 50 = 2724. An empty
// owner and an active authority with one account give 2624 + 32 = 2656.
int64_t native_account_ram_usage(const authority& owner, const authority& active) {
   return native_account_base_ram + authority_ram(owner) + authority_ram(active);
}

// The genesis key is the sole signer: one producer, the system account, with threshold 1 and a key
// of weight 1. The schedule is written in two forms, the authority form for the active and pending
// schedules and the legacy form for the hash.
block_state_legacy_ptr make_genesis_block_state(const genesis_state& genesis) {
   producer_authority_schedule initial_schedule;
   initial_schedule.producers.push_back(
       {system_account_name, block_signing_authority_v0{1, {{genesis.initial_key, 1}}}});
   legacy::producer_schedule_type initial_legacy_schedule{0, {{system_account_name, genesis.initial_key}}};

   block_header_state_legacy genheader;
   genheader.active_schedule = initial_schedule;
   genheader.pending_schedule.schedule = initial_schedule;
   {
      // The hash covers the legacy form of the schedule, not the authority form stored beside it,
      // so the two must describe the same producer and key.
      jx::sha256::encoder enc;
      jx::raw::pack(enc, initial_legacy_schedule);
      genheader.pending_schedule.schedule_hash = enc.result();
   }
   genheader.header.timestamp = block_timestamp_type(genesis.initial_timestamp);
   // Puts the chain id into the header, and through it into the block id, so chains with different
   // chain ids get different genesis blocks.
   genheader.header.action_mroot = genesis.compute_chain_id();
   // The id covers the header with its timestamp and action root already set.
   genheader.id = genheader.header.calculate_id();
   // One more than the number held in the previous id, which this function leaves at its default.
   genheader.block_num = block_header::num_from_id(genheader.header.previous) + 1;

   auto genesis_block = std::make_shared<block_state_legacy>();
   // Assigns just the header state base of the new object; the feature set and the block are
   // filled in separately below.
   static_cast<block_header_state_legacy&>(*genesis_block) = genheader;
   // An empty set, not a null pointer, so readers can look into it without a check.
   genesis_block->activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   auto block = std::make_shared<signed_block>(genheader.header);
   // Packed while the block is still held by this local pointer. The block log step uses these
   // bytes when present and packs the block again only when they are empty.
   block->packed_bytes = jx::raw::pack(*block);
   genesis_block->block = std::move(block);
   return genesis_block;
}

// The order matters: active needs the owner permission's id as its parent, the charge needs both
// stored permissions, and the account's limits are initialized before usage is added.
void create_native_account(const genesis_context& ctx, const jx::time_point& initial_timestamp, name account,
                           const authority& owner, const authority& active, bool is_privileged) {
   auto& db = ctx.db;
   db.create<account_object>([&](account_object& a) {
      a.name = account;
      a.creation_date = block_timestamp_type(initial_timestamp);
      // Only the system account starts with an ABI; other accounts keep the default one.
      if (account == system_account_name)
         a.abi = std::string_view(korvo_abi_bin.data(), korvo_abi_bin.size());
   });
   db.create<account_metadata_object>([&](account_metadata_object& a) {
      a.name = account;
      a.set_privileged(is_privileged);
   });

   const auto& owner_permission =
       ctx.auth_manager.create_permission(account, owner_name, permission_id_type(0), owner, false, initial_timestamp);
   const auto& active_permission =
       ctx.auth_manager.create_permission(account, active_name, owner_permission.id, active, false, initial_timestamp);

   ctx.limits_manager.initialize_account(account, false);

   // Billed from what was stored, so that the charge matches the rows exactly.
   const int64_t ram_delta =
       native_account_ram_usage(owner_permission.auth.to_authority(), active_permission.auth.to_authority());

   // The trace entry describes the RAM change that follows, so it is emitted before the charge. A
   // null pointer means no tracing.
   if (ctx.deep_mind != nullptr) {
      ctx.deep_mind->on_ram_trace(jx::format_string("${name}", jx::mutable_variant_object()("name", account)),
                                  "account", "add", "newaccount");
   }
   ctx.limits_manager.add_pending_ram_usage(account, ram_delta, false);
   // Comes after the charge, so the check includes the new usage.
   ctx.limits_manager.verify_account_ram_usage(account);
}

// Meant for a database without these rows: everything is created, nothing is looked up and
// updated.
void initialize_genesis_database(const genesis_context& ctx, const genesis_state& genesis,
                                 const block_id_type& genesis_id) {
   auto& db = ctx.db;
   db.create<database_header_object>([](database_header_object&) {});

   // Row s of the ring is the slot of every block whose number has s as its low 16 bits.
   initialize_block_summaries(db, genesis_id);

   // Checked before the values are copied into the global property row.
   genesis.initial_configuration.validate();
   db.create<global_property_object>([&](global_property_object& gpo) {
      gpo.configuration = genesis.initial_configuration;
      // the genesis configuration has no such field: the default applies to every chain
      gpo.configuration.max_action_return_value_size = 256;
      // Taken from the context, while the genesis block computes its own from the genesis state;
      // both must come from the same genesis to agree.
      gpo.chain_id = ctx.chain_id;
      gpo.wasm_configuration = genesis_wasm_config();
   });

   db.create<protocol_state_object>([&](protocol_state_object& pso) {
      pso.num_supported_key_types = 2;
      for (const char* intrinsic : genesis_intrinsics) add_intrinsic_to_whitelist(pso.whitelisted_intrinsics, intrinsic);
   });

   db.create<dynamic_global_property_object>([](dynamic_global_property_object& dgpo) {
      dgpo.global_action_sequence = 0;
   });

   // Both managers need their own rows before the first account, which creates permissions and
   // resource limits through them.
   ctx.auth_manager.initialize_database();
   ctx.limits_manager.initialize_database();

   // The genesis key controls both owner and active, and this is the one privileged account of the
   // three.
   const authority system_auth(genesis.initial_key);
   create_native_account(ctx, genesis.initial_timestamp, system_account_name, system_auth, system_auth, true);

   // Threshold 1 with no keys, accounts or waits: the weights sum to 0, so this authority can
   // never be satisfied.
   const authority empty_authority(1, {}, {});
   // The system account's active permission alone, with weight 1, meets the threshold of 1.
   const authority active_producers_authority(1, {}, {{{system_account_name, active_name}, 1}});

   // Neither permission of this account can be satisfied, so nobody can act for it.
   create_native_account(ctx, genesis.initial_timestamp, null_account_name, empty_authority, empty_authority, false);
   create_native_account(ctx, genesis.initial_timestamp, producers_account_name, empty_authority,
                         active_producers_authority, false);

   // Read back because create_native_account returns nothing. The result is a chain of parents:
   // owner, active, majority, minority. The last two are created directly, outside the RAM
   // formula, which covers owner and active.
   const auto& active_permission = ctx.auth_manager.get_permission({producers_account_name, active_name});
   const auto& majority_permission =
       ctx.auth_manager.create_permission(producers_account_name, majority_producers_permission_name,
                                          active_permission.id, active_producers_authority, false,
                                          genesis.initial_timestamp);
   ctx.auth_manager.create_permission(producers_account_name, minority_producers_permission_name,
                                      majority_permission.id, active_producers_authority, false,
                                      genesis.initial_timestamp);
}

}  // namespace korvo::chain
