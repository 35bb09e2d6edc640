// Every writing block-log command killed (SIGKILL) just before each system call that changes
// the disk, and at random instants, as an operator's machine may do to it; a second writing
// command started while one runs; and commands that write a temporary output or state ended
// by SIGINT, SIGTERM or SIGHUP, or killed outright, at many points. After each kill:
//   - a read-only command gives an exact answer: the old pair's, the new pair's, or a message
//     that names the unfinished operation and the command that finishes it; and it changes
//     nothing;
//   - the same command run again succeeds (exit status 0) with exactly the files of an
//     uninterrupted run, and no temporary file, journal or work folder is left. (A kill that
//     came after the command's last step, the removal of its journal, found it finished: the
//     rerun then answers as a second run after an uninterrupted one does.)
// The program runs under ptrace; a seccomp filter stops it only at the calls that may change
// files (without seccomp, it stops at every call). Those that do are counted and the program
// is killed at the chosen one before it runs.
//
// The same table fails the chosen call instead (an I/O error, a full disk): the tracer skips it
// and sets its result, and the program runs on. It must then end with a message that names the
// file and the reason, not by a signal, and leave what a kill at that call leaves.
//
// A wider table fails every file-system call the command makes on its folders, of every kind
// (looks: the stat family, readlink, directory listings; opens of any mode, closes and locks;
// reads), once with EIO and once with ENOSPC where a full disk can give it; and every call of the
// rerun that settles a command killed at its commit. After each: exit 0 only with exactly the
// files of an uninterrupted run; a failure with the whole result on disk says so; any other is
// settled by the next run; and what a failure's error lines claim is held against the disk, by
// what they mean, however they word it: a result in place is an uninterrupted run's files, an
// undo the files the command found before its first run, "nothing was changed" the files it
// found, "nothing else" those besides the files it names; and the file a reason is given for is
// the one whose call failed (its temporary or staged file, or a folder holding it).
// Reruns after a kill also name the folders another way (a trailing slash, ./, an absolute path,
// a link) or run in a copy of the stopped directory; at each stop once the result is decided, the
// stopped folders are first restored in place from a backup (every file a new inode, or each
// folder removed and copied back). The table runs once more with the logs reached through
// symbolic links, and a copy of a stopped folder rerun after the original's files grew again; and,
// at the stops up to the log's cut, with a copy made of hard links rerun once the shared log grew
// again, and with a backup restored in place after the rerun and the log's regrowth.

#include <korvo/chain/block_log.hpp>
#include <jx/io/directory_lock.hpp>

#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "call_tracer.hpp"
#include "program_run.hpp"
#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

/// The kinds of file-system calls a failing run is made to fail, one group of calls at a time.
enum class call_kind { look, open_close_lock, read, change };
constexpr unsigned bit(call_kind k) { return 1u << static_cast<unsigned>(k); }
constexpr unsigned every_kind = bit(call_kind::look) | bit(call_kind::open_close_lock) | bit(call_kind::read) |
                                bit(call_kind::change);

/// A file-system call: its kind, and whether a full disk can fail it (ENOSPC).
struct fs_call {
   long nr;
   const char* name;
   call_kind kind;
   bool may_be_full;
};

constexpr fs_call fs_calls[] = {
    {SYS_stat, "stat", call_kind::look, false},
    {SYS_lstat, "lstat", call_kind::look, false},
    {SYS_fstat, "fstat", call_kind::look, false},
    {SYS_newfstatat, "newfstatat", call_kind::look, false},
    {SYS_statx, "statx", call_kind::look, false},
    {SYS_access, "access", call_kind::look, false},
    {SYS_faccessat, "faccessat", call_kind::look, false},
    {SYS_faccessat2, "faccessat2", call_kind::look, false},
    {SYS_readlink, "readlink", call_kind::look, false},
    {SYS_readlinkat, "readlinkat", call_kind::look, false},
    {SYS_getdents64, "getdents64", call_kind::look, false},
    {SYS_statfs, "statfs", call_kind::look, false},
    {SYS_fstatfs, "fstatfs", call_kind::look, false},
    // Opens may give ENOSPC only when they may create their file (told per call).
    {SYS_open, "open", call_kind::open_close_lock, false},
    {SYS_openat, "openat", call_kind::open_close_lock, false},
    {SYS_openat2, "openat2", call_kind::open_close_lock, false},
    {SYS_creat, "creat", call_kind::open_close_lock, true},
    {SYS_close, "close", call_kind::open_close_lock, false},
    {SYS_flock, "flock", call_kind::open_close_lock, false},
    {SYS_fcntl, "fcntl", call_kind::open_close_lock, false},
    {SYS_read, "read", call_kind::read, false},
    {SYS_pread64, "pread64", call_kind::read, false},
    {SYS_readv, "readv", call_kind::read, false},
    {SYS_preadv, "preadv", call_kind::read, false},
    {SYS_preadv2, "preadv2", call_kind::read, false},
    {SYS_write, "write", call_kind::change, true},
    {SYS_pwrite64, "pwrite64", call_kind::change, true},
    {SYS_writev, "writev", call_kind::change, true},
    {SYS_pwritev, "pwritev", call_kind::change, true},
    {SYS_pwritev2, "pwritev2", call_kind::change, true},
    {SYS_truncate, "truncate", call_kind::change, true},
    {SYS_ftruncate, "ftruncate", call_kind::change, true},
    {SYS_fallocate, "fallocate", call_kind::change, true},
    {SYS_copy_file_range, "copy_file_range", call_kind::change, true},
    {SYS_sendfile, "sendfile", call_kind::change, true},
    {SYS_rename, "rename", call_kind::change, true},
    {SYS_renameat, "renameat", call_kind::change, true},
    {SYS_renameat2, "renameat2", call_kind::change, true},
    {SYS_link, "link", call_kind::change, true},
    {SYS_linkat, "linkat", call_kind::change, true},
    {SYS_symlink, "symlink", call_kind::change, true},
    {SYS_symlinkat, "symlinkat", call_kind::change, true},
    {SYS_mkdir, "mkdir", call_kind::change, true},
    {SYS_mkdirat, "mkdirat", call_kind::change, true},
    {SYS_unlink, "unlink", call_kind::change, false},
    {SYS_unlinkat, "unlinkat", call_kind::change, false},
    {SYS_rmdir, "rmdir", call_kind::change, false},
    {SYS_fsync, "fsync", call_kind::change, false},
    {SYS_fdatasync, "fdatasync", call_kind::change, false},
    {SYS_sync_file_range, "sync_file_range", call_kind::change, false},
    {SYS_chmod, "chmod", call_kind::change, false},
    {SYS_fchmod, "fchmod", call_kind::change, false},
    {SYS_fchmodat, "fchmodat", call_kind::change, false},
    {SYS_utimensat, "utimensat", call_kind::change, false},
};

const fs_call* fs_call_of(uint64_t nr) {
   for (const auto& c : fs_calls)
      if (static_cast<uint64_t>(c.nr) == nr) return &c;
   return nullptr;
}

std::string call_name(uint64_t nr) {
   const fs_call* c = fs_call_of(nr);
   return c != nullptr ? c->name : "call " + std::to_string(nr);
}

/// fcntl's commands that take or give up a lock, the only ones a failing disk may fail.
bool is_lock_command(uint64_t cmd) {
   return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
          cmd == F_OFD_GETLK;
}

/// A call that a traced run counted.
struct counted_call {
   uint64_t nr;
   bool may_be_full;      ///< a full disk can fail it
   bool journal_renamed;  ///< it renames a new journal into place
   std::string file = {};  ///< the file or folder it names (the first, for a call that names two)
   std::vector<std::string> files = {};  ///< every file or folder under the test's folder it names
};

struct run_result {
   int status = -1;       ///< exit status, or -1 when killed
   bool killed = false;
   int term_signal = 0;   ///< the signal that ended it
   std::string out;
   std::string err;
   int counted_calls = 0;  ///< system calls that change files, seen while traced
   int made_pending = 0;   ///< reads of a directory at which busy_cleanup's signal was made pending
   std::vector<counted_call> calls;  ///< the counted calls, when only counted (kill_at == 0)
   std::string failed_call;          ///< the name of the call made to fail
   std::vector<std::string> failed_files;  ///< what the first failed call names, relative to the test's folder
};

/// A machine busy with signals while a command cleans up after its own: from the signal that
/// ends the command on, another signal is made pending (sent to the thread) at the entry of each
/// of its reads of a directory, as a platform timer firing every fraction of a millisecond does.
struct busy_cleanup {
   int pending = 0;                      ///< the other signal; 0: none
   std::function<void()> before_signal;  ///< runs while the command is held just before its signal
};

using program_run::read_file;

/// The system calls that may change a file or directory.
constexpr std::array file_calls = {
    SYS_write,   SYS_pwrite64,   SYS_writev,       SYS_pwritev,         SYS_pwritev2,  SYS_open,
    SYS_openat,  SYS_creat,      SYS_truncate,     SYS_ftruncate,       SYS_rename,    SYS_renameat,
    SYS_renameat2, SYS_link,     SYS_linkat,       SYS_unlink,          SYS_unlinkat,  SYS_mkdir,
    SYS_mkdirat, SYS_rmdir,      SYS_symlink,      SYS_symlinkat,       SYS_fsync,     SYS_fdatasync,
    SYS_sync_file_range, SYS_fallocate, SYS_copy_file_range, SYS_sendfile, SYS_fchmod, SYS_fchmodat,
    SYS_fchown,  SYS_fchownat,   SYS_fsetxattr,    SYS_fremovexattr,
};

/// Whether descriptor `fd` of process `pid` is a file or directory on disk (not a pipe,
/// socket or other anonymous object: a sanitizer's runtime writes to pipes of its own).
bool names_a_file(pid_t pid, uint64_t fd) {
   const std::string link = call_tracer::descriptor_link(pid, fd);
   char target[16] = {};
   const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
   return n > 0 && target[0] == '/';
}

/// True for a system call (at its entry) of process `pid` that changes a file or directory.
/// Writes to the standard descriptors are the command's messages, not its files.
bool changes_files(pid_t pid, uint64_t nr, const uint64_t (&a)[6]) {
   switch (nr) {
      case SYS_write:
      case SYS_pwrite64:
      case SYS_writev:
      case SYS_pwritev:
      case SYS_pwritev2:
         return a[0] > 2 && names_a_file(pid, a[0]);
      case SYS_open:
         return (a[1] & (O_CREAT | O_TRUNC)) != 0;
      case SYS_openat:
         return (a[2] & (O_CREAT | O_TRUNC)) != 0;
      default:
         for (const auto c : file_calls)
            if (static_cast<uint64_t>(c) == nr) return true;
         return false;
   }
}

/// Calls the tracer also stops at, without counting them: the reads of a directory by which a
/// signal handler empties a temporary folder.
constexpr std::array watched_calls = {SYS_getdents64};

/// The calls the kill table stops at: those of `file_calls` and `watched_calls`.
const std::vector<long> file_changing_calls = call_tracer::calls_of(file_calls, watched_calls);

/// The calls a failing run of every kind stops at: every file-system call.
std::vector<long> every_fs_call() {
   std::vector<long> all;
   for (const auto& c : fs_calls) all.push_back(c.nr);
   return all;
}

/// Every entry under `root` by relative path: a file's content, or a mark for a directory or
/// anything else. Two equal snapshots mean the same files with the same bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto st = e.symlink_status();
      const std::string rel = e.path().lexically_relative(root).generic_string();
      if (fs::is_regular_file(st)) m[rel] = read_file(e.path());
      else if (fs::is_directory(st)) m[rel] = "<directory>";
      else if (fs::is_symlink(st)) m[rel] = "<link to " + fs::read_symlink(e.path()).generic_string() + ">";
      else m[rel] = "<other>";
   }
   return m;
}

/// A snapshot without the lock files that a writing command leaves in each directory it locks
/// (all it may add when it changes nothing).
std::map<std::string, std::string> without_locks(std::map<std::string, std::string> m) {
   std::erase_if(m, [](const auto& e) { return fs::path(e.first).filename() == "blocks.lock"; });
   return m;
}

using small_file_systems::failure_lines;

std::string names(const std::map<std::string, std::string>& m) {
   std::string s;
   for (const auto& [k, v] : m) s += k + " (" + std::to_string(v.size()) + " bytes)\n";
   return s;
}

/// A copy of `from` at `to`, its symbolic links copied as links and its files' times kept (as
/// `cp -a` and a backup's restore keep them: a journal knows a file it recorded by them too).
void keep_times(const fs::path& from, const fs::path& to);
void copy_dir(const fs::path& from, const fs::path& to) {
   fs::remove_all(to);
   fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
   keep_times(from, to);
}

/// The times of each file under `from` given to its copy under `to`.
void keep_times(const fs::path& from, const fs::path& to) {
   for (const auto& e : fs::recursive_directory_iterator(from)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const fs::path copy = to / e.path().lexically_relative(from);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << copy << ": " << std::strerror(errno);
   }
}

/// Lets go of every mount at or under `dir` (deepest first), so that the folder can be removed.
void detach_mounts_under(const fs::path& dir) {
   std::error_code ec;
   const std::string root = fs::weakly_canonical(dir, ec).lexically_normal().string();
   if (ec || root.empty()) return;
   std::vector<std::string> points;
   std::ifstream info("/proc/self/mountinfo");
   for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, source_root, point;
      fields >> id >> parent >> device >> source_root >> point;
      if (point == root || point.rfind(root + "/", 0) == 0) points.push_back(point);
   }
   // A mount under another sorts after it.
   std::sort(points.rbegin(), points.rend());
   for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
}

/// How an operator puts a stopped directory back from a backup, byte for byte, before its rerun.
enum class restore_way {
   none,
   /// Every entry written anew beside itself and renamed over it, with its mode and times and
   /// its hard links, as `tar xf` of the folder over itself does: each file a new inode, each
   /// folder its own.
   file_by_file,
   /// Each folder removed and copied back (`rm -rf blocks; cp -a backup blocks`): on ext4 the
   /// folder's freed inode is often handed back to its copy, and the files' to other files.
   remove_and_copy_back,
};

/// What befalls the stopped directory between a kill and the rerun.
struct between_runs {
   /// Restored in place (at the committing stops alone).
   restore_way restore = restore_way::none;
   /// At a stop with a committing journal, the folders the command names are copied (cp -a)
   /// before the original's rerun; once the files the original's links lead to have grown again,
   /// the copy's rerun leaves them alone.
   bool rerun_a_copy_after_the_original_grew = false;
   /// The same with the copy made of hard links (cp -al, as rsync --link-dest and cheap
   /// snapshots make it), at the committing stops up to the log's cut: the original's rerun never
   /// cuts a file the copy shares (refused, and followed, it goes on with files of its own), and
   /// the copy's rerun never cuts what the original holds, grown again.
   bool rerun_a_linked_copy_after_the_original_grew = false;
   /// At the committing stops up to the log's cut, the folders the command names are backed up
   /// (cp -a); the rerun finishes; the log grows again; the backup is restored in place (each
   /// file written anew, with its times); the next run must not cut the grown log.
   bool restore_a_backup_after_the_log_grew = false;
};

/// Grows `p` in place to `bytes`, which it begins with, as the node appends its blocks anew.
void grow_in_place(const fs::path& p, const std::string& bytes) {
   const std::string now = read_file(p);
   ASSERT_TRUE(bytes.size() > now.size() && bytes.compare(0, now.size(), now) == 0) << p;
   std::ofstream out(p, std::ios::binary | std::ios::app);
   out.write(bytes.data() + now.size(), static_cast<std::streamsize>(bytes.size() - now.size()));
   out.close();
   ASSERT_FALSE(out.fail()) << p;
}

