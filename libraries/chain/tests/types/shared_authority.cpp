// In-database forms: stored key weights per key kind, stored authorities and their dynamic
// form, stored producer schedules with the buffer reuse rule, and the way back to the plain
// forms; on the heap and inside a database segment.
#include "support/codec_trail.hpp"
#include "support/key_fixtures.hpp"
#include "support/segment_fixture.hpp"

#include <korvo/chain/shared_authority.hpp>
#include <korvo/chain/shared_producer_schedule.hpp>

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using brivon_test::bytes_hex;
using brivon_test::k1_key;
using brivon_test::r1_key;

namespace {

jx::crypto::public_key wa_key(const std::string& rpid, char fill = 4) {
   jx::crypto::webauthn::public_key w;
   w.key_data.data[0] = 3;
   for (size_t i = 1; i < 33; ++i) w.key_data.data[i] = fill;
   w.presence = jx::crypto::webauthn::public_key::verified;
   w.rpid = rpid;
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, w));
}

std::string stored_bytes(const shared_key_weight& s) {
   const auto& str = std::get<2>(s.key.pubkey);
   return bytes_hex(std::vector<char>(str.data(), str.data() + str.size()));
}

authority sample_authority() {
   authority a;
   a.threshold = 2;
   a.keys = {{k1_key(1), 1}, {r1_key(2), 2}, {wa_key("wa.example"), 3}};
   permission_level_weight acc;
   acc.permission.actor = name(77);
   acc.weight = 5;
   a.accounts = {acc};
   a.waits = {{30, 1}};
   return a;
}

producer_authority producer(uint64_t n, uint32_t threshold, std::vector<key_weight> keys) {
   block_signing_authority_v0 a;
   a.threshold = threshold;
   a.keys = std::move(keys);
   return producer_authority{name(n), block_signing_authority(std::move(a))};
}

producer_authority_schedule sample_schedule(uint32_t version, char fill) {
   return producer_authority_schedule(version, {producer(1, 1, {{k1_key(fill), 1}}),
                                                producer(2, 2, {{r1_key(fill), 1}, {wa_key("p.example", fill), 1}}),
                                                producer(3, 0, {})});
}

const shared_block_signing_authority_v0& v0(const shared_producer_authority& p) { return std::get<0>(p.authority); }

}  // namespace

TEST(shared_key_weight, stored_form_by_kind) {
   const key_weight k1{k1_key(9), 3};
   const shared_key_weight s1(k1);
   ASSERT_EQ(s1.key.pubkey.index(), 0u);
   EXPECT_EQ(s1.weight, 3u);
   EXPECT_EQ(s1.to_key_weight(), k1);

   const key_weight r1{r1_key(9), 4};
   const shared_key_weight s2(r1);
   ASSERT_EQ(s2.key.pubkey.index(), 1u);
   EXPECT_EQ(s2.to_key_weight(), r1);
   EXPECT_FALSE(s2.key == k1_key(9));  // same bytes, other kind
   EXPECT_TRUE(s2.key == r1_key(9));

   struct wa_case {
      size_t rpid_length;
      size_t stored_size;
      std::string length_bytes;
   };
   for (const wa_case& tc : {wa_case{11, 46, "0b"}, wa_case{200, 236, "c801"}}) {
      SCOPED_TRACE(tc.rpid_length);
      const key_weight wa{wa_key(std::string(tc.rpid_length, 'r')), 5};
      const shared_key_weight s(wa);
      ASSERT_EQ(s.key.pubkey.index(), 2u);
      const std::string hex = stored_bytes(s);
      EXPECT_EQ(hex.size(), tc.stored_size * 2);
      EXPECT_EQ(hex.substr(0, 2), "03");
      EXPECT_EQ(hex.substr(66, 2), "02");  // user presence "verified"
      EXPECT_EQ(hex.substr(68, tc.length_bytes.size()), tc.length_bytes);
      EXPECT_EQ(s.to_key_weight(), wa);
      EXPECT_TRUE(s.key == wa.key);
   }
}

