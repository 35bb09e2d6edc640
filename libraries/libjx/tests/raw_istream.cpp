// Packed decoding from standard input streams: with and without stream exceptions, a
// stream that runs short is an error on every field.

#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds an input stream over the listed byte values. The list takes ints so that values such as
// 0x80 need no cast at the call; the flag turns on throwing for end of data and failed reads,
// which the decoders have to handle differently from a silent state change.
std::istringstream stream_of(std::initializer_list<int> list, bool with_exceptions) {
   std::string s;
   for (int b : list) s += static_cast<char>(b);
   std::istringstream in(s);
   if (with_exceptions) in.exceptions(std::ios::eofbit | std::ios::failbit);
   return in;
}

// Collects the "type" entry of every log message in log order. A message without that entry yields
// an empty string instead of being skipped, so positions in the result still match positions in
// the log and a test can tell a message without a type from a missing message.
std::vector<std::string> types_of(const jx::exception& e) {
   std::vector<std::string> out;
   for (const auto& m : e.get_log()) {
      const auto d = m.get_data();
      const auto it = d.find("type");
      out.push_back(it == d.end() ? "" : it->value().as_string());
   }
   return out;
}

using reader = std::function<void(std::istream&)>;

}  // namespace

// Packs one value of each kind into a single stream and unpacks them in the same order. Nothing
// between the fields marks where one ends, so a decoder that takes a byte too many or too few also
// spoils the fields after it.
TEST(raw_istream, values_round_trip) {
   std::ostringstream out;
   jx::raw::pack(out, uint8_t(1));
   jx::raw::pack(out, uint16_t(0x0203));
   jx::raw::pack(out, int64_t(-4));
   jx::raw::pack(out, static_cast<unsigned __int128>(5));
   jx::raw::pack(out, jx::time_point(jx::microseconds(6)));
   jx::raw::pack(out, std::optional<uint32_t>(7));
   jx::raw::pack(out, std::vector<uint8_t>{8, 9});
   jx::raw::pack(out, std::string("ten"));
   jx::raw::pack(out, std::set<std::string>{"a", "b"});
   jx::raw::pack(out, std::vector<std::pair<uint16_t, std::vector<char>>>{{11, {'x'}}});
   jx::raw::pack(out, float128_t{{12, 13}});
   jx::raw::pack(out, true);

   std::istringstream in(out.str());
   uint8_t a;
   uint16_t b;
   int64_t c;
   unsigned __int128 d;
   jx::time_point e;
   std::optional<uint32_t> f;
   std::vector<uint8_t> g;
   std::string h;
   std::set<std::string> i;
   std::vector<std::pair<uint16_t, std::vector<char>>> j;
   float128_t k{};
   bool l = false;
   jx::raw::unpack(in, a);
   jx::raw::unpack(in, b);
   jx::raw::unpack(in, c);
   jx::raw::unpack(in, d);
   jx::raw::unpack(in, e);
   jx::raw::unpack(in, f);
   jx::raw::unpack(in, g);
   jx::raw::unpack(in, h);
   jx::raw::unpack(in, i);
   jx::raw::unpack(in, j);
   jx::raw::unpack(in, k);
   jx::raw::unpack(in, l);
   EXPECT_EQ(a, 1);
   EXPECT_EQ(b, 0x0203);
   EXPECT_EQ(c, -4);
   // Compared inside EXPECT_TRUE, so gtest gets a bool and needs no way to print a 128-bit
   // integer.
   EXPECT_TRUE(d == 5);
   EXPECT_EQ(e, jx::time_point(jx::microseconds(6)));
   EXPECT_EQ(f, 7u);
   EXPECT_EQ(g, (std::vector<uint8_t>{8, 9}));
   EXPECT_EQ(h, "ten");
   EXPECT_EQ(i, (std::set<std::string>{"a", "b"}));
   // ASSERT, not EXPECT: the next line indexes the vector and must not run when it is empty.
   ASSERT_EQ(j.size(), 1u);
   EXPECT_EQ(j[0].first, 11);
   EXPECT_EQ(k.v[0], 12u);
   EXPECT_EQ(k.v[1], 13u);
   EXPECT_TRUE(l);
   char rest;
   // The reads must have used up all the bytes; a leftover byte would mean that some decoder read
   // less than its packer wrote.
   EXPECT_FALSE(in.get(rest));
}

