// The positioned file and the packed streams over it.

#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include "terminal_test_support.hpp"
#include "byte_comparisons.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each test gets its own temporary directory. Files are prepared and checked with plain standard
// streams, so the bytes a test expects never pass through the class under test. The helpers chain:
// file_with makes a file, open_as opens it, failure_text turns a refusal into text to compare and
// read_all shows what reached the file.
class cfile_test : public ::testing::Test {
 protected:
   jx::temp_directory dir;

   std::filesystem::path file_with(const std::string& name, const std::string& content) {
      const auto p = dir.path() / name;
      // The stream is a temporary that ends with this statement, so the content is flushed and
      // closed before the path is handed out.
      std::ofstream(p, std::ios::binary) << content;
      return p;
   }
   // A file that cannot be opened comes back as an empty string, so the caller's comparison is
   // what fails.
   static std::string read_all(const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
   }
   // Only std::ios_base::failure is caught; an exception of another type leaves the helper and
   // fails the test. Where nothing is thrown the failure is recorded here and the empty string
   // returned does not match the caller's expected text either.
   static std::string failure_text(const std::function<void()>& f) {
      try {
         f();
      } catch (const std::ios_base::failure& e) {
         return e.what();
      }
      ADD_FAILURE() << "no std::ios_base::failure";
      return {};
   }
   // Serves both jx::cfile and the packed streams over it, which take the path and the mode in the
   // same two calls. The open object is returned by value, so T has to be movable.
   template <typename T>
   static T open_as(const std::filesystem::path& p, const char* mode) {
      T f;
      f.set_path(p);
      f.open(mode);
      return f;
   }
};

using crc32 = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

}  // namespace

TEST_F(cfile_test, closed_object_refuses_every_stream_operation) {
   jx::cfile f;
   EXPECT_FALSE(f.is_open());
   // The block size is the one question here that is answered without an open file.
   EXPECT_EQ(f.block_size(), 4096u);
   char c;
   // Each operation is its own callable, so one that throws does not keep the rest from being
   // tried.
   std::vector<std::function<void()>> ops = {
       [&] { f.read(&c, 1); },  [&] { f.write(&c, 1); },   [&] { f.seek(0); },
       [&] { f.seek_end(0); },  [&] { f.skip(1); },        [&] { (void)f.tellp(); },
       [&] { f.flush(); },      [&] { (void)f.descriptor(); }, [&] { f.punch_hole(0, 1 << 20); },
   };
   for (auto& op : ops) EXPECT_NE(failure_text(op).find(" is not open"), std::string::npos);
   f.close();  // closing a closed file does nothing
}

TEST_F(cfile_test, failed_open_leaves_the_object_not_open) {
   const auto present = file_with("present", "abc");
   jx::cfile f;
   f.set_path(present);
   f.open("rb");
   ASSERT_TRUE(f.is_open());

   const auto missing = dir.path() / "missing";
   // The object still holds the first file open here, so the failed open below has to drop that
   // stream as well as report its own error.
   f.set_path(missing);
   EXPECT_EQ(failure_text([&] { f.open("rb"); }),
             "cfile unable to open: " + missing.generic_string() + " in mode: rb: " + std::strerror(ENOENT));
   EXPECT_FALSE(f.is_open());
   char c;
   EXPECT_NE(failure_text([&] { f.read(&c, 1); }).find(" is not open"), std::string::npos);

   // The path set before the failure is still in place: the object can be opened again with no new
   // set_path, and the append mode creates the file that "rb" could not find.
   f.open("ab+");  // creates it
   EXPECT_TRUE(f.is_open());
   EXPECT_TRUE(std::filesystem::exists(missing));
}

TEST_F(cfile_test, an_adopted_descriptor_is_read_and_a_failed_open_reported_as_open_does) {
   const auto p = file_with("adopted", "0123456789");
   jx::cfile f;
   f.set_path(p);
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_NE(fd, -1);
   f.adopt(fd, "rb");
   ASSERT_TRUE(f.is_open());
   // The descriptor is taken over, not duplicated: the same number comes back.
   EXPECT_EQ(f.descriptor(), fd);
   char buf[4];
   f.read(buf, 4);
   EXPECT_EQ(std::string(buf, 4), "0123");
   f.seek_end(0);
   EXPECT_EQ(f.tellp(), 10u);

   // An open that failed before (-1) leaves the object not open, with open()'s failure.
   EXPECT_EQ(failure_text([&] { f.adopt(-1, "rb"); }),
             "cfile unable to open: " + p.generic_string() + " in mode: rb: iostream error");
   EXPECT_FALSE(f.is_open());
   // F_GETFD fails on a descriptor that is not open. The check sits right after the failed adopt,
   // before another open could be given the same number.
   EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the stream held before was not closed";
}

