#pragma once
// An exclusive lock on a directory, held against other processes.
//
// The lock is an advisory flock(2) on the directory itself, so taking it creates and changes
// nothing. It is taken without waiting and released when its last holder in the process lets
// it go, or when the process ends in any way (the kernel drops it with the descriptor).
// Within one process the lock is shared: taking it again while this process holds it
// succeeds, so nested steps of one operation may each take it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace jx {

class directory_lock {
 public:
   /// Locks `dir`. Empty when another process holds the lock. Throws std::system_error
   /// naming the directory when it cannot be opened or locked for another reason.
   static std::optional<directory_lock> try_lock(const std::filesystem::path& dir);

   directory_lock(directory_lock&& other) noexcept : _key(other._key), _held(std::exchange(other._held, false)) {}
   directory_lock& operator=(directory_lock&& other) noexcept;
   directory_lock(const directory_lock&) = delete;
   directory_lock& operator=(const directory_lock&) = delete;
   ~directory_lock();

 private:
   using key_type = std::pair<dev_t, ino_t>;
   explicit directory_lock(key_type key) : _key(key), _held(true) {}
   void release() noexcept;

   key_type _key{};
   bool _held = false;
};

}  // namespace jx