/// Puts each entry of `backup` back at its place under `dir`, as `tar xf` of a backup does: a
/// file written anew beside its name and renamed over it, with the backup's mode and times; a
/// link made anew. Entries the backup does not hold are left as they are.
void restore_from(const fs::path& backup, const fs::path& dir) {
   for (const auto& e : fs::recursive_directory_iterator(backup)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      const fs::path at = dir / e.path().lexically_relative(backup);
      if (S_ISDIR(st.st_mode)) {
         fs::create_directories(at);
         continue;
      }
      const fs::path temporary = at.parent_path() / ("." + at.filename().string() + ".restoring");
      if (S_ISLNK(st.st_mode)) {
         fs::create_symlink(fs::read_symlink(e.path()), temporary);
      } else {
         program_run::write_file(temporary, read_file(e.path()));
         ASSERT_EQ(::chmod(temporary.c_str(), st.st_mode & 07777), 0);
      }
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      ASSERT_EQ(::rename(temporary.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
   }
}

/// Rewrites every entry under `root` in place (restore_way::file_by_file).
void rewrite_file_by_file(const fs::path& root) {
   struct entry {
      fs::path path;
      struct stat st;
   };
   std::vector<entry> entries;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path() << ": " << std::strerror(errno);
      entries.push_back({e.path(), st});
   }
   // The new inode of each hard-linked file, by its old one: its other names are linked to it.
   std::map<std::pair<dev_t, ino_t>, fs::path> rewritten;
   for (const auto& [path, st] : entries) {
      if (S_ISDIR(st.st_mode)) continue;
      // Appended, not "." + name: GCC 12 sees an overlap in the inlined copy that is not there.
      std::string name = ".";
      name += path.filename().string();
      name += ".restoring";
      const fs::path temporary = path.parent_path() / name;
      const auto linked = rewritten.find({st.st_dev, st.st_ino});
      if (linked != rewritten.end()) {
         ASSERT_EQ(::link(linked->second.c_str(), temporary.c_str()), 0) << temporary << ": " << std::strerror(errno);
      } else if (S_ISLNK(st.st_mode)) {
         fs::create_symlink(fs::read_symlink(path), temporary);
      } else {
         ASSERT_TRUE(S_ISREG(st.st_mode)) << path << " is neither a file, a folder nor a link";
         program_run::write_file(temporary, read_file(path));
         ASSERT_EQ(::chmod(temporary.c_str(), st.st_mode & 07777), 0);
      }
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      ASSERT_EQ(::rename(temporary.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
      if (st.st_nlink > 1 && linked == rewritten.end()) rewritten[{st.st_dev, st.st_ino}] = path;
   }
   // The renames changed the folders' times: theirs too, as the archive holds them.
   for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      if (!S_ISDIR(e->st.st_mode)) continue;
      const timespec times[2] = {e->st.st_atim, e->st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, e->path.c_str(), times, 0), 0);
   }
}

/// Removes each folder of `root` and copies it back from a copy in `held` (restore_way::
/// remove_and_copy_back); counts the folders whose inode came back in `same_inode`.
void remove_and_copy_back(const fs::path& root, const fs::path& held, int& same_inode) {
   std::vector<fs::path> folders;
   for (const auto& e : fs::directory_iterator(root))
      if (e.is_directory() && !e.is_symlink()) folders.push_back(e.path());
   fs::remove_all(held);
   fs::create_directories(held);
   for (const auto& folder : folders) {
      const fs::path backup = held / folder.filename();
      const std::string save = "cp -a '" + folder.string() + "' '" + backup.string() + "'";
      ASSERT_EQ(std::system(save.c_str()), 0) << save;
      struct stat before {}, after {};
      ASSERT_EQ(::stat(folder.c_str(), &before), 0);
      fs::remove_all(folder);
      const std::string back = "cp -a '" + backup.string() + "' '" + folder.string() + "'";
      ASSERT_EQ(std::system(back.c_str()), 0) << back;
      ASSERT_EQ(::stat(folder.c_str(), &after), 0);
      if (after.st_ino == before.st_ino) ++same_inode;
   }
   fs::remove_all(held);
}

std::string join(const std::vector<std::string>& v) {
   std::string s;
   for (const auto& w : v) s += w + " ";
   return s;
}

/// A block log of blocks first..last in `dir`, unsigned (fast to make), with payloads of
/// 1500 bytes unless told otherwise.
using generated_logs::write_log;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

struct scenario {
   std::string name;
   std::function<void(const fs::path& root)> prepare;
   std::vector<std::string> command;                 ///< run in the root directory
   std::vector<std::vector<std::string>> read_only;  ///< read-only commands that must answer exactly
   /// Runs on each fresh copy of the scenario's files, before any command runs there (a file
   /// system of its own mounted in it: mounts under the copy are let go before it is removed).
   std::function<void(const fs::path& work)> after_copy = {};
   /// The folder (relative to the root) where after_copy mounts its file system.
   std::string mounted_at = {};
   /// Whether a refusal of the whole command, naming this file and changing nothing, is also an
   /// answer (a command that would write through a symbolic link there).
   std::string may_refuse_for = {};
   /// The files are the node's user's, in that user's folder: the stopped (or failing) command
   /// runs as root, as `sudo` runs it there, and everything after it (the read-only commands, the
   /// rerun) runs as that user, who must be able to settle whatever root's stop left.
   bool root_in_the_node_s_folder = false;
   /// The signal the kill table stops the command with.
   int stop_signal = SIGKILL;
   /// Where not 0, renameat2 answers this error in every run of the scenario (the stopped one, the
   /// read-only commands, the rerun), as a file system or kernel that takes no rename flags does.
   int renames_refused_with = 0;
   /// Runs on each fresh copy once its files are given their owners: lays a folder's kind (its
   /// group and bits). What it could not lay is told by what it returns (empty: laid).
   std::function<std::string(const fs::path& work)> lay_folders = {};
};

struct answer {
   int status;
   std::string out;
   bool operator==(const answer&) const = default;
};

class crash_commands : public ::testing::Test {
 protected:
   void SetUp() override {
      // Hundreds of runs each sync their files: in memory (tmpfs) when there is one, that costs nothing.
      // Else, as root, where the node's user reaches them (its runs are some of the scenarios').
      std::error_code ec;
      std::string tmpl;
      if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
         tmpl = "/dev/shm/brivon-util-crash-XXXXXX";
      } else if (::geteuid() == 0) {
         const auto tree = jx_test::make_tree_for_others("brivon-util-crash", 0700);
         node_s_user_refused = tree.refused;
         tmpl = tree.path.string();
      }
      if (tmpl.empty() || tmpl.ends_with("XXXXXX")) {
         if (tmpl.empty()) tmpl = (fs::temp_directory_path() / "brivon-util-crash-XXXXXX").string();
         ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      }
      base = fs::canonical(tmpl);
      base_text = base.generic_string();
      runs_in = base;
      if (!call_tracer::tracing_allowed()) GTEST_SKIP() << "this system does not let a process trace its child (ptrace)";
      use_seccomp = seccomp_available();
   }

   /// Whether a child may install a seccomp filter here.
   bool seccomp_available() {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(filter.install() ? 0 : 1);
      int status = 0;
      return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
   }

   void TearDown() override {
      std::error_code ec;
      detach_mounts_under(base);
      fs::remove_all(base, ec);
   }

   /// A fresh copy of a scenario's files in `work`, as its commands find them.
   static void copy_work(const scenario& sc, const fs::path& pristine, const fs::path& work) {
      if (sc.after_copy) detach_mounts_under(work);
      copy_dir(pristine, work);
      if (sc.after_copy) sc.after_copy(work);
      if (sc.root_in_the_node_s_folder) run_as_user::give_to_node(work);
      if (sc.lay_folders) {
         const std::string refused = sc.lay_folders(work);
         ASSERT_TRUE(refused.empty()) << refused;
      }
   }

   /// Why a scenario cannot run here: one run as root in the node's user's folder where that user
   /// may not be acted as or reach the test's folders, one whose renames take no flags where no
   /// filter can refuse them. Empty where it can, its runs then set up as it asks.
   std::string root_may_not_run(const scenario& sc) {
      renames_filter.reset();
      if (sc.renames_refused_with != 0) {
         if (!use_seccomp) return "this system installs no seccomp filter, which would refuse the renames' flags";
         renames_filter = std::make_unique<call_tracer::seccomp_filter>(
             std::vector<long>{SYS_renameat2}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(sc.renames_refused_with));
      }
      if (!sc.root_in_the_node_s_folder) return "";
      if (::geteuid() != 0 || !run_as_user::may_switch_users())
         return "needs root, which may act as the node's user: a run as root in that user's folder";
      if (!node_s_user_refused.empty()) return node_s_user_refused;
      for (fs::path p = runs_in; !p.empty() && p != base.parent_path(); p = p.parent_path())
         ::chmod(p.c_str(), 0711);
      return "";
   }
   /// A directory a run left (`stopped`, a plain copy) back in `work`, on the file systems the
   /// scenario's commands find there: what the stopped run left in a mounted folder is put back
   /// into a fresh mount at its place.
   static void restore_work(const scenario& sc, const fs::path& stopped, const fs::path& work) {
      detach_mounts_under(work);
      copy_dir(stopped, work);
      if (!sc.after_copy) return;
      const fs::path mounted = work / sc.mounted_at;
      const fs::path held = work / (sc.mounted_at + ".held");
      fs::rename(mounted, held);
      sc.after_copy(work);
      fs::copy(held, mounted, fs::copy_options::recursive);
      keep_times(held, mounted);
      fs::remove_all(held);
   }
   static void remove_work(const fs::path& pristine, const fs::path& work) {
      fs::remove_all(pristine);
      detach_mounts_under(work);
      fs::remove_all(work);
   }

   /// Moves kill_everywhere's files onto an ext4 of their own, on a loop device; false (and
   /// they stay where they were) when none can be made here.
   bool run_on_a_loop_ext4() {
      const fs::path image = base / "ext4.img";
      const fs::path at = base / "ext4";
      fs::create_directories(at);
      if (!jx_test::make_file_system_image("ext4", image, uint64_t(64) << 20) || !jx_test::mount_image(image, "ext4", at))
         return false;
      runs_in = at;
      return true;
   }

   /// Whether scenario `sc` can run here: one that mounts a file system of its own needs a
   /// private mount namespace.
   bool can_run(const scenario& sc) { return !sc.after_copy || tmpfs_mounts_allowed(); }

   /// Whether this test process has a mount namespace of its own in which it may mount a tmpfs.
   bool tmpfs_mounts_allowed() {
      if (!small_file_systems::private_mounts()) return false;
      const fs::path probe = base / "probe";
      fs::create_directories(probe);
      const bool mounted = ::mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=1m") == 0;
      if (mounted) ::umount2(probe.c_str(), MNT_DETACH);
      fs::remove(probe);
      return mounted;
   }

   /// Runs the program in `cwd`. kill_at > 0: traced and sent `signal` just before the
   /// kill_at-th call that changes files (or, with `at_step`, held stopped there while
   /// at_step runs, then let go on); kill_at == 0: traced to its end, counting those calls;
   /// kill_at < 0: untraced, killed after `delay` when one is given.
   /// With `fail_with` (an errno value), the kill_at-th call is made to fail with it instead
   /// of a kill, and the process runs on; with `fail_onwards`, every later one fails too, as on
   /// a disk that stays full or broken.
   /// With `kinds` (a set of call_kind bits), the calls counted are instead every file-system
   /// call of those kinds on a file or folder under this test's folder (see test_folders_call).
   run_result run(const std::vector<std::string>& args, const fs::path& cwd, int kill_at,
                  std::optional<std::chrono::microseconds> delay = std::nullopt, int signal = SIGKILL,
                  const std::function<void()>& at_step = {}, const busy_cleanup& busy = {}, int fail_with = 0,
                  bool fail_onwards = false, unsigned kinds = 0, bool by_the_node_s_user = false) {
      const fs::path out_file = base / "stdout";
      const fs::path err_file = base / "stderr";
      const bool traced = kill_at >= 0;
      const bool filtered = use_seccomp;
      const call_tracer::seccomp_filter& chosen = kinds != 0 ? wide_filter : filter;
      std::vector<std::pair<std::string, std::string>> changes;
      if (traced) changes.push_back(call_tracer::without_leak_checker());
      program_run::command_line line(args, changes);
      const starting how{by_the_node_s_user, renames_filter.get()};
      const pid_t pid = call_tracer::start_program(line, cwd, out_file, err_file, traced, filtered ? &chosen : nullptr,
                                                   &start_as, &how);
      run_result r;
      if (traced) {
         const int status = trace(pid, kill_at, signal, at_step, busy, fail_with, fail_onwards, kinds, r);
         r.killed = WIFSIGNALED(status);
         r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
         r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
         if (delay) {
            std::this_thread::sleep_for(*delay);
            ::kill(pid, SIGKILL);
         }
         int status = 0;
         EXPECT_EQ(::waitpid(pid, &status, 0), pid);
         r.killed = WIFSIGNALED(status);
         r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
         r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      r.out = read_file(out_file);
      r.err = read_file(err_file);
      return r;
   }

   /// How a run's child starts, before it execs: as the node's user or as this process's, and
   /// under the filter that refuses its renames' flags where the scenario has one.
   struct starting {
      bool by_the_node_s_user;
      const call_tracer::seccomp_filter* renames;
   };
   /// For call_tracer::start_program, with a `starting` as context. Async-signal-safe.
   static bool start_as(const void* context) {
      const auto& how = *static_cast<const starting*>(context);
      if (how.by_the_node_s_user && !run_as_user::become(&run_as_user::node_uid)) return false;
      return how.renames == nullptr || how.renames->install();
   }

   /// Follows the traced program `pid` to its end (see run()); returns its wait status.
   int trace(pid_t pid, int kill_at, int signal, const std::function<void()>& at_step, const busy_cleanup& busy,
             int fail_with, bool fail_onwards, unsigned kinds, run_result& r) {
      bool kill_sent = false;
      return call_tracer::follow(pid, use_seccomp, [&](const call_tracer::call& c) {
         if (kill_sent) {
            if (busy.pending != 0 && c.nr == SYS_getdents64) {
               // Pending while the kernel fills this read, unless the thread blocks it.
               ::syscall(SYS_tgkill, pid, c.thread, busy.pending);
               ++r.made_pending;
            }
            return call_tracer::decision::run();
         }
         std::optional<counted_call> counted;
         if (kinds == 0) {
            if (changes_files(c.thread, c.nr, c.args)) {
            counted = counted_call{c.nr, true, journal_renamed(c)};
            if (kill_at == 0)
               if (const auto named = test_folders_call(c, every_kind)) counted->files = named->files;
         }
         } else {
            counted = test_folders_call(c, kinds);
         }
         if (!counted) return call_tracer::decision::run();
         ++r.counted_calls;
         if (kill_at == 0) r.calls.push_back(*counted);
         const bool later_failure = fail_with != 0 && fail_onwards && r.counted_calls > kill_at;
         if (kill_at <= 0 || (r.counted_calls != kill_at && !later_failure)) return call_tracer::decision::run();
         if (fail_with != 0) {
            // Counted on as a kill would stop: only this call fails (or it and each later one).
            if (r.failed_call.empty()) {
               r.failed_call = call_name(c.nr);
               if (const auto named = test_folders_call(c, every_kind)) r.failed_files = named->files;
            }
            // A close releases its descriptor whatever it returns: it runs, and only its result fails.
            return c.nr == SYS_close ? call_tracer::decision::fail_after_running(fail_with)
                                     : call_tracer::decision::fail(fail_with);
         }
         if (at_step) {
            at_step();  // the process waits here, before this call
         } else {
            if (busy.before_signal) busy.before_signal();
            // SIGKILL ends the process before this call runs; another signal is delivered right after it.
            ::kill(pid, signal);
         }
         kill_sent = true;
         return call_tracer::decision::run();
      });
   }

   /// Whether call `c` renames a file onto a journal (a step of the operation's record).
   static bool journal_renamed(const call_tracer::call& c) {
      fs::path to;
      if (c.nr == SYS_rename) to = call_tracer::path_argument(c.thread, c.args[1]);
      else if (c.nr == SYS_renameat || c.nr == SYS_renameat2)
         to = call_tracer::path_argument(c.thread, c.args[3], static_cast<int>(c.args[2]));
      return to.filename() == "blocks.journal";
   }

   /// The counted call that `c` is: a file-system call of one of `kinds` that names (by path or
   /// descriptor) a file or folder under this test's folder, other than the files that capture
   /// the program's output. The program's calls before main (the dynamic loader, the C
   /// library's and a sanitizer's start-up, locale files) name files elsewhere and are not
   /// counted, nor are calls on its standard descriptors.
   std::optional<counted_call> test_folders_call(const call_tracer::call& c, unsigned kinds) const {
      const fs_call* k = fs_call_of(c.nr);
      if (k == nullptr || (kinds & bit(k->kind)) == 0) return std::nullopt;
      const auto* a = c.args;
      if (c.nr == SYS_fcntl && !is_lock_command(a[1])) return std::nullopt;
      std::vector<std::string> named;
      const auto under_test = [&](const fs::path& p) {
         std::string s = p.generic_string();
         const bool ours = s.rfind(base_text + "/", 0) == 0 && p != base / "stdout" && p != base / "stderr";
         if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
         if (ours) named.push_back(s.substr(base_text.size() + 1));
         return ours;
      };
      const auto fd_under_test = [&](uint64_t fd) {
         if (fd <= 2 || fd > (1u << 20)) return false;
         return under_test(fs::path(call_tracer::link_target(call_tracer::descriptor_link(c.thread, fd))));
      };
      const auto at = [&](uint64_t dirfd, uint64_t address) {
         return under_test(call_tracer::path_argument(c.thread, address, static_cast<int>(dirfd)));
      };
      const auto path = [&](uint64_t address) { return under_test(call_tracer::path_argument(c.thread, address)); };
      bool ours = false;
      bool creates = false;  // an open that may create its file
      switch (c.nr) {
         case SYS_stat: case SYS_lstat: case SYS_access: case SYS_readlink: case SYS_statfs: case SYS_truncate:
         case SYS_unlink: case SYS_mkdir: case SYS_rmdir: case SYS_chmod:
            ours = path(a[0]);
            break;
         case SYS_open: ours = path(a[0]); creates = (a[1] & O_CREAT) != 0; break;
         case SYS_creat: ours = path(a[0]); creates = true; break;
         case SYS_rename: case SYS_link: {
            // Both names are looked at, so that each is named.
            const bool first = path(a[0]);
            ours = path(a[1]) || first;
            break;
         }
         case SYS_symlink: ours = path(a[1]); break;
         case SYS_newfstatat: case SYS_statx: case SYS_faccessat: case SYS_faccessat2: case SYS_readlinkat:
         case SYS_unlinkat: case SYS_mkdirat: case SYS_fchmodat: case SYS_utimensat:
            ours = at(a[0], a[1]);
            break;
         case SYS_openat: ours = at(a[0], a[1]); creates = (a[2] & O_CREAT) != 0; break;
         case SYS_openat2: {
            ours = at(a[0], a[1]);
            open_how how{};
            iovec local{&how, sizeof how};
            iovec remote{reinterpret_cast<void*>(a[2]), sizeof how};
            creates = ::process_vm_readv(c.thread, &local, 1, &remote, 1, 0) > 0 && (how.flags & O_CREAT) != 0;
            break;
         }
         case SYS_renameat: case SYS_renameat2: case SYS_linkat: {
            const bool first = at(a[0], a[1]);
            ours = at(a[2], a[3]) || first;
            break;
         }
         case SYS_symlinkat: ours = at(a[1], a[2]); break;
         case SYS_copy_file_range: {
            const bool first = fd_under_test(a[0]);
            ours = fd_under_test(a[2]) || first;
            break;
         }
         case SYS_sendfile: {
            const bool first = fd_under_test(a[0]);
            ours = fd_under_test(a[1]) || first;
            break;
         }
         default: ours = fd_under_test(a[0]); break;
      }
      if (!ours) return std::nullopt;
      return counted_call{c.nr, k->may_be_full || creates, journal_renamed(c), named.front(), named};
   }

   /// A run of `cmd` in `root` after (or instead of) the scenario's stopped one: by the node's
   /// user where the scenario's command runs as root in that user's folder.
   run_result run_after(const scenario& sc, const std::vector<std::string>& cmd, const fs::path& root) {
      return run(cmd, root, -1, std::nullopt, SIGKILL, {}, {}, 0, false, 0, sc.root_in_the_node_s_folder);
   }

   answer read_only_answer(const scenario& sc, const std::vector<std::string>& cmd, const fs::path& root) {
      const auto r = run_after(sc, cmd, root);
      return {r.status, r.out};
   }

   /// Checks the directory `root` left by a killed run, then reruns the command there.
   void check_after_kill(const scenario& sc, const fs::path& root, const std::vector<answer>& old_answers,
                         const std::vector<answer>& new_answers, const std::map<std::string, std::string>& expected) {
      // A run as root in the node's user's folder, stopped anywhere, has left nothing there that
      // is not that user's: each file it made was that user's from its first instant. Only the
      // claim of a name, where renames take no flags, is root's from its making: an empty folder
      // no one may enter, which the next run or its words remove (checked below).
      bool claim_left = false;
      for (const auto& e : fs::recursive_directory_iterator(root))
         if (is_a_claim_left(e.path())) claim_left = true;
      if (claim_left) ++stops_that_left_a_claim;
      if (sc.root_in_the_node_s_folder) {
         for (const auto& e : fs::recursive_directory_iterator(root))
            if (!is_a_claim_left(e.path())) {
               EXPECT_EQ(run_as_user::owner_of(e.path()).uid, run_as_user::node_uid)
                   << e.path().lexically_relative(root) << " is left root's by the stopped run:\n" << names(snapshot(root));
            }
      }
      for (size_t i = 0; i < sc.read_only.size(); ++i) {
         const auto before = snapshot(root);
         const auto r = run_after(sc, sc.read_only[i], root);
         const answer a{r.status, r.out};
         const bool names_the_operation = r.status == 255 && r.err.find("holds an unfinished ") != std::string::npos &&
                                          r.err.find("to finish it") != std::string::npos;
         EXPECT_TRUE(a == old_answers[i] || a == new_answers[i] || names_the_operation)
             << join(sc.read_only[i]) << " answered " << r.status << "\n" << r.out << r.err << "\nfiles:\n"
             << names(before);
         EXPECT_TRUE(snapshot(root) == before) << join(sc.read_only[i]) << " changed files:\n" << names(snapshot(root));
      }
      // Killed after its last step (the journal's removal): the command had finished, and
      // running it again answers as a second run after an uninterrupted one does.
      const bool had_finished = snapshot(root) == expected;
      auto rerun = run_after(sc, sc.command, root);
      // A claim at a name no lock guards (a new output folder's) is taken by no run, which cannot
      // tell it from a live run's: the refusal's words, pasted as printed by the account they
      // were printed to, remove it, and the command then runs on.
      if (const std::string words = claim_removal_words(rerun); !words.empty()) {
         const run_as_user::account node{run_as_user::node_uid, run_as_user::node_gid};
         const auto pasted = pasted_words::paste(words, root, base, sc.root_in_the_node_s_folder ? &node : nullptr);
         EXPECT_EQ(pasted.status, 0) << words << ": " << pasted.said;
         rerun = run_after(sc, sc.command, root);
      }
      EXPECT_EQ(rerun.status, had_finished ? second_run_status : 0)
          << "rerun of " << join(sc.command) << (had_finished ? " after it had finished" : "") << ":\n"
          << rerun.out << rerun.err;
      const auto now = snapshot(root);
      // Compared whole, reported by name: the logs' bytes would drown the report.
      EXPECT_TRUE(now == expected) << "after the rerun:\n" << names(now) << "expected:\n" << names(expected);
   }

   /// Whether `p` is what a kill between the claim of a folder's name and the rename over it
   /// leaves: an empty folder no one may enter (a set-group-ID folder gives it its bit).
   static bool is_a_claim_left(const fs::path& p) {
      struct stat st {};
      std::error_code ec;
      return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777 & ~S_ISGID) == 0 &&
             fs::is_empty(p, ec) && !ec;
   }

   /// The words a refused run prints to remove a claim it may not take, where it may run them
   /// itself; empty where it printed none such.
   static std::string claim_removal_words(const run_result& r) {
      static const std::string from = "where it is empty, remove it (", to = ") and run the command again";
      if (r.status != 255) return "";
      const size_t at = r.err.find(from);
      const size_t end = at == std::string::npos ? at : r.err.find(to, at + from.size());
      return end == std::string::npos ? "" : r.err.substr(at + from.size(), end - at - from.size());
   }

   /// What an uninterrupted run of a scenario does, measured in `work` from `pristine`.
   struct baseline {
      std::vector<answer> old_answers;
      std::vector<answer> new_answers;
      std::map<std::string, std::string> expected;
      int counted_calls = 0;
      std::vector<counted_call> calls;  ///< the file-changing calls of a traced run
      std::chrono::steady_clock::duration took{};
      bool ok = false;  ///< the runs it rests on behaved as they must
   };

   baseline measure(const scenario& sc, const fs::path& pristine, const fs::path& work) {
      baseline b;
      fs::create_directories(pristine);
      sc.prepare(pristine);

      // Answers name the directory, so every command runs in the same place.
      copy_work(sc, pristine, work);
      for (const auto& cmd : sc.read_only) b.old_answers.push_back(read_only_answer(sc, cmd, work));

      // The uninterrupted run: its files are the expected result, its duration bounds the
      // random kills.
      copy_work(sc, pristine, work);
      const auto started = std::chrono::steady_clock::now();
      const auto full = run(sc.command, work, -1);
      b.took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(full.status, 0) << full.out << full.err;
      b.expected = snapshot(work);
      for (const auto& [name, content] : b.expected) {
         EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
         EXPECT_EQ(name.find("blocks.journal"), std::string::npos) << name;
         EXPECT_EQ(name.find("blocks.work"), std::string::npos) << name;
      }
      for (const auto& cmd : sc.read_only) b.new_answers.push_back(read_only_answer(sc, cmd, work));
      second_run_status = run_after(sc, sc.command, work).status;
      EXPECT_TRUE(snapshot(work) == b.expected) << "a second run changed the result:\n" << names(snapshot(work));

      copy_work(sc, pristine, work);
      const auto counted = run(sc.command, work, 0);
      EXPECT_EQ(counted.status, 0) << counted.out << counted.err;
      EXPECT_TRUE(snapshot(work) == b.expected) << "a traced run differs from an untraced one:\n" << names(snapshot(work));
      EXPECT_GT(counted.counted_calls, 0);
      b.counted_calls = counted.counted_calls;
      b.calls = counted.calls;
      b.ok = full.status == 0 && counted.status == 0 && counted.counted_calls > 0 && snapshot(work) == b.expected;
      return b;
   }

   /// measure() for a table over every file-changing call: their number is recorded with the test.
   baseline measure_for_every_call(const scenario& sc, const fs::path& pristine, const fs::path& work) {
      baseline b = measure(sc, pristine, work);
      if (b.ok) RecordProperty("file_changing_calls", b.counted_calls);
      return b;
   }

   /// The steps a run is stopped at: every file-changing call from `from` on; in a sanitizer
   /// build, whose processes run many times slower, every fourth step and the last ones.
   static std::vector<int> steps_of(int counted_calls, int from = 1) {
      std::vector<int> steps;
      for (int step = from; step <= counted_calls; ++step)
         if (!sanitized_build || (step - from) % 4 == 0 || step + 2 >= counted_calls) steps.push_back(step);
      return steps;
   }

   /// The file-changing call (counted from 1) that puts the command's last journal in place;
   /// 0 for a command that keeps none.
   static int last_journal_call(const baseline& b) {
      int last_journal = 0;
      for (size_t i = 0; i < b.calls.size(); ++i)
         if (b.calls[i].journal_renamed) last_journal = static_cast<int>(i) + 1;
      return last_journal;
   }
   static bool journalled(const baseline& b) { return last_journal_call(b) != 0; }

   /// The stops at which the command's result is decided: every file-changing call after its
   /// committing journal is in place (for a command that keeps no journal, every one).
   static std::vector<int> committing_steps(const baseline& b) { return steps_of(b.counted_calls, last_journal_call(b) + 1); }

   /// The committing stops up to the cut of the log (blocks/blocks.log, or the file its link leads
   /// to) and the one right after it: where a rerun still has the log to cut. None when the
   /// command cuts no log.
   static std::vector<int> steps_to_the_logs_cut(const baseline& b) {
      const int from = last_journal_call(b) + 1;
      for (int step = b.counted_calls; step >= from; --step) {
         const auto& c = b.calls[static_cast<size_t>(step - 1)];
         const bool cuts_the_log = (c.nr == SYS_ftruncate || c.nr == SYS_truncate) &&
                                   std::any_of(c.files.begin(), c.files.end(),
                                               [](const std::string& f) { return f.ends_with("blocks/blocks.log"); });
         if (!cuts_the_log) continue;
         std::vector<int> steps;
         for (int s = from; s <= std::min(step + 1, b.counted_calls); ++s) steps.push_back(s);
         return steps;
      }
      return {};
   }

   void kill_everywhere(const scenario& sc, const between_runs& between = {}) {
      SCOPED_TRACE(sc.name);
      if (const std::string why = root_may_not_run(sc); !why.empty()) GTEST_SKIP() << why;
      const fs::path pristine = runs_in / "pristine";
      const fs::path work = runs_in / "work";
      if (!sc.may_refuse_for.empty() && refused_whole(sc, pristine, work)) return;
      const baseline b = measure_for_every_call(sc, pristine, work);
      if (!b.ok) return;

      const bool restoring = between.restore != restore_way::none;
      const bool at_the_cut = between.rerun_a_linked_copy_after_the_original_grew || between.restore_a_backup_after_the_log_grew;
      auto steps = at_the_cut ? steps_to_the_logs_cut(b) : restoring ? committing_steps(b) : steps_of(b.counted_calls);
      // Where renames take no flags, the stop right after each folder made (a claim of its name
      // among them) is one a sanitizer build's sparser table keeps too.
      if (sanitized_build && sc.renames_refused_with != 0 && !at_the_cut && !restoring) {
         for (size_t i = 0; i + 1 < b.calls.size(); ++i)
            if (b.calls[i].nr == SYS_mkdirat || b.calls[i].nr == SYS_mkdir) steps.push_back(static_cast<int>(i) + 2);
         std::sort(steps.begin(), steps.end());
         steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
      }
      if (at_the_cut) {
         EXPECT_FALSE(steps.empty()) << "the command cuts no log";
         RecordProperty("stops_up_to_the_logs_cut", static_cast<int>(steps.size()));
      }
      int same_inode = 0;
      int shared_cuts_refused = 0;
      for (const int step : steps) {
         SCOPED_TRACE("killed before file-changing call " + std::to_string(step) + " of " +
                      std::to_string(b.counted_calls));
         copy_work(sc, pristine, work);
         const auto killed = run(sc.command, work, step, std::nullopt, sc.stop_signal);
         EXPECT_TRUE(killed.killed) << killed.out << killed.err;
         if (between.restore == restore_way::file_by_file) rewrite_file_by_file(work);
         if (between.restore == restore_way::remove_and_copy_back) remove_and_copy_back(work, base / "held", same_inode);
         if (HasFatalFailure()) return;
         std::optional<held_copies> copies;
         // Only a journal that puts its result in place settles the copy and ends it there: any
         // other rerun is a new run of the command, which writes as an uninterrupted one does.
         if ((between.rerun_a_copy_after_the_original_grew || between.rerun_a_linked_copy_after_the_original_grew ||
              between.restore_a_backup_after_the_log_grew) &&
             holds_a_committing_journal(work))
            copies = copy_the_folders(sc, work, between.rerun_a_linked_copy_after_the_original_grew);
         if (copies && between.rerun_a_linked_copy_after_the_original_grew)
            shared_cuts_refused += follow_the_refusals_of_shared_cuts(sc, work);
         check_after_kill(sc, work, b.old_answers, b.new_answers, b.expected);
         if (copies && between.restore_a_backup_after_the_log_grew)
            restore_the_backup_after_the_log_grew(sc, *copies, pristine, work);
         else if (copies)
            rerun_the_copy_after_the_original_grew(sc, *copies, pristine, work);
      }
      if (between.restore == restore_way::remove_and_copy_back)
         RecordProperty("folders_whose_inode_came_back", same_inode);
      if (between.rerun_a_linked_copy_after_the_original_grew) {
         EXPECT_GT(shared_cuts_refused, 0) << "no stop left a cut of a file the copy shares to refuse";
      }
      if (restoring || at_the_cut) {
         remove_work(pristine, work);
         return;
      }

      std::mt19937 rng(20261217);
      const auto range = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(b.took).count());
      for (int i = 0; i < (sanitized_build ? 2 : 5); ++i) {
         const auto delay = std::chrono::microseconds(static_cast<int64_t>(rng() % static_cast<uint64_t>(range)));
         SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
         copy_work(sc, pristine, work);
         run(sc.command, work, -1, delay);
         check_after_kill(sc, work, b.old_answers, b.new_answers, b.expected);
      }
      remove_work(pristine, work);
   }

   /// For a scenario that may be refused whole: runs it once on fresh files; true when it was
   /// refused, naming its file and changing nothing.
   bool refused_whole(const scenario& sc, const fs::path& pristine, const fs::path& work) {
      fs::remove_all(pristine);
      fs::create_directories(pristine);
      sc.prepare(pristine);
      copy_work(sc, pristine, work);
      fs::remove_all(pristine);
      const auto before = without_locks(snapshot(work));
      const auto r = run(sc.command, work, -1);
      if (r.status == 0) return false;
      EXPECT_NE(failure_lines(r.err).find(sc.may_refuse_for), std::string::npos) << r.err;
      EXPECT_TRUE(without_locks(snapshot(work)) == before) << "the refusal changed files:\n" << names(snapshot(work));
      return true;
   }

   /// Copies (cp -a) of the folders a command names, kept outside its root while the original
   /// is rerun (a rename, which keeps the copy as it is).
   struct held_copies {
      std::vector<std::string> names;    ///< the copies' names in the root
      std::vector<std::string> command;  ///< the command on the copies
   };

   held_copies copy_the_folders(const scenario& sc, const fs::path& work, bool hard_links = false) {
      held_copies h{{}, sc.command};
      const fs::path held = base / "held";
      fs::remove_all(held);
      fs::create_directories(held);
      for (size_t i = 0; i + 1 < h.command.size(); ++i) {
         if (h.command[i] != "--blocks-dir" && h.command[i] != "--output-dir") continue;
         std::string& dir = h.command[i + 1];
         const std::string copy = dir + "-copy";
         h.names.push_back(copy);
         if (fs::exists(fs::symlink_status(work / dir))) {
            const std::string cp = std::string(hard_links ? "cp -al '" : "cp -a '") + (work / dir).string() + "' '" +
                                   (work / copy).string() + "'";
            EXPECT_EQ(std::system(cp.c_str()), 0) << cp;
            fs::rename(work / copy, held / copy);
         }
         dir = copy;
      }
      return h;
   }

   /// The copies of `h` back in the root after the original's rerun; each file that the rerun cut
   /// grown again as the node writes its blocks anew; then the command run on the copies. It acts
   /// on the copies alone: every other file, those the links lead to above all, is untouched.
   /// Each file under `work` that a rerun cut grown again, in place, to its first bytes (in
   /// `pristine`), as the node writes the same blocks anew.
   static void grow_what_was_cut(const fs::path& pristine, const fs::path& work) {
      for (const auto& [name, bytes] : snapshot(work)) {
         const fs::path was = pristine / name;
         if (bytes.size() == 0 || !fs::is_regular_file(fs::symlink_status(work / name)) ||
             !fs::is_regular_file(fs::symlink_status(was)))
            continue;
         const std::string first = read_file(was);
         if (first.size() > bytes.size() && first.compare(0, bytes.size(), bytes) == 0) grow_in_place(work / name, first);
      }
   }

   /// The backup `h` (of the folders at a committing stop) restored in place over the folders
   /// the command names, after their rerun finished and the log grew again; then the command run
   /// once more. The grown log (and any file outside the restored folders) stays as it is.
   void restore_the_backup_after_the_log_grew(const scenario& sc, const held_copies& h, const fs::path& pristine,
                                              const fs::path& work) {
      grow_what_was_cut(pristine, work);
      std::map<std::string, std::string> grown;
      for (size_t i = 0; i + 1 < sc.command.size(); ++i)
         if (sc.command[i] == "--blocks-dir" || sc.command[i] == "--output-dir") {
            const fs::path log = work / sc.command[i + 1] / "blocks.log";
            if (fs::exists(log)) grown[(fs::path(sc.command[i + 1]) / "blocks.log").generic_string()] = read_file(log);
         }
      for (size_t k = 0; k < h.names.size(); ++k) {
         const fs::path backup = base / "held" / h.names[k];
         if (!fs::exists(backup)) continue;
         const std::string dir = h.names[k].substr(0, h.names[k].size() - std::string("-copy").size());
         restore_from(backup, work / dir);
         if (HasFatalFailure()) return;
      }
      const auto outside = [&](std::map<std::string, std::string> m) {
         std::erase_if(m, [&](const auto& e) {
            for (size_t i = 0; i + 1 < sc.command.size(); ++i)
               if ((sc.command[i] == "--blocks-dir" || sc.command[i] == "--output-dir") &&
                   (e.first == sc.command[i + 1] || e.first.rfind(sc.command[i + 1] + "/", 0) == 0))
                  return true;
            return false;
         });
         return without_locks(m);
      };
      const auto before = outside(snapshot(work));
      const auto again = run(sc.command, work, -1);
      EXPECT_FALSE(again.killed) << again.err;
      EXPECT_TRUE(outside(snapshot(work)) == before)
          << "the run after the restore changed files outside the restored folders:\n" << names(outside(snapshot(work)))
          << "before:\n" << names(before) << again.err;
      // The log grown since the backup, whether the folder holds it or a link leads to it.
      for (const auto& [name, bytes] : grown)
         EXPECT_EQ(read_file(work / name).size(), bytes.size())
             << "the run after the restore cut the log " << name << " that grew since the backup:\n" << again.err;
      fs::remove_all(base / "held");
   }

   /// The original's rerun beside its copy made of hard links (held apart): each cut of a file the
   /// copy shares is refused, naming that file, with nothing changed; followed as the words say
   /// (the file copied to a new name in its folder and renamed over it), the rerun goes on, and
   /// the copy keeps every byte. Returns how many refusals it followed (none where the stopped run
   /// had cut every file already).
   int follow_the_refusals_of_shared_cuts(const scenario& sc, const fs::path& work) {
      static const std::regex shared_file(R"((/[^ ]+) has another name \(a hard-link copy's)");
      const auto held_before = snapshot(base / "held");
      int refusals = 0;
      for (;; ++refusals) {
         const auto before = without_locks(snapshot(work));
         const auto r = run_after(sc, sc.command, work);
         std::smatch m;
         if (r.status == 0 || !std::regex_search(r.err, m, shared_file)) {
            EXPECT_EQ(r.status, 0) << "the rerun beside a hard-link copy:\n" << r.out << r.err;
            break;
         }
         EXPECT_TRUE(without_locks(snapshot(work)) == before) << "the refusal changed files:\n" << names(snapshot(work));
         if (refusals == 3) {
            ADD_FAILURE() << "refused again with its words followed:\n" << r.err;
            break;
         }
         const fs::path file = m[1].str(), own = file.string() + ".own";
         const std::string give = "cp -p '" + file.string() + "' '" + own.string() + "'";
         if (std::system(give.c_str()) != 0 || ::rename(own.c_str(), file.c_str()) != 0) {
            ADD_FAILURE() << "the words could not be followed: " << give << ", then a rename over " << file;
            break;
         }
      }
      EXPECT_TRUE(snapshot(base / "held") == held_before) << "the original's rerun changed its hard-link copy";
      return refusals;
   }

   void rerun_the_copy_after_the_original_grew(const scenario& sc, const held_copies& h, const fs::path& pristine,
                                               const fs::path& work) {
      const auto in_a_copy = [&](const std::string& name) {
         const std::string top = fs::path(name).begin()->string();
         return std::find(h.names.begin(), h.names.end(), top) != h.names.end();
      };
      const auto outside_the_copies = [&](std::map<std::string, std::string> m) {
         std::erase_if(m, [&](const auto& e) { return in_a_copy(e.first); });
         return without_locks(m);
      };
      grow_what_was_cut(pristine, work);
      for (const auto& copy : h.names)
         if (fs::exists(base / "held" / copy)) fs::rename(base / "held" / copy, work / copy);
      const auto before = outside_the_copies(snapshot(work));
      const auto rerun = run(h.command, work, -1);
      EXPECT_TRUE(outside_the_copies(snapshot(work)) == before)
          << "the rerun " << join(h.command) << " in a copy changed files outside it:\n"
          << names(outside_the_copies(snapshot(work))) << "before:\n" << names(before) << rerun.err;
      if (rerun.status == 0) {
         // Done in the copy: its pair agrees.
         for (auto check : sc.read_only) {
            for (size_t i = 0; i + 1 < check.size(); ++i)
               if (check[i] == "--blocks-dir" && !in_a_copy(check[i + 1]) &&
                   std::find(h.names.begin(), h.names.end(), check[i + 1] + "-copy") != h.names.end())
                  check[i + 1] += "-copy";
            const auto r = run(check, work, -1);
            EXPECT_EQ(r.status, 0) << join(check) << " after the rerun in the copy:\n" << r.out << r.err;
         }
      }
      for (const auto& copy : h.names) fs::remove_all(work / copy);
   }

   /// Whether `text` names one of the directories the command is given (--blocks-dir,
   /// --output-dir), alone or as the start of a path: "out", "out/blocks.work/...", or, for one
   /// given by a relative name, the working folder `cwd` it is walked from and made in.
   static bool names_a_directory_of(const std::string& text, const std::vector<std::string>& command, const fs::path& cwd) {
      const auto part_of_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; };
      for (size_t i = 0; i + 1 < command.size(); ++i) {
         if (command[i] != "--blocks-dir" && command[i] != "--output-dir") continue;
         std::vector<std::string> names{command[i + 1]};
         if (fs::path(command[i + 1]).is_relative()) names.push_back(cwd.string());
         for (const auto& dir : names) {
            for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + 1)) {
               const size_t after = at + dir.size();
               if ((at == 0 || !part_of_name(text[at - 1])) && (after == text.size() || !part_of_name(text[after])))
                  return true;
            }
         }
      }
      return false;
   }

   /// Whether a failure's message tells that the command's result (`expected`, the files of an
   /// uninterrupted run in `work`) is in place: as a journalled command that fails after its
   /// moves does ("has put its result in place"), a rerun that cannot finish settling one ("its
   /// result is in place"), or a vacuum whose pair is in place ("is done: ... in place and
   /// synced"); or, for a command that keeps no journal, as a writer of one file whose folder
   /// sync or last look failed ("<file> is in place, but ...", "<file> after putting the new file
   /// in place") when that file is one of the result's. (A journalled command's writer tells so
   /// of its journal or a backup: a step of the command, not its result.)
   /// Any words that claim the new files in place count, whatever their phrasing ("its new pair is
   /// in place", "the new files are in place"), not only the program's own: a claim is judged by
   /// what it says. What a settle before the command did ("First ..., and it stays so; then:")
   /// is its own claim, of the stopped run's files.
   static bool says_its_result_is_in_place(const std::string& err, const fs::path& work, const baseline& b) {
      static const std::regex result_in_place(R"(\bresult (?:is )?in place|in place and synced)", std::regex::icase);
      // The pair or files of the result, not one file: a durable writer tells so of a step (its
      // journal, a backup) as "the new file was put in place at ...".
      static const std::regex new_files_in_place(
          R"(\b(?:(?:new|trimmed|rewritten|merged|vacuumed) (?:pair|files|parts)|(?:its|the) (?:pair|files|parts))\s+)"
          R"((?:is|are|was|were|has been|have been)\s+(?:now\s+|all\s+)?in place\b)",
          std::regex::icase);
      static const std::regex settle_before(R"(\bFirst .*?, and it stays so; then: )");
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) {
         if (std::regex_search(line, result_in_place)) return true;
         if (std::regex_search(std::regex_replace(line, settle_before, ""), new_files_in_place)) return true;
         for (const char* words : {" is in place", " after putting the new file in place"}) {
            const size_t at = line.find(words);
            if (at == std::string::npos || journalled(b)) continue;
            const size_t start = line.find_last_of(" '", at - 1);
            std::string named = line.substr(start == std::string::npos ? 0 : start + 1, at - start - 1);
            if (named.ends_with('\'')) named.pop_back();
            const fs::path file(named);
            const fs::path inside = file.is_absolute() ? file.lexically_relative(work) : file.lexically_normal();
            if (b.expected.count(inside.generic_string()) != 0) return true;
         }
      }
      return false;
   }

   /// Whether a failure's message tells that it changed nothing ("nothing was changed", "nothing
   /// in its directory was changed"), in any case.
   static bool says_nothing_was_changed(const std::string& err) {
      static const std::regex nothing(R"(\bnothing (?:in its directory )?was changed)", std::regex::icase);
      return std::regex_search(err, nothing);
   }

   /// Whether it tells that nothing was changed besides what it names or tells of otherwise
   /// ("nothing else was changed").
   static bool says_nothing_else_was_changed(const std::string& err) {
      static const std::regex nothing_else(R"(\bnothing else (?:\w+ )?(?:was|has been) changed)", std::regex::icase);
      return std::regex_search(err, nothing_else);
   }

   /// Whether it tells that a run was undone, its files as they were before it.
   static bool says_it_was_undone(const std::string& err) {
      static const std::regex undone(R"(\bas they were before it\b|\bis undone\b|\bwas undone\b)", std::regex::icase);
      return std::regex_search(err, undone);
   }

   /// The files and folders of the command's directories that `text` names, relative to `work`
   /// (a path in one of them, or an absolute path under `work`), normalised.
   static std::vector<std::string> named_paths(const std::string& text, const std::vector<std::string>& command,
                                               const fs::path& work) {
      const auto part_of_path = [](char c) {
         return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/' || c == '+';
      };
      std::vector<std::string> dirs;
      for (size_t i = 0; i + 1 < command.size(); ++i)
         if (command[i] == "--blocks-dir" || command[i] == "--output-dir")
            dirs.push_back(fs::path(command[i + 1]).lexically_normal().generic_string());
      const std::string root = work.generic_string() + "/";
      std::vector<std::string> found;
      for (size_t at = 0; at < text.size();) {
         if (!part_of_path(text[at])) {
            ++at;
            continue;
         }
         size_t end = at;
         while (end < text.size() && part_of_path(text[end])) ++end;
         std::string token = text.substr(at, end - at);
         at = end;
         while (!token.empty() && (token.back() == '.' || token.back() == '/')) token.pop_back();
         if (token.rfind(root, 0) == 0) token = token.substr(root.size());
         else if (token.starts_with("/")) continue;
         token = fs::path(token).lexically_normal().generic_string();
         for (const auto& d : dirs)
            if (token == d || token.rfind(d + "/", 0) == 0) {
               found.push_back(token);
               break;
            }
      }
      return found;
   }

   /// The file a name stands for: a temporary (".blocks.log.tmp-x7") or a staged file
   /// (".blocks.log-x7" in the work folder) for the file it becomes ("blocks.log").
   static std::string stands_for(const std::string& name) {
      std::string f = fs::path(name).filename().string();
      if (const size_t tmp = f.find(".tmp-"); tmp != std::string::npos) f.resize(tmp);
      if (f.starts_with(".")) {
         f.erase(0, 1);
         for (const char* kind : {".log", ".index"})
            if (const size_t at = f.find(std::string(kind) + "-"); at != std::string::npos) f.resize(at + std::strlen(kind));
      }
      return f;
   }

   static bool is_within(const std::string& inner, const std::string& outer) {
      return inner.size() > outer.size() && inner.rfind(outer + "/", 0) == 0;
   }

   /// Whether a line that names `named` names the file of a failed call on `files`: that file,
   /// the file it stands for, a folder that holds it, or (a call on a folder) a file in it. A
   /// line that names another file of the same folder and not this one names the wrong file.
   static bool names_the_failed_file(const std::vector<std::string>& named, const std::vector<std::string>& files) {
      bool only_folders_around_it = !named.empty();
      for (const auto& n : named) {
         bool around = false;
         for (const auto& f : files) {
            if (n == f || f == "." || stands_for(n) == stands_for(f) || is_within(n, f)) return true;
            around = around || is_within(f, n);
         }
         only_folders_around_it = only_folders_around_it && around;
      }
      return only_folders_around_it;
   }

   /// Whether every file of an uninterrupted run's result is on disk with its bytes, beside at
   /// most the journal and the work folder that a failure after its last move keeps.
   static bool whole_result_on_disk(const std::map<std::string, std::string>& now,
                                    const std::map<std::string, std::string>& expected) {
      for (const auto& [name, bytes] : expected) {
         const auto found = now.find(name);
         if (found == now.end() || found->second != bytes) return false;
      }
      for (const auto& [name, bytes] : now) {
         if (expected.count(name) != 0) continue;
         const fs::path p(name);
         bool kept_by_the_journal = p.filename() == "blocks.journal";
         for (const auto& part : p) kept_by_the_journal = kept_by_the_journal || part == "blocks.work";
         if (!kept_by_the_journal) return false;
      }
      return true;
   }

   /// The twin of kill_everywhere: each file-changing call in turn fails with each of `errors`
   /// while the process runs on, once, and then with every later call failing too (the
   /// program's own settling of its failure fails then). It ends with a message naming the file
   /// and the reason, not by a signal, and leaves what a kill at that call leaves.
   void fail_everywhere(const scenario& sc, bool tells_a_result_in_place = false,
                        const std::vector<int>& errors = {EIO, ENOSPC}) {
      SCOPED_TRACE(sc.name);
      if (const std::string why = root_may_not_run(sc); !why.empty()) GTEST_SKIP() << why;
      const fs::path pristine = base / "pristine";
      const fs::path work = base / "work";
      const baseline b = measure_for_every_call(sc, pristine, work);
      if (!b.ok) return;
      for (const int error : errors) for (const bool onwards : {false, true}) {
         const std::string reason = std::strerror(error);
         for (const int step : steps_of(b.counted_calls)) {
            SCOPED_TRACE("file-changing call " + std::to_string(step) + " of " + std::to_string(b.counted_calls) +
                         (onwards ? " and every later one" : "") + " failed with \"" + reason + "\"");
            copy_work(sc, pristine, work);
            const auto before = snapshot(work);
            const auto failed = run(sc.command, work, step, std::nullopt, SIGKILL, {}, {}, error, onwards);
            EXPECT_FALSE(failed.killed) << "ended by signal " << failed.term_signal << "\n" << failed.err;
            EXPECT_NE(failed.status, 0) << "the failure went unreported:\n" << failed.out << failed.err;
            judge_the_message(sc, failed, error, work, before, b, tells_a_result_in_place, !onwards);
            check_after_kill(sc, work, b.old_answers, b.new_answers, b.expected);
         }
      }
      remove_work(pristine, work);
   }

   /// The steps a failing run of every kind is failed at: every counted call; in a sanitizer
   /// build every fourth one, the first of each call (and of each that a full disk can fail) and
   /// the last ones, so that every call the command makes still fails once.
   static std::vector<int> steps_covering(const std::vector<counted_call>& calls) {
      std::vector<int> steps;
      std::set<std::pair<uint64_t, bool>> seen;
      const int n = static_cast<int>(calls.size());
      for (int step = 1; step <= n; ++step) {
         const auto& c = calls[static_cast<size_t>(step - 1)];
         const bool first_of_its_call = seen.insert({c.nr, c.may_be_full}).second;
         if (!sanitized_build || first_of_its_call || step % 4 == 1 || step + 2 >= n) steps.push_back(step);
      }
      return steps;
   }

   /// What the message of a failed run (`failed`, which failed with `error`, in `work`, which held
   /// `before`) says, held against the disk. Its error lines (the progress report names the
   /// folders whatever happened) give the reason and name a folder of the command; they say that
   /// the result is in place when the whole of it is on disk; and what they claim is true: a
   /// result in place is an uninterrupted run's files, "nothing was changed" the files it found.
   void judge_the_message(const scenario& sc, const run_result& failed, int error, const fs::path& work,
                          const std::map<std::string, std::string>& before, const baseline& b,
                          bool tells_a_result_in_place, bool one_call_failed = true) {
      const std::string said = failure_lines(failed.err);
      EXPECT_NE(said.find(std::strerror(error)), std::string::npos) << "no reason in the error lines:\n" << failed.err;
      EXPECT_TRUE(names_a_directory_of(said, sc.command, work)) << "no file named in the error lines:\n" << failed.err;
      const auto now = snapshot(work);
      // The line that gives the reason names the file whose call failed (a single failure: with
      // every later call failing too, the program's own settling may fail on another file first).
      std::vector<std::string> failed_files;
      const std::string in_work = work.lexically_relative(base).generic_string() + "/";
      for (const auto& f : failed.failed_files)
         if (f.rfind(in_work, 0) == 0) {
            // A call on "." of a folder's descriptor is the folder's, spelt without its last slash.
            std::string name = fs::path(f.substr(in_work.size())).lexically_normal().generic_string();
            if (name.size() > 1 && name.back() == '/') name.pop_back();
            // A file made without a name (O_TMPFILE: its link reads "#<inode>") has none to be
            // told by yet: it is its folder's, whose file it becomes.
            const std::string last = fs::path(name).filename().string();
            if (last.size() > 1 && last[0] == '#' && last.find_first_not_of("0123456789", 1) == std::string::npos)
               name = fs::path(name).parent_path().generic_string();
            // The working folder itself (where a walk of a relative name starts) holds every file.
            if (name.empty()) name = ".";
            failed_files.push_back(name);
         }
      if (one_call_failed && !failed_files.empty()) {
         std::istringstream lines(said);
         for (std::string line; std::getline(lines, line);) {
            if (line.find(std::strerror(error)) == std::string::npos) continue;
            const auto named = named_paths(line, sc.command, work);
            if (named.empty()) continue;
            EXPECT_TRUE(names_the_failed_file(named, failed_files))
                << "the reason is given for " << join(named) << "but the failed call (" << failed.failed_call
                << ") was on " << join(failed_files) << "\n" << failed.err;
         }
      }
      const bool in_place = says_its_result_is_in_place(said, work, b);
      if (tells_a_result_in_place && whole_result_on_disk(now, b.expected)) {
         EXPECT_TRUE(in_place) << failed.err;
      }
      if (in_place) {
         EXPECT_TRUE(whole_result_on_disk(now, b.expected)) << "it says that its result is in place, but holds:\n"
                                                           << names(now) << "expected:\n" << names(b.expected)
                                                           << failed.err;
      } else if (says_nothing_was_changed(said)) {
         EXPECT_TRUE(without_locks(now) == without_locks(before)) << "it says that nothing was changed, but holds:\n"
                                                                  << names(now) << "before it:\n" << names(before)
                                                                  << failed.err;
      }
      // An undo claims the files the command found before it ran; its first run found the
      // scenario's own files.
      const bool undone = says_it_was_undone(said);
      if (undone) {
         const auto pristine = without_locks(snapshot(base / "pristine"));
         auto left = without_locks(now);
         // What it says it could not remove: temporaries that any writing command removes; and
         // the folder a scenario mounts its own file system at.
         std::erase_if(left, [&](const auto& e) {
            return e.first.find(".tmp-") != std::string::npos || (e.first == sc.mounted_at && pristine.count(e.first) == 0);
         });
         EXPECT_TRUE(left == pristine) << "it says that a run was undone, but holds:\n" << names(now)
                                       << "before the run:\n" << names(pristine) << failed.err;
      }
      // Nothing else changed: besides what it claims above (a result in place, an undo), every
      // file that differs from what the command found is one that it names.
      if (says_nothing_else_was_changed(said) && !in_place && !undone) {
         const auto named = named_paths(said, sc.command, work);
         const auto was = without_locks(before);
         const auto is = without_locks(now);
         std::set<std::string> changed;
         for (const auto& [name, bytes] : was)
            if (const auto found = is.find(name); found == is.end() || found->second != bytes) changed.insert(name);
         for (const auto& [name, bytes] : is)
            if (was.count(name) == 0) changed.insert(name);
         for (const auto& name : changed)
            EXPECT_TRUE(std::find(named.begin(), named.end(), name) != named.end())
                << "it says that nothing else was changed, but " << name << " was, and it names only " << join(named)
                << "\n" << failed.err;
      }
   }

   /// What a failed run (`failed`, which failed with `error`) must have done, in `work`, which
   /// held `before`: not ended by a signal; exit 0 only with exactly the files of an
   /// uninterrupted run; else a true message (judge_the_message), and the next run settles what
   /// it left.
   void judge_failure(const scenario& sc, const run_result& failed, int error, const fs::path& work,
                      const std::map<std::string, std::string>& before, const baseline& b,
                      bool tells_a_result_in_place) {
      EXPECT_FALSE(failed.killed) << "ended by signal " << failed.term_signal << "\n" << failed.err;
      if (failed.killed) return;
      if (failed.status == 0) {
         const auto now = snapshot(work);
         EXPECT_TRUE(now == b.expected) << "exit 0, but not with an uninterrupted run's files:\n"
                                        << names(now) << "expected:\n" << names(b.expected) << failed.out << failed.err;
         return;
      }
      judge_the_message(sc, failed, error, work, before, b, tells_a_result_in_place);
      check_after_kill(sc, work, b.old_answers, b.new_answers, b.expected);
   }

   /// The calls of `kinds` that the command makes on its folders, counted in a run from `from`.
   std::vector<counted_call> calls_of_kinds(const scenario& sc, const fs::path& from, const fs::path& work,
                                            unsigned kinds, bool fresh = true) {
      if (fresh) copy_work(sc, from, work);
      else restore_work(sc, from, work);
      const auto counted = run(sc.command, work, 0, std::nullopt, SIGKILL, {}, {}, 0, false, kinds);
      EXPECT_EQ(counted.status, 0) << counted.out << counted.err;
      EXPECT_FALSE(counted.calls.empty());
      return counted.calls;
   }

   /// The twin of kill_everywhere for every file-system call of `kinds`: each such call on the
   /// command's folders in turn fails once with EIO, and once with ENOSPC where a full disk can
   /// fail it, while the process runs on.
   void fail_every_call(const scenario& sc, unsigned kinds, bool tells_a_result_in_place) {
      SCOPED_TRACE(sc.name);
      const fs::path pristine = base / "pristine";
      const fs::path work = base / "work";
      const baseline b = measure(sc, pristine, work);
      if (!b.ok) return;
      const auto calls = calls_of_kinds(sc, pristine, work, kinds);
      RecordProperty("failed_calls", static_cast<int>(calls.size()));
      for (const int step : steps_covering(calls)) {
         const auto& call = calls[static_cast<size_t>(step - 1)];
         std::vector<int> errors = {EIO};
         if (call.may_be_full) errors.push_back(ENOSPC);
         for (const int error : errors) {
            SCOPED_TRACE("call " + std::to_string(step) + " of " + std::to_string(calls.size()) + " (" +
                         call_name(call.nr) + " " + call.file + ") failed with \"" + std::strerror(error) + "\"");
            copy_work(sc, pristine, work);
            const auto before = snapshot(work);
            const auto failed = run(sc.command, work, step, std::nullopt, SIGKILL, {}, {}, error, false, kinds);
            EXPECT_EQ(failed.failed_call, call_name(call.nr)) << "the calls differ from the counted run's";
            judge_failure(sc, failed, error, work, before, b, tells_a_result_in_place);
         }
      }
      remove_work(pristine, work);
   }

   /// Whether a journal under `root` records a decided result, one that its rerun puts in place.
   static bool holds_a_committing_journal(const fs::path& root) {
      for (const auto& e : fs::recursive_directory_iterator(root))
         if (e.path().filename() == "blocks.journal" &&
             read_file(e.path()).find("state\tcommitting\n") != std::string::npos)
            return true;
      return false;
   }

   /// The command killed once its committing journal is in place (its result decided, not yet
   /// all in place): that stopped directory is kept in `stopped`. False when none was found.
   bool kill_at_the_commit(const scenario& sc, const fs::path& pristine, const fs::path& work, const fs::path& stopped) {
      copy_work(sc, pristine, work);
      const auto counted = run(sc.command, work, 0);
      int last_journal = 0;
      for (size_t i = 0; i < counted.calls.size(); ++i)
         if (counted.calls[i].journal_renamed) last_journal = static_cast<int>(i) + 1;
      EXPECT_GT(last_journal, 0) << "no journal was put in place";
      if (last_journal == 0) return false;
      copy_work(sc, pristine, work);
      const auto killed = run(sc.command, work, last_journal + 1);
      EXPECT_TRUE(killed.killed) << killed.out << killed.err;
      const bool committing = holds_a_committing_journal(work);
      EXPECT_TRUE(committing) << "no committing journal after the kill:\n" << names(snapshot(work));
      if (!committing) return false;
      copy_dir(work, stopped);
      return true;
   }

   /// Root's command killed at every call in the node's user's folder, and each folder it made
   /// to work in there (old/, blocks.work) then made root's 0700, as an earlier build's stop
   /// between making and giving left it; root's rerun settles that stop and gives the user what
   /// it kept, and the user's own run after it changes nothing more: exactly the files of an
   /// uninterrupted run, none of them root's.
   void rerun_by_root_after_an_earlier_root_stop(const scenario& sc) {
      SCOPED_TRACE(sc.name);
      if (const std::string why = root_may_not_run(sc); !why.empty()) GTEST_SKIP() << why;
      const fs::path pristine = runs_in / "pristine";
      const fs::path work = runs_in / "work";
      const baseline b = measure_for_every_call(sc, pristine, work);
      if (!b.ok) return;
      for (const int step : steps_of(b.counted_calls)) {
         SCOPED_TRACE("killed before file-changing call " + std::to_string(step) + " of " + std::to_string(b.counted_calls));
         copy_work(sc, pristine, work);
         const auto killed = run(sc.command, work, step);
         EXPECT_TRUE(killed.killed) << killed.out << killed.err;
         for (const auto& e : fs::recursive_directory_iterator(work)) {
            const auto name = e.path().filename();
            if (!fs::is_directory(e.symlink_status()) || (name != "old" && name != "blocks.work")) continue;
            ASSERT_EQ(::chown(e.path().c_str(), 0, 0), 0) << e.path() << ": " << std::strerror(errno);
            ASSERT_EQ(::chmod(e.path().c_str(), 0700), 0) << e.path() << ": " << std::strerror(errno);
         }
         const bool had_finished = snapshot(work) == b.expected;
         const auto by_root = run(sc.command, work, -1);
         EXPECT_EQ(by_root.status, had_finished ? second_run_status : 0) << by_root.out << by_root.err;
         for (const auto& e : fs::recursive_directory_iterator(work)) {
            const run_as_user::owner_of o(e.path());
            EXPECT_EQ(o.uid, run_as_user::node_uid)
                << e.path().lexically_relative(work) << " is left root's by root's rerun";
         }
         const auto own = run_after(sc, sc.command, work);
         EXPECT_EQ(own.status, second_run_status) << "the node's user's run after root's rerun:\n" << own.out << own.err;
         EXPECT_TRUE(snapshot(work) == b.expected) << "after the reruns:\n" << names(snapshot(work)) << "expected:\n"
                                                   << names(b.expected);
      }
      remove_work(pristine, work);
   }

   /// What an earlier build's run as root left of its output folder in the node's user's folder,
   /// stopped between making the folder and giving it, or run again into it: the folder
   /// root:root 0700, and in it what `row` keeps of an uninterrupted run's files, root's 0600.
   struct output_leftover {
      std::string name;
      bool lock = true;   ///< its lock file, empty
      bool parts = false; ///< the parts that run put there
      /// Its log part's bytes those of the same range of another log of root's own.
      bool part_of_root_s_own_log = false;
      std::string foreign{};  ///< the name of a file of root's own put there beside them
      bool given = true;    ///< whether root's rerun gives the node's user the folder
      bool in_root_s_folder = false;  ///< the folder that holds it root's 0755 too
      /// That run killed before its last file-changing call, its journal still there (and its
      /// work folder, root's too): the rerun finishes it by its settle alone.
      bool stopped_before_its_end = false;
      /// What is changed of the part it keeps (blocks-20-120, or the range the command extracts):
      /// nothing, one byte of an entry ("entry"), of the preamble after its version and first block
      /// ("preamble": a bare one's chain id, the log's own genesis state where the part begins at
      /// the log's first block), its index removed ("lone log"), or its log given a second name
      /// outside the folder ("linked").
      std::string part_changed = {};
   };

   /// `row` made in `out` of scenario `sc`'s work folder, then root's rerun of the command there
   /// and the node's user's own extraction into that folder. Where the folder is given, the user's
   /// run works and everything in the folder is that user's, every part kept byte for byte;
   /// otherwise it stays root's, as root may have made it for something else.
   void rerun_by_root_into_an_output_folder_left_root_s(const scenario& sc, const std::string& out,
                                                         const output_leftover& row) {
      SCOPED_TRACE(sc.name + ": " + row.name);
      const fs::path pristine = runs_in / "pristine";
      const fs::path work = runs_in / "work";
      const fs::path folder = work / out;
      // The range the command extracts, and the part it names.
      std::string first_block = "20", last_block = "120";
      for (size_t i = 0; i + 1 < sc.command.size(); ++i) {
         if (sc.command[i] == "--first") first_block = sc.command[i + 1];
         if (sc.command[i] == "--last") last_block = sc.command[i + 1];
      }
      const std::string part = "blocks-" + first_block + "-" + last_block;
      fs::create_directories(pristine);
      sc.prepare(pristine);
      copy_work(sc, pristine, work);
      const auto first = run(sc.command, work, -1);
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      const auto done = snapshot(work);
      // A rerun where that run gave the user everything: the answer a rerun over its parts gives.
      const int rerun_status = run(sc.command, work, -1).status;
      ASSERT_TRUE(snapshot(work) == done) << names(snapshot(work));
      if (row.stopped_before_its_end) {
         copy_work(sc, pristine, work);
         const auto counted = run(sc.command, work, 0);
         ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
         copy_work(sc, pristine, work);
         const auto killed = run(sc.command, work, counted.counted_calls);
         ASSERT_TRUE(killed.killed) << killed.out << killed.err;
         ASSERT_TRUE(fs::exists(folder / "blocks.journal")) << "killed with no journal left:\n" << names(snapshot(work));
      }

      for (const auto& e : fs::directory_iterator(folder)) {
         const bool lock = e.path().filename() == "blocks.lock";
         if (lock ? !row.lock : !row.parts) fs::remove(e.path());
      }
      if (row.part_of_root_s_own_log) {
         const fs::path own = runs_in / "root-s-own";
         write_log(own / "blocks", 1, 200, {}, 900);
         kc::block_log::extract_block_range(own / "blocks", own / "out", 20, 120);
         for (const char* ext : {".log", ".index"})
            fs::copy_file(own / "out" / (std::string("blocks-20-120") + ext), folder / (std::string("blocks-20-120") + ext),
                          fs::copy_options::overwrite_existing);
         fs::remove_all(own);
      }
      if (!row.foreign.empty()) program_run::write_file(folder / row.foreign, "root's own notes\n");
      const fs::path part_log = folder / (part + ".log");
      if (row.part_changed == "entry" || row.part_changed == "preamble") {
         // The same sizes, every position where it was: one byte of what they hold is another.
         std::string bytes = read_file(part_log);
         ASSERT_GT(bytes.size(), 1000u);
         // In the middle of its first entry (between the first two start positions its index
         // holds), or in the chain id its bare preamble holds after version and first block.
         const std::string index = read_file(folder / (part + ".index"));
         ASSERT_GE(index.size(), 16u);
         uint64_t first_two[2] = {0, 0};
         std::memcpy(first_two, index.data(), sizeof first_two);
         const size_t at = row.part_changed == "entry" ? static_cast<size_t>((first_two[0] + first_two[1]) / 2) : 8 + 5;
         ASSERT_LT(at, bytes.size());
         bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
         program_run::write_file(part_log, bytes);
      } else if (row.part_changed == "lone log") {
         fs::remove(folder / (part + ".index"));
      } else if (row.part_changed == "linked") {
         fs::remove(runs_in / "second-name");
         ASSERT_EQ(::link(part_log.c_str(), (runs_in / "second-name").c_str()), 0) << std::strerror(errno);
      }
      ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0) << std::strerror(errno);
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0) << std::strerror(errno);
      if (row.in_root_s_folder) {
         ASSERT_NE(folder.parent_path(), work);
         ASSERT_EQ(::chown(folder.parent_path().c_str(), 0, 0), 0) << std::strerror(errno);
         ASSERT_EQ(::chmod(folder.parent_path().c_str(), 0755), 0) << std::strerror(errno);
      }
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
         ASSERT_EQ(::chown(e.path().c_str(), 0, 0), 0) << e.path() << ": " << std::strerror(errno);
         ASSERT_EQ(::chmod(e.path().c_str(), fs::is_directory(e.symlink_status()) ? 0700 : 0600), 0)
             << e.path() << ": " << std::strerror(errno);
      }

      const auto by_root = run(sc.command, work, -1);
      // Where the parts are gone, it writes them anew, as the first run did.
      EXPECT_EQ(by_root.status, row.parts && !row.stopped_before_its_end ? rerun_status : 0)
          << "root's rerun:\n" << by_root.out << by_root.err;
      const auto own_extract = std::vector<std::string>{"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first",
                                                         first_block, "--last", last_block, "--output-dir", out};
      if (!row.given) {
         EXPECT_EQ(run_as_user::owner_of(folder).uid, 0u) << out << " was given away";
         for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(run_as_user::owner_of(e.path()).uid, 0u) << e.path().lexically_relative(work) << " was given away";
         if (!row.foreign.empty()) {
            EXPECT_TRUE(jx_test::same_bytes(read_file(folder / row.foreign),
                "root's own notes\n")) << row.foreign << " was changed";
         }
         const auto own = run_after(sc, own_extract, work);
         EXPECT_NE(own.status, 0) << "the node's user worked in root's folder:\n" << own.out << own.err;
         remove_work(pristine, work);
         return;
      }
      const auto owned_by_the_user = [&](const std::string& when) {
         for (const auto& e : fs::recursive_directory_iterator(work)) {
            const run_as_user::owner_of o(e.path());
            EXPECT_EQ(o.uid, run_as_user::node_uid) << e.path().lexically_relative(work) << " is root's " << when;
            EXPECT_EQ(o.gid, run_as_user::node_gid) << e.path().lexically_relative(work) << " is root's group's " << when;
         }
      };
      owned_by_the_user("after root's rerun");
      const run_as_user::account node{run_as_user::node_uid, run_as_user::node_gid};
      EXPECT_TRUE(run_as_user::may_open(node, folder / ".probe", O_WRONLY | O_CREAT | O_EXCL))
          << "the node's user may not make a file in " << out;
      fs::remove(folder / ".probe");
      const auto own = run_after(sc, own_extract, work);
      EXPECT_EQ(own.status, 0) << "the node's user's extraction into " << out << ":\n" << own.out << own.err;
      owned_by_the_user("after the user's own run");
      // Every part there is kept, byte for byte: the leftover's, or those the rerun wrote.
      const auto now = snapshot(work);
      for (const auto& [name, bytes] : done) {
         if (fs::path(name).parent_path() != fs::path(out) || fs::path(name).filename() == "blocks.lock") continue;
         const auto it = now.find(name);
         EXPECT_TRUE(it != now.end() && it->second == bytes) << name << " is not kept";
      }
      EXPECT_TRUE(now.count(out + "/" + part + ".log") && now.count(out + "/" + part + ".index"))
          << "the user's extraction made no part:\n" << names(now);
      remove_work(pristine, work);
   }

   /// Double faults: the command killed at its commit, then every call of every kind of the
   /// rerun that settles it failed once with EIO; the next run then settles it.
   void fail_the_rerun_after_a_kill_at_the_commit(const scenario& sc, bool tells_a_result_in_place) {
      SCOPED_TRACE(sc.name);
      const fs::path pristine = base / "pristine";
      const fs::path work = base / "work";
      const fs::path stopped = base / "stopped";
      const baseline b = measure(sc, pristine, work);
      if (!b.ok || !kill_at_the_commit(sc, pristine, work, stopped)) return;
      const auto calls = calls_of_kinds(sc, stopped, work, every_kind, false);
      EXPECT_TRUE(snapshot(work) == b.expected) << "the rerun did not settle the commit:\n" << names(snapshot(work));
      RecordProperty("failed_calls", static_cast<int>(calls.size()));
      for (const int step : steps_covering(calls)) {
         SCOPED_TRACE("killed at its commit; call " + std::to_string(step) + " of " + std::to_string(calls.size()) +
                      " of the rerun (" + call_name(calls[static_cast<size_t>(step - 1)].nr) + " " +
                      calls[static_cast<size_t>(step - 1)].file +
                      ") failed with \"" + std::strerror(EIO) + "\"");
         restore_work(sc, stopped, work);
         const auto before = snapshot(work);
         const auto failed = run(sc.command, work, step, std::nullopt, SIGKILL, {}, {}, EIO, false, every_kind);
         judge_failure(sc, failed, EIO, work, before, b, tells_a_result_in_place);
      }
      fs::remove_all(stopped);
      remove_work(pristine, work);
   }

   /// The ways a rerun may name the command's folders, other than its first run's.
   enum class spelling { trailing_slash, dot_slash, absolute, through_a_link, in_a_copy };

   /// `command` with its folders (--blocks-dir, --output-dir) spelled as `how`, run in `root`;
   /// the links it makes there (to folders that exist) are listed in `links`.
   static std::vector<std::string> respelled(const std::vector<std::string>& command, spelling how,
                                             const fs::path& root, std::vector<fs::path>& links) {
      std::vector<std::string> out = command;
      for (size_t i = 0; i + 1 < out.size(); ++i) {
         if (out[i] != "--blocks-dir" && out[i] != "--output-dir") continue;
         std::string& dir = out[i + 1];
         switch (how) {
            case spelling::trailing_slash: dir += "/"; break;
            case spelling::dot_slash: dir = "./" + dir; break;
            case spelling::absolute: dir = (root / dir).string(); break;
            case spelling::through_a_link:
               if (fs::is_directory(root / dir)) {
                  const fs::path link = root / (dir + "-link");
                  fs::create_directory_symlink(dir, link);
                  links.push_back(link);
                  dir = link.filename().string();
               }
               break;
            case spelling::in_a_copy: break;
         }
      }
      return out;
   }

   /// After each kill (thinned as the kill table), the rerun names the folders another way, one
   /// way after another: with a trailing slash, as ./, by absolute path, through a link to the
   /// folder; or it runs in a copy of the stopped directory (cp -a), which must end as an
   /// uninterrupted run's result while the original is untouched, and the original's own rerun
   /// then settles it too.
   void rerun_respelled_and_in_a_copy(const scenario& sc) {
      SCOPED_TRACE(sc.name);
      const fs::path pristine = base / "pristine";
      const fs::path work = base / "work";
      const fs::path copy = base / "copy";
      const baseline b = measure(sc, pristine, work);
      if (!b.ok) return;
      constexpr spelling ways[] = {spelling::trailing_slash, spelling::dot_slash, spelling::absolute,
                                   spelling::through_a_link, spelling::in_a_copy};
      const char* way_names[] = {"a trailing slash", "./", "an absolute path", "a link to the folder",
                                 "a copy of the directory"};
      for (const int step : steps_of(b.counted_calls)) {
         const size_t way = static_cast<size_t>(step) % std::size(ways);
         SCOPED_TRACE("killed before file-changing call " + std::to_string(step) + " of " +
                      std::to_string(b.counted_calls) + ", rerun with " + way_names[way]);
         copy_work(sc, pristine, work);
         const auto killed = run(sc.command, work, step);
         EXPECT_TRUE(killed.killed) << killed.out << killed.err;
         fs::path where = work;
         const auto original = snapshot(work);
         if (ways[way] == spelling::in_a_copy) {
            fs::remove_all(copy);
            const std::string cp = "cp -a '" + work.string() + "' '" + copy.string() + "'";
            ASSERT_EQ(std::system(cp.c_str()), 0) << cp;
            where = copy;
         }
         std::vector<fs::path> links;
         const auto command = respelled(sc.command, ways[way], where, links);
         const bool had_finished = snapshot(where) == b.expected;
         const auto rerun = run(command, where, -1);
         for (const auto& l : links) fs::remove(l);
         EXPECT_EQ(rerun.status, had_finished ? second_run_status : 0)
             << "rerun " << join(command) << (had_finished ? " after it had finished" : "") << ":\n"
             << rerun.out << rerun.err;
         const auto now = snapshot(where);
         EXPECT_TRUE(now == b.expected) << "after the rerun:\n" << names(now) << "expected:\n" << names(b.expected);
         if (ways[way] == spelling::in_a_copy) {
            EXPECT_TRUE(snapshot(work) == original) << "the run in the copy changed the original:\n"
                                                    << names(snapshot(work)) << "before:\n" << names(original);
            fs::remove_all(copy);
            check_after_kill(sc, work, b.old_answers, b.new_answers, b.expected);
         }
      }
      remove_work(pristine, work);
   }

   /// kill_everywhere over a table of scenarios run as root in the node's user's folder: a row
   /// whose folder kind this system will not lay is told and passed, the rest decide the test.
   /// Where the command `makes_folders` (so that a rename taking no flags claims their names), each
   /// row's stops left such a claim somewhere.
   void kill_everywhere_in_each(const std::vector<scenario>& rows, bool makes_folders) {
#if !defined(__x86_64__)
      GTEST_SKIP() << "the renames' flags are refused by their x86-64 call numbers";
#endif
      if (!rows.empty())
         if (const std::string why = root_may_not_run(rows.front()); !why.empty()) GTEST_SKIP() << why;
      for (const auto& row : rows) {
         if (row.lay_folders) {
            // The folders a row lays: its root, and the blocks folder in it.
            const fs::path probe = base / "kind-probe";
            fs::create_directories(probe / "blocks");
            run_as_user::give_to_node(probe);
            const std::string refused = row.lay_folders(probe);
            fs::remove_all(probe);
            if (!refused.empty()) {
               jx_test::row_not_run(row.name, refused);
               continue;
            }
         }
         stops_that_left_a_claim = 0;
         kill_everywhere(row);
         if (HasFatalFailure()) return;
         if (makes_folders) {
            EXPECT_GT(stops_that_left_a_claim, 0) << row.name << ": no stop left the claim of a folder's name";
         }
      }
   }

   fs::path base;
   std::string base_text;  ///< base, as the program's descriptors name it
   fs::path runs_in;       ///< where kill_everywhere keeps its files: base, or a file system mounted in it
   std::string node_s_user_refused;  ///< why the node's user cannot reach base, where it may not
   int second_run_status = 0;
   int stops_that_left_a_claim = 0;  ///< the stops after which check_after_kill found a claim left
   call_tracer::seccomp_filter filter{file_changing_calls};
   /// The filter each run of the present scenario starts under, where its renames take no flags.
   std::unique_ptr<call_tracer::seccomp_filter> renames_filter;
   call_tracer::seccomp_filter wide_filter{every_fs_call()};
   bool use_seccomp = false;
};

