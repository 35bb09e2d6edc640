/*
 * Recovers public keys from signatures and checks RSA signatures on behalf of contract code,
 * reading and writing caller-supplied spans. The two recovery functions that take a digest object
 * decode a packed signature, refuse key types at or above the supported count, apply the
 * speculative size limit, and only then recover the key. The raw k1 variant works on plain bytes
 * and reports failure as -1 instead of throwing. The RSA check turns hexadecimal text into bytes,
 * raises the signature to the exponent, and compares the result with an expected message it builds
 * itself.
 */
#include <korvo/chain/webassembly/key_recovery_functions.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>
#include <korvo/chain/webassembly/crypto_hashes.hpp>

#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/modular_arithmetic.hpp>
#include <jx/crypto/public_key.hpp>
#include <jx/crypto/signature.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace korvo::chain::webassembly {
namespace {

jx::crypto::public_key recover(const jx::sha256& digest, const jx::crypto::signature& sig) {
   // Recovery does not insist on the canonical form of K1 signatures.
   return jx::crypto::public_key(sig, digest, false);
}

// The limit binds only while rules.speculative is set, so the same signature can be refused there
// and accepted otherwise. A size equal to the limit passes.
void check_variable_size(const jx::crypto::signature& sig, const recovery_rules& rules, const char* method) {
   if (rules.speculative && sig.variable_size() > rules.signature_length_limit)
      throw_host_error<sig_variable_size_limit_exception>(
         crypto_source, __LINE__, method, "signature variable length component size greater than subjective maximum");
}

// Returns 0 to 15 for a digit of either case, and -1 for anything else so that hex_bytes can tell
// a bad character from a zero digit.
int hex_value(char c) {
   if (c >= '0' && c <= '9')
      return c - '0';
   if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
   if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
   return -1;
}

/// Big-endian bytes of a hexadecimal text; an odd count of digits has an implied leading zero.
std::vector<char> hex_bytes(std::span<const char> text) {
   std::vector<char> out((text.size() + 1) / 2, 0);
   // Starting at 1 for an odd count leaves the high half of the first byte zero. For "abc", out
   // has 2 bytes: 'a' lands in the low half of byte 0, 'b' and 'c' fill byte 1, giving 0a bc.
   std::size_t digit = text.size() % 2; // position of the first digit in its byte
   for (std::size_t i = 0; i < text.size(); ++i, ++digit) {
      int v = hex_value(text[i]);
      if (v < 0)
         throw std::invalid_argument("invalid hexadecimal digit '" + std::string(1, text[i]) + "'");
      out[digit / 2] = static_cast<char>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
   }
   return out;
}

/// Bytes of the value a hex text holds, leading zero digits not counted: (d + 1) / 2.
std::size_t significant_bytes(std::span<const char> text) {
   // For "000f01" three zeros are skipped and three digits remain, so the result is (3 + 1) / 2 =
   // 2. Text of zeros only, or empty text, gives 0.
   std::size_t zeros = 0;
   while (zeros < text.size() && text[zeros] == '0')
      ++zeros;
   return (text.size() - zeros + 1) / 2;
}

// These bytes stand directly before the digest in the expected message of verify_rsa_sha256_sig.
// Their count also enters the minimum modulus length there, so table and layout must change
// together.
constexpr std::array<uint8_t, 19> sha256_digest_info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

} // namespace

// Returns the size of the packed key, which for types 2 and up may exceed what was written to pub.
int32_t recover_key(const jx::sha256& digest, std::span<const char> sig_bytes, std::span<char> pub,
                    const recovery_rules& rules) {
   jx::crypto::signature sig;
   jx::datastream<const char*> in(sig_bytes.data(), sig_bytes.size());
   jx::raw::unpack(in, sig);
   // The type test comes before recovery, so a signature type that is not yet activated never
   // reaches the recovery code.
   if (sig.which() >= rules.supported_key_types)
      throw_host_error<unactivated_signature_type>(crypto_source, __LINE__, "recover_key",
                                                   "Unactivated signature type used during recover_key");
   check_variable_size(sig, rules, "recover_key");
   jx::crypto::public_key key = recover(digest, sig);
   // Types 0 and 1 are packed straight into the caller's buffer, and the stream position
   // afterwards is the key's size.
   if (sig.which() < 2) {
      jx::datastream<char*> out(pub.data(), pub.size());
      jx::raw::pack(out, key);
      return static_cast<int32_t>(out.tellp());
   }
   // Other types need room for at least 33 bytes, but the buffer may still be smaller than the
   // whole key.
   if (pub.size() <= 32)
      throw_host_error<wasm_execution_error>(crypto_source, __LINE__, "recover_key",
                                             "destination buffer must at least be able to hold an ECC public key");
   std::vector<char> packed = jx::raw::pack(key);
   // Copies only what fits, while the return below gives the full size. A caller that gets back
   // more than its buffer length knows the key was cut short. With a 40-byte buffer and a 60-byte
   // key, 40 bytes are written and 60 is returned.
   std::memcpy(pub.data(), packed.data(), std::min(pub.size(), packed.size()));
   return static_cast<int32_t>(packed.size());
}

