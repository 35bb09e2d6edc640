// Packed form of the built-in types over the memory streams.

#include <jx/crypto/sha256.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/time.hpp>
#include <jx/uint128.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Taking ints lets tests write values such as 0x80 or 0xff without a narrowing error where char is
// signed; the cast keeps the low eight bits.
std::vector<char> bytes(std::initializer_list<int> list) {
   std::vector<char> v;
   for (int b : list) v.push_back(static_cast<char>(b));
   return v;
}

// Bytes are separated by single spaces with none at the end, so n bytes give 3n - 1 characters.
// The varuint tests rely on this to get a byte count back from the expected text.
std::string hex(const std::vector<char>& v) {
   static const char* digits = "0123456789abcdef";
   std::string s;
   for (char c : v) {
      if (!s.empty()) s += ' ';
      // The cast to unsigned char keeps bytes above 0x7f from being sign-extended before the
      // shift.
      s += digits[(static_cast<unsigned char>(c) >> 4) & 15];
      s += digits[static_cast<unsigned char>(c) & 15];
   }
   return s;
}

template <typename T>
std::string packed_hex(const T& v) {
   return hex(jx::raw::pack(v));
}

/// Formats and the "type" argument of each log message, in order.
struct message_view {
   std::string format;
   std::string type;
};

std::vector<message_view> messages(const jx::exception& e) {
   std::vector<message_view> out;
   for (const auto& m : e.get_log()) {
      const auto data = m.get_data();
      const auto it = data.find("type");
      out.push_back({m.get_format(), it == data.end() ? std::string("<none>") : it->value().as_string()});
   }
   return out;
}

// One fixed-width member, one length-prefixed and one optional, so a packed record exercises three
// different encodings in a row.
struct record {
   uint16_t a = 0;
   std::string b;
   std::optional<uint32_t> c;
   bool operator==(const record&) const = default;
};

// The value 200 does not fit a signed byte. If it were sign-extended on the way to 64 bits, the
// packed form would end in ff bytes instead of 00.
enum class colour : uint8_t { red = 1, blue = 200 };

struct checked_record {
   uint32_t v = 0;
   // Rejects values above 10, which lets a test see whether the hook ran after the members were
   // read.
   void reflector_init() {
      if (v > 10) throw std::range_error("v too large");
   }
};

}  // namespace

// The member list sets the order on the wire; reordering it changes the bytes expected by the
// record tests. The type name given here is also the one that shows up in failure messages.
JX_REFLECT(record, (a)(b)(c))
JX_REFLECT(checked_record, (v))

// ---------------------------------------------------------------- LEB128

TEST(raw_varuint32, dwarf_unsigned_examples_round_trip) {
   // The unsigned LEB128 examples of the DWARF standard.
   struct row {
      uint32_t value;
      std::string packed;
   } rows[] = {{2, "02"},          {127, "7f"},     {128, "80 01"},     {129, "81 01"},
               {130, "82 01"},     {12857, "b9 64"}, {0, "00"},         {300, "ac 02"},
               {16384, "80 80 01"}, {1048576, "80 80 40"}, {20971520, "80 80 80 0a"},
               {4294967295u, "ff ff ff ff 0f"}};
   // Seven bits go in each byte, lowest group first, with the high bit set while more follow. 300
   // is 2 * 128 + 44, so it packs as 0x2c | 0x80 = ac and then 02.
   for (const auto& r : rows) {
      SCOPED_TRACE(r.value);
      EXPECT_EQ(packed_hex(jx::unsigned_int(r.value)), r.packed);
      // Turns the hex text back into a byte count: "80 01" has 5 characters, and (5 + 1) / 3 = 2.
      EXPECT_EQ(jx::raw::pack_size(jx::unsigned_int(r.value)), (r.packed.size() + 1) / 3);
      const auto buf = jx::raw::pack(jx::unsigned_int(r.value));
      EXPECT_EQ(jx::raw::unpack<jx::unsigned_int>(buf).value, r.value);
   }
}

// Five groups of seven bits make 35, three more than the result holds. With 0x7f as the fifth
// byte, only its low four bits survive the shift by 28, which gives 0xF0000000. The fifth byte's
// own continuation flag is ignored, so overlong input is cut off rather than refused.
TEST(raw_varuint32, reader_takes_at_most_five_bytes) {
   struct row {
      std::vector<char> in;
      uint32_t value;
      size_t consumed;
   } rows[] = {
       {bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), 4294967295u, 5},
       {bytes({0xff, 0xff, 0xff, 0xff, 0x7f}), 4294967295u, 5},     // high bits of the fifth byte dropped
       {bytes({0x80, 0x80, 0x80, 0x80, 0x7f}), 0xF0000000u, 5},
       {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x05}), 0, 5},          // sixth byte left in the stream
       {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), 4294967295u, 5},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(hex(r.in));
      jx::datastream<const char*> ds(r.in.data(), r.in.size());
      jx::unsigned_int v;
      jx::raw::unpack(ds, v);
      EXPECT_EQ(v.value, r.value);
      EXPECT_EQ(ds.tellp(), r.consumed);
   }
}

// The single byte promises another one that never comes. It stays consumed, yet the target keeps
// its 7, because the value is assigned only once the whole prefix has been decoded. No message
// naming a type is added, hence a log of size 1.
TEST(raw_varuint32, truncated_prefix_fails_with_get) {
   const auto in = bytes({0x80});
   jx::datastream<const char*> ds(in.data(), in.size());
   jx::unsigned_int v(7);
   try {
      jx::raw::unpack(ds, v);
      FAIL() << "no exception";
   } catch (const jx::out_of_range_exception& e) {
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_message(), "get datastream of length 1 over by 1");
   }
   EXPECT_EQ(ds.remaining(), 0u);
   EXPECT_EQ(v.value, 7u);
}

// Zigzag maps n to 2n when it is not negative and to -2n - 1 otherwise, so small magnitudes stay
// short: -64 becomes 127 and fits one byte, while 64 becomes 128 and needs two.
TEST(raw_signed_int, zigzag_examples) {
   struct row {
      int32_t value;
      std::string packed;
   } rows[] = {{0, "00"},
               {-1, "01"},
               {1, "02"},
               {-2, "03"},
               {63, "7e"},
               {-64, "7f"},
               {64, "80 01"},
               {2147483647, "fe ff ff ff 0f"},
               {std::numeric_limits<int32_t>::min(), "ff ff ff ff 0f"}};
   for (const auto& r : rows) {
      SCOPED_TRACE(r.value);
      EXPECT_EQ(packed_hex(jx::signed_int(r.value)), r.packed);
      EXPECT_EQ(jx::raw::unpack<jx::signed_int>(jx::raw::pack(jx::signed_int(r.value))).value, r.value);
   }
}

