/*
 * Computes what a legacy header state derives from its own fields: the irreversible block number,
 * the producer of a slot, the digest that block signatures cover and the activated features. The
 * functions change nothing in the state; building a child state calls on the first two, and
 * signing and verifying both use the digest.
 */
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/block_header_state_legacy.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/exceptions.hpp>

#include <algorithm>
#include <variant>

namespace korvo::chain {

// Picks the value that more than two thirds of the producers have reached. With 21 entries the
// index is 6, the seventh smallest, so 15 producers imply that number or a higher one. The next
// block's producer counts with this state's proposed number instead of its recorded one, as its
// block is about to imply it.
uint32_t block_header_state_legacy::calc_dpos_last_irreversible(name producer_of_next_block) const {
   std::vector<uint32_t> blocknums;
   blocknums.reserve(producer_to_last_implied_irb.size());
   for (const auto& [producer, implied] : producer_to_last_implied_irb)
      blocknums.push_back(producer == producer_of_next_block ? dpos_proposed_irreversible_blocknum : implied);
   if (blocknums.empty()) return 0;
   const size_t index = (blocknums.size() - 1) / 3;
   std::nth_element(blocknums.begin(), blocknums.begin() + static_cast<std::ptrdiff_t>(index), blocknums.end());
   return blocknums[index];
}

const producer_authority& block_header_state_legacy::get_scheduled_producer(block_timestamp_type t) const {
   return producer_for_slot(active_schedule, t);
}

// Hashes header digest and block root together, then that hash with the pending schedule's hash.
// The root stays zero while no id has been accumulated.
jx::sha256 block_header_state_legacy::sig_digest() const {
   jx::sha256 root;
   if (blockroot_merkle._node_count != 0) {
      if (blockroot_merkle._active_nodes.empty())
         JX_THROW_EXCEPTION(block_validate_exception,
                            "block root accumulator of block ${bn} counts ${n} ids but holds no nodes",
                            ("bn", block_num)("n", blockroot_merkle._node_count));
      root = blockroot_merkle._active_nodes.back();
   }
   const jx::sha256 header_digest = header.digest();
   jx::sha256::encoder inner;
   inner.write(header_digest.data(), 32);
   inner.write(root.data(), 32);
   const jx::sha256 h = inner.result();
   jx::sha256::encoder outer;
   outer.write(h.data(), 32);
   outer.write(pending_schedule.schedule_hash.data(), 32);
   return outer.result();
}

const std::vector<jx::sha256>& block_header_state_legacy::get_new_protocol_feature_activations() const {
   static const std::vector<jx::sha256> no_activations;
   if (extracted_header_extensions.empty()) return no_activations;
   const auto& first = *extracted_header_extensions.begin();
   if (first.first != protocol_feature_activation::extension_id()) return no_activations;
   return std::get<protocol_feature_activation>(first.second).protocol_features;
}

}  // namespace korvo::chain
