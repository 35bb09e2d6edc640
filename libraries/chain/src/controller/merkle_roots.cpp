// The transaction and action merkle roots of a block: receipt digests, the transaction root
// of a list of receipts, and the pair of roots of a building block by the rule of its kind.

#include <korvo/chain/controller/block_merkle_roots.hpp>

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/merkle.hpp>

#include <boost/asio/post.hpp>

#include <future>
#include <variant>

namespace korvo::chain {

digest_type transaction_receipt_digest(const transaction_receipt& receipt) {
   jx::sha256::encoder enc;
   enc.put(static_cast<char>(static_cast<uint8_t>(receipt.status)));
   const uint32_t cpu = receipt.cpu_usage_us;
   for (int shift = 0; shift < 32; shift += 8) enc.put(static_cast<char>((cpu >> shift) & 0xffu));
   uint32_t words = receipt.net_usage_words.value;
   do {
      uint8_t byte = words & 0x7fu;
      words >>= 7;
      if (words != 0) byte |= 0x80u;
      enc.put(static_cast<char>(byte));
   } while (words != 0);
   const digest_type trx = std::visit(
       [](const auto& t) -> digest_type {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, packed_transaction>)
             return t.packed_digest();
          else
             return t;
       },
       receipt.trx);
   enc.write(trx.data(), digest_type::data_size());
   return enc.result();
}

namespace {

digest_deque receipt_digests(const deque_receipts_t& receipts) {
   digest_deque digests;
   for (const auto& r : receipts) digests.push_back(transaction_receipt_digest(r));
   return digests;
}

}  // namespace

digest_type calculate_trx_merkle(const deque_receipts_t& receipts, bool tolvane_rule) {
   digest_deque digests = receipt_digests(receipts);
   if (tolvane_rule) return calculate_merkle(digests);
   return calculate_merkle_legacy(std::move(digests));
}

bool receipts_give_transaction_root(const signed_block& b) {
   const bool tolvane_rule = b.schedule_version == block_header::proper_tolvane_schedule_version;
   digest_deque digests = receipt_digests(b.transactions);
   // One block's root, on the calling thread: its proof starts no pool, so a thread the system
   // will not give never decides whether these bytes are a block.
   const digest_type root = tolvane_rule ? calculate_merkle_on_calling_thread(digests.cbegin(), digests.cend())
                                         : calculate_merkle_legacy(std::move(digests));
   return root == b.transaction_mroot;
}

digest_type controller_impl::calculate_trx_merkle(const deque_receipts_t& receipts, bool tolvane_rule) {
   return korvo::chain::calculate_trx_merkle(receipts, tolvane_rule);
}

namespace {

template <typename Digests>
Digests& kind_list(std::optional<Digests>& list, const char* kind) {
   if (!list)
      JX_THROW_EXCEPTION(misc_exception, "the building block keeps no ${kind} action digests", ("kind", kind));
   return *list;
}

}  // namespace

namespace detail {

// The lists were moved out of the building block on the calling thread before anything is
// posted: the tasks own what they work on, and no pool thread ever touches the building
// block. Both futures are awaited before either result is taken, so no task outlives this
// call even when the other one failed.
std::pair<digest_type, digest_type> legacy_roots_on_pool(
    digest_deque receipt_digests, action_digests_t::digests_t action_digests, boost::asio::io_context& chain_pool,
    const std::function<digest_type(digest_deque&&)>& trx_root,
    const std::function<digest_type(action_digests_t::digests_t&&)>& action_root) {
   std::packaged_task<digest_type()> trx_task(
       [&trx_root, list = std::move(receipt_digests)]() mutable { return trx_root(std::move(list)); });
   std::packaged_task<digest_type()> action_task(
       [&action_root, list = std::move(action_digests)]() mutable { return action_root(std::move(list)); });
   auto trx_future = trx_task.get_future();
   auto action_future = action_task.get_future();
   boost::asio::post(chain_pool, std::move(trx_task));
   try {
      boost::asio::post(chain_pool, std::move(action_task));
   } catch (...) {
      trx_future.wait();
      throw;
   }
   action_future.wait();
   trx_future.wait();
   const digest_type action = action_future.get();  // its error first
   const digest_type trx = trx_future.get();
   return {trx, action};
}

}  // namespace detail

std::pair<digest_type, digest_type> building_block_merkle_roots(building_block& bb,
                                                                boost::asio::io_context& chain_pool) {
   if (auto* legacy = std::get_if<building_block::building_block_legacy>(&bb.v)) {
      auto& action_list = kind_list(legacy->action_receipt_digests.legacy_digests, "legacy");
      auto& held = legacy->trx_mroot_or_receipt_digests;
      if (const auto* root = std::get_if<digest_type>(&held)) {
         action_digests_t::digests_t actions = std::move(action_list);
         action_list.clear();
         return {*root, calculate_merkle_legacy(std::move(actions))};
      }
      auto& receipt_list = std::get<digest_deque>(held);
      digest_deque receipts = std::move(receipt_list);
      receipt_list.clear();
      action_digests_t::digests_t actions = std::move(action_list);
      action_list.clear();
      return detail::legacy_roots_on_pool(
          std::move(receipts), std::move(actions), chain_pool,
          [](digest_deque&& list) { return calculate_merkle_legacy(std::move(list)); },
          [](action_digests_t::digests_t&& list) { return calculate_merkle_legacy(std::move(list)); });
   }
   auto& tolvane = std::get<building_block::building_block_if>(bb.v);
   const auto& action_list = kind_list(tolvane.action_receipt_digests.tolvane_digests, "tolvane");
   const auto& held = tolvane.trx_mroot_or_receipt_digests;
   const digest_type trx_root = std::visit(
       [](const auto& h) -> digest_type {
          if constexpr (std::is_same_v<std::decay_t<decltype(h)>, digest_type>)
             return h;
          else
             return calculate_merkle(h);
       },
       held);
   return {trx_root, calculate_merkle(action_list.cbegin(), action_list.cend())};
}

}  // namespace korvo::chain
