// The contract runtime facade with a fake runtime, fake code rows and a fake action
// context: the module cache keyed by (hash, VM type, VM version), eviction, failed
// instantiations, billing around instantiation, the hook and the VM type's text form.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_interface.hpp>

#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace korvo::chain {
/// The tests' stand-in for the action being run.
class apply_context {
 public:
   // Set before an apply and copied into the journal by the fake module, which ties each "apply"
   // event to the call that caused it.
   int action = 0;
};
} // namespace korvo::chain

namespace {

using namespace korvo::chain;
using vm_type = wasm_interface::vm_type;
using tier = wasm_interface::vm_oc_enable;

// A row is found only when hash, VM type and VM version all match, the same three parts that key
// the module cache. A missing row gives nullopt, which the interface reports as std::out_of_range.
struct code_rows : zulvmoc::wasm_code_source {
   std::map<std::tuple<jx::sha256, uint8_t, uint8_t>, std::string> rows;
   std::optional<std::string_view> find_code(const jx::sha256& h, uint8_t t, uint8_t v) const override {
      auto it = rows.find({h, t, v});
      if (it == rows.end())
         return std::nullopt;
      // The view points into the string held by the map, so it is valid only until that row is
      // changed or erased.
      return std::string_view(it->second);
   }
};

// Keeps both the number of pauses and resumes and the current state of the timer. The counts show
// that the calls are paired, and the state lets the fake runtime check that the timer is stopped
// while it builds.
struct services : wasm_apply_services {
   bool write_window = true;
   int paused = 0, resumed = 0;
   bool billing_running = true;
   bool is_write_window(apply_context&) const override { return write_window; }
   void pause_billing_timer(apply_context&) override {
      ++paused;
      billing_running = false;
   }
   void resume_billing_timer(apply_context&) override {
      ++resumed;
      billing_running = true;
   }
};

/// Records what ran: "<code> <action>" per apply, and every instantiation and destruction.
struct journal {
   std::vector<std::string> events;
   // Works once: instantiate_module clears it before throwing, so the attempt after a failure
   // succeeds.
   bool fail_next_instantiation = false;
   // The fake runtime reads through this pointer on each instantiation, so it has to be set before
   // the first apply; the fixture does that first.
   services* billing = nullptr;
};

// The destructor writes a "drop" event, which is how the tests see the moment at which an entry
// leaves the cache. The journal is held by reference and has to outlive the module.
struct fake_module : wasm_instantiated_module_interface {
   journal& j;
   std::string code;
   fake_module(journal& j, std::string c) : j(j), code(std::move(c)) {}
   void apply(apply_context& ctx) override { j.events.push_back("apply " + code + " " + std::to_string(ctx.action)); }
   ~fake_module() override { j.events.push_back("drop " + code); }
};

struct fake_runtime : wasm_runtime_interface {
   journal& j;
   explicit fake_runtime(journal& j) : j(j) {}
   std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char* code, std::size_t size,
                                                                          const jx::sha256&, const uint8_t&,
                                                                          const uint8_t&) override {
      EXPECT_FALSE(j.billing->billing_running) << "instantiation is never billed";
      if (j.fail_next_instantiation) {
         j.fail_next_instantiation = false;
         JX_THROW_EXCEPTION(wasm_execution_error, "bad code", );
      }
      // Written after the failure branch, so a failed attempt leaves no "build" event.
      j.events.push_back("build " + std::string(code, size));
      return std::make_unique<fake_module>(j, std::string(code, size));
   }
};

const jx::sha256 hash_a = jx::sha256::hash(std::string("a"));
const jx::sha256 hash_b = jx::sha256::hash(std::string("b"));

// Members are destroyed in reverse order, so wi goes before the rows, the services and the
// journal, and modules dropped with it can still write their events. The runtime factory captures
// this, so a fixture has to stay where it was built.
struct fixture {
   code_rows rows;
   services svc;
   journal j;
   std::unique_ptr<wasm_interface> wi;
   apply_context ctx;

