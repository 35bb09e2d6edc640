/*
 * Turns LEB128 bytes at a bounded cursor into integers in two steps. A type's from() reads through
 * the shared read_leb, which stores the bytes and moves the cursor past them; value() then
 * rebuilds the number. A failed read throws with the cursor unmoved, though raw may already be
 * partly overwritten.
 */
#pragma once
// LEB128 integers of the module format. The raw bytes are kept; the value is computed
// from them when asked for.

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/guarded_ptr.hpp>

#include <cstdint>
#include <type_traits>

namespace korvo::vm {

namespace detail {

// Rounds up to whole groups of 7 bits: 1 bit needs 1 byte, 32 bits need 5, 64 bits need 10.
template <std::size_t N>
constexpr std::size_t leb_bytes = (N + 6) / 7;

// Reads up to M bytes into raw and returns the count used; checks the last allowed
// byte with last_byte_check.
template <std::size_t M, typename Check>
inline uint8_t read_leb(guarded_ptr<uint8_t>& code, uint8_t (&raw)[M], Check&& last_byte_check) {
   const uint8_t* p = code.raw();
   std::size_t left = code.remaining();
   for (std::size_t i = 0;; ++i) {
      if (i >= left)
         throw wasm_interpreter_exception("pointer out of bounds");
      uint8_t b = p[i];
      raw[i] = b;
      // Byte M must end the number and holds fewer than 7 useful bits, so only here are its spare
      // bits checked.
      if (i + 1 == M) {
         if (b & 0x80)
            throw wasm_interpreter_exception("incorrect leb128 encoding");
         last_byte_check(b);
         code += M;
         return static_cast<uint8_t>(M);
      }
      if (!(b & 0x80)) {
         code += i + 1;
         return static_cast<uint8_t>(i + 1);
      }
   }
}

} // namespace detail

template <std::size_t N>
struct varuint {
   static_assert(N == 1 || N == 32);
   static constexpr std::size_t max_bytes = detail::leb_bytes<N>;
   uint8_t raw[max_bytes] = {};
   uint8_t size = 0;

   varuint& from(guarded_ptr<uint8_t>& code) {
      size = detail::read_leb<max_bytes>(code, raw, [](uint8_t b) {
         // Four full bytes give 28 bits, so a fifth may add only 4; 0x70 masks the other three
         // payload bits.
         constexpr uint8_t spare = N == 1 ? 0x7e : 0x70;
         if (b & spare)
            throw wasm_parse_exception("unused bits of unsigned leb128 must be 0");
      });
      return *this;
   }

   uint32_t value() const {
      uint32_t v = 0;
      // The first byte is least significant, so folding starts at the last: ac 02 gives (2 << 7) |
      // 0x2c = 300.
      for (int i = size - 1; i >= 0; --i)
         v = (v << 7) | (raw[i] & 0x7f);
      if constexpr (N == 1)
         return v & 1u;
      else
         return v;
   }
};

template <std::size_t N>
struct varint {
   static_assert(N == 32 || N == 64);
   using value_type = std::conditional_t<N == 32, int32_t, int64_t>;
   using unsigned_type = std::make_unsigned_t<value_type>;
   static constexpr std::size_t max_bytes = detail::leb_bytes<N>;
   uint8_t raw[max_bytes] = {};
   uint8_t size = 0;

   varint& from(guarded_ptr<uint8_t>& code) {
      size = detail::read_leb<max_bytes>(code, raw, [](uint8_t b) {
         constexpr uint8_t sign = N == 32 ? 0x08 : 0x01;
         constexpr uint8_t spare = N == 32 ? 0x70 : 0x7e;
         uint8_t want = (b & sign) ? spare : 0;
         if ((b & spare) != want)
            throw wasm_parse_exception("unused bits of signed leb128 must be the same as the sign bit");
      });
      return *this;
   }

   value_type value() const {
      if (size == 0)
         return 0;
      // Accumulated unsigned so that shifting never overflows a signed type.
      unsigned_type v = 0;
      for (int i = size - 1; i >= 0; --i)
         v = (v << 7) | (raw[i] & 0x7f);
      // Bit 0x40 of a short encoding's last byte is the sign: 7f becomes -1. At full length the
      // shift would exceed the type's width.
      if (size < max_bytes && (raw[size - 1] & 0x40))
         v |= ~unsigned_type(0) << (7 * size);
      return static_cast<value_type>(v);
   }
   template <typename T>
   T _to() const { return static_cast<T>(value()); }
};

} // namespace korvo::vm
