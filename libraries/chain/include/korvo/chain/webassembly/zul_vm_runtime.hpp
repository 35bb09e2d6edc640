#pragma once
// The zul-vm runtimes of the contract runtime facade: the interpreter and the JIT. Each
// instantiates a contract's code once and runs its "apply" for every action on the calling
// thread's own execution context, under the transaction's deadline watchdog, turning engine
// failures into chain errors.
//
// What a call needs of its action (receiver, action, linear memory, limits, deadline, host
// object) comes through a host policy, the seam to the action context:
//   using host_functions = korvo::vm::registered_host_functions<Host, execution_interface, Converter>;
//   static call_inputs inputs(apply_context&);
//   template <typename F> static void with_host(apply_context&, F&& f); // f(Host*)
//   static void checktime(apply_context&);  // raises the transaction's deadline error

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_interface.hpp>

#include <korvo/vm/backend.hpp>
#include <korvo/vm/host_function.hpp>
#include <korvo/vm/jit/jit_backend.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <sys/mman.h>

namespace korvo::chain::webassembly::zul_vm_runtime {

/// The engine forms.
struct interpreter {};
struct jit {};

/// The transaction's deadline timer as the watchdog uses it.
class deadline_timer {
 public:
   virtual ~deadline_timer() = default;
   /// True when the deadline has already passed (expired or interrupted).
   virtual bool expired() const = 0;
   /// Registers the callback run at expiry (possibly on another thread); null clears it.
   virtual void set_expiration_callback(void (*callback)(void*), void* arg) = 0;
};

struct wasm_limits {
   uint32_t max_pages = 528;
   uint32_t max_call_depth = 251;
};

/// What one call needs of its action.
struct call_inputs {
   uint64_t receiver = 0;
   uint64_t account = 0;
   uint64_t name = 0;
   korvo::vm::wasm_allocator* memory = nullptr;
   /// The configured limits when configurable_wasm_limits is active; otherwise the defaults apply.
   std::optional<wasm_limits> configured_limits;
   deadline_timer* timer = nullptr;
};

namespace detail {

/// Revokes access to the module's code when the deadline passes; the running contract
/// faults at its next instruction there and the call ends as a timeout.
class checktime_watchdog {
 public:
   checktime_watchdog(deadline_timer* timer, void* code, std::size_t code_size, int restore_protection)
       : timer(timer), code(code), code_size(code_size), restore_protection(restore_protection),
         flag(&korvo::vm::timed_run_has_timed_out) {
      if (!timer)
         return;
      timer->set_expiration_callback(&callback, this);
      if (timer->expired())
         callback(this);
   }
   ~checktime_watchdog() {
      if (timer)
         timer->set_expiration_callback(nullptr, nullptr);
      if (flag->load()) {
         if (code && code_size)
            mprotect(code, code_size, restore_protection);
         flag->store(false);
      }
   }
   checktime_watchdog(const checktime_watchdog&) = delete;
   checktime_watchdog& operator=(const checktime_watchdog&) = delete;

   bool timed_out() const { return flag->load(); }

   static void callback(void* arg) {
      auto* self = static_cast<checktime_watchdog*>(arg);
      self->flag->store(true);
      if (self->code && self->code_size)
         mprotect(self->code, self->code_size, PROT_NONE);
   }

 private:
   deadline_timer* timer;
   void* code;
   std::size_t code_size;
   int restore_protection;
   std::atomic<bool>* flag;
};

template <typename Engine, typename HostFunctions>
struct engine_types;
template <typename HostFunctions>
struct engine_types<interpreter, HostFunctions> {
   using backend_t = korvo::vm::interpreter_backend<HostFunctions>;
   static std::unique_ptr<backend_t> build(const char* code, std::size_t size) {
      return std::make_unique<backend_t>(reinterpret_cast<const uint8_t*>(code), size,
                                         korvo::vm::apply_options{65536, 0}, false);
   }
   static std::pair<void*, std::size_t> code_segment(backend_t& b) {
      return {b.get_module().allocator.code_base(), b.get_module().allocator.code_size()};
   }
   static constexpr int code_protection = PROT_READ | PROT_WRITE;
   static uint32_t apply_index(backend_t& b) { return b.get_module().get_exported_function("apply"); }
};
template <typename HostFunctions>
struct engine_types<jit, HostFunctions> {
   using backend_t = korvo::vm::jit_backend<HostFunctions>;
   static std::unique_ptr<backend_t> build(const char* code, std::size_t size) {
      return std::make_unique<backend_t>(reinterpret_cast<const uint8_t*>(code), size,
                                         korvo::vm::apply_options{65536, 0});
   }
   static std::pair<void*, std::size_t> code_segment(backend_t& b) {
      return {const_cast<uint8_t*>(b.get_jit_module().code_base), b.get_jit_module().code_size};
   }
   static constexpr int code_protection = PROT_EXEC;
   static uint32_t apply_index(backend_t& b) { return b.get_jit_module().get_exported_function("apply"); }
};

} // namespace detail

template <typename Engine, typename Policy>
class zul_vm_runtime;

template <typename Engine, typename Policy>
class zul_vm_instantiated_module : public wasm_instantiated_module_interface {
   using types = detail::engine_types<Engine, typename Policy::host_functions>;
   using backend_t = typename types::backend_t;
   using context_t = typename backend_t::context_t;

