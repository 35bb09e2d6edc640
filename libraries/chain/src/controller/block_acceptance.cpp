// Acceptance of a received block: checked against its parent without executing anything, its
// state built (producer signature included) and stored in the fork database of its mode.
// Application executes it later, when the fork database chooses its branch. A tolvane block's
// QC is verified on the chain thread pool while the state is built; the received QC and the
// local finalizers' votes follow acceptance.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/log_and_drop_future.hpp>

#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace korvo::chain {

template <typename ForkDB, typename BS>
controller::accepted_block_result controller_impl::create_block_state_i(ForkDB& forkdb, const block_id_type& id,
                                                                        const signed_block_ptr& b, const BS& prev) {
   constexpr bool tolvane = std::is_same_v<BS, block_state>;
   static_assert(std::is_same_v<typename ForkDB::bs_t, BS>, "the parent's kind is the fork database's");

   const validator_t validator = [this](block_timestamp_type timestamp,
                                        const boost::container::flat_set<digest_type>& cur_features,
                                        const std::vector<digest_type>& new_features) {
      check_protocol_features(timestamp, cur_features, new_features);
   };
   const auto& pfs = feature_manager.get_protocol_feature_set();

   if constexpr (!tolvane) {
      verify_basic_block_invariants(id, b, prev);
      const digest_type computed_mroot = calculate_trx_merkle(b->transactions, false);
      if (b->transaction_mroot != computed_mroot)
         JX_THROW_EXCEPTION(block_validate_exception, "invalid block transaction merkle root ${b} != ${c}",
                            ("b", b->transaction_mroot)("c", computed_mroot));
      auto bsp = std::make_shared<block_state_legacy>(prev, b, pfs, validator, false);
      if (id != bsp->id)
         JX_THROW_EXCEPTION(block_validate_exception, "provided id ${id} does not match block id ${bid}",
                            ("id", id)("bid", bsp->id));
      const add_result_t result = forkdb.add(bsp, ignore_duplicate_t::yes);
      return controller::accepted_block_result{result, block_handle(std::move(bsp))};
   } else {
      // The verification task reads `qc` and `prev` by reference: the future is declared after
      // `qc`, so every way out of this scope waits for the task before `qc` goes.
      const std::optional<qc_t> qc = verify_basic_block_invariants(id, b, prev);
      std::optional<log_and_drop_future<void>> verify_qc_future;
      if (qc) {
         auto task = std::make_shared<std::packaged_task<void()>>([&prev, &qc] { prev.verify_qc(*qc); });
         verify_qc_future.emplace(task->get_future());
         boost::asio::post(thread_pool.event_loop(), [task] { (*task)(); });
      }

      const digest_type computed_mroot = calculate_trx_merkle(b->transactions, true);
      if (b->transaction_mroot != computed_mroot)
         JX_THROW_EXCEPTION(block_validate_exception, "invalid block transaction merkle root ${b} != ${c}",
                            ("b", b->transaction_mroot)("c", computed_mroot));
      auto bsp = std::make_shared<block_state>(prev, b, pfs, validator, false);
      if (id != bsp->id())
         JX_THROW_EXCEPTION(block_validate_exception, "provided id ${id} does not match block id ${bid}",
                            ("id", id)("bid", bsp->id()));

      if (verify_qc_future) verify_qc_future->get();

      if (async_voting == async_t::yes) {
         boost::asio::post(thread_pool.event_loop(), [this, bsp] {
            try {
               integrate_received_qc_to_block(bsp);
               consider_voting(bsp, use_thread_pool_t::no);
            } catch (...) {
               detail::log_dropped_future_exception();
            }
         });
      } else {
         integrate_received_qc_to_block(bsp);
         consider_voting(bsp, use_thread_pool_t::no);
      }

      const add_result_t result = forkdb.add(bsp, ignore_duplicate_t::yes);
      if (!vote_processor.is_stopped()) vote_processor.notify_new_block(async_aggregation);
      return controller::accepted_block_result{result, block_handle(std::move(bsp))};
   }
}

template controller::accepted_block_result controller_impl::create_block_state_i<fork_database_legacy_t, block_state_legacy>(
    fork_database_legacy_t&, const block_id_type&, const signed_block_ptr&, const block_state_legacy&);
template controller::accepted_block_result controller_impl::create_block_state_i<fork_database_if_t, block_state>(
    fork_database_if_t&, const block_id_type&, const signed_block_ptr&, const block_state&);

void controller_impl::consider_voting(const block_state_ptr& bsp, use_thread_pool_t use_thread_pool) {
   if (node_finalizers.empty()) return;
   if (bsp->core.latest_qc_claim().block_num == 0) return;

   // Blocks older than 30 seconds are not voted on (tests may allow it).
   const int64_t now_us = configuration.clock().time_since_epoch().count();
   const int64_t cutoff_ms = (now_us - 30'000'000) / 1000;
   const uint64_t cutoff_slot = (static_cast<uint64_t>(cutoff_ms) - block_timestamp_type::block_timestamp_epoch) /
                                block_timestamp_type::block_interval_ms;
   if (bsp->timestamp().slot <= cutoff_slot && !testing_allow_voting) return;

   if (use_thread_pool == use_thread_pool_t::yes && async_voting == async_t::yes) {
      boost::asio::post(thread_pool.event_loop(), [this, bsp] { vote_if_claim_validated(bsp); });
      return;
   }
   vote_if_claim_validated(bsp);
}

void controller_impl::vote_if_claim_validated(const block_state_ptr& bsp) {
   // Blocks of the switch are never voted on; asked first because the first of them claims
   // itself, which its core holds no reference for.
   if (bsp->header.schedule_version != block_header::proper_tolvane_schedule_version) return;
   const block_ref& claimed = bsp->core.get_block_reference(bsp->core.latest_qc_claim().block_num);
   const bool claimed_validated = fork_db.apply<bool>(
       [&](const auto& forkdb) { return forkdb.validated_block_exists(bsp->previous(), claimed.block_id); });
   if (!claimed_validated) return;
   create_and_send_vote_msg(bsp);
}

}  // namespace korvo::chain
