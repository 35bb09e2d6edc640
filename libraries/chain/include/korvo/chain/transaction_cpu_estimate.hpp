#pragma once
// The CPU time a transaction is expected to fit in before it runs: 90 % of what its billed
// accounts can pay.

#include <cstdint>

namespace korvo::chain {

/// L − ⌊L / 10⌋ for L > 0, else L; never below 0. Defined for every L, including the
/// "no limit" value 2^62 − 1, whose tenth-by-thousands product would overflow.
int64_t cpu_estimate_ninety_percent(int64_t limit);

}  // namespace korvo::chain
