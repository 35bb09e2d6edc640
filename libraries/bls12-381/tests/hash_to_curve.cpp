// Hashing to the curves against the published RFC 9380 vectors.
#include "test_util.hpp"

#include <rapidjson/document.h>

using namespace bls_test;

namespace {

// A file that cannot be read and one that does not parse both give false, and the tests that call
// this then skip instead of failing.
bool load(const std::string& name, rapidjson::Document& doc) {
   std::string text;
   if (!read_file(testdata_path("hash-to-curve/" + name), text)) return false;
   doc.Parse(text.c_str());
   return !doc.HasParseError();
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Each field element uses 64 bytes of expanded output: 381 bits plus 128 extra bits, rounded up to
// whole bytes, so that the reduction modulo p leaves almost no bias. A count of 256 gives four
// elements, enough for two in the extension field.
std::vector<fp> hash_to_field(const std::string& msg, const std::string& dst, int count_bytes) {
   std::vector<uint8_t> buf(static_cast<size_t>(count_bytes));
   const auto m = bytes_of(msg);
   EXPECT_EQ(0, xmd_sh256(buf.data(), count_bytes, m.data(), static_cast<int>(m.size()),
                          reinterpret_cast<const uint8_t*>(dst.data()), static_cast<int>(dst.size())));
   std::vector<fp> out;
   // Each full block is read as a big-endian integer of eight limbs and reduced modulo p; a tail
   // shorter than 64 bytes would be left out.
   for (size_t i = 0; i + 64 <= buf.size(); i += 64)
      out.push_back(fp::modPrime<8>(scalar::fromBytesBE<8>(std::span<const uint8_t, 64>(buf.data() + i, 64))));
   return out;
}

// The vectors list affine coordinates, so z is one. Computed points may carry another z, which is
// why they are compared with equal and not by coordinates.
g2 g2_affine(const rapidjson::Value& v) {
   return g2({fp2_hex(v["x"].GetString()), fp2_hex(v["y"].GetString()), fp2::one()});
}

g1 g1_affine(const rapidjson::Value& v) {
   return g1({fp_hex(v["x"].GetString()), fp_hex(v["y"].GetString()), fp::one()});
}

} // namespace

TEST(expand_message_xmd, gives_every_uniform_bytes_of_the_published_vectors) {
   rapidjson::Document doc;
   if (!load("expand_message_xmd_SHA256_38.json", doc)) GTEST_SKIP() << "hash-to-curve vectors not found";
   const std::string dst = doc["DST"].GetString();
   int checked = 0;
   for (const auto& t : doc["tests"].GetArray()) {
      const std::string msg = t["msg"].GetString();
      // The length is written in hexadecimal, so \"0x20\" asks for 32 bytes.
      const int len = static_cast<int>(std::stoul(t["len_in_bytes"].GetString(), nullptr, 16));
      std::vector<uint8_t> out(static_cast<size_t>(len));
      ASSERT_EQ(0, xmd_sh256(out.data(), len, reinterpret_cast<const uint8_t*>(msg.data()),
                             static_cast<int>(msg.size()), reinterpret_cast<const uint8_t*>(dst.data()),
                             static_cast<int>(dst.size())));
      EXPECT_EQ(t["uniform_bytes"].GetString(), hex_of(out)) << "msg " << msg << " len " << len;
      ++checked;
   }
   // Without this an empty list of vectors would pass unnoticed.
   EXPECT_GT(checked, 0);
}

TEST(expand_message_xmd, refuses_the_long_tag_vectors_because_long_tags_are_not_hashed_down) {
   rapidjson::Document doc;
   if (!load("expand_message_xmd_SHA256_256.json", doc)) GTEST_SKIP() << "hash-to-curve vectors not found";
   const std::string dst = doc["DST"].GetString();
   // A tag of up to 255 bytes would be accepted, and the refusals below would then test nothing.
   ASSERT_GT(dst.size(), 255u);
   for (const auto& t : doc["tests"].GetArray()) {
      const std::string msg = t["msg"].GetString();
      // The fill value makes any write visible.
      std::vector<uint8_t> out(32, 0xaa);
      EXPECT_EQ(-1, xmd_sh256(out.data(), 32, reinterpret_cast<const uint8_t*>(msg.data()),
                              static_cast<int>(msg.size()), reinterpret_cast<const uint8_t*>(dst.data()),
                              static_cast<int>(dst.size())));
      EXPECT_EQ(std::vector<uint8_t>(32, 0xaa), out) << "nothing is written on refusal";
   }
   // The integer code turns into an exception at this level, so a refused tag cannot pass for a
   // hashed point.
   EXPECT_THROW(fromMessage(std::vector<uint8_t>{}, dst), std::invalid_argument);
}

TEST(hash_to_g2, random_oracle_vectors_give_u_q0_q1_and_p) {
   rapidjson::Document doc;
   if (!load("BLS12381G2_XMD_SHA-256_SSWU_RO_.json", doc)) GTEST_SKIP() << "hash-to-curve vectors not found";
   const std::string dst = doc["dst"].GetString();
   for (const auto& v : doc["vectors"].GetArray()) {
      const std::string msg = v["msg"].GetString();
      SCOPED_TRACE("msg \"" + msg.substr(0, 40) + "\"");
      const auto e = hash_to_field(msg, dst, 256);
      // The elements are used in order, the first as c0 and the second as c1; swapping them would
      // give another point.
      const fp2 u0({e[0], e[1]});
      const fp2 u1({e[2], e[3]});
      EXPECT_TRUE(u0.equal(fp2_hex(v["u"][0].GetString())));
      EXPECT_TRUE(u1.equal(fp2_hex(v["u"][1].GetString())));
      // The map lands on a curve isogenous to the twist, and isogenyMap carries the result over.
      // Checking u, Q0 and Q1 on the way shows which stage a mismatch comes from.
      const auto [x0, y0] = g2::swuMapG2(u0);
      const auto [x1, y1] = g2::swuMapG2(u1);
      const g2 q0 = g2({x0, y0, fp2::one()}).isogenyMap();
      const g2 q1 = g2({x1, y1, fp2::one()}).isogenyMap();
      EXPECT_TRUE(q0.equal(g2_affine(v["Q0"])));
      EXPECT_TRUE(q1.equal(g2_affine(v["Q1"])));
      // This runs the whole chain from the message again and uses nothing computed above.
      const g2 p = fromMessage(bytes_of(msg), dst);
      EXPECT_TRUE(p.equal(g2_affine(v["P"])));
      EXPECT_TRUE(p.isOnCurve());
      EXPECT_TRUE(p.inCorrectSubgroup());
   }
}

TEST(hash_to_g2, non_uniform_vectors_give_u_and_p) {
   rapidjson::Document doc;
   if (!load("BLS12381G2_XMD_SHA-256_SSWU_NU_.json", doc)) GTEST_SKIP() << "hash-to-curve vectors not found";
   const std::string dst = doc["dst"].GetString();
   for (const auto& v : doc["vectors"].GetArray()) {
      const std::string msg = v["msg"].GetString();
      SCOPED_TRACE("msg \"" + msg.substr(0, 40) + "\"");
      const auto e = hash_to_field(msg, dst, 128);
      const fp2 u({e[0], e[1]});
      EXPECT_TRUE(u.equal(fp2_hex(v["u"][0].GetString())));
      // The non-uniform variant maps a single element, with no addition of two points; mapToCurve
      // must already include the cofactor clearing for P to match.
      EXPECT_TRUE(g2::mapToCurve(u).equal(g2_affine(v["P"])));
   }
}

TEST(hash_to_g1, random_oracle_vectors_give_u_q0_q1_and_p) {
   rapidjson::Document doc;
   if (!load("BLS12381G1_XMD_SHA-256_SSWU_RO_.json", doc)) GTEST_SKIP() << "hash-to-curve vectors not found";
   const std::string dst = doc["dst"].GetString();
   for (const auto& v : doc["vectors"].GetArray()) {
      const std::string msg = v["msg"].GetString();
      SCOPED_TRACE("msg \"" + msg.substr(0, 40) + "\"");
      const auto u = hash_to_field(msg, dst, 128);
      EXPECT_TRUE(u[0].equal(fp_hex(v["u"][0].GetString())));
      EXPECT_TRUE(u[1].equal(fp_hex(v["u"][1].GetString())));
      g1 q[2];
      for (size_t i = 0; i < 2; ++i) {
         auto [x, y] = g1::swuMapG1(u[i]);
         // The isogeny overwrites x and y in place, so it must run before the point is built.
         g1::isogenyMapG1(x, y);
         q[i] = g1({x, y, fp::one()});
      }
      EXPECT_TRUE(q[0].equal(g1_affine(v["Q0"])));
      EXPECT_TRUE(q[1].equal(g1_affine(v["Q1"])));
      // One clearing after the addition is enough, because multiplying the sum equals adding the
      // two multiples.
      const g1 p = q[0].add(q[1]).clearCofactor();
      EXPECT_TRUE(p.equal(g1_affine(v["P"])));
      EXPECT_TRUE(p.inCorrectSubgroup());
   }
}

TEST(hash_to_g1, non_uniform_vectors_give_u_and_p) {
   rapidjson::Document doc;
   if (!load("BLS12381G1_XMD_SHA-256_SSWU_NU_.json", doc)) GTEST_SKIP() << "hash-to-curve vectors not found";
   const std::string dst = doc["dst"].GetString();
   for (const auto& v : doc["vectors"].GetArray()) {
      const std::string msg = v["msg"].GetString();
      SCOPED_TRACE("msg \"" + msg.substr(0, 40) + "\"");
      // 64 bytes yield exactly one field element.
      const auto u = hash_to_field(msg, dst, 64);
      EXPECT_TRUE(u[0].equal(fp_hex(v["u"][0].GetString())));
      EXPECT_TRUE(g1::mapToCurve(u[0]).equal(g1_affine(v["P"])));
   }
}

TEST(map_to_curve, zero_takes_the_exceptional_branch_and_lands_in_the_group) {
   // Zero makes the denominator of the map vanish, so x comes from a separate formula; the result
   // must still be an ordinary point of the group.
   const g1 p1 = g1::mapToCurve(fp::zero());
   EXPECT_FALSE(p1.isZero());
   EXPECT_TRUE(p1.isOnCurve());
   EXPECT_TRUE(p1.inCorrectSubgroup());
   const g2 p2 = g2::mapToCurve(fp2::zero());
   EXPECT_FALSE(p2.isZero());
   EXPECT_TRUE(p2.isOnCurve());
   EXPECT_TRUE(p2.inCorrectSubgroup());
   rng r(7);
   for (int i = 0; i < 4; ++i) {
      const g1 a = g1::mapToCurve(r.element());
      EXPECT_TRUE(a.isOnCurve() && a.inCorrectSubgroup());
      const g2 b = g2::mapToCurve(r.element2());
      EXPECT_TRUE(b.isOnCurve() && b.inCorrectSubgroup());
   }
}

TEST(expand_message_xmd, length_and_tag_limits) {
   // SHA-256 gives 32 bytes per block and the block counter is a single byte, so 255 · 32 = 8160
   // is the longest output. The buffer is larger than the longest length asked for.
   std::vector<uint8_t> out(8161 + 1, 0x77);
   // The tag length is also encoded in one byte, which puts the limit between 255 and 256.
   const std::string tag255(255, 'T');
   const std::string tag256(256, 'T');
   const uint8_t msg[3] = {'a', 'b', 'c'};
   const auto* t255 = reinterpret_cast<const uint8_t*>(tag255.data());
   const auto* t256 = reinterpret_cast<const uint8_t*>(tag256.data());
   struct row {
      const char* what;
      int len;
      const uint8_t* dst;
      int dst_len;
      int msg_len;
      int rc;
   };
   const row rows[] = {
      {"255-byte tag", 32, t255, 255, 3, 0},
      {"256-byte tag", 32, t256, 256, 3, -1},
      {"8160 bytes", 8160, t255, 10, 3, 0},
      {"8161 bytes", 8161, t255, 10, 3, -1},
      {"negative length", -1, t255, 10, 3, -1},
      {"negative message length", 32, t255, 10, -1, -1},
      {"nothing asked", 0, t255, 10, 3, 0},
   };
   for (const auto& r : rows) EXPECT_EQ(r.rc, xmd_sh256(out.data(), r.len, msg, r.msg_len, r.dst, r.dst_len)) << r.what;
   // A refused or empty request writes nothing past what was asked.
   std::vector<uint8_t> guard(40, 0x55);
   // 33 bytes take two hash blocks, of which the second supplies a single byte. The other 31 must
   // not spill into the 7 guard bytes that follow.
   ASSERT_EQ(0, xmd_sh256(guard.data(), 33, msg, 3, t255, 10));
   EXPECT_EQ(std::vector<uint8_t>(7, 0x55), std::vector<uint8_t>(guard.begin() + 33, guard.end()));
   // Output lengths share their prefix only through the length byte: 32 and 33 bytes differ.
   std::vector<uint8_t> a(32), b(33);
   ASSERT_EQ(0, xmd_sh256(a.data(), 32, msg, 3, t255, 10));
   ASSERT_EQ(0, xmd_sh256(b.data(), 33, msg, 3, t255, 10));
   EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin()));
}

