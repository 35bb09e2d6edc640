#pragma once
// Boost's flat sets and maps as dynamic values: arrays in key order (a map as
// [key, value] pairs). Past MAX_NUM_ARRAY_ELEMENTS they fail the foundation assertion.
#include <jx/container/container_detail.hpp>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>

namespace jx {

template<typename T, typename... A>
void to_variant(const boost::container::flat_set<T, A...>& s, variant& v) {
   detail::to_variant_from_set(s, v);
}

template<typename T, typename... A>
void from_variant(const variant& v, boost::container::flat_set<T, A...>& s) {
   detail::from_variant_to_flat_set(v, s);
}

template<typename K, typename V, typename... A>
void to_variant(const boost::container::flat_map<K, V, A...>& m, variant& v) {
   detail::to_variant_from_map(m, v);
}

template<typename K, typename V, typename... A>
void from_variant(const variant& v, boost::container::flat_map<K, V, A...>& m) {
   detail::from_variant_to_flat_map(v, m);
}

} // namespace jx
