/*
 * Holds the rule by which a block-wide virtual limit grows and shrinks between two bounds, and the
 * check its parameters must pass. The parameters are validated before they are stored, because the
 * stored values later serve as divisors.
 */
#include <korvo/chain/resource_limits/elastic_limit_parameters.hpp>

#include <korvo/chain/exceptions.hpp>

namespace korvo::chain::resource_limits {

// Checks the divisors only; target, max and max_multiplier are accepted as given.
void elastic_limit_parameters::validate() const {
   if (periods == 0) JX_THROW_EXCEPTION(resource_limit_exception, "elastic limit parameter 'periods' cannot be zero");
   if (contract_rate.denominator == 0)
      JX_THROW_EXCEPTION(resource_limit_exception, "elastic limit parameter 'contract_rate' is not a well-defined ratio");
   if (expand_rate.denominator == 0)
      JX_THROW_EXCEPTION(resource_limit_exception, "elastic limit parameter 'expand_rate' is not a well-defined ratio");
}

uint64_t next_virtual_limit(uint64_t current, const usage_accumulator& average, const elastic_limit_parameters& p) {
   using impl::operator*;
   // An average exactly at the target expands. With max 1000, max_multiplier 10, contract_rate
   // 99/100 and expand_rate 101/100, a current of 5000 becomes 4950 or 5050, while 1000 contracts
   // to 990 and is lifted back to 1000, and 10000 expands to 10100 and is cut to 10000.
   uint64_t result = average.average() > p.target ? current * p.contract_rate : current * p.expand_rate;
   if (result < p.max) result = p.max;
   // The upper bound wraps like the rest of the 64-bit block arithmetic.
   const uint64_t upper = p.max * static_cast<uint64_t>(p.max_multiplier);
   if (result > upper) result = upper;
   return result;
}

}  // namespace korvo::chain::resource_limits
