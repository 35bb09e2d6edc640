#pragma once
// An exclusive lock on a directory, held against other processes.
//
// The lock is an open-file-description lock (fcntl F_OFD_SETLK, a write lock on a span keyed by
// the directory's inode number, so that a lock file with a name in two directories, a hard-link
// copy's, locks each on its own) on a lock file inside the directory, which the holder opens for reading and writing
// and creates when missing. Byte-range locks are what network file systems (NFS) carry out,
// and a write lock there needs a descriptor open for writing, which a directory itself never
// is. A lock file, once made, stays, whoever made it and however its command ended: a process
// that removed it while another one opens it would leave the two locking different files. It
// serves every account that may write the directory (see try_lock). Two cases alone take it
// away: a folder a failed command made, removed whole with it (remove_unheld(), while its lock
// is held whole: no folder stays for a second lock file), and a file that the same call made and
// then found its file system unable to lock: no one can hold a lock on it there, so no second
// holder can arise. The lock is taken without waiting and
// released when its last holder in the process lets it go, or when the process ends in any
// way (the kernel drops it with the descriptor), so a crashed holder leaves no stale lock.
// Within one process the lock is shared: taking it again (the same lock file of the same
// directory) while this process holds it succeeds, so nested steps of one operation may each
// take it. Lock files of other names in the same directory are other locks.

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

namespace jx {

class directory_lock {
 public:
   /// Takes a lock of `type` (F_WRLCK, or F_RDLCK for a shared one) on the whole file open as
   /// `fd` without waiting: 0, or -1 with errno set (EAGAIN or EACCES when another holder has
   /// it).
   using lock_call = int (*)(int fd, short type);

   /// A failed system call of try_lock: its errno, and whether it was the directory's or the
   /// lock file's (its message names that path).
   class failure : public std::system_error {
    public:
      enum class step {
         open_directory,  ///< the directory cannot be opened (for reading) or examined
         open_lock_file,  ///< the lock file cannot be opened for writing (or created) or examined
         lock,            ///< the lock call failed for another reason than another holder
      };
      failure(int err, step s, const std::string& what)
          : std::system_error(err, std::generic_category(), what), _step(s) {}
      step where() const noexcept { return _step; }
      /// The owner of a lock file that this user may not open (another user's, root's).
      std::optional<uid_t> owner() const noexcept { return _owner; }
      void set_owner(uid_t uid) noexcept { _owner = uid; }
      /// The group and permission bits of that lock file, when its owner is known.
      std::optional<std::pair<gid_t, mode_t>> group_and_mode() const noexcept { return _group_and_mode; }
      void set_group_and_mode(gid_t gid, mode_t mode) noexcept { _group_and_mode.emplace(gid, mode); }

    private:
      step _step;
      std::optional<uid_t> _owner;
      std::optional<std::pair<gid_t, mode_t>> _group_and_mode;
   };

   /// Locks `dir` through its lock file `dir`/`file_name`. Empty when another process holds
   /// the lock. Throws `failure` naming the directory or the lock file when the directory
   /// cannot be opened for reading (its holder changes it, and so lists it: a directory this
   /// user may enter and write but not list is refused before anything is made there), the
   /// lock file cannot be opened for writing (with its owner, when this
   /// user may not open it), or it cannot be locked for another reason (see no_lock_support()
   /// for a file system that has no locks); and std::runtime_error naming the lock file when it
   /// is not a regular file, or when this process holds it only shared. A lock file made here
   /// takes what a run makes to serve the directory takes (jx::folder_access::to_serve), whoever
   /// made it and whatever the umask: the directory's group, read and write for each class the
   /// directory lets write (its group, its ACL's entries, others), read for each it lets only
   /// enter, and nothing for a class that may not read the file it guards (note_guarded_file);
   /// run as root, it is the directory owner's. A look at the directory, its ACL or that file
   /// that fails makes no lock file and throws `failure` at step::open_lock_file. A lock file
   /// that stands is taken by whoever may open it for what it does, however many names it has
   /// (an empty regular file: locking it writes nothing); one that lacks what a new one takes (an
   /// earlier build's, one a root run stopped before it gave it) is given it by the next run
   /// that takes it whole and may: its owner's, or root's.
   static std::optional<directory_lock> try_lock(const std::filesystem::path& dir, const std::string& file_name);

