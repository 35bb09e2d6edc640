/*
 * Converts producer authorities: one into the variant form used for ABI output, and a legacy
 * schedule, with one key per producer, into a schedule of weighted authorities.
 */
#include <korvo/chain/producer_schedule.hpp>

#include <jx/variant_object.hpp>

namespace korvo::chain {

jx::variant producer_authority::get_abi_variant() const {
   const auto& v0 = std::get<block_signing_authority_v0>(authority);
   jx::mutable_variant_object alternative;
   alternative("threshold", v0.threshold)("keys", v0.keys);
   // The authority becomes a pair of type name and value. The std::get above throws if another
   // alternative is held.
   jx::variants auth;
   auth.emplace_back(std::string("block_signing_authority_v0"));
   auth.emplace_back(std::move(alternative));
   return jx::variant(jx::mutable_variant_object()("producer_name", producer_name)("authority", std::move(auth)));
}

producer_authority_schedule::producer_authority_schedule(const legacy::producer_schedule_type& old)
    : version(old.version) {
   producers.reserve(old.producers.size());
   for (const auto& p : old.producers) {
      block_signing_authority_v0 auth;
      // With one key of weight 1, threshold 1 lets that key's signature suffice alone.
      auth.threshold = 1;
      auth.keys.push_back(key_weight{p.block_signing_key, 1});
      producers.push_back(producer_authority{p.producer_name, block_signing_authority(std::move(auth))});
   }
}

}  // namespace korvo::chain
