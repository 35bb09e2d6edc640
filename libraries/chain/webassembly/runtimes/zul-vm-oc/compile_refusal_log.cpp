#include "compile_refusal_log.hpp"

#include <jx/log/logger.hpp>

namespace korvo::chain::zulvmoc {

void compile_refusal_log::not_compiled(const compile_wasm_message& request, const std::string& why) {
   if (request.log_level > jx::log_level::warn || !jx::logger::default_logger().is_enabled(jx::log_level::warn))
      return;
   if (!logged_.insert(request.code.code_id).second) return;
   // The contract runs on the node's other engine, the interpreter or the JIT.
   JX_WLOG("receiver ${a}, code ${h}: not compiled, it stays on the engine it runs on: ${r}",
           ("a", request.receiver.to_string())("h", request.code.code_id.str())("r", why));
}

std::string compile_refusal_log::ended_without_answer(const compile_wasm_message& request, int64_t elapsed_ms) {
   std::string limits;
   if (request.limits && request.limits->cpu_seconds_limit)
      limits = "CPU time " + std::to_string(*request.limits->cpu_seconds_limit) + " s";
   if (request.limits && request.limits->address_space_limit)
      limits += (limits.empty() ? "" : ", ") + std::string("address space ") +
                std::to_string(*request.limits->address_space_limit) + " bytes";
   if (limits.empty()) limits = "no CPU-time or address-space limit";
   return "its compile ended without an answer after " + std::to_string(elapsed_ms) +
          " ms: the compile process crashed or a limit ended it (" + limits + ")";
}

}  // namespace korvo::chain::zulvmoc
