#pragma once
// The access ACL of a file (system.posix_acl_access, as the kernel stores it) as another file
// carries it: fitted for what that file is made to be (a lock file or a work folder beside a log,
// a copy that others only read), and given to another owner and group than the file it was read
// from, so that every other user and group keeps exactly the access it had.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace jx {

/// The access ACL `acl` (as stored) of a file that `from_uid` and `from_gid` own, for a file
/// that `to_uid` and `to_gid` own, letting every other user and group exactly what it let them:
/// the old owner's entry becomes that user's named entry, the old owning group's that group's,
/// and the new owning group, whose members fell among the others (or under entries of their
/// own), gets no more than both the others and the old group got. Each named entry keeps what
/// the mask let it, and the mask is widened only to what the entries now give. The new owner
/// takes the old owner's entry (it may change its own bits anyway). Empty when `acl` is not of
/// the stored form.
std::string acl_for_owner(const std::string& acl, uid_t from_uid, gid_t from_gid, uid_t to_uid, gid_t to_gid);

/// The access ACL, as the kernel stores it, of these entries (each 4 read, 2 write, 1 search):
/// the owner's, each named user's and each named group's (by id), the owning group's, the mask's
/// and the others'.
std::string stored_acl(mode_t owner_perm, const std::map<uint32_t, mode_t>& users, mode_t group_perm,
                       const std::map<uint32_t, mode_t>& groups, mode_t mask, mode_t other_perm);

/// What a file or folder made from (or to serve) a file takes of that file's access ACL.
enum class acl_fit {
   /// A file made only to work beside it (a lock file, a journal): every entry as it was, less
   /// execute, and its owner reads and writes it, as a lock needs.
   work_file,
   /// A folder made only to work beside it (a work folder, a backup folder): every entry that
   /// reads also searches, and its owner reads, writes and searches it.
   work_folder,
   /// A new file made from it that others only read (an index, a printout): every entry reads at
   /// most, as a new file's mode lets only its owner write; its owner reads and writes it.
   read_only_copy,
};

/// The access ACL `acl` (as stored) fitted for `fit`: it lets in whom `acl` let in, no one else,
/// and no one further than `fit` says. Empty when `acl` is empty or not of the stored form (no
/// ACL is then carried, and the mode alone decides).
std::string fitted_acl(const std::string& acl, acl_fit fit);

}  // namespace jx
