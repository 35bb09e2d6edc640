// Differential test: random WebAssembly 1.0 modules from binaryen's fuzzer run on the
// optimizing tier, the interpreter and the JIT; every call's result or trap and every logged
// value must agree. NaNs are removed by the generator (--denan), since their bits legitimately differ.

#include "oc_harness.hpp"
#include "tier_environment.hpp"

#include <korvo/vm/backend.hpp>
#include <korvo/vm/host_function.hpp>
#include <korvo/vm/jit/jit_backend.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

namespace {

namespace oc = korvo::chain::zulvmoc;
namespace vm = korvo::vm;

// Shared sink for the logging imports of all engines. Each runner points it at its own local
// vector before executing anything, so it is valid only while that runner is active, and two
// runners must not overlap.
std::vector<std::string>* the_log = nullptr;

// Floats are printed as their bits, so values that compare equal but differ in sign stay distinct:
// 0.0f gives "f32:00000000" and -0.0f gives "f32:80000000". Integers are printed signed, so the
// i32 bits 0xffffffff give "-1".
std::string show(IR::ValueType type, uint64_t v) {
   char buf[64];
   switch (type) {
   case IR::ValueType::i32: return std::to_string(int32_t(uint32_t(v)));
   case IR::ValueType::i64: return std::to_string(int64_t(v));
   case IR::ValueType::f32:
      // With the sign bit masked off, anything above the bits of infinity is a NaN. 0xffc00000
      // becomes 0x7fc00000 and prints "nan", whatever its payload, while infinity equals the bound
      // and prints its bits.
      if ((uint32_t(v) & 0x7fffffffu) > 0x7f800000u) return "nan";
      std::snprintf(buf, sizeof buf, "f32:%08x", uint32_t(v));
      return buf;
   default:
      if ((v & 0x7fffffffffffffffull) > 0x7ff0000000000000ull) return "nan";
      std::snprintf(buf, sizeof buf, "f64:%016llx", static_cast<unsigned long long>(v));
      return buf;
   }
}

// The fuzzer's logging imports, as intrinsics of compiled code.
void log_i32(int32_t v) { the_log->push_back("log " + show(IR::ValueType::i32, uint32_t(v))); }
void log_i64(int64_t v) { the_log->push_back("log " + show(IR::ValueType::i64, uint64_t(v))); }
void log_f32(float v) { the_log->push_back("log " + show(IR::ValueType::f32, oc_test::bits(v))); }
void log_f64(double v) { the_log->push_back("log " + show(IR::ValueType::f64, oc_test::bits(v))); }

void register_oc_logging() {
   using IR::FunctionType;
   using IR::ResultType;
   using IR::ValueType;
   // Being a function-local static, the array is built on the first call only and lives until the
   // program ends. The cast to void* drops the C++ signature, so each FunctionType has to match
   // its function by hand.
   static const oc::intrinsic registrations[] = {
       {"fuzzing-support.log-i32", FunctionType::get(ResultType::none, {ValueType::i32}), (void*)&log_i32, 670},
       {"fuzzing-support.log-i64", FunctionType::get(ResultType::none, {ValueType::i64}), (void*)&log_i64, 671},
       {"fuzzing-support.log-f32", FunctionType::get(ResultType::none, {ValueType::f32}), (void*)&log_f32, 672},
       {"fuzzing-support.log-f64", FunctionType::get(ResultType::none, {ValueType::f64}), (void*)&log_f64, 673},
   };
   (void)registrations;
}

// The same imports on the interpreter.
struct fuzz_host {};
struct fuzz_converter {
   fuzz_host*              host;
   vm::execution_interface ei;
   fuzz_converter(fuzz_host* h, vm::execution_interface e) : host(h), ei(e) {}
};
using fuzz_rhf = vm::registered_host_functions<fuzz_host, vm::execution_interface, fuzz_converter>;
using interpreter_t = vm::interpreter_backend<fuzz_rhf>;
using jit_t = vm::jit_backend<fuzz_rhf>;

// The initializer of the static runs once, so repeated calls do not add the mappings again.
void register_interpreter_logging() {
   static const bool done = [] {
      auto& m = fuzz_rhf::mappings::get();
      for (auto [t, name, type] : std::vector<std::tuple<uint8_t, const char*, IR::ValueType>>{
               {vm::types::i32, "log-i32", IR::ValueType::i32},
               {vm::types::i64, "log-i64", IR::ValueType::i64},
               {vm::types::f32, "log-f32", IR::ValueType::f32},
               {vm::types::f64, "log-f64", IR::ValueType::f64}}) {
         m.register_mapping("fuzzing-support", name,
                            [type = type](fuzz_host*, fuzz_converter& tc) {
                               // The operand is popped from the stack as raw bits and formatted by
                               // the captured type, giving the same text as the intrinsics give
                               // for the same value.
                               the_log->push_back("log " + show(type, tc.ei.pop().value));
                            },
                            {{t}, {}});
      }
      return true;
   }();
   (void)done;
}

// Collects only standard output; the exit status is dropped, and a pipe that cannot be opened
// gives an empty string.
std::string run(const std::string& cmd) {
   std::string out;
   FILE*       p = popen(cmd.c_str(), "r");
   if (!p) return out;
   char        buf[4096];
   size_t      n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
   pclose(p);
   return out;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// One limit is handed to every engine: an export that logs at each level of a deep recursion would
// leave logs of different length under different limits.
constexpr uint32_t call_depth = 251;

// Any code other than i32, i64 and f32 maps to f64, so call it only when there is a result.
IR::ValueType value_type(uint8_t t) {
   return t == vm::types::i32 ? IR::ValueType::i32 : t == vm::types::i64 ? IR::ValueType::i64
        : t == vm::types::f32 ? IR::ValueType::f32 : IR::ValueType::f64;
}

// Calls each exported function once with zero arguments, in export order. One context and one
// memory serve all the calls, so state left by one export is seen by the next; on_optimizing_tier
// likewise keeps a single instance, which the line-by-line comparison relies on.
template <typename Backend>
std::vector<std::string> on_zul_vm(const std::vector<uint8_t>& code) {
   std::vector<std::string> out;
   the_log = &out;
   Backend                      backend(const_cast<uint8_t*>(code.data()), code.size());
   typename Backend::context_t ctx;
   vm::wasm_allocator       memory;
   ctx.set_wasm_allocator(&memory);
   ctx.set_max_call_depth(call_depth);
   fuzz_host host;
   backend.initialize(ctx, &host);
   // The backends expose their module under different names. The explicit reference return type
   // keeps the lambda from returning a copy.
   const auto& m = [&]() -> const auto& {
      if constexpr (requires { backend.get_jit_module(); })
         return backend.get_jit_module();
      else
         return backend.get_module();
   }();
   for (const auto& e : m.exports) {
      if (e.kind != vm::external_kind::Function) continue;
      const auto&                         ft = m.get_function_type(e.index);
      std::vector<vm::operand_stack_elem> args;
      // Each argument pairs a type index (i32 0, i64 1, f32 2, f64 3) with zero bits: parameters
      // (i64, f32) become {1, 0}, {2, 0}.
      for (uint8_t p : ft.param_types)
         args.push_back({uint16_t(p == vm::types::i32 ? 0 : p == vm::types::i64 ? 1 : p == vm::types::f32 ? 2 : 3), 0});
      out.push_back("call " + std::string(e.field_str.begin(), e.field_str.end()));
      // A trap is recorded as an outcome and the loop goes on; lines logged before it remain in
      // the output. Other exception types escape to the test.
      try {
         auto r = ctx.execute_values(&host, e.index, args);
         out.push_back(r ? "result " + show(value_type(ft.return_type), r->value) : "done");
      } catch (const vm::exception&) {
         out.push_back("trap");
      }
   }
   return out;
}

std::vector<std::string> on_optimizing_tier(const std::vector<uint8_t>& code, const IR::Module& module) {
   std::vector<std::string> out;
   the_log = &out;
   oc_test::instance inst(code, 10, 528, int32_t(call_depth));
   for (const IR::Export& e : module.exports) {
      if (e.kind != IR::ObjectKind::function) continue;
      const IR::FunctionType* type = inst.export_type(e.name);
      out.push_back("call " + e.name);
      // All-zero bits mean zero in each of the four value types, so these arguments equal the ones
      // given to the other engines.
      oc_test::outcome r = inst.call(e.name, std::vector<uint64_t>(type->parameters.size(), 0));
      if (r.ended == oc_test::outcome::how::trapped)
         out.push_back("trap");
      else
         out.push_back(type->result == IR::ResultType::none ? "done" : "result " + show(IR::asValueType(type->result), r.bits));
   }
   return out;
}

TEST(optimizing_tier_fuzz_differential, agrees_with_the_interpreter_and_the_jit) {
   if (!have("wasm-opt")) GTEST_SKIP() << "wasm-opt (binaryen) not installed";
   register_oc_logging();
   register_interpreter_logging();
   oc_test::register_soft_float_intrinsics();
   // The process id keeps concurrent test processes out of each other's files.
   auto dir = std::filesystem::temp_directory_path() / ("oc-fuzz-" + std::to_string(getpid()));
   std::filesystem::create_directories(dir);
   // Text that is not a number reads as 0, which leaves nothing to compare and fails the final
   // check.
   const int modules = std::getenv("OC_FUZZ_COUNT") ? std::atoi(std::getenv("OC_FUZZ_COUNT")) : 16;
   int       compared = 0, skipped = 0;
   size_t    lines = 0;
   for (int seed = 1; seed <= modules; ++seed) {
      // The generator's sequence is fixed by the C++ standard, so a seed always yields the same
      // 4096 input bytes.
      std::mt19937_64 rng(seed);
      std::string     input(4096, '\0');
      for (auto& c : input) c = static_cast<char>(rng());
      auto bin = dir / "in.bin";
      auto wasm = dir / "out.wasm";
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before wasm-opt reads it.
      std::ofstream(bin, std::ios::binary) << input;
      run("wasm-opt " + bin.string() + " -ttf --mvp-features --denan -o " + wasm.string() + " 2>/dev/null");
      std::ifstream        in(wasm, std::ios::binary);
      std::vector<uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(code.empty()) << "seed " << seed;
      auto module = oc::decode_for_compile(code);
      ASSERT_TRUE(module) << "seed " << seed;
      // Shrinking memory and imported globals or tables are beyond contract code.
      if (run("wasm-opt " + wasm.string() + " --mvp-features --print 2>/dev/null").find("memory.grow") != std::string::npos ||
          !module->globals.imports.empty() || !module->tables.imports.empty() || !module->memories.imports.empty()) {
         ++skipped;
         continue;
      }
      // The runs are sequential because they share the_log.
      std::vector<std::string> interpreted = on_zul_vm<interpreter_t>(code);
      std::vector<std::string> jitted = on_zul_vm<jit_t>(code);
      std::vector<std::string> compiled = on_optimizing_tier(code, *module);
      // The interpreter is the reference for both compilers. A mismatch is reported with its seed
      // and the remaining seeds still run.
      EXPECT_EQ(compiled, interpreted) << "seed " << seed;
      EXPECT_EQ(jitted, interpreted) << "seed " << seed;
      lines += interpreted.size();
      ++compared;
   }
   std::filesystem::remove_all(dir);
   std::cout << "compared " << compared << " modules (" << lines << " calls, results and logged values), skipped "
             << skipped << "\n";
   // Without this, a run in which every module was skipped would pass.
   EXPECT_GT(compared, 0);
}

} // namespace
