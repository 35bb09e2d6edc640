// The chain tester's view of which engine ran a contract. On a node that counts runs, every
// run is counted through the runtime facade's apply hook, the forced optimizing runtime is
// wrapped in one that counts its runs (all of them on compiled code), and the optimizing tier
// of a node with tier-up in one that counts its lookups and its runs of compiled code. The
// tier is wrapped on every node, so that a test can wait for its compiles. Nothing here
// changes what runs.

#include "chain_tester.hpp"

#include <korvo/chain/webassembly/optimizing_tier_binding.hpp>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace chain_tester {

namespace fs = std::filesystem;

/// The counts of one node, shared by its controllers' tiers and apply hooks. Actions of
/// read-only transactions run on other threads, and compiles end on the code cache's own
/// thread, so every count is taken under the lock.
class run_record {
 public:
   explicit run_record(bool counts_runs) : counts_runs(counts_runs) {}

   /// Whether the node counts contract runs (lookups and compiles are always recorded).
   const bool counts_runs;

   void ran(name receiver) { add(receiver, &contract_runs::all); }
   void ran_compiled(name receiver) { add(receiver, &contract_runs::compiled); }
   void looked_up(name receiver, const jx::sha256& code_hash) {
      std::lock_guard lock(mutex);
      ++runs[receiver].tier_lookups;
      asked_for[code_hash].insert(receiver);
   }
   void compile_ended(const jx::sha256& code_hash) {
      std::lock_guard lock(mutex);
      ++compiles_ended[code_hash];
   }
   contract_runs of(name receiver) const {
      std::lock_guard lock(mutex);
      const auto it = runs.find(receiver);
      return it == runs.end() ? contract_runs{} : it->second;
   }
   /// The receivers whose runs asked the tier for this code (empty: never asked).
   std::set<name> asked_by(const jx::sha256& code_hash) const {
      std::lock_guard lock(mutex);
      const auto it = asked_for.find(code_hash);
      return it == asked_for.end() ? std::set<name>{} : it->second;
   }
   /// How many compiles of this code have ended, with compiled code or without.
   uint64_t ended_compiles(const jx::sha256& code_hash) const {
      std::lock_guard lock(mutex);
      const auto it = compiles_ended.find(code_hash);
      return it == compiles_ended.end() ? 0 : it->second;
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
   std::map<jx::sha256, std::set<name>> asked_for;
   std::map<jx::sha256, uint64_t> compiles_ended;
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
      if (record->counts_runs) record->ran_compiled(context.receiver);
      real->execute(cd, context);
   }
   void init_thread_local_data() override { real->init_thread_local_data(); }
   void free_code(const jx::sha256& code_hash, uint8_t vm_version) override { real->free_code(code_hash, vm_version); }
   bool has_compiled_code(const jx::sha256& code_hash) const override { return real->has_compiled_code(code_hash); }

 private:
   std::unique_ptr<wasm_oc_tier> real;
   std::shared_ptr<run_record> record;
};

/// A module of the forced optimizing runtime: its instantiation is the compile, and every run
/// is on compiled code (a compile that fails fails the action, which then runs nowhere).
class observed_compiled_module : public wasm_instantiated_module_interface {
 public:
   observed_compiled_module(std::unique_ptr<wasm_instantiated_module_interface> real,
                            std::shared_ptr<run_record> record)
       : real(std::move(real)), record(std::move(record)) {}
   void apply(apply_context& context) override {
      record->ran_compiled(context.receiver);
      real->apply(context);
   }

 private:
   std::unique_ptr<wasm_instantiated_module_interface> real;
   std::shared_ptr<run_record> record;
};

/// The forced optimizing runtime with its runs counted.
class observed_compiled_runtime : public wasm_runtime_interface {
 public:
   observed_compiled_runtime(std::unique_ptr<wasm_runtime_interface> real, std::shared_ptr<run_record> record)
       : real(std::move(real)), record(std::move(record)) {}
   std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char* code, std::size_t code_size,
                                                                          const jx::sha256& code_hash,
                                                                          const uint8_t& vm_type,
                                                                          const uint8_t& vm_version) override {
      return std::make_unique<observed_compiled_module>(
          real->instantiate_module(code, code_size, code_hash, vm_type, vm_version), record);
   }
   void init_thread_local_data() override { real->init_thread_local_data(); }

 private:
   std::unique_ptr<wasm_runtime_interface> real;
   std::shared_ptr<run_record> record;
};

