// Soft-float injection: the injection state, the renumbering and the two passes.

#include <korvo/chain/wasm_korvo_injection.hpp>

namespace korvo::chain::wasm_injections {

std::map<std::string, uint32_t> injector_utils::registered_injected;
std::map<uint32_t, uint32_t> injector_utils::injected_index_mapping;
std::map<std::vector<uint16_t>, uint32_t> injector_utils::type_slots;
uint32_t injector_utils::next_injected_index = 0;

namespace {
std::vector<uint16_t> signature_key(IR::ResultType result, const std::vector<IR::ValueType>& parameters) {
   std::vector<uint16_t> key{uint16_t(result)};
   for (IR::ValueType parameter : parameters) key.push_back(uint16_t(parameter));
   return key;
}
}  // namespace

void injector_utils::init(const IR::Module& module) {
   registered_injected.clear();
   injected_index_mapping.clear();
   type_slots.clear();
   for (size_t i = 0; i < module.types.size(); ++i)
      type_slots.emplace(signature_key(module.types[i]->result, module.types[i]->parameters), uint32_t(i));
   next_injected_index = 0;
}

void injector_utils::add_import(IR::Module& module, const std::string& name, uint32_t& index, IR::ResultType result,
                                const std::vector<IR::ValueType>& parameters) {
   if (!module.functions.imports.empty()) {
      auto found = registered_injected.find(name);
      if (found != registered_injected.end()) {
         index = found->second;
         return;
      }
   }
   const std::vector<uint16_t> key = signature_key(result, parameters);
   auto slot = type_slots.find(key);
   if (slot == type_slots.end()) {
      slot = type_slots.emplace(key, uint32_t(module.types.size())).first;
      module.types.push_back(IR::FunctionType::get(result, parameters));
   }
   const uint32_t type_index = slot->second;

   index = uint32_t(module.functions.imports.size() + module.functions.defs.size() + registered_injected.size());
   const uint32_t final_index = next_injected_index++;
   registered_injected[name] = index;

   const size_t position = registered_injected.size() - 1;
   module.functions.imports.insert(module.functions.imports.begin() + ptrdiff_t(position),
                                   IR::Import<IR::IndexedFunctionType>{{type_index}, "korvo_injection", name});
   injected_index_mapping[index] = final_index;

   // Everything outside the code that names a function moved up by one.
   for (IR::Export& e : module.exports)
      if (e.kind == IR::ObjectKind::function) ++e.index;
   if (module.startFunctionIndex != IR::noIndex) ++module.startFunctionIndex;
   for (IR::TableSegment& segment : module.tableSegments)
      for (uint64_t& function_index : segment.indices) ++function_index;
}

void fix_call_index::accept(instr* inst, visitor_arg&) {
   auto* call = static_cast<wasm_ops::call<fix_call_index>*>(inst);
   auto mapped = injector_utils::injected_index_mapping.find(call->field);
   if (mapped != injector_utils::injected_index_mapping.end())
      call->field = mapped->second;
   else
      call->field = uint32_t(call->field + injector_utils::registered_injected.size());
}

void emit_call(visitor_arg& arg, uint32_t index) {
   wasm_ops::call<wasm_ops::nop_mutator> call;
   call.field = index;
   call.pack(arg.new_code);
}

const char* injected_import_name(uint16_t opcode) {
   switch (opcode) {
      case 0x5b: return "_korvo_f32_eq";
      case 0x5c: return "_korvo_f32_ne";
      case 0x5d: return "_korvo_f32_lt";
      case 0x5e: return "_korvo_f32_gt";
      case 0x5f: return "_korvo_f32_le";
      case 0x60: return "_korvo_f32_ge";
      case 0x61: return "_korvo_f64_eq";
      case 0x62: return "_korvo_f64_ne";
      case 0x63: return "_korvo_f64_lt";
      case 0x64: return "_korvo_f64_gt";
      case 0x65: return "_korvo_f64_le";
      case 0x66: return "_korvo_f64_ge";
      case 0x8b: return "_korvo_f32_abs";
      case 0x8c: return "_korvo_f32_neg";
      case 0x8d: return "_korvo_f32_ceil";
      case 0x8e: return "_korvo_f32_floor";
      case 0x8f: return "_korvo_f32_trunc";
      case 0x90: return "_korvo_f32_nearest";
      case 0x91: return "_korvo_f32_sqrt";
      case 0x92: return "_korvo_f32_add";
      case 0x93: return "_korvo_f32_sub";
      case 0x94: return "_korvo_f32_mul";
      case 0x95: return "_korvo_f32_div";
      case 0x96: return "_korvo_f32_min";
      case 0x97: return "_korvo_f32_max";
      case 0x98: return "_korvo_f32_copysign";
      case 0x99: return "_korvo_f64_abs";
      case 0x9a: return "_korvo_f64_neg";
      case 0x9b: return "_korvo_f64_ceil";
      case 0x9c: return "_korvo_f64_floor";
      case 0x9d: return "_korvo_f64_trunc";
      case 0x9e: return "_korvo_f64_nearest";
      case 0x9f: return "_korvo_f64_sqrt";
      case 0xa0: return "_korvo_f64_add";
      case 0xa1: return "_korvo_f64_sub";
      case 0xa2: return "_korvo_f64_mul";
      case 0xa3: return "_korvo_f64_div";
      case 0xa4: return "_korvo_f64_min";
      case 0xa5: return "_korvo_f64_max";
      case 0xa6: return "_korvo_f64_copysign";
      case 0xa8: return "_korvo_f32_trunc_i32s";
      case 0xa9: return "_korvo_f32_trunc_i32u";
      case 0xaa: return "_korvo_f64_trunc_i32s";
      case 0xab: return "_korvo_f64_trunc_i32u";
      case 0xae: return "_korvo_f32_trunc_i64s";
      case 0xaf: return "_korvo_f32_trunc_i64u";
      case 0xb0: return "_korvo_f64_trunc_i64s";
      case 0xb1: return "_korvo_f64_trunc_i64u";
      case 0xb6: return "_korvo_f64_demote";
      case 0xbb: return "_korvo_f32_promote";
      default: return "";
   }
}

namespace {
template <typename RuleSet>
void rewrite_bodies(IR::Module& module) {
   for (IR::FunctionDef& function : module.functions.defs) {
      wasm_ops::KORVO_OperatorDecoderStream<RuleSet> decoder(function.code);
      wasm_ops::instruction_stream new_code(function.code.size() * 2);
      while (decoder) {
         instr* op = decoder.decodeOp();
         visitor_arg arg{module, &new_code, function, decoder.index()};
         if (op->is_post()) {
            op->pack(&new_code);
            op->visit(std::move(arg));
         } else {
            op->visit(std::move(arg));
            if (!op->is_kill()) op->pack(&new_code);
         }
      }
      function.code = new_code.get();
   }
}
}  // namespace

wasm_binary_injection::wasm_binary_injection(IR::Module& module) : _module(&module) { injector_utils::init(module); }

void wasm_binary_injection::inject() {
   rewrite_bodies<pre_op_injectors>(*_module);
   rewrite_bodies<post_op_injectors>(*_module);
}

}  // namespace korvo::chain::wasm_injections
