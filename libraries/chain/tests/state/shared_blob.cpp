// The byte string of state rows: its packed length prefix and limits (20 MiB read, 1 MiB
// written), reuse of an unshared buffer, reads that must not allocate for or keep bytes
// the input does not hold, and its Base64 dynamic form.

#include <korvo/chain/shared_blob.hpp>

#include "support/codec_trail.hpp"
#include "support/segment_fixture.hpp"
#include "support/stream_kinds.hpp"

#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using korvo::chain::shared_blob;
using stream_test::kind;

namespace {

// The single wrapping entry, message and type joined by a bar. Comparing a trail with a list of
// just this string also proves that no other layer adds an entry.
const char* const blob_type = "error unpacking ${type}|St7variantIJN5korvo5chain11shared_blobEEE";

// The count n need not match the length that the prefix announces; the tests use this to put
// unread bytes behind a refused or zero length.
std::vector<char> prefix_and(std::vector<char> prefix, size_t n, char fill = 'z') {
   prefix.insert(prefix.end(), n, fill);
   return prefix;
}

TEST(SharedBlob, PackedLengthPrefixes) {
   struct length_case {
      size_t length;
      const char* prefix_hex;
   };
   // Seven bits go into each byte, lowest first, with the top bit set while more follow. 300 is 2
   // * 128 + 44, so it gives 0x2c with the top bit, 0xac, and then 0x02. The lengths 127 and 128
   // stand on either side of the step to two bytes.
   for (const auto& c : {length_case{0, "00"}, length_case{1, "01"}, length_case{127, "7f"}, length_case{128, "8001"},
                         length_case{300, "ac02"}, length_case{1048576, "808040"}}) {
      shared_blob b(std::string(c.length, 'q'));
      const auto bytes = jx::raw::pack(b);
      const std::string hex = c.prefix_hex;
      // Must stop the test on failure, because the next line slices the prefix off by this size.
      ASSERT_EQ(bytes.size(), hex.size() / 2 + c.length) << c.length;
      EXPECT_EQ(brivon_test::bytes_hex(std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(hex.size() / 2))), hex);
   }
}

