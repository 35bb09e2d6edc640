#pragma once
// One finalizer of a finalizer policy: a free-text description, the weight of its vote and
// the BLS key its votes are verified against. Packed as the description (counted text), the
// weight (8 bytes LE) and the key (length 96 as LEB128, then 96 bytes).

#include <jx/crypto/bls_public_key.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <string>

namespace korvo::chain {

struct finalizer_authority {
   std::string description;
   uint64_t weight = 0;
   jx::crypto::blslib::bls_public_key public_key;

   friend bool operator==(const finalizer_authority&, const finalizer_authority&) = default;
};

/// The same finalizer with its key as "PUB_BLS_" text, as the deep-mind log packs it.
struct finalizer_authority_with_string_key {
   std::string description;
   uint64_t weight = 0;
   std::string public_key;

   finalizer_authority_with_string_key() = default;
   explicit finalizer_authority_with_string_key(const finalizer_authority& input)
       : description(input.description), weight(input.weight), public_key(input.public_key.to_string()) {}

   friend bool operator==(const finalizer_authority_with_string_key&,
                          const finalizer_authority_with_string_key&) = default;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::finalizer_authority, (description)(weight)(public_key))
JX_REFLECT(korvo::chain::finalizer_authority_with_string_key, (description)(weight)(public_key))
