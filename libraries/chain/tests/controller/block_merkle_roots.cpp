// Receipt digests, the transaction root of a list of receipts under both rules, and the pair
// of roots a building block of either kind gives, the legacy pair built on a pool.

#include <korvo/chain/controller/block_merkle_roots.hpp>
#include <korvo/chain/controller/genesis_initialization.hpp>
#include <korvo/chain/merkle.hpp>
#include <korvo/chain/thread_utils.hpp>

#include "support/tolvane_chain_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

digest_type digest_of(const std::string& s) { return jx::sha256::hash(s); }

// The receipt is built from a bare digest, so it holds a transaction id and not a packed
// transaction. The tag alone decides that id: two receipts with the same tag differ only in
// status, CPU and NET.
transaction_receipt id_receipt(const std::string& tag, uint32_t cpu, uint32_t net_words,
                               transaction_receipt::status_enum status = transaction_receipt::executed) {
   transaction_receipt r(digest_of(tag));
   r.status = status;
   r.cpu_usage_us = cpu;
   r.net_usage_words = net_words;
   return r;
}

/// The receipt digest written out byte by byte.
digest_type expected_digest(uint8_t status, uint32_t cpu, const std::vector<uint8_t>& net_leb128,
                            const digest_type& trx) {
   // The order is one status byte, four CPU bytes with the lowest first, the NET bytes, then the
   // 32-byte digest. CPU 0x01020304 therefore goes in as 04 03 02 01. The caller passes NET
   // already encoded, so the expected bytes stand in the test table and are not computed by an
   // encoder that could share a mistake with the tested one.
   std::string bytes;
   bytes.push_back(static_cast<char>(status));
   for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((cpu >> (8 * i)) & 0xff));
   for (uint8_t b : net_leb128) bytes.push_back(static_cast<char>(b));
   bytes.append(trx.data(), digest_type::data_size());
   return jx::sha256::hash(bytes.data(), bytes.size());
}

// A parent under the tolvane rule: the hash of the left digest's bytes followed by the right
// one's, with neither altered. Swapping the arguments gives a different parent.
digest_type node(const digest_type& l, const digest_type& r) {
   std::string bytes(l.data(), digest_type::data_size());
   bytes.append(r.data(), digest_type::data_size());
   return jx::sha256::hash(bytes.data(), bytes.size());
}

// Works on a copy and touches only the highest bit of the first byte. A digest starting with 0x93
// becomes 0x13 with the bit cleared and stays 0x93 with it set.
digest_type with_top_bit(const digest_type& d, bool set) {
   digest_type out = d;
   auto b = static_cast<uint8_t>(out.data()[0]);
   out.data()[0] = static_cast<char>(set ? (b | 0x80u) : (b & 0x7fu));
   return out;
}

// The legacy rule marks the side inside the digests before hashing: top bit clear on the left, set
// on the right. Even a pair made of the same digest twice, as in legacy_node(d3, d3), thus hashes
// two different halves.
digest_type legacy_node(const digest_type& l, const digest_type& r) {
   return node(with_top_bit(l, false), with_top_bit(r, true));
}

TEST(BlockMerkleRoots, ReceiptDigestBytes) {
   struct digest_case {
      const char* label;
      transaction_receipt receipt;
      digest_type expected;
   };
   // The NET values sit around the LEB128 boundary of seven bits per byte. 127 fits in 0x7f; 128
   // needs 0x80 0x01; 300 is 2 * 128 + 44, so its low group 0x2c gets the continuation bit and
   // becomes 0xac, followed by 0x02. Zero still takes one byte.
   const std::vector<digest_case> cases = {
       {"net 0", id_receipt("a", 0, 0), expected_digest(0, 0, {0x00}, digest_of("a"))},
       {"net 127 is one byte", id_receipt("a", 7, 127), expected_digest(0, 7, {0x7f}, digest_of("a"))},
       {"net 128 is two bytes", id_receipt("a", 7, 128), expected_digest(0, 7, {0x80, 0x01}, digest_of("a"))},
       {"cpu little-endian", id_receipt("b", 0x01020304, 300),
        expected_digest(0, 0x01020304, {0xac, 0x02}, digest_of("b"))},
       {"status hashed", id_receipt("b", 1, 1, transaction_receipt::soft_fail),
        expected_digest(1, 1, {0x01}, digest_of("b"))},
       {"expired status", id_receipt("c", 0, 0, transaction_receipt::expired),
        expected_digest(4, 0, {0x00}, digest_of("c"))},
   };
   for (const auto& c : cases) EXPECT_EQ(transaction_receipt_digest(c.receipt), c.expected) << c.label;
}

