/*
 * Checks the exact packed bytes of actions and permission levels, the size limits on their lists,
 * and what is left behind when packing or reading fails part way. The same pack call is run into a
 * size counter, a fixed buffer and a hash encoder, which must agree on every byte. Names are built
 * from plain integers so the expected hex can be worked out by hand. The permission level tests
 * add ordering inside a set and conversion to and from dynamic values.
 */
#include <korvo/chain/action.hpp>

#include "types/value_test_support.hpp"

#include <jx/crypto/sha256.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvo::chain::action;
using korvo::chain::name;
using korvo::chain::permission_level;
using value_test::expect_throw;

// 1,048,576 elements and, below, 20,971,520 bytes. The tests build values exactly at these limits
// and one past them, so both constants have to equal the library's own limits.
constexpr uint32_t max_elements = 1024 * 1024;
constexpr uint32_t max_bytes = 20 * 1024 * 1024;

name n(uint64_t v) { return name(v); }

// Takes raw integers, so each name packs as a predictable 8-byte number. The two vectors are taken
// by value and moved in, which spares a second copy of the very large ones used by the limit
// tests.
action make_action(uint64_t account, uint64_t act, std::vector<permission_level> auth, std::vector<char> data) {
   action a;
   a.account = n(account);
   a.name = n(act);
   a.authorization = std::move(auth);
   a.data = std::move(data);
   return a;
}

// A sink that feeds a SHA-256 encoder and counts what it absorbed.
struct counting_encoder {
   jx::sha256::encoder enc;
   size_t bytes = 0;
   size_t writes = 0;
   // This is the one member that packing needs from a sink. The byte total lets a test see how far
   // packing got before it threw, which the encoder alone would not show.
   void write(const char* d, size_t len) {
      enc.write(d, static_cast<uint32_t>(len));
      bytes += len;
      ++writes;
   }
};

TEST(action, packed_layouts) {
   struct case_t {
      const char* label;
      std::vector<action> list;
      std::string hex;
   };
   // Integers go out lowest byte first, so 0x0102030405060708 becomes 08 07 06 and so on. In the
   // last case the bytes are the list count 01, account 1, name 2, one level (01, then 3 and 4),
   // and the data length 03 with its three bytes.
   const std::vector<case_t> cases = {
       {"empty list", {}, "00"},
       {"no authorization, no data",
        {make_action(0x0102030405060708, 0x1112131415161718, {}, {})},
        "01" "0807060504030201" "1817161514131211" "00" "00"},
       {"one level and three data bytes",
        {make_action(1, 2, {{n(3), n(4)}}, {'\x0a', '\x0b', '\x0c'})},
        "01" "0100000000000000" "0200000000000000" "01" "0300000000000000" "0400000000000000" "03" "0a0b0c"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const std::vector<char> packed = jx::raw::pack(c.list);
      EXPECT_EQ(value_test::hex(packed), c.hex);
      // The size is computed separately from the packing, so it is compared with what was really
      // written.
      EXPECT_EQ(jx::raw::pack_size(c.list), packed.size());
      EXPECT_EQ(jx::raw::unpack<std::vector<action>>(packed).size(), c.list.size());
   }
   // Sizes of a single action: 18 bytes bare, 37 with one level and three bytes.
   EXPECT_EQ(jx::raw::pack_size(make_action(1, 2, {}, {})), 18u);
   // 8 + 8 for the names, 1 + 16 for the count and one level, 1 + 3 for the data length and bytes:
   // 37.
   EXPECT_EQ(jx::raw::pack_size(make_action(1, 2, {{n(3), n(4)}}, {'a', 'b', 'c'})), 37u);
}

TEST(action, list_counts_are_leb128) {
   struct case_t {
      size_t count;
      std::string prefix;
   };
   // Each count byte carries seven bits, lowest first, and its high bit says that another follows.
   // 127 fits in one byte, 128 is the first to need two (80 01), and 16384 = 2^14 the first to
   // need three.
   for (const auto& c : std::vector<case_t>{{127, "7f"}, {128, "8001"}, {16384, "808001"}}) {
      SCOPED_TRACE(c.count);
      const std::vector<action> list(c.count);
      const std::vector<char> packed = jx::raw::pack(list);
      EXPECT_EQ(value_test::hex(packed).substr(0, c.prefix.size()), c.prefix);
      // The prefix is hex text, two characters per byte, hence the halving. A default action takes
      // 18 bytes, so 128 of them give 2 + 2304 = 2306.
      EXPECT_EQ(packed.size(), c.prefix.size() / 2 + 18 * c.count);
   }
}

TEST(action, counter_encoder_and_writer_agree) {
   // 200 levels and 300 data bytes each need a two-byte count. The last action adds the largest
   // and smallest names and a zero data byte, which must not end the data early.
   std::vector<action> list = {
       make_action(1, 2, {}, {}),
       make_action(3, 4, std::vector<permission_level>(200, {n(5), n(6)}), std::vector<char>(300, 'x')),
       make_action(UINT64_MAX, 0, {{n(UINT64_MAX), n(0)}}, {'\0'}),
   };
   jx::datastream<size_t> counter;
   jx::raw::pack(counter, list);

   // The buffer gets exactly the counted size. A count too low would make the writer throw, and
   // one too high would leave bytes remaining.
   std::vector<char> buffer(counter.tellp());
   jx::datastream<char*> writer(buffer.data(), buffer.size());
   jx::raw::pack(writer, list);
   EXPECT_EQ(writer.remaining(), 0u);

   counting_encoder sink;
   jx::raw::pack(sink, list);
   EXPECT_EQ(sink.bytes, buffer.size());
   EXPECT_EQ(sink.enc.result(), jx::sha256::hash(buffer.data(), static_cast<uint32_t>(buffer.size())));

   // The encoder also serves as a sink by itself, without the counting wrapper, and must yield the
   // same digest.
   jx::sha256::encoder direct;
   jx::raw::pack(direct, list);
   EXPECT_EQ(direct.result(), jx::sha256::hash(buffer.data(), static_cast<uint32_t>(buffer.size())));

   const auto back = jx::raw::unpack<std::vector<action>>(buffer);
   ASSERT_EQ(back.size(), list.size());
   for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(back[i].account, list[i].account);
      EXPECT_EQ(back[i].name, list[i].name);
      EXPECT_EQ(back[i].authorization, list[i].authorization);
      EXPECT_EQ(back[i].data, list[i].data);
   }
}

