#pragma once
// The allocator at the start of the code cache file: one segment of a best-fit arena with
// offset pointers, so that every process that maps the file may allocate and free in it
// wherever its mapping lies. A place in the file is its byte offset from the first byte,
// which is also the allocator's own address.

#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/offset_ptr.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace korvo::chain::zulvmoc {

using code_cache_allocator =
    boost::interprocess::rbtree_best_fit<boost::interprocess::null_mutex_family,
                                         boost::interprocess::offset_ptr<void, long, unsigned long, 0>, 16>;

/// Bytes kept after the allocator's own header for the file header.
inline constexpr size_t code_cache_extra_header_bytes = 1024;
/// The smallest file (and arena) that can be made.
inline constexpr size_t code_cache_min_size = 1152;

/// The blocks of an arena as its block chain describes them: for every allocated block,
/// the offset of its user bytes from the start of the file and how many user bytes it
/// holds. Empty when the chain does not describe a well-formed arena of exactly
/// `segment_size` bytes (a size that leaves the segment, a chain that does not end at the
/// end block, a header whose sizes disagree), so a damaged file is never trusted.
std::optional<std::unordered_map<uint64_t, uint64_t>> walk_code_cache_arena(const char* base, size_t segment_size);

}  // namespace korvo::chain::zulvmoc
