#pragma once
// The checks a call thunk runs on converted arguments and on the running action before a host
// function is called. The action is seen through the three facts the checks read.

#include <korvo/chain/name.hpp>
#include <korvo/chain/webassembly/host_function_table.hpp>

#include <softfloat/types.hpp>

#include <initializer_list>
#include <span>

namespace korvo::chain::webassembly {

/// What the preconditions read of the running action.
struct action_facts {
   bool context_free = false;
   bool privileged = false;
   name receiver;
};

/// Throws wasm_exception "pointers not allowed to alias" when two non-empty spans overlap.
/// Empty spans and spans that only touch never alias.
void check_no_alias(std::initializer_list<std::span<const char>> spans);
void check_no_alias(std::span<const std::span<const char>> spans);

/// unaccessible_api when the action is context-free.
void check_context_aware(const action_facts& action);
/// unaccessible_api when the action is not context-free.
void check_context_free(const action_facts& action);
/// unaccessible_api naming the receiver when it is not privileged.
void check_privileged(const action_facts& action);

/// transaction_exception "NaN is not an allowed value for a secondary key"; infinities pass.
void check_secondary_key(float64_t key);
void check_secondary_key(const float128_t& key);

/// The action-level checks of a precondition set, in their fixed order.
void check_action_preconditions(precondition set, const action_facts& action);

} // namespace korvo::chain::webassembly
