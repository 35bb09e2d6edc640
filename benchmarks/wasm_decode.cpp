// Decoding and validating a large WebAssembly module, side by side with wabt's wasm-validate
// (Debian package wabt) on the same file in the same run. The module is made here: 1000
// functions of loads, stores, integer and floating-point arithmetic, nested blocks, loops,
// ifs and calls, about 13 MB. wasm-validate runs as a process per iteration, so its figure
// includes starting it and reading the file (a few milliseconds against seconds); the
// "read_decode_validate_large_file" line of ours also reads the file each time.

#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Times decoding, reading plus decoding, and encoding of one generated module, with an external
// validator run on the same bytes for comparison. Function bodies are built as raw operator bytes,
// placed in an IR module and encoded once. One static object keeps the result both in memory and
// in a temporary file, and every benchmark fetches its input from there before its timed loop, so
// building the module is never measured. Rates are based on the size of the encoded module.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Appends operators in the in-memory form that FunctionDef takes, not in WebAssembly's own
// encoding: opcodes are two bytes and immediates have a fixed width. Each call returns the object,
// so a chain reads in instruction order.
struct code {
   Bytes bytes;
   template <typename T>
   code& raw(T value) {
      // Copies the value in host byte order with no padding, so the argument's type decides the
      // width. Hence the uint8_t and uint16_t casts in mem().
      const auto* p = reinterpret_cast<const uint8_t*>(&value);
      bytes.insert(bytes.end(), p, p + sizeof(T));
      return *this;
   }
   code& op(uint16_t opcode) { return raw(opcode); }
   code& block(uint16_t opcode, uint8_t result = 0) { return op(opcode).raw(result); }
   code& u32(uint16_t opcode, uint32_t value) { return op(opcode).raw(value); }
   code& u64(uint16_t opcode, uint64_t value) { return op(opcode).raw(value); }
   // Alignment is the exponent of a power of two: mem(0x28, 2, 16) is a 4-byte aligned i32 load at
   // offset 16, and takes 2+1+1+2+4 = 10 bytes.
   code& mem(uint16_t opcode, uint8_t align, uint32_t offset) {
      return op(opcode).raw(align).raw(uint8_t(0)).raw(uint16_t(0)).raw(offset);
   }
};

/// One function of `patterns` repetitions; function i calls function i - 1 (or itself).
Bytes function_body(uint32_t index, int patterns) {
   // Locals 0 to 2 are the i32, i64 and f64 parameters; 3 to 5 are the i32, i32 and f64 declared
   // in large_module(). Changing either list means changing the indices here. The code only has to
   // validate, since nothing here runs it. One repetition takes 225 bytes, so 150 of them plus the
   // ending make 33,758.
   code c;
   double scale = 1.5;
   uint64_t scale_bits;
   std::memcpy(&scale_bits, &scale, 8);
   for (int p = 0; p < patterns; ++p) {
      c.block(0x02);
      c.u32(0x20, 0).u32(0x41, 7).op(0x6a).u32(0x22, 3).u32(0x41, 3).op(0x74).u32(0x21, 0);
      c.u32(0x20, 2).u64(0x44, scale_bits).op(0xa2).u32(0x21, 5);
      c.u32(0x41, 0).mem(0x28, 2, 16).u32(0x20, 3).op(0x73).u32(0x21, 4);
      c.u32(0x41, 8).u32(0x20, 1).mem(0x37, 3, 0);
      // Depth 0 is the outer block here, but in the next line it is the loop, so that branch
      // repeats.
      c.u32(0x20, 4).u32(0x0d, 0);
      c.block(0x03).u32(0x20, 3).u32(0x41, 1).op(0x6b).u32(0x22, 3).u32(0x0d, 0).op(0x0b);
      c.u32(0x20, 0).op(0x45).block(0x04);
      c.u32(0x20, 1).u64(0x42, 5).op(0x7c).u32(0x21, 1);
      c.op(0x05).op(0x01).op(0x0b);
      // The call uses up the three arguments and its i32 result is dropped, leaving the stack
      // empty as the block with no result requires.
      c.u32(0x20, 0).u32(0x20, 1).u32(0x20, 2).u32(0x10, index ? index - 1 : 0).op(0x1a);
      c.op(0x0b);
   }
   // Leaves the i32 that the function type returns; the last end closes the body itself.
   c.u32(0x20, 0).op(0x0b);
   return c.bytes;
}

