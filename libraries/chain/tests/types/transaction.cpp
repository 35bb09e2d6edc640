// Transaction header, transaction, signed transaction and the deferred-transaction
// origin record: packed layouts, ids, signing digests, key recovery, extension decoding
// and the buffer-level readers.
#include <korvo/chain/transaction.hpp>

#include "types/value_test_support.hpp"

#include <jx/crypto/sha256.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/mock_time.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain;
using jx::crypto::private_key;
using value_test::expect_throw;
using value_test::hex;
using value_test::trail;
using value_test::unhex;

// Starts from the all-zero id and sets just the listed bytes. An index must stay below 32, since
// nothing here checks it.
jx::sha256 id_with(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
   jx::sha256 id;
   for (const auto& [i, b] : bytes) id.data()[i] = static_cast<char>(b);
   return id;
}

// The block number goes big-endian into the first four bytes, which is where set_reference_block
// takes it from. For 123456, or 0x0001e240, that gives 00 01 e2 40.
jx::sha256 block_id(uint32_t num) {
   jx::sha256 id;
   auto* b = reinterpret_cast<unsigned char*>(id.data());
   b[0] = static_cast<unsigned char>(num >> 24);
   b[1] = static_cast<unsigned char>(num >> 16);
   b[2] = static_cast<unsigned char>(num >> 8);
   b[3] = static_cast<unsigned char>(num);
   // Bytes 8 to 11 form the prefix, read with the lowest byte first, so this alone gives a prefix
   // of 0xaa.
   b[8] = 0xaa;
   return id;
}

// The key follows from the seed alone, so calling this again with the same text gives the same
// key. Without a template argument the result is of the K1 kind; r1_key has to name its type.
private_key k1_key(const std::string& seed) { return private_key::regenerate(jx::sha256::hash(seed)); }
private_key r1_key(const std::string& seed) {
   return private_key::regenerate<jx::crypto::r1::private_key_shim>(jx::sha256::hash(seed));
}

std::vector<char> zeros(size_t n) { return std::vector<char>(n, '\0'); }

// ---------------------------------------------------------------- header

TEST(transaction_header, reference_block_arithmetic) {
   struct case_t {
      uint32_t block;
      uint16_t num;
   };
   // ref_block_num keeps the low 16 bits of the block number: 65536 gives 0, 131073 = 2 * 65536 +
   // 1 gives 1, and 123456 - 65536 gives 57920.
   for (const auto& c : std::vector<case_t>{{65536, 0}, {65535, 65535}, {131073, 1}, {123456, 57920}}) {
      SCOPED_TRACE(c.block);
      transaction_header h;
      h.set_reference_block(block_id(c.block));
      EXPECT_EQ(h.ref_block_num, c.num);
      EXPECT_EQ(h.ref_block_prefix, 0xaau);
      EXPECT_TRUE(h.verify_reference_block(block_id(c.block)));
   }
   // The worked example: bytes 00 01 E2 40 ... and 0A 0B 0C 0D at 8..11.
   transaction_header h;
   h.expiration = jx::time_point_sec(77);
   const auto id = id_with({{1, 0x01}, {2, 0xe2}, {3, 0x40}, {8, 0x0a}, {9, 0x0b}, {10, 0x0c}, {11, 0x0d}});
   h.set_reference_block(id);
   EXPECT_EQ(h.ref_block_num, 57920);
   EXPECT_EQ(h.ref_block_prefix, 218893066u);
   EXPECT_EQ(h.expiration, jx::time_point_sec(77)) << "other fields stay";
   const std::vector<char> packed = jx::raw::pack(h);
   // The slice skips the four expiration bytes. 57920 is 0xe240 and packs as 40 e2, and the prefix
   // comes out in the byte order it had in the id.
   EXPECT_EQ(hex(std::vector<char>(packed.begin() + 4, packed.begin() + 10)), "40e20a0b0c0d");

   // Only one of the two matching is not enough.
   transaction_header only_num = h;
   only_num.ref_block_prefix ^= 1;
   transaction_header only_prefix = h;
   only_prefix.ref_block_num ^= 1;
   EXPECT_FALSE(only_num.verify_reference_block(id));
   EXPECT_FALSE(only_prefix.verify_reference_block(id));

   const transaction_header fresh;
   // A fresh header refers to number 0 and prefix 0, so it accepts an id whose bytes 2, 3 and 8 to
   // 11 are zero, whatever the others hold. The next two checks set one byte in each of those
   // ranges.
   EXPECT_TRUE(fresh.verify_reference_block(id_with({{0, 0xff}, {1, 0xff}, {4, 0x12}, {31, 0x7f}})));
   EXPECT_FALSE(fresh.verify_reference_block(id_with({{3, 1}})));
   EXPECT_FALSE(fresh.verify_reference_block(id_with({{11, 1}})));
}