   fixture() {
      j.billing = &svc;
      // The same hash has different code under versions 0 and 1, so an event shows which of the
      // two rows was used.
      rows.rows[{hash_a, 0, 0}] = "A0";
      rows.rows[{hash_a, 0, 1}] = "A1";
      rows.rows[{hash_b, 0, 0}] = "B0";
      wi = std::make_unique<wasm_interface>(vm_type::zul_vm, tier::tier_up_off, rows, svc, "", zulvmoc::config{}, false,
                                            [this](vm_type, bool) { return std::make_unique<fake_runtime>(j); });
   }
   void apply(const jx::sha256& h, uint8_t v, int action = 0) {
      ctx.action = action;
      wi->apply(h, 0, v, ctx);
   }
};

// Three applies need only two builds, because the second one finds A0 in the cache. A new version
// of the same hash is a separate entry. The result must be the same inside and outside the write
// window.
TEST(wasm_interface, modules_are_built_once_per_code_version) {
   for (bool write_window : {true, false}) {
      SCOPED_TRACE(write_window);
      fixture f;
      f.svc.write_window = write_window;
      f.apply(hash_a, 0, 1);
      f.apply(hash_a, 0, 2);
      f.apply(hash_a, 1, 3);
      EXPECT_EQ(f.j.events, (std::vector<std::string>{"build A0", "apply A0 1", "apply A0 2", "build A1", "apply A1 3"}));
      EXPECT_TRUE(f.wi->is_code_cached(hash_a, 0, 0));
      EXPECT_TRUE(f.wi->is_code_cached(hash_a, 0, 1));
      EXPECT_FALSE(f.wi->is_code_cached(hash_b, 0, 0));
      // One pause and one resume for each build; the apply served from the cache does not touch
      // the timer.
      EXPECT_EQ(f.svc.paused, 2);
      EXPECT_EQ(f.svc.resumed, 2);
   }
}

TEST(wasm_interface, current_lib_evicts_entries_last_used_at_or_below_it) {
   fixture f;
   f.apply(hash_a, 0);
   f.apply(hash_a, 1);
   f.apply(hash_b, 0);
   // The last two arguments are the first and the last block in which the code was used. Version 0
   // ends at block 10 and version 1 at 11, while hash_b is not reported at all.
   f.wi->code_block_num_last_used(hash_a, 0, 0, 5, 10);
   f.wi->code_block_num_last_used(hash_a, 0, 1, 5, 11);
   f.j.events.clear();
   // Block 9 is below both last uses, so nothing leaves. Block 10 then drops the entry last used
   // in 10 and keeps the one last used in 11.
   f.wi->current_lib(9);
   EXPECT_TRUE(f.j.events.empty());
   f.wi->current_lib(10);
   EXPECT_EQ(f.j.events, (std::vector<std::string>{"drop A0"}));
   EXPECT_FALSE(f.wi->is_code_cached(hash_a, 0, 0));
   EXPECT_TRUE(f.wi->is_code_cached(hash_a, 0, 1)) << "last used in block 11";
   // Far above block 11, so the reported entry goes, while the unreported one outlasts even this
   // height.
   f.wi->current_lib(UINT32_MAX - 1);
   EXPECT_FALSE(f.wi->is_code_cached(hash_a, 0, 1));
   EXPECT_TRUE(f.wi->is_code_cached(hash_b, 0, 0)) << "never reported: kept";
}

TEST(wasm_interface, code_set_and_dropped_in_one_block_leaves_at_once) {
   fixture f;
   f.apply(hash_a, 0);
   f.j.events.clear();
   // First and last use are both block 7, so the entry is dropped inside this call and does not
   // wait for current_lib to reach 7.
   f.wi->code_block_num_last_used(hash_a, 0, 0, 7, 7);
   EXPECT_EQ(f.j.events, (std::vector<std::string>{"drop A0"}));
   // Nothing cached and tier-up off: nothing to drop and no compiled code to free (with
   // tier-up on, compiled code is freed found or not).
   f.wi->code_block_num_last_used(hash_b, 0, 0, 7, 7);
   EXPECT_EQ(f.j.events, (std::vector<std::string>{"drop A0"}));
   EXPECT_FALSE(f.wi->is_code_cached(hash_a, 0, 0));
   f.apply(hash_a, 0);
   EXPECT_EQ(f.j.events.back(), "apply A0 0") << "built again on the next use";
}

