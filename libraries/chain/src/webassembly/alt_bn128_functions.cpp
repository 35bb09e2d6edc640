/*
 * Checks the lengths of a contract's alt_bn128 operands, hands them to the bn256 library as byte
 * views and turns the library's answers into the codes contracts expect. Points take 64 bytes and
 * scalars 32, and an operand of another length gives -1 before the library is called.
 */
#include <korvo/chain/webassembly/alt_bn128_functions.hpp>

#include <jx/crypto/bn256/alt_bn128.hpp>

namespace korvo::chain::webassembly {
namespace {

// The length is not tested here; the caller must have matched it to N first, or the view would run
// past the data.
template <std::size_t N>
std::span<const uint8_t, N> fixed(std::span<const char> s) {
   return std::span<const uint8_t, N>(reinterpret_cast<const uint8_t*>(s.data()), N);
}

} // namespace

int32_t alt_bn128_add(std::span<const char> a, std::span<const char> b, std::span<char> result) {
   if (a.size() != 64 || b.size() != 64 || result.size() < 64)
      return -1;
   return bn256::g1_add(fixed<64>(a), fixed<64>(b),
                        std::span<uint8_t, 64>(reinterpret_cast<uint8_t*>(result.data()), 64));
}

int32_t alt_bn128_mul(std::span<const char> point, std::span<const char> scalar, std::span<char> result) {
   if (point.size() != 64 || scalar.size() != 32 || result.size() < 64)
      return -1;
   return bn256::g1_scalar_mul(fixed<64>(point), fixed<32>(scalar),
                               std::span<uint8_t, 64>(reinterpret_cast<uint8_t*>(result.data()), 64));
}

int32_t alt_bn128_pair(std::span<const char> records, const jx::optional_delegate<void()>& yield) {
   std::function<void()> each;
   // Without a yield the function stays empty, which tells the library there is nothing to call.
   if (yield)
      each = [&yield] { yield(); };
   int32_t r = bn256::pairing_check(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(records.data()), records.size()), each);
   if (r < 0)
      return -1;
   return r == 1 ? 0 : 1; // the library answers "is one"; contracts get 0 for one
}

} // namespace korvo::chain::webassembly