Bytes large_module() {
   IR::Module m;
   m.types.push_back(IR::FunctionType::get(IR::ResultType::i32, {IR::ValueType::i32, IR::ValueType::i64, IR::ValueType::f64}));
   m.memories.defs.push_back({{{1, IR::noIndex}}});
   for (uint32_t i = 0; i < 1000; ++i)
      m.functions.defs.push_back(
          IR::FunctionDef{{0}, {IR::ValueType::i32, IR::ValueType::i32, IR::ValueType::f64}, function_body(i, 150), {}});
   // 999 is the last of the 1000 functions and must follow the loop bound.
   m.exports.push_back({"run", IR::ObjectKind::function, 999});
   return WASM::encode(m);
}

void decode(const Bytes& bytes) {
   IR::Module module;
   Serialization::MemoryInputStream stream(bytes.data(), bytes.size());
   WASM::serialize(stream, module);
   benchmark::DoNotOptimize(module.functions.defs.data());
}

struct inputs {
   // The process id keeps simultaneous runs from sharing a file.
   fs::path large = fs::temp_directory_path() / ("brivon-bench-large-" + std::to_string(getpid()) + ".wasm");
   Bytes large_bytes = large_module();
   fs::path coremark = fs::path(BRIVON_TESTDATA_DIR) / "bench" / "coremark-minimal.wasm";

   inputs() {
      std::ofstream out(large, std::ios::binary);
      out.write(reinterpret_cast<const char*>(large_bytes.data()), std::streamsize(large_bytes.size()));
      decode(large_bytes);  // the module must be valid, or every figure below is meaningless
   }
   ~inputs() {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ignored;
      fs::remove(large, ignored);
   }
};

inputs& shared_inputs() {
   // Built on the first call and destroyed at normal exit, which removes the file.
   static inputs i;
   return i;
}

Bytes read_file(const fs::path& path) {
   std::ifstream in(path, std::ios::binary);
   // A file that cannot be opened gives an empty vector, which the CoreMark benchmark checks for.
   return Bytes(std::istreambuf_iterator<char>(in), {});
}

/// Runs a program to its end; false when it could not start or failed.
bool run_process(const std::vector<std::string>& argv) {
   std::vector<char*> args;
   // The pointers borrow from argv's strings, which outlive the spawn.
   for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
   args.push_back(nullptr);
   pid_t pid;
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // Discards the child's output so it cannot mix with the benchmark report.
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (spawned != 0) return false;
   int status = 0;
   waitpid(pid, &status, 0);
   // Death by a signal counts as failure, as does a nonzero exit code.
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void brivon_decode_validate_large(benchmark::State& state) {
   const Bytes& bytes = shared_inputs().large_bytes;
   for (auto _ : state) decode(bytes);
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void brivon_read_decode_validate_large_file(benchmark::State& state) {
   const fs::path& path = shared_inputs().large;
   for (auto _ : state) decode(read_file(path));
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shared_inputs().large_bytes.size()));
}

void wabt_wasm_validate_large_file(benchmark::State& state) {
   const std::string path = shared_inputs().large.string();
   // An untimed trial run, because results inside the loop are ignored.
   if (!run_process({"wasm-validate", path})) {
      state.SkipWithError("wasm-validate (Debian package wabt) is missing or refused the module");
      return;
   }
   for (auto _ : state) run_process({"wasm-validate", path});
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shared_inputs().large_bytes.size()));
}

void brivon_decode_validate_coremark(benchmark::State& state) {
   const Bytes bytes = read_file(shared_inputs().coremark);
   if (bytes.empty()) {
      state.SkipWithError("no CoreMark module in the test data");
      return;
   }
   for (auto _ : state) decode(bytes);
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void brivon_encode_large(benchmark::State& state) {
   IR::Module module;
   const Bytes& bytes = shared_inputs().large_bytes;
   Serialization::MemoryInputStream stream(bytes.data(), bytes.size());
   // Decoded once outside the loop, so only encoding is timed.
   WASM::serialize(stream, module);
   for (auto _ : state) benchmark::DoNotOptimize(WASM::encode(module).data());
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

}  // namespace

BENCHMARK(brivon_decode_validate_large)->Unit(benchmark::kMillisecond);
BENCHMARK(brivon_read_decode_validate_large_file)->Unit(benchmark::kMillisecond);
// Real time is needed because the work happens in a child process, which this process's CPU time
// leaves out.
BENCHMARK(wabt_wasm_validate_large_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(brivon_decode_validate_coremark)->Unit(benchmark::kMicrosecond);
BENCHMARK(brivon_encode_large)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
