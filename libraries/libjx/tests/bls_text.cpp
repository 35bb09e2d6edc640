// Text forms of the BLS key classes: "PVT_BLS_", "PUB_BLS_" and "SIG_BLS_" with base64url and a
// RIPEMD-160 check over the data alone; parsing, its failures and the dynamic-value forms.
#include "bls_test_support.hpp"

#include <jx/crypto/base64.hpp>
#include <jx/crypto/ripemd160.hpp>

#include <functional>
#include <stdexcept>

using namespace blstest;
namespace blslib = jx::crypto::blslib;

namespace {

const scalar sk_a = {0x0123456789abcdefULL, 0x1122334455667788ULL, 0x99aabbccddeeff00ULL, 0x0fedcba987654321ULL};
const scalar sk_b = {7, 0, 0, 0};

struct fixture_values {
   bls_private_key priv = key_of(sk_a);
   bls_public_key pub = priv.get_public_key();
   bls_signature sig = priv.sign(bytes_of("vote"));
   bls_aggregate_signature agg = [this] {
      bls_aggregate_signature a(sig);
      a.aggregate(key_of(sk_b).sign(bytes_of("vote")));
      return a;
   }();
};

const fixture_values& values() {
   static const fixture_values v;
   return v;
}

/// The text as it must be, built independently of the classes: prefix, then base64url of the
/// data followed by the first four bytes of RIPEMD-160 of the data alone.
std::string expected_text(const char* prefix, const uint8_t* data, size_t n) {
   const jx::ripemd160 digest = jx::ripemd160::hash(reinterpret_cast<const char*>(data), n);
   std::string raw(reinterpret_cast<const char*>(data), n);
   raw.append(digest.data(), 4);
   return prefix + jx::base64url_encode(raw);
}

}  // namespace

TEST(bls_text, layout_length_and_check_over_data_only) {
   const auto& v = values();
   const scalar limbs = sk_a;
   std::array<uint8_t, 32> sk_le{};
   std::memcpy(sk_le.data(), limbs.data(), 32);  // limb 0 first, each little-endian
   const std::array<uint8_t, 192> agg_bytes = v.agg.affine_non_montgomery_le();
   struct row {
      const char* name;
      std::string text;
      std::string expected;
      size_t length;
   } rows[] = {
       {"private", v.priv.to_string(), expected_text("PVT_BLS_", sk_le.data(), 32), 56},
       {"public", v.pub.to_string(), expected_text("PUB_BLS_", v.pub._affine_non_montgomery_le.data(), 96), 142},
       {"signature", v.sig.to_string(), expected_text("SIG_BLS_", v.sig._affine_non_montgomery_le.data(), 192), 270},
       {"aggregate", v.agg.to_string(), expected_text("SIG_BLS_", agg_bytes.data(), 192), 270},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(r.text, r.expected);
      EXPECT_EQ(r.text.size(), r.length);
      EXPECT_EQ(r.text.find('='), std::string::npos);
   }
   // The aggregate of two different signatures is neither of them.
   EXPECT_NE(v.agg.to_string(), v.sig.to_string());
}

TEST(bls_text, round_trips_and_signature_aggregate_interchange) {
   const auto& v = values();
   EXPECT_TRUE(bls_private_key(v.priv.to_string()) == v.priv);
   EXPECT_EQ(scalar_of(bls_private_key(v.priv.to_string())), sk_a);

   const bls_public_key pub(v.pub.to_string());
   EXPECT_EQ(pub, v.pub);
   EXPECT_TRUE(pub._jacobian_montgomery_le.equal(v.pub._jacobian_montgomery_le));

   const bls_signature sig(v.sig.to_string());
   EXPECT_EQ(sig, v.sig);
   EXPECT_TRUE(sig._jacobian_montgomery_le.equal(v.sig._jacobian_montgomery_le));

   const bls_aggregate_signature agg(v.agg.to_string());
   EXPECT_EQ(agg, v.agg);

   // Each parses as the other.
   const bls_aggregate_signature from_sig_text(v.sig.to_string());
   EXPECT_TRUE(from_sig_text._jacobian_montgomery_le.equal(v.sig._jacobian_montgomery_le));
   const bls_signature from_agg_text(v.agg.to_string());
   EXPECT_EQ(from_agg_text._affine_non_montgomery_le, v.agg.affine_non_montgomery_le());
}

