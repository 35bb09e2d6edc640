// Keys and signatures.
// - K1 recovery through jx::crypto::public_key beside a bare secp256k1_ecdsa_recover of the
//   same compact signature (goal: at least 0.9x its rate).
// - R1 recovery through jx::crypto::public_key beside OpenSSL's ECDSA_verify of a P-256
//   signature (goal: within 1.5x its time).
// - Base58 text of a 37-byte key (goal: under 2 us), with the result checked against the
//   text of the key classes.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY and ECDSA_verify are the baseline
#include <jx/crypto/base58.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/crypto/public_key.hpp>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <stdexcept>

namespace {

// Four of the five benchmarks sign this one digest with a key regenerated from a fixed seed, then
// time recovery or verification of that signature; the fifth times Base58 encoding alone. Key
// setup and signing come before each timed loop, and that first use also builds the static digest,
// so its hashing is never timed. Where a result is checked, this happens after the loop, and a
// mismatch throws instead of leaving a figure for wrong work.
const jx::sha256& digest() {
   static const jx::sha256 d = jx::sha256::hash(std::string("benchmark digest"));
   return d;
}

void k1_recover_key_classes(benchmark::State& state) {
   const auto key = jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(jx::sha256::hash(std::string("k1")));
   const jx::crypto::signature sig = key.sign(digest());
   const jx::crypto::public_key expected = key.get_public_key();
   for (auto _ : state) {
      jx::crypto::public_key pub(sig, digest(), true);
      benchmark::DoNotOptimize(pub);
   }
   // The keys made in the loop are gone by now, so one more recovery is done for the comparison,
   // outside the timing.
   if (!(jx::crypto::public_key(sig, digest(), true) == expected)) throw std::logic_error("wrong key recovered");
}

void k1_recover_bare_secp256k1(benchmark::State& state) {
   // The same seed as in k1_recover_key_classes, so both sides recover the same key.
   const auto key = jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(jx::sha256::hash(std::string("k1")));
   const auto c = key.sign(digest()).get<jx::ecc::signature_shim>()._data;
   secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
   const auto* msg = reinterpret_cast<const unsigned char*>(digest().data());
   for (auto _ : state) {
      secp256k1_ecdsa_recoverable_signature sig;
      secp256k1_pubkey pub;
      // Byte 0 is the header and the 64 signature bytes follow it. Subtracting 27 and keeping two
      // bits leaves the recovery id, whether or not the header has the compressed-key offset of 4:
      // 28 gives 1, and 32 gives 5 & 3 = 1. Parsing is inside the loop, so the baseline pays for
      // it too.
      secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, c.data + 1, (c.data[0] - 27) & 3);
      benchmark::DoNotOptimize(secp256k1_ecdsa_recover(ctx, &pub, &sig, msg));
      benchmark::DoNotOptimize(pub);
   }
   secp256k1_context_destroy(ctx);
}

void r1_recover_key_classes(benchmark::State& state) {
   const auto key = jx::crypto::private_key::regenerate<jx::crypto::r1::private_key_shim>(jx::sha256::hash(std::string("r1")));
   const jx::crypto::signature sig = key.sign(digest());
   const jx::crypto::public_key expected = key.get_public_key();
   for (auto _ : state) {
      jx::crypto::public_key pub(sig, digest(), true);
      benchmark::DoNotOptimize(pub);
   }
   if (!(jx::crypto::public_key(sig, digest(), true) == expected)) throw std::logic_error("wrong key recovered");
}

void r1_openssl_ecdsa_verify(benchmark::State& state) {
   const auto key = jx::crypto::r1::private_key::regenerate(jx::sha256::hash(std::string("r1")));
   const auto der = key.sign(digest());
   const auto* p = reinterpret_cast<const unsigned char*>(der.data);
   // The DER length byte leaves out the tag and itself, hence the 2: 0x45 (69) means 71 bytes in
   // all.
   const int len = (p[1] & 0x80) ? 72 : p[1] + 2;
   const jx::crypto::r1::public_key pub_key = key.get_public_key();
   EC_KEY* pub = pub_key.key_object();
   for (auto _ : state) {
      benchmark::DoNotOptimize(
          ECDSA_verify(0, reinterpret_cast<const unsigned char*>(digest().data()), 32, p, len, pub));
   }
   // ECDSA_verify returns 1 for valid, 0 for invalid and -1 on error, so a plain truth test would
   // let an error pass.
   if (ECDSA_verify(0, reinterpret_cast<const unsigned char*>(digest().data()), 32, p, len, pub) != 1)
      throw std::logic_error("baseline signature does not verify");
}

void base58_37_byte_key(benchmark::State& state) {
   const auto pub = jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(jx::sha256::hash(std::string("b58")))
                        .get_public_key();
   const std::string text = pub.to_string();
   // Skips the three-character "ZUL" prefix, which is not Base58 payload; 33 key bytes and a
   // 4-byte check make the 37 required below.
   const std::vector<char> payload = jx::from_base58(text.substr(3));  // 33 key bytes and the check
   if (payload.size() != 37) throw std::logic_error("payload is not 37 bytes");
   std::string out;
   for (auto _ : state) {
      out = jx::to_base58(payload.data(), payload.size(), {});
      benchmark::DoNotOptimize(out);
   }
   // The timed call encodes the payload without the prefix, so it is put back before comparing
   // with the key's own text.
   if ("ZUL" + out != text) throw std::logic_error("Base58 text differs");
}

}  // namespace

BENCHMARK(k1_recover_key_classes);
BENCHMARK(k1_recover_bare_secp256k1);
BENCHMARK(r1_recover_key_classes);
BENCHMARK(r1_openssl_ecdsa_verify);
BENCHMARK(base58_37_byte_key);
BENCHMARK_MAIN();
