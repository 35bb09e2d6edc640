#pragma once
// A look or a computation that could not be made is no answer. Where a caught exception would
// otherwise be read as a verdict on what was looked at ("these bytes are no block"), the
// failures of this process itself (memory it could not get, a thread or another call the system
// refused) are told apart and stop the caller instead.

#include <exception>
#include <string>

namespace jx {

/// Whether `e` is a failure of this process to judge rather than a verdict on what it judged:
/// memory it could not get (std::bad_alloc, the shared-memory kind), a call the system refused
/// (std::system_error of an errno: a thread, a descriptor, a read), or either wrapped by a
/// rethrow form. A stream's own failure (a short read) is none: the bytes ended.
bool failure_to_judge(const std::exception_ptr& e) noexcept;

/// Inside a catch handler whose answer would decide a verdict: when the exception being handled
/// is a failure to judge, throws std::system_error whose text is `what` and the cause (its
/// system error, ENOMEM for memory); returns otherwise.
void rethrow_failure_to_judge(const std::string& what);

}  // namespace jx
