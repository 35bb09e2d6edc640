// BLS signatures and aggregate signatures: validation of the 192-byte affine form, the packed
// forms, aggregation and verification.
#include "bls_test_support.hpp"

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <sstream>

using namespace blstest;
namespace blslib = jx::crypto::blslib;

namespace {

// Takes whatever type the target has, so single and aggregate signatures go through the same path.
// Bytes left after the value go unnoticed.
template <typename T>
void unpack_from(const std::vector<char>& buf, T& target) {
   jx::datastream<const char*> ds(buf.data(), buf.size());
   jx::raw::unpack(ds, target);
}

// The prefix is independent of the 192 bytes behind it, which lets tests claim a wrong size. The
// correct prefix is 0xC0 0x01: 0x40 + (1 << 7) = 192.
std::vector<char> with_size(const std::vector<uint8_t>& size_prefix, const std::array<uint8_t, 192>& bytes) {
   std::vector<char> out(size_prefix.begin(), size_prefix.end());
   out.insert(out.end(), bytes.begin(), bytes.end());
   return out;
}

/// A point on the twist curve outside G2: the first x = (k, 0) with a square root.
std::array<uint8_t, 192> point_outside_g2() {
   // Decompression gives no point when x has no matching y on the curve, and the search then moves
   // on to the next k. G2 is a tiny part of the twist curve's points, so the first x that works is
   // expected to lie outside it.
   for (uint8_t k = 1; k < 100; ++k) {
      std::array<uint8_t, 96> compressed{};
      compressed[0] = 0x80;  // compressed flag, x.c1 = 0
      compressed[95] = k;    // x.c0 = k
      if (auto p = bls12_381::g2::fromCompressedBytesBE(compressed)) {
         if (!p->inCorrectSubgroup()) return p->toAffineBytesLE(bls12_381::from_mont::yes);
      }
   }
   // The failure is recorded first because the returned zeros are the encoding of infinity, which
   // a caller would accept as a valid point.
   ADD_FAILURE() << "no point found";
   return {};
}

// Members are initialised in the order they are declared, so the private keys must stay above the
// public keys derived from them.
struct signers {
   bls_private_key k1 = key_of({11, 0, 0, 0});
   bls_private_key k2 = key_of({0x1234, 0x5678, 0x9abc, 0x0def});
   bls_public_key p1 = k1.get_public_key();
   bls_public_key p2 = k2.get_public_key();
};

// Built once, at the first call, and then shared read-only by the tests. Addresses of its members
// stay valid for the rest of the run, which the key groups further down rely on.
const signers& keys() {
   static const signers s;
   return s;
}

}  // namespace

