#pragma once
// The built-in handlers of the system account's actions (account creation, code and ABI,
// permissions and their links, cancelling delayed transactions), the authority rules they
// share, and the fixed RAM figures they bill.

#include <korvo/chain/authority.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/shared_authority.hpp>

#include <array>
#include <cstdint>

namespace korvo::chain {

class apply_context;

void apply_korvo_newaccount(apply_context& context);
void apply_korvo_setcode(apply_context& context);
void apply_korvo_setabi(apply_context& context);
void apply_korvo_updateauth(apply_context& context);
void apply_korvo_deleteauth(apply_context& context);
void apply_korvo_linkauth(apply_context& context);
void apply_korvo_unlinkauth(apply_context& context);
void apply_korvo_canceldelay(apply_context& context);

using native_action_handler = void (*)(apply_context&);

struct native_action_entry {
   name action;
   native_action_handler handler;
};

/// The eight handlers in the order the controller registers them, each for receiver and
/// contract "korvo".
const std::array<native_action_entry, 8>& native_action_handlers();

/// RAM billed by the handlers, in bytes.
inline constexpr int64_t newaccount_ram_bytes = 2624;           ///< fixed part of a new account
inline constexpr int64_t permission_object_ram_bytes = 288;     ///< one permission row
inline constexpr int64_t key_weight_ram_overhead = 16;          ///< per key, besides the key itself
inline constexpr int64_t account_weight_ram_bytes = 32;         ///< per account entry
inline constexpr int64_t wait_weight_ram_bytes = 16;            ///< per wait entry
inline constexpr int64_t permission_link_ram_bytes = 144;       ///< one permission link
inline constexpr int64_t code_ram_multiplier = 10;              ///< per byte of contract code

/// Whether an authority may be stored: at most 65,536 entries, a threshold above 0, keys,
/// accounts and waits strictly ascending (no duplicates), a first wait above 0 seconds, and
/// total weight reaching the threshold.
bool is_valid_authority(const authority& auth);

/// The RAM a stored authority adds to its permission, without the row itself: per key 16
/// plus the key's packed size as stored, 32 per account entry, 16 per wait entry.
int64_t authority_ram_bytes(const shared_authority& auth);

/// Every account the authority names exists, and so does every permission it names other
/// than "owner", "active" and "korvo.code"; keys are checked against the key blacklist when
/// access lists are enforced on a speculative block. Throws otherwise.
void validate_authority_precondition(const apply_context& context, const authority& auth);

}  // namespace korvo::chain
