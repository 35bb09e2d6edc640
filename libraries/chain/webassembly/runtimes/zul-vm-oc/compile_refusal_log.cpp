#include "compile_refusal_log.hpp"

#include <jx/log/logger.hpp>

namespace korvo::chain::zulvmoc {

namespace {

/// The reason as one line of bounded length: a compile process, which runs code generation
/// on contract input, gives it, and it must not make or hide lines of the log.
std::string one_line(const std::string& text) {
   constexpr size_t longest = 1024;
   std::string      out = text.substr(0, longest);
   for (char& c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
   if (text.size() > longest) out += "...";
   return out;
}

}  // namespace

void compile_refusal_log::not_compiled(const compile_wasm_message& request, const std::string& why) {
   if (request.log_level > jx::log_level::warn || !jx::logger::default_logger().is_enabled(jx::log_level::warn))
      return;
   if (!logged_.insert(request.code.code_id).second) return;
   if (from_the_only_engine(request)) {
      // No other engine runs the contract: the lookup fails, and with it the action.
      JX_WLOG("receiver ${a}, code ${h}: not compiled, the action fails, the optimizing tier being the only engine: ${r}",
              ("a", request.receiver.to_string())("h", request.code.code_id.str())("r", one_line(why)));
   } else {
      // The contract runs on the node's other engine, the interpreter or the JIT.
      JX_WLOG("receiver ${a}, code ${h}: not compiled, it stays on the engine it runs on: ${r}",
              ("a", request.receiver.to_string())("h", request.code.code_id.str())("r", one_line(why)));
   }
}

bool compile_refusal_log::from_the_only_engine(const compile_wasm_message& request) {
   return request.queued_time == jx::time_point();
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
