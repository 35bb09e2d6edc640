#pragma once
// The intrinsic whitelist: the host-function names that contract modules may import, kept
// in the protocol state row as a flat multimap from a 64-bit key to the name. The key is
// MurmurHash64A of the name with seed 0xc70f6907; it is stored in the database file, so
// the function is part of that file's format.

#include <tovarix/pinnable_mapped_file.hpp>
#include <tovarix/shared_cow_string.hpp>

#include <boost/container/flat_map.hpp>
#include <boost/interprocess/allocators/allocator.hpp>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::chain {

using whitelisted_intrinsics_type = boost::container::flat_multimap<
    uint64_t, tovarix::shared_cow_string, std::less<uint64_t>,
    boost::interprocess::allocator<std::pair<uint64_t, tovarix::shared_cow_string>,
                                   tovarix::pinnable_mapped_file::segment_manager>>;

/// MurmurHash64A of the bytes with the given seed.
uint64_t murmur_hash_64a(std::string_view bytes, uint64_t seed) noexcept;

/// The whitelist key of a name: MurmurHash64A with seed 0xc70f6907.
inline uint64_t intrinsic_key(std::string_view name) noexcept { return murmur_hash_64a(name, 0xc70f6907); }

/// Scans from `position` over the entries of `key` for `name`; true with `position` on the
/// match, false otherwise.
template <typename Iterator>
bool find_intrinsic_helper(uint64_t key, std::string_view name, Iterator& position, Iterator end) {
   for (; position != end && position->first == key; ++position) {
      if (position->second.view() == name) return true;
   }
   return false;
}

/// The entry holding `name` (whose key the caller gives), or end().
whitelisted_intrinsics_type::iterator find_intrinsic(whitelisted_intrinsics_type& whitelist, uint64_t key,
                                                     std::string_view name);
whitelisted_intrinsics_type::const_iterator find_intrinsic(const whitelisted_intrinsics_type& whitelist, uint64_t key,
                                                           std::string_view name);

bool is_intrinsic_whitelisted(const whitelisted_intrinsics_type& whitelist, std::string_view name);

/// Throws database_exception "cannot add intrinsic '${name}' since it already exists in the whitelist".
void add_intrinsic_to_whitelist(whitelisted_intrinsics_type& whitelist, std::string_view name);

/// Throws database_exception "cannot remove intrinsic '${name}' since it does not exist in the whitelist".
void remove_intrinsic_from_whitelist(whitelisted_intrinsics_type& whitelist, std::string_view name);

/// Replaces the whole content by the names of the set.
void reset_intrinsic_whitelist(whitelisted_intrinsics_type& whitelist, const std::set<std::string>& names);

/// The stored names in ascending byte order.
std::set<std::string> convert_intrinsic_whitelist_to_set(const whitelisted_intrinsics_type& whitelist);

/// The 169 names a new chain whitelists, in the order it adds them.
extern const std::vector<const char*> genesis_intrinsics;

}  // namespace korvo::chain
