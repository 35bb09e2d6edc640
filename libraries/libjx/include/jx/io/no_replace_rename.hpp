#pragma once
// The one rename in the code base that never replaces what stands at its new name, with the
// fallback every file system the tools run on needs.

namespace jx {

/// Renames `from` in the folder open as `from_dir` to `to` in the folder open as `to_dir` only
/// where nothing stands at `to`: 0, or -1 with errno set (EEXIST where a name stands there).
/// Atomic by renameat2's RENAME_NOREPLACE; where the kernel or the file system refuses that
/// flag (EINVAL, ENOSYS: a FUSE or NFS mount, an older kernel, a container's filter), a file is
/// linked at `to` (a link refuses an existing name) and then unlinked at `from`, and a folder
/// renamed over an empty folder this call claims at `to` first (see the .cpp). Every call that
/// renames without replacing comes here.
int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) noexcept;

}  // namespace jx