TEST(raw_signed_int, reader_consumes_to_the_first_clear_high_bit) {
   // Seven bytes: bits beyond 32 are dropped, every byte is consumed.
   const auto in = bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x42});
   // Unlike the unsigned reader, this one has no five-byte cap: it goes on until a byte with a
   // clear high bit, here the seventh. Only the first group carries a bit, so the raw value is 1,
   // which zigzag turns into -1. The trailing 0x42 must stay unread.
   jx::datastream<const char*> ds(in.data(), in.size());
   jx::signed_int v;
   jx::raw::unpack(ds, v);
   EXPECT_EQ(v.value, -1);
   EXPECT_EQ(ds.remaining(), 1u);

   const auto cut = bytes({0x80, 0x80});
   jx::datastream<const char*> ds2(cut.data(), cut.size());
   try {
      jx::raw::unpack(ds2, v);
      FAIL() << "no exception";
   } catch (const jx::out_of_range_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_message(), "get datastream of length 2 over by 1");
   }
}

// ---------------------------------------------------------------- fixed width

TEST(raw_fixed, little_endian_forms) {
   // Multi-byte values go out lowest byte first, whatever their type: 0x1234 becomes 34 12. In the
   // 128-bit case, bit 64 lands in the ninth byte.
   EXPECT_EQ(packed_hex(int32_t(-2)), "fe ff ff ff");
   EXPECT_EQ(packed_hex(uint16_t(0x1234)), "34 12");
   EXPECT_EQ(packed_hex(uint64_t(1)), "01 00 00 00 00 00 00 00");
   EXPECT_EQ(packed_hex(1.0f), "00 00 80 3f");
   EXPECT_EQ(packed_hex(1.5), "00 00 00 00 00 00 f8 3f");
   EXPECT_EQ(packed_hex(true), "01");
   EXPECT_EQ(packed_hex(static_cast<unsigned __int128>(1) << 64), "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");

   // Only the top bit of the last byte is set, which is the sign bit, so the result is the
   // smallest 128-bit integer. Comparing it as unsigned avoids having to spell out that minimum.
   const auto min128 = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});
   const auto v = jx::raw::unpack<__int128>(min128);
   EXPECT_LT(v, 0);
   EXPECT_EQ(static_cast<unsigned __int128>(v), static_cast<unsigned __int128>(1) << 127);
   EXPECT_EQ(jx::raw::unpack<__int128>(bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 1);

   // The same byte reads as -1 or 255 depending on the target type. The cast in the char case
   // keeps the check valid whether char is signed or not.
   const auto ff = bytes({0xff});
   EXPECT_EQ(jx::raw::unpack<int8_t>(ff), -1);
   EXPECT_EQ(jx::raw::unpack<char>(ff), static_cast<char>(0xff));
   EXPECT_EQ(jx::raw::unpack<uint8_t>(ff), 0xff);
}

TEST(raw_fixed, nan_payload_passes_bit_for_bit) {
   // A NaN never equals itself, so the comparison has to be made on the copied bits. That also
   // shows whether the payload below the exponent came through.
   const uint64_t bits = 0x7ff8dead'beef0001ull;
   double d;
   std::memcpy(&d, &bits, 8);
   const auto buf = jx::raw::pack(d);
   const double back = jx::raw::unpack<double>(buf);
   uint64_t back_bits;
   std::memcpy(&back_bits, &back, 8);
   EXPECT_EQ(back_bits, bits);
}

TEST(raw_fixed, short_read_consumes_nothing_and_names_the_type) {
   struct row {
      // In each row `left` is what remains unread and `over` is the width of the type minus that:
      // a uint64_t with 3 bytes left is over by 5, an __int128 with 15 left is over by 1.
      std::function<void(jx::datastream<const char*>&)> read;
      size_t left;
      std::string type;
      int64_t over;
   } rows[] = {
       {[](auto& ds) { uint64_t v = 5; jx::raw::unpack(ds, v); }, 3, "uint64_t", 5},
       {[](auto& ds) { int16_t v; jx::raw::unpack(ds, v); }, 1, "int16_t", 1},
       {[](auto& ds) { char v; jx::raw::unpack(ds, v); }, 0, "char", 1},
       {[](auto& ds) { int8_t v; jx::raw::unpack(ds, v); }, 0, "int8_t", 1},
       {[](auto& ds) { float v; jx::raw::unpack(ds, v); }, 3, "float", 1},
       {[](auto& ds) { __int128 v; jx::raw::unpack(ds, v); }, 15, "int128_t", 1},
       {[](auto& ds) { unsigned __int128 v; jx::raw::unpack(ds, v); }, 8, "uint128_t", 8},
   };
   for (auto& r : rows) {
      SCOPED_TRACE(r.type);
      // One extra byte is skipped before the read, so the position to be preserved is 1 rather
      // than 0. It also shows that the message reports the length of the whole stream, not of the
      // part still unread.
      std::vector<char> buf(r.left + 1, 0x11);
      jx::datastream<const char*> ds(buf.data(), buf.size());
      ds.skip(1);
      try {
         r.read(ds);
         FAIL() << "no exception";
      } catch (const jx::out_of_range_exception& e) {
         EXPECT_EQ(e.code(), 8);
         const auto m = messages(e);
         ASSERT_EQ(m.size(), 2u);
         EXPECT_EQ(e.get_log()[0].get_message(),
                   "read datastream of length " + std::to_string(buf.size()) + " over by " + std::to_string(r.over));
         EXPECT_EQ(m[1].format, "error unpacking ${type}");
         EXPECT_EQ(m[1].type, r.type);
         EXPECT_EQ(e.get_log()[1].get_context().get_log_level(), jx::log_level::warn);
         EXPECT_EQ(e.get_log()[1].get_context().get_method(), "unpack");
      }
      EXPECT_EQ(ds.tellp(), 1u);
   }
}

TEST(raw_bool, only_zero_and_one_are_accepted) {
   for (int b : {0, 1, 2, 0xff}) {
      SCOPED_TRACE(b);
      const auto in = bytes({b});
      jx::datastream<const char*> ds(in.data(), in.size());
      // Starting from true makes both outcomes visible: a 0 must overwrite it, and a refused byte
      // must leave it alone.
      bool v = true;
      if (b <= 1) {
         jx::raw::unpack(ds, v);
         EXPECT_EQ(v, b == 1);
      } else {
         try {
            jx::raw::unpack(ds, v);
            FAIL() << "no exception";
         } catch (const jx::assert_exception& e) {
            ASSERT_EQ(e.get_log().size(), 1u);  // the uint8_t read itself succeeded
            EXPECT_EQ(e.get_log()[0].get_format(), "(b & ~1) == 0: ");
            EXPECT_EQ(e.get_log()[0].get_context().get_log_level(), jx::log_level::error);
            EXPECT_EQ(e.get_log()[0].get_context().get_method(), "unpack");
         }
         EXPECT_TRUE(v);
      }
      EXPECT_EQ(ds.remaining(), 0u);  // a refused byte stays consumed
   }
}

