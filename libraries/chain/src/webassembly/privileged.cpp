// The privileged host functions of the action context: account flags, resource limits,
// consensus and contract-code parameters, feature pre-activation, and the producer schedule
// and finalizer policy proposals. The call checks have already refused unprivileged callers.
#include <korvo/chain/webassembly/apply_context_host.hpp>

#include <korvo/chain/apply_context.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/wasm_config.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>
#include <korvo/chain/webassembly/privileged_settings.hpp>
#include <korvo/chain/webassembly/producer_proposals.hpp>

#include <string>

namespace korvo::chain::webassembly {

namespace {

constexpr const char* privileged_source = "libraries/chain/webassembly/privileged";

// State-changing members refuse read-only transactions before they look at their arguments.
void refuse_read_only(const transaction_context& trx, const char* function) {
   if (trx.is_read_only()) {
      // The text lives in a named local because only its c_str() pointer is handed on, and it must
      // stay valid while the error is being built. For set_privileged it reads "set_privileged not
      // allowed in a readonly transaction".
      const std::string message = std::string(function) + " not allowed in a readonly transaction";
      throw_host_error<wasm_execution_error>(privileged_source, __LINE__, function, message.c_str());
   }
}

// Uses get instead of find, so callers receive a reference and have no null case to handle.
const account_metadata_object& metadata_of(const tovarix::database& db, name account) {
   return db.get<account_metadata_object, by_name>(account);
}

}  // namespace

bool apply_context_host::is_privileged(name account) { return metadata_of(context.db, account).is_privileged(); }

void apply_context_host::set_privileged(name account, bool is_priv) {
   refuse_read_only(context.trx_context, "set_privileged");
   const auto& meta = metadata_of(context.db, account);
   // The row is const outside this call; changes go through modify, which hands the lambda a
   // writable object.
   context.db.modify(meta, [&](account_metadata_object& m) { m.set_privileged(is_priv); });
}

// The three pointers are dereferenced without a test, so they must point to writable values. Being
// a read, it is allowed in read-only transactions.
void apply_context_host::get_resource_limits(name account, int64_t* ram_bytes, int64_t* net_weight, int64_t* cpu_weight) {
   context.control.get_resource_limits_manager().get_account_limits(account, *ram_bytes, *net_weight, *cpu_weight);
}

void apply_context_host::set_resource_limits(name account, int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight) {
   refuse_read_only(context.trx_context, "set_resource_limits");
   // The values are checked before the mutable manager is touched, so a refused value leaves the
   // limits as they were.
   check_resource_limit_values(ram_bytes, net_weight, cpu_weight);
   // The account joins ram_checked_accounts only when set_account_limits returns true. The
   // transient flag is passed along so that the manager knows what kind of transaction is making
   // the change.
   if (context.control.get_mutable_resource_limits_manager().set_account_limits(account, ram_bytes, net_weight, cpu_weight,
                                                                        context.trx_context.is_transient()))
      context.trx_context.ram_checked_accounts.insert(account);
}

uint32_t apply_context_host::get_blockchain_parameters_packed(std::span<char> packed_blockchain_parameters) {
   // The webassembly:: qualifier is needed: inside this member the plain name would find the
   // member itself and hide the free function.
   return webassembly::get_blockchain_parameters_packed(context.control.get_global_properties().configuration,
                                                         packed_blockchain_parameters);
}

void apply_context_host::set_blockchain_parameters_packed(std::span<const char> packed_blockchain_parameters) {
   refuse_read_only(context.trx_context, "set_blockchain_parameters_packed");
   const auto& gpo = context.control.get_global_properties();
   // The new configuration is built completely before modify is called. If unpacking or checking
   // throws, the stored configuration is unchanged, and the lambda has only an assignment left to
   // do.
   const chain_config_v1 updated =
       webassembly::set_blockchain_parameters_packed(gpo.configuration, packed_blockchain_parameters);
   context.db.modify(gpo, [&](global_property_object& g) { g.configuration = updated; });
}

// Unlike the fixed getter above, the caller names the parameters it wants by packed ids. The
// controller is passed as well as the configuration.
uint32_t apply_context_host::get_parameters_packed(std::span<const char> packed_parameter_ids,
                                              std::span<char> packed_parameters) {
   return webassembly::get_parameters_packed(context.control.get_global_properties().configuration, context.control,
                                             packed_parameter_ids, packed_parameters);
}

void apply_context_host::set_parameters_packed(std::span<const char> packed_parameters) {
   refuse_read_only(context.trx_context, "set_parameters_packed");
   const auto& gpo = context.control.get_global_properties();
   // Starts from the current configuration and returns a full updated copy, which then replaces
   // the stored one as a whole.
   const chain_config_v1 updated = webassembly::set_parameters_packed(gpo.configuration, context.control, packed_parameters);
   context.db.modify(gpo, [&](global_property_object& g) { g.configuration = updated; });
}

// The second argument is part of the signature but has no effect here. The return value is the
// size reported by pack_wasm_parameters.
uint32_t apply_context_host::get_wasm_parameters_packed(std::span<char> packed_parameters, uint32_t) {
   return static_cast<uint32_t>(pack_wasm_parameters(context.control.get_global_properties().wasm_configuration,
                                                     packed_parameters.data(), packed_parameters.size()));
}

void apply_context_host::set_wasm_parameters_packed(std::span<const char> packed_parameters) {
   refuse_read_only(context.trx_context, "set_wasm_parameters_packed");
   // Decoding comes first, so a failure there happens before the global properties are opened for
   // change.
   const wasm_config updated = unpack_wasm_parameters(packed_parameters.data(), packed_parameters.size());
   context.db.modify(context.control.get_global_properties(), [&](global_property_object& g) { g.wasm_configuration = updated; });
}

// Dereferences the digest directly, so the pointer must not be null. The controller also learns
// whether the transaction is transient.
void apply_context_host::preactivate_feature(const jx::sha256* feature_digest) {
   refuse_read_only(context.trx_context, "preactivate_feature");
   context.control.preactivate_feature(*feature_digest, context.trx_context.is_transient());
}

// Takes the legacy layout and asks for key validation with the final true. The result is whatever
// the controller returns for the proposal.
int64_t apply_context_host::set_proposed_producers(std::span<const char> packed_producer_schedule) {
   refuse_read_only(context.trx_context, "set_proposed_producers");
   return set_proposed_producers_common(
       context, unpack_legacy_producers(packed_producer_schedule), true);
}

int64_t apply_context_host::set_proposed_producers_ex(uint64_t packed_producer_format,
                                                 std::span<const char> packed_producer_schedule) {
   // Runs ahead of the format test, so a read-only transaction gets this function's name in its
   // error, even for format 0, which is forwarded to a member with the same check.
   refuse_read_only(context.trx_context, "set_proposed_producers_ex");
   if (packed_producer_format == 0) return set_proposed_producers(packed_producer_schedule);
   // Format 1 carries producer authorities, and its keys are passed on with require_valid_keys
   // false, unlike format 0.
   if (packed_producer_format == 1)
      return set_proposed_producers_common(
          context, unpack_producer_authorities(packed_producer_schedule), false);
   // No return follows, so throw_host_error must never come back; otherwise control would run off
   // the end of a function that has a result.
   throw_host_error<wasm_execution_error>(privileged_source, __LINE__, "set_proposed_producers_ex",
                                                       "Producer schedule is in an unknown format!");
}

void apply_context_host::set_finalizers(uint64_t packed_finalizer_format, std::span<const char> packed_finalizer_policy) {
   refuse_read_only(context.trx_context, "set_finalizers");
   // Format 0 is the only one accepted, and the test precedes any reading of the policy bytes.
   if (packed_finalizer_format != 0)
      throw_host_error<wasm_execution_error>(privileged_source, __LINE__, "set_finalizers",
                                                          "Finalizer policy is in an unknown format!");
   // The policy is handed to the transaction context, not written to the database here.
   context.trx_context.set_proposed_finalizers(read_proposed_finalizer_policy(packed_finalizer_policy));
}

// Shared final step of both schedule formats: check the list, then give it to the controller. The
// list is consumed, so the caller must not use it afterwards.
int64_t set_proposed_producers_common(apply_context& context, std::vector<producer_authority>&& producers,
                                      bool require_valid_keys) {
   // The facts are callables, so each value is looked up only if the check asks for it. They
   // capture context by reference and must not outlive this call.
   const producer_schedule_facts facts{
       [&] { return context.control.is_builtin_activated(builtin_protocol_feature_t::disallow_empty_producer_schedule); },
       [&] { return context.db.get<protocol_state_object>().num_supported_key_types; },
       [&](name n) { return context.is_account(n); }};
   // Must stay ahead of the std::move below, since it reads the producers that the next call takes
   // over.
   check_proposed_producers(producers, require_valid_keys, facts);
   return context.control.set_proposed_producers(context.trx_context, std::move(producers));
}

}  // namespace korvo::chain::webassembly