 public:
   zul_vm_instantiated_module(zul_vm_runtime<Engine, Policy>* runtime, std::unique_ptr<backend_t> backend)
       : runtime(runtime), backend(std::move(backend)) {}

   void apply(apply_context& context) override {
      call_inputs in = Policy::inputs(context);
      wasm_limits limits = in.configured_limits.value_or(wasm_limits{});
      context_t& ctx = thread_context();
      ctx.set_wasm_allocator(in.memory);
      auto [code, code_size] = types::code_segment(*backend);
      try {
         detail::checktime_watchdog watchdog(in.timer, code, code_size, types::code_protection);
         try {
            ctx.set_max_pages(std::min<uint32_t>(limits.max_pages, 65536));
            ctx.set_max_call_depth(limits.max_call_depth);
            Policy::with_host(context, [&](auto* host) {
               backend->initialize(ctx, host);
               ctx.execute(host, types::apply_index(*backend), in.receiver, in.account, in.name);
            });
         } catch (const korvo::vm::wasm_memory_exception&) {
            if (watchdog.timed_out())
               throw korvo::vm::timeout_exception("execution timed out");
            throw;
         }
      } catch (const korvo::vm::timeout_exception&) {
         Policy::checktime(context);
      } catch (const korvo::vm::wasm_memory_exception& e) {
         JX_THROW_EXCEPTION(wasm_execution_error, "access violation: ${d}", ("d", std::string(e.detail())));
      } catch (const korvo::vm::exception& e) {
         JX_THROW_EXCEPTION(wasm_execution_error, "zul-vm system failure: ${d}", ("d", std::string(e.detail())));
      }
   }

 private:
   /// The calling thread's context of this engine form, built on first use.
   static context_t& thread_context() {
      thread_local context_t ctx;
      return ctx;
   }

   zul_vm_runtime<Engine, Policy>* runtime;
   std::unique_ptr<backend_t> backend;
};

template <typename Engine, typename Policy>
class zul_vm_runtime : public wasm_runtime_interface {
   using types = detail::engine_types<Engine, typename Policy::host_functions>;

 public:
   std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char* code, std::size_t code_size,
                                                                          const jx::sha256&, const uint8_t&,
                                                                          const uint8_t&) override {
      try {
         return std::make_unique<zul_vm_instantiated_module<Engine, Policy>>(this, types::build(code, code_size));
      } catch (const korvo::vm::exception& e) {
         JX_THROW_EXCEPTION(wasm_execution_error, "Error building zul-vm interp: ${e}", ("e", std::string(e.what())));
      }
   }
};

/// Makes the optimizing compiler's runtime, or nothing when this program has none.
using optimizing_runtime_maker = std::function<std::unique_ptr<wasm_runtime_interface>()>;

/// The facade's runtime factory over a host policy: the interpreter for VM type 0, the
/// JIT for 1, and for 2 what `optimizing` makes (the optimizing compiler lives in a library
/// of its own, above this one).
template <typename Policy>
wasm_interface::runtime_factory make_zul_vm_runtime_factory(optimizing_runtime_maker optimizing = {}) {
   return [optimizing](wasm_interface::vm_type vm, bool) -> std::unique_ptr<wasm_runtime_interface> {
      switch (vm) {
         case wasm_interface::vm_type::zul_vm: return std::make_unique<zul_vm_runtime<interpreter, Policy>>();
         case wasm_interface::vm_type::zul_vm_jit: return std::make_unique<zul_vm_runtime<jit, Policy>>();
         case wasm_interface::vm_type::zul_vm_oc: return optimizing ? optimizing() : nullptr;
         default: return nullptr;
      }
   };
}

} // namespace korvo::chain::webassembly::zul_vm_runtime

#include <korvo/vm/profile.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace korvo::chain::webassembly::zul_vm_runtime {

/// A JIT module that samples where contracts of profiled accounts spend their time. The
/// policy adds `is_profiling(apply_context&)` and `profile_file_base(apply_context&)` (the
/// account name text, ".", its code sequence). The module runs on its own execution
/// context, so its calls are serialised by a lock of its own.
template <typename Policy>
class zul_vm_profiling_module : public wasm_instantiated_module_interface {
   using backend_t = korvo::vm::jit_backend<typename Policy::host_functions, true>;
   using context_t = typename backend_t::context_t;

