#pragma once
// Header and block extensions stay in ascending id order: a new entry goes after every entry
// whose id is less than or equal to its own.

#include <korvo/chain/block_header.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvo::chain {

inline void emplace_extension(extensions_type& exts, uint16_t id, std::vector<char>&& data) {
   auto it = std::upper_bound(exts.begin(), exts.end(), id,
                              [](uint16_t v, const std::pair<uint16_t, std::vector<char>>& e) { return v < e.first; });
   exts.emplace(it, id, std::move(data));
}

}  // namespace korvo::chain
