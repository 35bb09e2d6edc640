// The zul-vm engines bound to the chain's own host functions, instantiated once here, and the
// action's side of a run of compiled code.

#include <korvo/chain/webassembly/apply_context_runtime.hpp>

#include <korvo/chain/webassembly/apply_context_host.hpp>

namespace korvo::chain::webassembly {

// The maker is moved into the factory, which ties the engines to apply_context_host as the object
// that serves host calls.
wasm_interface::runtime_factory apply_context_runtime_factory(zul_vm_runtime::optimizing_runtime_maker optimizing) {
   return zul_vm_runtime::make_zul_vm_runtime_factory<apply_context_runtime_policy<apply_context_host>>(
       std::move(optimizing));
}

// The host object is built from the same action context, so the facts read here and the host
// functions the code calls see the same action.
apply_execution_context::apply_execution_context(apply_context& context) : context(context), host_object(context) {}
apply_execution_context::~apply_execution_context() = default;

uint64_t apply_execution_context::receiver() const { return context.receiver.to_uint64_t(); }
uint64_t apply_execution_context::action_account() const { return context.act->account.to_uint64_t(); }
uint64_t apply_execution_context::action_name() const { return context.act->name.to_uint64_t(); }
host_context& apply_execution_context::host() { return host_object; }

// An empty result means that no limits are set by the chain, as long as the feature is not
// activated. Afterwards the page and call depth limits are read anew from the global properties
// for each call.
std::optional<zulvmoc::run_limits> apply_execution_context::configured_limits() const {
   if (!context.control.is_builtin_activated(builtin_protocol_feature_t::configurable_wasm_limits2))
      return std::nullopt;
   const auto& limits = context.control.get_global_properties().wasm_configuration;
   return zulvmoc::run_limits{limits.max_pages, limits.max_call_depth};
}

// The callback goes to the transaction's own deadline timer, which outlives this single action, so
// the data pointer must stay valid for as long as the callback is set.
void apply_execution_context::set_expiration_callback(void (*callback)(void*), void* data) {
   context.trx_context.deadline_timer.timer.set_expiration_callback(callback, data);
}

void apply_execution_context::checktime() { context.trx_context.checktime(); }

}  // namespace korvo::chain::webassembly
