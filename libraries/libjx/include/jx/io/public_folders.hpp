#pragma once
// Folders that anyone may write and that are sticky (as /tmp), and the names other users made
// there.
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

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace jx {

/// Whether the folder `folder` describes is sticky and writable by others.
bool is_public_folder(const struct stat& folder) noexcept;

/// Whether the entry `name` describes (a link not followed) of the folder `folder` describes is
/// a name another user made in a public folder: neither this user's (the effective uid) nor the
/// folder owner's.
bool made_by_another_in_public(const struct stat& folder, const struct stat& name) noexcept;

/// Such a name, for words.
struct foreign_name {
   std::filesystem::path name;
   uid_t owner = 0;
   std::filesystem::path folder;
};

/// "<name> belongs to <user> and stands in <folder>, which anyone may write (sticky, as /tmp):
/// a name another user made there is never replaced, written or made into by this run".
std::string foreign_name_text(const foreign_name& f);

/// The name another user made in a public folder that a write at `name` in the folder open as
/// `dir_fd` would reach: `name` itself, where it stands (a link not followed), or that folder or
/// one of the folders it lies in, found from the descriptor up, whatever path led to it. "." or
/// an empty `name` asks about the folder alone. `shown`, the path of `name` as given, names
/// them where the system cannot. Empty when there is none. Throws look_failure naming `shown`
/// when a look fails.
std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const std::filesystem::path& shown);
/// As above, for a writer that has looked at `name` already (a link not followed): `looked`
/// describes what stands there, or is null where nothing does.
std::optional<foreign_name> foreign_name_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                                            const struct stat* looked);

/// As foreign_name_at, for the name `p` walked by descriptors (walked_path.hpp; a last link is
/// not followed): for a command that tells such a name before it looks at what stands there.
/// Empty when a folder on the way is not there to be reached (the writer's open tells it).
/// Throws as the walk does, and as foreign_name_at.
std::optional<foreign_name> foreign_name_of(const std::filesystem::path& p);

}  // namespace jx
