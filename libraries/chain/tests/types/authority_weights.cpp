// Weighted authority lists: packed list counts read from memory, and the dynamic forms of
// the stored lists (member names and order, key texts).

#include <korvo/chain/authority.hpp>
#include <korvo/chain/shared_authority.hpp>

#include "support/codec_trail.hpp"
#include "support/key_fixtures.hpp"

#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/variant.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

TEST(AuthorityWeights, PackedListCounts) {
   std::vector<permission_level_weight> list(3);
   const std::vector<char> zero{0};
   jx::datastream<const char*> ds(zero.data(), zero.size());
   jx::raw::unpack(ds, list);
   EXPECT_TRUE(list.empty()) << "count 0 empties a list that held entries";

   // One past the limit fails on the count, before any entry is read.
   const std::vector<char> too_many{char(0x81), char(0x80), char(0x40)};
   std::vector<wait_weight> waits(2);
   jx::datastream<const char*> ds2(too_many.data(), too_many.size());
   // The bytes 81 80 40 stand for 1 + (0x40 << 14) = 1,048,577.
   auto e = brivon_test::expect_throw([&] { jx::raw::unpack(ds2, waits); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(waits.size(), 2u) << "the list is untouched";

   // The limit itself is read.
   std::vector<char> at_limit{char(0x80), char(0x80), char(0x40)};
   // An entry packs to 4 + 2 = 6 bytes, so 6,291,456 bytes follow the three of the count. Filling
   // with 1 instead of 0 gives entries that differ from default ones.
   at_limit.resize(at_limit.size() + jx::raw::MAX_NUM_ARRAY_ELEMENTS * 6, 1);
   jx::datastream<const char*> ds3(at_limit.data(), at_limit.size());
   jx::raw::unpack(ds3, waits);
   EXPECT_EQ(waits.size(), jx::raw::MAX_NUM_ARRAY_ELEMENTS);
   // The last entry shows that input was decoded up to the end of the list, not just that the list
   // was resized.
   EXPECT_EQ(waits.back().wait_sec, 0x01010101u);
}

TEST(AuthorityWeights, StoredListsAsDynamicValues) {
   authority a;
   a.threshold = 2;
   a.keys = {{brivon_test::k1_key(1), 1}, {brivon_test::r1_key(2), 2}};
   a.accounts = {{{name("alice"), name("active")}, 1}};
   a.waits = {{3600, 2}};
   // The lists are first converted to the stored form, so the text below comes from
   // shared_authority and not from authority.
   const shared_authority s(a);
   const std::string json = jx::json::to_string(jx::variant(s));
   EXPECT_NE(json.find(R"("accounts":[{"permission":{"actor":"alice","permission":"active"},"weight":1}])"),
             std::string::npos)
       << json;
   EXPECT_NE(json.find(R"("waits":[{"wait_sec":3600,"weight":2}])"), std::string::npos) << json;
   // The two kinds use different text forms: the K1 key appears without a PUB_K1 prefix, while the
   // R1 key carries PUB_R1_.
   EXPECT_NE(json.find(R"("keys":[{"key":"ZUL)"), std::string::npos) << json;
   EXPECT_NE(json.find(R"(,{"key":"PUB_R1_)"), std::string::npos) << json;
   EXPECT_EQ(json.find("PUB_K1"), std::string::npos);

   // With nothing stored the members still appear, each list as an empty array.
   shared_authority empty;
   EXPECT_EQ(jx::json::to_string(jx::variant(empty)), R"({"threshold":0,"keys":[],"accounts":[],"waits":[]})");
}

}  // namespace