TEST(wasm_interface, a_failed_instantiation_leaves_no_entry) {
   fixture f;
   f.j.fail_next_instantiation = true;
   EXPECT_THROW(f.apply(hash_a, 0), wasm_execution_error);
   EXPECT_FALSE(f.wi->is_code_cached(hash_a, 0, 0));
   // Billing has to resume although the build threw; otherwise whatever runs next would go
   // unbilled.
   EXPECT_TRUE(f.svc.billing_running);
   EXPECT_EQ(f.svc.resumed, 1);
   f.apply(hash_a, 0);
   EXPECT_TRUE(f.wi->is_code_cached(hash_a, 0, 0)) << "the next apply tries again";
}

TEST(wasm_interface, missing_code_row_raises_and_caches_nothing) {
   fixture f;
   // No row exists for version 9. The lookup fails before the timer is paused, so the pause count
   // below stays at zero.
   EXPECT_THROW(f.apply(hash_b, 9), std::out_of_range);
   EXPECT_FALSE(f.wi->is_code_cached(hash_b, 0, 9));
   EXPECT_EQ(f.svc.paused, 0);
}

TEST(wasm_interface, a_hook_that_returns_true_takes_the_call_over) {
   fixture f;
   int hooked = 0;
   bool take = true;
   // Runs before the cache is consulted: when it returns true nothing is built or cached, and when
   // it returns false the call takes the usual path. Captures are by reference, so changing take
   // later alters the answer of the installed hook.
   f.wi->apply_hook = [&](const jx::sha256&, uint8_t, uint8_t, apply_context&) {
      ++hooked;
      return take;
   };
   f.apply(hash_a, 0);
   EXPECT_TRUE(f.j.events.empty());
   EXPECT_FALSE(f.wi->is_code_cached(hash_a, 0, 0));
   take = false;
   f.apply(hash_a, 0);
   EXPECT_EQ(f.j.events.back(), "apply A0 0");
   EXPECT_EQ(hooked, 2);
}

TEST(wasm_interface, construction_checks_runtime_and_tier_up) {
   code_rows rows;
   services svc;
   journal j;
   // A null runtime is how the factory says that it does not know the VM type; the interface has
   // to turn that into an exception.
   auto factory = [&](vm_type vm, bool) -> std::unique_ptr<wasm_runtime_interface> {
      if (static_cast<uint32_t>(vm) > 2)
         return nullptr;
      return std::make_unique<fake_runtime>(j);
   };
   struct construction {
      vm_type vm;
      tier t;
      const char* error; // nullptr: succeeds
   };
   for (const construction& c : std::vector<construction>{
            {vm_type::zul_vm_oc, tier::tier_up_off, nullptr},
            {vm_type::zul_vm_oc, tier::tier_up_selected, "You can't use ZUL VM OC as the base runtime when tier up is activated"},
            {vm_type::zul_vm_jit, tier::tier_up_off, nullptr},
            {static_cast<vm_type>(7), tier::tier_up_off, "${r} wasm runtime not supported on this platform and/or configuration"},
        }) {
      SCOPED_TRACE(static_cast<uint32_t>(c.vm));
      try {
         wasm_interface wi(c.vm, c.t, rows, svc, "", zulvmoc::config{}, false, factory);
         EXPECT_EQ(c.error, nullptr);
      } catch (const wasm_exception& e) {
         ASSERT_NE(c.error, nullptr);
         // The message is compared before its arguments are filled in, so ${r} appears as written
         // and its value is checked separately.
         EXPECT_EQ(chain_test::formats(e).at(0), c.error);
         if (static_cast<uint32_t>(c.vm) == 7) {
            EXPECT_EQ(chain_test::arg(e, 0, "r"), "7");
         }
      }
   }
}

