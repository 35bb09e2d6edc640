#pragma once
// A bit set as text of "0" and "1", the most significant bit first and bit 0 last.
// There is no reverse conversion.
#include <jx/container/container_detail.hpp>

#include <boost/dynamic_bitset.hpp>

#include <stdexcept>
#include <string>

namespace jx {

template<typename Block, typename A>
void to_variant(const boost::dynamic_bitset<Block, A>& bs, variant& v) {
   if (bs.num_blocks() > MAX_NUM_ARRAY_ELEMENTS)
      throw std::range_error(
          "number of blocks of dynamic_bitset cannot be greather than MAX_NUM_ARRAY_ELEMENTS");
   const size_t n = bs.size();
   std::string  text(n, '0');
   for (size_t i = bs.find_first(); i != boost::dynamic_bitset<Block, A>::npos; i = bs.find_next(i))
      text[n - 1 - i] = '1';
   v = variant(std::move(text));
}

} // namespace jx
