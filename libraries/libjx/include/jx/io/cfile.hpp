#pragma once
// jx::cfile: a C standard I/O stream bound to a path, read and written at explicit
// positions. Every failure throws std::ios_base::failure with a text that begins "cfile"
// and names the file. An object that is not open (never opened, closed, or whose open
// failed) refuses every operation that needs the stream, by the same exception.
//
// On top of it, the packed streams of the file kinds: datastream<cfile> (a cfile that is
// also a read and write stream), cfile_datastream (a read stream over a cfile kept
// elsewhere), datastream_mirror<S> (keeps a copy of every byte read) and
// datastream_crc<S, CRC> (feeds every byte read or written through a CRC).

#include <jx/io/datastream.hpp>

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace jx {

namespace detail {
/// Closes the stream; the result of fclose is returned and not looked at by the deleter.
int close_file(FILE* f);

struct file_closer {
   void operator()(FILE* f) const noexcept { close_file(f); }
};
}  // namespace detail

class cfile {
 public:
   cfile() = default;
   cfile(const cfile&) = delete;
   cfile& operator=(const cfile&) = delete;
   cfile(cfile&& other) noexcept;
   cfile& operator=(cfile&& other) noexcept;
   /// Closes a held stream without reporting errors: writers call close() (or flush())
   /// themselves before they report success.
   ~cfile() = default;

   void swap(cfile& other) noexcept;

   /// Stores the path; opens nothing and leaves an open stream untouched.
   void set_path(std::filesystem::path p) { _path = std::move(p); }
   const std::filesystem::path& path() const noexcept { return _path; }
   bool is_open() const noexcept { return _open; }
   uint64_t block_size() const noexcept { return _block_size; }

   /// Opens the stored path with fopen(mode). A stream held before is closed after the
   /// new open was tried. On failure the object holds no stream and is not open.
   void open(const char* mode);
   /// As open(mode), on a descriptor opened already (jx::regular_input): the object owns
   /// `fd` from then on and closes it, also when this fails. An `fd` of -1 (an open that
   /// failed) throws the failure of open(), with the system's reason when `open_error` (that
   /// open's errno, jx::regular_input::open_error()) is given.
   void adopt(int fd, const char* mode, int open_error = 0);
   /// Closes the stream. When anything was written since it was opened, buffered data
   /// is flushed first and a failing flush or fclose throws; the object is closed anyway.
   void close();

   /// Exactly n bytes at the current position, or throws (the bytes that came stay in d).
   void read(char* d, size_t n);
   /// Exactly n bytes at the current position, or throws.
   void write(const char* d, size_t n);

   void seek(long pos);
   void seek_end(long off);
   void skip(long n);
   size_t tellp() const;
   /// Hands buffered output to the file system.
   void flush();
   /// flush(), then fsync: the data is on stable storage when it returns.
   void sync();
   int descriptor() const;
   /// Frees the whole blocks within [begin, end) while the file keeps its size, then
   /// flushes; a file system that cannot punch holes only gets a warning logged.
   void punch_hole(size_t begin, size_t end);

 protected:
   FILE* handle() const;  // throws when not open

 private:
   bool _open = false;
   std::filesystem::path _path;
   uint64_t _block_size = 4096;
   bool _written = false;
   std::unique_ptr<FILE, detail::file_closer> _file;
};

/// A cfile that is also a packed stream.
template <>
class datastream<cfile, void> : public cfile {
 public:
   using cfile::cfile;

   /// One byte with fgetc; at end of file or on error throws "cfile: <path> unable to read 1 byte".
   bool get(char& c);
   bool get(unsigned char& c) { return get(reinterpret_cast<char&>(c)); }
   bool put(char c) {
      write(&c, 1);
      return true;
   }
   bool read(char* d, size_t n) {
      cfile::read(d, n);
      return true;
   }
   bool write(const char* d, size_t n) {
      cfile::write(d, n);
      return true;
   }
   size_t remaining() const;
};

/// Read-only packed stream over a cfile owned elsewhere; the file must outlive it.
class cfile_datastream {
 public:
   explicit cfile_datastream(cfile& f) noexcept : _file(f) {}

   bool read(char* d, size_t n) {
      _file.read(d, n);
      return true;
   }
   bool get(char& c) {
      _file.read(&c, 1);
      return true;
   }
   bool get(unsigned char& c) { return get(reinterpret_cast<char&>(c)); }
   size_t tellp() const { return _file.tellp(); }

 private:
   cfile& _file;
};

/// Reads through an inner stream and keeps every byte read, in order. A read that fails
/// appends nothing.
template <typename Stream>
class datastream_mirror {
 public:
   explicit datastream_mirror(Stream& inner) noexcept : _inner(inner) {}

   bool read(char* d, size_t n) {
      _inner.read(d, n);
      const size_t new_size = _buffer.size() + n;
      if (_buffer.capacity() < new_size) _buffer.reserve(std::bit_ceil(new_size < 1 ? size_t(1) : new_size));
      _buffer.insert(_buffer.end(), d, d + n);
      return true;
   }
   bool get(char& c) { return read(&c, 1); }
   bool get(unsigned char& c) { return read(reinterpret_cast<char*>(&c), 1); }

   std::vector<char>& buffer() noexcept { return _buffer; }
   const std::vector<char>& buffer() const noexcept { return _buffer; }

 private:
   Stream& _inner;
   std::vector<char> _buffer;
};

/// Feeds every byte read (after the inner read returned) or written (before the inner
/// write is tried) through the CRC engine.
template <typename Stream, typename CRC>
class datastream_crc {
 public:
   explicit datastream_crc(Stream& inner) : _inner(inner) {}

   bool read(char* d, size_t n) {
      _inner.read(d, n);
      _crc.process_bytes(d, n);
      return true;
   }
   bool get(char& c) {
      _inner.get(c);
      _crc.process_byte(static_cast<unsigned char>(c));
      return true;
   }
   bool get(unsigned char& c) { return get(reinterpret_cast<char&>(c)); }
   bool write(const char* d, size_t n) {
      _crc.process_bytes(d, n);
      _inner.write(d, n);
      return true;
   }
   bool put(char c) {
      _crc.process_byte(static_cast<unsigned char>(c));
      _inner.put(c);
      return true;
   }

   CRC& crc() noexcept { return _crc; }
   const CRC& crc() const noexcept { return _crc; }

 private:
   Stream& _inner;
   CRC _crc;
};

}  // namespace jx
