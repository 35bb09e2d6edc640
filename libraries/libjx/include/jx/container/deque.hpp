#pragma once
// Boost's deque as a dynamic value (an array in order); there is no reverse conversion.
#include <jx/container/container_detail.hpp>

#include <boost/container/deque.hpp>

#include <stdexcept>

namespace jx {

template<typename T, typename... A>
void to_variant(const boost::container::deque<T, A...>& d, variant& v) {
   if (d.size() > MAX_NUM_ARRAY_ELEMENTS)
      throw std::range_error("too large");
   variants vars(d.size());
   size_t   i = 0;
   for (const auto& item : d)
      vars[i++] = detail::to_variant_value(item);
   v = variant(std::move(vars));
}

} // namespace jx
