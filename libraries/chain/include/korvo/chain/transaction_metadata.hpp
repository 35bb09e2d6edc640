#pragma once
// The controller's record of one transaction: the shared packed transaction, the public
// keys recovered from its signatures with the time that took, and the transaction's kind.
// Keys are recovered on the calling thread or by a task posted to an event loop (a thread
// pool's), which hands the record back through a future.

#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/reflect/reflect.hpp>
#include <jx/time.hpp>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

namespace korvo::chain {

class transaction_metadata;
using transaction_metadata_ptr = std::shared_ptr<transaction_metadata>;
using recover_keys_future = std::future<transaction_metadata_ptr>;

class transaction_metadata {
 public:
   enum class trx_type : uint32_t {
      input = 0,      ///< from outside: pushed to the node or contained in a received block
      implicit = 1,   ///< the transaction the controller runs at the start of each block
      scheduled = 2,  ///< a deferred transaction run when it falls due
      dry_run = 3,    ///< runs like input, its changes undone, never announced
      read_only = 4,  ///< runs without an undo session and may not change state
   };

 private:
   struct private_type {
      explicit private_type() = default;
   };

   const packed_transaction_ptr _packed_trx;
   const jx::microseconds _sig_cpu_usage;
   const flat_public_key_set _recovered_pub_keys;
   const trx_type _trx_type;

 public:
   /// Raised by the controller to the longest elapsed time of an execution.
   uint32_t max_elapsed_time_us = 0;
   /// The CPU time billed at the last execution.
   uint32_t billed_cpu_time_us = 0;

   transaction_metadata(private_type, packed_transaction_ptr ptrx, jx::microseconds sig_cpu_usage,
                        flat_public_key_set recovered_pub_keys, trx_type t)
       : _packed_trx(std::move(ptrx)),
         _sig_cpu_usage(sig_cpu_usage),
         _recovered_pub_keys(std::move(recovered_pub_keys)),
         _trx_type(t) {}

   transaction_metadata() = delete;
   transaction_metadata(const transaction_metadata&) = delete;
   transaction_metadata(transaction_metadata&&) = delete;
   transaction_metadata& operator=(const transaction_metadata&) = delete;
   transaction_metadata& operator=(transaction_metadata&&) = delete;

   const packed_transaction_ptr& packed_trx() const { return _packed_trx; }
   const transaction_id_type& id() const { return _packed_trx->id(); }
   jx::microseconds signature_cpu_usage() const { return _sig_cpu_usage; }
   const flat_public_key_set& recovered_keys() const { return _recovered_pub_keys; }
   trx_type get_trx_type() const { return _trx_type; }
   bool is_implicit() const { return _trx_type == trx_type::implicit; }
   bool is_scheduled() const { return _trx_type == trx_type::scheduled; }
   bool is_dry_run() const { return _trx_type == trx_type::dry_run; }
   bool is_read_only() const { return _trx_type == trx_type::read_only; }
   /// Dry-run and read-only transactions.
   bool is_transient() const { return _trx_type == trx_type::dry_run || _trx_type == trx_type::read_only; }

   /// The record's own size, one public key per recovered key and the packed transaction's
   /// estimate.
   size_t get_estimated_size() const;

   /// Throws sig_variable_size_limit_exception at the first signature whose variable part
   /// exceeds the limit.
   static void check_variable_sig_size(const packed_transaction_ptr& trx, uint32_t max_variable_sig_size);

   /// Recovers the keys on the calling thread; duplicate keys are refused. A time limit of
   /// jx::microseconds::maximum() means none; otherwise the deadline is now plus the limit,
   /// saturated at the ends of the time range. The deadline and the recovery's time (billed
   /// with the transaction) read `clock`, the controller's that will run it.
   static transaction_metadata_ptr recover_keys(packed_transaction_ptr trx, const chain_id_type& chain_id,
                                                jx::microseconds time_limit, trx_type t,
                                                uint32_t max_variable_sig_size = UINT32_MAX,
                                                const std::function<jx::time_point()>& clock = &jx::time_point::now);

   /// Posts recover_keys to the event loop and returns at once; every failure of the
   /// recovery reaches the caller through the future.
   static recover_keys_future start_recover_keys(packed_transaction_ptr trx, boost::asio::io_context& thread_pool,
                                                 const chain_id_type& chain_id, jx::microseconds time_limit,
                                                 trx_type t, uint32_t max_variable_sig_size = UINT32_MAX,
                                                 std::function<jx::time_point()> clock = &jx::time_point::now);

   static transaction_metadata_ptr create_no_recover_keys(packed_transaction_ptr trx, trx_type t) {
      return std::make_shared<transaction_metadata>(private_type(), std::move(trx), jx::microseconds(),
                                                    flat_public_key_set(), t);
   }
};

/// now + limit, held at the largest or smallest time point instead of wrapping.
jx::time_point saturating_deadline(jx::time_point now, jx::microseconds limit);

}  // namespace korvo::chain

JX_REFLECT_ENUM(korvo::chain::transaction_metadata::trx_type, (input)(implicit)(scheduled)(dry_run)(read_only))
