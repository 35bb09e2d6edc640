/*
 * Tests the protocol_feature_set itself: adding features, looking them up, checking dependencies
 * and rendering a record as JSON. A feature is made from its builtin default, with a callback that
 * supplies the digest of each dependency, and is then passed to add_feature. Dependencies have to
 * be in the set before the feature that names them, and the helpers here arrange that by
 * recursion. Tests that need an unusual feature take a default, alter it and then add it.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include "support/exception_reading.hpp"

#include <jx/io/json.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace korvo::chain;
using chain_test::arg;
using chain_test::formats;

namespace {

using bpf = builtin_protocol_feature_t;

/// Adds the defaults of `codename` and of its dependencies (unless already present).
jx::sha256 add_default(protocol_feature_set& set, bpf codename) {
   // Ends the recursion for shared dependencies: several features can depend on the same one, and
   // add_feature refuses a codename it already has.
   if (auto d = set.get_builtin_digest(codename)) return *d;
   auto f = protocol_feature_set::make_default_builtin_protocol_feature(
       codename, [&](bpf dep) { return add_default(set, dep); });
   return set.add_feature(f).feature_digest;
}

// Adds the dependencies to the set but returns the feature itself without adding it, so that a
// test can change it first. It also works when the codename is already present.
builtin_protocol_feature default_of(protocol_feature_set& set, bpf codename) {
   return protocol_feature_set::make_default_builtin_protocol_feature(
       codename, [&](bpf dep) { return add_default(set, dep); });
}

const jx::sha256 replace_deferred_default(
    std::string("ef43112c6543b88db2283a2e077278c315ae2c84719a8b25f25cc88565fbea99"));

std::string json(const jx::variant& v) { return jx::json::to_string(v); }

}  // namespace

TEST(protocol_feature_set, dependencies_must_be_recognized_first) {
   protocol_feature_set set;
   // The callback hands out the right digest without adding the feature behind it, which makes the
   // dependency correct but unknown to the set.
   const auto nodup = protocol_feature_set::make_default_builtin_protocol_feature(
       bpf::no_duplicate_deferred_id, [](bpf) { return replace_deferred_default; });
   try {
      set.add_feature(nodup);
      ADD_FAILURE() << "unrecognized dependency accepted";
   } catch (const protocol_feature_exception& e) {
      EXPECT_EQ(e.code(), 3250000);
      EXPECT_EQ(formats(e).at(0),
                "builtin protocol feature with codename '${codename}' and digest of ${digest} has a dependency on a "
                "protocol feature with digest ${dependency_digest} that is not recognized");
      EXPECT_EQ(arg(e, 0, "codename"), "NO_DUPLICATE_DEFERRED_ID");
      EXPECT_EQ(arg(e, 0, "digest"), nodup.digest().str());
      EXPECT_EQ(arg(e, 0, "dependency_digest"), replace_deferred_default.str());
   }
   // The refused feature left no slot behind, so the set is still as good as new and the same
   // object can be added below.
   EXPECT_EQ(set.builtin_slot_count(), 0u);
   EXPECT_EQ(add_default(set, bpf::replace_deferred), replace_deferred_default);
   // nodup was built before its dependency existed in the set. It is accepted unchanged now, which
   // shows that recognition is checked when a feature is added.
   EXPECT_EQ(set.add_feature(nodup).feature_digest.str(),
             "4a90c00d55454dc5b059055ca213579c6ea856967712a56017487886a4d4cc0f");
}

TEST(protocol_feature_set, missing_builtin_dependencies_are_named_in_order) {
   protocol_feature_set set;
   // default_of has put every dependency of TOLVANE into the set. Erasing two from the feature
   // thus leads to the missing-dependency error and not to the unrecognized one.
   auto tolvane = default_of(set, bpf::tolvane);
   // Drop two of the table's dependencies while keeping the rest recognized.
   tolvane.dependencies.erase(*set.get_builtin_digest(bpf::bls_primitives2));
   tolvane.dependencies.erase(*set.get_builtin_digest(bpf::get_block_num));
   try {
      set.add_feature(tolvane);
      ADD_FAILURE() << "incomplete builtin dependencies accepted";
   } catch (const protocol_feature_validation_exception& e) {
      EXPECT_EQ(formats(e).at(0),
                "Not all the builtin dependencies of the builtin protocol feature with codename '${codename}' and "
                "digest of ${digest} were satisfied. Missing dependencies: ${missing_dependencies}");
      // The missing names follow the builtin order, not the order of erasure: BLS_PRIMITIVES2 was
      // erased first but is listed second.
      EXPECT_EQ(json(e.get_log().at(0).get_data()["missing_dependencies"]), R"(["GET_BLOCK_NUM","BLS_PRIMITIVES2"])");
   }
   EXPECT_FALSE(set.get_builtin_digest(bpf::tolvane));
}

// The builtin table gives the least a feature must depend on. More is allowed as long as it is
// recognized, and it changes the digest because dependencies are hashed.
TEST(protocol_feature_set, extra_recognized_dependency_is_kept) {
   protocol_feature_set set;
   const auto pre = add_default(set, bpf::preactivate_feature);
   auto replace = default_of(set, bpf::replace_deferred);
   replace.dependencies.insert(pre);
   const auto& rec = set.add_feature(replace);
   // REPLACE_DEFERRED has no dependencies by default, so the extra one is the whole set.
   EXPECT_EQ(rec.dependencies, (digest_set{pre}));
   EXPECT_NE(rec.feature_digest, replace_deferred_default);
   EXPECT_EQ(rec.builtin_codename, bpf::replace_deferred);
}

TEST(protocol_feature_set, a_codename_is_added_once) {
   protocol_feature_set set;
   add_default(set, bpf::get_sender);
   auto again = default_of(set, bpf::get_sender);
   again.subjective_restrictions.enabled = false;
   // The new description gives this feature another digest, so the refusal has to come from the
   // codename already being taken.
   again.description_digest = jx::sha256(std::string(64, 'a'));
   try {
      set.add_feature(again);
      ADD_FAILURE() << "a second description of a codename was accepted";
   } catch (const protocol_feature_exception& e) {
      EXPECT_EQ(formats(e).at(0), "builtin protocol feature with codename '${codename}' already added");
      EXPECT_EQ(arg(e, 0, "codename"), "GET_SENDER");
   }
   builtin_protocol_feature unknown = again;
   // 14 is a number without a builtin. The error prints the number because there is no name to
   // show.
   unknown.codename = static_cast<bpf>(14);
   try {
      set.add_feature(unknown);
      ADD_FAILURE() << "unassigned number accepted";
   } catch (const protocol_feature_validation_exception& e) {
      EXPECT_EQ(formats(e).at(0), "Builtin protocol feature has unsupported builtin_protocol_feature_t: ${codename}");
      EXPECT_EQ(arg(e, 0, "codename"), "14");
   }
}

TEST(protocol_feature_set, slots_follow_the_numbers_and_survive_a_move) {
   protocol_feature_set set;
   // Adding TOLVANE also adds its 21 dependencies, which makes 22 records.
   const auto tolvane = add_default(set, bpf::tolvane);
   const protocol_feature* record = set.find(tolvane);
   ASSERT_NE(record, nullptr);
   // Run before and after the move with the same expectations. The 25 slots cover numbers 0 to 24;
   // 0, 14 and 15 are empty, leaving the 22 records. 25 and 1000 lie past the end and still give
   // an empty answer.
   auto check = [&](const protocol_feature_set& s) {
      EXPECT_EQ(s.builtin_slot_count(), 25u);
      for (uint32_t n : {0u, 14u, 15u, 25u, 1000u}) EXPECT_FALSE(s.get_builtin_digest(static_cast<bpf>(n))) << n;
      EXPECT_EQ(s.get_builtin_digest(bpf::tolvane), tolvane);
      // Pointers returned by find stay valid across later moves of the set, so callers may hold on
      // to a record's address.
      EXPECT_EQ(s.find(tolvane), record);  // the record did not move
      EXPECT_EQ(s.recognized().size(), 22u);
   };
   check(set);
   protocol_feature_set moved(std::move(set));
   check(moved);
   EXPECT_EQ(set.builtin_slot_count(), 0u);  // NOLINT(bugprone-use-after-move): the source is left empty
   EXPECT_TRUE(set.recognized().empty());
}

TEST(protocol_feature_set, is_recognized_answers) {
   protocol_feature_set set;
   auto f = default_of(set, bpf::get_sender);
   // The earliest time is 1000 microseconds after the epoch, the boundary that the rows below
   // probe.
   f.subjective_restrictions.earliest_allowed_activation_time = jx::time_point(jx::microseconds(1000));
   const auto d = set.add_feature(f).feature_digest;
   auto g = default_of(set, bpf::webauthn_key);
   g.subjective_restrictions.enabled = false;
   const auto disabled = set.add_feature(g).feature_digest;
   struct row {
      jx::sha256 digest;
      int64_t now;
      recognized_t expected;
   };
   // The boundary is inclusive: 1000 is ready and 999 is too early. A disabled feature answers
   // disabled at either time tried, and -5, a time before the epoch, compares as earlier rather
   // than wrapping around.
   const std::vector<row> rows = {
       {d, 1000, recognized_t::ready},          {d, 999, recognized_t::too_early},
       {d, 5000, recognized_t::ready},          {disabled, 0, recognized_t::disabled},
       {disabled, 1 << 30, recognized_t::disabled}, {jx::sha256(), 0, recognized_t::unrecognized},
       {d, -5, recognized_t::too_early},
   };
   for (const auto& r : rows) {
      EXPECT_EQ(set.is_recognized(r.digest, jx::time_point(jx::microseconds(r.now))), r.expected)
          << r.digest.str() << " at " << r.now;
   }
}

TEST(protocol_feature_set, validate_dependencies_stops_at_first_refusal) {
   protocol_feature_set set;
   const auto tolvane = add_default(set, bpf::tolvane);
   const auto sender = *set.get_builtin_digest(bpf::get_sender);
   int calls = 0;
   // An unknown digest gives false without calling the predicate. The comma expression counts the
   // call and then returns the fixed answer.
   EXPECT_FALSE(set.validate_dependencies(jx::sha256(), [&](const jx::sha256&) { return ++calls, true; }));
   EXPECT_EQ(calls, 0);
   // GET_SENDER has no dependencies, so the result is true even though the predicate would refuse
   // whatever it was given.
   EXPECT_TRUE(set.validate_dependencies(sender, [&](const jx::sha256&) { return ++calls, false; }));
   EXPECT_EQ(calls, 0);
   std::vector<jx::sha256> seen;
   EXPECT_TRUE(set.validate_dependencies(tolvane, [&](const jx::sha256& x) { return seen.push_back(x), true; }));
   EXPECT_EQ(seen.size(), 21u);
   // Dependencies are visited in ascending digest order, not in the order of their builtin
   // numbers.
   EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
   seen.clear();
   // The digest is stored before the size is tested, so the third call sees 3 < 3, returns false
   // and ends the walk with 18 of the 21 dependencies unvisited.
   EXPECT_FALSE(set.validate_dependencies(tolvane, [&](const jx::sha256& x) {
      seen.push_back(x);
      return seen.size() < 3;
   }));
   EXPECT_EQ(seen.size(), 3u);
}

// The callback runs once per dependency in ascending builtin number, whatever digests it returns.
TEST(protocol_feature_set, make_default_calls_for_each_dependency_in_order) {
   std::vector<uint32_t> calls;
   const auto f = protocol_feature_set::make_default_builtin_protocol_feature(bpf::tolvane, [&](bpf d) {
      calls.push_back(static_cast<uint32_t>(d));
      jx::sha256 out;
      out.data()[0] = 7;  // the same digest every time collapses into one
      return out;
   });
   std::vector<uint32_t> expected;
   // 1 to 23 without the unassigned 14 and 15 gives 21 expected calls. Since each call returned
   // the same digest, the feature ends up with a single dependency.
   for (uint32_t n = 1; n <= 23; ++n)
      if (n != 14 && n != 15) expected.push_back(n);
   EXPECT_EQ(calls, expected);
   EXPECT_EQ(f.dependencies.size(), 1u);
   EXPECT_EQ(f.builtin_feature_codename, "TOLVANE");
   EXPECT_TRUE(f.subjective_restrictions.preactivation_required);
   EXPECT_TRUE(f.subjective_restrictions.enabled);

   calls.clear();
   const auto pre = protocol_feature_set::make_default_builtin_protocol_feature(
       bpf::preactivate_feature, [&](bpf d) { return calls.push_back(static_cast<uint32_t>(d)), jx::sha256(); });
   EXPECT_TRUE(calls.empty());
   EXPECT_FALSE(pre.subjective_restrictions.preactivation_required);
   // The callback is null here, so the unassigned number has to be refused before a dependency is
   // asked for.
   try {
      (void)protocol_feature_set::make_default_builtin_protocol_feature(static_cast<bpf>(15), nullptr);
      ADD_FAILURE() << "unassigned number accepted";
   } catch (const protocol_feature_validation_exception& e) {
      EXPECT_EQ(formats(e).at(0), "Unsupported builtin_protocol_feature_t: ${codename}");
      EXPECT_EQ(arg(e, 0, "codename"), "15");
   }
}

TEST(protocol_feature_set, lookups_of_unknown_digests) {
   protocol_feature_set set;
   const jx::sha256 unknown(std::string(64, 'c'));
   try {
      (void)set.get_protocol_feature(unknown);
      ADD_FAILURE() << "unknown digest found";
   } catch (const protocol_feature_exception& e) {
      EXPECT_EQ(formats(e).at(0), "unrecognized protocol feature with digest: ${digest}");
      EXPECT_EQ(arg(e, 0, "digest"), unknown.str());
   }
   const auto d = add_default(set, bpf::forward_setcode);
   // Both lookups lead to the same stored record, not to copies. They part on a digest that is not
   // in the set, where get_protocol_feature throws.
   EXPECT_EQ(&set.get_protocol_feature(d), set.find(d));
}

TEST(protocol_feature_set, dynamic_value_form) {
   protocol_feature_set set;
   const auto d = add_default(set, bpf::preactivate_feature);
   const auto& rec = set.get_protocol_feature(d);
   const std::string desc = "64fe7df32e9b86be2b296b3f81dfd527f84e82b98e363bc97e40bc7a83733310";
   // The tail that each rendering below ends with; the codename appears inside the specification
   // list and not as a key of its own.
   const std::string spec = R"("protocol_feature_type":"builtin","specification":[{"name":"builtin_feature_codename","value":"PREACTIVATE_FEATURE"}]})";
   // The first argument decides whether subjective_restrictions is included. Comparing the whole
   // text pins the order of the keys too.
   EXPECT_EQ(json(rec.to_variant(true, nullptr)),
             R"({"feature_digest":")" + d.str() +
                 R"(","subjective_restrictions":{"enabled":true,"preactivation_required":false,"earliest_allowed_activation_time":"1970-01-01T00:00:00.000"},"description_digest":")" +
                 desc + R"(","dependencies":[],)" + spec);
   EXPECT_EQ(json(rec.to_variant(false, nullptr)),
             R"({"feature_digest":")" + d.str() + R"(","description_digest":")" + desc + R"(","dependencies":[],)" +
                 spec);

   jx::mutable_variant_object extra;
   // Extra fields go right after feature_digest. An extra feature_digest is dropped so that it
   // cannot override the real one, while the repeated block_num is kept twice, 7 and then 8.
   extra("feature_digest", jx::variant("ignored"))("block_num", jx::variant(7))("block_num", jx::variant(8));
   EXPECT_EQ(json(rec.to_variant(false, &extra)), R"({"feature_digest":")" + d.str() +
                                                      R"(","block_num":7,"block_num":8,"description_digest":")" +
                                                      desc + R"(","dependencies":[],)" + spec);

   // A default-constructed record has no builtin codename, and without one there is no
   // specification to render, so to_variant throws.
   protocol_feature bare;
   try {
      (void)bare.to_variant(true, nullptr);
      ADD_FAILURE() << "a record without codename was rendered";
   } catch (const protocol_feature_exception& e) {
      EXPECT_EQ(formats(e).at(0), "not a builtin protocol feature");
   }
}
