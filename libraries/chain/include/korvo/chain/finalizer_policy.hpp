#pragma once
// The finalizer set of the newer consensus mode: its generation, the vote weight that makes
// a quorum and the finalizers in their fixed order (a finalizer's position is its bit in
// vote bitsets). Block states share policies by pointer and never change one once made.
//
// Packed: generation (4 bytes), threshold (8 bytes), the finalizers (count, then each).
// Held by pointer: a presence byte first. A policy entry is a block number with a policy
// pointer; the pending entry is optional, the proposed ones a list.
//
// Reading a present pointer, and reading a dynamic value into a pointer, always makes a new
// policy: a policy that other block states share is never written into.

#include <korvo/chain/finalizer_authority.hpp>
#include <korvo/chain/shared_ptr_codec.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

struct finalizer_policy {
   uint32_t generation = 0;
   uint64_t threshold = 0;
   std::vector<finalizer_authority> finalizers;

   /// SHA-256 of the packed policy.
   jx::sha256 digest() const;

   friend bool operator==(const finalizer_policy&, const finalizer_policy&) = default;
};

using finalizer_policy_ptr = std::shared_ptr<finalizer_policy>;
/// A block number with a shared finalizer policy (proposed in, or pending since, that block).
using finalizer_policy_entry = std::pair<uint32_t, finalizer_policy_ptr>;

/// The policy with its keys as text, as the deep-mind log packs it.
struct finalizer_policy_with_string_key {
   uint32_t generation = 0;
   uint64_t threshold = 0;
   std::vector<finalizer_authority_with_string_key> finalizers;

   finalizer_policy_with_string_key() = default;
   explicit finalizer_policy_with_string_key(const finalizer_policy& p);
};

/// Reads a dynamic value into the pointer without touching the policy it held: null empties
/// it; an object is read over a copy of the held policy (or a default one) and the pointer
/// then takes the copy.
void from_variant(const jx::variant& v, finalizer_policy_ptr& p);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::finalizer_policy, (generation)(threshold)(finalizers))
JX_REFLECT(korvo::chain::finalizer_policy_with_string_key, (generation)(threshold)(finalizers))

namespace jx {
using korvo::chain::from_variant;

/// Stored names use the run-time name of a one-alternative variant of the pair.
template <>
struct get_typename<korvo::chain::finalizer_policy_entry> {
   static const char* name() { return typeid(std::variant<korvo::chain::finalizer_policy_entry>).name(); }
};
}  // namespace jx

namespace jx::raw {

/// A presence byte, then the policy. A present policy is read into a new object that the
/// pointer takes only once the read succeeded.
template <>
struct codec<korvo::chain::finalizer_policy_ptr>
    : korvo::chain::fresh_shared_codec<korvo::chain::finalizer_policy> {};

}  // namespace jx::raw
