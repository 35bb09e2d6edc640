/*
 * Holds the state changes that go with protocol features. One part maps a feature to the
 * intrinsics it opens to contracts and writes them, or the number of key types, into the protocol
 * state object. The other part clears RAM correction rows and generated transactions, giving the
 * RAM back to the accounts through the resource limits manager. Each row's fields are used before
 * the row is removed.
 */
#include <korvo/chain/controller/feature_activation.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_object.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include <jx/log/logger.hpp>
#include <jx/string.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

// The returned reference points to a static list, so it stays valid for the program's lifetime.
// Features that open no intrinsics share one empty list, which lets callers pass the result on
// without a special case. The names become part of chain state, so nodes must agree on them
// exactly.
const std::vector<const char*>& intrinsics_whitelisted_on_activation(builtin_protocol_feature_t feature) {
   using bpf = builtin_protocol_feature_t;
   static const std::vector<const char*> none;
   static const std::vector<const char*> preactivate = {"preactivate_feature", "is_feature_activated"};
   static const std::vector<const char*> sender = {"get_sender"};
   static const std::vector<const char*> wtmsig = {"set_proposed_producers_ex"};
   static const std::vector<const char*> return_value = {"set_action_return_value"};
   static const std::vector<const char*> parameters = {"get_parameters_packed", "set_parameters_packed"};
   static const std::vector<const char*> code_hash = {"get_code_hash"};
   static const std::vector<const char*> wasm_limits = {"set_wasm_parameters_packed", "get_wasm_parameters_packed"};
   static const std::vector<const char*> crypto = {"alt_bn128_add", "alt_bn128_mul", "alt_bn128_pair", "mod_exp",
                                                   "blake2_f",      "sha3",          "k1_recover"};
   static const std::vector<const char*> block_num = {"get_block_num"};
   static const std::vector<const char*> bls = {"bls_g1_add",  "bls_g2_add",  "bls_g1_weighted_sum",
                                                "bls_g2_weighted_sum", "bls_pairing", "bls_g1_map",
                                                "bls_g2_map",  "bls_fp_mod",  "bls_fp_mul", "bls_fp_exp"};
   static const std::vector<const char*> tolvane = {"set_finalizers"};
   switch (feature) {
      case bpf::preactivate_feature: return preactivate;
      case bpf::get_sender: return sender;
      case bpf::wtmsig_block_signatures: return wtmsig;
      case bpf::action_return_value: return return_value;
      case bpf::blockchain_parameters: return parameters;
      case bpf::get_code_hash: return code_hash;
      case bpf::configurable_wasm_limits2: return wasm_limits;
      case bpf::crypto_primitives: return crypto;
      case bpf::get_block_num: return block_num;
      case bpf::bls_primitives2: return bls;
      case bpf::tolvane: return tolvane;
      default: return none;
   }
}

// All names go in through a single modify call, since database objects are const outside it.
void whitelist_intrinsics(tovarix::database& db, const std::vector<const char*>& names) {
   const auto& ps = db.get<protocol_state_object>();
   db.modify(ps, [&](protocol_state_object& p) {
      for (const char* n : names) add_intrinsic_to_whitelist(p.whitelisted_intrinsics, n);
   });
}

void set_num_supported_key_types(tovarix::database& db, uint32_t key_types) {
   const auto& ps = db.get<protocol_state_object>();
   db.modify(ps, [&](protocol_state_object& p) { p.num_supported_key_types = key_types; });
}

// Applies each pending correction once and deletes its row, so a second call finds nothing to do.
void settle_ram_corrections(tovarix::database& db, resource_limits::resource_limits_manager& limits,
                            ram_trace_hook* ram_trace) {
   const auto& indx = db.get_index<account_ram_correction_index, tovarix::by_id>();
   // The iterator is fetched anew from begin on each round, because removing the row invalidates
   // the old one.
   for (auto itr = indx.begin(); itr != indx.end(); itr = indx.begin()) {
      const int64_t current_ram_usage = limits.get_account_ram_usage(itr->name);
      const uint64_t correction = itr->ram_correction;
      int64_t ram_delta = 0;
      // The sign is tested first, so the cast to unsigned never sees a negative value. With usage
      // 100 and correction 150 the delta is -100, leaving zero; with usage 150 and correction 100
      // it is -100, leaving 50.
      if (current_ram_usage < 0 || static_cast<uint64_t>(current_ram_usage) < correction) {
         // never below zero: the correction is capped at what the account uses
         ram_delta = current_ram_usage > 0 ? -current_ram_usage : 0;
         JX_ELOG("account ${name} was to be reduced by ${adjust} bytes of RAM despite only using ${current} bytes of RAM",
                 ("name", itr->name)("adjust", correction)("current", current_ram_usage));
      } else {
         ram_delta = -static_cast<int64_t>(correction);  // correction <= usage <= INT64_MAX
      }
      // The hook is told before the usage changes, so that its label belongs to the change that
      // follows.
      if (ram_trace != nullptr) {
         ram_trace->on_ram_trace(jx::format_string("${id}", jx::mutable_variant_object()("id", itr->id._id)),
                                 "deferred_trx", "correction", "deferred_trx_ram_correction");
      }
      // Has to come before the removal, since the account name is read from the row.
      limits.add_pending_ram_usage(itr->name, ram_delta, false);
      db.remove(*itr);
   }
}

// Deletes one generated transaction and refunds its payer. The gto reference is dead once this
// returns, so the caller gets the RAM change as a value.
int64_t remove_generated_transaction(tovarix::database& db, resource_limits::resource_limits_manager& limits,
                                     ram_trace_hook* ram_trace, const generated_transaction_object& gto) {
   if (ram_trace != nullptr) {
      ram_trace->on_ram_trace(jx::format_string("${id}", jx::mutable_variant_object()("id", gto.id._id)),
                              "deferred_trx", "remove", "deferred_trx_removed");
   }
   // The refund is the fixed overhead plus the packed size: a 200-byte transaction gives back the
   // overhead and 200 bytes. The sum is made unsigned, then cast before negation so that the
   // result is truly negative.
   const int64_t ram_delta =
       -static_cast<int64_t>(billable_generated_transaction_overhead + static_cast<uint64_t>(gto.packed_trx.size()));
   limits.add_pending_ram_usage(gto.payer, ram_delta, false);
   db.remove(gto);
   return ram_delta;
}

// Takes the first row each time instead of iterating, because every call removes the row it was
// given. The loop ends when the index is empty.
void remove_all_generated_transactions(tovarix::database& db, resource_limits::resource_limits_manager& limits,
                                       ram_trace_hook* ram_trace) {
   const auto& idx = db.get_index<generated_transaction_multi_index, tovarix::by_id>();
   while (!idx.empty()) remove_generated_transaction(db, limits, ram_trace, *idx.begin());
}

}  // namespace korvo::chain
