// The low-level SHA-256 interface keeps the context on the stack or in the encoder, so
// hashing never allocates; it is deprecated, not removed, in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <jx/crypto/sha256.hpp>

#include <jx/crypto/hex.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace jx {

namespace {

// The encoder holds its context as raw bytes that ctx_of() reinterprets, so a context larger or
// more strictly aligned than this would corrupt memory instead of failing to build.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8,
              "sha256::encoder's state buffer must hold the library's context");

SHA256_CTX* ctx_of(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

} // namespace

// ---- encoder ---------------------------------------------------------------------------------

sha256::encoder::encoder() {
   reset();
}

sha256::encoder::~encoder() {
   OPENSSL_cleanse(state_, sizeof(state_));
}

void sha256::encoder::write(const char* data, size_t size) {
   SHA256_Update(ctx_of(state_), data, size);
}

// Finishes the digest and leaves the encoder freshly initialised, so the next write() starts a
// new, unrelated message. Calling it twice in a row gives the digest of the empty message the
// second time.
sha256 sha256::encoder::result() {
   sha256 digest;
   SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), ctx_of(state_));
   // What was hashed may be secret; leave nothing of it behind.
   reset();
   return digest;
}

void sha256::encoder::reset() {
   OPENSSL_cleanse(state_, sizeof(state_));
   SHA256_Init(ctx_of(state_));
}

// ---- digest value ----------------------------------------------------------------------------

sha256::sha256(const std::string& hex_text) : _hash{0, 0, 0, 0} {
   from_hex(hex_text, data(), data_size());
}

// Exactly 32 bytes are accepted; a shorter or longer input throws instead of being padded or cut.
sha256::sha256(const char* bytes, size_t size) {
   if (size != data_size())
      JX_THROW_EXCEPTION(exception, "sha256: size mismatch");
   std::memmove(_hash, bytes, data_size());
}

std::string sha256::str() const {
   return to_hex(data(), static_cast<uint32_t>(data_size()));
}

sha256::operator std::string() const {
   return str();
}

sha256 sha256::hash(const char* bytes, size_t size) {
   SHA256_CTX ctx;
   SHA256_Init(&ctx);
   SHA256_Update(&ctx, bytes, size);
   sha256 digest;
   SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), &ctx);
   OPENSSL_cleanse(&ctx, sizeof(ctx));
   return digest;
}

sha256 sha256::hash(const std::string& text) {
   return hash(text.data(), static_cast<uint32_t>(text.size()));
}

sha256 sha256::hash(const sha256& digest) {
   return hash(digest.data(), static_cast<uint32_t>(data_size()));
}

// Reads the first eight digest bytes as a little-endian number, whatever the byte order of the
// host: the loop starts at byte 7, so byte 0 ends up lowest. Bytes 01 02 followed by six zeros
// give 0x0201.
uint64_t hash64(const char* data, size_t size) {
   const sha256 digest = sha256::hash(data, static_cast<uint32_t>(size));
   const auto* b = reinterpret_cast<const unsigned char*>(digest.data());
   uint64_t r = 0;
   for (int i = 7; i >= 0; --i)
      r = (r << 8) | b[i];
   return r;
}

sha256 operator^(const sha256& a, const sha256& b) noexcept {
   sha256 r;
   for (int i = 0; i < 4; ++i)
      r._hash[i] = a._hash[i] ^ b._hash[i];
   return r;
}

// Both shifts treat the digest as one 256-bit big-endian number, byte 0 being the most
// significant. Bits pushed past either end are lost and zeros come in.
sha256 operator<<(const sha256& a, uint32_t bits) {
   sha256 r;
   detail::shift_l(a.data(), r.data(), sha256::data_size(), bits);
   return r;
}

sha256 operator>>(const sha256& a, uint32_t bits) {
   sha256 r;
   detail::shift_r(a.data(), r.data(), sha256::data_size(), bits);
   return r;
}

// Compares bytes, not the 64-bit words of _hash: on a little-endian host the words would order
// digests differently from their hex text.
std::strong_ordering operator<=>(const sha256& a, const sha256& b) noexcept {
   return std::memcmp(a.data(), b.data(), sha256::data_size()) <=> 0;
}

bool operator==(const sha256& a, const sha256& b) noexcept {
   return std::memcmp(a.data(), b.data(), sha256::data_size()) == 0;
}

// ---- approximate logarithm -------------------------------------------------------------------

uint16_t sha256::clz() const {
   // Leading zero bits of each byte value.
   static constexpr auto char2lzbits = [] {
      std::array<uint8_t, 256> t{};
      // Zero is set apart because the loop below looks for a set bit and would never end without
      // one.
      t[0] = 8;
      for (unsigned b = 1; b < 256; ++b) {
         uint8_t z = 0;
         for (unsigned m = 0x80; (b & m) == 0; m >>= 1)
            ++z;
         t[b] = z;
      }
      return t;
   }();
   // Whole zero bytes add 8 each and the first nonzero byte ends the count: 00 1f gives 8 + 3 =
   // 11. An all-zero digest gives 256.
   const auto* b = reinterpret_cast<const unsigned char*>(data());
   uint16_t lzbits = 0;
   for (size_t i = 0; i < data_size(); ++i) {
      lzbits = static_cast<uint16_t>(lzbits + char2lzbits[b[i]]);
      if (b[i] != 0)
         break;
   }
   return lzbits;
}

