#pragma once
// Private helpers of the offline block log tools and the retained log catalog: a read-only
// view of one block log file, the log-and-index pair of a blocks directory, and the steps
// that put rewritten files in place durably.

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/log_catalog.hpp>
#include <korvo/chain/log_index.hpp>

#include "block_log_digest.hpp"

#include <jx/io/cfile.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/walked_path.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

namespace korvo::chain::tools_detail {

namespace fs = std::filesystem;

/// The smallest entry there can be: a block header's first 18 bytes (timestamp, producer,
/// confirmed, block number) followed by the 8-byte start position.
inline constexpr uint64_t min_entry_size = 18 + 8;

/// Read-only view of one block log file: its preamble, where the entries begin and the file
/// size at open time. Every position it follows is checked against the file.
class log_view {
 public:
   log_view() = default;
   explicit log_view(const fs::path& path) { open(path); }

   void open(const fs::path& path);
   /// As open(path), the file `in` already opened (in a folder's descriptor), named `path`.
   void adopt(jx::regular_input in, const fs::path& path);
   void close() { _file.close(); }
   bool is_open() const noexcept { return _file.is_open(); }

   const fs::path& path() const noexcept { return _file.path(); }
   const block_log_preamble& preamble() const noexcept { return _preamble; }
   uint64_t first_entry_pos() const noexcept { return _first_entry_pos; }
   uint64_t file_size() const noexcept { return _file_size; }
   bool pruned() const noexcept { return _preamble.is_pruned(); }
   uint32_t first_block_num() const noexcept { return _preamble.first_block_num; }

   /// End of the entry area: the file size, less the 4-byte trailer of a pruned log.
   uint64_t log_end() const noexcept;
   /// True when the log holds no entry (only its preamble, and a trailer when pruned).
   bool empty();
   /// The start of the last entry; the log must not be empty and its end must prove itself
   /// (proved_last_entry), else the cut is told (throw_torn_tail).
   uint64_t last_entry_offset();
   /// Whether the end proves itself (see last_entry_offset), reading no more than its proof: a
   /// cut end is not searched.
   bool end_proves();
   /// The number of the block whose entry begins at `position`, from the 4 bytes at +14.
   uint32_t block_num_at(uint64_t position);
   uint32_t last_block_num();
   /// Index slots the log needs: 0 when empty, else last - first + 1.
   uint64_t span_count();
   /// Entries the log holds: the trailer count of a pruned log, else the span count.
   uint64_t entry_count();

   uint64_t read_u64_at(uint64_t pos);
   uint32_t read_u32_at(uint64_t pos);

   jx::datastream<jx::cfile>& file() noexcept { return _file; }

   /// Fails with a clear message unless the log holds at least one block.
   void require_blocks();

 private:
   jx::datastream<jx::cfile> _file;
   block_log_preamble _preamble;
   uint64_t _first_entry_pos = 0;
   uint64_t _file_size = 0;
   /// The last entry's start and its block, once the end proved itself.
   std::optional<std::pair<uint64_t, uint32_t>> _proved_end;
   below_damage_searches _searches;
};

/// "blocks.log" and "blocks.index" of one blocks directory, opened read-only together. A
/// pruned log is refused; with `validate` the index must have one slot per block.
class log_bundle {
 public:
   log_bundle(const fs::path& block_dir, bool validate);

   void validate_index();
   /// Slot n of the index, checked to lie inside the index.
   uint64_t index_slot(uint64_t n);

