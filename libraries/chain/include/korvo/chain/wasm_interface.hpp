#pragma once
// The one door from the chain to contract code: chooses the base runtime, keeps one
// instantiated module per code version (code hash, VM type, VM version), evicts modules
// once their last use is irreversible, and runs an action's contract on its module.

#include <korvo/chain/name.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_descriptor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_source.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/config.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/time.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace korvo::chain {

class apply_context;
class wasm_interface_impl;

/// A module ready to run: one code version, parsed, prepared and bound to the host functions.
class wasm_instantiated_module_interface {
 public:
   /// Runs the module's exported "apply" for the context's action.
   virtual void apply(apply_context& context) = 0;
   virtual ~wasm_instantiated_module_interface();
};

/// An engine that turns contract code into instantiated modules.
class wasm_runtime_interface {
 public:
   virtual std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char* code,
                                                                                  std::size_t code_size,
                                                                                  const jx::sha256& code_hash,
                                                                                  const uint8_t& vm_type,
                                                                                  const uint8_t& vm_version) = 0;
   virtual ~wasm_runtime_interface();
   /// Per-thread preparation for a thread that will run contracts; nothing by default.
   virtual void init_thread_local_data();
};

/// What the facade needs of the action it runs, besides handing it to the module: whether
/// the main thread is in the write window, and the transaction's CPU billing, paused while
/// a module is instantiated. The action context provides it.
class wasm_apply_services {
 public:
   virtual ~wasm_apply_services() = default;
   virtual bool is_write_window(apply_context& context) const = 0;
   virtual void pause_billing_timer(apply_context& context) = 0;
   virtual void resume_billing_timer(apply_context& context) = 0;

   // Tier-up to the optimizing compiler reads these; the defaults never try compiled code
   // and never allow an interruption.
   virtual bool should_use_zul_vm_oc(apply_context&) const { return false; }
   virtual bool is_zul_vm_oc_whitelisted(apply_context&) const { return false; }
   /// The transaction is applied from a block: its billed CPU time was given explicitly.
   virtual bool is_applying_block(apply_context&) const { return false; }
   virtual bool has_undo(apply_context&) const { return false; }
   /// The transaction's type: 0 input, 1 implicit, 2 scheduled, 3 dry run, 4 read only.
   virtual uint8_t transaction_type(apply_context&) const { return 0; }
   virtual bool is_replaying() const { return false; }
   virtual name receiver(apply_context&) const { return {}; }
   virtual name action_account(apply_context&) const { return {}; }
   virtual name action_name(apply_context&) const { return {}; }
   /// The deadline timer of the thread that built the facade: interrupted from any thread,
   /// and whether it is in the interrupted state.
   virtual void interrupt_main_deadline_timer() {}
   virtual bool main_deadline_timer_interrupted() const { return false; }
};

/// The optimizing compiler's side of tier-up, made by a program that links the compiler: an
/// asynchronous code cache and an executor with a memory per thread.
class wasm_oc_tier {
 public:
   struct lookup_mode {
      bool whitelisted = false;
      bool high_priority = false;
      bool write_window = true;
   };
   /// Called on the code cache's thread with its event loop, the compiled code's hash and the
   /// time its compile was queued.
   using compile_complete = std::function<void(boost::asio::io_context&, const jx::sha256&, jx::time_point)>;

   virtual ~wasm_oc_tier();
   /// The compiled code of this version when it can run now; requests a compile otherwise.
   /// Failures of the compile machinery throw.
   virtual std::optional<zulvmoc::code_descriptor> find(lookup_mode mode, name receiver, const jx::sha256& code_hash,
                                                        uint8_t vm_version) = 0;
   /// Runs it for the action on the calling thread's executor and memory.
   virtual void execute(const zulvmoc::code_descriptor& cd, apply_context& context) = 0;
   virtual void init_thread_local_data() = 0;
   virtual void free_code(const jx::sha256& code_hash, uint8_t vm_version) = 0;
   /// Whether compiled code of this hash is in the code cache now.
   virtual bool has_compiled_code(const jx::sha256&) const { return false; }
};

using oc_tier_factory = std::function<std::unique_ptr<wasm_oc_tier>(
    const std::filesystem::path& data_dir, const zulvmoc::config& config, const zulvmoc::wasm_code_source& state_db,
    wasm_oc_tier::compile_complete on_complete)>;

class wasm_interface {
 public:
   enum class vm_type : uint32_t { zul_vm = 0, zul_vm_jit = 1, zul_vm_oc = 2 };
   enum class vm_oc_enable : uint32_t { tier_up_selected = 0, tier_up_all = 1, tier_up_off = 2 };

   /// Builds the base runtime for a VM type; null when this build has none for it. The
   /// zul-vm runtimes come from `make_zul_vm_runtime_factory` over the chain's host.
   using runtime_factory = std::function<std::unique_ptr<wasm_runtime_interface>(vm_type, bool profile)>;

   /// The code rows of the state database are read through `state_db`; the directory and
   /// the compiler configuration are for the optimizing compiler.
   /// With tier-up on, `oc_tier` makes the optimizing compiler's tier; without one (a program
   /// that does not link the compiler) contracts run on the base runtime only.
   wasm_interface(vm_type vm, vm_oc_enable tier_up, const zulvmoc::wasm_code_source& state_db,
                  wasm_apply_services& services, std::filesystem::path data_dir, const zulvmoc::config& oc_config,
                  bool profile, runtime_factory factory, oc_tier_factory oc_tier = {});
   ~wasm_interface();
   wasm_interface(const wasm_interface&) = delete;
   wasm_interface& operator=(const wasm_interface&) = delete;

   /// Runs the contract of the context's receiver, whose code row has this key.
   void apply(const jx::sha256& code_hash, const uint8_t& vm_type, const uint8_t& vm_version, apply_context& context);

   /// The newest irreversible block: modules last used in it or earlier are dropped.
   void current_lib(uint32_t lib);

   /// A code version stops being used in block `last`, having been first used in `first`.
   void code_block_num_last_used(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version, uint32_t first,
                                 uint32_t last);

   bool is_code_cached(const jx::sha256& code_hash, const uint8_t& vm_type, const uint8_t& vm_version) const;

   void init_thread_local_data();
   bool is_zul_vm_oc_enabled() const;
   /// With tier-up on: whether the tier holds compiled code of this hash, which the next
   /// action of that code runs on. Main thread only.
   bool has_compiled_code(const jx::sha256& code_hash) const;
   uint32_t get_zul_vm_oc_compile_interrupt_count() const;

   /// When set and returning true, takes the call over: nothing else runs.
   std::function<bool(const jx::sha256&, uint8_t, uint8_t, apply_context&)> apply_hook;

 private:
   std::unique_ptr<wasm_interface_impl> impl;
};

/// The name of a VM type in messages: "zul_vm", "zul_vm_jit", "zul_vm_oc" or its number.
std::string vm_type_name(wasm_interface::vm_type vm);

/// Reads "zul-vm", "zul-vm-jit" or "zul-vm-oc-forced"; anything else sets the fail bit and
/// leaves the value unchanged.
std::istream& operator>>(std::istream& in, wasm_interface::vm_type& vm);

} // namespace korvo::chain
