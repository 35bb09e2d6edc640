/*
 * Translates a parsed WebAssembly module into an LLVM module held in one process-wide context.
 * emitModule creates the module and its branch weight metadata, then hands control to
 * EmitModuleContext::emit. That method fixes the module-wide facts first (base pointers, import
 * ordinals, where each global lives, the table), then declares the defined functions, and only
 * then generates bodies through emitFunction, which receives the context. The small helpers above
 * it map wasm types to LLVM types and build constants from exact bit patterns.
 */
#include "LLVMEmitIR.hpp"

#include <wasm-ir/Errors.hpp>

#include <llvm/ADT/APFloat.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/MDBuilder.h>

#include <cstring>

namespace korvo::chain::zulvmoc::LLVMJIT {

// The types, constants and modules made here belong to this context, so it must outlive them.
// LLVMContext does no locking of its own, so emission must not run on two threads at once.
llvm::LLVMContext& llvm_context() {
   static llvm::LLVMContext context;
   return context;
}

// Built once, on first use. Both arrays are indexed by the numeric value of the IR type enums, so
// their order must match: 1 is i32, 2 is i64, 3 is f32, 4 is f64.
const llvm_types& types() {
   static const llvm_types t = [] {
      llvm::LLVMContext& c = llvm_context();
      llvm_types r{};
      r.i8 = llvm::Type::getInt8Ty(c);
      r.i16 = llvm::Type::getInt16Ty(c);
      r.i32 = llvm::Type::getInt32Ty(c);
      r.i64 = llvm::Type::getInt64Ty(c);
      r.f32 = llvm::Type::getFloatTy(c);
      r.f64 = llvm::Type::getDoubleTy(c);
      r.void_ = llvm::Type::getVoidTy(c);
      r.bool_ = llvm::Type::getInt1Ty(c);
      r.i8_ptr = llvm::PointerType::get(r.i8, 0);
      r.result_types[0] = r.void_;
      r.result_types[1] = r.i32;
      r.result_types[2] = r.i64;
      r.result_types[3] = r.f32;
      r.result_types[4] = r.f64;
      // Void has no zero constant, so entry 0 must not be used as a value.
      r.typed_zero[0] = nullptr;
      r.typed_zero[1] = llvm::ConstantInt::get(r.i32, 0);
      r.typed_zero[2] = llvm::ConstantInt::get(r.i64, 0);
      r.typed_zero[3] = llvm::ConstantFP::get(r.f32, 0.0);
      r.typed_zero[4] = llvm::ConstantFP::get(r.f64, 0.0);
      return r;
   }();
   return t;
}

llvm::Type* asLLVMType(IR::ValueType type) {
   if (type == IR::ValueType::any || uint8_t(type) > 4) Errors::assertionFailed("type != ValueType::any");
   return types().result_types[uint8_t(type)];
}

// Unlike the value type overload, this one accepts 0, which maps to void for functions that return
// nothing.
llvm::Type* asLLVMType(IR::ResultType type) {
   if (uint8_t(type) > 4) Errors::unreachable();
   return types().result_types[uint8_t(type)];
}

llvm::FunctionType* asLLVMType(const IR::FunctionType* type) {
   std::vector<llvm::Type*> parameters;
   parameters.reserve(type->parameters.size());
   for (IR::ValueType p : type->parameters) parameters.push_back(asLLVMType(p));
   return llvm::FunctionType::get(asLLVMType(type->result), parameters, false);
}

llvm::Constant* emitLiteral(uint32_t value) { return llvm::ConstantInt::get(types().i32, value, false); }
// Only the bits matter, since LLVM integers carry no sign: -1 becomes 0xFFFFFFFF, the same i32
// constant.
llvm::Constant* emitLiteral(int32_t value) { return emitLiteral(uint32_t(value)); }
llvm::Constant* emitLiteral(uint64_t value) { return llvm::ConstantInt::get(types().i64, value, false); }
llvm::Constant* emitLiteral(int64_t value) { return emitLiteral(uint64_t(value)); }
llvm::Constant* emitLiteral(float value) {
   uint32_t bits;
   std::memcpy(&bits, &value, 4);
   return llvm::ConstantFP::get(llvm_context(), llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, bits)));
}
llvm::Constant* emitLiteral(double value) {
   uint64_t bits;
   std::memcpy(&bits, &value, 8);
   return llvm::ConstantFP::get(llvm_context(), llvm::APFloat(llvm::APFloat::IEEEdouble(), llvm::APInt(64, bits)));
}

