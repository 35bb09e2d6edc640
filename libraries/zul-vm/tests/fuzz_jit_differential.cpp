// Differential test: random WebAssembly 1.0 modules from binaryen's fuzzer run on the
// interpreter and on the JIT. Every call's result bits (NaN payloads included, since both
// engines use the same software floats), every trap, every logged value, the globals and
// the whole linear memory after each call must agree.

#include "interp_helpers.hpp"

#include <korvo/vm/jit/jit_backend.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace korvo::vm;

// Points at the list run_all fills, which must outlive each call made with this host.
struct fuzz_host {
   std::vector<std::string>* log = nullptr;
};
struct fuzz_converter {
   fuzz_host* host;
   execution_interface ei;
   fuzz_converter(fuzz_host* h, execution_interface e) : host(h), ei(e) {}
};
using fuzz_rhf = registered_host_functions<fuzz_host, execution_interface, fuzz_converter>;

// The static makes registration happen once per process, before the first backend resolves its
// imports. Both engines use the same fuzz_rhf type and so the same handlers.
void register_fuzz_host() {
   static const bool done = [] {
      auto& m = fuzz_rhf::mappings::get();
      for (uint8_t t : {types::i32, types::i64, types::f32, types::f64}) {
         const char* name = t == types::i32   ? "log-i32"
                            : t == types::i64 ? "log-i64"
                            : t == types::f32 ? "log-f32"
                                              : "log-f64";
         m.register_mapping("fuzzing-support", name,
                            [t](fuzz_host* h, fuzz_converter& tc) {
                               // Logs the raw bits as a decimal number and does not fold NaNs
                               // together, so a differing payload is a mismatch. A float 1.0
                               // appears as 1065353216.
                               h->log->push_back("log " + std::to_string(t) + " " + std::to_string(tc.ei.pop().value));
                            },
                            {{t}, {}});
      }
      return true;
   }();
   (void)done;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

/// One engine's view of a run: the log of calls, results, traps and memory digests.
template <typename Backend>
std::vector<std::string> run_all(const std::vector<uint8_t>& code) {
   // Host calls append here through host and the code below appends too, so logged values and
   // results keep the order in which they happened.
   std::vector<std::string> out;
   fuzz_host host{&out};
   std::unique_ptr<Backend> backend;
   try {
      backend = std::make_unique<Backend>(code.data(), code.size());
   } catch (const korvo::vm::exception& e) {
      // A refused module is an observation as well: the engines agree only if both refuse it with
      // the same detail text.
      out.push_back(std::string("refused ") + e.detail());
      return out;
   }
   typename Backend::context_t ctx;
   wasm_allocator memory;
   ctx.set_wasm_allocator(&memory);
   ctx.set_max_call_depth(1000);
   try {
      backend->initialize(ctx, &host);
   } catch (const korvo::vm::exception& e) {
      // Ends the run without calls or a digest. Values the start function logged before it trapped
      // stay in the list and are still compared.
      out.push_back(std::string("start trapped"));
      return out;
   }
   // Folds each byte in with xor and then a multiplication that wraps modulo 2^64, so both the
   // value and the position of a byte matter. Page count and base are read anew each time because
   // a call may have grown the memory.
   auto digest = [&] {
      int32_t pages = memory.get_current_page();
      uint64_t h = 1469598103934665603ull;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(memory.get_base());
      // The limit is computed in 64 bits because 65536 pages of 65536 bytes make 2^32, too much
      // for int32_t. With no pages, or a negative count, the memory is not read.
      for (int64_t i = 0; pages > 0 && i < int64_t(pages) * 65536; ++i)
         h = (h ^ p[i]) * 1099511628211ull;
      return "memory " + std::to_string(pages) + " " + std::to_string(h);
   };
   // Picks the module at compile time by whether the backend has get_jit_module. The const auto&
   // return type avoids a copy, so m refers into the backend and is valid only as long as it
   // lives.
   const auto& m = [&]() -> const auto& {
      if constexpr (requires { backend->get_jit_module(); })
         return backend->get_jit_module();
      else
         return backend->get_module();
   }();
   for (const auto& e : m.exports) {
      if (e.kind != external_kind::Function)
         continue;
      const auto& ft = m.get_function_type(e.index);
      std::vector<operand_stack_elem> args;
      for (uint8_t p : ft.param_types)
         args.push_back({static_cast<uint16_t>(p == types::i32 ? 0 : p == types::i64 ? 1 : p == types::f32 ? 2 : 3), 0});
      out.push_back("call " + std::to_string(e.index));
      try {
         auto r = ctx.execute_values(&host, e.index, args);
         // The kind is written beside the value, so an engine that returns the right bits under
         // the wrong type still differs.
         out.push_back(r ? "result " + std::to_string(r->kind) + " " + std::to_string(r->value) : "done");
      } catch (const korvo::vm::exception&) {
         out.push_back("trap");
      }
      // Taken after traps as well, so the engines must agree on which stores took effect before
      // the trap.
      out.push_back(digest());
      for (uint32_t g = 0; g < m.globals.size(); ++g)
         out.push_back("global " + std::to_string(ctx.get_global(g).value));
   }
   return out;
}

// Collects standard output until the end of the stream. Here only the file that wasm-opt leaves
// behind matters, and the caller checks that.
std::string run(const std::string& cmd) {
   std::string out;
   FILE* p = popen(cmd.c_str(), "r");
   if (!p)
      return out;
   char buf[4096];
   std::size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
   pclose(p);
   return out;
}

TEST(zul_vm_fuzz_jit_differential, jit_agrees_with_the_interpreter) {
   if (!have("wasm-opt"))
      GTEST_SKIP() << "wasm-opt (binaryen) not installed";
   register_fuzz_host();
   auto dir = std::filesystem::temp_directory_path() / ("zul-vm-jit-fuzz-" + std::to_string(getpid()));
   std::filesystem::create_directories(dir);
   const int modules = std::getenv("ZUL_VM_FUZZ_COUNT") ? std::atoi(std::getenv("ZUL_VM_FUZZ_COUNT")) : 16;
   std::size_t lines = 0;
   for (int seed = 1; seed <= modules; ++seed) {
      // The multiplier moves the seeds away from the plain 1, 2, 3 of the test against Node.js, so
      // the two tests feed the fuzzer different bytes. Seed 2 becomes 15838.
      std::mt19937_64 rng(seed * 7919);
      std::string input(4096, '\0');
      for (auto& c : input)
         c = static_cast<char>(rng());
      auto bin = dir / "in.bin";
      auto wasm = dir / "out.wasm";
      std::ofstream(bin, std::ios::binary) << input;
      // NaNs are left in and modules using memory.grow are not skipped, as both engines run on the
      // same kind of allocator and must behave alike.
      run("wasm-opt " + bin.string() + " -ttf --mvp-features -o " + wasm.string() + " 2>/dev/null");
      std::ifstream in(wasm, std::ios::binary);
      std::vector<uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(code.empty()) << "seed " << seed;
      // Each run builds its own backend, context and memory, so nothing the interpreter changes
      // can reach the JIT run.
      auto interp = run_all<interpreter_backend<fuzz_rhf>>(code);
      auto jit = run_all<jit_backend<fuzz_rhf>>(code);
      // Compares the lists element by element and by length, so an extra or missing logged value
      // fails too.
      EXPECT_EQ(interp, jit) << "seed " << seed;
      lines += interp.size();
   }
   std::filesystem::remove_all(dir);
   std::cout << "compared " << modules << " modules, " << lines << " observations\n";
}

} // namespace