const std::vector<std::string> smoke_blocks = {"block-log", "--blocks-dir", "blocks", "smoke-test"};

std::vector<std::string> trim(const std::string& first, const std::string& last) {
   return {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", first, "--last", last};
}

// The writing block-log commands, each on a small log.
scenario trim_end_scenario() {
   return {"trim end", [](const fs::path& r) { write_log(r / "blocks", 1, 200); }, trim("0", "150"), {smoke_blocks}};
}

scenario trim_front_scenario() {
   return {"trim front", [](const fs::path& r) { write_log(r / "blocks", 1, 200); }, trim("50", "4294967295"),
           {smoke_blocks}};
}

scenario trim_both_scenario() {
   return {"trim both", [](const fs::path& r) { write_log(r / "blocks", 1, 200); }, trim("50", "150"), {smoke_blocks}};
}

scenario trim_both_old_elsewhere_scenario() {
   scenario sc = trim_both_scenario();
   sc.name = "trim both, old/ on another file system";
   sc.mounted_at = "blocks/old";
   // blocks/old a tmpfs of its own: the backup cannot be linked there, so the trim copies the
   // replaced pair into a temporary in old/ first.
   sc.after_copy = [](const fs::path& work) {
      const fs::path old = work / "blocks" / "old";
      fs::create_directories(old);
      ASSERT_EQ(::mount("tmpfs", old.c_str(), "tmpfs", 0, "size=16m"), 0) << old << ": " << std::strerror(errno);
      struct stat blocks_fs {}, old_fs {};
      ASSERT_EQ(::stat((work / "blocks").c_str(), &blocks_fs), 0);
      ASSERT_EQ(::stat(old.c_str(), &old_fs), 0);
      ASSERT_NE(blocks_fs.st_dev, old_fs.st_dev);
   };
   return sc;
}

scenario make_index_scenario() {
   return {"make-index",
           [](const fs::path& r) {
              write_log(r / "blocks", 1, 200);
              // A damaged index of the right size: the rebuilt one differs from it.
              std::fstream f(r / "blocks" / "blocks.index", std::ios::in | std::ios::out | std::ios::binary);
              f.seekp(800);
              const std::string junk(80, '\x5a');
              f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
           },
           {"block-log", "--blocks-dir", "blocks", "make-index"},
           {smoke_blocks}};
}

scenario extract_scenario() {
   return {"extract", [](const fs::path& r) { write_log(r / "blocks", 1, 200); },
           {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
            "out"},
           {smoke_blocks}};
}

scenario split_scenario() {
   return {"split", [](const fs::path& r) { write_log(r / "blocks", 1, 200); },
           {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"},
           {smoke_blocks}};
}

scenario split_large_scenario() {
   // Entries this big are copied by the kernel, with only their position fields written here.
   return {"split large", [](const fs::path& r) { write_log(r / "blocks", 1, 24, {}, 40 * 1024); },
           {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "8", "--output-dir", "out"},
           {smoke_blocks}};
}

scenario merge_scenario() {
   return {"merge",
           [](const fs::path& r) {
              write_log(r / "blocks", 1, 200);
              for (auto [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 60}, {61, 120}, {121, 150}, {161, 200}})
                 kc::block_log::extract_block_range(r / "blocks", r / "parts", a, b);
           },
           {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "merged"},
           {smoke_blocks}};
}

scenario vacuum_scenario() {
   return {"vacuum",
           [](const fs::path& r) { write_log(r / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, std::nullopt}); },
           {"block-log", "--blocks-dir", "blocks", "vacuum"},
           {smoke_blocks}};
}

