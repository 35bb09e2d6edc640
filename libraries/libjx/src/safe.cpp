/*
 * Throws the overflow and underflow exceptions with both values attached as a and b, and an empty
 * message.
 */
#include <jx/safe.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

namespace jx::detail {

void throw_safe_overflow(int64_t a, int64_t b) { JX_THROW_EXCEPTION(overflow_exception, "", ("a", a)("b", b)); }

void throw_safe_underflow(int64_t a, int64_t b) { JX_THROW_EXCEPTION(underflow_exception, "", ("a", a)("b", b)); }

} // namespace jx::detail
