#pragma once
// Token symbols: a precision (0 to 18 decimal places) in the low byte of a 64-bit value and
// a code of up to seven capital letters above it; the text form is "4,SYS".

#include <korvo/chain/exceptions.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant.hpp>

#include <cstdint>
#include <string>

namespace korvo::chain {

/// Builds the value of a precision and a code text (up to its terminating NUL). Every
/// character must be 'A' to 'Z' (else symbol_type_exception "invalid character in symbol
/// name"); the length is not checked, so an eighth letter lands in the precision byte and
/// the result is never a valid symbol.
uint64_t string_to_symbol(uint8_t precision, const char* str);

/// The code letters of a symbol alone, first letter in the low byte. Unchecked.
struct symbol_code {
   uint64_t value = 0;

   std::string to_string() const;

   friend bool operator==(const symbol_code& a, const symbol_code& b) { return a.value == b.value; }
   friend bool operator!=(const symbol_code& a, const symbol_code& b) { return a.value != b.value; }
   friend bool operator<(const symbol_code& a, const symbol_code& b) { return a.value < b.value; }
};

class symbol {
 public:
   static constexpr uint64_t default_value = 0x53595304;  // precision 4, "SYS"
   static constexpr uint8_t  max_precision = 18;

   /// Precision 4 with the code "SYS".
   symbol() = default;
   /// Takes the value as it is, then requires it to be valid (symbol_type_exception
   /// "invalid symbol: ${name}").
   explicit symbol(uint64_t value);
   /// string_to_symbol of the arguments, then the validity check ("invalid symbol: ${s}").
   symbol(uint8_t precision, const char* code);

   /// Parses "precision,CODE" after trimming surrounding whitespace.
   static symbol from_string(const std::string& from);

   uint64_t value() const { return m_value; }
   /// Precision at most 18 and a name of capital letters only (the empty name passes).
   bool is_valid() const;
   /// 10 to the power of the precision; above 18 throws "precision ${p} should be <= 18".
   uint64_t precision() const;
   /// The precision byte.
   uint8_t decimals() const { return static_cast<uint8_t>(m_value & 0xff); }
   /// The code: the bytes above the precision up to the highest non-zero one. A zero byte
   /// below a letter shows as a NUL character.
   std::string name() const;
   symbol_code to_symbol_code() const { return symbol_code{m_value >> 8}; }
   /// "precision,NAME".
   std::string to_string() const;

   /// The check after a packed read: the precision first, then the letters.
   void reflector_init() const;

   friend bool operator==(const symbol& a, const symbol& b) { return a.m_value == b.m_value; }
   friend bool operator!=(const symbol& a, const symbol& b) { return a.m_value != b.m_value; }
   friend bool operator<(const symbol& a, const symbol& b) { return a.m_value < b.m_value; }

 private:
   friend struct jx::reflector<symbol>;
   uint64_t m_value = default_value;
};

// Dynamic values (found by argument-dependent lookup; also reachable as jx::to_variant).
void to_variant(const symbol& s, jx::variant& v);
void from_variant(const jx::variant& v, symbol& s);
void to_variant(const symbol_code& c, jx::variant& v);
void from_variant(const jx::variant& v, symbol_code& c);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::symbol, (m_value))
JX_REFLECT(korvo::chain::symbol_code, (value))

namespace jx {
using korvo::chain::from_variant;
using korvo::chain::to_variant;
}  // namespace jx