TEST(transaction_header, validate_net_words) {
   struct case_t {
      uint32_t words;
      bool ok;
   };
   // 536870911 is UINT32_MAX / 8 and is itself refused, so the largest value that passes is one
   // less. A word expands to eight bytes.
   for (const auto& c : std::vector<case_t>{{0, true}, {536870910, true}, {536870911, false}, {4294967295u, false}}) {
      SCOPED_TRACE(c.words);
      transaction_header h;
      h.max_net_usage_words = c.words;
      if (c.ok) {
         EXPECT_NO_THROW(h.validate());
      } else {
         const auto e = expect_throw<transaction_exception>([&] { h.validate(); });
         ASSERT_TRUE(e);
         EXPECT_EQ(value_test::first_message(*e), "declared max_net_usage_words overflows when expanded to max net usage");
      }
   }
}

TEST(transaction_header, packed_sizes_and_varuint_edges) {
   transaction t;
   // Expiration 4, ref_block_num 2, ref_block_prefix 4 and one byte each for max_net_usage_words,
   // max_cpu_usage_ms and delay_sec make 13; three empty list counts bring it to 16.
   EXPECT_EQ(jx::raw::pack(t).size(), 16u);
   t.max_net_usage_words = 128;
   // The net words start at offset 10, after the fixed-size fields; 128 needs a second byte, hence
   // 17.
   EXPECT_EQ(jx::raw::pack_size(t), 17u);
   const auto p = jx::raw::pack(t);
   EXPECT_EQ(hex(std::vector<char>(p.begin() + 10, p.begin() + 12)), "8001");
   t.max_net_usage_words = UINT32_MAX;
   t.delay_sec = UINT32_MAX;
   // The cast leaves out the lists: 10 fixed bytes, 5 for each full varuint and 1 for
   // max_cpu_usage_ms make 21.
   EXPECT_EQ(jx::raw::pack_size(static_cast<const transaction_header&>(t)), 21u);

   // A five-byte max_net_usage_words whose fifth byte is 0xff reads as if it were 0x0f;
   // the byte after it is max_cpu_usage_ms.
   const std::vector<char> bytes = unhex("00000000" "0000" "00000000" "ffffffffff" "07" "00" "000000");
   const transaction r = jx::raw::unpack<transaction>(bytes);
   // Four bytes carry 28 bits, so the fifth can add just 4 more. Its higher bits are dropped, and
   // its continuation bit does not pull in the next byte.
   EXPECT_EQ(r.max_net_usage_words.value, UINT32_MAX);
   EXPECT_EQ(r.max_cpu_usage_ms, 7);
   EXPECT_EQ(r.delay_sec.value, 0u);
}

