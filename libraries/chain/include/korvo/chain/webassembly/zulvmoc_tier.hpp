#pragma once
// The optimizing compiler's tier for tier-up: an asynchronous code cache whose compiles never
// make a caller wait, and an executor with a memory per thread (528 pages for the thread that
// builds the tier, 10 for every thread prepared later), kept apart from those of every other
// tier or runtime in the process.
//
// The policy is that of zulvmoc_runtime.hpp; only with_execution_context is used here.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_interface.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/executor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/thread_executors.hpp>

#include <memory>

namespace korvo::chain::webassembly::zulvmoc {

namespace oc = korvo::chain::zulvmoc;

template <typename Policy>
class zulvmoc_tier : public wasm_oc_tier {
 public:
   zulvmoc_tier(const std::filesystem::path& data_dir, const oc::config& config, const oc::wasm_code_source& db,
                compile_complete on_complete)
       : cache(data_dir, config, db, std::move(on_complete)) {
      executors.prepare(cache, oc::memory::runtime_pages);
   }

   std::optional<oc::code_descriptor> find(lookup_mode mode, name receiver, const jx::sha256& code_hash,
                                           uint8_t vm_version) override {
      oc::code_cache_base::get_cd_failure failure = oc::code_cache_base::get_cd_failure::not_yet;
      const oc::code_descriptor* cd = cache.get_descriptor_for_code(
          {mode.whitelisted, mode.high_priority, mode.write_window}, receiver, code_hash, vm_version, failure);
      if (cd == nullptr) return std::nullopt;
      return *cd;
   }

   void execute(const oc::code_descriptor& cd, apply_context& context) override {
      const oc::thread_executors::pair p = executors.of_this_thread();
      if (p.exec == nullptr || p.mem == nullptr)
         JX_THROW_EXCEPTION(wasm_execution_error, "ZUL VM OC is not prepared on this thread", );
      Policy::with_execution_context(context, [&](oc::execution_context& ec) { p.exec->execute(cd, *p.mem, ec); });
   }

   void init_thread_local_data() override { executors.prepare(cache, oc::memory::thread_pages); }

   void free_code(const jx::sha256& code_hash, uint8_t vm_version) override { cache.free_code(code_hash, vm_version); }
   bool has_compiled_code(const jx::sha256& code_hash) const override { return cache.has_code(code_hash); }

   oc::code_cache_async cache;

 private:
   /// This tier's own per-thread pairs: the executors map this tier's code cache file.
   oc::thread_executors executors;
};

/// The facade's tier maker for programs that link the optimizing compiler.
template <typename Policy>
oc_tier_factory make_zulvmoc_tier_factory() {
   return [](const std::filesystem::path& data_dir, const oc::config& config, const oc::wasm_code_source& db,
             wasm_oc_tier::compile_complete on_complete) -> std::unique_ptr<wasm_oc_tier> {
      return std::make_unique<zulvmoc_tier<Policy>>(data_dir, config, db, std::move(on_complete));
   };
}

} // namespace korvo::chain::webassembly::zulvmoc