TEST(bls_signature, validation_of_the_affine_form) {
   const std::array<uint8_t, 192> zeros{};
   const bls_signature inf(zeros);
   EXPECT_TRUE(inf._jacobian_montgomery_le.isZero());

   const auto p = p_le();
   // Starts from a genuine signature and replaces one 48-byte component, in the order x.c0, x.c1,
   // y.c0, y.c1. Index 3, for example, overwrites bytes 144 to 191.
   auto with_component = [&](size_t index, const std::array<uint8_t, 48>& v) {
      std::array<uint8_t, 192> b = keys().k1.sign(bytes_of("m"))._affine_non_montgomery_le;
      std::copy(v.begin(), v.end(), b.begin() + 48 * index);
      return b;
   };
   std::array<uint8_t, 192> one_one{};
   // Byte 0 is the low byte of x.c0 and byte 96 that of y.c0, so the point is (1, 1). The twist
   // equation y² = x³ + 4(1 + u) would need 1 to equal 5 + 4u.
   one_one[0] = 1;
   one_one[96] = 1;
   const struct {
      const char* name;
      std::array<uint8_t, 192> bytes;
   } cases[] = {
       {"x.c0 = p", with_component(0, p)},
       {"x.c1 = p", with_component(1, p)},
       {"y.c1 = p", with_component(3, p)},
       {"x = 1, y = 1", one_one},
       {"y changed", [] {
           auto b = keys().k1.sign(bytes_of("m"))._affine_non_montgomery_le;
           // Byte 100 belongs to y.c0, which covers bytes 96 to 143. With x unchanged, the altered
           // y no longer solves the curve equation.
           b[100] ^= 1;
           return b;
        }()},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A component out of range and a point off the curve end in the same message, so one
      // expectation serves all rows.
      const auto e = expect_throw<jx::assert_exception>([&] { bls_signature{std::span<const uint8_t, 192>(c.bytes)}; });
      EXPECT_EQ(formats(e), std::vector<std::string>{"g2: Invalid bls_signature"});
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "to_jacobian_montgomery_le");
      const std::string text = "SIG_BLS_" + blslib::serialize_base64url(c.bytes);
      EXPECT_EQ(formats(expect_throw<jx::assert_exception>([&] { bls_signature{text}; })),
                std::vector<std::string>{"g2: Invalid bls_signature"});
      // Single and aggregate signatures share the text prefix, and the aggregate's parser has to
      // apply the same point check.
      EXPECT_THROW(bls_aggregate_signature{text}, jx::assert_exception);
      bls_aggregate_signature agg;
      // The size prefix is correct here, so the failure comes from the point. The codec then adds
      // its own entry as the second one.
      const auto u = expect_throw<jx::assert_exception>([&] { unpack_from(with_size({0xC0, 0x01}, c.bytes), agg); });
      EXPECT_EQ(formats(u), (std::vector<std::string>{"g2: Invalid bls_signature", "error unpacking ${type}"}));
      EXPECT_EQ(arg(u.get_log()[1], "type"), typeid(std::variant<bls_aggregate_signature>).name());
   }
   // On the curve but outside G2: a valid signature value that verification refuses.
   const bls_signature outside(point_outside_g2());
   // Construction tests the curve equation but not the subgroup, so code that receives a signature
   // object cannot take membership in G2 for granted.
   EXPECT_TRUE(outside._jacobian_montgomery_le.isOnCurve());
   EXPECT_FALSE(blslib::verify(keys().p1, bytes_of("m"), outside));
}

TEST(bls_signature, aggregate_packed_form) {
   const bls_aggregate_signature none;
   const std::vector<char> packed = jx::raw::pack(none);
   // Two size bytes and 192 point bytes. Sizes from 128 up no longer fit into the seven value bits
   // of one byte.
   ASSERT_EQ(packed.size(), 194u);
   EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0xC0);
   EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x01);
   // A default aggregate is the point at infinity, whose affine form is all zeros.
   EXPECT_TRUE(std::all_of(packed.begin() + 2, packed.end(), [](char c) { return c == 0; }));

   const bls_signature sig = keys().k1.sign(bytes_of("block"));
   bls_aggregate_signature agg;
   unpack_from(with_size({0xC0, 0x01}, sig._affine_non_montgomery_le), agg);
   EXPECT_TRUE(agg._jacobian_montgomery_le.equal(sig._jacobian_montgomery_le));

   bls_aggregate_signature sum(sig);
   sum.aggregate(keys().k2.sign(bytes_of("block")));
   const std::vector<char> sum_packed = jx::raw::pack(sum);
   // The aggregate hands out its affine bytes through a call, whereas the single signature keeps
   // them as a member. The packed body must be those same bytes, also after an addition.
   EXPECT_EQ(std::memcmp(sum_packed.data() + 2, sum.affine_non_montgomery_le().data(), 192), 0);
   bls_aggregate_signature back;
   unpack_from(sum_packed, back);
   EXPECT_EQ(back, sum);
   std::stringstream ss;
   jx::raw::pack(ss, sum);
   bls_aggregate_signature from_stream;
   jx::raw::unpack(ss, from_stream);
   EXPECT_EQ(from_stream, sum);
}

