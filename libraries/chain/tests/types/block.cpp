/*
 * Checks the packed form of signed blocks against bytes assembled by hand, then the readers that
 * keep the bytes they consumed, the decoding of block extensions, a block generator that some of
 * the tests draw on, and the way failures gain context. The helpers build one fixed block and its
 * expected bytes separately, so an error in the packer cannot hide in both. File tests write
 * packed blocks to a directory of their own and read them back through the file streams. Several
 * tests use offsets counted from that fixed block, so a change to its fields moves those numbers.
 */
#include <korvo/chain/block.hpp>
#include <korvo/chain/exceptions.hpp>

#include "support/block_generator.hpp"

#include <jx/crypto/bls_private_key.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>

#include <boost/interprocess/exceptions.hpp>
#include "support/exception_reading.hpp"
#include "types/extension_refusals.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace korvo::chain;
using korvo::chain::test_support::block_generator;

namespace {

using bytes = std::vector<char>;

// Appends the low n bytes of v, lowest first: put_le(b, 0x0a0b, 2) adds 0b 0a. With n above 8 the
// shift would reach the width of v, which is undefined, so n must stay within 8.
void put_le(bytes& b, uint64_t v, int n) {
   for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_raw(bytes& b, const char* d, size_t n) { b.insert(b.end(), d, d + n); }
void put_digest(bytes& b, const jx::sha256& d) { put_raw(b, d.data(), 32); }
// Takes ints because a value above 127, such as 0x81, is a narrowing error in a braced list of
// char where char is signed; the cast keeps its bits.
bytes hex_bytes(std::initializer_list<int> v) {
   bytes b;
   for (int x : v) b.push_back(static_cast<char>(x));
   return b;
}

jx::sha256 digest_of(const std::string& s) { return jx::sha256::hash(s); }

jx::crypto::private_key test_key(const std::string& seed) {
   return jx::crypto::private_key::regenerate(jx::sha256::hash(seed));
}

using chain_test::arg;
using chain_test::formats;

// Gives distinct bytes to several multi-byte fields so that a wrong byte order shows. The two net
// values, 16 and 300, take one and two bytes when packed, and new_producers stays unset. Changes
// here must be matched in expected_sample_bytes and in the offsets of the truncation tests.
signed_block sample_block() {
   signed_block b;
   b.timestamp = block_timestamp_type(0x01020304);
   b.producer = name(0x1122334455667788ull);
   b.confirmed = 0x0a0b;
   b.previous = digest_of("previous");
   b.transaction_mroot = digest_of("trx root");
   b.action_mroot = digest_of("action root");
   b.schedule_version = 7;
   b.header_extensions.push_back({5, bytes{'a', 'b'}});
   b.producer_signature = test_key("producer").sign(digest_of("sign me"));
   transaction_receipt r1(digest_of("trx 1"));
   r1.cpu_usage_us = 100;
   r1.net_usage_words = 16;
   transaction_receipt r2(digest_of("trx 2"));
   r2.status = transaction_receipt_header::soft_fail;
   r2.cpu_usage_us = 0x01020304;
   r2.net_usage_words = 300;
   b.transactions.push_back(r1);
   b.transactions.push_back(r2);
   b.block_extensions.push_back({9, bytes{}});
   return b;
}

// The packed form of sample_block(), assembled field by field.
bytes expected_sample_bytes(const signed_block& b) {
   // The header digests and the signature come from b, but the numbers are literals and the
   // receipts are not read from b, so the result fits only a block that equals sample_block() in
   // those parts.
   bytes e;
   put_le(e, 0x01020304, 4);
   put_le(e, 0x1122334455667788ull, 8);
   put_le(e, 0x0a0b, 2);
   put_digest(e, b.previous);
   put_digest(e, b.transaction_mroot);
   put_digest(e, b.action_mroot);
   put_le(e, 7, 4);
   e.push_back(0);                                          // no new_producers
   e.push_back(1);                                          // one header extension
   put_le(e, 5, 2);                                         // its id
   e.push_back(2);                                          // its length
   e.push_back('a');
   e.push_back('b');
   e.push_back(0);                                          // signature kind K1
   const auto& shim = b.producer_signature.get<jx::ecc::signature_shim>();
   put_raw(e, reinterpret_cast<const char*>(shim._data.data), 65);
   e.push_back(2);                                          // two receipts
   // Status 0, cpu 100 as the four bytes 64 00 00 00, net 16 as the single byte 10, then 0 for the
   // alternative that holds an id.
   for (int x : {0x00, 0x64, 0x00, 0x00, 0x00, 0x10, 0x00}) e.push_back(static_cast<char>(x));
   put_digest(e, digest_of("trx 1"));
   // Net 300 splits into seven-bit groups: 300 = 2 * 128 + 44, so the first byte is 44 + 0x80 = ac
   // and the second is 02.
   for (int x : {0x01, 0x04, 0x03, 0x02, 0x01, 0xac, 0x02, 0x00}) e.push_back(static_cast<char>(x));
   put_digest(e, digest_of("trx 2"));
   e.push_back(1);                                          // one block extension
   put_le(e, 9, 2);
   e.push_back(0);
   return e;
}

class file_fixture : public ::testing::Test {
 protected:
   jx::temp_directory dir;
   // The stream closes when write returns, so the bytes are in the file before a reader opens it.
   // Binary mode keeps newline bytes as they are, and a repeated name replaces the earlier
   // content.
   std::filesystem::path write(const std::string& name, const bytes& content) {
      auto p = dir.path() / name;
      std::ofstream out(p, std::ios::binary);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      return p;
   }
};

}  // namespace

// ---------------------------------------------------------------- packed form

TEST(signed_block_packed, layout_matches_independent_assembly) {
   const signed_block b = sample_block();
   const bytes expected = expected_sample_bytes(b);
   EXPECT_EQ(pack_signed_block(b), expected);
   EXPECT_EQ(jx::raw::pack_size(b), expected.size());
   // The block begins with its signed header, byte for byte.
   const bytes header = jx::raw::pack(static_cast<const signed_block_header&>(b));
   // Without this guard std::equal could run past the end of expected if the header came out
   // longer than the block.
   ASSERT_LE(header.size(), expected.size());
   EXPECT_TRUE(std::equal(header.begin(), header.end(), expected.begin()));
}

TEST(signed_block_packed, packed_bytes_is_neither_used_nor_changed) {
   signed_block b = sample_block();
   b.packed_bytes = bytes{'s', 't', 'a', 'l', 'e'};
   EXPECT_EQ(pack_signed_block(b), expected_sample_bytes(b));
   EXPECT_EQ(b.packed_bytes, (bytes{'s', 't', 'a', 'l', 'e'}));
}

// A receipt holding an id takes 1 + 4 + net + 1 + 32 bytes, where net itself takes one to five.
// Net 16 gives 39, net 300 gives 40, and 0xffffffff needs five groups of seven bits and gives 43.
TEST(signed_block_packed, receipt_forms) {
   struct receipt_case {
      const char* what;
      transaction_receipt receipt;
      bytes expected_prefix;
      size_t size;
   };
   transaction_receipt exec(digest_of("x"));
   exec.cpu_usage_us = 100;
   exec.net_usage_words = 16;
   transaction_receipt big_net(digest_of("x"));
   big_net.net_usage_words = 300;
   transaction_receipt odd_status(digest_of("x"));
   odd_status.status = static_cast<transaction_receipt_header::status_enum>(7);
   transaction_receipt max_net(digest_of("x"));
   max_net.net_usage_words = 0xffffffffu;
   const receipt_case cases[] = {
       {"executed", exec, hex_bytes({0x00, 0x64, 0x00, 0x00, 0x00, 0x10, 0x00}), 39},
       {"net 300", big_net, hex_bytes({0x00, 0, 0, 0, 0, 0xac, 0x02, 0x00}), 40},
       {"status 7", odd_status, hex_bytes({0x07}), 39},
       {"net max", max_net, hex_bytes({0x00, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00}), 43},
   };
   for (const auto& c : cases) {
      const bytes packed = jx::raw::pack(c.receipt);
      EXPECT_EQ(packed.size(), c.size) << c.what;
      ASSERT_GE(packed.size(), c.expected_prefix.size()) << c.what;
      EXPECT_TRUE(std::equal(c.expected_prefix.begin(), c.expected_prefix.end(), packed.begin())) << c.what;
      // Round trip keeps every field, the out-of-range status included.
      const auto back = jx::raw::unpack<transaction_receipt>(packed);
      EXPECT_EQ(static_cast<uint32_t>(back.status), static_cast<uint32_t>(c.receipt.status)) << c.what;
      EXPECT_EQ(back.cpu_usage_us, c.receipt.cpu_usage_us) << c.what;
      EXPECT_EQ(back.net_usage_words, c.receipt.net_usage_words) << c.what;
      EXPECT_EQ(jx::raw::pack(back), packed) << c.what;
   }
}

TEST(signed_block_packed, status_text_shows_unnamed_values_as_numbers) {
   using R = jx::reflector<transaction_receipt_header::status_enum>;
   EXPECT_EQ(R::to_text(transaction_receipt_header::delayed), "delayed");
   EXPECT_EQ(R::to_text(static_cast<transaction_receipt_header::status_enum>(7)), "7");
}

TEST(signed_block_packed, receipt_with_packed_transaction_round_trips) {
   block_generator::options o;
   // With no other receipts and a payload set, the generator puts one packed transaction in the
   // block, which the assertions confirm before the receipt is used.
   o.receipts_per_block = 0;
   o.payload_bytes = 100;
   block_generator gen(o);
   const auto blk = gen.next();
   ASSERT_EQ(blk->transactions.size(), 1u);
   const auto& r = blk->transactions.front();
   ASSERT_EQ(r.trx.index(), 1u);
   const bytes packed = jx::raw::pack(r);
   EXPECT_EQ(packed[6], 1);  // alternative index after status, cpu and one-byte net
   const auto back = jx::raw::unpack<transaction_receipt>(packed);
   ASSERT_EQ(back.trx.index(), 1u);
   EXPECT_EQ(std::get<1>(back.trx).id(), std::get<1>(r.trx).id());
}

TEST(signed_block_packed, empty_receipt_sequence_is_one_zero_byte_and_empties_the_target) {
   deque_receipts_t none;
   EXPECT_EQ(jx::raw::pack(none), bytes{0});
   deque_receipts_t target;
   target.emplace_back(digest_of("old"));
   const bytes zero{0};
   jx::datastream<const char*> ds(zero.data(), zero.size());
   jx::raw::unpack(ds, target);
   EXPECT_TRUE(target.empty());
}

TEST(signed_block_packed, receipt_reader_failures) {
   struct failure_case {
      const char* what;
      bytes input;
      int64_t code;
      std::vector<std::string> formats;
      std::string first_arg_key;
      std::string first_arg;
   };
   bytes bad_index = hex_bytes({0x00, 0x64, 0, 0, 0, 0x10, 0x02});
   bytes short_cpu = hex_bytes({0x00, 0x64, 0});
   // 0x80 has its continuation bit set, so the reader asks for another byte and finds the input at
   // its end.
   bytes short_net = hex_bytes({0x00, 0x64, 0, 0, 0, 0x80});
   // The cpu field is a fixed-size integer, fetched by read under a type layer of its own, so its
   // failure has one more entry than that of net, which is fetched through get with no such layer.
   const failure_case cases[] = {
       {"index 2", bad_index, jx::assert_exception::code_value,
        {"Provided index out of range for variant.", "Error unpacking field ${field}", "error unpacking ${type}"},
        "", ""},
       {"ends in cpu_usage_us", short_cpu, jx::out_of_range_exception::code_value,
        {"${method} datastream of length ${len} over by ${over}", "error unpacking ${type}",
         "Error unpacking field ${field}", "error unpacking ${type}"},
        "method", "read"},
       {"ends in net_usage_words", short_net, jx::out_of_range_exception::code_value,
        {"${method} datastream of length ${len} over by ${over}", "Error unpacking field ${field}",
         "error unpacking ${type}"},
        "method", "get"},
   };
   for (const auto& c : cases) {
      try {
         (void)jx::raw::unpack<transaction_receipt>(c.input);
         ADD_FAILURE() << c.what << ": accepted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), c.code) << c.what;
         EXPECT_EQ(formats(e), c.formats) << c.what;
         EXPECT_EQ(arg(e, e.get_log().size() - 1, "type"), "korvo::chain::transaction_receipt") << c.what;
         if (!c.first_arg_key.empty()) {
            EXPECT_EQ(arg(e, 0, c.first_arg_key.c_str()), c.first_arg) << c.what;
         }
      }
   }
}

TEST(signed_block_packed, receipt_count_limit_is_checked_before_the_container_changes) {
   deque_receipts_t target;
   target.emplace_back(digest_of("kept"));
   const bytes over = hex_bytes({0x81, 0x80, 0x40});  // 1,048,577
   jx::datastream<const char*> ds(over.data(), over.size());
   try {
      jx::raw::unpack(ds, target);
      FAIL() << "count accepted";
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log().front().get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
   }
   ASSERT_EQ(target.size(), 1u);
   EXPECT_EQ(std::get<0>(target.front().trx), digest_of("kept"));
}

TEST(signed_block_packed, hostile_receipt_count_costs_no_memory) {
   // A count of 1,048,576 over three bytes of input fails on the input, not on memory.
   deque_receipts_t target;
   // The count equals the limit, so the limit check lets it through and the missing input stops
   // the read.
   const bytes claim = hex_bytes({0x80, 0x80, 0x40});
   jx::datastream<const char*> ds(claim.data(), claim.size());
   EXPECT_THROW(jx::raw::unpack(ds, target), jx::out_of_range_exception);
   // Entries are added as they are read and not sized from the claimed count. One is allowed
   // because the entry being read when the input ends may already be in place.
   EXPECT_LE(target.size(), 1u);
}

TEST(signed_block_packed, reading_an_id_replaces_a_held_packed_transaction) {
   block_generator::options o;
   o.receipts_per_block = 0;
   o.payload_bytes = 10;
   block_generator gen(o);
   // Starts from the packed-transaction form so that the read must switch the held alternative and
   // not just overwrite an id.
   transaction_receipt r = gen.next()->transactions.front();
   ASSERT_EQ(r.trx.index(), 1u);
   transaction_receipt id_form(digest_of("id"));
   const bytes packed = jx::raw::pack(id_form);
   jx::datastream<const char*> ds(packed.data(), packed.size());
   jx::raw::unpack(ds, r);
   ASSERT_EQ(r.trx.index(), 0u);
   EXPECT_EQ(std::get<0>(r.trx), digest_of("id"));
}

// ---------------------------------------------------------------- readers keeping the bytes

TEST_F(file_fixture, readers_keep_exact_bytes_of_consecutive_blocks) {
   block_generator::options o;
   o.payload_bytes = 6000;  // larger than the reader's initial reservation
   block_generator gen(o);
   const auto b1 = gen.next();
   const auto b2 = gen.next();
   ASSERT_GT(b1->packed_bytes.size(), 4552u);
   // Nothing separates the two blocks, so the first read must stop exactly at its last byte or the
   // second starts in the wrong place.
   bytes both = b1->packed_bytes;
   both.insert(both.end(), b2->packed_bytes.begin(), b2->packed_bytes.end());
   const auto path = write("two.bin", both);

   {  // the block log stream
      jx::datastream<jx::cfile> f;
      f.set_path(path);
      f.open("rb");
      signed_block r1, r2;
      jx::raw::unpack(f, r1);
      EXPECT_EQ(f.tellp(), b1->packed_bytes.size());
      jx::raw::unpack(f, r2);
      EXPECT_EQ(r1.packed_bytes, b1->packed_bytes);
      EXPECT_EQ(r2.packed_bytes, b2->packed_bytes);
      EXPECT_EQ(r2.previous, r1.calculate_id());
      EXPECT_EQ(r2.calculate_id(), b2->calculate_id());
   }
   {  // the fork database stream
      jx::cfile f;
      f.set_path(path);
      f.open("rb");
      jx::cfile_datastream ds(f);
      signed_block r1, r2;
      jx::raw::unpack(ds, r1);
      jx::raw::unpack(ds, r2);
      EXPECT_EQ(r1.packed_bytes, b1->packed_bytes);
      EXPECT_EQ(r2.packed_bytes, b2->packed_bytes);
      EXPECT_EQ(r2.transactions.size(), b2->transactions.size());
   }
}

TEST_F(file_fixture, bytes_are_those_read_not_a_new_packing) {
   // A status byte outside the named values survives, since the bytes are kept as read.
   signed_block b = sample_block();
   bytes raw = pack_signed_block(b);
   bytes packed_status7 = raw;
   // The tail is 83 bytes: receipts of 39 and 40, then a count, a two-byte id and a zero length
   // for the block extension. Counting from the end avoids adding up the header and signature.
   const size_t first_status = raw.size() - (39 + 40 + 4);  // two receipts, then the block extensions
   // Guards the offset: if the sample changes, this is meant to fail before the next line alters
   // some other byte.
   ASSERT_EQ(raw[first_status - 1], 2);  // the receipt count
   packed_status7[first_status] = 7;
   const auto path = write("odd.bin", packed_status7);
   jx::datastream<jx::cfile> f;
   f.set_path(path);
   f.open("rb");
   signed_block r;
   jx::raw::unpack(f, r);
   EXPECT_EQ(r.packed_bytes, packed_status7);
   EXPECT_EQ(static_cast<uint32_t>(r.transactions.front().status), 7u);
}

// A caller who has already read through a mirror gets those earlier bytes in packed_bytes too,
// here three prefix bytes plus the block. The buffer is taken from the mirror, which is left
// empty, so the caller must not expect its contents afterwards.
TEST_F(file_fixture, callers_mirror_hands_over_its_whole_buffer) {
   block_generator gen;
   const auto blk = gen.next();
   bytes content{'x', 'y', 'z'};
   content.insert(content.end(), blk->packed_bytes.begin(), blk->packed_bytes.end());
   const auto path = write("prefixed.bin", content);
   jx::datastream<jx::cfile> f;
   f.set_path(path);
   f.open("rb");
   jx::datastream_mirror<jx::datastream<jx::cfile>> mirror(f);
   char prefix[3];
   mirror.read(prefix, 3);
   signed_block r;
   jx::raw::unpack(mirror, r);
   EXPECT_EQ(r.packed_bytes, content);
   EXPECT_TRUE(mirror.buffer().empty());
}

TEST_F(file_fixture, truncated_blocks_report_the_field_and_keep_packed_bytes) {
   const signed_block b = sample_block();
   const bytes full = pack_signed_block(b);
   struct cut_case {
      const char* what;
      size_t keep;
      std::vector<std::string> formats;
      std::vector<std::pair<std::string, std::string>> args;  // (key, value) per entry, "" for none
   };
   // The timestamp and producer fill the first 12 bytes, so keeping 13 leaves one of the two bytes
   // of confirmed. The header extension count is at 4 + 8 + 2 + 3 * 32 + 4 + 1 = 115.
   const cut_case cases[] = {
       {"inside confirmed", 13,
        {"${what}: error unpacking ${type}", "Error unpacking field ${field}", "error unpacking signed_block"},
        {{"type", "uint16_t"}, {"field", "confirmed"}, {"", ""}}},
       {"inside timestamp", 2,
        {"${what}: error unpacking ${type}", "Error unpacking field ${field}", "error unpacking ${type}",
         "Error unpacking field ${field}", "error unpacking signed_block"},
        {{"type", "uint32_t"}, {"field", "slot"}, {"type", "korvo::chain::block_timestamp_type"},
         {"field", "timestamp"}, {"", ""}}},
       {"before header extension count", 115,
        {"${what}: Error unpacking field ${field}", "error unpacking signed_block"},
        {{"field", "header_extensions"}, {"", ""}}},
   };
   for (const auto& c : cases) {
      const auto path = write("cut.bin", bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.keep)));
      jx::datastream<jx::cfile> f;
      f.set_path(path);
      f.open("rb");
      signed_block r;
      r.packed_bytes = bytes{'o', 'l', 'd'};
      try {
         jx::raw::unpack(f, r);
         ADD_FAILURE() << c.what << ": read succeeded";
      } catch (const jx::std_exception_wrapper& e) {
         EXPECT_EQ(formats(e), c.formats) << c.what;
         // Both bounds are needed, since the comparison above only records a mismatch and a
         // shorter log must not be indexed past its end.
         for (size_t i = 0; i < c.args.size() && i < e.get_log().size(); ++i) {
            if (!c.args[i].first.empty()) {
               EXPECT_EQ(arg(e, i, c.args[i].first.c_str()), c.args[i].second) << c.what << " entry " << i;
            }
         }
         EXPECT_NE(std::string(e.get_log().front().get_message()).find("unable to read"), std::string::npos)
             << c.what;
      }
      EXPECT_EQ(r.packed_bytes, (bytes{'o', 'l', 'd'})) << c.what;
      // Fields ahead of the cut are stored in r although the read failed. The cut at 2 ends inside
      // the first field, so it leaves nothing to compare.
      if (c.keep >= 13) {
         EXPECT_EQ(r.timestamp, b.timestamp) << c.what;
         EXPECT_EQ(r.producer, b.producer) << c.what;
      }
   }
}

