/*
 * Builds a tree of exception classes in which the static type serves catch clauses and a numeric
 * code serves exact comparison. The root class adds an optional error code to the underlying
 * exception, and a macro stamps out the other classes with the same set of members. A throw site
 * hands a log message to the public constructor of the class it wants, which passes its own code,
 * name and text through the protected constructors up to the root. A matching pair of virtual
 * functions then lets a holder of a mere base reference copy or throw the object again without
 * losing its class. Since the macro names its base directly, a family must be declared before its
 * members, and nothing here checks that two codes differ.
 */
#pragma once
// The chain's error classes: one closed hierarchy rooted at korvo::chain::chain_exception.
// Every class fixes a code, its own class name as name text and a one-line description;
// handlers catch a family by its base or recognise one kind by comparing code() with
// T::code_value.
//
// Family bases that nothing raises by itself (they exist only as bases and as types to
// catch) hold the last code of their block, so that no code the system reports ever
// belongs to them.

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace korvo::chain {

/// Root of the chain's errors. `error_code` is empty when constructed; a thrower may set
/// it before the throw, and copies (dynamic ones included) carry it.
class chain_exception : public jx::exception {
 public:
   // The macro gives each class an enumerator of this same name, which hides the inherited one, so
   // the value depends on the type it is named through. For example tx_duplicate::code_value is
   // 3040008, yet code_value looked up through a chain_exception reference to that object is
   // 3000000. Compare the object's code() with the constant of the named class instead. Such a
   // comparison matches one class and not its descendants: a leeway_deadline_exception carries
   // 3081001 and so differs from deadline_exception::code_value, 3080006, although a catch of
   // deadline_exception receives it.
   enum code_enum : int64_t { code_value = 3000000 };

   // Meant for raising the root itself; a derived class must not go through it, or its objects
   // would report 3000000 and the root's name. Derived classes use the protected constructor with
   // four arguments instead. A leeway_deadline_exception, for instance, passes 3081001 and its own
   // name to deadline_exception, which forwards them unchanged to resource_exhausted_exception,
   // then to chain_exception and on to jx::exception. The message is taken by rvalue reference and
   // moved on, so the caller should not rely on its content afterwards. The name text is spelled
   // by hand here, whereas the macro derives it from the class name, so renaming this class means
   // editing the string too.
   explicit chain_exception(jx::log_message&& m)
       : jx::exception(std::move(m), int64_t(code_value), "chain_exception", "blockchain exception") {}
   // Has to be spelled out because declaring the move operations below would otherwise delete the
   // implicit copy. The macro's dynamic copy and rethrow both build their result from a const
   // object, so they depend on it. It copies by static type: constructing a chain_exception from a
   // caught tx_duplicate yields a plain chain_exception, which a later catch of tx_duplicate no
   // longer matches. Catch by reference, and use dynamic_copy_exception when the object has to be
   // kept.
   chain_exception(const chain_exception&) = default;
   // A class that declares its own destructor or copy operations gets no implicit move, and an
   // rvalue would quietly be copied instead, hence the explicit default. The noexcept is a promise
   // to callers: should the move of the base or of a member ever throw, the program would end in
   // std::terminate. Moving does not empty error_code in the source, because a moved-from
   // std::optional still holds a value if it held one before.
   chain_exception(chain_exception&&) noexcept = default;
   // Assignment replaces the state held at this level but cannot change the class of the target.
   // error_code is overwritten as a whole, so assigning from an exception without one clears a
   // value that the target had. Through two chain_exception references to derived objects only the
   // part known to chain_exception is assigned, and the target is still caught and rethrown as the
   // class it was created with.
   chain_exception& operator=(const chain_exception&) = default;
   // The macro's classes default their own move assignment, which calls this one for the part they
   // inherit. As with the move constructor, it must be declared because the destructor and the
   // copy operations suppress the implicit version, and a throw from inside it would terminate the
   // program.
   chain_exception& operator=(chain_exception&&) noexcept = default;
   // Virtual through the base, so deleting a derived exception by a base pointer runs the right
   // destructor. It is deliberately given no body in the class: being the first virtual function
   // here that is not inline, it is the key function under the Itanium C++ ABI, and the vtable and
   // type information are emitted only where it is defined. Defaulting it in the class would hand
   // that role to the next virtual function without an inline body. The classes made by the macro
   // have inline bodies throughout and therefore no such single home.
   ~chain_exception() override;

   // Lets code that caught a base reference keep the error beyond its handler, for example to hand
   // it to another thread, with shared ownership and independent of the original. Each class must
   // override this itself, as the macro does with make_shared<TYPE>(*this), because inside a
   // member function *this has the static type of the class that defines it. If
   // leeway_deadline_exception lacked its own version, the one inherited from deadline_exception
   // would run and produce a deadline_exception object, cutting off the derived class. A class
   // written without the macro therefore has to supply this and the rethrow together.
   std::shared_ptr<jx::exception> dynamic_copy_exception() const override;
   // Counterpart of the copy: it throws an object of the class whose override runs, so a stored
   // error can be caught again by its precise type. Writing throw e on a base reference would not
   // do, since that throws a copy of the static type, whereas the virtual call first reaches the
   // derived class and its throw *this copies the complete object. The function being const is no
   // obstacle, as the thrown copy drops the qualifier. An override must leave by an exception on
   // every path, because returning from a [[noreturn]] function is undefined behaviour. The
   // attribute is repeated in the macro since overrides do not inherit it.
   [[noreturn]] void dynamic_rethrow_exception() const override;

   // Separate from code(): that one is a signed constant fixed by the class, this one is an
   // unsigned 64-bit value belonging to the single occurrence. Empty and zero are different
   // states, so test for presence before reading, as value() on an empty optional throws
   // std::bad_optional_access. No constructor accepts it, which means that a thrower has to create
   // the exception as a named object, assign the field and then throw that object by its own type.
   // The classes made by the macro add no data members, so this field is reachable from any
   // handler that catches chain_exception by reference.
   std::optional<uint64_t> error_code;

 protected:
   // For derived classes: they hand their own constants up.
   chain_exception(jx::log_message&& m, int64_t code, std::string_view name_value, std::string_view what_value)
       : jx::exception(std::move(m), code, name_value, what_value) {}
};

}  // namespace korvo::chain