/// `sc` run as root in the node's user's folder, everything after it by that user.
scenario by_root_in_the_node_s_folder(scenario sc) {
   sc.name += ", run as root in the node's user's folder";
   sc.root_in_the_node_s_folder = true;
   return sc;
}

/// `sc` stopped by `signal` (Ctrl-C's SIGINT, a service manager's SIGTERM) in place of SIGKILL.
scenario stopped_by(scenario sc, int signal) {
   sc.name += std::string(", stopped by ") + ::sigabbrev_np(signal);
   sc.stop_signal = signal;
   return sc;
}

/// `sc` with every run's renameat2 answering `error` (ENOSYS: a kernel or a container's filter
/// without it; EINVAL: a FUSE or NFS mount refusing its flags), so that a folder is put in place
/// over a claim of its name.
scenario renames_taking_no_flags(scenario sc, int error) {
   sc.name += std::string(", renameat2 answering ") + ::strerrorname_np(error);
   sc.renames_refused_with = error;
   return sc;
}

/// A kind of folder the node's user works in: its group and its bits.
struct folder_kind {
   std::string name;
   mode_t mode;
   /// The folder's group is a team's, not the node user's own.
   bool team_group;
};

/// A team's group, of which the node's user is no member: the folder's group bits serve others.
constexpr gid_t a_team_s_gid = 65530;