TEST(action, authorization_limit) {
   // Exactly at the limit, which is inclusive, so this action still packs.
   action a = make_action(1, 2, std::vector<permission_level>(max_elements), {});
   const std::vector<char> packed = jx::raw::pack(a);
   // Skips the 16 bytes of account and name to reach the count. 1,048,576 is 2^20, and 0x40
   // shifted left by 14 bits gives that value, hence 80 80 40.
   EXPECT_EQ(value_test::hex(std::vector<char>(packed.begin() + 16, packed.begin() + 19)), "808040");
   EXPECT_EQ(packed.size(), 16 + 3 + 16 * size_t(max_elements) + 1);

   // One level past the limit. Each sink below must fail with the same message at the same offset.
   a.authorization.emplace_back();
   const std::vector<action> list{a};
   const std::string message = "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ";

   // The limit is met after the action's account and name went out: 1 + 16 bytes.
   jx::datastream<size_t> counter;
   auto e = expect_throw<jx::assert_exception>([&] { jx::raw::pack(counter, list); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), message);
   EXPECT_EQ(counter.tellp(), 17u);

   counting_encoder sink;
   e = expect_throw<jx::assert_exception>([&] { jx::raw::pack(sink, list); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), message);
   EXPECT_EQ(sink.bytes, 17u);

   // 64 bytes leave ample room, so it is the element limit that stops packing and not the buffer.
   // The 0x55 filler shows where writing ended: byte 17 still holds it, so no part of the refused
   // count was written.
   std::vector<char> buffer(64, '\x55');
   jx::datastream<char*> writer(buffer.data(), buffer.size());
   e = expect_throw<jx::assert_exception>([&] { jx::raw::pack(writer, list); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), message);
   EXPECT_EQ(writer.tellp(), 17u);
   EXPECT_EQ(value_test::hex(std::vector<char>(buffer.begin(), buffer.begin() + 18)),
             "01" "0100000000000000" "0200000000000000" "55");
}

TEST(action, data_limit) {
   action a = make_action(1, 2, {}, std::vector<char>(max_bytes, '\x01'));
   jx::datastream<size_t> ok_counter;
   jx::raw::pack(ok_counter, a);
   // Names 16, empty authorization count 1, data length 4, then the data: 20,971,541 bytes in all.
   EXPECT_EQ(ok_counter.tellp(), 16 + 1 + 4 + size_t(max_bytes));
   // 21 bytes cover everything ahead of the data. The inner block frees the 20 MiB buffer as soon
   // as they are copied out.
   std::vector<char> head(21);
   {
      std::vector<char> full(ok_counter.tellp());
      jx::datastream<char*> w(full.data(), full.size());
      jx::raw::pack(w, a);
      std::copy(full.begin(), full.begin() + 21, head.begin());
   }
   // Offset 17 is where the data length starts. 20,971,520 is 10 times 2^21, so three continuation
   // bytes precede 0a.
   EXPECT_EQ(value_test::hex(std::vector<char>(head.begin() + 17, head.end())), "8080800a");

   a.data.push_back('\x02');
   jx::datastream<size_t> counter;
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::pack(counter, a); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
   EXPECT_EQ(counter.tellp(), 17u);  // names and the empty authorization count went out first
}

