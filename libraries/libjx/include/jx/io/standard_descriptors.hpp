#pragma once
// The standard descriptors (0, 1, 2) of a program started with some of them closed.
//
// A closed one is opened on /dev/null at the start, so that no file the program opens later
// takes its number and gets what is meant for it. Such a stand-in shares /dev/null's identity
// with every other opening of it: it is told apart by this record, never by what it is.

#include <filesystem>

#include <sys/stat.h>

namespace jx {

/// Opens /dev/null on each standard descriptor that is closed: standard input and output
/// read-only (a write to a closed standard output then fails, as it must), standard error
/// write-only (its messages go nowhere). Remembers which it opened. Never throws.
void stand_in_for_closed_standard_descriptors() noexcept;

/// Whether `fd` (0, 1 or 2) was closed at the start and is such a stand-in.
bool is_stand_in_for_closed_descriptor(int fd) noexcept;

/// The descriptor of this process that `path` names by its number or by a standard name
/// ("/dev/stdin", "/dev/fd/N", "/proc/self/fd/N", or a chain of symbolic links to one of them);
/// -1 when it names none, or when a look on the way fails. Judged by the names, never by the
/// file they open: a stand-in's /dev/null is the file of every other opening of /dev/null.
int descriptor_named(const std::filesystem::path& path) noexcept;

/// The standard descriptor (1, 2 or 0) open for writing on the file `st` describes (the file
/// the shell redirected standard output to, named by its own path), which a writer of that file
/// writes in place through that descriptor; -1 when none is (a stand-in for a closed one is
/// none).
int standard_descriptor_writing(const struct stat& st) noexcept;

}  // namespace jx
