#pragma once
// Text forms shared by the BLS key classes: a fixed prefix, then base64url (no "=") of the
// object's raw bytes followed by the first four bytes of their RIPEMD-160 digest. Unlike the
// Base58 key texts, the check covers the data alone: no prefix or kind name enters it.
#include <jx/crypto/base64.hpp>
#include <jx/crypto/common.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant_object.hpp>

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace jx::crypto::blslib {

namespace config {
inline constexpr std::string_view bls_private_key_prefix = "PVT_BLS_";
inline constexpr std::string_view bls_public_key_prefix = "PUB_BLS_";
/// Signatures and aggregate signatures share their text form.
inline constexpr std::string_view bls_signature_prefix = "SIG_BLS_";
}  // namespace config

namespace detail {

/// A growable byte buffer for decoded texts that may hold a private key: every block it gives
/// up, when growing or when it goes, is wiped first. Has what the Base64 decoder needs.
class wiped_buffer {
 public:
   using value_type = char;

   wiped_buffer() = default;
   wiped_buffer(const wiped_buffer&) = delete;
   wiped_buffer& operator=(const wiped_buffer&) = delete;
   wiped_buffer(wiped_buffer&& other) noexcept
       : _data(std::exchange(other._data, nullptr)),
         _size(std::exchange(other._size, 0)),
         _capacity(std::exchange(other._capacity, 0)) {}
   wiped_buffer& operator=(wiped_buffer&& other) noexcept {
      if (this != &other) {
         release();
         _data = std::exchange(other._data, nullptr);
         _size = std::exchange(other._size, 0);
         _capacity = std::exchange(other._capacity, 0);
      }
      return *this;
   }
   ~wiped_buffer() { release(); }

   void reserve(size_t n) {
      if (n > _capacity) grow(n);
   }
   void push_back(char c) {
      if (_size == _capacity) grow(_capacity < 32 ? 32 : _capacity + _capacity / 2);
      _data[_size++] = c;
   }
   const char* data() const noexcept { return _data; }
   size_t size() const noexcept { return _size; }

 private:
   void grow(size_t n) {
      char* fresh = new char[n];
      if (_size != 0) std::memcpy(fresh, _data, _size);
      const size_t kept = _size;
      release();
      _data = fresh;
      _size = kept;
      _capacity = n;
   }
   void release() noexcept {
      if (_data != nullptr) {
         OPENSSL_cleanse(_data, _capacity);
         delete[] _data;
      }
      _data = nullptr;
      _size = 0;
      _capacity = 0;
   }

   char* _data = nullptr;
   size_t _size = 0;
   size_t _capacity = 0;
};

/// A text that may hold a private key, wiped when it goes.
struct wiped_string {
   std::string text;
   wiped_string() = default;
   wiped_string(const wiped_string&) = delete;
   wiped_string& operator=(const wiped_string&) = delete;
   ~wiped_string() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
   }
};

/// Plain data of the text forms: the four scalar limbs or an affine point's bytes.
template <typename T>
inline constexpr bool is_text_data_v =
    std::is_same_v<T, std::array<uint64_t, 4>> || std::is_same_v<T, std::array<uint8_t, 96>> ||
    std::is_same_v<T, std::array<uint8_t, 192>>;

/// Prefix test: every character of the prefix must match the text's beginning. Returns the
/// pair of mismatch positions (first in the prefix, second in the text).
inline std::pair<std::string_view::const_iterator, std::string::const_iterator> match_prefix(std::string_view prefix,
                                                                                           const std::string& text) {
   auto p = prefix.begin();
   auto t = text.begin();
   while (p != prefix.end() && t != text.end() && *p == *t) {
      ++p;
      ++t;
   }
   return {p, t};
}

}  // namespace detail

/// The payload text of `data` (no prefix): base64url without "=" of the N data bytes (limbs
/// little-endian, least significant first) and the 4-byte check.
template <typename T>
std::string serialize_base64url(const T& data) {
   static_assert(detail::is_text_data_v<T>);
   constexpr size_t N = sizeof(T);
   using bytes_type = std::array<uint8_t, N>;
   checksummed_data<bytes_type> wrapper;  // wipes its bytes when it goes
   std::memcpy(wrapper.data.data(), data.data(), N);
   wrapper.check = checksummed_data<bytes_type>::calculate_checksum(wrapper.data);
   std::array<unsigned char, N + 4> packed;
   std::memcpy(packed.data(), wrapper.data.data(), N);
   std::memcpy(packed.data() + N, &wrapper.check, 4);  // little-endian: the digest bytes in order
   std::string text = jx::base64_encode<std::string>(packed.data(), packed.size(), true);
   OPENSSL_cleanse(packed.data(), packed.size());
   return text;
}

/// Reads a payload text (no prefix) back into its data: decodes it, reads the data and the
/// check, refuses trailing bytes and a wrong check. Decoded bytes are wiped when released.
template <typename T>
T deserialize_base64url(const std::string& payload) {
   static_assert(detail::is_text_data_v<T>);
   constexpr size_t N = sizeof(T);
   using bytes_type = std::array<uint8_t, N>;
   using wrapper_type = checksummed_data<bytes_type>;
   const detail::wiped_buffer bin = ::jx::detail::decode<detail::wiped_buffer, std::string>(payload, false, true);
   jx::datastream<const char*> unpacker(bin.data(), bin.size());
   wrapper_type wrapped;
   jx::raw::unpack(unpacker, wrapped);
   JX_ASSERT(!unpacker.remaining(), "decoded base64url length too long");
   const uint32_t checksum = wrapper_type::calculate_checksum(wrapped.data);
   JX_ASSERT(checksum == wrapped.check);
   T result;
   std::memcpy(result.data(), wrapped.data.data(), N);
   return result;
}

}  // namespace jx::crypto::blslib
