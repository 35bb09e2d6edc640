#include <jx/filesystem.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/leftover_file.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/utf8.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace jx {

namespace {

// Builds a process-wide path once; a failed build leaves it unbuilt for the next call.
class lazy_path {
 public:
   template <typename Make>
   const std::filesystem::path& get(Make&& make) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!value)
         value = std::make_unique<const std::filesystem::path>(make());
      return *value;
   }

 private:
   std::mutex                                   mutex;
   std::unique_ptr<const std::filesystem::path> value;
};

}  // namespace

namespace detail {

std::filesystem::path find_home_path() {
   return [] {
      if (const char* home = ::getenv("HOME"))
         return std::filesystem::path(home);
      const char*  home = nullptr;
      const passwd* pw  = ::getpwuid(::getuid());
      if (pw != nullptr)
         home = pw->pw_dir;
      JX_ASSERT(home != nullptr, "The HOME environment variable is not set");
      return std::filesystem::path(home);
   }();
}

}  // namespace detail

const std::filesystem::path& home_path() {
   static lazy_path home;
   return home.get([] { return detail::find_home_path(); });
}

const std::filesystem::path& app_path() {
   static lazy_path app;
   return app.get([] { return home_path() / ".local/share"; });
}

// Paths are byte strings here; their text is taken as UTF-8 whatever the process locale is
// (the standard wide conversions would follow the locale, and in the default "C" locale they
// refuse every byte outside ASCII).
void to_variant(const std::filesystem::path& p, variant& v) {
   std::string text = p.generic_string();
   try {
      std::wstring wide;
      decodeUtf8(text, &wide);
   } catch (const std::exception&) {
      throw std::filesystem::filesystem_error("Cannot convert character sequence", p,
                                              std::make_error_code(std::errc::illegal_byte_sequence));
   }
   v = variant(std::move(text));
}

void from_variant(const variant& v, std::filesystem::path& p) {
   std::string text = v.as_string();
   std::wstring wide;
   decodeUtf8(text, &wide);  // refuses malformed UTF-8
   p = std::filesystem::path(std::move(text));
}

// ---- temp_directory ----

void (*test_hooks::temp_directory_at)(test_hooks::temp_directory_step step, const std::filesystem::path& made) = nullptr;

namespace {

/// The folder temporary folders are made in, opened once: each is made, renamed and registered
/// for removal at a signal in it, so a base swapped for a link meanwhile sends none of that
/// elsewhere. Only as a place (O_PATH): a folder this user may write and search but not list
/// serves as before.
class base_folder {
 public:
   explicit base_folder(const std::filesystem::path& base)
       : fd(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
      if (fd == -1)
         throw std::system_error(errno, std::generic_category(),
                                 "cannot create a temporary directory in '" + base.generic_string() + "'");
      // Nothing is made in a folder another user made in a public folder (as /tmp).
      std::optional<foreign_name> another_s;
      try {
         another_s = foreign_name_at(fd, ".", base.empty() ? "." : base);
      } catch (const look_failure& e) {
         ::close(fd);
         throw std::system_error(e.code(), "cannot create a temporary directory in '" + base.generic_string() + "'");
      }
      if (another_s) {
         ::close(fd);
         throw std::system_error(EPERM, std::generic_category(),
                                 "cannot create a temporary directory in '" + base.generic_string() +
                                     "': " + foreign_name_text(*another_s));
      }
   }
   ~base_folder() { ::close(fd); }
   base_folder(const base_folder&) = delete;
   base_folder& operator=(const base_folder&) = delete;
   const int fd;
};

/// Makes "<base>/<name_prefix>XXXXXX" (six random letters or digits) with mode 0700 in the
/// folder `base_fd` holds open. It is made and registered with `cleanup` as one step for the
/// signal handlers: a signal at any instant finds either no directory, or one that it removes.
std::filesystem::path make_temp_directory(const std::filesystem::path& base, int base_fd, const std::string& name_prefix,
                                          cleanup_on_signal& cleanup) {
   static thread_local std::mt19937_64 gen(std::random_device{}());
   static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
   int err = EEXIST;
   for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      std::string name = name_prefix;
      for (int i = 0; i < 6; ++i) name += letters[gen() % (sizeof(letters) - 1)];
      const std::filesystem::path dir = base / name;
      struct stat st {};
      if (::fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // taken: never registered for removal
      // Registered before it exists (registering may allocate or refuse the path, making may
      // not fail after) as pending, which a handler leaves alone: a directory of that name made
      // meanwhile by another process is never taken for this one.
      cleanup_on_signal::creation one_step;
      cleanup = cleanup_on_signal(base_fd, dir, cleanup_on_signal::kind::directory, cleanup_on_signal::stage::pending);
      if (::mkdirat(base_fd, name.c_str(), 0700) == 0) {
         cleanup.made();
         return dir;
      }
      err = errno;
      cleanup.release();
   }
   // what() reads "cannot create a temporary directory in '<base>': <the system's reason>".
   throw std::system_error(err, std::generic_category(),
                           "cannot create a temporary directory in '" + base.generic_string() + "'");
}

/// The lock file of a tagged temporary directory, inside it: removed with the directory.
constexpr const char* temp_lock_file = ".lock";

bool valid_tag(const std::string& tag) {
   return !tag.empty() && tag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") ==
                              std::string::npos;
}

}  // namespace