TEST(bls_text, aggregate_at_infinity) {
   const bls_aggregate_signature none;
   const std::array<uint8_t, 192> zeros{};
   EXPECT_EQ(none.affine_non_montgomery_le(), zeros);
   EXPECT_EQ(none.to_string(), expected_text("SIG_BLS_", zeros.data(), zeros.size()));
   const bls_aggregate_signature back(none.to_string());
   EXPECT_TRUE(back._jacobian_montgomery_le.isZero());
   const bls_signature as_sig(none.to_string());
   EXPECT_EQ(as_sig._affine_non_montgomery_le, zeros);
   EXPECT_TRUE(as_sig._jacobian_montgomery_le.isZero());
}

TEST(bls_text, trailing_padding_is_ignored) {
   const auto& v = values();
   for (const char* pad : {"=", "==", "==="}) {
      SCOPED_TRACE(pad);
      EXPECT_EQ(bls_public_key(v.pub.to_string() + pad), v.pub);
      EXPECT_EQ(bls_signature(v.sig.to_string() + pad), v.sig);
      EXPECT_EQ(bls_aggregate_signature(v.agg.to_string() + pad), v.agg);
      EXPECT_TRUE(bls_private_key(v.priv.to_string() + pad) == v.priv);
   }
   // A private key's payload is 48 characters: a "=" that starts a group ends the text.
   EXPECT_TRUE(bls_private_key(v.priv.to_string() + "=anything at all +/") == v.priv);
}

TEST(bls_text, low_bits_of_last_character_carry_no_data) {
   const auto& v = values();
   const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
   for (const std::string& text : {v.pub.to_string(), v.sig.to_string()}) {
      const size_t last = alphabet.find(text.back());
      ASSERT_NE(last, std::string::npos);
      EXPECT_EQ(last & 15, 0u) << "unused bits are written as zero";
      for (size_t low = 0; low < 16; ++low) {
         std::string changed = text;
         changed.back() = alphabet[(last & ~size_t(15)) | low];
         if (text.starts_with("PUB"))
            EXPECT_EQ(bls_public_key(changed), v.pub) << changed.back();
         else
            EXPECT_EQ(bls_signature(changed), v.sig) << changed.back();
      }
      // A change in the two bits that do carry data breaks the check.
      std::string changed = text;
      changed.back() = alphabet[last ^ 16];
      if (text.starts_with("PUB"))
         EXPECT_THROW(bls_public_key{changed}, jx::assert_exception);
      else
         EXPECT_THROW(bls_signature{changed}, jx::assert_exception);
   }
}

namespace {

const char* const range_format = "${method} datastream of length ${len} over by ${over}";
const char* const record_format = "error unpacking ${type}";
const char* const field_format = "Error unpacking field ${field}";
const char* const sig_context = "error parsing bls_signature";

struct parse_case {
   const char* name;
   std::function<void()> parse;
   std::vector<std::string> expected_formats;
};

void check_case(const parse_case& c) {
   SCOPED_TRACE(c.name);
   const auto e = expect_throw<jx::exception>(c.parse);
   EXPECT_EQ(formats(e), c.expected_formats);
}

}  // namespace

TEST(bls_text, short_payload_fails_while_reading_the_record) {
   const auto& v = values();
   const std::string pub = v.pub.to_string();
   const std::string sig = v.sig.to_string();
   const std::string priv = v.priv.to_string();
   const std::vector<std::string> data_short = {range_format, field_format, record_format};
   const std::vector<std::string> check_short = {range_format, record_format, field_format, record_format};
   auto with_ctx = [](std::vector<std::string> f) {
      f.push_back(sig_context);
      return f;
   };
   const parse_case cases[] = {
       {"prefix only, public", [] { bls_public_key{std::string("PUB_BLS_")}; }, data_short},
       {"prefix only, signature", [] { bls_signature{std::string("SIG_BLS_")}; }, with_ctx(data_short)},
       {"prefix only, aggregate", [] { bls_aggregate_signature{std::string("SIG_BLS_")}; }, with_ctx(data_short)},
       {"prefix only, private", [] { bls_private_key{std::string("PVT_BLS_")}; }, data_short},
       {"public less two characters", [&] { bls_public_key{pub.substr(0, pub.size() - 2)}; }, check_short},
       {"signature less two characters", [&] { bls_signature{sig.substr(0, sig.size() - 2)}; }, with_ctx(check_short)},
       {"private less one character", [&] { bls_private_key{priv.substr(0, priv.size() - 1)}; }, check_short},
   };
   for (const auto& c : cases) check_case(c);

   // The messages name the failing field and the record.
   const auto e = expect_throw<jx::out_of_range_exception>([&] { bls_public_key{pub.substr(0, pub.size() - 2)}; });
   ASSERT_EQ(e.get_log().size(), 4u);
   EXPECT_EQ(arg(e.get_log()[0], "method"), "read");
   EXPECT_EQ(arg(e.get_log()[1], "type"), "uint32_t");
   EXPECT_EQ(arg(e.get_log()[2], "field"), "check");
   EXPECT_EQ(arg(e.get_log()[3], "type"), "jx::crypto::checksummed_data<T>");
   const auto d = expect_throw<jx::out_of_range_exception>([] { bls_public_key{std::string("PUB_BLS_")}; });
   EXPECT_EQ(arg(d.get_log()[1], "field"), "data");
   const auto s = expect_throw<jx::out_of_range_exception>([] { bls_signature{std::string("SIG_BLS_")}; });
   EXPECT_EQ(arg(s.get_log().back(), "str"), "SIG_BLS_");
   EXPECT_EQ(s.get_log().back().get_context().get_method(), "sig_parse_base64url");
}

