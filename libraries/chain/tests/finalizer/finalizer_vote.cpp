// One local finalizer's vote decision (monotony, liveness, safety, strong or weak), the
// signing of its vote, and the update of its record from a received strong QC.

#include "support/vote_fixtures.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finalizer/finalizer.hpp>

#include <jx/crypto/bls_utils.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vote_test;
using decision = finalizer::vote_decision;

namespace {

struct fixture {
   finalizer_policy_ptr policy = make_policy(1, 1, {1});
   fake_block_ptr g = genesis_block(10, 100, policy);

   finalizer fresh(const block_ref& lock) const {
      finalizer f{keys(1)[0].priv, {}};
      f.fsi.lock = lock;
      return f;
   }
};

size_t count_level(const vote_log_capture& log, jx::log_level l) {
   size_t n = 0;
   for (const auto& e : log.entries()) n += e.level == l;
   return n;
}

}  // namespace

TEST(finalizer_decision, first_vote_after_the_default_record_is_strong) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   finalizer fin = f.fresh(make_block_ref(*f.g));
   const auto out = fin.decide_vote(*a11);
   EXPECT_EQ(out.decision, decision::strong_vote);
   EXPECT_TRUE(out.monotony_check);
   EXPECT_FALSE(out.liveness_check);  // q (slot 100) is not after the lock (slot 100)
   EXPECT_TRUE(out.safety_check);     // but the block descends from the lock
   EXPECT_EQ(fin.fsi.last_vote, make_block_ref(*a11));
   EXPECT_EQ(fin.fsi.lock, make_block_ref(*f.g));  // q equal to the lock's time keeps the lock
   EXPECT_EQ(fin.fsi.branch_switch_time, block_timestamp_type());
}

TEST(finalizer_decision, liveness_moves_the_lock_and_skips_the_safety_check) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   finalizer fin = f.fresh(make_block_ref(*f.g));
   ASSERT_EQ(fin.decide_vote(*a11).decision, decision::strong_vote);
   const auto out = fin.decide_vote(*a12);
   EXPECT_EQ(out.decision, decision::strong_vote);
   EXPECT_TRUE(out.liveness_check);
   EXPECT_FALSE(out.safety_check);  // not evaluated, although a12 descends from the lock
   EXPECT_EQ(fin.fsi.lock, make_block_ref(*a11));
   EXPECT_EQ(fin.fsi.last_vote, make_block_ref(*a12));
}

TEST(finalizer_decision, repeated_decision_on_the_last_voted_block_is_silent) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   finalizer fin = f.fresh(make_block_ref(*f.g));
   ASSERT_EQ(fin.decide_vote(*a11).decision, decision::strong_vote);
   const auto before = fin.fsi;
   vote_log_capture log;
   const auto out = fin.decide_vote(*a11);
   EXPECT_EQ(out.decision, decision::no_vote);
   EXPECT_FALSE(out.monotony_check);
   EXPECT_EQ(fin.fsi, before);
   EXPECT_TRUE(log.entries().empty());
}

TEST(finalizer_decision, same_time_other_block_fails_monotony_with_its_message) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   auto b11 = child_block(*f.g, 101, {10, true}, "other");
   finalizer fin = f.fresh(make_block_ref(*f.g));
   ASSERT_EQ(fin.decide_vote(*a11).decision, decision::strong_vote);
   const auto before = fin.fsi;
   vote_log_capture log;
   EXPECT_EQ(fin.decide_vote(*b11).decision, decision::no_vote);
   EXPECT_EQ(fin.fsi, before);
   ASSERT_EQ(log.entries().size(), 1u);
   EXPECT_NE(log.entries()[0].text.find("monotony check failed, block 11 "), std::string::npos);
   EXPECT_EQ(log.entries()[0].level, jx::log_level::debug);
   // An older block fails too.
   auto old = child_block(*f.g, 100, {10, true}, "old");
   EXPECT_EQ(fin.decide_vote(*old).decision, decision::no_vote);
}

TEST(finalizer_decision, empty_lock_cannot_vote) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   finalizer fin = f.fresh(block_ref{});
   vote_log_capture log;
   const auto out = fin.decide_vote(*a11);
   EXPECT_EQ(out.decision, decision::no_vote);
   EXPECT_TRUE(out.monotony_check);
   EXPECT_FALSE(out.liveness_check);
   EXPECT_FALSE(out.safety_check);
   EXPECT_TRUE(fin.fsi.has_no_history());
   EXPECT_EQ(count_level(log, jx::log_level::warn), 1u);
   EXPECT_EQ(count_level(log, jx::log_level::info), 1u);
   EXPECT_EQ(log.count_containing("fsi.lock is empty"), 1u);
   EXPECT_EQ(log.count_containing("can vote=false, voting=no_vote"), 1u);
}

