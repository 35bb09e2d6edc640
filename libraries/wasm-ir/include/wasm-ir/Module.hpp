/*
 * Holds a WebAssembly module as nested vectors of plain records, with no checks and no behaviour
 * beyond default values and an index-space size. Records refer to each other by number: function
 * definitions to types, segments to tables and memories, exports to the space chosen by their
 * kind. Whoever fills or edits a module has to keep those numbers valid, for inserting an import
 * shifts all definitions behind it.
 */
#pragma once
// The in-memory form of one WebAssembly module: a plain tree of owned records.

#include <wasm-ir/Types.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace IR {

inline constexpr uint64_t noIndex = std::numeric_limits<uint64_t>::max();

struct IndexedFunctionType {
   // Position in Module::types.
   uint32_t index = 0;
};

struct SizeConstraints {
   uint64_t min = 0;
   uint64_t max = noIndex;  ///< all bits set: no maximum
};

struct TableType {
   TableElementType elementType = TableElementType::anyfunc;
   SizeConstraints size;
};

struct MemoryType {
   SizeConstraints size;
};

struct GlobalType {
   ValueType valueType = ValueType::any;
   bool isMutable = false;
};

/// A constant expression: one opcode byte and one value slot read according to it.
struct InitializerExpression {
   // Apart from error, each value is the binary opcode of the operator.
   enum class Type : uint8_t {
      get_global = 0x23,
      i32_const = 0x41,
      i64_const = 0x42,
      f32_const = 0x43,
      f64_const = 0x44,
      error = 0xff
   };
   Type type = Type::error;
   // type says which member is meaningful; get_global uses globalIndex.
   union {
      uint64_t globalIndex;
      int32_t i32;
      int64_t i64;
      float f32;
      double f64;
   };
   InitializerExpression() : globalIndex(0) {}
};

template <typename Type>
struct Import {
   Type type;
   std::string moduleName;
   std::string exportName;
};

struct FunctionDef {
   IndexedFunctionType type;
   std::vector<ValueType> localTypes;
   std::vector<uint8_t> code;  ///< the IR code stream of the body
   // Targets of br_table, picked by BranchTableImm::branchTableIndex.
   std::vector<std::vector<uint32_t>> branchTables;
};

struct TableDef {
   TableType type;
};
struct MemoryDef {
   MemoryType type;
};
struct GlobalDef {
   GlobalType type;
   InitializerExpression initializer;
};

/// Imports first, then definitions, in one index space.
template <typename Definition, typename ImportType>
struct IndexSpace {
   std::vector<Import<ImportType>> imports;
   std::vector<Definition> defs;
   // With 2 imports and 3 definitions the size is 5, and index 3 means defs[1].
   size_t size() const { return imports.size() + defs.size(); }
};

struct Export {
   std::string name;
   ObjectKind kind = ObjectKind::function;
   uint64_t index = 0;
};

struct DataSegment {
   uint64_t memoryIndex = 0;
   InitializerExpression baseOffset;
   std::vector<uint8_t> data;
};

struct TableSegment {
   uint64_t tableIndex = 0;
   InitializerExpression baseOffset;
   std::vector<uint64_t> indices;
};

struct UserSection {
   std::string name;
   std::vector<uint8_t> data;
};

struct Module {
   // Plain pointers that Module does not free: the function types have to outlive it.
   std::vector<const FunctionType*> types;
   IndexSpace<FunctionDef, IndexedFunctionType> functions;
   IndexSpace<TableDef, TableType> tables;
   IndexSpace<MemoryDef, MemoryType> memories;
   IndexSpace<GlobalDef, GlobalType> globals;
   std::vector<Export> exports;
   std::vector<DataSegment> dataSegments;
   std::vector<TableSegment> tableSegments;
   std::vector<UserSection> userSections;
   // noIndex means that the module has no start function.
   uint64_t startFunctionIndex = noIndex;
};

}  // namespace IR
