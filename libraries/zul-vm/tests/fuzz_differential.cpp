// Differential test: random WebAssembly 1.0 modules from binaryen's fuzzer run on the
// interpreter and on Node.js; every call's result or trap and every logged value must agree.
// NaNs are removed by the generator (--denan), since their bits legitimately differ.

#include "interp_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace korvo::vm;

// The log belongs to the caller and must be set before a module can call an import, because the
// handlers use the pointer without a check.
struct fuzz_host {
   std::vector<std::string>* log = nullptr;
};
// Built from the host and the interface to the running engine; the handlers pop the call's
// argument through ei.
struct fuzz_converter {
   fuzz_host* host;
   execution_interface ei;
   fuzz_converter(fuzz_host* h, execution_interface e) : host(h), ei(e) {}
};
using fuzz_rhf = registered_host_functions<fuzz_host, execution_interface, fuzz_converter>;
using backend_t = interpreter_backend<fuzz_rhf>;

// Must produce the same text as show in the node script, character for character, since the
// outputs are compared as strings. An i32 of 0xFFFFFFFF becomes "-1" and a float 1.0 becomes
// "f32:3f800000", so floats are compared by bits and not by decimal printing. Whatever is not i32,
// i64 or f32 is treated as f64.
std::string show(uint8_t type, uint64_t v) {
   char buf[64];
   switch (type) {
      case types::i32: return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v)));
      case types::i64: return std::to_string(static_cast<int64_t>(v));
      case types::f32:
         if (is_nan32(static_cast<uint32_t>(v)))
            return "nan";
         std::snprintf(buf, sizeof buf, "f32:%08x", static_cast<uint32_t>(v));
         return buf;
      default:
         if (is_nan64(v))
            return "nan";
         std::snprintf(buf, sizeof buf, "f64:%016llx", static_cast<unsigned long long>(v));
         return buf;
   }
}

void register_fuzz_host() {
   // The table is shared by all backends of this type. The function-local static runs the lambda
   // on the first call only, so later calls do not register the names again.
   static const bool done = [] {
      auto& m = fuzz_rhf::mappings::get();
      for (uint8_t t : {types::i32, types::i64, types::f32, types::f64}) {
         const char* name = t == types::i32 ? "log-i32" : t == types::i64 ? "log-i64" : t == types::f32 ? "log-f32" : "log-f64";
         // The type is captured by value because the handler runs long after the loop variable is
         // gone. The signature has one parameter of that type and no result.
         m.register_mapping("fuzzing-support", name,
                            [t](fuzz_host* h, fuzz_converter& tc) { h->log->push_back("log " + show(t, tc.ei.pop().value)); },
                            {{t}, {}});
      }
      return true;
   }();
   (void)done;
}

// Returns what the command wrote to standard output. A shell that cannot be started gives an empty
// string, and the exit status is dropped, so a failing command shows only through missing output
// or a missing file.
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

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Reads the signature file, one line per call as "name result params", and calls the exports in
// that order on a single instance, so memory and globals carry over from call to call as they do
// on the interpreter. i64 parameters need the BigInt 0n, the others take 0. Whatever a call
// throws, stack exhaustion included, is written as "trap". Lines logged by a start function come
// before the first "call" line.
const char* node_script = R"JS(
const fs = require('fs');
const [wasmPath, sigPath] = process.argv.slice(2);
const sigs = fs.readFileSync(sigPath, 'utf8').split('\n').filter(l => l.length).map(l => l.split(' '));
const out = [];
const f32 = new DataView(new ArrayBuffer(4)), f64 = new DataView(new ArrayBuffer(8));
function show(t, v) {
  if (t === 'i32') return String(v | 0);
  if (t === 'i64') return String(BigInt.asIntN(64, BigInt(v)));
  if (Number.isNaN(v)) return 'nan';
  if (t === 'f32') { f32.setFloat32(0, v); return 'f32:' + f32.getUint32(0).toString(16).padStart(8, '0'); }
  f64.setFloat64(0, v);
  return 'f64:' + f64.getBigUint64(0).toString(16).padStart(16, '0');
}
const log = t => v => { out.push('log ' + show(t, v)); };
const imports = {'fuzzing-support': {'log-i32': log('i32'), 'log-i64': log('i64'), 'log-f32': log('f32'), 'log-f64': log('f64')}};
const inst = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(wasmPath)), imports);
for (const [name, result, ...params] of sigs) {
  out.push('call ' + name);
  const args = params.map(p => p === 'i64' ? 0n : 0);
  try {
    const r = inst.exports[name](...args);
    out.push(result === 'none' ? 'done' : 'result ' + show(result, r));
  } catch (e) {
    out.push('trap');
  }
}
console.log(out.join('\n'));
)JS";

std::string type_name(uint8_t t) {
   return t == types::i32 ? "i32" : t == types::i64 ? "i64" : t == types::f32 ? "f32" : "f64";
}

