#pragma once
// Modular exponentiation of arbitrary-length big-endian integers for contracts.

#include <jx/optional_delegate.hpp>

#include <cstdint>
#include <span>

namespace korvo::chain::webassembly {

/// base^exponent mod modulus into the start of result: 0, or -1 for an empty modulus or a
/// result shorter than the modulus. While a block is being produced (`speculative`), operand
/// sizes that would make the work too costly are refused with
/// subjective_block_production_exception. `checktime` is called between steps of the
/// exponentiation, so the transaction deadline bounds a long one.
int32_t mod_exp(std::span<const char> base, std::span<const char> exponent, std::span<const char> modulus,
                std::span<char> result, bool speculative, const jx::optional_delegate<void()>& checktime = nullptr);

} // namespace korvo::chain::webassembly