// A negative value keeps its two's complement bits, so with a gs address space pointer type, -8
// addresses the eight bytes just below the gs base.
llvm::Constant* emitLiteralPointer(int64_t value, llvm::Type* pointerType) {
   return llvm::ConstantExpr::getIntToPtr(emitLiteral(value), pointerType);
}

namespace {

// The field is chosen by the global's declared type, not by the kind of initializer, so the caller
// has to handle get_global before calling.
llvm::Constant* initializer_value(const IR::GlobalDef& global) {
   const IR::InitializerExpression& init = global.initializer;
   switch (global.type.valueType) {
   case IR::ValueType::i32: return emitLiteral(init.i32);
   case IR::ValueType::i64: return emitLiteral(init.i64);
   case IR::ValueType::f32: return emitLiteral(init.f32);
   case IR::ValueType::f64: return emitLiteral(init.f64);
   default: Errors::assertionFailed("type != ValueType::any");
   }
}

// Everything other than i32 and f32 counts as 8 bytes.
uint64_t byte_width(IR::ValueType type) {
   return type == IR::ValueType::i32 || type == IR::ValueType::f32 ? 4 : 8;
}

} // namespace

llvm::Module* EmitModuleContext::emit() {
   const llvm_types& t = types();
   memoryBase = emitLiteralPointer(0, llvm::PointerType::get(t.i8, gs_address_space));
   callDepthCounter =
       emitLiteralPointer(gs_distance::remaining_call_depth, llvm::PointerType::get(t.i32, gs_address_space));

   // Global indices count imports first; this tier places defined globals only, so a module
   // that imports one would read the wrong slots.
   DOZI_ASSERT(module.globals.imports.empty());

   const intrinsic_map_t& intrinsics = get_intrinsic_map();
   // Ordinals are stored in import order, so a function index below the import count indexes this
   // list directly. The lookup key joins both names with a dot.
   for (const auto& import : module.functions.imports)
      importOrdinals.push_back(intrinsics.at(import.moduleName + "." + import.exportName).ordinal);

   // Each mutable global takes a full 8 bytes whatever its type, growing downwards: the first is
   // at -8, the second at -16. Immutable globals take no slot.
   int64_t slot = -8;
   for (const IR::GlobalDef& global : module.globals.defs) {
      global_access access;
      if (global.type.isMutable) {
         access.type = asLLVMType(global.type.valueType);
         if (slot >= gs_distance::globals_slot_floor) {
            access.how = global_access::kind::slot;
            access.value = emitLiteralPointer(slot, llvm::PointerType::get(access.type, gs_address_space));
         } else {
            access.how = global_access::kind::anchored;
            // Counts in elements of the global's own type, not bytes: a slot of -4096 gives -1024
            // for an i32 and -512 for an i64. Slots are multiples of 8, so the division is exact,
            // and the signed cast keeps the result negative.
            access.element_index = slot / int64_t(byte_width(global.type.valueType));
         }
         slot -= 8;
      } else {
         access.how = global_access::kind::constant;
         access.type = asLLVMType(global.type.valueType);
         // An imported-global initializer has no value this tier can know; such modules do
         // not pass the contract checks, so zero stands in rather than the index.
         access.value = global.initializer.type == IR::InitializerExpression::Type::get_global
                            ? types().typed_zero[uint8_t(global.type.valueType)]
                            : initializer_value(global);
      }
      // One entry is pushed per definition, constants included, so a wasm global index can be used
      // directly as a position here.
      globals.push_back(access);
   }

   if (module.tables.imports.size() + module.tables.defs.size() > 0) {
      // Sized from the first definition; an imported table alone gives its declared minimum.
      const uint64_t n = module.tables.defs.empty() ? module.tables.imports[0].type.size.min
                                                    : module.tables.defs[0].type.size.min;
      tableElementType = llvm::StructType::get(llvm_context(), {t.i8_ptr, t.i64});
      tableType = llvm::ArrayType::get(tableElementType, n);
      // The final argument marks the table as externally initialized. Without it, the optimizer
      // could trust the constant all-zero initializer and fold every table load to zero. The LLVM
      // module owns the variable.
      tableGlobal = new llvm::GlobalVariable(*llvmModule, tableType, true, llvm::GlobalValue::ExternalLinkage,
                                             llvm::ConstantAggregateZero::get(tableType), getTableSymbolName(),
                                             nullptr, llvm::GlobalValue::NotThreadLocal, 0, true);
      tableGlobal->setVisibility(llvm::GlobalValue::ProtectedVisibility);
      tableGlobal->setDSOLocal(true);
      tableSize = emitLiteral(n);
      // Function indices count imports first: with 3 imports, index 2 is an import and index 3 is
      // the first defined function. A single imported entry in any segment clears the flag.
      for (const IR::TableSegment& segment : module.tableSegments)
         for (uint64_t index : segment.indices)
            if (index < module.functions.imports.size()) tableHoldsOnlyDefinedFunctions = false;
   }

   // All functions are declared before any body is generated, so a body can refer to one defined
   // later. Positions and symbol names leave imports out: with 3 imports, wasm function 5 is
   // wasmFunc2.
   definedFunctions.resize(module.functions.defs.size());
   for (size_t i = 0; i < module.functions.defs.size(); ++i) {
      const IR::FunctionType* type = module.types.at(module.functions.defs[i].type.index);
      llvm::Function* f = llvm::Function::Create(asLLVMType(type), llvm::Function::ExternalLinkage,
                                                 "wasmFunc" + std::to_string(i), llvmModule);
      // Every call stays inside the object: no PLT, no GOT.
      f->setDSOLocal(true);
      // Nothing unwinds through compiled code, so it needs no unwind tables.
      f->addFnAttr(llvm::Attribute::NoUnwind);
      definedFunctions[i] = f;
   }

   for (size_t i = 0; i < module.functions.defs.size(); ++i) {
      const IR::FunctionDef& def = module.functions.defs[i];
      emitFunction(*this, def, module.types.at(def.type.index), definedFunctions[i]);
   }
   return llvmModule;
}

std::unique_ptr<llvm::Module> emitModule(const IR::Module& module) {
   auto llvmModule = std::make_unique<llvm::Module>("", llvm_context());
   EmitModuleContext context(module, llvmModule.get());
   llvm::MDBuilder md(llvm_context());
   // Weights follow successor order, true branch first. This pair suits a branch whose true side
   // is the rare one; the next pair is the reverse.
   llvm::Metadata* unlikely[] = {md.createString("branch_weights"), md.createConstant(emitLiteral(uint32_t(0))),
                                 md.createConstant(emitLiteral(uint32_t(2147483647)))};
   llvm::Metadata* likely[] = {md.createString("branch_weights"), md.createConstant(emitLiteral(uint32_t(2147483647))),
                               md.createConstant(emitLiteral(uint32_t(0)))};
   context.trapBranchWeights = llvm::MDTuple::getDistinct(llvm_context(), unlikely);
   context.noOverflowBranchWeights = llvm::MDTuple::getDistinct(llvm_context(), likely);
   // Both weights must be set before this call, because function bodies are generated inside it.
   // The returned pointer is the module already owned here, so it can be ignored.
   context.emit();
   return llvmModule;
}

} // namespace korvo::chain::zulvmoc::LLVMJIT
