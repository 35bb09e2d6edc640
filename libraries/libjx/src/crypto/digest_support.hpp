#pragma once
// What every fixed-size digest shares: hex text in, the dynamic-value form and the byte order.

#include <jx/crypto/hex.hpp>
#include <jx/variant.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace jx::detail {

/// Decodes up to `size` bytes of hex text into `out` and zeroes the bytes past the decoded count.
inline void digest_from_hex(const std::string& text, char* out, size_t size) {
   const size_t n = from_hex(text, out, size);
   std::memset(out + n, 0, size - n);
}

inline void digest_to_variant(const char* bytes, size_t size, variant& v) {
   to_variant(std::vector<char>(bytes, bytes + size), v);
}

/// Empty input clears the digest; otherwise the leading bytes are overwritten and the rest kept.
/// A failing conversion leaves the digest untouched.
inline void digest_from_variant(const variant& v, char* out, size_t size) {
   std::vector<char> bytes;
   from_variant(v, bytes);
   if (bytes.empty()) {
      std::memset(out, 0, size);
      return;
   }
   std::memcpy(out, bytes.data(), std::min(bytes.size(), size));
}

inline int digest_compare(const void* a, const void* b, size_t size) noexcept {
   return std::memcmp(a, b, size);
}

} // namespace jx::detail