TEST(BlockMerkleRoots, PackedReceiptHashesThePackedDigestNotTheId) {
   transaction t;
   t.expiration = jx::time_point_sec(77);
   packed_transaction ptrx(std::move(t), std::vector<jx::crypto::signature>{}, std::vector<char>{},
                           packed_transaction::compression_type::none);
   // Two receipts for the same transaction, one carrying it whole and the other just its id. What
   // they hold must be the only difference between them.
   transaction_receipt packed(ptrx);
   transaction_receipt by_id(ptrx.id());
   // NET is set to the same value on both, so that the final inequality can come only from the
   // hashed digest. Status and CPU are left as constructed, and the expected bytes require both to
   // be zero.
   packed.net_usage_words = by_id.net_usage_words = 3;

   EXPECT_EQ(transaction_receipt_digest(packed), expected_digest(0, 0, {0x03}, ptrx.packed_digest()));
   EXPECT_EQ(transaction_receipt_digest(by_id), expected_digest(0, 0, {0x03}, ptrx.id()));
   EXPECT_NE(transaction_receipt_digest(packed), transaction_receipt_digest(by_id));
}

TEST(BlockMerkleRoots, TransactionRootByBothRules) {
   const auto r1 = id_receipt("one", 10, 1), r2 = id_receipt("two", 20, 2), r3 = id_receipt("three", 30, 3);
   const auto d1 = transaction_receipt_digest(r1), d2 = transaction_receipt_digest(r2),
              d3 = transaction_receipt_digest(r3);
   struct root_case {
      const char* label;
      std::vector<transaction_receipt> receipts;
      digest_type tolvane, legacy;
   };
   // Three receipts separate the rules by shape as well as by marking: the tolvane tree pairs d1
   // with d2 and takes d3 up unchanged, while the legacy tree repeats d3 to fill its pair. A
   // single receipt's digest is the root itself, without another hash, and an empty list gives the
   // default digest.
   const std::vector<root_case> cases = {
       {"none", {}, digest_type(), digest_type()},
       {"one", {r1}, d1, d1},
       {"two", {r1, r2}, node(d1, d2), legacy_node(d1, d2)},
       {"three", {r1, r2, r3}, node(node(d1, d2), d3), legacy_node(legacy_node(d1, d2), legacy_node(d3, d3))},
   };
   for (const auto& c : cases) {
      deque_receipts_t receipts(c.receipts.begin(), c.receipts.end());
      // The flag picks the rule: true for tolvane, false for legacy. Both calls read the same
      // deque, so the first must leave it intact for the second.
      EXPECT_EQ(calculate_trx_merkle(receipts, true), c.tolvane) << c.label;
      EXPECT_EQ(calculate_trx_merkle(receipts, false), c.legacy) << c.label;
   }
}

// Runs two threads for the lifetime of the object and stops them in the destructor, so a test that
// returns early through an ASSERT still shuts its pool down. An exception reaching the pool's
// handler is reported as a test failure.
struct chain_pool {
   struct pool_tag {};
   named_thread_pool<pool_tag> pool;
   chain_pool() { pool.start(2, [](const jx::exception& e) { ADD_FAILURE() << e.to_detail_string(); }); }
   ~chain_pool() { pool.stop(); }
};

block_state_legacy_ptr legacy_genesis() {
   genesis_state gs;
   gs.initial_key = tolvane_test::key("producer").get_public_key();
   return make_genesis_block_state(gs);
}

// Each digest hashes the tag plus its index, as in "r0", "r1", so a dropped or reordered entry
// changes the root. Different tags for receipts and actions make swapped roots visible.
std::vector<digest_type> digests(const std::string& tag, size_t n) {
   std::vector<digest_type> out;
   for (size_t i = 0; i < n; ++i) out.push_back(digest_of(tag + std::to_string(i)));
   return out;
}

// Expects the block to hold a digest list: std::get throws if the variant already contains a
// finished root. Tests that want a held root must therefore call this first and overwrite the
// variant afterwards. Whichever action lists the block has get the same digests.
void fill(building_block& bb, const std::vector<digest_type>& receipts, const std::vector<digest_type>& actions) {
   auto& held = std::get<digest_deque>(bb.trx_mroot_or_receipt_digests());
   held.assign(receipts.begin(), receipts.end());
   auto& ad = bb.action_receipt_digests();
   if (ad.legacy_digests) ad.legacy_digests->assign(actions.begin(), actions.end());
   if (ad.tolvane_digests) ad.tolvane_digests->assign(actions.begin(), actions.end());
}

