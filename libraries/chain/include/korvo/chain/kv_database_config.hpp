#pragma once
// Limits of a key-value contract database that the chain state no longer has. Kept so that
// the global-property rows of older snapshots, which carry them, can still be read.

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>

namespace korvo::chain {

/// Packed as three little-endian uint32 (12 bytes). Read and dropped; never interpreted.
struct kv_database_config {
   uint32_t max_key_size = 0;
   uint32_t max_value_size = 0;
   uint32_t max_iterators = 0;

   friend bool operator==(const kv_database_config&, const kv_database_config&) = default;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::kv_database_config, (max_key_size)(max_value_size)(max_iterators))