   fs::path block_file_name;
   fs::path index_file_name;
   log_view log;
   log_index<block_log_exception> index;
};

/// Staged names of a rewrite of a blocks directory's pair. A complete new pair is first
/// staged under these names; "blocks.log.rewrite" appears last and marks the staging as
/// complete. The commit renames the staged index and then the staged log over the live ones.
inline const char* staged_log_name = "blocks.log.rewrite";
inline const char* staged_index_name = "blocks.index.rewrite";

/// Opens `p` as a regular input (never waiting) and syncs it.
void fsync_file(const fs::path& p);
/// Syncs the file open at `fd`, named `p` in a failure.
void fsync_descriptor(int fd, const fs::path& p);
/// Refuses, before anything is written, a change in place (`act`, as "its cut to 80 bytes") of
/// the file open at `fd`, named `p`, where another name shows it (jx::other_names_of: a hard-link
/// copy's): the change would reach every name. The one check of every cut and rewrite in place;
/// a caller that can write a file of its own at the name instead asks jx::other_names_of first.
/// The refusal prints the words that give the folder a file of its own (own_file_words), followed
/// by `rerun`, the command that runs it again, where the caller knows it.
void refuse_change_in_place_of_shared(int fd, const fs::path& p, const std::string& act,
                                      const std::string& rerun = {});
/// The same for every file of `files` (each open at its descriptor, named by its path) that `act`
/// would change in place: one refusal names every shared one, and its words give each a file of
/// its own before `rerun`, so that one paste finishes what it names.
void refuse_change_in_place_of_shared(const std::vector<std::pair<int, fs::path>>& files, const std::string& act,
                                      const std::string& rerun = {});
/// Cuts the file open at `fd`, named `p` in a failure, to `size` bytes; refused where another
/// name shows it (refuse_change_in_place_of_shared).
void truncate_descriptor(int fd, uint64_t size, const fs::path& p);
void fsync_dir(const fs::path& dir);
/// Syncs the folder open at `dir_fd`, named `dir` in a failure.
void fsync_dir(int dir_fd, const fs::path& dir);
/// Fails, naming it, when a write at `p`'s last name in the folder open at `dir_fd` would reach
/// a name another user made in a public folder (jx/io/public_folders.hpp): that name, the folder
/// or one it lies in. The renames, copies and new files below check it before they write.
void refuse_another_s_name(int dir_fd, const fs::path& p);

/// Who the folder open as `dir_fd` (named `dir`) lets in; a look that fails throws naming it.
jx::folder_access access_of_open_folder(int dir_fd, const fs::path& dir);
/// Refuses with block_log_exception, before anything is written, where one of `names` (in the
/// folder `dir`) stands that the folder does not let this run replace or remove (another
/// account's in a sticky folder): naming its owner, `instead`, and who may run `command`.
void refuse_names_not_to_touch(const fs::path& dir, const std::vector<fs::path>& names, const std::string& instead,
                               const std::string& command);

/// Where the journal of the folder open as `dir_fd` (named `dir`, whose lock the caller holds) is
/// a name another user made in a public folder (a team's sticky folder, /tmp): known for what it
/// is by what it holds, never by its name or maker alone. Where it proves to be a stopped run's
/// journal, a run as root gets what lets it settle that run as its own (its maker's names there
/// no stranger's to it); any other run is refused with block_log_exception, naming an account
/// that can settle it (its maker, where it may work there, or root) and the command that does.
/// Where it does not, root's run fails as the journal's read does, and any other's is refused
/// naming whose it is. Null where the journal is not another user's (or not there).
std::unique_ptr<jx::settling_stopped_run> judge_another_s_journal(int dir_fd, const fs::path& dir);
/// Where the folder open as `dir_fd` (named `dir`, its lock held) holds a journal this account
/// may read, whoever's, removes what its run, killed as it named one of its folders (its work
/// folder, a folder it made) where a rename takes no flags, left at that name: an empty folder
/// no one may enter, which the settlement could neither look into nor remove. First, before
/// anything judges the names that settlement touches; where the folder keeps this run from
/// removing one, refused naming who may.
void remove_own_claims_left(int dir_fd, const fs::path& dir);
/// Renames, failing (and leaving both in place) when `to` exists.
void rename_no_replace(const fs::path& from, const fs::path& to);
/// The calls below that take a folder's descriptor with a path act on the path's last name in
/// that folder (the path names it in a failure): a folder swapped for a link since it was
/// opened leads none of them elsewhere.
/// As above, `from` in the folder open at `from_dir_fd`, `to` in the one open at `to_dir_fd`.
void rename_no_replace(int from_dir_fd, const fs::path& from, int to_dir_fd, const fs::path& to);
/// Renames `from` over `to`, whatever stands there.
void rename_over(int from_dir_fd, const fs::path& from, int to_dir_fd, const fs::path& to);
/// Removes the file `p`; a missing one is no failure.
void remove_file_at(int dir_fd, const fs::path& p);
/// Removes the folder `dir` and all it holds, through its descriptor (`held_fd`, or one opened
/// once from `parent_fd`, never through a link), each folder in it opened never through a link
/// (a link in it is removed, never followed), and then its name only while that name stands
/// for it; a missing one is no failure.
void remove_folder_at(int parent_fd, const fs::path& dir, int held_fd = -1);
/// A second name for the file open at `from_fd`, named `from`, at `to`: a hard link when the
/// name still is that file, else a synced copy of the descriptor's bytes (across file
/// systems too); fails when `to` exists.
void preserve_copy(int from_fd, const fs::path& from, const fs::path& to);
/// As above, `from` named in the folder open at `from_dir_fd` (AT_FDCWD: `from` as it is
/// spelt), `to` linked in the one open at `to_dir_fd`.
void preserve_copy(int from_fd, int from_dir_fd, const fs::path& from, int to_dir_fd, const fs::path& to);
/// As above, `from` opened first as a regular input (never waiting).
void preserve_copy(const fs::path& from, const fs::path& to);

/// A folder's descriptor, closed with it.
class folder_fd {
 public:
   folder_fd() = default;
   explicit folder_fd(int fd) noexcept : _fd(fd) {}
   ~folder_fd();
   folder_fd(folder_fd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
   folder_fd& operator=(folder_fd&& o) noexcept;
   int get() const noexcept { return _fd; }

 private:
   int _fd = -1;
};
/// Opens the folder `rel` (a relative name without "..") in the folder open at `dir_fd`, one
/// folder at a time and never through a link; `shown` names it in a failure. An empty `rel`
/// gives `dir_fd`'s own folder again.
folder_fd open_folder_in(int dir_fd, const fs::path& rel, const fs::path& shown);
/// Opens `dir`, resolved once, never through a link put on the way since it was judged.
folder_fd open_folder(const fs::path& dir);
/// The names in the folder open at `dir_fd` (named `dir` in a failure), but "." and "..",
/// listed whole: a listing that goes on while names are removed may skip some.
std::vector<std::string> names_in(int dir_fd, const fs::path& dir);

/// Puts a staged pair in place of dir's "blocks.log" and "blocks.index". `new_log` and
/// `new_index` are complete files in `dir`, already synced.
void commit_staged_pair(const fs::path& dir, const fs::path& new_log, const fs::path& new_index);
/// As above, in the folder open at `dir_fd`, which `dir` names.
void commit_staged_pair(int dir_fd, const fs::path& dir, const fs::path& new_log, const fs::path& new_index);

/// A fresh name in `dir`, open at `dir_fd`, for a file being written ("<stem>.tmp-<random>").
fs::path temp_name(int dir_fd, const fs::path& dir, const std::string& stem);

/// Copies the bytes [from, from + n) of `in` to the current position of `out` in 4 MiB pieces.
void copy_range(jx::cfile& in, uint64_t from, jx::cfile& out, uint64_t n);

/// Removes a file, ignoring a missing one and any failure (used on failure paths only).
void remove_quietly(const fs::path& p) noexcept;

/// Throws the refusal of a folder made as `dir` that was exchanged for another (or for a link or
/// a file) before it could be opened: what stands there is left as it is.
[[noreturn]] void folder_lost_as_made(const fs::path& dir);

/// Makes the folder `dir` and its missing parents. Unless kept, the folders it made are removed
/// again when it is destroyed, deepest first, each only while empty: a command that fails before
/// it has written anything there (its output folder's lock refused, say) leaves no folder that
/// it made, and never one that stood before it. The nearest folder that stands is judged and
/// opened once; each missing one is made, owned, opened and removed through the descriptor of
/// the one before it, so that a folder swapped for a link meanwhile leads none of them elsewhere.
class made_folders {
 public:
   explicit made_folders(const fs::path& dir);
   ~made_folders();
   made_folders(const made_folders&) = delete;
   made_folders& operator=(const made_folders&) = delete;
   void keep() noexcept;

