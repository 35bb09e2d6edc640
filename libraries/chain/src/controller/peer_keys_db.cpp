// The producers' peer-key cache and its refresh from the system contract.

#include "controller_impl.hpp"

#include <korvo/chain/peer_keys_db.hpp>

#include <jx/log/logger.hpp>

namespace korvo::chain {

void peer_keys_db_t::set_active(boost::container::flat_set<name> configured) {
   _configured_producers = std::move(configured);
   _active = true;
}

std::optional<peer_info_t> peer_keys_db_t::get_peer_info(name n) const {
   std::lock_guard g(_mtx);
   auto it = _peer_infos.find(n);
   if (it == _peer_infos.end()) return {};
   return it->second;
}

bool peer_keys_db_t::configured_peer_keys_updated() { return _configured_keys_changed.exchange(false); }

std::size_t peer_keys_db_t::size() const {
   std::lock_guard g(_mtx);
   return _peer_infos.size();
}

void peer_keys_db_t::update_peer_keys(uint32_t block_num, const std::vector<peerkeys_t>& keys) {
   if (keys.empty()) return;
   _last_update_block_num = block_num;

   // Built without the lock: readers only wait for the comparison and replacement.
   peer_key_map_t fresh;
   for (std::size_t i = 0; i < keys.size(); ++i)
      fresh[keys[i].producer_name] = peer_info_t{static_cast<int32_t>(i), keys[i].peer_key};

   std::lock_guard g(_mtx);
   bool changed = false;
   boost::unordered::erase_if(_peer_infos, [&](const auto& entry) {
      if (fresh.contains(entry.first)) return false;
      if (_configured_producers.contains(entry.first)) changed = true;
      return true;
   });
   for (const auto& [producer, info] : fresh) {
      auto it = _peer_infos.find(producer);
      if (it != _peer_infos.end() && it->second == info) continue;
      _peer_infos.insert_or_assign(producer, info);
      if (_configured_producers.contains(producer)) changed = true;
   }
   if (changed) _configured_keys_changed.exchange(true);
}

namespace detail {

void refresh_peer_keys(peer_keys_db_t& db, jx::time_point head_block_time, uint32_t head_block_num,
                       jx::time_point now, const std::function<std::vector<peerkeys_t>()>& fetch) noexcept {
   if (!db.is_active()) return;
   if (now - head_block_time > jx::seconds(300)) return;
   const uint32_t block_num = head_block_num + 1;
   if (db.last_update_block_num() != 0 && block_num % 120 != 0) return;
   try {
      try {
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

void controller_impl::update_peer_keys() noexcept {
   if (!peer_keys_db.is_active() || !chain_head.is_valid()) return;
   detail::refresh_peer_keys(peer_keys_db, chain_head.block_time(), chain_head.block_num(), jx::time_point::now(),
                             [this]() { return get_top_producer_keys(); });
}

}  // namespace korvo::chain
