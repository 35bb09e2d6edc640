// Key recovery and signature checks for contracts: packed recovery of K1, R1 and WebAuthn keys
// with the activation and size rules, raw secp256k1 recovery against the published vectors,
// the RSA check with its diagnostics and limits, and the stepped modular exponentiation.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/crypto_hashes.hpp>
#include <korvo/chain/webassembly/key_recovery_functions.hpp>
#include <korvo/chain/webassembly/mod_exp_function.hpp>

#include "support/exception_reading.hpp"

#include <jx/crypto/base64.hpp>
#include <jx/crypto/elliptic_webauthn.hpp>
#include <jx/crypto/hex.hpp>
#include <jx/crypto/modular_arithmetic.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain;
using namespace korvo::chain::webassembly;
namespace wa = jx::crypto::webauthn;
using buffer = std::vector<char>;

// Shared input of the packed recovery tests. The K1 and R1 keys sign it directly, while a WebAuthn
// assertion carries it as the challenge inside its client JSON.
const jx::sha256 digest = jx::sha256::hash(std::string("action digest"));

// The key is derived from the hash of the seed, so equal seeds give the same key on each run. A
// different seed gives a second, unrelated key for the mismatch case.
jx::crypto::private_key k1_signer(const char* seed = "k1 signer") {
   return jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(jx::sha256::hash(std::string(seed)));
}
jx::crypto::private_key r1_signer() {
   return jx::crypto::private_key::regenerate<jx::crypto::r1::private_key_shim>(
      jx::sha256::hash(std::string("r1 signer")));
}

/// A WebAuthn assertion over `digest` whose client JSON is padded to `json_size` bytes or more.
jx::crypto::signature wa_signature(std::size_t json_size = 0) {
   // The raw R1 key is used because the value signed here is not `digest` but a hash over the
   // authenticator data and the client JSON.
   static const auto signer = jx::crypto::r1::private_key::regenerate(jx::sha256::hash(std::string("wa signer")));
   wa::signature sig;
   std::string json = "{\"type\":\"webauthn.get\",\"challenge\":\"" +
                      jx::base64url_encode(std::string_view(digest.data(), 32)) +
                      "\",\"origin\":\"https://example.test\"";
   // The 10 stands for the eight characters that open the pad member, its closing quote and the
   // final brace added below. With a `json_size` of 300 the finished JSON is therefore exactly 300
   // bytes long.
   if (json.size() + 1 < json_size)
      json += ",\"pad\":\"" + std::string(json_size - json.size() - 10, 'x') + "\"";
   json += "}";
   sig.client_json = json;
   // Authenticator data begins with the SHA-256 of the relying party id, which here is the host of
   // the origin above.
   const jx::sha256 rp = jx::sha256::hash(std::string("example.test"));
   sig.auth_data.assign(reinterpret_cast<const uint8_t*>(rp.data()), reinterpret_cast<const uint8_t*>(rp.data()) + 32);
   // Flags byte with only the user-present bit set.
   sig.auth_data.push_back(0x01);
   // 32 hash bytes, one flags byte and a four-byte signature counter make 37, the minimum size of
   // authenticator data. The counter stays zero.
   sig.auth_data.resize(37, 0);
   // WebAuthn signs SHA-256 over the authenticator data followed by the hash of the client JSON.
   // The order matters: swapped parts would give another digest, and recovery would yield another
   // key.
   jx::sha256::encoder e;
   e.write(reinterpret_cast<const char*>(sig.auth_data.data()), static_cast<uint32_t>(sig.auth_data.size()));
   const auto client_hash = jx::sha256::hash(sig.client_json);
   e.write(client_hash.data(), 32);
   sig.compact_signature = signer.sign_compact(e.result());
   // Index 2 selects the WebAuthn alternative of the signature variant. The tests have to raise
   // `supported_key_types` to 3 before it is accepted.
   return jx::crypto::signature(jx::crypto::signature::storage_type(std::in_place_index<2>, sig));
}

template <typename T>
buffer packed(const T& v) {
   return jx::raw::pack(v);
}

// Returns the unexpanded format string of the first log entry, so expected texts keep placeholders
// such as `${len}`. An empty result means nothing was thrown. Exceptions of other types pass
// through and fail the test.
std::string error_of(const std::function<void()>& f) {
   try {
      f();
   } catch (const jx::exception& e) {
      return e.get_log().empty() ? e.what() : e.get_log().front().get_format();
   }
   return "";
}

