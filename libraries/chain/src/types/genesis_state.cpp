/*
 * Fills a new chain's starting state with default limits, a timestamp and the root key, and
 * derives the chain id by hashing that state in packed form.
 */
#include <korvo/chain/genesis_state.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/variant.hpp>

namespace korvo::chain {

genesis_state::genesis_state() {
   initial_configuration.max_block_net_usage = 1024 * 1024;
   // Percentages count in hundredths of a percent, so 1000 sets the target at a tenth of the
   // maximum: 104,857 of 1,048,576 for net usage, 20,000 of 200,000 for CPU below.
   initial_configuration.target_block_net_usage_pct = 1000;  // 10%
   initial_configuration.max_transaction_net_usage = 512 * 1024;
   initial_configuration.base_per_transaction_net_usage = 12;
   initial_configuration.net_usage_leeway = 500;
   initial_configuration.context_free_discount_net_usage_num = 20;
   initial_configuration.context_free_discount_net_usage_den = 100;
   initial_configuration.max_block_cpu_usage = 200000;
   initial_configuration.target_block_cpu_usage_pct = 1000;  // 10%
   initial_configuration.max_transaction_cpu_usage = 150000;
   initial_configuration.min_transaction_cpu_usage = 100;
   initial_configuration.max_transaction_lifetime = 60 * 60;
   initial_configuration.deferred_trx_expiration_window = 10 * 60;
   initial_configuration.max_transaction_delay = 45 * 24 * 3600;
   initial_configuration.max_inline_action_size = 512 * 1024;
   initial_configuration.max_inline_action_depth = 4;
   initial_configuration.max_authority_depth = 6;

   initial_timestamp = jx::time_point::from_iso_string("2018-06-01T12:00:00");
   jx::from_variant(jx::variant(korvo_root_key), initial_key);
}

chain_id_type genesis_state::compute_chain_id() const {
   jx::sha256::encoder enc;
   // The encoder takes the packed bytes as a stream. A change to any packed field, even to one
   // default above, gives another chain id.
   jx::raw::pack(enc, *this);
   return chain_id_type(enc.result());
}

}  // namespace korvo::chain
