// Hashes and encodings.
// - SHA-256 through jx::sha256::encoder beside OpenSSL's one-shot SHA256() on the same bytes
//   (goal: at least 0.95x OpenSSL's throughput on 1 MiB).
// - CRC-32C in software: bytes per cycle (TSC) and bytes per second.
// - Base64 and hex encode/decode in bytes per second; jx::to_hex beside the nibble loop it had.
#define OPENSSL_SUPPRESS_DEPRECATED // the one-shot SHA256() is the baseline
#include <jx/crypto/base64.hpp>
#include <jx/crypto/crc.hpp>
#include <jx/crypto/hex.hpp>
#include <jx/crypto/sha256.hpp>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <x86intrin.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

std::string random_bytes(size_t n) {
   std::mt19937_64 rng(42);
   std::string s(n, '\0');
   for (auto& c : s)
      c = static_cast<char>(rng());
   return s;
}

void sha256_jx_encoder(benchmark::State& state) {
   const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
   for (auto _ : state) {
      jx::sha256::encoder e;
      e.write(data.data(), static_cast<uint32_t>(data.size()));
      jx::sha256 d = e.result();
      benchmark::DoNotOptimize(d);
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(sha256_jx_encoder)->Arg(64)->Arg(1024)->Arg(1 << 20);

void sha256_openssl_one_shot(benchmark::State& state) {
   const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
   unsigned char md[SHA256_DIGEST_LENGTH];
   for (auto _ : state) {
      SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
      benchmark::DoNotOptimize(md);
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(sha256_openssl_one_shot)->Arg(64)->Arg(1024)->Arg(1 << 20);

void crc32c_slicing_by_8(benchmark::State& state) {
   const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
   uint32_t crc = 0xffffffffu;
   uint64_t cycles = 0;
   for (auto _ : state) {
      const uint64_t t0 = __rdtsc();
      crc = crc32cSlicingBy8(crc, data.data(), data.size());
      cycles += __rdtsc() - t0;
      benchmark::DoNotOptimize(crc);
   }
   const double bytes = double(state.iterations()) * double(state.range(0));
   state.SetBytesProcessed(int64_t(bytes));
   state.counters["bytes_per_cycle"] = cycles ? bytes / double(cycles) : 0.0;
}
BENCHMARK(crc32c_slicing_by_8)->Arg(64)->Arg(4096)->Arg(1 << 20);

void base64_encode(benchmark::State& state) {
   const std::string data = random_bytes(1 << 20);
   for (auto _ : state) {
      std::string text = jx::base64_encode(data);
      benchmark::DoNotOptimize(text);
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(base64_encode);

void base64_decode(benchmark::State& state) {
   const std::string text = jx::base64_encode(random_bytes(1 << 20));
   for (auto _ : state) {
      std::vector<char> bytes = jx::base64_decode(text);
      benchmark::DoNotOptimize(bytes);
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(base64_decode);

void hex_encode(benchmark::State& state) {
   const std::string data = random_bytes(1 << 20);
   for (auto _ : state) {
      std::string text = jx::to_hex(data.data(), static_cast<uint32_t>(data.size()));
      benchmark::DoNotOptimize(text);
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(hex_encode);

/// The writer jx::to_hex had before the shared one: two digits looked up a nibble at a time into
/// a string, whose cost moved with where the build placed its loop (the named baseline).
[[gnu::noinline]] std::string nibble_loop_hex(const char* data, uint32_t size) {
   static constexpr char digits[] = "0123456789abcdef";
   std::string r;
   r.resize(size_t(size) * 2);
   for (uint32_t i = 0; i < size; ++i) {
      const auto b = static_cast<unsigned char>(data[i]);
      r[2 * size_t(i)] = digits[b >> 4];
      r[2 * size_t(i) + 1] = digits[b & 0xF];
   }
   return r;
}

/// jx::to_hex beside the nibble loop in alternating rounds on the same bytes (argument: the bytes
/// a call renders, as print-log's action data and packed transactions are), each timed by this
/// thread's CPU clock. Figures: `ns_per_byte` of each and `to_hex/nibble_loop`, the median of
/// the rounds' ratios. Goal: to_hex/nibble_loop well under 1 (a few instructions a byte, not the
/// 40 or so of the loop).
void hex_encode_beside_nibble_loop(benchmark::State& state) {
   const std::string data = random_bytes(static_cast<size_t>(state.range(0)));
   const auto n = static_cast<uint32_t>(data.size());
   const int calls = std::max(1, (64 << 20) / int(data.size()));
   const auto cpu_now = [] {
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
   };
   std::vector<double> shared, nibble, ratios;
   for (auto _ : state) {
      for (int round = 0; round < 9; ++round) {
         double t[2] = {};
         for (int k = 0; k < 2; ++k) {
            const bool first_shared = (round + k) % 2 == 0;
            const double t0 = cpu_now();
            for (int c = 0; c < calls; ++c) {
               std::string text = first_shared ? jx::to_hex(data.data(), n) : nibble_loop_hex(data.data(), n);
               benchmark::DoNotOptimize(text);
            }
            t[first_shared ? 0 : 1] = (cpu_now() - t0) / double(calls) / double(n);
         }
         shared.push_back(t[0]);
         nibble.push_back(t[1]);
         ratios.push_back(t[0] / t[1]);
      }
   }
   const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0 : v[v.size() / 2];
   };
   state.counters["to_hex_ns_per_byte"] = median(shared) * 1e9;
   state.counters["nibble_loop_ns_per_byte"] = median(nibble) * 1e9;
   state.counters["to_hex/nibble_loop"] = median(ratios);
}
BENCHMARK(hex_encode_beside_nibble_loop)->Arg(64)->Arg(2048)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);

void hex_decode(benchmark::State& state) {
   const std::string data = random_bytes(1 << 20);
   const std::string text = jx::to_hex(data.data(), static_cast<uint32_t>(data.size()));
   std::string out(data.size(), '\0');
   for (auto _ : state) {
      size_t n = jx::from_hex(text, out.data(), out.size());
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(hex_decode);

} // namespace

BENCHMARK_MAIN();
