/*
 * Supplies the default process clock, recognises that clock again by its function pointer, and
 * turns exceptions into numeric error codes.
 */
#include <korvo/chain/execution_controller.hpp>

#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {

const std::function<jx::time_point()>& execution_controller::clock() const {
   static const std::function<jx::time_point()> process_clock = &jx::time_point::now;
   return process_clock;
}

bool is_process_clock(const std::function<jx::time_point()>& clock) {
   // A lambda that wraps the same function has a different target type, so it isn't recognised.
   const auto* f = clock.target<jx::time_point (*)()>();
   return f != nullptr && *f == &jx::time_point::now;
}

std::optional<uint64_t> execution_controller::convert_exception_to_error_code(const jx::exception& e) {
   const auto* chain_error = dynamic_cast<const chain_exception*>(&e);
   if (chain_error == nullptr)
      return std::nullopt;
   if (chain_error->error_code)
      return chain_error->error_code;
   // Fallback for chain exceptions without their own code; other exceptions yield no code.
   return uint64_t(10000000000000000000ULL);
}

}  // namespace korvo::chain
