#pragma once
// An atomic value whose copy takes the value the source holds at the moment of copying.
// Packed as the value's own form; a bool is one byte, 0 or 1, anything else is refused.

#include <jx/io/raw.hpp>
#include <jx/reflect/typename.hpp>

#include <atomic>

namespace korvo::chain {

template <typename T>
class copyable_atomic {
 public:
   copyable_atomic() = default;
   copyable_atomic(T v) noexcept : _value(v) {}  // NOLINT: converts like the value it holds
   copyable_atomic(const copyable_atomic& other) noexcept : _value(other.load()) {}
   copyable_atomic& operator=(const copyable_atomic& other) noexcept {
      store(other.load());
      return *this;
   }
   copyable_atomic& operator=(T v) noexcept {
      store(v);
      return *this;
   }

   T load(std::memory_order mo = std::memory_order_acquire) const noexcept { return _value.load(mo); }
   void store(T v, std::memory_order mo = std::memory_order_release) noexcept { _value.store(v, mo); }
   operator T() const noexcept { return load(); }  // NOLINT

 private:
   std::atomic<T> _value{};
};

}  // namespace korvo::chain

namespace jx {
template <>
struct get_typename<korvo::chain::copyable_atomic<bool>> {
   static const char* name() { return "copyable_atomic<bool>"; }
};
}  // namespace jx

namespace jx::raw {
template <>
struct codec<korvo::chain::copyable_atomic<bool>> {
   template <typename Stream>
   static void pack(Stream& s, const korvo::chain::copyable_atomic<bool>& v) {
      const char b = v.load() ? 1 : 0;
      detail::write_bytes(s, &b, 1);
   }
   /// One atomic store after the check; the flag keeps its value when the byte is refused.
   template <typename Stream>
   static void unpack(Stream& s, korvo::chain::copyable_atomic<bool>& v) {
      try {
         bool b = false;
         raw::unpack(s, b);
         v.store(b);
      } catch (...) {
         detail::rethrow_unpack_error("copyable_atomic<bool>", __LINE__);
      }
   }
};
}  // namespace jx::raw
