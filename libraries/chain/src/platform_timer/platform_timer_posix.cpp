#include <korvo/chain/platform_timer.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/exception/exception.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <immintrin.h>

namespace korvo::chain {

namespace {

constexpr unsigned generation_shift = 57;
constexpr uintptr_t address_mask = (uintptr_t(1) << generation_shift) - 1;

using state_t = platform_timer::state_t;
using timer_state_t = platform_timer::timer_state_t;

constexpr uint32_t word(state_t s, bool in_flight, uint16_t g) { return timer_state_t{s, in_flight, g}.word(); }

// The live timers of the process. The signal handler only acts on a timer it finds here, so a
// SIGRTMIN sent by another process (or by sigqueue with a made-up value) and a signal still
// queued for a destroyed timer never reach freed or foreign memory. Slots are lock-free so
// that the handler may read them; `in_flight` counts handlers working on the slot's timer.
struct registry_slot {
   std::atomic<platform_timer*> timer{nullptr};
   std::atomic<uint32_t> in_flight{0};
};
constexpr std::size_t registry_size = 1024;
std::array<registry_slot, registry_size> live_timers;

registry_slot* register_timer(platform_timer* t) {
   for (auto& slot : live_timers) {
      platform_timer* expected = nullptr;
      if (slot.timer.compare_exchange_strong(expected, t))
         return &slot;
   }
   return nullptr;
}

void unregister_timer(registry_slot* slot) {
   slot->timer.store(nullptr);
   // A handler that found the timer before the store is still counted here.
   while (slot->in_flight.load() != 0)
      _mm_pause();
}

}  // namespace

struct platform_timer::impl {
   std::array<timer_t, generations> timerid{};
   registry_slot* slot = nullptr;

   static void sig_handler(int, siginfo_t* si, void*);
};

void platform_timer::impl::sig_handler(int, siginfo_t* si, void*) {
   const int saved_errno = errno;
   if (si != nullptr && si->si_code == SI_TIMER) {
      const auto value = reinterpret_cast<uintptr_t>(si->si_value.sival_ptr);
      auto* target = reinterpret_cast<platform_timer*>(value & address_mask);
      const auto g = uint16_t(value >> generation_shift);
      if (target != nullptr && g < generations) {
         for (auto& slot : live_timers) {
            if (slot.timer.load() != target)
               continue;
            slot.in_flight.fetch_add(1);
            if (slot.timer.load() == target)
               target->expire_now(g);
            slot.in_flight.fetch_sub(1);
            break;
         }
      }
   }
   errno = saved_errno;
}

namespace {

struct signal_initer {
   signal_initer() {
      struct sigaction act {};
      sigemptyset(&act.sa_mask);
      act.sa_sigaction = &platform_timer::impl::sig_handler;
      act.sa_flags = SA_SIGINFO | SA_RESTART;
      JX_ASSERT(sigaction(SIGRTMIN, &act, NULL) == 0, "failed to acquire SIGRTMIN signal");
   }
};

}  // namespace

platform_timer::platform_timer() : my(std::make_unique<impl>()) {
   static signal_initer the_signal_initer;

   my->slot = register_timer(this);
   JX_ASSERT(my->slot != nullptr, "too many deadline timers in this process");

   uint16_t created = 0;
   try {
      for (uint16_t i = 0; i < generations; ++i) {
         struct sigevent se {};
         se.sigev_notify = SIGEV_SIGNAL;
         se.sigev_signo = SIGRTMIN;
         se.sigev_value.sival_ptr =
             reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(this) | (uintptr_t(i) << generation_shift));
         JX_ASSERT(timer_create(CLOCK_REALTIME, &se, &my->timerid[i]) == 0, "failed to create timer");
         ++created;
      }
      compute_and_print_timer_accuracy(*this);
   } catch (...) {
      unregister_timer(my->slot);
      for (uint16_t i = 0; i < created; ++i)
         timer_delete(my->timerid[i]);
      throw;
   }
}

