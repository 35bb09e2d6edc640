// The activation steps of the builtin protocol features that change the state when a block
// activates them. They run inside the activating block's undo session.

#include "controller_impl.hpp"

#include <korvo/chain/controller/feature_activation.hpp>
#include <korvo/chain/transaction_object.hpp>

namespace korvo::chain {

using bpf = builtin_protocol_feature_t;

// Gives each builtin feature with a state change its own specialization of on_activation; the
// controller_impl constructor registers them with set_activation_handler, so a specialization
// added here also needs its line there. Most of them only hand the feature's list of intrinsics to
// whitelist_intrinsics. The rest settle RAM corrections, raise the number of key types or empty
// the table of generated transactions. All of them work on db, which is how dropping the block
// also takes their effect back.
template <>
void controller_impl::on_activation<bpf::preactivate_feature>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::preactivate_feature));
}

template <>
void controller_impl::on_activation<bpf::replace_deferred>() {
   // ram_trace() is null while no deep mind logger is set, so the settlement is traced only when
   // someone listens.
   settle_ram_corrections(db, limits_manager, ram_trace());
}

template <>
void controller_impl::on_activation<bpf::get_sender>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::get_sender));
}

template <>
void controller_impl::on_activation<bpf::webauthn_key>() {
   // Sets the total instead of adding one, so the result does not depend on the number stored
   // before.
   set_num_supported_key_types(db, 3);  // K1, R1 and WA
}

template <>
void controller_impl::on_activation<bpf::wtmsig_block_signatures>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::wtmsig_block_signatures));
}

template <>
void controller_impl::on_activation<bpf::action_return_value>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::action_return_value));
}

template <>
void controller_impl::on_activation<bpf::blockchain_parameters>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::blockchain_parameters));
}

template <>
void controller_impl::on_activation<bpf::get_code_hash>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::get_code_hash));
}

template <>
void controller_impl::on_activation<bpf::configurable_wasm_limits2>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::configurable_wasm_limits2));
}

template <>
void controller_impl::on_activation<bpf::crypto_primitives>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::crypto_primitives));
}

template <>
void controller_impl::on_activation<bpf::get_block_num>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::get_block_num));
}

template <>
void controller_impl::on_activation<bpf::bls_primitives2>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::bls_primitives2));
}

template <>
void controller_impl::on_activation<bpf::disable_deferred_trxs_stage_2>() {
   // Each round takes the first row afresh, because removing a row invalidates an iterator to it.
   // The loop ends only because remove_scheduled_transaction deletes the row it is given: three
   // rows take three rounds, and an empty table takes none.
   const auto& idx = db.get_index<generated_transaction_multi_index, tovarix::by_id>();
   while (!idx.empty()) remove_scheduled_transaction(*idx.begin());
}

template <>
void controller_impl::on_activation<bpf::tolvane>() {
   whitelist_intrinsics(db, intrinsics_whitelisted_on_activation(bpf::tolvane));
}

}  // namespace korvo::chain
