#pragma once
// The packed key and permission sets that contracts hand to the authorization checks.

#include <korvo/chain/action.hpp>

#include <jx/crypto/public_key.hpp>

#include <boost/container/flat_set.hpp>

#include <cstdint>

namespace korvo::chain::webassembly {

/// Empties `keys`, then, for a non-empty input, fills it from a packed list of keys
/// (duplicates collapse; bytes after the list are ignored).
void unpack_provided_keys(boost::container::flat_set<jx::crypto::public_key>& keys, const char* data, uint32_t length);

/// Empties `permissions`, then, for a non-empty input, fills it from a packed list of
/// permission levels.
void unpack_provided_permissions(boost::container::flat_set<permission_level>& permissions, const char* data,
                                 uint32_t length);

}  // namespace korvo::chain::webassembly
