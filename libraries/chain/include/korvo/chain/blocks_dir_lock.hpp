#pragma once
// The lock of a blocks directory: one process at a time changes a directory's block log.
//
// The node's block log holds it while the directory is open, and every writing block log
// tool (and the journal that settles a stopped one) takes it before it reads or changes
// anything there. Readers take no lock and create nothing. It is a lock on the file
// "blocks.lock" in the directory (jx::directory_lock), which the first run creates with the
// folder's group and access, so that it serves every account that may write there, and no run
// removes, however it ends: the kernel
// drops the lock when the holding process ends however it ends, it
// works on network file systems too, and a process may take it again while it holds it. A
// file system without locks is refused, naming that as the reason.

#include <jx/io/directory_lock.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

namespace korvo::chain {

class blocks_dir_lock {
 public:
   /// The lock file's name in a blocks directory.
   static constexpr const char* file_name = "blocks.lock";

   /// What the lock is taken for. A directory that a command only reads (the source of an
   /// extraction, a split or a merge) is locked whole where this user may list it and write its
   /// lock file, so that its stopped runs can be settled first (lock_source then shares it, so
   /// that other readers run beside it); where it may not (a read-only
   /// mount, a folder of another user, one it may enter and write but not list), it is locked
   /// shared through the lock file opened for reading, which keeps every writer out as well; and
   /// where there is no lock file and none is made, no writer can hold it, and nothing is
   /// locked. A directory to change that this user may not list is refused before anything is
   /// made there.
   enum class purpose { changing, reading };

   /// The clock by which a reader's wait for another reader is measured.
   using clock = std::function<std::chrono::steady_clock::time_point()>;
   /// How long a reader waits for another reader that holds the lock whole while it settles the
   /// folder, before it shares it.
   static constexpr std::chrono::minutes most_waited_for_a_reader{20};

   /// Locks `dir` without waiting, but for a reader that finds another reader settling the folder
   /// (it says so on the log at once, and waits for it to share until `now` has moved
   /// most_waited_for_a_reader). Throws block_log_exception naming the directory when another
   /// process holds its lock, or when it cannot be locked. A directory that does not exist holds
   /// nothing to protect, and nothing is locked.
   explicit blocks_dir_lock(const std::filesystem::path& dir, purpose p = purpose::changing,
                            const clock& now = &std::chrono::steady_clock::now);
   /// Lets the lock go; the lock file stays, for the next run of any account that may write
   /// there.
   ~blocks_dir_lock() = default;
   /// Lets the lock go before this object ends, as a failed command does that reports its
   /// failure by its result, not by an exception.
   void release_failed() noexcept;
   blocks_dir_lock(blocks_dir_lock&&) noexcept = default;
   blocks_dir_lock& operator=(blocks_dir_lock&&) noexcept = default;

   /// Whether another process holds the lock of `dir` now, or that it cannot be told (a lock
   /// file this user may not open, a lock service that does not answer); takes nothing, creates
   /// nothing.
   static jx::directory_lock::holder_look held_by_another_process(const std::filesystem::path& dir);
   /// Whether another process holds the lock of `dir` whole now, as the node and every command
   /// that changes the directory do (a reader's shared lock is not one), or that it cannot be
   /// told; takes nothing.
   static jx::directory_lock::holder_look changed_by_another_process(const std::filesystem::path& dir);

   /// From now on this holder only reads: once no holder in this process changes the directory,
   /// a whole lock becomes a shared one at once, beside which other readers run and which still
   /// keeps every writer and the node out (jx::directory_lock::share).
   void share() noexcept;

   /// True when a directory was locked.
   bool locked() const noexcept { return _lock.has_value(); }
   /// True when it was locked whole: this process may change the directory.
   bool exclusive() const noexcept { return _lock.has_value() && !_shared; }

 private:
   std::optional<jx::directory_lock> _lock;
   bool _shared = false;
   void take(const std::filesystem::path& dir, purpose p, const clock& now);
};

}  // namespace korvo::chain