 private:
   struct made {
      fs::path path;
      int parent_fd;  ///< the folder it was made in (one of _fds, or AT_FDCWD)
      int fd;         ///< itself, opened as made
   };
   void remove_made() noexcept;
   void close_all() noexcept;
   static bool only_a_lock_file(int fd) noexcept;
   std::vector<made> _made;  ///< deepest first
   std::vector<int> _fds;    ///< every descriptor it opened
};

/// An output folder `dir` that a run as root of an earlier build made in the folder of the
/// account the command works for and left root's (stopped before it gave it), with its lock file
/// and parts: given to that account, as a folder made there now is, where it holds nothing but
/// an empty lock file and parts proved made from the log of `b` (each entry, byte for byte, one of its entries), each given the
/// access a new part made from it takes. Anything else there, or a folder elsewhere, keeps it
/// as it is. Run only as root; takes the folder's lock meanwhile. A failure is told after what
/// the settle before it changed there (rethrow_told_after_settle).
void give_back_left_output_folder(const fs::path& dir, log_bundle& b);
/// The same for parts made from the log of the blocks directory `block_dir`, opened only where
/// `dir` may be such a folder.
void give_back_left_output_folder(const fs::path& dir, const fs::path& block_dir);
/// The same for parts merged from the parts of `catalog` whose index serves them.
void give_back_left_output_folder(const fs::path& dir, const log_catalog& catalog);

/// Locks a directory that an operation only reads (blocks_dir_lock::purpose::reading) and
/// settles what stopped runs left there, where this user may change it; where it may not (a
/// read-only mount, another user's folder), a stopped run there is refused instead. The lock
/// is held as long as the result lives: no writer starts there meanwhile.

/// Puts an older build's staged pair ("blocks.log.rewrite", "blocks.index.rewrite") of `dir` in
/// place, or removes a staged index left alone; true when it found one. Takes no lock.
bool settle_staged_rewrite(const fs::path& dir);

/// What the settling of stopped runs in a directory changed there, in words, kept for a failure
/// of the same command that follows it (which then cannot say that nothing was changed). A
/// settle starts afresh (forget_settled), adds what each of its steps did (note_settled), and
/// the operation that follows it takes the words (take_settled).
void forget_settled(const fs::path& dir);
void note_settled(const fs::path& dir, const std::string& what);
std::string take_settled(const fs::path& dir);
/// Throws the failure `e` told after what a settle did (`settled`): "Nothing was changed" then
/// says nothing else was.
[[noreturn]] void told_after(const std::string& settled, const std::exception& e);
/// In a handler of `e`, thrown before an operation took the words of the settle that preceded
/// it in `dir`: rethrown as told after that settle, or as it is when nothing was settled.
[[noreturn]] void rethrow_told_after_settle(const fs::path& dir, const std::exception& e);

std::string path_text(const fs::path& p);

/// What a tool's new file that is to stand at `target`, by its last name in the folder open at
/// `dir_fd`, takes (jx/io/file_owner.hpp): the owner, group and mode of the regular file it
/// replaces there (a link there is replaced, never lends the owner and mode of what it leads
/// to); or, where none stands, that folder's owner and group under root and no wider a mode
/// than `like_mode` (the log it is copied from). The folder looked at is the folder the file is
/// put in. A look that fails for another reason than the file's absence stops the command with
/// its reason. A new file made from another (a part of a log) carries the access ACL of
/// `made_from`, that file's as access_of read it (empty: none, so that no default ACL of the
/// folder gives more), as its owner's and group's where the new file's are others. A new file
/// made from files the folder's owner could not read (`sources`, the files it is made from, or
/// else `made_from`'s owner with `like_mode`) stays this process's own (jx::file_owner::of_new).
jx::file_owner owner_for(int dir_fd, const fs::path& target, mode_t like_mode,
                         const std::optional<jx::file_owner>& made_from = std::nullopt,
                         std::vector<jx::source_look> sources = {});
/// What a new index at `index`, by its last name in the folder open at `dir_fd`, takes, whether
/// or not one stands there: the group, access and ACL of the log it indexes, open as `log_fd`
/// (named `log` in a failure: the log that stands, or the new one of the pair as it was given
/// them), under jx::file_owner::serving_file.
jx::file_owner owner_for_index(int dir_fd, const fs::path& index, int log_fd, const fs::path& log);
/// What owner_for gives a new file at `target` where no regular file stands there.
jx::file_owner owner_for_new(int dir_fd, const fs::path& target, mode_t like_mode,
                             const std::optional<jx::file_owner>& made_from = std::nullopt,
                             std::vector<jx::source_look> sources = {});
/// What a part made from other files (each its permission bits and its access as access_of
/// read it) takes from them: no wider a mode than any of them lets anyone in, their access ACL
/// where they all have one and the same (else none), and their owners' looks, for owner_for.
struct access_made_from {
   mode_t mode = 0777;
   std::optional<jx::file_owner> acl;
   std::vector<jx::source_look> looks;
};
access_made_from access_of_parts(std::vector<std::pair<mode_t, jx::file_owner>> parts);
/// The access ACL of the file open as `fd` (named `p` in a failure) as stored (empty when it has
/// none or its file system keeps none), with its owner and group (jx::file_owner::acl_owner).
jx::file_owner access_of(int fd, const fs::path& p);
/// Gives the folder `dir`, open at `fd`, that this process has just made in the folder open at
/// `parent_fd` (AT_FDCWD: the working folder) the owner and group of what serves that folder
/// (jx::file_owner::of_serving: its group, its user's when run as root): a folder made in a
/// node's folder by a member or by a run with sudo stays one that its user can change.
void give_made_folder_its_owner(int parent_fd, int fd, const fs::path& dir);
/// For an output folder, what serves the folder it is made in (jx::folder_access::to_serve: its
/// group, its user's under root, and, whatever the umask, what it gives each class, its ACL
/// entries under an ACL, with its set-group-ID and sticky bits, never set-user-ID); a folder
/// whose default ACL gave the new one its access keeps that. A folder made in a node's (or a
/// group's) folder by a member or by a run with sudo stays one that whoever may write there can
/// write. Where everyone may write (/tmp), it is the user's as mkdir made it: no one else writes it.
void give_made_folder_its_access(int parent_fd, int fd, const fs::path& dir);
/// Makes the folder `dir` (by its last name) in the folder open at `parent_fd` and opens what
/// was made there, never through a link, judged the empty folder of this user's just made: its
/// descriptor, or -1 with errno set (EEXIST where something stands at that name; one made that
/// cannot be opened for want of a descriptor is removed again). `lost`, when
/// given, is set where the folder was made but something else stood at its name when it was
/// opened (a link, a file, another folder: errno ELOOP, ENOTDIR or EEXIST): the folder made is
/// out of reach, and what stands at the name is not the caller's. It is made with the bits it
/// serves its folder with, whatever the umask (with `mode` less the umask where the folder cannot
/// be looked at), and given the rest (give_work_folder_its_access) before it takes its name
/// (make_given_folder).
int make_folder_at(int parent_fd, const fs::path& dir, mode_t mode, bool* lost = nullptr);
/// Makes the folder `dir` (by its last name) in the folder open at `parent_fd` with `mode` (made
/// as make_folder_as_its_owner makes it, `exact` as there) under a hidden temporary name
/// ".<name>.tmp-<8 letters or digits>" in the same folder, gives it what `give` gives through
/// its descriptors, and only then puts it at its name (never over anything that stands there):
/// whoever finds it by its name finds it with its owner, mode and ACL. The temporaries a stopped
/// make left (empty folders) go first. Its descriptor, or -1 with errno set as make_folder_at
/// tells it; what `give` throws is thrown once the temporary is removed.
int make_given_folder(int parent_fd, const fs::path& dir, mode_t mode, bool exact,
                      const std::function<void(int parent_fd, int fd, const fs::path& dir)>& give,
                      bool* lost = nullptr);
/// mkdirat of `name` in the folder open at `parent_fd`, made as the account that
/// give_made_folder_its_owner would give it to (jx::make_as_owner), so that a run as root stopped
/// before it gives the folder leaves one that account may remove: 0, or -1 with errno set.
/// `made_as` is that account, for jx::open_made_folder (-1: made as this process). With `exact`
/// it is made with `mode` whatever the umask (jx::make_folder_unmasked).
int make_folder_as_its_owner(int parent_fd, const char* name, mode_t mode, uid_t& made_as, bool exact = false);
/// Gives a folder made only to work in `dir`'s folder (the work folder, old/), just made by this
/// process, what serves that folder (jx::folder_access::to_serve: its group, its user's under
/// root, whatever the umask what it gives each class with its set-group-ID and sticky bits,
/// never set-user-ID, and its ACL entries where it has an ACL), or, where it has none, the access
/// ACL of the log there (served_access): whoever may change that folder or that log may change
/// what a run left in this one, and no one may replace another's files in it where the folder
/// keeps them so.
void give_work_folder_its_access(const fs::path& dir);
/// The same for the folder `dir` open at `fd`, made in the folder open at `parent_fd`, given
/// through those descriptors.
void give_work_folder_its_access(int parent_fd, int fd, const fs::path& dir);
/// Refuses, before anything is written, a rewrite of the pair in `dir` (the `operation`: a trim
/// at the front, a vacuum) where blocks.log or blocks.index is a symbolic link to a file on
/// another file system: the rewrite puts its new files in `dir`, in place of the link, and would
/// leave the operator's log on its own disk whole while the blocks folder's disk takes its new
/// log and a copy of the old one. The refusal names the way that works.
void refuse_pair_linked_to_another_disk(const fs::path& dir, const std::string& operation);
/// What a run writes in one folder before it changes anything: the sizes of the files it makes
/// there, each whole (a copy of kept blocks, a part, an index).
struct room_use {
   fs::path folder;
   std::vector<uint64_t> files;
};
/// The bytes `files` take where space is given in units of `unit` bytes: each file rounded up to
/// whole units, the sum held at UINT64_MAX rather than wrapped.
uint64_t room_needed(const std::vector<uint64_t>& files, uint64_t unit);
/// The bytes a copy of `count` blocks of the bundle's log from its `k`th writes as a log: its
/// preamble (the log's own where the copy starts at its first block, a new one of `new_preamble`
/// bytes otherwise) and the entries' bytes, read from the index.
uint64_t kept_log_bytes(log_bundle& b, uint64_t k, uint64_t count, uint64_t new_preamble);
/// Refuses, before anything is written, a run (the `operation`) that writes `what` where a file
/// system it writes to has not the room: each use is judged on its folder's file system (the
/// uses of one file system summed; root may use what it keeps back from others), and the first
/// that lacks the room is told with the bytes needed and free there, that nothing was changed,
/// and `command`, to run again once the room is made. A folder that does not stand yet is judged
/// by the nearest folder above it that does.
void refuse_writes_without_room(const std::string& operation, const std::string& what,
                                const std::vector<room_use>& uses, const std::string& command);
/// The access of what is made only to work in the blocks directory `dir`, open as `dir_fd` (its
/// journal, a work folder: `made`), taken from its blocks.log, or, where no log stands there to
/// look at, from the directory, whatever the umask, so that every account that may write the log
/// may run the next command: the owner and group of what serves the directory
/// (jx::file_owner::of_serving: its group, its user's under root); in `mode`, the read and write
/// bits of that file (its owner may always read and write a file made so); in `access_acl`, its
/// access ACL fitted for `fit`
/// (jx::fitted_acl; empty where it has none), with its owner in `acl_owner`. A look or read that
/// fails otherwise (an I/O error) stops the command with its reason, naming what was looked at.
jx::file_owner served_access(int dir_fd, const fs::path& dir, const fs::path& made, jx::acl_fit fit);
/// The permission bits of the file open as `fd` (named `p` in a failure).
mode_t mode_of(int fd, const fs::path& p);

/// A new file written front to back through its descriptor, created exclusively, with the owner,
/// group and mode `owner`; it is removed when destroyed unless keep() was called.
class new_file {
 public:
   new_file(fs::path p, const jx::file_owner& owner);
   /// Made, owned and removed in the folder open at `dir_fd` (which `p` names and which stays
   /// open while this file lives), never through a path looked up again: a folder swapped for
   /// a link meanwhile leads nothing of it elsewhere.
   new_file(int dir_fd, fs::path p, const jx::file_owner& owner);
   ~new_file();
   new_file(const new_file&) = delete;
   new_file& operator=(const new_file&) = delete;

