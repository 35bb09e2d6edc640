#include <korvo/chain/platform_timer.hpp>

#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace korvo::chain {

namespace {

int64_t system_now_ns() {
   return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
       .count();
}

}  // namespace

timer_accuracy measure_timer_accuracy(platform_timer& timer, std::chrono::microseconds sample_bound) {
   constexpr int32_t intervals[] = {50000, 10000, 5000, 1000, 500, 100, 50, 10};
   timer_accuracy r;
   r.min = std::numeric_limits<int32_t>::max();
   r.max = std::numeric_limits<int32_t>::min();

   for (const int32_t interval : intervals) {
      const int32_t repeats = 50000 / interval;
      for (int32_t n = 0; n < repeats; ++n) {
         const int64_t t0 = system_now_ns();
         timer.start(jx::time_point::now() + jx::microseconds(interval));
         const int64_t give_up = t0 + (int64_t(interval) + sample_bound.count()) * 1000;
         int64_t t1 = t0;
         while (timer.timer_state() == platform_timer::state_t::running) {
            t1 = system_now_ns();
            if (t1 > give_up) {
               r.overran = true;
               break;
            }
         }
         t1 = system_now_ns();
         timer.stop();

         const auto x = int32_t((t1 - t0) / 1000 - interval);
         const float w = float(interval) / 50000.0f;
         r.weight_sum += w;
         r.weighted_sum += w * float(x);
         r.min = std::min(r.min, x);
         r.max = std::max(r.max, x);
         ++r.samples;
         if (r.samples > 1) {
            const float s = r.weight_sum;
            const float d = float(x) - r.weighted_sum / s;
            r.variance = r.variance * (s - w) / s + w * d * d / (s - w);
         }
         if (r.overran)
            return r;
      }
   }
   return r;
}

void compute_and_print_timer_accuracy(platform_timer& timer) {
   static std::mutex m;
   static bool once_is_enough = false;

   std::lock_guard<std::mutex> lock(m);
   if (once_is_enough)
      return;

   const timer_accuracy r = measure_timer_accuracy(timer);
   const double stddev = std::sqrt(double(r.variance));
   // Both figures lie within the range of the int32 samples; the clamp only guards the conversion.
   const auto as_int = [](double v) {
      return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
   };

   JX_ILOG("Checktime timer accuracy: min:${min}us max:${max}us mean:${mean}us stddev:${stddev}us",
           ("min", r.min)("max", r.max)("mean", as_int(r.mean()))("stddev", as_int(stddev)));
   if (r.overran)
      JX_WLOG("Checktime timer did not fire within ${bound}us of a deadline; accuracy measurement stopped after "
              "${samples} samples",
              ("bound", int64_t(timer_accuracy_sample_bound.count()))("samples", r.samples));
   if (r.overran || r.mean() + 2 * stddev > 250)
      JX_WLOG("Checktime timer accuracy on this platform and hardware combination is poor; accuracy of subjective "
              "transaction deadline enforcement will suffer", );

   once_is_enough = true;
}

}  // namespace korvo::chain
