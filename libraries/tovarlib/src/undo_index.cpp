/*
 * Ends the process when undo cannot restore a row, after trying to log its id and type; an
 * exception from logging is swallowed so that the abort is still reached.
 */
#include <tovarix/undo_index.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <cstdlib>

namespace tovarix::detail {

void log(jx::log_level level, const char* format, jx::mutable_variant_object args);

void abort_unrestorable_row(const std::string& type_name, int64_t id) noexcept {
   try {
      log(jx::log_level::error,
          "undo cannot put back row ${id} of ${type}: another row holds one of its keys; stopping with the "
          "database marked dirty",
          jx::mutable_variant_object("id", id)("type", type_name));
   } catch (...) {
   }
   std::abort();
}

}  // namespace tovarix::detail