// Returns normally when the recovered key equals the expected one and throws otherwise. Both
// inputs are unpacked before either type is tested, and the signature type is tested before the
// key type, which decides the error seen when several things are wrong.
void assert_recover_key(const jx::sha256& digest, std::span<const char> sig_bytes, std::span<const char> pub_bytes,
                        const recovery_rules& rules) {
   jx::crypto::signature sig;
   jx::datastream<const char*> sig_in(sig_bytes.data(), sig_bytes.size());
   jx::raw::unpack(sig_in, sig);
   jx::crypto::public_key expected;
   jx::datastream<const char*> pub_in(pub_bytes.data(), pub_bytes.size());
   jx::raw::unpack(pub_in, expected);
   if (sig.which() >= rules.supported_key_types)
      throw_host_error<unactivated_signature_type>(crypto_source, __LINE__, "assert_recover_key",
                                                   "Unactivated signature type used during assert_recover_key");
   if (expected.which() >= rules.supported_key_types)
      throw_host_error<unactivated_key_type>(crypto_source, __LINE__, "assert_recover_key",
                                             "Unactivated key type used when creating assert_recover_key");
   check_variable_size(sig, rules, "assert_recover_key");
   if (!(recover(digest, sig) == expected))
      throw_host_error<crypto_api_exception>(crypto_source, __LINE__, "assert_recover_key",
                                             "Error expected key different than recovered key");
}

int32_t k1_recover(std::span<const char> sig, std::span<const char> digest, std::span<char> pub) {
   auto key = jx::k1_recover({sig.begin(), sig.end()}, {digest.begin(), digest.end()});
   const auto* bytes = std::get_if<std::vector<char>>(&key);
   // The result is a variant, and get_if gives null when it holds something other than bytes. That
   // case and a buffer that is too small both return -1 with pub untouched.
   if (bytes == nullptr || pub.size() < bytes->size())
      return -1;
   std::memcpy(pub.data(), bytes->data(), bytes->size());
   return 0;
}

// Returns 1 for a match and 0 for a mismatch or unusable input. Signature, exponent and modulus
// are hexadecimal text, while message is raw bytes.
int32_t verify_rsa_sha256_sig(std::span<const char> message, std::span<const char> signature,
                              std::span<const char> exponent, std::span<const char> modulus, bool subjective_limits,
                              std::string& console, const jx::optional_delegate<void()>& checktime) {
   // Adds one line to the contract console and yields the 0 that the caller returns. A plain
   // mismatch does not pass through here and leaves the console as it was.
   auto refuse = [&](std::string_view text) {
      console += "[ERROR] verify_rsa_sha256_sig: ";
      console += text;
      console += '\n';
      return 0;
   };
   // Modulus and signature must have the same even number of digits, so both decode to exactly k
   // bytes. The exponent may have an odd count, which hex_bytes handles.
   if (message.empty() || signature.empty() || exponent.empty() || modulus.size() != signature.size() ||
       modulus.size() % 2 != 0)
      return refuse("At least 1 param has an invalid length");

   // These checks stand outside the try block, so exceeding a limit throws to the caller instead
   // of becoming a 0 result. Leading zero digits do not count: a modulus may hold up to 2048
   // significant digits, an exponent up to 16.
   if (subjective_limits) {
      auto limit = [](std::span<const char> text, uint64_t max, const char* format) {
         if (significant_bytes(text) > max)
            throw_host_error<subjective_block_production_exception>(
               crypto_source, __LINE__, "verify_rsa_sha256_sig", format,
               jx::mutable_variant_object()("max", max)("bits", max * 8));
      };
      limit(modulus, 1024, "verify_rsa_sha256_sig restriction: modulus value longer than ${max} bytes (${bits} bits)");
      limit(signature, 1024,
            "verify_rsa_sha256_sig restriction: signature value longer than ${max} bytes (${bits} bits)");
      limit(exponent, 8, "verify_rsa_sha256_sig restriction: exponent value longer than ${max} bytes (${bits} bits)");
   }

   try {
      jx::sha256 digest;
      sha256(message, digest, checktime);
      const std::size_t k = modulus.size() / 2;
      // The smallest k is 19 + 32 + 11 = 62. The 11 covers the two leading bytes, the zero
      // separator and at least eight ff bytes.
      if (k < sha256_digest_info.size() + 32 + 11)
         return refuse("Intended encoding message lenght too short");
      // EM = 00 01 ff..ff 00 T, k bytes.
      std::vector<char> em(k, static_cast<char>(0xff));
      em[0] = 0;
      em[1] = 1;
      // T starts here and runs to the end of em. For 512 modulus digits, k is 256 and t is 205, so
      // the separator sits at 204 and ff fills 2 to 203.
      std::size_t t = k - sha256_digest_info.size() - 32;
      em[t - 1] = 0;
      std::memcpy(em.data() + t, sha256_digest_info.data(), sha256_digest_info.size());
      std::memcpy(em.data() + t + sha256_digest_info.size(), digest.data(), 32);

      std::vector<char> n = hex_bytes(modulus);
      std::vector<char> s = hex_bytes(signature);
      std::vector<char> e = hex_bytes(exponent);
      // Rejects a zero modulus before modexp is called; the handler below turns the exception into
      // a console line and 0.
      if (std::all_of(n.begin(), n.end(), [](char c) { return c == 0; }))
         throw std::domain_error("Division by zero");
      auto m = jx::modexp(s, e, n, checktime);
      const auto* value = std::get_if<std::vector<char>>(&m);
      // Vector equality also compares lengths, so the result must be k bytes long with its leading
      // zero byte kept.
      return value != nullptr && *value == em ? 1 : 0;
   } catch (const std::exception& error) {
      return refuse(error.what());
   } catch (...) {
      return refuse("Unknown exception");
   }
}

} // namespace korvo::chain::webassembly