TEST(BlockMerkleRoots, LegacyPairOnThePoolMovesTheListsOut) {
   chain_pool pool;
   const auto parent = legacy_genesis();
   // Five is odd on two levels of the legacy tree (5, 3, 2, 1), so the repetition happens more
   // than once. The action list is two longer than the receipt list, which keeps it non-empty even
   // when n is 0.
   for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(300)}) {
      SCOPED_TRACE(n);
      const auto receipts = digests("r", n), actions = digests("a", n + 2);
      // Held by pointer so that the block can be destroyed before the roots are compared.
      auto bb = std::make_unique<building_block>(*parent, parent->header.timestamp.next(), 0,
                                                 std::vector<digest_type>{});
      fill(*bb, receipts, actions);
      const auto [trx_root, action_root] = building_block_merkle_roots(*bb, pool.pool.event_loop());
      // The variant must still contain the list alternative, now empty; the other alternative
      // would make std::get throw.
      EXPECT_TRUE(std::get<digest_deque>(bb->trx_mroot_or_receipt_digests()).empty());
      EXPECT_TRUE(bb->action_receipt_digests().legacy_digests->empty());
      EXPECT_EQ(bb->action_receipt_digests().tolvane_digests->size(), actions.size())
          << "the tolvane list of a legacy block is kept for the switch";
      bb.reset();  // nothing may still read the block once the roots are back
      EXPECT_EQ(trx_root, calculate_merkle_legacy(deque_digests_t(receipts.begin(), receipts.end())));
      EXPECT_EQ(action_root, calculate_merkle_legacy(deque_digests_t(actions.begin(), actions.end())));
      // Pins the empty root to a fixed value, since the comparison above uses the library's own
      // function on both sides.
      if (n == 0) {
         EXPECT_EQ(trx_root, digest_type());
      }
   }
}

TEST(BlockMerkleRoots, HeldTransactionRootIsAnsweredInEitherKind) {
   chain_pool pool;
   const digest_type held_root = digest_of("received block's root");
   const auto actions = digests("a", 3);

   const auto legacy_parent = legacy_genesis();
   building_block legacy(*legacy_parent, legacy_parent->header.timestamp.next(), 0, {});
   fill(legacy, digests("r", 4), actions);
   // Replaces the four receipt digests with a finished root. A root computed from those digests
   // would differ from it, so the checks below can tell an answer that was passed through from one
   // that was recalculated.
   legacy.trx_mroot_or_receipt_digests() = held_root;
   const auto legacy_pair = building_block_merkle_roots(legacy, pool.pool.event_loop());
   EXPECT_EQ(legacy_pair.first, held_root);
   EXPECT_EQ(legacy_pair.second, calculate_merkle_legacy(deque_digests_t(actions.begin(), actions.end())));
   // Unlike a digest list, which the legacy pair moves out, a held root stays in the block after
   // the call.
   EXPECT_EQ(std::get<digest_type>(legacy.trx_mroot_or_receipt_digests()), held_root);

   auto parent = std::make_shared<block_state>();
   // Fills just the header-state part of a fresh block state; the building block below takes its
   // parent id and timestamp from there.
   static_cast<block_header_state&>(*parent) = tolvane_test::genesis(10, 120);
   building_block tolvane(*parent, building_block_input{parent->block_id, parent->header.timestamp,
                                                        parent->header.timestamp.next(), name("alice"), {}});
   fill(tolvane, digests("r", 4), actions);
   tolvane.trx_mroot_or_receipt_digests() = held_root;
   const auto tolvane_pair = building_block_merkle_roots(tolvane, pool.pool.event_loop());
   EXPECT_EQ(tolvane_pair.first, held_root);
   EXPECT_EQ(tolvane_pair.second, calculate_merkle(actions));
}

TEST(BlockMerkleRoots, TolvanePairLeavesTheListsInPlace) {
   chain_pool pool;
   auto parent = std::make_shared<block_state>();
   static_cast<block_header_state&>(*parent) = tolvane_test::genesis(10, 120);
   for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(300)}) {
      SCOPED_TRACE(n);
      building_block bb(*parent, building_block_input{parent->block_id, parent->header.timestamp,
                                                      parent->header.timestamp.next(), name("alice"), {}});
      const auto receipts = digests("r", n), actions = digests("a", n + 1);
      fill(bb, receipts, actions);
      const auto [trx_root, action_root] = building_block_merkle_roots(bb, pool.pool.event_loop());
      EXPECT_EQ(trx_root, calculate_merkle(receipts));
      EXPECT_EQ(action_root, calculate_merkle(actions));
      // The same lists would be empty after a legacy call. Here both must keep their full length.
      EXPECT_EQ(std::get<digest_deque>(bb.trx_mroot_or_receipt_digests()).size(), n);
      EXPECT_EQ(bb.action_receipt_digests().tolvane_digests->size(), n + 1);
   }
}