const std::vector<folder_kind> node_folder_kinds = {
    {"2770 of the node user's group", 02770, false},
    {"2755", 02755, false},
    {"1770 of a team's group", 01770, true},
    {"0777", 0777, false},
};

/// `sc` with the node's user's folder `folder` (relative to the root; "." the root itself, where a
/// new output folder is made) laid in `kind`: the node's user's, with the kind's group and bits.
scenario in_a_node_folder_of_kind(scenario sc, const folder_kind& kind, const std::string& folder) {
   sc.name += ", " + (folder == "." ? std::string("the folder it makes its output in") : folder) + " of kind " + kind.name;
   sc.lay_folders = [kind, folder](const fs::path& work) -> std::string {
      const fs::path at = folder == "." ? work : work / folder;
      const gid_t group = kind.team_group ? a_team_s_gid : run_as_user::node_gid;
      if (::lchown(at.c_str(), run_as_user::node_uid, group) != 0)
         return "giving " + at.string() + " the group " + std::to_string(group) + ": " + std::strerror(errno);
      if (::chmod(at.c_str(), kind.mode) != 0) return "chmod " + at.string() + ": " + std::strerror(errno);
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || (st.st_mode & 07777) != kind.mode || st.st_gid != group)
         return at.string() + " does not keep the group and bits it was given";
      return "";
   };
   return sc;
}

