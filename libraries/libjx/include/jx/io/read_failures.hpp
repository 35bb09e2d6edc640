#pragma once
// Reads of a file that failed (EIO from a failing disk, an NFS hiccup), kept for the message of
// the command that reads it. A reader deep in a decoder sees such a read as a short one and
// fails as at the file's end; the command then looks here, by the file it reads, and tells the
// read error as what it is, with the system's reason, never as a cut file.
//
// A failure stands only while its bytes have not been read since: once a later read of the
// same file gets the byte it failed at (a retry, another reader of the file), the failure is
// forgotten, so that a read error the command got past is never told as the cause of a later,
// unrelated failure.

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace jx {

struct read_failure {
   int err = 0;   ///< errno of the failed read
   off_t at = 0;  ///< the offset it read from
};

/// Records that a read of the open file `fd` at offset `at` failed with `err`. Never throws.
void note_read_failure(int fd, int err, off_t at) noexcept;

/// Records that a read of the open file `fd` got `n` bytes from offset `from` on: a failure
/// recorded at one of those bytes no longer stands. Costs nothing while no failure stands.
void note_read_success(int fd, off_t from, size_t n) noexcept;

/// The first recorded failed read that still stands of the file that `fd` is open on (by
/// device and inode), if any.
std::optional<read_failure> read_failure_of(int fd) noexcept;

}  // namespace jx
