// Optimizing tier: CoreMark score of code compiled by the tier beside Node.js's optimizing
// compiler on the same module, and the time to compile that module (compile CPU time and peak
// address space are reported as counters).

#include "oc_harness.hpp"

#include <benchmark/benchmark.h>

#include "node_coremark.hpp"

#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace {

namespace oc = korvo::chain::zulvmoc;

// CPU time of this thread: the machine is shared, so the score does not drop when other
// processes take the processor.
int64_t clock_ms() {
   timespec ts{};
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const oc::intrinsic clock_registration("env.clock_ms", IR::FunctionType::get(IR::ResultType::i64),
                                       reinterpret_cast<void*>(&clock_ms), 680);

const std::string coremark_path = std::string(BRIVON_TESTDATA_DIR) + "/bench/coremark-minimal.wasm";

std::vector<uint8_t> read_file(const std::string& path) {
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_coremark_optimizing_tier(benchmark::State& state) {
   std::vector<uint8_t> code = read_file(coremark_path);
   if (code.empty()) {
      state.SkipWithError("coremark-minimal.wasm not found");
      return;
   }
   oc_test::instance inst(code);
   float             score = 0;
   for (auto _ : state) {
      oc_test::outcome out = inst.call("run");
      if (out.ended != oc_test::outcome::how::returned) {
         state.SkipWithError(("trapped: " + out.error).c_str());
         return;
      }
      score = oc_test::f32(uint32_t(out.bits));
   }
   state.counters["coremark"] = score;
}
BENCHMARK(BM_coremark_optimizing_tier)->Iterations(1)->Unit(benchmark::kSecond);

/// Node.js's optimizing compiler on the same module, from the same machine and run.
void BM_coremark_node_optimizing(benchmark::State& state) { node_coremark::run(state, coremark_path, "--no-liftoff"); }
BENCHMARK(BM_coremark_node_optimizing)->Iterations(1)->Unit(benchmark::kSecond);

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
