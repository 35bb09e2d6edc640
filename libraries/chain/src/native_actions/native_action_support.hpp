#pragma once
// What the native handlers share besides the public rules: the read-only refusal, the
// transient flag and the RAM trace handed to the deep-mind log before a RAM change.

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <string>

namespace korvo::chain::native {

inline const name owner_name("owner");
inline const name active_name("active");
inline const name code_permission_name("korvo.code");
inline const name any_permission_name("korvo.any");

/// Whether the running transaction is a dry run or read-only.
inline bool is_transient(const apply_context& context) { return context.trx_context.is_transient(); }

/// Describes the next RAM change to the deep-mind log, when one is attached to the chain and
/// the transaction is not transient.
void ram_trace(const apply_context& context, std::string event_id, const char* family, const char* operation,
               const char* legacy_tag);

/// "add" from nothing, "update" to something, "remove" to nothing.
inline const char* ram_operation(int64_t old_size, int64_t new_size) {
   if (old_size == 0) return "add";
   return new_size > 0 ? "update" : "remove";
}

}  // namespace korvo::chain::native

/// Refuses a read-only transaction before the payload is looked at.
#define KORVO_REFUSE_READ_ONLY(CONTEXT, MESSAGE)                                  \
   do {                                                                            \
      if ((CONTEXT).trx_context.is_read_only())                                    \
         JX_THROW_EXCEPTION(::korvo::chain::action_validate_exception, MESSAGE, ); \
   } while (false)