TEST(raw_istream, stream_exceptions_are_wrapped_inside_guarded_steps) {
   struct row {
      const char* name;
      std::vector<int> bytes;
      reader read;
      // Types of all the log messages, the first included. The cut optional lists uint32_t twice:
      // its flag byte 1 announces a value, the value's own step fails after one of four bytes, and
      // the optional's step adds a second message.
      std::vector<std::string> types;
   } rows[] = {
       {"uint32_t from 3 bytes", {1, 2, 3}, [](std::istream& s) { uint32_t v; jx::raw::unpack(s, v); }, {"uint32_t"}},
       {"float64_t from 5 bytes", {1, 2, 3, 4, 5}, [](std::istream& s) { float64_t v; jx::raw::unpack(s, v); },
        {"double", "St7variantIJ9float64_tEE"}},
       {"optional value cut", {1, 2}, [](std::istream& s) { std::optional<uint32_t> v; jx::raw::unpack(s, v); },
        {"uint32_t", "uint32_t"}},
   };
   for (auto& r : rows) {
      SCOPED_TRACE(r.name);
      std::string s;
      for (int b : r.bytes) s += static_cast<char>(b);
      std::istringstream in(s);
      in.exceptions(std::ios::eofbit | std::ios::failbit);
      try {
         r.read(in);
         FAIL() << "no exception";
      } catch (const jx::std_exception_wrapper& e) {
         EXPECT_EQ(e.code(), 13);
         EXPECT_EQ(e.get_log()[0].get_format(), "${what}: error unpacking ${type}");
         EXPECT_EQ(types_of(e), r.types);
         // The stream's own exception stays reachable through the wrapper.
         EXPECT_TRUE(e.get_inner_exception());
      }
   }
}

// For strings and byte vectors the length prefix and the string body are read with no step around
// them that adds context, so callers that turn stream exceptions on must also expect
// std::ios_base::failure itself.
TEST(raw_istream, stream_exceptions_pass_bare_outside_guarded_steps) {
   reader reads[] = {
       [](std::istream& s) { std::string v; jx::raw::unpack(s, v); },
       [](std::istream& s) { std::vector<uint8_t> v; jx::raw::unpack(s, v); },
   };
   for (auto& read : reads) {
      // The two inputs fail at different points of the prefix: no byte at all, and 0x80, whose
      // high bit announces a further byte that never comes.
      for (auto bytes : {std::string(""), std::string("\x80", 1)}) {
         std::istringstream in(bytes);
         in.exceptions(std::ios::eofbit | std::ios::failbit);
         EXPECT_THROW(read(in), std::ios_base::failure);
      }
   }
   // Declares five characters and holds two. The literal is split because "\x05ab" would be read
   // as one long hex escape.
   std::istringstream body(std::string("\x05" "ab", 3));
   body.exceptions(std::ios::eofbit | std::ios::failbit);
   std::string v = "old";
   EXPECT_THROW(jx::raw::unpack(body, v), std::ios_base::failure);
   EXPECT_EQ(v, "old");
}

TEST(raw_istream, short_reads_without_stream_exceptions_throw) {
   // A stream without exceptions reports a short read only in its state; the decoders
   // must not hand back stale or zero-filled values.
   struct row {
      const char* name;
      // The input stops short at a chosen point. For "extension data" it holds one entry, the
      // two-byte id 1, a declared data length of 4 and a single data byte.
      std::vector<int> bytes;
      reader read;
      std::vector<std::string> types;  // of the messages after the first
   } rows[] = {
       {"uint32_t", {1, 2, 3}, [](std::istream& s) { uint32_t v; jx::raw::unpack(s, v); }, {"uint32_t"}},
       {"int64_t", {}, [](std::istream& s) { int64_t v; jx::raw::unpack(s, v); }, {"int64_t"}},
       {"time_point", {1}, [](std::istream& s) { jx::time_point v; jx::raw::unpack(s, v); }, {""}},
       {"float64_t", {1}, [](std::istream& s) { float64_t v; jx::raw::unpack(s, v); },
        {"double", "St7variantIJ9float64_tEE"}},
       {"vector count only", {3}, [](std::istream& s) { std::vector<uint8_t> v; jx::raw::unpack(s, v); }, {"uint8_t"}},
       {"string body", {3, 'a'}, [](std::istream& s) { std::string v; jx::raw::unpack(s, v); }, {}},
       {"prefix missing", {}, [](std::istream& s) { std::string v; jx::raw::unpack(s, v); }, {}},
       {"prefix cut", {0x80, 0x80}, [](std::istream& s) { std::set<std::string> v; jx::raw::unpack(s, v); }, {}},
       {"extension data", {1, 1, 0, 4, 'a'},
        [](std::istream& s) { std::vector<std::pair<uint16_t, std::vector<char>>> v; jx::raw::unpack(s, v); }, {}},
       {"bool", {}, [](std::istream& s) { bool v; jx::raw::unpack(s, v); }, {"uint8_t"}},
   };
   for (auto& r : rows) {
      SCOPED_TRACE(r.name);
      std::string s;
      for (int b : r.bytes) s += static_cast<char>(b);
      std::istringstream in(s);
      try {
         r.read(in);
         FAIL() << "no exception";
      } catch (const jx::out_of_range_exception& e) {
         auto types = types_of(e);
         // Drops the message of the failed read itself, leaving those added by the steps around
         // it. The string and prefix rows expect none, while bool expects the uint8_t it is read
         // through.
         types.erase(types.begin());
         EXPECT_EQ(types, r.types);
      }
   }
}