namespace {

// Counts up by repeated addition, so the cost grows with the size of v; the largest constant here
// is 1012. A negative v gives the negated element, so -2 becomes p - 2.
fp small_fp(int64_t v) {
   fp r = fp::zero();
   const fp one = fp::one();
   for (int64_t i = 0; i < (v < 0 ? -v : v); ++i) r = r.add(one);
   return v < 0 ? r.negate() : r;
}

// The simplified SWU map to E2': y^2 = x^3 + 240i·x + 1012(1 + i) with Z = −(2 + i), written
// out step by step with the general square root, as RFC 9380 gives it.
struct swu_result {
   // Coordinates on E2', before the isogeny, so they do not satisfy the equation of the twist.
   fp2 x, y;
   bool first; // x1 taken: gx1 is a square
};

swu_result reference_swu_g2(const fp2& e) {
   const fp2 A({fp::zero(), small_fp(240)});
   const fp2 B({small_fp(1012), small_fp(1012)});
   const fp2 Z({small_fp(-2), small_fp(-1)});
   const fp2 tv1 = Z.multiply(e.square());
   const fp2 tv2 = tv1.square();
   const fp2 den = tv1.add(tv2);
   // x1 is (-B/A)(1 + 1/den) with den = Z^2·e^4 + Z·e^2. For e = 0 den is zero and has no inverse,
   // so B/(Z·A) takes its place.
   const fp2 minus_b_over_a = B.negate().multiply(A.inverse());
   const fp2 x1 = den.isZero() ? B.multiply(Z.multiply(A).inverse())
                               : minus_b_over_a.multiply(fp2::one().add(den.inverse()));
   const fp2 gx1 = x1.square().multiply(x1).add(A.multiply(x1)).add(B);
   const fp2 x2 = tv1.multiply(x1);
   const fp2 gx2 = x2.square().multiply(x2).add(A.multiply(x2)).add(B);
   // gx2 equals (Z·e^2)^3 · gx1 and Z is not a square, so when gx1 is not a square gx2 is one. The
   // root below therefore exists on either branch.
   const bool first = !gx1.isQuadraticNonResidue();
   const fp2 x = first ? x1 : x2;
   fp2 y;
   EXPECT_TRUE((first ? gx1 : gx2).sqrt(y));
   // Both y and -y are roots; matching the sign of the input makes the result independent of which
   // one sqrt returns.
   if (y.sign() != e.sign()) y = y.negate();
   return {x, y, first};
}

} // namespace