TEST(bls_text, single_character_last_group_is_the_decoders_range_error) {
   const auto& v = values();
   const std::string pub = v.pub.to_string();
   const std::string sig = v.sig.to_string();
   const std::string priv = v.priv.to_string();
   // Public and private keys pass the standard exception on unchanged.
   EXPECT_THROW(bls_public_key{pub.substr(0, pub.size() - 1)}, std::out_of_range);
   EXPECT_THROW(bls_private_key{priv.substr(0, priv.size() - 3)}, std::out_of_range);
   // The signature parse wraps it.
   for (const std::function<void()>& f : std::vector<std::function<void()>>{
            [&] { bls_signature{sig.substr(0, sig.size() - 1)}; },
            [&] { bls_aggregate_signature{sig.substr(0, sig.size() - 1)}; }}) {
      const auto e = expect_throw<jx::std_exception_wrapper>(f);
      EXPECT_EQ(formats(e), std::vector<std::string>{"${what}: error parsing bls_signature"});
      EXPECT_NE(arg(e.get_log()[0], "what"), "<absent>");
   }
}

TEST(bls_text, malformed_payloads_fail_their_assertions) {
   const auto& v = values();
   const std::string pub = v.pub.to_string();
   const std::string sig = v.sig.to_string();
   const std::string non_base64 = "false: encountered non-base64 character";
   const parse_case cases[] = {
       {"extra character", [&] { bls_public_key{pub + "A"}; }, {"!unpacker.remaining(): decoded base64url length too long"}},
       {"extra group", [&] { bls_public_key{pub + "AAAA"}; }, {"!unpacker.remaining(): decoded base64url length too long"}},
       {"plus", [&] { bls_public_key{pub.substr(0, 20) + "+" + pub.substr(21)}; }, {non_base64}},
       {"slash", [&] { bls_public_key{pub.substr(0, 20) + "/" + pub.substr(21)}; }, {non_base64}},
       {"line break", [&] { bls_public_key{pub.substr(0, 20) + "\n" + pub.substr(21)}; }, {non_base64}},
       {"blank", [&] { bls_signature{sig.substr(0, 30) + " " + sig.substr(31)}; }, {non_base64, sig_context}},
       {"private plus", [&] { bls_private_key{v.priv.to_string().substr(0, 20) + "+" + v.priv.to_string().substr(21)}; },
        {non_base64}},
   };
   for (const auto& c : cases) check_case(c);
}

TEST(bls_text, changed_check_characters_fail_the_checksum) {
   const auto& v = values();
   const std::string pub = v.pub.to_string();
   // Payload characters 129 to 132 (1-based) carry three of the four check bytes.
   for (size_t pos = 128; pos < 132; ++pos) {
      std::string changed = pub;
      char& c = changed[8 + pos];
      c = c == 'Q' ? 'R' : 'Q';
      SCOPED_TRACE(pos);
      const auto e = expect_throw<jx::assert_exception>([&] { bls_public_key{changed}; });
      EXPECT_EQ(formats(e), std::vector<std::string>{"checksum == wrapped.check: "});
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "deserialize_base64url");
   }
   // A changed data character of a signature fails the same way (inside the parse's context).
   std::string sig = v.sig.to_string();
   sig[20] = sig[20] == 'A' ? 'B' : 'A';
   const auto e = expect_throw<jx::assert_exception>([&] { bls_signature{sig}; });
   EXPECT_EQ(formats(e), (std::vector<std::string>{"checksum == wrapped.check: ", sig_context}));
   // A check that also covered the prefix (as the Base58 key texts do) is refused.
   jx::ripemd160::encoder enc;
   enc.write(reinterpret_cast<const char*>(v.pub._affine_non_montgomery_le.data()), 96);
   enc.write("PUB_BLS_", 8);
   const jx::ripemd160 with_prefix = enc.result();
   std::string raw(reinterpret_cast<const char*>(v.pub._affine_non_montgomery_le.data()), 96);
   raw.append(with_prefix.data(), 4);
   EXPECT_THROW(bls_public_key{"PUB_BLS_" + jx::base64url_encode(raw)}, jx::assert_exception);
}

