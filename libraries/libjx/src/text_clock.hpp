#pragma once
// The clock by which renderings of texts (exception texts, JSON with a deadline) meet their
// deadlines. A seam for tests only: they put a clock of their own there, so that where a
// rendering stops is decided by the test and not by how busy the machine is.

#include <jx/time.hpp>

namespace jx::test_hooks {

/// Null (the real clock) everywhere but in tests.
extern time_point (*text_clock)();

}  // namespace jx::test_hooks

namespace jx::detail {

inline time_point text_now() { return test_hooks::text_clock ? test_hooks::text_clock() : time_point::now(); }

}  // namespace jx::detail
