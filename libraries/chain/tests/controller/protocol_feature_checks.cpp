// Whether a block may activate a list of protocol features: recognition, enablement, time,
// repeats and dependencies, with the first failing feature deciding.

#include <korvo/chain/controller/protocol_feature_checks.hpp>
#include <korvo/chain/exceptions.hpp>

#include "support/exception_reading.hpp"

#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using bpf = builtin_protocol_feature_t;
using digest_set = boost::container::flat_set<jx::sha256>;

// The time cases are all set relative to this block time, so they stay one microsecond apart from
// it whatever slot is chosen here.
const block_timestamp_type block_time(1000);
const jx::time_point block_tp = block_time.to_time_point();

/// REPLACE_DEFERRED (no dependency, due), NO_DUPLICATE_DEFERRED_ID (depends on it, due),
/// FORWARD_SETCODE (due one microsecond after the block), RAM_RESTRICTIONS (disabled) and
/// WEBAUTHN_KEY (due exactly at the block).
struct feature_fixture {
   protocol_feature_set set;
   jx::sha256 base, dependent, forward, ram, webauthn;

   // Dependencies are looked up among the features already in the set and dereferenced at once, so
   // a feature has to be added after the one it depends on. The restrictions are written before
   // `add_feature` takes the feature.
   jx::sha256 add(bpf codename, std::optional<jx::time_point> earliest, bool enabled = true) {
      auto f = protocol_feature_set::make_default_builtin_protocol_feature(
          codename, [&](bpf dep) { return *set.get_builtin_digest(dep); });
      f.subjective_restrictions.enabled = enabled;
      if (earliest) f.subjective_restrictions.earliest_allowed_activation_time = *earliest;
      return set.add_feature(f).feature_digest;
   }

   feature_fixture() {
      // `base` goes in first because the next line looks up its digest as the dependency of
      // `dependent`.
      base = add(bpf::replace_deferred, jx::time_point());
      dependent = add(bpf::no_duplicate_deferred_id, jx::time_point());
      forward = add(bpf::forward_setcode, block_tp + jx::microseconds(1));
      ram = add(bpf::ram_restrictions, jx::time_point(), false);
      webauthn = add(bpf::webauthn_key, block_tp);
   }
};

TEST(ProtocolFeatureChecks, Refusals) {
   feature_fixture f;
   const auto stranger = jx::sha256::hash(std::string("not a feature"));
   struct refusal {
      const char* label;
      digest_set active;
      std::vector<jx::sha256> list;
      std::string format;
      jx::sha256 digest;
   };
   // Rows give the active set, then the requested list. In "disabled", `base` passes and `ram`
   // stops the list, so the digest in the error is the second entry's.
   const std::vector<refusal> cases = {
       {"unrecognized", {}, {stranger}, "protocol feature with digest '${digest}' is unrecognized", stranger},
       {"disabled", {}, {f.base, f.ram}, "protocol feature with digest '${digest}' is disabled", f.ram},
       {"too early",
        {f.base},
        {f.forward},
        "${timestamp} is too early for the earliest allowed activation time of the protocol feature with digest "
        "'${digest}'",
        f.forward},
       {"already active",
        {f.base},
        {f.base},
        "protocol feature with digest '${digest}' has already been activated",
        f.base},
       {"dependency later in the list",
        {},
        {f.dependent, f.base},
        "not all dependencies of protocol feature with digest '${digest}' have been activated",
        f.dependent},
       {"first failure decides", {}, {stranger, f.ram}, "protocol feature with digest '${digest}' is unrecognized",
        stranger},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      try {
         check_protocol_features(f.set, block_time, c.active, c.list);
         // Reached when nothing was thrown. The failure is not fatal, so the remaining rows still
         // run.
         ADD_FAILURE() << "no throw";
      } catch (const protocol_feature_exception& e) {
         // The code is the same for every refusal here; the message format and the digest tell the
         // reasons apart.
         EXPECT_EQ(e.code(), 3250000);
         // `formats` gives the message with its placeholders still in it, so the digest needs a
         // check of its own.
         EXPECT_EQ(chain_test::formats(e).at(0), c.format);
         EXPECT_EQ(chain_test::arg(e, 0, "digest"), c.digest.str());
      }
   }
}

TEST(ProtocolFeatureChecks, TooEarlyNamesTheBlockTime) {
   feature_fixture f;
   try {
      check_protocol_features(f.set, block_time, {}, {f.forward});
      ADD_FAILURE() << "no throw";
   } catch (const protocol_feature_exception& e) {
      // The expected text goes through the same variant conversion as a time in a log argument, so
      // the test does not fix a time format.
      jx::variant expected;
      jx::to_variant(block_tp, expected);
      EXPECT_EQ(chain_test::arg(e, 0, "timestamp"), expected.as_string());
   }
}

TEST(ProtocolFeatureChecks, Acceptances) {
   feature_fixture f;
   struct acceptance {
      const char* label;
      digest_set active;
      std::vector<jx::sha256> list;
   };
   // "listed twice" passes while "already active" above is refused: a repeat is looked for in the
   // active set, not among earlier entries of the list. The dependency rows show that either place
   // satisfies a dependency.
   const std::vector<acceptance> cases = {
       {"empty list", {}, {}},
       {"due exactly at the block time", {}, {f.webauthn}},
       {"dependency earlier in the list", {}, {f.base, f.dependent}},
       {"dependency already active", {f.base}, {f.dependent}},
       {"listed twice", {}, {f.base, f.base}},
   };
   for (const auto& c : cases) EXPECT_NO_THROW(check_protocol_features(f.set, block_time, c.active, c.list)) << c.label;
}

}  // namespace
