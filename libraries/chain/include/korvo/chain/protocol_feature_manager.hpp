#pragma once
// Builtin protocol features: their fixed numbers, and the query through which code that
// depends on a feature asks whether it is active.

#include <cstdint>

namespace korvo::chain {

/// The number of a builtin protocol feature. Numbers enter the feature digest and never
/// change; 14 and 15 are unassigned.
enum class builtin_protocol_feature_t : uint32_t {
   preactivate_feature = 0,
   only_link_to_existing_permission = 1,
   replace_deferred = 2,
   no_duplicate_deferred_id = 3,
   fix_linkauth_restriction = 4,
   disallow_empty_producer_schedule = 5,
   restrict_action_to_self = 6,
   only_bill_first_authorizer = 7,
   forward_setcode = 8,
   get_sender = 9,
   ram_restrictions = 10,
   webauthn_key = 11,
   wtmsig_block_signatures = 12,
   action_return_value = 13,
   blockchain_parameters = 16,
   get_code_hash = 17,
   configurable_wasm_limits = 18,  // codename "CONFIGURABLE_WASM_LIMITS2"
   crypto_primitives = 19,
   get_block_num = 20,
   bls_primitives = 21,  // codename "BLS_PRIMITIVES2"
   disable_deferred_trxs_stage_1 = 22,
   disable_deferred_trxs_stage_2 = 23,
   tolvane = 24,
};

/// "Is this builtin feature active at the current block?" The controller answers it;
/// code that only needs the answer depends on this interface, not on the controller.
class builtin_feature_query {
 public:
   virtual ~builtin_feature_query() = default;
   virtual bool is_builtin_activated(builtin_protocol_feature_t feature) const = 0;
};

}  // namespace korvo::chain
