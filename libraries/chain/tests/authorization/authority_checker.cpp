// The authority checker: thresholds, weights, key and permission entries, waits, the wildcard
// permission, recursion depth, cycles, evaluation order and the record of used keys.

#include <korvo/chain/authority_checker.hpp>

#include "support/key_fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace korvo::chain;
using brivon_test::k1_key;
using brivon_test::r1_key;

namespace {

// An empty perm gives the wildcard level, which stands for any permission of its actor.
permission_level lvl(const char* actor, const char* perm) { return {name(actor), name(perm)}; }

struct keyed {
   jx::crypto::public_key key;
   weight_type weight;
};
struct acct {
   permission_level level;
   weight_type weight;
};

// Copies the entries in the given order and checks nothing, so cases can hold authorities that
// validation would refuse, such as a threshold of 0 or keys out of order.
authority auth(uint32_t threshold, std::vector<keyed> keys, std::vector<acct> accounts = {},
               std::vector<wait_weight> waits = {}) {
   authority a;
   a.threshold = threshold;
   for (auto& k : keys) a.keys.push_back({k.key, k.weight});
   for (auto& p : accounts) a.accounts.push_back({p.level, p.weight});
   a.waits = std::move(waits);
   return a;
}

// Permissions held in a plain map; counts lookups and records their order.
struct fake_state {
   // Elements of a std::map keep their address when others are added, so pointers handed out by
   // the lookup stay good.
   std::map<permission_level, shared_authority> perms;
   std::vector<permission_level> looked_up;

   void add(permission_level l, const authority& a) { perms[l] = shared_authority(a); }

