// Tier-up of the contract runtime facade to the optimizing compiler, with a fake tier, a
// fake base runtime and a fake action: when compiled code is tried and run, when a base run
// may be interrupted, the completion timer, the conversion of the interruption, eviction and
// the per-thread preparation.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_interface.hpp>
#include <korvo/chain/wasm_interface_private.hpp>

#include "support/exception_reading.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace korvo::chain {
// Runs the facade against a fake tier and a fake base runtime that write to one journal. An apply
// asks the tier for compiled code and runs it if found; otherwise the base module runs and calls
// during_base_run, where a test can report a finished compile through the saved on_complete
// callback. The timer this starts sets timer_interrupted, the test code throws interrupt_exception
// in answer, and the facade converts that exception. Service flags and during_base_run therefore
// have to be set before the apply they are meant for.
class apply_context {
 public:
   int action = 0;
};
} // namespace korvo::chain

namespace {

using namespace korvo::chain;
using vm_type = wasm_interface::vm_type;
using tier = wasm_interface::vm_oc_enable;

const jx::sha256 hash_a = jx::sha256::hash(std::string("a"));

/// "name: message" of what `f` throws, "" when it returns.
template <typename F>
std::string failure_of(F&& f) {
   try {
      f();
      return "";
   } catch (const jx::exception& e) {
      return std::string(e.name()) + ": " + e.top_message();
   } catch (const std::exception& e) {
      return e.what();
   }
}

struct code_rows : zulvmoc::wasm_code_source {
   std::optional<std::string_view> find_code(const jx::sha256& h, uint8_t, uint8_t) const override {
      if (h == hash_a) return std::string_view("A");
      return std::nullopt;
   }
};

// The defaults describe a transaction in a block being applied, with undo and outside replay. A
// base run may be interrupted in that state once the tier is tried for the action; the
// not_interrupted cases each change one of these values.
struct tier_services : wasm_apply_services {
   bool should_use = false, whitelisted = false, applying_block = true, undo = true, replaying = false;
   uint8_t trx_type = 0;
   bool timer_interrupted = false;
   bool is_write_window(apply_context&) const override { return true; }
   void pause_billing_timer(apply_context&) override {}
   void resume_billing_timer(apply_context&) override {}
   bool should_use_zul_vm_oc(apply_context&) const override { return should_use; }
   bool is_zul_vm_oc_whitelisted(apply_context&) const override { return whitelisted; }
   bool is_applying_block(apply_context&) const override { return applying_block; }
   bool has_undo(apply_context&) const override { return undo; }
   uint8_t transaction_type(apply_context&) const override { return trx_type; }
   bool is_replaying() const override { return replaying; }
   name receiver(apply_context&) const override { return name("alice"); }
   // Only records the request. Nothing stops the running code, so the callback inside the base run
   // has to look at the flag and throw.
   void interrupt_main_deadline_timer() override { timer_interrupted = true; }
   bool main_deadline_timer_interrupted() const override { return timer_interrupted; }
};

struct tier_journal {
   std::vector<std::string> events;
   // Hashes for which find returns a descriptor; inserting one plays the part of a finished
   // compile.
   std::set<jx::sha256> compiled;
   bool lookups_fail = false;
   // One entry for each lookup, so an empty list proves that the tier was not asked.
   std::vector<wasm_oc_tier::lookup_mode> modes;
   // Filled when the interface calls the tier factory, so it can be used only in a fixture that
   // has a tier.
   wasm_oc_tier::compile_complete on_complete;
   /// Runs inside the base run, as the compile monitor's thread would while it lasts.
   std::function<void()> during_base_run;
};

struct fake_tier : wasm_oc_tier {
   tier_journal& j;
   explicit fake_tier(tier_journal& j) : j(j) {}
   std::optional<zulvmoc::code_descriptor> find(lookup_mode mode, name, const jx::sha256& h, uint8_t) override {
      // Recorded before the lookup can fail, so failed lookups leave a mode too.
      j.modes.push_back(mode);
      if (j.lookups_fail) throw std::runtime_error("monitor gone");
      if (!j.compiled.count(h)) return std::nullopt;
      // Only the hash is filled in, which is enough because execute below ignores the descriptor.
      zulvmoc::code_descriptor cd;
      cd.code_hash = h;
      return cd;
   }
   void execute(const zulvmoc::code_descriptor&, apply_context& ctx) override {
      j.events.push_back("oc " + std::to_string(ctx.action));
   }
   void init_thread_local_data() override { j.events.push_back("prepare thread"); }
   void free_code(const jx::sha256&, uint8_t v) override { j.events.push_back("free " + std::to_string(v)); }
};

struct base_module : wasm_instantiated_module_interface {
   tier_journal& j;
   explicit base_module(tier_journal& j) : j(j) {}
   void apply(apply_context& ctx) override {
      // Written before the callback, so a base run that is interrupted still shows in the journal.
      j.events.push_back("base " + std::to_string(ctx.action));
      if (j.during_base_run) j.during_base_run();
   }
};

struct base_runtime : wasm_runtime_interface {
   tier_journal& j;
   explicit base_runtime(tier_journal& j) : j(j) {}
   std::unique_ptr<wasm_instantiated_module_interface> instantiate_module(const char*, std::size_t, const jx::sha256&,
                                                                          const uint8_t&, const uint8_t&) override {
      return std::make_unique<base_module>(j);
   }
};

struct fixture {
   code_rows rows;
   tier_services svc;
   tier_journal j;
   std::unique_ptr<wasm_interface> wi;
   apply_context ctx;

