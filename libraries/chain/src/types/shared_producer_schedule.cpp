/*
 * Copies producer authorities and schedules between the plain form and the shared copy-on-write
 * form. Reading out descends from schedule to producer to signing authority to key, each level
 * calling the conversion of the one below and collecting the results in plain vectors.
 */
#include <korvo/chain/shared_producer_schedule.hpp>

namespace korvo::chain {

block_signing_authority_v0 shared_block_signing_authority_v0::to_block_signing_authority() const {
   block_signing_authority_v0 out;
   out.threshold = threshold;
   out.keys.reserve(keys.size());
   for (const auto& k : keys) out.keys.push_back(k.to_key_weight());
   return out;
}

shared_producer_authority::shared_producer_authority(const producer_authority& src) : producer_name(src.producer_name) {
   // Built in place, so the keys buffer lands where this record lives.
   std::visit([this](const block_signing_authority_v0& a) { authority.emplace<0>(a); }, src.authority);
}

shared_producer_authority& shared_producer_authority::operator=(const producer_authority& src) {
   producer_name = src.producer_name;
   std::visit(
       [this](const block_signing_authority_v0& a) {
          // A variant left without a value by a failed emplace would make std::get throw. The new
          // value is built aside first, so a failure while copying the keys happens before
          // authority is touched.
          if (authority.valueless_by_exception()) {
             shared_block_signing_authority_v0 aside(a);
             authority.emplace<0>(std::move(aside));
          } else {
             // Assigns into the alternative already held instead of destroying and rebuilding it.
             std::get<0>(authority) = a;
          }
       },
       src.authority);
   return *this;
}

producer_authority shared_producer_authority::to_producer_authority() const {
   return producer_authority{
       producer_name,
       std::visit([](const shared_block_signing_authority_v0& a) { return block_signing_authority(a.to_block_signing_authority()); },
                  authority)};
}

producer_authority_schedule producer_authority_schedule::from_shared(const shared_producer_authority_schedule& src) {
   producer_authority_schedule out;
   out.version = src.version;
   out.producers.reserve(src.producers.size());
   for (const auto& p : src.producers) out.producers.push_back(p.to_producer_authority());
   return out;
}

}  // namespace korvo::chain