TEST(map_to_curve, g2_swu_matches_the_step_by_step_map) {
   // Random inputs, inputs with a zero half (the norm-based root takes its general fallback
   // there), and the exceptional zero.
   std::vector<fp2> inputs = {fp2::zero(), fp2::one(), fp2::one().negate(), fp2({fp::zero(), fp::one()}),
                              fp2({small_fp(5), fp::zero()}), fp2({fp::zero(), small_fp(-7)})};
   rng r(33);
   for (int i = 0; i < 6; ++i) inputs.push_back(fp2({r.element(), fp::zero()}));
   for (int i = 0; i < 6; ++i) inputs.push_back(fp2({fp::zero(), r.element()}));
   for (int i = 0; i < 60; ++i) inputs.push_back(r.element2());
   int first_branch = 0;
   for (size_t i = 0; i < inputs.size(); ++i) {
      const auto [x, y] = g2::swuMapG2(inputs[i]);
      // Coordinates are compared directly, so a wrong sign of y shows up as well as a wrong
      // branch.
      const swu_result want = reference_swu_g2(inputs[i]);
      EXPECT_TRUE(x.equal(want.x)) << "input " << i;
      EXPECT_TRUE(y.equal(want.y)) << "input " << i;
      first_branch += want.first;
   }
   // Both branches of the map occur among the inputs.
   EXPECT_GT(first_branch, 0);
   EXPECT_LT(first_branch, static_cast<int>(inputs.size()));
}