// ---------------------------------------------------------------- software floating point

TEST(raw_softfloat, bits_pass_unchanged) {
   // The two 64-bit words are written in index order, each lowest byte first, so v[0] supplies the
   // first eight bytes.
   float128_t q{{0x0123456789abcdefull, 0xfedcba9876543210ull}};
   const auto buf = jx::raw::pack(q);
   EXPECT_EQ(hex(buf), "ef cd ab 89 67 45 23 01 10 32 54 76 98 ba dc fe");
   const auto back = jx::raw::unpack<float128_t>(buf);
   EXPECT_EQ(back.v[0], q.v[0]);
   EXPECT_EQ(back.v[1], q.v[1]);

   // Comparing the raw bits matters here: as numbers, negative and positive zero are equal, and a
   // lost sign would go unnoticed.
   float64_t d{0x8000000000000000ull};  // negative zero
   EXPECT_EQ(packed_hex(d), "00 00 00 00 00 00 00 80");
   EXPECT_EQ(jx::raw::unpack<float64_t>(jx::raw::pack(d)).v, d.v);
}

TEST(raw_softfloat, short_reads_nest_their_messages) {
   const std::vector<char> five(5, 0);
   {
      jx::datastream<const char*> ds(five.data(), five.size());
      float64_t v{};
      try {
         jx::raw::unpack(ds, v);
         FAIL();
      } catch (const jx::out_of_range_exception& e) {
         // The value is read as a plain double, which adds its own message before the outer type
         // adds another. The outer name is expected in the compiler's mangled form, so these
         // strings depend on the ABI and must match letter for letter.
         const auto m = messages(e);
         ASSERT_EQ(m.size(), 3u);
         EXPECT_EQ(m[1].type, "double");
         EXPECT_EQ(m[2].type, "St7variantIJ9float64_tEE");
      }
   }
   {
      // The presence byte is followed by four of the sixteen bytes needed. Each layer adds one
      // message on the way out: the 128-bit integer, the software float, then the optional.
      const auto present = bytes({1, 0, 0, 0, 0});
      jx::datastream<const char*> ds(present.data(), present.size());
      std::optional<float128_t> v;
      try {
         jx::raw::unpack(ds, v);
         FAIL();
      } catch (const jx::out_of_range_exception& e) {
         const auto m = messages(e);
         ASSERT_EQ(m.size(), 4u);
         EXPECT_EQ(m[1].type, "uint128_t");
         EXPECT_EQ(m[2].type, "St7variantIJ10float128_tEE");
         EXPECT_EQ(m[3].format, "optional<${type}>");
         EXPECT_EQ(m[3].type, "St7variantIJ10float128_tEE");
      }
      ASSERT_TRUE(v.has_value());  // presence 1 gives a zero value before the read fails
      EXPECT_EQ(v->v[0], 0u);
      EXPECT_EQ(v->v[1], 0u);
   }
}

// ---------------------------------------------------------------- times

TEST(raw_time, forms_and_empty_context_message) {
   // A time point is a signed 64-bit count of microseconds, so -5 appears in two's complement as
   // fb followed by ff bytes. The seconds type below takes four bytes.
   const jx::time_point tp(jx::microseconds(-5));
   EXPECT_EQ(packed_hex(tp), "fb ff ff ff ff ff ff ff");
   EXPECT_EQ(jx::raw::unpack<jx::time_point>(jx::raw::pack(tp)), tp);
   const jx::time_point_sec tps(0x01020304u);
   EXPECT_EQ(packed_hex(tps), "04 03 02 01");
   EXPECT_EQ(jx::raw::unpack<jx::time_point_sec>(jx::raw::pack(tps)), tps);

   const auto three = bytes({1, 2, 3});
   jx::datastream<const char*> ds(three.data(), three.size());
   jx::time_point t;
   try {
      jx::raw::unpack(ds, t);
      FAIL();
   } catch (const jx::out_of_range_exception& e) {
      // The time reader adds a message with neither text nor arguments. It still counts as an
      // entry, so anything indexing the log has to allow for it.
      ASSERT_EQ(e.get_log().size(), 2u);
      EXPECT_EQ(e.get_log()[1].get_format(), "");
      EXPECT_EQ(e.get_log()[1].get_data().size(), 0u);
   }
   EXPECT_EQ(ds.tellp(), 0u);
}

// ---------------------------------------------------------------- strings and byte vectors

TEST(raw_strings, forms) {
   // A string is its length as a varuint32 followed by the raw bytes. Since the length is
   // explicit, an embedded NUL survives the round trip.
   EXPECT_EQ(packed_hex(std::string()), "00");
   EXPECT_EQ(packed_hex(std::string("abc")), "03 61 62 63");
   EXPECT_EQ(packed_hex(std::vector<char>()), "00");
   EXPECT_EQ(packed_hex(std::vector<uint8_t>{1, 2}), "02 01 02");
   const std::string with_nul("a\0b", 3);
   EXPECT_EQ(jx::raw::unpack<std::string>(jx::raw::pack(with_nul)), with_nul);
}

TEST(raw_strings, length_limit_is_checked_before_allocation) {
   // Every input is a bare length prefix with no body, so none can succeed; the exception type
   // tells which check stopped it. The first prefix is 0x0a shifted left by 21, or 10 * 2,097,152
   // = 20,971,520, exactly the limit of 20 MiB.
   struct row {
      std::vector<char> in;
      bool ok;
   } rows[] = {
       {bytes({0x80, 0x80, 0x80, 0x0a}), true},    // 20,971,520
       {bytes({0x81, 0x80, 0x80, 0x0a}), false},   // 20,971,521
       {bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(hex(r.in));
      for (int kind = 0; kind < 2; ++kind) {
         jx::datastream<const char*> ds(r.in.data(), r.in.size());
         std::string s = "old";
         std::vector<char> v = {'x'};
         try {
            if (kind == 0) jx::raw::unpack(ds, s);
            else jx::raw::unpack(ds, v);
            FAIL() << "no exception";
         } catch (const jx::assert_exception& e) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(e.get_log()[0].get_format(), "size.value <= MAX_SIZE_OF_BYTE_ARRAYS: ");
         } catch (const jx::out_of_range_exception& e) {
            // The length passed; the body is missing, which is found before anything grows.
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(e.get_log()[0].get_message(), "read datastream of length 4 over by 20971520");
         }
         // The prefix stays consumed whichever check fails, while the target keeps its old
         // content.
         EXPECT_EQ(ds.tellp(), r.in.size());
         EXPECT_EQ(s, "old");
         EXPECT_EQ(v, std::vector<char>{'x'});
      }
   }
}

