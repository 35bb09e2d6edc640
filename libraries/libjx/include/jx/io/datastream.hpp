#pragma once
// Bounded in-memory streams of the packed form: a reader over a caller's bytes
// (datastream<const char*>), a writer that can also be read (datastream<char*>) and a
// size counter that stores nothing (datastream<size_t>). Every access checks the bytes
// left before it touches the buffer; a shortage throws jx::out_of_range_exception
// "${method} datastream of length ${len} over by ${over}" and moves nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace jx {

namespace detail {
/// Throws jx::out_of_range_exception for an access that would pass the end of a stream.
[[noreturn]] void throw_datastream_range_error(const char* method, size_t len, int64_t over);
}  // namespace detail

template <typename T, typename Enable = void>
class datastream;

/// Shared cursor of the two memory streams.
template <typename Ptr>
class memory_datastream_base {
 public:
   memory_datastream_base(Ptr start, size_t len) noexcept : _start(start), _pos(start), _end(start + len) {}

   /// Copies n bytes to d; with fewer left copies nothing and throws (method "read").
   bool read(char* d, size_t n) {
      if (remaining() < n) fail("read", n);
      if (n != 0) std::memcpy(d, _pos, n);
      _pos += n;
      return true;
   }

   /// Takes one byte; at the end throws (method "get", over 1).
   bool get(char& c) {
      if (_pos == _end) fail("get", 1);
      c = *_pos++;
      return true;
   }
   bool get(unsigned char& c) { return get(reinterpret_cast<char&>(c)); }

   /// Moves the position forward by n bytes; with fewer left throws (method "skip").
   bool skip(size_t n) {
      if (remaining() < n) fail("skip", n);
      _pos += n;
      return true;
   }

   /// Moves the position to offset p from the start; past the end throws (method "seekp").
   bool seekp(size_t p) {
      if (p > size_t(_end - _start)) {
         detail::throw_datastream_range_error("seekp", size_t(_end - _start), int64_t(p - size_t(_end - _start)));
      }
      _pos = _start + p;
      return true;
   }

   size_t tellp() const noexcept { return size_t(_pos - _start); }
   size_t remaining() const noexcept { return size_t(_end - _pos); }
   size_t length() const noexcept { return size_t(_end - _start); }
   bool valid() const noexcept { return _pos <= _end && _pos >= _start; }
   Ptr pos() const noexcept { return _pos; }
   Ptr begin() const noexcept { return _start; }
   Ptr end() const noexcept { return _end; }

 protected:
   [[noreturn]] void fail(const char* method, size_t n) const {
      detail::throw_datastream_range_error(method, length(), static_cast<int64_t>(n - remaining()));
   }

   Ptr _start;
   Ptr _pos;
   Ptr _end;
};

/// Reads a caller's memory; owns nothing, the bytes must outlive it.
template <>
class datastream<const char*, void> : public memory_datastream_base<const char*> {
 public:
   datastream(const char* start, size_t len) noexcept : memory_datastream_base(start, len) {}
};

/// Writes (and reads) a caller's fixed buffer; never grows it.
template <>
class datastream<char*, void> : public memory_datastream_base<char*> {
 public:
   datastream(char* start, size_t len) noexcept : memory_datastream_base(start, len) {}

   /// Copies n bytes at the position; with fewer left writes nothing and throws (method "write").
   bool write(const char* d, size_t n) {
      if (remaining() < n) fail("write", n);
      if (n != 0) std::memcpy(_pos, d, n);
      _pos += n;
      return true;
   }

   bool put(char c) {
      if (_pos == _end) fail("write", 1);
      *_pos++ = c;
      return true;
   }
};

/// Counts the bytes that writes would produce; stores nothing and never fails.
template <>
class datastream<size_t, void> {
 public:
   explicit datastream(size_t init = 0) noexcept : _size(init) {}

   bool write(const char*, size_t n) noexcept {
      _size += n;
      return true;
   }
   bool put(char) noexcept {
      ++_size;
      return true;
   }
   bool skip(size_t n) noexcept {
      _size += n;
      return true;
   }
   bool valid() const noexcept { return true; }
   size_t tellp() const noexcept { return _size; }
   size_t remaining() const noexcept { return 0; }

 private:
   size_t _size;
};

}  // namespace jx
