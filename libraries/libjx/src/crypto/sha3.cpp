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

// One round, plane by plane: the five lanes of an output plane are taken from the input state,
// rotated and mixed by chi, stored, and folded into the column parities of the next round at
// once. Only those few values are live at a time, so nothing spills; the input and output states
// take turns.
inline __attribute__((always_inline)) void keccak_round(const uint64_t* a, uint64_t* e, uint64_t c[5],
                                                      uint64_t round_constant) noexcept {
   uint64_t d[5];
#pragma GCC unroll 5
   for (int x = 0; x < 5; ++x)
      d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
   for (int x = 0; x < 5; ++x)
      c[x] = 0;
#pragma GCC unroll 5
   for (int row = 0; row < 25; row += 5) {
      uint64_t b[5];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
         const uint32_t src = rho_pi[row + x].source;
         b[x] = std::rotl(a[src] ^ d[src % 5], static_cast<int>(rho_pi[row + x].rotation));
      }
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
         uint64_t v = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
         if (row == 0 && x == 0) v ^= round_constant;
         e[row + x] = v;
         c[x] ^= v;
      }
   }
}

inline __attribute__((always_inline)) void keccak_rounds(uint64_t st[25]) noexcept {
   uint64_t e[25];
   uint64_t c[5];
#pragma GCC unroll 5
   for (int x = 0; x < 5; ++x)
      c[x] = st[x] ^ st[x + 5] ^ st[x + 10] ^ st[x + 15] ^ st[x + 20];
   for (int round = 0; round < 24; round += 2) {
      keccak_round(st, e, c, sha3_impl::round_constants[round]);
      keccak_round(e, st, c, sha3_impl::round_constants[round + 1]);
   }
}

// The same rounds compiled for processors with BMI1/BMI2: chi's and-not is one instruction and the
// rotations leave the flags alone.
__attribute__((target("bmi,bmi2"))) void keccak_f1600_bmi(uint64_t st[25]) noexcept { keccak_rounds(st); }
void keccak_f1600_portable(uint64_t st[25]) noexcept { keccak_rounds(st); }

/// The build for this processor, chosen on first use: a function-local choice is made before
/// any caller can see it, whatever the order in which static objects are built.
void keccak_f1600(uint64_t st[25]) noexcept {
   using permutation = void (*)(uint64_t*) noexcept;
   static const permutation chosen = [] {
      __builtin_cpu_init();
      return (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) ? &keccak_f1600_bmi
                                                                               : &keccak_f1600_portable;
   }();
   chosen(st);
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
   // Whole blocks straight into the lanes while the sponge sits at a block boundary.
   if (position_ == 0) {
      const size_t lanes = static_cast<size_t>(rate_) / 8;
      while (size >= static_cast<size_t>(rate_)) {
         for (size_t i = 0; i < lanes; ++i) {
            uint64_t lane;
            std::memcpy(&lane, in + 8 * i, 8);
            state_[i] ^= lane;
         }
         keccak_f1600(state_);
         in += rate_;
         size -= static_cast<size_t>(rate_);
      }
   }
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
