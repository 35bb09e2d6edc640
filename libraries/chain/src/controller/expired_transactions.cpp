/*
 * Deletes expired transaction records, earliest expiration first, until it meets one still valid
 * or runs out of time, and reports how many existed and how many went.
 */
#include <korvo/chain/controller/expired_transactions.hpp>

#include <korvo/chain/transaction_object.hpp>

namespace korvo::chain {

expired_transactions_removed remove_expired_input_transactions(tovarix::database& db, const jx::time_point& now,
                                                               const jx::time_point& deadline,
                                                               const std::function<jx::time_point()>& clock) {
   auto& transaction_idx = db.get_mutable_index<transaction_multi_index>();
   const auto& dedupe_index = transaction_idx.template get<by_expiration>();
   expired_transactions_removed result;
   result.total = dedupe_index.size();
   while (!dedupe_index.empty()) {
      const auto& first = *dedupe_index.begin();
      // Strict comparison: a record expiring exactly at now stays.
      if (!(jx::time_point(first.expiration) < now)) break;
      transaction_idx.remove(first);
      ++result.removed;
      // Tested after the removal, so even a deadline already past lets one expired record go.
      if (deadline <= clock()) break;
   }
   return result;
}

}  // namespace korvo::chain