TEST(transaction_header, short_buffer_trails) {
   struct case_t {
      const char* label;
      std::string bytes;
      std::vector<std::string> trail;
   };
   // The transaction line closes a trail twice, and header fields are reported under transaction,
   // not under transaction_header.
   const std::string tail = "error unpacking ${type}|korvo::chain::transaction";
   const std::vector<case_t> cases = {
       {"empty", "", {"${method} datastream of length ${len} over by ${over}", "", "Error unpacking field ${field}|expiration", tail, tail}},
       {"three bytes", "010203", {"${method} datastream of length ${len} over by ${over}", "", "Error unpacking field ${field}|expiration", tail, tail}},
       {"in ref_block_num", "01020304" "05",
        {"${method} datastream of length ${len} over by ${over}", "error unpacking ${type}|uint16_t",
         "Error unpacking field ${field}|ref_block_num", tail, tail}},
       {"in delay_sec", "01020304" "0506" "0708090a" "05" "06" "80",
        {"${method} datastream of length ${len} over by ${over}", "Error unpacking field ${field}|delay_sec", tail, tail}},
   };
   // The last case ends in 80, whose continuation bit asks for another byte. A varuint is read
   // byte by byte with get, so no integer type line appears in that trail.
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const std::vector<char> bytes = unhex(c.bytes);
      transaction out;
      const auto e = expect_throw<jx::out_of_range_exception>(
          [&] { jx::raw::unpack(bytes.data(), bytes.size(), out); });
      ASSERT_TRUE(e);
      EXPECT_EQ(trail(*e), c.trail);
      if (std::string(c.label) == "in delay_sec") {
         // A failed read does not roll back: fields before the failing one already hold their new
         // values in out.
         EXPECT_EQ(out.expiration.sec_since_epoch(), 0x04030201u);
         EXPECT_EQ(out.max_cpu_usage_ms, 6);
         EXPECT_EQ(e->get_log().front().get_data()["method"].get_string(), "get");
      }
      if (std::string(c.label) == "empty") {
         const auto data = e->get_log().front().get_data();
         EXPECT_EQ(data["method"].get_string(), "read");
         EXPECT_EQ(data["len"].as_uint64(), 0u);
         EXPECT_EQ(data["over"].as_int64(), 4);
      }
   }
}

// ---------------------------------------------------------------- ids and digests

TEST(transaction, id_and_signing_digest_fixtures) {
   const transaction empty;
   EXPECT_EQ(jx::raw::pack(empty), zeros(16));
   EXPECT_EQ(empty.id(), jx::sha256::hash(zeros(16).data(), 16));

   const chain_id_type zero_chain;
   // 80 bytes are hashed: 32 for the chain id, 16 for the transaction and 32 for the zero digest
   // used when there is no context-free data.
   EXPECT_EQ(empty.sig_digest(zero_chain), jx::sha256::hash(zeros(80).data(), 80));

   // One empty context-free entry is not the same as none: its packed form is 01 00.
   const char one_empty[2] = {1, 0};
   const jx::sha256 cfd_digest = jx::sha256::hash(one_empty, 2);
   std::vector<char> input = zeros(48);
   input.insert(input.end(), cfd_digest.data(), cfd_digest.data() + 32);
   EXPECT_EQ(empty.sig_digest(zero_chain, {{}}), jx::sha256::hash(input.data(), input.size()));

   const chain_id_type other_chain(jx::sha256::hash(std::string("other")));
   EXPECT_NE(empty.sig_digest(other_chain), empty.sig_digest(zero_chain));
}

// Covers the shapes the packed form has to handle: a context-free action, actions with one and two
// permissions, and a 600-byte payload whose length needs two varuint bytes. The fixed values make
// every call return an equal transaction.
transaction sample_transaction() {
   transaction t;
   t.expiration = jx::time_point_sec(1527854400);
   t.set_reference_block(block_id(123456));
   t.max_net_usage_words = 300;
   t.max_cpu_usage_ms = 20;
   t.delay_sec = 5;
   t.context_free_actions.push_back(action({}, name("cfa"), name("run"), {'\x01'}));
   t.actions.push_back(action({{name("alice"), name("active")}}, name("token"), name("transfer"),
                              std::vector<char>(40, '\x07')));
   t.actions.push_back(action({{name("bob"), name("owner")}, {name("carol"), name("active")}}, name("token"),
                              name("issue"), std::vector<char>(600, '\x09')));
   return t;
}

