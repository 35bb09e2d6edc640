/*
 * Pins down the chain's exception hierarchy: codes, name texts, descriptions, family membership
 * and behaviour when copied or rethrown. One table holds a row for each class, with small
 * functions that throw it and recognise it, so a single loop can put them all through the same
 * checks. A second list holds a membership test for each family base, and a row's family text must
 * match the one base that accepts the thrown object. The remaining tests cover what the table
 * cannot show, such as error codes that travel with copies, bases below the family level and the
 * throwing macro.
 */
#include <korvo/chain/exceptions.hpp>

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace korvo::chain;

// Builds the log message that the exception constructors here take. The context macro expands
// inside this helper, so messages made here carry the helper's own location at error level, and a
// test must not expect the location of the throw. With no args the format has to be plain text,
// since there is nothing to fill a placeholder with.
jx::log_message make_message(const std::string& format, jx::mutable_variant_object args = {}) {
   return jx::log_message(JX_LOG_CONTEXT(error), format, jx::variant_object(std::move(args)));
}

// The 22 family bases, in code order: a class must belong to exactly one of them.
struct family {
   // This is also the key that links the two tables: a row repeats the text in its family field,
   // and the loop compares the two. Renaming a base means changing it in both places.
   const char* name;
   // Answers whether a handler for this base would receive the exception, and so also accepts
   // classes derived from it at any depth.
   std::function<bool(const jx::exception&)> contains;
};

template <typename F>
family fam(const char* name) {
   // The pointer form of dynamic_cast gives null on a mismatch, where the reference form would
   // throw std::bad_cast and end the loop over the families.
   return {name, [](const jx::exception& e) { return dynamic_cast<const F*>(&e) != nullptr; }};
}

// Adding a family means adding its base here. Without that, the rows of the new family would be
// accepted by no entry and fail the check for exactly one match.
const std::vector<family>& families() {
   // Built on the first call and kept until the program ends, so the returned reference stays
   // valid and later calls cost nothing.
   static const std::vector<family> all = {
       fam<chain_type_exception>("chain_type_exception"),
       fam<abi_exception>("abi_exception"),
       fam<fork_database_exception>("fork_database_exception"),
       fam<block_validate_exception>("block_validate_exception"),
       fam<transaction_exception>("transaction_exception"),
       fam<action_validate_exception>("action_validate_exception"),
       fam<database_exception>("database_exception"),
       fam<wasm_exception>("wasm_exception"),
       fam<resource_exhausted_exception>("resource_exhausted_exception"),
       fam<authorization_exception>("authorization_exception"),
       fam<misc_exception>("misc_exception"),
       fam<plugin_exception>("plugin_exception"),
       fam<whitelist_blacklist_exception>("whitelist_blacklist_exception"),
       fam<contract_exception>("contract_exception"),
       fam<producer_exception>("producer_exception"),
       fam<block_log_exception>("block_log_exception"),
       fam<resource_limit_exception>("resource_limit_exception"),
       fam<contract_api_exception>("contract_api_exception"),
       fam<snapshot_exception>("snapshot_exception"),
       fam<protocol_feature_exception>("protocol_feature_exception"),
       fam<finalizer_exception>("finalizer_exception"),
       fam<controller_emit_signal_exception>("controller_emit_signal_exception"),
   };
   return all;
}

struct row {
   // Written out as a number in the table instead of being taken from the class, so that an
   // accidental change of a code in the class makes the test fail.
   int64_t code;
   // The text expected from name(), also used as the argument of the test message and as the trace
   // label for a failing row.
   const char* name;
   // The text expected from what(), which belongs to the class and does not depend on the message
   // it was thrown with.
   const char* what;
   // Inside this struct the member hides the type of the same name, so code added here that needs
   // the type would have to write struct family.
   const char* family;  // nullptr for the root
   // Throws the class built from a message; the test catches it as chain_exception.
   std::function<void(jx::log_message&&)> raise;
   // Held next to the literal code so that the class constant and the value an object reports are
   // each checked against the table.
   int64_t constant;  // T::code_value, readable without an object
   // True when a dynamic copy of `e` still has the class's own type.
   std::function<bool(const jx::exception&)> same_type;
};

// Turns a class into a row by capturing it as the template argument of two lambdas. After that the
// loop needs no knowledge of the class, and rows of different classes fit in one vector.
template <typename T>
row r(int64_t code, const char* name, const char* what, const char* family) {
   // This is aggregate initialisation, so the values must follow the order of the members of row.
   // Swapping name and what would still compile, as both are plain character pointers. The last
   // lambda uses typeid on a polymorphic reference, which demands the exact class. A dynamic_cast
   // would be too weak: a leeway_deadline_exception would also pass as a deadline_exception.
   return {code,
           name,
           what,
           family,
           [](jx::log_message&& m) { throw T(std::move(m)); },
           int64_t(T::code_value),
           [](const jx::exception& e) { return typeid(e) == typeid(T); }};
}

