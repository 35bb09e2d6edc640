/*
 * Compares two IR modules one index space after another and stops at the first mismatch, returning
 * a short label for it. Within a group of lists the sizes are compared before the elements, so
 * that a loop bounded by one module can index the other. Elements are matched by position, which
 * makes the same items in another order count as different. Initializers and size limits go
 * through two small helpers that several of these groups share.
 */
#pragma once
// Field-by-field comparison of two in-memory modules; the first difference is reported.

#include <wasm-ir/Module.hpp>

#include <cstring>
#include <string>

namespace wasm_ir_test {

// The type tag picks the one value that is compared, so whatever the other members hold cannot
// make two equal initializers differ.
inline bool sameInitializer(const IR::InitializerExpression& a, const IR::InitializerExpression& b) {
   if (a.type != b.type) return false;
   switch (a.type) {
      case IR::InitializerExpression::Type::get_global: return a.globalIndex == b.globalIndex;
      case IR::InitializerExpression::Type::i32_const: return a.i32 == b.i32;
      case IR::InitializerExpression::Type::i64_const: return a.i64 == b.i64;
      // Floats are compared as raw bits. With == a NaN would differ from itself and 0.0 would
      // equal -0.0; here a NaN such as 0x7f800001 matches only the same payload.
      case IR::InitializerExpression::Type::f32_const: return std::memcmp(&a.f32, &b.f32, 4) == 0;
      case IR::InitializerExpression::Type::f64_const: return std::memcmp(&a.f64, &b.f64, 8) == 0;
      // For the remaining types the equal tag is all that is checked.
      default: return true;
   }
}

// An absent maximum is held as IR::noIndex, so it takes part in the comparison like a number and
// differs from an explicit maximum.
inline bool sameSize(const IR::SizeConstraints& a, const IR::SizeConstraints& b) {
   return a.min == b.min && a.max == b.max;
}

/// Empty when the modules hold the same IR, else the first difference found.
inline std::string compareModules(const IR::Module& a, const IR::Module& b) {
   // This comes first because the functions below are compared by type index: index 0 names the
   // same signature on both sides only once the two lists are known to match.
   if (a.types != b.types) return "types";
   // Must stay ahead of the loop, which runs to the size of a but also reads b at the same index.
   if (a.functions.imports.size() != b.functions.imports.size()) return "function import count";
   for (size_t i = 0; i < a.functions.imports.size(); ++i) {
      const auto &x = a.functions.imports[i], &y = b.functions.imports[i];
      if (x.type.index != y.type.index || x.moduleName != y.moduleName || x.exportName != y.exportName)
         return "function import " + std::to_string(i);
   }
   if (a.functions.defs.size() != b.functions.defs.size()) return "function definition count";
   for (size_t i = 0; i < a.functions.defs.size(); ++i) {
      const auto &x = a.functions.defs[i], &y = b.functions.defs[i];
      // The number in these labels is the position among the definitions. With two imports,
      // "function 0" is the function whose index in the module is 2.
      if (x.type.index != y.type.index) return "type of function " + std::to_string(i);
      if (x.localTypes != y.localTypes) return "locals of function " + std::to_string(i);
      // Code is compared as stored, so two bodies that behave alike but are encoded differently
      // are reported.
      if (x.code != y.code) return "code of function " + std::to_string(i);
      if (x.branchTables != y.branchTables) return "branch tables of function " + std::to_string(i);
   }
   // Both counts share one label, so the message leaves open whether the imports or the
   // definitions differ.
   if (a.tables.imports.size() != b.tables.imports.size() || a.tables.defs.size() != b.tables.defs.size())
      return "table count";
   for (size_t i = 0; i < a.tables.imports.size(); ++i) {
      const auto &x = a.tables.imports[i], &y = b.tables.imports[i];
      if (x.type.elementType != y.type.elementType || !sameSize(x.type.size, y.type.size) ||
          x.moduleName != y.moduleName || x.exportName != y.exportName)
         return "table import";
   }
   for (size_t i = 0; i < a.tables.defs.size(); ++i) {
      if (a.tables.defs[i].type.elementType != b.tables.defs[i].type.elementType ||
          !sameSize(a.tables.defs[i].type.size, b.tables.defs[i].type.size))
         return "table";
   }
   if (a.memories.imports.size() != b.memories.imports.size() || a.memories.defs.size() != b.memories.defs.size())
      return "memory count";
   for (size_t i = 0; i < a.memories.imports.size(); ++i) {
      const auto &x = a.memories.imports[i], &y = b.memories.imports[i];
      if (!sameSize(x.type.size, y.type.size) || x.moduleName != y.moduleName || x.exportName != y.exportName)
         return "memory import";
   }
   for (size_t i = 0; i < a.memories.defs.size(); ++i)
      if (!sameSize(a.memories.defs[i].type.size, b.memories.defs[i].type.size)) return "memory";
   if (a.globals.imports.size() != b.globals.imports.size() || a.globals.defs.size() != b.globals.defs.size())
      return "global count";
   for (size_t i = 0; i < a.globals.imports.size(); ++i) {
      const auto &x = a.globals.imports[i], &y = b.globals.imports[i];
      if (x.type.valueType != y.type.valueType || x.type.isMutable != y.type.isMutable ||
          x.moduleName != y.moduleName || x.exportName != y.exportName)
         return "global import";
   }
   for (size_t i = 0; i < a.globals.defs.size(); ++i) {
      const auto &x = a.globals.defs[i], &y = b.globals.defs[i];
      // The declared type is checked apart from the initializer, since an initializer reading
      // another global carries just an index.
      if (x.type.valueType != y.type.valueType || x.type.isMutable != y.type.isMutable ||
          !sameInitializer(x.initializer, y.initializer))
         return "global " + std::to_string(i);
   }
   if (a.exports.size() != b.exports.size()) return "export count";
   for (size_t i = 0; i < a.exports.size(); ++i) {
      const auto &x = a.exports[i], &y = b.exports[i];
      if (x.name != y.name || x.kind != y.kind || x.index != y.index) return "export " + std::to_string(i);
   }
   if (a.dataSegments.size() != b.dataSegments.size()) return "data segment count";
   for (size_t i = 0; i < a.dataSegments.size(); ++i) {
      const auto &x = a.dataSegments[i], &y = b.dataSegments[i];
      if (x.memoryIndex != y.memoryIndex || !sameInitializer(x.baseOffset, y.baseOffset) || x.data != y.data)
         return "data segment " + std::to_string(i);
   }
   if (a.tableSegments.size() != b.tableSegments.size()) return "table segment count";
   for (size_t i = 0; i < a.tableSegments.size(); ++i) {
      const auto &x = a.tableSegments[i], &y = b.tableSegments[i];
      if (x.tableIndex != y.tableIndex || !sameInitializer(x.baseOffset, y.baseOffset) || x.indices != y.indices)
         return "table segment " + std::to_string(i);
   }
   // User sections are matched by position and not looked up by name, so several sections with the
   // same name are each compared.
   if (a.userSections.size() != b.userSections.size()) return "user section count";
   for (size_t i = 0; i < a.userSections.size(); ++i) {
      if (a.userSections[i].name != b.userSections[i].name || a.userSections[i].data != b.userSections[i].data)
         return "user section " + std::to_string(i);
   }
   // A module without a start function holds IR::noIndex here, which keeps it distinct from one
   // that starts at function 0.
   if (a.startFunctionIndex != b.startFunctionIndex) return "start function";
   return {};
}

}  // namespace wasm_ir_test
