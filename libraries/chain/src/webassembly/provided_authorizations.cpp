/*
 * Decodes packed keys and permission levels into sorted sets, replacing whatever the set held
 * before.
 */
#include <korvo/chain/webassembly/provided_authorizations.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

namespace korvo::chain::webassembly {

void unpack_provided_keys(boost::container::flat_set<jx::crypto::public_key>& keys, const char* data, uint32_t length) {
   keys.clear();
   // No bytes at all means an empty set; the decoder is skipped because it would expect at least
   // an element count.
   if (length == 0) return;
   jx::datastream<const char*> in(data, length);
   jx::raw::unpack(in, keys);
}

void unpack_provided_permissions(boost::container::flat_set<permission_level>& permissions, const char* data,
                                 uint32_t length) {
   permissions.clear();
   if (length == 0) return;
   jx::datastream<const char*> in(data, length);
   jx::raw::unpack(in, permissions);
}

}  // namespace korvo::chain::webassembly
