#pragma once
// Inputs that a command can read: regular files only. A named pipe would block the command
// at its open (or feed it bytes that cannot be read again by position), a directory or a
// device cannot be mapped or walked as a file; each is refused before a reader opens it.
// The look itself opens without waiting (jx::regular_input); a command that reads the file
// itself reads it from that descriptor instead.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

/// An input refused before it was opened; the message names the file and says why.
struct input_refused : std::runtime_error {
   using std::runtime_error::runtime_error;
};

/// Why `path` cannot be read when it names a standard descriptor ("-" as /dev/stdin, /dev/fd/0)
/// that was closed when the program started ("standard input is closed ..."); nothing otherwise.
/// Such a descriptor stands open on /dev/null, which would be told as a character device.
std::optional<std::string> closed_standard_stream_reason(const std::filesystem::path& path);

/// Why `path` cannot serve as a command's input ("it is a named pipe (FIFO), not a regular
/// file", ...), or nothing when it is a regular file (through any symbolic link) or when
/// nothing exists there: a missing input is reported by each command in its own words.
std::optional<std::string> unusable_input_reason(const std::filesystem::path& path);

/// Throws input_refused "cannot read <what> '<path>': <reason>" when `path` cannot serve as
/// an input.
void require_usable_input(const std::filesystem::path& path, std::string_view what);
