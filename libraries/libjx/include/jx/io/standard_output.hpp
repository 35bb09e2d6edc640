#pragma once
// Standard output whose reader went away (`| head`, a pager quit early).
//
// A program that ignores SIGPIPE gets EPIPE from such a write instead of being killed, and
// removes its temporaries as on any other failure. A reader that leaves standard output has
// what it wanted: that write ends the command quietly. A pipe that is not standard output (a
// named pipe given as an output file) is an output like any other, and its failed write is a
// failure.

namespace jx {

/// Whether `fd` is standard output itself: the same open pipe or socket as descriptor 1 (a
/// descriptor duplicated from it, or another opening of the pipe that it is).
bool is_standard_output(int fd) noexcept;

/// Called by a writer whose write to `fd` failed with `err`: when that is EPIPE on standard
/// output, notes that its reader went away. Returns whether it did.
bool note_if_standard_output_closed(int fd, int err) noexcept;

/// Whether a write to standard output found its reader gone (noted above).
bool standard_output_closed() noexcept;

}  // namespace jx