TEST(recover_key, packs_the_recovered_key) {
   // The default rules already admit K1 and R1, so nothing has to be activated here.
   recovery_rules rules;
   for (const auto& signer : {k1_signer(), r1_signer()}) {
      buffer sig = packed(signer.sign(digest));
      sig.push_back('\x7f'); // bytes after the signature are ignored
      buffer pub(40, 'z');
      // A packed key is one kind byte plus a 33-byte compressed point, 34 in total.
      EXPECT_EQ(recover_key(digest, sig, pub, rules), 34);
      EXPECT_EQ(buffer(pub.begin(), pub.begin() + 34), packed(signer.get_public_key()));
      // The filler right behind the key must survive, which shows that the larger destination is
      // not written past the packed size.
      EXPECT_EQ(pub[34], 'z');
      // 33 bytes hold a bare point but not the kind byte in front of it, so packing the key
      // overruns the stream by one byte and throws instead of truncating.
      buffer short_pub(33);
      EXPECT_EQ(error_of([&] { recover_key(digest, sig, short_pub, rules); }),
                "${method} datastream of length ${len} over by ${over}");
   }
}

TEST(recover_key, webauthn_keys_need_activation_and_room_for_a_point) {
   const jx::crypto::signature sig = wa_signature();
   const buffer sig_bytes = packed(sig);
   // The reference key comes straight from the library's own recovery, so the host function is
   // compared with an independent call rather than with stored bytes.
   const buffer key = packed(jx::crypto::public_key(sig, digest, false));
   recovery_rules rules;
   buffer pub(200, 'z');
   // Under the default rules the signature is refused for its type, although the destination has
   // ample room.
   EXPECT_EQ(error_of([&] { recover_key(digest, sig_bytes, pub, rules); }),
             "Unactivated signature type used during recover_key");
   rules.supported_key_types = 3;
   EXPECT_EQ(recover_key(digest, sig_bytes, pub, rules), int32_t(key.size()));
   EXPECT_EQ(buffer(pub.begin(), pub.begin() + key.size()), key);
   // Unlike K1 and R1, a WebAuthn key is cut to fit the destination. The return value is still the
   // full packed size, so a caller can tell that the 33 bytes it got are only a prefix.
   buffer cut(33, 'z');
   EXPECT_EQ(recover_key(digest, sig_bytes, cut, rules), int32_t(key.size()));
   EXPECT_EQ(cut, buffer(key.begin(), key.begin() + 33));
   // One byte below the smallest accepted destination: 33 was truncated above, 32 throws.
   buffer too_small(32, 'z');
   EXPECT_EQ(error_of([&] { recover_key(digest, sig_bytes, too_small, rules); }),
             "destination buffer must at least be able to hold an ECC public key");
}

TEST(recover_key, the_variable_size_limit_holds_only_while_producing) {
   // Padding the client JSON makes the variable-length part of the signature large enough to set
   // limits around its real size.
   const jx::crypto::signature sig = wa_signature(300);
   const std::size_t variable = sig.variable_size();
   const buffer sig_bytes = packed(sig);
   buffer pub(200);
   const std::string limit_error = "signature variable length component size greater than subjective maximum";
   struct row {
      bool speculative;
      std::size_t limit;
      bool refused;
   };
   // A limit equal to the size passes and a limit one byte lower is refused. The third row keeps
   // that low limit but is not speculative, so the limit has no effect.
   for (const row& r : {row{true, variable, false}, row{true, variable - 1, true}, row{false, variable - 1, false}}) {
      // Initializers in order: key types, the speculative flag, the limit on the variable-length
      // part.
      recovery_rules rules{3, r.speculative, uint32_t(r.limit)};
      EXPECT_EQ(error_of([&] { recover_key(digest, sig_bytes, pub, rules); }), r.refused ? limit_error : "")
         << r.speculative << " " << r.limit;
      // The assert variant has to follow the same rule, so it gets the matching key. That leaves
      // the size limit as the only possible reason to throw.
      const buffer key = packed(jx::crypto::public_key(sig, digest, false));
      EXPECT_EQ(error_of([&] { assert_recover_key(digest, sig_bytes, key, rules); }),
                r.refused ? limit_error : "")
         << r.speculative << " " << r.limit;
   }
}

