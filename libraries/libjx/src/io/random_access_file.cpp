// The read-only positional file.

#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/random_access_file.hpp>
#include <jx/io/read_failures.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {
// Opens a file or adopts an open descriptor, then reads it by offset, so no shared file position
// moves. Both context constructors leave the descriptor in `_fd`, and the destructor closes it.
// Each read's outcome goes to the read-failure records, and `refill` buffers successive chunks for
// a stream reader.
constexpr const char* raf_file = "libraries/libjx/include/jx/io/random_access_file.hpp";

variant path_value(const std::filesystem::path& p) {
   variant v;
   to_variant(p, v);
   return v;
}
}  // namespace

namespace impl {

random_access_file_context::random_access_file_context(const std::filesystem::path& path, bool create) : _path(path) {
   // Opened without waiting (a pipe at the name would block a read-only open for a writer)
   // and judged by the descriptor: only a regular file can be read by position.
   auto in = create ? regular_input::open_for_update(_path, true) : regular_input::open(_path);
   // A failed open carries either words of refusal (wrong kind of file, a link refused) or just an
   // errno; the refusal wins when present.
   if (!in.is_open()) {
      const std::string why = in.refusal() ? *in.refusal() : std::string(strerror(in.open_error()));
      if (enable_record_assert_trip) record_assert_trip(raf_file, __LINE__, "fd != -1");
      throw assert_exception(log_message(
          log_context(log_level::error, raf_file, __LINE__, "random_access_file_context"),
          "fd != -1: Failed to open ${fn}: ${e}",
          variant_object(mutable_variant_object()("fn", path_value(_path))("e", why))));
   }
   // `release` empties `in`, whose destructor would otherwise close the descriptor this context
   // now owns.
   _fd = in.release();
   struct stat st;
   if (fstat(_fd, &st) == 0 && st.st_blksize > 0) _block_size = static_cast<uint64_t>(st.st_blksize);
}

// Takes ownership of `fd`: the destructor closes it, so the caller must not. The descriptor is
// used as given, and `path` is kept for messages.
random_access_file_context::random_access_file_context(const std::filesystem::path& path, int fd)
    : _fd(fd), _path(path) {
   struct stat st;
   if (fstat(_fd, &st) == 0 && st.st_blksize > 0) _block_size = static_cast<uint64_t>(st.st_blksize);
}

random_access_file_context::~random_access_file_context() {
   if (_fd != -1) ::close(_fd);
}

uint64_t random_access_file_context::size() const {
   struct stat st;
   if (fstat(_fd, &st) != 0) {
      // Saved first, as building the message may change errno.
      const int err = errno;
      if (enable_record_assert_trip) record_assert_trip(raf_file, __LINE__, "fstat(fd) == 0");
      throw assert_exception(log_message(
          log_context(log_level::error, raf_file, __LINE__, "size"), "fstat(fd) == 0: Failed to stat ${fn}: ${e}",
          variant_object(mutable_variant_object()("fn", path_value(_path))("e", std::string(strerror(err))))));
   }
   return static_cast<uint64_t>(st.st_size);
}

// Makes one positional read, repeated only when a signal interrupts it. The count returned may be
// less than the vectors hold, and is 0 at end of file, so a caller needing more must loop.
int64_t random_access_file_context::preadv_all(const struct iovec* iov, int count, int64_t offset) const {
   ssize_t red;
   do {
      red = ::preadv(_fd, iov, count, static_cast<off_t>(offset));
   } while (red == -1 && errno == EINTR);
   if (red == -1) {
      const int err = errno;
      note_read_failure(_fd, err, static_cast<off_t>(offset));
      if (enable_record_assert_trip) record_assert_trip(raf_file, __LINE__, "red != -1");
      throw assert_exception(log_message(
          log_context(log_level::error, raf_file, __LINE__, "read_from"), "red != -1: read failure on file ${fn}: ${e}",
          variant_object(mutable_variant_object()("fn", path_value(_path))("e", std::string(strerror(err))))));
   }
   // Drops failures recorded inside the range just read: 4096 bytes read at 8192 clear one at
   // 10000 but keep one at 12288.
   note_read_success(_fd, static_cast<off_t>(offset), static_cast<size_t>(red));
   return static_cast<int64_t>(red);
}

}  // namespace impl

random_access_file::random_access_file(const std::filesystem::path& path)
    : _ctx(std::make_shared<impl::random_access_file_context>(path, false)) {}

random_access_file::random_access_file(const std::filesystem::path& path, int fd)
    : _ctx(std::make_shared<impl::random_access_file_context>(path, fd)) {}

// Reads until at least `n` bytes are buffered. With an empty buffer and `n` = 70000, one full
// chunk of 65536 is not enough, so a second read follows. `_next_pos` is the offset after the last
// byte buffered, not the last consumed. Bytes committed before an end of file stay in the buffer
// when this throws.
void random_access_file::read_datastream::refill(size_t n) {
   while (_buffer.size() < n) {
      const int64_t red = _ctx->read_from(_buffer.prepare(65536), _next_pos);
      if (red == 0) {
         throw out_of_range_exception(log_message(log_context(log_level::error, raf_file, __LINE__, "check_available"),
                                                  "unexpected end of file ${fn}",
                                                  variant_object(mutable_variant_object()("fn", path_value(_ctx->path())))));
      }
      _buffer.commit(static_cast<size_t>(red));
      _next_pos += red;
   }
}

}  // namespace jx
