// The optimizing tier as a contract runtime, with the compile monitor and the real code
// generation: which thread runs on which executor, the refusal of unprepared threads and
// of code that is not compiled, and the release of code versions.

#include "executor_fixture.hpp"

#include <korvo/chain/webassembly/zulvmoc_runtime.hpp>

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace korvo::chain {
// The context that a module's apply() takes, defined here with just what the policy below reads,
// so that a test can set the write window and count the pauses.
class apply_context {
 public:
   oc_exec::fake_run run;
   // Open unless a test closes it, so that a first run may compile.
   bool write_window = true;
   int billing_pauses = 0;
};
} // namespace korvo::chain

namespace {

using namespace korvo::chain;
using namespace korvo::chain::webassembly::zulvmoc;

// Answers the runtime's questions from the test's context, without a chain behind it.
struct policy {
   static bool is_whitelisted(apply_context&) { return false; }
   static bool is_write_window(apply_context& c) { return c.write_window; }
   static name receiver(apply_context& c) { return name(c.run.receiver()); }
   template <typename F>
   static void with_execution_context(apply_context& c, F&& f) {
      f(c.run);
   }
   template <typename F>
   static void with_billing_paused(apply_context& c, F&& f) {
      // Counted before the call, so a compile that throws is counted as well.
      ++c.billing_pauses;
      f();
   }
};

// Code by its hash, kept in memory. The runtimes are given a reference to it, so each test has it
// outlive them.
class code_rows : public oc::wasm_code_source {
 public:
   jx::sha256 add(const std::vector<uint8_t>& wasm) {
      const std::string text(wasm.begin(), wasm.end());
      const jx::sha256 id = jx::sha256::hash(text);
      rows_[id] = text;
      return id;
   }
   // The view points into the stored row, so it stays good only while this object lives. The code
   // version is ignored, and a vm type other than 0 finds nothing.
   std::optional<std::string_view> find_code(const jx::sha256& code_hash, uint8_t vm_type, uint8_t) const override {
      auto it = rows_.find(code_hash);
      if (vm_type != 0 || it == rows_.end()) return std::nullopt;
      return std::string_view(it->second);
   }

 private:
   std::map<jx::sha256, std::string> rows_;
};

// Twelve pages are 786,432 bytes, so the four byte store at 786,428 touches the very last bytes of
// the memory and fails if fewer pages are usable. The contract then prints its first argument.
const char* printing_contract = R"((module
  (import "env" "printui" (func $printui (param i64)))
  (memory 12)
  (func (export "apply") (param i64 i64 i64)
    (i32.store (i32.const 786428) (i32.const 1))
    (call $printui (local.get 0)))))";

struct runtime_fixture : ::testing::Test {
   jx::temp_directory dir;
   code_rows rows;
   oc::config config() {
      oc::config c;
      // 64 MiB.
      c.cache_size = 64 << 20;
      c.compile_limits.address_space_limit.reset();
      return c;
   }
   // Runs in a fresh context, so console text and pauses of an earlier run never mix in. Returns
   // the failure's text, empty on success; the console is handed out in both cases.
   std::string run_on(wasm_instantiated_module_interface& m, std::string* console = nullptr) {
      apply_context ctx;
      const std::string failure = oc_exec::run_failure([&] { m.apply(ctx); });
      if (console) *console = ctx.run.host_ctx.console_text;
      return failure;
   }
};

TEST_F(runtime_fixture, building_thread_runs_on_the_main_executor_and_others_after_preparing) {
   auto wasm = oc_exec::wat(printing_contract);
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   const jx::sha256 id = rows.add(*wasm);
   zulvmoc_runtime<policy> runtime(dir.path(), config(), rows);

   // Instantiated on another thread: the building thread is still the main one.
   std::unique_ptr<wasm_instantiated_module_interface> m;
   // Joined at once, so m is set before this thread reads it.
   std::thread([&] { m = runtime.instantiate_module(nullptr, 0, id, 0, 0); }).join();
   std::string console;
   EXPECT_EQ(run_on(*m, &console), "");
   EXPECT_EQ(console, "101");

   // One thread takes all three steps in turn: refused before it is prepared, running after, and
   // still running when prepared a second time. The refusal must leave nothing behind that spoils
   // the later runs.
   std::string unprepared, prepared, again;
   std::thread([&] {
      unprepared = run_on(*m);
      runtime.init_thread_local_data();
      prepared = run_on(*m, &console);
      runtime.init_thread_local_data();
      again = run_on(*m);
   }).join();
   EXPECT_EQ(unprepared, "wasm_execution_error: ZUL VM OC is not prepared on this thread");
   EXPECT_EQ(prepared, "") << "a 12-page contract on a thread memory of 10 shared pages";
   // The string held the same text from the first run, but run_on overwrites it, so this is the
   // other thread's output.
   EXPECT_EQ(console, "101");
   EXPECT_EQ(again, "");
}

