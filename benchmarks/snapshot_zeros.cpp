// `brivon-util snapshot info` and `snapshot to-json` on a file that is a snapshot's header (magic
// number and version) followed by zeros, BRIVON_BENCH_ZEROS_MB MiB in all (default 32): what a
// preallocated or sparse download of a snapshot holds before its data arrive. Both commands
// refuse it, saying where the file ends; the walk over its sections meets a chain of 8-byte
// ones (a zero size does not end the walk), one for every 8 bytes of the file. The second file,
// of the same size, is a chain of valid 24-byte sections (a size, a row count of none and a
// name) ending in an end marker: the stream reader of to-json skips from section to section.
//
// Side by side with hashing the same file (`sha256sum`), each a program started and waited for
// with its output discarded, timed the same way on the wall clock, in alternating rounds
// (SNAPSHOT_ZEROS_ROUNDS, 7 by default; the order rotates from round to round) after one run of
// each to bring the file into the page cache. Counters: each program's median time and the
// median of the per-round ratios info/sha256sum and to_json/sha256sum. Goal: each ratio at most 5.
//
// The file is written once into a temporary directory and removed at exit. BRIVON_BENCH_UTIL
// names another build of the program to time in place of this one (an older one, say).

#include "bench_rounds.hpp"

#include <jx/filesystem.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

/// What follows the snapshot's header in the file.
enum class body { zeros, short_sections };

struct zero_body_file {
   jx::temp_directory dir{fs::temp_directory_path(), "bench-zeros"};
   fs::path file = dir.path() / "zeros.bin";
   uint64_t bytes = 0;

   explicit zero_body_file(body kind) {
      const char* mb = std::getenv("BRIVON_BENCH_ZEROS_MB");
      bytes = (mb && std::atoi(mb) > 0 ? static_cast<uint64_t>(std::atoi(mb)) : 32) << 20;
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      // The magic number 0x30510550 and the container's version 1, little-endian.
      const char header[8] = {0x50, 0x05, 0x51, 0x30, 0x01, 0x00, 0x00, 0x00};
      out.write(header, sizeof(header));
      std::vector<char> zeros(1 << 20, 0);
      if (kind == body::short_sections) {
         // Sections of 24 bytes: size 16, no rows, the name "section" and its zero byte.
         const char section[24] = {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 's', 'e', 'c', 't', 'i', 'o', 'n', 0};
         for (size_t at = 0; at + sizeof(section) <= zeros.size(); at += sizeof(section))
            std::copy(section, section + sizeof(section), zeros.begin() + static_cast<std::ptrdiff_t>(at));
         zeros.resize(zeros.size() / sizeof(section) * sizeof(section));
         bytes = sizeof(header) + (bytes - sizeof(header) - 8) / zeros.size() * zeros.size() + 8;
      }
      for (uint64_t left = bytes - sizeof(header) - (kind == body::short_sections ? 8 : 0); left > 0;) {
         const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, zeros.size()));
         out.write(zeros.data(), n);
         left -= static_cast<uint64_t>(n);
      }
      if (kind == body::short_sections) out.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
      if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
   }
};

/// Runs `args` in `cwd` with TMPDIR set to it, its output on /dev/null; returns its exit code
/// (-1 when it did not exit).
int run(const std::vector<std::string>& args, const fs::path& cwd) {
   std::vector<char*> argv;
   for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
   argv.push_back(nullptr);
   std::vector<std::string> env_text{"TMPDIR=" + cwd.string()};
   for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env_text.emplace_back(*e);
   std::vector<char*> envp;
   for (auto& e : env_text) envp.push_back(e.data());
   envp.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
   pid_t pid = 0;
   const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
   posix_spawn_file_actions_destroy(&actions);
   if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
   int status = 0;
   if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("cannot wait for " + args[0]);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <body kind>
void side_by_side(benchmark::State& state) {
   static zero_body_file f(kind);
   const fs::path& cwd = f.dir.path();
   const char* other = std::getenv("BRIVON_BENCH_UTIL");
   const std::string util = other != nullptr && *other != '\0' ? other : BRIVON_UTIL_BINARY;
   struct side {
      const char* label;
      std::vector<std::string> args;
      int expected;  ///< the exit code: the commands refuse the file (status 255)
      std::vector<double> seconds;
   };
   std::array<side, 3> sides{{
       {"info", {util, "snapshot", "info", f.file.string()}, 255, {}},
       {"to_json", {util, "snapshot", "to-json", "-i", f.file.string(), "-o", (cwd / "out.json").string()}, 255, {}},
       {"sha256sum", {"sha256sum", f.file.string()}, 0, {}},
   }};
   const auto timed = [&](side& s) {
      const auto t0 = std::chrono::steady_clock::now();
      const int code = run(s.args, cwd);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (code != s.expected)
         throw std::runtime_error(std::string(s.label) + " ended with " + std::to_string(code) + ", not " +
                                  std::to_string(s.expected));
      return t;
   };
   const int rounds = bench_rounds::from_env("SNAPSHOT_ZEROS_ROUNDS", 7);
   std::vector<double> info_ratio, to_json_ratio;
   for (auto _ : state) {
      double seconds = 0;
      try {
         for (auto& s : sides) timed(s);  // the file into the page cache, each program once
         for (int r = 0; r < rounds; ++r) {
            std::array<double, 3> t{};
            for (size_t i = 0; i < sides.size(); ++i) {
               const size_t k = (i + static_cast<size_t>(r)) % sides.size();
               t[k] = timed(sides[k]);
               sides[k].seconds.push_back(t[k]);
               seconds += t[k];
            }
            info_ratio.push_back(t[0] / t[2]);
            to_json_ratio.push_back(t[1] / t[2]);
         }
      } catch (const std::exception& e) {
         state.SkipWithError(e.what());
         return;
      }
      state.SetIterationTime(seconds);
   }
   for (const auto& s : sides) state.counters[std::string(s.label) + "_ms"] = bench_rounds::median(s.seconds) * 1000;
   state.counters["info/sha256sum"] = bench_rounds::median(info_ratio);
   state.counters["to_json/sha256sum"] = bench_rounds::median(to_json_ratio);
   state.counters["file_mb"] = static_cast<double>(f.bytes) / (1 << 20);
}

}  // namespace

void zero_body_side_by_side(benchmark::State& state) { side_by_side<body::zeros>(state); }
void short_sections_side_by_side(benchmark::State& state) { side_by_side<body::short_sections>(state); }

BENCHMARK(zero_body_side_by_side)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(short_sections_side_by_side)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
