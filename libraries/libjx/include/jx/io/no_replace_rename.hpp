#pragma once
// The one rename in the code base that never replaces what stands at its new name, with the
// fallback every file system the tools run on needs.

struct stat;

namespace jx {

/// Renames `from` in the folder open as `from_dir` to `to` in the folder open as `to_dir` only
/// where nothing stands at `to`: 0, or -1 with errno set (EEXIST where a name stands there).
/// Atomic by renameat2's RENAME_NOREPLACE; where the kernel or the file system refuses that
/// flag (EINVAL, ENOSYS: a FUSE or NFS mount, an older kernel, a container's filter), a file is
/// linked at `to` (a link refuses an existing name) and then unlinked at `from`, and a folder
/// renamed over an empty folder this call claims at `to` first (see the .cpp). Every call that
/// renames without replacing comes here.
int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) noexcept;

/// Whether what `st` tells of a name is what a kill between the claim of a folder's name and the
/// rename over it leaves there: a folder no one may enter (mode 0, the set-group-ID bit a
/// set-group-ID folder gives a new folder aside), whichever account's run made it. Only its
/// emptiness is not told (see remove_leftover_claim). A run that holds no lock over that
/// folder's name cannot tell it from the claim of a run naming its folder this instant.
bool looks_like_a_leftover_claim(const struct stat& st) noexcept;

/// Removes `name` in the folder open as `dir` where it is a claim a kill left there (as
/// looks_like_a_leftover_claim tells, and empty: an rmdir removes nothing else): 1 where removed,
/// 0 where nothing such stands (nothing stands, or something else), -1 with errno set where the
/// look or the removal failed (EPERM or EACCES: the folder does not let this account remove it). Only for a caller that holds the lock of the folder whose run
/// claims `name`: no other run may then be naming its folder there, and the claim is a stopped
/// run's. Anywhere else the claim may be a live run's, and a rename that finds it gone would
/// put that run's folder where another's rename then replaces it.
int remove_leftover_claim(int dir, const char* name) noexcept;

}  // namespace jx
