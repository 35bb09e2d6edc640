#pragma once
// Runs an action when the enclosing scope ends, unless cancelled first.
#include <functional>
#include <utility>

namespace jx {

template<typename Callback>
class scoped_exit {
public:
   template<typename C>
   scoped_exit(C&& c) : callback(std::forward<C>(c)) {}

   scoped_exit(scoped_exit&& other) noexcept(std::is_nothrow_move_constructible_v<Callback>)
       : callback(std::move(other.callback)), canceled(other.canceled) {
      other.canceled = true;
   }
   scoped_exit(const scoped_exit&) = delete;
   scoped_exit& operator=(const scoped_exit&) = delete;
   scoped_exit& operator=(scoped_exit&&) = delete;

   // Never throws, also while another exception unwinds the stack: whatever the
   // action throws is dropped. An empty std::function throws bad_function_call,
   // which is dropped the same way, so a guard without an action does nothing.
   ~scoped_exit() {
      if (canceled)
         return;
      try {
         callback();
      } catch (...) {
      }
   }

   void cancel() noexcept { canceled = true; }

private:
   Callback callback;
   bool     canceled = false;
};

template<typename Callback>
scoped_exit(Callback) -> scoped_exit<Callback>;

template<typename Callback>
scoped_exit<std::decay_t<Callback>> make_scoped_exit(Callback&& c) {
   return scoped_exit<std::decay_t<Callback>>(std::forward<Callback>(c));
}

} // namespace jx
