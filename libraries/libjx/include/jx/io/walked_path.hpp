#pragma once
// A path walked once, by descriptors, from the name given to the folder of the file it names.
//
// Each component is opened O_PATH | O_NOFOLLOW from the folder opened before it, so a folder's
// owner who swaps names on the way (renameat2 RENAME_EXCHANGE) meanwhile steers nothing: what
// the walk reached is held, never looked up by its name again. A symbolic link met is judged on
// its own descriptor (its owner by fstat, its text by readlinkat) by the rule of
// followed_links.hpp, its text walked from the folder it stands in, and what it leads to judged
// by the descriptor the walk reaches, compared with what the link's owner reached walking the
// same text with its own rights (owner_rights.hpp). A link of another user in a public folder
// (public_folders.hpp) is refused where it stands. The walk ends in a descriptor of the folder
// and the last name: every later look, open, make, rename or removal goes through them.
//
// ".." takes the walk back to the folder it came through, from its own record of the folders it
// reached (after links, as the kernel resolves a path), never from where the kernel says that
// folder stands now: another user may have moved it since. "/" is its own parent. A path that
// climbs out of the folder it starts from (the working folder, a folder given open) takes the
// folders above it from that folder's name, walked from "/", which must lead to that very folder.
//
// A name that ends in "/" (or "/.") names a folder, as the kernel reads it: a file there is no
// answer ("Not a directory"), and nothing but a folder is made there ("Is a directory").
//
// O_PATH descriptors need only the right to enter a folder, never to list it.

#include <jx/io/file_look.hpp>
#include <jx/io/followed_links.hpp>
#include <jx/io/public_folders.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace jx {

/// Where a walk ended: the folder (an O_PATH descriptor, owned) and the name in it, or why a
/// folder on the way could not be reached.
class walked_path {
 public:
   walked_path() = default;
   walked_path(const walked_path&) = delete;
   walked_path& operator=(const walked_path&) = delete;
   walked_path(walked_path&& other) noexcept;
   walked_path& operator=(walked_path&& other) noexcept;
   ~walked_path();

   /// Whether the folder of the last name was reached (dir_fd() is open).
   bool reached() const noexcept { return _dir != -1; }
   /// The O_PATH descriptor of the folder the last name is in, or -1.
   int dir_fd() const noexcept { return _dir; }
   /// The last name, every judged link on the way followed; "." when the path ends in a folder
   /// with no name of its own ("/", "a/..") or when the walk was asked to end in the folder.
   const std::string& name() const noexcept { return _name; }
   /// The path as given, for messages.
   const std::filesystem::path& path() const noexcept { return _path; }
   /// Where the walk led, spelt as an absolute path (for messages); what stands there now is
   /// only what dir_fd() and name() reach.
   const std::filesystem::path& resolved() const noexcept { return _resolved; }
   /// The errno of the open that left a folder on the way unreached (ENOENT, ENOTDIR, EACCES,
   /// ENAMETOOLONG, ELOOP), 0 when reached.
   int error() const noexcept { return _error; }
   /// The component that could not be opened as a folder, when not reached.
   const std::filesystem::path& unreached() const noexcept { return _unreached; }
   /// Whether the last name is a descriptor's link under /proc, which opens the file itself and
   /// is so opened (followed) instead of refused as a link.
   bool kernel_link() const noexcept { return _kernel_link; }
   /// Whether the path ended in "/" (or "/.") after its last name, which then names a folder: a
   /// link there was followed, and open() and look() ask the kernel for it as "name/", which
   /// refuses a file there (ENOTDIR) and a file to be made there (EISDIR). A writer of files
   /// refuses such a name, whatever stands there.
   bool names_folder() const noexcept { return _names_folder; }
   /// The name another user made in a public folder (public_folders.hpp) that the walk came
   /// through to the folder it ended in, by its own record: a folder of theirs it entered, and
   /// everything after it, through links too; climbing back out by ".." leaves it. Empty when
   /// none, or the folder the walk started from lies in such a name (found from there up).
   const std::optional<foreign_name>& reached_through() const noexcept { return _via; }

   /// openat(dir_fd(), name(), flags | O_NOFOLLOW | O_CLOEXEC, mode), retried on EINTR: a link
   /// put at the name since the walk fails the open (ELOOP) instead of leading elsewhere. -1 with
   /// errno set (error() when the folder was not reached). "name/" when names_folder().
   int open(int flags, mode_t mode = 0) const;
   /// fstatat(dir_fd(), name(), &st, AT_SYMLINK_NOFOLLOW, followed for a kernel link): 0, or -1
   /// with errno set. "name/" when names_folder().
   int look(struct stat& st) const;
   /// Hands the folder's descriptor to the caller, who closes it from then on.
   int release_dir() noexcept;

 private:
   friend struct walk_state;
   int _dir = -1;
   std::string _name;
   std::filesystem::path _path;
   std::filesystem::path _resolved;
   int _error = 0;
   std::filesystem::path _unreached;
   bool _kernel_link = false;
   bool _names_folder = false;
   std::optional<foreign_name> _via;
};

/// A walk that climbs by ".." out of the folder it started from (the working folder, or a
/// folder given open) takes the folders above it from that folder's name, walked from "/"; when
/// that name no longer leads to the very folder (another user moved it, or a folder on the way),
/// the walk stops instead of guessing where it now stands. what() names the path and the folder.
class climb_refusal : public look_failure {
 public:
   climb_refusal(std::filesystem::path path, std::filesystem::path folder, bool working_folder, int err);
   const char* what() const noexcept override { return _text.c_str(); }
   /// The folder climbed out of, by its name.
   const std::filesystem::path& folder() const noexcept { return _folder; }