TEST(bls_signature, packed_size_other_than_192_fails_before_the_point) {
   const bls_signature sig = keys().k1.sign(bytes_of("x"));
   // The prefixes decode to 63 + 128 = 191, 65 + 128 = 193 and 96, the last being the size of a
   // public key.
   for (const std::vector<uint8_t>& size : std::vector<std::vector<uint8_t>>{{0xBF, 0x01}, {0xC1, 0x01}, {0x60}}) {
      SCOPED_TRACE(int(size[0]));
      const std::vector<char> buf = with_size(size, sig._affine_non_montgomery_le);
      jx::datastream<const char*> ds(buf.data(), buf.size());
      // Starts from a real signature and not from infinity, so the final check in this loop can
      // tell an untouched target from one that was reset.
      bls_aggregate_signature agg(sig);
      const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, agg); });
      EXPECT_EQ(formats(e), (std::vector<std::string>{"size.value == sizeof(affine_non_montgomery_le): ",
                                                      "error unpacking ${type}"}));
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "operator>>");
      EXPECT_EQ(ds.remaining(), 192u);
      EXPECT_TRUE(agg._jacobian_montgomery_le.equal(sig._jacobian_montgomery_le));
   }
   // Truncated point bytes.
   std::vector<char> short_buf = jx::raw::pack(sig);
   // Leaves the two size bytes and 98 of the 192 point bytes, so the size test passes and the read
   // runs out of data.
   short_buf.resize(100);
   bls_signature target;
   EXPECT_THROW(unpack_from(short_buf, target), jx::out_of_range_exception);
   EXPECT_EQ(target, bls_signature());
}

TEST(bls_signature, single_signature_packed_form_matches_the_aggregate) {
   const bls_signature sig = keys().k2.sign(bytes_of("y"));
   const std::vector<char> packed = jx::raw::pack(sig);
   // The layouts are identical, so an aggregate of one signature and that signature itself cannot
   // be told apart once packed.
   EXPECT_EQ(packed, jx::raw::pack(bls_aggregate_signature(sig)));
   bls_signature back;
   unpack_from(packed, back);
   EXPECT_EQ(back, sig);
   EXPECT_TRUE(back._jacobian_montgomery_le.equal(sig._jacobian_montgomery_le));
}

TEST(bls_signature, verify) {
   const auto& k = keys();
   const std::string msg = "strong vote digest";
   const bls_signature sig = k.k1.sign(bytes_of(msg));
   // The point (0, 2) again: it satisfies the curve equation, so the constructor takes it and the
   // refusal is left to verification.
   const bls_public_key torsion_key([] {
      std::array<uint8_t, 96> b{};
      b[48] = 2;  // (0, 2)
      return b;
   }());
   const bls_public_key inf_key{std::array<uint8_t, 96>{}};
   const bls_signature inf_sig{std::array<uint8_t, 192>{}};
   // Key and signature are held by reference. The signatures made inside the brace initialiser are
   // temporaries bound to those references, and they live as long as the array does.
   const struct {
      const char* name;
      const bls_public_key& pub;
      std::string message;
      const bls_signature& signature;
      bool expected;
   } cases[] = {
       {"matching", k.p1, msg, sig, true},
       {"other message", k.p1, msg + ".", sig, false},
       {"other key", k.p2, msg, sig, false},
       {"signature of the other key", k.p1, msg, k.k2.sign(bytes_of(msg)), false},
       {"proof of possession as signature", k.p1, std::string(k.p1._affine_non_montgomery_le.begin(),
                                                             k.p1._affine_non_montgomery_le.end()),
        k.k1.proof_of_possession(), false},
       {"key outside G1", torsion_key, msg, sig, false},
       {"identity key and identity signature", inf_key, msg, inf_sig, false},
       {"identity key, real signature", inf_key, msg, sig, false},
       {"identity signature, real key", k.p1, msg, inf_sig, false},
   };
   // In the proof row the message is the key's 96 affine bytes, exactly what the proof hashes, so
   // just the different tag makes it fail. In the row with both identities the pairings cancel, so
   // that refusal needs an explicit test for infinity.
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(blslib::verify(c.pub, bytes_of(c.message), c.signature), c.expected);
   }
   EXPECT_TRUE(blslib::pop_verify(k.p2, k.k2.proof_of_possession()));
   EXPECT_FALSE(blslib::pop_verify(inf_key, inf_sig));
   EXPECT_FALSE(blslib::pop_verify(torsion_key, k.k1.proof_of_possession()));
}