   void write(const char* d, size_t n);
   void write_u32(uint32_t v);
   void write_u64(uint64_t v);
   /// Appends `n` bytes of `from_fd` starting at `pos`, each 8-byte field of `fields` (its
   /// offset from `pos`, its value little-endian) rewritten on the way. While the file's digest
   /// is whole the bytes pass through this process, read once into a small buffer that is
   /// digested and written (a kernel copy would leave them to be read again for the digest);
   /// otherwise the kernel copies them when it can (copy_file_range: extents shared where the
   /// file system allows), and they are read and written here where it cannot.
   void copy_from(int from_fd, uint64_t pos, uint64_t n, const fs::path& from_path,
                  const std::vector<std::pair<uint64_t, uint64_t>>& fields = {});
   /// Appends `n` bytes straight to the file, past the buffer (which is written out first):
   /// for blocks of data the caller already gathered, so they are not copied once more.
   void write_through(const char* d, size_t n);
   /// Tells the kernel to start writing out what was written so far, which is final, so the disk works while the copy goes on and the final sync
   /// has little left to wait for. Durability still comes from sync_and_close alone.
   void write_behind();
   /// Bytes written so far (buffered ones included).
   uint64_t size() const noexcept { return _size; }
   /// Writes out the buffer, fsyncs and closes; the file is complete on disk.
   void sync_and_close();
   void keep() noexcept { _kept = true; }
   const fs::path& path() const noexcept { return _path; }
   /// The file's descriptor, for a writer that places its bytes itself (at offsets, past the
   /// buffer, which must then hold nothing).
   int descriptor() const noexcept { return _fd; }
   /// The digest (current_digest) of every byte written, taken as they were written; empty
   /// when some of them never passed through this process (a kernel copy) or were patched
   /// afterwards.
   std::string written_digest() const;

