#pragma once
// Producers' peer keys: the network key that the system contract publishes for each of its
// top-ranked producers, cached by producer name. The controller refreshes the cache from the
// contract's read-only "getpeerkeys" action while it applies blocks near the present; other
// threads read it. A flag reports that the entry of a producer named at switch-on changed.

#include <korvo/chain/name.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/time.hpp>

#include <boost/container/flat_set.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace korvo::chain {

/// One entry of the contract's answer.
struct peerkeys_t {
   name producer_name;
   std::optional<jx::crypto::public_key> peer_key;
   friend bool operator==(const peerkeys_t&, const peerkeys_t&) = default;
};

/// The cached entry of one producer.
struct peer_info_t {
   int32_t rank = -1;  ///< position in the last answer, 0 for the first
   std::optional<jx::crypto::public_key> key;
   friend bool operator==(const peer_info_t&, const peer_info_t&) = default;
};

class peer_keys_db_t {
 public:
   struct name_hash {
      std::size_t operator()(name n) const noexcept { return std::hash<uint64_t>()(n.to_uint64_t()); }
   };
   using peer_key_map_t = boost::unordered_flat_map<name, peer_info_t, name_hash>;

   peer_keys_db_t() = default;
   peer_keys_db_t(const peer_keys_db_t&) = delete;
   peer_keys_db_t& operator=(const peer_keys_db_t&) = delete;

   /// Takes over the producers to watch and switches retrieval on (there is no way back).
   /// Must finish before the first refresh; takes no lock.
   void set_active(boost::container::flat_set<name> configured);
   bool is_active() const { return _active; }

   std::optional<peer_info_t> get_peer_info(name n) const;
   /// Reports, once, that a configured producer's entry changed since the last call.
   bool configured_peer_keys_updated();

   /// Block number of the last merge of a non-empty answer; 0 before the first.
   uint32_t last_update_block_num() const { return _last_update_block_num; }
   /// Merges an answer: afterwards the cache holds exactly its producers, ranked by position.
   void update_peer_keys(uint32_t block_num, const std::vector<peerkeys_t>& keys);

   std::size_t size() const;

 private:
   bool _active = false;
   uint32_t _last_update_block_num = 0;
   boost::container::flat_set<name> _configured_producers;
   std::atomic<bool> _configured_keys_changed{false};
   mutable std::mutex _mtx;
   peer_key_map_t _peer_infos;
};

struct transaction_trace;

namespace detail {
/// The answer of the contract's "getpeerkeys" action in a read-only transaction's trace: the
/// failure it holds is rethrown; no action trace or an empty return value is an empty answer.
std::vector<peerkeys_t> peer_keys_from_trace(const transaction_trace& trace);

/// One refresh of the cache: nothing while retrieval is off or the chain head is more than 300
/// seconds behind `now`; after a first non-empty merge only for blocks whose number (the head's
/// plus 1) is a multiple of 120. A failure of `fetch` is logged at warn and dropped.
void refresh_peer_keys(peer_keys_db_t& db, jx::time_point head_block_time, uint32_t head_block_num,
                       jx::time_point now, const std::function<std::vector<peerkeys_t>()>& fetch) noexcept;
}  // namespace detail

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::peerkeys_t, (producer_name)(peer_key))
