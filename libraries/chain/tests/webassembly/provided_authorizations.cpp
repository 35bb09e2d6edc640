// The packed key and permission sets contracts hand to the authorization checks.
#include "support/key_fixtures.hpp"

#include <korvo/chain/webassembly/provided_authorizations.hpp>

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
namespace wa = korvo::chain::webassembly;

// Lists packed by the raw serializer go through the two unpack functions, which must replace what
// the target set held, merge duplicates, ignore trailing bytes and throw on malformed input.
TEST(provided_authorizations, sets_collapse_and_empty_input_clears) {
   using key_set = boost::container::flat_set<jx::crypto::public_key>;
   using level_set = boost::container::flat_set<permission_level>;
   const auto k1 = brivon_test::k1_key(1), k2 = brivon_test::k1_key(2);
   std::vector<char> keys = jx::raw::pack(std::vector<jx::crypto::public_key>{k2, k1, k2});
   keys.push_back('\x09');  // ignored

   // Starts with a key that is not in the input, so the comparison below fails if unpacking adds
   // to the old contents instead of replacing them.
   key_set decoded{brivon_test::k1_key(7)};
   wa::unpack_provided_keys(decoded, keys.data(), static_cast<uint32_t>(keys.size()));
   EXPECT_EQ(decoded, (key_set{k1, k2}));
   wa::unpack_provided_keys(decoded, nullptr, 0);
   EXPECT_TRUE(decoded.empty());

   const std::vector<permission_level> list{{name("bob"), name("active")}, {name("alice"), name("owner")},
                                            {name("bob"), name("active")}};
   const std::vector<char> perms = jx::raw::pack(list);
   level_set levels;
   wa::unpack_provided_permissions(levels, perms.data(), static_cast<uint32_t>(perms.size()));
   EXPECT_EQ(levels, (level_set{{name("alice"), name("owner")}, {name("bob"), name("active")}}));

   // A list that ends early fails, and one whose count is over the array limit is refused.
   EXPECT_THROW(wa::unpack_provided_permissions(levels, perms.data(), static_cast<uint32_t>(perms.size() - 1)),
                jx::out_of_range_exception);
   // The count is a varint with seven bits a byte, lowest first: 1 + 0 * 128 + 64 * 16,384. No key
   // follows it, so the exception type tells a refused count from a list that ran out.
   const std::vector<char> huge{'\x81', '\x80', '\x40'};  // 1,048,577
   EXPECT_THROW(wa::unpack_provided_keys(decoded, huge.data(), 3), jx::assert_exception);
}
