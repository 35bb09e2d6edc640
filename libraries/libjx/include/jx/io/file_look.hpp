#pragma once
// Looks at a file by its path that take only the system's "no such file" for absence, each
// made by a walk of descriptors from a folder the command holds (walked_path.hpp). Any
// other failure of the look (EIO of a failing disk, an NFS server that does not answer, a
// permission refused) is no answer about the file: it is thrown, naming the file and the
// system's reason, so that nothing is decided, removed or skipped on it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace jx {

/// A look at a file open as a descriptor that could not be made, saying what could not be looked
/// at ("its access ACL, ..."): for the look_failure that names the file.
class descriptor_look_failure : public std::system_error {
 public:
   descriptor_look_failure(int err, const std::string& looked_at)
       : std::system_error(std::error_code(err, std::generic_category()), "unable to read " + looked_at),
         _looked_at(looked_at) {}
   const std::string& looked_at() const noexcept { return _looked_at; }

 private:
   std::string _looked_at;
};

/// A look at a file (a stat, a listing of its folder) that failed for another reason than its
/// absence. what() is "cannot examine <file>: <reason in words>".
class look_failure : public std::system_error {
 public:
   look_failure(std::filesystem::path file, int err)
       : std::system_error(std::error_code(err, std::generic_category()), "cannot examine " + file.generic_string()),
         _file(std::move(file)) {}
   /// As above, with what the file is said after its name: "cannot examine <file>, <what>: <reason>".
   look_failure(std::filesystem::path file, int err, const std::string& what)
       : std::system_error(std::error_code(err, std::generic_category()),
                           "cannot examine " + file.generic_string() + ", " + what),
         _file(std::move(file)) {}
   /// The failure `e` of a look at `file`, saying what could not be looked at where `e` tells it
   /// (a descriptor_look_failure).
   look_failure(std::filesystem::path file, const std::system_error& e)
       : look_failure(file, e.code().value(), looked_at(e)) {}
   const std::filesystem::path& file() const noexcept { return _file; }

 private:
   look_failure(std::filesystem::path file, int err, const std::string* what)
       : std::system_error(std::error_code(err, std::generic_category()),
                           "cannot examine " + file.generic_string() + (what ? ", " + *what : std::string())),
         _file(std::move(file)) {}
   static const std::string* looked_at(const std::system_error& e) noexcept {
      const auto* told = dynamic_cast<const descriptor_look_failure*>(&e);
      return told ? &told->looked_at() : nullptr;
   }
   std::filesystem::path _file;
};

/// What stands at `p`, a final symbolic link not followed: file_type::not_found when the
/// system says that nothing does (ENOENT). Throws look_failure for any other failure, ENOTDIR
/// too: a file where the path wants a folder is no absence its caller may act on.
std::filesystem::file_status link_status_of(const std::filesystem::path& p);
/// As link_status_of, a final symbolic link followed (a link to nothing is not_found).
std::filesystem::file_status status_of(const std::filesystem::path& p);

/// What the entry `p` of a folder's listing is, a final symbolic link followed. A name that the
/// listing gave is never absent: when nothing can be reached through it (a link to nothing, such
/// as one into a disk that is not mounted, or a file removed since the listing) look_failure is
/// thrown with ENOENT, saying which.
std::filesystem::file_status listed_status_of(const std::filesystem::path& p);

/// Whether anything (a link too) stands at `p`; throws look_failure when the look fails.
inline bool stands_at(const std::filesystem::path& p) { return std::filesystem::exists(link_status_of(p)); }
/// Whether `p` is a directory, a link to one too; throws look_failure when the look fails.
inline bool is_directory_at(const std::filesystem::path& p) { return std::filesystem::is_directory(status_of(p)); }

/// Whether `a` and `b` name one file (a folder too): by device and inode where both stand,
/// else by their spelling with every link and "." or ".." resolved. Throws look_failure when
/// a look on the way fails: a path that cannot be resolved is no other file.
bool same_file_at(const std::filesystem::path& a, const std::filesystem::path& b);

/// The names of the folder `dir`'s entries (each `dir / name`), read whole. Throws look_failure, naming the folder, when it
/// cannot be opened or a read of its entries fails: an entry left out could be the one that
/// matters. A missing folder is a failure too: a folder to list is one expected there.
std::vector<std::filesystem::path> listing_of(const std::filesystem::path& dir);

/// How many names the file open as `fd` has beside the one it was opened by (its link count less
/// one), `p` naming it in a failure: a file another name shows (a hard-link copy's) is never cut
/// or rewritten in place, or the change reaches every name. Throws look_failure when fstat fails.
std::uint64_t other_names_of(int fd, const std::filesystem::path& p);

}  // namespace jx
