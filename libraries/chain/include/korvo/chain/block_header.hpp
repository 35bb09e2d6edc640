#pragma once
// The block header: when and by whom a block was made, which block it follows, the merkle
// roots of its contents, the schedule version it was made under, an optional new schedule
// in the legacy form and the header extensions.
//
// Packed form (reflection order, the same for every stream kind and for the digest):
//   timestamp 4 | producer 8 | confirmed 2 | previous 32 | transaction_mroot 32 |
//   action_mroot 32 | schedule_version 4 | new_producers (presence byte, schedule) |
//   header_extensions (count, then id 2 + counted bytes per entry)
// so the smallest header is 116 bytes. Readers check only sizes and the presence byte;
// extension ids and schedules are judged later by the code that uses them.

#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/producer_schedule.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

using block_id_type = jx::sha256;
using checksum256_type = jx::sha256;
/// Each entry: an extension id and the packed bytes of the extension that the id names.
using extensions_type = std::vector<std::pair<uint16_t, std::vector<char>>>;

struct protocol_feature_activation;
struct producer_schedule_change_extension;
struct finality_extension;

/// A decoded header extension; its alternative index equals the extension id.
using header_extension_variant =
    std::variant<protocol_feature_activation, producer_schedule_change_extension, finality_extension>;
/// Decoded extensions by id, ascending; after validation each id at most once.
using header_extension_map = boost::container::flat_multimap<uint16_t, header_extension_variant>;

struct block_header {
   block_timestamp_type timestamp;
   name producer;
   /// How many blocks before this one its producer confirms (legacy consensus); 1 by default.
   uint16_t confirmed = 1;
   block_id_type previous;
   checksum256_type transaction_mroot;
   checksum256_type action_mroot;
   /// Version of the producer schedule the block was made under; the single value
   /// proper_tolvane_schedule_version marks a proper block of the tolvane mode.
   uint32_t schedule_version = 0;
   std::optional<legacy::producer_schedule_type> new_producers;
   extensions_type header_extensions;

   static constexpr uint32_t proper_tolvane_schedule_version = 0x80000000u;

   /// SHA-256 of the packed header.
   jx::sha256 digest() const;
   /// The digest with its first 4 bytes replaced by block_num(), big-endian.
   block_id_type calculate_id() const;
   /// The parent's number (taken from `previous`) plus 1, wrapping at 2^32.
   uint32_t block_num() const { return num_from_id(previous) + 1; }
   /// The block number kept in the first 4 bytes of an id, big-endian.
   static uint32_t num_from_id(const block_id_type& id);

   bool contains_header_extension(uint16_t extension_id) const;
   /// The decoded entry with the id, found by walking the entries while their ids are not
   /// greater than it; empty when there is none. An unregistered id that is reached is
   /// refused with invalid_block_header_extension. The result's types are complete in
   /// <korvo/chain/block_header_extensions.hpp>, which callers include.
   std::optional<header_extension_variant> extract_header_extension(uint16_t extension_id) const;
   /// Decodes every entry; refuses descending ids, unregistered ids and repeats
   /// (invalid_block_header_extension), the first failing entry deciding. Decoding failures
   /// pass unchanged.
   header_extension_map validate_and_extract_header_extensions() const;

   friend bool operator==(const block_header&, const block_header&) = default;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::block_header,
           (timestamp)(producer)(confirmed)(previous)(transaction_mroot)(action_mroot)(schedule_version)(new_producers)(
               header_extensions))
