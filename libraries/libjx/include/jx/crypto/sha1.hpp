#pragma once
// The 20-byte SHA-1 digest value and its incremental encoder.

#include <cstddef>
#include <cstdint>
#include <string>

namespace jx {

class variant;

class sha1 {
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
      sha1 result();
      void reset();

   private:
      // The crypto library's context, held by value so hashing never allocates.
      alignas(8) unsigned char state_[state_size];
   };

   sha1() noexcept : _hash{0, 0, 0, 0, 0} {}
   /// Hex text, decoded into at most 20 bytes; the bytes past the text stay zero.
   explicit sha1(const std::string& hex_text);

   std::string str() const;
   explicit operator std::string() const;

   char* data() noexcept { return reinterpret_cast<char*>(_hash); }
   const char* data() const noexcept { return reinterpret_cast<const char*>(_hash); }
   static constexpr size_t data_size() noexcept { return 20; }

   static sha1 hash(const char* data, size_t size);
   static sha1 hash(const std::string& text);

   friend sha1 operator^(const sha1& a, const sha1& b) noexcept;
   /// The 20 bytes read as one big-endian number, shifted left; 160 bits or more give zero.
   friend sha1 operator<<(const sha1& a, uint32_t bits);
   // Byte order from byte 0, bytes unsigned (the order of memcmp).
   friend bool operator<(const sha1& a, const sha1& b) noexcept;
   friend bool operator>(const sha1& a, const sha1& b) noexcept;
   friend bool operator>=(const sha1& a, const sha1& b) noexcept;
   friend bool operator==(const sha1& a, const sha1& b) noexcept;
   friend bool operator!=(const sha1& a, const sha1& b) noexcept;

   uint32_t _hash[5];
};

void to_variant(const sha1& digest, variant& v);
void from_variant(const variant& v, sha1& digest);

} // namespace jx
