#pragma once
// Internals of the code unit builder, visible to its tests.

#include "code_unit_layout.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/code_generation.hpp>

#include <llvm/ExecutionEngine/RuntimeDyld.h>
#include <llvm/IR/Module.h>
#include <llvm/Target/TargetMachine.h>

#include <cstdint>
#include <vector>

namespace korvo::chain::zulvmoc::LLVMJIT {

/// The loader's view of the code unit buffer.
class UnitMemoryManager final : public llvm::RuntimeDyld::MemoryManager {
 public:
   uint8_t* allocateCodeSection(uintptr_t size, unsigned alignment, unsigned, llvm::StringRef) override {
      return buffer.allocate_code(size, alignment);
   }
   uint8_t* allocateDataSection(uintptr_t size, unsigned alignment, unsigned, llvm::StringRef name,
                                bool isReadOnly) override {
      return buffer.allocate_data(size, alignment, std::string_view(name.data(), name.size()), isReadOnly);
   }
   void reserveAllocationSpace(uintptr_t codeSize, uint32_t, uintptr_t readOnlySize, uint32_t,
                               uintptr_t readWriteSize, uint32_t) override {
      buffer.reserve(codeSize + readOnlySize + readWriteSize);
   }
   bool needsToReserveAllocationSpace() override { return true; }
   void registerEHFrames(uint8_t*, uint64_t, size_t) override {}
   void deregisterEHFrames() override {}
   bool finalizeMemory(std::string*) override {
      buffer.finalize();
      return false;
   }

   code_unit_buffer buffer;
};

/// The x86-64 target machine of this process (generic CPU, PIC, small code model, with
/// the stack-size section).
llvm::TargetMachine& targetMachine();

/// Debugging aid: writes the module as LLVM assembly to <baseName><counter>.ll.
void printModule(const llvm::Module* module, const char* baseName);

} // namespace korvo::chain::zulvmoc::LLVMJIT
