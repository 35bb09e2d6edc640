#include <korvo/chain/wasm_korvo_injection.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_generation.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/control_block.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>

#include <wasm-ir/Serialization.hpp>
#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace korvo::chain::zulvmoc {

namespace {

/// Restores the decoder's size checks however the compile ends.
struct limits_off {
   limits_off() { WASM::check_limits = false; }
   ~limits_off() { WASM::check_limits = true; }
};

uint64_t import_ordinal(const IR::Module& module, uint64_t index) {
   const auto& import = module.functions.imports[index];
   return get_intrinsic_map().at(import.moduleName + "." + import.exportName).ordinal;
}

} // namespace

std::optional<IR::Module> decode_for_compile(const std::vector<uint8_t>& wasm) {
   limits_off off;
   IR::Module module;
   try {
      Serialization::MemoryInputStream stream(wasm.data(), wasm.size());
      WASM::serialize(stream, module);
   } catch (const Serialization::FatalSerializationException&) {
      return std::nullopt;
   } catch (const IR::ValidationException&) {
      return std::nullopt;
   }
   // Every decoded body holds at least its end; an empty one means the code section is missing.
   for (const IR::FunctionDef& def : module.functions.defs)
      if (def.code.empty()) return std::nullopt;
   module.userSections.clear();
   wasm_injections::wasm_binary_injection injector(module);
   injector.inject();
   return module;
}

std::optional<compiled_module> generate_code(const std::vector<uint8_t>& wasm, uint64_t max_stack_frame,
                                             uint64_t max_code_size) {
   std::optional<IR::Module> module = decode_for_compile(wasm);
   if (!module) {
      report_compile_refusal("the module does not decode");
      return std::nullopt;
   }
   if (auto reason = refusal_reason(*module)) {
      report_compile_refusal(*reason);
      return std::nullopt;
   }
   std::optional<compiled_module> out = lay_out_module(
       *module, LLVMJIT::instantiateModule(*module, std::min(max_stack_frame, max_function_stack_frame), max_code_size));
   if (!out) report_compile_refusal("an element segment lies outside the table");
   return out;
}

std::optional<std::string> refusal_reason(const IR::Module& module) {
   // Compiled code owns its table, memory and globals; it cannot share another module's.
   auto first_import = [](const auto& imports, const char* kind) -> std::optional<std::string> {
      if (imports.empty()) return std::nullopt;
      return std::string("module imports a ") + kind + " (" + imports[0].moduleName + "." + imports[0].exportName +
             "): compiled code accepts only function imports";
   };
   if (auto r = first_import(module.tables.imports, "table")) return r;
   if (auto r = first_import(module.memories.imports, "memory")) return r;
   if (auto r = first_import(module.globals.imports, "global")) return r;
   const auto& intrinsics = get_intrinsic_map();
   for (const auto& import : module.functions.imports)
      if (!intrinsics.count(import.moduleName + "." + import.exportName))
         return "module imports " + import.moduleName + "." + import.exportName + ", which is no host function";
   return std::nullopt;
}

