// Optimizing tier: CoreMark score of code compiled by the tier beside Node.js's optimizing
// compiler alone on the same module (wall clock, alternating rounds), and the time to compile
// that module (compile CPU time and peak address space are reported as counters).

#include "oc_harness.hpp"

#include <benchmark/benchmark.h>

#include "node_coremark.hpp"

#include <cstdio>
#include <sys/resource.h>

namespace {

namespace oc = korvo::chain::zulvmoc;

// Every contender reads the same wall clock (node_coremark.hpp).
int64_t clock_ms() { return node_coremark::wall_clock_ms(); }

const oc::intrinsic clock_registration("env.clock_ms", IR::FunctionType::get(IR::ResultType::i64),
                                       reinterpret_cast<void*>(&clock_ms), 680);

const std::string coremark_path = std::string(BRIVON_TESTDATA_DIR) + "/bench/coremark-minimal.wasm";

std::vector<uint8_t> read_file(const std::string& path) {
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// One CoreMark run on code of the optimizing tier: its score, or -1 when it cannot run.
double coremark_optimizing_tier_once() {
   static const std::vector<uint8_t> code = read_file(coremark_path);
   if (code.empty()) return -1;
   oc_test::instance inst(code);
   oc_test::outcome  out = inst.call("run");
   if (out.ended != oc_test::outcome::how::returned) return -1;
   return oc_test::f32(uint32_t(out.bits));
}

/// The optimizing tier beside Node's optimizing compiler alone, in alternating rounds.
void BM_coremark_side_by_side(benchmark::State& state) {
   node_coremark::side_by_side(
       state, {"node_turbofan", [] { return node_coremark::run_once(coremark_path, node_coremark::turbofan); }},
       {{"optimizing_tier", coremark_optimizing_tier_once}});
}
BENCHMARK(BM_coremark_side_by_side)->Iterations(1)->Unit(benchmark::kSecond);

/// Compiling CoreMark as a compile process does (decode, soft-float rewrite, code generation,
/// layout). Goal: at most 5 s of CPU and 300 MiB of address space for a large module.
void BM_compile_coremark(benchmark::State& state) {
   std::vector<uint8_t> code = read_file(coremark_path);
   if (code.empty()) {
      state.SkipWithError("coremark-minimal.wasm not found");
      return;
   }
   oc_test::register_soft_float_intrinsics();
   size_t bytes = 0;
   for (auto _ : state) {
      auto compiled = oc::generate_code(code, ~0ull, ~0ull);
      if (!compiled) {
         state.SkipWithError("coremark did not compile");
         return;
      }
      bytes = compiled->code.size();
   }
   rusage ru{};
   getrusage(RUSAGE_SELF, &ru);
   state.counters["code_bytes"] = double(bytes);
   state.counters["max_rss_mib"] = double(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_compile_coremark)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
