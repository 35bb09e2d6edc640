// Hashes and encodings.
// - SHA-256 through jx::sha256::encoder beside OpenSSL's one-shot SHA256() on the same bytes
//   (goal: at least 0.95x OpenSSL's throughput on 1 MiB).
// - CRC-32C in software: bytes per cycle (TSC) and bytes per second.
// - Base64 and hex encode/decode in bytes per second.
#define OPENSSL_SUPPRESS_DEPRECATED // the one-shot SHA256() is the baseline
#include <jx/crypto/base64.hpp>
#include <jx/crypto/crc.hpp>
#include <jx/crypto/hex.hpp>
#include <jx/crypto/sha256.hpp>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <x86intrin.h>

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