// The largest slot value comes back unchanged, so the reader applies no range check to it. Reading
// from memory fills packed_bytes just as the file streams do.
TEST(signed_block_reader, timestamp_slot_is_taken_as_read) {
   signed_block b = sample_block();
   b.timestamp = block_timestamp_type(0xffffffffu);
   const bytes packed = pack_signed_block(b);
   jx::datastream<const char*> ds(packed.data(), packed.size());
   signed_block r;
   jx::raw::unpack(ds, r);
   EXPECT_EQ(r.timestamp.slot, 0xffffffffu);
   EXPECT_EQ(r.packed_bytes, packed);
}

// ---------------------------------------------------------------- block extensions

namespace {

bytes additional_signatures(const std::vector<jx::crypto::signature>& sigs) {
   additional_block_signatures_extension ext;
   ext.signatures = sigs;
   return jx::raw::pack(ext);
}

bytes qc_extension_bytes(uint32_t block_num) {
   quorum_certificate_extension ext;
   ext.qc.block_num = block_num;
   // The assignment creates the vote set inside an optional, so it must come before the set(1)
   // that reaches through it.
   ext.qc.active_policy_sig.strong_votes = vote_bitset_t(3);
   ext.qc.active_policy_sig.strong_votes->set(1);
   return jx::raw::pack(ext);
}

// One key signing three different digests gives three distinct signatures, which matters because a
// repeated one is refused.
std::vector<jx::crypto::signature> three_signatures() {
   const auto k = test_key("extra");
   return {k.sign(digest_of("a")), k.sign(digest_of("b")), k.sign(digest_of("c"))};
}

// Keeps the entries in the order given, without sorting or checking, so that refused orders and
// ids can be built.
signed_block with_extensions(std::vector<std::pair<uint16_t, bytes>> exts) {
   signed_block b;
   for (auto& e : exts) b.block_extensions.push_back(std::move(e));
   return b;
}

}  // namespace

