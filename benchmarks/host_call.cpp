// The fixed cost of one host call through the interpreter and the JIT: contract code calling `printi`
// (one scalar, console output off) and `memcpy` (a checked memory bundle, 8 bytes) in a loop,
// beside the same loop calling a function of the module itself with the same arguments.

#include <korvo/chain/webassembly/zul_vm_host_functions.hpp>

#include "../libraries/chain/tests/support/host_context_fake.hpp"
#include "../libraries/zul-vm/tests/module_bytes.hpp"

#include <korvo/vm/backend.hpp>
#include <korvo/vm/jit/jit_backend.hpp>

#include <benchmark/benchmark.h>

namespace {

using namespace korvo::chain::webassembly;
using namespace zul_test;
using interpreter_t = korvo::vm::interpreter_backend<zul_vm_host_functions>;
using jit_t = korvo::vm::jit_backend<zul_vm_host_functions>;

/// A loop of `n` iterations around `call` (which leaves nothing on the stack).
bytes loop_around(const bytes& call) {
   return cat({{0x03, 0x40}, call, {0x20, 0x00, 0x41, 0x01, 0x6b, 0x22, 0x00, 0x0d, 0x00, 0x0b, 0x0b}});
}

struct bench_module {
   bytes code;
   bench_module() {
      module_builder b;
      b.import_function("env", "printi", b.type(functype({0x7e}, {})));
      b.import_function("env", "memcpy", b.type(functype({0x7f, 0x7f, 0x7f}, {0x7f})));
      b.memory = {1, 0, 1};
      const uint32_t loop_type = b.type(functype({0x7f}, {}));
      const uint32_t sink_i64 = 6, sink_copy = 7; // the two local functions defined last
      const bytes printi_call = {0x42, 0x07, 0x10, 0x00};
      const bytes memcpy_call = {0x41, 0x10, 0x41, 0xc0, 0x00, 0x41, 0x08, 0x10, 0x01, 0x1a};
      b.export_function("printi_host", b.add(loop_type, loop_around(printi_call)));
      b.export_function("printi_local", b.add(loop_type, loop_around({0x42, 0x07, 0x10, uint8_t(sink_i64)})));
      b.export_function("memcpy_host", b.add(loop_type, loop_around(memcpy_call)));
      b.export_function("memcpy_local",
                        b.add(loop_type, loop_around({0x41, 0x10, 0x41, 0xc0, 0x00, 0x41, 0x08, 0x10,
                                                      uint8_t(sink_copy), 0x1a})));
      b.add(b.type(functype({0x7e}, {})), {0x0b});
      b.add(b.type(functype({0x7f, 0x7f, 0x7f}, {0x7f})), {0x20, 0x00, 0x0b});
      code = b.build();
   }
};

template <class Backend>
void run_loop(benchmark::State& state, const char* export_name) {
   static const bench_module m;
   // A static build links the start-up registration only when something names it.
   registered_zul_vm_host_functions();
   Backend backend(m.code.data(), m.code.size());
   typename Backend::context_t ctx;
   korvo::vm::wasm_allocator memory;
   ctx.set_wasm_allocator(&memory);
   host_test::fake_host_context context;
   context.console = false;
   interface host(context, &memory);
   backend.initialize(ctx, &host);
   // The JIT keeps its exports in the compact module; the parse arena is gone by now.
   uint32_t f;
   if constexpr (requires { backend.get_jit_module(); })
      f = backend.get_jit_module().get_exported_function(export_name);
   else
      f = backend.get_module().get_exported_function(export_name);
   const uint32_t calls = 10000;
   for (auto _ : state)
      ctx.execute_values(&host, f, {korvo::vm::operand_stack_elem::make_i32(calls)});
   state.SetItemsProcessed(int64_t(state.iterations()) * calls);
}

template <class Backend>
void BM_host_call_printi(benchmark::State& state) { run_loop<Backend>(state, "printi_host"); }
template <class Backend>
void BM_baseline_module_call_i64(benchmark::State& state) { run_loop<Backend>(state, "printi_local"); }
template <class Backend>
void BM_host_call_memcpy(benchmark::State& state) { run_loop<Backend>(state, "memcpy_host"); }
template <class Backend>
void BM_baseline_module_call_i32x3(benchmark::State& state) { run_loop<Backend>(state, "memcpy_local"); }

BENCHMARK_TEMPLATE(BM_host_call_printi, interpreter_t);
BENCHMARK_TEMPLATE(BM_baseline_module_call_i64, interpreter_t);
BENCHMARK_TEMPLATE(BM_host_call_memcpy, interpreter_t);
BENCHMARK_TEMPLATE(BM_baseline_module_call_i32x3, interpreter_t);
BENCHMARK_TEMPLATE(BM_host_call_printi, jit_t);
BENCHMARK_TEMPLATE(BM_baseline_module_call_i64, jit_t);
BENCHMARK_TEMPLATE(BM_host_call_memcpy, jit_t);
BENCHMARK_TEMPLATE(BM_baseline_module_call_i32x3, jit_t);

} // namespace

BENCHMARK_MAIN();