/// `sc` with `files` of the folder `folder` (every log and index when none is named) symbolic links to
/// files of the same names in another folder, as a log kept on another disk is. The links are
/// relative, so that each copy of the root leads to its own files, and a copy of the folder
/// beside it to the same ones.
scenario linked(scenario sc, const std::string& folder, const std::vector<std::string>& files) {
   std::string which = "every part in " + folder;
   if (!files.empty()) {
      which = files.front();
      for (size_t i = 1; i < files.size(); ++i) which += " and " + files[i];
   }
   sc.name += ", " + which + " linked to another folder";
   const auto prepare = sc.prepare;
   sc.prepare = [prepare, folder, files](const fs::path& r) {
      prepare(r);
      std::vector<std::string> linked_files = files;
      if (linked_files.empty())
         for (const auto& e : fs::directory_iterator(r / folder))
            if (e.path().extension() == ".log" || e.path().extension() == ".index")
               linked_files.push_back(e.path().filename().string());
      for (const auto& name : linked_files) {
         const fs::path at = r / folder / name;
         const fs::path moved = r / "elsewhere" / folder / name;
         fs::create_directories(moved.parent_path());
         fs::rename(at, moved);
         fs::create_symlink(fs::path("..") / "elsewhere" / folder / name, at);
      }
   };
   return sc;
}

