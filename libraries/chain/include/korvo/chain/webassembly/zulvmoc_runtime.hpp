#pragma once
// The optimizing compiler as a contract runtime of the facade: a synchronous code cache, and
// an executor with a linear memory for the thread that built the runtime and for every thread
// prepared by init_thread_local_data. An instantiated module looks its compiled code up when
// an action runs (compiling it first when needed) and hands it to the calling thread's
// executor.
//
// What a call needs of its action comes through a policy, the seam to the action context:
//   static bool is_whitelisted(apply_context&);
//   static bool is_write_window(apply_context&);
//   static korvo::chain::name receiver(apply_context&);
//   template <typename F> static void with_billing_paused(apply_context&, F&& f);
//   template <typename F> static void with_execution_context(apply_context&, F&& f); // f(zulvmoc::execution_context&)

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_interface.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/executor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/thread_executors.hpp>

#include <filesystem>
#include <memory>
#include <thread>

namespace korvo::chain::webassembly::zulvmoc {

namespace oc = korvo::chain::zulvmoc;

template <typename Policy>
class zulvmoc_runtime;

template <typename Policy>
class zulvmoc_instantiated_module : public wasm_instantiated_module_interface {
 public:
   zulvmoc_instantiated_module(const jx::sha256& code_hash, uint8_t vm_version, zulvmoc_runtime<Policy>& runtime)
       : code_hash(code_hash), vm_version(vm_version), runtime(runtime) {}
   ~zulvmoc_instantiated_module() override { runtime.code_cache.free_code(code_hash, vm_version); }

   void apply(apply_context& context) override {
      const oc::code_cache_base::mode mode{Policy::is_whitelisted(context), false, Policy::is_write_window(context)};
      const oc::code_descriptor* found = nullptr;
      const auto lookup = [&] {
         found = runtime.code_cache.get_descriptor_for_code_sync(mode, Policy::receiver(context), code_hash, vm_version);
      };
      // Compiling is this engine's instantiation: as the other engines' instantiation, it is
      // not billed to the transaction and does not run against its deadline.
      if (runtime.code_cache.has_code(code_hash))
         lookup();
      else
         Policy::with_billing_paused(context, lookup);
      if (found == nullptr) JX_THROW_EXCEPTION(wasm_execution_error, "ZUL VM OC instantiation failed", );
      // A copy: the index entry may change while the contract runs.
      const oc::code_descriptor cd = *found;
      auto [exec, mem] = runtime.executor_of_this_thread();
      // Named captures: clang 14 cannot capture structured bindings implicitly.
      Policy::with_execution_context(context, [&cd, &exec = exec, &mem = mem](oc::execution_context& ec) {
         exec.execute(cd, mem, ec);
      });
   }

 private:
   jx::sha256               code_hash;
   uint8_t                  vm_version;
   zulvmoc_runtime<Policy>& runtime;
};

template <typename Policy>
class zulvmoc_runtime : public wasm_runtime_interface {
 public:
   zulvmoc_runtime(const std::filesystem::path& data_dir, const oc::config& config, const oc::wasm_code_source& db)
       : code_cache(data_dir, config, db), main_executor(code_cache), main_memory(oc::memory::runtime_pages),
         main_thread(std::this_thread::get_id()) {}

   std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char*, std::size_t,
                                                                          const jx::sha256& code_hash, const uint8_t&,
                                                                          const uint8_t& vm_version) override {
      return std::make_unique<zulvmoc_instantiated_module<Policy>>(code_hash, vm_version, *this);
   }

   void init_thread_local_data() override { executors.prepare(code_cache, oc::memory::thread_pages); }

   /// Whether the calling thread can run contracts on this runtime.
   bool thread_is_prepared() const {
      return std::this_thread::get_id() == main_thread || executors.of_this_thread().exec != nullptr;
   }

   oc::code_cache_sync code_cache;

 private:
   friend class zulvmoc_instantiated_module<Policy>;

   std::pair<oc::executor&, oc::memory&> executor_of_this_thread() {
      if (std::this_thread::get_id() == main_thread) return {main_executor, main_memory};
      const oc::thread_executors::pair p = executors.of_this_thread();
      if (p.exec == nullptr || p.mem == nullptr)
         JX_THROW_EXCEPTION(wasm_execution_error, "ZUL VM OC is not prepared on this thread", );
      return {*p.exec, *p.mem};
   }

   oc::executor    main_executor;
   oc::memory      main_memory;
   std::thread::id main_thread;
   /// The other threads' pairs, this runtime's own: the executors map this runtime's code
   /// cache file.
   oc::thread_executors executors;
};

} // namespace korvo::chain::webassembly::zulvmoc
