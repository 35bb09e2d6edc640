// The executor over compiled modules: the apply entry and its arguments, every way a run
// ends, memory pages beyond the shared ones, the deadline, the prologue copy and the fault
// handler's refusal of faults that are not a run's.

#include "executor_fixture.hpp"
#include "tier_environment.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/page_protection.hpp>

#include <gtest/gtest.h>

#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/uio.h>
#include <thread>

namespace {

using namespace oc_exec;

/// Whether `address` can be read (without touching it from this thread).
bool readable(const void* address) {
   // The kernel does the reading on this process's own memory and reports a closed page as an
   // error, where a plain load would raise a fault.
   char byte;
   iovec local{&byte, 1};
   iovec remote{const_cast<void*>(address), 1};
   // Only a full copy of the one byte counts as readable; an error gives -1.
   return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// Compiles the WAT text and places the code. The result is empty only when wat() gives no binary;
// a compile error leaves as an exception. The module is built directly inside the optional,
// without a move.
std::optional<placed_module> place(const std::string& text) {
   auto wasm = wat(text);
   if (!wasm) return std::nullopt;
   return std::optional<placed_module>(std::in_place, *wasm);
}

// Has to stand in the test body itself: GTEST_SKIP returns from the enclosing function, and var
// must live in the caller's scope.
#define PLACE_OR_SKIP(var, text)                               \
   auto var = place(text);                                     \
   if (!var) GTEST_SKIP() << "wat2wasm (wabt) is not installed";

const char* printing_apply = R"((module
  (import "env" "printui" (func $printui (param i64)))
  (memory 1)
  (func (export "apply") (param i64 i64 i64)
    (call $printui (local.get 0)) (call $printui (local.get 1)) (call $printui (local.get 2)))))";

// The console text is 101, 202 and 303 run together, the values fake_run supplies, so a swapped
// parameter order would change it.
TEST(executor, apply_gets_receiver_account_and_action_name) {
   PLACE_OR_SKIP(m, printing_apply);
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   exec.execute(m->cd, mem, run);
   EXPECT_EQ(run.host_ctx.console_text, "101202303");
   // A run that ends before its deadline asks for the time once.
   EXPECT_EQ(run.checktimes, 1);
   EXPECT_EQ(run.callback, nullptr) << "the deadline callback is removed after the run";
   // A zero run_flag marks the control block as idle again.
   EXPECT_EQ(mem.control_block()->run_flag, 0);
}

// apply dispatches on the action name: each case is one way a run can end.
const char* ending_apply = R"((module
  (import "env" "abort" (func $abort))
  (import "env" "korvo_exit" (func $exit (param i32)))
  (import "env" "korvo_assert_code" (func $assert_code (param i32 i64)))
  (import "env" "printui" (func $printui (param i64)))
  (import "env" "action_data_size" (func $size (result i32)))
  (memory 1)
  (func $deep (param i32)
    (if (i32.eqz (local.get 0)) (then (call $exit (i32.const 0))))
    (call $deep (i32.sub (local.get 0) (i32.const 1))))
  (func $forever (loop $l (br $l)))
  (func (export "apply") (param i64 i64 i64)
    (if (i64.eq (local.get 2) (i64.const 1)) (then unreachable))
    (if (i64.eq (local.get 2) (i64.const 2)) (then (drop (i32.load (i32.const 65536)))))
    (if (i64.eq (local.get 2) (i64.const 3)) (then (drop (i32.div_u (i32.const 1) (i32.wrap_i64 (local.get 1))))))
    (if (i64.eq (local.get 2) (i64.const 4)) (then (call $abort)))
    (if (i64.eq (local.get 2) (i64.const 5)) (then (call $deep (i32.const 50)) (call $printui (i64.const 9))))
    (if (i64.eq (local.get 2) (i64.const 6)) (then (call $assert_code (i32.const 0) (i64.const 7))))
    (if (i64.eq (local.get 2) (i64.const 7)) (then (call $assert_code (i32.const 2) (i64.const 7))
                                                 (call $assert_code (i32.const -1) (i64.const 7))))
    (if (i64.eq (local.get 2) (i64.const 8)) (then (call $deep (i32.const 100000))))
    (if (i64.eq (local.get 2) (i64.const 9)) (then (drop (call $size))))
    (call $printui (i64.const 1)))))";