   // The returned function refers to this object, so the state must outlive any checker built from
   // it. It answers in three ways: a pointer, null for an unknown permission, or an exception.
   auto lookup() {
      return [this](const permission_level& l) -> const shared_authority* {
         // Recorded before the throws below, so a lookup that fails is counted too.
         looked_up.push_back(l);
         // An empty actor or permission raises an error that the checker lets through to its
         // caller.
         if (l.actor == name() || l.permission == name())
            JX_THROW_EXCEPTION(invalid_permission, "Invalid permission ${p}", ("p", l.actor.to_string()));
         // The actor "gone" stands for a failed query, which the checker treats like a missing
         // permission.
         if (l.actor == name("gone")) JX_THROW_EXCEPTION(permission_query_exception, "Failed to retrieve permission");
         auto it = perms.find(l);
         return it == perms.end() ? nullptr : &it->second;
      };
   }
};

const auto k1 = k1_key(1);
const auto k2 = k1_key(2);
const auto k3 = r1_key(3);

using key_set = boost::container::flat_set<jx::crypto::public_key>;
using perm_set = boost::container::flat_set<permission_level>;

struct question {
   const char* what;
   std::vector<std::pair<permission_level, authority>> state;
   key_set keys;
   perm_set permissions;
   // Microseconds, while the waits inside an authority are in seconds: a wait of 3600 needs
   // 3600000000 here.
   int64_t delay_us;
   // How many nested authorities may be opened: 0 opens none, 1 just the one asked about, 2 also
   // those its account entries name.
   uint16_t depth_limit;
   permission_level level;
   bool expected;
   // Keys flagged as used afterwards. A failed question must leave none, even when some keys
   // matched on the way.
   key_set expected_used;
   // Shows how far the evaluation went: stopping early, meeting a cycle or reusing an earlier
   // result all save lookups.
   size_t expected_lookups;
};

TEST(AuthorityChecker, Questions) {
   const auto alice_active = lvl("alice", "active");
   const auto alice_owner = lvl("alice", "owner");
   const auto bob_active = lvl("bob", "active");
   // Entries are weighed from heaviest to lightest, with waits before keys and keys before
   // accounts at equal weight, and evaluation stops once the threshold is reached. Several cases
   // read that order from the flagged keys and the lookup count.
   const std::vector<question> questions = {
       {"provided level satisfies without lookup", {{alice_active, auth(1, {{k1, 1}})}}, {k1}, {alice_active}, 0, 6,
        alice_active, true, {}, 0},
       {"wildcard permission satisfies any permission of its actor", {}, {}, {lvl("alice", "")}, 0, 6, alice_active,
        true, {}, 0},
       {"wildcard satisfies an account entry",
        {{bob_active, auth(1, {}, {{alice_owner, 1}})}}, {}, {lvl("alice", "")}, 0, 6, bob_active, true, {}, 1},
       {"owner does not satisfy active by itself", {{alice_active, auth(1, {{k1, 1}})}}, {}, {alice_owner}, 0, 6,
        alice_active, false, {}, 1},
       {"active counting owner is satisfied by provided owner",
        {{alice_active, auth(1, {{k1, 1}}, {{alice_owner, 1}})}}, {}, {alice_owner}, 0, 6, alice_active, true, {}, 1},
       {"threshold 0 without entries is never satisfied", {{alice_active, auth(0, {})}}, {k1}, {}, 0, 6, alice_active,
        false, {}, 1},
       {"threshold 0 with one entry is satisfied after it, key absent", {{alice_active, auth(0, {{k1, 1}})}}, {k2}, {}, 0,
        6, alice_active, true, {}, 1},
       {"threshold 2 with one of two weight-1 keys fails and flags nothing",
        {{alice_active, auth(2, {{k1, 1}, {k2, 1}})}}, {k1}, {}, 0, 6, alice_active, false, {}, 1},
       {"threshold 1: only the first listed key is flagged", {{alice_active, auth(1, {{k2, 1}, {k1, 1}})}}, {k1, k2},
        {}, 0, 6, alice_active, true, {k2}, 1},
       {"heavier key is evaluated first", {{alice_active, auth(2, {{k1, 1}, {k2, 2}})}}, {k1, k2}, {}, 0, 6,
        alice_active, true, {k2}, 1},
       {"weights add up to the threshold", {{alice_active, auth(3, {{k1, 1}, {k2, 2}, {k3, 1}})}}, {k1, k2, k3}, {}, 0,
        6, alice_active, true, {k1, k2}, 1},
       {"wait counts at exactly its delay", {{alice_active, auth(1, {}, {}, {{3600, 1}})}}, {}, {}, 3600000000ll, 6,
        alice_active, true, {}, 1},
       {"wait does not count one microsecond short", {{alice_active, auth(1, {}, {}, {{3600, 1}})}}, {}, {},
        3599999999ll, 6, alice_active, false, {}, 1},
       {"largest wait is formed in 64 bits", {{alice_active, auth(1, {}, {}, {{4294967295u, 1}})}}, {}, {},
        4294967295000000ll, 6, alice_active, true, {}, 1},
       {"equal weights: wait first, so neither key nor account is looked at",
        {{alice_active, auth(1, {{k1, 1}}, {{bob_active, 1}}, {{10, 1}})}, {bob_active, auth(1, {{k2, 1}})}}, {k1, k2},
        {}, 10000000, 6, alice_active, true, {}, 1},
       {"equal weights: key before account",
        {{alice_active, auth(1, {{k1, 1}}, {{bob_active, 1}})}, {bob_active, auth(1, {{k2, 1}})}}, {k1, k2}, {}, 0, 6,
        alice_active, true, {k1}, 1},
       {"heavier account before lighter key",
        {{alice_active, auth(1, {{k1, 1}}, {{bob_active, 2}})}, {bob_active, auth(1, {{k2, 1}})}}, {k1, k2}, {}, 0, 6,
        alice_active, true, {k2}, 2},
       {"cycle adds nothing and terminates",
        {{alice_active, auth(1, {}, {{bob_active, 1}})}, {bob_active, auth(1, {}, {{alice_active, 1}})}}, {}, {}, 0, 6,
        alice_active, false, {}, 2},
       {"depth limit 1 stops below the question's authority",
        {{alice_active, auth(1, {}, {{bob_active, 1}})}, {bob_active, auth(1, {{k1, 1}})}}, {k1}, {}, 0, 1,
        alice_active, false, {}, 1},
       {"depth limit 2 follows one account entry",
        {{alice_active, auth(1, {}, {{bob_active, 1}})}, {bob_active, auth(1, {{k1, 1}})}}, {k1}, {}, 0, 2,
        alice_active, true, {k1}, 2},
       {"depth limit 0: no lookup at all", {{alice_active, auth(1, {{k1, 1}})}}, {k1}, {}, 0, 0, alice_active, false, {},
        0},
       {"depth limit 0: provided wildcard still counts", {}, {}, {lvl("alice", "")}, 0, 0, alice_active, true, {}, 0},
       {"missing permission adds nothing", {{alice_active, auth(1, {}, {{lvl("carol", "active"), 1}})}}, {}, {}, 0, 6,
        alice_active, false, {}, 2},
       {"permission query failure is an absent permission",
        {{alice_active, auth(1, {{k1, 1}}, {{lvl("gone", "active"), 2}})}}, {k1}, {}, 0, 6, alice_active, true, {k1},
        2},
       {"failed outer authority puts back flags of a satisfied inner one",
        {{alice_active, auth(3, {}, {{bob_active, 1}})}, {bob_active, auth(1, {{k1, 1}})}}, {k1}, {}, 0, 6,
        alice_active, false, {}, 2},
       {"a permission met twice is evaluated once",
        {{alice_active, auth(2, {}, {{bob_active, 1}, {lvl("carol", "active"), 1}})},
         {bob_active, auth(1, {{k1, 1}})},
         {lvl("carol", "active"), auth(1, {}, {{bob_active, 1}})}},
        {k1}, {}, 0, 6, alice_active, true, {k1}, 3},
       // 65539 × 65534 passes 2^32 - 1 only by wrapping to 65530, so a wider total would say yes.
       {"weight totals wrap at 32 bits",
        {{alice_active, auth(0xFFFFFFFFu, {}, {}, [] {
             // With 0-second waits every entry counts. After 65538 of them the total is
             // 4294967292, three short of the threshold; the last one wraps it to 65530. The
             // threshold is therefore never met at any step, not just at the end.
             std::vector<wait_weight> w(65539, wait_weight{0, 65534});
             return w;
          }())}},
        {}, {}, 0, 6, alice_active, false, {}, 1},
   };
   for (const auto& q : questions) {
      SCOPED_TRACE(q.what);
      fake_state s;
      for (const auto& [l, a] : q.state) s.add(l, a);
      // A null checktime is accepted here because the helper supplies a callable of its own.
      auto checker = make_auth_checker(s.lookup(), q.depth_limit, q.keys, q.permissions, jx::microseconds(q.delay_us),
                                       nullptr);
      // Must come first: the key queries below report the flags this call leaves behind.
      EXPECT_EQ(checker.satisfied(q.level), q.expected);
      EXPECT_EQ(checker.used_keys(), q.expected_used);
      // Whatever was provided and not expected as used must be reported as unused, so the two sets
      // together make up the provided keys.
      key_set unused;
      for (const auto& k : q.keys)
         if (!q.expected_used.count(k)) unused.insert(k);
      EXPECT_EQ(checker.unused_keys(), unused);
      EXPECT_EQ(checker.every_key_used(), unused.empty());
      // Read last, so lookups made by the key queries would be counted as well.
      EXPECT_EQ(s.looked_up.size(), q.expected_lookups);
   }
}

TEST(AuthorityChecker, EmptyActorInAReachedEntryFails) {
   fake_state s;
   // The account entry weighs 2 and the key 1, so the entry with the empty actor is examined
   // before the key could meet the threshold.
   s.add(lvl("alice", "active"), auth(1, {{k1, 1}}, {{permission_level{name(), name("active")}, 2}}));
   auto c = make_auth_checker(s.lookup(), 6, {k1}, {}, jx::microseconds(0), nullptr);
   // Unlike a failed permission query, this error is not turned into an absent permission.
   EXPECT_THROW(c.satisfied(lvl("alice", "active")), invalid_permission);
   EXPECT_TRUE(c.used_keys().empty()) << "flags are put back when an error leaves";
   // Behind a lighter-key-first threshold, the same entry is never reached.
   fake_state t;
   // With the weights swapped the key alone passes the threshold of 1, and evaluation stops before
   // the bad entry.
   t.add(lvl("alice", "active"), auth(1, {{k1, 2}}, {{permission_level{name(), name("active")}, 1}}));
   auto d = make_auth_checker(t.lookup(), 6, {k1}, {}, jx::microseconds(0), nullptr);
   EXPECT_TRUE(d.satisfied(lvl("alice", "active")));
}

TEST(AuthorityChecker, FlagsAccumulateAcrossQuestions) {
   fake_state s;
   s.add(lvl("alice", "active"), auth(1, {{k1, 1}}));
   s.add(lvl("bob", "active"), auth(2, {{k2, 1}, {k3, 1}}));
   auto c = make_auth_checker(s.lookup(), 6, {k1, k2}, {}, jx::microseconds(0), nullptr);
   EXPECT_TRUE(c.satisfied(lvl("alice", "active")));
   // k2 matches but k3 was not provided, so the total stays at 1 of 2. Only the flag on k2 is put
   // back; k1 keeps its flag from the earlier question.
   EXPECT_FALSE(c.satisfied(lvl("bob", "active")));
   EXPECT_EQ(c.used_keys(), (key_set{k1}));
   EXPECT_EQ(c.unused_keys(), (key_set{k2}));
   // k2 is still unused, so one satisfied question does not make the whole key set used.
   EXPECT_FALSE(c.every_key_used());
}

TEST(AuthorityChecker, DelayIsReplacedForOneQuestionOnly) {
   fake_state s;
   s.add(lvl("alice", "active"), auth(1, {}, {}, {{1, 1}}));
   auto c = make_auth_checker(s.lookup(), 6, {}, {}, jx::microseconds(0), nullptr);
   // One second equals the wait exactly, so the replaced delay just suffices.
   EXPECT_TRUE(c.satisfied(lvl("alice", "active"), jx::microseconds(1000000)));
   // Back to the delay of 0 given at construction, which is too short for the wait.
   EXPECT_FALSE(c.satisfied(lvl("alice", "active")));
   EXPECT_TRUE(c.every_key_used()) << "no key provided";
   // Restored also when the question throws.
   s.add(lvl("bob", "active"), auth(1, {}, {{permission_level{name("x"), name()}, 1}}));
   // The entry for bob was added after the checker was built and is still found, because the
   // lookup reads the state at each question. Its empty permission name causes the throw.
   EXPECT_THROW(c.satisfied(lvl("bob", "active"), jx::microseconds(5000000)), invalid_permission);
   // Had the 5 seconds stayed in force, the 1-second wait would count and this would be true.
   EXPECT_FALSE(c.satisfied(lvl("alice", "active")));
}

TEST(AuthorityChecker, EmptyChecktimeIsRefusedByTheConstructor) {
   fake_state s;
   try {
      // The constructor is called directly, since the helper would replace a missing checktime.
      authority_checker c(s.lookup(), 6, {}, {}, jx::microseconds(0), std::function<void()>());
      ADD_FAILURE() << "no throw";
   } catch (const authorization_exception& e) {
      EXPECT_EQ(e.code(), 3090000);
      EXPECT_EQ(e.get_log().at(0).get_format(), "checktime cannot be empty");
   }
   auto built = make_auth_checker(s.lookup(), 6, {}, {}, jx::microseconds(0), nullptr);
   // The helper turned nullptr into a callable, so the constructor accepted it.
   EXPECT_TRUE(static_cast<bool>(built.checktime()));
   // A named lookup is copied into the checker.
   const auto lookup = s.lookup();
   auto from_lvalue = make_auth_checker(lookup, 6, {}, {}, jx::microseconds(0), nullptr);
   // The state holds no permissions, so the lookup returns null and the question fails without an
   // error.
   EXPECT_FALSE(from_lvalue.satisfied(lvl("alice", "active")));
}

// The function is static, so the checker type only has to be named, not constructed.
TEST(AuthorityChecker, FilterDataByMarker) {
   using checker = authority_checker<decltype(fake_state().lookup())>;
   const std::vector<int> data = {5, 6, 7, 8};
   // Marks pair with data by position: true at 0 and 3 selects 5 and 8, and asking for false
   // selects the rest in their original order.
   const std::vector<bool> marks = {true, false, false, true};
   EXPECT_EQ(checker::filter_data_by_marker(data, marks, true), (std::vector<int>{5, 8}));
   EXPECT_EQ(checker::filter_data_by_marker(data, marks, false), (std::vector<int>{6, 7}));
}

}  // namespace