/// The record of the node whose controller this thread is building: a controller makes its
/// runtime and its tier while it is built, through the process's binding.
thread_local std::shared_ptr<run_record> building;

/// Wraps the makers of the process's binding (installed before main when the compile monitor
/// runs) once, so that each runtime and tier made while a node builds its controller is
/// observed.
void observe_installed_binding() {
   static std::once_flag once;
   std::call_once(once, [] {
      optimizing_tier_binding binding = installed_optimizing_tier();
      if (binding.runtime) {
         binding.runtime = [real = binding.runtime](const fs::path& dir, const zulvmoc::config& config,
                                                    const zulvmoc::wasm_code_source& db)
             -> std::unique_ptr<wasm_runtime_interface> {
            auto runtime = real(dir, config, db);
            if (!runtime || !building || !building->counts_runs) return runtime;
            return std::make_unique<observed_compiled_runtime>(std::move(runtime), building);
         };
      }
      if (binding.tier) {
         binding.tier = [real = binding.tier](const fs::path& dir, const zulvmoc::config& config,
                                              const zulvmoc::wasm_code_source& db,
                                              wasm_oc_tier::compile_complete done) -> std::unique_ptr<wasm_oc_tier> {
            const std::shared_ptr<run_record> record = building;
            if (record) {
               done = [record, done = std::move(done)](boost::asio::io_context& loop, const jx::sha256& code_hash,
                                                       jx::time_point queued) {
                  record->compile_ended(code_hash);
                  done(loop, code_hash, queued);
               };
            }
            auto tier = real(dir, config, db, std::move(done));
            if (!tier || !record) return tier;
            return std::make_unique<observed_tier>(std::move(tier), record);
         };
      }
      // Without an optimizing compiler tier-up runs the base runtime only: nothing to observe.
      if (binding.runtime || binding.tier) install_optimizing_tier(std::move(binding));
   });
}

std::string receivers_text(const std::set<name>& receivers) {
   std::string out;
   for (name r : receivers) out += (out.empty() ? "" : ", ") + r.to_string();
   return out;
}

}  // namespace

std::unique_ptr<controller> node::observed_controller() {
   if (!runs) runs = std::make_shared<run_record>(opts.count_runs);
   observe_installed_binding();
   struct building_scope {
      explicit building_scope(std::shared_ptr<run_record> r) { building = std::move(r); }
      ~building_scope() { building.reset(); }
   } scope(runs);
   auto c = std::make_unique<controller>(cfg, make_protocol_features(), gs.compute_chain_id());
   if (opts.count_runs) {
      c->impl().wasm_iface.apply_hook = [record = runs](const jx::sha256&, uint8_t, uint8_t, apply_context& context) {
         record->ran(context.receiver);
         return false;  // the facade goes on to run it
      };
   }
   return c;
}

contract_runs node::runs_of(name receiver) const {
   if (!opts.count_runs) throw std::logic_error("this node does not count contract runs (node_options::count_runs)");
   return runs ? runs->of(receiver) : contract_runs{};
}

compiled_code_wait node::wait_for_compiled_code(const jx::sha256& code_hash, std::chrono::milliseconds bound) {
   auto& wasm = impl().wasm_iface;
   if (wasm.has_compiled_code(code_hash)) return {true, {}};
   wasm_oc_tier* tier = runs ? runs->current_tier() : nullptr;
   const std::set<name> asked_by = runs ? runs->asked_by(code_hash) : std::set<name>{};
   const std::string code = "the code " + code_hash.str();
   if (tier == nullptr) return {false, "no optimizing tier: " + code + " is never compiled"};
   if (asked_by.empty()) return {false, "no run asked the optimizing tier for " + code};
   const std::string of = code + " of " + receivers_text(asked_by);
   const auto deadline = std::chrono::steady_clock::now() + bound;
   for (;;) {
      // A compile that ended has put its result in the tier's queue before it was counted,
      // so the lookup after the count takes it in.
      const uint64_t ended = runs->ended_compiles(code_hash);
      // A lookup in the write window takes in the finished compiles; the code was asked for
      // already, so it requests nothing new.
      (void)tier->find({}, name(), code_hash, 0);
      if (wasm.has_compiled_code(code_hash)) return {true, {}};
      if (ended > 0) return {false, "the compile of " + of + " ended without compiled code"};
      if (std::chrono::steady_clock::now() >= deadline) {
         std::ostringstream text;
         text << "no compiled code of " << of << " after " << bound.count() << " ms";
         return {false, text.str()};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
}

}  // namespace chain_tester
