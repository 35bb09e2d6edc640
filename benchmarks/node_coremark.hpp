#pragma once
// CoreMark on Node.js's WebAssembly engine beside this project's engines, timed the same way
// for every one of them: CoreMark's clock import reads the wall clock (a monotonic one), and
// the contenders run in alternating rounds so that a change in the machine's load touches
// all of them alike. The figure is the median of the rounds' ratios to the baseline.

#include "bench_rounds.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace node_coremark {

/// Node's optimizing compiler alone (TurboFan): its baseline compiler is off.
inline const std::string turbofan = "--no-liftoff";
/// Node's baseline compiler alone (Liftoff): without the last flag Node 20 still moves hot
/// functions up to TurboFan, so the figure would mostly be TurboFan's.
inline const std::string liftoff = "--liftoff --no-wasm-tier-up --no-wasm-dynamic-tiering";

/// Milliseconds of the monotonic wall clock: what every contender's `env.clock_ms` returns.
inline int64_t wall_clock_ms() {
   timespec ts{};
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/// One CoreMark run on Node with `flags`: its score, or a negative value when Node is missing
/// or gave no result.
inline double run_once(const std::string& wasm_path, const std::string& flags) {
   const std::string script =
       "const fs=require('fs');const m=new WebAssembly.Module(fs.readFileSync('" + wasm_path +
       "'));const i=new WebAssembly.Instance(m,{env:{clock_ms:()=>BigInt(Math.floor(performance.now()))}});"
       "console.log(i.exports.run());";
   const std::string cmd = "node " + flags + " -e \"" + script + "\" 2>/dev/null";
   FILE* p = popen(cmd.c_str(), "r");
   if (!p) return -1;
   char buf[128] = {};
   const bool got = fgets(buf, sizeof buf, p) != nullptr;
   pclose(p);
   return got ? std::atof(buf) : -1;
}

struct contender {
   std::string             name;
   std::function<double()> run; ///< one CoreMark run: its score (negative: could not run)
};

/// Runs every contender once per round, in turn, the baseline first; counters: each one's
/// median score and the median of its per-round ratio to the baseline's score.
/// CORE_MARK_ROUNDS sets the number of rounds (3 by default).
inline void side_by_side(benchmark::State& state, const contender& baseline, const std::vector<contender>& others) {
   const int rounds = bench_rounds::from_env("CORE_MARK_ROUNDS", 3);
   std::vector<double>              base_scores;
   std::vector<std::vector<double>> scores(others.size()), ratios(others.size());
   for (auto _ : state) {
      for (int r = 0; r < rounds; ++r) {
         const double base = baseline.run();
         if (base <= 0) {
            state.SkipWithError((baseline.name + " gave no score").c_str());
            return;
         }
         base_scores.push_back(base);
         for (size_t i = 0; i < others.size(); ++i) {
            const double s = others[i].run();
            if (s <= 0) {
               state.SkipWithError((others[i].name + " gave no score").c_str());
               return;
            }
            scores[i].push_back(s);
            ratios[i].push_back(s / base);
         }
      }
   }
   state.counters[baseline.name] = bench_rounds::median(base_scores);
   for (size_t i = 0; i < others.size(); ++i) {
      state.counters[others[i].name] = bench_rounds::median(scores[i]);
      state.counters[others[i].name + "/" + baseline.name] = bench_rounds::median(ratios[i]);
   }
}

} // namespace node_coremark
