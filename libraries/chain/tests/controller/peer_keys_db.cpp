// The producers' peer-key cache: merging the contract's answers and when a refresh asks.

#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/peer_keys_db.hpp>
#include <korvo/chain/trace.hpp>

#include <jx/crypto/private_key.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;

namespace {

// Exercises the peer-key cache first on its own and then through the functions that feed it.
// Merges go straight into a peer_keys_db_t, and lookups then show the rank and key held for a
// producer. The refresh tests pass refresh_peer_keys a lambda as the fetch step, so they can count
// the calls or make it throw. The remaining tests cover the packed answer and how
// peer_keys_from_trace reads it out of a transaction trace. Keys are derived from a seed string,
// so equal seeds give equal keys and can be compared across calls.
jx::crypto::public_key key(const std::string& seed) {
   return jx::crypto::private_key::regenerate(jx::sha256::hash(seed)).get_public_key();
}

// A nullopt seed leaves peer_key unset, which stands for a producer that is listed without a key.
peerkeys_t entry(const char* producer, std::optional<std::string> seed) {
   peerkeys_t e;
   e.producer_name = name(producer);
   if (seed) e.peer_key = key(*seed);
   return e;
}

}  // namespace

TEST(peer_keys_db, merge_keeps_exactly_the_answer_and_flags_configured_changes_once) {
   peer_keys_db_t db;
   // Bob is left out on purpose: his change from b1 to b2 is merged, yet must not raise the
   // configured flag.
   db.set_active({name("alice"), name("carol")});

   struct step {
      const char* what;
      std::vector<peerkeys_t> answer;
      bool configured_changed;
      uint32_t last_update;
   };
   // The steps share one cache, so their order matters: an expectation describes the change
   // against the step before. Rank is the position in the answer, so moving alice from index 0 to
   // 1 counts as a change even though her key stays a1.
   const std::vector<step> steps = {
       {"first answer", {entry("alice", "a1"), entry("bob", "b1"), entry("carol", std::nullopt)}, true, 120},
       {"same answer again", {entry("alice", "a1"), entry("bob", "b1"), entry("carol", std::nullopt)}, false, 240},
       {"unconfigured producer changes key", {entry("alice", "a1"), entry("bob", "b2"), entry("carol", std::nullopt)},
        false, 360},
       {"configured producer changes rank only", {entry("bob", "b2"), entry("alice", "a1"), entry("carol", std::nullopt)},
        true, 480},
       {"empty answer changes nothing", {}, false, 480},
       {"configured producer drops out", {entry("bob", "b2"), entry("alice", "a1")}, true, 720},
   };
   uint32_t block = 0;
   for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      // The block number advances for the empty answer too. That step runs at block 600 but must
      // still report 480, and the last one then reports 720.
      block += 120;
      db.update_peer_keys(block, s.answer);
      EXPECT_EQ(db.configured_peer_keys_updated(), s.configured_changed);
      EXPECT_FALSE(db.configured_peer_keys_updated());  // reported once
      EXPECT_EQ(db.last_update_block_num(), s.last_update);
      // After an empty answer the cache still holds the three earlier entries, so comparing its
      // size with the answer's 0 would fail.
      if (s.answer.empty()) continue;
      EXPECT_EQ(db.size(), s.answer.size());
      for (std::size_t i = 0; i < s.answer.size(); ++i) {
         auto info = db.get_peer_info(s.answer[i].producer_name);
         ASSERT_TRUE(info.has_value());
         EXPECT_EQ(info->rank, static_cast<int32_t>(i));
         // For carol both sides are empty: a producer without a key is still found and has a rank.
         EXPECT_EQ(info->key, s.answer[i].peer_key);
      }
   }
   // Her entry must be gone once an answer omits her; a merge that merely added or updated entries
   // would leave it behind.
   EXPECT_FALSE(db.get_peer_info(name("carol")).has_value());
}

TEST(peer_keys_db, producer_listed_twice_keeps_its_later_entry) {
   peer_keys_db_t db;
   db.set_active({});
   // Alice appears at index 0 and index 2. The later entry supplies both her key and her rank, so
   // bob keeps rank 1 and no entry has rank 0.
   db.update_peer_keys(1, {entry("alice", "a1"), entry("bob", "b1"), entry("alice", "a2")});
   auto info = db.get_peer_info(name("alice"));
   ASSERT_TRUE(info.has_value());
   EXPECT_EQ(info->rank, 2);
   EXPECT_EQ(info->key, key("a2"));
   EXPECT_EQ(db.size(), 2u);
}