/// `sc` on a log whose blocks.log is a link; the command writes the folder and may refuse to
/// write through the link.
scenario with_a_linked_log(scenario sc) {
   sc = linked(std::move(sc), "blocks", {"blocks.log"});
   sc.may_refuse_for = "blocks.log";
   return sc;
}

/// `sc` run as root with `folder` of the node's user's laid in each kind that user works in, its
/// renames taking no flags (ENOSYS, then EINVAL): wherever root is stopped, the user's next run
/// settles it.
std::vector<scenario> in_each_node_folder_kind_without_rename_flags(const scenario& sc, const std::string& folder) {
   std::vector<scenario> rows;
   for (const auto& kind : node_folder_kinds)
      for (const int error : {ENOSYS, EINVAL})
         rows.push_back(renames_taking_no_flags(in_a_node_folder_of_kind(by_root_in_the_node_s_folder(sc), kind, folder), error));
   return rows;
}

}  // namespace

TEST_F(crash_commands, trim_at_the_front_by_root_in_each_node_folder_kind_without_rename_flags) {
   kill_everywhere_in_each(in_each_node_folder_kind_without_rename_flags(trim_front_scenario(), "blocks"), true);
}
TEST_F(crash_commands, vacuum_by_root_in_each_node_folder_kind_without_rename_flags) {
   kill_everywhere_in_each(in_each_node_folder_kind_without_rename_flags(vacuum_scenario(), "blocks"), true);
}
TEST_F(crash_commands, extract_blocks_into_a_new_folder_by_root_in_each_node_folder_kind_without_rename_flags) {
   kill_everywhere_in_each(in_each_node_folder_kind_without_rename_flags(extract_scenario(), "."), true);
}
TEST_F(crash_commands, make_index_by_root_in_each_node_folder_kind_without_rename_flags) {
   kill_everywhere_in_each(in_each_node_folder_kind_without_rename_flags(make_index_scenario(), "blocks"), false);
}

TEST_F(crash_commands, trim_at_the_end) { kill_everywhere(trim_end_scenario()); }
// A root run stopped at any call in the node's user's folder (a work folder or old/ made, a
// temporary made, before each is given to that user) leaves what that user's own run settles.
TEST_F(crash_commands, trim_at_the_end_by_root_in_the_node_s_folder) {
   kill_everywhere(by_root_in_the_node_s_folder(trim_end_scenario()));
}
TEST_F(crash_commands, trim_at_the_front_by_root_in_the_node_s_folder) {
   kill_everywhere(by_root_in_the_node_s_folder(trim_front_scenario()));
}
TEST_F(crash_commands, trim_at_both_ends_by_root_in_the_node_s_folder) {
   kill_everywhere(by_root_in_the_node_s_folder(trim_both_scenario()));
}
TEST_F(crash_commands, vacuum_by_root_in_the_node_s_folder) { kill_everywhere(by_root_in_the_node_s_folder(vacuum_scenario())); }
TEST_F(crash_commands, extract_blocks_by_root_in_the_node_s_folder) {
   kill_everywhere(by_root_in_the_node_s_folder(extract_scenario()));
}
TEST_F(crash_commands, split_blocks_by_root_in_the_node_s_folder) {
   kill_everywhere(by_root_in_the_node_s_folder(split_scenario()));
}
TEST_F(crash_commands, merge_blocks_by_root_in_the_node_s_folder) {
   kill_everywhere(by_root_in_the_node_s_folder(merge_scenario()));
}
TEST_F(crash_commands, trim_at_the_front_by_root_in_the_node_s_folder_stopped_by_sigterm) {
   kill_everywhere(stopped_by(by_root_in_the_node_s_folder(trim_front_scenario()), SIGTERM));
}
TEST_F(crash_commands, extract_blocks_by_root_in_the_node_s_folder_stopped_by_sigint) {
   kill_everywhere(stopped_by(by_root_in_the_node_s_folder(extract_scenario()), SIGINT));
}
TEST_F(crash_commands, trim_at_the_front_rerun_by_root_after_an_earlier_root_stop_in_the_node_s_folder) {
   rerun_by_root_after_an_earlier_root_stop(by_root_in_the_node_s_folder(trim_front_scenario()));
}
TEST_F(crash_commands, trim_at_both_ends_rerun_by_root_after_an_earlier_root_stop_in_the_node_s_folder) {
   rerun_by_root_after_an_earlier_root_stop(by_root_in_the_node_s_folder(trim_both_scenario()));
}
// An earlier build's run as root stopped between making its output folder in the node's user's
// folder and giving it, its lock file made and its parts put there by a run after it: root's
// rerun gives that user the folder, its lock and the parts it proves made from the user's log;
// one that holds anything else, a part of root's own log, or one in a folder of root's, stays root's.
// A run stopped before its end is finished by the rerun's settle, and its folder given all the same.
TEST_F(crash_commands, root_s_rerun_gives_the_node_s_user_an_output_folder_an_earlier_root_run_left_root_s) {
   const scenario extract = by_root_in_the_node_s_folder(extract_scenario());
   scenario extract_into_kept = extract;
   extract_into_kept.command.back() = "kept/out";
   // From the log's first block: the part keeps the log's own preamble, which the proof compares.
   scenario extract_from_first = extract;
   *std::find(extract_from_first.command.begin(), extract_from_first.command.end(), "20") = "1";
   if (const std::string why = root_may_not_run(extract); !why.empty()) GTEST_SKIP() << why;
   const struct {
      scenario sc;
      std::string out;
      output_leftover row;
   } rows[] = {
      {extract, "out", {"its lock file alone"}},
      {extract, "out", {"its lock file and its part", true, true}},
      {extract, "out", {"nothing in it", false, false}},
      {extract, "out", {"a file of root's own beside its lock and part", true, true, false, "notes", false}},
      {extract, "out", {"a part of root's own log", true, true, true, "", false}},
      {extract, "out", {"a part of the right sizes, one byte of an entry another", true, true, false, "", false, false, false, "entry"}},
      {extract, "out", {"a part whose preamble names another chain", true, true, false, "", false, false, false, "preamble"}},
      {extract_from_first, "out",
       {"a part from the log's first block, one byte of its preamble another", true, true, false, "", false, false, false,
        "preamble"}},
      {extract, "out", {"a part's log without its index", true, true, false, "", false, false, false, "lone log"}},
      {extract, "out", {"a part's log with a second name elsewhere", true, true, false, "", false, false, false, "linked"}},
      {extract_into_kept, "kept/out", {"its lock file and its part, in a folder of root's", true, true, false, "", false, true}},
      {by_root_in_the_node_s_folder(split_scenario()), "out", {"its lock file alone"}},
      {by_root_in_the_node_s_folder(split_scenario()), "out", {"its lock file and its parts", true, true}},
      {by_root_in_the_node_s_folder(merge_scenario()), "merged", {"its lock file alone"}},
      {by_root_in_the_node_s_folder(merge_scenario()), "merged", {"its lock file and its parts", true, true}},
      {extract, "out", {"its journal, stopped before its end", true, true, false, "", true, false, true}},
      {by_root_in_the_node_s_folder(split_scenario()), "out",
       {"its journal, stopped before its end", true, true, false, "", true, false, true}},
      {by_root_in_the_node_s_folder(merge_scenario()), "merged",
       {"its journal, stopped before its end", true, true, false, "", true, false, true}},
   };
   for (const auto& r : rows) rerun_by_root_into_an_output_folder_left_root_s(r.sc, r.out, r.row);
}
// And each call failing (EIO; the output folder's making among them): the node's user's own run
// after it works.
TEST_F(crash_commands, extract_blocks_by_root_in_the_node_s_folder_with_failing_calls) {
   fail_everywhere(by_root_in_the_node_s_folder(extract_scenario()), true, {EIO});
}
TEST_F(crash_commands, split_blocks_by_root_in_the_node_s_folder_with_failing_calls) {
   fail_everywhere(by_root_in_the_node_s_folder(split_scenario()), true, {EIO});
}
TEST_F(crash_commands, merge_blocks_by_root_in_the_node_s_folder_with_failing_calls) {
   fail_everywhere(by_root_in_the_node_s_folder(merge_scenario()), true, {EIO});
}
TEST_F(crash_commands, trim_at_the_front) { kill_everywhere(trim_front_scenario()); }
TEST_F(crash_commands, trim_at_both_ends) { kill_everywhere(trim_both_scenario()); }
TEST_F(crash_commands, trim_at_both_ends_with_old_on_another_file_system) {
   if (!tmpfs_mounts_allowed()) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here";
   kill_everywhere(trim_both_old_elsewhere_scenario());
}
TEST_F(crash_commands, make_index) { kill_everywhere(make_index_scenario()); }
TEST_F(crash_commands, extract_blocks) { kill_everywhere(extract_scenario()); }
TEST_F(crash_commands, split_blocks) { kill_everywhere(split_scenario()); }
TEST_F(crash_commands, split_blocks_of_large_entries) { kill_everywhere(split_large_scenario()); }
TEST_F(crash_commands, merge_blocks) { kill_everywhere(merge_scenario()); }
TEST_F(crash_commands, vacuum) { kill_everywhere(vacuum_scenario()); }

// ---- the same calls failing (an I/O error, a full disk) instead of a kill ----

TEST_F(crash_commands, make_index_with_failing_calls) { fail_everywhere(make_index_scenario(), true); }
TEST_F(crash_commands, extract_blocks_with_failing_calls) { fail_everywhere(extract_scenario(), true); }
TEST_F(crash_commands, split_blocks_with_failing_calls) { fail_everywhere(split_scenario(), true); }
TEST_F(crash_commands, split_blocks_of_large_entries_with_failing_calls) { fail_everywhere(split_large_scenario(), true); }
TEST_F(crash_commands, merge_blocks_with_failing_calls) { fail_everywhere(merge_scenario(), true); }
TEST_F(crash_commands, trim_at_the_end_with_failing_calls) { fail_everywhere(trim_end_scenario(), true); }
TEST_F(crash_commands, trim_at_the_front_with_failing_calls) { fail_everywhere(trim_front_scenario(), true); }
TEST_F(crash_commands, trim_at_both_ends_with_failing_calls) { fail_everywhere(trim_both_scenario(), true); }
TEST_F(crash_commands, trim_at_both_ends_with_old_on_another_file_system_with_failing_calls) {
   if (!tmpfs_mounts_allowed()) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here";
   fail_everywhere(trim_both_old_elsewhere_scenario(), true);
}
TEST_F(crash_commands, vacuum_with_failing_calls) { fail_everywhere(vacuum_scenario(), true); }

// ---- every file-system call failing, by kind; the rerun after a kill at the commit failing;
// ---- reruns that name the folders another way or run in a copy ----
//
// One test for each command and kind, so that they run side by side.

#define EVERY_CALL_FAILING(test, make_scenario, tells_a_result_in_place)                                         \
   TEST_F(crash_commands, test##_with_failing_looks) {                                                           \
      if (!can_run(make_scenario())) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here"; \
      fail_every_call(make_scenario(), bit(call_kind::look), tells_a_result_in_place);                           \
   }                                                                                                              \
   TEST_F(crash_commands, test##_with_failing_opens_closes_and_locks) {                                          \
      if (!can_run(make_scenario())) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here"; \
      fail_every_call(make_scenario(), bit(call_kind::open_close_lock), tells_a_result_in_place);                \
   }                                                                                                              \
   TEST_F(crash_commands, test##_with_failing_reads) {                                                           \
      if (!can_run(make_scenario())) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here"; \
      fail_every_call(make_scenario(), bit(call_kind::read), tells_a_result_in_place);                           \
   }                                                                                                              \
   TEST_F(crash_commands, test##_rerun_respelled_and_in_a_copy) {                                                \
      if (!can_run(make_scenario())) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here"; \
      rerun_respelled_and_in_a_copy(make_scenario());                                                            \
   }