TEST(shared_key_weight, unreadable_stored_keys_fail) {
   shared_key_weight empty_rpid;
   const std::string bytes = std::string(33, '\2') + '\1' + '\0';
   empty_rpid.key.pubkey.emplace<2>(bytes.data(), bytes.size());
   EXPECT_THROW(empty_rpid.to_key_weight(), jx::exception);

   shared_key_weight too_short;
   too_short.key.pubkey.emplace<2>(bytes.data(), size_t(10));
   EXPECT_THROW(too_short.to_key_weight(), jx::out_of_range_exception);
}

TEST(shared_key_weight, oversized_relying_party_is_refused) {
   const key_weight huge{wa_key(std::string(jx::raw::MAX_SIZE_OF_BYTE_ARRAYS + 1, 'x')), 1};
   try {
      shared_key_weight s(huge);
      FAIL() << "stored";
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log().front().get_format(), "v.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
   }
}

TEST(shared_authority, dynamic_form_matches_the_plain_one) {
   const authority a = sample_authority();
   const shared_authority s(a);
   EXPECT_EQ(jx::json::to_string(jx::variant(s)), jx::json::to_string(jx::variant(a)));
   EXPECT_EQ(s.to_authority(), a);

   shared_authority bare;
   bare = authority(1, {});
   EXPECT_EQ(jx::json::to_string(jx::variant(bare)), R"({"threshold":1,"keys":[],"accounts":[],"waits":[]})");
   EXPECT_EQ(bare.keys.data(), nullptr);  // no buffer for an empty list
}

class shared_in_segment : public brivon_test::segment_test {};

TEST_F(shared_in_segment, authority_buffers_live_in_the_segment) {
   auto* s = in_segment<shared_authority>();
   *s = sample_authority();
   EXPECT_TRUE(lies_in_segment(s->keys.data()));
   EXPECT_TRUE(lies_in_segment(s->accounts.data()));
   EXPECT_TRUE(lies_in_segment(std::get<2>(s->keys[2].key.pubkey).data()));
   EXPECT_EQ(s->to_authority(), sample_authority());

   // A copy on the heap gets its own buffers; the stored one is untouched.
   const shared_authority heap_copy(*s);
   EXPECT_FALSE(lies_in_segment(heap_copy.keys.data()));
   EXPECT_FALSE(lies_in_segment(std::get<2>(heap_copy.keys[2].key.pubkey).data()));
   EXPECT_EQ(heap_copy.to_authority(), sample_authority());
   destroy(s);
}

TEST(shared_producer_schedule, build_and_read_back) {
   const auto plain = sample_schedule(7, 1);
   const shared_producer_authority_schedule s(plain);
   EXPECT_EQ(s.version, 7u);
   ASSERT_EQ(s.producers.size(), 3u);
   EXPECT_EQ(v0(s.producers[2]).keys.data(), nullptr);  // a producer without keys has no buffer
   EXPECT_EQ(producer_authority_schedule::from_shared(s), plain);

   const shared_producer_authority_schedule empty(producer_authority_schedule(4, {}));
   EXPECT_EQ(empty.producers.data(), nullptr);
   const auto back = producer_authority_schedule::from_shared(empty);
   EXPECT_EQ(back.version, 4u);
   EXPECT_TRUE(back.producers.empty());
}

