#include <jx/filesystem.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/leftover_file.hpp>
#include <jx/io/made_folder.hpp>
#include <jx/io/no_replace_rename.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/utf8.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <dirent.h>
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
#include <utility>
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

/// The folder temporary folders are made in, walked once by descriptors (from the folder a
/// command holds, when it holds it): each is made, renamed and registered for removal at a
/// signal in it, so a base swapped for a link meanwhile sends none of that elsewhere. Only as a
/// place (O_PATH): a folder this user may write and search but not list serves as before.
class base_folder {
 public:
   explicit base_folder(const std::filesystem::path& base) {
      const std::filesystem::path p = base.empty() ? std::filesystem::path(".") : base;
      walked_path w;
      try {
         w = walk_to_folder(p);
      } catch (const std::system_error& e) {
         throw std::system_error(e.code().value(), std::generic_category(),
                                 "cannot create a temporary directory in '" + base.generic_string() + "'");
      }
      if (!w.reached())
         throw std::system_error(w.error(), std::generic_category(),
                                 "cannot create a temporary directory in '" + base.generic_string() + "'");
      resolved = w.resolved();
      fd = w.release_dir();
      // Nothing is made in a folder another user made in a public folder (as /tmp).
      std::optional<foreign_name> another_s;
      try {
         another_s = foreign_name_at(fd, ".", p);
      } catch (const look_failure& e) {
         ::close(fd);
         throw std::system_error(e.code(), "cannot create a temporary directory in '" + base.generic_string() + "'");
      }
      if (another_s) {
         ::close(fd);
         throw std::system_error(EPERM, std::generic_category(),
                                 "cannot create a temporary directory in '" + base.generic_string() + "': " +
                                     foreign_name_text(*another_s, "give it another temporary folder (TMPDIR)"));
      }
   }
   ~base_folder() { ::close(fd); }
   base_folder(const base_folder&) = delete;
   base_folder& operator=(const base_folder&) = delete;
   int fd = -1;
   /// Where the walk reached it, as an absolute path: what holds in it are found by.
   std::filesystem::path resolved;
};

/// A descriptor closed when it goes, unless released.
class owned_fd {
 public:
   explicit owned_fd(int fd = -1) noexcept : _fd(fd) {}
   owned_fd(owned_fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
   owned_fd& operator=(owned_fd&& other) noexcept {
      std::swap(_fd, other._fd);
      return *this;
   }
   ~owned_fd() {
      if (_fd != -1) ::close(_fd);
   }
   int get() const noexcept { return _fd; }
   int release() noexcept { return std::exchange(_fd, -1); }

 private:
   int _fd;
};

/// A temporary folder just made: its path and its own descriptor (for listing).
struct made_temp {
   std::filesystem::path path;
   owned_fd fd;
};

[[noreturn]] void throw_cannot_create(int err, const std::filesystem::path& base) {
   // what() reads "cannot create a temporary directory in '<base>': <the system's reason>".
   throw std::system_error(err, std::generic_category(),
                           "cannot create a temporary directory in '" + base.generic_string() + "'");
}

/// Makes "<base>/<name_prefix>XXXXXX" (six random letters or digits) with mode 0700 in the
/// folder `base_fd` holds open, and opens it as it is made: from then on it is reached only
/// through that descriptor. It is made and registered with `cleanup` as one step for the signal
/// handlers: a signal at any instant finds either no directory, or one that it removes through
/// its descriptor. A folder moved away before it could be opened is another name's to keep.
made_temp make_temp_directory(const std::filesystem::path& base, int base_fd, const std::string& name_prefix,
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
      if (::mkdirat(base_fd, name.c_str(), 0700) != 0) {
         err = errno;
         cleanup.release();
         continue;
      }
      owned_fd fd(open_made_folder(base_fd, name.c_str()));
      if (fd.get() == -1) {
         err = errno;
         cleanup.release();
         // Moved away (exchanged) before it was opened: what stands at the name is not this
         // one's, and the folder made is where no descriptor of this process reaches.
         if (made_folder_lost(err)) {
            err = EEXIST;
            continue;
         }
         // Not opened for want of a descriptor or memory: the empty folder made a moment ago
         // goes again, and the making fails with that reason.
         ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
         break;
      }
      owned_fd for_cleanup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (for_cleanup.get() == -1) {
         err = errno;
         remove_made_folder(base_fd, name.c_str(), fd.get());
         cleanup.release();
         break;
      }
      cleanup.made(for_cleanup.release());
      return {dir, std::move(fd)};
   }
   throw_cannot_create(err, base);
}