TEST(raw_strings, encoders_check_limits_before_writing) {
   {
      // A length equal to the limit must still be accepted by both writer and reader.
      const std::string at_limit(size_t(20 * 1024 * 1024), 'a');
      const auto buf = jx::raw::pack(at_limit);
      EXPECT_EQ(hex(std::vector<char>(buf.begin(), buf.begin() + 4)), "80 80 80 0a");
      EXPECT_EQ(jx::raw::unpack<std::string>(buf), at_limit);
   }
   struct row {
      // A std::function cannot hold a template, so each generic lambda is stored twice, once for
      // the counting stream and once for the writing one.
      std::function<void(jx::datastream<size_t>&)> count;
      std::function<void(jx::datastream<char*>&)> write;
      std::string expr;
   };
   // Each value is one element over its limit. std::string and std::vector<char> are held to the
   // 20 MiB byte limit, std::vector<uint8_t> to the much lower one of 1,048,576 elements.
   const std::string long_string(size_t(20 * 1024 * 1024) + 1, 'a');
   const std::vector<char> long_bytes(size_t(20 * 1024 * 1024) + 1, 'a');
   const std::vector<uint8_t> many_bytes(1024 * 1024 + 1, 1);
   row rows[] = {
       {[&](auto& s) { jx::raw::pack(s, long_string); }, [&](auto& s) { jx::raw::pack(s, long_string); },
        "v.size() <= MAX_SIZE_OF_BYTE_ARRAYS: "},
       {[&](auto& s) { jx::raw::pack(s, long_bytes); }, [&](auto& s) { jx::raw::pack(s, long_bytes); },
        "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: "},
       {[&](auto& s) { jx::raw::pack(s, many_bytes); }, [&](auto& s) { jx::raw::pack(s, many_bytes); },
        "value.size() <= MAX_NUM_ARRAY_ELEMENTS: "},
   };
   for (auto& r : rows) {
      SCOPED_TRACE(r.expr);
      jx::datastream<size_t> counter;
      try {
         r.count(counter);
         FAIL();
      } catch (const jx::assert_exception& e) {
         EXPECT_EQ(e.get_log()[0].get_format(), r.expr);
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), "pack");
      }
      // A count of zero shows that the limit is checked before even the length prefix is counted.
      EXPECT_EQ(counter.tellp(), 0u);
      // The 0x55 pattern would reveal any stray write. The prefix alone would fit in these eight
      // bytes, so an untouched buffer means the check came first.
      std::vector<char> buf(8, 0x55);
      jx::datastream<char*> ds(buf.data(), buf.size());
      EXPECT_THROW(r.write(ds), jx::assert_exception);
      EXPECT_EQ(ds.tellp(), 0u);
      EXPECT_EQ(buf, std::vector<char>(8, 0x55));
   }
   // The element limit binds std::vector<uint8_t>, not std::vector<char>.
   EXPECT_EQ(jx::raw::pack_size(std::vector<char>(1024 * 1024 + 1)), 1024u * 1024u + 1u + 3u);
}

TEST(raw_strings, memory_writer_overruns) {
   {
      std::vector<char> none;
      char dummy;
      jx::datastream<char*> ds(&dummy, 0);
      (void)none;
      try {
         // Even an empty string needs its length byte, so a stream with no room at all is over by
         // 1.
         jx::raw::pack(ds, std::string());
         FAIL();
      } catch (const jx::out_of_range_exception& e) {
         EXPECT_EQ(e.get_log()[0].get_message(), "write datastream of length 0 over by 1");
      }
   }
   {
      // A 5-byte string with 3 bytes left after its length byte: the length is written, none of the body.
      std::vector<char> buf(4, 0);
      // After the length byte, three of the four bytes are free and the body needs five, so the
      // write is over by 2. The body is checked as a whole, which is why the rest of the buffer is
      // still zero.
      jx::datastream<char*> ds(buf.data(), buf.size());
      try {
         jx::raw::pack(ds, std::string("hello"));
         FAIL();
      } catch (const jx::out_of_range_exception& e) {
         EXPECT_EQ(e.get_log()[0].get_message(), "write datastream of length 4 over by 2");
      }
      EXPECT_EQ(ds.tellp(), 1u);
      EXPECT_EQ(hex(buf), "05 00 00 00");
   }
   {
      // Exactly the counted size: the writer ends at its end.
      const std::vector<std::pair<uint16_t, std::vector<char>>> ext = {{1, {'a', 'b'}}, {65535, {}}};
      const size_t n = jx::raw::pack_size(ext);
      // One byte for the count, then for each entry two bytes of key, one of length and the data:
      // 1 + 5 + 3 = 9.
      EXPECT_EQ(n, 1u + (2 + 1 + 2) + (2 + 1));
      std::vector<char> buf(n);
      jx::datastream<char*> ds(buf.data(), buf.size());
      jx::raw::pack(ds, ext);
      EXPECT_EQ(ds.remaining(), 0u);
      EXPECT_EQ(hex(buf), "02 01 00 02 61 62 ff ff 00");
      // The extra parentheses keep the commas in the template arguments from being taken as
      // separators between macro arguments. The same form recurs in later checks.
      EXPECT_EQ((jx::raw::unpack<std::vector<std::pair<uint16_t, std::vector<char>>>>(buf)), ext);
   }
}

// ---------------------------------------------------------------- element containers

