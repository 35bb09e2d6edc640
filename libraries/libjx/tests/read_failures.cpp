// The record of failed reads: a failure stands, per file, until a read of that file gets the
// byte it failed at; reads of other bytes or of other files leave it standing.

#include <jx/io/read_failures.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

/// A new empty file, open for reading twice (two descriptors of one file), and removed at the end.
struct scratch_file {
   scratch_file() {
      std::string name = ::testing::TempDir() + "read-failures-XXXXXX";
      const int made = ::mkstemp(name.data());
      EXPECT_NE(made, -1);
      ::close(made);
      path = name;
      fd = ::open(path.c_str(), O_RDONLY);
      other_fd = ::open(path.c_str(), O_RDONLY);
   }
   ~scratch_file() {
      ::close(fd);
      ::close(other_fd);
      ::unlink(path.c_str());
   }
   std::string path;
   int fd = -1;
   int other_fd = -1;
};

TEST(read_failures, a_failure_stands_until_its_byte_is_read) {
   struct row {
      const char* name;
      off_t read_from;
      size_t read_bytes;
      bool stands;
   };
   const row rows[] = {
       {"nothing read", 0, 0, true},
       {"the bytes before it", 0, 4096, true},
       {"the bytes after it", 4097, 100, true},
       {"from its byte on", 4096, 1, false},
       {"a window holding it", 0, 8192, false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      scratch_file f;
      ASSERT_FALSE(jx::read_failure_of(f.fd));
      jx::note_read_failure(f.fd, EIO, 4096);
      jx::note_read_success(f.fd, r.read_from, r.read_bytes);
      // Told by the file, through any descriptor of it.
      const auto failed = jx::read_failure_of(f.other_fd);
      ASSERT_EQ(failed.has_value(), r.stands);
      if (r.stands) {
         EXPECT_EQ(failed->err, EIO);
         EXPECT_EQ(failed->at, 4096);
      }
      jx::note_read_success(f.fd, 0, 1 << 20);
      EXPECT_FALSE(jx::read_failure_of(f.fd));
   }
}

TEST(read_failures, a_failure_got_past_leaves_the_others_standing) {
   scratch_file f;
   scratch_file other;
   jx::note_read_failure(f.fd, EIO, 0);
   jx::note_read_failure(f.fd, ENXIO, 65536);
   jx::note_read_failure(other.fd, EIO, 0);
   // The byte at 0 is read again: the first failure is got past, the later one stands.
   jx::note_read_success(f.other_fd, 0, 4096);
   const auto failed = jx::read_failure_of(f.fd);
   ASSERT_TRUE(failed);
   EXPECT_EQ(failed->err, ENXIO);
   EXPECT_EQ(failed->at, 65536);
   // Another file's read of the same offsets is no read of this one.
   EXPECT_TRUE(jx::read_failure_of(other.fd));
   jx::note_read_success(f.fd, 65536, 1);
   EXPECT_FALSE(jx::read_failure_of(f.fd));
   EXPECT_TRUE(jx::read_failure_of(other.fd));
   jx::note_read_success(other.fd, 0, 1);
   EXPECT_FALSE(jx::read_failure_of(other.fd));
}

}  // namespace
