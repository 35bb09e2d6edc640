// Link-level seams: functions the controller calls that come with other parts of the chain
// library (native actions, contract runtimes, startup and replay, the pending block's
// operations, protocol feature activation, snapshots, transaction execution). Each definition
// here is weak: the real one, linked into the same library, replaces it. Until then each one
// refuses with an error that names what is missing, so nothing is ever reported as done.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

#define KORVO_SEAM __attribute__((weak))

namespace korvo::chain {

namespace {

[[noreturn]] void missing(const char* what) {
   JX_THROW_EXCEPTION(unsupported_feature, "${what} is not linked into this build", ("what", what));
}

}  // namespace

KORVO_SEAM void controller_impl::startup(std::function<void()>, std::function<bool()>) {
   missing("startup from an existing state");
}
KORVO_SEAM void controller_impl::startup(std::function<void()>, std::function<bool()>,
                                         const std::shared_ptr<snapshot_reader>&) {
   missing("startup from a snapshot");
}
KORVO_SEAM void controller_impl::startup(std::function<void()>, std::function<bool()>, const genesis_state&) {
   missing("startup from a genesis state");
}
KORVO_SEAM block_timestamp_type controller_impl::pending_block_timestamp() const { missing("the pending block"); }
KORVO_SEAM std::deque<transaction_metadata_ptr> controller_impl::abort_block() { missing("aborting a pending block"); }
KORVO_SEAM void controller_impl::check_protocol_features(block_timestamp_type,
                                                         const boost::container::flat_set<digest_type>&,
                                                         const std::vector<digest_type>&) const {
   missing("the protocol feature activation check");
}
KORVO_SEAM controller::apply_blocks_result_t::status_t controller_impl::apply_irreversible_block(const block_handle&) {
   missing("applying blocks in the irreversible read mode");
}
#define KORVO_ACTIVATION_SEAM(F)                                                                                \
   template <>                                                                                                  \
   KORVO_SEAM void controller_impl::on_activation<builtin_protocol_feature_t::F>() {                           \
      missing("the activation step of " #F);                                                                    \
   }
KORVO_ACTIVATION_SEAM(preactivate_feature)
KORVO_ACTIVATION_SEAM(replace_deferred)
KORVO_ACTIVATION_SEAM(get_sender)
KORVO_ACTIVATION_SEAM(webauthn_key)
KORVO_ACTIVATION_SEAM(wtmsig_block_signatures)
KORVO_ACTIVATION_SEAM(action_return_value)
KORVO_ACTIVATION_SEAM(blockchain_parameters)
KORVO_ACTIVATION_SEAM(get_code_hash)
KORVO_ACTIVATION_SEAM(configurable_wasm_limits2)
KORVO_ACTIVATION_SEAM(crypto_primitives)
KORVO_ACTIVATION_SEAM(get_block_num)
KORVO_ACTIVATION_SEAM(bls_primitives2)
KORVO_ACTIVATION_SEAM(disable_deferred_trxs_stage_2)
KORVO_ACTIVATION_SEAM(tolvane)

}  // namespace korvo::chain
