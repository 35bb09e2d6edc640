// The chain's rules for new contract code.

#include <korvo/chain/wasm_korvo_validation.hpp>

#include <wasm-ir/Serialization.hpp>
#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <string>

namespace korvo::chain::wasm_validations {

namespace {

constexpr const char* rules_header = "libraries/chain/include/korvo/chain/wasm_korvo_validation";
constexpr const char* rules_source = "libraries/chain/wasm_korvo_validation";

[[noreturn]] void throw_error(const char* file, uint64_t line, const char* method, const char* format,
                              jx::mutable_variant_object&& arguments = jx::mutable_variant_object()) {
   throw wasm_execution_error(jx::log_message(jx::log_context(jx::log_level::error, file, line, method), format,
                                              jx::variant_object(std::move(arguments))));
}

/// Bytes of a value of the type on the stack or in globals; 0 for codes that are no type.
uint32_t value_bytes(IR::ValueType type) {
   switch (type) {
      case IR::ValueType::i32:
      case IR::ValueType::f32: return 4;
      case IR::ValueType::i64:
      case IR::ValueType::f64: return 8;
      default: return 0;
   }
}

}  // namespace

void throw_execution_error(uint64_t line, const char* method, const char* format, jx::mutable_variant_object&& arguments) {
   throw_error(rules_header, line, method, format, std::move(arguments));
}

void blacklist_validator::accept(instr* inst, visitor_arg&) {
   throw_error(rules_header, __LINE__, "accept", "Error, blacklisted opcode ${op} ",
               jx::mutable_variant_object()("op", inst->to_string()));
}

void nested_validator::accept(instr* inst, visitor_arg&) {
   if (disabled) return;
   if (inst->get_code() == 0x0b) {
      depth = depth > 0 ? uint16_t(depth - 1) : uint16_t(1);
      return;
   }
   ++depth;
   if (depth > 1023) throw_error(rules_header, __LINE__, "accept", "Nested depth exceeded");
}

void memories_validation_visitor::validate(const IR::Module& module) {
   if (!module.memories.defs.empty() && module.memories.defs[0].type.size.min > 528)
      throw_error(rules_source, __LINE__, "validate",
                  "Smart contract initial memory size must be less than or equal to ${k}KiB",
                  jx::mutable_variant_object()("k", uint64_t(33792)));
}

void data_segments_validation_visitor::validate(const IR::Module& module) {
   for (const IR::DataSegment& segment : module.dataSegments) {
      if (segment.baseOffset.type != IR::InitializerExpression::Type::i32_const)
         throw_error(rules_source, __LINE__, "validate", "Smart contract has unexpected memory base offset type");
      if (uint64_t(uint32_t(segment.baseOffset.i32)) + segment.data.size() > 65536)
         throw_error(rules_source, __LINE__, "validate", "Smart contract data segments must lie in first ${k}KiB",
                     jx::mutable_variant_object()("k", uint64_t(64)));
   }
}

void tables_validation_visitor::validate(const IR::Module& module) {
   if (!module.tables.defs.empty() && module.tables.defs[0].type.size.min > 1024)
      throw_error(rules_source, __LINE__, "validate", "Smart contract table limited to ${t} elements",
                  jx::mutable_variant_object()("t", uint64_t(1024)));
}

void globals_validation_visitor::validate(const IR::Module& module) {
   uint64_t mutable_bytes = 0;
   for (const IR::GlobalDef& global : module.globals.defs) {
      if (!global.type.isMutable) continue;
      const uint32_t bytes = value_bytes(global.type.valueType);
      if (bytes == 0)
         throw_error(rules_source, __LINE__, "validate", "Smart contract has unexpected global definition value type");
      mutable_bytes += bytes;
   }
   if (mutable_bytes > 1024)
      throw_error(rules_source, __LINE__, "validate", "Smart contract has more than ${k} bytes of mutable globals",
                  jx::mutable_variant_object()("k", uint64_t(1024)));
}

void maximum_function_stack_visitor::validate(const IR::Module& module) {
   for (const IR::FunctionDef& function : module.functions.defs) {
      uint64_t bytes = 0;
      for (IR::ValueType local : function.localTypes) bytes += value_bytes(local);
      for (IR::ValueType parameter : module.types[function.type.index]->parameters) bytes += value_bytes(parameter);
      if (bytes > 8192)
         throw_error(rules_source, __LINE__, "validate", "Smart contract function has more than ${k} bytes of stack usage",
                     jx::mutable_variant_object()("k", uint64_t(8192)));
   }
}

void ensure_apply_exported_visitor::validate(const IR::Module& module) {
   const IR::FunctionType* apply_type =
       IR::FunctionType::get(IR::ResultType::none, {IR::ValueType::i64, IR::ValueType::i64, IR::ValueType::i64});
   const size_t num_imports = module.functions.imports.size();
   for (const IR::Export& e : module.exports) {
      if (e.kind != IR::ObjectKind::function || e.name != "apply" || e.index >= module.functions.size()) continue;
      const uint32_t type_index = e.index < num_imports ? module.functions.imports[e.index].type.index
                                                        : module.functions.defs[e.index - num_imports].type.index;
      if (module.types[type_index] == apply_type) return;
   }
   throw_error(rules_source, __LINE__, "validate", "Smart contract's apply function not exported; non-existent; or wrong type");
}

void validate_module_rules(const IR::Module& module) {
   memories_validation_visitor::validate(module);
   data_segments_validation_visitor::validate(module);
   tables_validation_visitor::validate(module);
   globals_validation_visitor::validate(module);
   maximum_function_stack_visitor::validate(module);
   ensure_apply_exported_visitor::validate(module);
}

void validate_instructions(IR::Module& module) {
   for (IR::FunctionDef& function : module.functions.defs) {
      wasm_ops::KORVO_OperatorDecoderStream<op_constrainers> decoder(function.code);
      while (decoder) {
         instr* op = decoder.decodeOp();
         wasm_ops::instruction_stream discarded(0);
         op->visit(visitor_arg{module, &discarded, function, decoder.index()});
      }
   }
}

void validate_new_contract_code(const new_code_environment& environment, const std::vector<char>& code) {
   environment.read_protocol_state();
   if (environment.configurable_wasm_limits_active()) {
      environment.zul_vm_validate_configured(code, environment.wasm_configuration());
      return;
   }

   IR::Module module;
   try {
      Serialization::MemoryInputStream stream(code.data(), code.size());
      WASM::serialize(stream, module);
   } catch (const Serialization::FatalSerializationException& e) {
      throw wasm_serialization_error(jx::log_message(
          jx::log_context(jx::log_level::error, rules_source, __LINE__, "validate"), e.message, jx::variant_object()));
   } catch (const IR::ValidationException& e) {
      throw wasm_serialization_error(jx::log_message(
          jx::log_context(jx::log_level::error, rules_source, __LINE__, "validate"), e.message, jx::variant_object()));
   }

   nested_validator::disabled = !environment.is_speculative_block();
   nested_validator::depth = 0;

   validate_module_rules(module);
   validate_instructions(module);
   environment.zul_vm_validate(code);
}

}  // namespace korvo::chain::wasm_validations
