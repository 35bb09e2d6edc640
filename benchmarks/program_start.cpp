// Start-up of the program: `brivon-util version client` beside `openssl version`, two programs
// that print one line and end, in alternating rounds of 50 runs each (wall clock, median of the
// round ratios). Goal: at most 1.0x. Each run is spawned and waited for, its output discarded.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

/// Runs `argv` with its output on /dev/null and returns its exit status.
int run(const std::vector<std::string>& args) {
   std::vector<char*> argv;
   for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
   argv.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   pid_t pid = 0;
   const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("cannot wait for " + args[0]);
   return status;
}

double seconds_of(const std::vector<std::string>& args, int runs) {
   const auto t0 = std::chrono::steady_clock::now();
   for (int i = 0; i < runs; ++i)
      if (run(args) != 0) throw std::runtime_error(args[0] + " failed");
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void version_client_ratio(benchmark::State& state) {
   const std::vector<std::string> ours = {BRIVON_UTIL_BINARY, "version", "client"};
   const std::vector<std::string> peer = {"openssl", "version"};
   constexpr int runs = 50;
   std::vector<double> ratios, ours_ms, peer_ms;
   for (auto _ : state) {
      double a, b;
      if (ratios.size() % 2 == 0) {
         a = seconds_of(ours, runs);
         b = seconds_of(peer, runs);
      } else {
         b = seconds_of(peer, runs);
         a = seconds_of(ours, runs);
      }
      ratios.push_back(a / b);
      ours_ms.push_back(a * 1000 / runs);
      peer_ms.push_back(b * 1000 / runs);
   }
   auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0 : v[v.size() / 2];
   };
   state.counters["ratio"] = median(ratios);
   state.counters["ours_ms"] = median(ours_ms);
   state.counters["openssl_ms"] = median(peer_ms);
}

}  // namespace

BENCHMARK(version_client_ratio)->Iterations(21)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
