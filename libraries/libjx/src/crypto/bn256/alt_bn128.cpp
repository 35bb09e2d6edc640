#include <jx/crypto/bn256/alt_bn128.hpp>
#include <jx/crypto/bn256/groups.hpp>
#include <jx/crypto/bn256/pairing.hpp>

#include <algorithm>
#include <vector>

namespace bn256 {

int32_t g1_add(std::span<const uint8_t, 64> a, std::span<const uint8_t, 64> b, std::span<uint8_t, 64> out) {
   g1 pa, pb;
   if (pa.unmarshal(a))
      return -1;
   if (pb.unmarshal(b))
      return -1;
   pa.add(pb).marshal(out);
   return 0;
}

int32_t g1_scalar_mul(std::span<const uint8_t, 64> point, std::span<const uint8_t, 32> scalar,
                      std::span<uint8_t, 64> out) {
   g1 p;
   if (p.unmarshal(point))
      return -1;
   scalar_t k{};
   for (size_t w = 0; w < 4; ++w)
      for (size_t b = 0; b < 8; ++b)
         k[3 - w] = (k[3 - w] << 8) | scalar[w * 8 + b];
   p.scalar_mult(k).marshal(out);
   return 0;
}

int32_t pairing_check(std::span<const uint8_t> input, std::function<void()> yield) {
   constexpr size_t pair_size = 192;
   // Pairs share one Miller loop in batches of this many; the callback still runs once per
   // pair after its loop, so a deadline check never waits for more than one batch.
   constexpr size_t batch_size = 8;
   if (input.size() % pair_size != 0)
      return -1;
   gfp12 acc;
   acc.set_one();
   std::vector<twist_point> qs;
   std::vector<curve_point> ps;
   qs.reserve(std::min(batch_size, input.size() / pair_size));
   ps.reserve(qs.capacity());
   auto call_yields = [&](size_t count) {
      for (size_t i = 0; i < count; ++i)
         if (yield)
            yield();
   };
   auto run_batch = [&] {
      acc = acc.mul(miller_product(qs, ps));
      const size_t count = qs.size();
      qs.clear();
      ps.clear();
      call_yields(count);
   };
   for (size_t pos = 0; pos < input.size(); pos += pair_size) {
      g1 a;
      g2 b;
      if (a.unmarshal(input.subspan(pos).first<64>()) || b.unmarshal(input.subspan(pos + 64).first<128>())) {
         // The result no longer depends on the pending pairs' loops, but their callbacks are
         // owed, as they would have run before this pair was read.
         call_yields(qs.size());
         return -1;
      }
      if (a.p().is_infinity() || b.p().is_infinity())
         continue;
      qs.push_back(b.p());
      ps.push_back(a.p());
      if (qs.size() == batch_size)
         run_batch();
   }
   if (!qs.empty())
      run_batch();
   return final_exponentiation(acc).is_one() ? 1 : 0;
}

} // namespace bn256
