#pragma once
// One finalizer's vote on a block, and what became of a vote handed to the node.
//
// A strong vote signs the block's strong (finality) digest; a weak vote signs that digest
// followed by the four letters "WEAK".

#include <korvo/chain/block_header.hpp>

#include <jx/crypto/bls_public_key.hpp>
#include <jx/crypto/bls_signature.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <memory>

namespace korvo::chain {

struct vote_message {
   block_id_type block_id;
   bool strong = false;
   jx::crypto::blslib::bls_public_key finalizer_key;
   jx::crypto::blslib::bls_signature sig;
};

using vote_message_ptr = std::shared_ptr<vote_message>;

enum class vote_result_t : uint32_t {
   success,
   duplicate,           ///< the finalizer already voted in this aggregation
   unknown_public_key,  ///< the key is in no policy of the block
   invalid_signature,
   unknown_block,  ///< set by the vote processor
   max_exceeded    ///< set by the vote processor
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::vote_message, (block_id)(strong)(finalizer_key)(sig))
JX_REFLECT_ENUM(korvo::chain::vote_result_t,
                (success)(duplicate)(unknown_public_key)(invalid_signature)(unknown_block)(max_exceeded))
