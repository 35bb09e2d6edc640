#pragma once
// Temporary files and directories that must not outlive a process ended by a signal.
//
// A writer registers what it is making (a temporary output beside its target, a temporary
// state directory) for as long as it exists. When the handlers are installed, SIGINT,
// SIGTERM and SIGHUP first remove every registered entry (a directory with everything in
// it) and then end the process with the signal's usual status, as if no handler were there.
// The handler does only async-signal-safe work: system calls on paths (or folder descriptors
// and names) copied in advance, with every other signal blocked. Registering a path costs no
// system call, one in a folder held open a single one, so writers register whether or not a
// handler runs; they register an entry as pending, make it and say so
// (made()) inside a `creation`, so that no signal finds the one without the other. A handler
// removes only what was made: a name whose creation failed (EEXIST: another process's file)
// is never touched.

#include <filesystem>

#include <signal.h>

namespace jx {

namespace detail {
struct cleanup_entry;
}

class cleanup_on_signal {
 public:
   enum class kind { file, directory };
   /// Whether what the path names exists yet: a pending one is left alone until made().
   enum class stage { pending, made };

   cleanup_on_signal() noexcept = default;
   /// Registers `path` (made absolute). Throws std::filesystem::filesystem_error naming the path
   /// when it cannot be registered (its absolute form cannot be made, or is PATH_MAX bytes or
   /// longer): register before making anything, so that nothing is made unregistered.
   cleanup_on_signal(const std::filesystem::path& path, kind k, stage s = stage::made);
   /// Registers the entry `path` names (made absolute), its last component in the folder open at
   /// `dir_fd`: it is removed in that folder, under a duplicate of the descriptor this
   /// registration holds until it is released, never through its path resolved again (a folder
   /// swapped for a link meanwhile leads the removal nowhere else). Throws as the one above, and
   /// when the path names no entry of a folder or the descriptor cannot be duplicated.
   cleanup_on_signal(int dir_fd, const std::filesystem::path& path, kind k, stage s = stage::made);
   /// Forgets the entry; what it names is left as it is.
   ~cleanup_on_signal() { release(); }

   cleanup_on_signal(cleanup_on_signal&& other) noexcept : _entry(other._entry) { other._entry = nullptr; }
   cleanup_on_signal& operator=(cleanup_on_signal&& other) noexcept;
   cleanup_on_signal(const cleanup_on_signal&) = delete;
   cleanup_on_signal& operator=(const cleanup_on_signal&) = delete;

   /// Says that the pending entry now exists (its creation succeeded). Call it inside the
   /// `creation` that made it.
   void made() noexcept;
   /// As made(), for a folder registered in a folder descriptor that is now made and open as
   /// `folder_fd` (opened for listing; the registration takes it over): it is emptied through
   /// that descriptor and its name removed only while that name stands for it, never what was
   /// exchanged in at the name (see made_folder.hpp).
   void made(int folder_fd) noexcept;
   /// Forgets the entry now (once its file is renamed into place or removed, or when its
   /// creation failed).
   void release() noexcept;
   bool registered() const noexcept { return _entry != nullptr; }
   /// Removes the made entry now, as a signal would (a folder with all it holds; a link is
   /// removed, never followed), in the folder it was registered in when registered with one,
   /// whatever its path leads to by now: 0, or the error of a removal that left it there. The
   /// registration stays until released. A pending entry is left alone.
   std::error_code remove_now() const noexcept;

   /// Makes "create an entry, then register it (or forget it when the creation failed)" one
   /// step for the handlers, on any thread: while it lives, SIGINT, SIGTERM and SIGHUP wait on
   /// this thread, and a handler that runs on another one waits for it to end before removing
   /// what is registered. Keep it short: it holds up a handler, which waits for it however long
   /// it runs, and gives up only on one that sleeps for about two seconds (blocked, as on a lock
   /// of the thread the handler interrupted). A creation that ends after that removes what was
   /// made itself (the handler may have passed it) and then waits for the process to end.
   class creation {
    public:
      creation() noexcept;
      ~creation();
      creation(const creation&) = delete;
      creation& operator=(const creation&) = delete;

    private:
      sigset_t _saved_mask;
      int _slot = -1;  ///< this thread's slot among the creating threads
   };

   /// Removes everything registered now, as the handlers do, for a handler of another signal
   /// that ends the process itself (a fault it tells in words): async-signal-safe, with every
   /// signal blocked meanwhile. Once per process: a second call, on any thread, waits for the
   /// process to end.
   static void remove_registered() noexcept;

   /// Installs the handlers of SIGINT, SIGTERM and SIGHUP for the whole process (again: no
   /// effect). A signal that the process ignores stays ignored.
   static void install_handlers();

 private:
   void fill(int dir_fd, const std::filesystem::path& path, kind k, stage s);
   detail::cleanup_entry* _entry = nullptr;
};

}  // namespace jx