// Every class of the hierarchy with its code, name text and description. Codes of the bases
// that are never raised by themselves are this library's choice (the last of their block).
const std::vector<row>& all_classes() {
   // Several bases carry the last number of their block instead of the first, such as 3019999 for
   // chain_type_exception, so a class's family must not be worked out by rounding its code down.
   // The family column states the outermost base. A class with an inner base, such as
   // leeway_deadline_exception under deadline_exception, still names resource_exhausted_exception.
   static const std::vector<row> rows = {
       r<chain_exception>(3000000, "chain_exception", "blockchain exception", nullptr),
       // chain types
       r<chain_type_exception>(3019999, "chain_type_exception", "chain type exception", "chain_type_exception"),
       r<name_type_exception>(3010001, "name_type_exception", "Invalid name", "chain_type_exception"),
       r<action_type_exception>(3010005, "action_type_exception", "Invalid action", "chain_type_exception"),
       r<transaction_type_exception>(3010006, "transaction_type_exception", "Invalid transaction", "chain_type_exception"),
       r<asset_type_exception>(3010011, "asset_type_exception", "Invalid asset", "chain_type_exception"),
       r<chain_id_type_exception>(3010012, "chain_id_type_exception", "Invalid chain ID", "chain_type_exception"),
       r<symbol_type_exception>(3010014, "symbol_type_exception", "Invalid symbol", "chain_type_exception"),
       r<unactivated_key_type>(3010015, "unactivated_key_type", "Key type is not a currently activated type",
                               "chain_type_exception"),
       r<unactivated_signature_type>(3010016, "unactivated_signature_type",
                                     "Signature type is not a currently activated type", "chain_type_exception"),
       // ABI
       r<abi_exception>(3015000, "abi_exception", "ABI exception", "abi_exception"),
       r<invalid_type_inside_abi>(3015004, "invalid_type_inside_abi", "The type defined in the ABI is invalid",
                                  "abi_exception"),
       r<duplicate_abi_type_def_exception>(3015005, "duplicate_abi_type_def_exception",
                                           "Duplicate type definition in the ABI", "abi_exception"),
       r<duplicate_abi_struct_def_exception>(3015006, "duplicate_abi_struct_def_exception",
                                             "Duplicate struct definition in the ABI", "abi_exception"),
       r<duplicate_abi_action_def_exception>(3015007, "duplicate_abi_action_def_exception",
                                             "Duplicate action definition in the ABI", "abi_exception"),
       r<duplicate_abi_table_def_exception>(3015008, "duplicate_abi_table_def_exception",
                                            "Duplicate table definition in the ABI", "abi_exception"),
       r<duplicate_abi_err_msg_def_exception>(3015009, "duplicate_abi_err_msg_def_exception",
                                              "Duplicate error message definition in the ABI", "abi_exception"),
       r<abi_serialization_deadline_exception>(3015010, "abi_serialization_deadline_exception",
                                               "ABI serialization time has exceeded the deadline", "abi_exception"),
       r<abi_recursion_depth_exception>(3015011, "abi_recursion_depth_exception",
                                        "ABI recursive definition has exceeded the max recursion depth",
                                        "abi_exception"),
       r<abi_circular_def_exception>(3015012, "abi_circular_def_exception", "Circular definition is detected in the ABI",
                                     "abi_exception"),
       r<unpack_exception>(3015013, "unpack_exception", "Unpack data exception", "abi_exception"),
       r<pack_exception>(3015014, "pack_exception", "Pack data exception", "abi_exception"),
       r<duplicate_abi_variant_def_exception>(3015015, "duplicate_abi_variant_def_exception",
                                              "Duplicate variant definition in the ABI", "abi_exception"),
       r<unsupported_abi_version_exception>(3015016, "unsupported_abi_version_exception",
                                            "ABI has an unsupported version", "abi_exception"),
       r<duplicate_abi_action_results_def_exception>(3015017, "duplicate_abi_action_results_def_exception",
                                                     "Duplicate action results definition in the ABI", "abi_exception"),
       // fork database
       r<fork_database_exception>(3020000, "fork_database_exception", "Fork database exception",
                                  "fork_database_exception"),
       r<fork_db_block_not_found>(3020001, "fork_db_block_not_found", "Block can not be found", "fork_database_exception"),
       // block validation
       r<block_validate_exception>(3030000, "block_validate_exception", "Block exception", "block_validate_exception"),
       r<unlinkable_block_exception>(3030001, "unlinkable_block_exception", "Unlinkable block",
                                     "block_validate_exception"),
       r<block_resource_exhausted>(3030005, "block_resource_exhausted", "Block exhausted allowed resources",
                                   "block_validate_exception"),
       r<block_too_old_exception>(3030006, "block_too_old_exception", "Block is too old to push",
                                  "block_validate_exception"),
       r<wrong_signing_key>(3030008, "wrong_signing_key", "Block is not signed with expected key",
                            "block_validate_exception"),
       r<wrong_producer>(3030009, "wrong_producer", "Block is not signed by expected producer",
                         "block_validate_exception"),
       r<invalid_block_header_extension>(3030010, "invalid_block_header_extension", "Invalid block header extension",
                                         "block_validate_exception"),
       r<ill_formed_protocol_feature_activation>(3030011, "ill_formed_protocol_feature_activation",
                                                 "Block includes an ill-formed protocol feature activation extension",
                                                 "block_validate_exception"),
       r<invalid_block_extension>(3030012, "invalid_block_extension", "Invalid block extension",
                                  "block_validate_exception"),
       r<ill_formed_additional_block_signatures_extension>(
           3030013, "ill_formed_additional_block_signatures_extension",
           "Block includes an ill-formed additional block signature extension", "block_validate_exception"),
       r<invalid_qc_claim>(3030014, "invalid_qc_claim", "Block includes an invalid QC claim", "block_validate_exception"),
       r<invalid_qc>(3030015, "invalid_qc", "Block includes an invalid QC", "block_validate_exception"),
       r<invalid_qc_signature>(3030016, "invalid_qc_signature", "Block includes a QC with invalid signature(s)",
                               "block_validate_exception"),
       // transactions
       r<transaction_exception>(3040000, "transaction_exception", "Transaction exception", "transaction_exception"),
       r<tx_decompression_error>(3040001, "tx_decompression_error", "Error decompressing transaction",
                                 "transaction_exception"),
       r<tx_no_auths>(3040003, "tx_no_auths", "Transaction should have at least one required authority",
                      "transaction_exception"),
       r<expired_tx_exception>(3040005, "expired_tx_exception", "Expired Transaction", "transaction_exception"),
       r<tx_exp_too_far_exception>(3040006, "tx_exp_too_far_exception", "Transaction Expiration Too Far",
                                   "transaction_exception"),
       r<invalid_ref_block_exception>(3040007, "invalid_ref_block_exception", "Invalid Reference Block",
                                      "transaction_exception"),
       r<tx_duplicate>(3040008, "tx_duplicate", "Duplicate transaction", "transaction_exception"),
       r<deferred_tx_duplicate>(3040009, "deferred_tx_duplicate", "Duplicate deferred transaction",
                                "transaction_exception"),
       r<cfa_inside_generated_tx>(3040010, "cfa_inside_generated_tx",
                                  "Context free action is not allowed inside generated transaction",
                                  "transaction_exception"),
       r<tx_not_found>(3040011, "tx_not_found", "The transaction can not be found", "transaction_exception"),
       r<tx_too_big>(3040013, "tx_too_big", "Transaction is too big", "transaction_exception"),
       r<unknown_transaction_compression>(3040014, "unknown_transaction_compression", "Unknown transaction compression",
                                          "transaction_exception"),
       r<invalid_transaction_extension>(3040015, "invalid_transaction_extension", "Invalid transaction extension",
                                        "transaction_exception"),
       r<ill_formed_deferred_transaction_generation_context>(
           3040016, "ill_formed_deferred_transaction_generation_context",
           "Transaction includes an ill-formed deferred transaction generation context extension",
           "transaction_exception"),
       r<disallowed_transaction_extensions_bad_block_exception>(
           3040017, "disallowed_transaction_extensions_bad_block_exception",
           "Transaction includes disallowed extensions (invalid block)", "transaction_exception"),
       // action validation
       r<action_validate_exception>(3050000, "action_validate_exception", "Action validate exception",
                                    "action_validate_exception"),
       r<account_name_exists_exception>(3050001, "account_name_exists_exception", "Account name already exists",
                                        "action_validate_exception"),
       r<korvo_assert_message_exception>(3050003, "korvo_assert_message_exception",
                                         "korvo_assert_message assertion failure", "action_validate_exception"),
       r<korvo_assert_code_exception>(3050004, "korvo_assert_code_exception", "korvo_assert_code assertion failure",
                                      "action_validate_exception"),
       r<action_not_found_exception>(3050005, "action_not_found_exception", "Action can not be found",
                                     "action_validate_exception"),
       r<unaccessible_api>(3050007, "unaccessible_api", "Attempt to use unaccessible API", "action_validate_exception"),
       r<abort_called>(3050008, "abort_called", "Abort Called", "action_validate_exception"),
       r<inline_action_too_big>(3050009, "inline_action_too_big", "Inline Action exceeds maximum size limit",
                                "action_validate_exception"),
       r<unauthorized_ram_usage_increase>(3050010, "unauthorized_ram_usage_increase",
                                          "Action attempts to increase RAM usage of account without authorization",
                                          "action_validate_exception"),
       r<restricted_error_code_exception>(3050011, "restricted_error_code_exception",
                                          "korvo_assert_code assertion failure uses restricted error code value",
                                          "action_validate_exception"),
       r<action_return_value_exception>(3050014, "action_return_value_exception", "action return value size too big",
                                        "action_validate_exception"),
       // database
       r<database_exception>(3060000, "database_exception", "Database exception", "database_exception"),
       r<permission_query_exception>(3060001, "permission_query_exception", "Permission Query Exception",
                                     "database_exception"),
       r<account_query_exception>(3060002, "account_query_exception", "Account Query Exception", "database_exception"),
       r<bad_database_version_exception>(3060005, "bad_database_version_exception",
                                         "Database is an unknown or unsupported version", "database_exception"),
       r<guard_exception>(3069999, "guard_exception", "Guard exception", "database_exception"),
       r<database_guard_exception>(3060101, "database_guard_exception", "Database usage is at unsafe levels",
                                   "database_exception"),
       // WebAssembly
       r<wasm_exception>(3070000, "wasm_exception", "WASM Exception", "wasm_exception"),
       r<wasm_execution_error>(3070002, "wasm_execution_error", "Runtime Error Processing WASM", "wasm_exception"),
       r<wasm_serialization_error>(3070003, "wasm_serialization_error", "Serialization Error Processing WASM",
                                   "wasm_exception"),
       r<overlapping_memory_error>(3070004, "overlapping_memory_error", "memcpy with overlapping memory",
                                   "wasm_exception"),
       // resource exhaustion
       r<resource_exhausted_exception>(3089999, "resource_exhausted_exception", "Resource exhausted exception",
                                       "resource_exhausted_exception"),
       r<ram_usage_exceeded>(3080001, "ram_usage_exceeded", "Account using more than allotted RAM usage",
                             "resource_exhausted_exception"),
       r<tx_net_usage_exceeded>(3080002, "tx_net_usage_exceeded",
                                "Transaction exceeded the current network usage limit imposed on the transaction",
                                "resource_exhausted_exception"),
       r<block_net_usage_exceeded>(
           3080003, "block_net_usage_exceeded",
           "Transaction network usage is too much for the remaining allowable usage of the current block",
           "resource_exhausted_exception"),
       r<tx_cpu_usage_exceeded>(3080004, "tx_cpu_usage_exceeded",
                                "Transaction exceeded the current CPU usage limit imposed on the transaction",
                                "resource_exhausted_exception"),
       r<block_cpu_usage_exceeded>(
           3080005, "block_cpu_usage_exceeded",
           "Transaction CPU usage is too much for the remaining allowable usage of the current block",
           "resource_exhausted_exception"),
       r<deadline_exception>(3080006, "deadline_exception", "Transaction took too long", "resource_exhausted_exception"),
       r<greylist_net_usage_exceeded>(3080007, "greylist_net_usage_exceeded",
                                      "Transaction exceeded the current greylisted account network usage limit",
                                      "resource_exhausted_exception"),
       r<greylist_cpu_usage_exceeded>(3080008, "greylist_cpu_usage_exceeded",
                                      "Transaction exceeded the current greylisted account CPU usage limit",
                                      "resource_exhausted_exception"),
       r<interrupt_exception>(3080011, "interrupt_exception", "Transaction interrupted by signal",
                              "resource_exhausted_exception"),
       r<interrupt_oc_exception>(3080012, "interrupt_oc_exception", "Transaction interrupted by oc compile",
                                 "resource_exhausted_exception"),
       r<leeway_deadline_exception>(3081001, "leeway_deadline_exception",
                                    "Transaction reached the deadline set due to leeway on account CPU limits",
                                    "resource_exhausted_exception"),
       // authorization
       r<authorization_exception>(3090000, "authorization_exception", "Authorization exception",
                                  "authorization_exception"),
       r<tx_duplicate_sig>(3090001, "tx_duplicate_sig", "Duplicate signature included", "authorization_exception"),
       r<tx_irrelevant_sig>(3090002, "tx_irrelevant_sig", "Irrelevant signature included", "authorization_exception"),
       r<unsatisfied_authorization>(3090003, "unsatisfied_authorization",
                                    "Provided keys, permissions, and delays do not satisfy declared authorizations",
                                    "authorization_exception"),
       r<missing_auth_exception>(3090004, "missing_auth_exception", "Missing required authority",
                                 "authorization_exception"),
       r<irrelevant_auth_exception>(3090005, "irrelevant_auth_exception", "Irrelevant authority included",
                                    "authorization_exception"),
       r<invalid_permission>(3090007, "invalid_permission", "Invalid Permission", "authorization_exception"),
       r<unlinkable_min_permission_action>(3090008, "unlinkable_min_permission_action",
                                           "The action is not allowed to be linked with minimum permission",
                                           "authorization_exception"),
       // miscellaneous
       r<misc_exception>(3100000, "misc_exception", "Miscellaneous exception", "misc_exception"),
       r<rate_limiting_state_inconsistent>(3100001, "rate_limiting_state_inconsistent",
                                           "Internal state is no longer consistent", "misc_exception"),
       r<unknown_transaction_exception>(3100003, "unknown_transaction_exception", "Unknown transaction",
                                        "misc_exception"),
       r<subjective_block_production_exception>(3100006, "subjective_block_production_exception",
                                                "Subjective exception thrown during block production", "misc_exception"),
       r<unsupported_feature>(3100008, "unsupported_feature", "Feature is currently unsupported", "misc_exception"),
       r<sig_variable_size_limit_exception>(3100011, "sig_variable_size_limit_exception",
                                            "Variable length component of signature too large", "misc_exception"),
       // plugin
       r<plugin_exception>(3110000, "plugin_exception", "Plugin exception", "plugin_exception"),
       r<plugin_config_exception>(3110006, "plugin_config_exception", "Incorrect plugin configuration",
                                  "plugin_exception"),
       // white and black lists
       r<whitelist_blacklist_exception>(3139999, "whitelist_blacklist_exception", "Whitelist or blacklist exception",
                                        "whitelist_blacklist_exception"),
       r<actor_whitelist_exception>(3130001, "actor_whitelist_exception",
                                    "Authorizing actor of transaction is not on the whitelist",
                                    "whitelist_blacklist_exception"),
       r<actor_blacklist_exception>(3130002, "actor_blacklist_exception",
                                    "Authorizing actor of transaction is on the blacklist",
                                    "whitelist_blacklist_exception"),
       r<contract_whitelist_exception>(3130003, "contract_whitelist_exception",
                                       "Contract to execute is not on the whitelist", "whitelist_blacklist_exception"),
       r<contract_blacklist_exception>(3130004, "contract_blacklist_exception", "Contract to execute is on the blacklist",
                                       "whitelist_blacklist_exception"),
       r<action_blacklist_exception>(3130005, "action_blacklist_exception", "Action to execute is on the blacklist",
                                     "whitelist_blacklist_exception"),
       r<key_blacklist_exception>(3130006, "key_blacklist_exception", "Public key in authority is on the blacklist",
                                  "whitelist_blacklist_exception"),
       // contracts
       r<contract_exception>(3169999, "contract_exception", "Contract exception", "contract_exception"),
       r<invalid_table_payer>(3160001, "invalid_table_payer", "The payer of the table data is invalid",
                              "contract_exception"),
       r<table_access_violation>(3160002, "table_access_violation", "Table access violation", "contract_exception"),
       r<invalid_table_iterator>(3160003, "invalid_table_iterator", "Invalid table iterator", "contract_exception"),
       r<table_not_in_cache>(3160004, "table_not_in_cache", "Table can not be found inside the cache",
                             "contract_exception"),
       r<table_operation_not_permitted>(3160005, "table_operation_not_permitted", "The table operation is not allowed",
                                        "contract_exception"),
       r<invalid_contract_vm_type>(3160006, "invalid_contract_vm_type", "Invalid contract vm type", "contract_exception"),
       r<invalid_contract_vm_version>(3160007, "invalid_contract_vm_version", "Invalid contract vm version",
                                      "contract_exception"),
       r<set_exact_code>(3160008, "set_exact_code", "Contract is already running this version of code",
                         "contract_exception"),
       r<wasm_config_unknown_version>(3160015, "wasm_config_unknown_version", "Unknown wasm_config version",
                                      "contract_exception"),
       r<config_parse_error>(3160016, "config_parse_error", "Parsing config error", "contract_exception"),
       // producers
       r<producer_exception>(3179999, "producer_exception", "Producer exception", "producer_exception"),
       r<producer_double_confirm>(3170003, "producer_double_confirm", "Producer is double confirming known range",
                                  "producer_exception"),
       r<producer_schedule_exception>(3170004, "producer_schedule_exception", "Producer schedule exception",
                                      "producer_exception"),
       r<no_block_signatures>(3170011, "no_block_signatures", "The signer returned no valid block signatures",
                              "producer_exception"),
       // block log
       r<block_log_exception>(3190000, "block_log_exception", "Block log exception", "block_log_exception"),
       r<block_log_unsupported_version>(3190001, "block_log_unsupported_version", "unsupported version of block log",
                                        "block_log_exception"),
       r<block_log_append_fail>(3190002, "block_log_append_fail", "fail to append block to the block log",
                                "block_log_exception"),
       r<block_log_not_found>(3190003, "block_log_not_found", "block log can not be found", "block_log_exception"),
       r<block_log_backup_dir_exist>(3190004, "block_log_backup_dir_exist", "block log backup dir already exists",
                                     "block_log_exception"),
       // resource limits
       r<resource_limit_exception>(3210000, "resource_limit_exception", "Resource limit exception",
                                   "resource_limit_exception"),
       // contract API
       r<contract_api_exception>(3239999, "contract_api_exception", "Contract API exception", "contract_api_exception"),
       r<crypto_api_exception>(3230001, "crypto_api_exception", "Crypto API Exception", "contract_api_exception"),
       r<db_api_exception>(3230002, "db_api_exception", "Database API Exception", "contract_api_exception"),
       r<arithmetic_exception>(3230003, "arithmetic_exception", "Arithmetic Exception", "contract_api_exception"),
       // snapshots
       r<snapshot_exception>(3240000, "snapshot_exception", "Snapshot exception", "snapshot_exception"),
       r<snapshot_validation_exception>(3240001, "snapshot_validation_exception", "Snapshot Validation Exception",
                                        "snapshot_exception"),
       // protocol features
       r<protocol_feature_exception>(3250000, "protocol_feature_exception", "Protocol feature exception",
                                     "protocol_feature_exception"),
       r<protocol_feature_validation_exception>(3250001, "protocol_feature_validation_exception",
                                                "Protocol feature validation exception", "protocol_feature_exception"),
       r<protocol_feature_bad_block_exception>(3250002, "protocol_feature_bad_block_exception",
                                               "Protocol feature exception (invalid block)",
                                               "protocol_feature_exception"),
       r<protocol_feature_iterator_exception>(3250003, "protocol_feature_iterator_exception",
                                              "Protocol feature iterator exception", "protocol_feature_exception"),
       // finalizer
       r<finalizer_exception>(3269999, "finalizer_exception", "Finalizer exception", "finalizer_exception"),
       r<finalizer_safety_exception>(3260001, "finalizer_safety_exception", "Finalizer safety file exception",
                                     "finalizer_exception"),
       // controller signal handlers
       r<controller_emit_signal_exception>(3279999, "controller_emit_signal_exception",
                                           "Controller signal handler exception", "controller_emit_signal_exception"),
   };
   return rows;
}