TEST(peer_keys_refresh, asks_only_when_active_recent_and_due) {
   // One reading of the clock serves both as the current time and as the base of the head's age,
   // which makes the 300 s boundary exact.
   const jx::time_point now = jx::time_point::now();
   struct case_t {
      const char* what;
      bool active;
      jx::microseconds head_age;
      uint32_t head_num;
      bool merged_before;
      bool asks;
   };
   // The multiple of 120 is tested on the block after the head: head 239 gives 240 and asks, head
   // 120 gives 121 and does not. Before the first merge the number is irrelevant, so head 5 asks
   // as well.
   const std::vector<case_t> cases = {
       {"inactive", false, jx::seconds(0), 118, false, false},
       {"head 301 s old", true, jx::seconds(301), 118, false, false},
       {"head exactly 300 s old", true, jx::seconds(300), 118, false, true},
       {"first refresh at any number", true, jx::seconds(1), 5, false, true},
       {"after a merge, not a multiple of 120", true, jx::seconds(1), 120, true, false},
       {"after a merge, block 240", true, jx::seconds(1), 239, true, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      peer_keys_db_t db;
      if (c.active) db.set_active({name("alice")});
      // The earlier merge stores a0, so finding a1 below proves that the refresh replaced it.
      if (c.merged_before) db.update_peer_keys(120, {entry("alice", "a0")});
      int asked = 0;
      detail::refresh_peer_keys(db, now - c.head_age, c.head_num, now, [&asked]() {
         ++asked;
         return std::vector<peerkeys_t>{entry("alice", "a1")};
      });
      EXPECT_EQ(asked, c.asks ? 1 : 0);
      if (c.asks) {
         // The answer is recorded under the block being built on the head, for example 119 for
         // head 118.
         EXPECT_EQ(db.last_update_block_num(), c.head_num + 1);
         EXPECT_EQ(db.get_peer_info(name("alice"))->key, key("a1"));
      }
   }
}

TEST(peer_keys_refresh, a_failing_fetch_is_logged_and_changes_nothing) {
   const jx::time_point now = jx::time_point::now();
   // The three kinds are a chain exception, a standard exception and a thrown int, which matches
   // neither type. None may escape refresh_peer_keys.
   for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(kind);
      peer_keys_db_t db;
      db.set_active({name("alice")});
      brivon_test::log_capture logs(jx::log_level::warn);
      detail::refresh_peer_keys(db, now, 10, now, [kind]() -> std::vector<peerkeys_t> {
         if (kind == 0) JX_THROW_EXCEPTION(misc_exception, "getpeerkeys failed", );
         if (kind == 1) throw std::runtime_error("unpack failed");
         throw 3;
      });
      EXPECT_EQ(db.last_update_block_num(), 0u);
      EXPECT_EQ(db.size(), 0u);
      EXPECT_FALSE(db.configured_peer_keys_updated());
      ASSERT_EQ(logs.messages().size(), 1u);
      const std::string expected[] = {"getpeerkeys failed", "rethrow unpack failed: ", "rethrow"};
      EXPECT_NE(logs.messages()[0].find(expected[kind]), std::string::npos) << logs.messages()[0];
   }
}

TEST(peer_keys_db, answer_unpacks_from_its_packed_form) {
   const std::vector<peerkeys_t> answer = {entry("alice", "a1"), entry("bob", std::nullopt)};
   const auto bytes = jx::raw::pack(answer);
   EXPECT_EQ(jx::raw::unpack<std::vector<peerkeys_t>>(bytes), answer);
   auto bad_flag = bytes;
   // The packed form starts with one byte for the element count and eight for alice's name, so her
   // flag is at index 9. Any value but 0 or 1 must be rejected.
   bad_flag[1 + 8] = 2;  // alice's presence flag
   EXPECT_ANY_THROW(jx::raw::unpack<std::vector<peerkeys_t>>(bad_flag));
   auto too_many = jx::raw::pack(jx::unsigned_int(1048577));
   EXPECT_ANY_THROW(jx::raw::unpack<std::vector<peerkeys_t>>(too_many));
}

TEST(peer_keys_fetch, answer_is_read_from_the_first_action_trace) {
   transaction_trace trace;
   EXPECT_TRUE(detail::peer_keys_from_trace(trace).empty());  // no action trace
   trace.action_traces.emplace_back();
   EXPECT_TRUE(detail::peer_keys_from_trace(trace).empty());  // no return value
   const std::vector<peerkeys_t> answer = {entry("alice", "a1"), entry("bob", std::nullopt)};
   trace.action_traces.front().return_value = jx::raw::pack(answer);
   EXPECT_EQ(detail::peer_keys_from_trace(trace), answer);

   // The return value packed above is still in place, so this shows that a failed trace throws
   // even when it carries a readable answer.
   trace.except = misc_exception(JX_LOG_MESSAGE(error, "getpeerkeys failed", ));
   EXPECT_THROW(detail::peer_keys_from_trace(trace), jx::exception);
   // Both error fields are now set. The raised exception must win and keep its own type.
   trace.raised_exception = std::make_exception_ptr(std::runtime_error("raised as it was"));
   EXPECT_THROW(detail::peer_keys_from_trace(trace), std::runtime_error);
}