// Each container kind names its own method in the size-limit failure, packing and unpacking.
TEST(raw_containers, limit_failures_name_the_container_method) {
   const size_t over = size_t(1024) * 1024 + 1;
   std::vector<uint32_t> vec(over);
   boost::container::flat_set<uint32_t> set;
   boost::container::flat_map<uint32_t, uint8_t> map;
   {
      std::vector<uint32_t> keys(over);
      for (uint32_t i = 0; i < over; ++i) keys[i] = i;
      // The ordered_unique_range tag makes the container take the range without sorting it, so the
      // keys must be ascending and distinct; counting upwards guarantees both.
      set.insert(boost::container::ordered_unique_range, keys.begin(), keys.end());
      std::vector<std::pair<uint32_t, uint8_t>> entries(over);
      for (uint32_t i = 0; i < over; ++i) entries[i] = {i, 0};
      map.insert(boost::container::ordered_unique_range, entries.begin(), entries.end());
   }
   // Sizes are checked in a separate method for each kind of container, and the method name ends
   // up in the log. Renaming one of those methods therefore means changing the table below.
   struct row {
      const char* what;
      std::function<void(jx::datastream<size_t>&)> pack;
      std::function<void(jx::datastream<const char*>&)> unpack;
      const char* pack_method;
      const char* unpack_method;
   };
   const row rows[] = {
       {"vector", [&](auto& s) { jx::raw::pack(s, vec); },
        [](auto& s) { std::vector<uint32_t> v; jx::raw::unpack(s, v); }, "pack", "unpack"},
       {"flat_set", [&](auto& s) { jx::raw::pack(s, set); },
        [](auto& s) { boost::container::flat_set<uint32_t> v; jx::raw::unpack(s, v); }, "pack_set", "unpack_flat_set"},
       {"flat_map", [&](auto& s) { jx::raw::pack(s, map); },
        [](auto& s) { boost::container::flat_map<uint32_t, uint8_t> v; jx::raw::unpack(s, v); }, "pack_map",
        "unpack_flat_map"},
   };
   const auto in = bytes({0x81, 0x80, 0x40});  // a count of 1,048,577
   for (const row& r : rows) {
      SCOPED_TRACE(r.what);
      jx::datastream<size_t> counter;
      try {
         r.pack(counter);
         // This records the failure without leaving the test, so the unpacking half and the
         // remaining rows still run.
         ADD_FAILURE() << "packed";
      } catch (const jx::assert_exception& e) {
         EXPECT_EQ(e.get_log()[0].get_format(), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), r.pack_method);
      }
      EXPECT_EQ(counter.tellp(), 0u);
      jx::datastream<const char*> ds(in.data(), in.size());
      try {
         r.unpack(ds);
         ADD_FAILURE() << "unpacked";
      } catch (const jx::assert_exception& e) {
         EXPECT_EQ(e.get_log()[0].get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), r.unpack_method);
      }
   }
}

TEST(raw_containers, count_limits) {
   // The last prefix byte, 0x40, is shifted by 14, which gives 64 * 16,384 = 1,048,576, the
   // largest count accepted. The second prefix asks for one more.
   struct row {
      std::vector<char> prefix;
      bool ok;
   } rows[] = {{bytes({0x80, 0x80, 0x40}), true}, {bytes({0x81, 0x80, 0x40}), false}};
   for (const auto& r : rows) {
      SCOPED_TRACE(hex(r.prefix));
      std::vector<char> in = r.prefix;
      // The body holds 1,048,577 bytes, enough for either count. The refusal in the second row
      // therefore comes from the limit and not from missing data, and the accepted row leaves one
      // byte over.
      in.resize(in.size() + 1024 * 1024 + 1, 7);
      jx::datastream<const char*> ds(in.data(), in.size());
      std::vector<uint8_t> v;
      if (r.ok) {
         jx::raw::unpack(ds, v);
         EXPECT_EQ(v.size(), 1024u * 1024u);
         EXPECT_EQ(ds.remaining(), 1u);
      } else {
         try {
            jx::raw::unpack(ds, v);
            FAIL();
         } catch (const jx::assert_exception& e) {
            EXPECT_EQ(e.get_log()[0].get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
         }
         EXPECT_TRUE(v.empty());
         EXPECT_EQ(ds.tellp(), 3u);
      }
   }
}

TEST(raw_containers, declared_count_never_reserves_beyond_the_input) {
   // 1,048,576 elements of 64 KiB each would be 64 GiB; the input holds none of them.
   const auto in = bytes({0x80, 0x80, 0x40, 0x01});
   // After the three-byte count, a single byte is left for a first element of 65,536, so the very
   // first read is over by 65,535.
   jx::datastream<const char*> ds(in.data(), in.size());
   std::vector<std::array<char, 65536>> v;
   try {
      jx::raw::unpack(ds, v);
      FAIL();
   } catch (const jx::out_of_range_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_message(), "read datastream of length 4 over by 65535");
   }
   // This is the point of the test: storage must not grow by the declared count, or a four-byte
   // message could ask for gigabytes.
   EXPECT_LE(v.capacity(), 1u);

   // A vector<uint8_t> cut short fails at its first missing element, with the element's message.
   const auto cut = bytes({0x03, 0x09});
   jx::datastream<const char*> ds2(cut.data(), cut.size());
   std::vector<uint8_t> bytes_out;
   try {
      jx::raw::unpack(ds2, bytes_out);
      FAIL();
   } catch (const jx::out_of_range_exception& e) {
      // Unlike std::vector<char>, whose body is checked as a whole, this type is read one element
      // at a time. The 9 is read, then the second element fails with its own uint8_t message.
      const auto m = messages(e);
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(e.get_log()[0].get_message(), "read datastream of length 2 over by 1");
      EXPECT_EQ(m[1].type, "uint8_t");
   }
}

TEST(raw_containers, set_orders_and_drops_repeats_but_consumes_all) {
   // "b", "a", "b", then a trailing byte.
   const auto in = bytes({3, 1, 'b', 1, 'a', 1, 'b', 0x42});
   jx::datastream<const char*> ds(in.data(), in.size());
   // The old entry is there to show that unpacking replaces the content rather than adding to it.
   std::set<std::string> s = {"old"};
   jx::raw::unpack(ds, s);
   EXPECT_EQ(s, (std::set<std::string>{"a", "b"}));
   // The repeated "b" is dropped from the set but still read from the stream, so what follows
   // stays aligned. Packing the result writes a count of 2, not 3, so the bytes differ from the
   // input.
   EXPECT_EQ(ds.remaining(), 1u);
   EXPECT_EQ(packed_hex(s), "02 01 61 01 62");
   EXPECT_EQ(packed_hex(std::set<std::string>()), "00");
}

TEST(raw_containers, maps_pairs_arrays_and_variants_round_trip) {
   const std::map<std::string, uint32_t> m = {{"x", 1}, {"y", 2}};
   EXPECT_EQ((jx::raw::unpack<std::map<std::string, uint32_t>>(jx::raw::pack(m))), m);
   const std::array<uint8_t, 3> a = {1, 2, 3};
   // The length of an array is part of its type, so no count is written, unlike for a vector.
   EXPECT_EQ(packed_hex(a), "01 02 03");
   const std::variant<uint8_t, std::string> v = std::string("hi");
   // The index of the active alternative comes first, here 1 for the string, then the value in its
   // usual form.
   EXPECT_EQ(packed_hex(v), "01 02 68 69");
   EXPECT_EQ((jx::raw::unpack<std::variant<uint8_t, std::string>>(jx::raw::pack(v))), v);

   // With two alternatives the valid indexes are 0 and 1, so 2 is the first that has to be
   // refused.
   const auto bad = bytes({0x02, 0x00});
   try {
      (void)jx::raw::unpack<std::variant<uint8_t, std::string>>(bad);
      FAIL();
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_format(), "Provided index out of range for variant.");
   }
}