 private:
   void flush_buffer();
   void hash(const char* d, size_t n);
   void create(const jx::file_owner& owner);
   void remove_quietly_here() noexcept;
   fs::path _path;
   int _dir_fd = AT_FDCWD;  ///< the folder it is made in (not owned)
   int _fd = -1;
   bool _kept = false;
   uint64_t _size = 0;
   uint64_t _handed_to_disk = 0;  ///< bytes already passed to write_behind's kernel call
   bool _write_behind = true;     ///< false once the kernel refused it (not a regular file)
   std::vector<char> _buf;
   std::unique_ptr<running_digest> _hash = std::make_unique<running_digest>();  ///< null once not whole
};

/// Lets new_file::copy_from ask the kernel to copy (the default), or not: tests turn it off
/// to run the plain path on file systems where the kernel copy would succeed.
void allow_kernel_copy(bool allowed) noexcept;

/// Reads slots of an index file by number, in batches, through its descriptor.
class slot_reader {
 public:
   slot_reader(int fd, uint64_t count, fs::path path) : _fd(fd), _count(count), _path(std::move(path)) {}
   uint64_t count() const noexcept { return _count; }
   const fs::path& path() const noexcept { return _path; }
   uint64_t get(uint64_t n);

 private:
   int _fd;
   uint64_t _count;
   fs::path _path;
   uint64_t _first = 0;
   std::vector<uint64_t> _cache;
};

/// Reads exactly n bytes at `pos` of the descriptor or throws naming `path`.
void pread_exact(int fd, char* d, size_t n, uint64_t pos, const fs::path& path);

/// Copies the entries of `count` consecutive blocks of `src`, the first of them at slot
/// `slot_first` of `slots` and numbered `first_num`, to the end of `log_out`, rewriting each
/// entry's trailing start position for its place in the new file and appending that
/// position to `index_out`. Checks on the way that each entry ends with its own start and
/// holds the expected block number.
/// With `prove`, each block is proved whole by its bytes as it is copied (see not_whole_block), and
/// one that is not fails the copy, naming it and the log, with the words `mend` gives for that
/// block and its entry [start, stop) where given.
using unwhole_block_mend = std::function<std::string(uint32_t block, uint64_t start, uint64_t stop)>;
void copy_entries(log_view& src, slot_reader& slots, uint64_t slot_first, uint64_t count, uint32_t first_num,
                  new_file& log_out, new_file& index_out, bool prove = false,
                  const unwhole_block_mend* mend = nullptr);

/// Writes blocks [first_block_num, first_block_num + num_blocks) of the bundle's log (cut to
/// the blocks it holds) as a new complete pair of synced temporary files in `dir`. A range
/// that starts at the log's first block keeps the source preamble; any other gets a
/// 48-byte version 3 preamble with the chain id.
struct staged_pair {
   std::unique_ptr<new_file> log;
   std::unique_ptr<new_file> index;
   uint64_t blocks = 0;
};
/// The new files are named after `log_target` and `index_target`, the places they are put at in
/// the folder open at `target_dir_fd`, and take the owner and mode that owner_for gives there;
/// they are made in the folder open at `dir_fd`, which `dir` names.
staged_pair write_range(log_bundle& b, uint32_t first_block_num, uint64_t num_blocks, int dir_fd, const fs::path& dir,
                        int target_dir_fd, const fs::path& log_target, const fs::path& index_target);

/// Reports a durable step to the test hook, if one is set.
void step(const char* name);

// ---- the journal of an operation ----

/// A file's modification time, to the nanosecond.
struct file_time {
   int64_t sec = 0;
   uint32_t nsec = 0;
   bool operator==(const file_time&) const = default;
};

/// What tells one file from another without trusting its name: its size, its device and inode
/// (which a copy of the directory, or a restore of it, does not keep), a digest of its first and
/// last 4 KiB, and a digest of all its bytes, which proves it wherever it lies. What tells the
/// recorded state of a file from the same file grown or rewritten since: its size and its
/// modification time (which a link count's change or a hard-link copy leave alone, and a
/// restore from a backup keeps to the second or finer), and a digest of pieces spread over it,
/// read in a bounded time whatever its size.
struct file_identity {
   uint64_t size = 0;
   uint64_t device = 0;
   uint64_t inode = 0;
   // Each digest is of the kind its journal's version takes (digest_kind), in hex.
   std::string digest;   ///< of the first and last 4 KiB (less when the file is smaller)
   std::string content;  ///< of the whole file; empty when not recorded
   std::optional<file_time> modified;  ///< empty in an older build's journal
   std::string spread;   ///< of the spread pieces; empty when not recorded
};

/// A journalled move: a complete file in the work folder, its place in the directory, what it
/// is, and what the journal expects at its place (nothing, or the file it replaces).
struct journal_move {
   fs::path from;
   fs::path to;
   file_identity staged;
   std::optional<file_identity> replaces;  ///< empty: nothing stands there
};

/// A journalled cut: a file, the size it is cut to, and a digest of the bytes it keeps at its
/// new end (the last 4 KiB before the cut), checked before anything is cut. The file is the one
/// the journal recorded by its device and inode in the directory the journal was written in,
/// else by the digest of all the bytes it keeps.
struct journal_cut {
   fs::path name;
   uint64_t size = 0;
   std::string kept_digest;  ///< empty in a journal of an older build
   /// An older build's check: the 8 bytes (little-endian) the file ends with once cut.
   std::optional<uint64_t> kept_end;
   uint64_t device = 0;
   uint64_t inode = 0;
   std::string kept_content{};  ///< digest of the bytes [0, size); empty in an older build's journal
   /// The file as it was before the cut: a cut acts only on it in that state (or finishes
   /// nothing when it already holds the cut's result). Empty in an older build's journal.
   std::optional<file_identity> before{};
};

/// A file the operation makes outside its work folder as a copy (or a second name) of another
/// file of the directory, `source`, whose identity it records: an undo removes it only when it
/// is proved to hold nothing the directory does not keep.
struct journal_owned {
   fs::path name;
   fs::path source;
   std::optional<file_identity> source_id;  ///< empty in an older build's journal
};

/// What a writing tool records in its directory before it changes anything there. Every name
/// in it is relative to the directory the journal is found in, and acts there alone.
///   preparing:  the new files are being made in the work folder; a stop is undone by
///               removing the work folder, the `owned` files and the folders it made for
///               them (made by the operation).
///   committing: the new files are complete; a stop is finished by the cuts and then the
///               moves, all checked first, each of which may run again.
struct journal_record {
   std::string operation;  ///< the operation and its arguments, e.g. "trim-blocklog --first 10 --last 50"
   /// What an operation that writes into another directory read, as a text that a rerun
   /// recomputes (empty when the journal's directory is its source).
   std::string source;
   /// The source directory as it was given: only shown in the command that finishes it.
   fs::path source_dir;
   /// The command line of an older build's journal (shown and matched as it was).
   std::string legacy_command;
   /// Device and inode of the directory the journal was written in: a copy of it has others.
   std::string directory;
   bool committing = false;
   /// The digest its identities and cuts were taken with: this build's in a journal it writes.
   digest_kind digests = current_digest;
   std::vector<journal_owned> owned;
   /// Folders the operation made for its owned files, shallowest first (none in an older build's
   /// journal): an undo removes each one while it is empty, deepest first.
   std::vector<fs::path> made_folders;
   std::vector<journal_cut> cuts;
   std::vector<journal_move> moves;
};

/// The journal and the work folder of a directory's one operation.
inline const char* journal_file_name = "blocks.journal";
inline const char* work_folder_name = "blocks.work";

/// Writes the journal in the folder open as `dir_fd` (`dir`, as messages name it), through that
/// descriptor: a folder put at `dir` since gets nothing of it.
void write_journal(int dir_fd, const fs::path& dir, const journal_record& r);
/// The journal in the folder open as `dir_fd` (`dir`, as messages name it), read through that
/// descriptor, or nothing where there is none.
std::optional<journal_record> read_journal(int dir_fd, const fs::path& dir);
/// As above, in `dir` opened once here (nothing where `dir` is not there).
std::optional<journal_record> read_journal(const fs::path& dir);

/// Removes the files that a stopped tool or durable write was still writing in the folder open
/// at `dir_fd` (named `dir`): names
/// ".<name>.tmp-<8 letters or digits>" of a log, an index, a part or the journal.
bool remove_temporaries(int dir_fd, const fs::path& dir);
/// As above, in `dir` opened once here (a missing one holds none).
bool remove_temporaries(const fs::path& dir);

/// The command line that runs `operation` ("<command> <options>") on a blocks directory,
/// with `--output-dir` when `output_dir` is not empty.
std::string operation_command(const fs::path& blocks_dir, const std::string& operation, const fs::path& output_dir);
/// As operation_command, for words offered to another account (the log's owner, root): its
/// folders named by paths that account walks (jx::path_another_walks), not through this user's
/// links, where such a path is found.
std::string offered_operation_command(const fs::path& blocks_dir, const std::string& operation,
                                      const fs::path& output_dir);

/// The words that tell how the claim a kill left at `claim` (as `st` tells of it), in the folder
/// open as `parent_fd`, is removed: "remove it (rmdir '…')" where this run may remove it, else
/// that this run may not and who may (its owner where the folder lets it, the folder's owner,
/// root), with those words.
std::string claim_removal(int parent_fd, const fs::path& claim, const struct stat& st);
/// Refuses the folder `dir` (as `st` tells of it) where it is a claim a kill left as it named it
/// (see korvo::chain::refuse_a_claim_left).
void refuse_a_claim_left(const fs::path& dir, const struct stat& st);
/// Settles `dir` (finish_interrupted_rewrite) and tells whether that finished `operation` with
/// the same source (source_identity of `source_files`, taken with the journal's digest): what a
/// rerun of a stopped command asks for is then done, however its paths were spelled.
/// `legacy_command` is matched against an older build's journal.
bool settle_and_match(const fs::path& dir, const std::string& operation, const std::vector<fs::path>& source_files,
                      const std::string& legacy_command);

/// Whether an older build's journal, which knew its operation only by the command's text, read
/// the source that `command` names: any source directory of an operation that writes in place,
/// else the same directory however spelled.
bool same_legacy_source(const journal_record& r, const std::string& command);

/// What an operation that reads `files` records as its source: their names, sizes and digests
/// (of the kind `kind`), each of the file a link at its name leads to.
std::string source_identity(const std::vector<fs::path>& files, digest_kind kind = current_digest);

/// One journalled operation in one directory. begin() records the intent and makes the work
/// folder; the new files are written there; commit() records that they are complete and
/// moves them into place; truncate() is an operation that only shortens files. Until one of
/// them has finished, the destructor settles the operation by the journal on disk, which
/// before the commit undoes it: a failure there leaves the directory as it was and no file
/// behind. A failure once the committing journal
/// is on disk leaves what a stop there leaves (the journal and its files, which the next
/// writing tool finishes), and is told with what is in place.
class journalled_operation {
 public:
   /// `source` and `source_dir`: see journal_record (for an operation writing into `dir` from
   /// another directory).
   journalled_operation(fs::path dir, std::string operation, std::string source = {}, fs::path source_dir = {});
   ~journalled_operation();
   journalled_operation(const journalled_operation&) = delete;
   journalled_operation& operator=(const journalled_operation&) = delete;

