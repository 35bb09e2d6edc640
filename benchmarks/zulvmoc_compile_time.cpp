// Compile time of a large contract on the optimizing tier beside Node.js's optimizing compiler
// (TurboFan) compiling the same module eagerly on one thread. The module is generated: about
// 1 MB of WebAssembly in 2,700 functions of the kind contracts are made of (integer
// arithmetic, memory, loops, branches, calls between functions, through the table and to host
// functions, a little floating point). Goal: the compile stays within the compile process's
// limits, and its CPU time is at most 3x TurboFan's.
//
// Each round compiles once on each side, alternately: the tier in a forked process under the
// compile process's CPU and address-space limits (its CPU time and peak memory from the
// kernel), Node in its own process (CPU time around the module's compilation, as Node reports
// it). Counters: the medians of both CPU times and wall times, the median of the rounds'
// CPU ratios, the module's size, and whether every compile of the tier ended within its limits.
// COMPILE_TIME_ROUNDS sets the number of rounds (3 by default), COMPILE_TIME_FUNCTIONS the
// number of functions (2,700 by default).

#include "oc_harness.hpp"

#include <korvo/chain/webassembly/zul-vm-oc.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_protocol.hpp>

#include <benchmark/benchmark.h>

#include "bench_rounds.hpp"
#include "node_coremark.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace oc = korvo::chain::zulvmoc;

/// WebAssembly text of a contract-like module with `functions` functions, the same for a seed.
std::string contract_like_module(int functions, uint32_t seed) {
   std::mt19937       rng(seed);
   auto               pick = [&](int n) { return int(rng() % uint32_t(n)); };
   std::ostringstream w;
   w << "(module\n"
        " (type $t (func (param i32 i32) (result i32)))\n"
        " (import \"env\" \"printui\" (func $printui (param i64)))\n"
        " (import \"env\" \"korvo_assert\" (func $assert (param i32 i32)))\n"
        " (import \"env\" \"memcpy\" (func $memcpy (param i32 i32 i32) (result i32)))\n"
        " (import \"env\" \"read_action_data\" (func $read (param i32 i32) (result i32)))\n"
        " (import \"env\" \"db_find_i64\" (func $find (param i64 i64 i64 i64) (result i32)))\n"
        " (import \"env\" \"current_time\" (func $now (result i64)))\n"
        " (memory 4)\n"
        " (global $sp (mut i32) (i32.const 65536))\n"
        " (table " << functions << " funcref)\n";
   for (int f = 0; f < functions; ++f) {
      w << " (func $f" << f << " (type $t) (local $a i32) (local $b i32) (local $x i64) (local $y i64) (local $d f64)\n";
      // A prologue as compilers write it: a frame on the shadow stack.
      w << "  global.get $sp i32.const 32 i32.sub local.tee $a global.set $sp\n";
      const int statements = 8 + pick(25);
      for (int s = 0; s < statements; ++s) {
         const int k = pick(100);
         const int c = 1 + pick(1000);
         if (k < 20) {
            w << "  local.get 0 i32.const " << c << " i32.mul local.get 1 i32.add i32.const " << pick(31)
              << " i32.rotl local.get $b i32.xor local.set $b\n";
         } else if (k < 32) {
            w << "  local.get $a local.get $b i32.store offset=" << 4 * pick(8) << "\n"
              << "  local.get $a i64.load offset=" << 8 * pick(4) << " local.get $x i64.add local.set $x\n";
         } else if (k < 44) {
            w << "  local.get $x i64.const " << c << " i64.mul local.get $y i64.const " << 1 + pick(63)
              << " i64.shr_u i64.xor local.set $y\n";
         } else if (k < 54) {
            w << "  local.get 0 local.get 1 i32.lt_s if (result i32) local.get 0 i32.const " << c
              << " i32.add else local.get 1 i32.const " << c << " i32.sub end local.set $b\n";
         } else if (k < 62) {
            w << "  i32.const 0 local.set 0 block $out loop $top local.get 0 i32.const " << 4 + pick(60)
              << " i32.ge_u br_if $out local.get $b local.get 0 i32.add local.set $b local.get 0 i32.const 1 "
                 "i32.add local.set 0 br $top end end\n";
         } else if (k < 74 && f > 0) {
            w << "  local.get $b local.get 1 call $f" << pick(f) << " local.set $b\n";
         } else if (k < 78 && f > 0) {
            w << "  local.get $b local.get 0 i32.const " << pick(f) << " call_indirect (type $t) local.set $b\n";
         } else if (k < 82) {
            w << "  local.get $y call $printui\n";
         } else if (k < 85) {
            w << "  local.get $b i32.const " << c << " i32.ne i32.const 16 call $assert\n";
         } else if (k < 88) {
            w << "  local.get $a i32.const 128 i32.const 16 call $memcpy drop\n";
         } else if (k < 90) {
            w << "  local.get $x local.get $y i64.const " << c << " call $now call $find local.get $b i32.add "
                 "local.set $b\n";
         } else if (k < 92) {
            w << "  local.get $a i32.const 64 call $read local.set $b\n";
         } else if (k < 95) {
            w << "  local.get $b f64.convert_i32_s f64.const 1.5 f64.mul local.get $d f64.add local.set $d\n";
         } else {
            w << "  block $c3 block $c2 block $c1 local.get $b i32.const 3 i32.and br_table $c1 $c2 $c3 $c3 end "
                 "i32.const "
              << c << " local.set $b end local.get $b i32.const 1 i32.add local.set $b end\n";
         }
      }
      w << "  local.get $a i32.const 32 i32.add global.set $sp\n"
        << "  local.get $b local.get $x i32.wrap_i64 i32.add local.get $y i32.wrap_i64 i32.xor\n"
        << " )\n";
   }
   w << " (elem (i32.const 0)";
   for (int f = 0; f < functions; ++f) w << " $f" << f;
   w << ")\n (func (export \"apply\") (param i64 i64 i64) i32.const 1 i32.const 2 call $f" << functions - 1
     << " drop))\n";
   return w.str();
}

