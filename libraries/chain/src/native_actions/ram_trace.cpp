#include "native_action_support.hpp"

#include <korvo/chain/deep_mind.hpp>

namespace korvo::chain::native {

void ram_trace(const apply_context& context, std::string event_id, const char* family, const char* operation,
               const char* legacy_tag) {
   if (auto* dm = context.control.get_deep_mind_logger(is_transient(context)))
      dm->on_ram_trace(std::move(event_id), family, operation, legacy_tag);
}

}  // namespace korvo::chain::native
