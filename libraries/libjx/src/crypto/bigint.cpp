#include <jx/crypto/bigint.hpp>

#include <jx/crypto/base64.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <openssl/bn.h>

#include <memory>
#include <utility>

namespace jx {

namespace {

struct ctx_deleter {
   void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_deleter>;

void to_be_bytes(uint64_t value, unsigned char (&out)[8]) {
   for (int i = 7; i >= 0; --i) {
      out[i] = static_cast<unsigned char>(value);
      value >>= 8;
   }
}

} // namespace

bigint::bigint() : n(BN_new()) {}

bigint::bigint(const char* bytes, uint32_t len)
    : n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes), static_cast<int>(len), nullptr)) {
   JX_ASSERT(n != nullptr);
}

bigint::bigint(const std::vector<char>& bytes)
    : n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr)) {
   JX_ASSERT(n != nullptr);
}

bigint::bigint(uint64_t value) {
   unsigned char be[8];
   to_be_bytes(value, be);
   n = BN_bin2bn(be, sizeof(be), nullptr);
}

bigint::bigint(bignum_st* in) : n(BN_dup(in)) {}

bigint::bigint(const bigint& other) : n(BN_dup(other.n)) {}

bigint::bigint(bigint&& other) noexcept : n(other.n) {
   other.n = nullptr;
}

bigint::~bigint() {
   BN_free(n);
}

bigint& bigint::operator=(const bigint& other) {
   if (this == &other)
      return *this;
   if (n == nullptr)
      n = BN_dup(other.n);
   else
      BN_copy(n, other.n);
   return *this;
}

bigint& bigint::operator=(bigint&& other) noexcept {
   std::swap(n, other.n);
   return *this;
}

bignum_st* bigint::dup() const {
   return BN_dup(n);
}

bool bigint::is_negative() const {
   return BN_is_negative(n);
}

int64_t bigint::log2() const {
   return BN_num_bits(n);
}

int64_t bigint::to_int64() const {
   JX_ASSERT(BN_num_bits(n) <= 63);
   unsigned char be[8] = {};
   const int size = BN_num_bytes(n);
   BN_bn2bin(n, be + (8 - size));
   uint64_t magnitude = 0;
   for (unsigned char b : be)
      magnitude = (magnitude << 8) | b;
   const auto value = static_cast<int64_t>(magnitude); // at most 2^63 - 1
   return is_negative() ? -value : value;
}

bigint::operator bool() const {
   return !BN_is_zero(n);
}

bool bigint::operator<(const bigint& c) const { return BN_cmp(n, c.n) < 0; }
bool bigint::operator>(const bigint& c) const { return BN_cmp(n, c.n) > 0; }
bool bigint::operator>=(const bigint& c) const { return BN_cmp(n, c.n) >= 0; }
bool bigint::operator==(const bigint& c) const { return BN_cmp(n, c.n) == 0; }
bool bigint::operator!=(const bigint& c) const { return BN_cmp(n, c.n) != 0; }

bigint bigint::operator+(const bigint& a) const {
   bigint tmp;
   BN_add(tmp.n, n, a.n);
   return tmp;
}

bigint bigint::operator-(const bigint& a) const {
   bigint tmp;
   BN_sub(tmp.n, n, a.n);
   return tmp;
}

bigint bigint::operator*(const bigint& a) const {
   ctx_ptr ctx(BN_CTX_new());
   bigint tmp;
   BN_mul(tmp.n, n, a.n, ctx.get());
   return tmp;
}

bigint bigint::operator/(const bigint& a) const {
   bigint tmp;
   // A zero divisor gives zero; asking the library would leave an error on the thread's
   // error queue for unrelated callers to find.
   if (BN_is_zero(a.n))
      return tmp;
   ctx_ptr ctx(BN_CTX_new());
   BN_div(tmp.n, nullptr, n, a.n, ctx.get());
   return tmp;
}

bigint bigint::operator%(const bigint& a) const {
   bigint tmp;
   if (BN_is_zero(a.n))
      return tmp;
   ctx_ptr ctx(BN_CTX_new());
   BN_div(nullptr, tmp.n, n, a.n, ctx.get());
   return tmp;
}

bigint bigint::exp(const bigint& power) const {
   ctx_ptr ctx(BN_CTX_new());
   bigint tmp;
   BN_exp(tmp.n, n, power.n, ctx.get());
   return tmp;
}

bigint& bigint::operator+=(const bigint& a) {
   bigint tmp;
   BN_add(tmp.n, n, a.n);
   std::swap(n, tmp.n);
   return *this;
}

bigint& bigint::operator-=(const bigint& a) {
   bigint tmp;
   BN_sub(tmp.n, n, a.n);
   std::swap(n, tmp.n);
   return *this;
}

bigint bigint::operator*=(const bigint& a) {
   *this = *this * a;
   return *this;
}

bigint bigint::operator/=(const bigint& a) {
   *this = *this / a;
   return *this;
}

bigint& bigint::operator++() {
   return *this += bigint(uint64_t(1));
}

bigint& bigint::operator--() {
   return *this -= bigint(uint64_t(1));
}

bigint bigint::operator++(int) {
   bigint before(*this);
   ++*this;
   return before;
}

bigint bigint::operator--(int) {
   bigint before(*this);
   --*this;
   return before;
}

bigint& bigint::operator<<=(uint32_t bits) {
   bigint tmp;
   JX_ASSERT(tmp.n != nullptr);
   JX_ASSERT(n != nullptr);
   BN_lshift(tmp.n, n, static_cast<int>(bits));
   std::swap(n, tmp.n);
   return *this;
}

bigint& bigint::operator>>=(uint32_t bits) {
   bigint tmp;
   BN_rshift(tmp.n, n, static_cast<int>(bits));
   std::swap(n, tmp.n);
   return *this;
}

bigint::operator std::string() const {
   std::unique_ptr<char, void (*)(char*)> text(BN_bn2dec(n), [](char* p) { OPENSSL_free(p); });
   if (!text)
      throw std::bad_alloc();
   return std::string(text.get());
}

bigint::operator std::vector<char>() const {
   std::vector<char> bytes(static_cast<size_t>(BN_num_bytes(n)));
   BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
   return bytes;
}

void to_variant(const bigint& value, variant& v) {
   const auto bytes = std::vector<char>(value);
   v = base64_encode(std::string_view(bytes.data(), bytes.size()));
}

void from_variant(const variant& v, bigint& value) {
   if (v.is_numeric()) {
      value = bigint(v.as_uint64());
      return;
   }
   value = bigint(base64_decode(v.as_string()));
}

} // namespace jx