struct ending_case {
   const char* name;
   // Passed as the action name, it picks the branch of ending_apply; 0 matches none and goes
   // straight to the final print.
   uint64_t    action;
   // Serves as the divisor of the division branch, so 0 there causes the trap.
   uint64_t    account;
   std::string failure;
   // Shows how far apply got: "1" means that it reached its last statement.
   std::string console;
};

class run_endings : public ::testing::TestWithParam<ending_case> {};

// Each ending is followed by a plain run on the same executor and memory, so anything a jump out
// of compiled code leaves behind would show up there.
TEST_P(run_endings, become_returns_or_chain_errors) {
   const ending_case& c = GetParam();
   PLACE_OR_SKIP(m, ending_apply);
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   run.name_ = c.action;
   run.account_ = c.account;
   // At most 528 pages and a call depth of 251, so the recursion of 100000 calls is stopped by the
   // depth limit.
   run.limits = oc::run_limits{528, 251};
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }), c.failure);
   EXPECT_EQ(run.host_ctx.console_text, c.console);
   // Has to be cleared after a failure as well as after a normal return.
   EXPECT_EQ(mem.control_block()->run_flag, 0);
   // The executor serves the next run after any ending.
   fake_run next;
   next.name_ = 0;
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, next); }), "");
   EXPECT_EQ(next.host_ctx.console_text, "1");
}

// Host functions are called on the stack of the compiled code, so the address of a local variable
// inside one tells which stack that is.
TEST(executor, compiled_code_runs_on_the_executors_own_stack_at_the_default_depth) {
   PLACE_OR_SKIP(m, printing_apply);
   struct stack_probe : host_test::fake_host_context {
      std::vector<const char*> frames;
      void append_console(std::string_view) override {
         char here = 0;
         // The pointers are only compared as addresses later; the variable they point to is gone
         // by then.
         frames.push_back(&here);
      }
   };
   struct probing_run : fake_run {
      stack_probe probe;
      // Sends the console output of the run to the probe.
      korvo::chain::webassembly::host_context& host() override { return probe; }
   };
   oc::executor exec(m->fd);
   oc::memory mem(10);
   probing_run run;
   run.limits = oc::run_limits{528, 251};
   exec.execute(m->cd, mem, run);
   // The stack grows downwards, so a frame on it lies below the top and above the top minus the
   // size.
   const char* top = static_cast<const char*>(exec.stack().stack_top());
   ASSERT_NE(top, nullptr);
   // printing_apply prints three times, and each print reaches append_console once.
   ASSERT_EQ(run.probe.frames.size(), 3u);
   for (const char* frame : run.probe.frames) {
      EXPECT_LT(frame, top);
      EXPECT_GT(frame, top - exec.stack().stack_size());
   }
}

// In exit_deep_in_calls the exit happens 50 calls below the first $deep and ends the whole run
// without an error, so the 9 after it is not printed. assert_code_nonzero_is_true passes 2 and -1,
// and both count as true.
INSTANTIATE_TEST_SUITE_P(
    cases, run_endings,
    ::testing::Values(
        ending_case{"normal", 0, 202, "", "1"},
        ending_case{"unreachable", 1, 202, "wasm_execution_error: Unreachable reached", ""},
        ending_case{"memory_fault", 2, 202, "wasm_execution_error: access violation", ""},
        ending_case{"division_by_zero", 3, 0, "wasm_execution_error: Division by 0 or integer overflow trapped", ""},
        ending_case{"host_function_failure", 4, 202, "abort_called: abort() called", ""},
        ending_case{"exit_deep_in_calls", 5, 202, "", ""},
        ending_case{"assert_code_false", 6, 202, "korvo_assert_code_exception: assertion failure with error code: 7", ""},
        ending_case{"assert_code_nonzero_is_true", 7, 202, "", "1"},
        ending_case{"call_depth", 8, 202, "wasm_execution_error: Exceeded call depth maximum", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(executor, wrapper_depth_check_runs_before_the_host_function_and_soft_float_skips_it) {
   PLACE_OR_SKIP(m, ending_apply);
   PLACE_OR_SKIP(f, R"((module
     (import "env" "printui" (func $printui (param i64)))
     (memory 1)
     (func (export "apply") (param i64 i64 i64)
       (i64.store (i32.const 8) (i64.trunc_f64_u (f64.mul (f64.convert_i64_u (local.get 0)) (f64.const 2.5)))))))");
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run at_one;
   // Action 9 calls action_data_size, which the fake host records.
   at_one.name_ = 9;
   at_one.limits = oc::run_limits{528, 1}; // remaining depth 1 inside apply
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, at_one); }),
             "wasm_execution_error: Exceeded call depth maximum");
   // An empty list shows that the depth check came first and the host function was not called.
   EXPECT_TRUE(at_one.host_ctx.calls.empty());
   fake_run at_two;
   at_two.name_ = 9;
   // One level for apply and one for the wrapper, which is just enough.
   at_two.limits = oc::run_limits{528, 2};
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, at_two); }), "");
   EXPECT_EQ(at_two.host_ctx.calls, std::vector<std::string>{"action_data_size"});

   // The soft-float wrappers serve a call at remaining depth 1.
   oc::executor exec_f(f->fd);
   fake_run soft;
   // The same depth that stopped the host function above, so the multiplication and the
   // conversions must get by without a level of their own.
   soft.limits = oc::run_limits{528, 1};
   EXPECT_EQ(run_failure([&] { exec_f.execute(f->cd, mem, soft); }), "");
   uint64_t product = 0;
   std::memcpy(&product, mem.full_page_memory_base() + 8, 8);
   EXPECT_EQ(product, 252u); // 101 * 2.5, truncated
}