// ---------------------------------------------------------------- optional values

TEST(raw_optional, presence_byte) {
   EXPECT_EQ(packed_hex(std::optional<int16_t>(5)), "01 05 00");
   EXPECT_EQ(packed_hex(std::optional<int16_t>()), "00");

   struct row {
      std::vector<char> in;
      std::optional<uint32_t> expected;  // unset: failure
      size_t consumed;
   } rows[] = {
       {bytes({0}), std::nullopt, 1},
       {bytes({1, 7, 0, 0, 0}), 7u, 5},
   };
   for (const auto& r : rows) {
      jx::datastream<const char*> ds(r.in.data(), r.in.size());
      // Starting from 99 means that an absent value has to clear the target; merely leaving it
      // alone would fail the comparison.
      std::optional<uint32_t> v = 99;
      jx::raw::unpack(ds, v);
      EXPECT_EQ(v, r.expected);
      EXPECT_EQ(ds.tellp(), r.consumed);
   }
   // The presence byte is read as a bool, so anything but 0 or 1 is refused with the bool message.
   // That happens before the target is touched, which is why 99 survives, in contrast to failures
   // after a presence byte of 1.
   for (int b : {2, 0xff}) {
      const auto in = bytes({b, 1, 0, 0, 0});
      jx::datastream<const char*> ds(in.data(), in.size());
      std::optional<uint32_t> v = 99;
      try {
         jx::raw::unpack(ds, v);
         FAIL();
      } catch (const jx::assert_exception& e) {
         const auto m = messages(e);
         ASSERT_EQ(m.size(), 2u);
         EXPECT_EQ(m[0].format, "(b & ~1) == 0: ");
         EXPECT_EQ(m[1].format, "optional<${type}>");
         EXPECT_EQ(m[1].type, "uint32_t");
      }
      EXPECT_EQ(v, 99u);
      EXPECT_EQ(ds.tellp(), 1u);
   }
}

TEST(raw_optional, failure_messages_by_value_type) {
   struct row {
      // Fixed-width values name themselves before the optional adds its message, while varints,
      // strings and byte vectors add nothing, leaving just the optional's entry. With empty input
      // it is the presence byte that is missing, so the first name is uint8_t. The time point
      // contributes its blank message.
      std::function<void(jx::datastream<const char*>&)> read;
      std::vector<char> in;
      std::vector<std::string> types;  // "type" of each appended message
   } rows[] = {
       {[](auto& ds) { std::optional<uint64_t> v; jx::raw::unpack(ds, v); }, {}, {"uint8_t", "uint64_t"}},
       {[](auto& ds) { std::optional<uint64_t> v; jx::raw::unpack(ds, v); }, bytes({1, 0}), {"uint64_t", "uint64_t"}},
       {[](auto& ds) { std::optional<jx::unsigned_int> v; jx::raw::unpack(ds, v); }, bytes({1, 0x80}), {"unsigned_int"}},
       {[](auto& ds) { std::optional<jx::signed_int> v; jx::raw::unpack(ds, v); }, bytes({1}), {"signed_int"}},
       {[](auto& ds) { std::optional<std::string> v; jx::raw::unpack(ds, v); }, bytes({1, 3, 'a'}), {"string"}},
       {[](auto& ds) { std::optional<std::vector<char>> v; jx::raw::unpack(ds, v); }, bytes({1, 3, 'a'}),
        {"std::vector<char>"}},
       {[](auto& ds) { std::optional<jx::time_point> v; jx::raw::unpack(ds, v); }, bytes({1, 0}),
        {"<none>", "jx::time_point"}},
   };
   for (auto& r : rows) {
      SCOPED_TRACE(r.types.back());
      jx::datastream<const char*> ds(r.in.data(), r.in.size());
      try {
         r.read(ds);
         FAIL();
      } catch (const jx::out_of_range_exception& e) {
         const auto m = messages(e);
         // One more than the listed types, because entry 0 is the stream's own failure; the loop
         // shifts its index for the same reason.
         ASSERT_EQ(m.size(), r.types.size() + 1);
         for (size_t i = 0; i < r.types.size(); ++i) EXPECT_EQ(m[i + 1].type, r.types[i]);
         EXPECT_EQ(m.back().format, "optional<${type}>");
      }
   }
}

TEST(raw_optional, byte_vector_cut_short_grows_nothing) {
   const auto in = bytes({1, 3, 'a', 'b'});
   jx::datastream<const char*> ds(in.data(), in.size());
   // The earlier content shows what becomes of an existing value: once a presence byte of 1 is
   // read it is replaced by an empty vector, and the failure does not bring the old one back.
   std::optional<std::vector<char>> v = std::vector<char>{'z'};
   EXPECT_THROW(jx::raw::unpack(ds, v), jx::out_of_range_exception);
   ASSERT_TRUE(v.has_value());
   EXPECT_TRUE(v->empty());  // nothing grows before the content is known to be there
   // Presence byte and length are consumed; the two body bytes that did arrive are not.
   EXPECT_EQ(ds.tellp(), 2u);
}

// ---------------------------------------------------------------- bit sets

TEST(raw_bitset, forms_and_limits) {
   // The size is written in bits, followed by whole bytes with the lowest bit first. Nine bits
   // need two bytes: bit 0 is the low bit of the first, bit 8 the low bit of the second.
   boost::dynamic_bitset<uint8_t> b(9);
   b.set(0);
   b.set(8);
   EXPECT_EQ(packed_hex(b), "09 01 01");
   EXPECT_EQ(packed_hex(boost::dynamic_bitset<uint8_t>()), "00");

   // Ten bits, stray bits 10 to 15 set in the stream: they are cleared.
   const auto in = bytes({10, 0xff, 0xff});
   auto back = jx::raw::unpack<boost::dynamic_bitset<uint8_t>>(in);
   EXPECT_EQ(back.size(), 10u);
   EXPECT_EQ(back.count(), 10u);
   // Only the two low bits of the second byte belong to the set, so ff comes back as 03.
   EXPECT_EQ(packed_hex(back), "0a ff 03");

   struct row {
      // The limit applies to bytes of storage, not to bits. The first prefix is 4 * 2,097,152 =
      // 8,388,608 bits, exactly 1,048,576 bytes; one more bit needs another byte and is refused.
      std::vector<char> prefix;
      bool ok;
   } rows[] = {{bytes({0x80, 0x80, 0x80, 0x04}), true}, {bytes({0x81, 0x80, 0x80, 0x04}), false}};
   for (const auto& r : rows) {
      std::vector<char> buf = r.prefix;
      buf.resize(buf.size() + 1024 * 1024 + 1, 0);
      jx::datastream<const char*> ds(buf.data(), buf.size());
      boost::dynamic_bitset<uint8_t> out(3);
      if (r.ok) {
         jx::raw::unpack(ds, out);
         EXPECT_EQ(out.size(), 8u * 1024u * 1024u);
         EXPECT_EQ(jx::raw::pack_size(out), 4u + 1024u * 1024u);
      } else {
         try {
            jx::raw::unpack(ds, out);
            FAIL();
         } catch (const jx::assert_exception& e) {
            EXPECT_EQ(e.get_log()[0].get_format(), "num_blocks <= MAX_NUM_ARRAY_ELEMENTS: ");
         }
         // The size is refused before the target is resized.
         EXPECT_EQ(out.size(), 3u);
      }
   }
   boost::dynamic_bitset<uint8_t> too_big(8u * 1024u * 1024u + 1);
   EXPECT_THROW((void)jx::raw::pack_size(too_big), jx::assert_exception);
}