TEST(bls_text, prefix_test) {
   const auto& v = values();
   const std::string pub_payload = v.pub.to_string().substr(8);
   const std::string sig_payload = v.sig.to_string().substr(8);
   const std::string priv_payload = v.priv.to_string().substr(8);
   const std::string pub_fmt = "res.first == config::bls_public_key_prefix.end(): BLS Public Key has invalid format : ${str}";
   const std::string sig_fmt = "res.first == config::bls_signature_prefix.end(): BLS Signature has invalid format : ${str}";
   const std::string priv_fmt = "res.first == config::bls_private_key_prefix.end(): BLS Private Key has invalid format";
   const parse_case cases[] = {
       {"lower-case public", [&] { bls_public_key{"pub_bls_" + pub_payload}; }, {pub_fmt}},
       {"signature text as public", [&] { bls_public_key{v.sig.to_string()}; }, {pub_fmt}},
       {"short public", [] { bls_public_key{std::string("PUB_BL")}; }, {pub_fmt}},
       {"empty public", [] { bls_public_key{std::string()}; }, {pub_fmt}},
       {"public text as signature", [&] { bls_signature{v.pub.to_string()}; }, {sig_fmt, sig_context}},
       {"lower-case aggregate", [&] { bls_aggregate_signature{"sig_bls_" + sig_payload}; }, {sig_fmt, sig_context}},
       {"public prefix on private", [&] { bls_private_key{"PUB_BLS_" + priv_payload}; }, {priv_fmt}},
       {"lower-case private", [&] { bls_private_key{"pvt_bls_" + priv_payload}; }, {priv_fmt}},
       {"K1 private prefix", [&] { bls_private_key{"PVT_K1_" + priv_payload}; }, {priv_fmt}},
   };
   for (const auto& c : cases) check_case(c);

   const auto e = expect_throw<jx::assert_exception>([&] { bls_public_key{"PUB_K1_" + pub_payload}; });
   EXPECT_EQ(arg(e.get_log()[0], "str"), "PUB_K1_" + pub_payload);
   EXPECT_EQ(e.get_log()[0].get_context().get_method(), "deserialize_base64url");
   const auto p = expect_throw<jx::assert_exception>([&] { bls_private_key{"pvt_bls_" + priv_payload}; });
   EXPECT_EQ(p.get_log()[0].get_context().get_method(), "priv_parse_base64url");
   EXPECT_EQ(p.get_log()[0].get_data().size(), 0u);
}

TEST(bls_text, private_key_range_is_enforced) {
   scalar r_minus_1 = r_order;
   r_minus_1[0] -= 1;
   scalar r_plus_1 = r_order;
   r_plus_1[0] += 1;
   const scalar all_ones = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
   const scalar top_limb_above = {0, 0, 0, r_order[3] + 1};
   const struct {
      const char* name;
      scalar sk;
      bool accepted;
   } cases[] = {
       {"zero", {0, 0, 0, 0}, false},
       {"one", {1, 0, 0, 0}, true},
       {"r - 1", r_minus_1, true},
       {"r", r_order, false},
       {"r + 1", r_plus_1, false},
       {"top limb above r's", top_limb_above, false},
       {"2^256 - 1", all_ones, false},
       {"below r in the low limb only", {0, 0, 0, r_order[3]}, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string text = private_text(c.sk);
      if (c.accepted) {
         EXPECT_EQ(scalar_of(bls_private_key(text)), c.sk);
         bls_private_key target;
         jx::from_variant(jx::variant(text), target);
         EXPECT_EQ(scalar_of(target), c.sk);
      } else {
         const auto e = expect_throw<jx::assert_exception>([&] { bls_private_key{text}; });
         ASSERT_EQ(e.get_log().size(), 1u);
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), "priv_parse_base64url");
         EXPECT_EQ(e.get_log()[0].get_data().size(), 0u);
         EXPECT_THROW(jx::from_variant(jx::variant(text), *std::make_unique<bls_private_key>()), jx::assert_exception);
      }
   }
}