/// Declares chain error class TYPE under BASE with its code and description; its name text
/// is the class's unqualified name.
#define KORVO_DECLARE_DERIVED_EXCEPTION(TYPE, BASE, CODE, WHAT)                                                       \
   class TYPE : public BASE {                                                                                         \
    public:                                                                                                           \
      enum code_enum : int64_t { code_value = CODE };                                                                 \
      explicit TYPE(::jx::log_message&& m) : BASE(::std::move(m), ::std::int64_t(CODE), #TYPE, WHAT) {}               \
      TYPE(const TYPE&) = default;                                                                                    \
      TYPE(TYPE&&) noexcept = default;                                                                                \
      TYPE& operator=(const TYPE&) = default;                                                                         \
      TYPE& operator=(TYPE&&) noexcept = default;                                                                     \
      ~TYPE() override = default;                                                                                     \
      ::std::shared_ptr<::jx::exception> dynamic_copy_exception() const override {                                    \
         return ::std::make_shared<TYPE>(*this);                                                                      \
      }                                                                                                               \
      [[noreturn]] void dynamic_rethrow_exception() const override { throw *this; }                                  \
                                                                                                                      \
    protected:                                                                                                        \
      TYPE(::jx::log_message&& m, ::std::int64_t code, ::std::string_view name_value, ::std::string_view what_value) \
          : BASE(::std::move(m), code, name_value, what_value) {}                                                     \
   };

namespace korvo::chain {

// ---- chain types -------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(chain_type_exception, chain_exception, 3019999, "chain type exception")
KORVO_DECLARE_DERIVED_EXCEPTION(name_type_exception, chain_type_exception, 3010001, "Invalid name")
KORVO_DECLARE_DERIVED_EXCEPTION(action_type_exception, chain_type_exception, 3010005, "Invalid action")
KORVO_DECLARE_DERIVED_EXCEPTION(transaction_type_exception, chain_type_exception, 3010006, "Invalid transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(asset_type_exception, chain_type_exception, 3010011, "Invalid asset")
KORVO_DECLARE_DERIVED_EXCEPTION(chain_id_type_exception, chain_type_exception, 3010012, "Invalid chain ID")
KORVO_DECLARE_DERIVED_EXCEPTION(symbol_type_exception, chain_type_exception, 3010014, "Invalid symbol")
KORVO_DECLARE_DERIVED_EXCEPTION(unactivated_key_type, chain_type_exception, 3010015,
                                "Key type is not a currently activated type")
KORVO_DECLARE_DERIVED_EXCEPTION(unactivated_signature_type, chain_type_exception, 3010016,
                                "Signature type is not a currently activated type")

// ---- ABI -----------------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(abi_exception, chain_exception, 3015000, "ABI exception")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_type_inside_abi, abi_exception, 3015004, "The type defined in the ABI is invalid")
KORVO_DECLARE_DERIVED_EXCEPTION(duplicate_abi_type_def_exception, abi_exception, 3015005,
                                "Duplicate type definition in the ABI")
KORVO_DECLARE_DERIVED_EXCEPTION(duplicate_abi_struct_def_exception, abi_exception, 3015006,
                                "Duplicate struct definition in the ABI")
KORVO_DECLARE_DERIVED_EXCEPTION(duplicate_abi_action_def_exception, abi_exception, 3015007,
                                "Duplicate action definition in the ABI")
KORVO_DECLARE_DERIVED_EXCEPTION(duplicate_abi_table_def_exception, abi_exception, 3015008,
                                "Duplicate table definition in the ABI")
KORVO_DECLARE_DERIVED_EXCEPTION(duplicate_abi_err_msg_def_exception, abi_exception, 3015009,
                                "Duplicate error message definition in the ABI")
KORVO_DECLARE_DERIVED_EXCEPTION(abi_serialization_deadline_exception, abi_exception, 3015010,
                                "ABI serialization time has exceeded the deadline")
KORVO_DECLARE_DERIVED_EXCEPTION(abi_recursion_depth_exception, abi_exception, 3015011,
                                "ABI recursive definition has exceeded the max recursion depth")
KORVO_DECLARE_DERIVED_EXCEPTION(abi_circular_def_exception, abi_exception, 3015012,
                                "Circular definition is detected in the ABI")
KORVO_DECLARE_DERIVED_EXCEPTION(unpack_exception, abi_exception, 3015013, "Unpack data exception")
KORVO_DECLARE_DERIVED_EXCEPTION(pack_exception, abi_exception, 3015014, "Pack data exception")
KORVO_DECLARE_DERIVED_EXCEPTION(duplicate_abi_variant_def_exception, abi_exception, 3015015,
                                "Duplicate variant definition in the ABI")
KORVO_DECLARE_DERIVED_EXCEPTION(unsupported_abi_version_exception, abi_exception, 3015016,
                                "ABI has an unsupported version")
KORVO_DECLARE_DERIVED_EXCEPTION(duplicate_abi_action_results_def_exception, abi_exception, 3015017,
                                "Duplicate action results definition in the ABI")

// ---- fork database -------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(fork_database_exception, chain_exception, 3020000, "Fork database exception")
KORVO_DECLARE_DERIVED_EXCEPTION(fork_db_block_not_found, fork_database_exception, 3020001, "Block can not be found")

// ---- block validation ----------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(block_validate_exception, chain_exception, 3030000, "Block exception")
KORVO_DECLARE_DERIVED_EXCEPTION(unlinkable_block_exception, block_validate_exception, 3030001, "Unlinkable block")
KORVO_DECLARE_DERIVED_EXCEPTION(block_resource_exhausted, block_validate_exception, 3030005,
                                "Block exhausted allowed resources")
KORVO_DECLARE_DERIVED_EXCEPTION(block_too_old_exception, block_validate_exception, 3030006, "Block is too old to push")
KORVO_DECLARE_DERIVED_EXCEPTION(wrong_signing_key, block_validate_exception, 3030008,
                                "Block is not signed with expected key")
KORVO_DECLARE_DERIVED_EXCEPTION(wrong_producer, block_validate_exception, 3030009,
                                "Block is not signed by expected producer")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_block_header_extension, block_validate_exception, 3030010,
                                "Invalid block header extension")
KORVO_DECLARE_DERIVED_EXCEPTION(ill_formed_protocol_feature_activation, block_validate_exception, 3030011,
                                "Block includes an ill-formed protocol feature activation extension")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_block_extension, block_validate_exception, 3030012, "Invalid block extension")
KORVO_DECLARE_DERIVED_EXCEPTION(ill_formed_additional_block_signatures_extension, block_validate_exception, 3030013,
                                "Block includes an ill-formed additional block signature extension")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_qc_claim, block_validate_exception, 3030014, "Block includes an invalid QC claim")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_qc, block_validate_exception, 3030015, "Block includes an invalid QC")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_qc_signature, block_validate_exception, 3030016,
                                "Block includes a QC with invalid signature(s)")

