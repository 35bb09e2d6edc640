#pragma once
// What proves a file to be the one a journal recorded: its identity, the digests of its
// bytes, and the names a journal may act on.

#include "block_log_tools_detail.hpp"

#include <jx/io/regular_input.hpp>

#include <string>

#include <sys/stat.h>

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

/// What stands at a name: nothing, a regular file (with its identity, less the digest of its
/// whole content, and the descriptor it was judged through), or another kind of file.
struct look {
   enum kind_t { absent, regular, other } kind = absent;
   file_identity id;
   std::string other_kind;
   jx::regular_input file;
};
/// The final component is looked at itself unless `follow_link`: a link is then another kind
/// of file. Its digests are of the kind `kind`.
look look_at(const fs::path& p, digest_kind kind, bool follow_link = false);

// Each digest below is of the kind `kind`: a record is checked with the kind its journal took.
/// The digest of a file's ends: its first and last 4 KiB (the whole file twice when smaller).
std::string ends_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind);
/// The digest of what a cut to `size` keeps at its new end: the 4 KiB before it.
std::string kept_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind);
/// The digest of pieces spread evenly over the file's bytes [0, size), its ends among them: a
/// bounded read whatever its size (the whole file when it is small).
std::string spread_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind);
/// The modification time a look found.
file_time modified_of(const struct ::stat& st);
/// Whether a file's modification time is the recorded one, or the recorded one cut down to the
/// grain a copy or restore keeps (100 ns; 1, 10 or 100 microseconds; 1 or 10 ms;
/// 1 or 2 s): never a later one.
bool same_time(const file_time& found, const file_time& recorded);
/// A modification time in words, to the nanosecond, in UTC.
std::string time_text(const file_time& t);
/// How a time found differs from the one recorded, in words: both times, and what may explain
/// the difference (a write since, a copy's rounding).
std::string time_found_text(const file_time& found, const file_time& recorded);
/// A file's state in words: its size and modification time.
std::string state_text(const file_identity& id);
/// The identity of the open file (stat `st`) for a record of its state: size, device, inode,
/// ends, modification time and the spread digest (this build's kind); bounded reads only.
file_identity state_identity(int fd, const struct ::stat& st, const fs::path& p);
/// Whether the open file, found as `found` (its spread digest taken here when needed), is in the
/// state `recorded`: the same size, ends and modification time and, unless it is the very file
/// recorded (`same_inode_here`: the same inode in the directory the journal was written in), the
/// same spread pieces.
bool in_recorded_state(int fd, file_identity& found, const file_identity& recorded, bool same_inode_here,
                       const fs::path& p, digest_kind kind);
/// The digest of the bytes [0, size) of the open file, read front to back.
std::string content_digest(int fd, uint64_t size, const fs::path& p, digest_kind kind);
/// The identity of the regular file at `p` (this build's kind), its whole content's digest
/// included: `written`, the digest its writer took as it wrote it, else read here.
file_identity recorded_identity(const fs::path& p, const std::string& written = {});

/// Whether the regular file `found` (at `p`) is the file `recorded` describes: the same size and
/// ends and either, in the directory the journal was written in, the same inode, or the same
/// whole content. A record with a modification time holds the file to its recorded state too
/// (in_recorded_state), by the spread pieces where no whole content was recorded. A record of an older build without the content's digest takes the same
/// size and ends for proof outside that directory. With `whole`, the content is read even where
/// the inode is the same (a file about to be put in place may have been changed in its middle).
bool same_file(look& found, const file_identity& recorded, bool same_directory, const fs::path& p,
               digest_kind kind, bool whole = false);

/// How a file found at a name differs from the one recorded there, in words.
std::string described(const look& l, const file_identity* recorded = nullptr);

/// Refuses a journal's name that reaches out of its directory through a symbolic link on a
/// folder on the way. The final component is judged by each act itself: a move renames the
/// name, never what a link at it leads to, and a cut refuses a link it cannot prove.
void refuse_links_on_the_way(const fs::path& dir, const fs::path& name);

}  // namespace korvo::chain::tools_detail::journal
