#pragma once
// Home and application data paths, paths as dynamic values, and a temporary
// directory owned by one object.

#include <jx/io/directory_lock.hpp>
#include <jx/io/signal_cleanup.hpp>

#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

namespace jx {

class variant;

/// The user's home directory: $HOME, else the user database entry of the real user id.
/// Made on the first successful call and kept for the life of the process.
const std::filesystem::path& home_path();
/// The application data directory: home_path() / ".local/share".
const std::filesystem::path& app_path();

/// The path's generic form ("/" separators) as a UTF-8 string value.
void to_variant(const std::filesystem::path& p, variant& v);
/// The path named by the value's text (a number gives its decimal digits).
void from_variant(const variant& v, std::filesystem::path& p);

namespace detail {
/// The home directory as found now, without the process-wide cache of home_path().
std::filesystem::path find_home_path();
}  // namespace detail

/// A new, empty directory "jx-XXXXXX" under a base directory, removed with everything in it
/// when the object is destroyed, and also when SIGINT, SIGTERM or SIGHUP ends the process
/// once the program has installed the handlers of jx::cleanup_on_signal.
namespace test_hooks {
/// The steps of the making of a tagged temporary directory at which another process's
/// cleaner may run.
enum class temp_directory_step {
   made,    ///< the folder exists under the name it is made with, not yet locked
   locked,  ///< its lock is held, and it is about to get its own name
};
/// For tests only, null elsewhere: called with the folder at each step.
extern void (*temp_directory_at)(temp_directory_step step, const std::filesystem::path& made);
}  // namespace test_hooks

class temp_directory {
 public:
   /// Throws std::system_error (the error number, generic category) when the directory cannot
   /// be created: "cannot create a temporary directory in '<base>': <reason>".
   explicit temp_directory(const std::filesystem::path& base = std::filesystem::temp_directory_path());
   /// A directory "jx-<tag>-<pid>-XXXXXX" (`tag`: letters, digits and '-'), locked while
   /// this object lives, so that remove_abandoned() tells it from one whose process is gone.
   /// It is made as ".jx-<tag>-<pid>-XXXXXX", locked, and then renamed, so under its name it is
   /// never without its lock.
   temp_directory(const std::filesystem::path& base, const std::string& tag);
   ~temp_directory();

   temp_directory(const temp_directory&) = delete;
   temp_directory& operator=(const temp_directory&) = delete;
   temp_directory(temp_directory&& other) noexcept;
   temp_directory& operator=(temp_directory&& other) noexcept;

   const std::filesystem::path& path() const { return dir; }
   /// The folder's own descriptor (open for listing), opened as it was made: everything in it is
   /// reached through it (a command holds it, jx::held_folder(fd(), path()), so that its walks
   /// below path() start from it), whatever takes the folder's name meanwhile. -1 once removed.
   int fd() const { return folder_fd; }

   /// Removes the directory now, as the destructor does, through its descriptor: what it holds,
   /// then the folder where it stands (its name only while that name stands for it, never what was
   /// exchanged in there). Returns the error of a removal that failed (what is left stays, without
   /// its lock, for remove_abandoned() of a later run).
   std::error_code remove_now() noexcept;

   /// Removes what a process killed outright (SIGKILL, a power cut) left under `base`: the
   /// directories "jx-<tag>-<pid>-XXXXXX" of this user that are not links and whose lock is
   /// free or whose lock file is gone, judged by the lock alone (the number in the name may be
   /// another process's: a pid namespace, pid 1 of a container). Those still named
   /// ".jx-<tag>-<pid>-XXXXXX" hold no state: one whose lock file is there and free is removed,
   /// one without it only when empty (its maker, should it live, makes another). Nothing else
   /// is touched: the base is walked once, and each folder opened once from it (never through a
   /// link) and removed through its descriptor. Returns the removed folders under their own name: the state of ended runs.
   static std::vector<std::filesystem::path> remove_abandoned(const std::filesystem::path& base,
                                                              const std::string& tag);

 private:
   void remove() noexcept;
   std::filesystem::path dir;
   int folder_fd = -1;
   cleanup_on_signal cleanup;
   std::optional<directory_lock> lock;
};

}  // namespace jx
