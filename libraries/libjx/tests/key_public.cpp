// Public keys: the text forms (legacy K1, tagged R1 and WA, the tagged K1 form that is
// only read), every parse error, order, validity, dynamic values and recovery.
#include "key_test_support.hpp"

#include <jx/crypto/base58.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/crypto/public_key.hpp>
#include <jx/crypto/ripemd160.hpp>

#include <sstream>

using namespace keytest;
using jx::crypto::public_key;

namespace {

// First four bytes of RIPEMD-160 over the data followed by the tag. Because the tag is hashed, a
// check made for one kind doesn't fit the same bytes under another.
std::vector<char> check_of(const std::vector<char>& data, const std::string& tag) {
   jx::ripemd160::encoder e;
   e.write(data.data(), data.size());
   e.write(tag.data(), tag.size());
   const auto d = e.result();
   return std::vector<char>(d.data(), d.data() + 4);
}

// Computes the text form without the library's writer, so a matching result is an independent
// check. The parameter extra damages the length after the check is made: 1 turns 37 bytes into 38,
// and -1 leaves 36.
std::string b58(std::vector<char> data, const std::string& tag, int extra = 0) {
   auto c = check_of(data, tag);
   data.insert(data.end(), c.begin(), c.end());
   if (extra > 0) data.insert(data.end(), size_t(extra), 'x');
   if (extra < 0) data.erase(data.end() + extra, data.end());
   return jx::to_base58(data, {});
}

// Built once on first use from a fixed text, so every test sees the same key. The R1 key below
// uses another text and so another secret.
const jx::crypto::private_key& k1_priv() {
   static const auto k = jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(jx::sha256::hash(std::string("pk k1")));
   return k;
}
const jx::crypto::private_key& r1_priv() {
   static const auto k = jx::crypto::private_key::regenerate<jx::crypto::r1::private_key_shim>(jx::sha256::hash(std::string("pk r1")));
   return k;
}

std::vector<char> key_bytes(const public_key& k) {
   // Two of the alternatives name their point _data and the WA key names it key_data; the requires
   // test picks the right one at compile time. The lambda spells out a reference as its return
   // type, so d points into k, and the bytes are copied before k can go away. For a WA key the
   // presence level and rpid are dropped.
   const auto& d = std::visit(
       [](const auto& alt) -> const jx::array<char, 33>& {
          if constexpr (requires { alt._data; }) return alt._data;
          else return alt.key_data;
       },
       k._storage);
   return std::vector<char>(d.data, d.data + 33);
}

// Reuses the point of the R1 key, so WA keys made here differ just in presence level and rpid. The
// point is taken as a copy, since the public key it comes from is a temporary.
public_key wa_key(const std::string& rpid, jx::crypto::webauthn::public_key::presence_level p) {
   const auto point = r1_priv().get_public_key().get<jx::crypto::r1::public_key_shim>()._data;
   return public_key(public_key::storage_type(std::in_place_index<2>, jx::crypto::webauthn::public_key(point, p, rpid)));
}

}  // namespace

TEST(public_key_text, written_forms_read_back) {
   const public_key k1 = k1_priv().get_public_key();
   const std::string t1 = k1.to_string();
   EXPECT_EQ(t1.rfind("ZUL", 0), 0u);
   // The underscore is what tells the tagged forms from the legacy one when reading, so the legacy
   // text must not contain it.
   EXPECT_EQ(t1.find('_'), std::string::npos);
   EXPECT_EQ(t1.substr(3), b58(key_bytes(k1), ""));
   EXPECT_TRUE(public_key(t1) == k1);

   // The tagged K1 form is read and written back in the legacy form.
   const std::string tagged = "PUB_K1_" + b58(key_bytes(k1), "K1");
   EXPECT_TRUE(public_key(tagged) == k1);
   // Several texts can name one key, so compare keys and not their texts: this PUB_K1_ text comes
   // back as a ZUL text.
   EXPECT_EQ(public_key(tagged).to_string(), t1);

   const public_key r1 = r1_priv().get_public_key();
   EXPECT_EQ(r1.to_string(), "PUB_R1_" + b58(key_bytes(r1), "R1"));
   EXPECT_TRUE(public_key(r1.to_string()) == r1);

   const public_key wa = wa_key("wallet.example", jx::crypto::webauthn::public_key::verified);
   const std::string tw = wa.to_string();
   EXPECT_EQ(tw.rfind("PUB_WA_", 0), 0u);
   // The WA text carries presence level and rpid as well as the point; if either were lost, the
   // key read back would not be equal.
   EXPECT_TRUE(public_key(tw) == wa);
   EXPECT_EQ(public_key(tw).to_string(), tw);

   // Blanks that the decoding skips are accepted around the digits.
   EXPECT_TRUE(public_key(t1 + " ") == k1);
   EXPECT_TRUE(public_key("ZUL " + t1.substr(3)) == k1);
   EXPECT_TRUE(public_key("PUB_R1_ " + r1.to_string().substr(7)) == r1);

   // The default key: K1 of zero bytes, not valid.
   const public_key def;
   EXPECT_EQ(def.which(), 0u);
   EXPECT_FALSE(def.valid());
   EXPECT_TRUE(public_key("ZUL" + b58(std::vector<char>(33, 0), "")) == def);
}

