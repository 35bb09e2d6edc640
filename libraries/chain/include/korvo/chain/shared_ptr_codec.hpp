#pragma once
// The packed form of a shared record held through std::shared_ptr (policies, feature sets,
// blocks and block states): a presence byte (0 or 1), then the record. A present record is
// read into a new object that the pointer takes only once the read succeeded, so a record
// that other holders share is never written and a failed read leaves the pointer as it was.

#include <jx/io/raw.hpp>
#include <jx/reflect/typename.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace korvo::chain {

namespace detail {
/// "std::shared_ptr<T>" context of a failed pointer read, naming the record's type.
[[noreturn]] void rethrow_unpack_shared_ptr(std::string_view type, uint32_t line);
}  // namespace detail

/// The codec body; `Name::name()` gives the record's name in failure contexts.
template <typename T, typename Name = jx::get_typename<T>>
struct fresh_shared_codec {
   template <typename Stream, typename Pointer>
   static void pack(Stream& s, const Pointer& p) {
      const char b = p ? 1 : 0;
      jx::raw::detail::write_bytes(s, &b, 1);
      if (p) jx::raw::pack(s, *p);
   }

   template <typename Stream, typename Pointer>
   static void unpack(Stream& s, Pointer& p) {
      try {
         uint8_t b = 0;
         jx::raw::unpack(s, b);
         if ((b & ~1) != 0) jx::raw::detail::throw_assert("(b & ~1) == 0", "unpack", __LINE__);
         if (b == 0) {
            p.reset();
            return;
         }
         auto fresh = std::make_shared<T>();
         jx::raw::unpack(s, *fresh);
         p = std::move(fresh);
      } catch (...) {
         detail::rethrow_unpack_shared_ptr(Name::name(), __LINE__);
      }
   }
};

}  // namespace korvo::chain
