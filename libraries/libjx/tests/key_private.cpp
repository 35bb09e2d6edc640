// Private keys: the wallet-import and tagged text forms, every parse error (none of which
// may carry the text read), order, signing, public keys and shared secrets by kind.
#include "key_test_support.hpp"

#include <jx/crypto/base58.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/crypto/ripemd160.hpp>

using namespace keytest;
using jx::crypto::private_key;

namespace {

// Hashing a fixed text gives the same 32 bytes on every run, so the texts built below are
// repeatable. The function-local static is initialised on first use.
const jx::sha256& secret() {
   static const auto s = jx::sha256::hash(std::string("private key test secret"));
   return s;
}

std::vector<char> sbytes() { return std::vector<char>(secret().data(), secret().data() + 32); }

// Builds the import text independently of the library's writer: version byte, payload, then the
// first four bytes of the hash over both, all in base58. A 32-byte secret gives 1 + 32 + 4 = 37
// bytes. The flag bad flips one bit of the last check byte, so length and digits stay readable and
// just the checksum fails.
std::string wif(std::vector<char> payload, unsigned char version = 0x80, bool double_hash = true, bool bad = false) {
   payload.insert(payload.begin(), static_cast<char>(version));
   jx::sha256 h = jx::sha256::hash(payload.data(), static_cast<uint32_t>(payload.size()));
   if (double_hash) h = jx::sha256::hash(h);
   payload.insert(payload.end(), h.data(), h.data() + 4);
   if (bad) payload.back() ^= 1;
   return jx::to_base58(payload, {});
}

// The check is the first four bytes of RIPEMD-160 over the data followed by the tag; the tag
// itself is not stored in the result. A positive extra appends bytes behind the check. A negative
// one cuts from the end: with a 32-byte secret, -1 leaves 3 check bytes, and -5 removes the whole
// check and the last secret byte.
std::string tagged(std::vector<char> data, const std::string& tag, int extra = 0) {
   jx::ripemd160::encoder e;
   e.write(data.data(), data.size());
   e.write(tag.data(), tag.size());
   const auto d = e.result();
   data.insert(data.end(), d.data(), d.data() + 4);
   if (extra > 0) data.insert(data.end(), size_t(extra), 'x');
   if (extra < 0) data.erase(data.end() + extra, data.end());
   return jx::to_base58(data, {});
}

}  // namespace

TEST(private_key_text, written_forms_read_back) {
   const auto k1 = private_key::regenerate<jx::ecc::private_key_shim>(secret());
   EXPECT_EQ(k1.to_string(), wif(sbytes()));
   EXPECT_TRUE(private_key(k1.to_string()) == k1);

   const auto r1 = private_key::regenerate<jx::crypto::r1::private_key_shim>(secret());
   // An R1 key is written with its kind tag, while the K1 key above is written without one. The
   // parser must accept both shapes.
   EXPECT_EQ(r1.to_string(), "PVT_R1_" + tagged(sbytes(), "R1"));
   EXPECT_TRUE(private_key(r1.to_string()) == r1);

   // Read but never written: the tagged K1 form, single-hash checks, other version bytes,
   // and a flag byte after the secret.
   EXPECT_TRUE(private_key("PVT_K1_" + tagged(sbytes(), "K1")) == k1);
   EXPECT_EQ(private_key("PVT_K1_" + tagged(sbytes(), "K1")).to_string(), k1.to_string());
   EXPECT_TRUE(private_key(wif(sbytes(), 0x80, false)) == k1);
   // The version byte is covered by the checksum, but its value isn't compared with 0x80.
   EXPECT_TRUE(private_key(wif(sbytes(), 0x01)) == k1);
   auto flagged = sbytes();
   // The payload is now 1 + 33 + 4 = 38 bytes, above the minimum of 37. The extra byte doesn't
   // change the key that is read.
   flagged.push_back(0x01);
   EXPECT_TRUE(private_key(wif(flagged)) == k1);
}