TEST(assert_recover_key, compares_the_recovered_key) {
   recovery_rules rules;
   const auto signer = k1_signer();
   const buffer sig = packed(signer.sign(digest));
   EXPECT_EQ(error_of([&] { assert_recover_key(digest, sig, packed(signer.get_public_key()), rules); }), "");
   // A well-formed signature with the wrong expected key reaches the comparison and fails there.
   EXPECT_EQ(error_of([&] { assert_recover_key(digest, sig, packed(k1_signer("other").get_public_key()), rules); }),
             "Error expected key different than recovered key");
   // A K1 signature against a WebAuthn key: the type of the expected key is refused on its own,
   // before the comparison could report a mismatch.
   const buffer wa_key = packed(jx::crypto::public_key(wa_signature(), digest, false));
   EXPECT_EQ(error_of([&] { assert_recover_key(digest, sig, wa_key, rules); }),
             "Unactivated key type used when creating assert_recover_key");
   // Here both the signature and the key are of the unactivated type. The error names the
   // signature, so its type is checked before that of the key.
   EXPECT_EQ(error_of([&] { assert_recover_key(digest, packed(wa_signature()), wa_key, rules); }),
             "Unactivated signature type used during assert_recover_key");
}

// ---- raw secp256k1 recovery -------------------------------------------------------------

buffer from_hex(const std::string& text) {
   // Two hex digits make one byte, so 256 digits become 128 bytes.
   buffer out(text.size() / 2);
   if (!out.empty())
      jx::from_hex(text, out.data(), out.size());
   return out;
}

TEST(k1_recover, recovery_byte_and_destination) {
   const auto signer = k1_signer();
   // The compact form: one header byte 31..34, then r and s.
   const buffer whole = packed(signer.sign(digest)); // kind byte, then the compact form
   // Dropping the kind byte leaves the 65 bytes that the raw function takes: the header, then r
   // and s at 32 bytes each.
   buffer sig(whole.begin() + 1, whole.end());
   // The header is 27 plus the recovery id, plus 4 for a compressed key. A header of 32 gives 32 -
   // 27 = 5, and 5 & 3 = 1, which removes the compression flag and leaves the id.
   const uint8_t id = uint8_t(uint8_t(sig[0]) - 27) & 3;
   const buffer dg(digest.data(), digest.data() + 32);
   buffer pub(65, 'z');
   struct row {
      int v;
      int32_t result;
   };
   buffer first;
   // Both header ranges must be accepted for the same id. 26 and 35 lie just outside 27..34 and
   // must be refused.
   for (const row& r : {row{27 + id, 0}, row{31 + id, 0}, row{26, -1}, row{35, -1}}) {
      sig[0] = char(r.v);
      buffer out(65, 'z');
      EXPECT_EQ(k1_recover(sig, dg, out), r.result) << r.v;
      if (r.result == 0) {
         // The raw function writes an uncompressed point: the marker 4, then x and y. The
         // compression flag in the header does not change that.
         EXPECT_EQ(out[0], 4);
         // The first accepted header sets the reference, and the second must produce the same key.
         if (first.empty())
            first = out;
         EXPECT_EQ(out, first) << r.v;
      } else {
         // A refusal must leave the caller's buffer as it was.
         EXPECT_EQ(out, buffer(65, 'z')) << r.v;
      }
   }
   // The last row left 35 in the header. Without a valid one again, the size checks below would
   // pass for the wrong reason.
   sig[0] = char(27 + id);
   buffer short_out(64, 'z');
   EXPECT_EQ(k1_recover(sig, dg, short_out), -1);
   EXPECT_EQ(short_out, buffer(64, 'z'));
   // One byte short of the 65-byte signature, with a destination that is large enough.
   EXPECT_EQ(k1_recover(buffer(sig.begin(), sig.end() - 1), dg, pub), -1);
}

std::filesystem::path precompiles() { return std::filesystem::path(BRIVON_TESTDATA_DIR) / "precompiles"; }