TEST(chain_exceptions, every_class_has_its_code_name_description_and_family) {
   // Binding a reference avoids copying the table, and it stays valid because the vector is
   // static.
   const auto& rows = all_classes();
   // A guard against a row lost in an edit. The loop checks just what the table holds, so a
   // missing class would otherwise go unnoticed; adding or removing a row means changing this
   // number too.
   ASSERT_EQ(rows.size(), 145u);

   for (const auto& c : rows) {
      // The rows share the same assertion lines, so the trace is what tells which class failed.
      SCOPED_TRACE(c.name);
      // Checked before throwing, on the constant alone. The object's own code() is compared with
      // the same literal further down, so the two cannot drift apart.
      EXPECT_EQ(c.constant, c.code);
      try {
         // The placeholder takes the class name. For tx_no_auths the finished message reads
         // "failure of tx_no_auths", which differs from its description and so lets the checks
         // below tell message and description apart.
         c.raise(make_message("failure of ${what}", jx::mutable_variant_object()("what", c.name)));
         // ADD_FAILURE records the problem and lets the loop go on to the next row, where FAIL
         // would return from the test.
         ADD_FAILURE() << "nothing thrown";
      } catch (const chain_exception& e) {
         // Caught as the root and asked through virtual calls, so the answer has to come from the
         // class that was thrown. A class that inherited its base's code by mistake would report
         // the base's number here.
         EXPECT_EQ(e.code(), c.code);
         // The STREQ form compares characters; EXPECT_EQ on two character pointers would compare
         // addresses.
         EXPECT_STREQ(e.name(), c.name);
         // what() is the description whatever the message says.
         EXPECT_STREQ(e.what(), c.what);
         // Has to be an ASSERT because the next line indexes the log. A failure here returns from
         // the whole test, so the rows after it are not run.
         ASSERT_EQ(e.get_log().size(), 1u);
         EXPECT_EQ(e.get_log()[0].get_message(), std::string("failure of ") + c.name);
         // A new exception has no error code. An empty optional is distinct from a code of zero,
         // and a raiser has to set the member explicitly.
         EXPECT_FALSE(e.error_code.has_value());

         // Exactly one family receives it (none for the root).
         std::vector<std::string> in;
         // Every family is tried instead of stopping at the first match, because a class placed
         // under two family bases by mistake must be caught as well.
         for (const auto& f : families())
            if (f.contains(e))
               in.push_back(f.name);
         // Just the root row has no family. It derives from none of the bases, so a handler for a
         // family must not receive a plain chain_exception.
         if (c.family == nullptr) {
            EXPECT_TRUE(in.empty());
         } else {
            // The message covers both ways to fail: no family at all, or more than one with the
            // first named. The test on in.empty() keeps the message itself from indexing an empty
            // vector.
            ASSERT_EQ(in.size(), 1u) << "first family: " << (in.empty() ? "none" : in[0]);
            // One side is a std::string, so the text is compared and not the pointer.
            EXPECT_EQ(in[0], c.family);
         }

         // The static type here is chain_exception, so the copy has to be made virtually. A class
         // that did not provide its own version would come back as one of its bases and fail the
         // type check below.
         const std::shared_ptr<jx::exception> copy = e.dynamic_copy_exception();
         ASSERT_TRUE(copy);
         // A count of one means the caller is the sole owner, with no hidden reference kept by the
         // exception or by a shared store.
         EXPECT_EQ(copy.use_count(), 1);
         // The exact type is needed for later handling: a copy cut down to its family base could
         // no longer be caught as the concrete class when rethrown.
         EXPECT_TRUE(c.same_type(*copy));
         // Code, name and description are asked again on the copy, through a pointer to the jx
         // base, to show that they survive along with the type.
         EXPECT_EQ(copy->code(), c.code);
         EXPECT_STREQ(copy->name(), c.name);
         EXPECT_STREQ(copy->what(), c.what);
      }
   }
}