TEST(shared_producer_schedule, assignment_reuse_rule) {
   shared_producer_authority_schedule s(sample_schedule(1, 1));
   const auto* buffer = s.producers.data();

   // Same count, not shared: the buffer stays and every producer is rebuilt.
   s = sample_schedule(2, 2);
   EXPECT_EQ(s.producers.data(), buffer);
   EXPECT_EQ(producer_authority_schedule::from_shared(s), sample_schedule(2, 2));

   // Shared with a copy: a new buffer; the copy keeps its version and producers.
   const shared_producer_authority_schedule copy = s;
   EXPECT_EQ(copy.producers.data(), s.producers.data());
   EXPECT_EQ(s.producers.use_count(), 2u);
   s = sample_schedule(3, 3);
   EXPECT_NE(s.producers.data(), copy.producers.data());
   EXPECT_EQ(copy.version, 2u);
   EXPECT_EQ(producer_authority_schedule::from_shared(copy), sample_schedule(2, 2));
   EXPECT_EQ(copy.producers.use_count(), 1u);

   // Another count: always a new buffer.
   const auto* before = s.producers.data();
   auto longer = sample_schedule(4, 4);
   longer.producers.push_back(producer(9, 1, {}));
   s = longer;
   EXPECT_NE(s.producers.data(), before);
   EXPECT_EQ(producer_authority_schedule::from_shared(s), longer);

   // An empty plain schedule releases the buffer.
   s = producer_authority_schedule(5, {});
   EXPECT_EQ(s.version, 5u);
   EXPECT_EQ(s.producers.data(), nullptr);
}

TEST(shared_producer_authority, valueless_authorities) {
   // A plain authority left valueless refuses after the name is replaced.
   struct throwing_conversion {
      operator block_signing_authority_v0() const { throw std::runtime_error("no authority"); }
   };
   producer_authority broken = producer(5, 1, {});
   EXPECT_THROW(broken.authority.emplace<0>(throwing_conversion{}), std::runtime_error);
   ASSERT_TRUE(broken.authority.valueless_by_exception());

   shared_producer_authority rec(producer(1, 1, {{k1_key(1), 1}}));
   EXPECT_THROW(rec = broken, std::bad_variant_access);
   EXPECT_EQ(rec.producer_name, name(5));
   EXPECT_EQ(v0(rec).threshold, 1u);
   EXPECT_THROW(shared_producer_authority{broken}, std::bad_variant_access);

   // A stored authority left valueless by a failed key conversion takes a new one.
   const producer_authority oversized =
       producer(6, 1, {{wa_key(std::string(jx::raw::MAX_SIZE_OF_BYTE_ARRAYS + 1, 'x')), 1}});
   shared_producer_authority target(producer(1, 1, {}));
   EXPECT_THROW(target.authority.emplace<0>(std::get<0>(oversized.authority)), jx::assert_exception);
   ASSERT_TRUE(target.authority.valueless_by_exception());
   const producer_authority good = producer(7, 3, {{r1_key(7), 2}});
   target = good;
   ASSERT_FALSE(target.authority.valueless_by_exception());
   EXPECT_EQ(target.to_producer_authority(), good);
}

TEST_F(shared_in_segment, schedule_buffers_nest_in_the_segment) {
   auto* s = in_segment<shared_producer_authority_schedule>();
   *s = sample_schedule(11, 5);
   EXPECT_TRUE(lies_in_segment(s->producers.data()));
   EXPECT_TRUE(lies_in_segment(v0(s->producers[0]).keys.data()));
   EXPECT_TRUE(lies_in_segment(std::get<2>(v0(s->producers[1]).keys[1].key.pubkey).data()));
   EXPECT_EQ(producer_authority_schedule::from_shared(*s), sample_schedule(11, 5));

   // An undo copy in the segment shares the buffer; assigning the live row leaves it intact.
   auto* undo = in_segment<shared_producer_authority_schedule>(*s);
   EXPECT_EQ(undo->producers.data(), s->producers.data());
   *s = sample_schedule(12, 6);
   EXPECT_EQ(producer_authority_schedule::from_shared(*undo), sample_schedule(11, 5));
   EXPECT_EQ(producer_authority_schedule::from_shared(*s), sample_schedule(12, 6));
   destroy(undo);

   s->clear();
   EXPECT_EQ(s->version, 0u);
   EXPECT_EQ(s->producers.data(), nullptr);
   destroy(s);
}
