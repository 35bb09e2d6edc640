#pragma once
// Files read as input must be regular files. Opening a named pipe for reading waits for a
// writer that may never come, and a directory or a device cannot be read by position; each
// is refused by looking at the path before it is opened.

#include <filesystem>
#include <optional>
#include <string>

namespace jx {

/// The kind of file at `path` when it is not a regular file ("a named pipe (FIFO)", "a
/// directory", ...), or nothing for a regular file (through any symbolic link) or when nothing
/// can be found there.
std::optional<std::string> non_regular_kind(const std::filesystem::path& path);

/// Why `path` cannot be read as an input file ("it is a named pipe (FIFO), not a regular
/// file", ...), or nothing when it is a regular file (through any symbolic link) or when
/// nothing exists there: the caller's own open reports a missing file in its words.
std::optional<std::string> not_a_regular_input(const std::filesystem::path& path);

}  // namespace jx
