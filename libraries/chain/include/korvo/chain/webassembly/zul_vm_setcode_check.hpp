#pragma once
// The zul-vm steps of the check of new contract code, over the process table of host functions.

#include <korvo/chain/wasm_korvo_validation.hpp>
#include <korvo/chain/webassembly/zul_vm_validation.hpp>

namespace korvo::chain::webassembly {

/// zul-vm's validating parse under its fixed set-code options.
void zul_vm_validate_code(const std::vector<char>& code, const zul_vm_runtime::intrinsic_whitelist& whitelisted);
/// zul-vm's validating parse under the on-chain limits.
void zul_vm_validate_code(const std::vector<char>& code, const wasm_config& config,
                          const zul_vm_runtime::intrinsic_whitelist& whitelisted);

/// Fills both zul-vm steps of `environment`; `whitelisted` answers from the protocol state.
void bind_zul_vm_validation(wasm_validations::new_code_environment& environment,
                            zul_vm_runtime::intrinsic_whitelist whitelisted);

} // namespace korvo::chain::webassembly
