/*
 * Connects the optimizing tier to the chain by installing two factories, one for a runtime that
 * works alone and one for the tier. Both use the same apply_context policy.
 */
#include <korvo/chain/webassembly/zul-vm-oc/chain_binding.hpp>

#include <korvo/chain/webassembly/apply_context_runtime.hpp>
#include <korvo/chain/webassembly/optimizing_tier_binding.hpp>
#include <korvo/chain/webassembly/zulvmoc_runtime.hpp>
#include <korvo/chain/webassembly/zulvmoc_tier.hpp>

namespace korvo::chain::zulvmoc {

void install_chain_binding() {
   using policy = webassembly::apply_context_oc_policy;
   optimizing_tier_binding binding;
   // Builds a new runtime on each call and hands its ownership to the caller.
   binding.runtime = [](const std::filesystem::path& data_dir, const config& oc_config,
                        const wasm_code_source& db) -> std::unique_ptr<wasm_runtime_interface> {
      return std::make_unique<webassembly::zulvmoc::zulvmoc_runtime<policy>>(data_dir, oc_config, db);
   };
   binding.tier = webassembly::zulvmoc::make_zulvmoc_tier_factory<policy>();
   install_optimizing_tier(std::move(binding));
}

} // namespace korvo::chain::zulvmoc
