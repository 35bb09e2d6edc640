#pragma once
// Subjective CPU billing: the CPU time this node charges to accounts for transactions that
// failed or expired before reaching a block, decayed over a window of blocks. The node's own
// policy, never part of consensus.

#include <korvo/chain/name.hpp>
#include <korvo/chain/transaction.hpp>

#include <boost/container/flat_set.hpp>

#include <cstdint>
#include <map>

namespace korvo::chain {

class subjective_billing {
 public:
   /// Blocks over which an account's expired bills decay.
   static constexpr uint32_t default_expired_accumulator_average_window = 17280;

   struct trx_cache_entry {
      name account;
      int64_t subjective_cpu_bill_us = 0;
   };

   bool is_disabled() const { return _disabled; }
   void disable() { _disabled = true; }
   void disable_account(name a) { _disabled_accounts.insert(a); }
   bool is_account_disabled(name a) const { return _disabled || _disabled_accounts.contains(a); }
   uint32_t expired_accumulator_average_window() const { return _expired_accumulator_average_window; }
   const std::map<transaction_id_type, trx_cache_entry>& trx_cache() const { return _trx_cache_index; }
   const std::map<name, int64_t>& account_bills() const { return _account_subjective_bill_cache; }

 private:
   bool _disabled = false;
   std::map<transaction_id_type, trx_cache_entry> _trx_cache_index;
   std::map<name, int64_t> _account_subjective_bill_cache;
   boost::container::flat_set<name> _disabled_accounts;
   uint32_t _expired_accumulator_average_window = default_expired_accumulator_average_window;
};

}  // namespace korvo::chain
