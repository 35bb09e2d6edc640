// The vote processor: early drops, per-connection accounting, aggregation of votes whose block
// is known and a short-lived queue for the others.

#include <korvo/chain/vote_processor.hpp>

#include <jx/log/logger.hpp>

#include <limits>

namespace korvo::chain {

// The emit and lookup callbacks run with the mutex released, so they may call size(). The clock
// runs with the mutex held and must not call back into this class.
vote_processor_t::vote_processor_t(emit_vote_signal_func_t emit, fetch_block_func_t lookup, clock_func_t clock)
    : emit_func(std::move(emit)), block_lookup(std::move(lookup)), clock(std::move(clock)) {}

vote_processor_t::~vote_processor_t() {
   // The flag goes up before the pool stops, so tasks already posted return at their first check
   // instead of starting on another vote.
   stopped = true;
   thread_pool.stop();
}

void vote_processor_t::start(size_t num_threads, named_thread_pool<vote>::on_except_t on_except) {
   if (num_threads == 0) return;
   // Cleared before the threads exist, so no early task finds the flag still set and drops its
   // vote.
   stopped = false;
   thread_pool.start(num_threads, std::move(on_except));
}

std::size_t vote_processor_t::size() const {
   std::lock_guard g(mtx);
   return index.size();
}

void vote_processor_t::emit(uint32_t connection_id, vote_result_t status, const vote_message_ptr& msg,
                            const finalizer_authority_ptr& active_auth, const finalizer_authority_ptr& pending_auth) {
   emit_func(vote_signal_params{connection_id, status, msg, active_auth, pending_auth});
}

void vote_processor_t::process_vote_message(uint32_t connection_id, const vote_message_ptr& msg, async_t async) {
   if (stopped) return;
   if (block_header::num_from_id(msg->block_id) <= lib.load()) return;
   // Raised before the task is posted: a fast worker could otherwise lower the counter first, and
   // process_vote would misread when the backlog is drained.
   ++pending_vote_tasks;
   if (async == async_t::yes) {
      // The lambda copies the message pointer, since the caller's reference may be gone by the
      // time a worker runs it.
      boost::asio::post(thread_pool.event_loop(),
                        [this, connection_id, msg]() { process_vote(connection_id, msg); });
   } else {
      process_vote(connection_id, msg);
   }
}

void vote_processor_t::notify_new_block(async_t async) {
   if (stopped) return;
   auto task = [this]() {
      std::unique_lock g(mtx);
      process_any_queued_for_later(g);
   };
   if (async == async_t::yes)
      boost::asio::post(thread_pool.event_loop(), std::move(task));
   else
      task();
}

void vote_processor_t::process_vote(uint32_t connection_id, const vote_message_ptr& msg) {
   if (stopped) return;
   // Lowered before the lib check, so a vote dropped there still leaves the count. Zero means no
   // other vote is waiting to be processed.
   const bool reset_num_messages = --pending_vote_tasks == 0;
   if (block_header::num_from_id(msg->block_id) <= lib.load()) return;

   std::unique_lock g(mtx);
   // Counts start afresh only when nothing is waiting and nothing is queued; clearing them earlier
   // would forgive a connection whose votes still sit in the index.
   if (reset_num_messages && index.empty()) votes_per_connection.clear();
   // The count stops at its top: wrapping to 0 would admit a flooding connection again.
   uint16_t& count = votes_per_connection[connection_id];
   if (count != std::numeric_limits<uint16_t>::max()) ++count;
   const uint16_t num_messages = count;
   // Past the bound the connection also loses its queued votes. Its count stays raised, so later
   // votes are refused too until the count falls or the map is cleared.
   if (num_messages > max_votes_per_connection) {
      auto& by_conn = index.get<by_connection>();
      auto r = by_conn.equal_range(connection_id);
      by_conn.erase(r.first, r.second);
      g.unlock();
      // Once as the bound is crossed, not for every vote of a flood.
      if (num_messages == max_votes_per_connection + 1)
         JX_ILOG("Exceeded max votes per connection ${n} > ${max} for ${c}",
                 ("n", num_messages)("max", max_votes_per_connection)("c", connection_id));
      // Connection 0 is counted and bounded like the others, but no signal is emitted for it.
      if (connection_id != 0) emit(connection_id, vote_result_t::max_exceeded, msg, {}, {});
      return;
   }

   block_state_ptr bsp = get_block(msg->block_id, g);  // releases the lock
   if (bsp) {
      const aggregate_vote_result_t r = bsp->aggregate_vote(connection_id, *msg);
      if (connection_id != 0 && r.result != vote_result_t::duplicate)
         emit(connection_id, r.result, msg, r.active_authority, r.pending_authority);
      g.lock();
      // Another thread may have cleared the map while the lock was released. find avoids creating
      // an entry, and the zero check keeps the count from wrapping to 65535.
      auto it = votes_per_connection.find(connection_id);
      if (it != votes_per_connection.end() && it->second != 0) --it->second;
      process_any_queued_for_later(g);
   } else {
      g.lock();
      // The block is not known yet: expired votes and those ruled out by lib are pruned first,
      // then this vote is queued. Its count stays raised while it waits.
      const jx::time_point now = clock();
      const uint32_t lib_num = lib.load();
      auto& by_num = index.get<by_block_num>();
      by_num.erase(by_num.lower_bound(lib_num), by_num.end());
      auto& by_time = index.get<by_last_received>();
      by_time.erase(by_time.begin(), by_time.upper_bound(now - too_old));
      index.insert(vote{connection_id, now, msg});
   }
}

// Must be entered with the lock held and returns with it released, whether or not a block was
// found. Callers lock again before touching shared state. Repeated votes for the last block found
// skip the lookup.
block_state_ptr vote_processor_t::get_block(const block_id_type& id, std::unique_lock<std::mutex>& g) {
   if (last_block_found && last_block_found->id() == id) {
      block_state_ptr result = last_block_found;
      g.unlock();
      return result;
   }
   g.unlock();
   block_state_ptr bsp = block_lookup(id);
   if (bsp) {
      g.lock();
      last_block_found = bsp;
      g.unlock();
   }
   return bsp;
}

// Expects the lock held and returns with it held, but releases it around each lookup and
// aggregation. Other threads may change the index meanwhile, so each pass fetches the oldest vote
// anew.
void vote_processor_t::process_any_queued_for_later(std::unique_lock<std::mutex>& g) {
   if (index.empty()) return;
   auto& by_time = index.get<by_last_received>();
   by_time.erase(by_time.begin(), by_time.upper_bound(clock() - too_old));
   auto& by_num = index.get<by_block_num>();
   by_num.erase(by_num.lower_bound(lib.load()), by_num.end());

   // Votes whose block is still unknown are set aside here. Put back at once, they would be the
   // oldest again and the loop would never end.
   std::vector<vote> unprocessed;
   while (!index.empty()) {
      if (stopped) return;
      auto& oldest_first = index.get<by_last_received>();
      vote v = *oldest_first.begin();
      oldest_first.erase(oldest_first.begin());
      block_state_ptr bsp = get_block(v.msg->block_id, g);  // releases the lock
      if (bsp) {
         const aggregate_vote_result_t r = bsp->aggregate_vote(v.connection_id, *v.msg);
         if (v.connection_id != 0 && r.result != vote_result_t::duplicate)
            emit(v.connection_id, r.result, v.msg, r.active_authority, r.pending_authority);
         g.lock();
         auto it = votes_per_connection.find(v.connection_id);
         if (it != votes_per_connection.end() && it->second != 0) --it->second;
      } else {
         unprocessed.push_back(std::move(v));
         g.lock();
      }
   }
   for (auto& v : unprocessed) index.insert(std::move(v));
}

}  // namespace korvo::chain
