#pragma once
// The registry of block header extensions: including this header completes the types that
// block_header::extract_header_extension and validate_and_extract_header_extensions return.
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
