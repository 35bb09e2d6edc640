#pragma once
// What the SHA-1, SHA-512 and RIPEMD-160 digests share: a value of a fixed number of machine
// words with hex text, byte order and bit operators, and an incremental encoder that keeps the
// crypto library's context by value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace jx {

class variant;

namespace detail {

void shift_l(const char* in, char* out, size_t n, uint32_t bits);

/// The crypto library's init/update/final calls for one digest; given next to its definitions.
template <typename Digest>
struct digest_algorithm;

template <typename Digest, size_t StateSize>
class digest_encoder {
public:
   static constexpr size_t state_size = StateSize;

   digest_encoder();
   /// Wipes the running state: the encoder may have hashed secrets.
   ~digest_encoder();
   digest_encoder(const digest_encoder&) = default;
   digest_encoder& operator=(const digest_encoder&) = default;

   /// Any length; the bytes are absorbed in order.
   void write(const char* data, size_t size);
   void put(char c) { write(&c, 1); }
   /// Digest of everything written since construction or reset(); the state is then wiped
   /// and restarted.
   Digest result();
   void reset();

private:
   // The crypto library's context, held by value so hashing never allocates.
   alignas(8) unsigned char state_[state_size];
};

template <typename Derived, typename Word, size_t Words>
class fixed_digest {
public:
   fixed_digest() noexcept : _hash{} {}
   /// Hex text, decoded into at most data_size() bytes; the bytes past the text stay zero.
   explicit fixed_digest(const std::string& hex_text);

   std::string str() const;
   explicit operator std::string() const;

   char* data() noexcept { return reinterpret_cast<char*>(_hash); }
   const char* data() const noexcept { return reinterpret_cast<const char*>(_hash); }
   static constexpr size_t data_size() noexcept { return sizeof(Word) * Words; }

   static Derived hash(const char* data, size_t size);
   static Derived hash(const std::string& text);

   friend Derived operator^(const Derived& a, const Derived& b) noexcept {
      Derived r;
      for (size_t i = 0; i < Words; ++i)
         r._hash[i] = a._hash[i] ^ b._hash[i];
      return r;
   }
   /// The bytes read as one big-endian number, shifted left; 8 * data_size() bits or more
   /// give zero.
   friend Derived operator<<(const Derived& a, uint32_t bits) {
      Derived r;
      shift_l(a.data(), r.data(), data_size(), bits);
      return r;
   }
   // Byte order from byte 0, bytes unsigned (the order of memcmp).
   friend bool operator<(const Derived& a, const Derived& b) noexcept { return compare(a, b) < 0; }
   friend bool operator>(const Derived& a, const Derived& b) noexcept { return compare(a, b) > 0; }
   friend bool operator>=(const Derived& a, const Derived& b) noexcept { return compare(a, b) >= 0; }
   friend bool operator==(const Derived& a, const Derived& b) noexcept { return compare(a, b) == 0; }
   friend bool operator!=(const Derived& a, const Derived& b) noexcept { return !(a == b); }

   Word _hash[Words];

private:
   static int compare(const fixed_digest& a, const fixed_digest& b) noexcept {
      return std::memcmp(a._hash, b._hash, data_size());
   }
};

} // namespace detail
} // namespace jx
