#pragma once
// What the executor needs of the action it runs compiled code for: the receiver and the
// action's account and name (the arguments of "apply"), the host context the entry wrappers
// call into, the run's limits, the transaction's deadline timer and its deadline check.
// The action context provides it; tests use fakes.

#include <korvo/chain/webassembly/host_context.hpp>

#include <cstdint>
#include <optional>

namespace korvo::chain::zulvmoc {

struct run_limits {
   uint64_t max_pages = 528;
   uint64_t max_call_depth = 251;
};

class execution_context {
 public:
   virtual ~execution_context() = default;

   virtual uint64_t receiver() const = 0;
   virtual uint64_t action_account() const = 0;
   virtual uint64_t action_name() const = 0;
   /// The object the entry wrappers hand to the host functions.
   virtual webassembly::host_context& host() = 0;
   /// The chain's configured limits once configurable limits are active; nothing before.
   virtual std::optional<run_limits> configured_limits() const = 0;
   /// Registers the callback the deadline timer runs at expiry (possibly on another thread or
   /// in a signal handler); null clears it.
   virtual void set_expiration_callback(void (*callback)(void*), void* data) = 0;
   /// Throws the transaction's deadline error once the deadline has passed.
   virtual void checktime() = 0;
};

} // namespace korvo::chain::zulvmoc
