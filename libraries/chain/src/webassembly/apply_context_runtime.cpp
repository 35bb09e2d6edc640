// The zul-vm engines bound to the chain's own host functions, instantiated once here.

#include <korvo/chain/webassembly/apply_context_runtime.hpp>

#include <korvo/chain/webassembly/apply_context_host.hpp>

namespace korvo::chain::webassembly {

wasm_interface::runtime_factory apply_context_runtime_factory() {
   return zul_vm_runtime::make_zul_vm_runtime_factory<apply_context_runtime_policy<apply_context_host>>();
}

}  // namespace korvo::chain::webassembly
