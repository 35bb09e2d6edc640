#pragma once
// What the resource limits manager reports to the deep-mind log. The log's handler implements
// these hooks; the manager asks a callback for the handler on every report, and a null answer
// (logging off, or work of a transient transaction) means nothing is reported.

#include <korvo/chain/name.hpp>

#include <cstdint>
#include <functional>

namespace korvo::chain::resource_limits {

class resource_limits_object;
class resource_usage_object;
class resource_limits_state_object;
class resource_limits_config_object;

class resource_limits_deep_mind {
 public:
   virtual ~resource_limits_deep_mind() = default;
   virtual void on_init_resource_limits(const resource_limits_config_object& config,
                                        const resource_limits_state_object& state) = 0;
   virtual void on_newaccount_resource_limits(const resource_limits_object& limits,
                                              const resource_usage_object& usage) = 0;
   virtual void on_set_account_limits(const resource_limits_object& limits) = 0;
   virtual void on_update_resource_limits_state(const resource_limits_state_object& state) = 0;
   virtual void on_update_resource_limits_config(const resource_limits_config_object& config) = 0;
   virtual void on_update_account_usage(const resource_usage_object& usage) = 0;
   virtual void on_ram_event(name account, uint64_t new_usage, int64_t delta) = 0;
};

/// Takes the transaction's transient flag; returns the handler or null.
using resource_limits_deep_mind_source = std::function<resource_limits_deep_mind*(bool is_trx_transient)>;

}  // namespace korvo::chain::resource_limits
