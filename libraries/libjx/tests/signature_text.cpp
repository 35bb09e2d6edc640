// Signatures: the text form of every kind with every parse fault, order, hash, variable
// size and the yield callback.
#include "key_test_support.hpp"

#include <jx/crypto/base58.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/signature.hpp>

#include <sstream>

using namespace keytest;
using jx::crypto::signature;

namespace {

// Builds the base58 payload of a signature's text independently of to_string: the data, then the
// first four bytes of ripemd160(data + tag). The tag enters only the hash, so a payload made with
// one tag fails the checksum under another. A positive extra appends that many bytes after the
// checksum; a negative one cuts as many off the end.
std::string b58(std::vector<char> data, const std::string& tag, int extra = 0) {
   jx::ripemd160::encoder e;
   e.write(data.data(), data.size());
   e.write(tag.data(), tag.size());
   const auto d = e.result();
   data.insert(data.end(), d.data(), d.data() + 4);
   if (extra > 0) data.insert(data.end(), size_t(extra), 'x');
   if (extra < 0) data.erase(data.end() + extra, data.end());
   return jx::to_base58(data, {});
}

// The one digest that both signing helpers sign; static, so the returned reference stays valid.
const jx::sha256& digest() {
   static const auto d = jx::sha256::hash(std::string("signature digest"));
   return d;
}

signature k1_sig() {
   return jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(jx::sha256::hash(std::string("s k1"))).sign(digest());
}
// The key is the same on each call but the signature is not, so a test that needs one value twice
// must keep it.
signature r1_sig() {
   return jx::crypto::private_key::regenerate<jx::crypto::r1::private_key_shim>(jx::sha256::hash(std::string("s r1")))
       .sign(digest());
}
// Assembled from parts, not signed: byte 0 is first and byte i is i, so tests can set the header,
// the auth data and the JSON separately.
signature wa_sig(std::vector<uint8_t> auth, std::string json, unsigned char first = 31) {
   jx::array<unsigned char, 65> c;
   c.data[0] = first;
   for (int i = 1; i < 65; ++i) c.data[i] = static_cast<unsigned char>(i);
   return signature(signature::storage_type(std::in_place_index<2>, jx::crypto::webauthn::signature(c, std::move(auth), std::move(json))));
}

// The alternatives name their 65-byte array differently, so the requires test picks the member.
// The lambda returns a reference into s, and the bytes are copied out before s can go.
std::vector<char> bytes65(const signature& s) {
   const auto& a = std::visit(
       [](const auto& alt) -> const jx::array<unsigned char, 65>& {
          if constexpr (requires { alt._data; }) return alt._data;
          else return alt.compact_signature;
       },
       s._storage);
   return std::vector<char>(reinterpret_cast<const char*>(a.data), reinterpret_cast<const char*>(a.data) + 65);
}

}  // namespace

TEST(signature_text, every_kind_reads_back) {
   const signature k1 = k1_sig();
   EXPECT_EQ(k1.to_string(), "SIG_K1_" + b58(bytes65(k1), "K1"));
   const signature r1 = r1_sig();
   EXPECT_EQ(r1.to_string(), "SIG_R1_" + b58(bytes65(r1), "R1"));
   const signature wa = wa_sig({1, 2, 3}, "{\"x\":1}");
   for (const auto& s : {k1, r1, wa}) {
      const signature back(s.to_string());
      EXPECT_TRUE(back == s);
      EXPECT_EQ(back.which(), s.which());
   }
   std::ostringstream os;
   os << r1;
   EXPECT_EQ(os.str(), "signature(" + r1.to_string() + ")");
}

TEST(signature_text, every_parse_fault) {
   const auto b = bytes65(k1_sig());
   struct row {
      std::string text;
      std::string format;
   };
   // The text is split at its first underscore, then the rest at its next one: "SIG_K1" leaves
   // "K1", which has no second delimiter, while "SIG_K1_" leaves a suite with no data. A full
   // payload is 65 + 4 = 69 bytes: 70 leave one unread, 68 end inside the checksum.
   const row rows[] = {
       {"", "pivot != std::string::npos: No delimiter in string, cannot determine type: ${str}"},
       {"SIGK1abc", "pivot != std::string::npos: No delimiter in string, cannot determine type: ${str}"},
       {"sig_K1_abc", "prefix == prefix_str: Signature Key has invalid prefix: ${str}"},
       {"SIGN_K1_abc", "prefix == prefix_str: Signature Key has invalid prefix: ${str}"},
       {"SIG_", "!data_str.empty(): Signature has no data: ${str}"},
       {"SIG_K1", "pivot != std::string::npos: No delimiter in data, cannot determine suite type: ${str}"},
       {"SIG_K1_", "!data_str.empty(): Data only has suite type prefix: ${str}"},
       {"SIG_k1_" + b58(b, "K1"), "false: No matching suite type for ${prefix}_${data}"},
       {"SIG_BLS_" + b58(b, "K1"), "false: No matching suite type for ${prefix}_${data}"},
       {"SIG_K1_" + b58(b, "K1", 1), "!unpacker.remaining(): decoded base58 length too long"},
       {"SIG_K1_" + b58(b, "K1", -1), "${method} datastream of length ${len} over by ${over}"},
       {"SIG_K1_" + b58(b, "R1"), "checksum == wrapped.check: "},
       {"SIG_K1_" + b58(b, "K1") + "_x", "Unable to decode base58 string ${base58_str}"},
   };
   for (const auto& r : rows) {
      const auto e = expect_throw<jx::exception>([&] { signature{r.text}; });
      const auto f = formats(e);
      // With two entries or more, the first is the cause and the last the parser's own wrapper,
      // which carries the whole input.
      ASSERT_GE(f.size(), 2u) << r.text;
      EXPECT_EQ(f.front(), r.format) << r.text;
      EXPECT_EQ(f.back(), "error parsing signature") << r.text;
      EXPECT_EQ(arg(e.get_log().back(), "str"), r.text);
   }
   // The innermost entry quotes only what followed the first delimiter, not the whole text.
   const auto e = expect_throw<jx::assert_exception>([] { signature(std::string("SIG_K1")); });
   EXPECT_EQ(arg(e.get_log().front(), "str"), "K1");
   // The short payload keeps its exception type through each layer that adds a message, listed
   // from the stream read outwards.
   const auto s = expect_throw<jx::out_of_range_exception>([&] { signature("SIG_K1_" + b58(b, "K1", -1)); });
   EXPECT_EQ(formats(s), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "error unpacking ${type}", "Error unpacking field ${field}",
                                                   "error unpacking ${type}", "error parsing signature"}));
}