/// Whether the name `name` in the folder `dir_fd` stands for the folder open as `fd`.
bool names_it(int dir_fd, const std::string& name, int fd) {
   struct stat there {}, it {};
   return ::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &it) == 0 &&
          there.st_dev == it.st_dev && there.st_ino == it.st_ino;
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
   made_temp made = make_temp_directory(base, in.fd, "jx-", cleanup);
   dir = std::move(made.path);
   folder_fd = made.fd.release();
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
      made_temp made = make_temp_directory(base, in.fd, "." + prefix, making);
      const std::string made_name = made.path.filename().string();
      const std::string named_name = made_name.substr(1);
      const std::filesystem::path named = base / named_name;
      // Held while it is made: the lock's walk starts from it. (Once made, its user holds it by
      // its descriptor, fd(), as long as it works in it.)
      std::optional<held_folder> held_made;
      held_made.emplace(made.fd.get(), made.path, in.resolved / made_name);
      auto abandon = [&] {
         // It holds at most its lock file: removed through its own descriptor, which takes no
         // other, so a failure for want of descriptors still removes it; its name only while
         // that name stands for it.
         held_made.reset();
         if (remove_made_folder(in.fd, made_name.c_str(), made.fd.get()) != 0) making.remove_now();
         making.release();
      };
      if (test_hooks::temp_directory_at) test_hooks::temp_directory_at(test_hooks::temp_directory_step::made, made.path);
      std::optional<directory_lock> held;
      try {
         held = directory_lock::try_lock(in.resolved / made_name, temp_lock_file);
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
      if (::fstatat(made.fd.get(), temp_lock_file, &lock_file, AT_SYMLINK_NOFOLLOW) != 0) {
         const int looked = errno;
         held.reset();
         // Only a lock file that is not there says that a cleaner removed the folder.
         if (looked != ENOENT) {
            abandon();
            throw std::system_error(looked, std::generic_category(),
                                    "cannot examine " + (made.path / temp_lock_file).generic_string());
         }
         making.release();
         continue;
      }
      if (test_hooks::temp_directory_at) test_hooks::temp_directory_at(test_hooks::temp_directory_step::locked, made.path);
      // Its name exchanged for another's meanwhile: nothing of that other is renamed.
      if (!names_it(in.fd, made_name, made.fd.get())) {
         held.reset();
         abandon();
         continue;
      }
      bool taken = false;
      owned_fd for_cleanup(::fcntl(made.fd.get(), F_DUPFD_CLOEXEC, 0));
      if (for_cleanup.get() == -1) {
         err = errno;
         held.reset();
         abandon();
         break;
      }
      {
         // The registration moves with the rename, as one step for the signal handlers.
         cleanup_on_signal::creation one_step;
         try {
            cleanup =
                cleanup_on_signal(in.fd, named, cleanup_on_signal::kind::directory, cleanup_on_signal::stage::pending);
         } catch (...) {
            held.reset();
            abandon();
            throw;
         }
         const int renamed = rename_without_replacing(in.fd, made_name.c_str(), in.fd, named_name.c_str());
         if (renamed == 0) {
            cleanup.made(for_cleanup.release());
            making.release();
            taken = true;
         } else {
            err = errno;
            cleanup.release();
         }
      }
      if (taken) {
         dir = named;
         folder_fd = made.fd.release();
         lock = std::move(held);
         return;
      }
      held.reset();
      abandon();
      if (err != EEXIST && err != ENOTEMPTY) break;
   }
   throw_cannot_create(err, base);
}

