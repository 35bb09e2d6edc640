#pragma once
// The owner, group and permission bits that a file this program writes takes.
//
// A file that replaces another keeps that file's owner, group and mode, as `sed -i` and
// `install -p` keep them: a run as root leaves a node's files its user's, and a private file
// stays private. A file made new in a folder takes, when run as root, the folder's owner and
// group, so that a run with sudo leaves nothing in a node's folder that its user cannot change;
// and its group's and others' bits are never wider than those of the file it stands beside (a
// new index beside its log). A replacement carries the replaced file's access ACL too, and a file
// made from another (a part of a log) that file's, or, where the new file's file system keeps
// none, permission bits that give no one more than that ACL gave. No file this program writes carries set-user-ID, set-group-ID or sticky bits (a folder
// it makes to work in keeps its parent's set-group-ID and sticky bits). Everything is set on the
// file's own descriptor, never by path.

#include <jx/io/carried_acl.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jx {

struct owner_rights;

/// A file whose content a new file is made from (a log printed, a snapshot converted, the log a
/// part is cut from), as looked at: whose it is and its mode.
struct source_look {
   uid_t uid = 0;
   gid_t gid = 0;
   mode_t mode = 0;
};

/// Whether an account with `reader`'s rights could read the file `source` describes, by its
/// owner's, group's and others' bits. A named entry of an ACL counts for nothing (the group's
/// bits are then its mask): an account only such an entry lets read is taken as one that could
/// not, which keeps from it what it might have read.
bool could_read(const owner_rights& reader, const source_look& source);

struct file_owner {
   /// The owner and group to give; -1 leaves the kernel's choice.
   uid_t uid = static_cast<uid_t>(-1);
   gid_t gid = static_cast<gid_t>(-1);
   /// Permission bits set exactly once the owner is given (a replaced file's); unset, the file
   /// keeps the bits it was created with (the creation mode less the umask).
   std::optional<mode_t> mode;
   /// The mode to create the file with: 0600 when `mode` is set, so that the file is never
   /// wider than its final mode meanwhile.
   mode_t create_mode = 0666;
   /// The access ACL (system.posix_acl_access, as the kernel stores it) of the replaced file, or
   /// of the file a new one is made from (a part of a log), carried over to the new one: an
   /// empty text is no ACL, and one that the folder's default ACL gave the new file is removed.
   /// Unset, the new file's ACL is left as made.
   std::optional<std::string> access_acl;
   /// The owner and group of the file `access_acl` was read from, whose its owner's and owning
   /// group's entries are. Where the new file's owner or group is another (a replacement made
   /// by another user of a folder shared by ACL, a part made from another user's log), the ACL
   /// is carried as acl_for_owner gives it, so that each user and group keeps what it had;
   /// unknown, it is carried only where the owner and group are kept.
   std::optional<std::pair<uid_t, gid_t>> acl_owner;

   /// Reads the access ACL of the replaced file (or of the file a new one is made from) open as
   /// `fd` into `access_acl`, and its owner and group into `acl_owner`: 0, or the errno of the
   /// read that failed. A file system that keeps no ACLs gives none.
   int carry_access_acl_of(int fd);
   /// The same for the replaced file `replaced` describes, by its name `path` (links followed
   /// when `follow`): read through a descriptor of it, or by the name where this user may not
   /// open it (a write-only file) or the name leads to another file by now.
   int carry_access_acl_at(const std::filesystem::path& path, const struct stat& replaced, bool follow = true);
   /// The same for the entry `name` of the folder open as `dir_fd`, never following a link
   /// there; ESTALE when the entry is no longer the file `replaced` describes.
   int carry_access_acl_in(int dir_fd, const std::string& name, const struct stat& replaced);
   /// The same by the name `path` alone (links followed), opening nothing, for the file a look
   /// by that name a moment ago described (`looked`): a file that only lends its ACL to what is
   /// made to work beside it (a lock file, a journal).
   int carry_access_acl_by_name(const std::filesystem::path& path, const struct stat& looked);

   /// What a file put in place of the file that `replaced` describes takes; `mode`, when given,
   /// in place of its mode (a key file's 0600).
   static file_owner of_replaced(const struct stat& replaced, std::optional<mode_t> mode = std::nullopt);
   /// What a file made new where none stood, to serve whoever uses the file that `served`
   /// describes (a log's index, made beside it), takes: that file's group, its read and write bits
   /// (its owner's always), and its access ACL as `served_acl` carried it (carry_access_acl_of;
   /// none read: none); its owner too when this process runs as root, else this user's. Whoever
   /// may use that file may use this one, and no one else.
   static file_owner serving_file(const struct stat& served, const file_owner& served_acl);
   /// What a file made new in the folder that `folder` describes takes: its owner and group when
   /// this process runs as root; the mode `wanted`, whose group and other bits are kept no wider
   /// than those of `beside` (the mode of a file it stands beside), when given. An exact
   /// `exact_mode` (a key file's 0600) is set as it is. In a public folder (sticky, writable by
   /// others: public_folders.hpp) a new file is this process's own, never the folder owner's, and
   /// its group and other bits are no wider than those of `made_from` (the mode of the file its
   /// content comes from: a printed log's), when given: anyone may find it there. The same holds
   /// in a folder of another account's that could not read one of `sources` (the files its
   /// content is made from: root's private log printed into a user's folder, or reached through
   /// that user's link): given to that account, the new file would hand it what it may not read.
   static file_owner of_new(const struct stat& folder, mode_t wanted = 0666, std::optional<mode_t> beside = std::nullopt,
                            std::optional<mode_t> exact_mode = std::nullopt,
                            std::optional<mode_t> made_from = std::nullopt,
                            const std::vector<source_look>& sources = {});
   /// What a run makes only to serve the folder `folder` describes (its lock file, journal and
   /// work folder, old/, an output folder made in it), as folder_access::to_serve gives it from
   /// that look alone: its owner, group and mode. The access ACL is left unset, the caller's to
   /// carry (folder_access::of reads the folder's, and gives its entries).
   static file_owner of_serving(const struct stat& folder, bool made_folder);

   /// Gives the file or folder open as `fd` this owner, group and mode. An owner that this user
   /// may not give (not root) is left to the kernel, and so is a group it is no member of; then
   /// the group's bits, which would apply to another group, are kept no wider than the others'.
   /// Set-ID and sticky bits are never given to a file; a folder keeps set-group-ID and sticky
   /// only. An access ACL to carry is set after the mode, as acl_for_owner gives it where the
   /// file's owner or group is not `acl_owner`'s; where it cannot be (no ACLs on the new file's
   /// file system, or an owner or group not kept while `acl_owner` is unknown, so that its
   /// entries would apply to another user or group), the mode (`mode`, or else the bits the file
   /// was made with) keeps each class of users to what the ACL allowed every user who falls into
   /// it then. 0, or the errno of the call that failed.
   int give(int fd) const;
};

/// Permission bits `mode` narrowed so that no user or group reaches more through them than the
/// access ACL `acl` (as stored) gave: the group's bits no wider than the owning group's entry and
/// any named user's (who may be one of the group), the others' no wider than any named user's or
/// group's, each under the ACL's mask. An ACL that cannot be read leaves only the owner's bits.
mode_t mode_within_acl(mode_t mode, const std::string& acl);

/// The name of the user `uid`, or its number when it has none.
std::string user_name(uid_t uid);
/// The name of the user `uid` with its number ("node (uid 1000)"), or the number alone ("uid 1000").
std::string user_text(uid_t uid);

}  // namespace jx
