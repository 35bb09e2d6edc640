/*
 * Checks the block numbers, ids and digests of headers. The number sits big-endian in an id's
 * first four bytes, and a header's own number is the one in previous plus one. Digests are
 * compared with hashes over bytes that assemble() lays out field by field without the library's
 * packer, so a change in packing shows up as a mismatch. sample() is the common starting header,
 * which the tests then alter part by part.
 */
#include <korvo/chain/block_header.hpp>
#include <korvo/chain/signed_block_header.hpp>

#include <jx/crypto/private_key.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using bytes = std::vector<char>;

// The bytes past the prefix stay zero. first4 must not hold more values than the 32 bytes of an
// id.
block_id_type id_with_prefix(std::initializer_list<int> first4) {
   block_id_type id;
   int i = 0;
   for (int b : first4) id.data()[i++] = static_cast<char>(b);
   return id;
}

// Appends the low n bytes of v, lowest first: 256 with n = 2 gives 00 01. n may be at most 8,
// since shifting a 64-bit value by 64 is undefined.
void put_le(bytes& b, uint64_t v, int n) {
   for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_digest(bytes& b, const jx::sha256& d) { b.insert(b.end(), d.data(), d.data() + 32); }

// The digest input of a header without schedule, assembled field by field.
bytes assemble(const block_header& h, const bytes& schedule_part, const bytes& extensions_part) {
   // The order of these calls is the packed field order. The caller passes the schedule with its
   // presence byte and the extensions with their count; what h itself holds for these two is not
   // looked at.
   bytes b;
   put_le(b, h.timestamp.slot, 4);
   put_le(b, h.producer.value, 8);
   put_le(b, h.confirmed, 2);
   put_digest(b, h.previous);
   put_digest(b, h.transaction_mroot);
   put_digest(b, h.action_mroot);
   put_le(b, h.schedule_version, 4);
   b.insert(b.end(), schedule_part.begin(), schedule_part.end());
   b.insert(b.end(), extensions_part.begin(), extensions_part.end());
   return b;
}

jx::sha256 sha(const bytes& b) { return jx::sha256::hash(b.data(), b.size()); }

// Schedule and extensions stay empty, so bytes{0} describes each of them in assemble().
block_header sample() {
   block_header h;
   h.timestamp = block_timestamp_type(123456);
   h.producer = name("alice");
   h.confirmed = 3;
   h.previous = jx::sha256::hash("parent");
   h.transaction_mroot = jx::sha256::hash("t");
   h.action_mroot = jx::sha256::hash("a");
   h.schedule_version = 9;
   return h;
}

}  // namespace

TEST(block_id, number_from_id) {
   struct num_case {
      block_id_type id;
      uint32_t expected;
   };
   const num_case cases[] = {
       {block_id_type(), 0},
       {id_with_prefix({0, 0, 1, 0}), 256},
       {id_with_prefix({0x12, 0x34, 0x56, 0x78}), 0x12345678u},
       {id_with_prefix({0xff, 0xff, 0xff, 0xff}), 0xffffffffu},
   };
   for (const auto& c : cases) EXPECT_EQ(block_header::num_from_id(c.id), c.expected) << c.id.str();
}

TEST(block_id, number_and_id_of_a_header) {
   struct id_case {
      block_id_type previous;
      uint32_t block_num;
      std::string id_prefix;
   };
   // 255 + 1 carries into the third byte of the id, and 0xffffffff + 1 wraps to 0.
   const id_case cases[] = {
       {block_id_type(), 1, "00000001"},
       {id_with_prefix({0, 0, 0, 0xff}), 256, "00000100"},
       {id_with_prefix({0xff, 0xff, 0xff, 0xff}), 0, "00000000"},
   };
   for (const auto& c : cases) {
      block_header h = sample();
      h.previous = c.previous;
      EXPECT_EQ(h.block_num(), c.block_num);
      const auto id = h.calculate_id();
      EXPECT_EQ(id.str().substr(0, 8), c.id_prefix);
      EXPECT_EQ(block_header::num_from_id(id), h.block_num());
      const auto d = h.digest();
      // The explicit length of 28 makes the strings take in zero bytes, where a plain C string
      // would stop.
      EXPECT_EQ(std::string(id.data() + 4, 28), std::string(d.data() + 4, 28));
   }
}

