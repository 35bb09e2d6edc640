#pragma once
// The file-system steps by which the finalizer safety file is replaced, behind a small
// interface so that tests can cut a save short after any step and look at what a crash
// would leave.
//
// A vote may leave the node only once the record of it is durable; a half-written record
// lets a restarted finalizer vote twice. So the file is never rewritten in place: the whole
// new image goes to a new file beside it, which is synced, renamed over the old one, and
// the directory is synced. At every instant the directory holds the complete old file or
// the complete new one.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace korvo::chain {

class safety_file_ops {
 public:
   virtual ~safety_file_ops() = default;

   // Every step throws std::system_error naming the file when it fails.

   /// The file that `target` names, symbolic links followed, so that the file a link names is
   /// replaced rather than the link.
   virtual std::filesystem::path resolve(const std::filesystem::path& target) = 0;
   /// Creates `p`, which must not exist yet (a symbolic link there is refused), for writing,
   /// with the permissions of `replaced` when that exists.
   virtual int create_new(const std::filesystem::path& p, const std::filesystem::path& replaced) = 0;
   /// Writes all `n` bytes.
   virtual void write(int handle, const char* data, size_t n) = 0;
   /// The written data is on stable storage when it returns.
   virtual void sync_data(int handle) = 0;
   virtual void close(int handle) = 0;
   /// Atomically puts `from` in place of `to`.
   virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
   /// The directory's entries are on stable storage when it returns.
   virtual void sync_directory(const std::filesystem::path& dir) = 0;
   /// Best effort, for cleaning up after a failure.
   virtual void remove(const std::filesystem::path& p) noexcept = 0;

   /// The operating system's calls.
   static std::shared_ptr<safety_file_ops> system();
};

/// Replaces `target` with `image` in the steps above. On failure the new file is removed,
/// `target` is left as it was and the step's error propagates.
void replace_file_durably(safety_file_ops& ops, const std::filesystem::path& target, std::string_view image);

}  // namespace korvo::chain
