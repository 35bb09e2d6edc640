#pragma once
// The parts of the code unit builder that need no LLVM types: the one-buffer section
// placement, the object's symbol names and the stack-size records.

#include <wasm-ir/Module.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvo::chain::zulvmoc::LLVMJIT {

/// One contiguous buffer that receives the loaded sections in the order they come, each at
/// the next multiple of its alignment. Unwind tables and stack-size tables go to side
/// buffers; writable data is refused, since the unit is mapped read+execute.
class code_unit_buffer {
 public:
   /// Room for the empty sections the loader's total leaves out (16 sections at alignment 16).
   static constexpr uint64_t reserve_slack = 256;

   /// Replaces the unit with `total` zero bytes and the slack.
   void     reserve(uint64_t total);
   uint8_t* allocate_code(uint64_t size, unsigned alignment) { return allocate(size, alignment); }
   uint8_t* allocate_data(uint64_t size, unsigned alignment, std::string_view name, bool is_read_only);
   /// Drops the reserved bytes after the last section.
   void finalize() { unit_.resize(cursor_); }

   std::vector<uint8_t>&                    unit() { return unit_; }
   const std::vector<uint8_t>&              eh_frame() const { return eh_frame_; }
   const std::vector<std::vector<uint8_t>>& stack_size_sections() const { return stack_size_sections_; }

 private:
   uint8_t* allocate(uint64_t size, unsigned alignment);

   std::vector<uint8_t>              unit_;
   size_t                            cursor_ = 0;
   std::vector<uint8_t>              eh_frame_;
   std::vector<std::vector<uint8_t>> stack_size_sections_;
};

const char* getTableSymbolName();
/// "wasmFunc<N>" → N (leading digits only, none giving 0); false unless the name starts
/// with "wasmFunc".
bool getFunctionIndexFromExternalName(const char* name, uint64_t& index);

/// The stack sizes of `.stack_sizes` contents: records of an 8-byte address and a ULEB128
/// size, read while at least 8 bytes remain.
std::vector<uint64_t> parseStackSizes(std::span<const uint8_t> section);

/// Debugging aid: emits `module` and writes its LLVM assembly to <baseName><counter>.ll in
/// the working directory, the counter counting from 0 in each process.
void printEmittedModule(const IR::Module& module, const char* baseName);

} // namespace korvo::chain::zulvmoc::LLVMJIT