TEST(SharedBlob, WriterRefusesMoreThanOneMebibyteThatReadersAccept) {
   // One byte over the writer's limit; 1048576 itself packs in the test above.
   shared_blob big(std::string(1048577, 'x'));
   auto e = brivon_test::expect_throw([&] { (void)jx::raw::pack(big); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), jx::assert_exception::code_value);
   EXPECT_EQ(e->get_log().front().get_format(), "v.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(e->get_log().size(), 1u) << "the writer adds no wrapping";

   // The same length reads back through both stream kinds.
   const std::vector<char> bytes = prefix_and({char(0x81), char(0x80), char(0x40)}, 1048577);
   // The prefix 81 80 40 is 1 + 64 * 16384 = 1048577, the length just refused. Data of this size
   // can thus be read but not written again.
   for (kind k : {kind::memory, kind::istream}) {
      shared_blob out;
      const auto o = stream_test::read_as(k, bytes, out);
      ASSERT_TRUE(o.ok()) << stream_test::kind_name(k);
      EXPECT_EQ(out.size(), 1048577u);
   }
}

TEST(SharedBlob, ReaderLimitIsTwentyMebibytes) {
   for (kind k : {kind::memory, kind::istream}) {
      SCOPED_TRACE(stream_test::kind_name(k));
      shared_blob exact;
      // 0x0a in the fourth byte stands for 10 * 2097152 = 20971520, exactly the limit, which is
      // still accepted.
      const auto ok = stream_test::read_as(k, prefix_and({char(0x80), char(0x80), char(0x80), char(0x0a)}, 20971520), exact);
      ASSERT_TRUE(ok.ok());
      EXPECT_EQ(exact.size(), 20971520u);

      // One byte over the limit, then the largest 32-bit length, then five bytes that all ask for
      // a further one. The prefix ends after five bytes in any case, so the last form is refused
      // for its size.
      for (const auto& prefix : {std::vector<char>{char(0x81), char(0x80), char(0x80), char(0x0a)},
                                 std::vector<char>{char(0xff), char(0xff), char(0xff), char(0xff), char(0x0f)},
                                 std::vector<char>{char(0xff), char(0xff), char(0xff), char(0xff), char(0xff)}}) {
         shared_blob kept("kept");
         const auto o = stream_test::read_as(k, prefix_and(prefix, 8), kept);
         ASSERT_TRUE(o.error);
         EXPECT_EQ(o.error->code(), jx::assert_exception::code_value);
         EXPECT_EQ(o.error->get_log().front().get_format(), "sz.value <= MAX_SIZE_OF_BYTE_ARRAYS: ");
         EXPECT_EQ(brivon_test::context_trail(*o.error), std::vector<std::string>{blob_type});
         EXPECT_EQ(o.consumed, prefix.size()) << "the following bytes stay unread";
         // The length is judged before the blob is touched, so a refused read leaves the old
         // value.
         EXPECT_EQ(kept.str(), "kept");
      }
   }
}

TEST(SharedBlob, ZeroLengthAndLongPrefixForms) {
   for (kind k : {kind::memory, kind::istream}) {
      // Three spellings of zero. The last has the top bit set in all five bytes, yet reading stops
      // there and takes the length as 0.
      for (const auto& bytes : {std::vector<char>{0}, std::vector<char>{char(0x80), 0},
                                std::vector<char>{char(0x80), char(0x80), char(0x80), char(0x80), char(0x80)}}) {
         shared_blob fresh;
         // The three bytes added behind the prefix must stay in the stream, which the consumed
         // count confirms.
         auto o = stream_test::read_as(k, prefix_and(bytes, 3), fresh);
         ASSERT_TRUE(o.ok());
         EXPECT_EQ(o.consumed, bytes.size());
         EXPECT_TRUE(fresh.empty());
         EXPECT_EQ(fresh.use_count(), 0u) << "nothing allocated";

         // A blob that holds bytes is emptied by a zero length, not left as it was.
         shared_blob holding("old bytes");
         // This time nothing follows the prefix, so a zero length at the very end of the input
         // must not count as a short read.
         o = stream_test::read_as(k, bytes, holding);
         ASSERT_TRUE(o.ok());
         EXPECT_TRUE(holding.empty());
      }
   }
}

TEST(SharedBlob, ShortInputFailsWithTheStreamMethodAndKeepsNoUnreadBytes) {
   struct cut_case {
      std::vector<char> bytes;
      const char* method;
      // Where the memory stream stands after the failure: behind the bytes it has fully used, with
      // a partly present body not consumed.
      size_t memory_position;
   };
   // The first case announces 3 bytes and has 2, so the body read fails at position 1. A lone 0x80
   // asks for another prefix byte and fails in get, as empty input does at 0. The last announces
   // 300, has one byte and stops behind its two prefix bytes.
   for (const auto& c : {cut_case{{3, 'a', 'b'}, "read", 1}, cut_case{{char(0x80)}, "get", 1},
                         cut_case{{}, "get", 0}, cut_case{{char(0xac), 0x02, 'a'}, "read", 2}}) {
      for (kind k : {kind::memory, kind::istream}) {
         SCOPED_TRACE(std::string(stream_test::kind_name(k)) + " " + brivon_test::bytes_hex(c.bytes));
         shared_blob b("previous");
         const auto o = stream_test::read_as(k, c.bytes, b);
         ASSERT_TRUE(o.error);
         EXPECT_EQ(o.error->code(), jx::out_of_range_exception::code_value);
         EXPECT_EQ(o.error->get_log().front().get_data()["method"].as_string(), c.method);
         EXPECT_EQ(brivon_test::context_trail(*o.error), std::vector<std::string>{blob_type});
         // Only the memory stream promises this position. No place is checked for the istream.
         if (k == kind::memory) {
            EXPECT_EQ(o.consumed, c.memory_position);
         }
         // Either the old bytes (nothing read yet) or nothing: never bytes that were not read.
         EXPECT_TRUE(b.str() == "previous" || b.empty()) << b.str();
      }
   }
}

TEST(SharedBlob, UnsharedBufferOfTheSameLengthIsReused) {
   const std::vector<char> bytes{3, 'x', 'y', 'z'};
   shared_blob b("abc");
   // The address is kept to show that reading three bytes over three writes into the same buffer.
   const char* before = b.data();
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, b);
   EXPECT_EQ(b.str(), "xyz");
   EXPECT_EQ(b.data(), before);

   shared_blob copy = b;  // shares the buffer
   ASSERT_EQ(b.use_count(), 2u);
   const std::vector<char> other{3, 'u', 'v', 'w'};
   jx::datastream<const char*> ds2(other.data(), other.size());
   // The length still matches, but the copy holds the buffer too, so the new bytes need one of
   // their own. The copy then becomes the sole holder of the old buffer and its count drops to 1.
   jx::raw::unpack(ds2, b);
   EXPECT_EQ(b.str(), "uvw");
   EXPECT_EQ(copy.str(), "xyz") << "a shared buffer is never written in place";
   EXPECT_EQ(copy.use_count(), 1u);
}

