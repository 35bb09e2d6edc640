#pragma once
// Secondary-key rows of contract tables: one row per (table, primary key) and key kind, so
// that a contract finds its rows by a second key. Each kind is one instance of
// `secondary_index<Key, type id, Less>::index_object`, stored in its own undoable index with
// three unique orders: by id, by (table, primary key) and by (table, key, primary key).
//
// Keys: unsigned 64-bit, unsigned 128-bit, two unsigned 128-bit words (word 0 compared first),
// IEEE 754 binary64 and binary128 bits ordered by software comparison.
//
// Packed row (snapshots): primary_key (8 bytes), payer (8 bytes), secondary_key (8, 16 or 32
// bytes), little-endian, nothing around them; `id` and `t_id` are never part of it. The
// 256-bit key is read in one piece, so a short buffer stores neither of its words.

#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/database_utils.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/object_types.hpp>

#include <softfloat/softfloat.hpp>

#include <jx/container/std.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <tovarix/tovarix.hpp>
#include <tovarix/undo_index.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace korvo::chain {

/// Tag of the (t_id, primary_key) order.
struct by_primary;
/// Tag of the (t_id, secondary_key, primary_key) order.
struct by_secondary;

template <typename SecondaryKey, uint64_t ObjectTypeId, typename SecondaryKeyLess = std::less<SecondaryKey>>
struct secondary_index {
   struct index_object {
      using id_type = tovarix::oid<index_object>;
      using secondary_key_type = SecondaryKey;
      using secondary_key_less = SecondaryKeyLess;
      static constexpr bool is_secondary_index_row = true;
      static constexpr uint16_t type_id = static_cast<uint16_t>(ObjectTypeId);

      id_type id;
      table_id t_id;
      // Value-initialised: a recycled node never shows the keys of the row it held before.
      uint64_t primary_key = 0;
      name payer;
      SecondaryKey secondary_key{};
   };

   using index_index = boost::multi_index_container<
      index_object,
      boost::multi_index::indexed_by<
         boost::multi_index::ordered_unique<
            boost::multi_index::tag<tovarix::by_id>,
            boost::multi_index::member<index_object, typename index_object::id_type, &index_object::id>>,
         boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_primary>,
            boost::multi_index::composite_key<
               index_object,
               boost::multi_index::member<index_object, tovarix::oid<table_id_object>, &index_object::t_id>,
               boost::multi_index::member<index_object, uint64_t, &index_object::primary_key>>,
            boost::multi_index::composite_key_compare<std::less<tovarix::oid<table_id_object>>, std::less<uint64_t>>>,
         boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_secondary>,
            boost::multi_index::composite_key<
               index_object,
               boost::multi_index::member<index_object, tovarix::oid<table_id_object>, &index_object::t_id>,
               boost::multi_index::member<index_object, SecondaryKey, &index_object::secondary_key>,
               boost::multi_index::member<index_object, uint64_t, &index_object::primary_key>>,
            boost::multi_index::composite_key_compare<std::less<tovarix::oid<table_id_object>>, SecondaryKeyLess,
                                                      std::less<uint64_t>>>>>;
};

using uint128_t = unsigned __int128;
using key256_t = std::array<uint128_t, 2>;

using index64_index = secondary_index<uint64_t, index64_object_type>::index_index;
using index64_object = secondary_index<uint64_t, index64_object_type>::index_object;
using index128_index = secondary_index<uint128_t, index128_object_type>::index_index;
using index128_object = secondary_index<uint128_t, index128_object_type>::index_object;
using index256_index = secondary_index<key256_t, index256_object_type>::index_index;
using index256_object = secondary_index<key256_t, index256_object_type>::index_object;

/// IEEE 754 less-than on the bits: false when either key is a NaN (a NaN key is equivalent to
/// every key, so the primary key decides), and -0 is not below +0.
struct soft_double_less {
   bool operator()(const float64_t& a, const float64_t& b) const noexcept { return f64_lt(a, b); }
};
struct soft_long_double_less {
   bool operator()(const float128_t& a, const float128_t& b) const noexcept { return f128_lt(a, b); }
};

using index_double_index = secondary_index<float64_t, index_double_object_type, soft_double_less>::index_index;
using index_double_object = secondary_index<float64_t, index_double_object_type, soft_double_less>::index_object;
using index_long_double_index =
   secondary_index<float128_t, index_long_double_object_type, soft_long_double_less>::index_index;
using index_long_double_object =
   secondary_index<float128_t, index_long_double_object_type, soft_long_double_less>::index_object;

/// The row types of the secondary indices.
template <typename T>
concept secondary_index_row = requires {
   requires T::is_secondary_index_row;
   typename T::secondary_key_type;
};

namespace detail {

/// Reads the 256-bit key as one 32-byte piece: nothing is stored unless all of it is there.
template <typename Stream>
void unpack_key(Stream& s, key256_t& key) {
   char bytes[sizeof(key256_t)];
   jx::raw::detail::read_bytes(s, bytes, sizeof(bytes));
   std::memcpy(key.data(), bytes, sizeof(bytes));
}
template <typename Stream, typename Key>
void unpack_key(Stream& s, Key& key) {
   jx::raw::unpack(s, key);
}

/// Runs one field's read under its "Error unpacking field" layer.
template <typename Read>
void unpack_field(const char* field, Read&& read) {
   try {
      read();
   } catch (...) {
      jx::raw::detail::rethrow_unpack_field(field, __LINE__);
   }
}

}  // namespace detail

}  // namespace korvo::chain

namespace jx::raw {

template <korvo::chain::secondary_index_row Row>
struct codec<Row> {
   template <typename Stream>
   static void pack(Stream& s, const Row& row) {
      raw::pack(s, row.primary_key);
      raw::pack(s, row.payer);
      raw::pack(s, row.secondary_key);
   }

   /// Fills primary_key, payer and secondary_key; id and t_id are the caller's. A field that
   /// fails keeps its value; the ones before it keep what they read.
   template <typename Stream>
   static void unpack(Stream& s, Row& row) {
      namespace d = korvo::chain::detail;
      try {
         d::unpack_field("primary_key", [&] { raw::unpack(s, row.primary_key); });
         d::unpack_field("payer", [&] { raw::unpack(s, row.payer); });
         d::unpack_field("secondary_key", [&] { d::unpack_key(s, row.secondary_key); });
      } catch (...) {
         detail::rethrow_unpack_error(jx::get_typename<Row>::name(), __LINE__);
      }
   }
};

}  // namespace jx::raw

JX_REFLECT(korvo::chain::index64_object, (primary_key)(payer)(secondary_key))
JX_REFLECT(korvo::chain::index128_object, (primary_key)(payer)(secondary_key))
JX_REFLECT(korvo::chain::index256_object, (primary_key)(payer)(secondary_key))
JX_REFLECT(korvo::chain::index_double_object, (primary_key)(payer)(secondary_key))
JX_REFLECT(korvo::chain::index_long_double_object, (primary_key)(payer)(secondary_key))

TOVARIX_SET_INDEX_TYPE(korvo::chain::index64_object, korvo::chain::index64_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::index128_object, korvo::chain::index128_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::index256_object, korvo::chain::index256_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::index_double_object, korvo::chain::index_double_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::index_long_double_object, korvo::chain::index_long_double_index)