   /// As try_lock, for a reader that holds the lock whole only to settle a stopped run there and
   /// then shares it (share()): its whole lock is told apart from a writer's by another reader's
   /// look (look_for_settling_reader), which waits for it to share rather than refuse; to every
   /// writer it is a whole lock all the same.
   static std::optional<directory_lock> try_lock_to_read(const std::filesystem::path& dir,
                                                         const std::string& file_name);

   /// Takes a shared lock of `dir` (a read lock on its lock file, opened for reading only and
   /// never created): many readers hold it at once, and no holder of try_lock's lock while they
   /// do. Empty when another process holds try_lock's lock. Throws `failure` as try_lock does,
   /// with ENOENT at step::open_lock_file when there is no lock file; a lock this process holds
   /// already, of either kind, is shared.
   static std::optional<directory_lock> try_lock_shared(const std::filesystem::path& dir, const std::string& file_name);

   /// The lock of `dir` when this process holds it already (of either kind), taken once more;
   /// empty when it does not. Throws `failure` when the directory cannot be opened.
   static std::optional<directory_lock> held_here(const std::filesystem::path& dir, const std::string& file_name);

   /// Gives the lock file `file_name` of `dir`, whose lock this process holds whole, what a
   /// lock file made there now takes (see try_lock), where it lacks it and this process may give
   /// it: a run as root stopped before it gave it left it root's, in a folder that is another
   /// account's by now (given back to it while the lock is held). True when given; false where
   /// it is not such a file or the lock is not held so. Throws `failure`.
   static bool give_left_by_a_stopped_root_run(const std::filesystem::path& dir, const std::string& file_name);

   /// Names `guarded_name` the file that lock files named `lock_file_name` guard (a blocks
   /// folder's log): a lock file made there lets no class open it that may not read that file.
   static void note_guarded_file(const std::string& lock_file_name, const std::string& guarded_name);

   /// True when this lock is a shared one (try_lock_shared's).
   bool shared() const;

   /// Lets readers in beside this holder, who only reads from now on: once no holder taken by
   /// try_lock in this process keeps it whole (a nested step that changes the directory), the
   /// whole lock becomes a shared one at once (the read lock takes the write lock's place in one
   /// call, so no writer gets in between). True when it is shared now; false when it stays whole
   /// (another holder here keeps it so, or the lock call failed). A try_lock of this process
   /// takes it whole again, where no other process shares it then.
   bool share() noexcept;

   /// Removes the lock file `file_name` of the folder open at `dir_fd`, a folder a failed
   /// command made and now removes whole, only while this process holds its lock whole, taken
   /// without waiting, and only where the name still is the file locked: a process that opened
   /// it and locks it later finds its name gone and takes the lock again, and one that holds it
   /// keeps it. True when removed; false when another process holds it or any call fails (the
   /// file then stays, and with it the folder).
   static bool remove_unheld(int dir_fd, const std::string& file_name) noexcept;

   /// What a look at whether another process holds a lock found. A look that failed is no
   /// answer: it is told as not known, with the call that failed.
   struct holder_look {
      enum class answer {
         free,     ///< no other process holds it (there is no lock file: no one can hold it)
         held,     ///< another process holds it
         unknown,  ///< it cannot be told: the lock file cannot be opened, or the lock not asked
      };
      answer found = answer::free;
      int error = 0;       ///< for unknown: the errno of the call that failed
      std::string failed;  ///< for unknown: that call in words, naming its file
      bool held() const noexcept { return found == answer::held; }
      bool known() const noexcept { return found != answer::unknown; }
      /// For unknown: the failed call and the system's reason, in words.
      std::string reason() const;
   };