// ---- transactions --------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(transaction_exception, chain_exception, 3040000, "Transaction exception")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_decompression_error, transaction_exception, 3040001, "Error decompressing transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_no_auths, transaction_exception, 3040003,
                                "Transaction should have at least one required authority")
KORVO_DECLARE_DERIVED_EXCEPTION(expired_tx_exception, transaction_exception, 3040005, "Expired Transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_exp_too_far_exception, transaction_exception, 3040006,
                                "Transaction Expiration Too Far")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_ref_block_exception, transaction_exception, 3040007, "Invalid Reference Block")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_duplicate, transaction_exception, 3040008, "Duplicate transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(deferred_tx_duplicate, transaction_exception, 3040009, "Duplicate deferred transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(cfa_inside_generated_tx, transaction_exception, 3040010,
                                "Context free action is not allowed inside generated transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_not_found, transaction_exception, 3040011, "The transaction can not be found")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_too_big, transaction_exception, 3040013, "Transaction is too big")
KORVO_DECLARE_DERIVED_EXCEPTION(unknown_transaction_compression, transaction_exception, 3040014,
                                "Unknown transaction compression")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_transaction_extension, transaction_exception, 3040015,
                                "Invalid transaction extension")
KORVO_DECLARE_DERIVED_EXCEPTION(ill_formed_deferred_transaction_generation_context, transaction_exception, 3040016,
                                "Transaction includes an ill-formed deferred transaction generation context extension")
