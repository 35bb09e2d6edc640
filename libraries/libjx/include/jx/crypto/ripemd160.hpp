#pragma once
// The 20-byte RIPEMD-160 digest value and its incremental encoder.

#include <cstddef>
#include <cstdint>
#include <string>

namespace jx {

class variant;
class sha256;
class sha512;

class ripemd160 {
public:
   class encoder {
   public:
      static constexpr size_t state_size = 96;

      encoder();
      /// Wipes the running state: the encoder may have hashed secrets.
      ~encoder();
      encoder(const encoder&) = default;
      encoder& operator=(const encoder&) = default;

      /// Any length; the bytes are absorbed in order.
      void write(const char* data, size_t size);
      void put(char c) { write(&c, 1); }
      /// Digest of everything written since construction or reset(); the state is then wiped
      /// and restarted.
      ripemd160 result();
      void reset();

   private:
      // The crypto library's context, held by value so hashing never allocates.
      alignas(8) unsigned char state_[state_size];
   };

   ripemd160() noexcept : _hash{0, 0, 0, 0, 0} {}
   /// Hex text, decoded into at most 20 bytes; the bytes past the text stay zero.
   explicit ripemd160(const std::string& hex_text);

   std::string str() const;
   explicit operator std::string() const;

   const char* data() const noexcept { return reinterpret_cast<const char*>(_hash); }
   static constexpr size_t data_size() noexcept { return 20; }

   static ripemd160 hash(const char* data, size_t size);
   static ripemd160 hash(const std::string& text);
   /// Hashes the digest's raw bytes, not its text.
   static ripemd160 hash(const sha256& digest);
   static ripemd160 hash(const sha512& digest);

   friend ripemd160 operator^(const ripemd160& a, const ripemd160& b) noexcept;
   /// The 20 bytes read as one big-endian number, shifted left; 160 bits or more give zero.
   friend ripemd160 operator<<(const ripemd160& a, uint32_t bits);
   // Byte order from byte 0, bytes unsigned (the order of memcmp).
   friend bool operator<(const ripemd160& a, const ripemd160& b) noexcept;
   friend bool operator>(const ripemd160& a, const ripemd160& b) noexcept;
   friend bool operator>=(const ripemd160& a, const ripemd160& b) noexcept;
   friend bool operator==(const ripemd160& a, const ripemd160& b) noexcept;
   friend bool operator!=(const ripemd160& a, const ripemd160& b) noexcept;

   uint32_t _hash[5];
};

void to_variant(const ripemd160& digest, variant& v);
void from_variant(const variant& v, ripemd160& digest);

} // namespace jx
