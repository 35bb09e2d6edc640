// The optimizing compiler's tier-up tier with the compile monitor and the real code
// generation: a lookup never waits, the completion callback reports the compiled code, and
// compiled code then runs on the calling thread's executor.

#include "executor_fixture.hpp"

#include <korvo/chain/webassembly/zulvmoc_tier.hpp>

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace korvo::chain {
class apply_context {
 public:
   oc_exec::fake_run run;
};
} // namespace korvo::chain

namespace {

using namespace korvo::chain;
using namespace korvo::chain::webassembly::zulvmoc;

struct policy {
   template <typename F>
   static void with_execution_context(apply_context& c, F&& f) {
      f(c.run);
   }
};

struct one_row : oc::wasm_code_source {
   std::string code;
   jx::sha256 id;
   std::optional<std::string_view> find_code(const jx::sha256& h, uint8_t vm_type, uint8_t) const override {
      if (vm_type != 0 || h != id) return std::nullopt;
      return std::string_view(code);
   }
};

TEST(zulvmoc_tier, compiles_in_the_background_then_runs_compiled_code) {
   auto wasm = oc_exec::wat(R"((module
     (import "env" "printui" (func $printui (param i64)))
     (memory 1)
     (func (export "apply") (param i64 i64 i64) (call $printui (local.get 2)))))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   one_row row;
   row.code.assign(wasm->begin(), wasm->end());
   row.id = jx::sha256::hash(row.code);
   jx::temp_directory dir;
   oc::config config;
   config.cache_size = 64 << 20;
   config.compile_limits.address_space_limit.reset();
   std::atomic<int> completions{0};
   jx::sha256 completed;
   auto tier = make_zulvmoc_tier_factory<policy>()(
       dir.path(), config, row, [&](boost::asio::io_context&, const jx::sha256& h, jx::time_point) {
          completed = h;
          ++completions;
       });
   const wasm_oc_tier::lookup_mode mode{false, false, true};
   EXPECT_FALSE(tier->find(mode, name("alice"), row.id, 0)) << "the first lookup only requests the compile";
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
   std::optional<oc::code_descriptor> cd;
   while (!cd && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cd = tier->find(mode, name("alice"), row.id, 0);
   }
   ASSERT_TRUE(cd);
   EXPECT_EQ(completions.load(), 1);
   EXPECT_EQ(completed, row.id);

   apply_context ctx;
   ctx.run.name_ = 77;
   tier->execute(*cd, ctx);
   EXPECT_EQ(ctx.run.host_ctx.console_text, "77");

   std::string unprepared, prepared;
   std::thread([&] {
      apply_context other;
      unprepared = oc_exec::run_failure([&] { tier->execute(*cd, other); });
      tier->init_thread_local_data();
      prepared = oc_exec::run_failure([&] { tier->execute(*cd, other); });
   }).join();
   EXPECT_EQ(unprepared, "wasm_execution_error: ZUL VM OC is not prepared on this thread");
   EXPECT_EQ(prepared, "");
}

/// A contract that prints `value`; contracts differing only in it compile to code of the
/// same shape, placed at the same offset of a fresh code cache.
std::optional<std::vector<uint8_t>> printing(int value) {
   return oc_exec::wat(R"((module
     (import "env" "printui" (func $printui (param i64)))
     (memory 1)
     (func (export "apply") (param i64 i64 i64) (call $printui (i64.const )" +
                       std::to_string(value) + "))))");
}

struct tier_with_one_contract {
   one_row row;
   jx::temp_directory dir;
   std::unique_ptr<wasm_oc_tier> tier;
   std::optional<oc::code_descriptor> cd;

   explicit tier_with_one_contract(const std::vector<uint8_t>& wasm) {
      row.code.assign(wasm.begin(), wasm.end());
      row.id = jx::sha256::hash(row.code);
      oc::config config;
      config.cache_size = 64 << 20;
      config.compile_limits.address_space_limit.reset();
      tier = make_zulvmoc_tier_factory<policy>()(dir.path(), config, row,
                                                 [](boost::asio::io_context&, const jx::sha256&, jx::time_point) {});
   }
   /// Requests the compile and waits for its code.
   void compile() {
      const wasm_oc_tier::lookup_mode mode{false, false, true};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      while (!cd && std::chrono::steady_clock::now() < deadline) {
         cd = tier->find(mode, name("alice"), row.id, 0);
         if (!cd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(cd);
   }
   std::string run() {
      apply_context ctx;
      const std::string failure = oc_exec::run_failure([&] { tier->execute(*cd, ctx); });
      return failure.empty() ? ctx.run.host_ctx.console_text : failure;
   }
};

TEST(zulvmoc_tier, each_tier_runs_its_code_on_its_own_executors) {
   auto first_wasm = printing(11), second_wasm = printing(22);
   if (!first_wasm || !second_wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   // Two nodes of one process, each with its own code cache file.
   tier_with_one_contract first(*first_wasm);
   tier_with_one_contract second(*second_wasm);
   first.compile();
   second.compile();
   EXPECT_EQ(first.run(), "11");
   EXPECT_EQ(second.run(), "22");

   std::string on_other_thread;
   std::thread([&] {
      first.tier->init_thread_local_data();
      second.tier->init_thread_local_data();
      on_other_thread = first.run() + " " + second.run();
   }).join();
   EXPECT_EQ(on_other_thread, "11 22");

   // A tier made and dropped later leaves the others' executors alone.
   {
      tier_with_one_contract third(*printing(33));
      third.compile();
      EXPECT_EQ(third.run(), "33");
   }
   EXPECT_EQ(first.run(), "11");
   EXPECT_EQ(second.run(), "22");
}

} // namespace