// Packs a floating-point-like logarithm: the position of the highest set bit in the top 8 bits,
// the 24 bits after it below. For the value 3, z is 254 and e is 1; w starts as 0x03000000, is
// shifted to 0x01800000 and loses its leading one, so the result is 0x01800000, read as 1.5.
uint32_t sha256::approx_log_32() const {
   const uint16_t z = clz();
   if (z >= 256)
      return 0;
   const uint32_t e = 255u - z;
   const size_t p = z / 8u;
   const auto* b = reinterpret_cast<const unsigned char*>(data());
   uint32_t w = 0;
   for (size_t i = 0; i < 4; ++i)
      w = (w << 8) | (p + i < data_size() ? b[p + i] : 0u);
   // Brings the highest set bit to bit 24 whatever its place in its byte, so the XOR below clears
   // exactly that bit, which the exponent already implies.
   w >>= 7u - (z % 8u);
   w ^= 0x1000000u;
   return (e << 24) | w;
}

// Rebuilds the value from such a code, with the bits below the 24-bit fraction as zeros. The
// mantissa, leading one restored, goes into the last four bytes and is then shifted by e - 24:
// 0x01800000 has e = 1 and is shifted right by 23, giving 3. Codes with a zero exponent give zero.
void sha256::set_to_inverse_approx_log_32(uint32_t code) {
   std::memset(_hash, 0, sizeof(_hash));
   if (code < 0x1000000u)
      return;
   const uint32_t e = code >> 24;
   const uint32_t mantissa = 0x1000000u | (code & 0xffffffu);
   auto* b = reinterpret_cast<unsigned char*>(data());
   b[28] = static_cast<unsigned char>(mantissa >> 24);
   b[29] = static_cast<unsigned char>(mantissa >> 16);
   b[30] = static_cast<unsigned char>(mantissa >> 8);
   b[31] = static_cast<unsigned char>(mantissa);
   // The shifts copy with memcpy when moving by whole bytes, so the result needs a buffer of its
   // own.
   char scratch[32] = {};
   if (e > 24)
      detail::shift_l(data(), scratch, data_size(), e - 24);
   else
      detail::shift_r(data(), scratch, data_size(), 24 - e);
   std::memcpy(_hash, scratch, sizeof(scratch));
}

// The same decoding as a double. The 25-bit mantissa and an exponent of at most 255 both fit a
// double, so nothing is rounded.
double sha256::inverse_approx_log_32_double(uint32_t code) {
   if (code < 0x1000000u)
      return 0.0;
   return std::ldexp(double(0x1000000u + (code & 0xffffffu)), int(code >> 24) - 24);
}

// ---- dynamic value ---------------------------------------------------------------------------

void to_variant(const sha256& digest, variant& v) {
   to_variant(std::vector<char>(digest.data(), digest.data() + sha256::data_size()), v);
}

// An empty byte string clears the digest, and bytes beyond the 32nd are ignored.
void from_variant(const variant& v, sha256& digest) {
   std::vector<char> bytes;
   from_variant(v, bytes);
   if (bytes.empty()) {
      std::memset(digest._hash, 0, sizeof(digest._hash));
      return;
   }
   std::memcpy(digest.data(), bytes.data(), std::min(bytes.size(), sha256::data_size()));
}

// ---- byte-array shifts -----------------------------------------------------------------------

namespace detail {

// Moves whole bytes first, then the remaining 0 to 7 bits within dst. Shifting 00 01 23 45 by 12
// gives 01 23 45 00 after the byte step and 12 34 50 00 after the bit step. in and out must not
// overlap when bits exceeds 7, and n must be at least 1.
void shift_l(const char* in, char* out, size_t n, uint32_t bits) {
   const auto* src = reinterpret_cast<const unsigned char*>(in);
   auto* dst = reinterpret_cast<unsigned char*>(out);
   if (bits > 7) {
      const size_t k = bits / 8;
      if (k < n) {
         std::memcpy(dst, src + k, n - k);
         std::memset(dst + (n - k), 0, k);
      } else {
         std::memset(dst, 0, n);
      }
      bits %= 8;
      src = dst;
   }
   // Ascending order lets the bit step run in place.
   for (size_t j = 0; j + 1 < n; ++j)
      dst[j] = static_cast<unsigned char>((src[j] << bits) | (src[j + 1] >> (8 - bits)));
   dst[n - 1] = static_cast<unsigned char>(src[n - 1] << bits);
}

// The mirror of shift_l: 12 34 50 00 shifted by 12 becomes 00 12 34 50, then 00 01 23 45. A shift
// of n bytes or more leaves only zeros.
void shift_r(const char* in, char* out, size_t n, uint32_t bits) {
   const auto* src = reinterpret_cast<const unsigned char*>(in);
   auto* dst = reinterpret_cast<unsigned char*>(out);
   if (bits > 7) {
      const size_t k = bits / 8;
      if (k < n)
         std::memcpy(dst + k, src, n - k);
      std::memset(dst, 0, std::min(k, n));
      bits %= 8;
      src = dst;
   }
   // Descending order lets the bit step run in place.
   for (size_t j = n - 1; j >= 1; --j)
      dst[j] = static_cast<unsigned char>((src[j] >> bits) | ((src[j - 1] << (8 - bits)) & 0xFF));
   dst[0] = static_cast<unsigned char>(src[0] >> bits);
}

} // namespace detail

} // namespace jx
