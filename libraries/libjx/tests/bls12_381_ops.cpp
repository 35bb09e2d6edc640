// BLS12-381 operations on byte encodings: sizes, accepted encodings, results against the arithmetic
// library, and where the long operations check the deadline.

#include <jx/crypto/bls12_381_ops.hpp>

#include <bls12-381/bls12-381.hpp>

#include <jx/crypto/hex.hpp>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bls12_381;
namespace ops = jx::bls12_381_ops;
using ops::checktime_callback;
using buffer = std::vector<char>;

// The library returns uint8_t arrays while the operations take char buffers; the size follows from
// the array type.
template <std::size_t N>
buffer of(const std::array<uint8_t, N>& a) {
   return buffer(a.begin(), a.end());
}
// Points keep their coordinates in Montgomery form, so encoding has to convert them to plain
// integers. The result is x then y, 48 bytes each for G1 and 96 each for G2.
buffer g1_bytes(const g1& p) { return of(p.toAffineBytesLE(from_mont::yes)); }
buffer g2_bytes(const g2& p) { return of(p.toAffineBytesLE(from_mont::yes)); }
// Here the limbs are set to the plain integer itself, so no conversion may take place;
// from_mont::yes would encode a different number.
buffer fp_bytes(uint64_t v) { return of(fp({v, 0, 0, 0, 0, 0}).toBytesLE(from_mont::no)); }
// p is the smallest 48-byte value that is not a reduced field element, so it serves to test that
// such encodings are refused.
buffer modulus_bytes() { return of(fp::MODULUS.toBytesLE(from_mont::no)); }
// A scalar is 32 bytes, little-endian; only the low 8 can be non-zero here.
buffer scalar_bytes(uint64_t v) {
   buffer b(32, 0);
   for (int i = 0; i < 8; ++i)
      b[i] = char(v >> (8 * i));
   return b;
}
buffer cat(const std::vector<buffer>& parts) {
   buffer out;
   for (const auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
   return out;
}
buffer hex(const std::string& text) {
   buffer out(text.size() / 2);
   jx::from_hex(text, out.data(), out.size());
   return out;
}

/// A point on the curve y^2 = x^3 + 4 that is not in the prime-order subgroup.
g1 point_outside_subgroup() {
   // Tries x = 1, 2, 3 and so on. When x^3 + 4 has no square root there is no point with that x
   // and the next one is tried. Nearly all points of the curve lie outside the subgroup, so the
   // search ends quickly. The values are brought into Montgomery form first, because the field
   // arithmetic and fp::B use it.
   for (uint64_t k = 1;; ++k) {
      fp x = fp({k, 0, 0, 0, 0, 0}).toMont();
      fp rhs = x.square().multiply(x).add(fp::B);
      fp y;
      if (!rhs.sqrt(y))
         continue;
      g1 p({x, y, fp::one()});
      if (p.isOnCurve() && !p.inCorrectSubgroup())
         return p;
   }
}

// Counts deadline checks and never stops the operation. The callback captures this, so the counter
// must stay in place for as long as the callback is used.
struct deadline_counter {
   int calls = 0;
   checktime_callback callback() {
      return [this] { ++calls; };
   }
};

TEST(bls12_381_ops, wrong_sizes_fail_and_leave_the_result_untouched) {
   const buffer p1 = g1_bytes(g1::one()), p2 = g2_bytes(g2::one()), e = fp_bytes(2), s = scalar_bytes(3);
   deadline_counter d;
   struct row {
      const char* what;
      std::function<int32_t(std::span<char>)> call;
      std::size_t result_size;
   };
   // The rows break a size or a count. With a count of 0xFFFFFFFF and bytes for a single point,
   // the call must fail on the size comparison, before it reads beyond that point.
   const row rows[] = {
      {"g1 add, long result", [&](std::span<char> r) { return ops::g1_add(p1, p1, r); }, 97},
      {"g1 add, short operand", [&](std::span<char> r) { return ops::g1_add(buffer(p1.begin(), p1.end() - 1), p1, r); }, 96},
      {"g2 add, short result", [&](std::span<char> r) { return ops::g2_add(p2, p2, r); }, 191},
      {"g1 sum of none", [&](std::span<char> r) { return ops::g1_weighted_sum({}, {}, 0, r, d.callback()); }, 96},
      {"g1 sum, count off", [&](std::span<char> r) { return ops::g1_weighted_sum(p1, s, 2, r, d.callback()); }, 96},
      {"g1 sum, huge count", [&](std::span<char> r) { return ops::g1_weighted_sum(p1, s, 0xFFFFFFFFu, r, d.callback()); },
       96},
      {"g2 sum, short scalars", [&](std::span<char> r) {
          return ops::g2_weighted_sum(p2, buffer(31), 1, r, d.callback());
       }, 192},
      {"pairing of none", [&](std::span<char> r) { return ops::pairing({}, {}, 0, r, d.callback()); }, 576},
      {"pairing, short result", [&](std::span<char> r) { return ops::pairing(p1, p2, 1, r, d.callback()); }, 575},
      {"g1 map, short element", [&](std::span<char> r) { return ops::g1_map(buffer(47), r); }, 96},
      {"g2 map, short result", [&](std::span<char> r) { return ops::g2_map(cat({e, e}), r); }, 191},
      {"fp mod, short input", [&](std::span<char> r) { return ops::fp_mod(buffer(63), r); }, 48},
      {"fp mul, long result", [&](std::span<char> r) { return ops::fp_mul(e, e, r); }, 49},
      {"fp exp, short exponent", [&](std::span<char> r) { return ops::fp_exp(e, buffer(32), r); }, 48},
   };
   for (const row& r : rows) {
      // The fill byte makes a write to the result visible, even one made before the failure was
      // noticed.
      buffer result(r.result_size, '\x5a');
      EXPECT_EQ(r.call(result), -1) << r.what;
      EXPECT_EQ(result, buffer(r.result_size, '\x5a')) << r.what;
   }
   // Sizes and counts are checked before the first deadline check, so refused calls make none.
   EXPECT_EQ(d.calls, 0);
}

TEST(bls12_381_ops, g1_addition) {
   const g1 gen = g1::one();
   buffer r(96);
   ASSERT_EQ(ops::g1_add(g1_bytes(gen), g1_bytes(gen), r), 0);
   EXPECT_EQ(r, g1_bytes(gen.dbl()));
   // All zero bytes encode the point at infinity, the neutral element. P + (-P) further down gives
   // the same encoding.
   ASSERT_EQ(ops::g1_add(g1_bytes(gen), buffer(96, 0), r), 0);
   EXPECT_EQ(r, g1_bytes(gen));
   ASSERT_EQ(ops::g1_add(g1_bytes(gen), g1_bytes(gen.negate()), r), 0);
   EXPECT_EQ(r, buffer(96, 0));
   // Outside the prime-order subgroup but on the curve: accepted.
   const g1 outside = point_outside_subgroup();
   ASSERT_EQ(ops::g1_add(g1_bytes(outside), g1_bytes(gen), r), 0);
   EXPECT_EQ(r, g1_bytes(outside.add(gen)));
   // A coordinate equal to p, and a point off the curve.
   const buffer gen_bytes = g1_bytes(gen);
   // Takes p as x and keeps the generator's y. The coordinate is refused as it stands and not
   // reduced to 0.
   buffer bad = cat({modulus_bytes(), buffer(gen_bytes.begin() + 48, gen_bytes.end())});
   EXPECT_EQ(ops::g1_add(bad, g1_bytes(gen), r), -1);
   buffer off = g1_bytes(gen);
   // Flipping the lowest bit of x leaves a y that no longer fits the curve equation.
   off[0] ^= 1;
   EXPECT_EQ(ops::g1_add(g1_bytes(gen), off, r), -1);
}

TEST(bls12_381_ops, g2_addition) {
   const g2 gen = g2::one();
   buffer r(192);
   ASSERT_EQ(ops::g2_add(g2_bytes(gen), g2_bytes(gen), r), 0);
   EXPECT_EQ(r, g2_bytes(gen.dbl()));
   ASSERT_EQ(ops::g2_add(buffer(192, 0), g2_bytes(gen), r), 0);
   EXPECT_EQ(r, g2_bytes(gen));
   buffer off = g2_bytes(gen);
   // x takes the first 96 bytes, so byte 100 belongs to y.
   off[100] ^= 1;
   EXPECT_EQ(ops::g2_add(off, g2_bytes(gen), r), -1);
}

TEST(bls12_381_ops, weighted_sums_check_the_deadline_while_collecting) {
   const g1 gen = g1::one();
   // n = 1: one scalar multiplication, no deadline check.
   {
      deadline_counter d;
      buffer r(96);
      ASSERT_EQ(ops::g1_weighted_sum(g1_bytes(gen), scalar_bytes(5), 1, r, d.callback()), 0);
      EXPECT_EQ(r, g1_bytes(gen.scale(std::array<uint64_t, 1>{5})));
      EXPECT_EQ(d.calls, 0);
   }
   // n = 25: checks after points 0, 10 and 20 (the multiplication may add its own).
   {
      std::vector<buffer> points, scalars;
      g1 expected;
      // Both the points and the weights differ, so pairing a scalar with the wrong point changes
      // the sum. For i = 2 the point is 3G and the weight 7, which adds 21G.
      for (uint64_t i = 0; i < 25; ++i) {
         g1 p = gen.scale(std::array<uint64_t, 1>{i + 1});
         points.push_back(g1_bytes(p));
         scalars.push_back(scalar_bytes(3 * i + 1));
         expected = expected.add(p.scale(std::array<uint64_t, 1>{3 * i + 1}));
      }
      deadline_counter d;
      buffer r(96);
      ASSERT_EQ(ops::g1_weighted_sum(cat(points), cat(scalars), 25, r, d.callback()), 0);
      EXPECT_EQ(r, g1_bytes(expected));
      EXPECT_GE(d.calls, 3);
      // Point 7 refused: -1 after the first check only.
      points[7][0] ^= 1;
      // Point 7 lies between the checks at 0 and 10, so decoding stops before a second call can
      // happen.
      deadline_counter refused;
      EXPECT_EQ(ops::g1_weighted_sum(cat(points), cat(scalars), 25, r, refused.callback()), -1);
      EXPECT_EQ(refused.calls, 1);
   }
   // G2, n = 13: checks after points 0, 6 and 12; stopped by the deadline at the second.
   {
      const g2 gen2 = g2::one();
      std::vector<buffer> points, scalars;
      g2 expected;
      // The points are all the generator and the weights run from 0 to 12, so the sum is 78 times
      // the generator. The weight 0 must add nothing.
      for (uint64_t i = 0; i < 13; ++i) {
         points.push_back(g2_bytes(gen2));
         scalars.push_back(scalar_bytes(i));
         expected = expected.add(gen2.scale(std::array<uint64_t, 1>{i}));
      }
      deadline_counter d;
      buffer r(192);
      ASSERT_EQ(ops::g2_weighted_sum(cat(points), cat(scalars), 13, r, d.callback()), 0);
      EXPECT_EQ(r, g2_bytes(expected));
      EXPECT_GE(d.calls, 3);
      int calls = 0;
      // Throwing at the second call stops the work while points are still being collected. The
      // exception has to come through to the caller and not turn into -1.
      checktime_callback deadline = [&] {
         if (++calls == 2)
            throw std::runtime_error("deadline");
      };
      EXPECT_THROW(ops::g2_weighted_sum(cat(points), cat(scalars), 13, r, deadline), std::runtime_error);
      EXPECT_EQ(calls, 2);
   }
}

TEST(bls12_381_ops, pairing) {
   const g1 p = g1::one();
   const g2 q = g2::one();
   // The target field element is twelve coefficients of 48 bytes. For one, the first coefficient
   // is 1 and the rest are 0, so only the first byte is set.
   buffer one_encoding(576, 0);
   one_encoding[0] = 1;
   buffer r(576);
   deadline_counter d;
   // A pair with the point at infinity contributes the factor one, yet the deadline is still
   // checked for it.
   ASSERT_EQ(ops::pairing(g1_bytes(p), buffer(192, 0), 1, r, d.callback()), 0);
   EXPECT_EQ(r, one_encoding);
   EXPECT_EQ(d.calls, 1);
   // e(P, Q) * e(-P, Q) is one; e(P, Q) alone is not.
   deadline_counter pair_calls;
   ASSERT_EQ(ops::pairing(cat({g1_bytes(p), g1_bytes(p.negate())}), cat({g2_bytes(q), g2_bytes(q)}), 2, r,
                         pair_calls.callback()),
             0);
   EXPECT_EQ(r, one_encoding);
   ASSERT_EQ(ops::pairing(g1_bytes(p), g2_bytes(q), 1, r, d.callback()), 0);
   EXPECT_NE(r, one_encoding);
   // The result is the full field element in plain integer form, not just a yes or no, so it must
   // equal the library's own pairing byte for byte.
   EXPECT_EQ(r, of(pairing::calculate(std::vector<pairing::pair>{{p.affine(), q.affine()}}).toBytesLE(from_mont::yes)));
   // Checks after pairs 0 and 4 of five.
   deadline_counter five;
   ASSERT_EQ(ops::pairing(cat({g1_bytes(p), g1_bytes(p), g1_bytes(p), g1_bytes(p), g1_bytes(p)}),
                         cat({g2_bytes(q), g2_bytes(q), g2_bytes(q), g2_bytes(q), g2_bytes(q)}), 5, r, five.callback()),
             0);
   EXPECT_GE(five.calls, 2);
   buffer bad = g2_bytes(q);
   bad[5] ^= 1;
   EXPECT_EQ(ops::pairing(g1_bytes(p), bad, 1, r, d.callback()), -1);
}

TEST(bls12_381_ops, field_operations) {
   struct row {
      const char* what;
      std::function<int32_t(std::span<char>)> call;
      int32_t result;
      buffer expected;
   };
   // fp_mod and the exponents of fp_exp take 64 little-endian bytes, so p is extended with 16 zero
   // bytes at its high end.
   buffer p_wide = cat({modulus_bytes(), buffer(16, 0)});
   buffer p_plus_5 = p_wide;
   p_plus_5[0] = char(uint8_t(p_plus_5[0]) + 5); // the low byte of p is 0xab: no carry
   // p - 1 as an exponent gives 1 for a non-zero base by Fermat's theorem. Only the low byte
   // changes, from 0xab to 0xaa, without a borrow.
   buffer exp_p_minus_1 = p_wide;
   exp_p_minus_1[0] = char(uint8_t(exp_p_minus_1[0]) - 1);
   const buffer all_ones(64, char(0xff));
   // fp_mod reduces any 64-byte value, while fp_mul and fp_exp refuse an operand equal to p. The
   // refused rows expect the 'z' fill, meaning an untouched result. An exponent of zero gives 1
   // even for base 0, but does not excuse a base of p.
   const row rows[] = {
      {"p mod p", [&](std::span<char> r) { return ops::fp_mod(p_wide, r); }, 0, buffer(48, 0)},
      {"p + 5 mod p", [&](std::span<char> r) { return ops::fp_mod(p_plus_5, r); }, 0, fp_bytes(5)},
      {"2^512 - 1 mod p", [&](std::span<char> r) { return ops::fp_mod(all_ones, r); }, 0,
       hex("9c6c2ba688397d964effeaa83f3832454608310387303882cfd796d3b5ebef15bc164eee07cdb7fac4564e883a5dcb02")},
      {"2 * 3", [&](std::span<char> r) { return ops::fp_mul(fp_bytes(2), fp_bytes(3), r); }, 0, fp_bytes(6)},
      {"p * 3", [&](std::span<char> r) { return ops::fp_mul(modulus_bytes(), fp_bytes(3), r); }, -1, buffer(48, 'z')},
      {"3^2", [&](std::span<char> r) { return ops::fp_exp(fp_bytes(3), cat({scalar_bytes(2), buffer(32)}), r); }, 0,
       fp_bytes(9)},
      {"5^0", [&](std::span<char> r) { return ops::fp_exp(fp_bytes(5), buffer(64, 0), r); }, 0, fp_bytes(1)},
      {"0^0", [&](std::span<char> r) { return ops::fp_exp(fp_bytes(0), buffer(64, 0), r); }, 0, fp_bytes(1)},
      {"7^(p-1)", [&](std::span<char> r) { return ops::fp_exp(fp_bytes(7), exp_p_minus_1, r); }, 0, fp_bytes(1)},
      {"base p", [&](std::span<char> r) { return ops::fp_exp(modulus_bytes(), buffer(64, 0), r); }, -1, buffer(48, 'z')},
   };
   for (const row& r : rows) {
      buffer result(48, 'z');
      EXPECT_EQ(r.call(result), r.result) << r.what;
      EXPECT_EQ(result, r.expected) << r.what;
   }
}

TEST(bls12_381_ops, map_to_curve) {
   buffer r1(96, 'z');
   EXPECT_EQ(ops::g1_map(modulus_bytes(), r1), -1);
   EXPECT_EQ(r1, buffer(96, 'z'));
   ASSERT_EQ(ops::g1_map(fp_bytes(12345), r1), 0);
   std::array<uint8_t, 96> a1;
   std::copy(r1.begin(), r1.end(), a1.begin());
   // The output is decoded and compared as a point with the library's own map of 12345, which
   // needs its input in Montgomery form.
   auto mapped1 = g1::fromAffineBytesLE(a1, {true, true});
   ASSERT_TRUE(mapped1);
   EXPECT_TRUE(mapped1->equal(g1::mapToCurve(fp({12345, 0, 0, 0, 0, 0}).toMont())));

   buffer r2(192, 'z');
   // The first half of the element is fine and only the second equals p, so both halves have to be
   // checked.
   EXPECT_EQ(ops::g2_map(cat({fp_bytes(1), modulus_bytes()}), r2), -1);
   EXPECT_EQ(r2, buffer(192, 'z'));
   ASSERT_EQ(ops::g2_map(cat({fp_bytes(1), fp_bytes(2)}), r2), 0);
   std::array<uint8_t, 192> a2;
   std::copy(r2.begin(), r2.end(), a2.begin());
   EXPECT_TRUE(g2::fromAffineBytesLE(a2, {true, true}));
}

/// Little-endian bytes of one field element written as "0x" and big-endian hex.
buffer fp_le(std::string text) {
   buffer be = hex(text.substr(2));
   return buffer(be.rbegin(), be.rend());
}

/// An element written as one "0x..." value or as "0x<c0>,0x<c1>".
buffer element_le(const std::string& text) {
   buffer out;
   std::size_t start = 0;
   // Each part is reversed on its own, so c0 stays ahead of c1: "0x01,0x02" gives 01 02. After the
   // last part start lies beyond the text, which ends the loop.
   while (start < text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos)
         end = text.size();
      buffer part = fp_le(text.substr(start, end - start));
      out.insert(out.end(), part.begin(), part.end());
      start = end + 1;
   }
   return out;
}

