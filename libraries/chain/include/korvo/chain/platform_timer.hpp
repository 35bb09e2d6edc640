#pragma once
// The deadline timer of a thread that executes transactions: a one-shot timer backed by
// eight POSIX interval timers (one per generation) that raise SIGRTMIN. The state lives in
// one atomic word that the transaction polls; an optional expiry callback lets a contract
// runtime stop WebAssembly code that never calls back into the chain.
//
// The SIGRTMIN handler may run on any thread. It acts only on signals that the kernel raised
// for a timer of a live platform_timer of this process (anything else is ignored), keeps
// errno intact, and a timer's destruction waits for handlers that are still working on it.

#include <jx/time.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace korvo::chain {

class platform_timer {
 public:
   enum class state_t : uint8_t { running = 0, timed_out = 1, interrupted = 2, stopped = 3 };

   /// The whole state, exchanged as one 32-bit word:
   /// generation × 65536 + callback_in_flight × 256 + state.
   struct timer_state_t {
      state_t state = state_t::stopped;
      bool callback_in_flight = false;
      uint16_t generation = 0;

      constexpr uint32_t word() const {
         return uint32_t(generation) << 16 | uint32_t(callback_in_flight ? 1 : 0) << 8 | uint32_t(state);
      }
      static constexpr timer_state_t from_word(uint32_t w) {
         return {state_t(w & 0xff), ((w >> 8) & 0xff) != 0, uint16_t(w >> 16)};
      }
   };

   using expiration_callback_t = void (*)(void*);

   static constexpr uint16_t generations = 8;

   /// Throws jx::assert_exception when the signal handler or a POSIX timer cannot be set up.
   /// The first timer of the process measures the timer's accuracy (about 0.4 s).
   platform_timer();
   /// Deletes the POSIX timers; neither stops the timer nor touches the callback.
   ~platform_timer();

   platform_timer(const platform_timer&) = delete;
   platform_timer& operator=(const platform_timer&) = delete;

   /// Arms the timer for an absolute deadline; the largest time point arms nothing.
   void start(jx::time_point deadline);
   /// Ends the current run; afterwards no callback of this timer runs until the next start.
   void stop();
   /// Expires the run of that generation (the signal path).
   void expire_now(uint16_t generation) noexcept;
   /// Ends the current run as interrupted; callable from any thread.
   void interrupt_timer() noexcept;
   /// Installs the callback, or removes it when `callback` is null. Throws misc_exception
   /// when a callback is installed already.
   void set_expiration_callback(expiration_callback_t callback, void* data);

   state_t timer_state() const noexcept { return timer_state_t::from_word(state_word.load()).state; }
   /// The generation of the most recent start.
   uint16_t generation() const noexcept { return current_generation; }
   /// Time left on the POSIX timer of the current generation; zero when it is not armed.
   jx::microseconds armed_time_left() const;

   struct impl;

 private:
   friend class transaction_checktime_timer;

   void run_callback_if_free() noexcept;
   void clear_expiration_callback() noexcept;

   std::atomic<uint32_t> state_word{timer_state_t{}.word()};
   bool timer_running_forever = false;
   uint16_t current_generation = 0;
   std::unique_ptr<impl> my;
   std::atomic<bool> callback_lock{false};
   expiration_callback_t expiration_callback = nullptr;
   void* expiration_callback_data = nullptr;
};

/// The thread's timer as one transaction holds it. Moving copies the reference; destroying
/// any wrapper stops the timer and removes its callback.
class transaction_checktime_timer {
 public:
   explicit transaction_checktime_timer(platform_timer& timer) : timer(timer) {}
   transaction_checktime_timer(transaction_checktime_timer&& other) noexcept : timer(other.timer) {}
   transaction_checktime_timer(const transaction_checktime_timer&) = delete;
   transaction_checktime_timer& operator=(const transaction_checktime_timer&) = delete;
   transaction_checktime_timer& operator=(transaction_checktime_timer&&) = delete;
   ~transaction_checktime_timer();

   void start(jx::time_point deadline) { timer.start(deadline); }
   void stop() { timer.stop(); }
   void set_expiration_callback(platform_timer::expiration_callback_t callback, void* data) {
      timer.set_expiration_callback(callback, data);
   }

   platform_timer& timer;
};

/// The lateness figures of one accuracy measurement, in microseconds.
struct timer_accuracy {
   int32_t min = 0;
   int32_t max = 0;
   float weight_sum = 0;   ///< S
   float weighted_sum = 0; ///< T
   float variance = 0;     ///< V
   uint32_t samples = 0;
   /// A sample whose timer had not fired this long after its deadline ended the measurement.
   bool overran = false;

   double mean() const { return weight_sum > 0 ? double(weighted_sum) / double(weight_sum) : 0.0; }
};

/// How long past its deadline one accuracy sample waits for the timer before the measurement
/// gives up (a timer whose signal is blocked everywhere would otherwise hang start-up).
inline constexpr std::chrono::microseconds timer_accuracy_sample_bound{500'000};

/// Runs the 6666 samples on `timer` (which must be stopped) and returns the figures.
timer_accuracy measure_timer_accuracy(platform_timer& timer,
                                      std::chrono::microseconds sample_bound = timer_accuracy_sample_bound);

/// Once per process: measures the timer's lateness and logs the figures at info, with a
/// warning when mean + 2 × stddev exceeds 250 µs. Called by the platform_timer constructor.
void compute_and_print_timer_accuracy(platform_timer& timer);

}  // namespace korvo::chain