// The module starts with 20 pages. A limit of 19 refuses it and a limit of 20 accepts it, so the
// limit itself is still allowed.
TEST(executor, starting_pages_above_the_limit_are_refused_before_memory_is_touched) {
   PLACE_OR_SKIP(m, R"((module (memory 20) (func (export "apply") (param i64 i64 i64))))");
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   run.limits = oc::run_limits{19, 251};
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }), "wasm_execution_error: Initial memory out of range");
   // No time check has happened, so the refusal comes before that step of the run.
   EXPECT_EQ(run.checktimes, 0);
   run.limits = oc::run_limits{20, 251};
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }), "");
}

// 720896 is 11 * 65536, the first byte of page 11, and 786431 is the last byte of the 12 pages.
// Both lie past the 10 pages that the memory is created with.
TEST(executor, pages_beyond_the_shared_ones_are_open_only_during_the_run) {
   PLACE_OR_SKIP(m, R"((module
     (import "env" "printui" (func $printui (param i64)))
     (memory 12)
     (data (i32.const 720896) "\05")
     (func (export "apply") (param i64 i64 i64)
       (i32.store8 (i32.const 786431) (i32.const 7))
       (call $printui (i64.load8_u (i32.const 720896)))
       (if (i64.eq (local.get 2) (i64.const 1)) (then unreachable)))))");
   oc::executor exec(m->fd);
   oc::memory mem(10);
   char* page10 = mem.full_page_memory_base() + 10 * oc::wasm_page_size;
   char* page11 = mem.full_page_memory_base() + 11 * oc::wasm_page_size;
   // Action 0 returns and action 1 ends in a trap; the extra pages must be closed after both.
   for (uint64_t action : {0, 1}) {
      fake_run run;
      run.name_ = action;
      // The failure text is not looked at, since action 1 fails by design. The console check
      // proves that both runs got past the store and the load.
      run_failure([&] { exec.execute(m->cd, mem, run); });
      // The 5 comes from the data segment, so the segment was copied into a page that is open just
      // for the run.
      EXPECT_EQ(run.host_ctx.console_text, "5") << action;
      EXPECT_FALSE(readable(page10)) << action;
      EXPECT_FALSE(readable(page11 + 65535)) << action;
   }
}

TEST(executor, module_without_pages_faults_on_memory_access) {
   PLACE_OR_SKIP(m, R"((module (memory 0)
     (func (export "apply") (param i64 i64 i64) (drop (i32.load (i32.const 0))))))");
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }), "wasm_execution_error: access violation");
   // GS stays where the run left it. For a module without pages that is the zero page base, where
   // even address 0 faults.
   EXPECT_EQ(zul_vm_oc_getgs(), mem.zero_page_memory_base());
}

// Opening pages refused by the kernel, or setting a stack guard refused: the node cannot
// run the contract, which is no fault of the contract's.
int refuse_opening(void* address, size_t length, int protection) {
   // Refuses only requests for write access and passes the others on, so closing pages still
   // works. It reports in the manner of mprotect, with -1 and errno.
   if (protection & PROT_WRITE) {
      errno = ENOMEM;
      return -1;
   }
   return mprotect(address, length, protection);
}
// The counterpart: refuses only requests that take all access away, such as setting a guard.
int refuse_closing(void* address, size_t length, int protection) {
   if (protection == PROT_NONE) {
      errno = ENOMEM;
      return -1;
   }
   return mprotect(address, length, protection);
}

