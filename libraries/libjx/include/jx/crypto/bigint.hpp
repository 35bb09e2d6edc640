#pragma once
// A signed integer of any size over the crypto library's big numbers.

#include <cstdint>
#include <string>
#include <vector>

struct bignum_st;

namespace jx {

class variant;

class bigint {
public:
   bigint();
   /// The bytes as a big-endian magnitude (non-negative).
   bigint(const char* bytes, uint32_t len);
   explicit bigint(const std::vector<char>& bytes);
   bigint(uint64_t value);
   /// Copies the given number; the caller keeps its own.
   explicit bigint(bignum_st* in);
   bigint(const bigint& other);
   bigint(bigint&& other) noexcept;
   ~bigint();

   bigint& operator=(const bigint& other);
   bigint& operator=(bigint&& other) noexcept;

   /// A new number with the same value, owned by the caller.
   bignum_st* dup() const;

   bool is_negative() const;
   /// Significant bits of the magnitude (0 for zero).
   int64_t log2() const;
   /// The value; asserts that the magnitude has at most 63 significant bits.
   int64_t to_int64() const;
   explicit operator bool() const;

   bool operator<(const bigint& c) const;
   bool operator>(const bigint& c) const;
   bool operator>=(const bigint& c) const;
   bool operator==(const bigint& c) const;
   bool operator!=(const bigint& c) const;

   bigint operator+(const bigint& a) const;
   bigint operator-(const bigint& a) const;
   bigint operator*(const bigint& a) const;
   /// Truncated toward zero; a zero divisor gives zero.
   bigint operator/(const bigint& a) const;
   /// Sign of the dividend; a zero divisor gives zero.
   bigint operator%(const bigint& a) const;
   bigint exp(const bigint& power) const;

   bigint& operator+=(const bigint& a);
   bigint& operator-=(const bigint& a);
   bigint operator*=(const bigint& a);
   bigint operator/=(const bigint& a);
   bigint& operator++();
   bigint& operator--();
   bigint operator++(int);
   bigint operator--(int);
   bigint& operator<<=(uint32_t bits);
   bigint& operator>>=(uint32_t bits);

   /// Decimal text, "-" before negative values.
   explicit operator std::string() const;
   /// Big-endian magnitude of minimal length; the sign is dropped.
   explicit operator std::vector<char>() const;

   bignum_st* n;
};

/// Base64 of the magnitude (the sign is lost).
void to_variant(const bigint& value, variant& v);
/// A numeric variant as its as_uint64 value, otherwise its text decoded as Base64.
void from_variant(const variant& v, bigint& value);

} // namespace jx
