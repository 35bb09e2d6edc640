// Atomic, durable replacement of files.

#include <jx/io/durable_file.hpp>
#include <jx/io/standard_output.hpp>

#include <jx/io/directory_lock.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/leftover_file.hpp>
#include <jx/io/leftover_test_hooks.hpp>
#include <jx/io/made_folder.hpp>
#include <jx/io/no_replace_rename.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/standard_descriptors.hpp>

#include <cerrno>
#include <cstring>
#include <ios>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

void (*test_hooks::durable_writer_at)(test_hooks::writer_step step, const std::filesystem::path& temporary) = nullptr;

namespace {

using test_hooks::writer_step;

void at_step(writer_step step, const std::filesystem::path& temporary) {
   if (test_hooks::durable_writer_at) test_hooks::durable_writer_at(step, temporary);
}

constexpr size_t buffer_limit = 1 << 16;

// The process's descriptors named as such: "/dev/stdout" may resolve to a regular file the shell
// redirected to, which must be written where it is, not replaced. Other paths under /dev (such
// as a tmpfs under /dev/shm) are ordinary files.
bool is_special_location(const std::filesystem::path& p) {
   const std::string s = p.lexically_normal().generic_string();
   return s == "/dev/stdin" || s == "/dev/stdout" || s == "/dev/stderr" || s.rfind("/dev/fd/", 0) == 0 ||
          s.rfind("/proc/", 0) == 0;
}

/// The descriptor that `p` names when it is one of the process's own by its number
/// ("/dev/fd/N", "/proc/self/fd/N", "/proc/<this process>/fd/N"); -1 otherwise. The standard
/// ones are found by what they are (standard_descriptor_of), whatever names them.
int own_descriptor_named(const std::filesystem::path& p) {
   std::string s = p.lexically_normal().generic_string();
   const std::string pid = std::to_string(::getpid());
   // A thread's folder ("/proc/thread-self", "/proc/<this process>/task/<tid>") holds the
   // descriptors of the process: its threads share them.
   for (const std::string& process : {std::string("/proc/self/task/"), "/proc/" + pid + "/task/"}) {
      if (s.rfind(process, 0) != 0) continue;
      const size_t tid_end = s.find('/', process.size());
      if (tid_end == std::string::npos || tid_end == process.size() ||
          s.find_first_not_of("0123456789", process.size()) != tid_end)
         return -1;
      s = "/proc/self" + s.substr(tid_end);
      break;
   }
   if (s.rfind("/proc/thread-self/", 0) == 0) s = "/proc/self/" + s.substr(18);
   for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), "/proc/" + pid + "/fd/"}) {
      if (s.rfind(prefix, 0) != 0 || s.size() == prefix.size() || s.size() - prefix.size() > 9) continue;
      const std::string digits = s.substr(prefix.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
      return std::stoi(digits);
   }
   return -1;
}

/// The descriptor that `p` leads to by its number, through the names a standard descriptor goes
/// by ("/dev/stdout", "/dev/fd/N", "/proc/self/fd/N") or a chain of symbolic links to one of
/// them; -1 when it leads to none, with `err` set when a look on the way failed (no answer).
/// Judged by the names, never by the file at the end: the file of a closed descriptor's
/// stand-in is /dev/null, which any other name may open too.
int descriptor_reached_by_name(const std::filesystem::path& target, int& err);

/// The walk of descriptor_reached_by_name: a look on the way that fails is thrown, and told
/// by its caller through `err`, as every other failed look there.
int descriptor_reached_by_walk(const std::filesystem::path& target, int& err) {
   err = 0;
   std::filesystem::path p = target;
   for (int hops = 0; hops < 40; ++hops) {
      const std::string s = p.lexically_normal().generic_string();
      if (s == "/dev/stdin") return 0;
      if (s == "/dev/stdout") return 1;
      if (s == "/dev/stderr") return 2;
      if (const int fd = own_descriptor_named(p); fd != -1) return fd;
      struct stat st {};
      if (jx::look_walked(p, st, false) != 0) {
         err = errno;
         return -1;
      }
      if (!S_ISLNK(st.st_mode)) return -1;
      char link[4096];
      const walked_path at = walk_to_name(p, false);
      const ssize_t n = at.reached() ? ::readlinkat(at.dir_fd(), at.name().c_str(), link, sizeof link) : (errno = at.error(), -1);
      if (n <= 0 || static_cast<size_t>(n) == sizeof link) {
         err = n < 0 ? errno : ENAMETOOLONG;
         return -1;
      }
      std::filesystem::path next(std::string(link, static_cast<size_t>(n)));
      if (!next.is_absolute()) next = p.parent_path() / next;
      // A descriptor's link of another process or thread ("/proc/<pid>/fd/N") tells what it
      // leads to in words ("pipe:[N]", a removed file's name): the kernel opens the link itself,
      // not its text. Such a link is judged by the file it opens, as a name of no descriptor.
      struct stat through {}, text {};
      if (jx::look_walked(p, through, true) == 0 &&
          (jx::look_walked(next, text, true) != 0 || text.st_dev != through.st_dev || text.st_ino != through.st_ino))
         return -1;
      p = next;
   }
   return -1;
}