// Growing from 1 page by 12 gives 13 pages, more than the 10 shared ones, so the growth has to
// open pages. Address 786000 lies in page 11.
TEST(executor, refused_page_protection_is_a_node_failure) {
   PLACE_OR_SKIP(m, R"((module
     (import "env" "printui" (func $printui (param i64)))
     (memory 1)
     (func (export "apply") (param i64 i64 i64)
       (call $printui (i64.const 1))
       (drop (memory.grow (i32.const 12)))
       (i32.store (i32.const 786000) (i32.const 3))
       (call $printui (i64.const 2)))))");
   struct refusal_case {
      const char*          name;
      oc::protect_function protect;
      // "1" shows that the contract had begun when the growth was refused; the empty text shows
      // that a refused guard stops the run before any contract code.
      std::string          console;
   };
   for (const refusal_case& c : std::vector<refusal_case>{{"growth past the shared pages", &refuse_opening, "1"},
                                                          {"stack guard", &refuse_closing, ""}}) {
      oc::executor exec(m->fd);
      oc::memory   mem(10);
      fake_run     run;
      // Swapped in after the executor and the memory are built, so the refusal hits the run and
      // not their construction.
      const oc::protect_function previous = oc::replace_protect_function(c.protect);
      const std::string          failure = run_failure([&] { exec.execute(m->cd, mem, run); });
      // Put back before the checks and before the next run, which needs working protection calls.
      oc::replace_protect_function(previous);
      // Must be bad_alloc and not a wasm_execution_error, so that the failure is not blamed on the
      // contract.
      EXPECT_EQ(failure, "std: std::bad_alloc") << c.name;
      EXPECT_EQ(run.host_ctx.console_text, c.console) << c.name;
      fake_run next;
      EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, next); }), "") << c.name;
      // The same executor and memory complete the contract once the calls succeed again.
      EXPECT_EQ(next.host_ctx.console_text, "12") << c.name;
   }
}

// Action 1 loops forever without calling anything, so only an outside event can stop it. Action 2
// makes two host calls in a row, and any other action prints 1 and returns.
const char* spinning_apply = R"((module
  (import "env" "printui" (func $printui (param i64)))
  (memory 1)
  (func (export "apply") (param i64 i64 i64)
    (if (i64.eq (local.get 2) (i64.const 1)) (then (loop $l (br $l))))
    (if (i64.eq (local.get 2) (i64.const 2)) (then (call $printui (i64.const 4)) (call $printui (i64.const 5))))
    (call $printui (i64.const 1)))))";

// The loop makes no calls and has no checks of its own that the test could rely on; expire() on
// another thread has to bring it to an end.
TEST(executor, deadline_stops_a_spinning_contract_with_checktimes_error) {
   PLACE_OR_SKIP(m, spinning_apply);
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   run.name_ = 1;
   // Waits until the run has installed its callback, because before that there is nothing for
   // expire() to call. The pause then gives the contract time to enter its loop.
   std::thread timer([&] {
      while (run.callback == nullptr) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      run.expire();
   });
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }), "std: transaction deadline passed");
   // The thread refers to run, so it must finish before run goes out of scope.
   timer.join();
   // The deadline takes away the right to execute the code, and it stays away until the next run
   // restores it, as the check after that run shows.
   EXPECT_FALSE(exec.code_executable());
   fake_run next;
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, next); }), "");
   EXPECT_TRUE(exec.code_executable());
   EXPECT_EQ(next.host_ctx.console_text, "1");
}

TEST(executor, deadline_fault_with_a_returning_checktime_is_still_an_error) {
   PLACE_OR_SKIP(m, spinning_apply);
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   run.name_ = 1;
   // checktime now returns normally although the deadline has fired. The code can no longer
   // continue, so the executor has to raise an error of its own.
   run.checktime_throws = false;
   std::thread timer([&] {
      while (run.callback == nullptr) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      run.expire();
   });
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }),
             "wasm_execution_error: execution stopped by the deadline timer");
   timer.join();
}

