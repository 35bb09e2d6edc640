#pragma once
// Folders that accounts other than their owner may make names in (public folders: /tmp, a
// team's sticky scratch folder), and the names other users made there.
//
// A folder is public when anyone may write it (0777 or 1777), or when it is sticky and its
// group may write it (1770; a named user's or group's ACL entry shows as the group's bits, its
// mask). A folder its group may write that is not sticky (a node's folder a group shares, 2770)
// is not: every member may rename and remove every name there, and works there as its own.
//
// In such a folder any local user may make a name first: a file, a FIFO, a link or a folder
// that a run as root would then write into, follow, or make its files in, handing that user
// what root writes (a replaced file keeps its owner and mode; a folder gives its owner what is
// made in it). The kernel's protected_regular, protected_fifos and protected_symlinks refuse
// some such opens, only where they are on, and never a rename over the name. So, whatever the
// system's settings, a name there that belongs neither to the running user nor to the folder's
// owner is never replaced, written, followed or made into; a command stops before it writes
// anything, naming it, its owner and why. Reading a file or a folder another user made there
// stays allowed; following a link of theirs does not (walked_path.hpp refuses it). What a run
// makes new there is its own (file_owner.hpp), never the folder owner's.
//
// The rule is asked of every step of a walk (walked_path.hpp): a folder of theirs entered from a
// public folder makes everything the walk reaches after it, through links too, reached through
// that name, as the walk's own record tells, not where ".." from its end leads. A command's
// source (the blocks folder a block-log command works in) reached so makes that name its own
// ground: a node's folder of a user inside a team's folder is worked on, made from that user's
// log.

#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace jx {

/// Whether the folder `folder` describes is public: writable by anyone, or sticky and writable
/// by its group (or an ACL's entries).
bool is_public_folder(const struct stat& folder) noexcept;

/// Whether the entry `name` describes (a link not followed) of the folder `folder` describes is
/// a name another user made in a public folder: neither this user's (the effective uid) nor the
/// folder owner's, nor the account's the command works for (note_worked_for), whose own names
/// and links are its own wherever they stand.
bool made_by_another_in_public(const struct stat& folder, const struct stat& name) noexcept;

/// While it lives, the names of `uid` in the folder `folder` describes are no stranger's to this
/// run (made_by_another_in_public): the journal, work folder and staged files that a stopped run
/// of that account's left there, proved so by what its journal holds, which a run as root settles
/// as that run's own would. One at a time, made and ended before and after the command's threads.
class settling_stopped_run {
 public:
   settling_stopped_run(const struct stat& folder, uid_t uid) noexcept;
   ~settling_stopped_run();
   settling_stopped_run(const settling_stopped_run&) = delete;
   settling_stopped_run& operator=(const settling_stopped_run&) = delete;
};

/// Records that root's run, working for `uid` (note_worked_for: that account's own command, as
/// the words that finish its stopped run give it), settled that account's stopped run in the
/// folder `folder` describes and goes on with that run's work there: what it makes there is that
/// account's, as that account's run would have made it (worked_for_in), so that its rerun
/// replaces and reads it. Nothing for any other run. Throws where the user database cannot be
/// read.
void note_finishing_for(const struct stat& folder, uid_t uid);

/// Such a name, for words.
struct foreign_name {
   std::filesystem::path name;
   uid_t owner = 0;
   std::filesystem::path folder;
   /// The folder's mode, which tells who may write it.
   mode_t folder_mode = 01777;
   /// What stands at the name, where it was looked at (0 where nothing does).
   dev_t dev = 0;
   ino_t ino = 0;
   /// The folder's owner, who may remove the name (-1 where unknown).
   uid_t folder_owner = static_cast<uid_t>(-1);
   /// The type and mode of what stands at the name: a folder of another's is emptied only by
   /// one who may write in it.
   mode_t mode = 0;
   /// Whether the folder is the one the command works in for its account (worked_for_in): a
   /// team's folder holding that account's log or parts, where root removes what another left.
   bool in_worked_folder = false;
   /// The folder itself, where it was looked at (0 where unknown).
   dev_t folder_dev = 0;
   ino_t folder_ino = 0;
};

/// The name `name` of `owner` found in the public folder `folder` describes, named `folder_name`.
foreign_name foreign_name_in(const std::filesystem::path& name, const struct stat& at, const struct stat& folder,
                             const std::filesystem::path& folder_name);