KORVO_DECLARE_DERIVED_EXCEPTION(disallowed_transaction_extensions_bad_block_exception, transaction_exception, 3040017,
                                "Transaction includes disallowed extensions (invalid block)")

// ---- action validation ---------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(action_validate_exception, chain_exception, 3050000, "Action validate exception")
KORVO_DECLARE_DERIVED_EXCEPTION(account_name_exists_exception, action_validate_exception, 3050001,
                                "Account name already exists")
KORVO_DECLARE_DERIVED_EXCEPTION(korvo_assert_message_exception, action_validate_exception, 3050003,
                                "korvo_assert_message assertion failure")
KORVO_DECLARE_DERIVED_EXCEPTION(korvo_assert_code_exception, action_validate_exception, 3050004,
                                "korvo_assert_code assertion failure")
KORVO_DECLARE_DERIVED_EXCEPTION(action_not_found_exception, action_validate_exception, 3050005,
                                "Action can not be found")
KORVO_DECLARE_DERIVED_EXCEPTION(unaccessible_api, action_validate_exception, 3050007, "Attempt to use unaccessible API")
KORVO_DECLARE_DERIVED_EXCEPTION(abort_called, action_validate_exception, 3050008, "Abort Called")
KORVO_DECLARE_DERIVED_EXCEPTION(inline_action_too_big, action_validate_exception, 3050009,
                                "Inline Action exceeds maximum size limit")
