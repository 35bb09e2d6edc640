// The cost of a log call whose level is disabled, side by side with a plain function call.
// Goal: the disabled call costs a few nanoseconds, close to the baseline.
#include <jx/log/logger.hpp>
#include <jx/log/logger_config.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Baseline: an out-of-line call with one argument.
[[gnu::noinline]] void plain_function(int n) { benchmark::DoNotOptimize(n); }

void baseline_plain_function_call(benchmark::State& state) {
   int n = 0;
   for (auto _ : state)
      plain_function(++n);
}
BENCHMARK(baseline_plain_function_call);

// A named logger at error level asked to log at debug: one level check, nothing built.
void disabled_level_named_logger(benchmark::State& state) {
   jx::logger l("bench", nullptr);
   l.set_log_level(jx::log_level::error);
   int n = 0;
   for (auto _ : state) {
      JX_DLOG_L(l, "value ${n} of ${what}", ("n", ++n)("what", std::string("a text")));
      benchmark::DoNotOptimize(n);
   }
}
BENCHMARK(disabled_level_named_logger);

// The default logger (level info after the default configuration) asked to log at debug.
void disabled_level_default_logger(benchmark::State& state) {
   int n = 0;
   for (auto _ : state) {
      JX_DLOG("value ${n} of ${what}", ("n", ++n)("what", std::string("a text")));
      benchmark::DoNotOptimize(n);
   }
}
BENCHMARK(disabled_level_default_logger);

// A logger switched off altogether.
void disabled_logger(benchmark::State& state) {
   jx::logger l("bench", nullptr);
   l.set_enabled(false);
   int n = 0;
   for (auto _ : state) {
      JX_ELOG_L(l, "value ${n}", ("n", ++n));
      benchmark::DoNotOptimize(n);
   }
}
BENCHMARK(disabled_logger);

}  // namespace

BENCHMARK_MAIN();