TEST(block_extensions, well_formed_entries_are_decoded_in_order) {
   const auto sigs = three_signatures();
   const signed_block b = with_extensions({{2, additional_signatures(sigs)}, {3, qc_extension_bytes(41)}});
   const auto m = b.validate_and_extract_extensions();
   ASSERT_EQ(m.size(), 2u);
   auto it = m.begin();
   EXPECT_EQ(it->first, 2);
   // The alternative index is not the id: id 2 decodes to alternative 0 and id 3 to alternative 1.
   ASSERT_EQ(it->second.index(), 0u);
   EXPECT_EQ(std::get<0>(it->second).signatures, sigs);
   ++it;
   EXPECT_EQ(it->first, 3);
   ASSERT_EQ(it->second.index(), 1u);
   EXPECT_EQ(std::get<1>(it->second).qc.block_num, 41u);
   ASSERT_TRUE(std::get<1>(it->second).qc.active_policy_sig.strong_votes.has_value());
   EXPECT_TRUE(std::get<1>(it->second).qc.active_policy_sig.strong_votes->test(1));

   auto q = b.extract_extension(3);
   ASSERT_TRUE(q.has_value());
   EXPECT_EQ(std::get<1>(*q).qc.block_num, 41u);
   EXPECT_FALSE(b.extract_extension(5).has_value());
}