TEST(block_id, digest_is_one_sha256_of_the_packed_header) {
   const block_header h = sample();
   // Braces make a vector of one zero byte: first the absent schedule, then the extension count.
   EXPECT_EQ(h.digest(), sha(assemble(h, bytes{0}, bytes{0})));

   block_header with_empty_schedule = h;
   with_empty_schedule.new_producers = legacy::producer_schedule_type{};
   // A present but empty schedule packs to six bytes: presence 1, four for version 0 and a
   // producer count of 0. It therefore hashes differently from an absent one.
   EXPECT_EQ(with_empty_schedule.digest(), sha(assemble(h, bytes{1, 0, 0, 0, 0, 0}, bytes{0})));
   EXPECT_NE(with_empty_schedule.digest(), h.digest());

   block_header with_ext = h;
   with_ext.header_extensions.push_back({0x0102, bytes{'x'}});
   // Count 1, id 0x0102 with its low byte first, length 1, then the data.
   EXPECT_EQ(with_ext.digest(), sha(assemble(h, bytes{0}, bytes{1, 0x02, 0x01, 1, 'x'})));
}

TEST(block_id, every_header_field_enters_the_digest_but_not_the_signature) {
   const std::vector<std::pair<const char*, std::function<void(block_header&)>>> changes = {
       {"timestamp", [](block_header& h) { h.timestamp = block_timestamp_type(h.timestamp.slot + 1); }},
       {"producer", [](block_header& h) { h.producer = name("bob"); }},
       {"confirmed", [](block_header& h) { h.confirmed = 4; }},
       {"previous", [](block_header& h) { h.previous.data()[31] ^= 1; }},
       {"transaction_mroot", [](block_header& h) { h.transaction_mroot.data()[0] ^= 1; }},
       {"action_mroot", [](block_header& h) { h.action_mroot.data()[5] ^= 1; }},
       {"schedule_version", [](block_header& h) { h.schedule_version = 10; }},
       {"new_producers", [](block_header& h) { h.new_producers = legacy::producer_schedule_type{}; }},
       {"extension added", [](block_header& h) { h.header_extensions.push_back({1, bytes{}}); }},
   };
   // The base already has one extension, so the added one changes the count from 1 to 2.
   const block_header base = [] {
      block_header h = sample();
      h.header_extensions.push_back({0, bytes{'a', 'b'}});
      return h;
   }();
   for (const auto& [what, change] : changes) {
      block_header h = base;
      change(h);
      EXPECT_NE(h.digest(), base.digest()) << what;
   }
   block_header byte_changed = base;
   // The length stays the same, so this shows that the data bytes themselves are hashed.
   byte_changed.header_extensions[0].second[1] = 'c';
   EXPECT_NE(byte_changed.digest(), base.digest());

   signed_block_header s1;
   // Assigns just the header part and leaves the signature at its default, so s1 and s2 end up
   // differing in the signature alone.
   static_cast<block_header&>(s1) = base;
   signed_block_header s2 = s1;
   s2.producer_signature = jx::crypto::private_key::regenerate(jx::sha256::hash("k")).sign(base.digest());
   EXPECT_EQ(s1.calculate_id(), s2.calculate_id());
   EXPECT_EQ(s1.calculate_id(), base.calculate_id());
}

TEST(block_id, packing_limits_refuse_the_digest) {
   struct limit_case {
      const char* what;
      std::function<void(block_header&)> make;
      std::string message;
   };
   const limit_case cases[] = {
       {"too many extensions",
        [](block_header& h) { h.header_extensions.resize(1048577); },
        "value.size() <= MAX_NUM_ARRAY_ELEMENTS: "},
       {"extension too long",
        [](block_header& h) { h.header_extensions.push_back({0, bytes(20971521, 'z')}); },
        "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: "},
       {"too many producers",
        [](block_header& h) {
           // The optional needs a value before the arrow on the next line may be used.
           h.new_producers = legacy::producer_schedule_type{};
           h.new_producers->producers.resize(1048577);
        },
        "value.size() <= MAX_NUM_ARRAY_ELEMENTS: "},
   };
   for (const auto& c : cases) {
      block_header h = sample();
      c.make(h);
      // Both entry points are tried: calculate_id has to fail like digest and not return an id.
      for (int op = 0; op < 2; ++op) {
         try {
            if (op == 0)
               (void)h.digest();
            else
               (void)h.calculate_id();
            ADD_FAILURE() << c.what << ": accepted";
         } catch (const jx::assert_exception& e) {
            // Exceptions of other types aren't caught here and fail the test.
            EXPECT_EQ(e.get_log().front().get_format(), c.message) << c.what;
         }
      }
   }
   // One below the limits still hashes.
   block_header h = sample();
   // The check uses <=, so 20,971,520 bytes, the limit itself, is accepted.
   h.header_extensions.push_back({0, bytes(20971520, 'z')});
   EXPECT_NO_THROW((void)h.digest());
}
