#pragma once
// What proves a file to be the one a journal recorded: its identity, the digests of its
// bytes, and the names a journal may act on.

#include "block_log_tools_detail.hpp"

#include <string>

namespace korvo::chain::tools_detail::journal {

/// A failed file call, in the form of every file failure.
[[noreturn]] void fail_call(const std::string& what, const fs::path& p, int err);

/// The identity of the directory itself: a copy of it is another directory, whose files have
/// other inodes.
std::string directory_identity(const fs::path& dir);

/// Whether anything stands at `p` (judged by lstat): only a missing name is absence; any other
/// failed look fails.
bool present(const fs::path& p);

/// Whether `dir` is a directory; a missing one is not, any other failed look fails.
bool directory_there(const fs::path& dir);

/// What stands at a name: nothing, a regular file (with its identity), or another kind of file.
struct look {
   enum kind_t { absent, regular, other } kind = absent;
   file_identity id;
   std::string other_kind;
};
look look_at(const fs::path& p);

/// The digest of what a cut to `size` keeps at its new end: the 4 KiB before it.
std::string kept_digest(int fd, uint64_t size, const fs::path& p);

/// Whether `found` is the file `recorded` describes: the same size and ends and, in the
/// directory the journal was written in (not a copy of it), the same inode too.
bool same_file(const file_identity& found, const file_identity& recorded, bool same_directory);

std::string described(const look& l);

/// Refuses a journal's name that reaches out of its directory through a symbolic link on the
/// way; the last component is never followed by the calls that act on it.
void refuse_links_on_the_way(const fs::path& dir, const fs::path& name);
void refuse_links_of(const fs::path& dir, const journal_record& r);

}  // namespace korvo::chain::tools_detail::journal
