/*
 * Logs the exception being handled as a warning and lets nothing escape: the exception is thrown
 * again to find its kind, and kinds other than jx::exception are wrapped first so that they log in
 * the same detailed form.
 */
#include <korvo/chain/log_and_drop_future.hpp>

namespace korvo::chain::detail {

void log_dropped_future_exception() noexcept {
   try {
      try {
         // Needs an exception in flight: called outside a catch handler, this would end the
         // process.
         throw;
      } catch (const jx::exception& e) {
         JX_WLOG("${details}", ("details", e.to_detail_string()));
      } catch (const std::exception& e) {
         const jx::std_exception_wrapper w(JX_LOG_MESSAGE(warn, "rethrow ${what}: ", ("what", e.what())),
                                           std::current_exception(), jx::detail::exception_type_name(e), e.what());
         JX_WLOG("${details}", ("details", w.to_detail_string()));
      } catch (...) {
         const jx::unhandled_exception u(JX_LOG_MESSAGE(warn, "rethrow", ), std::current_exception());
         JX_WLOG("${details}", ("details", u.to_detail_string()));
      }
   } catch (...) {
      // Logging itself failed (out of memory): the failure is dropped as promised.
   }
}

}  // namespace korvo::chain::detail
