#pragma once
// A batch of tasks run on a few temporary threads while the calling thread waits, reporting
// progress at a fixed period. The threads exist only for one run(); the first failure (by
// thread index) comes back to the caller unchanged. The wait between two progress reports
// can be handed in instead of the period, so that a test decides when a report is due.

#include <korvo/chain/thread_utils.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace korvo::chain {

/// Waits for one thread's end of work: true once `done` is ready, false when a progress
/// report is due first.
using progress_wait = std::function<bool(std::future<void>& done)>;

/// The wait of a fixed period: a report after every `period` without the thread's end.
template <typename Rep, typename Period>
progress_wait progress_every(const std::chrono::duration<Rep, Period>& period) {
   return [period](std::future<void>& done) { return done.wait_for(period) == std::future_status::ready; };
}

template <typename Work>
class sync_threaded_work {
 public:
   /// Post the batch's tasks here before run().
   boost::asio::io_context& event_loop() { return _ioc; }

   template <typename Rep, typename Period, typename OnTimeout>
   void run(uint32_t num_threads, const std::chrono::duration<Rep, Period>& period, OnTimeout&& on_timeout) {
      run(num_threads, progress_every(period), std::forward<OnTimeout>(on_timeout));
   }

   /// Calls `on_timeout` each time `wait` answers that a report is due before a thread ends.
   template <typename OnTimeout>
   void run(uint32_t num_threads, const progress_wait& wait, OnTimeout&& on_timeout) {
      std::vector<std::promise<void>> done(num_threads);
      std::vector<std::thread> threads;
      threads.reserve(num_threads);
      struct joiner {
         std::vector<std::thread>& t;
         ~joiner() {
            for (auto& th : t)
               if (th.joinable()) th.join();
         }
      } join_all{threads};

      for (uint32_t i = 0; i < num_threads; ++i) {
         threads.emplace_back([this, i, &done]() {
            try {
               set_current_thread_name_to_typename(typeid(sync_threaded_work*), i);
               _ioc.run();
               done[i].set_value();
            } catch (...) {
               _ioc.stop();
               done[i].set_exception(std::current_exception());
            }
         });
      }

      for (uint32_t i = 0; i < num_threads; ++i) {
         auto f = done[i].get_future();
         while (!wait(f)) on_timeout();
         f.get();
      }
   }

 private:
   boost::asio::io_context _ioc;
};

}  // namespace korvo::chain
