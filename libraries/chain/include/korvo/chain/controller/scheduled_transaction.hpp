#pragma once
// A deferred transaction as the controller retires it: a plain copy of its row (so that the
// row can be removed while the copy is still used), and the payload of the `onerror` action
// through which the sending contract learns that the transaction failed.

#include <korvo/chain/name.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/time.hpp>

#include <cstdint>
#include <vector>

namespace korvo::chain {

class generated_transaction_object;

struct generated_transaction {
   jx::sha256 trx_id;
   name sender;  ///< the empty name for a delayed input transaction
   unsigned __int128 sender_id = 0;
   name payer;
   jx::time_point delay_until;
   jx::time_point expiration;
   jx::time_point published;
   std::vector<char> packed_trx;  ///< a packed `transaction`, without signatures

   generated_transaction() = default;
   explicit generated_transaction(const generated_transaction_object& row);
};

/// The `onerror` payload: the sender's 128-bit id of the transaction (16 bytes,
/// little-endian), then the transaction's packed bytes as a length-prefixed byte array. A
/// byte array over the packer's limit fails with the packer's assertion.
std::vector<char> pack_onerror_payload(unsigned __int128 sender_id, const std::vector<char>& sent_trx);

}  // namespace korvo::chain
