#pragma once
// The chain's rules for new contract code: the module rules, the instruction rules carried by
// the `op_constrainers` rule set, and the check that applies them (with the steps that belong
// to the controller and to zul-vm behind callable seams).

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_config.hpp>
#include <korvo/chain/wasm_korvo_binary_ops.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <wasm-ir/Module.hpp>

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

namespace korvo::chain::wasm_validations {

using wasm_ops::instr;
using wasm_ops::visitor_arg;

[[noreturn]] void throw_execution_error(uint64_t line, const char* method, const char* format,
                                        jx::mutable_variant_object&& arguments = jx::mutable_variant_object());

// ---- module rules --------------------------------------------------------------------------

struct memories_validation_visitor {
   static void validate(const IR::Module& module);
};
struct data_segments_validation_visitor {
   static void validate(const IR::Module& module);
};
struct tables_validation_visitor {
   static void validate(const IR::Module& module);
};
struct globals_validation_visitor {
   static void validate(const IR::Module& module);
};
struct maximum_function_stack_visitor {
   static void validate(const IR::Module& module);
};
struct ensure_apply_exported_visitor {
   static void validate(const IR::Module& module);
};

/// The six module rules in their order.
void validate_module_rules(const IR::Module& module);

// ---- instruction rules -----------------------------------------------------------------------

/// Marks an allowed instruction.
struct whitelist_validator {
   static constexpr bool kills = true;
   static constexpr bool post = false;
   static void accept(instr*, visitor_arg&) {}
};

/// Refuses every instruction it stands on: the `error` object of unknown opcodes.
struct blacklist_validator {
   static constexpr bool kills = true;
   static constexpr bool post = false;
   [[noreturn]] static void accept(instr* inst, visitor_arg&);
};

/// Largest constant offset of a load or store: one below 33 MiB.
inline constexpr uint32_t maximum_memory_offset = 0x20FFFFF;

/// Refuses a load or store whose constant offset is too large. `Op` is the instruction's class
/// under `nop_mutator`; it names the layout through which the offset is read.
template <typename Op>
struct large_offset_validator {
   static constexpr bool kills = true;
   static constexpr bool post = false;
   static void accept(instr* inst, visitor_arg&) {
      using actual = typename Op::template rebind<large_offset_validator<Op>, whitelist_validator>;
      if (static_cast<actual*>(inst)->field.offset > maximum_memory_offset)
         throw_execution_error(__LINE__, "accept", "Smart contract used an invalid large memory store/load offset");
   }
};

/// Counts structured control across the whole module; refuses past 1023 levels. `else_`
/// counts as an opening; an `end` at depth 0 counts up to 1.
struct nested_validator {
   static constexpr bool kills = true;
   static constexpr bool post = false;
   static inline uint16_t depth = 0;
   static inline bool disabled = false;
   static void accept(instr* inst, visitor_arg&);
};

/// The validation rule set: which instance stands at each opcode.
struct op_constrainers {
   static constexpr bool nests(uint16_t code) { return code >= 0x02 && code <= 0x05 ? true : code == 0x0b; }
   static constexpr bool accesses_memory(uint16_t code) { return code >= 0x28 && code <= 0x3e; }

   template <template <typename...> class Op, uint16_t Code>
   using instance = std::conditional_t<
       nests(Code), Op<whitelist_validator, nested_validator>,
       std::conditional_t<accesses_memory(Code),
                          Op<large_offset_validator<Op<wasm_ops::nop_mutator>>, whitelist_validator>,
                          Op<whitelist_validator>>>;
   using error_type = wasm_ops::error<blacklist_validator>;
};

/// Walks every function body with the validation rule set.
void validate_instructions(IR::Module& module);

// ---- the check of new contract code ---------------------------------------------------------

/// What the check needs from the controller and from zul-vm.
struct new_code_environment {
   /// Reads the protocol state; raises the database's lookup error when there is none.
   std::function<void()> read_protocol_state;
   /// Whether "CONFIGURABLE_WASM_LIMITS2" is active.
   std::function<bool()> configurable_wasm_limits_active;
   /// The global properties' `wasm_configuration`.
   std::function<wasm_config()> wasm_configuration;
   /// Whether the controller reports a speculative block.
   std::function<bool()> is_speculative_block;
   /// zul-vm's validating parse under the on-chain limits, with the protocol state's whitelist.
   std::function<void(const std::vector<char>& code, const wasm_config& config)> zul_vm_validate_configured;
   /// zul-vm's validating parse under its fixed set-code options, with the whitelist.
   std::function<void(const std::vector<char>& code)> zul_vm_validate;
};

/// The chain's acceptance test for new contract code; raises on the first broken rule.
void validate_new_contract_code(const new_code_environment& environment, const std::vector<char>& code);

}  // namespace korvo::chain::wasm_validations
