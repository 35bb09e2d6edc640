#pragma once
// Tagged unions (std::variant) as dynamic values: the array [index, value], the
// index of the held alternative counted from 0 as an unsigned number.
#include <jx/container/container_detail.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

namespace jx {

template<typename... Types>
using static_variant = std::variant<Types...>;

/// Converts whichever alternative it is given into the target dynamic value.
class from_static_variant {
public:
   explicit from_static_variant(variant& target) : var(target) {}

   template<typename T>
   void operator()(const T& v) const {
      var = detail::to_variant_value(v);
   }

private:
   variant& var;
};

namespace detail {
template<typename V, std::size_t... I>
void emplace_alternative(V& v, std::size_t index, std::index_sequence<I...>) {
   ((index == I ? (void)v.template emplace<I>() : (void)0), ...);
}
} // namespace detail

/// Makes `v` hold a fresh default-constructed alternative number `index`, also when it
/// already holds that alternative. An index that names no alternative throws
/// jx::assert_exception.
template<typename... Types>
void from_index(std::variant<Types...>& v, int32_t index) {
   if (index < 0 || static_cast<std::size_t>(index) >= sizeof...(Types))
      JX_THROW_EXCEPTION(assert_exception, "Provided index out of range for variant.");
   detail::emplace_alternative(v, static_cast<std::size_t>(index), std::index_sequence_for<Types...>{});
}

/// A valueless union throws std::bad_variant_access; `v` is written last.
template<typename... Types>
void to_variant(const std::variant<Types...>& s, variant& v) {
   variants vars(2);
   vars[0] = variant(static_cast<uint64_t>(s.index()));
   std::visit(from_static_variant(vars[1]), s);
   v = variant(std::move(vars));
}

/// Fewer than two elements reset the union to its default first alternative; the
/// index is the low 32 bits of the first element taken as a signed number.
template<typename... Types>
void from_variant(const variant& v, std::variant<Types...>& s) {
   const variants& ar = v.get_array();
   if (ar.size() < 2) {
      s.template emplace<0>();
      return;
   }
   const auto index = static_cast<int32_t>(static_cast<uint32_t>(ar[0].as_uint64()));
   from_index(s, index);
   std::visit([&](auto& alternative) { from_variant(ar[1], alternative); }, s);
}

} // namespace jx
