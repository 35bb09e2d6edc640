#pragma once
// The chain's initial state (first block time, first signing key, first consensus
// parameters) and the chain id derived from it.

#include <korvo/chain/chain_config.hpp>
#include <korvo/chain/chain_id_type.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/time.hpp>

#include <string>

namespace korvo::chain {

/// Packed, shown and hashed in reflected order: initial_timestamp, initial_key,
/// initial_configuration (not in declaration order). With a K1 or R1 key it packs to 110
/// bytes.
struct genesis_state {
   /// Text of the default root key (a K1 key in the legacy form). Nobody holds its private
   /// key: the point's x coordinate is a hash output (see genesis_state_root_key.cpp).
   static const std::string korvo_root_key;

   /// The chain's defaults: the consensus parameters below, 2018-06-01T12:00:00 UTC and the
   /// default root key.
   genesis_state();

   chain_config_v0 initial_configuration;
   jx::time_point initial_timestamp;
   jx::crypto::public_key initial_key;

   /// SHA-256 of the packed genesis state, streamed into the digest without a buffer.
   chain_id_type compute_chain_id() const;

   friend bool operator==(const genesis_state& a, const genesis_state& b) {
      return a.initial_configuration == b.initial_configuration && a.initial_timestamp == b.initial_timestamp &&
             a.initial_key == b.initial_key;
   }
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::genesis_state, (initial_timestamp)(initial_key)(initial_configuration))