// On Linux a session leader without a controlling terminal acquires one by opening a terminal
// without O_NOCTTY. The open therefore runs through call_as_session_leader, and through a symbolic
// link, so that the path itself does not look like a terminal.
TEST_F(cfile_test, a_terminal_opened_by_name_never_becomes_the_controlling_terminal) {
   using namespace jx::test;
   const pseudo_terminal terminal;
   ASSERT_TRUE(terminal.ok()) << "no pseudo-terminal: " << std::strerror(errno);
   const std::filesystem::path name = dir.path() / "terminal";
   std::filesystem::create_symlink(terminal.slave, name);
   // None of these modes truncates; they cover reading, updating and appending.
   for (const char* mode : {"rb", "rb+", "ab+"}) {
      SCOPED_TRACE(mode);
      const auto outcome = call_as_session_leader(terminal.slave, name, terminal_placement::symbolic_link, [&] {
         jx::cfile f;
         f.set_path(name);
         f.open(mode);
         return f.is_open();
      });
      EXPECT_EQ(outcome, terminal_outcome::kept_out);
   }
}

TEST_F(cfile_test, reopen_switches_to_the_new_stream) {
   const auto p = file_with("data", "0123456789");
   auto f = open_as<jx::cfile>(p, "rb");
   char buf[4];
   f.read(buf, 4);
   f.open("rb+");
   EXPECT_TRUE(f.is_open());
   // The four bytes read before do not carry over. Had the old position been kept, the write below
   // would give 0123AB6789 instead of AB23456789.
   EXPECT_EQ(f.tellp(), 0u);
   f.write("AB", 2);
   // Closing flushes the two buffered bytes; read_all opens the file separately and would not see
   // them before that.
   f.close();
   EXPECT_TRUE(jx_test::same_bytes(read_all(p), "AB23456789"));
}

TEST_F(cfile_test, reads_writes_and_positions) {
   const auto p = file_with("data", "0123456789");
   auto f = open_as<jx::cfile>(p, "rb");
   char buf[8] = {};
   f.read(buf, 0);
   // Eight bytes back from the end of ten is offset 2.
   f.seek_end(-8);
   EXPECT_EQ(f.tellp(), 2u);
   f.seek_end(0);
   f.read(buf, 0);  // nothing at the end succeeds
   f.seek(7);
   EXPECT_EQ(failure_text([&] { f.read(buf, 8); }),
             "cfile: " + p.generic_string() + " unable to read 8 bytes; only read 3, eof: true, ferror: 0: iostream error");
   // The three bytes that were there are in the buffer although the read threw.
   EXPECT_EQ(std::string(buf, 3), "789");
   EXPECT_EQ(failure_text([&] { f.write(buf, 8); }),
             "cfile: " + p.generic_string() + " unable to write 8 bytes; only wrote 0: " + std::strerror(EBADF));
   // Only the start of the message is compared, so the ferror value and what follows it are left
   // open.
   EXPECT_EQ(failure_text([&] { f.seek(-1); }).rfind("cfile: " + p.generic_string() + " unable to SEEK_SET to: -1, ferror: ", 0),
             0u);
   // The short read from 7 stopped at the end, 10, and neither the refused write nor the refused
   // seek moved the position, so three back is 7 again.
   f.skip(-3);
   EXPECT_EQ(f.tellp(), 7u);
}

