// zul-vm engines: CoreMark score of the interpreter and the JIT beside Node.js's baseline
// compiler alone on the same module (wall clock, alternating rounds), and the per-action cost
// of instantiating and resetting a module with one memory page (one guarded contract call)
// beside the bare work of clearing that page.

#include <korvo/vm/backend.hpp>
#include <korvo/vm/host_function.hpp>
#include <korvo/vm/jit/jit_backend.hpp>
#include <korvo/vm/null_writer.hpp>

#include <benchmark/benchmark.h>

#include "node_coremark.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace korvo::vm;

struct bench_host {};
struct bench_converter {
   bench_host* host;
   execution_interface ei;
   bench_converter(bench_host* h, execution_interface e) : host(h), ei(e) {}
};
using bench_rhf = registered_host_functions<bench_host, execution_interface, bench_converter>;
using backend_t = interpreter_backend<bench_rhf>;
using jit_t = jit_backend<bench_rhf>;

void register_host() {
   static const bool done = [] {
      bench_rhf::mappings::get().register_mapping(
          "env", "clock_ms",
          // Every contender reads the same wall clock (node_coremark.hpp).
          [](bench_host*, bench_converter& tc) {
             tc.ei.push(operand_stack_elem::make_i64(static_cast<uint64_t>(node_coremark::wall_clock_ms())));
          },
          {{}, {0x7e}});
      return true;
   }();
   (void)done;
}

const std::string coremark_path = std::string(BRIVON_TESTDATA_DIR) + "/bench/coremark-minimal.wasm";

std::vector<uint8_t> read_file(const std::string& path) {
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The index of an exported function: the JIT keeps its exports in the compact module, since
/// the parse arena is released once the code is placed.
template <class Backend>
uint32_t exported(Backend& backend, std::string_view name) {
   if constexpr (requires { backend.get_jit_module(); })
      return backend.get_jit_module().get_exported_function(name);
   else
      return backend.get_module().get_exported_function(name);
}

/// One CoreMark run on a fresh instance of `Backend`: its score, or -1 without the module.
template <class Backend>
double coremark_once() {
   register_host();
   std::vector<uint8_t> code = read_file(coremark_path);
   if (code.empty()) return -1;
   Backend backend(code.data(), code.size());
   typename Backend::context_t ctx;
   wasm_allocator memory;
   ctx.set_wasm_allocator(&memory);
   bench_host host;
   backend.initialize(ctx, &host);
   auto r = ctx.execute(&host, exported(backend, "run"));
   return std::bit_cast<float>(r->as_u32());
}

/// The interpreter and the JIT beside Node's baseline compiler alone, in alternating rounds.
void BM_coremark_side_by_side(benchmark::State& state) {
   node_coremark::side_by_side(
       state, {"node_liftoff", [] { return node_coremark::run_once(coremark_path, node_coremark::liftoff); }},
       {{"interpreter", coremark_once<backend_t>}, {"jit", coremark_once<jit_t>}});
}
BENCHMARK(BM_coremark_side_by_side)->Iterations(1)->Unit(benchmark::kSecond);

// A module with one memory page, a data segment, two globals and a few functions.
std::vector<uint8_t> one_page_module() {
   return {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
           0x01, 0x07, 0x01, 0x60, 0x03, 0x7e, 0x7e, 0x7e, 0x00,                   // type (i64,i64,i64)->()
           0x03, 0x02, 0x01, 0x00,                                                 // one function
           0x05, 0x03, 0x01, 0x00, 0x01,                                           // memory of 1 page
           0x06, 0x0b, 0x02, 0x7f, 0x01, 0x41, 0x00, 0x0b, 0x7e, 0x00, 0x42, 0x07, 0x0b, // globals
           0x07, 0x09, 0x01, 0x05, 'a', 'p', 'p', 'l', 'y', 0x00, 0x00,            // export apply
           0x0a, 0x0c, 0x01, 0x0a, 0x00, 0x41, 0x00, 0x20, 0x00, 0xa7, 0x36, 0x02, 0x00, 0x0b, // store
           0x0b, 0x0a, 0x01, 0x00, 0x41, 0x10, 0x0b, 0x04, 'd', 'a', 't', 'a'};    // data
}

void BM_instantiate_one_page_module(benchmark::State& state) {
   register_host();
   auto code = one_page_module();
   for (auto _ : state) {
      backend_t backend(code.data(), code.size());
      benchmark::DoNotOptimize(backend.get_module().code.size());
   }
}
BENCHMARK(BM_instantiate_one_page_module);

void BM_validate_only_baseline(benchmark::State& state) {
   auto code = one_page_module();
   for (auto _ : state) {
      module m;
      m.allocator.use_default_memory();
      guarded_ptr<uint8_t> p(code.data(), code.size());
      binary_parser<null_writer, apply_options> parser(m.allocator, apply_options{65536, 0});
      parser.parse_module(p, code.size(), m);
      benchmark::DoNotOptimize(m.code.size());
   }
}
BENCHMARK(BM_validate_only_baseline);

/// The fixed cost of one guarded contract call: a fresh instance, then apply.
template <class Backend>
void BM_reset_one_page_module_and_apply(benchmark::State& state) {
   register_host();
   auto code = one_page_module();
   Backend backend(code.data(), code.size());
   typename Backend::context_t ctx;
   wasm_allocator memory;
   ctx.set_wasm_allocator(&memory);
   bench_host host;
   const uint32_t apply = exported(backend, "apply");
   for (auto _ : state) {
      backend.initialize(ctx, &host);
      ctx.execute(&host, apply, uint64_t(1), uint64_t(2), uint64_t(3));
   }
}
BENCHMARK_TEMPLATE(BM_reset_one_page_module_and_apply, backend_t)->Name("BM_reset_one_page_module_and_apply");
BENCHMARK_TEMPLATE(BM_reset_one_page_module_and_apply, jit_t)->Name("BM_jit_reset_one_page_module_and_apply");

void BM_jit_instantiate_one_page_module(benchmark::State& state) {
   register_host();
   auto code = one_page_module();
   for (auto _ : state) {
      jit_t backend(code.data(), code.size());
      benchmark::DoNotOptimize(backend.get_jit_module().code_offsets.size());
   }
}
BENCHMARK(BM_jit_instantiate_one_page_module);

void BM_clear_one_page_baseline(benchmark::State& state) {
   static std::array<char, 65536> page;
   for (auto _ : state) {
      std::memset(page.data(), 0, page.size());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_clear_one_page_baseline);

} // namespace

BENCHMARK_MAIN();
