#pragma once
// jx::random_access_file: a file opened by path and read at explicit positions with
// preadv, so reading never depends on or moves a shared file offset. Its read_datastream
// is a buffered sequential read stream from a chosen position, fetching 64 KiB at a time,
// that feeds the packed decoders. The file stays open while the file object or any of
// its read streams lives.

#include <jx/io/raw.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/multi_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <sys/uio.h>

namespace jx {

namespace impl {

class random_access_file_context {
 public:
   /// Opens the path read-only, or read-write and creating a missing file when `create`.
   random_access_file_context(const std::filesystem::path& path, bool create);
   /// Owns `fd`, a descriptor of `path` opened for reading already.
   random_access_file_context(const std::filesystem::path& path, int fd);
   ~random_access_file_context();
   random_access_file_context(const random_access_file_context&) = delete;
   random_access_file_context& operator=(const random_access_file_context&) = delete;

   /// Fills the regions of `buffers` in order from the file at `offset`; returns the bytes
   /// read (fewer than asked near the end of the file, 0 at its end). EINTR is retried.
   template <typename MutableBufferSequence>
   int64_t read_from(const MutableBufferSequence& buffers, int64_t offset) const {
      constexpr size_t max_regions = 1024;
      struct iovec iov[max_regions];
      size_t count = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && count < max_regions; ++it) {
         const boost::asio::mutable_buffer b(*it);
         iov[count].iov_base = b.data();
         iov[count].iov_len = b.size();
         ++count;
      }
      return preadv_all(iov, static_cast<int>(count), offset);
   }

   int fd() const noexcept { return _fd; }
   const std::filesystem::path& path() const noexcept { return _path; }
   uint64_t block_size() const noexcept { return _block_size; }
   /// The file's size now.
   uint64_t size() const;

 private:
   int64_t preadv_all(const struct iovec* iov, int count, int64_t offset) const;

   int _fd = -1;
   std::filesystem::path _path;
   uint64_t _block_size = 4096;
};

}  // namespace impl

class random_access_file {
 public:
   /// Opens an existing file for reading.
   explicit random_access_file(const std::filesystem::path& path);
   /// Reads `path` through `fd`, a descriptor of it opened for reading already (such as one of
   /// jx::regular_input); the object owns and closes it.
   random_access_file(const std::filesystem::path& path, int fd);

   class read_datastream {
    public:
      read_datastream(std::shared_ptr<impl::random_access_file_context> ctx, int64_t start_pos)
          : _ctx(std::move(ctx)), _next_pos(start_pos) {}

      /// Makes sure at least n bytes are buffered; throws jx::out_of_range_exception
      /// "unexpected end of file ${fn}" when the file ends first.
      void check_available(size_t n) {
         if (_buffer.size() >= n) return;
         refill(n);
      }

      bool read(char* d, size_t n) {
         check_available(n);
         boost::asio::buffer_copy(boost::asio::buffer(d, n), _buffer.data(), n);
         _buffer.consume(n);
         return true;
      }
      bool get(char& c) { return read(&c, 1); }
      bool get(unsigned char& c) { return read(reinterpret_cast<char*>(&c), 1); }

      /// File position of the next byte a decoder gets.
      int64_t tellp() const noexcept { return _next_pos - static_cast<int64_t>(_buffer.size()); }

    private:
      void refill(size_t n);

      boost::beast::basic_multi_buffer<std::allocator<char>> _buffer;
      std::shared_ptr<impl::random_access_file_context> _ctx;
      int64_t _next_pos;
   };

   /// A read stream starting at `pos`; reads nothing until the first decode.
   read_datastream read_ds(int64_t pos) const { return read_datastream(_ctx, pos); }

   template <typename MutableBufferSequence>
   int64_t read_from(const MutableBufferSequence& buffers, int64_t offset) const {
      return _ctx->read_from(buffers, offset);
   }

   int fd() const noexcept { return _ctx->fd(); }
   const std::filesystem::path& path() const noexcept { return _ctx->path(); }
   uint64_t size() const { return _ctx->size(); }

 private:
   std::shared_ptr<impl::random_access_file_context> _ctx;
};

}  // namespace jx
