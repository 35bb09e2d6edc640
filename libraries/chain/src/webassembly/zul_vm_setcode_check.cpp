/*
 * Checks contract code against the host functions of the zul VM and an intrinsic whitelist, either
 * with the VM's own settings or under a given wasm_config. The binder hangs both checks into a
 * validation environment as callbacks, and whatever validate throws passes through them to the
 * caller.
 */
#include <korvo/chain/webassembly/zul_vm_host_functions.hpp>
#include <korvo/chain/webassembly/zul_vm_setcode_check.hpp>

namespace korvo::chain::webassembly {

void zul_vm_validate_code(const std::vector<char>& code, const zul_vm_runtime::intrinsic_whitelist& whitelisted) {
   registered_zul_vm_host_functions();
   zul_vm_runtime::validate<zul_vm_host_functions>(std::vector<uint8_t>(code.begin(), code.end()), whitelisted);
}

void zul_vm_validate_code(const std::vector<char>& code, const wasm_config& config,
                          const zul_vm_runtime::intrinsic_whitelist& whitelisted) {
   registered_zul_vm_host_functions();
   zul_vm_runtime::validate<zul_vm_host_functions>(std::vector<uint8_t>(code.begin(), code.end()), config,
                                                   whitelisted);
}

void bind_zul_vm_validation(wasm_validations::new_code_environment& environment,
                            zul_vm_runtime::intrinsic_whitelist whitelisted) {
   // The whitelist is captured by value because the parameter ends when the binder returns, while
   // the stored callbacks run later.
   environment.zul_vm_validate = [whitelisted](const std::vector<char>& code) {
      zul_vm_validate_code(code, whitelisted);
   };
   environment.zul_vm_validate_configured = [whitelisted](const std::vector<char>& code, const wasm_config& config) {
      zul_vm_validate_code(code, config, whitelisted);
   };
}

} // namespace korvo::chain::webassembly
