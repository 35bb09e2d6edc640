#pragma once
// The check of a block's protocol feature activations that the controller supplies: given
// the parent's timestamp, the features already active and those the block activates, it
// returns nothing and throws to refuse the activations.

#include <korvo/chain/block_timestamp.hpp>

#include <jx/crypto/sha256.hpp>

#include <boost/container/flat_set.hpp>

#include <functional>
#include <vector>

namespace korvo::chain {

using validator_t = std::function<void(block_timestamp_type, const boost::container::flat_set<jx::sha256>&,
                                       const std::vector<jx::sha256>&)>;

}  // namespace korvo::chain