TEST(raw_istream, a_failed_stream_delivers_nothing_more) {
   // One byte for a two-byte integer, so the first read fails and leaves the stream in a failed
   // state.
   auto in = stream_of({1}, false);
   uint16_t v = 0;
   EXPECT_THROW(jx::raw::unpack(in, v), jx::out_of_range_exception);
   in.str(std::string("\x01\x02", 2));  // data again, but the stream stays failed
   EXPECT_THROW(jx::raw::unpack(in, v), jx::out_of_range_exception);
   // Replacing the buffer did not reset the state; clear() does. The low byte comes first, so 01
   // 02 then reads as 0x01 + (0x02 << 8) = 0x0201.
   in.clear();
   jx::raw::unpack(in, v);
   EXPECT_EQ(v, 0x0201);
}

TEST(raw_istream, checks_and_edge_values) {
   {
      // The four 0x80 bytes carry no value bits and the fifth adds 1 << 28. No element follows,
      // yet an assert_exception is expected and not a short read, so the count must be checked
      // before elements are read.
      auto in = stream_of({0x80, 0x80, 0x80, 0x80, 0x01}, false);  // 2^28
      std::vector<uint8_t> v;
      try {
         jx::raw::unpack(in, v);
         FAIL();
      } catch (const jx::assert_exception& e) {
         EXPECT_EQ(e.get_log()[0].get_format(), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
      }
   }
   {
      // Four bytes give 28 one-bits and the low half of the fifth gives the last four: the largest
      // 32-bit value.
      auto in = stream_of({0xff, 0xff, 0xff, 0xff, 0x0f}, false);
      jx::unsigned_int v;
      jx::raw::unpack(in, v);
      EXPECT_EQ(v.value, 4294967295u);
   }
   {
      // Flag 0 must empty an optional that already holds a value.
      auto in = stream_of({0}, false);
      std::optional<uint32_t> v = 5;
      jx::raw::unpack(in, v);
      EXPECT_FALSE(v.has_value());
   }
   {
      // The flag byte may be 0 or 1; 2 & ~1 is 2, so the check refuses it before a value is read.
      auto in = stream_of({2}, false);
      std::optional<uint32_t> v;
      try {
         jx::raw::unpack(in, v);
         FAIL();
      } catch (const jx::assert_exception& e) {
         ASSERT_EQ(e.get_log().size(), 2u);
         EXPECT_EQ(e.get_log()[0].get_format(), "(b & ~1) == 0: ");
         EXPECT_EQ(e.get_log()[1].get_format(), "optional<${type}>");
      }
   }
   {
      // Two equal elements are accepted and collapse into one, so the resulting set may be smaller
      // than the declared count.
      auto in = stream_of({2, 1, 'q', 1, 'q'}, false);
      std::set<std::string> v;
      jx::raw::unpack(in, v);
      EXPECT_EQ(v, std::set<std::string>{"q"});
   }
   {
      auto in = stream_of({0}, false);
      std::string v = "text";
      jx::raw::unpack(in, v);
      EXPECT_TRUE(v.empty());
   }
}

TEST(raw_istream, lying_length_fails_and_keeps_the_old_value) {
   // A 20 MiB length over a stream that holds 3 bytes: the body is read in steps, so
   // the string never grows to the declared size.
   auto in = stream_of({0x80, 0x80, 0x80, 0x0a, 'a', 'b', 'c'}, false);
   std::string v = "old";
   EXPECT_THROW(jx::raw::unpack(in, v), jx::out_of_range_exception);
   EXPECT_EQ(v, "old");
}