TEST(action, small_buffer_fails_when_the_name_is_due) {
   const std::vector<action> list{make_action(0x0102030405060708, 2, {}, {})};
   // The list count and the account take 9 of the 16 bytes. The 7 left cannot hold the 8-byte
   // name, and the bytes already written stay in the buffer.
   std::vector<char> buffer(16, '\0');
   jx::datastream<char*> writer(buffer.data(), buffer.size());
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::pack(writer, list); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_data()["method"].get_string(), "write");
   EXPECT_EQ(value_test::hex(std::vector<char>(buffer.begin(), buffer.begin() + 9)), "010807060504030201");
}

TEST(permission_level, reading_from_memory) {
   const std::vector<char> bytes = value_test::unhex("0100000000000000" "0200000000000000");
   permission_level p;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, p);
   EXPECT_EQ(p.actor, n(1));
   EXPECT_EQ(p.permission, n(2));
   EXPECT_EQ(ds.remaining(), 0u);

   struct case_t {
      size_t available;
      std::string field;
   };
   // The actor needs bytes 0 to 7 and the permission bytes 8 to 15. With 10 available the actor is
   // read and 2 bytes remain, so the permission fails; with 5 or 0 the actor itself fails.
   for (const auto& c : std::vector<case_t>{{10, "permission"}, {5, "actor"}, {0, "actor"}, {15, "permission"}}) {
      SCOPED_TRACE(c.available);
      permission_level target;
      jx::datastream<const char*> shortds(bytes.data(), c.available);
      const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(shortds, target); });
      ASSERT_TRUE(e);
      const auto t = value_test::trail(*e);
      // The trail grows as the exception passes outwards, so the field comes just before the type.
      // The size is checked first because the next line indexes from the end.
      ASSERT_GE(t.size(), 2u);
      EXPECT_EQ(t[t.size() - 2], "Error unpacking field ${field}|" + c.field);
      EXPECT_EQ(t.back(), "error unpacking ${type}|korvo::chain::permission_level");
      if (c.field == "permission") {
         EXPECT_EQ(target.actor, n(1)) << "the actor was read before the failure";
      }
   }
}

TEST(permission_level, order_and_sets) {
   // The actor decides first and the permission breaks ties, so b sorts before c. The actor of top
   // is 2^63, which a signed comparison would take as negative and put ahead of everything else.
   const permission_level a{n(1), n(9)}, b{n(2), n(0)}, c{n(2), n(1)};
   const permission_level top{n(uint64_t(1) << 63), n(0)}, below{n((uint64_t(1) << 63) - 1), n(UINT64_MAX)};
   EXPECT_TRUE(a < b);
   EXPECT_FALSE(b < a);
   EXPECT_TRUE(b < c);
   EXPECT_TRUE(below < top) << "names compare unsigned";
   EXPECT_FALSE(a < a);
   EXPECT_TRUE(a == permission_level({n(1), n(9)}));
   EXPECT_FALSE(a == b);

   // a is inserted twice and kept once: six values go in and five come out, in sorted order.
   const std::set<permission_level> s{c, top, a, b, a, below};
   const std::vector<permission_level> ordered(s.begin(), s.end());
   EXPECT_EQ(ordered, (std::vector<permission_level>{a, b, c, below, top}));
}

TEST(permission_level, list_to_dynamic_value) {
   jx::variant v;
   jx::to_variant(std::vector<permission_level>{}, v);
   ASSERT_TRUE(v.is_array());
   EXPECT_TRUE(v.get_array().empty());

   const name alice("alice"), active("active");
   // v still holds the empty array from above. The conversion replaces its content, so the size is
   // 1.
   jx::to_variant(std::vector<permission_level>{{alice, active}}, v);
   ASSERT_EQ(v.get_array().size(), 1u);
   const jx::variant_object& o = v.get_array()[0].get_object();
   ASSERT_EQ(o.size(), 2u);
   EXPECT_EQ(o.begin()->key(), "actor");
   EXPECT_EQ(o.begin()->value().get_string(), "alice");
   EXPECT_EQ((o.begin() + 1)->key(), "permission");
   EXPECT_EQ((o.begin() + 1)->value().get_string(), "active");

   jx::variant keep(std::string("previous"));
   // One element past the limit. The failure is a standard range_error, not a jx exception, and
   // the earlier content of the target has to survive it.
   const std::vector<permission_level> too_many(max_elements + 1);
   EXPECT_THROW(jx::to_variant(too_many, keep), std::range_error);
   EXPECT_EQ(keep.get_string(), "previous");

   std::vector<permission_level> back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, (std::vector<permission_level>{{alice, active}}));
}

}  // namespace