// The deadline fires inside the first print. That print finishes, so the console keeps its "4",
// but the compiled code does not get to print the 5.
TEST(executor, deadline_during_a_host_function_takes_effect_on_its_return) {
   PLACE_OR_SKIP(m, spinning_apply);
   oc::executor exec(m->fd);
   oc::memory mem(10);
   struct expiring_console : host_test::fake_host_context {
      fake_run* run = nullptr;
      void append_console(std::string_view text) override {
         console_text += text;
         // Expires on the text of the first print only, while the host function is still running.
         if (text == "4") run->expire();
      }
   };
   fake_run run;
   expiring_console host;
   host.run = &run;
   // Lets a run use a host object that lives outside it.
   struct with_host : fake_run {
      host_test::fake_host_context* h;
      korvo::chain::webassembly::host_context& host() override { return *h; }
   };
   with_host r2;
   r2.h = &host;
   // Has to be the run that is executed, because expire() works on the callback installed in that
   // run.
   host.run = &r2;
   r2.name_ = 2;
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, r2); }), "std: transaction deadline passed");
   EXPECT_EQ(host.console_text, "4");
}

TEST(executor, deadline_passed_before_the_run_never_starts_the_module) {
   PLACE_OR_SKIP(m, spinning_apply);
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   // Set before execute, so no timer is involved: the first time check already fails and nothing
   // is printed.
   run.deadline_is_past = true;
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }), "std: transaction deadline passed");
   EXPECT_EQ(run.host_ctx.console_text, "");
   EXPECT_EQ(run.callback, nullptr);
}

// Global number i holds i + 1, and apply prints the first and the last, so 2304 globals give "1"
// followed by "2304". The count must be at least 1, as the last index is count - 1.
std::string globals_module(int count) {
   std::string text = R"((module (import "env" "printui" (func $printui (param i64))) (memory 1))";
   for (int i = 0; i < count; ++i) text += " (global (mut i64) (i64.const " + std::to_string(i + 1) + "))";
   text += R"( (func (export "apply") (param i64 i64 i64)
       (call $printui (global.get 0)) (call $printui (global.get )" + std::to_string(count - 1) + "))))";
   return text;
}

TEST(executor, prologue_up_to_the_area_lies_below_memory_and_a_larger_one_is_copied_aside) {
   // At 8 bytes per global these are 18432 and 18440 bytes, the largest prologue that still fits
   // below the memory and the first that does not.
   for (int count : {2304, 2305}) {
      PLACE_OR_SKIP(m, globals_module(count));
      oc::executor exec(m->fd);
      oc::memory mem(10);
      fake_run run;
      ASSERT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }), "") << count;
      EXPECT_EQ(run.host_ctx.console_text, "1" + std::to_string(count)) << count;
      EXPECT_EQ(m->cd.initdata_prologue_size, uint32_t(count) * 8);
      // The anchor equals the memory base when the globals lie directly below it; a copy kept
      // aside has its anchor elsewhere. The console check above shows that both layouts read the
      // right values.
      if (count == 2304)
         EXPECT_EQ(mem.control_block()->globals_anchor, mem.full_page_memory_base());
      else
         EXPECT_NE(mem.control_block()->globals_anchor, mem.full_page_memory_base());
   }
}

TEST(executor, descriptor_outside_the_code_file_is_refused) {
   PLACE_OR_SKIP(m, printing_apply);
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   oc::code_descriptor bad = m->cd;
   // The initial data would begin exactly at the end of the mapping, so its 16 bytes lie wholly
   // outside.
   bad.initdata_begin = exec.code_mapping_length();
   bad.initdata_size = 16;
   EXPECT_EQ(run_failure([&] { exec.execute(bad, mem, run); }),
             "wasm_execution_error: compiled code lies outside the code cache");
   // Starts again from the good descriptor, so that the apply offset is the only thing wrong with
   // it.
   bad = m->cd;
   bad.apply_offset = uint32_t(exec.code_mapping_length());
   EXPECT_EQ(run_failure([&] { exec.execute(bad, mem, run); }),
             "wasm_execution_error: compiled code lies outside the code cache");
   // Neither attempt reached the contract.
   EXPECT_EQ(run.host_ctx.console_text, "");
}

// A test intrinsic that jumps back with a code the executor does not know.
void jump_nine() { siglongjmp(*zul_vm_oc_get_jmp_buf(), 9); }
// A static object, so the name is registered before any test compiles a module that imports it.
// The empty function type matches an import without parameters and results.
const oc::intrinsic jump_nine_registration("env.test_jump_nine", IR::FunctionType::get(),
                                           reinterpret_cast<void*>(&jump_nine), 600);