#define JOURNAL_RERUN_FAILING(test, make_scenario, tells_a_result_in_place)                                      \
   TEST_F(crash_commands, test##_rerun_failing_after_a_kill_at_the_commit) {                                     \
      if (!can_run(make_scenario())) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here"; \
      fail_the_rerun_after_a_kill_at_the_commit(make_scenario(), tells_a_result_in_place);                       \
   }

EVERY_CALL_FAILING(make_index, make_index_scenario, true)
EVERY_CALL_FAILING(extract_blocks, extract_scenario, true)
EVERY_CALL_FAILING(split_blocks, split_scenario, true)
EVERY_CALL_FAILING(split_blocks_of_large_entries, split_large_scenario, true)
EVERY_CALL_FAILING(merge_blocks, merge_scenario, true)
EVERY_CALL_FAILING(trim_at_the_end, trim_end_scenario, true)
EVERY_CALL_FAILING(trim_at_the_front, trim_front_scenario, true)
EVERY_CALL_FAILING(trim_at_both_ends, trim_both_scenario, true)
EVERY_CALL_FAILING(trim_at_both_ends_with_old_on_another_file_system, trim_both_old_elsewhere_scenario, true)
EVERY_CALL_FAILING(vacuum, vacuum_scenario, true)

// make-index writes its one file through a temporary and a rename: it keeps no journal.
JOURNAL_RERUN_FAILING(extract_blocks, extract_scenario, true)
JOURNAL_RERUN_FAILING(split_blocks, split_scenario, true)
JOURNAL_RERUN_FAILING(split_blocks_of_large_entries, split_large_scenario, true)
JOURNAL_RERUN_FAILING(merge_blocks, merge_scenario, true)
JOURNAL_RERUN_FAILING(trim_at_the_end, trim_end_scenario, true)
JOURNAL_RERUN_FAILING(trim_at_the_front, trim_front_scenario, true)
JOURNAL_RERUN_FAILING(trim_at_both_ends, trim_both_scenario, true)
JOURNAL_RERUN_FAILING(trim_at_both_ends_with_old_on_another_file_system, trim_both_old_elsewhere_scenario, true)
JOURNAL_RERUN_FAILING(vacuum, vacuum_scenario, true)

// ---- the stopped directory restored in place before its rerun ----
//
// At each stop once the result is decided, every file rewritten with a new inode, its bytes,
// mode and times kept (as `tar xf` over the folder); or each folder removed and copied back,
// on ext4 when one can be made here (which hands inodes back). The rerun finishes as always.

#define RESTORED_FILE_BY_FILE(test, make_scenario)                                                                \
   TEST_F(crash_commands, test##_rerun_after_a_restore_in_place_file_by_file) {                                  \
      if (!can_run(make_scenario())) GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here"; \
      kill_everywhere(make_scenario(), {.restore = restore_way::file_by_file});                                   \
   }

#define RESTORED_BY_REMOVAL(test, make_scenario)                                                   \
   RESTORED_FILE_BY_FILE(test, make_scenario)                                                      \
   TEST_F(crash_commands, test##_rerun_after_removing_the_folders_and_copying_them_back) {        \
      RecordProperty("on_ext4", run_on_a_loop_ext4() ? "yes" : "no (no loop device or mkfs.ext4)"); \
      kill_everywhere(make_scenario(), {.restore = restore_way::remove_and_copy_back});             \
   }

// make-index keeps no journal: every stop is restored.
RESTORED_BY_REMOVAL(make_index, make_index_scenario)
RESTORED_BY_REMOVAL(extract_blocks, extract_scenario)
RESTORED_BY_REMOVAL(split_blocks, split_scenario)
RESTORED_BY_REMOVAL(split_blocks_of_large_entries, split_large_scenario)
RESTORED_BY_REMOVAL(merge_blocks, merge_scenario)
RESTORED_BY_REMOVAL(trim_at_the_end, trim_end_scenario)
RESTORED_BY_REMOVAL(trim_at_the_front, trim_front_scenario)
RESTORED_BY_REMOVAL(trim_at_both_ends, trim_both_scenario)
// A folder with a file system mounted in it cannot be removed.
RESTORED_FILE_BY_FILE(trim_at_both_ends_with_old_on_another_file_system, trim_both_old_elsewhere_scenario)
RESTORED_BY_REMOVAL(vacuum, vacuum_scenario)

// ---- logs reached through symbolic links ----
//
// Killed everywhere; each rerun also in a copy (cp -a) of the stopped folders, made before the
// original's rerun and run once the files the links lead to have grown again: the copy's
// journal acts on the copy alone. The commands that only read their source read it through
// links.

#define LINKED(test, make_scenario)                                                         \
   TEST_F(crash_commands, test##_through_links) {                                           \
      kill_everywhere(make_scenario(), {.rerun_a_copy_after_the_original_grew = true});     \
   }

scenario linked_trim_end() { return with_a_linked_log(trim_end_scenario()); }
scenario linked_trim_front() { return with_a_linked_log(trim_front_scenario()); }
scenario linked_trim_both() { return with_a_linked_log(trim_both_scenario()); }
scenario linked_vacuum() { return with_a_linked_log(vacuum_scenario()); }
scenario linked_make_index() { return with_a_linked_log(make_index_scenario()); }
scenario linked_extract() { return linked(extract_scenario(), "blocks", {"blocks.log", "blocks.index"}); }
scenario linked_split() { return linked(split_scenario(), "blocks", {"blocks.log", "blocks.index"}); }
scenario linked_merge() { return linked(merge_scenario(), "parts", {}); }

LINKED(trim_at_the_end, linked_trim_end)
LINKED(trim_at_the_front, linked_trim_front)
LINKED(trim_at_both_ends, linked_trim_both)
LINKED(vacuum, linked_vacuum)
LINKED(make_index, linked_make_index)
LINKED(extract_blocks, linked_extract)
LINKED(split_blocks, linked_split)
LINKED(merge_blocks, linked_merge)

// ---- a log that grew again after the rerun, at the stops up to its cut ----
//
// A copy of the stopped folders made of hard links (cp -al) shares the log with the original:
// the original's rerun is refused the cut of a shared file until it has a file of its own there;
// once it has cut its own and the node has written the same blocks again, the copy's rerun must
// not cut them. A backup of the stopped folders whose log is a link, restored in
// place after the rerun and the log's regrowth: the next run must not cut the live log. (The
// trims that keep the front copy the kept part into a new file: only a trim at the end cuts.)

TEST_F(crash_commands, trim_at_the_end_rerun_in_a_hard_linked_copy_after_the_log_grew) {
   kill_everywhere(trim_end_scenario(), {.rerun_a_linked_copy_after_the_original_grew = true});
}
TEST_F(crash_commands, trim_at_the_end_through_links_backup_restored_after_the_log_grew) {
   kill_everywhere(linked_trim_end(), {.restore_a_backup_after_the_log_grew = true});
}

TEST_F(crash_commands, a_directory_at_the_name_of_an_output_part_is_refused_and_settles_once_removed) {
   // A part of the middle and the last part, as a log and as an index; and the one output of an extract.
   struct part_case {
      scenario sc;
      std::string in_the_way;
   };
   const std::vector<part_case> cases = {
      {split_scenario(), "out/blocks-65-128.log"},
      {split_scenario(), "out/blocks-193-200.index"},
      {extract_scenario(), "out/blocks-20-120.log"},
      {merge_scenario(), "merged/blocks-1-150.index"},
   };
   const fs::path pristine = base / "pristine";
   const fs::path work = base / "work";
   for (const auto& c : cases) {
      SCOPED_TRACE(c.sc.name + ", a directory at " + c.in_the_way);
      fs::remove_all(pristine);
      const baseline b = measure(c.sc, pristine, work);
      if (!b.ok) return;
      copy_dir(pristine, work);
      fs::create_directories(work / c.in_the_way / "kept");
      const auto before = without_locks(snapshot(work));
      const auto refused = run(c.sc.command, work, -1);
      EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
      EXPECT_NE(refused.err.find(c.in_the_way), std::string::npos) << refused.err;
      // Refused before anything was written: no journal that only the directory's removal would let settle.
      EXPECT_TRUE(without_locks(snapshot(work)) == before) << names(snapshot(work));
      // Again, as an operator who has not yet looked would run it.
      const auto again = run(c.sc.command, work, -1);
      EXPECT_EQ(again.status, 255) << again.out << again.err;
      EXPECT_TRUE(without_locks(snapshot(work)) == before) << names(snapshot(work));
      fs::remove_all(work / c.in_the_way);
      const auto rerun = run(c.sc.command, work, -1);
      EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
      EXPECT_TRUE(snapshot(work) == b.expected) << names(snapshot(work)) << "expected:\n" << names(b.expected);
   }
}

// ---- a second command while one runs ----

TEST_F(crash_commands, a_second_writing_command_is_refused_while_one_runs) {
   struct running_case {
      std::string name;
      std::function<void(const fs::path& root)> prepare;
      std::vector<std::string> first;
      std::vector<std::string> second;
      // The first command's file-changing calls until it holds every lock that keeps the second
      // out: each lock is taken right after the lock file's open, one call of its own; a source
      // that readers share keeps out only writers, so an extract into a split's output folder
      // meets the split once it has made that folder, given it its access, put it at its name
      // and locked it (its call 6).
      int locks;
   };
   const std::vector<running_case> cases = {
      {"trim while a trim runs", [](const fs::path& r) { write_log(r / "blocks", 1, 200); }, trim("50", "150"),
       trim("0", "100"), 1},
      {"make-index while a vacuum runs",
       [](const fs::path& r) { write_log(r / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, std::nullopt}); },
       {"block-log", "--blocks-dir", "blocks", "vacuum"}, {"block-log", "--blocks-dir", "blocks", "make-index"}, 1},
      {"extract into the folder a split writes", [](const fs::path& r) { write_log(r / "blocks", 1, 200); },
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "10", "--last", "20", "--output-dir",
        "out"},
       6},
   };
   const fs::path pristine = base / "pristine";
   const fs::path work = base / "work";
   const fs::path capture = base / "second";
   fs::create_directories(capture);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(pristine);
      fs::create_directories(pristine);
      c.prepare(pristine);
      copy_dir(pristine, work);
      ASSERT_EQ(run(c.first, work, -1).status, 0);
      const auto expected = snapshot(work);
      copy_dir(pristine, work);
      const auto counted = run(c.first, work, 0);
      ASSERT_EQ(counted.status, 0) << counted.err;
      // Held at its first change once it holds its locks, in the middle of its work and at its
      // last change.
      ASSERT_GT(counted.counted_calls, c.locks);
      for (const int step : {c.locks + 1, std::max(c.locks + 1, counted.counted_calls / 2), counted.counted_calls}) {
         SCOPED_TRACE("first command held before file-changing call " + std::to_string(step) + " of " +
                      std::to_string(counted.counted_calls));
         copy_dir(pristine, work);
         bool second_ran = false;
         const auto first = run(c.first, work, step, std::nullopt, SIGKILL, [&] {
            const auto before = snapshot(work);
            const auto second =
                program_run::run_brivon_util(c.second, capture, {.cwd = work, .tmpdir = std::nullopt});
            EXPECT_EQ(second.status, 255) << second.out << second.err;
            EXPECT_NE(second.err.find("in use by another process"), std::string::npos) << second.err;
            EXPECT_NE(second.err.find(work.generic_string()), std::string::npos) << second.err;
            EXPECT_EQ(snapshot(work), before) << "the refused command changed files:\n" << names(snapshot(work));
            second_ran = true;
         });
         EXPECT_TRUE(second_ran);
         // The first one, never disturbed, ends as it would have alone.
         EXPECT_EQ(first.status, 0) << first.out << first.err;
         EXPECT_EQ(snapshot(work), expected) << names(snapshot(work));
      }
   }
}

// ---- outputs and temporary state of commands ended by a signal ----

class interrupted_outputs : public crash_commands {
 protected:
   void SetUp() override {
      crash_commands::SetUp();
      if (IsSkipped()) return;
      tmp = base / "tmp";
      fs::create_directories(tmp);
      // The programs (and this process) take their temporary folder from TMPDIR.
      if (const char* old = ::getenv("TMPDIR")) saved_tmpdir = old;
      ::setenv("TMPDIR", tmp.c_str(), 1);
      snapshots = base / "snapshots";
      fs::create_directories(snapshots);
      if (!program_run::golden_writer_output("full_snapshots.py", snapshots))
         GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
   }
   void TearDown() override {
      if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
      else ::unsetenv("TMPDIR");
      crash_commands::TearDown();
   }

   /// Names in `dir` that a writer of `target` uses for its new file.
   static std::vector<std::string> temporaries_of(const fs::path& target) {
      std::vector<std::string> found;
      for (const auto& e : fs::directory_iterator(target.parent_path()))
         if (e.path().filename().string().rfind("." + target.filename().string() + ".tmp-", 0) == 0)
            found.push_back(e.path().filename().string());
      return found;
   }
   std::vector<std::string> in_tmp() const {
      std::vector<std::string> found;
      for (const auto& e : fs::directory_iterator(tmp)) found.push_back(e.path().filename().string());
      std::sort(found.begin(), found.end());
      return found;
   }

   fs::path tmp;
   fs::path snapshots;
   std::optional<std::string> saved_tmpdir;
};

TEST_F(interrupted_outputs, a_signal_at_any_point_leaves_no_temporary_state_and_no_partial_output) {
   struct output_case {
      std::string name;
      std::function<void(const fs::path& root)> prepare;
      std::vector<std::string> command;
   };
   const fs::path v8 = snapshots / "v8.bin";
   const std::vector<output_case> cases = {
      {"snapshot to-json", [&](const fs::path& r) { fs::copy_file(v8, r / "in.bin"); },
       {"snapshot", "to-json", "-i", "in.bin", "-o", "out.json", "--db-size", "64"}},
      {"print-log -o", [](const fs::path& r) { write_log(r / "blocks", 1, 300, {}, 200); },
       {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "out.json"}},
   };
   const int signals[] = {SIGINT, SIGTERM, SIGHUP};
   const fs::path pristine = base / "pristine";
   const fs::path work = base / "work";
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(pristine);
      fs::create_directories(pristine);
      c.prepare(pristine);
      // An earlier output stays as it is unless a run completes.
      program_run::write_file(pristine / "out.json", "the old output");
      copy_dir(pristine, work);
      const auto counted = run(c.command, work, 0);
      ASSERT_EQ(counted.status, 0) << counted.err;
      ASSERT_TRUE(in_tmp().empty());
      const std::string complete = program_run::read_file(work / "out.json");
      ASSERT_NE(complete, "the old output");
      const int points = sanitized_build ? 4 : 9;
      for (int k = 0; k < points; ++k) {
         const int step = std::max(1, counted.counted_calls * k / points);
         const int sig = signals[k % 3];
         SCOPED_TRACE("signal " + std::to_string(sig) + " at file-changing call " + std::to_string(step) + " of " +
                      std::to_string(counted.counted_calls));
         copy_dir(pristine, work);
         const auto r = run(c.command, work, step, std::nullopt, sig);
         // Cleaned up, then ended as the signal ends a program.
         EXPECT_EQ(r.term_signal, sig) << "status " << r.status << "\n" << r.err;
         EXPECT_TRUE(in_tmp().empty()) << c.name << " left in the temporary folder: " << join(in_tmp());
         // The old output, or (a signal after the new one was put in place) the complete new one.
         const std::string now = program_run::read_file(work / "out.json");
         EXPECT_TRUE(now == "the old output" || now == complete) << now.size() << " bytes";
         EXPECT_TRUE(temporaries_of(work / "out.json").empty()) << join(temporaries_of(work / "out.json"));
         fs::remove_all(tmp);
         fs::create_directories(tmp);
      }
   }
}

TEST_F(interrupted_outputs, a_signal_pending_while_the_handler_empties_the_state_folder_does_not_cut_it_short) {
   // Held at each point with another signal pending at every read of a directory that the
   // cleanup makes: a busy machine's timing, every run.
   const std::vector<std::string> command = {"snapshot", "to-json", "-i", "in.bin", "-o", "out.json", "--db-size", "64"};
   const int signals[] = {SIGINT, SIGTERM, SIGHUP};
   const fs::path pristine = base / "pristine";
   const fs::path work = base / "work";
   fs::create_directories(pristine);
   fs::copy_file(snapshots / "v8.bin", pristine / "in.bin");
   program_run::write_file(pristine / "out.json", "the old output");
   copy_dir(pristine, work);
   const auto counted = run(command, work, 0);
   ASSERT_EQ(counted.status, 0) << counted.err;
   ASSERT_TRUE(in_tmp().empty());
   const std::string complete = program_run::read_file(work / "out.json");
   int with_state = 0;
   const int points = sanitized_build ? 4 : 9;
   for (int k = 0; k < points; ++k) {
      const int step = std::max(1, counted.counted_calls * k / points);
      const int sig = signals[k % 3];
      SCOPED_TRACE("signal " + std::to_string(sig) + " at file-changing call " + std::to_string(step) + " of " +
                   std::to_string(counted.counted_calls));
      copy_dir(pristine, work);
      size_t state_entries = 0;
      busy_cleanup busy;
      busy.pending = SIGCHLD;
      busy.before_signal = [&] {
         std::error_code ec;
         for (const auto& e : fs::recursive_directory_iterator(tmp, ec)) {
            (void)e;
            ++state_entries;
         }
      };
      const auto r = run(command, work, step, std::nullopt, sig, {}, busy);
      EXPECT_EQ(r.term_signal, sig) << "status " << r.status << "\n" << r.err;
      // A state folder with entries in it is read to be emptied: the other signal was pending then.
      if (state_entries > 1) {
         ++with_state;
         EXPECT_GT(r.made_pending, 0) << state_entries << " entries in the temporary folder at the signal";
      }
      EXPECT_TRUE(in_tmp().empty()) << "snapshot to-json left in the temporary folder: " << join(in_tmp());
      const std::string now = program_run::read_file(work / "out.json");
      EXPECT_TRUE(now == "the old output" || now == complete) << now.size() << " bytes";
      EXPECT_TRUE(temporaries_of(work / "out.json").empty()) << join(temporaries_of(work / "out.json"));
      fs::remove_all(tmp);
      fs::create_directories(tmp);
   }
   // Most points lie in the load, while the state folder is full.
   EXPECT_GE(with_state, points / 2);
}

TEST_F(interrupted_outputs, the_next_run_removes_what_a_run_killed_outright_left_and_nothing_else) {
   const fs::path work = base / "work";
   fs::create_directories(work);
   fs::copy_file(snapshots / "v8.bin", work / "in.bin");
   const std::vector<std::string> command = {"snapshot", "to-json", "-i", "in.bin", "-o", "out.json", "--db-size", "64"};
   const auto counted = run(command, work, 0);
   ASSERT_EQ(counted.status, 0) << counted.err;
   const std::string complete = program_run::read_file(work / "out.json");
   fs::remove(work / "out.json");

   // Killed in the middle of its work: its temporary state and output stay behind.
   const auto killed = run(command, work, std::max(1, counted.counted_calls / 2));
   ASSERT_TRUE(killed.killed);
   ASSERT_EQ(in_tmp().size(), 1u) << join(in_tmp());
   const std::string left_state = in_tmp().front();
   EXPECT_EQ(left_state.rfind("jx-to-json-", 0), 0u) << left_state;
   ASSERT_EQ(temporaries_of(work / "out.json").size(), 1u);

   // What must stay: names alike that are not a dead run's leftovers.
   const pid_t dead = [] {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      ::waitpid(child, nullptr, 0);
      return child;
   }();
   const std::string live = std::to_string(::getpid());
   const std::string gone = std::to_string(dead);
   // A run's folder is judged by its lock alone: one whose lock is held stays, whatever process
   // the number in its name is.
   const fs::path running = tmp / ("jx-to-json-" + gone + "-abcdef");
   fs::create_directories(running);
   program_run::write_file(running / ".lock", "");
   const int running_lock = ::open((running / ".lock").c_str(), O_RDWR | O_CLOEXEC);
   ASSERT_NE(running_lock, -1);
   ASSERT_EQ(jx::directory_lock::kernel_lock_call(running_lock), 0);
   fs::create_directories(tmp / ("jx-snapshot-" + gone + "-abcdef"));        // another tag
   fs::create_directories(tmp / ("jx-to-json-" + gone + "-abc"));            // another pattern
   program_run::write_file(tmp / ("jx-to-json-" + gone + "-fedcba"), "a file");  // not a directory
   fs::create_directories(base / "elsewhere" / "keep");
   fs::create_directory_symlink(base / "elsewhere", tmp / ("jx-to-json-" + gone + "-linkto"));  // a link
   fs::create_directories(tmp / ("jx-to-json-" + gone + "-qwerty") / "state");  // a dead run's: removed
   // Named with a process that runs (this one; in a container, pid 1), its lock free: removed.
   fs::create_directories(tmp / ("jx-to-json-" + live + "-uvwxyz") / "state");
   // The new file of a writer that still runs (this process holds its lock, the kind a writer
   // takes).
   const fs::path busy = work / ".out.json.tmp-busy0000";
   const int busy_fd = ::open(busy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   ASSERT_NE(busy_fd, -1);
   ASSERT_EQ(jx::directory_lock::kernel_lock_call(busy_fd), 0);
   std::vector<std::string> kept = in_tmp();
   kept.erase(std::remove(kept.begin(), kept.end(), left_state), kept.end());
   kept.erase(std::remove(kept.begin(), kept.end(), "jx-to-json-" + gone + "-qwerty"), kept.end());
   kept.erase(std::remove(kept.begin(), kept.end(), "jx-to-json-" + live + "-uvwxyz"), kept.end());

   const auto next = run(command, work, -1);
   EXPECT_EQ(next.status, 0) << next.err;
   EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(work / "out.json"), complete));
   EXPECT_EQ(in_tmp(), kept);
   EXPECT_TRUE(fs::is_directory(base / "elsewhere" / "keep"));
   EXPECT_EQ(temporaries_of(work / "out.json"), std::vector<std::string>{busy.filename().string()});
   ::close(busy_fd);
   ::close(running_lock);
}
