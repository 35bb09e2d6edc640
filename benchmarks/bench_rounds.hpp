#pragma once
// What the side-by-side benchmarks share: the number of alternating rounds, taken from the
// environment, and the median that each figure is reported as.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace bench_rounds {

/// The positive whole number in the environment entry `name`, or `fallback` when it is unset
/// or not positive.
inline int from_env(const char* name, int fallback) {
   const char* env = std::getenv(name);
   return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

/// The median (the mean of the middle two for an even count); 0 for no values.
inline double median(std::vector<double> v) {
   std::sort(v.begin(), v.end());
   const std::size_t n = v.size();
   return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench_rounds
