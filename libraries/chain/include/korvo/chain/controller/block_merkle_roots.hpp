#pragma once
// The two merkle roots a block header carries: the transaction root over the digests of the
// block's transaction receipts, and the action root over the receipt digests of the actions
// the block executed. A legacy block builds both trees by canonical pairs, a tolvane block by
// the power-of-two split.

#include <korvo/chain/block.hpp>
#include <korvo/chain/controller/pending_block.hpp>

#include <jx/crypto/sha256.hpp>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <utility>

namespace korvo::chain {

/// The leaf of the transaction tree for one receipt: SHA-256 over the status (1 byte), the
/// CPU microseconds (4 bytes, little-endian), the NET words (LEB128) and 32 bytes: the
/// transaction id, or the packed transaction's packed digest.
digest_type transaction_receipt_digest(const transaction_receipt& receipt);

/// The transaction root of `receipts` by the tolvane rule (true) or the legacy rule (false).
digest_type calculate_trx_merkle(const deque_receipts_t& receipts, bool tolvane_rule);

/// Whether the receipts of `b` give the transaction root its header holds, by the rule the
/// controller checks a block of its kind with: the tolvane rule for a proper tolvane block, the
/// legacy rule for any other (a block of the switch to tolvane included). Computed on the
/// calling thread: no pool is started for it.
bool receipts_give_transaction_root(const signed_block& b);

/// (transaction root, action root) of a building block by the rule of its kind. A block that
/// holds a received block's transaction root answers that root. The legacy kind moves its
/// receipt digests and legacy action digests out and builds the two trees at the same time on
/// `chain_pool`, returning only when both tasks have finished (a failed action task's error
/// leaves first); the tolvane kind reads its lists in place on the calling thread.
std::pair<digest_type, digest_type> building_block_merkle_roots(building_block& bb,
                                                                boost::asio::io_context& chain_pool);

namespace detail {
/// The legacy pair's two tasks on `chain_pool`, each owning its list: (transaction root,
/// action root). Returns, or throws, only after both tasks have ended; when both fail, the
/// action task's error is the one thrown. The tree builders are parameters so that tests can
/// make a task fail or linger.
std::pair<digest_type, digest_type> legacy_roots_on_pool(
    digest_deque receipt_digests, action_digests_t::digests_t action_digests, boost::asio::io_context& chain_pool,
    const std::function<digest_type(digest_deque&&)>& trx_root,
    const std::function<digest_type(action_digests_t::digests_t&&)>& action_root);
}  // namespace detail

}  // namespace korvo::chain