TEST(BlockMerkleRoots, MissingListOfTheKindIsRefused) {
   chain_pool pool;
   const auto parent = legacy_genesis();
   building_block bb(*parent, parent->header.timestamp.next(), 0, {});
   // Disengages the optional, which is not the same as leaving the list empty: an empty list has a
   // valid root, while a legacy block with no legacy list has nothing to compute from and must
   // throw.
   bb.action_receipt_digests().legacy_digests.reset();
   EXPECT_THROW(building_block_merkle_roots(bb, pool.pool.event_loop()), misc_exception);
}

}  // namespace

namespace {

// Built from the same tag and indexes as digests("r", n), so a test can recompute the expected
// root after this list has been moved into a task.
digest_deque receipt_list(size_t n) {
   const auto d = digests("r", n);
   return digest_deque(d.begin(), d.end());
}
action_digests_t::digests_t action_list(size_t n) {
   const auto d = digests("a", n);
   return action_digests_t::digests_t(d.begin(), d.end());
}

// A type of its own lets the catch clauses match just the errors thrown by the tasks; a different
// exception escapes and fails the test.
struct task_failure : std::runtime_error {
   using std::runtime_error::runtime_error;
};

TEST(BlockMerkleRoots, LegacyTasksBothEndBeforeTheCallDoes) {
   chain_pool pool;
   // Atomic because a pool thread writes it and the test thread reads it.
   std::atomic<bool> trx_task_done{false};
   // the action task fails at once while the transaction task is still working
   try {
      detail::legacy_roots_on_pool(
          receipt_list(4), action_list(4), pool.pool.event_loop(),
          [&](digest_deque&& l) {
             // The delay makes the action task's failure arrive first. The flag is set after it,
             // so a call that rethrew without waiting would leave the flag false at the final
             // check. The lambda also refers to a local of this test, which must not go out of
             // scope while the task runs.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             trx_task_done = true;
             return calculate_merkle_legacy(std::move(l));
          },
          [](action_digests_t::digests_t&&) -> digest_type { throw task_failure("action"); });
      FAIL() << "the action task's failure was lost";
   } catch (const task_failure& e) {
      EXPECT_STREQ(e.what(), "action");
   }
   EXPECT_TRUE(trx_task_done) << "the transaction task outlived the call";
}

TEST(BlockMerkleRoots, LegacyTaskFailures) {
   chain_pool pool;
   struct failure_case {
      const char* label;
      bool trx_fails, action_fails;
      const char* expected;
   };
   // When both tasks fail, one error has to be chosen, and it is the action task's. With a single
   // failure that task's own error must come through, whichever side it is on.
   for (const auto& c : {failure_case{"both: the action task's error", true, true, "action"},
                         failure_case{"transaction task only", true, false, "trx"},
                         failure_case{"action task only", false, true, "action"}}) {
      SCOPED_TRACE(c.label);
      try {
         detail::legacy_roots_on_pool(
             receipt_list(3), action_list(3), pool.pool.event_loop(),
             [&](digest_deque&& l) -> digest_type {
                if (c.trx_fails) throw task_failure("trx");
                return calculate_merkle_legacy(std::move(l));
             },
             [&](action_digests_t::digests_t&& l) -> digest_type {
                if (c.action_fails) throw task_failure("action");
                return calculate_merkle_legacy(std::move(l));
             });
         ADD_FAILURE() << "no failure";
      } catch (const task_failure& e) {
         EXPECT_STREQ(e.what(), c.expected);
      }
   }
}

TEST(BlockMerkleRoots, LegacyTasksRunOnThePool) {
   chain_pool pool;
   const auto caller = std::this_thread::get_id();
   // Plain variables are enough here because the call returns only after both tasks have ended, so
   // the reads below cannot overlap the writes.
   std::thread::id trx_thread, action_thread;
   const auto [trx, action] = detail::legacy_roots_on_pool(
       receipt_list(2), action_list(3), pool.pool.event_loop(),
       [&](digest_deque&& l) {
          trx_thread = std::this_thread::get_id();
          return calculate_merkle_legacy(std::move(l));
       },
       [&](action_digests_t::digests_t&& l) {
          action_thread = std::this_thread::get_id();
          return calculate_merkle_legacy(std::move(l));
       });
   // Each id is compared with the caller's and not with the other task's, as one pool thread may
   // run both tasks in turn.
   EXPECT_NE(trx_thread, caller);
   EXPECT_NE(action_thread, caller);
   const auto r = digests("r", 2), a = digests("a", 3);
   EXPECT_EQ(trx, calculate_merkle_legacy(deque_digests_t(r.begin(), r.end())));
   EXPECT_EQ(action, calculate_merkle_legacy(deque_digests_t(a.begin(), a.end())));
}

}  // namespace