TEST(transaction, id_matches_packed_bytes_and_ignores_signatures) {
   const transaction t = sample_transaction();
   const std::vector<char> packed = jx::raw::pack(t);
   EXPECT_EQ(packed.size(), jx::raw::pack_size(t));
   EXPECT_EQ(t.id(), jx::sha256::hash(packed.data(), packed.size()));

   // A transaction longer than any staging buffer hashes to the digest of its packed bytes too.
   transaction big = t;
   big.actions.push_back(action({}, name("big"), name("data"), std::vector<char>(5000, '\x11')));
   big.transaction_extensions.push_back({0, std::vector<char>(3000, '\x22')});
   const std::vector<char> big_packed = jx::raw::pack(big);
   EXPECT_EQ(big.id(), jx::sha256::hash(big_packed.data(), big_packed.size()));
   const chain_id_type some_chain(jx::sha256::hash(std::string("some")));
   // The signing digest hashes the chain id, the packed transaction and a 32-byte digest of the
   // packed context-free data, in this order. The data goes in as a digest of its own, not as raw
   // bytes.
   std::vector<char> digest_input(some_chain.data(), some_chain.data() + 32);
   digest_input.insert(digest_input.end(), big_packed.begin(), big_packed.end());
   const std::vector<char> cfd_packed = jx::raw::pack(std::vector<std::vector<char>>{std::vector<char>(4000, 'c')});
   const jx::sha256 cfd_digest = jx::sha256::hash(cfd_packed.data(), cfd_packed.size());
   digest_input.insert(digest_input.end(), cfd_digest.data(), cfd_digest.data() + 32);
   EXPECT_EQ(big.sig_digest(some_chain, {std::vector<char>(4000, 'c')}),
             jx::sha256::hash(digest_input.data(), digest_input.size()));

   // The codec's limits hold for the id as for packing.
   transaction too_many;
   // One more than the 1048576 allowed. id() throws the same assertion as packing would, so it can
   // fail and is not a plain getter.
   too_many.actions.resize(1024 * 1024 + 1);
   const auto limit = expect_throw<jx::assert_exception>([&] { too_many.id(); });
   ASSERT_TRUE(limit);
   EXPECT_EQ(value_test::first_format(*limit), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   transaction too_long;
   too_long.context_free_actions.push_back(action({}, name(1), name(2), std::vector<char>(20 * 1024 * 1024 + 1)));
   const auto length = expect_throw<jx::assert_exception>([&] { too_long.sig_digest(chain_id_type()); });
   ASSERT_TRUE(length);
   EXPECT_EQ(value_test::first_format(*length), "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");

   // Packing round trip, and trailing bytes after a transaction are ignored.
   std::vector<char> with_tail = packed;
   with_tail.insert(with_tail.end(), {'\x01', '\x02', '\x03'});
   const transaction back = jx::raw::unpack<transaction>(with_tail);
   EXPECT_EQ(jx::raw::pack(back), packed);

   signed_transaction st(t, {}, {});
   const chain_id_type chain(jx::sha256::hash(std::string("chain")));
   const auto before = st.sig_digest(chain, st.context_free_data);
   st.sign(k1_key("a"), chain);
   // Context-free data is part of the signing digest but not of the id, so a change after sign
   // leaves a signature that was made for an older digest.
   st.context_free_data.push_back({'x'});
   EXPECT_EQ(st.id(), t.id());
   EXPECT_NE(st.sig_digest(chain, st.context_free_data), before);

   // Reading into a transaction that held lists already gives the same result.
   transaction reused = sample_transaction();
   // The extra extension is not in packed, so it must be gone after the read: lists are replaced,
   // not appended to.
   reused.transaction_extensions.push_back({7, {'z'}});
   jx::raw::unpack(packed.data(), packed.size(), reused);
   EXPECT_EQ(jx::raw::pack(reused), packed);
}

TEST(transaction, count_over_limit_trail) {
   // Second action declares 1,048,577 authorization levels.
   std::vector<char> bytes = jx::raw::pack(transaction_header{});
   bytes.push_back('\0');  // no context-free actions
   bytes.push_back('\x02');
   const auto first = jx::raw::pack(action({}, name(1), name(2), {}));
   bytes.insert(bytes.end(), first.begin(), first.end());
   const std::vector<char> names = zeros(16);
   bytes.insert(bytes.end(), names.begin(), names.end());
   for (char c : unhex("818080" "01")) bytes.push_back(c);  // 1048577
   // Nothing follows the count, yet the limit is reported instead of the end of input: the count
   // is checked before the first level is read.
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack<transaction>(bytes); });
   ASSERT_TRUE(e);
   EXPECT_EQ(trail(*e), (std::vector<std::string>{
                            "size.value <= MAX_NUM_ARRAY_ELEMENTS: ", "Error unpacking field ${field}|authorization",
                            "error unpacking ${type}|korvo::chain::action", "Error unpacking field ${field}|actions",
                            "error unpacking ${type}|korvo::chain::transaction",
                            "error unpacking ${type}|korvo::chain::transaction"}));
}

