// The zul-vm runtimes of the facade on both engines, over a fake action (host policy):
// the apply entry and its arguments, error translation, limits, the deadline watchdog and
// the fresh instance of every call.

#include <korvo/chain/webassembly/zul_vm_runtime.hpp>

#include "../../../zul-vm/tests/module_bytes.hpp"
#include "support/exception_reading.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvo::chain {
// The test's own context type: the policy below reads its limits, timer and profile path as
// inputs, and writes recorded and checktimes as traces for the assertions.
class apply_context {
 public:
   std::string profile_base; ///< empty: the receiver is not profiled
   std::vector<uint64_t> recorded;
   // Handed to the engine on each call through policy::inputs, so a test can change it between two
   // applies of one module.
   std::optional<webassembly::zul_vm_runtime::wasm_limits> limits;
   webassembly::zul_vm_runtime::deadline_timer* timer = nullptr;
   // Lets a test see that the watchdog asked for the time check exactly once, not merely that
   // something threw.
   int checktimes = 0;
};
} // namespace korvo::chain

namespace {

using namespace korvo::chain;
using namespace korvo::chain::webassembly::zul_vm_runtime;
using namespace zul_test;

// A type of its own, so that EXPECT_THROW can tell the policy's time check from an engine failure,
// which arrives as wasm_execution_error.
struct deadline_exceeded : std::runtime_error {
   deadline_exceeded() : std::runtime_error("deadline exceeded") {}
};

struct fake_host {
   apply_context* ctx;
};
// Does no conversion: it keeps the execution interface so that env.record can pop its argument off
// the operand stack itself.
struct fake_converter {
   fake_host* host;
   korvo::vm::execution_interface ei;
   fake_converter(fake_host* h, korvo::vm::execution_interface e) : host(h), ei(e) {}
};
using fake_rhf = korvo::vm::registered_host_functions<fake_host, korvo::vm::execution_interface, fake_converter>;

struct policy {
   using host_functions = fake_rhf;
   // One allocator per thread, shared by the tests and both engines that run on it. Memory left
   // over from an earlier call would therefore show up in the counter that records_arguments
   // keeps.
   static korvo::vm::wasm_allocator& memory() {
      thread_local korvo::vm::wasm_allocator m;
      return m;
   }
   // The mapping table is reached through a shared get(), so the static initialiser makes repeated
   // calls from the tests register env.record once.
   static void register_host_functions() {
      static const bool registered = [] {
         // The signature, one i64 (0x7e) and no result, has to match the type that contract()
         // declares for its import.
         fake_rhf::mappings::get().register_mapping(
             "env", "record", [](fake_host* h, fake_converter& tc) { h->ctx->recorded.push_back(tc.ei.pop().value); },
             {{0x7e}, {}});
         return true;
      }();
      (void)registered;
   }
   // 101, 202 and 303 are the receiver, account and name that the tests expect the contract to
   // record, distinct so that swapped arguments would show.
   static call_inputs inputs(apply_context& c) {
      return {101, 202, 303, &memory(), c.limits, c.timer};
   }
   // The host lives on this stack frame, so f must not keep the pointer after it returns.
   template <typename F>
   static void with_host(apply_context& c, F&& f) {
      fake_host h{&c};
      f(&h);
   }
   // Counts before it throws, so the count is kept although the call ends in deadline_exceeded.
   static void checktime(apply_context& c) {
      ++c.checktimes;
      throw deadline_exceeded();
   }
   static bool is_profiling(apply_context& c) { return !c.profile_base.empty(); }
   static std::string profile_file_base(apply_context& c) { return c.profile_base; }
};

const bytes apply_type = functype({0x7e, 0x7e, 0x7e}, {});

/// An "apply" with the given type and body, importing env.record (i64) first.
bytes contract(const bytes& type, const bytes& code, const bytes& memory = {}, const std::string& export_name = "apply") {
   // The import takes function index 0, which is what the byte pairs 0x10, 0 call in the test
   // bodies; the contract's own function gets index 1. Adding another import ahead of it would
   // break those bodies.
   module_builder b;
   uint32_t rec = b.type(functype({0x7e}, {}));
   b.import_function("env", "record", rec);
   uint32_t t = b.type(type);
   b.export_function(export_name, b.add(t, code));
   b.memory = memory;
   return b.build();
}

/// record(receiver); record(account); record(name); and a counter in memory that a fresh
/// instance starts at zero: record(++mem[0]).
const bytes records_arguments = {0x20, 0, 0x10, 0, 0x20, 1, 0x10, 0, 0x20, 2, 0x10, 0,
                                 0x41, 0, 0x41, 0, 0x28, 2, 0, 0x41, 1, 0x6a, 0x36, 2, 0,
                                 0x41, 0, 0x28, 2, 0, 0xad, 0x10, 0, 0x0b};

template <typename Engine>
struct runner {
   zul_vm_runtime<Engine, policy> runtime;
   // Registration has to precede instantiation, because imports are resolved there: an unknown one
   // fails in instantiate_module, before any apply.
   runner() { policy::register_host_functions(); }
   // Several callers pass a temporary whose bytes are gone before apply runs, so these tests also
   // require that the module does not read them later.
   std::unique_ptr<wasm_instantiated_module_interface> instantiate(const bytes& code) {
      return runtime.instantiate_module(reinterpret_cast<const char*>(code.data()), code.size(), jx::sha256(), 0, 0);
   }
};

template <typename Engine>
class zul_vm_runtime_test : public ::testing::Test {};
using engines = ::testing::Types<interpreter, jit>;
// Runs each typed test below once with the interpreter and once with the jit, holding both to the
// same results and error texts.
TYPED_TEST_SUITE(zul_vm_runtime_test, engines);

TYPED_TEST(zul_vm_runtime_test, apply_gets_receiver_account_and_name_on_a_fresh_instance) {
   runner<TypeParam> r;
   auto m = r.instantiate(contract(apply_type, records_arguments, {1, 0, 1}));
   // The last recorded value is the incremented counter in memory. Both rounds must give 1; a
   // second round that reused the first one's memory would give 2.
   for (int call = 0; call < 2; ++call) {
      apply_context ctx;
      m->apply(ctx);
      EXPECT_EQ(ctx.recorded, (std::vector<uint64_t>{101, 202, 303, 1})) << "call " << call;
   }
}

// Instantiation stands outside the try block, so these modules must all load; the failure has to
// come from apply.
TYPED_TEST(zul_vm_runtime_test, engine_failures_become_chain_errors) {
   runner<TypeParam> r;
   struct failure {
      const char* name;
      bytes code;
      std::string format;
      // Left empty where the text is not compared, as for unreachable.
      std::string detail;
   };
   // The four bytes read are 65535 to 65538, while one page ends at 65535, so the access starts
   // inside the memory and runs over its end. The load must be reached at run time, hence a fault
   // and not a refusal.
   const bytes loads_far = {0x41, 0, 0x28, 2, 0xFF, 0xFF, 0x03, 0x1a, 0x0b}; // i32.load offset 65535, dropped
   for (const failure& f : std::vector<failure>{
            {"no apply export", contract(apply_type, {0x0b}, {}, "other"), "zul-vm system failure: ${d}",
             "cannot execute function, function not found"},
            {"two parameters", contract(functype({0x7e, 0x7e}, {}), {0x0b}), "zul-vm system failure: ${d}",
             "wrong number of arguments"},
            {"an i32 parameter", contract(functype({0x7e, 0x7f, 0x7e}, {}), {0x0b}), "zul-vm system failure: ${d}",
             "unexpected argument type"},
            {"memory fault", contract(apply_type, loads_far, {1, 0, 1}), "access violation: ${d}",
             "wasm memory out-of-bounds"},
            {"unreachable", contract(apply_type, {0x00, 0x0b}), "zul-vm system failure: ${d}", ""},
            {"529 initial pages", contract(apply_type, {0x0b}, {1, 0, 0x91, 0x04}), "zul-vm system failure: ${d}",
             "Cannot allocate initial linear memory."},
        }) {
      SCOPED_TRACE(f.name);
      auto m = r.instantiate(f.code);
      apply_context ctx;
      try {
         m->apply(ctx);
         ADD_FAILURE() << "no error";
      } catch (const wasm_execution_error& e) {
         // Compares the unexpanded format, so the error class is checked apart from the engine's
         // text, which sits in argument d.
         EXPECT_EQ(chain_test::formats(e).at(0), f.format);
         if (!f.detail.empty()) {
            EXPECT_EQ(chain_test::arg(e, 0, "d"), f.detail);
         }
      }
   }
}

// The page count 0x91, 0x04 decodes as 17 + 4 * 128 = 529. The previous test shows that 529 pages
// fail when no limits are set; a limit of 600 admits them.
TYPED_TEST(zul_vm_runtime_test, configured_limits_apply_and_pages_are_capped) {
   runner<TypeParam> r;
   auto m = r.instantiate(contract(apply_type, {0x0b}, {1, 0, 0x91, 0x04}));
   apply_context ctx;
   ctx.limits = wasm_limits{600, 251};
   EXPECT_NO_THROW(m->apply(ctx));
   // Same module, new limits: they are taken at each call and not fixed when the module is
   // instantiated.
   ctx.limits = wasm_limits{100000, 251};
   EXPECT_NO_THROW(m->apply(ctx)) << "a page limit above 65536 acts as 65536";
}

TYPED_TEST(zul_vm_runtime_test, instantiation_failures_name_the_engine_error_class) {
   runner<TypeParam> r;
   module_builder b;
   // The fake host registers env.record alone, so this import has nothing to link to.
   b.import_function("env", "nothing_like_this", b.type(functype({}, {})));
   try {
      r.instantiate(b.build());
      ADD_FAILURE() << "no error";
   } catch (const wasm_execution_error& e) {
      // The text says interp for the jit as well, since both engines run this same assertion.
      EXPECT_EQ(chain_test::formats(e).at(0), "Error building zul-vm interp: ${e}");
      EXPECT_EQ(chain_test::arg(e, 0, "e"), "wasm linked function failure");
   }
}

/// A timer whose expiry the test triggers, from its own thread or up front.
struct test_timer : deadline_timer {
   // Atomic because apply sets the callback on the test's thread while the firing thread polls and
   // reads it.
   std::atomic<void (*)(void*)> cb{nullptr};
   std::atomic<void*> arg{nullptr};
   // A plain bool is enough: the test sets it before apply, on the same thread.
   bool already_expired = false;
   bool expired() const override { return already_expired; }
   void set_expiration_callback(void (*c)(void*), void* a) override {
      // The argument is stored before the callback, so a thread that sees a callback also finds
      // the argument that belongs to it.
      arg = a;
      cb = c;
   }
   // Loads the callback once and calls that copy; when none is set, firing does nothing.
   void fire() {
      if (auto c = cb.load())
         c(arg.load());
   }
};

TYPED_TEST(zul_vm_runtime_test, the_deadline_stops_an_endless_contract) {
   runner<TypeParam> r;
   // The body is a loop whose single instruction, br 0, jumps back to its start, so apply can end
   // only by being interrupted.
   auto endless = r.instantiate(contract(apply_type, {0x03, 0x40, 0x0c, 0, 0x0b, 0x0b}));
   auto records = r.instantiate(contract(apply_type, records_arguments, {1, 0, 1}));
   {
      test_timer t;
      // An expired timer whose callback never fires: the runtime has to ask expired() itself, or
      // this call would hang.
      t.already_expired = true;
      apply_context ctx;
      ctx.timer = &t;
      EXPECT_THROW(endless->apply(ctx), deadline_exceeded);
      EXPECT_EQ(ctx.checktimes, 1);
      // The callback must be cleared before apply leaves, because the timer is a local that goes
      // out of scope next.
      EXPECT_EQ(t.cb.load(), nullptr) << "disarmed";
   }
   {
      test_timer t;
      apply_context ctx;
      ctx.timer = &t;
      // Waits until the callback is armed, then 20 ms more to give the contract time to enter its
      // loop, so the stop is meant to hit running code.
      std::thread firing([&] {
         while (!t.cb.load())
            std::this_thread::yield();
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         t.fire();
      });
      EXPECT_THROW(endless->apply(ctx), deadline_exceeded);
      // The thread holds references to t, so it must end before the block does.
      firing.join();
   }
   // the code is accessible again and the flag clear: a later call runs normally
   apply_context ctx;
   records->apply(ctx);
   EXPECT_EQ(ctx.recorded.size(), 4u);
   EXPECT_FALSE(korvo::vm::timed_run_has_timed_out.load());
}

TEST(zul_vm_profile_runtime, profiled_receivers_get_a_profile_and_the_module_bytes) {
   // There is no runner here to register the host functions, so the test does it before
   // instantiating.
   policy::register_host_functions();
   // Removed however the test ends.
   const jx::temp_directory folder;
   const std::filesystem::path& dir = folder.path();
   zul_vm_profile_runtime<policy> runtime;
   bytes code = contract(apply_type, records_arguments, {1, 0, 1});
   {
      auto m = runtime.instantiate_module(reinterpret_cast<const char*>(code.data()), code.size(), jx::sha256(), 0, 0);
      apply_context plain;
      m->apply(plain);
      EXPECT_EQ(plain.recorded, (std::vector<uint64_t>{101, 202, 303, 1}));
      EXPECT_TRUE(std::filesystem::is_empty(dir)) << "an account not profiled leaves no file";
      apply_context profiled;
      // A path without extension: the runtime adds .wasm and .profile to it.
      profiled.profile_base = (dir / "alice.7").string();
      m->apply(profiled);
      // The second call with the same base must leave the .wasm file equal to the module, not
      // append to it.
      m->apply(profiled);
      EXPECT_EQ(profiled.recorded.size(), 8u);
      std::ifstream in(dir / "alice.7.wasm", std::ios::binary);
      bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(written, code);
      EXPECT_TRUE(std::filesystem::exists(dir / "alice.7.profile"));
      // Three bytes do not even hold the four byte magic number, so instantiation has to throw.
      EXPECT_THROW(
          {
             auto failing = runtime.instantiate_module(reinterpret_cast<const char*>(code.data()), 3, jx::sha256(), 0, 0);
          },
          wasm_execution_error);
   }
   // complete once the module is gone: the header with the facade's period, then the trailer
   std::ifstream prof(dir / "alice.7.profile", std::ios::binary);
   std::vector<char> raw((std::istreambuf_iterator<char>(prof)), std::istreambuf_iterator<char>());
   // 20 bytes of header and 12 of trailer. A fatal assertion, since with less data the copy of the
   // trailer could start before the buffer.
   ASSERT_GE(raw.size(), 32u);
   std::vector<uint32_t> head(5), tail(3);
   std::memcpy(head.data(), raw.data(), 20);
   // Taken from the end of the file, so the number of samples between header and trailer does not
   // matter.
   std::memcpy(tail.data(), raw.data() + raw.size() - 12, 12);
   EXPECT_EQ(head, (std::vector<uint32_t>{0, 3, 0, korvo::vm::profile_interval_us.load(), 0}));
   EXPECT_EQ(tail, (std::vector<uint32_t>{0, 1, 0}));
}

} // namespace
