// The positioned file and its packed streams.

#include <jx/string.hpp>
#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <cstring>
#include <ios>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace detail {
int close_file(FILE* f) { return fclose(f); }
}  // namespace detail

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::ios_base::failure(text); }

/// A write, flush or sync of the file that failed: told with the system's reason in words, as
/// the failure of a file being written (not of an input).
[[noreturn]] void fail_output(const std::string& text, const std::filesystem::path& p, int err) {
   throw output_failure(text, p, err != 0 ? err : EIO);
}

std::string path_text(const std::filesystem::path& p) { return jx::message_path(p.generic_string()); }

/// A read or seek that the system refused: the system's error is the failure's code, so what()
/// ends with its reason in words ("...: Input/output error").
[[noreturn]] void fail_read(const std::string& text, int err) {
   throw std::ios_base::failure(text, std::error_code(err != 0 ? err : EIO, std::generic_category()));
}

/// fopen(mode) of the name the walk reached, with O_NOCTTY added: a terminal met under the name
/// never becomes the controlling terminal of the process. Null with errno set on failure.
FILE* open_stream(const walked_path& at, const char* mode) {
   int flags = 0;
   switch (mode[0]) {
      case 'r': flags = O_RDONLY; break;
      case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
      case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
      default: errno = EINVAL; return nullptr;
   }
   std::string stream_mode(1, mode[0]);
   for (const char* m = mode + 1; *m != '\0'; ++m) {
      if (*m == '+') flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
      else if (*m == 'x') {
         flags |= O_EXCL;
         continue;
      } else if (*m == 'e') flags |= O_CLOEXEC;
      stream_mode += *m;
   }
   // O_CLOEXEC is always added: no child of this program is handed the file.
   const int fd = at.open(flags | O_NOCTTY, 0666);
   if (fd == -1) return nullptr;
   FILE* f = fdopen(fd, stream_mode.c_str());
   if (f == nullptr) {
      const int err = errno;
      ::close(fd);
      errno = err;
   }
   return f;
}

}  // namespace

cfile::cfile(cfile&& other) noexcept
    : _open(other._open),
      _path(std::move(other._path)),
      _block_size(other._block_size),
      _written(other._written),
      _file(std::move(other._file)) {
   other._open = false;
   other._written = false;
   other._block_size = 4096;
}

cfile& cfile::operator=(cfile&& other) noexcept {
   if (this != &other) {
      cfile tmp(std::move(other));
      swap(tmp);
   }
   return *this;
}

void cfile::swap(cfile& other) noexcept {
   std::swap(_open, other._open);
   _path.swap(other._path);
   std::swap(_block_size, other._block_size);
   std::swap(_written, other._written);
   _file.swap(other._file);
}

FILE* cfile::handle() const {
   if (!_open || !_file) fail("cfile: " + path_text(_path) + " is not open");
   return _file.get();
}

void cfile::open(const char* mode) {
   const std::string p = path_text(_path);
   // Walked by descriptors, never through a link that another user planted; the old stream is
   // closed as on any failed open.
   walked_path at;
   try {
      at = walk_to_name(_path);
      // Nothing is written into a name another user made in a public folder (as /tmp).
      const bool writes = mode[0] != 'r' || std::strchr(mode, '+') != nullptr;
      if (writes && at.reached())
         if (const auto another_s = foreign_name_at(at.dir_fd(), at.name(), _path))
            fail("cfile: refusing to write " + p + ": " + foreign_name_text(*another_s));
   } catch (...) {
      _file.reset();
      _open = false;
      _written = false;
      throw;
   }
   // The new stream is opened before the old one is closed; the old one is closed also
   // when the open fails, and the object is then not open.
   std::unique_ptr<FILE, detail::file_closer> old(std::move(_file));
   errno = 0;
   _file.reset(open_stream(at, mode));
   const int open_err = errno;
   _open = false;
   _written = false;
   old.reset();
   if (!_file) fail_read("cfile unable to open: " + p + " in mode: " + mode, open_err);
   _block_size = 4096;
   const int fd = fileno(_file.get());
   if (fd == -1) {
      const int err = errno;
      _file.reset();
      fail("cfile: " + p + " unable to convert file pointer to file descriptor, error: " + std::to_string(err));
   }
   struct stat st;
   if (fstat(fd, &st) == 0 && st.st_blksize > 0) _block_size = static_cast<uint64_t>(st.st_blksize);
   _open = true;
}

void cfile::adopt(int fd, const char* mode, int open_error) {
   const std::string p = path_text(_path);
   std::unique_ptr<FILE, detail::file_closer> old(std::move(_file));
   if (fd != -1) {
      _file.reset(fdopen(fd, mode));
      if (!_file) ::close(fd);
   }
   _open = false;
   _written = false;
   old.reset();
   if (!_file && fd == -1 && open_error != 0) fail_read("cfile unable to open: " + p + " in mode: " + mode, open_error);
   if (!_file) fail("cfile unable to open: " + p + " in mode: " + mode);
   _block_size = 4096;
   struct stat st;
   if (fstat(fd, &st) == 0 && st.st_blksize > 0) _block_size = static_cast<uint64_t>(st.st_blksize);
   _open = true;
}