int descriptor_reached_by_name(const std::filesystem::path& target, int& err) {
   try {
      return descriptor_reached_by_walk(target, err);
   } catch (const look_failure& e) {
      err = e.code().value();
      return -1;
   }
}

/// The standard descriptor (1, 2 or 0) open for writing on the file `st` describes (the same
/// device and inode, however the output was spelt: the file the shell redirected standard output
/// to, named by its own path); -1 when none is. One that is not open for writing is none
/// (`-o /dev/null` with standard output read from /dev/null is an ordinary output), and so is a
/// stand-in for a closed descriptor, whose /dev/null says nothing of what the output names.
int standard_descriptor_of(const struct stat& st) {
   for (int fd = 1; fd <= 3; ++fd) {
      const int n = fd % 3;  // 1, 2, then 0
      if (is_stand_in_for_closed_descriptor(n)) continue;
      struct stat own {};
      if (::fstat(n, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino) continue;
      const int flags = ::fcntl(n, F_GETFL);
      if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) continue;
      return n;
   }
   return -1;
}

/// Whether `fd` is open on the file that standard output is open on. A closed standard output's
/// stand-in is none: its /dev/null is the file of every other opening of /dev/null too. A look
/// that fails leaves it in doubt, taken as yes: a note printed after the data would then become
/// part of it, while one sent to standard error costs nothing.
bool same_file_as_standard_output(int fd) {
   if (is_stand_in_for_closed_descriptor(STDOUT_FILENO)) return false;
   struct stat a {}, b {};
   if (::fstat(fd, &a) != 0 || ::fstat(STDOUT_FILENO, &b) != 0) return true;
   return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char* standard_name(int fd) {
   return fd == 0 ? "standard input" : fd == 1 ? "standard output" : fd == 2 ? "standard error" : nullptr;
}

std::string random_suffix() {
   static thread_local std::mt19937_64 gen(std::random_device{}());
   static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
   std::string s(8, '0');
   for (auto& c : s) c = digits[gen() % 36];
   return s;
}

int write_all(int fd, const char* d, size_t n) {
   while (n > 0) {
      const ssize_t w = ::write(fd, d, n);
      if (w == -1) {
         if (errno == EINTR) continue;
         return errno;
      }
      d += w;
      n -= static_cast<size_t>(w);
   }
   return 0;
}

/// Takes the write lock on the writer's own new file. A check for abandoned temporaries that
/// found the file before it was locked may hold a lock on it meanwhile (only while it judges
/// and removes the file, never waiting for anything): then this waits for that lock to go.
int lock_own_temporary(int fd) {
   if (directory_lock::lock_open_file(fd) == 0) return 0;
   if (errno != EAGAIN && errno != EACCES) return -1;
   struct flock fl {};
   fl.l_type = F_WRLCK;
   fl.l_whence = SEEK_SET;
   fl.l_start = 0;
   fl.l_len = 0;
   int r;
   do r = ::fcntl(fd, F_OFD_SETLKW, &fl);
   while (r != 0 && errno == EINTR);
   return r;
}

/// Whether the entry `name` of the folder open as `dir_fd` still names the file open as `fd`:
/// 0 with `same` set, or the errno of the look that failed. A name that stands for nothing is no
/// failure: `same` is false. Any other failed look is no answer, so the caller says why it stops
/// instead of guessing.
int named_by_in(int fd, int dir_fd, const std::string& name, bool& same) {
   same = false;
   struct stat mine {}, named {};
   if (::fstat(fd, &mine) != 0) return errno;
   if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
   same = mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
   return 0;
}

}  // namespace

