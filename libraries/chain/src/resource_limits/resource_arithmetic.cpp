/*
 * Keeps the failure paths of the resource arithmetic out of line, one function per kind of
 * failure. Each function does nothing but throw, so control does not come back to the calculation
 * that called it. Most raise rate_limiting_state_inconsistent.
 */
#include <korvo/chain/resource_limits_private.hpp>

#include <korvo/chain/exceptions.hpp>

namespace korvo::chain::resource_limits::impl::detail {

void throw_product_exceeds_precision() {
   JX_THROW_EXCEPTION(rate_limiting_state_inconsistent,
                      "Usage exceeds maximum value representable after extending for precision");
}

void throw_zero_denominator() {
   JX_THROW_EXCEPTION(rate_limiting_state_inconsistent, "Resource ratio has a zero denominator");
}

void throw_zero_window() {
   JX_THROW_EXCEPTION(rate_limiting_state_inconsistent, "Usage averaging window cannot be zero");
}

void throw_tracked_usage_overflow() {
   JX_THROW_EXCEPTION(rate_limiting_state_inconsistent, "Overflow in tracked usage when adding usage!");
}

void throw_accumulated_value_overflow() {
   JX_THROW_EXCEPTION(rate_limiting_state_inconsistent, "Overflow in accumulated value when adding usage!");
}

// Raises resource_limit_exception, unlike its neighbours, so a handler for
// rate_limiting_state_inconsistent alone need not catch it. Equal ordinals are not what the
// message complains about.
void throw_ordinal_backwards() {
   JX_THROW_EXCEPTION(resource_limit_exception, "new ordinal cannot be less than the previous ordinal");
}

// The bounds are widened to the type of v, so the three message arguments share one 128-bit type.
// The upper bound is 2^63 - 1, the largest int64_t.
void throw_downgrade_cast(unsigned __int128 v) {
   JX_THROW_EXCEPTION(rate_limiting_state_inconsistent,
                      "Casting a higher bit integer value ${v} to a lower bit integer value which cannot contain "
                      "the value, valid range is [${min}, ${max}]",
                      ("v", v)("min", static_cast<unsigned __int128>(0))(
                          "max", static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())));
}

}  // namespace korvo::chain::resource_limits::impl::detail
