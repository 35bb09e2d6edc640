#pragma once
// Received finalizer votes: each vote is aggregated into the quorum certificate of the block
// it votes for and the outcome is reported through the controller's aggregated_vote signal.
// A vote whose block is not known yet waits in a queue for at most 5 seconds and only while
// its block is above the last irreversible block; a per-connection counter bounds how many
// votes one peer may have in flight. The work runs on the processor's own "vote" pool; with
// no pool (size 0) the processor stays stopped and drops every vote.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/controller.hpp>
#include <korvo/chain/thread_utils.hpp>
#include <korvo/chain/vote_message.hpp>

#include <jx/time.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvo::chain {

class vote_processor_t {
 public:
   static constexpr uint16_t max_votes_per_connection = 2500;
   static constexpr jx::microseconds too_old = jx::seconds(5);

   using emit_vote_signal_func_t = std::function<void(const vote_signal_params&)>;
   using fetch_block_func_t = std::function<block_state_ptr(const block_id_type&)>;
   /// The clock by which a queued vote is too old (the controller's, which its tests hold still).
   using clock_func_t = std::function<jx::time_point()>;

   /// A queued vote; the type also names the "vote" pool's threads.
   struct vote {
      uint32_t connection_id = 0;
      jx::time_point received;
      vote_message_ptr msg;
      uint32_t block_num() const { return block_header::num_from_id(msg->block_id); }
   };

   struct by_block_num;
   struct by_connection;
   struct by_last_received;

   using vote_index_type = boost::multi_index_container<
       vote, boost::multi_index::indexed_by<
                 boost::multi_index::ordered_non_unique<
                     boost::multi_index::tag<by_block_num>,
                     boost::multi_index::const_mem_fun<vote, uint32_t, &vote::block_num>, std::greater<void>>,
                 boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_connection>,
                                                        boost::multi_index::member<vote, uint32_t, &vote::connection_id>>,
                 boost::multi_index::ordered_non_unique<
                     boost::multi_index::tag<by_last_received>,
                     boost::multi_index::member<vote, jx::time_point, &vote::received>>>>;

   vote_processor_t(emit_vote_signal_func_t emit, fetch_block_func_t block_lookup,
                    clock_func_t clock = &jx::time_point::now);
   /// Stops: no vote task starts afterwards; the pool is joined and queued votes dropped.
   ~vote_processor_t();
   vote_processor_t(const vote_processor_t&) = delete;
   vote_processor_t& operator=(const vote_processor_t&) = delete;

   /// Clears the stopped flag and starts the "vote" pool; nothing with 0 threads.
   void start(size_t num_threads, named_thread_pool<vote>::on_except_t on_except);

   /// Drops the vote while stopped or at or below the last irreversible block; otherwise
   /// processes it, posted to the pool (yes) or on the calling thread (no).
   void process_vote_message(uint32_t connection_id, const vote_message_ptr& msg, async_t async);
   /// Retries the queued votes, after a block was added to the fork database.
   void notify_new_block(async_t async);

   /// Set from the controller's irreversible-block hook.
   void notify_lib(uint32_t block_num) { lib.exchange(block_num); }
   uint32_t get_lib() const { return lib.load(); }
   bool is_stopped() const { return stopped.load(); }
   uint32_t get_pending_vote_tasks() const { return pending_vote_tasks.load(); }
   std::size_t size() const;
   /// The "vote" pool's event loop (for tests and for draining it).
   boost::asio::io_context& event_loop() { return thread_pool.event_loop(); }

 private:
   void process_vote(uint32_t connection_id, const vote_message_ptr& msg);
   block_state_ptr get_block(const block_id_type& id, std::unique_lock<std::mutex>& g);
   void process_any_queued_for_later(std::unique_lock<std::mutex>& g);
   void emit(uint32_t connection_id, vote_result_t status, const vote_message_ptr& msg,
             const finalizer_authority_ptr& active_auth, const finalizer_authority_ptr& pending_auth);

   emit_vote_signal_func_t emit_func;
   fetch_block_func_t block_lookup;
   clock_func_t clock;
   mutable std::mutex mtx;
   vote_index_type index;
   block_state_ptr last_block_found;
   std::unordered_map<uint32_t, uint16_t> votes_per_connection;
   std::atomic<uint32_t> lib{0};
   std::atomic<uint32_t> pending_vote_tasks{0};
   std::atomic<bool> stopped{true};
   named_thread_pool<vote> thread_pool;
};

}  // namespace korvo::chain
