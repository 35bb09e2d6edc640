#pragma once
// The receipt that the action context makes for each executed action: who received it, the
// digest of the action, the global and per-receiver sequence numbers, the authorizers'
// sequence numbers and the code and ABI sequences of the receiver at that time.

#include <korvo/chain/name.hpp>

#include <jx/container/flat.hpp>
#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/varint.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <boost/container/flat_map.hpp>

#include <cstdint>

namespace korvo::chain {

struct action_receipt {
   chain::name receiver;
   jx::sha256 act_digest;
   uint64_t global_sequence = 0;  ///< total number of actions dispatched since genesis
   uint64_t recv_sequence = 0;    ///< total number of actions with this receiver since genesis
   boost::container::flat_map<chain::name, uint64_t> auth_sequence;
   jx::unsigned_int code_sequence = 0;  ///< the receiver's code sequence when the action ran
   jx::unsigned_int abi_sequence = 0;   ///< the receiver's ABI sequence when the action ran
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::action_receipt,
           (receiver)(act_digest)(global_sequence)(recv_sequence)(auth_sequence)(code_sequence)(abi_sequence))
