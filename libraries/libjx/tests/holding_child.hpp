#pragma once
// A child process that takes something (a lock, an open log) and holds it until it is killed,
// for a test of what another process meets meanwhile.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace jx_test {

/// A child that runs `take` and, when it returns true with what it took still held (its
/// objects live on in `take`'s frame only until it returns, so `take` calls `held()` itself),
/// waits to be killed. `take(held)`: calls `held()` once it holds what it takes; returning or
/// throwing first means it could not. `ended()` kills and reaps the child.
class holding_child {
 public:
   holding_child() = default;
   holding_child(const holding_child&) = delete;
   holding_child& operator=(const holding_child&) = delete;
   ~holding_child() { ended(); }

   /// Starts the child; true once it holds what it takes.
   template <typename Take>
   bool start(Take take) {
      ended();
      int ready[2];
      if (::pipe(ready) != 0) return false;
      _pid = ::fork();
      if (_pid == 0) {
         ::close(ready[0]);
         const auto held = [&] {
            const char yes = 'y';
            if (::write(ready[1], &yes, 1) != 1) ::_exit(2);
            for (;;) ::pause();
         };
         try {
            take(held);
         } catch (...) {
         }
         const char no = 'n';
         if (::write(ready[1], &no, 1) != 1) ::_exit(2);
         ::_exit(1);
      }
      ::close(ready[1]);
      char said = 0;
      const bool got = _pid > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
      ::close(ready[0]);
      return got;
   }

   /// The child's id while it runs; -1 otherwise.
   pid_t pid() const { return _pid; }

   void ended() {
      if (_pid <= 0) return;
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
      _pid = -1;
   }

 private:
   pid_t _pid = -1;
};

}  // namespace jx_test