// Every write to /dev/full fails with ENOSPC, which stands in for a full disk. The data is small
// enough to stay buffered, so the error can only appear at the flush or the close.
TEST_F(cfile_test, failed_flush_and_close_of_written_data_are_reported) {
   if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
   {
      auto f = open_as<jx::cfile>("/dev/full", "wb");
      f.write("0123456789", 10);  // buffered: the device refuses it only when flushed
      EXPECT_EQ(failure_text([&] { f.flush(); }),
                "cfile: /dev/full unable to flush file: " + std::string(std::strerror(ENOSPC)));
   }
   {
      auto f = open_as<jx::cfile>("/dev/full", "wb");
      f.write("0123456789", 10);
      // The text matched is common to a failed flush and a failed close, so either step may be the
      // one that reports. The object must end up closed even though close threw.
      EXPECT_NE(failure_text([&] { f.close(); }).find("/dev/full unable to"), std::string::npos);
      EXPECT_FALSE(f.is_open());
   }
   {
      // Nothing written: closing reports nothing.
      auto f = open_as<jx::cfile>("/dev/full", "wb");
      EXPECT_NO_THROW(f.close());
   }
}

TEST_F(cfile_test, punch_hole_frees_whole_blocks_only) {
   const auto p = dir.path() / "holes";
   {
      const int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_NE(fd, -1);
      // Support depends on the file system under the temporary directory, so it is probed with a
      // raw call first. Linux requires KEEP_SIZE together with PUNCH_HOLE.
      const bool supported = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
      ::close(fd);
      if (!supported) GTEST_SKIP() << "the file system cannot punch holes";
   }
   const std::string content(16384, 'x');
   std::ofstream(p, std::ios::binary) << content;
   auto f = open_as<jx::cfile>(p, "rb+");
   const auto bs = f.block_size();
   // The offsets in the rows are worked out for blocks of 4096 bytes, four of them in the file.
   if (bs != 4096) GTEST_SKIP() << "block size " << bs;

   // The begin is rounded up to a block and the end down. For 1..8191 both become 4096 and nothing
   // is left; 4095..12288 becomes 4096..12288, two whole blocks.
   struct row {
      size_t begin, end;
      size_t zero_from, zero_to;  // expected zeroed range
   } rows[] = {
       {1, 8191, 0, 0},          // aligns to nothing
       {9000, 100, 0, 0},        // begin beyond end
       {4095, 12288, 4096, 12288},
       {0, 4096, 0, 4096},
   };
   // Holes add up from row to row in the same file, so the expected bytes are carried along rather
   // than reset.
   std::string expected = content;
   for (const auto& r : rows) {
      SCOPED_TRACE(r.begin);
      f.punch_hole(r.begin, r.end);
      for (size_t i = r.zero_from; i < r.zero_to; ++i) expected[i] = 0;
      EXPECT_TRUE(jx_test::same_bytes(read_all(p), expected));
      EXPECT_EQ(std::filesystem::file_size(p), content.size());
   }

   // An empty range does not even flush.
   f.seek(16384);
   // These four bytes wait in the stream's buffer, so the size on disk tells whether a flush has
   // happened: 16384 before it, 16388 after.
   f.write("tail", 4);
   f.punch_hole(1, 8191);
   EXPECT_EQ(std::filesystem::file_size(p), 16384u);
   // A range with a whole block in it flushes first, which is what brings the tail to the file.
   // The block was already a hole, so only the size changes.
   f.punch_hole(4096, 8192);
   EXPECT_EQ(std::filesystem::file_size(p), 16388u);
}

TEST_F(cfile_test, move_and_swap_keep_one_owner) {
   const auto p = file_with("data", "abc");
   auto a = open_as<jx::cfile>(p, "rb");
   jx::cfile b(std::move(a));
   EXPECT_FALSE(a.is_open());
   EXPECT_TRUE(b.is_open());
   jx::cfile c;
   // Swapping with a closed object hands the open stream over with its position, still at the
   // start.
   c.swap(b);
   char buf[3];
   c.read(buf, 3);
   EXPECT_EQ(std::string(buf, 3), "abc");
}

// ---------------------------------------------------------------- packed streams