   /// A file outside the work folder that the operation will make, absent now, inside `dir`
   /// and reached through no symbolic link, as a copy of the file open at `source_fd`, which
   /// `source` names in `dir`.
   struct owned_copy {
      fs::path path;
      int source_fd = -1;
      fs::path source;
   };
   /// `folder`: where the owned files go; those of its folders that are missing are made here,
   /// once the journal records them, so that an undo removes them again (only while empty).
   void begin(const std::vector<owned_copy>& owned = {}, const fs::path& folder = {});
   fs::path work() const;
   /// The work folder, open since begin() made it: its files are made through this descriptor.
   int work_fd() const noexcept { return _work_fd; }
   /// The directory, and begin()'s `folder` (-1 without one), open since begin().
   int dir_fd() const noexcept { return _dir_fd; }
   int owned_folder_fd() const noexcept { return _folder_fd.get(); }
   /// Each pair: a complete, synced file in the work folder and its place in the directory.
   /// Without `replace`, a file found at a place refuses the commit (nothing is changed).
   void commit(const std::vector<std::pair<fs::path, fs::path>>& moves, bool replace = true);
   /// Tells the commit the digest of a staged file taken as it was written, so that it need not
   /// be read again (a file without one is read whole by the commit).
   void written(const new_file& f);
   /// `kept_ends`: for some of the truncated files, the 8 bytes they end with once cut, as the
   /// caller judged them: a file changed since is refused before the journal is written.
   void truncate(const std::vector<std::pair<fs::path, uint64_t>>& truncations,
                 const std::vector<std::pair<fs::path, uint64_t>>& kept_ends = {});

