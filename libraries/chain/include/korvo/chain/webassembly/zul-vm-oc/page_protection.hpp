#pragma once
// The one call through which the tier changes the protection of linear memory and stack
// pages. A failure there is the node's (it cannot change its own mappings), never the
// contract's; tests put a failing call in its place to prove that.

#include <cstddef>

namespace korvo::chain::zulvmoc {

using protect_function = int (*)(void* address, std::size_t length, int protection);

/// Changes page protections as mprotect does: 0 on success, -1 with errno set on failure.
int protect_pages(void* address, std::size_t length, int protection);

/// Puts `f` in place of mprotect for every later protect_pages call (null restores mprotect);
/// returns the call that was in place.
protect_function replace_protect_function(protect_function f);

} // namespace korvo::chain::zulvmoc
