#include <jx/io/directory_lock.hpp>
#include <jx/io/walked_path.hpp>

#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/made_folder.hpp>
#include <jx/io/public_folders.hpp>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {

/// The locks this process holds: one descriptor of the lock file per directory (by device
/// and inode) and lock file name, and the number of holders. A lock through another open of
/// the same file would be refused even within this process, so the descriptor is shared.
struct held_lock {
   int fd = -1;
   size_t holders = 0;
   /// Taken as a shared lock, through a descriptor open for reading only, or shared since.
   bool shared = false;
   /// The holders that keep it whole (try_lock's, not shared since).
   size_t whole = 0;
   /// Taken whole, then shared (share()): its descriptor is open for writing.
   bool shared_since = false;
};

std::mutex& registry_mutex() {
   static std::mutex m;
   return m;
}

std::map<std::tuple<dev_t, ino_t, std::string>, held_lock>& registry() {
   static std::map<std::tuple<dev_t, ino_t, std::string>, held_lock> r;
   return r;
}

std::atomic<directory_lock::lock_call>& current_lock_call() {
   static std::atomic<directory_lock::lock_call> call{&directory_lock::kernel_lock_call};
   return call;
}

using step = directory_lock::failure::step;

[[noreturn]] void fail(int err, step s, const std::string& what, const std::filesystem::path& p) {
   throw directory_lock::failure(err, s, what + " " + p.generic_string());
}

/// A descriptor closed when it goes out of scope, unless released.
struct fd_guard {
   int fd = -1;
   ~fd_guard() {
      if (fd != -1) ::close(fd);
   }
   int release() { return std::exchange(fd, -1); }
};

/// Opens `dir` with `flags` and returns its descriptor with its status: O_PATH where the lock
/// needs only the right to enter it (a reader's, a look), O_RDONLY | O_DIRECTORY for a holder
/// of the whole lock, who changes the directory and so lists it (its temporaries, a stopped
/// run's files): a directory it may not list is refused before anything is made there.
std::pair<int, struct stat> open_directory(const std::filesystem::path& dir, int flags = O_PATH) {
   // Walked by descriptors, never through a link that another user planted: the lock and
   // whatever the command makes beside it would land where that link leads.
   int fd = -1;
   try {
      fd = open_walked_folder(dir, flags);
   } catch (const look_failure& e) {
      // A failing disk on the way: told as the lock's folder that could not be opened.
      fail(e.code().value(), step::open_directory, "unable to open the directory", dir);
   }
   if (fd == -1) fail(errno, step::open_directory, "unable to open the directory", dir);
   struct stat st {};
   if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      fail(err, step::open_directory, "unable to read the status of the directory", dir);
   }
   return {fd, st};
}

/// The files lock files guard, by the lock file's name (note_guarded_file).
std::mutex& guarded_mutex() {
   static std::mutex m;
   return m;
}
std::map<std::string, std::string>& guarded_files() {
   static std::map<std::string, std::string> g;
   return g;
}

/// Who the file a lock file `lock_name` guards in the folder open as `dir_fd` lets in, where it
/// stands (its link followed, as its readers follow it). A look that fails is no answer.
std::optional<folder_access> guarded_access(int dir_fd, const std::string& lock_name, const std::filesystem::path& dir) {
   std::string guarded;
   {
      std::lock_guard<std::mutex> g(guarded_mutex());
      const auto it = guarded_files().find(lock_name);
      if (it == guarded_files().end()) return std::nullopt;
      guarded = it->second;
   }
   struct stat st {};
   if (::fstatat(dir_fd, guarded.c_str(), &st, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
      fail(errno, step::open_lock_file, "unable to examine (to give a new lock file its access)", dir / guarded);
   }
   if (!S_ISREG(st.st_mode)) return std::nullopt;
   // Its ACL read by the name looked at, in the folder's descriptor.
   file_owner read;
   const std::string by_name = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + guarded;
   if (const int err = read.carry_access_acl_by_name(by_name, st))
      fail(err, step::open_lock_file, "unable to read the access ACL (to give a new lock file its access) of", dir / guarded);
   try {
      return folder_access::of(st, read.access_acl.value_or(std::string()));
   } catch (const std::system_error& e) {
      fail(e.code().value(), step::open_lock_file, "unable to read the access ACL (to give a new lock file its access) of",
           dir / guarded);
   }
}

/// Who the directory open as `dir_fd` lets in, read once. A look that fails is no answer: the
/// lock is not made, and the failure is told.
folder_access access_of_directory(int dir_fd, const std::filesystem::path& dir) {
   try {
      return folder_access::of(dir_fd);
   } catch (const std::system_error& e) {
      fail(e.code().value(), step::open_lock_file, "unable to read the access ACL (to give a new lock file its access) of",
           dir);
   }
}

/// The owner and access a lock file made in the directory takes, whoever makes it and whatever
/// the umask (folder_access::to_serve): the directory's group, read and write for every class
/// the directory lets write, read for every class it lets only enter, its ACL's entries so, and
/// nothing for a class that may not read the file it guards (a private log in a 0755 folder).
file_owner lock_file_owner(int dir_fd, const std::filesystem::path& dir, const std::string& lock_name) {
   const folder_access folder = access_of_directory(dir_fd, dir);
   const auto guarded = guarded_access(dir_fd, lock_name, dir);
   return folder.to_serve(false, guarded ? &*guarded : nullptr);
}

/// Whether what `st` describes may be taken as a lock file wherever it stands, whoever made it:
/// an empty regular file, however many names it has. Locking it writes nothing and reaches
/// nothing beyond it. A link, or a file that holds anything, is no such file.
bool serves_as_lock_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size == 0; }

