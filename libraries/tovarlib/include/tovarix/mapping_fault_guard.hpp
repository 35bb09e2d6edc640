#pragma once
// A fault (SIGBUS) in a writable view of a database file, told in words. A page of a shared file
// mapping that the file system cannot give room to when it is written (a copy-on-write file
// system that is full, extents shared with a copy or a snapshot), or that lies past the end of a
// file another program cut, faults; no exception can come of it. While a guard lives, such a
// fault inside its view ends the process with a message naming the database file and its file
// system's free room, after the temporaries registered for removal at a termination signal
// (jx::cleanup_on_signal) are removed. The database file is left as a kill leaves it: marked
// dirty, its dirty flag untouched. Any other SIGBUS (a fault outside every view, or one sent by
// another program) goes on to whatever handled SIGBUS before; where that was the default action,
// it ends the process as that signal does, after the same temporaries are removed. The guard
// stays in force for every later fault.

#include <cstddef>
#include <string>

namespace tovarix {

/// The status a process ends with after a guarded fault.
inline constexpr int mapping_fault_exit_status = 255;

class mapping_fault_guard {
 public:
   mapping_fault_guard() noexcept = default;
   /// Guards [start, start + length), a view of the database `file` opened as `fd` on a file
   /// system named `file_system` in the message. Installs the handler at the first guard.
   /// Throws std::runtime_error when every place for a guard is taken.
   mapping_fault_guard(const void* start, size_t length, int fd, const std::string& file,
                       const std::string& file_system);
   ~mapping_fault_guard() { release(); }
   mapping_fault_guard(mapping_fault_guard&& other) noexcept : _slot(other._slot) { other._slot = -1; }
   mapping_fault_guard& operator=(mapping_fault_guard&& other) noexcept;
   mapping_fault_guard(const mapping_fault_guard&) = delete;
   mapping_fault_guard& operator=(const mapping_fault_guard&) = delete;

   /// Stops guarding (before the view is unmapped).
   void release() noexcept;

 private:
   int _slot = -1;
};

}  // namespace tovarix
