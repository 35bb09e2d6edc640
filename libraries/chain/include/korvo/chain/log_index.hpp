#pragma once
// Read-only view of a block index file: an array of little-endian u64 entry positions,
// entry n holding the start of block (first block of the matching log + n).

#include <jx/exception/exception.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/variant_object.hpp>

#include <climits>
#include <cstdint>
#include <filesystem>

namespace korvo::chain {

template <typename Exception>
class log_index {
 public:
   log_index() = default;
   explicit log_index(const std::filesystem::path& path) { open(path); }

   /// Opens the file read-only (closing any file held before) and counts its whole entries.
   /// A size that is not a multiple of 8 throws Exception; the file then stays open and
   /// entry_count() holds the whole entries.
   /// A path that is not a regular file (a named pipe would block a plain open) throws
   /// Exception; the kind is read from the descriptor opened, never from the path before.
   void open(const std::filesystem::path& path) { adopt(jx::regular_input::open(path), path); }

   /// As open(path), the file `in` already opened (in a folder's descriptor), named `path`.
   void adopt(jx::regular_input in, const std::filesystem::path& path) {
      if (_file.is_open()) _file.close();
      if (const auto& reason = in.refusal())
         JX_THROW_EXCEPTION(Exception, "cannot read ${file}: ${reason}",
                            ("file", path.generic_string())("reason", *reason));
      _file.set_path(path);
      _file.adopt(in.release(), "rb", in.open_error());
      _file.seek_end(0);
      const uint64_t size = _file.tellp();
      _entry_count = size / sizeof(uint64_t);
      if (size % sizeof(uint64_t) != 0)
         JX_THROW_EXCEPTION(Exception, "The size of ${file} is not a multiple of sizeof(uint64_t)",
                            ("file", path.generic_string()));
   }

   bool is_open() const noexcept { return _file.is_open(); }
   void close() { _file.close(); }

   uint64_t entry_count() const noexcept { return _entry_count; }

   /// The u64 of entry n. No bound check of its own: reading past the end fails with the
   /// file's short-read error.
   uint64_t read_entry(uint64_t n) {
      if (n > static_cast<uint64_t>(LONG_MAX) / sizeof(uint64_t))
         JX_THROW_EXCEPTION(Exception, "Index entry ${n} of ${file} lies beyond any file",
                            ("n", n)("file", _file.path().generic_string()));
      _file.seek(static_cast<long>(n * sizeof(uint64_t)));
      unsigned char b[8];
      _file.read(reinterpret_cast<char*>(b), sizeof(b));
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
      return v;
   }

   /// The open index file, for callers that walk it themselves.
   jx::cfile& file() noexcept { return _file; }

 private:
   jx::cfile _file;
   uint64_t _entry_count = 0;
};

}  // namespace korvo::chain
