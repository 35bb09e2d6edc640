/*
 * Runs contract code, choosing between a base runtime with cached modules and an optional tier of
 * compiled code. wasm_interface forwards to wasm_interface_impl, unless its hook has handled the
 * call. If apply finds no compiled code, it uses the base runtime and, for eligible runs, records
 * the hash in running_code_hash. A finished compile can then interrupt that run through
 * on_compile_complete, and apply reports this as interrupt_oc_exception. running_code_mutex guards
 * the running hash; module_cache_mutex guards the module cache for lookups outside the write
 * window.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_interface.hpp>
#include <korvo/chain/wasm_interface_private.hpp>

#include <jx/log/logger.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace korvo::chain {

wasm_instantiated_module_interface::~wasm_instantiated_module_interface() = default;
wasm_runtime_interface::~wasm_runtime_interface() = default;
wasm_oc_tier::~wasm_oc_tier() = default;
void wasm_runtime_interface::init_thread_local_data() {}

// Used for error text. A value outside the enum is printed as its number.
std::string vm_type_name(wasm_interface::vm_type vm) {
   switch (vm) {
      case wasm_interface::vm_type::zul_vm: return "zul_vm";
      case wasm_interface::vm_type::zul_vm_jit: return "zul_vm_jit";
      case wasm_interface::vm_type::zul_vm_oc: return "zul_vm_oc";
   }
   return std::to_string(static_cast<uint32_t>(vm));
}

// Accepts the hyphenated option words, not the underscored names from vm_type_name. An unknown
// word sets failbit and leaves vm unchanged.
std::istream& operator>>(std::istream& in, wasm_interface::vm_type& vm) {
   std::string word;
   in >> word;
   if (word == "zul-vm")
      vm = wasm_interface::vm_type::zul_vm;
   else if (word == "zul-vm-jit")
      vm = wasm_interface::vm_type::zul_vm_jit;
   else if (word == "zul-vm-oc-forced")
      vm = wasm_interface::vm_type::zul_vm_oc;
   else
      in.setstate(std::ios_base::failbit);
   return in;
}

// Throws if no runtime results, whether the factory is empty or returns null. The tier is created
// only when tier-up is enabled and a maker is given; without a maker oc_tier stays null and apply
// uses the base runtime.
wasm_interface_impl::wasm_interface_impl(wasm_interface::vm_type vm, wasm_interface::vm_oc_enable tier_up,
                                         const zulvmoc::wasm_code_source& state_db, wasm_apply_services& services,
                                         const std::filesystem::path& data_dir, const zulvmoc::config& oc_config,
                                         bool profile, const wasm_interface::runtime_factory& factory,
                                         const oc_tier_factory& oc_tier_maker)
    : state_db(state_db), services(services), base_vm_type(vm), tier_up_mode(tier_up) {
   if (factory)
      runtime = factory(vm, profile);
   if (!runtime)
      JX_THROW_EXCEPTION(wasm_exception, "${r} wasm runtime not supported on this platform and/or configuration",
                         ("r", vm_type_name(vm)));
   // Tier-up moves code from the base runtime to the compiled tier, so the two may not be the
   // same.
   if (tier_up_enabled() && vm == wasm_interface::vm_type::zul_vm_oc)
      JX_THROW_EXCEPTION(wasm_exception, "You can't use ZUL VM OC as the base runtime when tier up is activated", );
   if (tier_up_enabled() && oc_tier_maker)
      oc_tier = oc_tier_maker(data_dir, oc_config, state_db,
                              [this](boost::asio::io_context& loop, const jx::sha256& code_hash, jx::time_point queued) {
                                 on_compile_complete(loop, code_hash, queued);
                              });
}

wasm_interface_impl::~wasm_interface_impl() {
   // The tier's result thread calls back into this object: it ends first.
   oc_tier.reset();
}

// How much of the 500000 microseconds since queuing remains. After 120000 elapsed, 380000 are
// left; after 700000, the result is 0. A queue time at or after now gets the full period.
jx::microseconds wasm_interface_impl::tier_up_grace_left(jx::time_point now, jx::time_point queued) {
   constexpr int64_t grace_us = 500000;
   const int64_t     now_us = now.time_since_epoch().count();
   const int64_t     queued_us = queued.time_since_epoch().count();
   if (queued_us >= now_us) return jx::microseconds(grace_us);
   // Exact in unsigned arithmetic, since queued_us < now_us: the difference of two counts
   // may not fit a signed one.
   const uint64_t elapsed_us = static_cast<uint64_t>(now_us) - static_cast<uint64_t>(queued_us);
   return jx::microseconds(elapsed_us >= grace_us ? 0 : grace_us - static_cast<int64_t>(elapsed_us));
}

// Called when a compile finishes. If that code is running on the base runtime, it waits out the
// remaining grace period and interrupts the run if it is still going. The early check spares a
// timer when other code, or none, is running.
void wasm_interface_impl::on_compile_complete(boost::asio::io_context& loop, const jx::sha256& code_hash,
                                              jx::time_point queued) {
   {
      std::lock_guard<std::mutex> lock(running_code_mutex);
      if (running_code_hash != code_hash)
         return;
   }
   // The handler captures this shared pointer, which keeps the timer alive until it has fired or
   // been cancelled.
   auto timer = std::make_shared<boost::asio::steady_timer>(loop);
   timer->expires_after(std::chrono::microseconds(tier_up_grace_left(tier_up_clock(), queued).count()));
   timer->async_wait([timer, this, code_hash](const boost::system::error_code& ec) {
      if (ec)
         return;
      // Checked and interrupted under the lock that the run's end takes too, so the interrupt
      // can only reach the run of this very code.
      std::lock_guard<std::mutex> lock(running_code_mutex);
      if (running_code_hash != code_hash)
         return;
      JX_ILOG("ZUL VM OC tier up interrupting ${id}", ("id", code_hash));
      // Set before the interrupt is sent, so that apply, on catching it, can tell this interrupt
      // from others.
      oc_compile_interrupted.store(true);
      services.interrupt_main_deadline_timer();
   });
}

// Returns the cached module, building it on a miss. Outside the write window the caller must hold
// module_cache_mutex, since the cache is changed here without locking. Throws std::out_of_range if
// state has no such code.
std::unique_ptr<wasm_instantiated_module_interface>&
wasm_interface_impl::get_or_build_instantiated_module(const jx::sha256& code_hash, const uint8_t& vm_type,
                                                      const uint8_t& vm_version, apply_context& context) {
   auto& by = module_cache.get<by_hash>();
   auto it = by.find(boost::make_tuple(code_hash, vm_type, vm_version));
   if (it != by.end())
      return it->module;
   std::optional<std::string_view> code = state_db.find_code(code_hash, vm_type, vm_version);
   if (!code)
      throw std::out_of_range("unknown key (code_hash, vm_type, vm_version): " + code_hash.str() + " " +
                              std::to_string(vm_type) + " " + std::to_string(vm_version));
   // UINT32_MAX as the last used block keeps the entry out of reach of current_lib until
   // code_block_num_last_used stores a real number.
   it = by.insert(wasm_cache_entry{code_hash, UINT32_MAX, nullptr, vm_type, vm_version}).first;
   // Building a module is not billed to the transaction, so the timer stands still meanwhile and
   // must be resumed on both the success and failure paths.
   services.pause_billing_timer(context);
   try {
      // On failure the entry is removed again; a left-over null module would be returned by the
      // next lookup.
      it->module = runtime->instantiate_module(code->data(), code->size(), code_hash, vm_type, vm_version);
   } catch (...) {
      by.erase(it);
      services.resume_billing_timer(context);
      throw;
   }
   try {
      // An exception from resuming is dropped here, so the finished module stays cached and is
      // still returned.
      services.resume_billing_timer(context);
   } catch (...) {
   }
   return it->module;
}

// Tries compiled code first and falls back to the base runtime. Interruptible fallback runs are
// registered so that a finished compile can stop them.
void wasm_interface_impl::apply(const jx::sha256& code_hash, const uint8_t& vm_type, const uint8_t& vm_version,
                                apply_context& context) {
   // With tier_up_all the service is not asked; in other modes it decides for each call.
   const bool try_compiled = oc_tier != nullptr && (tier_up_mode == wasm_interface::vm_oc_enable::tier_up_all ||
                                                    services.should_use_zul_vm_oc(context));
   if (try_compiled) {
      // Stays empty when the lookup finds nothing or throws, and both cases lead to the base
      // runtime. Execution lies outside the try block, so exceptions from the contract itself
      // still reach the caller.
      std::optional<zulvmoc::code_descriptor> cd;
      try {
         const bool whitelisted = services.is_zul_vm_oc_whitelisted(context);
         const wasm_oc_tier::lookup_mode mode{whitelisted, whitelisted && services.is_applying_block(context),
                                              services.is_write_window(context)};
         cd = oc_tier->find(mode, services.receiver(context), code_hash, vm_version);
      } catch (...) {
         // Shared by all threads, so a failing lookup is logged once per process and not on every
         // action.
         static std::atomic<bool> reported{false};
         if (!reported.exchange(true))
            JX_ELOG("ZUL VM OC has encountered an unexpected failure", );
      }
      if (cd) {
         if (!services.is_applying_block(context))
            JX_LOG(::jx::logger::default_logger(), all, "${a} speculatively executing ${h} with zul vm oc",
                   ("a", services.receiver(context))("h", code_hash));
         oc_tier->execute(*cd, context);
         return;
      }
   }

   const uint8_t trx_type = try_compiled ? services.transaction_type(context) : 0;
   // An interrupt makes the action fail with interrupt_oc_exception, so it is allowed only while
   // applying a block that has undo, outside replay, and for transaction types other than 1 and 2.
   const bool interruptible = try_compiled && services.is_applying_block(context) && services.has_undo(context) &&
                              trx_type != 1 && trx_type != 2 && !services.is_replaying();
   if (!interruptible) {
      apply_on_base_runtime(code_hash, vm_type, vm_version, context);
      return;
   }
   {
      // Publishes the hash before the run starts; from here on, on_compile_complete can match it.
      std::lock_guard<std::mutex> lock(running_code_mutex);
      running_code_hash = code_hash;
   }
   // Ends the registration on normal return and on exceptions alike. It is declared outside the
   // try block below, so it is destroyed after the catch handler, which still needs to read
   // oc_compile_interrupted.
   struct end_of_run {
      wasm_interface_impl& self;
      ~end_of_run() {
         try {
            std::lock_guard<std::mutex> lock(self.running_code_mutex);
            self.oc_compile_interrupted.store(false);
            self.running_code_hash = jx::sha256();
         } catch (...) {
         }
      }
   } guard{*this};
   try {
      apply_on_base_runtime(code_hash, vm_type, vm_version, context);
   } catch (const interrupt_exception&) {
      // Both conditions must hold for the interrupt to count as a tier-up. Otherwise it came from
      // elsewhere and passes on unchanged.
      if (!oc_compile_interrupted.load() || !services.main_deadline_timer_interrupted())
         throw;
      ++oc_interrupt_count;
      JX_DLOG("ZUL VM OC compile complete interrupt of ${r} <= ${a}::${act} code ${h}, interrupt #${c}",
              ("r", services.receiver(context))("a", services.action_account(context))(
                  "act", services.action_name(context))("h", code_hash)("c", oc_interrupt_count));
      JX_THROW_EXCEPTION(interrupt_oc_exception,
                         "ZUL VM OC compile complete interrupt of ${r} <= ${a}::${act} code ${h}, interrupt #${c}",
                         ("r", services.receiver(context))("a", services.action_account(context))(
                             "act", services.action_name(context))("h", code_hash)("c", oc_interrupt_count));
   }
}

// Gets the module and runs it.
void wasm_interface_impl::apply_on_base_runtime(const jx::sha256& code_hash, const uint8_t& vm_type,
                                                const uint8_t& vm_version, apply_context& context) {
   wasm_instantiated_module_interface* module = nullptr;
   // In the write window the cache is used without a lock, which relies on no other thread
   // touching it then. Elsewhere the lock also covers the build, so two threads cannot build the
   // same module at once.
   if (services.is_write_window(context)) {
      module = get_or_build_instantiated_module(code_hash, vm_type, vm_version, context).get();
   } else {
      std::lock_guard<std::mutex> lock(module_cache_mutex);
      module = get_or_build_instantiated_module(code_hash, vm_type, vm_version, context).get();
   }
   // Runs after the lock is released so that contracts can execute in parallel. The entry must not
   // be evicted during the run, as module is a plain pointer into the cache.
   module->apply(context);
}

// Drops modules last used at or before lib. With lib 100, entries stamped 90 and 100 go and 101
// stays. The cache mutex is not taken, so no other thread may use the cache meanwhile.
void wasm_interface_impl::current_lib(uint32_t lib) {
   auto& by = module_cache.get<by_last_block_num>();
   const auto end = by.upper_bound(lib);
   // Compiled code is freed first, because the hashes are read from the entries erased below.
   if (oc_tier)
      for (auto it = by.begin(); it != end; ++it)
         oc_tier->free_code(it->code_hash, it->vm_version);
   by.erase(by.begin(), end);
}

// Equal first and last blocks remove the module at once; otherwise the entry is stamped with last
// and waits for current_lib to pass it. For first 50 and last 80, it goes once lib reaches 80.
// Like current_lib, it takes no lock.
void wasm_interface_impl::code_block_num_last_used(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version,
                                                   uint32_t first, uint32_t last) {
   auto& by = module_cache.get<by_hash>();
   auto it = by.find(boost::make_tuple(code_hash, vm_type, vm_version));
   if (it != by.end()) {
      if (first == last)
         by.erase(it);
      else
         by.modify(it, [last](wasm_cache_entry& e) { e.last_block_num_used = last; });
   }
   // Code that only ever ran compiled has no module entry, yet its compiled code must go.
   if (first == last && oc_tier)
      oc_tier->free_code(code_hash, vm_version);
}

// Tells whether an entry exists for this hash, type and version; code present only in the compiled
// tier does not count.
bool wasm_interface_impl::is_code_cached(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version) const {
   std::lock_guard<std::mutex> lock(module_cache_mutex);
   const auto& by = module_cache.get<by_hash>();
   return by.find(boost::make_tuple(code_hash, vm_type, vm_version)) != by.end();
}

wasm_interface::wasm_interface(vm_type vm, vm_oc_enable tier_up, const zulvmoc::wasm_code_source& state_db,
                               wasm_apply_services& services, std::filesystem::path data_dir,
                               const zulvmoc::config& oc_config, bool profile, runtime_factory factory,
                               oc_tier_factory oc_tier)
    : impl(std::make_unique<wasm_interface_impl>(vm, tier_up, state_db, services, data_dir, oc_config, profile,
                                                 factory, oc_tier)) {}

// Defined where wasm_interface_impl is complete, which destroying the unique_ptr requires.
wasm_interface::~wasm_interface() = default;

void wasm_interface::apply(const jx::sha256& code_hash, const uint8_t& vm_type, const uint8_t& vm_version,
                           apply_context& context) {
   // A hook that returns true has dealt with the action, and no runtime is entered.
   if (apply_hook && apply_hook(code_hash, vm_type, vm_version, context))
      return;
   impl->apply(code_hash, vm_type, vm_version, context);
}

void wasm_interface::current_lib(uint32_t lib) { impl->current_lib(lib); }

void wasm_interface::code_block_num_last_used(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version,
                                              uint32_t first, uint32_t last) {
   impl->code_block_num_last_used(code_hash, vm_type, vm_version, first, last);
}

bool wasm_interface::is_code_cached(const jx::sha256& code_hash, const uint8_t& vm_type,
                                    const uint8_t& vm_version) const {
   return impl->is_code_cached(code_hash, vm_type, vm_version);
}

// Prepares the calling thread for whichever component runs compiled code, the base runtime or the
// tier. With neither, it does nothing.
void wasm_interface::init_thread_local_data() {
   if (impl->base_vm_type == vm_type::zul_vm_oc)
      impl->runtime->init_thread_local_data();
   else if (impl->oc_tier)
      impl->oc_tier->init_thread_local_data();
}

// Asks the tier alone, so it is false without one, even when the base runtime is zul_vm_oc.
bool wasm_interface::has_compiled_code(const jx::sha256& code_hash) const {
   return impl->oc_tier != nullptr && impl->oc_tier->has_compiled_code(code_hash);
}

bool wasm_interface::is_zul_vm_oc_enabled() const {
   return impl->oc_tier != nullptr || impl->base_vm_type == vm_type::zul_vm_oc;
}
// Counts just the interrupts that apply turned into interrupt_oc_exception, not the ones it passed
// on.
uint32_t wasm_interface::get_zul_vm_oc_compile_interrupt_count() const { return impl->oc_interrupt_count; }

} // namespace korvo::chain
