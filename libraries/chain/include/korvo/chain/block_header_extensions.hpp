#pragma once
// The registry of block header extensions and the operations that decode a header's
// extension entries:
//
//   id 0  protocol_feature_activation
//   id 1  producer_schedule_change_extension
//   id 2  finality_extension
//
// The alternative index of header_extension_variant equals the extension id. No id may
// repeat; every other id is refused as not supported.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/producer_schedule_change_extension.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>

#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <optional>
#include <variant>

namespace korvo::chain {

using header_extension_variant =
    std::variant<protocol_feature_activation, producer_schedule_change_extension, finality_extension>;
/// Decoded extensions by id, ascending; after validation each id at most once.
using header_extension_map = boost::container::flat_multimap<uint16_t, header_extension_variant>;

/// The decoded entry with the id, found by walking the entries while their ids are not
/// greater than it; empty when there is none. An unregistered id that is reached is refused
/// with invalid_block_header_extension.
std::optional<header_extension_variant> extract_header_extension(const block_header& header, uint16_t extension_id);

/// Decodes every entry; refuses descending ids, unregistered ids and repeats
/// (invalid_block_header_extension), the first failing entry deciding. Decoding failures
/// pass unchanged.
header_extension_map validate_and_extract_header_extensions(const block_header& header);

}  // namespace korvo::chain
