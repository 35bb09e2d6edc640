#pragma once
// Reads of a file that failed (EIO from a failing disk, an NFS hiccup), kept for the message of
// the command that reads it. A reader deep in a decoder sees such a read as a short one and
// fails as at the file's end; the command then looks here, by the file it reads, and tells the
// read error as what it is, with the system's reason, never as a cut file.

#include <sys/types.h>

#include <optional>

namespace jx {

struct read_failure {
   int err = 0;   ///< errno of the failed read
   off_t at = 0;  ///< the offset it read from
};

/// Records that a read of the open file `fd` at offset `at` failed with `err` (the first
/// failure of each file is kept). Never throws.
void note_read_failure(int fd, int err, off_t at) noexcept;

/// The first failed read recorded of the file that `fd` is open on (by device and inode), if any.
std::optional<read_failure> read_failure_of(int fd) noexcept;

}  // namespace jx