temp_directory::temp_directory(const std::filesystem::path& base) {
   const base_folder in(base);
   dir = make_temp_directory(base, in.fd, "jx-", cleanup);
}

temp_directory::temp_directory(const std::filesystem::path& base, const std::string& tag) {
   if (!valid_tag(tag)) throw std::invalid_argument("jx::temp_directory: invalid tag '" + tag + "'");
   // Made under the name with a leading '.' and locked there, then renamed to its own name:
   // under its own name a folder has its lock held from the start, so a cleaner that cannot see
   // this process (another pid namespace) never finds it unlocked, and one being made is left.
   const std::string prefix = "jx-" + tag + "-" + std::to_string(::getpid()) + "-";
   const base_folder in(base);
   int err = EEXIST;
   for (int attempt = 0; attempt < 100; ++attempt) {
      cleanup_on_signal making;
      const std::filesystem::path made = make_temp_directory(base, in.fd, "." + prefix, making);
      const std::string made_name = made.filename().string();
      const std::string named_name = made_name.substr(1);
      const std::filesystem::path named = base / named_name;
      auto abandon = [&] {
         // It holds at most its lock file: removed through the base folder's descriptor first,
         // which takes no other, so a failure for want of descriptors still removes it.
         ::unlinkat(in.fd, (made_name + "/" + temp_lock_file).c_str(), 0);
         if (::unlinkat(in.fd, made_name.c_str(), AT_REMOVEDIR) != 0) making.remove_now();
         making.release();
      };
      if (test_hooks::temp_directory_at) test_hooks::temp_directory_at(test_hooks::temp_directory_step::made, made);
      std::optional<directory_lock> held;
      try {
         held = directory_lock::try_lock(made, temp_lock_file);
      } catch (const directory_lock::failure& f) {
         // Gone before its lock file was made: a cleaner removed it while it was still empty,
         // as it removes one whose maker was killed there. Another folder is made.
         if (f.code().value() == ENOENT && f.where() != directory_lock::failure::step::lock) {
            making.release();
            continue;
         }
         abandon();
         throw;
      } catch (...) {
         abandon();
         throw;
      }
      // Refused: a cleaner judged the folder before its lock was taken and removes it.
      if (!held) {
         making.release();
         continue;
      }
      // Taken after such a cleaner ended: it has removed the folder, lock file and all.
      struct stat lock_file {};
      if (::lstat((made / temp_lock_file).c_str(), &lock_file) != 0) {
         const int looked = errno;
         held.reset();
         // Only a lock file that is not there says that a cleaner removed the folder.
         if (looked != ENOENT) {
            abandon();
            throw std::system_error(looked, std::generic_category(),
                                    "cannot examine " + (made / temp_lock_file).generic_string());
         }
         making.release();
         continue;
      }
      if (test_hooks::temp_directory_at) test_hooks::temp_directory_at(test_hooks::temp_directory_step::locked, made);
      bool taken = false;
      {
         // The registration moves with the rename, as one step for the signal handlers.
         cleanup_on_signal::creation one_step;
         try {
            cleanup =
                cleanup_on_signal(in.fd, named, cleanup_on_signal::kind::directory, cleanup_on_signal::stage::pending);
         } catch (...) {
            abandon();
            throw;
         }
         int renamed = ::renameat2(in.fd, made_name.c_str(), in.fd, named_name.c_str(), RENAME_NOREPLACE);
         if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system that cannot rename that way: a plain rename, where nothing stands.
            struct stat there {};
            // A look that fails (errno kept) is no sign that nothing stands there.
            if (::fstatat(in.fd, named_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
            else if (errno == ENOENT) renamed = ::renameat(in.fd, made_name.c_str(), in.fd, named_name.c_str());
         }
         if (renamed == 0) {
            cleanup.made();
            making.release();
            taken = true;
         } else {
            err = errno;
            cleanup.release();
         }
      }
      if (taken) {
         dir = named;
         lock = std::move(held);
         return;
      }
      held.reset();
      abandon();
      if (err != EEXIST && err != ENOTEMPTY) break;
   }
   throw std::system_error(err, std::generic_category(),
                           "cannot create a temporary directory in '" + base.generic_string() + "'");
}

temp_directory::~temp_directory() { remove(); }

temp_directory::temp_directory(temp_directory&& other) noexcept
    : dir(std::move(other.dir)), cleanup(std::move(other.cleanup)), lock(std::move(other.lock)) {
   other.dir.clear();
   other.lock.reset();
}

temp_directory& temp_directory::operator=(temp_directory&& other) noexcept {
   if (this != &other) {
      remove();
      dir = std::move(other.dir);
      cleanup = std::move(other.cleanup);
      lock = std::move(other.lock);
      other.dir.clear();
      other.lock.reset();
   }
   return *this;
}

void temp_directory::remove() noexcept { remove_now(); }

std::error_code temp_directory::remove_now() noexcept {
   if (dir.empty()) return {};
   // In the base folder it was made in, through the descriptor its registration holds (no other
   // is taken), never through its path resolved again: a folder or base swapped for a link
   // meanwhile leads the removal nowhere else.
   const std::error_code ec = cleanup.remove_now();
   // Forgotten only once removed: a signal meanwhile finishes the removal.
   cleanup.release();
   lock.reset();
   dir.clear();
   return ec;
}

std::vector<std::filesystem::path> temp_directory::remove_abandoned(const std::filesystem::path& base,
                                                                    const std::string& tag) {
   std::vector<std::filesystem::path> removed;
   if (!valid_tag(tag)) return removed;
   // Its own name, or the name with a leading '.' under which it is made and locked. The number
   // in the name is not looked at: a process of that number may be another one (a pid
   // namespace, pid 1 of a container, a number used again), and the lock tells it all.
   const std::regex name("(\\.?)jx-" + tag + "-[0-9]{1,9}-[A-Za-z0-9]{6}");
   std::error_code ec;
   for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
      std::smatch m;
      const std::string n = e.path().filename().string();
      if (!std::regex_match(n, m, name)) continue;
      const bool being_made = !m[1].str().empty();
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      // Its holder's write lock refuses the lock of the check (see leftover_file), which creates
      // nothing and is held while the folder is removed. Without a lock file no one can hold the
      // lock. A folder under its own name has had its lock since before it got that name.
      const leftover_file lock = leftover_file::judge(e.path() / temp_lock_file);
      const bool missing = lock.state() == leftover_file::verdict::missing;
      if (being_made) {
         // Under the name it is made with, a folder holds nothing but its lock file, and no
         // state: it is removed quietly. One without its lock file is empty and removed only
         // as such (rmdir), so that a maker that makes its lock file meanwhile keeps it; a
         // maker whose empty folder went makes another (a cleaner killed at its rmdir, or the
         // maker at its mkdir, leaves such a folder).
         if (lock.abandoned()) {
            std::error_code rec;
            std::filesystem::remove_all(e.path(), rec);
         } else if (missing) {
            ::rmdir(e.path().c_str());
         }
         continue;
      }
      if (!lock.abandoned() && !missing) continue;
      std::error_code rec;
      std::filesystem::remove_all(e.path(), rec);
      if (!rec) removed.push_back(e.path());
   }
   return removed;
}

}  // namespace jx
