#pragma once
// jx::array<T,N>: N values of T held inline, with no length. Key and signature bytes
// travel in it; its packed form is the N values as they are, with no count.
#include <jx/io/raw.hpp>
#include <jx/reflect/typename.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace jx {

template <typename T, size_t N>
class array {
 public:
   static_assert(std::is_trivially_copyable_v<T>, "jx::array holds plain values");

   T data[N]{};

   static constexpr size_t size() noexcept { return N; }
   static constexpr size_t data_size() noexcept { return N * sizeof(T); }

   T& at(size_t i) noexcept { return data[i]; }
   const T& at(size_t i) const noexcept { return data[i]; }
   T& operator[](size_t i) noexcept { return data[i]; }
   const T& operator[](size_t i) const noexcept { return data[i]; }

   T* begin() noexcept { return data; }
   T* end() noexcept { return data + N; }
   const T* begin() const noexcept { return data; }
   const T* end() const noexcept { return data + N; }

   /// Bytes compared as unsigned bytes from the first (the order of memcmp).
   friend bool operator==(const array& a, const array& b) noexcept {
      return std::memcmp(a.data, b.data, data_size()) == 0;
   }
   friend bool operator!=(const array& a, const array& b) noexcept { return !(a == b); }
   friend bool operator<(const array& a, const array& b) noexcept {
      return std::memcmp(a.data, b.data, data_size()) < 0;
   }
   friend bool operator>(const array& a, const array& b) noexcept { return b < a; }
};

template <typename T, size_t N>
struct get_typename<jx::array<T, N>> {
   static const char* name() {
      return detail::composed_typename<jx::array<T, N>>([] {
         return std::string("jx::array<") + get_typename<T>::name() + "," + std::to_string(N) + ">";
      });
   }
};

namespace raw {
namespace detail {
/// The context rule of the decoders with "jx::array<${type},${length}>"; call inside a
/// catch (...) handler.
[[noreturn]] void rethrow_unpack_array(std::string_view type, uint64_t length, uint32_t line);
/// Type text of an element in the array context: bytes name their width.
template <typename T>
constexpr const char* array_element_name() {
   if constexpr (std::is_same_v<T, char>) return "char";
   else if constexpr (std::is_same_v<T, unsigned char>) return "uint8_t";
   else if constexpr (std::is_same_v<T, signed char>) return "int8_t";
   else return nullptr;
}
}  // namespace detail

template <typename T, size_t N>
struct codec<jx::array<T, N>> {
   template <typename Stream>
   static void pack(Stream& s, const jx::array<T, N>& v) {
      detail::write_bytes(s, reinterpret_cast<const char*>(v.data), jx::array<T, N>::data_size());
   }
   template <typename Stream>
   static void unpack(Stream& s, jx::array<T, N>& v) {
      try {
         detail::read_bytes(s, reinterpret_cast<char*>(v.data), jx::array<T, N>::data_size());
      } catch (...) {
         constexpr const char* n = detail::array_element_name<T>();
         detail::rethrow_unpack_array(n ? std::string_view(n) : std::string_view(get_typename<T>::name()), N, __LINE__);
      }
   }
};

}  // namespace raw
}  // namespace jx