TEST(finalizer_decision, block_off_the_locked_branch_without_a_later_qc_is_refused) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   auto b11 = child_block(*f.g, 103, {10, false}, "b");
   finalizer fin = f.fresh(make_block_ref(*a11));  // locked on a11
   const auto before = fin.fsi;
   const auto out = fin.decide_vote(*b11);  // q = slot 100 <= lock 101, and b11 does not descend from a11
   EXPECT_EQ(out.decision, decision::no_vote);
   EXPECT_FALSE(out.liveness_check);
   EXPECT_FALSE(out.safety_check);
   EXPECT_EQ(fin.fsi, before);
   EXPECT_EQ(fin.decide_vote(*a12).decision, decision::strong_vote);
}

// The first block of the mode claims itself: its core holds no block to lock on. A strong
// decision on it fails where the new lock is looked up, and the record must stay whole.
TEST(finalizer_decision, failed_lock_lookup_on_the_first_block_leaves_the_record_alone) {
   fixture f;
   finalizer fin{keys(1)[0].priv, {}};
   fin.fsi.lock = block_ref{block_id(5, "old lock"), block_timestamp_type(50), digest_of("l"), 1, 0};
   fin.fsi.last_vote = block_ref{block_id(6, "old vote"), block_timestamp_type(60), digest_of("v"), 1, 0};
   fin.fsi.branch_switch_time = block_timestamp_type(40);
   const auto before = fin.fsi;
   // q (the genesis time, slot 100) is later than the lock and the last vote: strong, then the
   // lock would move to the claimed block, which the core does not hold.
   EXPECT_THROW(fin.decide_vote(*f.g), invalid_qc);
   EXPECT_EQ(fin.fsi, before);
   EXPECT_EQ(fin.fsi.branch_switch_time, block_timestamp_type(40));
}

// Branch switches: weak votes until a QC later than the switch is claimed.
TEST(finalizer_decision, branch_switch_sequence) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   auto b12 = child_block(*a11, 103, {11, false}, "b");
   auto b13 = child_block(*b12, 106, {11, false}, "b");
   auto b14 = child_block(*b13, 107, {12, true}, "b");
   auto a13 = child_block(*a12, 104, {12, false});
   auto a14 = child_block(*a13, 105, {13, true});

   struct step {
      fake_block_ptr block;
      decision expected;
      uint32_t branch_switch_slot;
      uint32_t lock_num;
   };
   {
      SCOPED_TRACE("switch to b, continue on b, strong once the QC passes the switch");
      finalizer fin = f.fresh(make_block_ref(*f.g));
      const step steps[] = {
          {a11, decision::strong_vote, 0, 10}, {a12, decision::strong_vote, 0, 11},
          {b12, decision::weak_vote, 102, 11},  // other branch: weak, switch time = a12's slot
          {b13, decision::weak_vote, 102, 11},  // same branch, q (101) before the switch: weak
          {b14, decision::strong_vote, 0, 12},  // q (103) after the switch: strong, lock moves
      };
      for (const auto& s : steps) {
         SCOPED_TRACE(s.block->block_num());
         EXPECT_EQ(fin.decide_vote(*s.block).decision, s.expected);
         EXPECT_EQ(fin.fsi.branch_switch_time, block_timestamp_type(s.branch_switch_slot));
         EXPECT_EQ(fin.fsi.lock.block_num(), s.lock_num);
         EXPECT_EQ(fin.fsi.last_vote, make_block_ref(*s.block));
      }
   }
   {
      SCOPED_TRACE("two weak votes on different branches, then a strong one");
      finalizer fin = f.fresh(make_block_ref(*f.g));
      const step steps[] = {
          {a11, decision::strong_vote, 0, 10}, {a12, decision::strong_vote, 0, 11},
          {b12, decision::weak_vote, 102, 11},
          {a13, decision::weak_vote, 103, 11},  // back on a: the switch time is b12's slot
          {a14, decision::strong_vote, 0, 13},  // q (104) equals the last vote's slot: strong
      };
      for (const auto& s : steps) {
         SCOPED_TRACE(s.block->block_num());
         EXPECT_EQ(fin.decide_vote(*s.block).decision, s.expected);
         EXPECT_EQ(fin.fsi.branch_switch_time, block_timestamp_type(s.branch_switch_slot));
         EXPECT_EQ(fin.fsi.lock.block_num(), s.lock_num);
      }
   }
}

// ---- signing ---------------------------------------------------------------------------------

