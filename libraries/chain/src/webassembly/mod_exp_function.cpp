/*
 * Computes a modular exponentiation over byte spans and copies the result out, returning 0 on
 * success and -1 when there is no value or the buffer is too small. Speculative execution first
 * applies size limits, which throw instead.
 */
#include <korvo/chain/webassembly/mod_exp_function.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>

#include <jx/crypto/modular_arithmetic.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace korvo::chain::webassembly {
namespace {

// Rounds up: 256 gives 8 and 257 gives 9. Handling 0 and 1 first keeps x - 1 from wrapping.
uint32_t ceil_log2(uint32_t x) { return x <= 1 ? 0 : uint32_t(std::bit_width(x - 1)); }

} // namespace

int32_t mod_exp(std::span<const char> base, std::span<const char> exponent, std::span<const char> modulus,
                std::span<char> result, bool speculative, const jx::optional_delegate<void()>& checktime) {
   if (speculative) {
      auto m = static_cast<uint32_t>(std::max(base.size(), modulus.size()));
      auto e = static_cast<uint32_t>(exponent.size());
      if (m < e)
         throw_host_error<subjective_block_production_exception>(
            crypto_source, __LINE__, "mod_exp",
            "mod_exp restriction: exponent bit size cannot exceed bit size of either base or modulus");
      // With 256 bytes for both m and e the sum is 40 + 64 = 104 and passes; m of 257 gives 112
      // and is refused.
      if (5ull * ceil_log2(e) + 8ull * ceil_log2(m) > 106)
         throw_host_error<subjective_block_production_exception>(
            crypto_source, __LINE__, "mod_exp", "mod_exp restriction: bit size too large for input arguments");
   }
   auto value = jx::modexp({base.begin(), base.end()}, {exponent.begin(), exponent.end()},
                           {modulus.begin(), modulus.end()}, checktime);
   const auto* bytes = std::get_if<std::vector<char>>(&value);
   if (bytes == nullptr || result.size() < bytes->size())
      return -1;
   if (!bytes->empty())
      std::memcpy(result.data(), bytes->data(), bytes->size());
   return 0;
}

} // namespace korvo::chain::webassembly
