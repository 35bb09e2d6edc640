// The intrinsic whitelist: its key function (checked against the standard library's own
// byte hash, which uses the same function and seed), the six operations and the genesis list.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include "support/codec_trail.hpp"
#include "support/exception_reading.hpp"
#include "support/segment_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>

using namespace korvo::chain;

namespace {

TEST(IntrinsicKey, IsMurmurHash64AWithTheWhitelistSeed) {
   // The library's string hash is MurmurHash64A with this seed on this platform; it serves
   // only as the oracle here.
   std::string text;
   // MurmurHash64A reads eight bytes at a time and then the rest, so lengths 0 to 40 cover each
   // tail of 0 to 7 bytes after several counts of whole words. The comparison precedes the push,
   // so the first round checks the empty text.
   for (int n = 0; n <= 40; ++n) {
      EXPECT_EQ(intrinsic_key(text), std::hash<std::string_view>{}(text)) << "length " << n;
      // The bytes run past 127, e.g. n = 3 gives 48 + 111 = 159, which is negative where char is
      // signed; a hash that sign-extended its tail bytes would differ from the oracle.
      text.push_back(static_cast<char>(0x30 + n * 37 % 200));
   }
   for (const char* name : genesis_intrinsics) EXPECT_EQ(intrinsic_key(name), std::hash<std::string_view>{}(name)) << name;
   // A fixed value, so that a change of the function shows even where the oracle differs.
   EXPECT_EQ(murmur_hash_64a("", 0), 0u);
   // Shows that the seed takes part in the result.
   EXPECT_NE(murmur_hash_64a("prints", 0xc70f6907), murmur_hash_64a("prints", 0));
}

class Whitelist : public brivon_test::segment_test {
 protected:
   void SetUp() override {
      segment_test::SetUp();
      // The container and its allocator both use the segment of `file`, so the base SetUp has to
      // run first.
      list = in_segment<whitelisted_intrinsics_type>(whitelisted_intrinsics_type::allocator_type(file->segment()));
   }
   void TearDown() override {
      // Reverse order of SetUp: the list is destroyed while the segment holding its entries is
      // still there.
      destroy(list);
      segment_test::TearDown();
   }
   whitelisted_intrinsics_type* list = nullptr;
};

TEST_F(Whitelist, AddFindRemove) {
   EXPECT_FALSE(is_intrinsic_whitelisted(*list, "prints"));
   EXPECT_TRUE(convert_intrinsic_whitelist_to_set(*list).empty());
   add_intrinsic_to_whitelist(*list, "prints");
   add_intrinsic_to_whitelist(*list, "prints_l");
   add_intrinsic_to_whitelist(*list, "");
   EXPECT_TRUE(is_intrinsic_whitelisted(*list, "prints"));
   EXPECT_TRUE(is_intrinsic_whitelisted(*list, "prints_l"));
   EXPECT_TRUE(is_intrinsic_whitelisted(*list, ""));
   // A mere prefix of two listed names must not match.
   EXPECT_FALSE(is_intrinsic_whitelisted(*list, "print"));
   // Entries are ordered by key, so the first need not be the first added. It may be the empty
   // name, whose data pointer is not required to lie in the segment.
   EXPECT_TRUE(lies_in_segment(list->begin()->second.data()) || list->begin()->second.empty());

   auto e = brivon_test::expect_throw([&] { add_intrinsic_to_whitelist(*list, "prints"); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), database_exception::code_value);
   EXPECT_EQ(e->get_log().front().get_format(), "cannot add intrinsic '${name}' since it already exists in the whitelist");
   EXPECT_EQ(chain_test::arg(*e, 0, "name"), "prints");
   // The refused duplicate left the three entries as they were.
   EXPECT_EQ(list->size(), 3u);

   remove_intrinsic_from_whitelist(*list, "prints");
   EXPECT_FALSE(is_intrinsic_whitelisted(*list, "prints"));
   EXPECT_TRUE(is_intrinsic_whitelisted(*list, "prints_l"));
   auto r = brivon_test::expect_throw([&] { remove_intrinsic_from_whitelist(*list, "prints"); });
   ASSERT_TRUE(r);
   EXPECT_EQ(r->code(), database_exception::code_value);
   EXPECT_EQ(r->get_log().front().get_format(), "cannot remove intrinsic '${name}' since it does not exist in the whitelist");
   EXPECT_EQ(list->size(), 2u);
}

TEST_F(Whitelist, NamesSharingAKeyStayApartInInsertionOrder) {
   // Entries are placed by key; two names given the same key (as a collision would) are
   // told apart by their text.
   const uint64_t key = intrinsic_key("alpha");
   // Direct emplace allows "beta" to be stored under the key of "alpha", which adding by name
   // would not do.
   list->emplace(key, tovarix::shared_cow_string(std::string_view("alpha")));
   list->emplace(key, tovarix::shared_cow_string(std::string_view("beta")));
   EXPECT_NE(find_intrinsic(*list, key, "alpha"), list->end());
   auto beta = find_intrinsic(*list, key, "beta");
   ASSERT_NE(beta, list->end());
   EXPECT_EQ(std::distance(list->begin(), beta), 1) << "after the older entry";
   // Erasing by iterator drops one entry; erasing by key would take both.
   list->erase(find_intrinsic(*list, key, "alpha"));
   EXPECT_NE(find_intrinsic(*list, key, "beta"), list->end());
   // The cast selects the const overload.
   EXPECT_EQ(find_intrinsic(static_cast<const whitelisted_intrinsics_type&>(*list), key, "alpha"), list->cend());
}

TEST_F(Whitelist, GenesisListResetAndConversion) {
   // Fatal on mismatch, since index 43 is read below.
   ASSERT_EQ(genesis_intrinsics.size(), 169u);
   EXPECT_EQ(std::string(genesis_intrinsics.front()), "__ashrti3");
   EXPECT_EQ(std::string(genesis_intrinsics[43]), "is_feature_active");
   EXPECT_EQ(std::string(genesis_intrinsics.back()), "memset");
   // Adding throws on a duplicate, so this loop also proves the names distinct.
   for (const char* n : genesis_intrinsics) add_intrinsic_to_whitelist(*list, n);
   ASSERT_EQ(list->size(), 169u);
   // Equal neighbours would pass here; the set of keys below rules them out.
   EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
   std::set<uint64_t> keys;
   for (const auto& entry : *list) keys.insert(entry.first);
   EXPECT_EQ(keys.size(), 169u) << "the genesis names have distinct keys";
   for (const char* n : genesis_intrinsics) EXPECT_TRUE(is_intrinsic_whitelisted(*list, n)) << n;

   // Holds its own strings, so it outlives the reset that empties the list.
   const std::set<std::string> names = convert_intrinsic_whitelist_to_set(*list);
   EXPECT_EQ(names.size(), 169u);
   reset_intrinsic_whitelist(*list, {});
   EXPECT_TRUE(list->empty());
   reset_intrinsic_whitelist(*list, names);
   EXPECT_EQ(convert_intrinsic_whitelist_to_set(*list), names);
   // A reset replaces rather than merges: none of the 169 earlier names remain.
   reset_intrinsic_whitelist(*list, {"b", "a"});
   EXPECT_EQ(convert_intrinsic_whitelist_to_set(*list), (std::set<std::string>{"a", "b"}));
}

}  // namespace