TEST_F(cfile_test, a_read_the_system_refuses_is_told_with_its_reason_not_as_an_end) {
   // A directory opens for reading, and every read of it fails (EISDIR): a read error, as a
   // failing disk gives one, not a file that ends there.
   const auto sub = dir.path() / "folder";
   std::filesystem::create_directory(sub);
   const std::string reason = std::strerror(EISDIR);
   const std::string start = "cfile: " + sub.generic_string() + " unable to read ";
   struct row {
      const char* name;
      // The callables take the packed stream because get and read report differently: one names a
      // single byte, the other the count asked for and the count read.
      std::function<void(jx::datastream<jx::cfile>&)> read;
      std::string text;
   };
   char buf[4];
   const std::vector<row> rows = {
       {"read", [&](auto& f) { f.read(buf, 4); }, start + "4 bytes; only read 0, eof: false: " + reason},
       {"get", [&](auto& f) { char c; f.get(c); }, start + "1 byte: " + reason},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      // Opened anew for each row, so that an error left on one stream cannot colour the next.
      auto f = open_as<jx::datastream<jx::cfile>>(sub, "rb");
      // Caught here rather than through failure_text because the error code is checked too: it
      // must carry EISDIR itself, where a short read at the end of a file reports the general
      // iostream error.
      try {
         r.read(f);
         ADD_FAILURE() << "no failure";
      } catch (const std::ios_base::failure& e) {
         EXPECT_EQ(std::string(e.what()), r.text);
         EXPECT_EQ(e.code(), std::error_code(EISDIR, std::generic_category()));
      }
   }
}

TEST_F(cfile_test, guarded_reads_wrap_short_reads) {
   const auto p = file_with("three", std::string("\x01\x02\x03", 3));
   auto ds = open_as<jx::datastream<jx::cfile>>(p, "rb");
   uint32_t v = 0;
   try {
      // The value needs four bytes and the file has three. The file's failure arrives wrapped,
      // with its text under "what" and the type being unpacked under "type".
      jx::raw::unpack(ds, v);
      FAIL();
   } catch (const jx::std_exception_wrapper& e) {
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log()[0].get_format(), "${what}: error unpacking ${type}");
      EXPECT_EQ(e.get_log()[0].get_data()["type"].as_string(), "uint32_t");
      EXPECT_EQ(e.get_log()[0].get_data()["what"].as_string(),
                "cfile: " + p.generic_string() + " unable to read 4 bytes; only read 3, eof: true, ferror: 0: iostream error");
   }
}

TEST_F(cfile_test, prefixes_and_bodies_pass_the_file_failure_bare) {
   // A byte with its high bit set says that the length goes on in the next byte, and the file ends
   // before that one.
   const auto p = file_with("prefix", std::string("\x80", 1));
   {
      auto ds = open_as<jx::datastream<jx::cfile>>(p, "rb");
      std::vector<char> v;
      const auto text = failure_text([&] { jx::raw::unpack(ds, v); });
      EXPECT_EQ(text, "cfile: " + p.generic_string() + " unable to read 1 byte: iostream error");
   }
   {
      jx::cfile f;
      f.set_path(p);
      f.open("rb");
      jx::cfile_datastream cds(f);
      jx::datastream_mirror<jx::cfile_datastream> mirror(cds);
      std::vector<char> v;
      const auto text = failure_text([&] { jx::raw::unpack(mirror, v); });
      EXPECT_NE(text.find("unable to read 1 bytes; only read 0, eof: true"), std::string::npos);
      // The byte that did arrive is kept; the one that failed adds nothing.
      EXPECT_EQ(mirror.buffer(), std::vector<char>{'\x80'});
   }
}

TEST_F(cfile_test, mirror_keeps_exactly_the_bytes_read) {
   // The literal is split after \x05 because a and b are hexadecimal digits and would be read as
   // part of the escape.
   const auto p = file_with("mirror", std::string("\x01\x02\x03xyz\x05" "ab", 9));
   auto ds = open_as<jx::datastream<jx::cfile>>(p, "rb");
   jx::datastream_mirror<jx::datastream<jx::cfile>> m(ds);
   uint16_t a;
   std::vector<char> b;
   jx::raw::unpack(m, a);
   jx::raw::unpack(m, b);
   // The low byte comes first: 01 02 reads as 0x0201.
   EXPECT_EQ(a, 0x0201);
   EXPECT_EQ(std::string(b.begin(), b.end()), "xyz");
   EXPECT_EQ(m.buffer(), std::vector<char>(std::begin("\x01\x02\x03xyz"), std::begin("\x01\x02\x03xyz") + 6));
   // A body that comes short appends nothing of itself.
   EXPECT_THROW(jx::raw::unpack(m, b), std::ios_base::failure);
   // Six bytes from the two good reads, plus the length byte 5, which was read before its body of
   // five found only two bytes left.
   EXPECT_EQ(m.buffer().size(), 7u);

   // Growth to powers of two.
   const auto q = file_with("five", std::string("\x05" "12345", 6));
   auto ds2 = open_as<jx::datastream<jx::cfile>>(q, "rb");
   jx::datastream_mirror<jx::datastream<jx::cfile>> m2(ds2);
   m2.buffer() = {'a', 'b', 'c'};
   // Spare capacity is given up, so the room for the six bytes to come has to be made by the
   // mirror: 3 + 1 + 5 is 9, and the next power of two is 16.
   m2.buffer().shrink_to_fit();
   jx::raw::unpack(m2, b);
   EXPECT_EQ(m2.buffer().size(), 9u);
   EXPECT_GE(m2.buffer().capacity(), 16u);
}

