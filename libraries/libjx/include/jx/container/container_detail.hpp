#pragma once
// Shared pieces of the container conversions: the element limit, the conversion of
// one element to a dynamic value, and the flat set and map forms (used by the flat
// containers of Boost and by the typed sets of other modules).
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace jx {

/// Most elements of a vector or set (and blocks of a bit set) that the dynamic form holds;
/// the packed form has the same limit.
inline constexpr size_t MAX_NUM_ARRAY_ELEMENTS = 1024 * 1024;

namespace detail {

/// The dynamic form of one value: its variant constructor for the built-in types,
/// otherwise its to_variant. A char or an unreflected enumeration becomes its number.
template<typename T>
variant to_variant_value(const T& value) {
   if constexpr (std::is_same_v<T, variant>) {
      return value;
   } else if constexpr (std::is_same_v<T, char> || (std::is_enum_v<T> && !has_to_variant<T>)) {
      return variant(static_cast<int32_t>(value));
   } else if constexpr (std::is_arithmetic_v<T> && !int128<T>) {
      return variant(value);
   } else if constexpr (std::is_same_v<T, std::string>) {
      return variant(value);
   } else {
      variant out;
      to_variant(value, out);
      return out;
   }
}

/// A set (any ordered container of T) as an array in its order.
template<typename Set>
void to_variant_from_set(const Set& s, variant& vo) {
   JX_ASSERT(s.size() <= MAX_NUM_ARRAY_ELEMENTS);
   variants vars(s.size());
   size_t   i = 0;
   for (const auto& item : s)
      vars[i++] = to_variant_value(item);
   vo = variant(std::move(vars));
}

/// Fills a flat set from an array; an element equal to one already present is dropped.
template<typename Set>
void from_variant_to_flat_set(const variant& v, Set& s) {
   const variants& vars = v.get_array();
   JX_ASSERT(vars.size() <= MAX_NUM_ARRAY_ELEMENTS);
   s.clear();
   s.reserve(vars.size());
   for (const auto& var : vars) {
      typename Set::value_type item{};
      from_variant(var, item);
      s.insert(std::move(item));
   }
}

/// A map as an array of [key, value] pairs in key order.
template<typename Map>
void to_variant_from_map(const Map& m, variant& vo) {
   JX_ASSERT(m.size() <= MAX_NUM_ARRAY_ELEMENTS);
   variants vars(m.size());
   size_t   i = 0;
   for (const auto& item : m) {
      variants pair(2);
      pair[0]   = to_variant_value(item.first);
      pair[1]   = to_variant_value(item.second);
      vars[i++] = variant(std::move(pair));
   }
   vo = variant(std::move(vars));
}

/// Fills a flat map from an array of pairs; the first pair with a key wins.
template<typename Map>
void from_variant_to_flat_map(const variant& v, Map& m) {
   const variants& vars = v.get_array();
   JX_ASSERT(vars.size() <= MAX_NUM_ARRAY_ELEMENTS);
   m.clear();
   m.reserve(vars.size());
   for (const auto& var : vars) {
      std::pair<typename Map::key_type, typename Map::mapped_type> item{};
      from_variant(var, item);
      m.insert(std::move(item));
   }
}

} // namespace detail
} // namespace jx
