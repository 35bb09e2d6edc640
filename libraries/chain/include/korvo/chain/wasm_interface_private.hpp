#pragma once
// The facade's state: the base runtime and the cache of instantiated modules.

#include <korvo/chain/wasm_interface.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <mutex>

namespace korvo::chain {

class wasm_interface_impl {
 public:
   struct wasm_cache_entry {
      jx::sha256 code_hash;
      uint32_t last_block_num_used = UINT32_MAX;
      mutable std::unique_ptr<wasm_instantiated_module_interface> module;
      uint8_t vm_type = 0;
      uint8_t vm_version = 0;
   };
   struct by_hash;
   struct by_last_block_num;
   using module_cache_t = boost::multi_index_container<
       wasm_cache_entry,
       boost::multi_index::indexed_by<
           boost::multi_index::ordered_unique<
               boost::multi_index::tag<by_hash>,
               boost::multi_index::composite_key<
                   wasm_cache_entry, boost::multi_index::member<wasm_cache_entry, jx::sha256, &wasm_cache_entry::code_hash>,
                   boost::multi_index::member<wasm_cache_entry, uint8_t, &wasm_cache_entry::vm_type>,
                   boost::multi_index::member<wasm_cache_entry, uint8_t, &wasm_cache_entry::vm_version>>>,
           boost::multi_index::ordered_non_unique<
               boost::multi_index::tag<by_last_block_num>,
               boost::multi_index::member<wasm_cache_entry, uint32_t, &wasm_cache_entry::last_block_num_used>>>>;

   wasm_interface_impl(wasm_interface::vm_type vm, wasm_interface::vm_oc_enable tier_up,
                       const zulvmoc::wasm_code_source& state_db, wasm_apply_services& services,
                       const std::filesystem::path& data_dir, const zulvmoc::config& oc_config, bool profile,
                       const wasm_interface::runtime_factory& factory, const oc_tier_factory& oc_tier_maker = {});
   ~wasm_interface_impl();

   /// The tier's completion callback: interrupts the main thread's base run of the same code
   /// once 500 ms have passed since its compile was queued.
   void on_compile_complete(boost::asio::io_context& loop, const jx::sha256& code_hash, jx::time_point queued);
   /// What is left at `now` of the 500 ms that a base run of code queued for compiling at
   /// `queued` is given: none once they have passed, all of them for a time still ahead.
   /// Exact for any two times, the extremes of the count included.
   static jx::microseconds tier_up_grace_left(jx::time_point now, jx::time_point queued);
   /// The clock that on_compile_complete reads its "now" from; tests set times that the
   /// machine's clock never shows (the far ends of the count), nothing else changes it.
   static inline jx::time_point (*tier_up_clock)() = &jx::time_point::now;

   void apply(const jx::sha256& code_hash, const uint8_t& vm_type, const uint8_t& vm_version, apply_context& context);
   /// The base runtime's part of apply: the module from the cache (built when missing), run.
   void apply_on_base_runtime(const jx::sha256& code_hash, const uint8_t& vm_type, const uint8_t& vm_version,
                              apply_context& context);
   std::unique_ptr<wasm_instantiated_module_interface>& get_or_build_instantiated_module(const jx::sha256& code_hash,
                                                                                         const uint8_t& vm_type,
                                                                                         const uint8_t& vm_version,
                                                                                         apply_context& context);
   void current_lib(uint32_t lib);
   void code_block_num_last_used(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version, uint32_t first,
                                 uint32_t last);
   bool is_code_cached(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version) const;
   bool tier_up_enabled() const { return tier_up_mode != wasm_interface::vm_oc_enable::tier_up_off; }

   std::unique_ptr<wasm_runtime_interface> runtime;
   mutable std::mutex module_cache_mutex;
   module_cache_t module_cache;
   const zulvmoc::wasm_code_source& state_db;
   wasm_apply_services& services;
   wasm_interface::vm_type base_vm_type;
   wasm_interface::vm_oc_enable tier_up_mode;
   std::mutex running_code_mutex;
   jx::sha256 running_code_hash;
   std::atomic<bool> oc_compile_interrupted{false};
   uint32_t oc_interrupt_count = 0;
   /// Present exactly when tier-up is on (and a tier could be made); destroyed first.
   std::unique_ptr<wasm_oc_tier> oc_tier;
};

} // namespace korvo::chain
