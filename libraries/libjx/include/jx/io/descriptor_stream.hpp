#pragma once
// A binary input stream over an open descriptor: for a file that was opened once without
// waiting and judged by that descriptor (see regular_input), so that what is read is what was
// judged, never what has taken its name since. A read that fails is kept as such (read_error,
// read_failures.hpp), never taken for the end of the file.

#include <jx/io/read_failures.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <istream>
#include <limits>
#include <streambuf>
#include <vector>

namespace jx {

namespace test_hooks {
/// Null outside tests: called with the descriptor and the offset where a descriptor stream is
/// about to read the next bytes of its file, so that a test can change the file at that point.
extern void (*before_descriptor_read)(int fd, off_t at);
}  // namespace test_hooks

namespace detail {

/// Reads a descriptor by positional reads, from the offset it had when given, a window at a
/// time. A seek inside the window only moves the read position: a reader that skips through
/// a file in small steps (a chain of short sections) costs one read per window, not one seek
/// and one read per step. The descriptor's own offset is never moved.
class descriptor_buffer : public std::streambuf {
 public:
   explicit descriptor_buffer(int fd) : fd(fd), window(std::size_t(1) << 16) {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      start = at > 0 ? at : 0;
      setg(window.data(), window.data(), window.data());
   }
   ~descriptor_buffer() override {
      if (fd >= 0) ::close(fd);
   }
   descriptor_buffer(const descriptor_buffer&) = delete;
   descriptor_buffer& operator=(const descriptor_buffer&) = delete;

   bool is_open() const { return fd >= 0; }
   /// errno of the first read that failed, 0 while none did.
   int read_error() const { return error; }

 protected:
   int_type underflow() override {
      if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
      // The window's next bytes follow the ones read.
      start += egptr() - eback();
      if (test_hooks::before_descriptor_read != nullptr) test_hooks::before_descriptor_read(fd, start);
      ssize_t got = 0;
      do got = ::pread(fd, window.data(), window.size(), start);
      while (got < 0 && errno == EINTR);
      setg(window.data(), window.data(), window.data() + (got > 0 ? got : 0));
      if (got < 0) {
         // Not the end of the file: the read stops here like a short one, and the error is
         // kept, for the stream's owner and for a command that tells it by the file.
         if (error == 0) error = errno;
         note_read_failure(fd, error, static_cast<off_t>(start));
         return traits_type::eof();
      }
      if (got == 0) return traits_type::eof();
      note_read_success(fd, static_cast<off_t>(start), static_cast<size_t>(got));
      return traits_type::to_int_type(*gptr());
   }

   pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
      if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
      const off_type here = start + (gptr() - eback());
      off_type base = here;
      if (dir == std::ios_base::beg) base = 0;
      if (dir == std::ios_base::end) {
         struct stat st {};
         if (::fstat(fd, &st) != 0) {
            // Where the file ends is not known: kept as a failed read there, so that its
            // owner tells the system's reason, never a stream that cannot be positioned.
            if (error == 0) error = errno;
            note_read_failure(fd, error, static_cast<off_t>(here));
            return pos_type(off_type(-1));
         }
         base = st.st_size;
      }
      if ((off > 0 && base > std::numeric_limits<off_type>::max() - off) || base + off < 0) return pos_type(off_type(-1));
      return seekpos(pos_type(base + off), which);
   }

   pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
      if (!(which & std::ios_base::in) || off_type(pos) < 0) return pos_type(off_type(-1));
      const off_type to = off_type(pos);
      if (to >= start && to - start <= egptr() - eback()) {
         // Inside the window (or just past it): nothing is read.
         setg(eback(), eback() + (to - start), egptr());
      } else {
         start = to;
         setg(window.data(), window.data(), window.data());
      }
      return pos;
   }

 private:
   int fd;
   std::vector<char> window;
   off_type start = 0;  ///< the file offset of eback()
   int error = 0;
};

}  // namespace detail

/// Reads the descriptor it is given, which it owns and closes.
class descriptor_stream : public std::istream {
 public:
   explicit descriptor_stream(int fd) : std::istream(nullptr), buffer(fd) {
      rdbuf(&buffer);
      if (!buffer.is_open()) setstate(std::ios::badbit);
   }
   /// errno of the first read of the file that failed (an I/O error, never its end); 0 while
   /// none did. A failed read ends the stream's bytes as the file's end would.
   int read_error() const { return buffer.read_error(); }

 private:
   detail::descriptor_buffer buffer;
};

}  // namespace jx
