#pragma once
// Standard containers as dynamic values: sequences and sets become arrays, pairs and
// fixed arrays short arrays. Every container of variable size is bounded by
// MAX_NUM_ARRAY_ELEMENTS in both directions; the limit is tested before anything
// is allocated.
//
// std::vector<char> (hex text) and std::vector<jx::variant> (a plain array) have
// their own conversions in <jx/variant.hpp>.
#include <jx/container/container_detail.hpp>

#include <array>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace jx {

namespace detail {
template<typename T>
concept vector_element = !std::is_same_v<T, char> && !std::is_same_v<T, variant>;
} // namespace detail

template<typename T, typename A>
   requires detail::vector_element<T>
void to_variant(const std::vector<T, A>& vec, variant& v) {
   if (vec.size() > MAX_NUM_ARRAY_ELEMENTS)
      throw std::range_error("too large");
   variants vars(vec.size());
   size_t   i = 0;
   for (const auto& item : vec)
      vars[i++] = detail::to_variant_value(item);
   v = variant(std::move(vars));
}

template<typename T, typename A>
   requires detail::vector_element<T>
void from_variant(const variant& v, std::vector<T, A>& vec) {
   const variants& vars = v.get_array();
   if (vars.size() > MAX_NUM_ARRAY_ELEMENTS)
      throw std::range_error("too large");
   vec.clear();
   vec.reserve(vars.size());
   for (const auto& var : vars) {
      T item{};
      from_variant(var, item);
      vec.push_back(std::move(item));
   }
}

template<typename T, typename C, typename A>
void to_variant(const std::set<T, C, A>& s, variant& v) {
   if (s.size() > MAX_NUM_ARRAY_ELEMENTS)
      throw std::range_error("too large");
   variants vars(s.size());
   size_t   i = 0;
   for (const auto& item : s)
      vars[i++] = detail::to_variant_value(item);
   v = variant(std::move(vars));
}

template<typename T, typename C, typename A>
void from_variant(const variant& v, std::set<T, C, A>& s) {
   const variants& vars = v.get_array();
   if (vars.size() > MAX_NUM_ARRAY_ELEMENTS)
      throw std::range_error("too large");
   s.clear();
   for (const auto& var : vars) {
      T item{};
      from_variant(var, item);
      s.insert(std::move(item));
   }
}

template<typename A, typename B>
void to_variant(const std::pair<A, B>& p, variant& v) {
   variants vars(2);
   vars[0] = detail::to_variant_value(p.first);
   vars[1] = detail::to_variant_value(p.second);
   v       = variant(std::move(vars));
}

/// Element 0 into first, element 1 into second, when present; more are ignored.
template<typename A, typename B>
void from_variant(const variant& v, std::pair<A, B>& p) {
   const variants& vars = v.get_array();
   p                    = std::pair<A, B>();
   if (vars.size() > 0)
      from_variant(vars[0], p.first);
   if (vars.size() > 1)
      from_variant(vars[1], p.second);
}

template<typename T, std::size_t N>
void to_variant(const std::array<T, N>& a, variant& v) {
   variants vars(N);
   for (std::size_t i = 0; i < N; ++i)
      vars[i] = detail::to_variant_value(a[i]);
   v = variant(std::move(vars));
}

template<typename T, std::size_t N>
void from_variant(const variant& v, std::array<T, N>& a) {
   const variants& vars = v.get_array();
   if (vars.size() != N)
      throw std::length_error("mismatch between variant vector size and expected array size");
   for (std::size_t i = 0; i < N; ++i)
      from_variant(vars[i], a[i]);
}

} // namespace jx