 private:
   /// Writes the committing journal and finishes the operation forward.
   void finish_forward();
   fs::path relative(const fs::path& p) const;

   fs::path _dir;
   int _dir_fd = -1;   ///< `_dir`, open since begin()
   int _work_fd = -1;
   /// Something else stood at the work folder's name when it was made or opened: what stands
   /// there is not this operation's to remove.
   bool _work_lost = false;
   folder_fd _folder_fd;
   fs::path _folder_rel;  ///< begin()'s `folder`, relative to `_dir`
   /// The work folder and the owned files' folder, held while the operation lives: every walk
   /// of a path in them (the journal's looks at staged files, its reads of them) starts from
   /// the descriptor they were made or opened with, never from their names again.
   jx::held_folder _work_held;
   jx::held_folder _folder_held;
   /// Held from before the journal is written until the operation is settled: no other
   /// process takes this running operation for a stopped one.
   blocks_dir_lock _lock;
   journal_record _record;
   std::vector<std::pair<fs::path, std::string>> _written;  ///< staged files and their digests
   bool _begun = false;
   bool _finished = false;
   /// Set once the committing journal may be on disk and a step of the commit failed: what is
   /// there is what a stop there leaves, and the journal finishes it at the next run.
   bool _left_to_next_run = false;
};

}  // namespace korvo::chain::tools_detail