TEST(executor, unknown_jump_code_is_an_error) {
   PLACE_OR_SKIP(m, R"((module (import "env" "test_jump_nine" (func $j)) (memory 1)
     (func (export "apply") (param i64 i64 i64) (call $j))))");
   oc::executor exec(m->fd);
   oc::memory mem(10);
   fake_run run;
   // An unknown code must not pass for a normal end of the run.
   EXPECT_EQ(run_failure([&] { exec.execute(m->cd, mem, run); }),
             "wasm_execution_error: compiled code ended with an unknown jump code");
}

TEST(executor, two_threads_run_compiled_code_at_once_on_their_own_executors) {
   PLACE_OR_SKIP(m, ending_apply);
   // One slot per thread, so the threads write without a lock; the main thread reads the slots
   // after joining both.
   std::vector<std::string> failures(2);
   std::vector<std::thread> threads;
   for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
         // The threads share only the placed code and its descriptor. Each has its own executor
         // and memory.
         oc::executor exec(m->fd);
         oc::memory mem(oc::memory::thread_pages);
         for (int i = 0; i < 50; ++i) {
            fake_run run;
            // Alternates normal runs with memory faults, so that one thread may take a fault while
            // the other is inside compiled code.
            run.name_ = (i % 2 == 0) ? 0 : 2;
            const std::string f = run_failure([&] { exec.execute(m->cd, mem, run); });
            const std::string want = run.name_ == 0 ? "" : "wasm_execution_error: access violation";
            // Keeps the last wrong ending instead of stopping, and the check after the join
            // reports it.
            if (f != want) failures[t] = f;
         }
      });
   for (auto& t : threads) t.join();
   EXPECT_EQ(failures, (std::vector<std::string>{"", ""}));
}

using executor_death = ::testing::Test;

// A fault the executor does not take goes to the handler installed before it: the default
// action, or under AddressSanitizer the sanitizer's handler, which reports it and ends the run.
#if defined(__SANITIZE_ADDRESS__)
bool died_of_fault(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }
// Matched against what the dying process writes to its error output.
constexpr const char* fault_report = "SEGV on unknown address";
#else
// The default action ends the process by the signal itself, so an ordinary exit with any status
// does not count.
bool died_of_fault(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV; }
// The default action prints nothing to match, and an empty pattern accepts any output.
constexpr const char* fault_report = "";
#endif

// GS still points to a real memory after the finished run, but its control block is idle. The
// handler must therefore leave the fault alone, and the process has to die from it.
TEST(executor_death, fault_outside_a_run_is_not_taken) {
   PLACE_OR_SKIP(m, printing_apply);
   // This style starts the test program again for the child process, so the setup above runs there
   // too, without threads inherited from other tests.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          oc::executor exec(m->fd);
          oc::memory mem(10);
          fake_run run;
          exec.execute(m->cd, mem, run); // leaves GS at the memory with an idle control block
          *static_cast<volatile char*>(mem.zero_page_memory_base()) = 1;
       },
       died_of_fault, fault_report);
}

// The forged block has the right magic, a set run_flag and a range from address 0 over half the
// address space, so its contents alone would claim the fault. No oc::memory owns it, and the
// handler has to go by that. The jump buffer is never filled, so a jump through it could not lead
// to a proper return.
TEST(executor_death, gs_outside_every_live_memory_is_not_trusted) {
   PLACE_OR_SKIP(m, printing_apply);
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          oc::executor exec(m->fd);
          // A forged control block that claims a run covering the faulting address.
          static std::vector<char> forged(65536);
          char* base = forged.data() + 32768;
          auto* cb = oc::control_block_at(base);
          cb->magic = oc::control_block_magic;
          cb->run_flag = 1;
          cb->memory_mapping = nullptr;
          cb->memory_mapping_size = ~uint64_t(0) / 2;
          static sigjmp_buf never;
          cb->jump_buffer_ptr = &never;
          // A page that faults (a null store would stop at the undefined-behaviour check first).
          void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (page == MAP_FAILED) std::abort();
          zul_vm_oc_setgs(base);
          *static_cast<volatile char*>(page) = 1;
       },
       died_of_fault, fault_report);
}

} // namespace
