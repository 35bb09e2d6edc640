#pragma once
// CoreMark on Node.js's WebAssembly engine, for a peer figure from the same machine and run.
// The flags pick the engine tier (its baseline compiler or its optimizing one).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace node_coremark {

inline void run(benchmark::State& state, const std::string& wasm_path, const std::string& node_flags) {
   const std::string script =
       "const fs=require('fs');const m=new WebAssembly.Module(fs.readFileSync('" + wasm_path +
       "'));const cpu=()=>{const u=process.cpuUsage();return BigInt(Math.floor((u.user+u.system)/1000));};"
       "const i=new WebAssembly.Instance(m,{env:{clock_ms:cpu}});"
       "console.log(i.exports.run());";
   const std::string cmd = "node " + node_flags + " -e \"" + script + "\" 2>/dev/null";
   double score = 0;
   for (auto _ : state) {
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) {
         state.SkipWithError("node not available");
         return;
      }
      char buf[128] = {};
      if (!fgets(buf, sizeof buf, p)) {
         pclose(p);
         state.SkipWithError("node gave no result");
         return;
      }
      pclose(p);
      score = std::atof(buf);
   }
   state.counters["coremark"] = score;
}

} // namespace node_coremark