platform_timer::~platform_timer() {
   unregister_timer(my->slot);
   for (uint16_t i = 0; i < generations; ++i)
      timer_delete(my->timerid[i]);
}

void platform_timer::start(jx::time_point deadline) {
   current_generation = uint16_t((current_generation + 1) % generations);
   timer_running_forever = deadline == jx::time_point::maximum();
   if (timer_running_forever) {
      state_word.exchange(word(state_t::running, false, current_generation));
      return;
   }
   const int64_t remaining = (deadline - jx::time_point::now()).count();
   if (remaining > 0) {
      state_word.exchange(word(state_t::running, false, current_generation));
      struct itimerspec enable {};
      enable.it_value.tv_sec = remaining / 1'000'000;
      enable.it_value.tv_nsec = (remaining % 1'000'000) * 1000;
      if (timer_settime(my->timerid[current_generation], 0, &enable, nullptr) == 0)
         return;
   }
   state_word.exchange(word(state_t::timed_out, false, current_generation));
}

void platform_timer::stop() {
   const uint16_t g = current_generation;
   uint32_t seen = word(state_t::running, false, g);
   state_t prior;
   if (state_word.compare_exchange_strong(seen, word(state_t::interrupted, false, g))) {
      prior = state_t::interrupted;
   } else {
      while (timer_state_t::from_word(seen).callback_in_flight) {
         _mm_pause();
         seen = state_word.load();
      }
      prior = timer_state_t::from_word(seen).state;
      if (prior == state_t::stopped)
         return;
   }
   state_word.exchange(word(state_t::stopped, false, current_generation));
   if (prior == state_t::timed_out || timer_running_forever)
      return;
   struct itimerspec disable {};
   timer_settime(my->timerid[current_generation], 0, &disable, nullptr);
}

void platform_timer::run_callback_if_free() noexcept {
   bool expected = false;
   if (!callback_lock.compare_exchange_strong(expected, true))
      return;  // a callback is being installed or removed right now
   if (expiration_callback != nullptr)
      expiration_callback(expiration_callback_data);
   callback_lock.store(false);
}

void platform_timer::expire_now(uint16_t g) noexcept {
   uint32_t expected = word(state_t::running, false, g);
   if (!state_word.compare_exchange_strong(expected, word(state_t::timed_out, true, g)))
      return;
   run_callback_if_free();
   state_word.exchange(word(state_t::timed_out, false, g));
}

void platform_timer::interrupt_timer() noexcept {
   const uint16_t g = timer_state_t::from_word(state_word.load()).generation;
   uint32_t expected = word(state_t::running, false, g);
   if (!state_word.compare_exchange_strong(expected, word(state_t::interrupted, true, g)))
      return;
   run_callback_if_free();
   state_word.exchange(word(state_t::interrupted, false, g));
}

void platform_timer::set_expiration_callback(expiration_callback_t callback, void* data) {
   bool expected = false;
   while (!callback_lock.compare_exchange_strong(expected, true))
      expected = false;
   if (callback != nullptr && expiration_callback != nullptr) {
      callback_lock.store(false);
      JX_THROW_EXCEPTION(misc_exception, "Setting a platform_timer callback when one already exists", );
   }
   expiration_callback = callback;
   expiration_callback_data = data;
   callback_lock.store(false);
}

void platform_timer::clear_expiration_callback() noexcept {
   bool expected = false;
   while (!callback_lock.compare_exchange_strong(expected, true))
      expected = false;
   expiration_callback = nullptr;
   expiration_callback_data = nullptr;
   callback_lock.store(false);
}

jx::microseconds platform_timer::armed_time_left() const {
   struct itimerspec current {};
   if (timer_gettime(my->timerid[current_generation], &current) != 0)
      return jx::microseconds(0);
   return jx::microseconds(int64_t(current.it_value.tv_sec) * 1'000'000 + current.it_value.tv_nsec / 1000);
}

transaction_checktime_timer::~transaction_checktime_timer() {
   timer.stop();
   timer.clear_expiration_callback();
}

}  // namespace korvo::chain
