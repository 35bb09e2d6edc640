/*
 * Keeps one process-wide binding, created on first use; the mutex covers both replacement and
 * reading, and readers get a copy they can use after the lock is released.
 */
#include <korvo/chain/webassembly/optimizing_tier_binding.hpp>

#include <mutex>

namespace korvo::chain {

namespace {
std::mutex binding_mutex;
optimizing_tier_binding& the_binding() {
   static optimizing_tier_binding binding;
   return binding;
}
} // namespace

void install_optimizing_tier(optimizing_tier_binding binding) {
   std::lock_guard<std::mutex> lock(binding_mutex);
   the_binding() = std::move(binding);
}

optimizing_tier_binding installed_optimizing_tier() {
   std::lock_guard<std::mutex> lock(binding_mutex);
   return the_binding();
}

} // namespace korvo::chain