TEST(chain_exceptions, no_two_classes_share_a_code_or_a_description) {
   // Each map goes from the value that must be unique to the class that claimed it first, so a
   // clash can name both classes.
   std::map<int64_t, std::string> codes;
   // Keyed by std::string so that equal texts clash even when they are separate literals. The
   // comparison is exact: "Protocol feature exception" and "Protocol feature exception (invalid
   // block)" count as different.
   std::map<std::string, std::string> descriptions;
   for (const auto& c : all_classes()) {
      // When the key is taken, emplace changes nothing and returns false in second. The lookup in
      // the message therefore still finds the earlier class and not the one being added.
      EXPECT_TRUE(codes.emplace(c.code, c.name).second) << c.name << " repeats the code of " << codes[c.code];
      EXPECT_TRUE(descriptions.emplace(c.what, c.name).second)
          << c.name << " repeats the description of " << descriptions[c.what];
      // Every code lies in the chain's range, above the root.
      EXPECT_GE(c.code, 3000000);
      // The upper limit is exclusive and leaves room above the highest code in the table, 3279999.
      // The lower limit is inclusive because the root itself has 3000000.
      EXPECT_LT(c.code, 3300000);
   }
}

// Code that knows nothing of jx can catch the exception as std::exception. It then gets the fixed
// description, and the text of the message is not visible through what().
TEST(chain_exceptions, a_standard_handler_sees_the_description) {
   try {
      throw chain_exception(make_message("anything at all"));
   } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "blockchain exception");
   }
}