TEST(bls12_381_ops, map_to_curve_matches_the_published_encode_vectors) {
   // These suites use one field element per message, so a single map call must give the final
   // point P, with the cofactor already cleared.
   for (const char* suite : {"BLS12381G1_XMD_SHA-256_SSWU_NU_.json", "BLS12381G2_XMD_SHA-256_SSWU_NU_.json"}) {
      const auto path = std::filesystem::path(BRIVON_TESTDATA_DIR) / "hash-to-curve" / suite;
      std::ifstream in(path);
      if (!in)
         GTEST_SKIP() << "no " << path;
      std::stringstream text;
      text << in.rdbuf();
      rapidjson::Document doc;
      doc.Parse(text.str().c_str());
      ASSERT_FALSE(doc.HasParseError()) << suite;
      int checked = 0;
      for (const auto& v : doc["vectors"].GetArray()) {
         const buffer u = element_le(v["u"][0].GetString());
         const buffer expected =
            cat({element_le(v["P"]["x"].GetString()), element_le(v["P"]["y"].GetString())});
         buffer result(expected.size());
         // The length of u selects the group: 48 bytes are one base field element for G1, and the
         // two-part elements of 96 bytes go to G2.
         const int32_t r = u.size() == 48 ? ops::g1_map(u, result) : ops::g2_map(u, result);
         EXPECT_EQ(r, 0) << suite << " " << v["msg"].GetString();
         EXPECT_EQ(result, expected) << suite << " " << v["msg"].GetString();
         ++checked;
      }
      // An empty vector list would otherwise pass without a single comparison.
      EXPECT_GT(checked, 0) << suite;
   }
}

} // namespace