TEST(public_key_text, every_parse_error) {
   const public_key k1 = k1_priv().get_public_key();
   const std::vector<char> kb = key_bytes(k1);
   const std::string legacy_b58 = k1.to_string().substr(3);
   const std::string no_delim = "pivot != std::string::npos: No delimiter in string, cannot determine data type: ${str}";
   struct row {
      std::string text;
      std::string format;
   };
   // The legacy form needs exactly 33 + 4 = 37 bytes; the rows with 36 and 38 miss it on either
   // side. "ZUL" without digits isn't taken as legacy and ends at the delimiter check, and
   // "ZULab_cd" counts as tagged because of its underscore. After the kind, the rest is one piece
   // of data, so the trailing "_x" fails as base58 digits and not as a further separator.
   const row rows[] = {
       {"ZUL", no_delim},
       {"", no_delim},
       {"ZUL" + b58(std::vector<char>(kb.begin(), kb.end() - 1), ""), "bin.size() == sizeof(data_type) + sizeof(uint32_t): "},
       {"ZUL" + b58(kb, "", 1), "bin.size() == sizeof(data_type) + sizeof(uint32_t): "},
       {"ZUL" + b58(kb, "K1"), "wrapper::calculate_checksum(wrapped.data) == wrapped.check: "},
       {"ZULab_cd", "prefix == prefix_str: Public Key has invalid prefix: ${str}"},
       {"pub_R1_abc", "prefix == prefix_str: Public Key has invalid prefix: ${str}"},
       {"PUB_", "!data_str.empty(): Public Key has no data: ${str}"},
       {"PUB_K1", "pivot != std::string::npos: No delimiter in data, cannot determine suite type: ${str}"},
       {"PUB_K1_", "!data_str.empty(): Data only has suite type prefix: ${str}"},
       {"PUB_k1_" + b58(kb, "K1"), "false: No matching suite type for ${prefix}_${data}"},
       {"PUB_K1_" + legacy_b58, "checksum == wrapped.check: "},
       {"PUB_R1_" + b58(kb, "R1", 1), "!unpacker.remaining(): decoded base58 length too long"},
       {"PUB_R1_" + b58(kb, "R1", -1), "${method} datastream of length ${len} over by ${over}"},
       {"PUB_R1_" + b58(kb, "R1") + "_x", "Unable to decode base58 string ${base58_str}"},
       {"ZUL0abc", "Unable to decode base58 string ${base58_str}"},
   };
   for (const auto& r : rows) EXPECT_EQ(first_format([&] { public_key{r.text}; }), r.format) << r.text;

   // Arguments name the text read.
   auto e = expect_throw<jx::assert_exception>([] { public_key(std::string("ZULab_cd")); });
   // Public keys are no secret, so their errors keep the text, unlike those of private keys. The
   // argument prefix_str is the part before the first underscore.
   EXPECT_EQ(arg(e.get_log()[0], "str"), "ZULab_cd");
   EXPECT_EQ(arg(e.get_log()[0], "prefix_str"), "ZULab");
   e = expect_throw<jx::assert_exception>([] { public_key(std::string("PUB_K1")); });
   // By the time the kind is looked for, "PUB_" has been cut off, so the reported text is the
   // remainder "K1".
   EXPECT_EQ(arg(e.get_log()[0], "str"), "K1");
   e = expect_throw<jx::assert_exception>([&] { public_key("PUB_k1_" + b58(kb, "K1")); });
   // Kind names are matched by case: "k1" is unknown although "K1" exists.
   EXPECT_EQ(arg(e.get_log()[0], "prefix"), "k1");
   // A short payload fails in the record reader with its contexts.
   const auto s = expect_throw<jx::out_of_range_exception>([&] { public_key("PUB_R1_" + b58(kb, "R1", -1)); });
   EXPECT_EQ(formats(s), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "error unpacking ${type}", "Error unpacking field ${field}",
                                                   "error unpacking ${type}"}));
   // Of 37 bytes 36 are left. The key takes 33, and the four-byte check finds 3.
   EXPECT_EQ(arg(s.get_log()[1], "type"), "uint32_t");
   EXPECT_EQ(arg(s.get_log()[2], "field"), "check");
   EXPECT_EQ(arg(s.get_log()[3], "type"), "jx::crypto::checksummed_data<T>");
}

TEST(public_key_text, yield_is_called_between_steps) {
   const public_key k1 = k1_priv().get_public_key();
   int calls = 0;
   // The callback counts how often the writer gives its caller a chance to step in. The exact
   // number is checked, so adding or removing such a point in the writer or the encoder means
   // changing the sum below.
   const std::string text = k1.to_string([&] { ++calls; });
   // Five steps of the writer, four fixed points of the encoder and one per digit.
   EXPECT_EQ(calls, 5 + 4 + int(text.size() - 3));
   // An exception thrown by the callback passes through with its type unchanged, so a caller can
   // use it to abandon a long conversion.
   EXPECT_THROW(k1.to_string([] { throw std::runtime_error("late"); }), std::runtime_error);
}