TEST(finalizer_signing, strong_signs_the_digest_weak_adds_the_suffix) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   auto b12 = child_block(*a11, 103, {11, false}, "b");
   const auto k = keys(1)[0];
   finalizer fin = f.fresh(make_block_ref(*f.g));

   const auto strong = fin.maybe_vote(k.pub, *a11, a11->digest);
   ASSERT_TRUE(strong);
   EXPECT_TRUE(strong->strong);
   EXPECT_EQ(strong->block_id, a11->block_id);
   EXPECT_EQ(strong->finalizer_key, k.pub);
   EXPECT_TRUE(jx::crypto::blslib::verify(k.pub, bytes_of(a11->digest), strong->sig));

   EXPECT_FALSE(fin.maybe_vote(k.pub, *a11, a11->digest));  // no vote: nothing signed

   ASSERT_TRUE(fin.maybe_vote(k.pub, *a12, a12->digest));
   const auto weak = fin.maybe_vote(k.pub, *b12, b12->digest);
   ASSERT_TRUE(weak);
   EXPECT_FALSE(weak->strong);
   const auto weak_digest = create_weak_digest(b12->digest);
   EXPECT_TRUE(jx::crypto::blslib::verify(k.pub, weak_digest, weak->sig));
   EXPECT_FALSE(jx::crypto::blslib::verify(k.pub, bytes_of(b12->digest), weak->sig));
}

namespace {
/// A block whose id cannot be read after a number of reads: a failure while the vote is built.
struct failing_block final : vote_block_view {
   fake_block_ptr inner;
   mutable int reads = 0;
   int fail_at = 0;
   const block_id_type& id() const override {
      if (++reads == fail_at) throw std::runtime_error("block went away");
      return inner->id();
   }
   block_timestamp_type timestamp() const override { return inner->timestamp(); }
   uint32_t block_num() const override { return inner->block_num(); }
   const jx::sha256& strong_digest() const override { return inner->strong_digest(); }
   const finality_core& core() const override { return inner->core(); }
   const finalizer_policy_ptr& active_finalizer_policy() const override { return inner->active_finalizer_policy(); }
   const finalizer_policy_ptr& pending_finalizer_policy() const override { return inner->pending_finalizer_policy(); }
};

struct default_log_capture {
   explicit default_log_capture() {
      saved = jx::logger::default_logger().get_log_level();
      jx::logger::default_logger().set_log_level(jx::log_level::warn);
      s = std::make_shared<sink>();
      jx::logger::default_logger().add_appender(s);
   }
   ~default_log_capture() {
      s->active = false;
      jx::logger::default_logger().set_log_level(saved);
   }
   struct sink : jx::appender {
      void initialize() override {}
      void log(const jx::log_message& m) override {
         if (active) lines.push_back(m.get_message());
      }
      bool active = true;
      std::vector<std::string> lines;
   };
   std::shared_ptr<sink> s;
   jx::log_level saved;
};
}  // namespace

TEST(finalizer_signing, failure_returns_no_vote_logs_and_keeps_the_decision) {
   fixture f;
   failing_block b;
   b.inner = child_block(*f.g, 101, {10, true});
   b.fail_at = 3;  // the decision reads the id twice; the vote message reads it next
   finalizer fin = f.fresh(make_block_ref(*f.g));
   default_log_capture log;
   EXPECT_FALSE(fin.maybe_vote(keys(1)[0].pub, b, b.inner->digest));
   ASSERT_EQ(log.s->lines.size(), 1u);
   EXPECT_NE(log.s->lines[0].find("rethrow block went away: "), std::string::npos);
   EXPECT_EQ(fin.fsi.last_vote, make_block_ref(*b.inner));  // the record already moved
}

// ---- update from a received strong QC --------------------------------------------------------

TEST(finalizer_update, takes_the_record_a_strong_vote_would_give) {
   fixture f;
   auto a11 = child_block(*f.g, 101, {10, true});
   auto a12 = child_block(*a11, 102, {11, true});
   auto a13 = child_block(*a12, 103, {12, false});
   struct test_case {
      const char* name;
      block_ref lock;
      block_ref last_vote;
      fake_block_ptr block;
      bool changes;
   };
   const test_case cases[] = {
       {"claim after the lock, block after the last vote", make_block_ref(*f.g), make_block_ref(*a11), a12, true},
       {"block at the last vote's time", make_block_ref(*f.g), make_block_ref(*a12), a12, false},
       {"claimed block not after the lock", make_block_ref(*a11), make_block_ref(*a11), a12, false},
       {"weak claim still names its block", make_block_ref(*a11), make_block_ref(*a11), a13, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      finalizer fin{keys(1)[0].priv, {c.last_vote, c.lock, block_timestamp_type(55)}};
      const auto before = fin.fsi;
      EXPECT_EQ(fin.maybe_update_fsi(*c.block), c.changes);
      if (c.changes) {
         EXPECT_EQ(fin.fsi.lock, c.block->finality.get_block_reference(c.block->finality.latest_qc_claim().block_num));
         EXPECT_EQ(fin.fsi.last_vote, make_block_ref(*c.block));
         EXPECT_EQ(fin.fsi.branch_switch_time, block_timestamp_type());
      } else {
         EXPECT_EQ(fin.fsi, before);
      }
   }
}
