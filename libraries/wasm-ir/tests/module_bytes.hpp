#pragma once
// Builders of small binary modules for the decoder tests, and decoding helpers.

#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wasm_ir_test {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

inline Bytes leb(uint64_t value) {
   Bytes out;
   do {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      if (value) byte |= 0x80;
      out.push_back(byte);
   } while (value);
   return out;
}

inline Bytes sleb(int64_t value) {
   Bytes out;
   for (;;) {
      uint8_t byte = uint8_t(value & 0x7f);
      value >>= 7;
      const bool last = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
      out.push_back(last ? byte : uint8_t(byte | 0x80));
      if (last) return out;
   }
}

inline Bytes str(const std::string& s) { return leb(s.size()) + Bytes(s.begin(), s.end()); }

inline Bytes header() { return {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}; }

inline Bytes section(uint8_t id, const Bytes& content) { return Bytes{id} + leb(content.size()) + content; }

/// A type section with the given entries (each already encoded from 0x60 on).
inline Bytes typeSection(std::initializer_list<Bytes> types) {
   Bytes content = leb(types.size());
   for (const Bytes& t : types) content = content + t;
   return section(1, content);
}

/// () -> ()
inline Bytes voidType() { return {0x60, 0x00, 0x00}; }

/// One body: its size prefix, no locals unless given, then the operator bytes.
inline Bytes body(const Bytes& ops, const Bytes& locals = {0x00}) {
   const Bytes content = locals + ops;
   return leb(content.size()) + content;
}

/// A module with the given type section, one function of type 0 per body and extra sections
/// placed between the function and code sections (tables, memories, globals...).
inline Bytes moduleWithBodies(const Bytes& types, std::initializer_list<Bytes> bodies, const Bytes& middle = {}) {
   Bytes functions = leb(bodies.size());
   Bytes code = leb(bodies.size());
   for (const Bytes& b : bodies) {
      functions.push_back(0);
      code = code + b;
   }
   return header() + types + section(3, functions) + middle + section(10, code);
}

inline Bytes memorySection() { return section(5, {0x01, 0x00, 0x01}); }
inline Bytes tableSection() { return section(4, {0x01, 0x70, 0x00, 0x01}); }

/// Empty when the module decodes and validates, else the message of the refusal.
inline std::string decodeError(const Bytes& bytes, IR::Module& module) {
   try {
      Serialization::MemoryInputStream stream(bytes.data(), bytes.size());
      WASM::serialize(stream, module);
      return {};
   } catch (const Serialization::FatalSerializationException& e) {
      return e.message;
   } catch (const IR::ValidationException& e) {
      return e.message;
   }
}

inline std::string decodeError(const Bytes& bytes) {
   IR::Module module;
   return decodeError(bytes, module);
}

/// Switches the decoder's limits for one scope.
struct LimitsSwitch {
   bool saved = WASM::check_limits;
   explicit LimitsSwitch(bool on) { WASM::check_limits = on; }
   ~LimitsSwitch() { WASM::check_limits = saved; }
};

}  // namespace wasm_ir_test
