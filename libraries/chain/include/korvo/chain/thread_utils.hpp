#pragma once
// Long-lived worker pools: one event loop run by a fixed number of threads, each named
// after the pool's tag type and its index ("merkle-0", "chain-1"). Work reaches a pool only
// by being posted to its event loop. The reaction to an exception that escapes a task is
// chosen by the owner when it starts the pool.

#include <jx/exception/exception.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace korvo::chain {

/// The unqualified name of a type as a thread-name prefix: demangled, everything up to the
/// last "::" dropped and the text cut before its first ">".
std::string thread_name_base_from_typeinfo(const std::type_info& type);

/// Names the calling thread "<prefix>-<index>" and returns the name.
std::string set_current_thread_name_to_typename(const std::type_info& type, uint32_t index);

/// The demangled name of a type (a leading '*' of the stored name skipped).
std::string demangled_type_name(const std::type_info& type);

namespace detail {
/// The log-and-rethrow handling of a thread's set-up failure; call inside a catch handler.
[[noreturn]] void log_and_rethrow_thread_setup_error();
/// Logs "Unexpected exception in a ${n} thread, aborting: ${e}" and aborts.
[[noreturn]] void abort_on_pool_exception(const std::string& name_base, const jx::exception& e);
/// Logs "Exiting thread ${t} on exception: ${e}".
void log_thread_exit(const std::string& thread_name, const std::string& details);
/// Logs "Exiting thread ${t} on unknown exception".
void log_thread_exit_unknown(const std::string& thread_name);
/// Wraps the standard exception being handled as the thread loop reports it.
jx::std_exception_wrapper wrap_task_exception(const std::exception& e);
/// Wraps the non-standard exception being handled.
jx::unhandled_exception wrap_unknown_task_exception();
void log_pool_stopping(const std::string& pool_name);
void log_pool_stopped(const std::string& pool_name);
}  // namespace detail

template <typename NamePrefixTag>
class named_thread_pool {
 public:
   using on_except_t = std::function<void(const jx::exception&)>;
   using init_t = std::function<void(size_t)>;

   named_thread_pool() = default;
   named_thread_pool(const named_thread_pool&) = delete;
   named_thread_pool& operator=(const named_thread_pool&) = delete;
   named_thread_pool(named_thread_pool&&) = delete;
   named_thread_pool& operator=(named_thread_pool&&) = delete;

   ~named_thread_pool() {
      stop();
      _ioc_work.reset();
      _thread_pool.clear();
   }

   boost::asio::io_context& event_loop() noexcept { return _ioc; }

   /// Starts num_threads threads and returns once every one of them is named and has run
   /// `init`. A set-up failure of any thread is rethrown here after all threads passed
   /// set-up; the threads that did start keep running until stop().
   void start(size_t num_threads, on_except_t on_except, init_t init = {}) {
      JX_ASSERT(!_ioc_work, "Thread pool already started");
      if (num_threads == 0) return;
      _ioc_work.emplace(boost::asio::make_work_guard(_ioc));
      _ioc.restart();
      _thread_pool.reserve(num_threads);

      std::promise<void> start_complete;
      std::atomic<uint32_t> threads_remaining{static_cast<uint32_t>(num_threads)};
      std::exception_ptr pending_exception;
      std::mutex pending_exception_mutex;

      try {
         for (size_t i = 0; i < num_threads; ++i) {
            _thread_pool.emplace_back([this, i, on_except, init, &start_complete, &threads_remaining,
                                       &pending_exception, &pending_exception_mutex]() {
               run_thread(i, on_except, init, start_complete, threads_remaining, pending_exception,
                          pending_exception_mutex);
            });
         }
      } catch (...) {
         // Threads already made reference the locals above: release them all before leaving.
         _ioc_work.reset();
         _ioc.stop();
         for (auto& t : _thread_pool)
            if (t.joinable()) t.join();
         _thread_pool.clear();
         throw;
      }
      start_complete.get_future().get();
   }

   /// Ends the threads once their current task has finished and joins them. Queued work
   /// stays in the event loop.
   void stop() {
      if (_thread_pool.empty()) return;
      const std::string pool_name = demangled_type_name(typeid(named_thread_pool*));
      detail::log_pool_stopping(pool_name);
      _ioc_work.reset();
      _ioc.stop();
      for (auto& t : _thread_pool) t.join();
      _thread_pool.clear();
      detail::log_pool_stopped(pool_name);
   }

   /// A reaction that logs the exception and ends the process.
   static on_except_t make_on_except_abort() {
      return [name = thread_name_base_from_typeinfo(typeid(named_thread_pool*))](const jx::exception& e) {
         detail::abort_on_pool_exception(name, e);
      };
   }

 private:
   void run_thread(size_t i, const on_except_t& on_except, const init_t& init, std::promise<void>& start_complete,
                   std::atomic<uint32_t>& threads_remaining, std::exception_ptr& pending_exception,
                   std::mutex& pending_exception_mutex) {
      std::string tn;
      auto count_down = [&]() {
         if (--threads_remaining == 0) {
            std::exception_ptr e;
            {
               std::lock_guard g(pending_exception_mutex);
               e = pending_exception;
            }
            if (e)
               start_complete.set_exception(e);
            else
               start_complete.set_value();
         }
      };
      try {
         try {
            tn = set_current_thread_name_to_typename(typeid(named_thread_pool*), static_cast<uint32_t>(i));
            if (init) init(i);
         } catch (...) {
            detail::log_and_rethrow_thread_setup_error();
         }
      } catch (...) {
         {
            std::lock_guard g(pending_exception_mutex);
            pending_exception = std::current_exception();
         }
         count_down();
         return;
      }
      count_down();

      try {
         _ioc.run();
      } catch (const jx::exception& e) {
         if (!on_except) {
            detail::log_thread_exit(tn, e.to_detail_string());
            throw;
         }
         on_except(e);
      } catch (const std::exception& e) {
         jx::std_exception_wrapper se = detail::wrap_task_exception(e);
         if (!on_except) {
            detail::log_thread_exit(tn, se.to_detail_string());
            throw;
         }
         on_except(se);
      } catch (...) {
         if (!on_except) {
            detail::log_thread_exit_unknown(tn);
            throw;
         }
         on_except(detail::wrap_unknown_task_exception());
      }
   }

   boost::asio::io_context _ioc;
   std::vector<std::thread> _thread_pool;
   std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _ioc_work;
};

}  // namespace korvo::chain