void cfile::close() {
   if (!_open) {
      _file.reset();
      return;
   }
   std::unique_ptr<FILE, detail::file_closer> f(std::move(_file));
   const bool written = _written;
   _open = false;
   _written = false;
   FILE* raw = f.release();
   const int flushed = written ? fflush(raw) : 0;
   const int flush_err = errno;
   const int closed = detail::close_file(raw);
   const int close_err = errno;
   if (written && flushed != 0) fail_output("cfile: " + path_text(_path) + " unable to flush file on close", _path, flush_err);
   if (written && closed != 0) fail_output("cfile: " + path_text(_path) + " unable to close file", _path, close_err);
}

void cfile::read(char* d, size_t n) {
   FILE* f = handle();
   errno = 0;
   const size_t got = n == 0 ? 0 : fread(d, 1, n, f);
   if (got != n) {
      const int err = errno;
      const bool failed = ferror(f) != 0;
      const bool eof = feof(f) != 0;
      const std::string text = "cfile: " + path_text(_path) + " unable to read " + std::to_string(n) +
                               " bytes; only read " + std::to_string(got) + ", eof: " + (eof ? "true" : "false");
      // A read that failed is told with the system's reason (a failing disk), never as a file
      // that ends there.
      if (failed) fail_read(text, err);
      fail(text + ", ferror: 0");
   }
}

void cfile::write(const char* d, size_t n) {
   FILE* f = handle();
   _written = true;
   errno = 0;
   const size_t put = n == 0 ? 0 : fwrite(d, 1, n, f);
   if (put != n)
      fail_output("cfile: " + path_text(_path) + " unable to write " + std::to_string(n) + " bytes; only wrote " +
                     std::to_string(put),
                  _path, errno);
}

void cfile::seek(long pos) {
   FILE* f = handle();
   errno = 0;
   if (fseek(f, pos, SEEK_SET) != 0)
      fail_read("cfile: " + path_text(_path) + " unable to SEEK_SET to: " + std::to_string(pos) +
                    ", ferror: " + std::to_string(ferror(f)),
                errno);
}

void cfile::seek_end(long off) {
   FILE* f = handle();
   errno = 0;
   if (fseek(f, off, SEEK_END) != 0)
      fail_read("cfile: " + path_text(_path) + " unable to SEEK_END to: " + std::to_string(off) +
                    ", ferror: " + std::to_string(ferror(f)),
                errno);
}

void cfile::skip(long n) {
   FILE* f = handle();
   errno = 0;
   if (fseek(f, n, SEEK_CUR) != 0)
      fail_read("cfile: " + path_text(_path) + " unable to SEEK_CUR to: " + std::to_string(n) +
                    ", ferror: " + std::to_string(ferror(f)),
                errno);
}

size_t cfile::tellp() const {
   FILE* f = handle();
   const long pos = ftell(f);
   if (pos == -1)
      fail("cfile: " + path_text(_path) + " unable to get the current position of the file, error: " +
           std::to_string(errno));
   return static_cast<size_t>(pos);
}

void cfile::flush() {
   FILE* f = handle();
   errno = 0;
   if (fflush(f) != 0) fail_output("cfile: " + path_text(_path) + " unable to flush file", _path, errno);
}

void cfile::sync() {
   flush();
   if (fsync(descriptor()) != 0) fail_output("cfile: " + path_text(_path) + " unable to sync file", _path, errno);
}

int cfile::descriptor() const {
   FILE* f = handle();
   const int fd = fileno(f);
   if (fd == -1)
      fail("cfile: " + path_text(_path) + " unable to convert file pointer to file descriptor, error: " +
           std::to_string(errno));
   return fd;
}

void cfile::punch_hole(size_t begin, size_t end) {
   handle();
   const uint64_t b = _block_size;
   // Rounded in unsigned arithmetic; an aligned begin beyond the last representable block
   // simply yields an empty range.
   const uint64_t mask = ~(b - 1);
   uint64_t first = begin & mask;
   if (first != begin) {
      if (first > UINT64_MAX - b) return;
      first += b;
   }
   const uint64_t last = end & mask;
   if (first >= last) return;
   const int fd = descriptor();
   if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first),
                 static_cast<off_t>(last - first)) == -1) {
      const int err = errno;
      // No logger exists at this level; warnings go to the process's warning sink when one
      // is installed.
      if (auto sink = detail::get_rethrow_log_sink()) {
         variant f;
         to_variant(_path, f);
         sink(log_message(log_context(log_level::warn, "libraries/libjx/include/jx/io/cfile.hpp", __LINE__, "punch_hole"),
                          "Failed to punch hole in file ${f}: ${e}",
                          variant_object(mutable_variant_object()("f", std::move(f))("e", std::string(strerror(err))))));
      }
   }
   flush();
}

bool datastream<cfile, void>::get(char& c) {
   FILE* f = handle();
   errno = 0;
   const int r = fgetc(f);
   if (r == EOF && ferror(f) != 0) fail_read("cfile: " + path().generic_string() + " unable to read 1 byte", errno);
   if (r == EOF) throw std::ios_base::failure("cfile: " + path().generic_string() + " unable to read 1 byte");
   c = static_cast<char>(r);
   return true;
}

size_t datastream<cfile, void>::remaining() const {
   struct stat st;
   if (fstat(descriptor(), &st) != 0)
      throw std::ios_base::failure("cfile: " + path().generic_string() + " unable to get the file size, error: " +
                                   std::to_string(errno));
   const size_t pos = tellp();
   const size_t size = static_cast<size_t>(st.st_size);
   return pos < size ? size - pos : 0;
}

}  // namespace jx