KORVO_DECLARE_DERIVED_EXCEPTION(unauthorized_ram_usage_increase, action_validate_exception, 3050010,
                                "Action attempts to increase RAM usage of account without authorization")
KORVO_DECLARE_DERIVED_EXCEPTION(restricted_error_code_exception, action_validate_exception, 3050011,
                                "korvo_assert_code assertion failure uses restricted error code value")
KORVO_DECLARE_DERIVED_EXCEPTION(action_return_value_exception, action_validate_exception, 3050014,
                                "action return value size too big")

// ---- database ------------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(database_exception, chain_exception, 3060000, "Database exception")
KORVO_DECLARE_DERIVED_EXCEPTION(permission_query_exception, database_exception, 3060001, "Permission Query Exception")
KORVO_DECLARE_DERIVED_EXCEPTION(account_query_exception, database_exception, 3060002, "Account Query Exception")
KORVO_DECLARE_DERIVED_EXCEPTION(bad_database_version_exception, database_exception, 3060005,
                                "Database is an unknown or unsupported version")
KORVO_DECLARE_DERIVED_EXCEPTION(guard_exception, database_exception, 3069999, "Guard exception")
KORVO_DECLARE_DERIVED_EXCEPTION(database_guard_exception, guard_exception, 3060101, "Database usage is at unsafe levels")

// ---- WebAssembly ---------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(wasm_exception, chain_exception, 3070000, "WASM Exception")
KORVO_DECLARE_DERIVED_EXCEPTION(wasm_execution_error, wasm_exception, 3070002, "Runtime Error Processing WASM")
KORVO_DECLARE_DERIVED_EXCEPTION(wasm_serialization_error, wasm_exception, 3070003, "Serialization Error Processing WASM")
KORVO_DECLARE_DERIVED_EXCEPTION(overlapping_memory_error, wasm_exception, 3070004, "memcpy with overlapping memory")

// ---- resource exhaustion -------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(resource_exhausted_exception, chain_exception, 3089999, "Resource exhausted exception")
KORVO_DECLARE_DERIVED_EXCEPTION(ram_usage_exceeded, resource_exhausted_exception, 3080001,
                                "Account using more than allotted RAM usage")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_net_usage_exceeded, resource_exhausted_exception, 3080002,
                                "Transaction exceeded the current network usage limit imposed on the transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(
    block_net_usage_exceeded, resource_exhausted_exception, 3080003,
    "Transaction network usage is too much for the remaining allowable usage of the current block")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_cpu_usage_exceeded, resource_exhausted_exception, 3080004,
                                "Transaction exceeded the current CPU usage limit imposed on the transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(
    block_cpu_usage_exceeded, resource_exhausted_exception, 3080005,
    "Transaction CPU usage is too much for the remaining allowable usage of the current block")
KORVO_DECLARE_DERIVED_EXCEPTION(deadline_exception, resource_exhausted_exception, 3080006, "Transaction took too long")
KORVO_DECLARE_DERIVED_EXCEPTION(greylist_net_usage_exceeded, resource_exhausted_exception, 3080007,
                                "Transaction exceeded the current greylisted account network usage limit")
KORVO_DECLARE_DERIVED_EXCEPTION(greylist_cpu_usage_exceeded, resource_exhausted_exception, 3080008,
                                "Transaction exceeded the current greylisted account CPU usage limit")
KORVO_DECLARE_DERIVED_EXCEPTION(interrupt_exception, resource_exhausted_exception, 3080011,
                                "Transaction interrupted by signal")
KORVO_DECLARE_DERIVED_EXCEPTION(interrupt_oc_exception, resource_exhausted_exception, 3080012,
                                "Transaction interrupted by oc compile")
KORVO_DECLARE_DERIVED_EXCEPTION(leeway_deadline_exception, deadline_exception, 3081001,
                                "Transaction reached the deadline set due to leeway on account CPU limits")

