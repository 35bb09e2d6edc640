// Bounds of the memory streams.

#include <jx/exception/exception.hpp>
#include <jx/io/datastream.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// What a failed access reports: the operation, the full length of the stream, and by how many
// bytes the request went past the end.
struct overrun {
   std::string method;
   uint64_t len;
   int64_t over;
};

// Runs f and returns the fields of the overrun it must raise. The types of len and over are
// checked before they are read; an exception of another type passes through.
overrun catch_overrun(const std::function<void()>& f) {
   try {
      f();
   } catch (const jx::out_of_range_exception& e) {
      EXPECT_EQ(e.code(), 8);
      EXPECT_EQ(e.get_log().size(), 1u);
      const auto data = e.get_log()[0].get_data();
      EXPECT_EQ(e.get_log()[0].get_format(), "${method} datastream of length ${len} over by ${over}");
      EXPECT_TRUE(data["len"].is_uint64());
      EXPECT_TRUE(data["over"].is_int64());
      return {data["method"].as_string(), data["len"].as_uint64(), data["over"].as_int64()};
   }
   ADD_FAILURE() << "no exception";
   // Reached only after the failure is recorded; the zeroed result lets the caller go on.
   return {};
}

}  // namespace

TEST(datastream, every_access_checks_what_is_left) {
   std::vector<char> buf(20, 'x');
   // The expected overrun is the bytes asked for minus the bytes left: reading 8 after skipping 17
   // of 20 leaves 3, so it is over by 5. A put reports itself as "write".
   struct row {
      const char* name;
      size_t skip_first;
      std::function<void(jx::datastream<char*>&)> access;
      overrun expected;
   } rows[] = {
       {"get at the end", 20, [](auto& ds) { char c; ds.get(c); }, {"get", 20, 1}},
       {"read 8 with 3 left", 17, [](auto& ds) { char d[8]; ds.read(d, 8); }, {"read", 20, 5}},
       {"write 4 with 1 left", 19, [](auto& ds) { ds.write("abcd", 4); }, {"write", 20, 3}},
       {"put at the end", 20, [](auto& ds) { ds.put('a'); }, {"write", 20, 1}},
       {"skip past the end", 10, [](auto& ds) { ds.skip(11); }, {"skip", 20, 1}},
   };
   for (auto& r : rows) {
      SCOPED_TRACE(r.name);
      // A new stream for each row, over the same buffer, so one check after the loop covers the
      // writes of all rows.
      jx::datastream<char*> ds(buf.data(), buf.size());
      ds.skip(r.skip_first);
      const auto got = catch_overrun([&] { r.access(ds); });
      EXPECT_EQ(got.method, r.expected.method);
      EXPECT_EQ(got.len, r.expected.len);
      EXPECT_EQ(got.over, r.expected.over);
      EXPECT_EQ(ds.tellp(), r.skip_first);  // a failed access moves nothing
   }
   EXPECT_EQ(buf, std::vector<char>(20, 'x'));  // and writes nothing
}

TEST(datastream, reader_moves_exactly_what_it_takes) {
   const char data[] = {1, 2, 3, 4, 5};
   jx::datastream<const char*> ds(data, sizeof(data));
   char out[4] = {};
   ds.read(out, 0);  // a read of nothing succeeds, also with a null-free empty copy
   ds.read(out, 4);
   EXPECT_EQ(std::string(out, 4), std::string(data, 4));
   char c = 0;
   ds.get(c);
   EXPECT_EQ(c, 5);
   EXPECT_EQ(ds.remaining(), 0u);
   const auto got = catch_overrun([&] { ds.read(out, 1); });
   EXPECT_EQ(got.method, "read");
   // The length is that of the whole stream, not the 0 bytes left after 4 + 1 were taken.
   EXPECT_EQ(got.len, 5u);
   EXPECT_EQ(got.over, 1);

   // An empty stream over no buffer at all.
   jx::datastream<const char*> empty(nullptr, 0);
   empty.read(nullptr, 0);
   EXPECT_EQ(catch_overrun([&] { char x; empty.get(x); }).len, 0u);
}

TEST(datastream, size_counter_adds_and_never_fails) {
   jx::datastream<size_t> ds;
   // The counter only adds up sizes, so a null source with a length of 10 is fine: 10 + 1 + 0 =
   // 11.
   ds.write(nullptr, 10);
   ds.put('a');
   ds.write(nullptr, 0);
   EXPECT_EQ(ds.tellp(), 11u);
}
