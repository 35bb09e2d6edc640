#pragma once
// Action data for the test contracts, which read their arguments as 64-bit little-endian words.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace chain_test {

inline std::vector<char> contract_words(std::initializer_list<uint64_t> words) {
   std::vector<char> data(words.size() * 8);
   size_t at = 0;
   for (uint64_t w : words) {
      std::memcpy(data.data() + at, &w, 8);
      at += 8;
   }
   return data;
}

}  // namespace chain_test