TEST(SharedBlob, ZeroBytesKeepTheirLengthInBothForms) {
   // The length is given because the text starts with a zero byte; without it the string would end
   // up empty.
   const std::string text("\0\0mid\0dle\0", 10);
   shared_blob b(text);
   const auto bytes = jx::raw::pack(b);
   // One prefix byte and ten bytes of text, the zero at the end included.
   EXPECT_EQ(bytes.size(), 11u);
   EXPECT_EQ(jx::raw::unpack<shared_blob>(bytes).str(), text);
   jx::variant v;
   to_variant(b, v);
   shared_blob back;
   from_variant(v, back);
   EXPECT_EQ(back.str(), text);
}

TEST(SharedBlob, DynamicForm) {
   struct form_case {
      std::string bytes;
      const char* text;
   };
   // Lengths 1, 2 and 3 cover two padding signs, one and none. The target holds other text
   // beforehand, so the empty case also shows that it is cleared.
   for (const auto& c : {form_case{"", ""}, form_case{"a", "YQ=="}, form_case{"ab", "YWI="}, form_case{"abc", "YWJj"}}) {
      jx::variant v;
      to_variant(shared_blob(c.bytes), v);
      EXPECT_EQ(v.get_string(), c.text);
      shared_blob back("to be replaced");
      from_variant(v, back);
      EXPECT_EQ(back.str(), c.bytes);
   }
   shared_blob b("kept");
   from_variant(jx::variant(), b);
   EXPECT_TRUE(b.empty()) << "null reads as empty text";

   shared_blob unchanged("kept");
   // Two valid characters come before the bad one. The old value must survive, so nothing decoded
   // so far may reach the blob before the whole text has passed.
   auto e = brivon_test::expect_throw([&] { from_variant(jx::variant("YW*j"), unchanged); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_format(), "false: encountered non-base64 character");
   EXPECT_EQ(unchanged.str(), "kept");
   // An array is not text and must throw, again without touching the blob.
   EXPECT_THROW(from_variant(jx::variant(jx::variants{}), unchanged), jx::exception);
   EXPECT_EQ(unchanged.str(), "kept");
}

// Places the blob inside a mapped segment, where free memory can be measured and used up on
// purpose.
class SharedBlobInSegment : public brivon_test::segment_test {};

TEST_F(SharedBlobInSegment, ALengthTheMemoryCannotHoldAllocatesNothing) {
   auto* b = in_segment<shared_blob>();
   // Measured after the blob object itself is made, so that only memory taken by the read could
   // change the figure.
   const size_t free_before = file->segment()->get_free_memory();
   // Announces 20 MiB, holds three bytes.
   const std::vector<char> bytes{char(0x80), char(0x80), char(0x80), char(0x0a), 'a', 'b', 'c'};
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   auto e = brivon_test::expect_throw([&] { jx::raw::unpack(ds, *b); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), jx::out_of_range_exception::code_value);
   EXPECT_EQ(file->segment()->get_free_memory(), free_before);
   // Only the four prefix bytes are used. Comparing the announced length with what the stream
   // still holds needs no buffer.
   EXPECT_EQ(ds.tellp(), 4u);

   const std::vector<char> good{2, 'h', 'i'};
   jx::datastream<const char*> ds2(good.data(), good.size());
   jx::raw::unpack(ds2, *b);
   EXPECT_TRUE(lies_in_segment(b->data())) << "the bytes land where the blob lives";
   destroy(b);
}

TEST_F(SharedBlobInSegment, AFullSegmentPassesEveryWrappingUnchanged) {
   auto* b = in_segment<shared_blob>();
   // Eight mebibytes announced and present; the 64 MiB segment holds far less room once
   // most of it is taken.
   std::vector<void*> taken;
   while (file->segment()->get_free_memory() > (4u << 20)) taken.push_back(file->segment()->allocate(1u << 20));
   // 4 * 2097152 is 8 MiB, and the body really is there, so the failure can only come from the
   // segment and not from short input.
   std::vector<char> bytes{char(0x80), char(0x80), char(0x80), char(0x04)};
   bytes.resize(bytes.size() + (8u << 20), 'x');
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   // Callers must be able to recognise a full segment by this type, so the unpacking layers may
   // not turn it into a jx exception.
   EXPECT_THROW(jx::raw::unpack(ds, *b), boost::interprocess::bad_alloc);
   for (void* p : taken) file->segment()->deallocate(p);
   destroy(b);
}

// A read that the segment cannot hold leaves the stored bytes as they were, from either
// reader and whether or not the length fits one read step of a stream without a known size.
TEST_F(SharedBlobInSegment, AFullSegmentKeepsTheOldBytes) {
   auto* b = in_segment<shared_blob>();
   *b = std::string_view("old bytes");
   // Small 16 KiB blocks bring the free memory down to 64 KiB or less, so even the shorter read of
   // 256 KiB cannot fit.
   std::vector<void*> taken;
   while (file->segment()->get_free_memory() > (64u << 10)) taken.push_back(file->segment()->allocate(16u << 10));
   struct read_case {
      const char* name;
      bool from_memory;
      // 0x10 in the third byte is 16 * 16384 = 256 KiB; 0x04 in the fourth is 4 * 2097152 = 8 MiB.
      std::vector<char> prefix;  // 256 KiB or 8 MiB
      size_t length;
   };
   const std::vector<read_case> cases = {
       {"memory, 256 KiB", true, {char(0x80), char(0x80), char(0x10)}, 256u << 10},
       {"istream, 256 KiB", false, {char(0x80), char(0x80), char(0x10)}, 256u << 10},
       {"memory, 8 MiB", true, {char(0x80), char(0x80), char(0x80), char(0x04)}, 8u << 20},
       {"istream, 8 MiB", false, {char(0x80), char(0x80), char(0x80), char(0x04)}, 8u << 20},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<char> bytes = prefix_and(c.prefix, c.length, 'x');
      if (c.from_memory) {
         jx::datastream<const char*> ds(bytes.data(), bytes.size());
         EXPECT_THROW(jx::raw::unpack(ds, *b), boost::interprocess::bad_alloc);
      } else {
         std::istringstream in(std::string(bytes.begin(), bytes.end()));
         EXPECT_THROW(jx::raw::unpack(in, *b), boost::interprocess::bad_alloc);
      }
      // The same blob goes through all four cases, so each one starts from what the failed read
      // before it left behind.
      EXPECT_EQ(b->str(), "old bytes");
      EXPECT_TRUE(lies_in_segment(b->data()));
   }
   // The blocks are given back before the blob is destroyed, which leaves the segment as the test
   // found it.
   for (void* p : taken) file->segment()->deallocate(p);
   destroy(b);
}

}  // namespace
