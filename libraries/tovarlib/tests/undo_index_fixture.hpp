/*
 * Declares two row types, the multi-index containers that keep each of them in unique orders, and
 * a holder that builds such an index inside heap memory. A test names an index type such as
 * keyed_index, creates segment_with for it and works through idx. The index takes its segment
 * manager from that memory, so the holder builds the index after the memory and destroys it
 * before.
 */
#pragma once
// Row types and a small segment shared by the undoable index tests.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/interprocess/managed_heap_memory.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <tovarix/shared_cow_string.hpp>
#include <tovarix/undo_index.hpp>

namespace tovarix_test {

namespace bmi = boost::multi_index;
namespace bip = boost::interprocess;
using segment_manager = tovarix::pinnable_mapped_file::segment_manager;

// Declared without a definition, since a tag is just a compile-time name for get<...>(). by_id and
// by_key serve both row types, by_pair the composite order of pair_row.
struct by_id;
struct by_key;
struct by_pair;

/// One secondary key, and a copy-on-write string so that undo also moves buffers.
struct keyed_row : tovarix::object<7, keyed_row> {
   tovarix::oid<keyed_row> id;
   uint64_t key = 0;
   uint64_t payload = 0;
   tovarix::shared_cow_string text;
};

using keyed_decl = bmi::multi_index_container<
   keyed_row, bmi::indexed_by<bmi::ordered_unique<bmi::tag<by_id>, bmi::member<keyed_row, tovarix::oid<keyed_row>, &keyed_row::id>>,
                              bmi::ordered_unique<bmi::tag<by_key>, bmi::member<keyed_row, uint64_t, &keyed_row::key>>>>;
using keyed_index = tovarix::generic_index<keyed_decl>;

/// Two secondary keys; the second one is composite (a, b).
struct pair_row : tovarix::object<8, pair_row> {
   tovarix::oid<pair_row> id;
   uint32_t key = 0;
   // Unique only together with b: rows (2, -1) and (2, 0) can both exist. The order compares a
   // first, which makes a lookup by a alone possible.
   uint32_t a = 0;
   int32_t b = 0;
   uint64_t payload = 0;
};

using pair_decl = bmi::multi_index_container<
   pair_row,
   bmi::indexed_by<bmi::ordered_unique<bmi::tag<by_id>, bmi::member<pair_row, tovarix::oid<pair_row>, &pair_row::id>>,
                   bmi::ordered_unique<bmi::tag<by_key>, bmi::member<pair_row, uint32_t, &pair_row::key>>,
                   bmi::ordered_unique<bmi::tag<by_pair>, bmi::composite_key<pair_row, bmi::member<pair_row, uint32_t, &pair_row::a>,
                                                                            bmi::member<pair_row, int32_t, &pair_row::b>>>>>;
using pair_index = tovarix::generic_index<pair_decl>;

/// A segment of the database's segment-manager type in ordinary memory.
using heap_segment =
   bip::basic_managed_heap_memory<char, tovarix::pinnable_mapped_file::segment_manager::memory_algorithm,
                                  bip::iset_index>;

template <typename Index>
struct segment_with {
   // The default is 4 * 2^20 = 4194304 bytes, shared by the index object and whatever it allocates
   // from the segment.
   explicit segment_with(std::size_t bytes = 4u << 20) : memory(bytes) {
      idx = memory.construct<Index>("index")(memory.get_segment_manager());
   }
   // Runs before the members are destroyed, so the index can still return its storage to the
   // segment.
   ~segment_with() { memory.destroy_ptr(idx); }
   heap_segment memory;
   Index* idx = nullptr;
};

}  // namespace tovarix_test