temp_directory::~temp_directory() { remove(); }

temp_directory::temp_directory(temp_directory&& other) noexcept
    : dir(std::move(other.dir)),
      folder_fd(std::exchange(other.folder_fd, -1)),
      cleanup(std::move(other.cleanup)),
      lock(std::move(other.lock)) {
   other.dir.clear();
   other.lock.reset();
}

temp_directory& temp_directory::operator=(temp_directory&& other) noexcept {
   if (this != &other) {
      remove();
      dir = std::move(other.dir);
      folder_fd = std::exchange(other.folder_fd, -1);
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
   // Through the folder's own descriptor, which its registration holds (no other is taken): its
   // name is removed only while it stands for it, so a folder or base swapped for a link or
   // another folder meanwhile leads the removal nowhere else.
   std::error_code ec = cleanup.remove_now();
   // A FUSE mount keeps a removed file that is still open under a hidden name of its own (the
   // lock file, held): the folder is emptied once more after the lock is let go.
   if (ec == std::errc::directory_not_empty && lock) {
      lock.reset();
      ec = cleanup.remove_now();
   }
   // Forgotten only once removed: a signal meanwhile finishes the removal.
   cleanup.release();
   lock.reset();
   if (folder_fd != -1) ::close(folder_fd);
   folder_fd = -1;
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
   // The base walked once, and each folder in it opened once from it and judged by what was
   // opened: a name exchanged meanwhile for another user's folder or link leads no removal there.
   std::optional<base_folder> in;
   try {
      in.emplace(base);
   } catch (const std::system_error&) {
      return removed;  // no base to clean: the making of a folder there tells why
   }
   owned_fd listing_fd(::openat(in->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
   if (listing_fd.get() == -1) return removed;
   DIR* listing = ::fdopendir(listing_fd.get());
   if (listing == nullptr) return removed;
   listing_fd.release();
   std::vector<std::string> names;
   try {
      while (const dirent* e = ::readdir(listing)) names.emplace_back(e->d_name);
   } catch (...) {
      ::closedir(listing);
      throw;
   }
   ::closedir(listing);
   for (const auto& n : names) {
      std::smatch m;
      if (!std::regex_match(n, m, name)) continue;
      const bool being_made = !m[1].str().empty();
      owned_fd folder(::openat(in->fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.get() == -1) continue;  // a link, a file, or gone: not a folder of a run here
      struct stat st {};
      if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      // Its holder's write lock refuses the lock of the check (see leftover_file), which creates
      // nothing and is held while the folder is removed. Without a lock file no one can hold the
      // lock. A folder under its own name has had its lock since before it got that name.
      const std::filesystem::path shown = base / n;
      const leftover_file lock = leftover_file::judge(folder.get(), shown / temp_lock_file);
      const bool missing = lock.state() == leftover_file::verdict::missing;
      if (being_made) {
         // Under the name it is made with, a folder holds nothing but its lock file, and no
         // state: it is removed quietly. One without its lock file is empty and removed only
         // as such (rmdir), so that a maker that makes its lock file meanwhile keeps it; a
         // maker whose empty folder went makes another (a cleaner killed at its rmdir, or the
         // maker at its mkdir, leaves such a folder).
         if (lock.abandoned()) remove_made_folder(in->fd, n.c_str(), folder.get());
         else if (missing && names_it(in->fd, n, folder.get())) ::unlinkat(in->fd, n.c_str(), AT_REMOVEDIR);
         continue;
      }
      if (!lock.abandoned() && !missing) continue;
      if (remove_made_folder(in->fd, n.c_str(), folder.get()) == 0) removed.push_back(shown);
   }
   return removed;
}

}  // namespace jx
