#pragma once
// Decoding of binary WebAssembly modules into IR::Module, and encoding back.

#include <wasm-ir/Module.hpp>
#include <wasm-ir/Operators.hpp>
#include <wasm-ir/Serialization.hpp>

#include <cstdint>
#include <vector>

namespace WASM {

enum class SectionType : uint8_t {
   user = 0,
   type = 1,
   import = 2,
   functionDeclarations = 3,
   table = 4,
   memory = 5,
   global = 6,
   export_ = 7,
   start = 8,
   elem = 9,
   functionDefinitions = 10,
   data = 11
};

/// Largest user section payload after its name while check_limits is on.
inline constexpr uint64_t maxUserSectionBytes = 65535;
/// Function bodies of this size or more are refused while check_limits is on.
inline constexpr uint64_t maxFunctionBodyBytes = 0x1400000;

// ---- decoding ---------------------------------------------------------------------------------

/// Frames one known section: its ID, its byte size, then `body` run over a stream of exactly
/// those bytes, which it must use up.
template <typename Body>
void serializeSection(Serialization::InputStream& stream, SectionType expectedType, Body&& body) {
   DOZI_ASSERT((SectionType)*stream.peek(sizeof(SectionType)) == expectedType);
   stream.advance(sizeof(SectionType));
   uint64_t numSectionBytes;
   Serialization::serializeVarUInt32(stream, numSectionBytes);
   Serialization::MemoryInputStream sectionStream(stream.advance(numSectionBytes), numSectionBytes);
   body(sectionStream);
   if (sectionStream.capacity()) Serialization::throwFatal("section contained more data than expected");
}

/// Decodes a whole module into a new module, validating bodies as they are read and the
/// definitions afterwards.
void serialize(Serialization::InputStream& stream, IR::Module& module);
/// Decoding alone, without the definition check.
void serializeModule(Serialization::InputStream& stream, IR::Module& module);
void serialize(Serialization::InputStream& stream, IR::UserSection& section);
void serializeFunctionBody(Serialization::InputStream& sectionStream, IR::Module& module, IR::FunctionDef& functionDef);
void serialize(Serialization::InputStream& stream, IR::BranchTableImm& imm, IR::FunctionDef& functionDef);

// ---- encoding ---------------------------------------------------------------------------------

void serialize(Serialization::OutputStream& stream, const IR::Module& module);
void serializeModule(Serialization::OutputStream& stream, IR::Module& module);
void serializeFunctionBody(Serialization::OutputStream& sectionStream, IR::Module& module, IR::FunctionDef& functionDef);
void serialize(Serialization::OutputStream& stream, IR::UserSection& section);
void serialize(Serialization::OutputStream& stream, IR::BranchTableImm& imm, IR::FunctionDef& functionDef);

/// Writes code-stream operators back in binary form.
struct OperatorSerializerStream {
   using Result = void;
   Serialization::OutputStream& outputStream;
   IR::FunctionDef& functionDef;

   OperatorSerializerStream(Serialization::OutputStream& inStream, IR::FunctionDef& inFunctionDef)
       : outputStream(inStream), functionDef(inFunctionDef) {}

   // The operator list names immediates and literal types unqualified.
   using NoImm = IR::NoImm;
   using MemoryImm = IR::MemoryImm;
   using ControlStructureImm = IR::ControlStructureImm;
   using BranchImm = IR::BranchImm;
   using BranchTableImm = IR::BranchTableImm;
   using CallImm = IR::CallImm;
   using CallIndirectImm = IR::CallIndirectImm;
   template <bool isGlobal>
   using GetOrSetVariableImm = IR::GetOrSetVariableImm<isGlobal>;
   template <typename Value>
   using LiteralImm = IR::LiteralImm<Value>;
   template <size_t n>
   using LoadOrStoreImm = IR::LoadOrStoreImm<n>;
   using I32 = IR::I32;
   using I64 = IR::I64;
   using F32 = IR::F32;
   using F64 = IR::F64;

#define SERIALIZE_OP(code, name, Imm, rule)       \
   void name(Imm imm) {                          \
      *outputStream.advance(1) = uint8_t(code);  \
      writeImm(imm);                             \
   }
   ENUM_WASM_OPERATORS(SERIALIZE_OP)
#undef SERIALIZE_OP

   [[noreturn]] void unknownOpcode(IR::Opcode opcode);

 private:
   void writeImm(IR::NoImm) {}
   void writeImm(IR::MemoryImm);
   void writeImm(IR::ControlStructureImm imm);
   void writeImm(IR::BranchImm imm);
   void writeImm(IR::BranchTableImm imm);
   void writeImm(IR::CallImm imm);
   void writeImm(IR::CallIndirectImm imm);
   template <bool isGlobal>
   void writeImm(IR::GetOrSetVariableImm<isGlobal> imm) {
      Serialization::serializeVarUInt32(outputStream, imm.variableIndex);
   }
   void writeImm(IR::LiteralImm<IR::I32> imm);
   void writeImm(IR::LiteralImm<IR::I64> imm);
   void writeImm(IR::LiteralImm<IR::F32> imm);
   void writeImm(IR::LiteralImm<IR::F64> imm);
   template <size_t n>
   void writeImm(IR::LoadOrStoreImm<n> imm) {
      Serialization::serializeVarUInt7(outputStream, imm.alignmentLog2);
      Serialization::serializeVarUInt32(outputStream, imm.offset);
   }
};

/// Convenience: the module's bytes in a fresh array.
std::vector<uint8_t> encode(const IR::Module& module);

}  // namespace WASM

namespace IR {
void serialize(Serialization::InputStream& stream, GlobalType& type);
void serialize(Serialization::InputStream& stream, InitializerExpression& expression);
void serialize(Serialization::OutputStream& stream, const InitializerExpression& expression);
}  // namespace IR
