#pragma once
// Builds IR code streams (16-bit opcode records with fixed-width immediates) and small
// in-memory modules for the instruction family tests.

#include <wasm-ir/Module.hpp>
#include <wasm-ir/Operators.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace wasm_test {

struct code {
   std::vector<uint8_t> bytes;

   template <typename T>
   code& raw(T value) {
      const auto* p = reinterpret_cast<const uint8_t*>(&value);
      bytes.insert(bytes.end(), p, p + sizeof(T));
      return *this;
   }
   code& op(uint16_t opcode) { return raw(opcode); }
   code& block(uint16_t opcode, uint8_t result = 0) { return op(opcode).raw(result); }
   code& u32(uint16_t opcode, uint32_t value) { return op(opcode).raw(value); }
   code& u64(uint16_t opcode, uint64_t value) { return op(opcode).raw(value); }
   code& mem(uint16_t opcode, uint8_t align, uint32_t offset) {
      return op(opcode).raw(align).raw(uint8_t(0)).raw(uint16_t(0)).raw(offset);
   }
   code& br_table(uint64_t default_depth, uint64_t table_index) { return op(0x0e).raw(default_depth).raw(table_index); }
   code& call(uint32_t index) { return u32(0x10, index); }
   code& end() { return op(0x0b); }
   operator std::vector<uint8_t>() const { return bytes; }
};

/// A module whose functions all have the given type and the given bodies.
inline IR::Module module_with(const IR::FunctionType* type, std::vector<std::vector<uint8_t>> bodies) {
   IR::Module m;
   m.types.push_back(type);
   for (auto& body : bodies) m.functions.defs.push_back(IR::FunctionDef{{0}, {}, std::move(body), {}});
   return m;
}

}  // namespace wasm_test