TEST(k1_recover, published_recovery_vectors) {
   const auto file = precompiles() / "ecRecover.json";
   if (!std::filesystem::exists(file))
      GTEST_SKIP() << "no " << file;
   std::ifstream in(file);
   std::stringstream text;
   text << in.rdbuf();
   rapidjson::Document doc;
   doc.Parse(text.str().c_str());
   ASSERT_FALSE(doc.HasParseError());
   int checked = 0;
   for (const auto& c : doc.GetArray()) {
      const std::string expected = c.HasMember("Expected") ? c["Expected"].GetString() : "";
      const std::string what = c["Name"].GetString();
      // Vectors without an expected output have no address to compare with, so they are left out
      // of the count as well.
      if (expected.empty())
         continue;
      const buffer input = from_hex(c["Input"].GetString());
      // Four 32-byte words: the hash, the recovery value, r and s.
      ASSERT_EQ(input.size(), 128u);
      // The recovery value is a big-endian word, so its low byte at offset 63 serves as the
      // header. Bytes 64 to 127 follow as r and s.
      buffer sig = {input[63]};
      sig.insert(sig.end(), input.begin() + 64, input.end());
      buffer pub(65);
      ASSERT_EQ(k1_recover(sig, buffer(input.begin(), input.begin() + 32), pub), 0) << what;
      buffer address(32);
      // The hash covers only x and y, so the leading marker byte is skipped.
      sha3(std::span<const char>(pub.data() + 1, 64), address, 1, nullptr); // Keccak-256
      // The address is the last 20 bytes of the hash. The expected word is padded on the left with
      // 12 zero bytes, which are the 24 hex digits skipped here.
      EXPECT_EQ(jx::to_hex(address.data() + 12, 20), expected.substr(24)) << what;
      ++checked;
   }
   // Keeps the test from passing when the file parses but every vector was skipped.
   EXPECT_GT(checked, 0);
}

// ---- RSA ----------------------------------------------------------------------------------

// A 2048-bit key (exponent 65537) and its signature over "hello rsa".
const std::string rsa_modulus =
   "a01d624fedd04fe60fe9876962967ffe93e002d96a8de2b3c3e8abadc3abce063ba183a907208817a702e58b61b0c9fd8680"
   "f6dd41f5672588b5dcc1a9af4dfa3d795c00472012c412b2e17a12b96373837908ed95503b30c2ea98f81d5ec84434cf2b99"
   "26247786e7d0384319092b681d1dd9ec3027a916b0527bb318684b2811db67e55db9e378d313080f8e23b4edb4828c449912"
   "84c33f2973ffbad95ae2df0ec8fa0191c8356ec38e9afeb6ed5a0d7226a34bb364a42068db2d22b0308ca925bc286c78d08c"
   "06d49e5e26c67517016d28dfea9948f452b4689252d18f1d902bea28380da5df39af625646c9ff764218becd752a6ffcce7a"
   "a2bbf0ddddc1";
const std::string rsa_signature =
   "380fcf4ad518345499b66f2ed0e7ad6865b5457f418842cd51d7df7d374d78ca4907666f2ac970051f5f37f88f66baa9225f"
   "215c8a65451d568dac4f3d5529a34fd43a02979ed87756b86bd4fc1b4502921f860dbceec38cf843a4fdfd15969fee9062e8"
   "e8a046be3e102003c812900ff9c557133e3b143a775c1cc6a42c9d1735ae145854361c101c1cc4bd10a847774f019f3fa18b"
   "a4ccb90078d58066a03957bc1e59e0c08ec1ff9741d5e5f2e9d5dac4f5797314248df563fd97b8bcb04fce4d60b4bedb63b1"
   "82fe4d2339cb62161ae2d5318403cf314913af89703ebf5a7d1b061e12405757fc619863d6a8be5e65b7dea5b79e2cceab63"
   "c2473e48b37b";

// The defaults form a valid call without production limits, so each row below has to state only
// what it changes.
struct rsa_call {
   std::string message = "hello rsa";
   std::string signature = rsa_signature;
   std::string exponent = "10001";
   std::string modulus = rsa_modulus;
   bool limits = false;
};

std::string upper(std::string s) {
   // The cast matters because `std::toupper` is undefined for negative values other than EOF, and
   // `char` may be signed.
   for (char& c : s)
      c = char(std::toupper(static_cast<unsigned char>(c)));
   return s;
}