// Asking for an absent id gives an empty result even for an id such as 0, which is refused once an
// entry carries it.
TEST(block_extensions, no_extensions) {
   const signed_block b;
   for (uint16_t id : {0, 2, 3, 65535}) {
      EXPECT_FALSE(b.contains_extension(id));
      EXPECT_FALSE(b.extract_extension(id).has_value());
   }
   EXPECT_TRUE(b.validate_and_extract_extensions().empty());
}

TEST(block_extensions, validation_refusals) {
   const auto sigs = three_signatures();
   const bytes good_sigs = additional_signatures(sigs);
   const bytes good_qc = qc_extension_bytes(1);
   // Entries are examined one at a time, which decides what is reported when two rules are broken.
   // With 4 then 2 the unsupported id is met before the wrong order. With 2 then 2 and empty data
   // the second entry is decoded before the repeat is noticed, so the input error wins. A lone
   // zero byte is a readable count of no signatures and reaches the rule on empty lists, while
   // empty data has no count to read.
   const std::vector<extension_test::refusal> cases = {
       {"3 then 2", {{3, good_qc}, {2, good_sigs}}, invalid_block_extension::code_value,
        "Block extensions are not in the correct order (ascending id types required)"},
       {"3 then 3", {{3, good_qc}, {3, good_qc}}, invalid_block_extension::code_value,
        "Block extension with id type 3 is not allowed to repeat"},
       {"0 alone", {{0, bytes{}}}, invalid_block_extension::code_value,
        "Block extension with id type 0 is not supported"},
       {"1 alone", {{1, bytes{}}}, invalid_block_extension::code_value,
        "Block extension with id type 1 is not supported"},
       {"4 then 2", {{4, bytes{}}, {2, good_sigs}}, invalid_block_extension::code_value,
        "Block extension with id type 4 is not supported"},
       {"empty signature list", {{2, bytes{0}}}, ill_formed_additional_block_signatures_extension::code_value,
        "Additional block signatures extension must contain at least one signature"},
       {"2 then 2 with empty data", {{2, good_sigs}, {2, bytes{}}}, jx::out_of_range_exception::code_value, ""},
       {"empty data", {{2, bytes{}}}, jx::out_of_range_exception::code_value, ""},
   };
   const auto validate = [](const auto& entries) { (void)with_extensions(entries).validate_and_extract_extensions(); };
   extension_test::expect_refusals(cases, validate, invalid_block_extension::code_value, "validate_and_extract_extensions");
}

