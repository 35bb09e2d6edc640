#pragma once
// The protocol features a node recognizes: records keyed by feature digest, each builtin
// codename at most once, every dependency recognized before the feature that needs it.
// Records never move once inserted (also when the set is moved), so callers keep
// references to them.

#include <korvo/chain/builtin_protocol_feature.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace korvo::chain {

/// One recognized feature.
struct protocol_feature {
   jx::sha256 feature_digest;
   jx::sha256 description_digest;
   digest_set dependencies;
   jx::time_point earliest_allowed_activation_time;
   bool preactivation_required = false;
   bool enabled = false;
   std::optional<builtin_protocol_feature_t> builtin_codename;

   /// The deep-mind form: "feature_digest", the additional fields (any "feature_digest"
   /// among them skipped), "subjective_restrictions" when asked for, "description_digest",
   /// "dependencies", "protocol_feature_type" and "specification".
   jx::variant to_variant(bool include_subjective_restrictions = true,
                          const jx::mutable_variant_object* additional_fields = nullptr) const;

   friend bool operator<(const protocol_feature& a, const protocol_feature& b) {
      return a.feature_digest < b.feature_digest;
   }
   friend bool operator<(const protocol_feature& a, const jx::sha256& b) { return a.feature_digest < b; }
   friend bool operator<(const jx::sha256& a, const protocol_feature& b) { return a < b.feature_digest; }
};

enum class recognized_t {
   unrecognized = 0,
   disabled = 1,
   too_early = 2,
   ready = 3,
};

class protocol_feature_set {
 public:
   using recognized_features_type = std::set<protocol_feature, std::less<>>;

   protocol_feature_set();
   /// The source is left empty; every slot keeps referring to the same record.
   protocol_feature_set(protocol_feature_set&& other) noexcept;
   protocol_feature_set& operator=(protocol_feature_set&& other) noexcept;
   protocol_feature_set(const protocol_feature_set&) = delete;
   protocol_feature_set& operator=(const protocol_feature_set&) = delete;

   /// Checks `f` against the set and stores its record; the set is unchanged on failure.
   const protocol_feature& add_feature(const builtin_protocol_feature& f);

   /// The default description of a builtin: the table's description digest and
   /// restrictions, and for each builtin dependency (ascending) the digest that
   /// `handle_dependency` gives.
   static builtin_protocol_feature make_default_builtin_protocol_feature(
       builtin_protocol_feature_t codename,
       const std::function<jx::sha256(builtin_protocol_feature_t)>& handle_dependency);

   recognized_t is_recognized(const jx::sha256& feature_digest, jx::time_point now) const;

   /// False for an unknown digest (the validator is not called); otherwise whether the
   /// validator accepts every dependency, stopping at the first refusal.
   bool validate_dependencies(const jx::sha256& feature_digest,
                              const std::function<bool(const jx::sha256&)>& validator) const;

   const protocol_feature& get_protocol_feature(const jx::sha256& feature_digest) const;

   std::optional<jx::sha256> get_builtin_digest(builtin_protocol_feature_t codename) const;

   /// The record with this digest, or null.
   const protocol_feature* find(const jx::sha256& feature_digest) const;
   /// One more than the highest builtin number added (0 for an empty set).
   std::size_t builtin_slot_count() const { return builtin_feature_slots.size(); }

   const recognized_features_type& recognized() const { return recognized_features; }

 private:
   recognized_features_type recognized_features;
   std::vector<const protocol_feature*> builtin_feature_slots;
};

}  // namespace korvo::chain