// Separates three outcomes: a match returns 1, a plain mismatch returns 0 silently, and unusable
// input returns 0 with a diagnostic on the console.
TEST(verify_rsa_sha256_sig, verdicts_and_diagnostics) {
   const std::string prefix = "[ERROR] verify_rsa_sha256_sig: ";
   struct row {
      const char* what;
      rsa_call call;
      int32_t result;
      std::string console; ///< after the prefix; "*" for any text
   };
   // Applies one change to a fresh valid call, so rows cannot influence each other.
   auto with = [](auto change) {
      rsa_call c;
      change(c);
      return c;
   };
   const row rows[] = {
      {"valid", rsa_call{}, 1, ""},
      {"upper-case digits", with([](rsa_call& c) {
          c.signature = upper(c.signature);
          c.modulus = upper(c.modulus);
       }), 1, ""},
      {"leading zeros on the exponent", with([](rsa_call& c) { c.exponent = "0000010001"; }), 1, ""},
      {"another message", with([](rsa_call& c) { c.message = "hello rsb"; }), 0, ""},
      {"empty message", with([](rsa_call& c) { c.message.clear(); }), 0, "At least 1 param has an invalid length\n"},
      {"odd modulus length", with([](rsa_call& c) {
          // Both strings grow to 513 digits, so they stay equal in length and only the odd count
          // can be the cause.
          c.modulus += "0";
          c.signature += "0";
       }), 0, "At least 1 param has an invalid length\n"},
      {"unequal lengths", with([](rsa_call& c) { c.signature = "00" + c.signature; }), 0,
       "At least 1 param has an invalid length\n"},
      {"61-byte modulus", with([](rsa_call& c) {
          // PKCS #1 v1.5 with SHA-256 needs 19 prefix bytes, 32 hash bytes and 11 bytes of framing
          // and padding, 62 in all. 122 digits are 61 bytes, one too few.
          c.modulus = std::string(122, 'f');
          c.signature = std::string(122, '1');
       }), 0, "Intended encoding message lenght too short\n"},
      {"not a digit", with([](rsa_call& c) { c.exponent = "1g001"; }), 0, "*"},
      {"zero modulus", with([](rsa_call& c) { c.modulus = std::string(rsa_modulus.size(), '0'); }), 0, "*"},
   };
   for (const row& r : rows) {
      std::string console;
      const auto& c = r.call;
      int32_t result = verify_rsa_sha256_sig(c.message, c.signature, c.exponent, c.modulus, c.limits, console, nullptr);
      EXPECT_EQ(result, r.result) << r.what;
      if (r.console.empty()) {
         EXPECT_EQ(console, "") << r.what;
      } else if (r.console == "*") {
         // The wording is left open, but there must be some text between the prefix and the final
         // newline.
         EXPECT_TRUE(console.starts_with(prefix) && console.size() > prefix.size() + 1 && console.ends_with("\n"))
            << r.what << ": " << console;
      } else {
         EXPECT_EQ(console, prefix + r.console) << r.what;
      }
   }
}

TEST(verify_rsa_sha256_sig, production_limits_count_significant_digits) {
   struct row {
      const char* what;
      std::string modulus;
      std::string exponent;
      std::string error;
   };
   // These are unexpanded formats, since the test compares the log format and reads the `bits`
   // argument separately.
   const std::string modulus_error =
      "verify_rsa_sha256_sig restriction: modulus value longer than ${max} bytes (${bits} bits)";
   const std::string exponent_error =
      "verify_rsa_sha256_sig restriction: exponent value longer than ${max} bytes (${bits} bits)";
   // Leading zeros do not count towards a limit: ten zeros before 2048 digits pass, while 2049
   // significant digits fail. Each hex digit is four bits, so 2048 digits are 8192 bits and 16 are
   // 64 bits.
   const row rows[] = {
      {"2048 digits", std::string(2048, 'f'), "3", ""},
      {"2049 digits", "0" + std::string(2049, 'f'), "3", modulus_error},
      {"2048 digits after zeros", std::string(10, '0') + std::string(2048, 'f'), "3", ""},
      {"16 exponent digits", rsa_modulus, std::string(16, 'f'), ""},
      {"17 exponent digits", rsa_modulus, std::string(17, 'f'), exponent_error},
      {"17 digits with a leading zero", rsa_modulus, "0" + std::string(16, 'f'), ""},
   };
   for (const row& r : rows) {
      for (bool limits : {true, false}) {
         std::string console;
         std::string error;
         // At most 2048 significant digits, so the signature itself never hits its limit.
         const std::size_t ones = std::min<std::size_t>(r.modulus.size(), 2048);
         // Zeros in front bring the signature to the length of the modulus. For the 2050-character
         // modulus that is two zeros and 2048 ones, so the lengths match.
         const std::string signature = std::string(r.modulus.size() - ones, '0') + std::string(ones, '1');
         try {
            // The verdict is ignored, because this test only asks whether a limit throws.
            verify_rsa_sha256_sig(std::string("m"), signature, r.exponent, r.modulus, limits, console, nullptr);
         } catch (const subjective_block_production_exception& e) {
            error = e.get_log().front().get_format();
            EXPECT_EQ(chain_test::arg(e, 0, "bits"), r.error == exponent_error ? "64" : "8192");
         }
         // With limits off, the same oversized values must not throw at all.
         EXPECT_EQ(error, limits ? r.error : "") << r.what << " " << limits;
      }
   }
}