 public:
   zul_vm_profiling_module(std::unique_ptr<backend_t> b, const char* code, std::size_t size)
       : backend(std::move(b)), code_bytes(code, code + size) {}

   void apply(apply_context& context) override {
      std::lock_guard<std::mutex> lock(mutex);
      call_inputs in = Policy::inputs(context);
      wasm_limits limits = in.configured_limits.value_or(wasm_limits{});
      ctx.set_wasm_allocator(in.memory);
      korvo::vm::scoped_profile profiling(start(context, in.receiver));
      const auto& jm = backend->get_jit_module();
      try {
         detail::checktime_watchdog watchdog(in.timer, const_cast<uint8_t*>(jm.code_base), jm.code_size, PROT_EXEC);
         try {
            ctx.set_max_pages(std::min<uint32_t>(limits.max_pages, 65536));
            ctx.set_max_call_depth(limits.max_call_depth);
            sigprof_blocked blocked;
            Policy::with_host(context, [&](auto* host) {
               backend->initialize(ctx, host);
               ctx.execute(host, jm.get_exported_function("apply"), in.receiver, in.account, in.name);
            });
         } catch (const korvo::vm::wasm_memory_exception&) {
            if (watchdog.timed_out())
               throw korvo::vm::timeout_exception("execution timed out");
            throw;
         }
      } catch (const korvo::vm::timeout_exception&) {
         Policy::checktime(context);
      } catch (const korvo::vm::wasm_memory_exception&) {
         JX_THROW_EXCEPTION(wasm_execution_error, "access violation", );
      } catch (const korvo::vm::exception&) {
         JX_THROW_EXCEPTION(wasm_execution_error, "zul-vm system failure", );
      }
   }

   /// The profile of the receiver, made on its first profiled action; null when not profiled.
   korvo::vm::profile_data* start(apply_context& context, uint64_t receiver) {
      if (!Policy::is_profiling(context))
         return nullptr;
      auto it = profiles.find(receiver);
      if (it != profiles.end())
         return it->second.get();
      std::string base = Policy::profile_file_base(context);
      auto data = std::make_unique<korvo::vm::profile_data>(base + ".profile", &backend->get_instr_map());
      data->init_backtrace(ctx);
      korvo::vm::profile_data* p = data.get();
      profiles.emplace(receiver, std::move(data));
      write_module_file(base + ".wasm");
      return p;
   }

 private:
   /// SIGPROF stays blocked except inside the guarded call into contract code.
   struct sigprof_blocked {
      sigset_t old;
      sigprof_blocked() {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGPROF);
         pthread_sigmask(SIG_BLOCK, &set, &old);
      }
      ~sigprof_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
   };

   /// Diagnostic output: a failure leaves the file out, never a symbolic link followed.
   void write_module_file(const std::string& path) const {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0)
         return;
      std::size_t done = 0;
      while (done < code_bytes.size()) {
         ssize_t w = ::write(fd, code_bytes.data() + done, code_bytes.size() - done);
         if (w <= 0)
            break;
         done += static_cast<std::size_t>(w);
      }
      ::close(fd);
   }

   std::mutex mutex;
   std::unique_ptr<backend_t> backend;
   context_t ctx;
   std::map<uint64_t, std::unique_ptr<korvo::vm::profile_data>> profiles; // destroyed before ctx and backend
   std::vector<char> code_bytes;
};

template <typename Policy>
class zul_vm_profile_runtime : public wasm_runtime_interface {
 public:
   std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char* code, std::size_t code_size,
                                                                          const jx::sha256&, const uint8_t&,
                                                                          const uint8_t&) override {
      try {
         auto b = std::make_unique<korvo::vm::jit_backend<typename Policy::host_functions, true>>(
             reinterpret_cast<const uint8_t*>(code), code_size, korvo::vm::apply_options{65536, 0});
         return std::make_unique<zul_vm_profiling_module<Policy>>(std::move(b), code, code_size);
      } catch (const korvo::vm::exception& e) {
         JX_THROW_EXCEPTION(wasm_execution_error, "Error building zul-vm interp: ${e}", ("e", std::string(e.what())));
      }
   }
};

/// As make_zul_vm_runtime_factory, with the profiling JIT for VM type 1 when profiling is
/// asked for (the sampling interval becomes 200 microseconds).
template <typename Policy>
wasm_interface::runtime_factory make_zul_vm_profiling_runtime_factory(optimizing_runtime_maker optimizing = {}) {
   return [optimizing](wasm_interface::vm_type vm, bool profile) -> std::unique_ptr<wasm_runtime_interface> {
      if (vm == wasm_interface::vm_type::zul_vm_jit && profile) {
         korvo::vm::profile_interval_us = 200;
         return std::make_unique<zul_vm_profile_runtime<Policy>>();
      }
      return make_zul_vm_runtime_factory<Policy>(optimizing)(vm, profile);
   };
}

} // namespace korvo::chain::webassembly::zul_vm_runtime
