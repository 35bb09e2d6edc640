/*
 * Holds the recognized protocol features, looked up by digest or by builtin number. Records live
 * in one container; a vector indexed by feature number holds pointers to them, so the container
 * must not relocate its elements. Features are added in dependency order, as adding one requires
 * its dependencies to be present. The lookups then answer whether a feature is ready for
 * activation, check its dependencies through a callback, and a record can be turned into a variant
 * for output.
 */
#include <korvo/chain/protocol_feature_set.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/variant_object.hpp>

#include <string>
#include <utility>

namespace korvo::chain {

// Reserves capacity only; the vector stays empty and grows as features are added.
protocol_feature_set::protocol_feature_set() {
   builtin_feature_slots.reserve(builtin_protocol_feature_codenames.size());
}

// The slot pointers are taken over unchanged, which relies on the records keeping their addresses
// when their container is moved.
protocol_feature_set::protocol_feature_set(protocol_feature_set&& other) noexcept
    : recognized_features(std::move(other.recognized_features)),
      builtin_feature_slots(std::move(other.builtin_feature_slots)) {
   // The source is emptied explicitly: slots left behind there would point at records that now
   // belong to this object.
   other.recognized_features.clear();
   other.builtin_feature_slots.clear();
}

protocol_feature_set& protocol_feature_set::operator=(protocol_feature_set&& other) noexcept {
   // Without this test a self-move would clear the set's own contents.
   if (this != &other) {
      recognized_features = std::move(other.recognized_features);
      builtin_feature_slots = std::move(other.builtin_feature_slots);
      other.recognized_features.clear();
      other.builtin_feature_slots.clear();
   }
   return *this;
}

// Validates the feature, copies it into a record and returns that record. Nothing is stored until
// the number, the slot and the dependencies have passed, so those errors leave the set unchanged.
const protocol_feature& protocol_feature_set::add_feature(const builtin_protocol_feature& f) {
   const auto table_it = builtin_protocol_feature_codenames.find(f.codename);
   if (table_it == builtin_protocol_feature_codenames.end()) {
      JX_THROW_EXCEPTION(protocol_feature_validation_exception,
                         "Builtin protocol feature has unsupported builtin_protocol_feature_t: ${codename}",
                         ("codename", static_cast<uint32_t>(f.codename)));
   }
   const auto slot = static_cast<std::size_t>(f.codename);
   // A slot beyond the vector or holding null is free; one feature per number is allowed, even if
   // the digests differ.
   if (slot < builtin_feature_slots.size() && builtin_feature_slots[slot] != nullptr) {
      JX_THROW_EXCEPTION(protocol_feature_exception, "builtin protocol feature with codename '${codename}' already added",
                         ("codename", f.builtin_feature_codename));
   }

   const jx::sha256 digest = f.digest();
   const auto& required = table_it->second.builtin_dependencies;
   boost::container::flat_set<builtin_protocol_feature_t> satisfied;
   // Each listed dependency has to be recognized already, but just those the table requires count
   // as satisfied. Extra ones are accepted and stay part of the record.
   for (const auto& dependency : f.dependencies) {
      const protocol_feature* found = find(dependency);
      if (found == nullptr) {
         JX_THROW_EXCEPTION(protocol_feature_exception,
                            "builtin protocol feature with codename '${codename}' and digest of ${digest} has a "
                            "dependency on a protocol feature with digest ${dependency_digest} that is not recognized",
                            ("codename", f.builtin_feature_codename)("digest", digest)("dependency_digest", dependency));
      }
      if (found->builtin_codename && required.contains(*found->builtin_codename)) {
         satisfied.insert(*found->builtin_codename);
      }
   }
   // satisfied holds nothing but members of required, so comparing sizes is enough. TOLVANE
   // requires 21 features; with 20 of them satisfied, the one left over is named in the message.
   if (satisfied.size() < required.size()) {
      jx::variants missing;
      for (const auto needed : required) {
         if (satisfied.contains(needed)) continue;
         const auto it = builtin_protocol_feature_codenames.find(needed);
         if (it == builtin_protocol_feature_codenames.end()) {
            JX_THROW_EXCEPTION(protocol_feature_exception, "Unexpected error", );
         }
         missing.emplace_back(std::string(it->second.codename));
      }
      JX_THROW_EXCEPTION(protocol_feature_validation_exception,
                         "Not all the builtin dependencies of the builtin protocol feature with codename '${codename}' "
                         "and digest of ${digest} were satisfied. Missing dependencies: ${missing_dependencies}",
                         ("codename", f.builtin_feature_codename)("digest", digest)(
                             "missing_dependencies", jx::variant(std::move(missing))));
   }

   protocol_feature record;
   record.feature_digest = digest;
   record.description_digest = f.description_digest;
   record.dependencies = f.dependencies;
   record.earliest_allowed_activation_time = f.subjective_restrictions.earliest_allowed_activation_time;
   record.preactivation_required = f.subjective_restrictions.preactivation_required;
   record.enabled = f.subjective_restrictions.enabled;
   record.builtin_codename = f.codename;

   // Room for the slot first, so that nothing can fail once the record is in.
   if (slot >= builtin_feature_slots.size()) builtin_feature_slots.reserve(slot + 1);
   // The check on the slot cannot see a digest already stored under another number, so the insert
   // has to report that itself.
   const auto [it, inserted] = recognized_features.insert(std::move(record));
   if (!inserted) {
      JX_THROW_EXCEPTION(protocol_feature_exception,
                         "builtin protocol feature with codename '${codename}' has a digest of ${digest} but another "
                         "protocol feature with the same digest has already been added",
                         ("codename", f.builtin_feature_codename)("digest", digest));
   }
   // Fits the reserved capacity, so it does not allocate. Skipped numbers get null: with size 2,
   // adding slot 5 gives size 6 and leaves 2 to 4 empty.
   if (slot >= builtin_feature_slots.size()) builtin_feature_slots.resize(slot + 1, nullptr);
   // Later insertions must not move the record, or this pointer and the returned reference would
   // dangle.
   builtin_feature_slots[slot] = &*it;
   return *it;
}

// Builds the default description of a feature without adding it to a set. handle_dependency
// supplies the digest for each required number and may add that feature first, as the directory
// loader does; the digests must be ones the target set recognizes, or add_feature will refuse the
// result.
builtin_protocol_feature protocol_feature_set::make_default_builtin_protocol_feature(
    builtin_protocol_feature_t codename,
    const std::function<jx::sha256(builtin_protocol_feature_t)>& handle_dependency) {
   const auto it = builtin_protocol_feature_codenames.find(codename);
   if (it == builtin_protocol_feature_codenames.end()) {
      JX_THROW_EXCEPTION(protocol_feature_validation_exception, "Unsupported builtin_protocol_feature_t: ${codename}",
                         ("codename", static_cast<uint32_t>(codename)));
   }
   const auto& spec = it->second;
   digest_set dependencies;
   dependencies.reserve(spec.builtin_dependencies.size());
   for (const auto dependency : spec.builtin_dependencies) dependencies.insert(handle_dependency(dependency));
   return builtin_protocol_feature(codename, spec.description_digest, std::move(dependencies),
                                   spec.subjective_restrictions);
}

// Returns null for an unknown digest. The pointer leads to the stored record and is valid while
// this set keeps it.
const protocol_feature* protocol_feature_set::find(const jx::sha256& feature_digest) const {
   const auto it = recognized_features.find(feature_digest);
   return it == recognized_features.end() ? nullptr : &*it;
}

// The first obstacle found decides the answer: a disabled feature is reported as disabled even if
// its time has not come either.
recognized_t protocol_feature_set::is_recognized(const jx::sha256& feature_digest, jx::time_point now) const {
   const protocol_feature* f = find(feature_digest);
   if (f == nullptr) return recognized_t::unrecognized;
   if (!f->enabled) return recognized_t::disabled;
   // The bound is inclusive: a feature with earliest time 1000 is too early at 999 and ready at
   // 1000.
   if (f->earliest_allowed_activation_time.time_since_epoch().count() > now.time_since_epoch().count()) {
      return recognized_t::too_early;
   }
   return recognized_t::ready;
}

// Asks the validator about direct dependencies and stops at the first refusal. An unknown feature
// gives false, while a known one without dependencies gives true.
bool protocol_feature_set::validate_dependencies(const jx::sha256& feature_digest,
                                                 const std::function<bool(const jx::sha256&)>& validator) const {
   const protocol_feature* f = find(feature_digest);
   if (f == nullptr) return false;
   for (const auto& dependency : f->dependencies) {
      if (!validator(dependency)) return false;
   }
   return true;
}

// Like find, but for callers that treat an unknown digest as an error.
const protocol_feature& protocol_feature_set::get_protocol_feature(const jx::sha256& feature_digest) const {
   const protocol_feature* f = find(feature_digest);
   if (f == nullptr) {
      JX_THROW_EXCEPTION(protocol_feature_exception, "unrecognized protocol feature with digest: ${digest}",
                         ("digest", feature_digest));
   }
   return *f;
}

// Empty when the number was not added, whether its slot is a gap or lies past the vector. The
// digest is returned by value, so it does not depend on the record.
std::optional<jx::sha256> protocol_feature_set::get_builtin_digest(builtin_protocol_feature_t codename) const {
   const auto slot = static_cast<std::size_t>(codename);
   if (slot >= builtin_feature_slots.size() || builtin_feature_slots[slot] == nullptr) return std::nullopt;
   return builtin_feature_slots[slot]->feature_digest;
}

// additional_fields may be null. The restrictions are optional in the output because they are
// settings beside the feature's identity and have no part in its digest.
jx::variant protocol_feature::to_variant(bool include_subjective_restrictions,
                                         const jx::mutable_variant_object* additional_fields) const {
   // Guards the dereference of builtin_codename near the end.
   if (!builtin_codename) {
      JX_THROW_EXCEPTION(protocol_feature_exception, "not a builtin protocol feature", );
   }
   jx::mutable_variant_object out;
   out.set("feature_digest", jx::variant(feature_digest.str()));
   if (additional_fields != nullptr) {
      for (const auto& e : *additional_fields) {
         // Skipped so that a caller's field cannot replace the digest of the record.
         if (e.key() == "feature_digest") continue;
         out(e.key(), jx::variant(e.value()));
      }
   }
   if (include_subjective_restrictions) {
      jx::mutable_variant_object restrictions;
      restrictions.set("enabled", jx::variant(enabled));
      restrictions.set("preactivation_required", jx::variant(preactivation_required));
      restrictions.set("earliest_allowed_activation_time",
                       jx::variant(earliest_allowed_activation_time.to_iso_string()));
      out.set("subjective_restrictions", jx::variant(std::move(restrictions)));
   }
   out.set("description_digest", jx::variant(description_digest.str()));
   jx::variants deps;
   deps.reserve(dependencies.size());
   for (const auto& d : dependencies) deps.emplace_back(d.str());
   out.set("dependencies", jx::variant(std::move(deps)));
   out.set("protocol_feature_type", jx::variant(builtin_protocol_feature::feature_type_string));
   // A list with one name and value pair; for GET_SENDER the name is builtin_feature_codename and
   // the value GET_SENDER. The codename lookup throws if the number is not in the table.
   jx::variants specification;
   specification.emplace_back(jx::mutable_variant_object()("name", jx::variant("builtin_feature_codename"))(
       "value", jx::variant(builtin_protocol_feature_codename(*builtin_codename))));
   out.set("specification", jx::variant(std::move(specification)));
   return jx::variant(std::move(out));
}

}  // namespace korvo::chain
