#include "LLVMJIT.hpp"
#include "LLVMEmitIR.hpp"

#include <wasm-ir/Errors.hpp>

#include <llvm/ADT/SmallVector.h>
#include <llvm/Analysis/CGSCCPassManager.h>
#include <llvm/Analysis/LoopAnalysisManager.h>
#include <llvm/ExecutionEngine/JITSymbol.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/PassManager.h>
#include <llvm/IR/Verifier.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/Host.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/InstSimplifyPass.h>
#include <llvm/Transforms/Scalar/JumpThreading.h>
#include <llvm/Transforms/Scalar/SimplifyCFG.h>
#include <llvm/Transforms/Utils/Mem2Reg.h>

#include <cstddef>
#include <string>
#include <unistd.h>

namespace korvo::chain::zulvmoc::LLVMJIT {

// ---- target ----------------------------------------------------------------------------------

llvm::TargetMachine& targetMachine() {
   static llvm::TargetMachine* machine = [] {
      LLVMInitializeX86TargetInfo();
      LLVMInitializeX86Target();
      LLVMInitializeX86TargetMC();
      LLVMInitializeX86AsmPrinter();
      const std::string   triple = llvm::sys::getProcessTriple();
      std::string         error;
      const llvm::Target* target = llvm::TargetRegistry::lookupTarget(triple, error);
      if (target == nullptr) Errors::assertionFailed("target: " + error);
      llvm::TargetOptions options;
      options.EmitStackSizeSection = true;
      llvm::TargetMachine* m = target->createTargetMachine(triple, "", "", options, llvm::Reloc::PIC_,
                                                           llvm::CodeModel::Small, llvm::CodeGenOpt::Default);
      DOZI_ASSERT(m != nullptr);
      return m;
   }();
   return *machine;
}

void printModule(const llvm::Module* module, const char* baseName) {
   static uint64_t      printedModuleId = 0;
   std::error_code      ec;
   llvm::raw_fd_ostream out(std::string(baseName) + std::to_string(printedModuleId++) + ".ll", ec);
   if (!ec) module->print(out, nullptr);
}

void printEmittedModule(const IR::Module& module, const char* baseName) {
   std::unique_ptr<llvm::Module> llvmModule = emitModule(module);
   printModule(llvmModule.get(), baseName);
}

// ---- compile and load -------------------------------------------------------------------------

namespace {

/// Compiled code refers to nothing outside its own object.
class RefuseEverySymbol final : public llvm::JITSymbolResolver {
 public:
   void lookup(const LookupSet&, OnResolvedFunction onResolved) override {
      onResolved(llvm::make_error<llvm::StringError>("compiled code may not refer to outside symbols",
                                                     llvm::inconvertibleErrorCode()));
   }
   llvm::Expected<LookupSet> getResponsibilitySet(const LookupSet&) override { return LookupSet(); }
};

void optimize(llvm::Module& module) {
   llvm::LoopAnalysisManager     lam;
   llvm::FunctionAnalysisManager fam;
   llvm::CGSCCAnalysisManager    cgam;
   llvm::ModuleAnalysisManager   mam;
   llvm::PassBuilder             builder(&targetMachine());
   builder.registerModuleAnalyses(mam);
   builder.registerCGSCCAnalyses(cgam);
   builder.registerFunctionAnalyses(fam);
   builder.registerLoopAnalyses(lam);
   builder.crossRegisterProxies(lam, fam, cgam, mam);

   llvm::FunctionPassManager passes;
   passes.addPass(llvm::PromotePass());
   passes.addPass(llvm::InstCombinePass());
   passes.addPass(llvm::SimplifyCFGPass());
   passes.addPass(llvm::JumpThreadingPass());
   passes.addPass(llvm::InstSimplifyPass());
   for (llvm::Function& f : module)
      if (!f.isDeclaration()) passes.run(f, fam);
}

/// The WebAssembly result kind of a compiled function's return type.
IR::ResultType resultTypeOf(const llvm::Type* type) {
   if (type->isVoidTy()) return IR::ResultType::none;
   if (type->isIntegerTy(32)) return IR::ResultType::i32;
   if (type->isIntegerTy(64)) return IR::ResultType::i64;
   if (type->isFloatTy()) return IR::ResultType::f32;
   if (type->isDoubleTy()) return IR::ResultType::f64;
   Errors::assertionFailed("a compiled function returns a WebAssembly value type");
}

llvm::SmallVector<char, 0> emitObject(llvm::Module& module) {
   llvm::SmallVector<char, 0>   object;
   llvm::raw_svector_ostream    out(object);
   llvm::legacy::PassManager    passes;
   if (targetMachine().addPassesToEmitFile(passes, out, nullptr, llvm::CGFT_ObjectFile))
      Errors::assertionFailed("!targetMachine->addPassesToEmitFile");
   passes.run(module);
   return object;
}

} // namespace

compiled_code_unit instantiateModule(const IR::Module& module, uint64_t stackSizeLimit, uint64_t codeSizeLimit) {
   llvm::TargetMachine&          machine = targetMachine();
   std::unique_ptr<llvm::Module> llvmModule = emitModule(module);
   llvmModule->setDataLayout(machine.createDataLayout());
   llvmModule->setTargetTriple(machine.getTargetTriple().str());
   if (llvm::verifyModule(*llvmModule, &llvm::errs())) Errors::assertionFailed("!llvm::verifyModule(*llvmModule)");
   optimize(*llvmModule);
   std::map<uint32_t, IR::ResultType> functionResults;
   for (size_t i = 0; i < module.functions.defs.size(); ++i)
      if (const llvm::Function* f = llvmModule->getFunction("wasmFunc" + std::to_string(i)))
         functionResults[uint32_t(i)] = resultTypeOf(f->getReturnType());
   llvm::SmallVector<char, 0> objectBytes = emitObject(*llvmModule);
   llvmModule.reset();

   auto buffer = llvm::MemoryBuffer::getMemBuffer(llvm::StringRef(objectBytes.data(), objectBytes.size()), "", false);
   auto object = llvm::object::ObjectFile::createObjectFile(buffer->getMemBufferRef());
   if (!object) {
      llvm::consumeError(object.takeError());
      Errors::assertionFailed("object file");
   }

   // Stack sizes come from the object itself; the section is never loaded.
   uint64_t stackSizeEntries = 0;
   for (const llvm::object::SectionRef& section : (*object)->sections()) {
      auto name = section.getName();
      if (!name || *name != ".stack_sizes") {
         if (!name) llvm::consumeError(name.takeError());
         continue;
      }
      auto contents = section.getContents();
      if (!contents) {
         llvm::consumeError(contents.takeError());
         Errors::assertionFailed("stack sizes readable");
      }
      for (uint64_t size : parseStackSizes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(contents->data()), contents->size()))) {
         ++stackSizeEntries;
         if (size > stackSizeLimit) {
            report_compile_refusal("a function needs a stack frame of " + std::to_string(size) +
                                   " bytes, over the limit of " + std::to_string(stackSizeLimit) + " bytes");
            _exit(1);
         }
      }
   }
   if (stackSizeEntries != module.functions.defs.size()) {
      report_compile_refusal("the generated code's stack sizes do not match its functions");
      _exit(1);
   }

   UnitMemoryManager memoryManager;
   RefuseEverySymbol resolver;
   llvm::RuntimeDyld loader(memoryManager, resolver);
   loader.setProcessAllSections(false);
   auto loaded = loader.loadObject(**object);
   if (loader.hasError() || !loaded) Errors::assertionFailed("!loader.hasError(): " + loader.getErrorString().str());
   loader.resolveRelocations();
   if (loader.hasError()) Errors::assertionFailed("!loader.hasError(): " + loader.getErrorString().str());
   loader.finalizeWithMemoryManagerLocking();
   if (loader.hasError()) Errors::assertionFailed("!loader.hasError(): " + loader.getErrorString().str());

   compiled_code_unit result;
   result.function_results = std::move(functionResults);
   const uint8_t*     start = memoryManager.buffer.unit().data();
   for (size_t i = 0; i < module.functions.defs.size(); ++i) {
      llvm::JITEvaluatedSymbol symbol = loader.getSymbol("wasmFunc" + std::to_string(i));
      DOZI_ASSERT(symbol.getAddress() != 0);
      result.function_offsets[uint32_t(i)] = symbol.getAddress() - reinterpret_cast<uintptr_t>(start);
   }
   if (llvm::JITEvaluatedSymbol table = loader.getSymbol(getTableSymbolName()); table.getAddress() != 0)
      result.table_offset = table.getAddress() - reinterpret_cast<uintptr_t>(start);

   if (memoryManager.buffer.unit().size() >= codeSizeLimit) {
      report_compile_refusal("the generated code is " + std::to_string(memoryManager.buffer.unit().size()) +
                             " bytes, not under the limit of " + std::to_string(codeSizeLimit) + " bytes");
      _exit(1);
   }
   result.code = std::move(memoryManager.buffer.unit());
   return result;
}

} // namespace korvo::chain::zulvmoc::LLVMJIT