TEST_F(runtime_fixture, code_not_compiled_outside_the_write_window_is_an_instantiation_failure) {
   auto wasm = oc_exec::wat(printing_contract);
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   const jx::sha256 id = rows.add(*wasm);
   zulvmoc_runtime<policy> runtime(dir.path(), config(), rows);
   auto m = runtime.instantiate_module(nullptr, 0, id, 0, 0);
   apply_context ctx;
   // Nothing has run this code yet, so apply() would have to compile it, which the closed window
   // forbids.
   ctx.write_window = false;
   EXPECT_EQ(oc_exec::run_failure([&] { m->apply(ctx); }), "wasm_execution_error: ZUL VM OC instantiation failed");
   EXPECT_EQ(ctx.run.host_ctx.console_text, "");
   // The same module runs once the window is open: the failure is not remembered against the code.
   EXPECT_EQ(run_on(*m), "");
}

TEST_F(runtime_fixture, compiling_happens_with_billing_paused_and_cached_code_runs_without) {
   auto wasm = oc_exec::wat(printing_contract);
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   const jx::sha256 id = rows.add(*wasm);
   zulvmoc_runtime<policy> runtime(dir.path(), config(), rows);
   auto m = runtime.instantiate_module(nullptr, 0, id, 0, 0);
   // A context for each run keeps the two counts apart. Instantiating takes no context, so a pause
   // counted here comes from apply().
   apply_context first, second;
   EXPECT_EQ(oc_exec::run_failure([&] { m->apply(first); }), "");
   EXPECT_EQ(first.billing_pauses, 1) << "the compile";
   EXPECT_EQ(oc_exec::run_failure([&] { m->apply(second); }), "");
   EXPECT_EQ(second.billing_pauses, 0) << "compiled already";
}

TEST_F(runtime_fixture, dropping_a_module_releases_its_code_version) {
   auto wasm = oc_exec::wat(printing_contract);
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   const jx::sha256 id = rows.add(*wasm);
   zulvmoc_runtime<policy> runtime(dir.path(), config(), rows);
   auto m = runtime.instantiate_module(nullptr, 0, id, 0, 0);
   // The run is what brings the code into the cache; without it the list checked next would have
   // nothing to show.
   EXPECT_EQ(run_on(*m), "");
   EXPECT_EQ(runtime.code_cache.cached_code_ids(), std::vector<jx::sha256>{id});
   m.reset();
   // Checked directly after the reset, so the release must be complete when the module's
   // destruction returns.
   EXPECT_TRUE(runtime.code_cache.cached_code_ids().empty());
}

// The contracts print constants, 11 and 22, and not their arguments, so the output tells whose
// code ran.
TEST_F(runtime_fixture, each_runtime_runs_its_code_on_its_own_thread_executors) {
   auto first_wasm = oc_exec::wat(R"((module
     (import "env" "printui" (func $printui (param i64)))
     (memory 1)
     (func (export "apply") (param i64 i64 i64) (call $printui (i64.const 11)))))");
   auto second_wasm = oc_exec::wat(R"((module
     (import "env" "printui" (func $printui (param i64)))
     (memory 1)
     (func (export "apply") (param i64 i64 i64) (call $printui (i64.const 22)))))");
   if (!first_wasm || !second_wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   // Two nodes of one process, each with its own code cache file.
   code_rows first_rows, second_rows;
   const jx::sha256 first_id = first_rows.add(*first_wasm), second_id = second_rows.add(*second_wasm);
   jx::temp_directory second_dir;
   zulvmoc_runtime<policy> first(dir.path(), config(), first_rows);
   zulvmoc_runtime<policy> second(second_dir.path(), config(), second_rows);
   auto first_module = first.instantiate_module(nullptr, 0, first_id, 0, 0);
   auto second_module = second.instantiate_module(nullptr, 0, second_id, 0, 0);

   std::string first_console, second_console, failures;
   std::thread([&] {
      first.init_thread_local_data();
      // Prepared for both runtimes before either runs, so the second preparation would show if it
      // replaced the first one's executor.
      second.init_thread_local_data();
      // C++ leaves open which of the two runs comes first. Each writes to its own console string,
      // so the checks hold in either order.
      failures = run_on(*first_module, &first_console) + run_on(*second_module, &second_console);
   }).join();
   EXPECT_EQ(failures, "");
   EXPECT_EQ(first_console, "11");
   EXPECT_EQ(second_console, "22");
}

} // namespace
