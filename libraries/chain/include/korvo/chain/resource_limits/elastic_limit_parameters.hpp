#pragma once
// Parameters of an elastic block limit, and the rule by which a block's virtual limit narrows
// while the block usage average is above its target and widens otherwise, staying between the
// hard limit and a multiple of it.

#include <korvo/chain/resource_limits_private.hpp>

#include <cstdint>

namespace korvo::chain::resource_limits {

struct elastic_limit_parameters {
   uint64_t target = 0;          ///< block usage average above which the virtual limit contracts
   uint64_t max = 0;             ///< hard limit of one block; lower bound of the virtual limit
   uint32_t periods = 0;         ///< window of the block usage average, in blocks
   uint32_t max_multiplier = 0;  ///< the virtual limit never exceeds max × max_multiplier
   ratio contract_rate;          ///< applied while the average is above target
   ratio expand_rate;            ///< applied otherwise

   /// Throws resource_limit_exception for parameters that cannot be used: a zero window or a
   /// rate without a denominator. Nothing else is refused.
   void validate() const;

   friend bool operator==(const elastic_limit_parameters&, const elastic_limit_parameters&) = default;
};

/// Default parameters of block CPU, in microseconds.
inline constexpr elastic_limit_parameters default_cpu_limit_parameters{20000, 200000, 120, 1000, {99, 100}, {1000, 999}};
/// Default parameters of block NET, in bytes.
inline constexpr elastic_limit_parameters default_net_limit_parameters{104857, 1048576, 120, 1000, {99, 100}, {1000, 999}};
/// Default window of every account's usage averages, in block-timestamp slots (24 hours).
inline constexpr uint32_t default_account_usage_average_window = 172800;

/// The virtual limit that follows `current` given the block usage `average`: scaled by the
/// contract rate when the rounded-up average exceeds target, by the expand rate otherwise,
/// then raised to max and lowered to max × max_multiplier (64-bit product). Throws
/// rate_limiting_state_inconsistent when the scaled value leaves 64 bits.
uint64_t next_virtual_limit(uint64_t current, const usage_accumulator& average, const elastic_limit_parameters& p);

}  // namespace korvo::chain::resource_limits

JX_REFLECT(korvo::chain::resource_limits::elastic_limit_parameters,
           (target)(max)(periods)(max_multiplier)(contract_rate)(expand_rate))