TEST(bls_signature, aggregates_verify_as_sums) {
   const auto& k = keys();
   const std::string msg = "same digest";
   const bls_signature s1 = k.k1.sign(bytes_of(msg));
   const bls_signature s2 = k.k2.sign(bytes_of(msg));

   bls_aggregate_signature a;  // starts at infinity
   a.aggregate(s1);
   a.aggregate(s2);
   bls_aggregate_signature b(s2);
   b.aggregate(s1);
   // Adding in another order may leave different Jacobian coordinates for the same point, so
   // equality has to compare the points and not the raw coordinates.
   EXPECT_EQ(a, b);  // equal points whatever the order
   // Shows that the equality above is not simply true for any two aggregates.
   EXPECT_FALSE(a == bls_aggregate_signature(s1));
   bls_aggregate_signature nested;
   // Adding whole aggregates takes another overload than adding single signatures, and both must
   // reach the same sum.
   nested.aggregate(bls_aggregate_signature(s1));
   nested.aggregate(bls_aggregate_signature(s2));
   EXPECT_EQ(nested, a);

   const std::vector<bls12_381::g1> pks = {k.p1._jacobian_montgomery_le, k.p2._jacobian_montgomery_le};
   // With one common message the keys can be summed first: k1·H + k2·H equals (k1 + k2)·H, so a
   // single hashed message is enough.
   EXPECT_TRUE(bls12_381::pop_fast_aggregate_verify(pks, bytes_of(msg), a._jacobian_montgomery_le));
   // The key sum still contains the second signer while the signature does not, so leaving out one
   // signer's share is noticed.
   EXPECT_FALSE(bls12_381::pop_fast_aggregate_verify(pks, bytes_of(msg), bls_aggregate_signature(s1)._jacobian_montgomery_le));

   // Different messages (a strong and a weak vote), checked key by key.
   const std::vector<std::vector<uint8_t>> msgs = {{1, 2, 3}, {4, 5, 6}};
   // Signer and message are paired by position: the first key signs msgs[0] and the second
   // msgs[1], matching the order of pks.
   bls_aggregate_signature mixed(k.k1.sign(msgs[0]));
   mixed.aggregate(k.k2.sign(msgs[1]));
   EXPECT_TRUE(bls12_381::aggregate_verify(pks, msgs, mixed._jacobian_montgomery_le, false));
   const std::vector<std::vector<uint8_t>> swapped = {msgs[1], msgs[0]};
   // The same keys, messages and signature as before. Nothing but the pairing has changed, and
   // that alone must break the check.
   EXPECT_FALSE(bls12_381::aggregate_verify(pks, swapped, mixed._jacobian_montgomery_le, false));

   // The printed aggregate reads back as the same sum.
   EXPECT_EQ(bls_aggregate_signature(mixed.to_string()), mixed);
}

TEST(bls_signature, aggregate_verify_of_key_groups) {
   const auto& k = keys();
   const std::string strong = "digest", weak = "digestWEAK";
   // One aggregate holds two signers over different messages and the other holds them over the
   // same message. The rows below combine these two with groups that fit or do not fit.
   bls_aggregate_signature both(k.k1.sign(bytes_of(strong)));
   both.aggregate(k.k2.sign(bytes_of(weak)));
   bls_aggregate_signature strong_pair(k.k1.sign(bytes_of(strong)));
   strong_pair.aggregate(k.k2.sign(bytes_of(strong)));
   using group = blslib::bls_key_group;
   struct test_case {
      const char* name;
      // Groups refer to their keys by address, which works because the signers live in a static
      // object.
      std::vector<group> groups;
      const bls_aggregate_signature* sig;
      bool expected;
   };
   // In the row with a keyless group, the first group alone would verify, as the second row shows,
   // so the refusal is due to the empty group. In the last row the signature contains the second
   // signer's share, but no group accounts for it.
   const test_case cases[] = {
       {"one group per message", {{{&k.p1}, bytes_of(strong)}, {{&k.p2}, bytes_of(weak)}}, &both, true},
       {"keys summed within a group", {{{&k.p1, &k.p2}, bytes_of(strong)}}, &strong_pair, true},
       {"messages swapped", {{{&k.p1}, bytes_of(weak)}, {{&k.p2}, bytes_of(strong)}}, &both, false},
       {"a group without keys", {{{&k.p1, &k.p2}, bytes_of(strong)}, {{}, bytes_of(weak)}}, &strong_pair, false},
       {"a key missing from its group", {{{&k.p1}, bytes_of(strong)}}, &strong_pair, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(blslib::aggregate_verify(c.groups, *c.sig), c.expected);
   }
   // No group at all proves nothing, not even with the empty aggregate.
   EXPECT_FALSE(blslib::aggregate_verify({}, bls_aggregate_signature()));
}
