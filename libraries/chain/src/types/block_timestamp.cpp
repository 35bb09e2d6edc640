/*
 * Converts block timestamps to and from variants by way of a time point, whose variant form they
 * share.
 */
#include <korvo/chain/block_timestamp.hpp>

#include <jx/variant.hpp>

namespace korvo::chain {

void to_variant(const block_timestamp_type& t, jx::variant& v) { jx::to_variant(t.to_time_point(), v); }

void from_variant(const jx::variant& v, block_timestamp_type& t) {
   jx::time_point tp;
   jx::from_variant(v, tp);
   t = block_timestamp_type(tp);
}

}  // namespace korvo::chain