std::optional<compiled_module> lay_out_module(const IR::Module& module, LLVMJIT::compiled_code_unit&& unit) {
   if (refusal_reason(module)) return std::nullopt;
   compiled_module out;
   const uint64_t  imports = module.functions.imports.size();
   if (module.startFunctionIndex == IR::noIndex)
      out.start = no_offset{};
   else if (module.startFunctionIndex < imports)
      out.start = intrinsic_ordinal{import_ordinal(module, module.startFunctionIndex)};
   else
      out.start = code_offset{unit.function_offsets.at(uint32_t(module.startFunctionIndex - imports))};

   // The entry is the last export named "apply", whatever kind of object it names: its
   // index counts among the defined functions. An index that names none gives no entry.
   for (const IR::Export& e : module.exports) {
      if (e.name != "apply") continue;
      const auto entry = e.index >= imports ? unit.function_offsets.find(uint32_t(e.index - imports))
                                            : unit.function_offsets.end();
      out.apply_offset = entry != unit.function_offsets.end() ? uint32_t(entry->second) : 0;
   }

   uint64_t starting_pages = 0;
   if (module.memories.imports.size() + module.memories.defs.size() > 0) {
      if (module.memories.defs.empty()) return std::nullopt;
      starting_pages = module.memories.defs[0].type.size.min;
      out.starting_memory_pages = int32_t(starting_pages);
   }

   // Prologue: one 8-byte slot per mutable global, the first one last, ending at byte 0.
   std::vector<uint8_t> prologue(module.globals.defs.size() * 8);
   size_t               cursor = prologue.size();
   for (const IR::GlobalDef& global : module.globals.defs) {
      if (!global.type.isMutable) continue;
      cursor -= 8;
      const IR::InitializerExpression& init = global.initializer;
      switch (init.type) {
      case IR::InitializerExpression::Type::i32_const:
      case IR::InitializerExpression::Type::f32_const: std::memcpy(&prologue[cursor], &init.i32, 4); break;
      case IR::InitializerExpression::Type::i64_const:
      case IR::InitializerExpression::Type::f64_const: std::memcpy(&prologue[cursor], &init.i64, 8); break;
      default: break;
      }
   }
   prologue.erase(prologue.begin(), prologue.begin() + std::ptrdiff_t(cursor));

   // Indirect-call table: {type identity, code offset or -8 x ordinal} per named slot.
   if (!module.tableSegments.empty()) {
      const uint64_t table_size = module.tables.defs.empty() ? module.tables.imports[0].type.size.min
                                                             : module.tables.defs[0].type.size.min;
      for (const IR::TableSegment& segment : module.tableSegments) {
         const uint64_t base = uint64_t(int64_t(segment.baseOffset.i32));
         if (base > table_size || table_size - base < segment.indices.size()) return std::nullopt;
         for (size_t k = 0; k < segment.indices.size(); ++k) {
            const uint64_t          f = segment.indices[k];
            const IR::FunctionType* type =
                f < imports ? module.types.at(module.functions.imports[f].type.index)
                            : module.types.at(module.functions.defs.at(f - imports).type.index);
            const int64_t target = f < imports ? -8 * int64_t(import_ordinal(module, f))
                                               : int64_t(unit.function_offsets.at(uint32_t(f - imports)));
            uint8_t* slot = unit.code.data() + unit.table_offset + (base + k) * 16;
            std::memcpy(slot, &type, 8);
            std::memcpy(slot + 8, &target, 8);
         }
      }
   }

   // Memory image. A segment beyond the initial memory compiles, like on every engine, and
   // fails each run at instantiation ("data out of range"). The executor refuses an image
   // larger than the initial memory, so such a module gets an image one byte too large and
   // nothing more: its offset may be anywhere in 4 GiB.
   std::vector<uint8_t> image;
   const uint64_t       initial_bytes = starting_pages * wasm_page_size;
   for (const IR::DataSegment& segment : module.dataSegments) {
      const uint64_t base = uint32_t(segment.baseOffset.i32);
      if (base > initial_bytes || initial_bytes - base < segment.data.size()) {
         image.assign(initial_bytes + 1, 0);
         break;
      }
      if (image.size() < base + segment.data.size()) image.resize(base + segment.data.size());
      std::copy(segment.data.begin(), segment.data.end(), image.begin() + std::ptrdiff_t(base));
   }

   out.initdata_prologue_size = uint32_t(prologue.size());
   out.initdata = std::move(prologue);
   out.initdata.insert(out.initdata.end(), image.begin(), image.end());
   out.code = std::move(unit.code);
   return out;
}

void install_code_generation() {
   if (!has_compile_function()) set_compile_function(generate_code);
}

} // namespace korvo::chain::zulvmoc
