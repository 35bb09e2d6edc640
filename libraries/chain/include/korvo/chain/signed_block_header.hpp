#pragma once
// A block header with the signature of the producer that made the block. Packed as the
// header followed directly by the signature (kind index, then the kind's bytes), so the
// smallest form is 116 + 66 = 182 bytes. The signature enters neither the digest nor the
// block id: headers that differ only in their signatures share one id.

#include <korvo/chain/block_header.hpp>

#include <jx/crypto/signature.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

namespace korvo::chain {

struct signed_block_header : block_header {
   jx::crypto::signature producer_signature;

   friend bool operator==(const signed_block_header&, const signed_block_header&) = default;
};

}  // namespace korvo::chain

JX_REFLECT_DERIVED(korvo::chain::signed_block_header, (korvo::chain::block_header), (producer_signature))
