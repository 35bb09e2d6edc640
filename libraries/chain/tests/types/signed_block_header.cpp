#include <korvo/chain/signed_block_header.hpp>

#include "support/stream_kinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvo::chain::block_header;
using korvo::chain::signed_block_header;
using namespace stream_test;

namespace {

/// 116 header bytes: slot 9, confirmed 1, previous naming block 0x0102 (its bytes 2 and 3).
std::vector<char> header_part() {
   std::vector<char> b(116, 0);
   b[0] = 9;
   b[12] = 1;
   b[16] = 0x01;
   b[17] = 0x02;
   return b;
}

const std::vector<char> k1_sig = cat({bytes({0x00}), repeat(65, 0x21)});
const std::vector<char> r1_sig = cat({bytes({0x01}), repeat(65, 0x31)});
const std::vector<char> wa_empty_sig = cat({bytes({0x02}), repeat(65, 0x41), bytes({0x00, 0x00})});
const std::vector<char> wa_sig = cat({bytes({0x02}), repeat(65, 0x41), bytes({0x02, 0xa1, 0xa2}), bytes({0x03, 'a', 'b', 'c'})});

jx::crypto::signature sig_from(const std::vector<char>& packed) {
   return jx::raw::unpack<jx::crypto::signature>(packed);
}

}  // namespace

TEST(signed_block_header, default_value_packs_to_the_hand_built_182_bytes) {
   std::vector<char> expected(182, 0);
   expected[12] = 1;  // confirmed
   // byte 116 is the K1 kind index 0, then 65 zero bytes
   EXPECT_EQ(jx::raw::pack(signed_block_header()), expected);
   EXPECT_EQ(signed_block_header().producer_signature.which(), 0u);
}

TEST(signed_block_header, reads_every_signature_kind_from_every_stream_kind) {
   struct row {
      const char* what;
      std::vector<char> sig;
      size_t total;
      size_t which;
   };
   const std::vector<row> rows = {
       {"K1", k1_sig, 182, 0},
       {"R1", r1_sig, 182, 1},
       {"WA, empty parts", wa_empty_sig, 184, 2},
       {"WA", wa_sig, 189, 2},
   };
   for (kind k : all_kinds()) {
      for (const auto& r : rows) {
         SCOPED_TRACE(std::string(kind_name(k)) + ": " + r.what);
         const auto in = cat({header_part(), r.sig});
         ASSERT_EQ(in.size(), r.total);
         signed_block_header h;
         const outcome o = read_as(k, cat({in, bytes({0x77})}), h);
         ASSERT_TRUE(o.ok()) << o.std_error << (o.error ? o.error->to_detail_string() : "");
         EXPECT_EQ(o.consumed, r.total);
         EXPECT_EQ(h.timestamp.slot, 9u);
         EXPECT_EQ(h.confirmed, 1);
         EXPECT_EQ(h.block_num(), 0x0102u + 1);
         EXPECT_EQ(h.producer_signature.which(), r.which);
         EXPECT_EQ(h.producer_signature, sig_from(r.sig));
         EXPECT_EQ(jx::raw::pack(h), in);
      }
   }
}

TEST(signed_block_header, the_first_116_bytes_are_the_block_header) {
   const auto in = cat({header_part(), r1_sig});
   for (kind k : all_kinds()) {
      SCOPED_TRACE(kind_name(k));
      block_header bh;
      const outcome o = read_as(k, in, bh);
      ASSERT_TRUE(o.ok());
      EXPECT_EQ(o.consumed, 116u);  // the stream stands at the signature's kind index
      signed_block_header sh;
      ASSERT_TRUE(read_as(k, in, sh).ok());
      EXPECT_EQ(static_cast<const block_header&>(sh), bh);
   }
}

TEST(signed_block_header, the_signature_enters_neither_digest_nor_id) {
   signed_block_header a, b;
   ASSERT_TRUE(read_as(kind::memory, cat({header_part(), k1_sig}), a).ok());
   ASSERT_TRUE(read_as(kind::memory, cat({header_part(), wa_sig}), b).ok());
   ASSERT_NE(a.producer_signature, b.producer_signature);
   EXPECT_EQ(a.calculate_id(), b.calculate_id());
   const auto h = header_part();
   EXPECT_EQ(a.digest(), jx::sha256::hash(h.data(), h.size()));
}

