#include <jx/io/no_replace_rename.hpp>

#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {

/// Whether `name` in `dir` still names what `was` recorded.
bool still_named(int dir, const char* name, const struct stat& was) {
   struct stat now {};
   return ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino;
}

/// The claim and the rename of rename_folder_over_a_claim, below.
int claim_then_rename(int from_dir, const char* from, int to_dir, const char* to) {
   if (::mkdirat(to_dir, to, 0) != 0) return -1;
   struct stat claim {};
   if (::fstatat(to_dir, to, &claim, AT_SYMLINK_NOFOLLOW) != 0) return -1;  // left: not known to be the claim
   if (!S_ISDIR(claim.st_mode)) {
      errno = EEXIST;
      return -1;
   }
   if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
   const int err = errno;
   if (still_named(to_dir, to, claim)) (void)::unlinkat(to_dir, to, AT_REMOVEDIR);
   errno = err;
   return -1;
}

/// A folder has no second name to give it atomically, and a plain rename of a folder replaces an
/// empty folder standing at the target. So the target name is claimed first by a folder of this
/// call's own: mkdirat is atomic and refuses a name that stands (EEXIST: another's name, failed as
/// the flag fails it), and with no access for anyone nothing is put in the claim. Only that claim
/// is replaced, what stands at its name a moment after it was made. Where other accounts may
/// write the folder and no sticky bit keeps them from this call's names, one could remove the
/// claim and make a folder in its place in that instant; such a folder lets them remove or
/// rename away any name of ours at all, so nothing that rule keeps elsewhere is lost here. (Its
/// owner and bits prove nothing more: a squashing NFS export or a FUSE mount's mapping shows
/// others.) A claim whose rename fails is removed again, while its name still stands for it; no
/// signal that a handler or a stop could take is let in between the claim and its end (only a
/// kill leaves the claim, an empty folder without access at the name).
int rename_folder_over_a_claim(int from_dir, const char* from, int to_dir, const char* to) {
   sigset_t all, saved;
   ::sigfillset(&all);
   ::pthread_sigmask(SIG_BLOCK, &all, &saved);
   const int r = claim_then_rename(from_dir, from, to_dir, to);
   const int err = errno;
   ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
   errno = err;
   return r;
}

}  // namespace

int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) noexcept {
   if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
   if (errno != EINVAL && errno != ENOSYS) return -1;
   struct stat what {};
   if (::fstatat(from_dir, from, &what, AT_SYMLINK_NOFOLLOW) != 0) return -1;
   if (S_ISDIR(what.st_mode)) return rename_folder_over_a_claim(from_dir, from, to_dir, to);
   // A file: a link refuses an existing name, as the flag does; the old name then goes. Where it
   // cannot go, the new link goes again (while it names this file), as no rename was made.
   if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
   if (::unlinkat(from_dir, from, 0) != 0) {
      const int err = errno;
      if (still_named(to_dir, to, what)) (void)::unlinkat(to_dir, to, 0);
      errno = err;
      return -1;
   }
   return 0;
}

bool looks_like_a_leftover_claim(const struct stat& st) noexcept {
   // Made with mode 0: a set-group-ID folder gives it its bit, and whoever ran it owns it.
   return S_ISDIR(st.st_mode) && (st.st_mode & (07777 & ~S_ISGID)) == 0;
}

int remove_leftover_claim(int dir, const char* name) noexcept {
   struct stat st {};
   if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
   if (!looks_like_a_leftover_claim(st)) return 0;
   if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 1;
   // Not empty (a folder without access that holds something is no claim), or gone meanwhile;
   // EPERM or EACCES where the folder does not let this account remove it (another's in a
   // sticky folder).
   return errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT ? 0 : -1;
}

}  // namespace jx
