#pragma once
// The thread's deadline timer as the zul-vm watchdog sees it: expired once the run has timed
// out or been interrupted, with the expiry callback passed straight to the timer.

#include <korvo/chain/platform_timer.hpp>
#include <korvo/chain/webassembly/zul_vm_runtime.hpp>

namespace korvo::chain::webassembly::zul_vm_runtime {

class platform_deadline_timer final : public deadline_timer {
 public:
   explicit platform_deadline_timer(platform_timer& timer) : timer(timer) {}
   explicit platform_deadline_timer(transaction_checktime_timer& t) : timer(t.timer) {}

   bool expired() const override {
      const auto s = timer.timer_state();
      return s == platform_timer::state_t::timed_out || s == platform_timer::state_t::interrupted;
   }
   void set_expiration_callback(void (*callback)(void*), void* arg) override {
      timer.set_expiration_callback(callback, arg);
   }

 private:
   platform_timer& timer;
};

}  // namespace korvo::chain::webassembly::zul_vm_runtime