TEST(bls_text, private_key_failures_never_show_the_text) {
   const std::string priv = values().priv.to_string();
   const std::string payload = priv.substr(8);
   std::string bad_check = priv;
   bad_check[20] = bad_check[20] == 'A' ? 'B' : 'A';
   const std::vector<std::string> texts = {
       "pvt_bls_" + payload, bad_check, priv + "A", priv.substr(0, priv.size() - 1),
       priv.substr(0, 20) + "+" + priv.substr(21), private_text({0, 0, 0, 0}), private_text(r_order)};
   for (const auto& text : texts) {
      SCOPED_TRACE(text.size());
      std::string seen;
      try {
         bls_private_key k(text);
         ADD_FAILURE() << "accepted";
      } catch (const jx::exception& e) {
         seen = all_text(e) + e.to_detail_string();
      } catch (const std::exception& e) {
         seen = e.what();
      }
      EXPECT_FALSE(seen.empty());
      // No run of 8 payload characters may appear in any message.
      for (size_t i = 0; i + 8 <= payload.size(); ++i)
         ASSERT_EQ(seen.find(payload.substr(i, 8)), std::string::npos) << seen;
   }
}

TEST(bls_text, dynamic_values) {
   const auto& v = values();
   jx::variant var;
   jx::to_variant(v.pub, var);
   EXPECT_TRUE(var.is_string());
   EXPECT_EQ(var.as_string(), v.pub.to_string());
   bls_public_key pub;
   jx::from_variant(var, pub);
   EXPECT_EQ(pub, v.pub);
   EXPECT_TRUE(pub._jacobian_montgomery_le.equal(v.pub._jacobian_montgomery_le));

   jx::to_variant(v.priv, var);
   EXPECT_EQ(var.as_string(), v.priv.to_string());
   bls_private_key priv;
   jx::from_variant(var, priv);
   EXPECT_TRUE(priv == v.priv);

   // An aggregate's text read into a signature, and a signature's text into an aggregate.
   jx::to_variant(v.agg, var);
   EXPECT_EQ(var.as_string(), v.agg.to_string());
   bls_signature sig;
   jx::from_variant(var, sig);
   EXPECT_EQ(sig._affine_non_montgomery_le, v.agg.affine_non_montgomery_le());
   EXPECT_TRUE(sig._jacobian_montgomery_le.equal(v.agg._jacobian_montgomery_le));
   jx::to_variant(v.sig, var);
   bls_aggregate_signature agg;
   jx::from_variant(var, agg);
   EXPECT_TRUE(agg._jacobian_montgomery_le.equal(v.sig._jacobian_montgomery_le));

   // A failed read leaves every target as it was.
   const jx::variant bad(std::string("SIG_BLS_AAAA"));
   EXPECT_THROW(jx::from_variant(bad, sig), jx::exception);
   EXPECT_EQ(sig._affine_non_montgomery_le, v.agg.affine_non_montgomery_le());
   EXPECT_THROW(jx::from_variant(bad, agg), jx::exception);
   EXPECT_TRUE(agg._jacobian_montgomery_le.equal(v.sig._jacobian_montgomery_le));
   EXPECT_THROW(jx::from_variant(jx::variant(std::string("PUB_BLS_")), pub), jx::exception);
   EXPECT_EQ(pub, v.pub);
   EXPECT_THROW(jx::from_variant(jx::variant(std::string("PVT_BLS_")), priv), jx::exception);
   EXPECT_TRUE(priv == v.priv);
   // A value that is no text fails as the variant's conversion does.
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants{}), pub), jx::bad_cast_exception);
}

TEST(bls_text, wiped_buffer_keeps_bytes_across_growth_and_moves) {
   blslib::detail::wiped_buffer b;
   for (int i = 0; i < 1000; ++i) b.push_back(static_cast<char>(i * 7));
   ASSERT_EQ(b.size(), 1000u);
   for (int i = 0; i < 1000; ++i) ASSERT_EQ(b.data()[i], static_cast<char>(i * 7)) << i;
   b.reserve(5000);
   EXPECT_EQ(b.size(), 1000u);
   EXPECT_EQ(b.data()[999], static_cast<char>(999 * 7));
   blslib::detail::wiped_buffer moved(std::move(b));
   EXPECT_EQ(moved.size(), 1000u);
   EXPECT_EQ(b.size(), 0u);
   EXPECT_EQ(b.data(), nullptr);
   blslib::detail::wiped_buffer assigned;
   assigned.push_back('x');
   assigned = std::move(moved);
   EXPECT_EQ(assigned.size(), 1000u);
   EXPECT_EQ(assigned.data()[1], static_cast<char>(7));
}
