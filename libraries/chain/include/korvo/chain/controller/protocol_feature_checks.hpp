#pragma once
// Whether a block may activate a list of protocol features: each feature, in list order, must
// be recognized, enabled and due at the block's time, not active already, and have every
// dependency active before the block or listed earlier in the same block. The first feature
// that fails throws protocol_feature_exception; nothing is changed either way.

#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <jx/crypto/sha256.hpp>

#include <boost/container/flat_set.hpp>

#include <vector>

namespace korvo::chain {

void check_protocol_features(const protocol_feature_set& pfs, block_timestamp_type timestamp,
                             const boost::container::flat_set<jx::sha256>& currently_activated,
                             const std::vector<jx::sha256>& new_features);

}  // namespace korvo::chain