 private:
   std::filesystem::path _folder;
   std::string _text;
};

/// A link of another user that could not be judged: no thread could be made to walk its text
/// with its owner's rights (a pids limit, RLIMIT_NPROC). No verdict on the link: code() is the
/// errno, what() names the link, its owner and the cause.
class link_not_judged : public look_failure {
 public:
   link_not_judged(std::filesystem::path link, uid_t owner, std::filesystem::path target, int err);
   const char* what() const noexcept override { return _text.c_str(); }

 private:
   std::string _text;
};

/// Walks `p` to the folder of its last name and that name; the last name's link is followed
/// (judged) only when `follow_last`, or when `p` ends in "/" (names_folder()). A missing last
/// name is no failure (it may be made). Throws
/// link_refusal for the first link refused, link_not_judged for one that could not be judged,
/// look_failure naming `p` for a look or open on the way that failed otherwise than a folder not
/// there or not to be entered (EIO).
walked_path walk_to_name(const std::filesystem::path& p, bool follow_last = true);

/// As walk_to_name, to the folder `p` itself: dir_fd() is that folder's O_PATH descriptor and
/// name() is ".". A listing reopens it: open(O_RDONLY | O_DIRECTORY).
walked_path walk_to_folder(const std::filesystem::path& p);

/// As walk_to_name, for the name `path.filename()` in the folder already open (and walked) as
/// `dir_fd`: only a link at that name is judged, and the links its text leads through. `path`
/// (the folder's path and the name) is what messages and refusals name.
walked_path walk_in(int dir_fd, const std::filesystem::path& path, bool follow_last = true);

/// fstatat of what `p` names, reached by a walk of descriptors (`follow_last`: a last link
/// judged and followed, as stat, and a held folder's name answered by the folder held; else
/// looked at itself, as lstat, whatever is held): 0, or -1 with errno set,
/// ENOENT when the name or a folder on the way is not there, ENOTDIR when a file stands where
/// a folder is wanted, EACCES when a folder on the way may not be entered. Throws as
/// walk_to_name for a link refused or a look on the way that failed otherwise (EIO).
int look_walked(const std::filesystem::path& p, struct stat& st, bool follow_last);

/// As look_walked, following a last link, for a look that only chooses the words of a message
/// (a size to tell): nothing when it fails, for whatever reason, as nothing is decided on it.
std::optional<struct stat> look_for_words(const std::filesystem::path& p) noexcept;

/// The absolute path by which words offered to another account (the log's owner, root) name what
/// `p` names: a folder (`folder`), or a file whose own name is kept (a link there is what a run
/// replaces). Its folders are named as the system names the folder the walk reached (from its
/// descriptor), not through the links and folders of this run's own spelling (a link in a home
/// only its owner may enter): a path with no link on the way, found to lead to that very folder.
/// Names not there yet (an output folder to be made) follow the folder that stands. Nothing where
/// no such path can be found (the folder cannot be reached, or lies where its path does not lead
/// here: another mount namespace); the words then tell it must be reached another way. Only for
/// words: no look's failure decides anything.
std::optional<std::filesystem::path> path_another_walks(const std::filesystem::path& p, bool folder) noexcept;

/// A folder held while a command works in it. While one lives, every walk that reaches the
/// folder's name continues from the folder reached when it was made, and walks only the names
/// after it: a swap of the folder's name, or of a name on the way to it, meanwhile leads none of
/// the command's later looks and opens elsewhere. A hold is found by what a walk reaches, not by
/// how its path is spelt: a walk that begins with the name as given (made absolute, ".." and
/// all) or as it resolved starts from the folder at once; any other (through "..", a link, a
/// relative name) does so once its own record resolves to that name.
class held_folder {
 public:
   held_folder() = default;
   /// Walks `p` and holds the folder it reaches. A folder that is not there (or a folder on the
   /// way to it) is not held (held() is false; one to be made is held once made), unless
   /// `must_stand`. Any other failure of the walk throws: link_refusal for a link refused,
   /// look_failure naming `p` and why (a file at its name or on the way, a folder that may not
   /// be entered, EIO, and ENOENT when `must_stand`): a folder that stands and cannot be held
   /// stops the command before it changes anything.
   explicit held_folder(const std::filesystem::path& p, bool must_stand = false);
   /// Holds the folder already open as `fd` (a duplicate is kept) under the name `p`, and under
   /// `resolved` when given: for a folder this process has just made and opened, which no walk
   /// need reach again. A descriptor that cannot be duplicated is not held.
   held_folder(int fd, const std::filesystem::path& p, const std::filesystem::path& resolved = {}) noexcept;
   held_folder(held_folder&& other) noexcept;
   held_folder& operator=(held_folder&& other) noexcept;
   held_folder(const held_folder&) = delete;
   held_folder& operator=(const held_folder&) = delete;
   ~held_folder();

   bool held() const noexcept { return _id != 0; }

 private:
   void release() noexcept;
   unsigned long _id = 0;
};

/// The folder `p`, walked and opened with `flags` (O_RDONLY | O_DIRECTORY to list or sync it,
/// O_PATH to reach into it only): the descriptor, or -1 with errno set. Throws as walk_to_folder.
int open_walked_folder(const std::filesystem::path& p, int flags);

}  // namespace jx