TEST(signed_block_header, failures_name_the_field_and_the_type) {
   const std::string sig_field = "Error unpacking field ${field}|producer_signature";
   const std::string type = "error unpacking ${type}|korvo::chain::signed_block_header";
   struct row {
      const char* what;
      std::vector<char> in;
      int64_t code;
      std::string first_format;
      std::vector<std::string> last;  // the last context messages
   };
   auto header_with = [](std::initializer_list<int> presence_and_count) {
      auto h = header_part();
      h.resize(114);
      return cat({h, bytes(presence_and_count)});
   };
   const auto full = cat({header_part(), k1_sig});
   const std::vector<row> rows = {
       {"181 of 182 bytes",
        std::vector<char>(full.begin(), full.end() - 1),
        jx::out_of_range_exception::code_value,
        "${method} datastream of length ${len} over by ${over}",
        {"Error unpacking field ${field}|_storage", "error unpacking ${type}|jx::crypto::signature", sig_field, type}},
       {"kind index 3",
        cat({header_part(), bytes({0x03}), repeat(65, 0)}),
        jx::assert_exception::code_value,
        "Provided index out of range for variant.",
        {"Error unpacking field ${field}|_storage", "error unpacking ${type}|jx::crypto::signature", sig_field, type}},
       {"presence byte 2",
        header_with({0x02, 0x00}),
        jx::assert_exception::code_value,
        "(b & ~1) == 0: ",
        {"optional<${type}>|korvo::chain::legacy::producer_schedule_type",
         "Error unpacking field ${field}|new_producers", type}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      signed_block_header h;
      const outcome o = read_as(kind::memory, r.in, h);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code(), r.code);
      EXPECT_EQ(o.error->get_log().at(0).get_format(), r.first_format);
      EXPECT_EQ(last_context(*o.error, r.last.size()), r.last);
   }
   // The nine header fields keep what was read before the signature failed.
   signed_block_header h;
   ASSERT_TRUE(read_as(kind::memory, std::vector<char>(full.begin(), full.end() - 1), h).error);
   EXPECT_EQ(h.timestamp.slot, 9u);
   EXPECT_EQ(h.block_num(), 0x0103u);
}

TEST(signed_block_header, a_file_that_ends_inside_previous) {
   const auto full = cat({header_part(), k1_sig});
   const std::vector<char> in(full.begin(), full.begin() + 20);  // 6 bytes of `previous`
   for (kind k : {kind::cfile_datastream, kind::cfile_stream, kind::mirror_cfile_stream, kind::mirror_cfile_datastream}) {
      SCOPED_TRACE(kind_name(k));
      signed_block_header h;
      const outcome o = read_as(k, in, h);
      ASSERT_TRUE(o.error) << o.std_error;
      EXPECT_EQ(o.error->code(), jx::std_exception_wrapper::code_value);
      EXPECT_EQ(o.error->get_log().at(0).get_format(), "${what}: error unpacking ${type}");
      const std::string detail = o.error->to_detail_string();
      EXPECT_NE(detail.find("unable to read 32 bytes; only read 6, eof: true, ferror: 0"), std::string::npos) << detail;
      EXPECT_EQ(context_of(*o.error),
                (std::vector<std::string>{"Error unpacking field ${field}|previous",
                                          "error unpacking ${type}|korvo::chain::signed_block_header"}));
   }
}

TEST(signed_block_header, a_read_leaves_nothing_of_the_old_value) {
   signed_block_header h;
   ASSERT_TRUE(read_as(kind::memory, cat({header_part(), wa_sig}), h).ok());
   korvo::chain::legacy::producer_schedule_type s;
   s.version = 4;
   s.producers.resize(2);
   h.new_producers = s;
   h.header_extensions = {{0, bytes({1})}, {1, {}}, {2, bytes({2, 3})}};
   ASSERT_EQ(h.producer_signature.which(), 2u);

   ASSERT_TRUE(read_as(kind::cfile_stream, cat({header_part(), k1_sig}), h).ok());
   EXPECT_FALSE(h.new_producers.has_value());
   EXPECT_TRUE(h.header_extensions.empty());
   EXPECT_EQ(h.producer_signature, sig_from(k1_sig));
}