// ---- authorization -------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(authorization_exception, chain_exception, 3090000, "Authorization exception")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_duplicate_sig, authorization_exception, 3090001, "Duplicate signature included")
KORVO_DECLARE_DERIVED_EXCEPTION(tx_irrelevant_sig, authorization_exception, 3090002, "Irrelevant signature included")
KORVO_DECLARE_DERIVED_EXCEPTION(unsatisfied_authorization, authorization_exception, 3090003,
                                "Provided keys, permissions, and delays do not satisfy declared authorizations")
KORVO_DECLARE_DERIVED_EXCEPTION(missing_auth_exception, authorization_exception, 3090004, "Missing required authority")
KORVO_DECLARE_DERIVED_EXCEPTION(irrelevant_auth_exception, authorization_exception, 3090005,
                                "Irrelevant authority included")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_permission, authorization_exception, 3090007, "Invalid Permission")
KORVO_DECLARE_DERIVED_EXCEPTION(unlinkable_min_permission_action, authorization_exception, 3090008,
                                "The action is not allowed to be linked with minimum permission")

// ---- miscellaneous -------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(misc_exception, chain_exception, 3100000, "Miscellaneous exception")
KORVO_DECLARE_DERIVED_EXCEPTION(rate_limiting_state_inconsistent, misc_exception, 3100001,
                                "Internal state is no longer consistent")
KORVO_DECLARE_DERIVED_EXCEPTION(unknown_transaction_exception, misc_exception, 3100003, "Unknown transaction")
KORVO_DECLARE_DERIVED_EXCEPTION(subjective_block_production_exception, misc_exception, 3100006,
                                "Subjective exception thrown during block production")
KORVO_DECLARE_DERIVED_EXCEPTION(unsupported_feature, misc_exception, 3100008, "Feature is currently unsupported")
KORVO_DECLARE_DERIVED_EXCEPTION(sig_variable_size_limit_exception, misc_exception, 3100011,
                                "Variable length component of signature too large")

// ---- plugin --------------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(plugin_exception, chain_exception, 3110000, "Plugin exception")
KORVO_DECLARE_DERIVED_EXCEPTION(plugin_config_exception, plugin_exception, 3110006, "Incorrect plugin configuration")

// ---- white and black lists -----------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(whitelist_blacklist_exception, chain_exception, 3139999,
                                "Whitelist or blacklist exception")
KORVO_DECLARE_DERIVED_EXCEPTION(actor_whitelist_exception, whitelist_blacklist_exception, 3130001,
                                "Authorizing actor of transaction is not on the whitelist")
KORVO_DECLARE_DERIVED_EXCEPTION(actor_blacklist_exception, whitelist_blacklist_exception, 3130002,
                                "Authorizing actor of transaction is on the blacklist")
KORVO_DECLARE_DERIVED_EXCEPTION(contract_whitelist_exception, whitelist_blacklist_exception, 3130003,
                                "Contract to execute is not on the whitelist")
KORVO_DECLARE_DERIVED_EXCEPTION(contract_blacklist_exception, whitelist_blacklist_exception, 3130004,
                                "Contract to execute is on the blacklist")
KORVO_DECLARE_DERIVED_EXCEPTION(action_blacklist_exception, whitelist_blacklist_exception, 3130005,
                                "Action to execute is on the blacklist")
KORVO_DECLARE_DERIVED_EXCEPTION(key_blacklist_exception, whitelist_blacklist_exception, 3130006,
                                "Public key in authority is on the blacklist")

// ---- contracts -----------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(contract_exception, chain_exception, 3169999, "Contract exception")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_table_payer, contract_exception, 3160001, "The payer of the table data is invalid")
KORVO_DECLARE_DERIVED_EXCEPTION(table_access_violation, contract_exception, 3160002, "Table access violation")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_table_iterator, contract_exception, 3160003, "Invalid table iterator")
KORVO_DECLARE_DERIVED_EXCEPTION(table_not_in_cache, contract_exception, 3160004, "Table can not be found inside the cache")
KORVO_DECLARE_DERIVED_EXCEPTION(table_operation_not_permitted, contract_exception, 3160005,
                                "The table operation is not allowed")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_contract_vm_type, contract_exception, 3160006, "Invalid contract vm type")