TEST(raw_fixed, uint128_class_is_low_word_first) {
   // The constructor takes the high word first, but the packed form starts with the low one, so
   // the bytes of the second argument come out first.
   const jx::uint128 v(0x0102030405060708ull, 0x1112131415161718ull);
   EXPECT_EQ(packed_hex(v), "18 17 16 15 14 13 12 11 08 07 06 05 04 03 02 01");
   EXPECT_TRUE(jx::raw::unpack<jx::uint128>(jx::raw::pack(v)) == v);
}

TEST(raw_bitset, optional_bitset_names_the_bitset_type) {
   // Nine bits need two bytes and just one is present, so the second fails as a uint8_t. The bit
   // set adds no message of its own; the optional names it by its mangled type.
   const auto in = bytes({1, 9, 0xff});
   std::optional<boost::dynamic_bitset<uint8_t>> v;
   try {
      (void)jx::raw::unpack(in.data(), in.size(), v);
      FAIL();
   } catch (const jx::out_of_range_exception& e) {
      const auto m = messages(e);
      ASSERT_EQ(m.size(), 3u);
      EXPECT_EQ(m[1].type, "uint8_t");
      EXPECT_EQ(m[2].format, "optional<${type}>");
      EXPECT_EQ(m[2].type, "St7variantIJN5boost14dynamic_bitsetIhSaIhEEEEE");
   }
}

TEST(raw_bitset, short_input_leaves_target_unchanged) {
   // Seventeen bits need three bytes and two are present. The target keeps its two bits, so
   // nothing may be assigned until every byte has been read.
   const auto in = bytes({17, 0xff, 0xff});
   jx::datastream<const char*> ds(in.data(), in.size());
   boost::dynamic_bitset<uint8_t> out(2);
   out.set(1);
   EXPECT_THROW(jx::raw::unpack(ds, out), jx::out_of_range_exception);
   EXPECT_EQ(out.size(), 2u);
   EXPECT_TRUE(out.test(1));
}

// ---------------------------------------------------------------- reflected records and enums

TEST(raw_reflected, records_pack_members_in_order) {
   const record r{0x0102, "hi", 5u};
   // The parts are 02 01 for the integer, 02 68 69 for the string, and 01 05 00 00 00 for the
   // optional that is present.
   EXPECT_EQ(packed_hex(r), "02 01 02 68 69 01 05 00 00 00");
   EXPECT_EQ(jx::raw::unpack<record>(jx::raw::pack(r)), r);

   // A failing member names itself, then the record.
   const auto cut = bytes({2, 1, 5, 'a'});
   try {
      (void)jx::raw::unpack<record>(cut);
      FAIL();
   } catch (const jx::out_of_range_exception& e) {
      const auto& log = e.get_log();
      // The string announces five characters and has one. It adds no message itself, so the log
      // holds the stream's failure, the field and the record.
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[1].get_format(), "Error unpacking field ${field}");
      EXPECT_EQ(log[1].get_data()["field"].as_string(), "b");
      EXPECT_EQ(log[2].get_format(), "error unpacking ${type}");
      EXPECT_EQ(log[2].get_data()["type"].as_string(), "record");
   }
}

TEST(raw_reflected, reflector_init_runs_after_unpacking) {
   EXPECT_EQ(jx::raw::unpack<checked_record>(jx::raw::pack(checked_record{3})).v, 3u);
   // A record has no framing of its own, so a bare uint32_t has the same bytes as a checked_record
   // and can stand in for one holding the forbidden value 11.
   try {
      (void)jx::raw::unpack<checked_record>(jx::raw::pack(uint32_t(11)));
      FAIL();
   } catch (const jx::std_exception_wrapper& e) {
      // The hook's standard exception arrives wrapped, with its text kept under "what" and the
      // record's context in the same single message.
      EXPECT_EQ(e.code(), 13);
      EXPECT_EQ(e.get_log()[0].get_format(), "${what}: error unpacking ${type}");
      EXPECT_EQ(e.get_log()[0].get_data()["what"].as_string(), "v too large");
   }
}

TEST(raw_reflected, enums_pack_as_signed_64_bits) {
   // Eight bytes are written although the enum is stored in one, so changing its underlying type
   // does not change the packed form.
   EXPECT_EQ(packed_hex(colour::blue), "c8 00 00 00 00 00 00 00");
   EXPECT_EQ(jx::raw::unpack<colour>(jx::raw::pack(colour::blue)), colour::blue);
}

// ---------------------------------------------------------------- dynamic values

TEST(raw_variant, binary_form) {
   struct row {
      // Each value starts with a tag byte for its kind. Integers follow in a fixed eight bytes,
      // while strings and containers start with a varint length or count. Elements carry their own
      // tags: an array holding the integer 1 is 06, count 01, tag 01, then eight bytes of value.
      jx::variant value;
      std::string packed;
   } rows[] = {
       {jx::variant(), "00"},
       {jx::variant(true), "04 01"},
       {jx::variant(false), "04 00"},
       {jx::variant(int64_t(-2)), "01 fe ff ff ff ff ff ff ff"},
       {jx::variant(uint64_t(1)), "02 01 00 00 00 00 00 00 00"},
       {jx::variant(1.5), "03 00 00 00 00 00 00 f8 3f"},
       {jx::variant("abc"), "05 03 61 62 63"},
       {jx::variant(""), "05 00"},
       {jx::variant(jx::blob()), "08 00"},
       {jx::variant(jx::variants()), "06 00"},
       {jx::variant(jx::variant_object()), "07 00"},
       {jx::variant(jx::variants{jx::variant(int64_t(1))}), "06 01 01 01 00 00 00 00 00 00 00"},
       {jx::variant(jx::mutable_variant_object()("a", jx::variant())), "07 01 01 61 00"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.packed);
      // The counting pass sizes the buffer and the second pass writes into it. If the two
      // disagreed, the write would throw or leave bytes unused.
      jx::datastream<size_t> counter;
      jx::raw::pack(counter, r.value);
      std::vector<char> buf(counter.tellp());
      jx::datastream<char*> ds(buf.data(), buf.size());
      jx::raw::pack(ds, r.value);
      EXPECT_EQ(ds.remaining(), 0u);
      EXPECT_EQ(hex(buf), r.packed);
   }
}

