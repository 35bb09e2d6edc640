#pragma once
// Emission of one WebAssembly module as LLVM IR. Compiled code addresses linear memory,
// mutable globals, the control block and the intrinsic table through the GS segment (LLVM
// address space 256); it refers to no symbol outside its own object.

#include "code_unit_layout.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>

#include <wasm-ir/Module.hpp>
#include <wasm-ir/Operators.hpp>

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include <cstdint>
#include <vector>

namespace korvo::chain::zulvmoc::LLVMJIT {

/// GS distances that emitted code uses.
namespace gs_distance {
inline constexpr int64_t globals_slot_floor = -18432;
inline constexpr int64_t globals_anchor = -18816;
inline constexpr int64_t code_block_start = -18848;
inline constexpr int64_t memory_pages = -18880;
inline constexpr int64_t remaining_call_depth = -18888;
inline constexpr int64_t intrinsic_table = -18952;
} // namespace gs_distance

inline constexpr unsigned gs_address_space = 256;

/// The process-wide context and the types shared by every function of a module.
llvm::LLVMContext& llvm_context();

struct llvm_types {
   llvm::Type*         i8;
   llvm::Type*         i16;
   llvm::Type*         i32;
   llvm::Type*         i64;
   llvm::Type*         f32;
   llvm::Type*         f64;
   llvm::Type*         void_;
   llvm::Type*         bool_;
   llvm::PointerType*  i8_ptr;
   llvm::Type*         result_types[5];
   llvm::Constant*     typed_zero[5];
};
const llvm_types& types();

llvm::Type*         asLLVMType(IR::ValueType type);
llvm::Type*         asLLVMType(IR::ResultType type);
llvm::FunctionType* asLLVMType(const IR::FunctionType* type);

llvm::Constant* emitLiteral(uint32_t value);
llvm::Constant* emitLiteral(int32_t value);
llvm::Constant* emitLiteral(uint64_t value);
llvm::Constant* emitLiteral(int64_t value);
llvm::Constant* emitLiteral(float value);
llvm::Constant* emitLiteral(double value);
/// The 64-bit value `value` as a constant of `pointerType`.
llvm::Constant* emitLiteralPointer(int64_t value, llvm::Type* pointerType);


/// How emitted code reaches one global.
struct global_access {
   enum class kind : uint8_t { constant, slot, anchored };
   kind            how = kind::constant;
   llvm::Type*     type = nullptr;
   llvm::Constant* value = nullptr;  ///< constant: the value; slot: pointer in address space 256
   int64_t         element_index = 0; ///< anchored: index of type-sized elements from the anchor
};

struct EmitModuleContext {
   const IR::Module&            module;
   llvm::Module*                llvmModule;
   std::vector<llvm::Function*> definedFunctions;
   std::vector<uint64_t>        importOrdinals;
   std::vector<global_access>   globals;
   llvm::GlobalVariable*        tableGlobal = nullptr;
   llvm::ArrayType*             tableType = nullptr;
   llvm::StructType*            tableElementType = nullptr;
   llvm::Constant*              tableSize = nullptr;
   llvm::Constant*              memoryBase = nullptr;
   llvm::Constant*              callDepthCounter = nullptr;
   bool                         tableHoldsOnlyDefinedFunctions = true;
   llvm::MDNode*                trapBranchWeights = nullptr;
   llvm::MDNode*                noOverflowBranchWeights = nullptr;

   EmitModuleContext(const IR::Module& inModule, llvm::Module* inLLVMModule)
       : module(inModule), llvmModule(inLLVMModule) {}
   llvm::Module* emit();
};

/// Emits `module` into a new LLVM module that the caller owns.
std::unique_ptr<llvm::Module> emitModule(const IR::Module& module);

/// Emits the body of one defined function.
void emitFunction(EmitModuleContext& moduleContext, const IR::FunctionDef& functionDef,
                  const IR::FunctionType* functionType, llvm::Function* llvmFunction);

} // namespace korvo::chain::zulvmoc::LLVMJIT
