#include <jx/crypto/base64.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

namespace jx::detail {

void throw_non_base64_character() {
   if (enable_record_assert_trip)
      record_assert_trip(__FILE__, __LINE__, "false");
   throw assert_exception(log_message(log_context(log_level::error, __FILE__, __LINE__, "pos_of_char"),
                                      "false: encountered non-base64 character", variant_object()));
}

} // namespace jx::detail
