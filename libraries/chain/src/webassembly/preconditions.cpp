/*
 * Guards that run before a host function does its work, each returning quietly on success and
 * throwing a host error on refusal. They cover overlapping memory arguments, the kind of action
 * making the call, and NaN as a secondary key. The action checks are selected by a flag set and
 * read only the facts handed in.
 */
#include <korvo/chain/webassembly/preconditions.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>

#include <cstdint>

namespace korvo::chain::webassembly {

void check_no_alias(std::initializer_list<std::span<const char>> spans) {
   check_no_alias(std::span<const std::span<const char>>(spans.begin(), spans.size()));
}

// Compares each pair once. Zero or one span passes trivially.
void check_no_alias(std::span<const std::span<const char>> all) {
   for (std::size_t i = 0; i < all.size(); ++i) {
      for (std::size_t j = i + 1; j < all.size(); ++j) {
         // first: the lower start, the earlier parameter on equal starts.
         auto a = reinterpret_cast<uintptr_t>(all[i].data());
         auto b = reinterpret_cast<uintptr_t>(all[j].data());
         const auto& first = b < a ? all[j] : all[i];
         const auto& second = b < a ? all[i] : all[j];
         uintptr_t first_end = reinterpret_cast<uintptr_t>(first.data()) + first.size();
         uintptr_t second_start = reinterpret_cast<uintptr_t>(second.data());
         uintptr_t second_end = second_start + second.size();
         // With first covering 100 to 110, a second span starting at 110 passes and a non-empty
         // one at 109 fails. An empty second span at 105 passes because it shares no byte.
         bool ok = second_start >= first_end || (second.empty() && second_end < first_end);
         if (!ok)
            throw_host_error<wasm_exception>(preconditions_source, 140, "operator()", "pointers not allowed to alias");
      }
   }
}

void check_context_aware(const action_facts& action) {
   if (action.context_free)
      throw_host_error<unaccessible_api>(preconditions_source, 112, "operator()",
                                         "only context free api's can be used in this context");
}

void check_context_free(const action_facts& action) {
   if (!action.context_free)
      throw_host_error<unaccessible_api>(preconditions_source, 107, "operator()",
                                         "this API may only be called from context_free apply");
}

void check_privileged(const action_facts& action) {
   if (!action.privileged)
      throw_host_error<unaccessible_api>(preconditions_source, 117, "operator()",
                                         "${code} does not have permission to call this API",
                                         jx::mutable_variant_object()("code", action.receiver.to_string()));
}

// The mask drops the sign bit. Infinity equals the bound and is allowed; anything above it is a
// NaN, which has no place in a sorted index.
void check_secondary_key(float64_t key) {
   if ((key.v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull)
      throw_host_error<transaction_exception>(preconditions_source, 161, "operator()",
                                              "NaN is not an allowed value for a secondary key");
}

// v[1] holds the sign, the 15 exponent bits and the top 48 fraction bits, v[0] the rest. Exponent
// bits all ones with a zero fraction is infinity and passes.
void check_secondary_key(const float128_t& key) {
   bool all_ones = ((key.v[1] >> 48) & 0x7FFF) == 0x7FFF;
   bool fraction = (key.v[1] & 0xFFFFFFFFFFFFull) != 0 || key.v[0] != 0;
   if (all_ones && fraction)
      throw_host_error<transaction_exception>(preconditions_source, 161, "operator()",
                                              "NaN is not an allowed value for a secondary key");
}

// The first failing check decides the error, so context is judged before privilege. A set holding
// both context flags refuses every action.
void check_action_preconditions(precondition set, const action_facts& action) {
   if (has(set, precondition::context_aware_check))
      check_context_aware(action);
   if (has(set, precondition::context_free_check))
      check_context_free(action);
   if (has(set, precondition::privileged_check))
      check_privileged(action);
}

} // namespace korvo::chain::webassembly
