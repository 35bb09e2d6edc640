#pragma once
// Test helper: the clock a controller's own budgets read (controller::config::clock), held
// still so that no pause of the machine spends an apply pass's time or ages a block past the
// vote rule; a test about such a budget moves it itself.

#include <jx/time.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace brivon_test {

/// Stands at the instant it was made until a test sets or advances it. Copies share the one
/// instant; the controller's vote pool may read it on its own thread.
class held_clock {
 public:
   held_clock() : at_(std::make_shared<std::atomic<int64_t>>(jx::time_point::now().time_since_epoch().count())) {}

   jx::time_point now() const { return jx::time_point(jx::microseconds(at_->load())); }
   void set(jx::time_point t) { at_->store(t.time_since_epoch().count()); }
   void advance(jx::microseconds d) { at_->fetch_add(d.count()); }

   /// What controller::config::clock is given: reads this clock, whichever copy outlives it.
   std::function<jx::time_point()> reader() const {
      return [at = at_] { return jx::time_point(jx::microseconds(at->load())); };
   }

 private:
   std::shared_ptr<std::atomic<int64_t>> at_;
};

}  // namespace brivon_test
