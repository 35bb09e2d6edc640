/*
 * Checks that chain resource limits agree with one another and builds the errors raised for bad
 * configuration ids. The version 1 rules run the version 0 rules first and add one limit of their
 * own. A failed validate throws at the first broken rule, whereas config_entry_validator logs a
 * warning and returns false, leaving the outcome to its caller.
 */
#include <korvo/chain/chain_config.hpp>

#include <jx/log/logger.hpp>

namespace korvo::chain {

// The rules run in this order on purpose: each subtraction below is guarded by the
// comparisons before it, so no unsigned difference can wrap.
void chain_config_v0::validate() const {
   // Percentages are held in hundredths of a percent: 10000 is 100% and 10 is 0.1%, both ends
   // allowed.
   if (target_block_net_usage_pct > 10000u)
      JX_THROW_EXCEPTION(action_validate_exception, "target block net usage percentage cannot exceed 100%");
   if (target_block_net_usage_pct < 10u)
      JX_THROW_EXCEPTION(action_validate_exception, "target block net usage percentage must be at least 0.1%");
   if (target_block_cpu_usage_pct > 10000u)
      JX_THROW_EXCEPTION(action_validate_exception, "target block cpu usage percentage cannot exceed 100%");
   if (target_block_cpu_usage_pct < 10u)
      JX_THROW_EXCEPTION(action_validate_exception, "target block cpu usage percentage must be at least 0.1%");
   if (uint64_t(max_transaction_net_usage) >= max_block_net_usage)
      JX_THROW_EXCEPTION(action_validate_exception, "max transaction net usage must be less than max block net usage");
   if (max_transaction_cpu_usage >= max_block_cpu_usage)
      JX_THROW_EXCEPTION(action_validate_exception, "max transaction cpu usage must be less than max block cpu usage");
   // Being strictly smaller also keeps the subtraction in the next rule above zero.
   if (base_per_transaction_net_usage >= max_transaction_net_usage)
      JX_THROW_EXCEPTION(action_validate_exception,
                         "base net usage per transaction must be less than the max transaction net usage");
   constexpr uint64_t min_net_usage_delta_between_base_and_max_for_trx = 10 * 1024;
   // With a base of 12, a maximum of 10252 leaves exactly 10240 and passes, while 10251 is
   // refused.
   if (max_transaction_net_usage - base_per_transaction_net_usage < min_net_usage_delta_between_base_and_max_for_trx)
      JX_THROW_EXCEPTION(
          action_validate_exception,
          "max transaction net usage must be at least ${delta} bytes larger than base net usage per transaction",
          ("delta", min_net_usage_delta_between_base_and_max_for_trx));
   // Must come before the ratio test, which would let 0/0 through because 0 is not less than 0.
   if (context_free_discount_net_usage_den == 0u)
      JX_THROW_EXCEPTION(action_validate_exception,
                         "net usage discount ratio for context free data cannot have a 0 denominator");
   // Equal numbers pass, giving a ratio of exactly 1.
   if (context_free_discount_net_usage_den < context_free_discount_net_usage_num)
      JX_THROW_EXCEPTION(action_validate_exception, "net usage discount ratio for context free data cannot exceed 1");
   if (max_transaction_cpu_usage < min_transaction_cpu_usage)
      JX_THROW_EXCEPTION(action_validate_exception, "min transaction cpu usage cannot exceed max transaction cpu usage");
   // The minimum is by now no larger than the transaction maximum, which is below the block
   // maximum, so the difference cannot wrap. With a block maximum of 200000 and a minimum of 100,
   // a transaction maximum of 199899 passes and 199900 is refused.
   if (max_transaction_cpu_usage >= max_block_cpu_usage - min_transaction_cpu_usage)
      JX_THROW_EXCEPTION(action_validate_exception,
                         "max transaction cpu usage must be at less than the difference between the max block cpu "
                         "usage and the min transaction cpu usage");
   if (max_authority_depth == 0u)
      JX_THROW_EXCEPTION(action_validate_exception, "max authority depth should be at least 1");
}

void chain_config_v1::validate() const {
   // The qualified name is required: a plain validate() would call this same method again without
   // end.
   chain_config_v0::validate();
   if (max_action_return_value_size > jx::raw::MAX_SIZE_OF_BYTE_ARRAYS)
      JX_THROW_EXCEPTION(action_validate_exception,
                         "max action return value size should be less than MAX_SIZE_OF_BYTE_ARRAYS");
}

// Only the action return value size depends on a protocol feature; other ids pass without a
// lookup, even unknown ones, which this check does not judge.
bool config_entry_validator::operator()(uint32_t id) const {
   if (id != chain_config_v1::max_action_return_value_size_id) return true;
   if (chain_controller.is_builtin_activated(builtin_protocol_feature_t::action_return_value)) return true;
   JX_WLOG("action_return_value protocol feature is not active, max_action_return_value_size config is not allowed");
   return false;
}

namespace detail {

// The log context names the operator that failed, as a reader of the selection would
// see it; the method is given by the caller.
namespace {
// File and line expand to this helper's own position, so the method name is what tells the callers
// apart in the log.
jx::log_message config_message(const char* method, std::string format, jx::variant_object args) {
   return jx::log_message(jx::log_context(jx::log_level::error, __FILE__, __LINE__, method), std::move(format),
                          std::move(args));
}
}  // namespace

// Raises unsupported_feature, while the three helpers below raise config_parse_error, so a handler
// can tell a disallowed id from malformed input.
void throw_config_not_allowed(uint32_t id, const char* method) {
   throw unsupported_feature(
       config_message(method, "config id ${id} is no allowed", jx::mutable_variant_object()("id", id)));
}

void throw_config_no_such_id(uint32_t id, const char* method) {
   throw config_parse_error(
       config_message(method, "DataStream& operator<<: no such id: ${id}", jx::mutable_variant_object()("id", id)));
}

// The bound is exclusive: for a size of 17 the message fits ids from 17 up.
void throw_config_id_too_large(uint32_t id, uint32_t size, const char* method) {
   throw config_parse_error(config_message(method, "provided id ${id} should be less than ${size}",
                                           jx::mutable_variant_object()("id", id)("size", size)));
}

void throw_config_duplicate_id(uint32_t id, const char* method) {
   throw config_parse_error(
       config_message(method, "duplicate id provided: ${id}", jx::mutable_variant_object()("id", id)));
}

}  // namespace detail
}  // namespace korvo::chain
