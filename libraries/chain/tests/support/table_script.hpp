#pragma once
// Builds the action data of the table-script test contract (contracts/table_script.wat): per
// receiver a list of table operations, each with the results the contract must see. A failed
// check ends the action with korvo_assert_code and the 1-based number of the operation.

#include <korvo/chain/name.hpp>
#include <korvo/chain/secondary_index.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace table_script {

using korvo::chain::name;

/// What an untouched out-parameter reads: the contract fills them with 0xa5 bytes.
inline constexpr uint64_t untouched = 0xa5a5a5a5a5a5a5a5ull;

enum class kind : uint8_t { idx64 = 0, idx128 = 1, idx256 = 2, idx_double = 3, idx_long_double = 4 };

inline constexpr std::size_t key_size(kind k) {
   switch (k) {
      case kind::idx64:
      case kind::idx_double: return 8;
      case kind::idx128:
      case kind::idx_long_double: return 16;
      case kind::idx256: return 32;
   }
   return 0;
}

/// A secondary key as the contract hands it over: its bytes, and for 256-bit keys the number
/// of 16-byte words (normally 2).
struct key {
   kind k;
   std::vector<char> bytes;
   uint32_t words = 2;

   static key of(kind k, const void* p, std::size_t n) {
      key out{k, std::vector<char>(static_cast<const char*>(p), static_cast<const char*>(p) + n)};
      if (k == kind::idx256) out.words = static_cast<uint32_t>(n / 16);
      return out;
   }
   static key u64(uint64_t v) { return of(kind::idx64, &v, sizeof(v)); }
   static key u128(unsigned __int128 v) { return of(kind::idx128, &v, sizeof(v)); }
   static key u256(unsigned __int128 word0, unsigned __int128 word1) {
      const unsigned __int128 words[2] = {word0, word1};
      return of(kind::idx256, words, sizeof(words));
   }
   static key f64(double v) { return of(kind::idx_double, &v, sizeof(v)); }
   static key f128(const float128_t& v) { return of(kind::idx_long_double, &v, sizeof(v)); }
   /// The bytes an untouched key buffer shows.
   static key none(kind k) { return {k, std::vector<char>(key_size(k), char(0xa5))}; }
};

/// Operations for one receiver.
class segment {
 public:
   explicit segment(name receiver) : receiver(receiver) {}

   segment& store_i64(name scope, name table, name payer, uint64_t id, const std::string& value, int32_t expect) {
      op(0x01).u64(scope.to_uint64_t()).u64(table.to_uint64_t()).u64(payer.to_uint64_t()).u64(id);
      return blob(value).i32(expect);
   }
   segment& update_i64(int32_t itr, name payer, const std::string& value) {
      op(0x02).i32(itr).u64(payer.to_uint64_t());
      return blob(value);
   }
   segment& remove_i64(int32_t itr) { return op(0x03).i32(itr); }
   /// Reads into a buffer of `size` bytes; `expect` is the result, `prefix` the buffer's first bytes.
   segment& get_i64(int32_t itr, uint32_t size, int32_t expect, const std::string& prefix) {
      op(0x04).i32(itr).u32(size).i32(expect);
      return blob(prefix);
   }
   segment& next_i64(int32_t itr, int32_t expect, uint64_t primary = untouched) {
      return op(0x05).i32(itr).i32(expect).u64(primary);
   }
   segment& previous_i64(int32_t itr, int32_t expect, uint64_t primary = untouched) {
      return op(0x06).i32(itr).i32(expect).u64(primary);
   }
   segment& find_i64(name code, name scope, name table, uint64_t id, int32_t expect) {
      return lookup(0x07, code, scope, table).u64(id).i32(expect);
   }
   segment& lowerbound_i64(name code, name scope, name table, uint64_t id, int32_t expect) {
      return lookup(0x08, code, scope, table).u64(id).i32(expect);
   }
   segment& upperbound_i64(name code, name scope, name table, uint64_t id, int32_t expect) {
      return lookup(0x09, code, scope, table).u64(id).i32(expect);
   }
   segment& end_i64(name code, name scope, name table, int32_t expect) {
      return lookup(0x0a, code, scope, table).i32(expect);
   }
   segment& require_recipient(name account) { return op(0x0b).u64(account.to_uint64_t()); }

