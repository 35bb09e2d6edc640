#pragma once
// The lock of a blocks directory: one process at a time changes a directory's block log.
//
// The node's block log holds it while the directory is open, and every writing block log
// tool (and the journal that settles a stopped one) takes it before it reads or changes
// anything there. Readers take no lock. It is an advisory lock on the directory itself
// (jx::directory_lock): taking it creates nothing, the kernel drops it when the holding
// process ends however it ends, and a process may take it again while it holds it.

#include <jx/io/directory_lock.hpp>

#include <filesystem>
#include <optional>

namespace korvo::chain {

class blocks_dir_lock {
 public:
   /// Locks `dir` without waiting. Throws block_log_exception naming the directory when
   /// another process holds its lock, or when it cannot be locked. A directory that does not
   /// exist holds nothing to protect, and nothing is locked.
   explicit blocks_dir_lock(const std::filesystem::path& dir);

   /// True when a directory was locked.
   bool locked() const noexcept { return _lock.has_value(); }

 private:
   std::optional<jx::directory_lock> _lock;
};

}  // namespace korvo::chain
