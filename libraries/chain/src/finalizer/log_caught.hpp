#pragma once
// For work on the voting path that must not fail its caller: the exception being handled
// is logged at warn on the default logger with its detail text, then dropped.

#include <jx/exception/exception.hpp>
#include <jx/log/logger.hpp>

#include <exception>
#include <string>

namespace korvo::chain::detail {

/// Call only inside a catch handler.
inline void log_caught_exception() noexcept {
   try {
      try {
         throw;
      } catch (const jx::exception& e) {
         JX_WLOG("${details}", ("details", e.to_detail_string()));
      } catch (const std::exception& e) {
         if (!jx::logger::default_logger().is_enabled(jx::log_level::warn)) return;
         const jx::std_exception_wrapper w(JX_LOG_MESSAGE(warn, "rethrow ${what}: ", ("what", std::string(e.what()))),
                                           std::current_exception(), jx::detail::exception_type_name(e), e.what());
         JX_WLOG("${details}", ("details", w.to_detail_string()));
      } catch (...) {
         if (!jx::logger::default_logger().is_enabled(jx::log_level::warn)) return;
         const jx::unhandled_exception u(JX_LOG_MESSAGE(warn, "rethrow", ), std::current_exception());
         JX_WLOG("${details}", ("details", u.to_detail_string()));
      }
   } catch (...) {
      // Logging itself failed (no memory): the caller's result already tells the failure.
   }
}

}  // namespace korvo::chain::detail