/// The rights this process opens files with.
owner_rights own_rights() {
   owner_rights r;
   r.uid = ::geteuid();
   r.gid = ::getegid();
   const int n = ::getgroups(0, nullptr);
   if (n > 0) {
      r.groups.resize(static_cast<size_t>(n));
      const int got = ::getgroups(n, r.groups.data());
      r.groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
   }
   return r;
}

/// Whether the lock file `name` of the folder open as `dir_fd`, looked at as `looked`, serves this
/// run, a writer: an empty regular file that this run may open to read and write, by its owner's,
/// group's, ACL entries' or others' bits (folder_access), judged on a descriptor of the very file
/// looked at (O_PATH: opening it so does nothing to it). So in a folder others may write one that
/// another account made is taken as it stands, never refused as a stranger's name there (which
/// would lock every account but its maker out for good, since no lock file is removed); one this
/// run may not open is judged as any other name there. A run as root, which may open any, takes
/// every one as it stands, whoever's folder it is in and whoever else may open it, and gives none
/// but one of root's own (give_lock_file_its_access). A file gone since the look (ENOENT) serves
/// nothing; any other failed look is no answer and throws, naming the lock file `shown`.
bool serves_this_writer(int dir_fd, const std::string& name, const struct stat& looked,
                        const std::filesystem::path& shown) {
   if (!serves_as_lock_file(looked)) return false;
   fd_guard fd{::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
   if (fd.fd == -1) {
      if (errno == ENOENT) return false;
      fail(errno, step::open_lock_file, "unable to look at the lock file", shown);
   }
   struct stat st {};
   if (::fstat(fd.fd, &st) != 0) fail(errno, step::open_lock_file, "unable to look at the lock file", shown);
   if (st.st_dev != looked.st_dev || st.st_ino != looked.st_ino || !serves_as_lock_file(st)) return false;
   try {
      return folder_access::of(fd.fd).allows(own_rights(), 4 | 2);
   } catch (const std::system_error& e) {
      fail(e.code().value(), step::open_lock_file, "unable to read who may open the lock file", shown);
   }
}

/// Whether an unnamed file (O_TMPFILE) that fails with `err` is one that cannot be made this way
/// here (a file system or kernel without them; a folder removed meanwhile): the lock file is
/// then made by its name, whose failure says what is wrong as before.
bool no_unnamed_file(int err) {
   return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL || err == EPERM || err == ENOENT;
}

/// Whether a link of an unnamed file that fails with `err` is one this system cannot make that
/// way (no right to link by descriptor, no /proc; a folder removed meanwhile), rather than a
/// failure of the folder to be told.
bool no_link_that_way(int err) { return err == ENOENT || err == EPERM || err == EACCES || err == EINVAL; }

/// Makes the lock file `name` under `dir_fd` whole before it takes its name: an unnamed file of
/// the folder given `owner` (its owner, mode and ACL), then linked at the name, which replaces
/// nothing. A run stopped at any of these calls leaves either no lock file or one its owner may
/// take. The descriptor; or -1 with `err` set: EEXIST where another process made the lock file
/// meanwhile, 0 where this system makes no such file (the caller makes it by its name), or the
/// errno of the call that failed (a failure to give the owner throws).
int make_whole_lock_file(int dir_fd, const std::string& name, const std::filesystem::path& file,
                         const file_owner& owner, int& err) {
   fd_guard fd{::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, owner.create_mode)};
   if (fd.fd == -1) {
      err = no_unnamed_file(errno) ? 0 : errno;
      return -1;
   }
   // Nothing bears its name yet: a failure leaves nothing behind.
   if (const int given = owner.give(fd.fd); given != 0)
      fail(given, step::open_lock_file, "unable to give its owner to the new lock file", file);
   // By its descriptor where this process may link so (root), else through its link in /proc.
   if (::linkat(fd.fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return fd.release();
   err = errno;
   if (!no_link_that_way(err)) return -1;
   const std::string by_proc = "/proc/self/fd/" + std::to_string(fd.fd);
   if (::linkat(AT_FDCWD, by_proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd.release();
   err = errno;
   if (no_link_that_way(err)) err = 0;
   return -1;
}

/// Gives the lock file open as `fd` (described by `st`) of the directory open as `dir_fd` what a
/// lock file made there now takes (lock_file_owner), where it lacks it and this process may give
/// it: an empty file with one name, this process's own. So a lock file an earlier build made its
/// maker's alone (its group, its umask), wider than the log it guards, or that a root run stopped
/// before it gave it left root's (given to whom a new one would be), serves the whole folder from
/// its owner's next run on. True when given.
bool give_lock_file_its_access(int fd, const struct stat& st, int dir_fd, const std::filesystem::path& dir,
                               const std::string& lock_name, const std::filesystem::path& file) {
   if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != 0 || st.st_uid != ::geteuid()) return false;
   const file_owner owner = lock_file_owner(dir_fd, dir, lock_name);
   const bool owner_lacking = owner.uid != static_cast<uid_t>(-1) && owner.uid != st.st_uid;
   std::string acl;
   if (owner.access_acl && !owner.access_acl->empty()) {
      file_owner now;
      if (const int err = now.carry_access_acl_of(fd)) fail(err, step::open_lock_file, "unable to read the access ACL of", file);
      acl = now.access_acl.value_or(std::string());
   }
   const bool acl_lacking = owner.access_acl && !owner.access_acl->empty() && acl != *owner.access_acl;
   if (!owner_lacking && !acl_lacking && st.st_gid == owner.gid && (st.st_mode & 07777) == *owner.mode) return false;
   if (const int given = owner.give(fd); given != 0)
      fail(given, step::open_lock_file, "unable to give its owner to the lock file", file);
   return true;
}

/// Opens the lock file `name` under `dir_fd` for reading and writing, never through a link,
/// and creates it when missing, with the owner `owner_of_new` gives (asked only then); `created`
/// tells whether this call made it. A lock file that this user may not open for writing is told
/// with its owner.
int open_lock_file(int dir_fd, const std::string& name, const std::filesystem::path& file,
                   const std::function<file_owner()>& owner_of_new, bool& created) {
   // O_NOCTTY: a terminal put on the lock file's name is refused below, never taken as the
   // controlling terminal of a session leader.
   constexpr int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
   int err = EEXIST;
   // Another process may make or remove it between the two opens: try again.
   for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      int fd = ::openat(dir_fd, name.c_str(), flags);
      if (fd != -1) return fd;
      err = errno;
      if (err != ENOENT) break;
      const file_owner owner = owner_of_new();
      fd = make_whole_lock_file(dir_fd, name, file, owner, err);
      if (fd != -1) {
         created = true;
         return fd;
      }
      // Another process made it meanwhile (EEXIST): opened again. Any other failure ends here.
      if (err != 0) continue;
      // Made by its name where this system makes no unnamed file (NFS), as its owner for that
      // one call, as every other new file: a run stopped before the rest is given (its mode, its
      // ACL) leaves a lock file its owner may take, never root's.
      fd = make_as_owner(owner.uid, owner.gid,
                         [&] { return ::openat(dir_fd, name.c_str(), flags | O_CREAT | O_EXCL, owner.create_mode); });
      if (fd != -1) {
         created = true;
         if (const int given = owner.give(fd); given != 0) {
            // It stays, as every lock file once made: another process may hold it by now. Its
            // owner's or root's next run gives it the rest (give_lock_file_its_access).
            ::close(fd);
            fail(given, step::open_lock_file, "unable to give its owner to the new lock file", file);
         }
         return fd;
      }
      err = errno;
   }
   if (err == ELOOP) throw std::runtime_error("the lock file " + file.generic_string() + " is a symbolic link");
   if (err == EISDIR) throw std::runtime_error("the lock file " + file.generic_string() + " is not a regular file");
   directory_lock::failure f(err, step::open_lock_file, "unable to open for writing the lock file " + file.generic_string());
   // Whose file refuses this user: a run as another user (root) may have made it.
   struct stat st {};
   if ((err == EACCES || err == EPERM) && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      f.set_owner(st.st_uid);
      f.set_group_and_mode(st.st_gid, st.st_mode & 07777);
   }
   throw f;
}

}  // namespace

int directory_lock::kernel_lock_call(int fd, short type) {
   struct flock fl {};
   fl.l_type = type;
   fl.l_whence = SEEK_SET;
   fl.l_start = 0;
   fl.l_len = 0;  // the whole file, however long it grows
   return ::fcntl(fd, F_OFD_SETLK, &fl);
}

namespace {

int lock_whole_file(int fd, short type) {
   const directory_lock::lock_call call = current_lock_call().load();
   int r;
   do r = call(fd, type);
   while (r != 0 && errno == EINTR);
   return r;
}

/// The span from byte 0 of an earlier build's reader's whole lock (try_lock_to_read): told apart
/// by its length from that build's writer's, which reaches the end of the file (length 0).
constexpr off_t reader_s_whole_span = off_t{1} << 62;

/// Where a folder's lock lies in its lock file: a span of two bytes of its own, keyed by the
/// folder's inode number. A lock file may have many names (a hard-link copy of the folder, `cp
/// -al`, `rsync --link-dest`), all on one file system, where two folders differ by their numbers:
/// each locks its own span, so a run in one never waits for or blocks a run in another, and the
/// lock file stays where it is. A writer and a sharing reader lock the span, a reader settling
/// the folder only its first byte (another reader's look tells it apart by that length). Every
/// span lies past byte 0 and below reader_s_whole_span, so an earlier build's lock (the whole
/// file, or its settling reader's span from byte 0) stands in every folder's way as it did.
struct folder_span {
   off_t start = 0;
   static constexpr off_t length = 2;
   static constexpr off_t settling_length = 1;
   explicit folder_span(ino_t folder) {
      // 2^61 - 1 (a prime): numbers that agree below it are folders of one file system
      // 2^61 - 1 apart, none of which share a lock file.
      constexpr uint64_t keys = (uint64_t{1} << 61) - 1;
      start = static_cast<off_t>(2 + 2 * (static_cast<uint64_t>(folder) % keys));
   }
};

/// The kernel's lock of `type` on `length` bytes of `fd` from `start`, or the replaced lock call
/// (a test's file system rules, which lock the whole file) where one is set.
int lock_span(int fd, short type, off_t start, off_t length) {
   const directory_lock::lock_call call = current_lock_call().load();
   if (call != &directory_lock::kernel_lock_call) return lock_whole_file(fd, type);
   struct flock fl {};
   fl.l_type = type;
   fl.l_whence = SEEK_SET;
   fl.l_start = start;
   fl.l_len = length;
   int r;
   do r = ::fcntl(fd, F_OFD_SETLK, &fl);
   while (r != 0 && errno == EINTR);
   return r;
}

/// The lock of `type` of the folder numbered `folder` on its lock file open as `fd`.
int lock_folder(int fd, ino_t folder, short type) {
   const folder_span span(folder);
   return lock_span(fd, type, span.start, folder_span::length);
}

/// A reader's whole lock of the folder numbered `folder` on `fd`: the kernel's write lock on the
/// first byte of its span, or the replaced lock call's write lock (a test's file system rules).
int lock_folder_to_read(int fd, ino_t folder) {
   return lock_span(fd, F_WRLCK, folder_span(folder).start, folder_span::settling_length);
}

}  // namespace

int directory_lock::lock_open_file(int fd) { return lock_whole_file(fd, F_WRLCK); }

int directory_lock::lock_open_file_shared(int fd) { return lock_whole_file(fd, F_RDLCK); }

directory_lock::lock_call directory_lock::set_lock_call(lock_call call) noexcept {
   return current_lock_call().exchange(call != nullptr ? call : &directory_lock::kernel_lock_call);
}

bool directory_lock::no_lock_support(int err) noexcept {
   // ENOLCK: no lock service (an NFS client without its lock manager); EOPNOTSUPP/ENOTSUP,
   // ENOSYS: a file system without locks; EINVAL: a kernel without open-file-description locks.
   return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

namespace {

/// Whether the entry `name` of the folder open as `dir_fd` is the file `st` describes, never
/// following a link there: 0 with `same` set (false where nothing stands there), or the errno of
/// the look that failed, which is no answer.
int look_names_file(int dir_fd, const std::string& name, const struct stat& st, bool& same) {
   same = false;
   struct stat now {};
   if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
   same = now.st_dev == st.st_dev && now.st_ino == st.st_ino;
   return 0;
}

/// The same, where a look that fails says it is not (nothing is removed on it).
bool names_file(int dir_fd, const std::string& name, const struct stat& st) {
   bool same = false;
   return look_names_file(dir_fd, name, st, same) == 0 && same;
}

/// Removes the name `name` under `dir_fd` of the lock file open for writing as `fd` only while
/// this process holds its lock, taken here without waiting, and only where the name still is
/// that file: a process that opened it and locks it after finds its name gone, and takes the
/// lock again; one that holds it keeps it. The lock goes when `fd` is closed. True when removed.
bool remove_while_locked(int dir_fd, const std::string& name, int fd) noexcept {
   struct stat st {};
   if (directory_lock::lock_open_file(fd) != 0 || ::fstat(fd, &st) != 0 || !names_file(dir_fd, name, st)) return false;
   return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

/// Opens the lock file `name` under `dir_fd` for reading only, never through a link and never
/// creating it: a reader may not write the directory.
int open_lock_file_to_read(int dir_fd, const std::string& name, const std::filesystem::path& file) {
   const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
   if (fd == -1) {
      const int err = errno;
      if (err == ELOOP) throw std::runtime_error("the lock file " + file.generic_string() + " is a symbolic link");
      fail(err, step::open_lock_file, "unable to open for reading the lock file", file);
   }
   return fd;
}

/// Takes the lock of `dir` through its lock file `file_name`, shared or exclusive as `shared`
/// says, and returns its key in the registry; empty when another process holds it. A lock this
/// process holds already is taken once more.
std::optional<std::tuple<dev_t, ino_t, std::string>> take_lock(const std::filesystem::path& dir,
                                                               const std::string& file_name, bool shared,
                                                               bool to_read = false) {
   auto [dir_fd, dir_st] = open_directory(dir, shared ? O_PATH : O_RDONLY | O_DIRECTORY);
   fd_guard dir_guard{dir_fd};
   std::tuple<dev_t, ino_t, std::string> key{dir_st.st_dev, dir_st.st_ino, file_name};

   std::unique_lock<std::mutex> guard(registry_mutex());
   auto& held = registry();
   if (auto it = held.find(key); it != held.end()) {
      held_lock& h = it->second;
      // A whole lock shared since (share()) is taken whole again where no other process reads
      // it now: one step of this process changes what the others only read.
      if (!shared && h.shared && h.shared_since) {
         if (lock_folder(h.fd, dir_st.st_ino, F_WRLCK) != 0) {
            const int err = errno;
            if (err == EAGAIN || err == EACCES) return std::nullopt;
            fail(err, step::lock, "unable to lock the lock file", dir / file_name);
         }
         h.shared = h.shared_since = false;
      }
      // A shared lock of this process is no licence to change what others read; a holder of
      // the whole lock may read too.
      if (!shared && it->second.shared)
         throw std::runtime_error("the lock file " + (dir / file_name).generic_string() +
                                  " is held shared by this process, which cannot take it exclusively as well");
      ++it->second.holders;
      if (!shared) ++it->second.whole;
      return key;
   }
   const std::filesystem::path file = dir / file_name;
   // A writer's lock is taken where it writes: never in a name another user made in a public
   // folder (as /tmp) but a lock file that serves the folder, nor in a folder of theirs there.
   const auto refuse_foreign = [&](const foreign_name& another_s) {
      // Its words ask who holds the lock there, as this registry tells for this process.
      if (guard.owns_lock()) guard.unlock();
      throw std::runtime_error("refusing to write the lock file " + file.generic_string() + ": " +
                               foreign_name_text(another_s));
   };
   if (!shared) {
      struct stat looked {};
      const bool serving = ::fstatat(dir_fd, file_name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0 &&
                           serves_this_writer(dir_fd, file_name, looked, file);
      if (const auto another_s = serving ? foreign_name_at(dir_fd, ".", dir) : foreign_name_at(dir_fd, file_name, file))
         refuse_foreign(*another_s);
   }
   // A lock taken on a file that no longer stands at the name (a folder made and removed whole
   // by a failed command, a file removed by hand) locks nothing, and is taken again.
   for (int attempt = 0;; ++attempt) {
      bool created = false;
      // A writer's opened for writing, as a byte-range lock may require; never through a link.
      fd_guard lock_fd{shared ? open_lock_file_to_read(dir_fd, file_name, file)
                              : open_lock_file(dir_fd, file_name, file,
                                               [&, dir_fd = dir_fd] {
                                                  return lock_file_owner(dir_fd, dir, file_name);
                                               },
                                               created)};
      struct stat st {};
      if (::fstat(lock_fd.fd, &st) != 0)
         fail(errno, step::open_lock_file, "unable to read the status of the lock file", file);
      if (!S_ISREG(st.st_mode))
         throw std::runtime_error("the lock file " + file.generic_string() + " is not a regular file");
      // Another's name put there since it was looked at is taken only as a lock file.
      if (!shared && !created && made_by_another_in_public(dir_st, st) && !serves_as_lock_file(st))
         refuse_foreign(foreign_name_in(file, st, dir_st, dir));
      const int locked = shared    ? lock_folder(lock_fd.fd, dir_st.st_ino, F_RDLCK)
                         : to_read ? lock_folder_to_read(lock_fd.fd, dir_st.st_ino)
                                   : lock_folder(lock_fd.fd, dir_st.st_ino, F_WRLCK);
      if (locked != 0) {
         const int err = errno;
         if (err == EAGAIN || err == EACCES) return std::nullopt;
         if (created && directory_lock::no_lock_support(err)) {
            // The one lock file removed again: made by this call on a file system that locks
            // nothing, so no process can hold a lock on it, nor come to lock another file of the
            // folder beside it. Removed (if the name still is this file), the refusal leaves the
            // folder as it was.
            if (names_file(dir_fd, file_name, st)) ::unlinkat(dir_fd, file_name.c_str(), 0);
         }
         fail(err, step::lock, "unable to lock the lock file", file);
      }
      bool same = false;
      if (const int err = look_names_file(dir_fd, file_name, st, same))
         fail(err, step::open_lock_file, "unable to examine the lock file", file);
      if (!same) {
         if (attempt < 100) continue;
         fail(ESTALE, step::lock, "unable to lock the lock file (removed or replaced each time it was locked)", file);
      }
      // One that lacks what a lock file made here takes (an earlier build's, a root run's stopped
      // before it gave it) is given it now, while it is held whole.
      if (!shared && !created) give_lock_file_its_access(lock_fd.fd, st, dir_fd, dir, file_name, file);
      held.emplace(key, held_lock{lock_fd.release(), 1, shared, shared ? 0u : 1u, false});
      return key;
   }
}

}  // namespace

std::optional<directory_lock> directory_lock::try_lock(const std::filesystem::path& dir, const std::string& file_name) {
   auto key = take_lock(dir, file_name, false);
   if (!key) return std::nullopt;
   return directory_lock(std::move(*key), true);
}

std::optional<directory_lock> directory_lock::try_lock_to_read(const std::filesystem::path& dir,
                                                               const std::string& file_name) {
   auto key = take_lock(dir, file_name, false, true);
   if (!key) return std::nullopt;
   return directory_lock(std::move(*key), true);
}

std::optional<directory_lock> directory_lock::try_lock_shared(const std::filesystem::path& dir,
                                                              const std::string& file_name) {
   auto key = take_lock(dir, file_name, true);
   if (!key) return std::nullopt;
   return directory_lock(std::move(*key), false);
}

std::optional<directory_lock> directory_lock::held_here(const std::filesystem::path& dir, const std::string& file_name) {
   auto [dir_fd, dir_st] = open_directory(dir);
   fd_guard dir_guard{dir_fd};
   key_type key{dir_st.st_dev, dir_st.st_ino, file_name};
   std::lock_guard<std::mutex> guard(registry_mutex());
   auto& held = registry();
   const auto it = held.find(key);
   if (it == held.end()) return std::nullopt;
   ++it->second.holders;
   return directory_lock(std::move(key), false);
}

bool directory_lock::give_left_by_a_stopped_root_run(const std::filesystem::path& dir, const std::string& file_name) {
   auto [dir_fd, dir_st] = open_directory(dir);
   fd_guard dir_guard{dir_fd};
   std::lock_guard<std::mutex> guard(registry_mutex());
   const auto it = registry().find(key_type{dir_st.st_dev, dir_st.st_ino, file_name});
   if (it == registry().end() || it->second.shared) return false;
   const std::filesystem::path file = dir / file_name;
   struct stat st {};
   if (::fstat(it->second.fd, &st) != 0) fail(errno, step::open_lock_file, "unable to read the status of the lock file", file);
   return give_lock_file_its_access(it->second.fd, st, dir_fd, dir, file_name, file);
}

void directory_lock::note_guarded_file(const std::string& lock_file_name, const std::string& guarded_name) {
   std::lock_guard<std::mutex> g(guarded_mutex());
   guarded_files()[lock_file_name] = guarded_name;
}

bool directory_lock::shared() const {
   if (!_held) return false;
   std::lock_guard<std::mutex> guard(registry_mutex());
   const auto it = registry().find(_key);
   return it != registry().end() && it->second.shared;
}

bool directory_lock::share() noexcept {
   if (!_held) return false;
   std::lock_guard<std::mutex> guard(registry_mutex());
   const auto it = registry().find(_key);
   if (it == registry().end()) return false;
   held_lock& h = it->second;
   if (std::exchange(_whole, false)) --h.whole;
   if (h.shared) return true;
   // Another holder here may change the directory still.
   if (h.whole != 0 || lock_folder(h.fd, std::get<1>(_key), F_RDLCK) != 0) return false;
   h.shared = h.shared_since = true;
   return true;
}

bool directory_lock::remove_unheld(int dir_fd, const std::string& file_name) noexcept {
   fd_guard fd{::openat(dir_fd, file_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
   struct stat st {};
   if (fd.fd == -1 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
   return remove_while_locked(dir_fd, file_name, fd.fd);
}

namespace {

/// What stands in the way of a lock of `asked` on `dir`/`file_name` that another process holds:
/// the kind of lock it holds (F_UNLCK for none), or why that cannot be told. Opens the lock file
/// only for reading, creates nothing and takes nothing.
struct other_lock {
   short type = F_UNLCK;
   int error = 0;  ///< not 0: it cannot be told, this call failing
   std::string failed;
   off_t length = 0;  ///< of the lock found (0: to the end of the file)
   bool settling = false;  ///< the lock found is a settling reader's (try_lock_to_read's)
};

other_lock lock_of_another_process_at(int dir_fd, const std::filesystem::path& dir, const std::string& file_name,
                                      short asked) {
   const auto cannot_tell = [](int err, std::string what) { return other_lock{F_UNLCK, err, std::move(what)}; };
   struct stat dir_st {};
   if (::fstat(dir_fd, &dir_st) != 0)
      return cannot_tell(errno, "unable to read the status of the directory " + dir.generic_string());
   {
      std::lock_guard<std::mutex> guard(registry_mutex());
      // This process holds it.
      if (registry().count(std::tuple<dev_t, ino_t, std::string>{dir_st.st_dev, dir_st.st_ino, file_name}) != 0)
         return {};
   }
   const std::filesystem::path file = dir / file_name;
   // Read-only, created never: a reader changes nothing. No lock file, no holder: whoever locks
   // makes it first; nor does anyone lock one that is a link or no regular file (try_lock
   // refuses them). Any other failure to open or ask it leaves the answer unknown.
   fd_guard fd{::openat(dir_fd, file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
   if (fd.fd == -1) {
      const int err = errno;
      if (err == ENOENT || err == ELOOP) return {};
      return cannot_tell(err, "unable to open for reading the lock file " + file.generic_string());
   }
   struct stat st {};
   if (::fstat(fd.fd, &st) != 0) return cannot_tell(errno, "unable to read the status of the lock file " + file.generic_string());
   if (!S_ISREG(st.st_mode)) return {};
   // Asked of this folder's span alone: a holder of the same file's span of another folder (its
   // hard-link copy) holds nothing here.
   const folder_span span(dir_st.st_ino);
   struct flock fl {};
   fl.l_type = asked;
   fl.l_whence = SEEK_SET;
   fl.l_start = span.start;
   fl.l_len = folder_span::length;
   int r;
   do r = ::fcntl(fd.fd, F_OFD_GETLK, &fl);
   while (r != 0 && errno == EINTR);
   if (r != 0) return cannot_tell(errno, "unable to ask who holds the lock of the lock file " + file.generic_string());
   if (fl.l_type == F_UNLCK) return {};
   // A reader settling the folder: this build's on its span's first byte, an earlier build's on
   // reader_s_whole_span bytes from the first.
   const bool settling = (fl.l_start == span.start && fl.l_len == folder_span::settling_length) ||
                         (fl.l_start == 0 && fl.l_len == reader_s_whole_span);
   return {fl.l_type, 0, {}, fl.l_len, settling};
}

other_lock lock_of_another_process(const std::filesystem::path& dir, const std::string& file_name, short asked) {
   int dir_fd = -1;
   try {
      dir_fd = open_directory(dir).first;
   } catch (const std::system_error& e) {
      return other_lock{F_UNLCK, e.code().value(), "unable to open the directory " + dir.generic_string()};
   }
   fd_guard dir_guard{dir_fd};
   return lock_of_another_process_at(dir_fd, dir, file_name, asked);
}

directory_lock::holder_look look_of(const other_lock& l, bool held) {
   using answer = directory_lock::holder_look::answer;
   if (l.error != 0) return {answer::unknown, l.error, l.failed};
   return {held ? answer::held : answer::free, 0, {}};
}

}  // namespace

std::string directory_lock::holder_look::reason() const {
   return failed + ": " + std::system_category().message(error);
}

directory_lock::holder_look directory_lock::look_for_holder(const std::filesystem::path& dir,
                                                            const std::string& file_name) {
   const other_lock l = lock_of_another_process(dir, file_name, F_WRLCK);
   return look_of(l, l.type != F_UNLCK);
}

directory_lock::holder_look directory_lock::look_for_holder_at(int dir_fd, const std::filesystem::path& dir,
                                                               const std::string& file_name) {
   const other_lock l = lock_of_another_process_at(dir_fd, dir, file_name, F_WRLCK);
   return look_of(l, l.type != F_UNLCK);
}

directory_lock::holder_look directory_lock::look_for_whole_holder(const std::filesystem::path& dir,
                                                                  const std::string& file_name) {
   // Asked as a reader takes it: only a write lock stands in a read lock's way, so a shared
   // holder (another reader) is never taken for a writer.
   const other_lock l = lock_of_another_process(dir, file_name, F_RDLCK);
   return look_of(l, l.type == F_WRLCK);
}

directory_lock::holder_look directory_lock::look_for_settling_reader(const std::filesystem::path& dir,
                                                                     const std::string& file_name) {
   const other_lock l = lock_of_another_process(dir, file_name, F_RDLCK);
   return look_of(l, l.type == F_WRLCK && l.settling);
}

directory_lock::whole_holder directory_lock::look_at_whole_holder(const std::filesystem::path& dir,
                                                                  const std::string& file_name) {
   const other_lock l = lock_of_another_process(dir, file_name, F_RDLCK);
   if (l.error != 0) return whole_holder::unknown;
   if (l.type == F_UNLCK) return whole_holder::none;
   return l.type == F_WRLCK && l.settling ? whole_holder::settling_reader : whole_holder::other;
}

bool directory_lock::held_by_another_process(const std::filesystem::path& dir, const std::string& file_name) {
   return look_for_holder(dir, file_name).held();
}

bool directory_lock::held_whole_by_another_process(const std::filesystem::path& dir, const std::string& file_name) {
   return look_for_whole_holder(dir, file_name).held();
}

directory_lock& directory_lock::operator=(directory_lock&& other) noexcept {
   if (this != &other) {
      release();
      _key = std::move(other._key);
      _held = std::exchange(other._held, false);
      _whole = std::exchange(other._whole, false);
   }
   return *this;
}

directory_lock::~directory_lock() { release(); }

void directory_lock::release() noexcept {
   if (!_held) return;
   _held = false;
   std::lock_guard<std::mutex> guard(registry_mutex());
   auto& held = registry();
   const auto it = held.find(_key);
   if (it == held.end()) return;
   if (std::exchange(_whole, false)) --it->second.whole;
   if (--it->second.holders == 0) {
      // Closing the only descriptor of this open file releases the lock; the file stays, made
      // by this run or not: a removed lock file is how two runs come to lock two files of one
      // folder.
      ::close(it->second.fd);
      held.erase(it);
   }
}

}  // namespace jx
