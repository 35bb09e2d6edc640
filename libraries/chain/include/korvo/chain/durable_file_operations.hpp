#pragma once
// The few file-system calls a crash-safe replacement of one small file makes, behind an
// interface: the real calls in production, a model of what survives a power cut in tests.
//
// The replacement: write the whole image to a temporary file beside the target, flush it to
// stable storage, rename it over the target and sync the directory. At every instant the
// directory holds the complete old file or the complete new one.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace korvo::chain {

class durable_file_operations {
 public:
   virtual ~durable_file_operations() = default;

   /// Creates `path` (truncating a leftover of an earlier attempt) for writing; returns a
   /// handle for the calls below.
   virtual int create(const std::filesystem::path& path) = 0;
   /// Writes all of `data` or throws.
   virtual void write(int handle, std::string_view data) = 0;
   /// Makes the data written so far durable (fdatasync).
   virtual void sync(int handle) = 0;
   virtual void close(int handle) = 0;
   virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
   /// Makes the directory's entries (a rename) durable.
   virtual void sync_directory(const std::filesystem::path& dir) = 0;
   /// Best effort: removes an abandoned temporary file; never throws.
   virtual void remove(const std::filesystem::path& path) noexcept = 0;
};

/// The real system calls; every failure throws std::ios_base::failure naming the file.
durable_file_operations& system_file_operations();

/// Replaces `target` with `image` through `ops` as described above. The temporary file is
/// ".<name>.tmp" in the target's directory; on failure it is removed and the target keeps
/// its old content. Throws std::ios_base::failure.
void replace_file_durably(durable_file_operations& ops, const std::filesystem::path& target, std::string_view image);

}  // namespace korvo::chain
