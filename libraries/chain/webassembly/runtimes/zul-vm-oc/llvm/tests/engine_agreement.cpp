// The interpreter, the JIT and the optimizing tier agree on modules at the edges where an
// engine could be tempted to decide on its own: data segments that do not fit the initial
// memory (accepted by every compile, refused by every run) and the one truncation that
// departs from WebAssembly 1.0 (i32.trunc_f64_s of a value just below -2^31 traps).

#include "executor_fixture.hpp"
#include "tier_environment.hpp"

#include <korvo/vm/backend.hpp>
#include <korvo/vm/host_function.hpp>
#include <korvo/vm/jit/jit_backend.hpp>

#include <gtest/gtest.h>

#include <bit>

namespace {

namespace oc = korvo::chain::zulvmoc;
namespace vm = korvo::vm;

// Runs small WAT modules on three engines and compares a short text for each outcome with the one
// text the case expects. on_zul_vm serves the interpreter and the JIT through one template, while
// the optimizing tier goes through oc::executor for the data segments and through
// oc_test::instance for the truncation. The tiers word their failures differently, so each test
// first maps them to a common form. The modules import nothing, which is why the host and
// converter types do no work and only fill the backend's template parameters.
struct no_host {};
struct no_converter {
   no_host*                host;
   vm::execution_interface ei;
   no_converter(no_host* h, vm::execution_interface e) : host(h), ei(e) {}
};
using no_rhf = vm::registered_host_functions<no_host, vm::execution_interface, no_converter>;
using interpreter_t = vm::interpreter_backend<no_rhf>;
using jit_t = vm::jit_backend<no_rhf>;

/// Parses the module, then prepares a run and calls `field` with `args`: "refused: ..." when
/// the parse fails, "failed: ..." when the run does, else "result <bits>" or "done".
template <typename Backend>
std::string on_zul_vm(const std::vector<uint8_t>& code, const std::string& field,
                      const std::vector<vm::operand_stack_elem>& args) {
   // Declared outside the try block so that it outlives the parse. A parse error gets another
   // prefix than a run error, so a case that expects "failed: ..." also proves that the module was
   // accepted.
   std::unique_ptr<Backend> backend;
   try {
      backend = std::make_unique<Backend>(const_cast<uint8_t*>(code.data()), code.size());
   } catch (const vm::exception& e) {
      return std::string("refused: ") + e.detail();
   }
   typename Backend::context_t ctx;
   vm::wasm_allocator          memory;
   ctx.set_wasm_allocator(&memory);
   ctx.set_max_call_depth(251);
   ctx.set_max_pages(528);
   no_host host;
   try {
      backend->initialize(ctx, &host);
      const auto& m = [&]() -> const auto& {
         // One branch is compiled per backend: the JIT is recognized by having get_jit_module, and
         // the const auto& return type hands out a reference, not a copy of the module.
         if constexpr (requires { backend->get_jit_module(); })
            return backend->get_jit_module();
         else
            return backend->get_module();
      }();
      auto r = ctx.execute_values(&host, m.get_exported_function(field), args);
      // The mask keeps the low 32 bits, so an i32 of -2^31 reads "result 2147483648". An empty r,
      // from a function without a result, reads "done".
      return r ? "result " + std::to_string(r->value & 0xffffffffu) : "done";
   } catch (const vm::exception& e) {
      return std::string("failed: ") + e.detail();
   }
}

const char* apply_params = "(param i64 i64 i64)";

// The body of apply is empty, so the outcome depends on the memory and its data segments alone.
std::string data_module(const std::string& memory_and_data) {
   return "(module " + memory_and_data + " (func (export \"apply\") " + apply_params + "))";
}

struct data_case {
   const char* name;
   std::string module;
   std::string outcome; ///< of every run, on every engine
};

TEST(engine_agreement, data_beyond_the_initial_memory_compiles_and_fails_every_run) {
   // A page has 65536 bytes: offset 65534 plus 2 bytes ends exactly at the limit, 65535 plus 2
   // ends at 65537. An empty segment at offset 1 still fails on a memory of 0 bytes, and offset -1
   // counts as unsigned 4294967295.
   const std::vector<data_case> cases = {
       {"ends_at_the_last_byte", data_module(R"((memory 1) (data (i32.const 65534) "ab"))"), "done"},
       {"one_byte_beyond", data_module(R"((memory 1) (data (i32.const 65535) "ab"))"), "failed: data out of range"},
       {"empty_at_zero_without_pages", data_module(R"((memory 0) (data (i32.const 0) ""))"), "done"},
       {"empty_at_one_without_pages", data_module(R"((memory 0) (data (i32.const 1) ""))"), "failed: data out of range"},
       {"offset_minus_one", data_module(R"((memory 1) (data (i32.const -1) "a"))"), "failed: data out of range"},
       {"second_segment_beyond", data_module(R"((memory 2) (data (i32.const 0) "a") (data (i32.const 131072) "b"))"),
        "failed: data out of range"},
   };
   const std::vector<vm::operand_stack_elem> apply_args(3, vm::operand_stack_elem::make_i64(0));
   for (const data_case& c : cases) {
      auto wasm = oc_exec::wat(c.module);
      if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
      EXPECT_EQ(on_zul_vm<interpreter_t>(*wasm, "apply", apply_args), c.outcome) << c.name << " on the interpreter";
      EXPECT_EQ(on_zul_vm<jit_t>(*wasm, "apply", apply_args), c.outcome) << c.name << " on the JIT";

      std::optional<oc_exec::placed_module> placed;
      try {
         placed.emplace(*wasm);
      } catch (const std::exception& e) {
         // A compile error counts against this case only; the loop goes on with the remaining
         // ones.
         ADD_FAILURE() << c.name << " not compiled by the optimizing tier: " << e.what();
         continue;
      }
      oc::executor exec(placed->fd);
      oc::memory   mem(10);
      // The second run uses the same executor and memory, which shows that the outcome does not
      // depend on being the first run.
      for (int run = 0; run < 2; ++run) {
         oc_exec::fake_run action;
         const std::string failure = oc_exec::run_failure([&] { exec.execute(placed->cd, mem, action); });
         // "failed: data out of range" becomes "wasm_execution_error: data out of range", and
         // "done" becomes the empty text that run_failure gives for a normal return.
         const std::string expected =
             c.outcome == "done" ? "" : "wasm_execution_error: " + c.outcome.substr(std::string("failed: ").size());
         EXPECT_EQ(failure, expected) << c.name << " on the optimizing tier, run " << run;
      }
   }
}

struct truncation_case {
   double      input;
   std::string outcome; ///< on every engine
};

TEST(engine_agreement, i32_trunc_f64_s_traps_below_minus_two_to_the_31) {
   auto wasm = oc_exec::wat(R"((module (func (export "t") (param f64) (result i32) (i32.trunc_f64_s (local.get 0)))))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   // WebAssembly 1.0 gives -2^31 for every value in (-2^31 - 1, -2^31]; here the ones below
   // -2^31 trap, on every engine alike.
   const std::vector<truncation_case> cases = {
       {-2147483648.0, "result 2147483648"}, {-2147483648.5, "trap"},      {-2147483648.9, "trap"},
       {-2147483649.0, "trap"},              {2147483647.9, "result 2147483647"}, {2147483648.0, "trap"},
       {-0.9, "result 0"},
   };
   oc_test::register_soft_float_intrinsics();
   oc_test::instance compiled(*wasm);
   for (const truncation_case& c : cases) {
      // Operands travel as raw bits, so the three engines get the identical f64 without any
      // conversion on the way.
      const uint64_t bits = std::bit_cast<uint64_t>(c.input);
      const std::vector<vm::operand_stack_elem> args = {vm::operand_stack_elem::make_f64(bits)};
      // Failure texts are not compared here, only that the run failed. A "refused: ..." text stays
      // as it is and so matches no case.
      auto on_vm = [&](const std::string& got) {
         return got.starts_with("failed: ") ? std::string("trap") : got;
      };
      EXPECT_EQ(on_vm(on_zul_vm<interpreter_t>(*wasm, "t", args)), c.outcome) << c.input << " on the interpreter";
      EXPECT_EQ(on_vm(on_zul_vm<jit_t>(*wasm, "t", args)), c.outcome) << c.input << " on the JIT";
      const oc_test::outcome out = compiled.call("t", {bits});
      const std::string      got = out.ended == oc_test::outcome::how::returned
                                       ? "result " + std::to_string(out.bits & 0xffffffffu)
                                       : "trap";
      EXPECT_EQ(got, c.outcome) << c.input << " on the optimizing tier";
   }
}

} // namespace
