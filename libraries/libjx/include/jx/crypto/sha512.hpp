#pragma once
// The 64-byte SHA-512 digest value and its incremental encoder.

#include <cstddef>
#include <cstdint>
#include <string>

namespace jx {

class variant;

class sha512 {
public:
   class encoder {
   public:
      static constexpr size_t state_size = 216;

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
      sha512 result();
      void reset();

   private:
      // The crypto library's context, held by value so hashing never allocates.
      alignas(8) unsigned char state_[state_size];
   };

   sha512() noexcept : _hash{0, 0, 0, 0, 0, 0, 0, 0} {}
   /// Hex text, decoded into at most 64 bytes; the bytes past the text stay zero.
   explicit sha512(const std::string& hex_text);

   std::string str() const;
   explicit operator std::string() const;

   char* data() noexcept { return reinterpret_cast<char*>(_hash); }
   const char* data() const noexcept { return reinterpret_cast<const char*>(_hash); }
   static constexpr size_t data_size() noexcept { return 64; }

   static sha512 hash(const char* data, size_t size);
   static sha512 hash(const std::string& text);

   friend sha512 operator^(const sha512& a, const sha512& b) noexcept;
   /// The 64 bytes read as one big-endian number, shifted left; 512 bits or more give zero.
   friend sha512 operator<<(const sha512& a, uint32_t bits);
   // Byte order from byte 0, bytes unsigned (the order of memcmp).
   friend bool operator<(const sha512& a, const sha512& b) noexcept;
   friend bool operator>(const sha512& a, const sha512& b) noexcept;
   friend bool operator>=(const sha512& a, const sha512& b) noexcept;
   friend bool operator==(const sha512& a, const sha512& b) noexcept;
   friend bool operator!=(const sha512& a, const sha512& b) noexcept;

   uint64_t _hash[8];
};

void to_variant(const sha512& digest, variant& v);
void from_variant(const variant& v, sha512& digest);

} // namespace jx
