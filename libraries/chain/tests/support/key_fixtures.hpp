#pragma once
// Public keys of fixed bytes for the authority and schedule tests: a compressed point whose
// first byte is `prefix` and whose other 32 bytes are all `fill`. Not valid curve points;
// the packed and dynamic forms never look at that.
#include <jx/crypto/public_key.hpp>

#include <cstddef>
#include <utility>

namespace brivon_test {

inline jx::crypto::public_key k1_key(char fill, char prefix = 2) {
   jx::ecc::public_key_shim s;
   s._data.data[0] = prefix;
   for (size_t i = 1; i < 33; ++i) s._data.data[i] = fill;
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<0>, s));
}

inline jx::crypto::public_key r1_key(char fill, char prefix = 2) {
   jx::crypto::r1::public_key_shim s;
   s._data.data[0] = prefix;
   for (size_t i = 1; i < 33; ++i) s._data.data[i] = fill;
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<1>, s));
}

}  // namespace brivon_test
