// Signing produced blocks and checking the signatures of received ones in the newer mode:
// which signature becomes the producer's, where the others go, and every refusal of the
// signee rule with its arguments.

#include "support/exception_reading.hpp"

#include <korvo/chain/block_signing.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/private_key.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using jx::crypto::private_key;
using jx::crypto::signature;

namespace {

// The key depends only on the seed, so a short string such as "a" names the same key throughout
// the tests. Expected signatures can therefore be recomputed on the spot instead of being stored,
// which works as long as signing the same digest twice gives the same signature.
private_key key(const std::string& seed) { return private_key::regenerate(jx::sha256::hash(seed)); }

const jx::sha256 block_id = jx::sha256::hash(std::string("block"));

block_signing_authority authority(uint32_t threshold, std::vector<std::pair<std::string, uint16_t>> keys) {
   block_signing_authority_v0 a;
   a.threshold = threshold;
   for (const auto& [seed, w] : keys) a.keys.push_back(key_weight{key(seed).get_public_key(), w});
   return a;
}

// The seeds are captured by value, so the callback stays usable after the argument is gone.
// Signatures come out in seed order, and that order matters: the last seed is the one whose
// signature becomes the producer's.
signer_callback_type signer_of(std::vector<std::string> seeds) {
   return [seeds](const jx::sha256& d) {
      std::vector<signature> out;
      for (const auto& s : seeds) out.push_back(key(s).sign(d));
      return out;
   };
}

// Goes through signer_of so that expected signatures and those handed to the code under test are
// made the same way. Passing a different digest gives well-formed signatures that do not belong to
// block_id.
std::vector<signature> sigs(const std::vector<std::string>& seeds, const jx::sha256& d = block_id) {
   return signer_of(seeds)(d);
}

TEST(block_signing, the_last_signature_is_the_producers_and_the_others_go_to_extension_2) {
   struct row {
      const char* name;
      std::vector<std::string> signers;
      extensions_type existing;
      std::vector<uint16_t> ids_after;
   };
   // With signers a, b and c, the signature of c becomes the producer's, while a and b go into
   // extension 2. The third row starts with an extension of id 3 and expects {2, 3}: the new entry
   // has to land before the existing one, because ids are kept in ascending order.
   const std::vector<row> rows{
       {"one signature", {"a"}, {}, {}},
       {"three signatures", {"a", "b", "c"}, {}, {2}},
       {"three, before a QC extension", {"a", "b", "c"}, {{3, {'q'}}}, {2, 3}},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      signed_block b;
      b.block_extensions = r.existing;
      detail::sign(b, block_id, signer_of(r.signers), authority(1, {{"a", 1}, {"b", 1}, {"c", 1}}));
      EXPECT_EQ(b.producer_signature, key(r.signers.back()).sign(block_id));
      std::vector<uint16_t> ids;
      for (const auto& e : b.block_extensions) ids.push_back(e.first);
      EXPECT_EQ(ids, r.ids_after);
      if (r.signers.size() > 1) {
         auto ext = b.extract_extension(2);
         ASSERT_TRUE(ext);
         const auto& extra = std::get<additional_block_signatures_extension>(*ext).signatures;
         // Drops the last signer and keeps the order of the rest, since the extension is compared
         // element by element.
         const std::vector<std::string> others(r.signers.begin(), r.signers.end() - 1);
         EXPECT_EQ(extra, sigs(others));
      }
   }
}

TEST(block_signing, a_signer_that_returns_nothing_is_refused) {
   signed_block b;
   try {
      detail::sign(b, block_id, [](const jx::sha256&) { return std::vector<signature>{}; }, authority(1, {{"a", 1}}));
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test by escaping it.
      ADD_FAILURE();
   } catch (const no_block_signatures& e) {
      EXPECT_EQ(e.top_message(), "Signer returned no signatures");
   }
   // The refusal leaves no trace in the block: no empty extension 2 is added before the signer's
   // result is checked.
   EXPECT_TRUE(b.block_extensions.empty());
}

TEST(block_signing, the_signee_rule_refuses_each_fault_with_its_message) {
   const auto wrong_digest = jx::sha256::hash(std::string("other"));
   struct row {
      const char* name;
      block_signing_authority auth;
      signature producer;
      std::vector<signature> additional;
      std::string format;  ///< empty: accepted
      // Argument names with their rendered values. Arguments not listed in a row are not compared,
      // so an empty list checks the format alone.
      std::vector<std::pair<const char*, std::string>> args;
   };
   const auto a = key("a").get_public_key();
   // In the unexpected-key rows c counts the signing keys found in the authority and s all signing
   // keys: a and x give 1 of 2. A signature over another digest recovers to some unrelated key,
   // hence 0 of 1. The row with two signatures for one key also has the outsider b, yet the count
   // is what gets reported, so the count is checked first. The sum 65535 + 65535 = 131070 does not
   // fit in 16 bits and must be added up in a wider type to reach 100000.
   const std::vector<row> rows{
       {"one key, signed by it", authority(1, {{"a", 1}}), sigs({"a"})[0], {}, "", {}},
       {"two signatures, one key", authority(1, {{"a", 1}}), sigs({"a"})[0], sigs({"b"}),
        "number of block signatures (${num_block_signatures}) exceeds number of keys (${num_keys}) in block signing "
        "authority: ${authority}",
        {{"num_block_signatures", "2"}, {"num_keys", "1"}}},
       {"same key twice", authority(2, {{"a", 1}, {"b", 1}}), sigs({"a"})[0], sigs({"a"}),
        "block signed by same key twice: ${key}", {{"key", a.to_string({})}}},
       {"a key outside the authority", authority(1, {{"a", 1}, {"b", 1}}), sigs({"a"})[0], sigs({"x"}),
        "block signed by unexpected key: ${signing_keys}, expected: ${authority}. ${c} != ${s}",
        {{"c", "1"}, {"s", "2"}}},
       {"a signature over another digest", authority(1, {{"a", 1}}), sigs({"a"}, wrong_digest)[0], {},
        "block signed by unexpected key: ${signing_keys}, expected: ${authority}. ${c} != ${s}",
        {{"c", "0"}, {"s", "1"}}},
       {"weight below the threshold", authority(2, {{"a", 1}, {"b", 1}}), sigs({"a"})[0], {},
        "block signatures ${signing_keys} do not satisfy the block signing authority: ${authority}", {}},
       {"two of two reach it", authority(2, {{"a", 1}, {"b", 1}}), sigs({"a"})[0], sigs({"b"}), "", {}},
       {"weights 65535 + 65535 reach 100000", authority(100000, {{"a", 65535}, {"b", 65535}}), sigs({"a"})[0],
        sigs({"b"}), "", {}},
       {"an unreachable threshold is refused",
        authority(0xFFFFFFFFu, {{"a", 65535}, {"b", 65535}}), sigs({"a"})[0], sigs({"b"}),
        "block signatures ${signing_keys} do not satisfy the block signing authority: ${authority}", {}},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      try {
         detail::verify_signee(r.producer, block_id, r.additional, r.auth);
         EXPECT_EQ(r.format, "") << "accepted";
      } catch (const wrong_signing_key& e) {
         // The format is compared with its placeholders unexpanded, so the wording and the
         // argument values are checked separately.
         EXPECT_EQ(chain_test::formats(e).front(), r.format);
         for (const auto& [k, v] : r.args) EXPECT_EQ(chain_test::arg(e, 0, k), v) << k;
      }
   }
}

}  // namespace