durable_file_writer::durable_file_writer(const std::filesystem::path& target, durable_file_options options) {
   if (target.empty()) throw std::ios_base::failure("durable file: empty target path");
   // Walked once by descriptors, refused before anything is made when a link that another user
   // planted is on the way; every later look and open goes through the folder the walk reached.
   const walked_path at = walk_to_name(target, options.follow_links);
   // Only ENOENT says that nothing stands there: any other failed look stops the writer with
   // its reason, never taken for an absent or a regular file.
   const auto look = [&](struct stat& st) {
      if (at.look(st) == 0) return true;
      if (errno == ENOENT) return false;
      _target = target;
      fail("unable to examine", errno);
   };
   // A folder on the way that is not there leaves nothing to look at: the folder's open tells it.
   if (!at.reached() && at.error() != ENOENT) {
      _target = target;
      fail("unable to examine", at.error());
   }
   struct stat entry {};
   const bool entry_exists = at.reached() && look(entry);
   if (at.reached()) refuse_another_s_name(at.dir_fd(), at.name(), target, entry_exists ? &entry : nullptr);
   // A name that ends in "/" names a folder: no file is written there, whether one stands or is
   // to be made, as open(2) refuses to make one (a file there was refused by the look: ENOTDIR).
   if (at.reached() && at.names_folder()) {
      _target = target;
      fail("unable to open", EISDIR);
   }
   if (!options.follow_links && entry_exists && S_ISLNK(entry.st_mode)) {
      throw std::ios_base::failure("durable file: " + target.generic_string() + " is a symbolic link");
   }
   if (!options.replace_existing || (at.reached() && !entry_exists && in_public_folder(at.dir_fd(), target))) {
      _no_replace = true;
      if (entry_exists) {
         _target = target;
         fail("refusing to replace the existing", EEXIST);
      }
   }
   // The walk followed a judged link at the name already: what it reached is what the name opens.
   struct stat st = entry;
   const bool exists = entry_exists;
   // Judged by what the name opens, not by how it is spelt: the very file of a standard
   // descriptor, through "/dev/stdout", "/proc/<pid>/fd/1" or a link to either, is written
   // through that descriptor. Renamed over, the shell's redirection would lose what it
   // appended to; opened anew, it would be overwritten from its start, or a closed standard
   // output (read-only /dev/null) would become a /dev/null that takes and loses the output.
   int looked = 0;
   int own = exists && at.kernel_link() ? descriptor_reached_by_name(at.resolved(), looked) : -1;
   if (looked != 0) {
      _target = target;
      fail("unable to examine", looked);
   }
   if (own == -1 && exists) own = standard_descriptor_of(st);
   if (own != -1 || (exists && !S_ISREG(st.st_mode)) || is_special_location(target)) {
      // A descriptor, a device, a pipe or a socket: there is nothing to rename over, so write
      // in place.
      _target = target;
      _replace = false;
      at_step(writer_step::before_in_place_open, _target);
      if (own != -1) {
         // Named by its number, a descriptor that was closed at the start is closed for the
         // output too: its stand-in would take the output and lose it.
         if (is_stand_in_for_closed_descriptor(own))
            fail_saying("durable file: " + _target.generic_string() + " is this program's " + standard_name(own) +
                           " (descriptor " + std::to_string(own) + "), which was closed when the program started",
                        EBADF);
         // Its file offset and append mode are kept.
         _fd = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
         if (_fd == -1) fail("unable to open", errno);
         const int flags = ::fcntl(_fd, F_GETFL);
         if (flags == -1) fail("unable to examine", errno);
         if ((flags & O_ACCMODE) == O_RDONLY) {
            if (const char* name = standard_name(own))
               fail_saying("durable file: " + _target.generic_string() + " is this program's " + name + " (descriptor " +
                              std::to_string(own) + "), which is not open for writing",
                           EBADF);
            fail("unable to open", EBADF);
         }
         _standard_output = same_file_as_standard_output(_fd);
         return;
      }
      _fd = at.open(O_WRONLY | O_NOCTTY);
      if (_fd == -1) fail("unable to open", errno);
      // Judged by what was opened: a regular file would be overwritten in place, its old
      // content mixed with the new, instead of replaced whole. It was put there after the look
      // above, or it is another process's, reached through its descriptors.
      struct stat opened {};
      if (::fstat(_fd, &opened) != 0) fail("unable to examine", errno);
      _standard_output = same_file_as_standard_output(_fd);
      if (S_ISREG(opened.st_mode)) {
         const std::string text = "durable file: refusing to write in place " + _target.generic_string() +
                                  (is_special_location(_target)
                                      ? ", a regular file that is none of this program's descriptors"
                                      : ", a regular file put there after it was looked at");
         discard();
         throw output_failure(text, _target, EEXIST);
      }
      return;
   }

   // A regular file (or a new one): the file the judged links lead to is replaced, or, when
   // links are not followed, the entry itself in the folder its judged links lead to.
   _target = at.resolved();
   _replace = true;
   _target_name = at.name();

   // The folder the walk reached, opened once (to be synced too): the new file is made, given
   // its owner, renamed and removed through it, so that a folder swapped for a link meanwhile
   // changes nothing of where it goes.
   _dir_fd = at.reached() ? ::openat(at.dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : (errno = at.error(), -1);
   if (_dir_fd == -1) fail("unable to open the folder of", errno);
   start_replacement(options);
}

durable_file_writer::durable_file_writer(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                                         durable_file_options options) {
   _target = shown;
   if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      throw std::ios_base::failure("durable file: " + shown.generic_string() + " is no name in a folder");
   _replace = true;
   _target_name = name;
   _dir_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
   if (_dir_fd == -1) fail("unable to open the folder of", errno);
   struct stat entry {};
   const bool entry_exists = ::fstatat(_dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
   if (!entry_exists && errno != ENOENT) fail("unable to examine", errno);
   refuse_another_s_name(_dir_fd, name, shown, entry_exists ? &entry : nullptr);
   if (entry_exists) {
      if (S_ISLNK(entry.st_mode)) {
         discard();
         throw std::ios_base::failure("durable file: " + shown.generic_string() + " is a symbolic link");
      }
      if (!options.replace_existing) {
         _no_replace = true;
         fail("refusing to replace the existing", EEXIST);
      }
      if (!S_ISREG(entry.st_mode))
         fail_saying("durable file: refusing to replace " + shown.generic_string() + ", which is not a regular file",
                     EEXIST);
   }
   _no_replace = !options.replace_existing || (!entry_exists && in_public_folder(_dir_fd, shown));
   start_replacement(options);
}

void durable_file_writer::refuse_another_s_name(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                                                const struct stat* looked) {
   std::optional<foreign_name> found;
   try {
      found = foreign_name_at(dir_fd, name, shown, looked);
   } catch (const look_failure& e) {
      _target = shown;
      fail("unable to examine", e.code().value());
   }
   if (!found) return;
   // Told by the rule, not by a system's reason: nothing was asked of the system.
   discard();
   throw std::ios_base::failure("durable file: refusing to write " + shown.generic_string() + ": " +
                                foreign_name_text(*found));
}

bool durable_file_writer::in_public_folder(int dir_fd, const std::filesystem::path& shown) {
   struct stat folder {};
   if (::fstat(dir_fd, &folder) != 0) {
      _target = shown;
      fail("unable to examine the folder of", errno);
   }
   return is_public_folder(folder);
}

void durable_file_writer::start_replacement(const durable_file_options& options) {
   const std::filesystem::path dir = _target.parent_path();
   // The owner, group and mode of the file that stands at the name now, in the folder opened
   // (a link there is no file whose owner and mode the new one takes), or, for a new file, its
   // folder's owner under root and a mode no wider than the file it stands beside. A look that
   // fails is no answer: a secret's replacement would get the default mode.
   file_owner owner;
   struct stat at_name {};
   const bool replaced = ::fstatat(_dir_fd, _target_name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0;
   if (!replaced && errno != ENOENT) fail("unable to examine", errno);
   if (options.owner) {
      owner = *options.owner;
   } else if (replaced && S_ISREG(at_name.st_mode)) {
      owner = file_owner::of_replaced(at_name, options.mode);
      // And its access ACL: no one reads the new content who could not read the old. A mode
      // given (a key file's 0600) is the whole access, with the ACL given beside it if any: no
      // other ACL, not even a folder's default.
      if (options.mode) {
         owner.access_acl = options.access_acl.value_or(std::string());
         owner.acl_owner = options.access_acl_owner;
      }
      else if (const int err = owner.carry_access_acl_in(_dir_fd, _target_name, at_name))
         fail("unable to read the access ACL of", err);
   } else {
      struct stat folder {};
      if (::fstat(_dir_fd, &folder) != 0) fail("unable to examine the folder of", errno);
      owner = file_owner::of_new(folder, 0666, options.beside_mode, options.mode, options.made_from_mode,
                                 options.made_from);
      if (options.access_acl) {
         owner.access_acl = options.access_acl;
         owner.acl_owner = options.access_acl_owner;
      }
   }
   std::string base = ".";  // built piecewise: GCC 12 misreads a chain of temporaries here
   base += _target_name;
   base += ".tmp-";
   for (int attempt = 0; attempt < 100 && _fd == -1; ++attempt) {
      _temp_name = base + random_suffix();
      _temp = dir / _temp_name;
      struct stat taken {};
      if (::fstatat(_dir_fd, _temp_name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno != ENOENT) {
         const int err = errno;
         _temp.clear();
         fail("unable to examine a temporary name beside", err);
      }  // another's: never registered for removal
      int err = 0;
      {
         // Made and registered as one step for the signal handlers (on whatever thread they
         // run): a signal finds either no file or a registered one, never another's. Until the
         // open succeeds the name may be another process's, so it is registered as pending.
         cleanup_on_signal::creation one_step;
         try {
            _temp_cleanup =
                cleanup_on_signal(_dir_fd, _temp, cleanup_on_signal::kind::file, cleanup_on_signal::stage::pending);
         } catch (const std::filesystem::filesystem_error& e) {
            const std::string temp = _temp.generic_string();
            _temp.clear();
            throw std::ios_base::failure("durable file: unable to register the temporary file " + temp + " beside " +
                                         _target.generic_string() + " for removal at a termination signal: " +
                                         e.code().message());
         }
         // Made as the account it is given to: a stop before the giving leaves a temporary
         // that account's next run may judge and remove.
         _fd = make_as_owner(owner.uid, owner.gid, [&] {
            return ::openat(_dir_fd, _temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            owner.create_mode);
         });
         if (_fd == -1) {
            err = errno;
            _temp_cleanup.release();
         } else {
            _temp_cleanup.made();
         }
      }
      if (_fd == -1) {
         if (err != EEXIST) {
            _temp.clear();
            fail("unable to create a temporary file beside", err);
         }
         continue;
      }
      at_step(writer_step::created, _temp);
      // Held while this writer lives: a check for abandoned temporary files leaves a file whose
      // writer still runs. The directory lock's kind of lock, a write lock on a descriptor open
      // for writing, is one that network file systems carry out too. On a file system without
      // locks no check can take one either, so every check leaves the file.
      if (lock_own_temporary(_fd) != 0 && !directory_lock::no_lock_support(errno))
         fail("unable to lock the temporary file beside", errno);
      at_step(writer_step::locked, _temp);
      // A check that found the file before it was locked judged it abandoned and may have
      // removed it: this writer then holds a file that no name points at, and makes another.
      bool same = false;
      if (const int err = named_by_in(_fd, _dir_fd, _temp_name, same))
         fail("unable to examine the temporary file beside", err);
      if (!same) {
         ::close(_fd);
         _fd = -1;
         _temp_cleanup.release();
      }
   }
   if (_fd == -1) {
      _temp.clear();
      fail("unable to create a temporary file beside", EEXIST);
   }
   if (const int err = owner.give(_fd)) fail("unable to set the owner and mode of the temporary file for", err);
   at_step(writer_step::ready, _temp);
}

durable_file_writer::~durable_file_writer() {
   if (!_done) discard();
}

void durable_file_writer::discard() noexcept {
   if (!_temp.empty()) {
      // Only the writer's own file: a name that another process put something else at is left.
      // A look that fails tells nothing: the file is left, and a later writer's check judges it
      // by its lock once this one is gone.
      bool same = false;
      if (_dir_fd != -1 && (_fd == -1 || (named_by_in(_fd, _dir_fd, _temp_name, same) == 0 && same)))
         (void)::unlinkat(_dir_fd, _temp_name.c_str(), 0);
      _temp.clear();
   }
   if (_fd != -1) {
      ::close(_fd);
      _fd = -1;
   }
   if (_dir_fd != -1) {
      ::close(_dir_fd);
      _dir_fd = -1;
   }
   _temp_cleanup.release();
   _done = true;
}

void durable_file_writer::fail(const std::string& what, int err) {
   fail_saying("durable file: " + what + " " + _target.generic_string(), err);
}

void durable_file_writer::fail_saying(const std::string& text, int err) {
   // An output's own failure type: a command tells it as its output's, not as a failed read.
   output_failure failure(text, _target, err, _placed);
   // Standard output whose reader left (`-o /dev/stdout | head`): the command ends quietly.
   if (_fd != -1) note_if_standard_output_closed(_fd, err);
   discard();
   throw failure;
}

void durable_file_writer::fail_to_place(int err) {
   fail(err == EEXIST ? "refusing to replace the existing" : "unable to put the new file in place of", err);
}

bool durable_file_writer::write(const char* d, size_t n) {
   if (_done) throw std::ios_base::failure("durable file: " + _target.generic_string() + " is already finished");
   if (n >= buffer_limit) {
      flush_buffer();
      if (const int err = write_all(_fd, d, n)) fail("unable to write", err);
      return true;
   }
   _buffer.append(d, n);
   if (_buffer.size() >= buffer_limit) flush_buffer();
   return true;
}

void durable_file_writer::flush_buffer() {
   if (_buffer.empty()) return;
   if (const int err = write_all(_fd, _buffer.data(), _buffer.size())) fail("unable to write", err);
   _buffer.clear();
}

void durable_file_writer::write_out_in_place() {
   if (_done || _replace) return;
   flush_buffer();
}

void durable_file_writer::commit() {
   if (_done) throw std::ios_base::failure("durable file: " + _target.generic_string() + " is already finished");
   flush_buffer();
   // Written in place, the whole content is in the target now: a sync or a close that fails
   // after this is told as such, never as nothing written.
   if (!_replace) _placed = true;
   if (::fsync(_fd) != 0) {
      // Pipes, terminals and character devices cannot be synced; their data is handed on.
      if (_replace || (errno != EINVAL && errno != ENOTSUP && errno != EROFS)) fail("unable to sync", errno);
   }
   if (_replace) {
      // Put in place while the descriptor, and with it the lock, is held: a check for abandoned
      // temporaries never finds this file unlocked under its temporary name.
      at_step(writer_step::before_rename, _temp);
      // The name is renamed, not the descriptor: a file that another process put at it (a hard
      // link to some other file) would be put in place instead of the one written here.
      bool same = false;
      if (const int err = named_by_in(_fd, _dir_fd, _temp_name, same))
         fail("unable to examine the temporary file beside", err);
      if (!same) {
         _temp.clear();
         fail("refusing to put in place a temporary file that was replaced by another file, beside", EEXIST);
      }
      at_step(writer_step::before_rename_call, _temp);
      if (_no_replace) {
         // Put in place only where nothing stands.
         if (rename_without_replacing(_dir_fd, _temp_name.c_str(), _dir_fd, _target_name.c_str()) != 0)
            fail_to_place(errno);
      } else if (::renameat(_dir_fd, _temp_name.c_str(), _dir_fd, _target_name.c_str()) != 0) {
         fail("unable to rename the temporary file over", errno);
      }
      const std::string temp = _temp.generic_string();
      _temp.clear();
      _temp_cleanup.release();
      // Another process may have put a file at the temporary name between the look above and
      // the rename, which then put that file in place. What now stands under the target's name
      // is judged by this writer's own descriptor; another's file is left where it is, since it
      // is not this writer's to remove.
      if (const int err = named_by_in(_fd, _dir_fd, _target_name, same)) {
         // The rename has run: the new file is in place unless another file took its temporary
         // name in the moment before, which only this look could have told. Said as in place,
         // with the look that failed; the folder's sync that follows is not done.
         _placed = true;
         fail_saying("durable file: the new file was put in place at " + _target.generic_string() +
                        ", but the check that it holds this writer's file failed",
                     err);
      }
      if (!same)
         fail_saying("durable file: what now stands at " + _target.generic_string() +
                        " is not the file this writer made: another file was put at its temporary name " + temp +
                        " before its rename (or at " + _target.generic_string() +
                        " after it), and now stands in place of the old one; the new content is not in place",
                     EEXIST);
      _placed = true;
   }
   const int fd = _fd;
   _fd = -1;
   if (::close(fd) != 0) fail("unable to close", errno);
   if (_replace) {
      const int dfd = std::exchange(_dir_fd, -1);
      const int synced = ::fsync(dfd);
      const int err = errno;
      ::close(dfd);
      if (synced != 0) fail("unable to sync the directory of", err);
   }
   _done = true;
}

size_t remove_abandoned_temporaries(const std::filesystem::path& target, bool follow_links) {
   if (target.empty() || is_special_location(target)) return 0;
   // Where the writer puts its temporaries: beside the file the judged links lead to, or,
   // when links are not followed, beside the entry itself; listed, judged and removed in the
   // folder the walk reached, never through its path again: a folder swapped for a link
   // meanwhile leads no removal elsewhere.
   const walked_path at = walk_to_name(target, follow_links);
   const std::filesystem::path resolved = at.resolved();
   const std::filesystem::path dir = resolved.parent_path().empty() ? "." : resolved.parent_path();
   // A descriptor of this or another process (/proc/<pid>/fd/N) has no temporaries beside it,
   // nor has a folder (a name that ends in "/"), which no writer replaces.
   if (at.kernel_link() || at.names_folder()) return 0;
   std::error_code ec;
   if (!at.reached()) {
      if (at.error() == ENOENT) return 0;
      throw std::filesystem::filesystem_error("cannot list the folder", dir,
                                              std::error_code(at.error(), std::generic_category()));
   }
   std::string prefix = ".";  // built piecewise, as the writer builds it (GCC 12 misreads a chain)
   prefix += at.name();
   prefix += ".tmp-";
   size_t removed = 0;
   // A listing that fails part way is no answer: a temporary left out of it could be one that
   // another run still counts on being removed or kept, so the folder's failure is told.
   const int listed_fd = ::openat(at.dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (listed_fd == -1)
      throw std::filesystem::filesystem_error("cannot list the folder", dir, std::error_code(errno, std::generic_category()));
   const int folder_fd = ::fcntl(listed_fd, F_DUPFD_CLOEXEC, 3);
   DIR* listing = folder_fd == -1 ? nullptr : ::fdopendir(listed_fd);
   if (listing == nullptr) {
      const int err = errno;
      ::close(listed_fd);
      if (folder_fd != -1) ::close(folder_fd);
      throw std::filesystem::filesystem_error("cannot list the folder", dir, std::error_code(err, std::generic_category()));
   }
   // Another user's file in a public folder is never this run's to remove, whatever its name.
   struct stat folder_st {};
   if (::fstat(folder_fd, &folder_st) != 0) {
      const int err = errno;
      ::closedir(listing);
      ::close(folder_fd);
      throw std::filesystem::filesystem_error("cannot list the folder", dir, std::error_code(err, std::generic_category()));
   }
   std::vector<std::string> names;
   for (;;) {
      errno = 0;
      const dirent* e = ::readdir(listing);
      if (e == nullptr) {
         if (errno != 0) ec = std::error_code(errno, std::generic_category());
         break;
      }
      const std::string n = e->d_name;
      if (n.size() != prefix.size() + 8 || n.compare(0, prefix.size(), prefix) != 0) continue;
      if (n.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", prefix.size()) != std::string::npos) continue;
      names.push_back(n);
   }
   ::closedir(listing);
   if (!ec) {
      for (const auto& n : names) {
         struct stat st {};
         if (::fstatat(folder_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
         if (made_by_another_in_public(folder_st, st)) continue;
         // A writer that still runs holds the write lock on its file (see leftover_file).
         leftover_file judged = leftover_file::judge(folder_fd, dir / n);
         if (judged.abandoned() && judged.remove()) ++removed;
      }
   }
   ::close(folder_fd);
   if (ec) throw std::filesystem::filesystem_error("cannot list the folder", dir, ec);
   return removed;
}

void write_file_durably(const std::filesystem::path& target, std::string_view content, durable_file_options options) {
   durable_file_writer w(target, options);
   w.write(content.data(), content.size());
   w.commit();
}

void write_file_durably_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                           std::string_view content, durable_file_options options) {
   durable_file_writer w(dir_fd, name, shown, options);
   w.write(content.data(), content.size());
   w.commit();
}

int standard_descriptor_writing(const struct stat& st) noexcept { return standard_descriptor_of(st); }

int descriptor_named(const std::filesystem::path& path) noexcept {
   try {
      int err = 0;
      const int fd = descriptor_reached_by_name(path, err);
      return err == 0 ? fd : -1;
   } catch (...) {
      return -1;
   }
}

}  // namespace jx