/// "<name> belongs to <user> and stands in <folder>, which anyone may write (sticky, as /tmp):
/// a name another user made there is never replaced, written or made into by this run"; for a
/// folder only its group (or an ACL entry) may write, "which accounts other than its owner may
/// write (its group or an ACL entry, sticky)", and for one anyone may write that is not sticky,
/// "which anyone may write". Where the folder is the running user's or the account's the command
/// works for (not root's), or the folder the command works in for that account (a team's
/// root:team 1770), the words tell how to remove it, as an account that can: the folder's owner
/// (not root) beside root, where it may write the folder and the name is no folder of another's,
/// which `rm -r` would have to empty; root alone otherwise. Every name in those words is
/// shell_quoted. A removal is offered only where no other process holds a lock file of the folder
/// (note_folder_lock_file): a live process's name is never offered for removal. There the words say that the
/// folder is in use by another process, to be stopped first; and where whether one holds it
/// cannot be told, they say so, offering no removal either. Only a name this program's runs
/// leave (a lock file; the journal, work folder, old/, staged files or index of the folder the
/// command works in) is offered so: any other name is that user's own data, and the words say so
/// and end with `instead`, what the operator may do in its place.
std::string foreign_name_text(const foreign_name& f,
                              const std::string& instead = "give the command another output name");

/// Names `file_name` as a lock file by which a live process holds the folder it stands in (a
/// blocks folder's "blocks.lock"), for foreign_name_text.
void note_folder_lock_file(const std::string& file_name);

/// Records that the folder open as `fd` (described by `st`) was reached through the name `via`
/// another user made in a public folder: a later writer in that folder, given only its
/// descriptor, is told so (foreign_name_at). The folder is held open while the process lives.
void note_reached_through(int fd, const struct stat& st, const foreign_name& via);
/// The name through which a walk reached the folder `folder` describes, if one did.
std::optional<foreign_name> reached_through(const struct stat& folder);
/// Records that a command's source was reached through `via`: what a walk reached through the
/// same name is made from that user's own files there, and not refused for that name.
void note_source_ground(const foreign_name& via);
/// Whether `via` is a source's ground (note_source_ground).
bool is_source_ground(const foreign_name& via);

/// The name another user made in a public folder that a write at `name` in the folder open as
/// `dir_fd` would reach: `name` itself, where it stands (a link not followed), or that folder or
/// one of the folders it lies in: the name a walk reached that folder through, from the walk's
/// record, or one found from the descriptor up, whatever path led to it, except a source's
/// ground (note_source_ground). "." or
/// an empty `name` asks about the folder alone. `shown`, the path of `name` as given, names
/// them where the system cannot. Empty when there is none. Throws look_failure naming `shown`
/// when a look fails.
std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const std::filesystem::path& shown);
/// As above, for a writer that has looked at `name` already (a link not followed): `looked`
/// describes what stands there, or is null where nothing does.
std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                                            const struct stat* looked);

/// As foreign_name_at, for the name `p` walked by descriptors (walked_path.hpp; a last link is
/// followed only with `follow_last`, for a file written in place where its link leads): for a
/// command that tells such a name before it looks at what stands there. Empty when a folder on
/// the way is not there to be reached (the writer's open tells it). Throws as the walk does, and
/// as foreign_name_at.
std::optional<foreign_name> foreign_name_of(const std::filesystem::path& p, bool follow_last = false);

/// Records the account a command works for: the owner of `own_file` (not followed) in the
/// folder `p` it works in (the log in a blocks folder), or of that folder where no such file
/// stands. In a folder of that account's, whatever its mode, what a run makes is that account's,
/// as in a folder only it may write; and in the folder `p`, where that account's files stand in a
/// public folder of another's (a team's sticky folder), its names are no stranger's and what a
/// run makes there is that account's too. Nothing when the folder is not there to be reached.
/// Throws as the walk does, and look_failure naming `own_file` when the look at it fails.
/// Where `own_file` does not stand, the first name in the folder (in byte order) for which
/// `also_own` says yes (a part of a log, in a folder of parts) is asked instead.
void note_worked_for(const std::filesystem::path& p, const std::string& own_file,
                     bool (*also_own)(const std::string& name) = nullptr);