TEST(transaction, lying_count_allocates_no_more_than_input) {
   // A count of 1,048,576 actions with two bytes behind it fails on the input, not on memory.
   std::vector<char> bytes = jx::raw::pack(transaction_header{});
   // 80 80 40 decodes to 64 * 16384 = 1048576, which is exactly the limit, so the count itself is
   // accepted.
   for (char c : unhex("808040" "0000")) bytes.push_back(c);
   transaction out;
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(bytes.data(), bytes.size(), out); });
   ASSERT_TRUE(e);
   // The reader reserved no more slots than the two bytes left after the count, so memory stays
   // bound to the input size. The half-read out can be inspected because it was passed in.
   EXPECT_LE(out.context_free_actions.capacity(), 2u);
}

// ---------------------------------------------------------------- permission level sets

TEST(transaction, permission_level_set_reader) {
   struct case_t {
      const char* label;
      std::string bytes;
      std::vector<permission_level> expected;
   };
   // The stored order need not be sorted or free of repeats: (2, 5), (1, 9), (2, 5) is read as
   // {(1, 9), (2, 5)}.
   const std::vector<case_t> cases = {
       {"empty", "00", {}},
       {"disorder and repeats", "03" "0200000000000000" "0500000000000000" "0100000000000000" "0900000000000000"
                                "0200000000000000" "0500000000000000",
        {{name(1), name(9)}, {name(2), name(5)}}},
       {"trailing bytes ignored", "01" "0100000000000000" "0200000000000000" "ffff", {{name(1), name(2)}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const auto bytes = unhex(c.bytes);
      const auto set = jx::raw::unpack<boost::container::flat_set<permission_level>>(bytes.data(), bytes.size());
      EXPECT_EQ(std::vector<permission_level>(set.begin(), set.end()), c.expected);
   }
   const auto over = unhex("818040");
   const auto e = expect_throw<jx::assert_exception>(
       [&] { jx::raw::unpack<boost::container::flat_set<permission_level>>(over.data(), over.size()); });
   ASSERT_TRUE(e);
   EXPECT_EQ(trail(*e), (std::vector<std::string>{"size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
                                                  "error unpacking ${type}|flat_set<korvo::chain::permission_level>"}));
}

// ---------------------------------------------------------------- key recovery

TEST(transaction, key_recovery) {
   const chain_id_type chain(jx::sha256::hash(std::string("chain")));
   const transaction t = sample_transaction();
   const auto ka = k1_key("a"), kb = k1_key("b"), kr = r1_key("r");

   signed_transaction st(t, {}, {{'c', 'f'}});
   st.sign(kr, chain);
   st.sign(kb, chain);
   st.sign(ka, chain);

   // The stale key must vanish, which shows that the output set is cleared before it is filled.
   flat_public_key_set keys{r1_key("stale").get_public_key()};
   st.get_signature_keys(chain, jx::time_point::maximum(), keys);
   flat_public_key_set expected{ka.get_public_key(), kb.get_public_key(), kr.get_public_key()};
   EXPECT_EQ(keys, expected);
   // Sorted by kind first: both K1 keys come before the R1 key.
   EXPECT_EQ(keys.begin()->which(), 0u);
   EXPECT_EQ(keys.rbegin()->which(), 1u);

   // A different chain id recovers different keys.
   st.get_signature_keys(chain_id_type(jx::sha256::hash(std::string("x"))), jx::time_point::maximum(), keys);
   // Recovery from the wrong digest does not fail; it yields three unrelated keys. A caller must
   // compare the recovered keys with the ones it expects.
   EXPECT_EQ(keys.size(), 3u);
   EXPECT_EQ(std::count(keys.begin(), keys.end(), ka.get_public_key()), 0);

   // Duplicates: refused unless allowed; allowed ones appear once.
   signed_transaction dup(t, {}, {});
   dup.sign(ka, chain);
   dup.sign(ka, chain);
   const auto e = expect_throw<tx_duplicate_sig>(
       [&] { dup.get_signature_keys(chain, jx::time_point::maximum(), keys); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "transaction includes more than one signature signed using the same key "
                                           "associated with public key: ${key}");
   ASSERT_EQ(e->get_log().size(), 2u);
   EXPECT_EQ(e->get_log()[1].get_format(), "");
   // The last argument allows repeats; two signatures then give one key because the result is a
   // set.
   dup.get_signature_keys(chain, jx::time_point::maximum(), keys, true);
   EXPECT_EQ(keys, flat_public_key_set{ka.get_public_key()});

   // A passed deadline fails before the first recovery; without signatures nothing fails.
   const auto late = expect_throw<tx_cpu_usage_exceeded>([&] { st.get_signature_keys(chain, jx::time_point(), keys); });
   ASSERT_TRUE(late);
   EXPECT_EQ(value_test::first_format(*late), "transaction signature verification executed for too long ${time}us");
   // The set held a key from the call before, so it is cleared even when the call then throws.
   EXPECT_TRUE(keys.empty());
   const signed_transaction unsigned_trx(t, {}, {});
   keys.insert(ka.get_public_key());
   unsigned_trx.get_signature_keys(chain, jx::time_point(), keys);
   EXPECT_TRUE(keys.empty());

   // The const form signs without changing the transaction.
   const signed_transaction& cst = st;
   // The const reference selects the overload that returns the signature instead of adding it to
   // signatures.
   const auto sig = cst.sign(ka, chain);
   EXPECT_EQ(st.signatures.size(), 3u);
   EXPECT_EQ(jx::crypto::public_key(sig, st.sig_digest(chain, st.context_free_data)), ka.get_public_key());
}

// ---------------------------------------------------------------- deferred context

std::string ctx_hex(const std::string& sender_hex) {
   // 32 bytes of transaction id, then a 16-byte sender id of 1 with the lowest byte first, then
   // the 8 sender bytes: 56 bytes or 112 hex digits.
   return std::string(64, 'a') + "01000000000000000000000000000000" + sender_hex;
}

TEST(deferred_transaction_generation_context, reading) {
   struct case_t {
      const char* label;
      std::string bytes;
      unsigned __int128 sender_id;
   };
   // The sender id's low eight bytes come first, so 2^64 is eight zero bytes followed by 01. The
   // shift is needed because there is no 128-bit literal.
   const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
   const std::vector<case_t> cases = {
       {"sender id 1", ctx_hex("0100000000000000"), 1},
       {"sender id 2^64", std::string(64, '0') + "0000000000000000" "0100000000000000" "0800000000000000", two64},
       {"trailing bytes", ctx_hex("0100000000000000") + "deadbeef", 1},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const auto bytes = unhex(c.bytes);
      const auto ctx = jx::raw::unpack<deferred_transaction_generation_context>(bytes);
      EXPECT_EQ(ctx.sender_id, c.sender_id);
      EXPECT_FALSE(ctx.sender.empty());
      // Cutting at 112 digits removes the trailing bytes, which the reader ignores and packing
      // does not bring back.
      EXPECT_EQ(hex(jx::raw::pack(ctx)), c.bytes.substr(0, 112));
   }

   struct fail_t {
      size_t length;
      std::vector<std::string> trail;
   };
   const std::string type = "error unpacking ${type}|korvo::chain::deferred_transaction_generation_context";
   const auto full = unhex(ctx_hex("0100000000000000"));
   // The fields end at bytes 32, 48 and 56, so lengths 20, 40 and 55 each stop inside a different
   // one. The sender adds two more entries because a name wraps a field called value.
   for (const auto& c : std::vector<fail_t>{
            {20, {"", "error unpacking ${type}|jx::sha256", "Error unpacking field ${field}|sender_trx_id", type, type}},
            {40, {"", "error unpacking ${type}|uint128_t", "Error unpacking field ${field}|sender_id", type, type}},
            {55, {"", "error unpacking ${type}|uint64_t", "Error unpacking field ${field}|value",
                  "error unpacking ${type}|korvo::chain::name", "Error unpacking field ${field}|sender", type, type}}}) {
      SCOPED_TRACE(c.length);
      const std::vector<char> bytes(full.begin(), full.begin() + static_cast<long>(c.length));
      const auto e = expect_throw<jx::out_of_range_exception>(
          [&] { jx::raw::unpack<deferred_transaction_generation_context>(bytes); });
      ASSERT_TRUE(e);
      auto t = trail(*e);
      // The innermost message is blanked to match the table, so the comparison covers just the
      // path of fields and types.
      t[0] = "";
      EXPECT_EQ(t, c.trail);
   }

   const auto empty_sender = unhex(ctx_hex("0000000000000000"));
   const auto e = expect_throw<ill_formed_deferred_transaction_generation_context>(
       [&] { jx::raw::unpack<deferred_transaction_generation_context>(empty_sender); });
   ASSERT_TRUE(e);
   // No field entry appears, because the sender is checked after the fields have been read.
   EXPECT_EQ(trail(*e), (std::vector<std::string>{
                            "Deferred transaction generation context extension must have a non-empty sender account",
                            type, type}));
   EXPECT_EQ(e->code(), 3040016);
   // Zero digest and id with a real sender pass.
   const auto zero_ok = unhex(std::string(96, '0') + "0100000000000000");
   EXPECT_NO_THROW(jx::raw::unpack<deferred_transaction_generation_context>(zero_ok));
}

TEST(transaction, extension_decoding) {
   const std::vector<char> good = unhex(ctx_hex("0100000000000000"));
   const std::vector<char> bad = unhex(ctx_hex("0000000000000000"));
   struct case_t {
      const char* label;
      extensions_type exts;
      size_t decoded;        // when it passes
      std::string message;   // when it fails
   };
   // Decoding comes before the check for repeats: the last case reports the empty sender of its
   // second entry, not the repeated id. Entries are handled in order, and a good first one does
   // not hide a bad second one.
   const std::vector<case_t> cases = {
       {"none", {}, 0, ""},
       {"one context", {{0, good}}, 1, ""},
       {"unknown id", {{1, good}}, 0, "Transaction extension with id type ${id} is not supported|1"},
       {"repeat", {{0, good}, {0, good}}, 0, "Transaction extension with id type ${id} is not allowed to repeat|0"},
       {"then id 5", {{0, good}, {5, good}}, 0, "Transaction extension with id type ${id} is not supported|5"},
       {"repeat that does not decode", {{0, good}, {0, bad}}, 0,
        "Deferred transaction generation context extension must have a non-empty sender account|"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      transaction t;
      t.transaction_extensions = c.exts;
      if (c.message.empty()) {
         const auto r = t.validate_and_extract_extensions();
         ASSERT_EQ(r.size(), c.decoded);
         if (c.decoded) {
            // The result is keyed by id and its value is a variant, whose index 0 holds the
            // context; the bytes 01 and seven zeros are the sender name(1).
            EXPECT_EQ(std::get<0>(r.begin()->second).sender, name(1));
         }
      } else {
         const auto e = expect_throw<transaction_exception>([&] { t.validate_and_extract_extensions(); });
         ASSERT_TRUE(e);
         const auto& m = e->get_log().front();
         // A message about an id carries it as data, while the one about the sender does not,
         // which leaves nothing after the bar.
         const auto id = m.get_data().find("id");
         EXPECT_EQ(m.get_format() + "|" + (id != m.get_data().end() ? id->value().as_string() : ""), c.message);
      }
   }
}

}  // namespace