TEST(private_key_text, errors_never_carry_the_text) {
   const auto b = sbytes();
   struct row {
      std::string text;
      std::string format;
   };
   // The rows follow the order of the parser's checks, so each text must pass the earlier ones.
   // The digit 0 is not in the base58 alphabet; 4 bytes are too few to hold a check; an empty
   // payload gives 1 + 4 = 5 bytes, which passes the first size check and fails the second; a
   // 31-byte secret gives 36, one short of 37. The tagged rows then fail at prefix, delimiter,
   // kind, digits, length and checksum.
   const row rows[] = {
       {wif(b).substr(0, 4) + "0" + wif(b).substr(5), "Unable to decode base58 string ${base58_str}"},
       {jx::to_base58(std::vector<char>(4, 'a'), {}), "wif_bytes.size() >= 5: "},
       {wif(b, 0x80, true, true),
        "memcmp( (char*)&check, wif_bytes.data() + wif_bytes.size() - 4, 4 ) == 0 || memcmp( (char*)&check2, "
        "wif_bytes.data() + wif_bytes.size() - 4, 4 ) == 0: "},
       {wif({}), "wif_bytes.size() >= 37: private key payload shorter than a secret"},
       {wif(std::vector<char>(b.begin(), b.end() - 1)), "wif_bytes.size() >= 37: private key payload shorter than a secret"},
       {"pvt_R1_" + tagged(b, "R1"), "prefix == prefix_str: Private Key has invalid prefix: ${str}"},
       {"PVT_", "!data_str.empty(): Private Key has no data: ${str}"},
       {"PVT_R1", "pivot != std::string::npos: No delimiter in data, cannot determine suite type: ${str}"},
       {"PVT_R1_", "!data_str.empty(): Data only has suite type prefix: ${str}"},
       {"PVT_WA_" + tagged(b, "WA"), "false: No matching suite type for ${prefix}_${data}"},
       {"PVT_R1_" + tagged(b, "R1") + "0", "Unable to decode base58 string ${base58_str}"},
       {"PVT_R1_" + tagged(b, "R1", 1), "!unpacker.remaining(): decoded base58 length too long"},
       {"PVT_R1_" + tagged(b, "R1", -1), "${method} datastream of length ${len} over by ${over}"},
       {"PVT_R1_" + tagged(b, "K1"), "checksum == wrapped.check: "},
   };
   // A slice of 20 digits from inside the R1 text finds errors that quote a part of it. Rows whose
   // digits encode other bytes are covered by the search for the last 12 characters of their own
   // text.
   const std::string secret_b58 = tagged(b, "R1").substr(5, 20);
   for (const auto& r : rows) {
      const auto e = expect_throw<jx::exception>([&] { private_key{r.text}; });
      EXPECT_EQ(e.get_log().front().get_format(), r.format) << r.format;
      // Both the rendered message and the collected log text are searched. Texts of up to 12
      // characters hold no secret here, so a control character is searched for in their place.
      const std::string detail = e.to_detail_string() + all_text(e);
      // Neither the text nor any long piece of it shows anywhere in the error.
      EXPECT_EQ(detail.find(r.text.size() > 12 ? r.text.substr(r.text.size() - 12) : std::string("\x01")), std::string::npos)
          << detail;
      EXPECT_EQ(detail.find(secret_b58), std::string::npos);
      // The arguments must be left out, not blanked: the format keeps its ${str} while the log has
      // no value under that name. Errors about public keys do carry these arguments, so shared
      // parsing code has to keep the two cases apart.
      for (const auto& m : e.get_log())
         for (const char* name : {"str", "prefix_str", "prefix", "data", "base58_str"})
            EXPECT_EQ(arg(m, name), "<absent>") << r.format << " " << name;
   }
   // A short payload fails in the record reader with its contexts.
   const auto s = expect_throw<jx::out_of_range_exception>([&] { private_key("PVT_R1_" + tagged(b, "R1", -1)); });
   EXPECT_EQ(formats(s), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "error unpacking ${type}", "Error unpacking field ${field}",
                                                   "error unpacking ${type}"}));
   // 31 bytes remain, so already the secret can't be read, and the contexts name the field "data"
   // instead of the check.
   const auto d = expect_throw<jx::out_of_range_exception>([&] { private_key("PVT_R1_" + tagged(b, "R1", -5)); });
   EXPECT_EQ(arg(d.get_log()[1], "type"), "jx::sha256");
   EXPECT_EQ(arg(d.get_log()[2], "field"), "data");
}

TEST(private_key_ops, by_kind) {
   const auto k1 = private_key::regenerate<jx::ecc::private_key_shim>(secret());
   const auto r1 = private_key::regenerate<jx::crypto::r1::private_key_shim>(secret());
   EXPECT_FALSE(k1 == r1);
   // Both keys come from the same secret, so the kind decides: K1 sorts before R1. The comparison
   // further down uses two R1 keys, where the secrets decide.
   EXPECT_TRUE(k1 < r1);
   EXPECT_FALSE(r1 < k1);
   auto low = jx::sha256();
   EXPECT_TRUE(private_key::regenerate<jx::crypto::r1::private_key_shim>(low) <
               private_key::regenerate<jx::crypto::r1::private_key_shim>(secret()));

   const auto digest = jx::sha256::hash(std::string("sign me"));
   const auto ks = k1.sign(digest);
   EXPECT_EQ(ks.which(), 0u);
   // The public key is recovered from signature and digest alone. Equality with the signer's key
   // therefore checks the signature as well as the kind it carries.
   EXPECT_TRUE(jx::crypto::public_key(ks, digest, true) == k1.get_public_key());
   const auto rs = r1.sign(digest, false);
   EXPECT_EQ(rs.which(), 1u);
   EXPECT_TRUE(jx::crypto::public_key(rs, digest, true) == r1.get_public_key());
   EXPECT_EQ(r1.get_public_key().which(), 1u);

   const auto k2 = private_key::generate<jx::ecc::private_key_shim>();
   // Both sides reach the same point, a * (b * G) = b * (a * G). The second key is random on each
   // run, so the two results are compared with each other and not with a stored value.
   EXPECT_TRUE(k1.generate_shared_secret(k2.get_public_key()) == k2.generate_shared_secret(k1.get_public_key()));
   const auto r2 = private_key::generate<jx::crypto::r1::private_key_shim>();
   EXPECT_TRUE(r1.generate_shared_secret(r2.get_public_key()) == r2.generate_shared_secret(r1.get_public_key()));
   // The other key must be of the same kind. The mismatch surfaces as the standard variant
   // exception, which a handler for the library's own exception type would miss.
   EXPECT_THROW(k1.generate_shared_secret(r2.get_public_key()), std::bad_variant_access);
   EXPECT_THROW(r1.generate_shared_secret(k2.get_public_key()), std::bad_variant_access);
}

TEST(private_key_variant, string_form) {
   const auto r1 = private_key::regenerate<jx::crypto::r1::private_key_shim>(secret());
   jx::variant v;
   jx::to_variant(r1, v);
   // The dynamic value holds the full text form of the secret, so such a value has to be handled
   // with the same care as the key.
   EXPECT_EQ(v.as_string(), r1.to_string());
   private_key back;
   jx::from_variant(v, back);
   EXPECT_TRUE(back == r1);
   EXPECT_THROW(jx::from_variant(jx::variant(std::string("PVT_R1_")), back), jx::assert_exception);
   // The text is parsed completely before the target is assigned, so a failed conversion leaves
   // the earlier key in place.
   EXPECT_TRUE(back == r1);
}