/// Whether `uid` is the account the command works for (note_worked_for).
bool is_worked_for(uid_t uid) noexcept;
/// The account (its owner and group) the command works for, where the folder `folder` describes
/// is the folder it works in for that account (note_worked_for), or the one where it finishes
/// that account's stopped run (note_finishing_for; the group that account's run gets there).
std::optional<std::pair<uid_t, gid_t>> worked_for_in(const struct stat& folder) noexcept;
/// Whether the folder `folder` describes is the one where root's run finishes the stopped run
/// of the account it works for (note_finishing_for).
bool finishing_in(const struct stat& folder) noexcept;

/// The account the command works for (note_worked_for) in the folder `p`, where what this run
/// would make there would be out of that account's reach: the folder is a public one (a team's
/// root:team 1770, or that account's own 1770, 1777 or 0777 folder), and this run is neither that
/// account nor root, which gives what it makes to it (file_owner.hpp). There the files it makes
/// (a lock, a journal, a work folder) stay its own, which that account may not read, which its
/// commands refuse as another user's names in a public folder, and which so lock it out; and a
/// writer could not rename over that account's files there (sticky). Empty otherwise, and where
/// the folder is not there to be reached. Throws as the walk does, and look_failure naming `p`
/// when the look at it fails.
std::optional<uid_t> worked_for_kept_out_of(const std::filesystem::path& p);
/// Why a run that changes the folder `p` or makes a name in it is refused where
/// worked_for_kept_out_of names `owner`, for words.
std::string kept_out_text(const std::filesystem::path& p, uid_t owner);
/// Throws std::runtime_error "Refusing to change <p>: …" (kept_out_text) where
/// worked_for_kept_out_of(p) names an account; throws as it does.
void refuse_where_worked_for_kept_out(const std::filesystem::path& p);

/// Whether a name the account with `maker`'s rights makes to serve the folder `folder` describes
/// (folder_access::to_serve) lets in whoever the folder lets write, its owner among them: root's
/// (the owner's) and an ACL's (its entries) do, and the group's or everyone's bits serve those
/// the maker writes as one of; without an ACL the folder's owner is served by them alone, and a
/// known owner that is no member of the name's group, where others may not write the folder
/// (a folder of a group its owner left), is not.
bool made_names_carry_sharing(const folder_access& folder, const owner_rights& maker);

/// The owner of the folder `p`, where it is a public folder that is not this run's user's, and
/// what this run makes there to work (a lock file, an output folder) could not carry the folder's
/// sharing to that owner (made_names_carry_sharing), whom it would lock out. Empty otherwise
/// (root's run, whose names there are that owner's, among them), and where the folder is not
/// there to be reached. With `makes_only_its_folder` (the run makes there only a new folder of its
/// own, which holds everything else it makes), a folder that only its mode opens to everyone
/// takes it, as /tmp does: nothing of the run's stands among that owner's files. Throws as the
/// walk does, and look_failure naming `p` when a look at it fails.
std::optional<uid_t> others_public_folder(const std::filesystem::path& p, bool makes_only_its_folder = false);
/// Why an output written in the folder `p` of `owner` (not root), that others_public_folder
/// names, is refused, for words.
std::string others_public_folder_text(const std::filesystem::path& p, uid_t owner);

/// The rights this process acts with: its effective user and group, and its groups. Throws
/// std::system_error where they cannot be read.
owner_rights own_rights();
/// Whether words may name the account `who` (its group `who_group`) to put, replace or remove a
/// name of `name_owner` in the folder `folder` describes: as folder_access::may_touch, except
/// that an account the user database does not know is taken to be let in (its groups cannot be
/// told, and the kernel judges its run).
bool may_be_let_touch(const folder_access& folder, uid_t who, gid_t who_group, uid_t name_owner);
/// Who words name to put, replace or remove a name of `name_owner` (its group `name_group`) in
/// the folder `folder` describes: that owner where may_be_let_touch says so, and root where root's run takes such a name (root's, the folder owner's, or the account's the
/// command works for; any other is a stranger's name to it): "A or root", "A", "root", or empty
/// where neither may.
std::string who_may_touch(const folder_access& folder, uid_t name_owner, gid_t name_group);

/// Marks the folder `p` a command reads its source in (walked, a held folder found as such) as
/// that source's ground where the walk reached it through another user's name in a public
/// folder, as its record tells (an absolute `p` records every folder on the way). Nothing when
/// it is not there to be reached. Throws as the walk does.
void note_source_folder(const std::filesystem::path& p);

}  // namespace jx