TEST(wasm_interface, vm_type_text_form) {
   struct reading {
      std::string text;
      bool ok;
      vm_type expected;
   };
   for (const reading& r : std::vector<reading>{
            {"zul-vm", true, vm_type::zul_vm},
            {"zul-vm-jit", true, vm_type::zul_vm_jit},
            {"zul-vm-oc-forced", true, vm_type::zul_vm_oc},
            {"zul-vm-oc", false, vm_type::zul_vm_jit},
            {"ZUL-VM", false, vm_type::zul_vm_jit},
            {"", false, vm_type::zul_vm_jit},
        }) {
      SCOPED_TRACE(r.text);
      std::istringstream in(r.text);
      // Preset so that a failed read can be seen to leave the variable as it was, besides setting
      // the stream's fail state.
      vm_type vm = vm_type::zul_vm_jit;
      in >> vm;
      EXPECT_EQ(!in.fail(), r.ok);
      EXPECT_EQ(vm, r.expected);
   }
   // The name has underscores and no "-forced", unlike the text that is read above. A value
   // outside the enum is written as its number.
   EXPECT_EQ(vm_type_name(vm_type::zul_vm_oc), "zul_vm_oc");
   EXPECT_EQ(vm_type_name(static_cast<vm_type>(9)), "9");
}

// Four threads apply the same code 50 times each with no write window to keep them apart. One
// build and 4 * 50 = 200 applies must result, however the first calls overlap.
TEST(wasm_interface, threads_outside_the_write_window_share_one_module) {
   fixture f;
   f.svc.write_window = false;
   std::mutex journal_mutex; // the fake module's journal is not itself thread-safe
   struct locked_module : wasm_instantiated_module_interface {
      std::unique_ptr<wasm_instantiated_module_interface> inner;
      std::mutex& m;
      locked_module(std::unique_ptr<wasm_instantiated_module_interface> i, std::mutex& m) : inner(std::move(i)), m(m) {}
      void apply(apply_context& ctx) override {
         std::lock_guard<std::mutex> g(m);
         inner->apply(ctx);
      }
      // The inner module is reset in the body, while the lock is held. Left to the member's own
      // destruction it would go after the guard had released the mutex, and its "drop" event would
      // be written unlocked.
      ~locked_module() override {
         std::lock_guard<std::mutex> g(m);
         inner.reset();
      }
   };
   struct locked_runtime : wasm_runtime_interface {
      fake_runtime inner;
      std::mutex& m;
      locked_runtime(journal& j, std::mutex& m) : inner(j), m(m) {}
      std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char* c, std::size_t n,
                                                                             const jx::sha256& h, const uint8_t& t,
                                                                             const uint8_t& v) override {
         // Covers the "build" event that the inner runtime writes. The constructor of
         // locked_module takes no lock, so creating it here does not lock the mutex twice.
         std::lock_guard<std::mutex> g(m);
         return std::make_unique<locked_module>(inner.instantiate_module(c, n, h, t, v), m);
      }
   };
   f.wi = std::make_unique<wasm_interface>(
       vm_type::zul_vm, tier::tier_up_off, f.rows, f.svc, "", zulvmoc::config{}, false,
       [&](vm_type, bool) { return std::make_unique<locked_runtime>(f.j, journal_mutex); });
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
         for (int i = 0; i < 50; ++i) {
            // Each call has a context of its own, as the one in the fixture would be shared by the
            // four threads.
            apply_context ctx;
            f.wi->apply(hash_a, 0, 0, ctx);
            EXPECT_TRUE(f.wi->is_code_cached(hash_a, 0, 0));
         }
      });
   for (auto& t : threads)
      t.join();
   // All threads have been joined, so the journal can be read here without the mutex.
   long builds = std::count(f.j.events.begin(), f.j.events.end(), std::string("build A0"));
   long applies = std::count(f.j.events.begin(), f.j.events.end(), std::string("apply A0 0"));
   EXPECT_EQ(builds, 1);
   EXPECT_EQ(applies, 200);
}

} // namespace
