#pragma once
// The 32-byte SHA3-256 / Keccak-256 digest value and its sponge encoder.

#include <cstddef>
#include <cstdint>
#include <string>

namespace jx {

class variant;

class sha3 {
public:
   /// One sponge for both hashes: the padding, and so the hash, is chosen by result().
   class encoder {
   public:
      encoder() noexcept;
      /// Wipes the sponge: the encoder may have hashed secrets.
      ~encoder();
      encoder(const encoder&) = default;
      encoder& operator=(const encoder&) = default;

      /// Any length; a block is permuted as soon as its last byte arrives.
      void write(const char* data, size_t size);
      void put(char c) { write(&c, 1); }
      /// true: SHA3-256; false: Keccak-256 (the padding before the standard's domain bits).
      /// The sponge stays permuted afterwards: reset() before writing again.
      sha3 result(bool is_nist);
      void reset() noexcept;

   private:
      uint64_t state_[25];
      int32_t position_;
      int32_t rate_;
   };

   sha3() noexcept : _hash{0, 0, 0, 0} {}
   /// Hex text, decoded into at most 32 bytes; the bytes past the text stay zero.
   explicit sha3(const std::string& hex_text);
   /// Exactly 32 bytes, else throws "sha3: size mismatch".
   sha3(const char* data, size_t size);

   std::string str() const;
   explicit operator std::string() const;

   char* data() noexcept { return reinterpret_cast<char*>(_hash); }
   const char* data() const noexcept { return reinterpret_cast<const char*>(_hash); }
   static constexpr size_t data_size() noexcept { return 32; }

   friend sha3 operator^(const sha3& a, const sha3& b) noexcept;
   /// The 32 bytes read as one big-endian number; 256 bits or more give zero.
   friend sha3 operator<<(const sha3& a, uint32_t bits);
   friend sha3 operator>>(const sha3& a, uint32_t bits);
   // Byte order from byte 0, bytes unsigned (the order of memcmp).
   friend bool operator<(const sha3& a, const sha3& b) noexcept;
   friend bool operator>(const sha3& a, const sha3& b) noexcept;
   friend bool operator>=(const sha3& a, const sha3& b) noexcept;
   friend bool operator==(const sha3& a, const sha3& b) noexcept;
   friend bool operator!=(const sha3& a, const sha3& b) noexcept;

   uint64_t _hash[4];
};

void to_variant(const sha3& digest, variant& v);
void from_variant(const variant& v, sha3& digest);

/// The constants of Keccak-f[1600].
namespace sha3_impl {
/// Iota, round 0 first.
inline constexpr uint64_t round_constants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
/// Rho offsets in the order of the pi walk that starts at lane 1.
inline constexpr uint32_t rot_constants[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                               27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
/// The lanes of that walk.
inline constexpr uint32_t pi_lanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                          15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
} // namespace sha3_impl

} // namespace jx
