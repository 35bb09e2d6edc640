#pragma once
// The standard descriptors (0, 1, 2) of a program started with some of them closed.
//
// A closed one is opened on /dev/null at the start, so that no file the program opens later
// takes its number and gets what is meant for it. Such a stand-in shares /dev/null's identity
// with every other opening of it: it is told apart by this record, never by what it is.

namespace jx {

/// Opens /dev/null on each standard descriptor that is closed: standard input and output
/// read-only (a write to a closed standard output then fails, as it must), standard error
/// write-only (its messages go nowhere). Remembers which it opened. Never throws.
void stand_in_for_closed_standard_descriptors() noexcept;

/// Whether `fd` (0, 1 or 2) was closed at the start and is such a stand-in.
bool is_stand_in_for_closed_descriptor(int fd) noexcept;

}  // namespace jx