TEST(block_extensions, repeated_signature_is_refused_by_both_paths) {
   auto sigs = three_signatures();
   sigs.push_back(sigs[1]);  // positions 1 and 3
   const signed_block b = with_extensions({{2, additional_signatures(sigs)}});
   const std::string expected_prefix = "Signature " + sigs[1].to_string() + " was repeated";
   for (int path = 0; path < 2; ++path) {
      try {
         if (path == 0)
            (void)b.validate_and_extract_extensions();
         else
            (void)b.extract_extension(2);
         ADD_FAILURE() << "accepted on path " << path;
      } catch (const ill_formed_additional_block_signatures_extension& e) {
         // rfind with start 0 can match only at the very beginning, which makes this a prefix test
         // that ignores any text after it.
         EXPECT_EQ(e.get_log().front().get_message().rfind(expected_prefix, 0), 0u) << path;
         // The check runs inside the decoding, so the type annotation follows.
         EXPECT_EQ(arg(e, e.get_log().size() - 1, "type"), "korvo::chain::additional_block_signatures_extension");
      }
   }
}

TEST(block_extensions, lookup_walk_relies_on_ascending_ids) {
   const bytes good_qc = qc_extension_bytes(9);
   const auto sigs = three_signatures();
   // The lookup for 2 meets id 3 first and stops there, since ascending order would leave no 2
   // behind it. contains_extension still finds the entry, so it looks past the 3.
   const signed_block out_of_order = with_extensions({{3, good_qc}, {2, additional_signatures(sigs)}});
   EXPECT_FALSE(out_of_order.extract_extension(2).has_value());
   EXPECT_TRUE(out_of_order.contains_extension(2));

   const signed_block unknown = with_extensions({{5, bytes{}}});
   EXPECT_THROW((void)unknown.extract_extension(5), invalid_block_extension);
   try {
      (void)unknown.extract_extension(5);
   } catch (const invalid_block_extension& e) {
      EXPECT_EQ(e.get_log().front().get_message(), "Block extension with id type 5 is not supported");
      EXPECT_EQ(e.get_log().front().get_context().get_method(), "extract_extension");
   }
   // Nothing is raised about the entry 5 when 4 is asked for, so only a matching entry is checked
   // for support.
   EXPECT_FALSE(unknown.extract_extension(4).has_value());
}