// A code set on an exception must survive each way of passing it on, since a handler far from the
// throw may hold a copy and not the original object.
TEST(chain_exceptions, error_code_travels_with_copies_and_rethrows) {
   struct step {
      const char* label;
      // Each route returns the jx base pointer, so the loop below has to recover the concrete
      // class itself and thereby proves that the object was not sliced.
      std::function<std::shared_ptr<jx::exception>(const fork_db_block_not_found&)> pass;
   };
   // The first route copies with the static type known, the second through the virtual copy, and
   // the third by a real throw and catch. The last one returns a copy of the caught object, so the
   // code has to pass through two steps there.
   const std::vector<step> steps = {
       {"copy constructor", [](const fork_db_block_not_found& e) { return std::make_shared<fork_db_block_not_found>(e); }},
       {"dynamic copy", [](const fork_db_block_not_found& e) { return e.dynamic_copy_exception(); }},
       {"dynamic rethrow",
        [](const fork_db_block_not_found& e) -> std::shared_ptr<jx::exception> {
           try {
              // Called through the jx base on purpose: a caller that stored an exception without
              // knowing its class has just that type. The rethrown object must still be caught by
              // the handler for its family.
              static_cast<const jx::exception&>(e).dynamic_rethrow_exception();
           } catch (const fork_database_exception& caught) {
              // The copy is taken inside the handler because the caught reference may not be used
              // once the handler has ended.
              return caught.dynamic_copy_exception();
           }
           // Reached if the rethrow returned instead of throwing. The null is then reported by the
           // assertion on out instead of being dereferenced.
           return nullptr;
        }},
   };
   // Both states are needed. The round with 42 shows that a value is carried, and the empty round
   // shows that a missing code stays missing and does not turn into zero.
   for (const std::optional<uint64_t> code : {std::optional<uint64_t>(), std::optional<uint64_t>(42)}) {
      // The placeholder is filled from the number 7, so the message to find after each route is
      // "block 7 missing".
      fork_db_block_not_found original(make_message("block ${n} missing", jx::mutable_variant_object()("n", 7)));
      // Assigned after construction, since the constructor takes just the log message. The routes
      // below start from this one object, and they receive it as const and cannot alter it for the
      // next step.
      original.error_code = code;
      for (const auto& s : steps) {
         // Each label appears in both rounds, so the suffix is needed to tell which round failed.
         SCOPED_TRACE(std::string(s.label) + (code ? " with a code" : " without a code"));
         const auto out = s.pass(original);
         // A null result ends the test here, before out is used in the checks that follow.
         ASSERT_TRUE(out);
         // The cast serves two ends: it shows that the copy is still the concrete class, and it
         // gives access to error_code.
         const auto* as_class = dynamic_cast<const fork_db_block_not_found*>(out.get());
         ASSERT_NE(as_class, nullptr);
         // The family relation is checked on the copy too, so a handler for
         // fork_database_exception would also receive it after a rethrow.
         EXPECT_NE(dynamic_cast<const fork_database_exception*>(out.get()), nullptr);
         // Comparing optionals covers both whether a value is present and what it is, so the one
         // line fits the round with a code and the round without.
         EXPECT_EQ(as_class->error_code, code);
         EXPECT_EQ(out->code(), 3020001);
         // Exactly one entry: passing an exception on must neither lose its message nor add one of
         // its own.
         ASSERT_EQ(out->get_log().size(), 1u);
         EXPECT_EQ(out->get_log()[0].get_message(), "block 7 missing");
      }
   }
}

