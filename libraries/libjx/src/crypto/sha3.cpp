#include <jx/crypto/sha3.hpp>

#include "digest_support.hpp"

#include <jx/crypto/sha256.hpp> // detail::shift_l, detail::shift_r
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the sponge addresses its lanes as little-endian bytes");

namespace jx {

namespace {

// The rho and pi walk turned around: for each target lane, the lane whose value it receives and
// the rotation. One round then reads every lane once and the compiler keeps the state in
// registers.
struct rho_pi_entry {
   uint32_t source;
   uint32_t rotation;
};

constexpr std::array<rho_pi_entry, 25> make_rho_pi() {
   std::array<rho_pi_entry, 25> t{};
   t[0] = {0, 0};
   uint32_t carried_from = 1;
   for (int k = 0; k < 24; ++k) {
      t[sha3_impl::pi_lanes[k]] = {carried_from, sha3_impl::rot_constants[k]};
      carried_from = sha3_impl::pi_lanes[k];
   }
   return t;
}

constexpr auto rho_pi = make_rho_pi();

constexpr int32_t sponge_rate = 136; // 1088 bits; capacity 512

void keccak_f1600(uint64_t st[25]) noexcept {
   uint64_t a[25];
   std::memcpy(a, st, sizeof(a));
   for (int round = 0; round < 24; ++round) {
      uint64_t c[5], d[5], b[25];
      // theta
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x)
         c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x)
         d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      // theta applied on the way into rho and pi
#pragma GCC unroll 25
      for (int i = 0; i < 25; ++i) {
         const uint32_t src = rho_pi[i].source;
         b[i] = std::rotl(a[src] ^ d[src % 5], static_cast<int>(rho_pi[i].rotation));
      }
      // chi
#pragma GCC unroll 25
      for (int i = 0; i < 25; ++i) {
         const int x = i % 5, row = i - x;
         a[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
      }
      // iota
      a[0] ^= sha3_impl::round_constants[round];
   }
   std::memcpy(st, a, sizeof(a));
}

unsigned char* bytes_of(uint64_t* st) { return reinterpret_cast<unsigned char*>(st); }

} // namespace

// ---- encoder ---------------------------------------------------------------------------------

sha3::encoder::encoder() noexcept {
   reset();
}

sha3::encoder::~encoder() {
   OPENSSL_cleanse(state_, sizeof(state_));
}

void sha3::encoder::reset() noexcept {
   std::memset(state_, 0, sizeof(state_));
   position_ = 0;
   rate_ = sponge_rate;
}

void sha3::encoder::write(const char* data, size_t size) {
   const auto* in = reinterpret_cast<const unsigned char*>(data);
   unsigned char* st = bytes_of(state_);
   while (size > 0) {
      // Whole lanes where the position allows; single bytes elsewhere.
      if (position_ % 8 == 0 && size >= 8) {
         uint64_t lane;
         std::memcpy(&lane, in, 8);
         state_[position_ / 8] ^= lane;
         position_ += 8;
         in += 8;
         size -= 8;
      } else {
         st[position_] ^= *in;
         ++position_;
         ++in;
         --size;
      }
      if (position_ >= rate_) {
         keccak_f1600(state_);
         position_ = 0;
      }
   }
}

sha3 sha3::encoder::result(bool is_nist) {
   unsigned char* st = bytes_of(state_);
   st[position_] ^= is_nist ? 0x06 : 0x01;
   st[rate_ - 1] ^= 0x80;
   keccak_f1600(state_);
   sha3 digest;
   std::memcpy(digest._hash, state_, data_size());
   return digest;
}

// ---- digest value ----------------------------------------------------------------------------

sha3::sha3(const std::string& hex_text) {
   detail::digest_from_hex(hex_text, data(), data_size());
}

sha3::sha3(const char* bytes, size_t size) {
   if (size != data_size())
      JX_THROW_EXCEPTION(exception, "sha3: size mismatch");
   std::memmove(_hash, bytes, data_size());
}

std::string sha3::str() const {
   return to_hex(data(), static_cast<uint32_t>(data_size()));
}

sha3::operator std::string() const {
   return str();
}

sha3 operator^(const sha3& a, const sha3& b) noexcept {
   sha3 r;
   for (int i = 0; i < 4; ++i)
      r._hash[i] = a._hash[i] ^ b._hash[i];
   return r;
}

sha3 operator<<(const sha3& a, uint32_t bits) {
   sha3 r;
   detail::shift_l(a.data(), r.data(), sha3::data_size(), bits);
   return r;
}

sha3 operator>>(const sha3& a, uint32_t bits) {
   sha3 r;
   detail::shift_r(a.data(), r.data(), sha3::data_size(), bits);
   return r;
}

bool operator<(const sha3& a, const sha3& b) noexcept {
   return detail::digest_compare(a.data(), b.data(), sha3::data_size()) < 0;
}
bool operator>(const sha3& a, const sha3& b) noexcept {
   return detail::digest_compare(a.data(), b.data(), sha3::data_size()) > 0;
}
bool operator>=(const sha3& a, const sha3& b) noexcept {
   return detail::digest_compare(a.data(), b.data(), sha3::data_size()) >= 0;
}
bool operator==(const sha3& a, const sha3& b) noexcept {
   return detail::digest_compare(a.data(), b.data(), sha3::data_size()) == 0;
}
bool operator!=(const sha3& a, const sha3& b) noexcept {
   return !(a == b);
}

void to_variant(const sha3& digest, variant& v) {
   detail::digest_to_variant(digest.data(), sha3::data_size(), v);
}

void from_variant(const variant& v, sha3& digest) {
   detail::digest_from_variant(v, digest.data(), sha3::data_size());
}

} // namespace jx