TEST(block_extensions, extra_bytes_after_the_form_are_ignored) {
   bytes data = qc_extension_bytes(77);
   // The decoder stops once it has its fields and does not require the data to be used up.
   data.push_back(1);
   data.push_back(2);
   const signed_block b = with_extensions({{3, data}});
   const auto v = b.extract_extension(3);
   ASSERT_TRUE(v.has_value());
   EXPECT_EQ(std::get<1>(*v).qc.block_num, 77u);
}

// ---------------------------------------------------------------- the test block generator

TEST(block_generator, makes_a_linked_signed_chain) {
   block_generator::options o;
   o.first_block_num = 100;
   o.receipts_per_block = 2;
   block_generator gen(o);
   const auto blocks = gen.next(5);
   // A block number is carried in the id, so the first previous id must encode 99 for the chain to
   // begin at 100.
   EXPECT_EQ(block_header::num_from_id(blocks[0]->previous), 99u);
   for (size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = *blocks[i];
      EXPECT_EQ(b.block_num(), 100u + i);
      EXPECT_EQ(b.packed_bytes, pack_signed_block(b));
      // The public key is recovered from the signature and the block id, so a signature made over
      // a different digest would not give the expected key.
      EXPECT_EQ(jx::crypto::public_key(b.producer_signature, b.calculate_id()), gen.signing_public_key());
      if (i > 0) {
         EXPECT_EQ(b.previous, blocks[i - 1]->calculate_id());
      }
   }
   EXPECT_EQ(gen.last_id(), blocks.back()->calculate_id());
   EXPECT_EQ(gen.next_block_num(), 105u);
}

