#pragma once
// Test helpers for the secondary-index rows: a scratch database, and per row type a way to
// make keys that ascend with an integer, so that one typed test covers all five row types.

#include <korvo/chain/secondary_index.hpp>

#include <tovarix/tovarix.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace secondary_test {

using namespace korvo::chain;
namespace fs = std::filesystem;

/// The binary128 value of a finite double (exact: binary128 holds every double).
inline float128_t quad(double d) {
   uint64_t bits;
   std::memcpy(&bits, &d, sizeof(bits));
   const uint64_t sign = bits >> 63;
   const uint64_t exp = (bits >> 52) & 0x7FF;
   const uint64_t frac = bits & ((uint64_t(1) << 52) - 1);
   if (exp == 0 && frac == 0) return {{0, sign << 63}};
   // Normal doubles only: what the tests use.
   return {{(frac & 0xF) << 60, (sign << 63) | ((exp - 1023 + 16383) << 48) | (frac >> 4)}};
}

inline float64_t dbl(double d) {
   float64_t f;
   std::memcpy(&f.v, &d, sizeof(d));
   return f;
}

template <typename Row>
struct keys;

template <>
struct keys<index64_object> {
   static uint64_t at(int i) { return static_cast<uint64_t>(i) * 3; }
};
template <>
struct keys<index128_object> {
   // Above 2^64, so that the high word takes part.
   static uint128_t at(int i) { return (uint128_t(1) << 64) + static_cast<uint128_t>(i) * 3; }
};
template <>
struct keys<index256_object> {
   static key256_t at(int i) { return {static_cast<uint128_t>(i / 4), static_cast<uint128_t>(i % 4) << 100}; }
};
template <>
struct keys<index_double_object> {
   static float64_t at(int i) { return dbl(i * 0.5 - 10); }
};
template <>
struct keys<index_long_double_object> {
   static float128_t at(int i) { return quad(i * 0.5 - 10); }
};

template <typename Row>
struct index_of;
template <>
struct index_of<index64_object> {
   using type = index64_index;
};
template <>
struct index_of<index128_object> {
   using type = index128_index;
};
template <>
struct index_of<index256_object> {
   using type = index256_index;
};
template <>
struct index_of<index_double_object> {
   using type = index_double_index;
};
template <>
struct index_of<index_long_double_object> {
   using type = index_long_double_index;
};

template <typename Row>
using decl_t = typename index_of<Row>::type;
template <typename Row>
using undo_index_t = tovarix::generic_index<decl_t<Row>>;

template <typename Key>
bool same_key(const Key& a, const Key& b) {
   return std::memcmp(&a, &b, sizeof(Key)) == 0;
}

/// A directory for database files, removed at the end.
class scratch_dir {
 public:
   scratch_dir() {
      std::string tmpl = (fs::temp_directory_path() / "brivon-secondary-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      _path = tmpl;
   }
   ~scratch_dir() {
      std::error_code ec;
      fs::remove_all(_path, ec);
   }
   const fs::path& path() const { return _path; }

 private:
   fs::path _path;
};

inline constexpr uint64_t db_size = 16u << 20;

}  // namespace secondary_test