KORVO_DECLARE_DERIVED_EXCEPTION(invalid_contract_vm_version, contract_exception, 3160007, "Invalid contract vm version")
KORVO_DECLARE_DERIVED_EXCEPTION(set_exact_code, contract_exception, 3160008,
                                "Contract is already running this version of code")
KORVO_DECLARE_DERIVED_EXCEPTION(wasm_config_unknown_version, contract_exception, 3160015, "Unknown wasm_config version")
KORVO_DECLARE_DERIVED_EXCEPTION(config_parse_error, contract_exception, 3160016, "Parsing config error")

// ---- producers -----------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(producer_exception, chain_exception, 3179999, "Producer exception")
KORVO_DECLARE_DERIVED_EXCEPTION(producer_double_confirm, producer_exception, 3170003,
                                "Producer is double confirming known range")
KORVO_DECLARE_DERIVED_EXCEPTION(producer_schedule_exception, producer_exception, 3170004, "Producer schedule exception")
KORVO_DECLARE_DERIVED_EXCEPTION(no_block_signatures, producer_exception, 3170011,
                                "The signer returned no valid block signatures")

// ---- block log -----------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(block_log_exception, chain_exception, 3190000, "Block log exception")
KORVO_DECLARE_DERIVED_EXCEPTION(block_log_unsupported_version, block_log_exception, 3190001,
                                "unsupported version of block log")
KORVO_DECLARE_DERIVED_EXCEPTION(block_log_append_fail, block_log_exception, 3190002,
                                "fail to append block to the block log")
KORVO_DECLARE_DERIVED_EXCEPTION(block_log_not_found, block_log_exception, 3190003, "block log can not be found")
KORVO_DECLARE_DERIVED_EXCEPTION(block_log_backup_dir_exist, block_log_exception, 3190004,
                                "block log backup dir already exists")

// ---- resource limits -----------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(resource_limit_exception, chain_exception, 3210000, "Resource limit exception")

// ---- contract API --------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(contract_api_exception, chain_exception, 3239999, "Contract API exception")
KORVO_DECLARE_DERIVED_EXCEPTION(crypto_api_exception, contract_api_exception, 3230001, "Crypto API Exception")
KORVO_DECLARE_DERIVED_EXCEPTION(db_api_exception, contract_api_exception, 3230002, "Database API Exception")
KORVO_DECLARE_DERIVED_EXCEPTION(arithmetic_exception, contract_api_exception, 3230003, "Arithmetic Exception")

// ---- snapshots -----------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(snapshot_exception, chain_exception, 3240000, "Snapshot exception")
KORVO_DECLARE_DERIVED_EXCEPTION(snapshot_validation_exception, snapshot_exception, 3240001,
                                "Snapshot Validation Exception")

// ---- protocol features ---------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(protocol_feature_exception, chain_exception, 3250000, "Protocol feature exception")
KORVO_DECLARE_DERIVED_EXCEPTION(protocol_feature_validation_exception, protocol_feature_exception, 3250001,
                                "Protocol feature validation exception")
KORVO_DECLARE_DERIVED_EXCEPTION(protocol_feature_bad_block_exception, protocol_feature_exception, 3250002,
                                "Protocol feature exception (invalid block)")
KORVO_DECLARE_DERIVED_EXCEPTION(protocol_feature_iterator_exception, protocol_feature_exception, 3250003,
                                "Protocol feature iterator exception")

// ---- finalizer -----------------------------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(finalizer_exception, chain_exception, 3269999, "Finalizer exception")
KORVO_DECLARE_DERIVED_EXCEPTION(finalizer_safety_exception, finalizer_exception, 3260001,
                                "Finalizer safety file exception")

// ---- signal handlers of the controller -------------------------------------------------------
KORVO_DECLARE_DERIVED_EXCEPTION(controller_emit_signal_exception, chain_exception, 3279999,
                                "Controller signal handler exception")

}  // namespace korvo::chain
