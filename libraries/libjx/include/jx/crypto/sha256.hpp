#pragma once
// The 32-byte SHA-256 digest value and its incremental encoder.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace jx {

class variant;

class sha256 {
public:
   class encoder {
   public:
      encoder();
      /// Wipes the running state: the encoder may have hashed secrets.
      ~encoder();
      encoder(const encoder&) = default;
      encoder& operator=(const encoder&) = default;

      void write(const char* data, size_t size);
      void put(char c) { write(&c, 1); }
      /// Finishes the hash of everything written since construction or reset(); then wipes
      /// the state. Call reset() before writing again.
      sha256 result();
      void reset();

   private:
      // The crypto library's SHA-256 context, held by value so hashing never allocates.
      alignas(8) unsigned char state_[112];
   };

   sha256() noexcept : _hash{0, 0, 0, 0} {}
   /// Hex text, decoded into at most 32 bytes; the bytes past the text stay zero.
   explicit sha256(const std::string& hex_text);
   /// Exactly 32 bytes, else throws "sha256: size mismatch".
   sha256(const char* data, size_t size);

   std::string str() const;
   explicit operator std::string() const;

   char* data() noexcept { return reinterpret_cast<char*>(_hash); }
   const char* data() const noexcept { return reinterpret_cast<const char*>(_hash); }
   static constexpr size_t data_size() noexcept { return 32; }

   static sha256 hash(const char* data, size_t size);
   static sha256 hash(const std::string& text);
   static sha256 hash(const sha256& digest);

   /// Leading zero bits of the digest read as a 256-bit big-endian number (256 for zero).
   uint16_t clz() const;
   /// Compact base-2 logarithm: exponent in the top 8 bits, the 24 bits below the highest
   /// set bit as mantissa.
   uint32_t approx_log_32() const;
   /// Sets the digest to the value the code stands for.
   void set_to_inverse_approx_log_32(uint32_t code);
   static double inverse_approx_log_32_double(uint32_t code);

   friend sha256 operator^(const sha256& a, const sha256& b) noexcept;
   friend sha256 operator<<(const sha256& a, uint32_t bits);
   friend sha256 operator>>(const sha256& a, uint32_t bits);
   /// Byte order from byte 0, bytes unsigned (the order of memcmp).
   friend std::strong_ordering operator<=>(const sha256& a, const sha256& b) noexcept;
   friend bool operator==(const sha256& a, const sha256& b) noexcept;

   uint64_t _hash[4];
};

/// First eight bytes of the SHA-256 of the data, little-endian.
uint64_t hash64(const char* data, size_t size);

void to_variant(const sha256& digest, variant& v);
void from_variant(const variant& v, sha256& digest);

namespace detail {
/// The n bytes of `in` read as one big-endian number, shifted by `bits`, into `out`
/// (distinct from `in`); counts of 8n and more give zero.
void shift_l(const char* in, char* out, size_t n, uint32_t bits);
void shift_r(const char* in, char* out, size_t n, uint32_t bits);
} // namespace detail

} // namespace jx
