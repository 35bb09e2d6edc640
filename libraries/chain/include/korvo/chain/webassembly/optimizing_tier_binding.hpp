#pragma once
// The optimizing compiler as the chain reaches it. The compiler lives in a library above the
// chain library, and works only in a program whose compile monitor runs; such a program
// installs its makers here once, before it builds a controller. Without an installation the
// controller refuses the forced optimizing runtime and runs every contract on its base
// runtime, whatever the tier-up mode.

#include <korvo/chain/wasm_interface.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace korvo::chain {

struct optimizing_tier_binding {
   /// The optimizing compiler as the base runtime (VM type zul_vm_oc).
   std::function<std::unique_ptr<wasm_runtime_interface>(
       const std::filesystem::path& data_dir, const zulvmoc::config& config, const zulvmoc::wasm_code_source& db)>
       runtime;
   /// The tier that tier-up runs compiled code on.
   oc_tier_factory tier;
};

/// Installs (or, with empty makers, removes) the process's binding.
void install_optimizing_tier(optimizing_tier_binding binding);
/// A copy of the installed binding; empty makers when none is installed.
optimizing_tier_binding installed_optimizing_tier();

} // namespace korvo::chain
