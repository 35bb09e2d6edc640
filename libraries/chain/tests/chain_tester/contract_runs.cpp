// The chain tester's view of which engine ran a contract: every run is counted through the
// runtime facade's apply hook, and the optimizing tier of a node with tier-up is wrapped in
// one that counts its lookups and its runs of compiled code. Nothing here changes what runs.

#include "chain_tester.hpp"

#include <korvo/chain/webassembly/optimizing_tier_binding.hpp>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace chain_tester {

namespace fs = std::filesystem;

/// The counts of one node, shared by its controllers' tiers and apply hooks. Actions of
/// read-only transactions run on other threads, so every count is taken under the lock.
class run_record {
 public:
   void ran(name receiver) { add(receiver, &contract_runs::all); }
   void ran_compiled(name receiver) { add(receiver, &contract_runs::compiled); }
   void looked_up(name receiver, const jx::sha256& code_hash) {
      std::lock_guard lock(mutex);
      ++runs[receiver].tier_lookups;
      asked_for.insert(code_hash);
   }
   contract_runs of(name receiver) const {
      std::lock_guard lock(mutex);
      const auto it = runs.find(receiver);
      return it == runs.end() ? contract_runs{} : it->second;
   }
   bool was_asked_for(const jx::sha256& code_hash) const {
      std::lock_guard lock(mutex);
      return asked_for.contains(code_hash);
   }

   /// The tier of the running controller, while it lives.
   void set_tier(wasm_oc_tier* t) {
      std::lock_guard lock(mutex);
      tier = t;
   }
   wasm_oc_tier* current_tier() const {
      std::lock_guard lock(mutex);
      return tier;
   }

 private:
   void add(name receiver, uint64_t contract_runs::*count) {
      std::lock_guard lock(mutex);
      ++(runs[receiver].*count);
   }

   mutable std::mutex mutex;
   std::map<name, contract_runs> runs;
   std::set<jx::sha256> asked_for;
   wasm_oc_tier* tier = nullptr;
};

namespace {

/// The optimizing tier with its lookups and compiled runs counted.
class observed_tier : public wasm_oc_tier {
 public:
   observed_tier(std::unique_ptr<wasm_oc_tier> real, std::shared_ptr<run_record> record)
       : real(std::move(real)), record(std::move(record)) {
      this->record->set_tier(this->real.get());
   }
   ~observed_tier() override { record->set_tier(nullptr); }

   std::optional<zulvmoc::code_descriptor> find(lookup_mode mode, name receiver, const jx::sha256& code_hash,
                                                uint8_t vm_version) override {
      record->looked_up(receiver, code_hash);
      return real->find(mode, receiver, code_hash, vm_version);
   }
   void execute(const zulvmoc::code_descriptor& cd, apply_context& context) override {
      record->ran_compiled(context.receiver);
      real->execute(cd, context);
   }
   void init_thread_local_data() override { real->init_thread_local_data(); }
   void free_code(const jx::sha256& code_hash, uint8_t vm_version) override { real->free_code(code_hash, vm_version); }
   bool has_compiled_code(const jx::sha256& code_hash) const override { return real->has_compiled_code(code_hash); }

 private:
   std::unique_ptr<wasm_oc_tier> real;
   std::shared_ptr<run_record> record;
};

/// The record of the node whose controller this thread is building: a controller makes its
/// tier while it is built, through the process's binding.
thread_local std::shared_ptr<run_record> building;

/// Wraps the tier maker of the process's binding (installed before main when the compile
/// monitor runs) once, so that each tier made while a node builds its controller is observed.
void observe_installed_tier() {
   static std::once_flag once;
   std::call_once(once, [] {
      optimizing_tier_binding binding = installed_optimizing_tier();
      if (!binding.tier) return;  // no optimizing compiler: tier-up runs the base runtime only
      binding.tier = [real = binding.tier](const fs::path& dir, const zulvmoc::config& config,
                                           const zulvmoc::wasm_code_source& db,
                                           wasm_oc_tier::compile_complete done) -> std::unique_ptr<wasm_oc_tier> {
         auto tier = real(dir, config, db, std::move(done));
         if (!tier || !building) return tier;
         return std::make_unique<observed_tier>(std::move(tier), building);
      };
      install_optimizing_tier(std::move(binding));
   });
}

}  // namespace

std::unique_ptr<controller> node::observed_controller() {
   if (!runs) runs = std::make_shared<run_record>();
   observe_installed_tier();
   struct building_scope {
      explicit building_scope(std::shared_ptr<run_record> r) { building = std::move(r); }
      ~building_scope() { building.reset(); }
   } scope(runs);
   auto c = std::make_unique<controller>(cfg, make_protocol_features(), gs.compute_chain_id());
   c->impl().wasm_iface.apply_hook = [record = runs](const jx::sha256&, uint8_t, uint8_t, apply_context& context) {
      record->ran(context.receiver);
      return false;  // the facade goes on to run it
   };
   return c;
}

contract_runs node::runs_of(name receiver) const { return runs ? runs->of(receiver) : contract_runs{}; }

bool node::wait_for_compiled_code(const jx::sha256& code_hash, std::chrono::milliseconds bound) {
   auto& wasm = impl().wasm_iface;
   if (wasm.has_compiled_code(code_hash)) return true;
   wasm_oc_tier* tier = runs ? runs->current_tier() : nullptr;
   if (tier == nullptr || !runs->was_asked_for(code_hash)) return false;
   const auto deadline = std::chrono::steady_clock::now() + bound;
   for (;;) {
      // A lookup in the write window takes in the finished compiles; the code was asked for
      // already, so it requests nothing new.
      (void)tier->find({}, name(), code_hash, 0);
      if (wasm.has_compiled_code(code_hash)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
}

}  // namespace chain_tester
