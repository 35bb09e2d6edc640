/*
 * Writes the console text an action produced to the default logger at debug level, framed by begin
 * and end lines naming the action's account, its name and the receiver.
 */
#include <korvo/chain/apply_context.hpp>

#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

void print_debug(name receiver, const action_trace& trace) {
   if (trace.console.empty())
      return;
   auto& log = jx::logger::default_logger();
   // Tested before any string is built, so nodes without debug logging do not pay for the
   // formatting.
   if (!log.is_enabled(jx::log_level::debug))
      return;

   const std::string prefix = "\n[(" + trace.act.account.to_string() + "," + trace.act.name.to_string() + ")->" +
                              receiver.to_string() + "]";
   std::string output;
   output.reserve(512);
   output += prefix;
   output += ": CONSOLE OUTPUT BEGIN =====================\n";
   output += trace.console;
   output += prefix;
   output += ": CONSOLE OUTPUT END   =====================";
   log.log(jx::log_message(jx::log_context(jx::log_level::debug, "libraries/chain/apply_context", __LINE__,
                                           "print_debug"),
                           std::move(output), jx::variant_object()));
}

}  // namespace korvo::chain
