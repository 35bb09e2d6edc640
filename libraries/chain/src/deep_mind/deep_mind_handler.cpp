/*
 * Keeps the state that the deep-mind line writers share: configuration, logger, action counter and
 * pending RAM trace. The counter is 0 when a transaction starts and rises as each action ends, so
 * lines of the third action carry 2. on_ram_trace must run before the RAM line it describes,
 * because the writer of that line prints the stored labels and then clears them.
 */
#include <korvo/chain/deep_mind.hpp>

#include <jx/variant_object.hpp>

#include <utility>

namespace korvo::chain {

void deep_mind_handler::update_config(deep_mind_config c) { config = c; }

void deep_mind_handler::update_logger(const std::string& logger_name) { jx::logger::update(logger_name, logger); }

void deep_mind_handler::on_start_transaction() { action_id = 0; }

void deep_mind_handler::on_end_transaction() { action_id = 0; }

void deep_mind_handler::on_end_action() { ++action_id; }

void deep_mind_handler::on_ram_trace(std::string&& event_id, const char* family, const char* operation,
                                     const char* legacy_tag) {
   pending_ram_trace.event_id = std::move(event_id);
   pending_ram_trace.family = family;
   pending_ram_trace.operation = operation;
   pending_ram_trace.legacy_tag = legacy_tag;
}

const char* prefix(deep_mind_handler::operation_qualifier q) {
   switch (q) {
      case deep_mind_handler::operation_qualifier::none: return "";
      case deep_mind_handler::operation_qualifier::modify: return "MODIFY_";
      case deep_mind_handler::operation_qualifier::push: return "PUSH_";
   }
   // A value outside the enum is reported and then printed like none, so the line is still
   // written.
   JX_ELOG("Unknown operation_qualifier", );
   return "";
}

}  // namespace korvo::chain