TEST(signature_text, webauthn_payload_limits) {
   // 37 bytes of auth data plus 200 of JSON; the fixed 65 bytes are not counted.
   EXPECT_EQ(wa_sig(std::vector<uint8_t>(37), std::string(200, 'j')).variable_size(), 237u);
   EXPECT_EQ(k1_sig().variable_size(), 0u);
   // Building an oversized signature succeeds; the limit is met only when it is written as text.
   // Auth data is checked by element count, the JSON below by byte size.
   const auto big_auth = wa_sig(std::vector<uint8_t>(1048577), "{}");
   EXPECT_EQ(first_format([&] { big_auth.to_string(); }), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   const auto big_json = wa_sig({}, std::string(20971521, ' '));
   EXPECT_EQ(first_format([&] { big_json.to_string(); }), "v.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
}

TEST(signature_order, kinds_bytes_and_hash) {
   auto k1 = k1_sig(), r1 = r1_sig();
   // The bytes are set against the expected order, so that the kind has to decide before the
   // content does.
   std::get<0>(k1._storage)._data.data[1] = 0xff;
   std::get<1>(r1._storage)._data.data[1] = 0x00;
   const auto wa = wa_sig({}, "", 0);
   EXPECT_TRUE(k1 < r1);
   EXPECT_TRUE(r1 < wa);
   EXPECT_FALSE(wa < k1);

   // These two differ only in their JSON, which the hash ignores: they collide, yet equality and
   // order still tell them apart.
   const auto a = wa_sig({1, 2}, "b"), b = wa_sig({1, 2}, "a");
   EXPECT_EQ(jx::crypto::hash_value(a), jx::crypto::hash_value(b));
   EXPECT_TRUE(b < a);
   EXPECT_FALSE(a == b);
   // The JSON "z" against "a" would give the opposite answer, so the auth data is compared first.
   EXPECT_TRUE(wa_sig({1}, "z") < wa_sig({1, 0}, "a"));  // a proper prefix is less
   EXPECT_TRUE(wa_sig({0x01}, "") < wa_sig({0x80}, ""));   // unsigned bytes

   // The hash is the sum of the words at offsets 24 and 56.
   uint64_t w1, w2;
   // Bytes 24 to 31 and 56 to 63 hold their own index here; on a little-endian machine the sum is
   // 0x5e5c5a5856545250. memcpy reads the words without needing alignment.
   const auto raw = bytes65(a);
   std::memcpy(&w1, raw.data() + 24, 8);
   std::memcpy(&w2, raw.data() + 56, 8);
   EXPECT_EQ(jx::crypto::hash_value(a), static_cast<size_t>(w1 + w2));
}

TEST(signature_text, yield_calls) {
   const auto k1 = k1_sig();
   int calls = 0;
   const std::string t = k1.to_string([&] { ++calls; });
   // Seven is the length of "SIG_K1_"; what remains is the base58 digits, each of which adds one
   // call to a fixed ten.
   const size_t digits = t.size() - 7;  // the payload starts with the header 31..34, never zero
   EXPECT_EQ(calls, 6 + 4 + int(digits));
   int first = 0;
   // An exception from the callback must leave to_string at once: it is neither swallowed nor
   // followed by another call.
   EXPECT_THROW(k1.to_string([&] {
      ++first;
      throw std::runtime_error("stop");
   }),
                std::runtime_error);
   EXPECT_EQ(first, 1);
}

TEST(signature_variant, strings_lists_and_optionals) {
   const signature k1 = k1_sig();
   jx::variant v;
   jx::to_variant(k1, v);
   EXPECT_EQ(v.as_string(), k1.to_string());
   signature back;
   jx::from_variant(v, back);
   EXPECT_TRUE(back == k1);
   // A null variant is refused for a plain signature, and the target keeps its earlier value.
   EXPECT_THROW(jx::from_variant(jx::variant(), back), jx::assert_exception);
   EXPECT_TRUE(back == k1);

   // For an optional, null is a valid value that clears it; a string then fills it again from
   // empty.
   std::optional<signature> opt = k1;
   jx::from_variant(jx::variant(), opt);
   EXPECT_FALSE(opt.has_value());
   const signature r1 = r1_sig();  // R1 nonces are random: one signature, kept
   jx::from_variant(jx::variant(r1.to_string()), opt);
   ASSERT_TRUE(opt.has_value());
   EXPECT_TRUE(*opt == r1);
}
