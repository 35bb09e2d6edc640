#pragma once
// The zul-vm runtimes bound to the action context: what one contract run takes from the
// running action (receiver, action, linear memory, limits, the transaction's deadline timer)
// and the host object its host functions work on. `Host` is the `host_context` a run binds;
// the chain's own is `apply_context_host`. The optimizing compiler's runtime and tier take
// the same from the action through `apply_context_oc_policy`.

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/platform_timer.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/webassembly/apply_context_host.hpp>
#include <korvo/chain/webassembly/host_call.hpp>
#include <korvo/chain/webassembly/interface.hpp>
#include <korvo/chain/webassembly/zul_vm_host_functions.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/execution_context.hpp>
#include <korvo/chain/webassembly/zul_vm_runtime.hpp>

namespace korvo::chain::webassembly {

template <typename Host>
struct apply_context_runtime_policy {
   using host_functions = zul_vm_host_functions;

   /// The calling thread's linear memory, reused by every run on the thread.
   static korvo::vm::wasm_allocator& memory() {
      thread_local korvo::vm::wasm_allocator m;
      return m;
   }

   /// The transaction's timer as the watchdog sees it; one per thread, rebound for each run.
   struct transaction_deadline final : zul_vm_runtime::deadline_timer {
      platform_timer* timer = nullptr;
      bool expired() const override {
         const auto s = timer->timer_state();
         return s == platform_timer::state_t::timed_out || s == platform_timer::state_t::interrupted;
      }
      void set_expiration_callback(void (*callback)(void*), void* arg) override {
         timer->set_expiration_callback(callback, arg);
      }
   };

   static zul_vm_runtime::call_inputs inputs(apply_context& context) {
      registered_zul_vm_host_functions();
      thread_local transaction_deadline deadline;
      deadline.timer = &context.trx_context.deadline_timer.timer;
      zul_vm_runtime::call_inputs in;
      in.receiver = context.receiver.to_uint64_t();
      in.account = context.act->account.to_uint64_t();
      in.name = context.act->name.to_uint64_t();
      in.memory = &memory();
      if (context.control.is_builtin_activated(builtin_protocol_feature_t::configurable_wasm_limits2)) {
         const auto& limits = context.control.get_global_properties().wasm_configuration;
         in.configured_limits = zul_vm_runtime::wasm_limits{limits.max_pages, limits.max_call_depth};
      }
      in.timer = &deadline;
      return in;
   }

   template <typename F>
   static void with_host(apply_context& context, F&& f) {
      Host host(context);
      interface iface(host, &memory());
      f(&iface);
   }

   static void checktime(apply_context& context) { context.trx_context.checktime(); }
};

/// What a run of compiled code takes from the running action: its names, the chain's own
/// host functions, the configured limits, and the transaction's deadline timer and check, as
/// the zul-vm engines take them.
class apply_execution_context final : public zulvmoc::execution_context {
 public:
   explicit apply_execution_context(apply_context& context);
   ~apply_execution_context() override;

   uint64_t receiver() const override;
   uint64_t action_account() const override;
   uint64_t action_name() const override;
   host_context& host() override;
   std::optional<zulvmoc::run_limits> configured_limits() const override;
   void set_expiration_callback(void (*callback)(void*), void* data) override;
   void checktime() override;

 private:
   apply_context& context;
   apply_context_host host_object;
};

/// The policy of the optimizing compiler's runtime and tier over the action context.
struct apply_context_oc_policy {
   static bool is_whitelisted(apply_context& context) { return context.is_zul_vm_oc_whitelisted(); }
   static bool is_write_window(apply_context& context) { return context.control.is_write_window(); }
   static name receiver(apply_context& context) { return context.receiver; }
   template <typename F>
   static void with_execution_context(apply_context& context, F&& f) {
      apply_execution_context ec(context);
      f(static_cast<zulvmoc::execution_context&>(ec));
   }
   /// Runs `f` with the transaction's CPU billing (and so its deadline) paused.
   template <typename F>
   static void with_billing_paused(apply_context& context, F&& f) {
      context.trx_context.pause_billing_timer();
      try {
         f();
      } catch (...) {
         context.trx_context.resume_billing_timer();
         throw;
      }
      context.trx_context.resume_billing_timer();
   }
};

/// The contract runtime facade's factory for the zul-vm engines over the chain's own host
/// functions (`apply_context_host`), built once in the library; VM type 2 is what
/// `optimizing` makes.
wasm_interface::runtime_factory apply_context_runtime_factory(zul_vm_runtime::optimizing_runtime_maker optimizing = {});

}  // namespace korvo::chain::webassembly