// A dynamic copy is a snapshot. A handler may go on adding context to the exception in hand
// without changing a copy that was stored earlier.
TEST(chain_exceptions, a_dynamic_copy_does_not_see_later_messages) {
   fork_db_block_not_found e(make_message("first"));
   const auto copy = e.dynamic_copy_exception();
   // Order matters here: the copy already exists, so the original now has two messages and the
   // copy has to stay at one. Had the two shared a log list, both counts would be 2.
   e.append_log(make_message("second"));
   EXPECT_EQ(e.get_log().size(), 2u);
   EXPECT_EQ(copy->get_log().size(), 1u);
}

TEST(chain_exceptions, classes_under_inner_bases_keep_their_identity) {
   // leeway_deadline_exception under deadline_exception; database_guard_exception under guard_exception.
   try {
      // Thrown as the derived class and caught by its inner base, which is a level between the
      // family and the class that the table's family column does not record.
      throw leeway_deadline_exception(make_message("late"));
   } catch (const deadline_exception& e) {
      // The base has 3080006, so 3081001 can come just from the derived class. The same reasoning
      // holds for the name and the description below.
      EXPECT_EQ(e.code(), 3081001);
      EXPECT_STREQ(e.name(), "leeway_deadline_exception");
      EXPECT_STREQ(e.what(), "Transaction reached the deadline set due to leeway on account CPU limits");
      // The shared_ptr is a temporary that is gone after this statement, so the pointer is merely
      // compared with null and must not be kept.
      EXPECT_NE(dynamic_cast<const leeway_deadline_exception*>(e.dynamic_copy_exception().get()), nullptr);
   }
   try {
      // The second such pair. Here the two codes lie far apart, 3060101 for the class and 3069999
      // for its base, and the handler still has to see the code of the class.
      throw database_guard_exception(make_message("full"));
   } catch (const guard_exception& e) {
      EXPECT_EQ(e.code(), 3060101);
      EXPECT_STREQ(e.name(), "database_guard_exception");
      EXPECT_NE(dynamic_cast<const database_guard_exception*>(e.dynamic_copy_exception().get()), nullptr);
   }
   // deadline_exception itself is not a leeway deadline.
   try {
      // Caught as the jx base so that the type of the handler says nothing about the class, and
      // the cast alone decides.
      throw deadline_exception(make_message("late"));
   } catch (const jx::exception& e) {
      // The relation runs one way: a handler for the leeway case must not receive an ordinary
      // deadline.
      EXPECT_EQ(dynamic_cast<const leeway_deadline_exception*>(&e), nullptr);
      EXPECT_EQ(e.code(), 3080006);
   }
}

