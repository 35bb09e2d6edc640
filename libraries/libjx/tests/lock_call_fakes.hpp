#pragma once
// Stand-ins for the kernel's lock call, for tests of the directory lock on file systems that
// lock differently from a local one.

#include <jx/io/directory_lock.hpp>

#include <cerrno>

#include <fcntl.h>

namespace jx::test {

/// Replaces the lock call for the life of the object.
struct lock_call_override {
   explicit lock_call_override(jx::directory_lock::lock_call call) : previous(jx::directory_lock::set_lock_call(call)) {}
   ~lock_call_override() { jx::directory_lock::set_lock_call(previous); }
   lock_call_override(const lock_call_override&) = delete;
   lock_call_override& operator=(const lock_call_override&) = delete;
   jx::directory_lock::lock_call previous;
};

/// The rule that NFS is known for: a write lock needs a descriptor open for writing, a read
/// lock one open for reading (else EBADF). The local kernel gives EBADF for these locks too,
/// so rows under this rule hold the code to the rule but are no test of NFS itself: they
/// cannot show what a real NFS client or its lock service does differently.
inline int nfs_lock_call(int fd, short type = F_WRLCK) {
   const int flags = ::fcntl(fd, F_GETFL);
   if (flags == -1) return -1;
   const int mode = flags & O_ACCMODE;
   if ((type == F_WRLCK && mode == O_RDONLY) || (type == F_RDLCK && mode == O_WRONLY)) {
      errno = EBADF;
      return -1;
   }
   return jx::directory_lock::kernel_lock_call(fd, type);
}

/// The rules that a lock works under: a local file system's (the kernel's own) and NFS's
/// (the same rule written out, see nfs_lock_call).
struct lock_rule {
   const char*                   name;
   jx::directory_lock::lock_call call;
};
inline constexpr lock_rule local_and_nfs_rules[] = {
   {"a local file system", &jx::directory_lock::kernel_lock_call},
   {"NFS", &nfs_lock_call},
};

/// A file system with no locks at all (an NFS client without its lock service).
inline int no_lock_call(int, short = F_WRLCK) {
   errno = ENOLCK;
   return -1;
}

}  // namespace jx::test
