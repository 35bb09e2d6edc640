#include "code_unit_layout.hpp"

#include <wasm-ir/Errors.hpp>

#include <cstddef>
#include <cstring>

namespace korvo::chain::zulvmoc::LLVMJIT {

void code_unit_buffer::reserve(uint64_t total) {
   // The vector's buffer starts at the largest alignment a section may ask for. The loader's
   // total leaves out the byte it gives each empty section and that byte's alignment, so
   // room for that many sections is added; unused bytes are dropped at the end.
   unit_.assign(total + reserve_slack, 0);
   cursor_ = 0;
}

uint8_t* code_unit_buffer::allocate(uint64_t size, unsigned alignment) {
   if (!(alignment <= alignof(std::max_align_t))) Errors::assertionFailed("alignment <= alignof(std::max_align_t)");
   if (alignment == 0) alignment = 1;
   const size_t start = (cursor_ + alignment - 1) / alignment * alignment;
   // The loader announced the total; anything beyond it would be written past the unit.
   if (start > unit_.size() || unit_.size() - start < size)
      Errors::assertionFailed("start + size <= unit.size()");
   cursor_ = start + size;
   return unit_.data() + start;
}

uint8_t* code_unit_buffer::allocate_data(uint64_t size, unsigned alignment, std::string_view name, bool is_read_only) {
   if (name == ".eh_frame") {
      eh_frame_.resize(size);
      return eh_frame_.data();
   }
   if (name == ".stack_sizes") {
      stack_size_sections_.emplace_back(size);
      return stack_size_sections_.back().data();
   }
   if (!is_read_only) Errors::assertionFailed("isReadOnly");
   return allocate(size, alignment);
}

const char* getTableSymbolName() { return "wasmTable"; }

bool getFunctionIndexFromExternalName(const char* name, uint64_t& index) {
   static constexpr char prefix[] = "wasmFunc";
   if (std::strncmp(name, prefix, sizeof(prefix) - 1) != 0) return false;
   uint64_t value = 0;
   for (const char* p = name + sizeof(prefix) - 1; *p >= '0' && *p <= '9'; ++p) value = value * 10 + uint64_t(*p - '0');
   index = value;
   return true;
}

std::vector<uint64_t> parseStackSizes(std::span<const uint8_t> section) {
   std::vector<uint64_t> sizes;
   size_t                offset = 0;
   while (section.size() - offset >= 8) {
      offset += 8; // the function's address
      const size_t before = offset;
      uint64_t     size = 0;
      unsigned     shift = 0;
      while (offset < section.size()) {
         const uint8_t byte = section[offset++];
         if (shift < 64) size |= uint64_t(byte & 0x7f) << shift;
         shift += 7;
         if ((byte & 0x80) == 0) break;
      }
      if (!(before != offset)) Errors::assertionFailed("offset_before_read != offset");
      sizes.push_back(size);
   }
   return sizes;
}

} // namespace korvo::chain::zulvmoc::LLVMJIT
