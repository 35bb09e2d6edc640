#include <jx/crypto/bls12_381_ops.hpp>

#include <bls12-381/bls12-381.hpp>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace jx::bls12_381_ops {
namespace {

using namespace ::bls12_381;

constexpr conv_opt checked{true, true};

template <std::size_t N>
std::span<const uint8_t, N> bytes(std::span<const char> s, std::size_t offset = 0) {
   return std::span<const uint8_t, N>(reinterpret_cast<const uint8_t*>(s.data()) + offset, N);
}
template <std::size_t N>
std::span<uint8_t, N> out_bytes(std::span<char> s) {
   return std::span<uint8_t, N>(reinterpret_cast<uint8_t*>(s.data()), N);
}

/// n * size without overflow, compared with the span's length.
bool holds(std::span<const char> s, uint32_t n, uint64_t size) { return s.size() == uint64_t(n) * size; }

template <typename G, std::size_t Bytes>
int32_t add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) {
   if (op1.size() != Bytes || op2.size() != Bytes || result.size() != Bytes)
      return -1;
   std::optional<G> a = G::fromAffineBytesLE(bytes<Bytes>(op1), checked);
   if (!a)
      return -1;
   std::optional<G> b = G::fromAffineBytesLE(bytes<Bytes>(op2), checked);
   if (!b)
      return -1;
   a->add(*b).toAffineBytesLE(out_bytes<Bytes>(result), from_mont::yes);
   return 0;
}

template <typename G, std::size_t Bytes, uint32_t CheckEvery>
int32_t weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n, std::span<char> result,
                     const checktime_callback& checktime) {
   if (n == 0 || !holds(points, n, Bytes) || !holds(scalars, n, 32) || result.size() != Bytes)
      return -1;
   if (n == 1) {
      std::optional<G> p = G::fromAffineBytesLE(bytes<Bytes>(points), checked);
      if (!p)
         return -1;
      p->scale(scalar::fromBytesLE<4>(bytes<32>(scalars))).toAffineBytesLE(out_bytes<Bytes>(result), from_mont::yes);
      return 0;
   }
   std::vector<G> ps;
   std::vector<std::array<uint64_t, 4>> ss;
   ps.reserve(n);
   ss.reserve(n);
   for (uint32_t i = 0; i < n; ++i) {
      std::optional<G> p = G::fromAffineBytesLE(bytes<Bytes>(points, std::size_t(i) * Bytes), checked);
      if (!p)
         return -1;
      ps.push_back(*p);
      ss.push_back(scalar::fromBytesLE<4>(bytes<32>(scalars, std::size_t(i) * 32)));
      if (i % CheckEvery == 0)
         checktime();
   }
   G::weightedSum(ps, ss, [&] { checktime(); }).toAffineBytesLE(out_bytes<Bytes>(result), from_mont::yes);
   return 0;
}

} // namespace

int32_t g1_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) {
   return add<g1, 96>(op1, op2, result);
}

int32_t g2_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) {
   return add<g2, 192>(op1, op2, result);
}

int32_t g1_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n,
                            std::span<char> result, const checktime_callback& checktime) {
   return weighted_sum<g1, 96, 10>(points, scalars, n, result, checktime);
}

int32_t g2_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n,
                            std::span<char> result, const checktime_callback& checktime) {
   return weighted_sum<g2, 192, 6>(points, scalars, n, result, checktime);
}

int32_t pairing(std::span<const char> g1_points, std::span<const char> g2_points, uint32_t n,
                    std::span<char> result, const checktime_callback& checktime) {
   if (n == 0 || !holds(g1_points, n, 96) || !holds(g2_points, n, 192) || result.size() != 576)
      return -1;
   std::vector<::bls12_381::pairing::pair> pairs;
   pairs.reserve(n);
   for (uint32_t i = 0; i < n; ++i) {
      std::optional<g1> p = g1::fromAffineBytesLE(bytes<96>(g1_points, std::size_t(i) * 96), checked);
      std::optional<g2> q = g2::fromAffineBytesLE(bytes<192>(g2_points, std::size_t(i) * 192), checked);
      if (!p || !q)
         return -1;
      ::bls12_381::pairing::add_pair(pairs, *p, *q);
      if (i % 4 == 0)
         checktime();
   }
   ::bls12_381::pairing::calculate(pairs, [&] { checktime(); }).toBytesLE(out_bytes<576>(result), from_mont::yes);
   return 0;
}

int32_t g1_map(std::span<const char> e, std::span<char> result) {
   if (e.size() != 48 || result.size() != 96)
      return -1;
   std::optional<fp> u = fp::fromBytesLE(bytes<48>(e), checked);
   if (!u)
      return -1;
   g1::mapToCurve(*u).toAffineBytesLE(out_bytes<96>(result), from_mont::yes);
   return 0;
}

int32_t g2_map(std::span<const char> e, std::span<char> result) {
   if (e.size() != 96 || result.size() != 192)
      return -1;
   std::optional<fp2> u = fp2::fromBytesLE(bytes<96>(e), checked);
   if (!u)
      return -1;
   g2::mapToCurve(*u).toAffineBytesLE(out_bytes<192>(result), from_mont::yes);
   return 0;
}

int32_t fp_mod(std::span<const char> s, std::span<char> result) {
   if (s.size() != 64 || result.size() != 48)
      return -1;
   // The division overwrites its operands and needs one spare limb in each.
   std::array<uint64_t, 9> a{};
   const auto wide = scalar::fromBytesLE<8>(bytes<64>(s));
   std::copy(wide.begin(), wide.end(), a.begin());
   std::array<uint64_t, 9> b{};
   std::copy(fp::MODULUS.d.begin(), fp::MODULUS.d.end(), b.begin());
   std::array<uint64_t, 3> quotient{};
   std::array<uint64_t, 7> remainder{};
   bn_divn_low(quotient.data(), remainder.data(), a.data(), 8, b.data(), 6);
   fp r(std::array<uint64_t, 6>{remainder[0], remainder[1], remainder[2], remainder[3], remainder[4], remainder[5]});
   r.toBytesLE(out_bytes<48>(result), from_mont::no);
   return 0;
}

int32_t fp_mul(std::span<const char> op1, std::span<const char> op2, std::span<char> result) {
   if (op1.size() != 48 || op2.size() != 48 || result.size() != 48)
      return -1;
   std::optional<fp> a = fp::fromBytesLE(bytes<48>(op1), checked);
   if (!a)
      return -1;
   std::optional<fp> b = fp::fromBytesLE(bytes<48>(op2), checked);
   if (!b)
      return -1;
   a->multiply(*b).toBytesLE(out_bytes<48>(result), from_mont::yes);
   return 0;
}

int32_t fp_exp(std::span<const char> base, std::span<const char> exp, std::span<char> result) {
   if (base.size() != 48 || exp.size() != 64 || result.size() != 48)
      return -1;
   std::optional<fp> b = fp::fromBytesLE(bytes<48>(base), checked);
   if (!b)
      return -1;
   b->exp(scalar::fromBytesLE<8>(bytes<64>(exp))).toBytesLE(out_bytes<48>(result), from_mont::yes);
   return 0;
}

} // namespace jx::bls12_381_ops
