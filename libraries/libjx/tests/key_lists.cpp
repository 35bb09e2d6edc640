// Dynamic-value forms of digest and key lists, sets and optionals, and of signature lists.
#include "key_test_support.hpp"

#include <jx/container/flat.hpp>
#include <jx/container/std.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/crypto/public_key.hpp>
#include <jx/crypto/signature.hpp>

#include <set>

using namespace keytest;
using jx::crypto::public_key;

namespace {
jx::sha256 d(int i) { return jx::sha256::hash("list " + std::to_string(i)); }
jx::variants strings(std::initializer_list<std::string> l) {
   jx::variants v;
   for (const auto& s : l) v.emplace_back(s);
   return v;
}
}  // namespace

TEST(digest_lists, vectors_and_flat_sets) {
   const std::vector<jx::sha256> v{d(2), d(1)};
   jx::variant var;
   jx::to_variant(v, var);
   ASSERT_EQ(var.get_array().size(), 2u);
   // Each digest becomes its hex string, and a vector keeps its own order.
   EXPECT_EQ(var.get_array()[0].as_string(), d(2).str());
   std::vector<jx::sha256> back;
   jx::from_variant(var, back);
   EXPECT_TRUE(back == v);

   // A set reads [b, a, b] as {a, b} and writes it back in order.
   auto a = d(1), b = d(2);
   // The set orders its elements by operator<, and which hash is smaller is not evident from the
   // inputs. After the swap a is the smaller one, as the checks below assume.
   if (b < a) std::swap(a, b);
   boost::container::flat_set<jx::sha256> s;
   jx::from_variant(jx::variant(strings({b.str(), a.str(), b.str()})), s);
   ASSERT_EQ(s.size(), 2u);
   jx::to_variant(s, var);
   EXPECT_EQ(var.get_array()[0].as_string(), a.str());
   EXPECT_EQ(var.get_array()[1].as_string(), b.str());

   // Empty both ways.
   jx::to_variant(std::vector<jx::sha256>(), var);
   EXPECT_TRUE(var.get_array().empty());
   // Filled first, so that the empty result shows the conversion removes old elements.
   back = v;
   jx::from_variant(jx::variant(jx::variants()), back);
   EXPECT_TRUE(back.empty());

   // A bad element ends the conversion; the elements before it stay.
   back.clear();
   EXPECT_THROW(jx::from_variant(jx::variant(strings({a.str(), "not hex", b.str()})), back), jx::exception);
   ASSERT_EQ(back.size(), 1u);
   EXPECT_TRUE(back[0] == a);
   // A string is not an array, and it is refused by type instead of being read as a single
   // element.
   EXPECT_THROW(jx::from_variant(jx::variant(std::string("x")), back), jx::bad_cast_exception);

   // The element limit, in both directions and for both forms.
   jx::variants too_many(1048577);
   // The limit is 1048576 elements, and this input has one more. The old two elements survive, so
   // the size is checked before the target is cleared. Vectors report std::range_error, while the
   // set fails an assertion.
   back = v;
   EXPECT_THROW(jx::from_variant(jx::variant(too_many), back), std::range_error);
   EXPECT_EQ(back.size(), 2u);
   EXPECT_EQ(first_format([&] { jx::from_variant(jx::variant(too_many), s); }), "vars.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(s.size(), 2u);
   EXPECT_THROW(jx::to_variant(std::vector<jx::sha256>(1048577), var), std::range_error);
   // Exactly the limit must still pass in both directions.
   std::vector<jx::sha256> limit(1048576);
   jx::to_variant(limit, var);
   EXPECT_EQ(var.get_array().size(), 1048576u);
   jx::from_variant(var, limit);
   EXPECT_EQ(limit.size(), 1048576u);

   const std::vector<jx::ripemd160> r(1);
   jx::to_variant(r, var);
   // Two hex digits per byte: 20 bytes give 40 digits here, and the 64 bytes of sha512 give 128.
   EXPECT_EQ(var.get_array()[0].as_string().size(), 40u);
   const std::vector<jx::sha512> l(1);
   jx::to_variant(l, var);
   EXPECT_EQ(var.get_array()[0].as_string().size(), 128u);
}

TEST(key_lists, vectors_sets_and_optionals) {
   const auto k1 = jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(d(10)).get_public_key();
   const auto r1 = jx::crypto::private_key::regenerate<jx::crypto::r1::private_key_shim>(d(11)).get_public_key();
   const std::vector<public_key> keys{r1, k1};
   jx::variant var;
   jx::to_variant(keys, var);
   EXPECT_EQ(var.get_array()[0].as_string(), r1.to_string());
   EXPECT_EQ(var.get_array()[1].as_string(), k1.to_string());
   std::vector<public_key> back;
   jx::from_variant(var, back);
   EXPECT_TRUE(back == keys);

   // The set sorts K1 before R1 although r1 is listed first; the vector above kept the order
   // given.
   const std::set<public_key> set{r1, k1};
   jx::to_variant(set, var);
   EXPECT_EQ(var.get_array()[0].as_string(), k1.to_string());

   // Starts with a value, so the null variant must actively clear it.
   std::optional<public_key> opt = k1;
   jx::from_variant(jx::variant(), opt);
   EXPECT_FALSE(opt.has_value());
   jx::from_variant(jx::variant(r1.to_string()), opt);
   ASSERT_TRUE(opt.has_value());
   EXPECT_EQ(opt->which(), 1u);
   EXPECT_THROW(jx::from_variant(jx::variant(std::string("PUB_R1_")), opt), jx::assert_exception);
   // The failed conversion leaves the optional filled, but with a default key; the r1 key it held
   // before is lost.
   ASSERT_TRUE(opt.has_value());
   EXPECT_TRUE(*opt == public_key());
}

TEST(signature_lists, dynamic_values) {
   const auto sig = jx::crypto::private_key::regenerate<jx::ecc::private_key_shim>(d(12)).sign(d(13));
   const std::vector<jx::crypto::signature> list{sig, sig};
   jx::variant var;
   jx::to_variant(list, var);
   ASSERT_EQ(var.get_array().size(), 2u);
   EXPECT_EQ(var.get_array()[1].as_string(), sig.to_string());
   // Not empty at the start, so the empty list has something to remove.
   std::vector<jx::crypto::signature> back{sig};
   jx::from_variant(jx::variant(jx::variants()), back);
   EXPECT_TRUE(back.empty());
   jx::from_variant(var, back);
   EXPECT_TRUE(back == list);
   // As with digests, an oversized list is refused before the two existing signatures are touched.
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants(1048577)), back), std::range_error);
   EXPECT_EQ(back.size(), 2u);
   // An element that is no signature: the ones before it stay.
   jx::variants mixed{jx::variant(sig.to_string()), jx::variant(std::string("SIG_K1_"))};
   EXPECT_THROW(jx::from_variant(jx::variant(mixed), back), jx::assert_exception);
   EXPECT_EQ(back.size(), 1u);
}