   segment& store(const key& k, name scope, name table, name payer, uint64_t id, int32_t expect) {
      sec(k.k, 0).u64(scope.to_uint64_t()).u64(table.to_uint64_t()).u64(payer.to_uint64_t()).u64(id);
      return key_in(k).i32(expect);
   }
   segment& update(const key& k, int32_t itr, name payer) {
      sec(k.k, 1).i32(itr).u64(payer.to_uint64_t());
      return key_in(k);
   }
   segment& remove(kind k, int32_t itr) { return sec(k, 2).i32(itr); }
   segment& find_secondary(const key& k, name code, name scope, name table, int32_t expect,
                           uint64_t primary = untouched) {
      sec(k.k, 3).u64(code.to_uint64_t()).u64(scope.to_uint64_t()).u64(table.to_uint64_t());
      return key_in(k).i32(expect).u64(primary);
   }
   /// `after` is what the key buffer holds afterwards (key::none when untouched).
   segment& find_primary(kind k, name code, name scope, name table, uint64_t primary, int32_t expect, const key& after) {
      sec(k, 4).u64(code.to_uint64_t()).u64(scope.to_uint64_t()).u64(table.to_uint64_t()).u64(primary).i32(expect);
      return raw(after.bytes);
   }
   /// `after`: the key written back, or none when the key stays as given.
   segment& lowerbound(const key& k, name code, name scope, name table, int32_t expect,
                       const std::optional<key>& after = std::nullopt, uint64_t primary = untouched) {
      return bound(5, k, code, scope, table, expect, after, primary);
   }
   segment& upperbound(const key& k, name code, name scope, name table, int32_t expect,
                       const std::optional<key>& after = std::nullopt, uint64_t primary = untouched) {
      return bound(6, k, code, scope, table, expect, after, primary);
   }
   segment& end(kind k, name code, name scope, name table, int32_t expect) {
      return sec(k, 7).u64(code.to_uint64_t()).u64(scope.to_uint64_t()).u64(table.to_uint64_t()).i32(expect);
   }
   segment& next(kind k, int32_t itr, int32_t expect, uint64_t primary = untouched) {
      return sec(k, 8).i32(itr).i32(expect).u64(primary);
   }
   segment& previous(kind k, int32_t itr, int32_t expect, uint64_t primary = untouched) {
      return sec(k, 9).i32(itr).i32(expect).u64(primary);
   }

   /// Number of operations so far (the code a failure of the next one reports is this + 1).
   uint64_t operations() const { return count; }

   name receiver;
   std::vector<char> bytes;

 private:
   segment& op(uint8_t code) {
      ++count;
      bytes.push_back(char(code));
      return *this;
   }
   segment& sec(kind k, uint8_t suffix) { return op(uint8_t(0x10 * (uint8_t(k) + 1) + suffix)); }
   segment& lookup(uint8_t code, name c, name s, name t) {
      return op(code).u64(c.to_uint64_t()).u64(s.to_uint64_t()).u64(t.to_uint64_t());
   }
   segment& bound(uint8_t suffix, const key& k, name code, name scope, name table, int32_t expect,
                  const std::optional<key>& after, uint64_t primary) {
      sec(k.k, suffix).u64(code.to_uint64_t()).u64(scope.to_uint64_t()).u64(table.to_uint64_t());
      key_in(k).i32(expect);
      // The key buffer afterwards: as written back, else the key given.
      std::vector<char> expected = after ? after->bytes : k.bytes;
      expected.resize(key_size(k.k), char(0xa5));
      return raw(expected).u64(primary);
   }
   segment& key_in(const key& k) {
      if (k.k == kind::idx256) u32(k.words);
      return raw(k.bytes);
   }
   segment& raw(const std::vector<char>& b) {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return *this;
   }
   segment& blob(const std::string& s) {
      u32(static_cast<uint32_t>(s.size()));
      bytes.insert(bytes.end(), s.begin(), s.end());
      return *this;
   }
   segment& u32(uint32_t v) { return put(&v, 4); }
   segment& i32(int32_t v) { return put(&v, 4); }
   segment& u64(uint64_t v) { return put(&v, 8); }
   segment& put(const void* p, std::size_t n) {
      bytes.insert(bytes.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
      return *this;
   }

   uint64_t count = 0;
};

/// The action data for several receivers' segments.
inline std::vector<char> action_data(const std::vector<segment>& segments) {
   std::vector<char> out;
   for (const auto& s : segments) {
      const uint64_t r = s.receiver.to_uint64_t();
      const auto n = static_cast<uint32_t>(s.bytes.size());
      out.insert(out.end(), reinterpret_cast<const char*>(&r), reinterpret_cast<const char*>(&r) + 8);
      out.insert(out.end(), reinterpret_cast<const char*>(&n), reinterpret_cast<const char*>(&n) + 4);
      out.insert(out.end(), s.bytes.begin(), s.bytes.end());
   }
   return out;
}

}  // namespace table_script