TEST(zul_vm_fuzz_differential, interpreter_agrees_with_node) {
   if (!have("wasm-opt") || !have("node"))
      GTEST_SKIP() << "wasm-opt (binaryen) or node not installed";
   register_fuzz_host();
   // The process id keeps test processes running at the same time out of each other's files.
   auto dir = std::filesystem::temp_directory_path() / ("zul-vm-fuzz-" + std::to_string(getpid()));
   std::filesystem::create_directories(dir);
   // The temporary stream is closed at the end of the statement, so the script is complete on disk
   // before node reads it.
   std::ofstream(dir / "run.js") << node_script;
   // atoi turns text that is not a number into 0; then no module is compared and the last check
   // fails.
   const int modules = std::getenv("ZUL_VM_FUZZ_COUNT") ? std::atoi(std::getenv("ZUL_VM_FUZZ_COUNT")) : 12;
   int compared = 0, skipped_grow = 0;
   std::size_t lines = 0;
   for (int seed = 1; seed <= modules; ++seed) {
      // The generator's sequence is fixed by the C++ standard, so the seed number in a failure
      // message is enough to rebuild the same input bytes.
      std::mt19937_64 rng(seed);
      std::string input(4096, '\0');
      for (auto& c : input)
         c = static_cast<char>(rng());
      auto bin = dir / "in.bin";
      auto wasm = dir / "out.wasm";
      std::ofstream(bin, std::ios::binary) << input;
      // With -ttf wasm-opt treats the random bytes as a recipe for a valid module, so the bytes
      // themselves need no structure.
      run("wasm-opt " + bin.string() + " -ttf --mvp-features --denan -o " + wasm.string() + " 2>/dev/null");
      std::ifstream in(wasm, std::ios::binary);
      std::vector<uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(code.empty()) << "seed " << seed;
      // A negative memory.grow shrinks memory here on purpose; such modules are not comparable.
      if (run("wasm-opt " + wasm.string() + " --mvp-features --print 2>/dev/null").find("memory.grow") != std::string::npos) {
         ++skipped_grow;
         continue;
      }
      backend_t backend(code.data(), code.size());
      backend_t::context_t ctx;
      wasm_allocator memory;
      // Memory, call depth and log are all in place before initialize, because a start function
      // may already run there and call the logging imports. The depth limit makes runaway
      // recursion end as a trap.
      ctx.set_wasm_allocator(&memory);
      ctx.set_max_call_depth(1000);
      std::vector<std::string> ours;
      fuzz_host host{&ours};
      backend.initialize(ctx, &host);
      const module& m = backend.get_module();
      std::ofstream sigs(dir / "sigs.txt");
      for (const auto& e : m.exports) {
         if (e.kind != external_kind::Function)
            continue;
         const func_type& ft = m.get_function_type(e.index);
         std::string name(as_string_view(e.field_str));
         // The script splits each line at spaces, so the fields are written with exactly one
         // between them, and "none" holds the place of a missing result.
         sigs << name << " " << (ft.return_count ? type_name(ft.return_type) : "none");
         std::vector<operand_stack_elem> args;
         for (uint8_t p : ft.param_types) {
            sigs << " " << type_name(p);
            // The tag is the operand kind, 0 to 3 in the order i32, i64, f32, f64. The zero bits
            // mean 0 for each of them, matching the arguments the script passes.
            args.push_back({static_cast<uint16_t>(p == types::i32 ? 0 : p == types::i64 ? 1 : p == types::f32 ? 2 : 3), 0});
         }
         sigs << "\n";
         // Written before the call runs, so values logged during it land between this line and its
         // result, as in the script.
         ours.push_back("call " + name);
         try {
            auto r = ctx.execute_values(&host, e.index, args);
            ours.push_back(r ? "result " + show(ft.return_type, r->value) : "done");
         } catch (const korvo::vm::exception&) {
            // The instance stays in use after a trap, and later calls see whatever the trapped one
            // had already changed, on both engines.
            ours.push_back("trap");
         }
      }
      // Flushes the signatures to disk; the stream is still in scope when node starts.
      sigs.close();
      std::string node = run("node " + (dir / "run.js").string() + " " + wasm.string() + " " + (dir / "sigs.txt").string());
      std::ostringstream mine;
      // Joins the lines as the script does and ends with the newline console.log adds. With no
      // lines at all both sides are a single newline.
      for (std::size_t i = 0; i < ours.size(); ++i)
         mine << ours[i] << (i + 1 < ours.size() ? "\n" : "");
      mine << "\n";
      EXPECT_EQ(mine.str(), node) << "seed " << seed;
      lines += ours.size();
      ++compared;
   }
   std::filesystem::remove_all(dir);
   std::cout << "compared " << compared << " modules (" << lines << " calls, results and logged values), skipped "
             << skipped_grow << " with memory.grow\n";
   // Guards against a run in which every module was skipped and nothing was checked.
   EXPECT_GT(compared, 0);
}

} // namespace
