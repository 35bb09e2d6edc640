#include <korvo/chain/transaction_metadata.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <boost/asio/post.hpp>

#include <limits>

namespace korvo::chain {

jx::time_point saturating_deadline(jx::time_point now, jx::microseconds limit) {
   const int64_t base = now.time_since_epoch().count();
   const int64_t add = limit.count();
   int64_t sum = 0;
   if (__builtin_add_overflow(base, add, &sum))
      sum = add > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
   return jx::time_point(jx::microseconds(sum));
}

size_t transaction_metadata::get_estimated_size() const {
   return sizeof(*this) + _recovered_pub_keys.size() * sizeof(jx::crypto::public_key) +
          _packed_trx->get_estimated_size();
}

void transaction_metadata::check_variable_sig_size(const packed_transaction_ptr& trx,
                                                   uint32_t max_variable_sig_size) {
   for (const auto& sig : trx->get_signed_transaction().signatures) {
      const uint64_t size = sig.variable_size();
      if (size > max_variable_sig_size)
         JX_THROW_EXCEPTION(sig_variable_size_limit_exception,
                            "signature variable length component size (${s}) greater than subjective maximum (${m})",
                            ("s", size)("m", max_variable_sig_size));
   }
}

transaction_metadata_ptr transaction_metadata::recover_keys(packed_transaction_ptr trx,
                                                            const chain_id_type& chain_id,
                                                            jx::microseconds time_limit, trx_type t,
                                                            uint32_t max_variable_sig_size,
                                                            const std::function<jx::time_point()>& clock) {
   const jx::time_point deadline = time_limit == jx::microseconds::maximum()
                                       ? jx::time_point::maximum()
                                       : saturating_deadline(clock(), time_limit);
   check_variable_sig_size(trx, max_variable_sig_size);
   flat_public_key_set keys;
   const jx::microseconds cpu_usage =
       trx->get_signed_transaction().get_signature_keys(chain_id, deadline, keys, false, clock);
   return std::make_shared<transaction_metadata>(private_type(), std::move(trx), cpu_usage, std::move(keys), t);
}

recover_keys_future transaction_metadata::start_recover_keys(packed_transaction_ptr trx,
                                                              boost::asio::io_context& thread_pool,
                                                              const chain_id_type& chain_id,
                                                              jx::microseconds time_limit, trx_type t,
                                                              uint32_t max_variable_sig_size,
                                                              std::function<jx::time_point()> clock) {
   auto promise = std::make_shared<std::promise<transaction_metadata_ptr>>();
   recover_keys_future result = promise->get_future();
   boost::asio::post(thread_pool, [promise, trx{std::move(trx)}, chain_id, time_limit, t, max_variable_sig_size,
                                   clock{std::move(clock)}]() mutable {
      try {
         promise->set_value(recover_keys(std::move(trx), chain_id, time_limit, t, max_variable_sig_size, clock));
      } catch (...) {
         promise->set_exception(std::current_exception());
      }
   });
   return result;
}

}  // namespace korvo::chain
