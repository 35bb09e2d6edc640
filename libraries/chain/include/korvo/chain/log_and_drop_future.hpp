#pragma once
// The future of a task posted to a pool that nobody waits for: dropping the wrapper waits for
// the task and logs its failure at warn level instead of losing it. Never throws.

#include <jx/exception/exception.hpp>
#include <jx/log/logger.hpp>
#include <jx/scoped_exit.hpp>

#include <functional>
#include <future>
#include <utility>

namespace korvo::chain {

namespace detail {
/// Logs the exception being handled as "${details}" at warn level (a standard exception
/// wrapped as "rethrow ${what}: ", anything else as "rethrow"). Call inside a catch handler.
void log_dropped_future_exception() noexcept;
}  // namespace detail

template <typename T>
class log_and_drop_future {
 public:
   log_and_drop_future() = default;
   explicit log_and_drop_future(std::future<T>&& f)
       : task_future(std::move(f)), fut_exit_scope_handler([this]() { drop(); }) {}
   log_and_drop_future(const log_and_drop_future&) = delete;
   log_and_drop_future& operator=(const log_and_drop_future&) = delete;

   bool valid() const { return task_future.valid(); }

   /// Takes the result; the wrapper then has nothing left to wait for.
   T get() {
      fut_exit_scope_handler.cancel();
      return task_future.get();
   }

 private:
   void drop() noexcept {
      if (!task_future.valid()) return;
      try {
         task_future.get();
      } catch (...) {
         detail::log_dropped_future_exception();
      }
   }

   std::future<T> task_future;
   jx::scoped_exit<std::function<void()>> fut_exit_scope_handler{std::function<void()>{}};
};

}  // namespace korvo::chain