TEST(public_key_order, kinds_then_bytes) {
   const auto bytes = key_bytes(k1_priv().get_public_key());
   jx::ecc::public_key_shim ks;
   // Both shims receive the same 33 bytes, which leaves the kind index as the sole difference
   // between a and b.
   std::memcpy(ks._data.data, bytes.data(), 33);
   jx::crypto::r1::public_key_shim rs;
   std::memcpy(rs._data.data, bytes.data(), 33);
   const public_key a(public_key::storage_type(std::in_place_index<0>, ks));
   const public_key b(public_key::storage_type(std::in_place_index<1>, rs));
   EXPECT_FALSE(a == b);
   EXPECT_TRUE(a < b);
   EXPECT_FALSE(b < a);
   // Bytes compare unsigned.
   jx::ecc::public_key_shim hi = ks, lo = ks;
   // As signed chars 0x80 is -128 and would sort before 0x7f, which is 127. A plain char
   // comparison would reverse the order on platforms where char is signed.
   hi._data.data[0] = static_cast<char>(0x80);
   lo._data.data[0] = 0x7f;
   EXPECT_TRUE(public_key(public_key::storage_type(lo)) < public_key(public_key::storage_type(hi)));

   using P = jx::crypto::webauthn::public_key;
   // All WA keys here share one point, so the later fields decide. "ab" sorts before its extension
   // "abc" at equal presence, and "zz" before "ab" when its presence level is lower: presence is
   // compared ahead of rpid.
   EXPECT_TRUE(wa_key("ab", P::present) < wa_key("abc", P::present));
   EXPECT_TRUE(wa_key("zz", P::present) < wa_key("ab", P::verified));
   EXPECT_TRUE(b < wa_key("a", P::none));
}

TEST(public_key_valid, per_kind) {
   EXPECT_TRUE(k1_priv().get_public_key().valid());
   EXPECT_TRUE(r1_priv().get_public_key().valid());
   jx::crypto::r1::public_key_shim not_point;
   // 0x05 is no prefix of a compressed point. For such bytes valid() throws instead of returning
   // false, so a caller has to expect both outcomes.
   not_point._data.data[0] = 0x05;
   EXPECT_EQ(first_format([&] { public_key(public_key::storage_type(not_point)).valid(); }), "error decoding public key");
   EXPECT_FALSE(public_key(public_key::storage_type(jx::crypto::r1::public_key_shim{})).valid());
   EXPECT_FALSE(wa_key("", jx::crypto::webauthn::public_key::present).valid());
   EXPECT_TRUE(wa_key("x", jx::crypto::webauthn::public_key::present).valid());
}

TEST(public_key_variant, string_forms) {
   const public_key r1 = r1_priv().get_public_key();
   jx::variant v;
   jx::to_variant(r1, v);
   ASSERT_TRUE(v.is_string());
   EXPECT_EQ(v.as_string(), r1.to_string());
   public_key back;
   jx::from_variant(v, back);
   EXPECT_TRUE(back == r1);

   public_key keep = r1;
   // The number is turned into the text "123" and fails in the key parser, while an array can't
   // become a string and fails earlier with a bad cast. Neither attempt changes the target.
   EXPECT_EQ(first_format([&] { jx::from_variant(jx::variant(uint64_t(123)), keep); }),
             "pivot != std::string::npos: No delimiter in string, cannot determine data type: ${str}");
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants{}), keep), jx::bad_cast_exception);
   EXPECT_TRUE(keep == r1);

   std::ostringstream os;
   os << r1;
   // Streaming wraps the text in "public_key(...)", so this output is for logs and isn't a text
   // form that the parser reads.
   EXPECT_EQ(os.str(), "public_key(" + r1.to_string() + ")");
}

TEST(public_key_recover, from_each_signature_kind) {
   const auto digest = jx::sha256::hash(std::string("recover me"));
   const auto ks = k1_priv().sign(digest);
   EXPECT_TRUE(public_key(ks, digest, true) == k1_priv().get_public_key());
   const auto rs = r1_priv().sign(digest);
   EXPECT_TRUE(public_key(rs, digest, true) == r1_priv().get_public_key());
   EXPECT_EQ(public_key(rs, digest, true).which(), 1u);
   // A non-canonical K1 signature is refused only when the flag is set.
   jx::crypto::signature bad = ks;
   auto& shim = std::get<jx::ecc::signature_shim>(bad._storage);
   // Byte 0 is the header and r starts at byte 1. Setting the top bit of r breaks the canonical
   // form, and the work is done on a copy so that ks stays intact.
   shim._data.data[1] = 0x80;
   EXPECT_EQ(first_format([&] { public_key(bad, digest, true); }), "is_canonical( c ): signature is not canonical");
}