   // With with_tier false the tier factory stays empty, which the interface takes as having no
   // optimizing compiler, whatever the mode says.
   explicit fixture(tier mode, bool with_tier = true) {
      oc_tier_factory make_tier;
      if (with_tier)
         make_tier = [this](const std::filesystem::path&, const zulvmoc::config&, const zulvmoc::wasm_code_source&,
                            wasm_oc_tier::compile_complete done) {
            j.on_complete = std::move(done);
            return std::make_unique<fake_tier>(j);
         };
      wi = std::make_unique<wasm_interface>(
          vm_type::zul_vm, mode, rows, svc, "", zulvmoc::config{}, false,
          [this](vm_type, bool) { return std::make_unique<base_runtime>(j); }, make_tier);
   }
   // Gives the failure as text instead of throwing, so a test can compare the outcome and then go
   // on to look at the journal.
   std::string apply(int action = 0) {
      ctx.action = action;
      return failure_of([&] { wi->apply(hash_a, 0, 0, ctx); });
   }
};

TEST(wasm_interface_tier_up, off_makes_no_tier_and_runs_the_base_runtime) {
   fixture f(tier::tier_up_off);
   EXPECT_FALSE(f.wi->is_zul_vm_oc_enabled());
   // Compiled code is there to be found, so the base run below shows that no lookup was made, not
   // that one came back empty.
   f.j.compiled.insert(hash_a);
   EXPECT_EQ(f.apply(1), "");
   EXPECT_EQ(f.j.events, std::vector<std::string>{"base 1"});
   EXPECT_TRUE(f.j.modes.empty());
   // Tier-up is requested but there is no tier factory, so it stays disabled without an error.
   fixture no_compiler(tier::tier_up_all, false);
   EXPECT_FALSE(no_compiler.wi->is_zul_vm_oc_enabled());
}

struct choice_case {
   const char* name;
   tier mode;
   bool should_use;
   bool compiled;
   // The one event expected in the journal; comparing the whole list also shows that compiled code
   // and base code did not both run.
   std::string ran;
};

class tier_up_choice : public ::testing::TestWithParam<choice_case> {};

TEST_P(tier_up_choice, runs_compiled_code_when_tried_and_present) {
   const choice_case& c = GetParam();
   fixture f(c.mode);
   EXPECT_TRUE(f.wi->is_zul_vm_oc_enabled());
   f.svc.should_use = c.should_use;
   if (c.compiled) f.j.compiled.insert(hash_a);
   EXPECT_EQ(f.apply(3), "");
   EXPECT_EQ(f.j.events, std::vector<std::string>{c.ran});
}

// In tier_up_all compiled code runs even though should_use is false, while tier_up_selected needs
// the flag: the last row falls to the base runtime with compiled code present. The names become
// part of the test names, so gtest wants them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, tier_up_choice,
    ::testing::Values(choice_case{"all_compiled", tier::tier_up_all, false, true, "oc 3"},
                      choice_case{"all_not_yet_compiled", tier::tier_up_all, false, false, "base 3"},
                      choice_case{"selected_and_chosen", tier::tier_up_selected, true, true, "oc 3"},
                      choice_case{"selected_but_not_chosen", tier::tier_up_selected, false, true, "base 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(wasm_interface_tier_up, lookup_mode_gives_priority_only_to_whitelisted_block_application) {
   fixture f(tier::tier_up_all);
   // Nothing is compiled, so each of the four applies makes a fresh lookup. Of the four
   // combinations only whitelisted code in a block being applied gets high priority.
   for (bool whitelisted : {false, true})
      for (bool block : {false, true}) {
         f.svc.whitelisted = whitelisted;
         f.svc.applying_block = block;
         f.apply();
         const auto& m = f.j.modes.back();
         EXPECT_EQ(m.whitelisted, whitelisted);
         EXPECT_EQ(m.high_priority, whitelisted && block);
         EXPECT_TRUE(m.write_window);
      }
}

TEST(wasm_interface_tier_up, lookup_failures_fall_back_to_the_base_runtime) {
   fixture f(tier::tier_up_all);
   // The fake tier now throws std::runtime_error from each lookup. The error must not reach the
   // caller, and the second apply shows that the fallback holds for later calls too.
   f.j.lookups_fail = true;
   EXPECT_EQ(f.apply(1), "");
   EXPECT_EQ(f.apply(2), "");
   EXPECT_EQ(f.j.events, (std::vector<std::string>{"base 1", "base 2"}));
}

/// A base run during which the compile completes and the timer fires: `late` is how long ago
/// the compile was queued.
void complete_during_base_run(fixture& f, std::chrono::milliseconds late, bool throw_interrupt = true) {
   // The fixture is captured by reference, as it outlives the callback, but the other two by
   // value, because the callback runs after this function has returned.
   f.j.during_base_run = [&f, late, throw_interrupt] {
      boost::asio::io_context loop;
      // The queued time is moved back by late, in microseconds: 600 ms becomes 600,000.
      f.j.on_complete(loop, hash_a, jx::time_point::now() - jx::microseconds(late.count() * 1000));
      // Blocks until the timer has fired, up to about 500 ms for a compile queued just now. If no
      // timer was started, it returns at once.
      loop.run();
      // Takes the place of the deadline timer that would stop a real contract: the fake service
      // only sets a flag, so the exception has to be thrown here.
      if (throw_interrupt && f.svc.timer_interrupted)
         JX_THROW_EXCEPTION(interrupt_exception, "interrupted", );
   };
}

TEST(wasm_interface_tier_up, completed_compile_of_the_running_code_interrupts_the_base_run) {
   fixture f(tier::tier_up_all);
   f.j.during_base_run = [&f] {
      boost::asio::io_context loop;
      f.j.on_complete(loop, hash_a, jx::time_point::now() - jx::milliseconds(600));
      // A compile queued over 500 ms ago leaves no grace: its timer is due when it is set.
      EXPECT_EQ(loop.poll(), 1u) << "a compile queued over 500 ms ago interrupts at once";
      if (f.svc.timer_interrupted) JX_THROW_EXCEPTION(interrupt_exception, "interrupted", );
   };
   const std::string failure = f.apply(1);
   // The account name comes from the fake receiver. The number at the end of the message is the
   // interrupt count, which is 1 after this first conversion.
   EXPECT_TRUE(failure.starts_with("interrupt_oc_exception: ZUL VM OC compile complete interrupt of alice <= "))
       << failure;
   EXPECT_TRUE(failure.ends_with("interrupt #1")) << failure;
   EXPECT_EQ(f.wi->get_zul_vm_oc_compile_interrupt_count(), 1u);
   // The next run of the transaction finds the compiled code.
   f.j.during_base_run = nullptr;
   f.j.compiled.insert(hash_a);
   EXPECT_EQ(f.apply(2), "");
   EXPECT_EQ(f.j.events, (std::vector<std::string>{"base 1", "oc 2"}));
}

TEST(wasm_interface_tier_up, a_recent_compile_waits_out_the_grace_period) {
   fixture f(tier::tier_up_all);
   complete_during_base_run(f, std::chrono::milliseconds(0));
   const auto started = std::chrono::steady_clock::now();
   EXPECT_NE(f.apply(1), "");
   // The grace is 500 ms; the bound leaves 50 ms of slack for differences between the clocks and
   // the timer.
   EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
}

TEST(wasm_interface_tier_up, the_grace_left_is_exact_for_any_queued_time) {
   // most - least is 2^64 - 1, which does not fit in int64_t, so the age cannot be had by a plain
   // signed subtraction for these times.
   constexpr int64_t most = std::numeric_limits<int64_t>::max(), least = std::numeric_limits<int64_t>::min();
   constexpr int64_t now = 1'800'000'000'000'000;  // a time of this century, in microseconds
   struct row {
      const char* what;
      int64_t     now_us, queued_us, left_us;
   };
   // The grace left is 500,000 us less the age of the compile, held between 0 and 500,000. An age
   // of 200,000 leaves 300,000, one of 600,000 leaves 0, and a queued time ahead of now leaves the
   // full grace.
   const row rows[] = {
       {"queued now", now, now, 500'000},
       {"queued 200 ms ago", now, now - 200'000, 300'000},
       {"queued 1 us before the grace ends", now, now - 499'999, 1},
       {"queued as long ago as the grace", now, now - 500'000, 0},
       {"queued 600 ms ago", now, now - 600'000, 0},
       {"queued ahead of now", now, now + 1, 500'000},
       // The extremes of the count: a difference that no signed count holds.
       {"queued at the smallest time", now, least, 0},
       {"queued at the largest time", now, most, 500'000},
       {"the whole range ago", most, least, 0},
       {"the whole range ahead", least, most, 500'000},
       {"100 ms after the smallest time", least + 100'000, least, 400'000},
       {"at the largest time, queued 1 us before", most, most - 1, 499'999},
   };
   for (const row& r : rows)
      EXPECT_EQ(wasm_interface_impl::tier_up_grace_left(jx::time_point(jx::microseconds(r.now_us)),
                                                        jx::time_point(jx::microseconds(r.queued_us)))
                    .count(),
                r.left_us)
          << r.what;
}

/// Sets the clock that the completion reads its "now" from, for one test.
struct tier_up_clock_set {
   // The clock is a static member shared by all interfaces, so the destructor puts the normal one
   // back even when a test ends early.
   explicit tier_up_clock_set(jx::time_point (*clock)()) { wasm_interface_impl::tier_up_clock = clock; }
   ~tier_up_clock_set() { wasm_interface_impl::tier_up_clock = &jx::time_point::now; }
};

TEST(wasm_interface_tier_up, a_compile_queued_at_the_smallest_time_interrupts_at_once) {
   struct row {
      const char* what;
      // A plain function pointer, so only functions and lambdas without captures fit.
      jx::time_point (*clock)();
   };
   // At the largest time the whole range has passed since the smallest: a difference that
   // wraps to -1 us in a signed count would wait out a full grace instead.
   const row rows[] = {
       {"now", &jx::time_point::now},
       {"at the largest time",
        [] { return jx::time_point(jx::microseconds(std::numeric_limits<int64_t>::max())); }},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.what);
      // Declared before the fixture and so destroyed after it: the replaced clock stays in place
      // for as long as the interface exists.
      tier_up_clock_set clock(r.clock);
      fixture f(tier::tier_up_all);
      f.j.during_base_run = [&f] {
         boost::asio::io_context loop;
         f.j.on_complete(loop, hash_a, jx::time_point(jx::microseconds(std::numeric_limits<int64_t>::min())));
         // Its time has passed when it is set: the timer is due without waiting.
         EXPECT_EQ(loop.poll(), 1u);
         if (f.svc.timer_interrupted) JX_THROW_EXCEPTION(interrupt_exception, "interrupted", );
      };
      // The rest of the message is left out of the comparison; the type is enough to show that the
      // interruption was converted.
      EXPECT_TRUE(f.apply(1).starts_with("interrupt_oc_exception: ")) << "the interrupt came";
      EXPECT_EQ(f.wi->get_zul_vm_oc_compile_interrupt_count(), 1u);
   }
}

struct no_interrupt_case {
   const char* name;
   // Takes away one of the conditions that an interruption needs.
   std::function<void(tier_services&)> set;
};

class not_interrupted : public ::testing::TestWithParam<no_interrupt_case> {};

TEST_P(not_interrupted, base_run_is_left_alone) {
   // Everything here favours an interruption: the action is selected for tier-up and the compile
   // was queued 600 ms ago, so no grace is left. Only the change made by the parameter can prevent
   // it.
   fixture f(tier::tier_up_selected);
   f.svc.should_use = true;
   // Comes after should_use is set, so that the not_chosen case can turn it off again.
   GetParam().set(f.svc);
   complete_during_base_run(f, std::chrono::milliseconds(600));
   EXPECT_EQ(f.apply(1), "");
   // Because the flag stays clear, the callback does not throw and the base run ends normally.
   EXPECT_FALSE(f.svc.timer_interrupted);
   EXPECT_EQ(f.wi->get_zul_vm_oc_compile_interrupt_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, not_interrupted,
    ::testing::Values(no_interrupt_case{"replaying", [](tier_services& s) { s.replaying = true; }},
                      no_interrupt_case{"implicit", [](tier_services& s) { s.trx_type = 1; }},
                      no_interrupt_case{"scheduled", [](tier_services& s) { s.trx_type = 2; }},
                      no_interrupt_case{"without_undo", [](tier_services& s) { s.undo = false; }},
                      no_interrupt_case{"speculative", [](tier_services& s) { s.applying_block = false; }},
                      no_interrupt_case{"not_chosen", [](tier_services& s) { s.should_use = false; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(wasm_interface_tier_up, completion_for_other_code_or_after_the_run_starts_nothing) {
   fixture f(tier::tier_up_all);
   boost::asio::io_context loop;
   // No apply has started yet, so no running code can match the hash, and the loop is given no
   // work.
   f.j.on_complete(loop, hash_a, jx::time_point::now());
   EXPECT_EQ(loop.run(), 0u) << "no run of that code: no timer";
   f.j.during_base_run = [&] {
      f.j.on_complete(loop, jx::sha256::hash(std::string("other")), jx::time_point::now());
   };
   // An io_context that has run out of work stays stopped. Without restart the next run() would
   // return 0 whether or not a timer had been set, and the check would prove nothing.
   loop.restart();
   EXPECT_EQ(f.apply(), "");
   EXPECT_EQ(loop.run(), 0u);
   // A timer started during the run fires after it: the run's end cleared the hash.
   f.j.during_base_run = [&] { f.j.on_complete(loop, hash_a, jx::time_point::now()); };
   loop.restart();
   EXPECT_EQ(f.apply(), "");
   // Waits out the grace of about 500 ms. The handler does fire, but it must find that the run it
   // was meant for is over.
   loop.run();
   EXPECT_FALSE(f.svc.timer_interrupted);
}

TEST(wasm_interface_tier_up, an_interrupt_that_is_not_tier_ups_passes_unchanged) {
   fixture f(tier::tier_up_all);
   // Thrown with no completed compile behind it, as another cause of interruption would do. Its
   // type must survive, because callers would otherwise take it for a tier-up interrupt.
   f.j.during_base_run = [] { JX_THROW_EXCEPTION(interrupt_exception, "interrupted", ); };
   EXPECT_EQ(f.apply(), "interrupt_exception: interrupted");
   EXPECT_EQ(f.wi->get_zul_vm_oc_compile_interrupt_count(), 0u);
}

TEST(wasm_interface_tier_up, eviction_frees_compiled_code_and_threads_are_prepared) {
   fixture f(tier::tier_up_all);
   EXPECT_EQ(f.apply(), "");
   // First and last block are equal, so the compiled code is freed during this call. The 0 in
   // "free 0" is the VM version.
   f.wi->code_block_num_last_used(hash_a, 0, 0, 4, 4);
   f.wi->init_thread_local_data();
   EXPECT_EQ(f.j.events, (std::vector<std::string>{"base 0", "free 0", "prepare thread"}));
}

TEST(wasm_interface_tier_up, code_set_and_dropped_in_one_block_frees_compiled_code_found_or_not) {
   struct case_t {
      const char* what;
      bool compiled; // ran on compiled code only: the module cache has no entry
      // Equal values mean that the code was set and dropped in one block, which frees compiled
      // code at once. With 4 and 5 the call itself frees nothing.
      uint32_t first, last;
      std::vector<std::string> events;
   };
   const case_t cases[] = {
       {"ran on the base runtime", false, 4, 4, {"base 0", "free 0"}},
       {"ran compiled only", true, 4, 4, {"oc 0", "free 0"}},
       {"ran compiled, dropped in a later block", true, 4, 5, {"oc 0"}},
   };
   // In the compiled rows the base runtime never builds a module, so the expected "free 0" cannot
   // depend on finding a cache entry.
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fixture f(tier::tier_up_all);
      if (c.compiled) f.j.compiled.insert(hash_a);
      EXPECT_EQ(f.apply(), "");
      f.wi->code_block_num_last_used(hash_a, 0, 0, c.first, c.last);
      EXPECT_EQ(f.j.events, c.events);
   }
}

} // namespace