TEST_F(cfile_test, crc_stream_checksums_what_passes) {
   const auto p = dir.path() / "crc";
   const std::string run = "123456789";
   uint32_t written_sum = 0;
   {
      auto f = open_as<jx::datastream<jx::cfile>>(p, "wb+");
      jx::datastream_crc<jx::datastream<jx::cfile>, crc32> out(f);
      jx::raw::pack(out, jx::unsigned_int(9));  // the length byte
      // The length byte has passed through the checksum as well; the reset leaves only the nine
      // digits in it.
      out.crc().reset();
      for (char c : run) out.put(c);
      // Taken before the sum is packed, since packing it through the same stream would change it.
      written_sum = out.crc().checksum();
      jx::raw::pack(out, written_sum);
      f.close();
   }
   EXPECT_EQ(written_sum, 0xCBF43926u);  // the standard CRC-32 check value
   auto f = open_as<jx::datastream<jx::cfile>>(p, "rb");
   jx::datastream_crc<jx::datastream<jx::cfile>, crc32> in(f);
   jx::unsigned_int n;
   jx::raw::unpack(in, n);
   // The reader resets at the same place as the writer, after the length, or the two sums would
   // cover different bytes.
   in.crc().reset();
   std::string back(n.value, '\0');
   in.read(back.data(), back.size());
   // Read before the trailer is unpacked, because those four bytes pass through the checksum too.
   const uint32_t read_sum = in.crc().checksum();
   uint32_t trailer = 0;
   jx::raw::unpack(in, trailer);
   EXPECT_EQ(back, run);
   EXPECT_EQ(read_sum, trailer);
}

TEST_F(cfile_test, packs_and_unpacks_through_the_file) {
   const auto p = dir.path() / "packed";
   // Nine bits need two blocks of eight, and the only bit set lies in the second, so losing that
   // block or the bit count would show.
   boost::dynamic_bitset<uint8_t> bits(9);
   bits.set(8);
   const std::vector<std::pair<uint16_t, std::vector<char>>> ext = {{3, {'d'}}};
   {
      auto f = open_as<jx::datastream<jx::cfile>>(p, "wb");
      jx::raw::pack(f, std::string("name"));
      jx::raw::pack(f, std::vector<uint8_t>{1, 2, 3});
      jx::raw::pack(f, ext);
      jx::raw::pack(f, std::optional<boost::dynamic_bitset<uint8_t>>(bits));
      jx::raw::pack(f, std::optional<boost::dynamic_bitset<uint8_t>>());
      f.close();
   }
   jx::cfile f;
   f.set_path(p);
   f.open("rb");
   // Written through the stream that is itself a file, read through the one that wraps a separate
   // file object: both must agree on the format.
   jx::cfile_datastream ds(f);
   std::string s;
   std::vector<uint8_t> v;
   std::vector<std::pair<uint16_t, std::vector<char>>> e;
   // The second optional starts with a value, so unpacking an absent one has to clear it, not
   // merely leave it alone.
   std::optional<boost::dynamic_bitset<uint8_t>> b1, b2 = boost::dynamic_bitset<uint8_t>(3);
   // Values are unpacked in the order they were packed.
   jx::raw::unpack(ds, s);
   jx::raw::unpack(ds, v);
   jx::raw::unpack(ds, e);
   jx::raw::unpack(ds, b1);
   jx::raw::unpack(ds, b2);
   EXPECT_EQ(s, "name");
   EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3}));
   EXPECT_EQ(e, ext);
   ASSERT_TRUE(b1.has_value());
   EXPECT_EQ(*b1, bits);
   EXPECT_FALSE(b2.has_value());
}
