// The paths on which the library trailed its peers, each beside its peer in one program, so one
// run with --benchmark_repetitions and --benchmark_enable_random_interleaving gives both times
// under the same machine load. Goals (project time over peer time, medians of interleaved rounds):
// - R1 compact signing through the key classes: at most 1.5x OpenSSL's ECDSA_do_sign.
// - Keccak-256 of 1 MiB: at most 1.1x OpenSSL's SHA3-256 of the same bytes.
// - JSON reading with the legacy reader: at most 2x RapidJSON's full-precision DOM reader on a
//   number-heavy text and at most 1.5x on object-heavy ones (generated: small listing objects, a
//   catalog of events with arrays of ids, a social feed with long escaped texts; a block-like one
//   is reported too), the strict reader the same on every document it accepts;
//   writing number-heavy values: at most 1.2x RapidJSON's Writer.
// - alt_bn128 (bytes in, bytes out, as the precompiles take them): G1 addition at most 1.5x
//   libsecp256k1's combination of two parsed keys plus serialisation; G1 multiplication at most
//   1.5x secp256k1_ec_pubkey_tweak_mul; a 2-pair pairing check at most 1.5x the project's own
//   BLS12-381 pairing.
// - BLS signing: at most 0.65x the project's own BLS12-381 pairing.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY and ECDSA_do_sign are the baseline
#include <cstdlib>
#include <bls12-381/bls12-381.hpp>
#include <jx/crypto/bn256/alt_bn128.hpp>
#include <jx/crypto/bn256/groups.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/crypto/public_key.hpp>
#include <jx/crypto/sha3.hpp>
#include <jx/io/json.hpp>

#include "json_documents.hpp"

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <secp256k1.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <random>
#include <vector>
#include <stdexcept>
#include <string>

namespace {

const jx::sha256& digest() {
   static const jx::sha256 d = jx::sha256::hash(std::string("peer benchmark digest"));
   return d;
}

std::string random_bytes(size_t n) {
   std::mt19937_64 rng(42);
   std::string s(n, '\0');
   for (auto& c : s) c = static_cast<char>(rng());
   return s;
}

/// Runs the project's path and its peer in alternating rounds and reports the median of the
/// per-round time ratios (project over peer), which a load that shifts during the run affects far
/// less than two separate timings do.
template <class Ours, class Peer>
void ratio_rounds(benchmark::State& state, int calls_per_round, Ours&& ours, Peer&& peer) {
   using clock = std::chrono::steady_clock;
   auto time = [&](auto& f) {
      const auto t0 = clock::now();
      for (int i = 0; i < calls_per_round; ++i) f();
      return std::chrono::duration<double>(clock::now() - t0).count();
   };
   std::vector<double> ratios;
   for (auto _ : state) {
      // Alternate which side runs first, so neither always follows the other's cache effects.
      double a, b;
      if (ratios.size() % 2 == 0) {
         a = time(ours);
         b = time(peer);
      } else {
         b = time(peer);
         a = time(ours);
      }
      ratios.push_back(a / b);
   }
   std::sort(ratios.begin(), ratios.end());
   state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// ---- R1 signing ----

void r1_sign_compact_key_classes(benchmark::State& state) {
   const auto key = jx::crypto::private_key::regenerate<jx::crypto::r1::private_key_shim>(jx::sha256::hash(std::string("r1")));
   const jx::crypto::public_key expected = key.get_public_key();
   for (auto _ : state) {
      jx::crypto::signature sig = key.sign(digest());
      benchmark::DoNotOptimize(sig);
   }
   if (!(jx::crypto::public_key(key.sign(digest()), digest(), true) == expected))
      throw std::logic_error("signature does not recover the signer");
}
BENCHMARK(r1_sign_compact_key_classes)->Unit(benchmark::kMicrosecond);

void r1_openssl_ecdsa_do_sign(benchmark::State& state) {
   const auto key = jx::crypto::r1::private_key::regenerate(jx::sha256::hash(std::string("r1")));
   EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
   const auto secret = key.get_secret();
   BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(secret.data()), 32, nullptr);
   EC_KEY_set_private_key(k, d);
   for (auto _ : state) {
      ECDSA_SIG* sig = ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest().data()), 32, k);
      benchmark::DoNotOptimize(sig);
      ECDSA_SIG_free(sig);
   }
   BN_clear_free(d);
   EC_KEY_free(k);
}
BENCHMARK(r1_openssl_ecdsa_do_sign)->Unit(benchmark::kMicrosecond);

void r1_sign_ratio(benchmark::State& state) {
   const auto key = jx::crypto::private_key::regenerate<jx::crypto::r1::private_key_shim>(jx::sha256::hash(std::string("r1")));
   EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
   const auto secret = jx::crypto::r1::private_key::regenerate(jx::sha256::hash(std::string("r1"))).get_secret();
   BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(secret.data()), 32, nullptr);
   EC_KEY_set_private_key(k, d);
   ratio_rounds(
       state, 200, [&] { benchmark::DoNotOptimize(key.sign(digest())); },
       [&] { ECDSA_SIG_free(ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest().data()), 32, k)); });
   BN_clear_free(d);
   EC_KEY_free(k);
}
BENCHMARK(r1_sign_ratio)->Iterations(31)->Unit(benchmark::kMillisecond);