// Handlers catch by base class, so a family suggested by the name alone can mislead. These classes
// sit elsewhere: wasm_config_unknown_version is a contract error, db_api_exception a contract API
// error, and tx_duplicate_sig an authorization error. Moving one of them to the family its name
// suggests would change which handlers receive it.
TEST(chain_exceptions, look_alike_classes_stay_out_of_other_families) {
   struct case_t {
      const char* label;
      std::function<void()> raise;
      // Returns true when a handler for the misleading class would receive the exception, so the
      // expected answer is false in every case.
      std::function<bool(const jx::exception&)> wrong_family;
   };
   // The last case is of another kind. Both of its classes belong to action_validate_exception,
   // and the check is that they are siblings: a handler for korvo_assert_code_exception must not
   // receive a restricted_error_code_exception.
   const std::vector<case_t> cases = {
       {"wasm_config_unknown_version is no wasm error",
        [] { throw wasm_config_unknown_version(make_message("x")); },
        [](const jx::exception& e) { return dynamic_cast<const wasm_exception*>(&e) != nullptr; }},
       {"db_api_exception is no database error", [] { throw db_api_exception(make_message("x")); },
        [](const jx::exception& e) { return dynamic_cast<const database_exception*>(&e) != nullptr; }},
       {"rate_limiting_state_inconsistent is no database error",
        [] { throw rate_limiting_state_inconsistent(make_message("x")); },
        [](const jx::exception& e) { return dynamic_cast<const database_exception*>(&e) != nullptr; }},
       {"tx_duplicate_sig is no transaction error", [] { throw tx_duplicate_sig(make_message("x")); },
        [](const jx::exception& e) { return dynamic_cast<const transaction_exception*>(&e) != nullptr; }},
       {"tx_net_usage_exceeded is no transaction error", [] { throw tx_net_usage_exceeded(make_message("x")); },
        [](const jx::exception& e) { return dynamic_cast<const transaction_exception*>(&e) != nullptr; }},
       {"restricted_error_code_exception is no assert code error",
        [] { throw restricted_error_code_exception(make_message("x")); },
        [](const jx::exception& e) { return dynamic_cast<const korvo_assert_code_exception*>(&e) != nullptr; }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      try {
         // The lambda throws the concrete class, but the handler below sees just the root type, so
         // the cast inside wrong_family has to work from the object's dynamic type.
         c.raise();
      } catch (const chain_exception& e) {
         EXPECT_FALSE(c.wrong_family(e));
      }
   }
}

TEST(chain_exceptions, thrown_through_the_message_macro) {
   try {
      // The macro takes the class, the format and the arguments, and builds the log message
      // itself, so this is the one throw here that does not go through make_message.
      JX_THROW_EXCEPTION(unlinkable_block_exception, "block ${id} does not link", ("id", "abc"));
   } catch (const jx::exception& e) {
      // Compared with the class constant, because the literal value is already pinned by the
      // table.
      EXPECT_EQ(e.code(), unlinkable_block_exception::code_value);
      ASSERT_EQ(e.get_log().size(), 1u);
      // The argument abc has replaced the placeholder, which shows that the macro hands its name
      // and value pairs on to the message.
      EXPECT_EQ(e.get_log()[0].get_message(), "block abc does not link");
      // The level is fixed by the macro, as the caller passes none. make_message, in contrast,
      // names its level itself.
      EXPECT_EQ(e.get_log()[0].get_context().get_log_level(), jx::log_level::error);
   }
}

}  // namespace
