// The producers' peer-key cache and its refresh from the system contract.

#include "controller_impl.hpp"

#include <korvo/chain/peer_keys_db.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_metadata.hpp>

#include <jx/log/logger.hpp>

#include <boost/interprocess/exceptions.hpp>

namespace korvo::chain {

// Replaces the configured set as a whole. Membership in it decides whether a change found by
// update_peer_keys() is reported as a change of configured keys.
void peer_keys_db_t::set_active(boost::container::flat_set<name> configured) {
   _configured_producers = std::move(configured);
   _active = true;
}

// Returns a copy made under the lock, so the caller holds nothing that a later update could erase.
// An unknown producer gives an empty optional.
std::optional<peer_info_t> peer_keys_db_t::get_peer_info(name n) const {
   std::lock_guard g(_mtx);
   auto it = _peer_infos.find(n);
   if (it == _peer_infos.end()) return {};
   return it->second;
}

// Reading also clears the flag in one step, so a change is reported to one caller, and several
// updates between two calls are reported as one.
bool peer_keys_db_t::configured_peer_keys_updated() { return _configured_keys_changed.exchange(false); }

std::size_t peer_keys_db_t::size() const {
   std::lock_guard g(_mtx);
   return _peer_infos.size();
}

// An empty list leaves the cache and the last update number as they were, so a failed or missing
// answer does not wipe known keys.
void peer_keys_db_t::update_peer_keys(uint32_t block_num, const std::vector<peerkeys_t>& keys) {
   if (keys.empty()) return;
   _last_update_block_num = block_num;

   // Built without the lock: readers only wait for the comparison and replacement.
   peer_key_map_t fresh;
   // The position in the list becomes the first member of the info, so the third entry gets 2. If
   // a producer occurs twice, its later entry wins.
   for (std::size_t i = 0; i < keys.size(); ++i)
      fresh[keys[i].producer_name] = peer_info_t{static_cast<int32_t>(i), keys[i].peer_key};

   // Held over both the removal and the replacement, so a reader sees the old map or the new one,
   // not a mix.
   std::lock_guard g(_mtx);
   bool changed = false;
   // Drops producers that are no longer listed. Losing a configured one counts as a change; losing
   // another does not.
   boost::unordered::erase_if(_peer_infos, [&](const auto& entry) {
      if (fresh.contains(entry.first)) return false;
      if (_configured_producers.contains(entry.first)) changed = true;
      return true;
   });
   for (const auto& [producer, info] : fresh) {
      auto it = _peer_infos.find(producer);
      // Equal entries are skipped, so a refresh that brings the same data does not raise the flag.
      if (it != _peer_infos.end() && it->second == info) continue;
      _peer_infos.insert_or_assign(producer, info);
      if (_configured_producers.contains(producer)) changed = true;
   }
   if (changed) _configured_keys_changed.exchange(true);
}

namespace detail {

// Refreshes the cache when it is due and logs failures instead of passing them on, since an
// exception leaving a noexcept function would end the process.
void refresh_peer_keys(peer_keys_db_t& db, jx::time_point head_block_time, uint32_t head_block_num,
                       jx::time_point now, const std::function<std::vector<peerkeys_t>()>& fetch) noexcept {
   if (!db.is_active()) return;
   // A head more than five minutes behind the clock means no refresh; exactly 300 seconds still
   // passes.
   if (now - head_block_time > jx::seconds(300)) return;
   const uint32_t block_num = head_block_num + 1;
   // The first refresh runs at any height, later ones when the next block's number is a multiple
   // of 120: a head of 239 gives 240 and refreshes, a head of 240 gives 241 and returns.
   if (db.last_update_block_num() != 0 && block_num % 120 != 0) return;
   try {
      try {
         // fetch() finishes before the update starts, so if it throws, the cache and the last
         // update number are untouched.
         db.update_peer_keys(block_num, fetch());
      } catch (const jx::exception&) {
         throw;
      } catch (const std::exception& e) {
         throw jx::std_exception_wrapper(JX_LOG_MESSAGE(warn, "rethrow ${what}: ", ("what", e.what())),
                                         std::current_exception(), jx::detail::exception_type_name(e), e.what());
      } catch (...) {
         throw jx::unhandled_exception(JX_LOG_MESSAGE(warn, "rethrow", ), std::current_exception());
      }
   } catch (const jx::exception& e) {
      try {
         JX_WLOG("${details}", ("details", e.to_detail_string()));
      } catch (...) {
      }
   } catch (...) {
   }
}

}  // namespace detail

// A failed transaction becomes an exception here, the original exception object being preferred to
// the recorded one. No action trace or an empty return value means no keys, and bytes that do not
// unpack throw.
std::vector<peerkeys_t> detail::peer_keys_from_trace(const transaction_trace& trace) {
   if (trace.raised_exception) std::rethrow_exception(trace.raised_exception);
   if (trace.except) throw jx::exception(*trace.except);
   if (trace.action_traces.empty() || trace.action_traces.front().return_value.empty()) return {};
   return jx::raw::unpack<std::vector<peerkeys_t>>(trace.action_traces.front().return_value);
}

// Runs the contract's getpeerkeys action, without authorizations or signatures, as a read-only
// transaction and decodes what it returns.
std::vector<peerkeys_t> controller_impl::get_top_producer_keys() {
   try {
      signed_transaction trx;
      trx.actions.emplace_back(std::vector<permission_level>{}, name("korvo"), name("getpeerkeys"), std::vector<char>{});
      if (!is_builtin_activated(builtin_protocol_feature_t::no_duplicate_deferred_id)) {
         // Rounded up to a whole second: a transaction expires at a second's boundary.
         const int64_t us = pending_block_timestamp().to_time_point().time_since_epoch().count();
         // 1'500'000 microseconds become 2 seconds, while exactly 2'000'000 stay 2.
         trx.expiration = jx::time_point_sec(static_cast<uint32_t>((us + 999'999) / 1'000'000));
         trx.set_reference_block(chain_head.id());
      }
      auto packed = std::make_shared<packed_transaction>(std::move(trx), std::vector<jx::crypto::signature>{},
                                                         std::vector<char>{},
                                                         packed_transaction::compression_type::none);
      auto meta = transaction_metadata::create_no_recover_keys(std::move(packed),
                                                               transaction_metadata::trx_type::read_only);
      const transaction_trace_ptr trace =
          push_transaction(meta, jx::time_point::maximum(), jx::microseconds(20'000), 0, false, 0);
      return detail::peer_keys_from_trace(*trace);
   } catch (const boost::interprocess::bad_alloc&) {
      // This type is also a std::exception, so its handler has to come first; it then reaches the
      // caller with its own type and without a log entry here.
      throw;
   } catch (jx::exception& e) {
      JX_WLOG("${details}", ("details", e.to_detail_string()));
      // Caught by non-const reference so that the entry is added to the exception in flight, which
      // the bare throw then passes on.
      e.append_log(JX_LOG_MESSAGE(warn, "rethrow", ));
      throw;
   } catch (const std::exception& e) {
      jx::std_exception_wrapper w(JX_LOG_MESSAGE(warn, "rethrow ${what}: ", ("what", e.what())),
                                  std::current_exception(), jx::detail::exception_type_name(e), e.what());
      JX_WLOG("${details}", ("details", w.to_detail_string()));
      throw w;
   } catch (...) {
      jx::unhandled_exception u(JX_LOG_MESSAGE(warn, "rethrow", ), std::current_exception());
      JX_WLOG("${details}", ("details", u.to_detail_string()));
      throw u;
   }
}

void controller_impl::update_peer_keys() noexcept {
   // The head is tested first because its time and number are read on the next line, before
   // refresh_peer_keys() makes its own checks.
   if (!peer_keys_db.is_active() || !chain_head.is_valid()) return;
   detail::refresh_peer_keys(peer_keys_db, chain_head.block_time(), chain_head.block_num(), configuration.clock(),
                             [this]() { return get_top_producer_keys(); });
}

}  // namespace korvo::chain