struct compile_figures {
   double cpu_s = -1;
   double wall_s = -1;
   double max_rss_mib = 0;
   bool   within_limits = false;
};

/// Compiles `wasm` as a compile process does, in a child under the default compile limits.
compile_figures compile_on_the_tier(const std::vector<uint8_t>& wasm) {
   const oc::subjective_compile_limits limits;
   const auto                          start = std::chrono::steady_clock::now();
   const pid_t                         pid = fork();
   if (pid == 0) {
      const rlim_t  cpu = *limits.cpu_seconds_limit, as = *limits.address_space_limit;
      struct rlimit l = {.rlim_cur = cpu, .rlim_max = cpu};
      setrlimit(RLIMIT_CPU, &l);
      l = {.rlim_cur = as, .rlim_max = as};
      setrlimit(RLIMIT_AS, &l);
      auto compiled = oc::generate_code(wasm, oc::max_function_stack_frame, ~uint64_t(0));
      _exit(compiled ? 0 : 2);
   }
   compile_figures out;
   int             status = 0;
   struct rusage   ru = {};
   if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return out;
   out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   out.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
   out.max_rss_mib = double(ru.ru_maxrss) / 1024;
   out.within_limits = WIFEXITED(status) && WEXITSTATUS(status) == 0;
   return out;
}

/// Node's TurboFan compiling `path` eagerly on one thread: the CPU time of the compilation.
compile_figures compile_on_node(const std::string& path) {
   const std::string script =
       "const fs=require('fs');const b=fs.readFileSync('" + path +
       "');const c=process.cpuUsage();new WebAssembly.Module(b);const d=process.cpuUsage(c);"
       "console.log((d.user+d.system)/1e6);";
   const std::string cmd = "node " + node_coremark::turbofan + " --single-threaded --no-wasm-lazy-compilation -e \"" +
                           script + "\" 2>/dev/null";
   compile_figures out;
   const auto      start = std::chrono::steady_clock::now();
   FILE*           p = popen(cmd.c_str(), "r");
   if (p == nullptr) return out;
   char       buf[64] = {};
   const bool got = fgets(buf, sizeof buf, p) != nullptr;
   pclose(p);
   out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   if (got) out.cpu_s = std::atof(buf);
   out.within_limits = got;
   return out;
}

void BM_compile_contract_like_1mb(benchmark::State& state) {
   auto wasm = oc_test::assemble(contract_like_module(bench_rounds::from_env("COMPILE_TIME_FUNCTIONS", 2700), 2026));
   if (!wasm) {
      state.SkipWithError("wat2wasm (wabt) is not installed");
      return;
   }
   oc_test::register_soft_float_intrinsics();
   // The entry hook registers the host functions in a program that runs contracts; this one
   // compiles without it.
   korvo::chain::webassembly::zulvmoc::register_entry_wrappers();
   if (oc::get_intrinsic_map().count("env.printui") == 0) {
      state.SkipWithError("the host functions are not registered");
      return;
   }
   char path[] = "/tmp/contract_like_XXXXXX";
   const int fd = mkstemp(path);
   if (fd < 0 || write(fd, wasm->data(), wasm->size()) != ssize_t(wasm->size())) {
      state.SkipWithError("cannot write the module");
      return;
   }
   close(fd);
   const int rounds = bench_rounds::from_env("COMPILE_TIME_ROUNDS", 3);
   std::vector<double> tier_cpu, tier_wall, node_cpu, node_wall, ratios, rss;
   bool                within = true;
   for (auto _ : state) {
      for (int r = 0; r < rounds; ++r) {
         const compile_figures node = compile_on_node(path);
         const compile_figures tier = compile_on_the_tier(*wasm);
         if (node.cpu_s <= 0) {
            state.SkipWithError("node gave no compile time");
            unlink(path);
            return;
         }
         within = within && tier.within_limits;
         tier_cpu.push_back(tier.cpu_s);
         tier_wall.push_back(tier.wall_s);
         rss.push_back(tier.max_rss_mib);
         node_cpu.push_back(node.cpu_s);
         node_wall.push_back(node.wall_s);
         ratios.push_back(tier.cpu_s / node.cpu_s);
      }
   }
   unlink(path);
   state.counters["module_bytes"] = double(wasm->size());
   state.counters["tier_cpu_s"] = bench_rounds::median(tier_cpu);
   state.counters["tier_wall_s"] = bench_rounds::median(tier_wall);
   state.counters["tier_max_rss_mib"] = bench_rounds::median(rss);
   state.counters["tier_within_limits"] = within ? 1 : 0;
   state.counters["node_turbofan_cpu_s"] = bench_rounds::median(node_cpu);
   state.counters["node_turbofan_wall_s"] = bench_rounds::median(node_wall);
   state.counters["tier/node_turbofan_cpu"] = bench_rounds::median(ratios);
}
BENCHMARK(BM_compile_contract_like_1mb)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