// The deadline exception does not leave the function: it ends in a 0 result and a console line.
// The count of exactly two shows that the check is not called again after it throws.
TEST(verify_rsa_sha256_sig, a_deadline_becomes_a_refusal) {
   std::string console;
   rsa_call c;
   c.message = std::string(30000, 'x');
   int calls = 0;
   int32_t result = verify_rsa_sha256_sig(c.message, c.signature, c.exponent, c.modulus, false, console, [&] {
      if (++calls == 2)
         JX_THROW_EXCEPTION(deadline_exception, "deadline exceeded", );
   });
   EXPECT_EQ(result, 0);
   EXPECT_EQ(calls, 2);
   EXPECT_TRUE(console.starts_with("[ERROR] verify_rsa_sha256_sig: ")) << console;
}

// ---- stepped modular exponentiation -------------------------------------------------------

TEST(mod_exp_steps, the_stepped_value_is_the_plain_one) {
   // A fixed seed repeats the same operands on each run, so a failure can be reproduced.
   std::mt19937_64 rng(7);
   auto random_bytes = [&](std::size_t n) {
      buffer b(n);
      for (auto& c : b)
         c = char(rng());
      return b;
   };
   // 128 bytes are 1024 bits, a full group for small moduli, so 127, 128 and 129 sit around a
   // group boundary. Zero covers the empty exponent.
   for (std::size_t exponent_size : {0u, 1u, 127u, 128u, 129u, 300u, 1000u}) {
      for (std::size_t modulus_size : {1u, 32u, 257u}) {
         // The base is three bytes longer than the modulus, so the values also exercise its
         // reduction.
         const buffer base = random_bytes(modulus_size + 3), exponent = random_bytes(exponent_size),
                      modulus = random_bytes(modulus_size);
         int steps = 0;
         auto stepped = jx::modexp(base, exponent, modulus, [&] { ++steps; });
         EXPECT_EQ(stepped, jx::modexp(base, exponent, modulus)) << exponent_size << " " << modulus_size;
         // One step per group of exponent bits or part of one (leading zero bits do not count).
         const std::size_t group = jx::modexp_step_bits(modulus_size);
         // Rounds up to whole groups. With groups of 1024 bits, 129 bytes are 1032 bits and allow
         // two steps, and an empty exponent allows none.
         EXPECT_LE(steps, int((exponent_size * 8 + group - 1) / group)) << exponent_size;
         // The margin of eight bits allows for a random first byte of zero: 129 bytes could then
         // fall back to 1024 bits and a single step, so two are not demanded there.
         if (exponent_size * 8 > group + 8) {
            EXPECT_GE(steps, 2) << exponent_size;
         }
      }
   }
}

TEST(mod_exp_steps, steps_shrink_as_the_modulus_grows) {
   EXPECT_EQ(jx::modexp_step_bits(0), 1024u);
   EXPECT_EQ(jx::modexp_step_bits(32), 1024u);
   EXPECT_EQ(jx::modexp_step_bits(256), 1024u);
   // Starts at the value for small moduli, so the 512-byte modulus must already have smaller
   // steps.
   std::size_t previous = 1024;
   for (std::size_t bytes : {512u, 2048u, 4096u}) {
      const std::size_t bits = jx::modexp_step_bits(bytes);
      EXPECT_LT(bits, previous) << bytes;
      previous = bits;
   }
   // Eight bits is the floor: a modulus 64 times larger gets the same step.
   EXPECT_EQ(jx::modexp_step_bits(16384), 8u);
   EXPECT_EQ(jx::modexp_step_bits(1u << 20), 8u);
}

TEST(mod_exp_steps, the_host_function_stops_at_the_deadline) {
   // The exponent has 8192 set bits and a 256-byte modulus takes groups of 1024, so the third
   // check falls well before the end of the work.
   const buffer base(256, '\x03'), exponent(1024, '\xff'), modulus(256, '\x7b');
   buffer result(256);
   int calls = 0;
   auto deadline = [&] {
      if (++calls == 3)
         JX_THROW_EXCEPTION(deadline_exception, "deadline exceeded", );
   };
   // Unlike the RSA check, this function lets the deadline exception through to its caller.
   EXPECT_THROW(mod_exp(base, exponent, modulus, result, false, deadline), deadline_exception);
   EXPECT_EQ(calls, 3);
   // The destination keeps its initial zeros, so no partial value is written when the work is cut
   // short.
   EXPECT_EQ(result, buffer(256, 0));
}

} // namespace
