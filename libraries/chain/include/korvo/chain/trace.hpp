#pragma once
// What an executed transaction did: one action_trace per action that ran (the
// transaction's actions, inline actions and notifications, in scheduling order) with the
// RAM changes of each, inside one transaction_trace. Traces are packed (for the deep-mind
// log) and turned into dynamic values (for messages); nothing reads a packed trace back.

#include <korvo/chain/action.hpp>
#include <korvo/chain/action_receipt.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_receipt.hpp>

#include <jx/container/flat.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/time.hpp>

#include <boost/container/flat_set.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo::chain {

using block_id_type = jx::sha256;

/// One account's RAM change in bytes; sets of them are ordered by account.
struct account_delta {
   account_delta() = default;
   account_delta(const chain::name& n, int64_t d) : account(n), delta(d) {}

   chain::name account;
   int64_t delta = 0;

   friend bool operator<(const account_delta& a, const account_delta& b) { return a.account < b.account; }
   friend bool operator==(const account_delta& a, const account_delta& b) {
      return a.account == b.account && a.delta == b.delta;
   }
};

struct transaction_trace;
using transaction_trace_ptr = std::shared_ptr<transaction_trace>;

struct action_trace {
   action_trace() = default;
   /// Copies the action's lists; takes id, block number, block time and producer block id
   /// from the transaction trace as they are now.
   action_trace(const transaction_trace& trace, const action& act, chain::name receiver, bool context_free,
                uint32_t action_ordinal, uint32_t creator_action_ordinal,
                uint32_t closest_unnotified_ancestor_action_ordinal);
   /// The same, moving the action's authorization list and data in.
   action_trace(const transaction_trace& trace, action&& act, chain::name receiver, bool context_free,
                uint32_t action_ordinal, uint32_t creator_action_ordinal,
                uint32_t closest_unnotified_ancestor_action_ordinal);

   jx::unsigned_int action_ordinal;
   jx::unsigned_int creator_action_ordinal;
   jx::unsigned_int closest_unnotified_ancestor_action_ordinal;
   std::optional<action_receipt> receipt;
   chain::name receiver;
   action act;
   bool context_free = false;
   jx::microseconds elapsed;
   std::string console;
   transaction_id_type trx_id;  ///< the transaction that generated this action
   uint32_t block_num = 0;
   block_timestamp_type block_time;
   std::optional<block_id_type> producer_block_id;
   boost::container::flat_set<account_delta> account_ram_deltas;
   std::optional<jx::exception> except;
   std::optional<uint64_t> error_code;
   std::vector<char> return_value;
};

struct transaction_trace {
   transaction_id_type id;
   uint32_t block_num = 0;
   block_timestamp_type block_time;
   std::optional<block_id_type> producer_block_id;
   std::optional<transaction_receipt_header> receipt;
   jx::microseconds elapsed;
   uint64_t net_usage = 0;
   bool scheduled = false;
   std::vector<action_trace> action_traces;  ///< in ordinal order
   std::optional<account_delta> account_ram_delta;
   transaction_trace_ptr failed_dtrx_trace;
   std::optional<jx::exception> except;
   std::optional<uint64_t> error_code;
   /// The in-flight exception that ended the transaction, kept to be rethrown as it was;
   /// neither packed nor converted.
   std::exception_ptr raised_exception;
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::account_delta, (account)(delta))
JX_REFLECT(korvo::chain::action_trace,
           (action_ordinal)(creator_action_ordinal)(closest_unnotified_ancestor_action_ordinal)(receipt)(receiver)(act)(
               context_free)(elapsed)(console)(trx_id)(block_num)(block_time)(producer_block_id)(account_ram_deltas)(
               except)(error_code)(return_value))
JX_REFLECT(korvo::chain::transaction_trace,
           (id)(block_num)(block_time)(producer_block_id)(receipt)(elapsed)(net_usage)(scheduled)(action_traces)(
               account_ram_delta)(failed_dtrx_trace)(except)(error_code))

namespace jx::raw {

/// Written field by field; the failed deferred trace is a presence byte followed, when
/// set, by the nested trace in this same form. There is no reader.
template <>
struct codec<korvo::chain::transaction_trace> {
   template <typename Stream>
   static void pack(Stream& s, const korvo::chain::transaction_trace& t) {
      raw::pack(s, t.id);
      raw::pack(s, t.block_num);
      raw::pack(s, t.block_time);
      raw::pack(s, t.producer_block_id);
      raw::pack(s, t.receipt);
      raw::pack(s, t.elapsed);
      raw::pack(s, t.net_usage);
      raw::pack(s, t.scheduled);
      raw::pack(s, t.action_traces);
      raw::pack(s, t.account_ram_delta);
      const bool nested = static_cast<bool>(t.failed_dtrx_trace);
      raw::pack(s, nested);
      if (nested) pack(s, *t.failed_dtrx_trace);
      raw::pack(s, t.except);
      raw::pack(s, t.error_code);
   }
};

}  // namespace jx::raw
