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

const bool real_code_generation = [] {
   oc::set_compile_function(oc::generate_code);
   return true;
}();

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
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

} // namespace
