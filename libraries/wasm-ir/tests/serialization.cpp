// Byte streams, LEB128 forms, constants, strings, arrays and the UTF-8 check.

#include "module_bytes.hpp"

#include <wasm-ir/Logging.hpp>
#include <wasm-ir/Serialization.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace Serialization;
using wasm_ir_test::Bytes;
using wasm_ir_test::operator+;
using wasm_ir_test::LimitsSwitch;

namespace {

constexpr const char* unsignedLEB = "Invalid unsigned LEB encoding: unused bits in final byte must be 0";
constexpr const char* signedLEB =
    "Invalid signed LEB encoding: unused bits in final byte must match the most-significant used bit";
constexpr const char* endOfStream = "expected data but found end of stream";

/// Runs a reader over the bytes; returns the error message or "" and the bytes consumed.
std::string run(const Bytes& bytes, const std::function<void(InputStream&)>& reader, size_t* consumed = nullptr) {
   // Only serialization errors become a message. Any other exception leaves this helper and fails
   // the test that called it.
   MemoryInputStream stream(bytes.data(), bytes.size());
   try {
      reader(stream);
   } catch (const FatalSerializationException& e) {
      return e.message;
   }
   if (consumed) *consumed = bytes.size() - stream.capacity();
   return {};
}

Bytes write(const std::function<void(OutputStream&)>& writer) {
   ArrayOutputStream stream;
   writer(stream);
   return stream.getBytes();
}

// The bytes are dropped, since the callers care just about the refusal. An empty result means the
// write succeeded.
std::string writeError(const std::function<void(OutputStream&)>& writer) {
   try {
      write(writer);
   } catch (const FatalSerializationException& e) {
      return e.message;
   }
   return {};
}

// The value counts only when the error is empty; in refused rows it is a filler.
struct UnsignedCase {
   Bytes bytes;
   uint64_t value;
   const char* error;
};

TEST(leb128, var_uint32_reads) {
   // Four bytes carry 28 bits, so the fifth has four left for a 32-bit number. 0x0f fills them,
   // 0x10 sets a bit beyond them, and 0x8f asks for a sixth byte; both are refused. Padding with
   // zeros is allowed, as the five-byte zero shows. In the two-byte row 0x2c + 2 * 128 = 300.
   const UnsignedCase cases[] = {
       {{0xff, 0xff, 0xff, 0xff, 0x0f}, 4294967295u, ""},
       {{0xff, 0xff, 0xff, 0xff, 0x10}, 0, unsignedLEB},
       {{0xff, 0xff, 0xff, 0xff, 0x8f}, 0, unsignedLEB},
       {{0x80, 0x80, 0x80, 0x80, 0x00}, 0, ""},
       {{0xac, 0x02}, 300, ""},
       {{0x80}, 0, endOfStream},
   };
   for (const auto& c : cases) {
      uint64_t value = 0;
      EXPECT_EQ(run(c.bytes, [&](InputStream& s) { serializeVarUInt32(s, value); }), c.error);
      // Tests the first character: an empty message means the read must succeed.
      if (!*c.error) {
         EXPECT_EQ(value, c.value);
      }
   }
}

TEST(leb128, signed_reads) {
   struct Case {
      Bytes bytes;
      int width;
      int64_t value;
      const char* error;
   };
   // The unused bits of a last byte must copy the sign. In the fifth byte of a 32-bit number bit 3
   // is the sign, so 0x7f and 0x07 are consistent, while 0x0f sets the sign and leaves the bits
   // above it clear. A tenth byte of a 64-bit number has a single used bit, so only 0x00 and 0x7f
   // can pass. In a short number bit 6 is the sign: 0x3f is 63 and 0x40 is -64.
   const Case cases[] = {
       {{0xff, 0xff, 0xff, 0xff, 0x7f}, 32, -1, ""},
       {{0xff, 0xff, 0xff, 0xff, 0x0f}, 32, 0, signedLEB},
       {{0x7f}, 32, -1, ""},
       {{0x3f}, 32, 63, ""},
       {{0xff, 0xff, 0xff, 0xff, 0x07}, 32, 2147483647, ""},
       {{0x80, 0x80, 0x80, 0x80, 0x78}, 32, -2147483648LL, ""},
       {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 64, INT64_MIN, ""},
       {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, 0, ""},
       {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 64, 0, signedLEB},
       {{0x40}, 7, -64, ""},
       {{0x80}, 7, 0, signedLEB},
   };
   for (const auto& c : cases) {
      int64_t value = 0;
      const std::string error = run(c.bytes, [&](InputStream& s) {
         // Each width has its own reader and integer type. Widening the result to 64 bits extends
         // the sign, so one expected column serves them all. When a reader throws, the assignment
         // after it is skipped.
         if (c.width == 7) {
            int8_t v;
            serializeVarInt7(s, v);
            value = v;
         } else if (c.width == 32) {
            int32_t v;
            serializeVarInt32(s, v);
            value = v;
         } else {
            serializeVarInt64(s, value);
         }
      });
      EXPECT_EQ(error, c.error) << c.width;
      if (!*c.error) {
         EXPECT_EQ(value, c.value) << c.width;
      }
   }
}

TEST(leb128, short_forms) {
   uint8_t v = 0;
   // These forms occupy one byte, so a continuation bit counts as an unused bit that is set. In
   // the one-bit form the same goes for 0x02.
   EXPECT_EQ(run({0x80}, [&](InputStream& s) { serializeVarUInt7(s, v); }), unsignedLEB);
   EXPECT_EQ(run({0x02}, [&](InputStream& s) { serializeVarUInt1(s, v); }), unsignedLEB);
   EXPECT_EQ(run({0x01}, [&](InputStream& s) { serializeVarUInt1(s, v); }), "");
   EXPECT_EQ(v, 1);
}

TEST(leb128, writes) {
   EXPECT_EQ(write([](OutputStream& s) { serializeVarUInt32(s, uint64_t(300)); }), (Bytes{0xac, 0x02}));
   EXPECT_EQ(write([](OutputStream& s) { serializeVarInt7(s, int8_t(-64)); }), (Bytes{0x40}));
   // 64 needs a second byte although it fits in seven bits: a lone 0x40 would read back as -64. In
   // the next line -65 has low bits 0x3f with bit 6 clear, so 0x7f follows to carry the sign.
   EXPECT_EQ(write([](OutputStream& s) { serializeVarInt32(s, int32_t(64)); }), (Bytes{0xc0, 0x00}));
   EXPECT_EQ(write([](OutputStream& s) { serializeVarInt64(s, int64_t(-65)); }), (Bytes{0xbf, 0x7f}));
   EXPECT_EQ(writeError([](OutputStream& s) { serializeVarInt7(s, int8_t(64)); }), "out-of-range value: -64<=64<=63");
   // The value is passed in 64 bits, so 2^32 arrives intact and is refused instead of wrapping to
   // 0. The message lists the minimum, the value and the maximum.
   EXPECT_EQ(writeError([](OutputStream& s) { serializeVarUInt32(s, uint64_t(4294967296)); }),
             "out-of-range value: 0<=4294967296<=4294967295");
   EXPECT_EQ(writeError([](OutputStream& s) { serializeVarUInt7(s, uint8_t(128)); }), "out-of-range value: 0<=128<=127");
}

TEST(codec, constants) {
   EXPECT_EQ(run({}, [](InputStream& s) { serializeConstant(s, "magic number", uint32_t(1)); }), endOfStream);
   // Both numbers are printed in decimal. This also holds for the one-byte tag below, where 0x61
   // must appear as 97 and not as the letter a.
   EXPECT_EQ(run({0x7f, 0x45, 0x4c, 0x46}, [](InputStream& s) { serializeConstant(s, "magic number", uint32_t(0x6d736100)); }),
             "magic number: loaded 1179403647 but was expecting 1836278016");
   EXPECT_EQ(run({0x61}, [](InputStream& s) { serializeConstant(s, "function type tag", uint8_t(0x60)); }),
             "function type tag: loaded 97 but was expecting 96");
}

TEST(codec, strings_and_their_limit) {
   // The longest string accepted under the limits is 8191 bytes; 8192 is already refused.
   const Bytes s8191 = wasm_ir_test::str(std::string(8191, 'a'));
   const Bytes s8192 = wasm_ir_test::str(std::string(8192, 'a'));
   std::string out;
   EXPECT_EQ(run(s8191, [&](InputStream& s) { serialize(s, out); }), "");
   EXPECT_EQ(out.size(), 8191u);
   EXPECT_EQ(run(s8192, [&](InputStream& s) { serialize(s, out); }),
             "Trying to deserialize string of size : 8192, which is over by 0 bytes");
   {
      // The inner block ends the switch before the next check, which has to run with the limits on
      // to show which error comes first.
      LimitsSwitch off(false);
      EXPECT_EQ(run(s8192, [&](InputStream& s) { serialize(s, out); }), "");
   }
   // A length beyond the data fails on the data, not on the limit.
   EXPECT_EQ(run(wasm_ir_test::leb(10000) + Bytes{1, 2}, [&](InputStream& s) { serialize(s, out); }), endOfStream);
}

TEST(codec, arrays_and_their_limit) {
   std::vector<uint8_t> out;
   auto reader = [&](InputStream& s) {
      // The callback reads one element. Here that is a single byte, taken from the pointer that
      // advance returns.
      serializeArray(s, out, [](InputStream& s2, uint8_t& b) { b = *s2.advance(1); });
   };
   // No elements follow the count, yet the limit is what gets reported: for arrays the count is
   // tested before the data, the reverse of strings.
   EXPECT_EQ(run(wasm_ir_test::leb(8192), reader), "Trying to deserialize array of size : 8192, which is over by 0 bytes");
   // A count the data cannot fill fails on the end of the data, not on an allocation.
   EXPECT_EQ(run(wasm_ir_test::leb(8000) + Bytes{1, 2, 3}, reader), endOfStream);
   EXPECT_EQ(run(Bytes{2, 7, 9}, reader), "");
   // The failed reads above used the same vector, so this also shows that a new read does not
   // append to older contents.
   EXPECT_EQ(out, (Bytes{7, 9}));
}

TEST(codec, utf8) {
   struct Case {
      Bytes bytes;
      bool valid;
   };
   // Refused are overlong forms (c0 80 and e0 80 80, both spelling zero), code points above
   // U+10FFFF (f4 90 80 80), sequences cut short (a lone c3) and bytes that never start a
   // character (f5, ff). e0 a0 80 is the smallest three-byte form that is not overlong.
   const Case cases[] = {
       {{0xc3, 0xa9}, true},          {{0xc0, 0x80}, false},       {{0xe0, 0x80, 0x80}, false},
       {{0xed, 0x9f, 0xbf}, false},   {{0xf4, 0x90, 0x80, 0x80}, false}, {{0xf0, 0x9f, 0x98, 0x80}, true},
       {{0xc3}, false},               {{}, true},                  {{0xe0, 0xa0, 0x80}, true},
       {{0xf5, 0x80, 0x80, 0x80}, false}, {{'a', 0xff}, false},
   };
   for (const auto& c : cases) {
      std::string text(c.bytes.begin(), c.bytes.end());
      std::string error;
      try {
         throwIfNotValidUTF8(text);
      } catch (const FatalSerializationException& e) {
         error = e.message;
      }
      // The rows have no label, so the bytes themselves are printed when one fails.
      EXPECT_EQ(error, c.valid ? "" : "invalid UTF-8 encoding") << testing::PrintToString(c.bytes);
   }
}

// The buffer grows to 7/5 of its old size plus 32, and size() reports what has been written, not
// what is allocated.
TEST(streams, array_output_growth) {
   ArrayOutputStream stream;
   *stream.advance(1) = 5;
   EXPECT_EQ(stream.buffer().size(), 32u);
   // Fills the 32 bytes exactly, so that the single byte after it forces the growth: 32 * 7 / 5 is
   // 44 in integers, plus 32 gives 76.
   stream.advance(31);
   stream.advance(1);
   EXPECT_EQ(stream.buffer().size(), 76u);  // 32 * 7 / 5 + 32
   Bytes bytes = stream.getBytes();
   // The spare capacity is cut off: 1 + 31 + 1 = 33 bytes remain of the 76. Taking the bytes also
   // empties the stream.
   EXPECT_EQ(bytes.size(), 33u);
   EXPECT_EQ(bytes[0], 5);
   EXPECT_EQ(stream.size(), 0u);
   *stream.advance(1) = 9;  // usable again from scratch
   EXPECT_EQ(stream.getBytes(), Bytes{9});
}

}  // namespace

namespace {

// Relies on the starting state of the categories, which is global, so a test that leaves one
// switched on would break these checks.
TEST(logging, categories) {
   EXPECT_TRUE(Log::isCategoryEnabled(Log::Category::error));
   EXPECT_FALSE(Log::isCategoryEnabled(Log::Category::debug));
   EXPECT_FALSE(Log::isCategoryEnabled(Log::Category::metrics));
   try {
      // 3 is not below Category::num, so the call must throw before changing a setting.
      Log::setCategoryEnabled(Log::Category(3), true);
      FAIL() << "no error";
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "dozi assert: category < Category::num");
   }
   // Capturing starts before the first printf, so a line leaking from the disabled category would
   // appear in the captured text.
   testing::internal::CaptureStdout();
   Log::printf(Log::Category::metrics, "hidden %d\n", 1);
   Log::setCategoryEnabled(Log::Category::metrics, true);
   Log::printf(Log::Category::metrics, "shown %.2f\n", 1.5);
   // Switched off again because the setting outlives this test.
   Log::setCategoryEnabled(Log::Category::metrics, false);
   EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown 1.50\n");
}

}  // namespace
