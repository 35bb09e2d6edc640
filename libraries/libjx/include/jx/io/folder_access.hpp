#pragma once
// Who a folder lets in: its owner, its group, its access ACL's named users and groups (each under
// the ACL's mask), everyone else, and its set-group-ID and sticky bits, read once from the
// folder's descriptor. Every decision about a folder others may write asks this one record:
// who a lock file there serves, what a name made there gives, which names a run may touch.
//
// Under an access ACL a folder's group bits are its mask, not its group's access: the group's
// own entry, under that mask, is what its members get. A name made to serve a folder gives no
// class more than the folder gives it, and, where it guards a file (a lock file and its log),
// nothing to a class that may not read that file.

#include <jx/io/file_owner.hpp>
#include <jx/io/owner_rights.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jx {

struct folder_access {
   /// A named user's or group's entry of the access ACL: its id and the bits it gets (4 read,
   /// 2 write, 1 search), the mask applied.
   struct entry {
      uint32_t id = 0;
      mode_t perm = 0;
      bool operator==(const entry&) const = default;
   };

   uid_t owner = 0;
   gid_t group = 0;
   /// Permission, set-group-ID and sticky bits (07777) as stat shows them: under an ACL the
   /// group's bits are the mask.
   mode_t mode = 0;
   dev_t dev = 0;
   ino_t ino = 0;
   /// Whether it is a folder (of() may be asked of a file too: the log a lock file guards).
   bool is_folder = false;

   /// Whether it has an access ACL beyond its bits (named entries and a mask).
   bool has_acl = false;
   mode_t owner_perm = 0;
   /// What its owning group's members get: the group's entry under the mask where it has an
   /// ACL, the group bits otherwise.
   mode_t group_perm = 0;
   mode_t other_perm = 0;
   /// The ACL's mask (the group bits); 7 without an ACL.
   mode_t mask = 7;
   std::vector<entry> users;
   std::vector<entry> groups;
   /// The stored forms (system.posix_acl_access, system.posix_acl_default); empty where none.
   std::string access_acl;
   std::string default_acl;

   /// Reads who the folder (or file) open as `fd` (any descriptor, O_PATH will do) lets in.
   /// Throws std::system_error when a look fails: a failed ACL read is no answer, never "no
   /// ACL"; a file system that keeps no ACLs gives none.
   static folder_access of(int fd);
   /// The same from a look already made and the stored ACLs read with it (empty: none). Throws
   /// std::system_error (EINVAL) when an ACL is not of the stored form.
   static folder_access of(const struct stat& st, const std::string& access_acl = {},
                           const std::string& default_acl = {});

   bool set_group_id() const noexcept { return (mode & S_ISGID) != 0; }
   bool sticky() const noexcept { return (mode & S_ISVTX) != 0; }

   /// Whether the account with `rights` gets every bit of `want` (4 read, 2 write, 1 search),
   /// as the kernel judges it: its owner's bits, else its named entry, else every group entry
   /// that it is a member of (one of which must give all of `want`), else the others'. Root
   /// gets all on a folder, and read and write on a file.
   bool allows(const owner_rights& rights, mode_t want) const noexcept;
   /// Whether that account may make names there (write and search).
   bool lets_write(const owner_rights& rights) const noexcept;
   /// Whether that account may open names there to read (search).
   bool lets_search(const owner_rights& rights) const noexcept;
   /// Whether that account may put, replace or remove the name `name_owner` owns: it may write
   /// the folder, and where the folder is sticky it is the name's owner, the folder's or root.
   bool may_touch(const owner_rights& rights, uid_t name_owner) const noexcept;
   /// Whether everyone may write it (/tmp, /dev/shm, 0777).
   bool everyone_writes() const noexcept;
   /// Whether anyone but its owner may write it: by its group, an ACL entry, or others.
   bool shared() const noexcept;

   /// What a name made here only to serve the folder takes (a lock file, a journal, blocks.work,
   /// old/, an output folder made in a team's folder), whoever makes it and whatever the umask:
   /// the folder's group; for each class (the owning group, each named user and group of the
   /// ACL, the others) no more than the folder gives it: read and write on a file where it may
   /// write the folder, read where it may only search it; a folder gets the folder's own bits
   /// for each, and its set-group-ID and sticky bits. Under an ACL the entries are carried as
   /// the new name's ACL and the group's bits are its own entry, not the mask. Its owner reads
   /// and writes it (and searches a folder). Where it guards `guarded` (a lock file and the log
   /// it locks), no class that may not read that file gets anything. Run as root it is the
   /// folder owner's (or, in a public folder the command works in for an account, that
   /// account's; where that owner would keep out the non-root owner of `guarded`, who may read
   /// it and whose node takes the lock next, that file's owner's). The mode is set exactly; the ACL is the whole access (none where the folder
   /// has none), so that no default ACL of the folder adds to it.
   file_owner to_serve(bool made_folder, const folder_access* guarded = nullptr) const;
};

/// Whether `rights` is a member of `gid` (its primary group or one of its groups).
bool is_member(const owner_rights& rights, gid_t gid) noexcept;

}  // namespace jx