// ---- Keccak ----

void keccak256_jx_1mib(benchmark::State& state) {
   const std::string data = random_bytes(1 << 20);
   for (auto _ : state) {
      jx::sha3::encoder e;
      e.write(data.data(), data.size());
      jx::sha3 h = e.result(false);
      benchmark::DoNotOptimize(h);
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(keccak256_jx_1mib)->Unit(benchmark::kMicrosecond);

void sha3_256_openssl_1mib(benchmark::State& state) {
   const std::string data = random_bytes(1 << 20);
   unsigned char md[32];
   unsigned int len = 0;
   for (auto _ : state) {
      EVP_Digest(data.data(), data.size(), md, &len, EVP_sha3_256(), nullptr);
      benchmark::DoNotOptimize(md);
   }
   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(sha3_256_openssl_1mib)->Unit(benchmark::kMicrosecond);

void keccak256_ratio_1mib(benchmark::State& state) {
   const std::string data = random_bytes(1 << 20);
   unsigned char md[32];
   unsigned int len = 0;
   ratio_rounds(
       state, 4,
       [&] {
          jx::sha3::encoder e;
          e.write(data.data(), data.size());
          benchmark::DoNotOptimize(e.result(false));
       },
       [&] { EVP_Digest(data.data(), data.size(), md, &len, EVP_sha3_256(), nullptr); });
}
BENCHMARK(keccak256_ratio_1mib)->Iterations(31)->Unit(benchmark::kMillisecond);

// ---- JSON ----

struct json_case {
   std::string text;
   jx::variant value;
   rapidjson::Document dom;
};

const json_case& json_doc(int which) {
   static json_case cases[5];
   static const bool made = [] {
      cases[0].value = json_documents::make_numbers(200000);
      cases[1].value = json_documents::make_objects(40000);
      cases[2].value = json_documents::make_block(2000);
      cases[3].value = json_documents::make_catalog();
      // The feed is made as text: its \uXXXX escapes are what the readers are measured on.
      cases[4].text = json_documents::make_feed_text(300);
      cases[4].value = jx::json::from_string(cases[4].text, jx::json::legacy_reader);
      for (auto& c : cases) {
         if (c.text.empty()) c.text = jx::json::to_string(c.value);
         c.dom.Parse<rapidjson::kParseFullPrecisionFlag>(c.text.c_str(), c.text.size());
         if (c.dom.HasParseError()) throw std::logic_error("RapidJSON rejected a benchmark document");
      }
      return true;
   }();
   (void)made;
   return cases[which];
}

const char* const json_case_names[] = {"numbers", "objects", "block", "catalog", "feed"};

/// One JSON reader beside RapidJSON's full-precision reader on the document of `state.range(0)`.
void json_read_ratio_of(benchmark::State& state, jx::json::parse_type reader) {
   const auto& c = json_doc(static_cast<int>(state.range(0)));
   state.SetLabel(json_case_names[state.range(0)]);
   state.counters["bytes"] = static_cast<double>(c.text.size());
   ratio_rounds(
       state, 3,
       [&] {
          jx::variant v = jx::json::from_string(c.text, reader);
          benchmark::DoNotOptimize(&v);
       },
       [&] {
          rapidjson::Document d;
          d.Parse<rapidjson::kParseFullPrecisionFlag>(c.text.c_str(), c.text.size());
          benchmark::DoNotOptimize(&d);
       });
}

void json_read_ratio(benchmark::State& state) { json_read_ratio_of(state, jx::json::legacy_reader); }
BENCHMARK(json_read_ratio)->DenseRange(0, 4)->Iterations(21)->Unit(benchmark::kMillisecond);

// The strict reader refuses numbers with a fraction, so it reads every document but the numbers.
void json_read_strict_ratio(benchmark::State& state) { json_read_ratio_of(state, jx::json::strict_reader); }
BENCHMARK(json_read_strict_ratio)->DenseRange(1, 4)->Iterations(21)->Unit(benchmark::kMillisecond);

void json_write_ratio(benchmark::State& state) {
   const auto& c = json_doc(static_cast<int>(state.range(0)));
   state.SetLabel(json_case_names[state.range(0)]);
   ratio_rounds(
       state, 3,
       [&] {
          std::string s = jx::json::to_string(c.value);
          benchmark::DoNotOptimize(s.data());
       },
       [&] {
          rapidjson::StringBuffer sb;
          rapidjson::Writer<rapidjson::StringBuffer> w(sb);
          c.dom.Accept(w);
          benchmark::DoNotOptimize(sb.GetString());
       });
}
BENCHMARK(json_write_ratio)->DenseRange(0, 2)->Iterations(21)->Unit(benchmark::kMillisecond);

// ---- alt_bn128 and BLS12-381 ----

std::array<uint8_t, 32> scalar_bytes(const bn256::limbs4& k) {
   std::array<uint8_t, 32> out{};
   for (size_t w = 0; w < 4; ++w)
      for (size_t b = 0; b < 8; ++b) out[w * 8 + b] = uint8_t(k[3 - w] >> (56 - 8 * b));
   return out;
}

std::array<uint8_t, 64> g1_bytes(const bn256::g1& p) {
   std::array<uint8_t, 64> out{};
   p.marshal(out);
   return out;
}

struct secp_context {
   secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
   ~secp_context() { secp256k1_context_destroy(ctx); }
   secp256k1_pubkey key(uint8_t last_byte) const {
      std::array<uint8_t, 32> seckey{};
      seckey[31] = last_byte;
      secp256k1_pubkey pub;
      if (!secp256k1_ec_pubkey_create(ctx, &pub, seckey.data())) throw std::logic_error("pubkey_create failed");
      return pub;
   }
};

void bn256_g1_add_ratio(benchmark::State& state) {
   const auto a = g1_bytes(bn256::ramdom_g1().second);
   const auto b = g1_bytes(bn256::ramdom_g1().second);
   std::array<uint8_t, 64> out{};
   const secp_context secp;
   const secp256k1_pubkey x = secp.key(3), y = secp.key(5);
   std::array<unsigned char, 65> kout{};
   ratio_rounds(
       state, 2000, [&] { benchmark::DoNotOptimize(bn256::g1_add(a, b, out)); },
       [&] {
          // Two parsed keys combined, and the sum serialised as the 64 coordinate bytes are.
          secp256k1_pubkey sum;
          const secp256k1_pubkey* both[2] = {&x, &y};
          if (!secp256k1_ec_pubkey_combine(secp.ctx, &sum, both, 2)) std::abort();
          size_t n = kout.size();
          secp256k1_ec_pubkey_serialize(secp.ctx, kout.data(), &n, &sum, SECP256K1_EC_UNCOMPRESSED);
          benchmark::DoNotOptimize(kout);
       });
}
BENCHMARK(bn256_g1_add_ratio)->Iterations(21)->Unit(benchmark::kMillisecond);

void bn256_g1_mul_ratio(benchmark::State& state) {
   const auto point = g1_bytes(bn256::ramdom_g1().second);
   const auto scalar = scalar_bytes(bn256::random_255());
   std::array<uint8_t, 64> out{};
   const secp_context secp;
   const secp256k1_pubkey base = secp.key(7);
   auto tweak = scalar_bytes(bn256::random_255());
   tweak[0] &= 0x7f;  // below the group order
   ratio_rounds(
       state, 200, [&] { benchmark::DoNotOptimize(bn256::g1_scalar_mul(point, scalar, out)); },
       [&] {
          secp256k1_pubkey pk = base;
          benchmark::DoNotOptimize(secp256k1_ec_pubkey_tweak_mul(secp.ctx, &pk, tweak.data()));
       });
}
BENCHMARK(bn256_g1_mul_ratio)->Iterations(21)->Unit(benchmark::kMillisecond);

const std::vector<bls12_381::pairing::pair>& bls_pairs() {
   static const auto pairs = [] {
      std::vector<bls12_381::pairing::pair> p;
      bls12_381::pairing::add_pair(p, bls12_381::g1::one(), bls12_381::g2::one());
      return p;
   }();
   return pairs;
}

void bn256_pairing_check_ratio(benchmark::State& state) {
   // (aP, Q) and (-aP, Q): a product of pairings that is one.
   auto [k, p] = bn256::ramdom_g1();
   const bn256::g2 q = bn256::ramdom_g2().second;
   std::vector<uint8_t> input(384);
   p.marshal(std::span<uint8_t, 64>(input.data(), 64));
   q.marshal(std::span<uint8_t, 128>(input.data() + 64, 128));
   p.neg().marshal(std::span<uint8_t, 64>(input.data() + 192, 64));
   q.marshal(std::span<uint8_t, 128>(input.data() + 256, 128));
   if (bn256::pairing_check(input, [] {}) != 1) throw std::logic_error("pairing check failed");
   ratio_rounds(
       state, 10, [&] { benchmark::DoNotOptimize(bn256::pairing_check(input, [] {})); },
       [&] { benchmark::DoNotOptimize(bls12_381::pairing::calculate(bls_pairs())); });
}
BENCHMARK(bn256_pairing_check_ratio)->Iterations(21)->Unit(benchmark::kMillisecond);

void bls_sign_ratio(benchmark::State& state) {
   const std::vector<uint8_t> ikm(32, 0x11);
   const auto sk = bls12_381::secret_key(ikm);
   const std::vector<uint8_t> msg(32, 0x42);
   ratio_rounds(
       state, 10, [&] { benchmark::DoNotOptimize(bls12_381::sign(sk, msg)); },
       [&] { benchmark::DoNotOptimize(bls12_381::pairing::calculate(bls_pairs())); });
}
BENCHMARK(bls_sign_ratio)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
