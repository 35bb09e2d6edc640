// The read-only positional file and its buffered read stream.

#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/random_access_file.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include "child_answer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class random_access_file_test : public ::testing::Test {
 protected:
   jx::temp_directory dir;

   std::filesystem::path file_with(const std::string& name, const std::string& content) {
      const auto p = dir.path() / name;
      std::ofstream(p, std::ios::binary) << content;
      return p;
   }
};

/// Opens `p` in a child process and returns the message it was refused with, or what else
/// became of it. The helper ends only a child that waits on a pipe (one opened for reading
/// without O_NONBLOCK); a refusal comes however loaded the machine.
std::string open_in_child(const std::filesystem::path& p) {
   return jx_test::answer_in_child([&]() -> std::string {
      try {
         jx::random_access_file f(p);
         return "opened";
      } catch (const jx::assert_exception& e) {
         return e.get_log().empty() ? "no message" : e.get_log()[0].get_message();
      }
   });
}

std::string ten_bytes() { return std::string("\x01\x00\x00\x00\x02\x00\x00\x00\x03\x04", 10); }

}  // namespace

TEST_F(random_access_file_test, opening_a_missing_file_fails) {
   const auto p = dir.path() / "absent";
   try {
      jx::random_access_file f(p);
      FAIL();
   } catch (const jx::assert_exception& e) {
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_message(),
                "fd != -1: Failed to open " + p.generic_string() + ": " + std::strerror(ENOENT));
   }
}

// A file read by position must be a regular file: a pipe at the name is refused at once, not
// waited on for a writer; a device or a directory is refused for what it is.
TEST_F(random_access_file_test, a_file_that_is_not_regular_is_refused_for_what_it_is) {
   struct odd_file {
      const char* name;
      std::function<void(const std::filesystem::path&)> make;
      const char* kind;
   };
   const odd_file cases[] = {
      {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a named pipe (FIFO)"},
      {"link to /dev/null", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); },
       "a character device"},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "a directory"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto p = dir.path() / ("odd-" + std::to_string(&c - cases));
      c.make(p);
      EXPECT_EQ(open_in_child(p),
                "fd != -1: Failed to open " + p.generic_string() + ": it is " + c.kind + ", not a regular file");
   }
}

TEST_F(random_access_file_test, end_of_file_inside_a_value) {
   const auto p = file_with("ten", ten_bytes());
   jx::random_access_file f(p);
   auto ds = f.read_ds(0);
   uint32_t a = 0, b = 0;
   jx::raw::unpack(ds, a);
   jx::raw::unpack(ds, b);
   EXPECT_EQ(a, 1u);
   EXPECT_EQ(b, 2u);
   uint64_t c = 0;
   try {
      jx::raw::unpack(ds, c);
      FAIL();
   } catch (const jx::out_of_range_exception& e) {
      const auto& log = e.get_log();
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].get_format(), "unexpected end of file ${fn}");
      EXPECT_EQ(log[0].get_message(), "unexpected end of file " + p.generic_string());
      EXPECT_EQ(log[0].get_context().get_log_level(), jx::log_level::error);
      EXPECT_EQ(log[1].get_format(), "error unpacking ${type}");
      EXPECT_EQ(log[1].get_data()["type"].as_string(), "uint64_t");
      EXPECT_EQ(log[1].get_context().get_log_level(), jx::log_level::warn);
   }
   EXPECT_EQ(ds.tellp(), 8);  // the bytes fetched stay buffered
}

TEST_F(random_access_file_test, streams_start_where_they_are_made) {
   const auto p = file_with("ten", ten_bytes());
   jx::random_access_file f(p);
   auto ds = f.read_ds(6);
   uint32_t v = 0;
   jx::raw::unpack(ds, v);
   EXPECT_EQ(v, 0x04030000u);
   uint8_t more;
   EXPECT_THROW(jx::raw::unpack(ds, more), jx::out_of_range_exception);

   // Streams at other positions are independent, and keep the file open.
   std::optional<jx::random_access_file::read_datastream> later;
   {
      jx::random_access_file g(p);
      later.emplace(g.read_ds(8));
   }
   bool flag = false;
   jx::raw::unpack(*later, more);
   EXPECT_EQ(more, 3);
   EXPECT_THROW(jx::raw::unpack(*later, flag), jx::assert_exception);  // byte 4 is no bool
}

TEST_F(random_access_file_test, bool_check_adds_no_message_of_its_own) {
   const auto p = file_with("bools", std::string("\x01\x00\x02", 3));
   jx::random_access_file f(p);
   auto ds = f.read_ds(0);
   bool a = false, b = true, c = false;
   jx::raw::unpack(ds, a);
   jx::raw::unpack(ds, b);
   EXPECT_TRUE(a);
   EXPECT_FALSE(b);
   try {
      jx::raw::unpack(ds, c);
      FAIL();
   } catch (const jx::assert_exception& e) {
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_format(), "(b & ~1) == 0: ");
   }
}

TEST_F(random_access_file_test, long_files_read_across_refills) {
   // 200,003 bytes: values straddle every 64 KiB fetch boundary.
   std::string content;
   for (uint32_t i = 0; content.size() < 200000; ++i) content.append(reinterpret_cast<const char*>(&i), 4);
   content.append("xyz");
   const auto p = file_with("long", content);
   jx::random_access_file f(p);
   EXPECT_EQ(f.size(), content.size());
   auto ds = f.read_ds(3);  // unaligned start
   std::string seen = content.substr(0, 3);
   for (size_t pos = 3; pos + 8 <= content.size(); pos += 8) {
      uint64_t v;
      jx::raw::unpack(ds, v);
      seen.append(reinterpret_cast<const char*>(&v), 8);
      ASSERT_EQ(ds.tellp(), static_cast<int64_t>(pos + 8));
   }
   EXPECT_EQ(seen, content.substr(0, seen.size()));
   EXPECT_EQ(content.size() - seen.size(), 0u);
}

TEST_F(random_access_file_test, read_from_fills_scattered_regions) {
   const auto p = file_with("ten", ten_bytes());
   jx::random_access_file f(p);
   char a[3], b[4];
   std::array<boost::asio::mutable_buffer, 2> bufs = {boost::asio::buffer(a), boost::asio::buffer(b)};
   EXPECT_EQ(f.read_from(bufs, 2), 7);
   EXPECT_EQ(std::string(a, 3), std::string("\x00\x00\x02", 3));
   EXPECT_EQ(std::string(b, 4), std::string("\x00\x00\x00\x03", 4));
   EXPECT_EQ(f.read_from(bufs, 8), 2);
   EXPECT_EQ(f.read_from(bufs, 10), 0);
}
