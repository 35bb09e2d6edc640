// Producer authorities written to and read from a file stream (the chain head file's
// stream): layout, limits checked before the first byte of a refused list is written, and
// the failure trails of a file that ends early or holds a bad alternative.

#include <korvo/chain/producer_schedule.hpp>

#include "support/codec_trail.hpp"
#include "support/key_fixtures.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace korvo::chain;
using brivon_test::bytes_hex;
using brivon_test::context_trail;
using brivon_test::k1_key;

namespace {

producer_authority producer(uint64_t n, uint32_t threshold, std::vector<key_weight> keys) {
   block_signing_authority_v0 a;
   a.threshold = threshold;
   a.keys = std::move(keys);
   return producer_authority{name(n), block_signing_authority(std::move(a))};
}

class ProducerFileStream : public ::testing::Test {
 protected:
   std::filesystem::path file(const char* leaf) const { return dir.path() / leaf; }

   /// Writes the list through a file stream; returns the exception, if any, and the file's bytes.
   std::pair<std::shared_ptr<jx::exception>, std::vector<char>> write(const std::vector<producer_authority>& list) {
      const auto path = file("out.bin");
      std::shared_ptr<jx::exception> error;
      {
         jx::datastream<jx::cfile> out;
         out.set_path(path);
         out.open("wb");
         error = brivon_test::expect_throw([&] { jx::raw::pack(out, list); });
         out.close();
      }
      std::ifstream in(path, std::ios::binary);
      return {error, std::vector<char>(std::istreambuf_iterator<char>(in), {})};
   }

   std::shared_ptr<jx::exception> read_one(const std::vector<char>& bytes, producer_authority& out) {
      const auto path = file("in.bin");
      {
         std::ofstream f(path, std::ios::binary | std::ios::trunc);
         f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      jx::datastream<jx::cfile> in;
      in.set_path(path);
      in.open("rb");
      return brivon_test::expect_throw([&] { jx::raw::unpack(in, out); });
   }

   jx::temp_directory dir;
};

TEST_F(ProducerFileStream, LayoutOfOneProducerAndOfCounts) {
   auto [error, bytes] = write({producer(0x0102030405060708ull, 1, {{k1_key(5), 1}})});
   ASSERT_FALSE(error);
   ASSERT_EQ(bytes.size(), 51u);
   EXPECT_EQ(bytes_hex(bytes), "01" "0807060504030201" "00" "01000000" "01" "00" "02" + bytes_hex(std::vector<char>(32, 5)) + "0100");

   auto [e0, empty] = write({});
   ASSERT_FALSE(e0);
   EXPECT_EQ(bytes_hex(empty), "00");

   std::vector<producer_authority> many(200, producer(1, 0, {}));
   auto [e200, b200] = write(many);
   ASSERT_FALSE(e200);
   EXPECT_EQ(bytes_hex(std::vector<char>(b200.begin(), b200.begin() + 2)), "c801");
}

TEST_F(ProducerFileStream, RefusedCountsWriteNothing) {
   // Too many keys in the second producer: nothing of the list may reach the file, not
   // even the first producer or the second one's name.
   block_signing_authority_v0 wide;
   wide.keys.resize(jx::raw::MAX_NUM_ARRAY_ELEMENTS + 1);
   std::vector<producer_authority> list{producer(1, 1, {{k1_key(1), 1}}),
                                        producer_authority{name(2), block_signing_authority(wide)}};
   auto [error, bytes] = write(list);
   ASSERT_TRUE(error);
   EXPECT_EQ(error->code(), jx::assert_exception::code_value);
   EXPECT_EQ(error->get_log().front().get_format(), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_TRUE(bytes.empty()) << bytes.size() << " bytes written by a refused list";

   std::vector<producer_authority> too_many(jx::raw::MAX_NUM_ARRAY_ELEMENTS + 1);
   auto [e2, b2] = write(too_many);
   ASSERT_TRUE(e2);
   EXPECT_EQ(e2->get_log().front().get_format(), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_TRUE(b2.empty());
}

TEST_F(ProducerFileStream, ReadingReplacesTheKeysAndReportsBadInput) {
   const producer_authority p = producer(7, 2, {{k1_key(3), 4}, {brivon_test::r1_key(9), 5}});
   auto [error, bytes] = write({p, p});
   ASSERT_FALSE(error);
   const std::vector<char> element(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(jx::raw::pack_size(p)));

   producer_authority into = producer(1, 1, {{k1_key(1), 1}, {k1_key(2), 2}, {k1_key(3), 3}});
   ASSERT_FALSE(read_one(element, into));
   EXPECT_EQ(into, p) << "exactly the keys of the element read";

   std::vector<char> bad = element;
   bad[8] = 1;  // the authority's alternative index
   producer_authority out;
   auto e = read_one(bad, out);
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_format(), "Provided index out of range for variant.");
   EXPECT_EQ(context_trail(*e).back(), "error unpacking ${type}|korvo::chain::producer_authority");
   EXPECT_EQ(context_trail(*e).at(context_trail(*e).size() - 2), "Error unpacking field ${field}|authority");

   // The file ends inside the producer's name: the short read becomes a wrapper at the
   // innermost context and the outer contexts follow.
   auto cut = read_one(std::vector<char>(element.begin(), element.begin() + 5), out);
   ASSERT_TRUE(cut);
   EXPECT_EQ(cut->code(), jx::std_exception_wrapper::code_value);
   EXPECT_EQ(cut->get_log().front().get_format(), "${what}: error unpacking ${type}");
   EXPECT_EQ(context_trail(*cut),
             (std::vector<std::string>{"Error unpacking field ${field}|value", "error unpacking ${type}|korvo::chain::name",
                                       "Error unpacking field ${field}|producer_name",
                                       "error unpacking ${type}|korvo::chain::producer_authority"}));
}

}  // namespace