// ---------------------------------------------------------------- what each layer does to a failure

namespace {

// A read stream over bytes that throws a chosen object when a read reaches a chosen offset.
template <typename Thrower>
class failing_stream {
 public:
   // The bytes are held by reference, so b must outlive the stream, while the thrower is copied.
   failing_stream(const bytes& b, size_t fail_at, Thrower t) : _b(b), _fail_at(fail_at), _throw(t) {}
   bool read(char* d, size_t n) {
      // A read that ends exactly at the chosen offset succeeds, and one that goes beyond it throws
      // before copying. With 115, the one-byte read at position 115 gives 116 > 115 and throws.
      if (_pos + n > _fail_at) _throw();
      if (_b.size() - _pos < n) throw std::out_of_range("past the end");
      std::memcpy(d, _b.data() + _pos, n);
      _pos += n;
      return true;
   }
   bool get(char& c) { return read(&c, 1); }

 private:
   const bytes& _b;
   size_t _pos = 0;
   size_t _fail_at;
   Thrower _throw;
};

template <typename Thrower>
void read_block_from(const bytes& b, size_t fail_at, Thrower t, signed_block& out) {
   failing_stream<Thrower> s(b, fail_at, t);
   jx::raw::unpack(s, out);
}

}  // namespace

TEST(signed_block_reader, field_layer_wraps_what_arrives_unwrapped) {
   const bytes packed = pack_signed_block(sample_block());
   const size_t header_extension_count = 115;  // read with no layer of its own
   signed_block b;
   try {
      // No inner layer wraps the failure first, so the field layer is the one that turns the
      // std::runtime_error into a jx type and keeps its text as what.
      read_block_from(packed, header_extension_count, [] { throw std::runtime_error("disk gone"); }, b);
      FAIL() << "accepted";
   } catch (const jx::std_exception_wrapper& e) {
      EXPECT_EQ(formats(e),
                (std::vector<std::string>{"${what}: Error unpacking field ${field}", "error unpacking signed_block"}));
      EXPECT_EQ(arg(e, 0, "field"), "header_extensions");
      EXPECT_EQ(arg(e, 0, "what"), "disk gone");
   }
   try {
      // An int is not a std::exception and has no text to keep, so it is carried as the inner
      // exception and comes out as an int when rethrown.
      read_block_from(packed, header_extension_count, [] { throw 42; }, b);
      FAIL() << "accepted";
   } catch (const jx::unhandled_exception& e) {
      EXPECT_EQ(formats(e),
                (std::vector<std::string>{"Error unpacking field ${field}", "error unpacking signed_block"}));
      EXPECT_THROW(std::rethrow_exception(e.get_inner_exception()), int);
   }
   // The shared-memory allocator's failure passes every layer as it is.
   EXPECT_THROW(read_block_from(packed, 20, [] { throw boost::interprocess::bad_alloc(); }, b),
                boost::interprocess::bad_alloc);
   // This covers all three failed attempts, since b is reused and none of them completed a read.
   EXPECT_TRUE(b.packed_bytes.empty());
   // Everything before the failing field was read.
   EXPECT_EQ(b.schedule_version, 7u);
}