TEST(raw_variant, limits_and_partial_writes) {
   jx::variants many(1024 * 1024 + 1);
   jx::datastream<size_t> counter;
   try {
      jx::raw::pack(counter, jx::variant(std::move(many)));
      FAIL();
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_format(), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   }
   EXPECT_EQ(counter.tellp(), 1u);  // the tag byte only

   jx::mutable_variant_object obj;
   obj("a", jx::variant(true));
   // The second key is one byte over the limit, so packing fails in the middle of the object,
   // after the first entry has gone out.
   obj(std::string(size_t(20 * 1024 * 1024) + 1, 'k'), jx::variant());
   jx::datastream<size_t> counter2;
   try {
      jx::raw::pack(counter2, jx::variant(std::move(obj)));
      FAIL();
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(e.get_log()[0].get_format(), "v.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
   }
   EXPECT_EQ(counter2.tellp(), 1u + 1u + 2u + 2u);  // tag, count, first key, first value

   // A fixed-width payload that does not fit writes none of its bytes.
   std::vector<char> buf(5);
   // The tag fits and leaves four bytes for a payload of eight, so the position must stay at 1.
   jx::datastream<char*> ds(buf.data(), buf.size());
   EXPECT_THROW(jx::raw::pack(ds, jx::variant(uint64_t(7))), jx::out_of_range_exception);
   EXPECT_EQ(ds.tellp(), 1u);
}

// ---------------------------------------------------------------- types of other libraries

namespace other {
struct money {
   int64_t cents = 0;
   bool operator==(const money&) const = default;
};
}  // namespace other

// Declared after the codec: a specialisation is found wherever the type appears.
template <>
struct jx::raw::codec<other::money> {
   template <typename S>
   static void pack(S& s, const other::money& m) {
      // The amount travels as a 32-bit zigzag varint, so it has to fit an int32_t to come back
      // unchanged.
      jx::raw::pack(s, jx::signed_int(static_cast<int32_t>(m.cents)));
   }
   template <typename S>
   static void unpack(S& s, other::money& m) {
      // Reading into a local first leaves the target as it was if the varint is cut short.
      jx::signed_int v;
      jx::raw::unpack(s, v);
      m.cents = v.value;
   }
};

TEST(raw_codec, specialisations_reach_into_containers) {
   const std::vector<std::optional<other::money>> v = {other::money{-1}, std::nullopt, other::money{64}};
   // Count 3, then 01 01 for -1, 00 for the absent value, and 01 80 01 for 64. A codec that was
   // not picked up inside the containers would not give these short forms.
   EXPECT_EQ(packed_hex(v), "03 01 01 00 01 80 01");
   EXPECT_EQ(jx::raw::unpack<std::vector<std::optional<other::money>>>(jx::raw::pack(v)), v);
}

TEST(raw_memory_writer, can_be_read_back) {
   std::vector<char> buf(16);
   jx::datastream<char*> out(buf.data(), buf.size());
   jx::raw::pack(out, std::optional<std::string>("ok"));
   jx::raw::pack(out, int32_t(-3));
   // The reader is bounded by what was written, 4 + 4 = 8 bytes, not by the 16-byte buffer. That
   // is why the third read below runs out at its presence byte instead of finding the zeros
   // behind.
   jx::datastream<char*> in(buf.data(), out.tellp());
   std::optional<std::string> s;
   int32_t i = 0;
   jx::raw::unpack(in, s);
   jx::raw::unpack(in, i);
   EXPECT_EQ(s, "ok");
   EXPECT_EQ(i, -3);
   try {
      jx::raw::unpack(in, s);
      FAIL();
   } catch (const jx::out_of_range_exception& e) {
      ASSERT_EQ(e.get_log().size(), 3u);
      EXPECT_EQ(e.get_log()[2].get_format(), "optional<${type}>");
      EXPECT_EQ(e.get_log()[2].get_data()["type"].as_string(), "string");
   }
}

TEST(raw_sinks, hash_and_standard_streams_receive_the_memory_bytes) {
   const std::vector<uint8_t> v = {1, 2, 3, 250};
   const std::vector<std::pair<uint16_t, std::vector<char>>> ext = {{7, {'x', 'y'}}};
   const auto expected = jx::raw::pack(v);

   jx::sha256::encoder enc;
   jx::raw::pack(enc, v);
   // The encoder is used directly as a stream; an equal digest shows that it received the same
   // bytes in the same order as the memory writer.
   EXPECT_EQ(enc.result(), jx::sha256::hash(expected.data(), static_cast<uint32_t>(expected.size())));

   std::ostringstream os;
   jx::raw::pack(os, v);
   // Two values packed one after the other are simply joined, with nothing between them or after
   // the last.
   jx::raw::pack(os, ext);
   auto both = expected;
   const auto ext_bytes = jx::raw::pack(ext);
   both.insert(both.end(), ext_bytes.begin(), ext_bytes.end());
   EXPECT_EQ(os.str(), std::string(both.begin(), both.end()));
}

TEST(raw_containers, flat_containers_sort_and_drop_repeats) {
   const auto in = bytes({4, 1, 'c', 1, 'a', 1, 'c', 1, 'b'});
   const auto set = jx::raw::unpack<boost::container::flat_set<std::string>>(in);
   // Four strings are announced and "c" comes twice, so three remain, in sorted order rather than
   // in the order read.
   EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), (std::vector<std::string>{"a", "b", "c"}));
   EXPECT_EQ(packed_hex(set), "03 01 61 01 62 01 63");

   // Key 2 twice: the first value stays, as with std::map.
   const auto min = bytes({3, 2, 20, 1, 10, 2, 99});
   const auto map = jx::raw::unpack<boost::container::flat_map<uint8_t, uint8_t>>(min);
   // Decoding the same bytes with std::map checks that both kinds treat the repeated key alike: 2
   // keeps 20, and the later 99 is read and dropped.
   const auto std_map = jx::raw::unpack<std::map<uint8_t, uint8_t>>(min);
   EXPECT_EQ((std::map<uint8_t, uint8_t>(map.begin(), map.end())), std_map);
   EXPECT_EQ(map.at(2), 20);
}