   /// Whether another process holds the lock of `dir` now, of either kind. Opens the lock file
   /// only for reading, creates nothing and takes nothing.
   static holder_look look_for_holder(const std::filesystem::path& dir, const std::string& file_name);
   /// The same look in the folder open as `dir_fd` (any descriptor of it, O_PATH will do), for a
   /// caller that holds the folder already; `dir` names it in the words of a failed look.
   static holder_look look_for_holder_at(int dir_fd, const std::filesystem::path& dir, const std::string& file_name);

   /// Whether another process holds the lock of `dir` whole now (try_lock's lock, which whoever
   /// changes the directory holds; a shared holder only reads). Takes and creates nothing, as
   /// look_for_holder.
   static holder_look look_for_whole_holder(const std::filesystem::path& dir, const std::string& file_name);

   /// Whether the process that holds the lock of `dir` whole now is a reader that settles the
   /// folder before it shares it (try_lock_to_read's lock): held; free where no one holds it
   /// whole, or a writer does. Takes and creates nothing, as look_for_holder.
   static holder_look look_for_settling_reader(const std::filesystem::path& dir, const std::string& file_name);

   /// Who holds the lock of `dir` whole now, told in one look, so that a holder that changes
   /// between two looks is never taken for another: no one, a reader that settles the folder
   /// before it shares it (try_lock_to_read's lock), another holder (a writer), or unknown where
   /// the look failed. Takes and creates nothing, as look_for_holder.
   enum class whole_holder { none, settling_reader, other, unknown };
   static whole_holder look_at_whole_holder(const std::filesystem::path& dir, const std::string& file_name);

   /// look_for_holder(...).held(): false also when it cannot tell.
   static bool held_by_another_process(const std::filesystem::path& dir, const std::string& file_name);

   /// look_for_whole_holder(...).held(): false also when it cannot tell.
   static bool held_whole_by_another_process(const std::filesystem::path& dir, const std::string& file_name);

   /// True for the answers of a lock call on a file system that supports no locks (or no
   /// open-file-description locks): nothing can keep another process out there.
   static bool no_lock_support(int err) noexcept;

   /// Replaces the kernel call that takes the lock (for tests that give it another file
   /// system's rules); returns the one it replaces. Null restores the kernel's.
   static lock_call set_lock_call(lock_call call) noexcept;
   /// The kernel's own lock call.
   static int kernel_lock_call(int fd, short type = F_WRLCK);
   /// Takes the write lock on the whole file open for writing as `fd` through the lock call in
   /// use (the kernel's unless replaced): for other files than a directory's lock file, locked
   /// while their writer lives. 0, or -1 with errno set.
   static int lock_open_file(int fd);
   /// Takes a read lock on the whole file open for reading as `fd` through the lock call in
   /// use: refused (EAGAIN or EACCES) while another open of the file holds the write lock of
   /// lock_open_file, so it tells whether such a writer still lives without needing to open
   /// its file for writing (which a read-only file refuses). 0, or -1 with errno set.
   static int lock_open_file_shared(int fd);


   directory_lock(directory_lock&& other) noexcept
       : _key(std::move(other._key)), _held(std::exchange(other._held, false)), _whole(std::exchange(other._whole, false)) {}
   directory_lock& operator=(directory_lock&& other) noexcept;
   directory_lock(const directory_lock&) = delete;
   directory_lock& operator=(const directory_lock&) = delete;
   ~directory_lock();

 private:
   /// The directory (device and inode) and the lock file's name in it.
   using key_type = std::tuple<dev_t, ino_t, std::string>;
   directory_lock(key_type key, bool whole) : _key(std::move(key)), _held(true), _whole(whole) {}
   void release() noexcept;

   key_type _key{};
   bool _held = false;
   /// Taken by try_lock, and not shared since: it keeps the lock whole.
   bool _whole = false;
};

}  // namespace jx
