// Streams, the binary codec, and decoding and encoding of modules and function bodies.

#include <wasm-ir/Serialization.hpp>
#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <cstring>
#include <string>

namespace WASM {
// Switches the size and count limits in this codec on or off as a whole. Checks of the format
// itself, such as tags, section order, indices and UTF-8, apply in both settings.
bool check_limits = true;
}

namespace Serialization {

// ---- streams ------------------------------------------------------------------------------

void throwFatal(const char* message) { throw FatalSerializationException(message); }

// The bytes of a memory stream are fixed from the start, so a request for more than is left can
// only fail. The decoder relies on this to stop at truncated input.
void MemoryInputStream::getMoreData(size_t) { throwFatal("expected data but found end of stream"); }

// Makes room for at least numBytes more, growing by two fifths plus 32 so that many small writes
// need few reallocations. Sizes run 0, 32, 76, 138, unless a single larger request demands more.
void ArrayOutputStream::extendBuffer(size_t numBytes) {
   const size_t written = next ? size_t(next - bytes.data()) : 0;
   const size_t grown = bytes.size() * 7 / 5 + 32;
   bytes.resize(written + numBytes > grown ? written + numBytes : grown);
   // Resizing may move the storage, so both pointers are rebuilt from the offset. A pointer
   // obtained from an earlier advance must not be kept across another one.
   next = bytes.data() + written;
   end = bytes.data() + bytes.size();
}

// Cuts off the unused tail of the buffer and hands the bytes over without copying them. The
// pointers are cleared, so a later write starts again at offset 0 instead of pointing into the
// storage given away.
std::vector<uint8_t> ArrayOutputStream::getBytes() {
   const size_t written = next ? size_t(next - bytes.data()) : 0;
   bytes.resize(written);
   next = nullptr;
   end = nullptr;
   return std::move(bytes);
}

// ---- codec ----------------------------------------------------------------------------------

namespace detail {

// A 32-bit value can take five groups of 7 bits, 35 in all, so the top three bits of the fifth
// group must be 0.
void throwUnsignedLEB() { throwFatal("Invalid unsigned LEB encoding: unused bits in final byte must be 0"); }

// In the signed form the spare bits of the last group repeat the sign: for a 32-bit value, the
// three spare bits of the fifth byte equal its bit 3.
void throwSignedLEB() {
   throwFatal("Invalid signed LEB encoding: unused bits in final byte must match the most-significant used bit");
}

void throwOutOfRange(int64_t minValue, uint64_t value, uint64_t maxValue) {
   throw FatalSerializationException("out-of-range value: " + std::to_string(minValue) + "<=" + std::to_string(value) +
                                     "<=" + std::to_string(maxValue));
}

// Kept apart from the unsigned form so that a negative value is printed as such; as a uint64_t,
// -65 would appear as 18446744073709551551.
void throwOutOfRangeSigned(int64_t minValue, int64_t value, int64_t maxValue) {
   throw FatalSerializationException("out-of-range value: " + std::to_string(minValue) + "<=" + std::to_string(value) +
                                     "<=" + std::to_string(maxValue));
}

}  // namespace detail

namespace {
[[noreturn]] void throwConstantMismatch(const char* name, uint64_t loaded, uint64_t expected) {
   throw FatalSerializationException(std::string(name) + ": loaded " + std::to_string(loaded) + " but was expecting " +
                                     std::to_string(expected));
}
}  // namespace

// Consumes one byte and throws unless it is the expected one. The name serves only the error
// message, which shows the loaded and the expected value in decimal.
void serializeConstant(InputStream& stream, const char* constantName, uint8_t expected) {
   const uint8_t loaded = *stream.advance(1);
   if (loaded != expected) throwConstantMismatch(constantName, loaded, expected);
}

void serializeConstant(InputStream& stream, const char* constantName, uint32_t expected) {
   const uint8_t* p = stream.advance(4);
   // Built byte by byte with the lowest byte first, so the result depends on neither the byte
   // order nor the alignment rules of the host.
   const uint32_t loaded = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
   if (loaded != expected) throwConstantMismatch(constantName, loaded, expected);
}

void serializeConstant(OutputStream& stream, const char*, uint8_t expected) { *stream.advance(1) = expected; }

void serializeConstant(OutputStream& stream, const char*, uint32_t expected) {
   uint8_t* p = stream.advance(4);
   for (int i = 0; i < 4; ++i) p[i] = uint8_t(expected >> (8 * i));
}

void throwStringTooLong(uint64_t size) {
   throw FatalSerializationException("Trying to deserialize string of size : " + std::to_string(size) +
                                     ", which is over by " + std::to_string(size - (maxStringOrArraySize + 1)) +
                                     " bytes");
}

void throwArrayTooLong(uint64_t size) {
   throw FatalSerializationException("Trying to deserialize array of size : " + std::to_string(size) +
                                     ", which is over by " + std::to_string(size - (maxStringOrArraySize + 1)) +
                                     " bytes");
}

// The string is a length followed by raw bytes, which may include zero bytes. UTF-8 is not checked
// here; callers that need it call throwIfNotValidUTF8 afterwards.
void serialize(InputStream& stream, std::string& string) {
   uint64_t size;
   serializeVarUInt32(stream, size);
   // Taking the bytes first makes a length beyond the data fail before anything is allocated.
   const uint8_t* data = stream.advance(size);
   if (WASM::check_limits && size > maxStringOrArraySize) throwStringTooLong(size);
   string.assign(reinterpret_cast<const char*>(data), size);
   // Drops spare capacity the string may have had, as decoded names can live as long as the
   // module.
   string.shrink_to_fit();
}

void serialize(OutputStream& stream, const std::string& string) {
   const uint64_t size = string.size();
   serializeVarUInt32(stream, size);
   serializeBytes(stream, reinterpret_cast<const uint8_t*>(string.data()), string.size());
}

// Walks the string one sequence at a time; the lead byte decides the length and the permitted
// range of the second byte. The bytes C3 A9 pass as one sequence of two, while C3 alone fails. An
// empty string is valid.
void throwIfNotValidUTF8(const std::string& string) {
   const auto* p = reinterpret_cast<const uint8_t*>(string.data());
   const auto* const end = p + string.size();
   auto inRange = [&](size_t offset, uint8_t low, uint8_t high) {
      // The distance to the end is tested first, so a sequence cut off by the end of the string is
      // invalid and no byte beyond it is read.
      return size_t(end - p) > offset && p[offset] >= low && p[offset] <= high;
   };
   while (p < end) {
      const uint8_t lead = *p;
      size_t length;
      bool valid;
      if (lead <= 0x7f) {
         length = 1;
         valid = true;
      } else if (lead >= 0xc2 && lead <= 0xdf) {
         length = 2;
         valid = inRange(1, 0x80, 0xbf);
      } else if (lead == 0xe0) {
         length = 3;
         // A second byte below A0 would encode a value that fits in two bytes, and such overlong
         // forms are refused.
         valid = inRange(1, 0xa0, 0xbf) && inRange(2, 0x80, 0xbf);
      } else if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
         length = 3;
         valid = inRange(1, 0x80, 0xbf) && inRange(2, 0x80, 0xbf);
      } else if (lead == 0xf0) {
         length = 4;
         // For the same reason the second byte starts at 90 here: anything lower would fit in
         // three bytes.
         valid = inRange(1, 0x90, 0xbf) && inRange(2, 0x80, 0xbf) && inRange(3, 0x80, 0xbf);
      } else if (lead >= 0xf1 && lead <= 0xf3) {
         length = 4;
         valid = inRange(1, 0x80, 0xbf) && inRange(2, 0x80, 0xbf) && inRange(3, 0x80, 0xbf);
      } else if (lead == 0xf4) {
         length = 4;
         // The second byte stops at 8F because the highest code point is U+10FFFF, encoded as F4
         // 8F BF BF.
         valid = inRange(1, 0x80, 0x8f) && inRange(2, 0x80, 0xbf) && inRange(3, 0x80, 0xbf);
      } else {
         // 0x80-0xC1, 0xED (the whole row, not only the surrogates) and 0xF5-0xFF.
         length = 1;
         valid = false;
      }
      if (!valid) throwFatal("invalid UTF-8 encoding");
      p += length;
   }
}

}  // namespace Serialization

using namespace Serialization;

namespace IR {

// The case labels come from the same operator list the decoder uses, so an operator added to the
// list is known in both places. A code listed twice would not compile.
bool isKnownOpcode(Opcode opcode) {
   switch (opcode) {
#define KNOWN_OP(code, name, Imm, rule) case code:
      ENUM_WASM_OPERATORS(KNOWN_OP)
#undef KNOWN_OP
      return true;
      default: return false;
   }
}

namespace {

// Type codes are stored as small negative numbers: byte 7F reads as -1 and gives code 1, 7C reads
// as -4 and gives code 4. An unknown code is kept as it is and left for IR::validate to refuse.
ValueType readValueType(InputStream& stream) {
   int8_t encoded;
   serializeVarInt7(stream, encoded);
   return ValueType(uint8_t(-int(encoded)));
}

/// A type code t is written as the signed 7-bit LEB128 of -t.
void writeTypeCode(OutputStream& stream, uint8_t code) {
   const int64_t encoded = -int64_t(code);
   // One byte of signed LEB128 reaches down to -64, so code 64 is the highest that can be written.
   // Code 1 becomes -1, the byte 7F.
   if (encoded < -64) detail::throwOutOfRangeSigned(-64, encoded, 63);
   detail::writeSigned(stream, encoded);
}

// Bit 0 of the flags tells whether a maximum follows the minimum. Without it max becomes noIndex,
// the mark that validation and writeLimits take for "no maximum".
void readLimits(InputStream& stream, SizeConstraints& size) {
   uint32_t flags;
   serializeVarUInt32(stream, flags);
   serializeVarUInt32(stream, size.min);
   if (flags & 1)
      serializeVarUInt32(stream, size.max);
   else
      size.max = noIndex;
}

// Mirrors readLimits: the flag is derived from max, so a size without a maximum is written as flag
// 0 and a single number.
void writeLimits(OutputStream& stream, const SizeConstraints& size) {
   if (size.max == noIndex) {
      serializeVarUInt32(stream, uint64_t(0));
      serializeVarUInt32(stream, size.min);
   } else {
      serializeVarUInt32(stream, uint64_t(1));
      serializeVarUInt32(stream, size.min);
      serializeVarUInt32(stream, size.max);
   }
}

void readTableType(InputStream& stream, TableType& type) {
   // The byte is stored unchecked; IR::validate compares it with the one permitted element type
   // later.
   type.elementType = TableElementType(*stream.advance(1));
   readLimits(stream, type.size);
}

void writeTableType(OutputStream& stream, const TableType& type) {
   *stream.advance(1) = uint8_t(type.elementType);
   writeLimits(stream, type.size);
}

}  // namespace

void serialize(InputStream& stream, GlobalType& type) {
   type.valueType = readValueType(stream);
   uint8_t isMutable;
   serializeVarUInt1(stream, isMutable);
   type.isMutable = isMutable != 0;
}

// Reads one opcode, its operand and the closing end opcode, so an initializer is always a single
// instruction. The opcode byte doubles as the enum value, and the default case catches bytes that
// match none of them. Whether the type fits its use is decided later by validateInitializer.
void serialize(InputStream& stream, InitializerExpression& expression) {
   const uint8_t opcode = *stream.advance(1);
   expression.type = InitializerExpression::Type(opcode);
   switch (expression.type) {
      case InitializerExpression::Type::get_global: serializeVarUInt32(stream, expression.globalIndex); break;
      case InitializerExpression::Type::i32_const: serializeVarInt32(stream, expression.i32); break;
      case InitializerExpression::Type::i64_const: serializeVarInt64(stream, expression.i64); break;
      // The bits are copied rather than converted, so NaN payloads and negative zero survive.
      case InitializerExpression::Type::f32_const: std::memcpy(&expression.f32, stream.advance(4), 4); break;
      case InitializerExpression::Type::f64_const: std::memcpy(&expression.f64, stream.advance(8), 8); break;
      default: throwFatal("invalid initializer expression opcode");
   }
   // Requiring end right here refuses longer expressions.
   serializeConstant(stream, "expected end opcode", uint8_t(0x0b));
}

void serialize(OutputStream& stream, const InitializerExpression& expression) {
   *stream.advance(1) = uint8_t(expression.type);
   switch (expression.type) {
      case InitializerExpression::Type::get_global: serializeVarUInt32(stream, expression.globalIndex); break;
      case InitializerExpression::Type::i32_const: serializeVarInt32(stream, expression.i32); break;
      case InitializerExpression::Type::i64_const: serializeVarInt64(stream, expression.i64); break;
      case InitializerExpression::Type::f32_const: std::memcpy(stream.advance(4), &expression.f32, 4); break;
      case InitializerExpression::Type::f64_const: std::memcpy(stream.advance(8), &expression.f64, 8); break;
      default: throwFatal("invalid initializer expression opcode");
   }
   *stream.advance(1) = 0x0b;
}

}  // namespace IR

using namespace IR;

namespace WASM {

// ---- decoding -------------------------------------------------------------------------------

namespace {


// Every signature goes through FunctionType::get, so equal signatures in the section end up as the
// same pointer. Later comparisons of types by pointer rest on this.
void serializeTypeSection(InputStream& stream, Module& module) {
   serializeArray(stream, module.types, [](InputStream& s, const FunctionType*& type) {
      serializeConstant(s, "function type tag", uint8_t(0x60));
      std::vector<ValueType> parameters;
      serializeArray(s, parameters, [](InputStream& s2, ValueType& parameter) { parameter = readValueType(s2); });
      uint8_t resultCount;
      serializeVarUInt1(s, resultCount);
      // The format is read with at most one result; a count of 0 is followed by no type byte.
      const ResultType result = resultCount ? asResultType(readValueType(s)) : ResultType::none;
      type = FunctionType::get(result, parameters);
   });
}

template <typename List>
void checkImportCount(const List& list, const char* message) {
   // Called after an import has been added, so 1023 imports of a kind pass and the 1024th throws.
   // Each kind has its own list and therefore its own limit.
   if (WASM::check_limits && list.size() > 1023) throwFatal(message);
}

// Sorts the imports into one list per kind, keeping their order within it, as that position is the
// import's index. Appending to the lists one at a time means that a count larger than the data
// ends in a stream error instead of a huge allocation.
void serializeImportSection(InputStream& stream, Module& module) {
   uint64_t count;
   serializeVarUInt32(stream, count);
   for (uint64_t i = 0; i < count; ++i) {
      std::string moduleName, exportName;
      serialize(stream, moduleName);
      serialize(stream, exportName);
      throwIfNotValidUTF8(moduleName);
      throwIfNotValidUTF8(exportName);
      const uint8_t kind = *stream.advance(1);
      switch (ObjectKind(kind)) {
         case ObjectKind::function: {
            uint32_t typeIndex;
            serializeVarUInt32(stream, typeIndex);
            // Checked at once because function bodies look up the type of a callee through this
            // index, before validateDefinitions runs.
            if (typeIndex >= module.types.size()) throwFatal("invalid import function type index");
            module.functions.imports.push_back({IndexedFunctionType{typeIndex}, std::move(moduleName), std::move(exportName)});
            checkImportCount(module.functions.imports, "Too many function imports");
            break;
         }
         case ObjectKind::table: {
            TableType type;
            readTableType(stream, type);
            module.tables.imports.push_back({type, std::move(moduleName), std::move(exportName)});
            checkImportCount(module.tables.imports, "Too many table imports");
            break;
         }
         case ObjectKind::memory: {
            MemoryType type;
            readLimits(stream, type.size);
            module.memories.imports.push_back({type, std::move(moduleName), std::move(exportName)});
            checkImportCount(module.memories.imports, "Too many memory imports");
            break;
         }
         case ObjectKind::global: {
            GlobalType type;
            IR::serialize(stream, type);
            module.globals.imports.push_back({type, std::move(moduleName), std::move(exportName)});
            checkImportCount(module.globals.imports, "Too many global imports");
            break;
         }
         default: throwFatal("invalid ObjectKind");
      }
   }
}

// Creates one definition per entry with only its type set; locals, branch tables and code stay
// empty until the code section fills them in.
void serializeFunctionSection(InputStream& stream, Module& module) {
   uint64_t count;
   serializeVarUInt32(stream, count);
   module.functions.defs.clear();
   // Tested before the loop, so an excessive count fails before any definition is added. This
   // limit covers definitions only, as imports are counted separately.
   if (WASM::check_limits && count > 1023) throwFatal("Too many function defs");
   for (uint64_t i = 0; i < count; ++i) {
      uint32_t typeIndex;
      serializeVarUInt32(stream, typeIndex);
      if (typeIndex >= module.types.size()) throwFatal("invalid function type index");
      module.functions.defs.push_back(FunctionDef{IndexedFunctionType{typeIndex}, {}, {}, {}});
   }
   module.functions.defs.shrink_to_fit();
}

void serializeExportSection(InputStream& stream, Module& module) {
   serializeArray(stream, module.exports, [](InputStream& s, Export& e) {
      serialize(s, e.name);
      throwIfNotValidUTF8(e.name);
      // Kind and index are stored as read; validateDefinitions checks both, along with duplicate
      // names, once the whole module is known.
      e.kind = ObjectKind(*s.advance(1));
      serializeVarUInt32(s, e.index);
   });
}

void serializeElementSection(InputStream& stream, Module& module) {
   serializeArray(stream, module.tableSegments, [](InputStream& s, TableSegment& segment) {
      serializeVarUInt32(s, segment.tableIndex);
      IR::serialize(s, segment.baseOffset);
      serializeArray(s, segment.indices, [](InputStream& s2, uint64_t& index) { serializeVarUInt32(s2, index); });
   });
}

void serializeCodeSection(InputStream& stream, Module& module) {
   uint64_t count;
   serializeVarUInt32(stream, count);
   // Bodies carry no index and are matched to the declarations by position, so the counts must
   // agree. With no function section, only a count of 0 passes.
   if (count != module.functions.defs.size()) throwFatal("function and code sections have mismatched function counts");
   for (FunctionDef& functionDef : module.functions.defs) serializeFunctionBody(stream, module, functionDef);
}

void serializeDataSection(InputStream& stream, Module& module) {
   serializeArray(stream, module.dataSegments, [](InputStream& s, DataSegment& segment) {
      serializeVarUInt32(s, segment.memoryIndex);
      IR::serialize(s, segment.baseOffset);
      uint64_t size;
      serializeVarUInt32(s, size);
      segment.data.clear();
      if (WASM::check_limits && size > maxStringOrArraySize) throwArrayTooLong(size);
      // The stream must supply all the bytes before the copy is made, so a size beyond the section
      // throws without allocating for it.
      const uint8_t* bytes = s.advance(size);
      segment.data.assign(bytes, bytes + size);
   });
}

// ---- function bodies -------------------------------------------------------------------------

void readImm(InputStream&, NoImm&, FunctionDef&) {}
// The byte after these operators is reserved and must be 0; it is consumed but not kept, and the
// writer puts it back.
void readImm(InputStream& stream, MemoryImm&, FunctionDef&) {
   serializeConstant(stream, "grow_memory/current_memory immediate reserved field must be 0", uint8_t(0));
}
void readImm(InputStream& stream, ControlStructureImm& imm, FunctionDef&) {
   int8_t encoded;
   // The byte 40 reads as -64 and means that the structure yields nothing. Other codes are negated
   // as for value types, so 7F gives code 1, and the validator checks the result.
   serializeVarInt7(stream, encoded);
   imm.resultType = encoded == -64 ? ResultType::none : ResultType(uint8_t(-int(encoded)));
}
void readImm(InputStream& stream, BranchImm& imm, FunctionDef&) { serializeVarUInt32(stream, imm.targetDepth); }
void readImm(InputStream& stream, BranchTableImm& imm, FunctionDef& functionDef) { serialize(stream, imm, functionDef); }
void readImm(InputStream& stream, CallImm& imm, FunctionDef&) { serializeVarUInt32(stream, imm.functionIndex); }
void readImm(InputStream& stream, CallIndirectImm& imm, FunctionDef&) {
   serializeVarUInt32(stream, imm.type.index);
   serializeConstant(stream, "call_indirect immediate reserved field must be 0", uint8_t(0));
}
template <bool isGlobal>
void readImm(InputStream& stream, GetOrSetVariableImm<isGlobal>& imm, FunctionDef&) {
   serializeVarUInt32(stream, imm.variableIndex);
}
void readImm(InputStream& stream, LiteralImm<I32>& imm, FunctionDef&) { serializeVarInt32(stream, imm.value); }
void readImm(InputStream& stream, LiteralImm<I64>& imm, FunctionDef&) { serializeVarInt64(stream, imm.value); }
// Copied bit by bit in effect, never converted, so a NaN constant keeps its payload.
void readImm(InputStream& stream, LiteralImm<F32>& imm, FunctionDef&) { std::memcpy(&imm.value, stream.advance(4), 4); }
void readImm(InputStream& stream, LiteralImm<F64>& imm, FunctionDef&) { std::memcpy(&imm.value, stream.advance(8), 8); }
template <size_t n>
void readImm(InputStream& stream, LoadOrStoreImm<n>& imm, FunctionDef&) {
   serializeVarUInt7(stream, imm.alignmentLog2);
   serializeVarUInt32(stream, imm.offset);
}

}  // namespace

// Stores the targets in the function definition and leaves only their position in the immediate,
// since a decoded instruction has a fixed size while a table does not. The first br_table of a
// function gets index 0, the next 1. The validator and the writer both find the targets through
// that index.
void serialize(InputStream& stream, BranchTableImm& imm, FunctionDef& functionDef) {
   uint64_t count;
   serializeVarUInt32(stream, count);
   if (WASM::check_limits && count > maxStringOrArraySize) throwArrayTooLong(count);
   std::vector<uint32_t> targets;
   // No space is reserved for the declared count, so a count larger than the remaining bytes fails
   // when the stream runs out.
   for (uint64_t i = 0; i < count; ++i) {
      uint32_t depth;
      serializeVarUInt32(stream, depth);
      targets.push_back(depth);
   }
   // Must be taken before the push_back, when the size still equals the index the new table will
   // get.
   imm.branchTableIndex = functionDef.branchTables.size();
   functionDef.branchTables.push_back(std::move(targets));
   serializeVarUInt32(stream, imm.defaultTargetDepth);
}

// Decodes a body into functionDef and validates it in the same pass. Each operator is read,
// checked and then written to a code buffer as a fixed-size record. Types, imports, function
// declarations and globals must be present in the module by now, which the section order ensures.
// If anything throws, functionDef may be left partly filled.
void serializeFunctionBody(InputStream& sectionStream, Module& module, FunctionDef& functionDef) {
   uint64_t numBodyBytes;
   serializeVarUInt32(sectionStream, numBodyBytes);
   // A separate stream over exactly the declared bytes keeps a faulty body from reading into the
   // next one, and the section stream already stands at the next body.
   MemoryInputStream bodyStream(sectionStream.advance(numBodyBytes), numBodyBytes);

   uint64_t numLocalSets;
   serializeVarUInt32(bodyStream, numLocalSets);
   if (WASM::check_limits && numBodyBytes >= maxFunctionBodyBytes) throwFatal("Function body too large");
   if (WASM::check_limits && numLocalSets > 1023) throwFatal("too many local sets");

   // Nothing is reserved for the declared number of sets: each one is read before its locals
   // are added, so a count larger than the body runs into the end of its bytes. With the
   // limits off the locals are bounded only by memory (a failed allocation is std::bad_alloc).
   // 64 bits wide, so no count can wrap the total past the limit.
   uint64_t localBytes = 0;
   for (uint64_t i = 0; i < numLocalSets; ++i) {
      uint64_t count;
      serializeVarUInt32(bodyStream, count);
      const ValueType type = readValueType(bodyStream);
      // Each local counts as 4 bytes whatever its type, so 2048 locals reach 8192 and pass, and
      // one more throws. The test comes before the insert, so the list never grows past the limit.
      localBytes += 4 * count;
      if (WASM::check_limits && localBytes > 8192) throwFatal("too many locals");
      functionDef.localTypes.insert(functionDef.localTypes.end(), count, type);
   }

   ArrayOutputStream codeStream;
   // Created only after the locals have been read, because its context copies their types when it
   // is constructed.
   CodeValidationStream validator(module, functionDef);
   // Runs to the last byte of the body rather than to the final end operator.
   while (bodyStream.capacity()) {
      Opcode opcode = *bodyStream.advance(1);
      // Codes above CF are prefixes and take a second byte: D0 followed by 02 gives D002. A prefix
      // as the last byte of a body throws, as there is nothing left to read.
      if (opcode > 0xcf) opcode = Opcode(opcode * 256 + *bodyStream.advance(1));
      switch (opcode) {
// Produces one case per operator. The order of steps counts: readImm stores a branch table in
// functionDef before the validator looks it up, and a record is written only after the operator
// has passed validation.
#define DECODE_BINARY_OP(code, name, Imm, rule)                                      \
   case code: {                                                                      \
      Imm imm;                                                                       \
      readImm(bodyStream, imm, functionDef);                                         \
      validator.name(imm);                                                           \
      writeRecord(codeStream.advance(sizeof(Opcode) + Imm::size), Opcode(code), imm); \
      break;                                                                         \
   }
         ENUM_WASM_OPERATORS(DECODE_BINARY_OP)
#undef DECODE_BINARY_OP
         default: throwFatal("unknown opcode");
      }
   }
   // Without this, a body that ends before its structures are closed would be accepted.
   validator.finish();
   functionDef.code = codeStream.getBytes();
}

// The payload is a name followed by free data with no length of its own; whatever remains of the
// section after the name is the data. The contents are not interpreted.
void serialize(InputStream& stream, UserSection& section) {
   serializeConstant(stream, "expected user section (section ID 0)", uint8_t(0));
   uint64_t numSectionBytes;
   serializeVarUInt32(stream, numSectionBytes);
   MemoryInputStream sectionStream(stream.advance(numSectionBytes), numSectionBytes);
   serialize(sectionStream, section.name);
   throwIfNotValidUTF8(section.name);
   const uint64_t numDataBytes = sectionStream.capacity();
   if (WASM::check_limits && numDataBytes > maxUserSectionBytes)
      throw FatalSerializationException("Trying to deserialize bytes of size : " + std::to_string(numDataBytes));
   const uint8_t* data = sectionStream.advance(numDataBytes);
   section.data.assign(data, data + numDataBytes);
}

// Reads the header and then the sections until the stream is empty, adding to a module expected to
// be fresh. Later sections build on earlier ones: imports and functions check their type index
// against the types, and the code section fills the definitions made by the function section.
void serializeModule(InputStream& stream, Module& module) {
   // Stored with the lowest byte first, so a file begins with the bytes 00 61 73 6D, a zero and
   // "asm".
   serializeConstant(stream, "magic number", uint32_t(0x6d736100));
   serializeConstant(stream, "version", uint32_t(1));
   uint8_t lastKnownSection = 0;
   while (stream.capacity()) {
      // The id is only peeked at, as the section readers consume it themselves.
      const uint8_t id = *stream.peek(1);
      if (id == uint8_t(SectionType::user)) {
         // User sections may stand anywhere and any number of times, so they bypass the order
         // check and leave lastKnownSection alone.
         module.userSections.emplace_back();
         serialize(stream, module.userSections.back());
         continue;
      }
      // Ids must rise strictly, which refuses repeated sections as well as misplaced ones: after
      // id 6, neither 6 nor 3 is accepted. Sections may be left out.
      if (id <= lastKnownSection) throwFatal("incorrect order for known section");
      if (id > uint8_t(SectionType::data)) throwFatal("unknown section ID");
      const SectionType type = SectionType(id);
      switch (type) {
         case SectionType::type:
            serializeSection(stream, type, [&](InputStream& s) { serializeTypeSection(s, module); });
            break;
         case SectionType::import:
            serializeSection(stream, type, [&](InputStream& s) { serializeImportSection(s, module); });
            break;
         case SectionType::functionDeclarations:
            serializeSection(stream, type, [&](InputStream& s) { serializeFunctionSection(s, module); });
            break;
         case SectionType::table:
            serializeSection(stream, type, [&](InputStream& s) {
               serializeArray(s, module.tables.defs, [](InputStream& s2, TableDef& def) { readTableType(s2, def.type); });
            });
            break;
         case SectionType::memory:
            serializeSection(stream, type, [&](InputStream& s) {
               serializeArray(s, module.memories.defs,
                              [](InputStream& s2, MemoryDef& def) { readLimits(s2, def.type.size); });
            });
            break;
         case SectionType::global:
            serializeSection(stream, type, [&](InputStream& s) {
               serializeArray(s, module.globals.defs, [](InputStream& s2, GlobalDef& def) {
                  IR::serialize(s2, def.type);
                  IR::serialize(s2, def.initializer);
               });
            });
            break;
         case SectionType::export_:
            serializeSection(stream, type, [&](InputStream& s) { serializeExportSection(s, module); });
            break;
         case SectionType::start:
            // The index is stored as read; validateDefinitions checks its range and the signature
            // of the function.
            serializeSection(stream, type, [&](InputStream& s) { serializeVarUInt32(s, module.startFunctionIndex); });
            break;
         case SectionType::elem:
            serializeSection(stream, type, [&](InputStream& s) { serializeElementSection(s, module); });
            break;
         case SectionType::functionDefinitions:
            serializeSection(stream, type, [&](InputStream& s) { serializeCodeSection(s, module); });
            break;
         case SectionType::data:
            serializeSection(stream, type, [&](InputStream& s) { serializeDataSection(s, module); });
            break;
         case SectionType::user: break;  // handled above
      }
      lastKnownSection = id;
   }
   // Without a code section every definition keeps the empty body the function section gave
   // it; the engines refuse such a module when they load it.
}

// The definitions are validated last because exports, segments and the start function can refer to
// any part of the module. Should this throw, the module has already been filled and should not be
// used.
void serialize(InputStream& stream, Module& module) {
   serializeModule(stream, module);
   IR::validateDefinitions(module);
}

// ---- encoding -------------------------------------------------------------------------------

namespace {

// The size stands before the content, in an encoding whose length depends on its value, so the
// content is first written to a buffer of its own and then copied behind the size.
template <typename Body>
void writeSection(OutputStream& stream, SectionType type, Body&& body) {
   *stream.advance(1) = uint8_t(type);
   ArrayOutputStream content;
   body(content);
   const std::vector<uint8_t> bytes = content.getBytes();
   serializeVarUInt32(stream, uint64_t(bytes.size()));
   serializeBytes(stream, bytes.data(), bytes.size());
}

void writeCount(OutputStream& stream, size_t count) { serializeVarUInt32(stream, uint64_t(count)); }

template <typename ImportType>
void writeImportNames(OutputStream& stream, const Import<ImportType>& import, ObjectKind kind) {
   serialize(stream, import.moduleName);
   serialize(stream, import.exportName);
   *stream.advance(1) = uint8_t(kind);
}

}  // namespace

void OperatorSerializerStream::unknownOpcode(Opcode) { throwFatal("unknown opcode"); }
void OperatorSerializerStream::writeImm(MemoryImm) { *outputStream.advance(1) = 0; }
// The counterpart of reading the immediate: 40 is the one-byte form of -64 and stands for no
// result.
void OperatorSerializerStream::writeImm(ControlStructureImm imm) {
   if (imm.resultType == ResultType::none)
      *outputStream.advance(1) = 0x40;
   else
      writeTypeCode(outputStream, uint8_t(imm.resultType));
}
void OperatorSerializerStream::writeImm(BranchImm imm) { serializeVarUInt32(outputStream, imm.targetDepth); }
// The immediate holds only an index, so the targets are fetched from functionDef, which must be
// the function whose code is being written.
void OperatorSerializerStream::writeImm(BranchTableImm imm) { serialize(outputStream, imm, functionDef); }
void OperatorSerializerStream::writeImm(CallImm imm) { serializeVarUInt32(outputStream, imm.functionIndex); }
void OperatorSerializerStream::writeImm(CallIndirectImm imm) {
   serializeVarUInt32(outputStream, imm.type.index);
   *outputStream.advance(1) = 0;
}
void OperatorSerializerStream::writeImm(LiteralImm<I32> imm) { serializeVarInt32(outputStream, imm.value); }
void OperatorSerializerStream::writeImm(LiteralImm<I64> imm) { serializeVarInt64(outputStream, imm.value); }
void OperatorSerializerStream::writeImm(LiteralImm<F32> imm) { std::memcpy(outputStream.advance(4), &imm.value, 4); }
void OperatorSerializerStream::writeImm(LiteralImm<F64> imm) { std::memcpy(outputStream.advance(8), &imm.value, 8); }

// Writes the count, the targets and then the default target, the order in which the reader expects
// them.
void serialize(OutputStream& stream, BranchTableImm& imm, FunctionDef& functionDef) {
   DOZI_ASSERT(imm.branchTableIndex < functionDef.branchTables.size());
   const std::vector<uint32_t>& targets = functionDef.branchTables[imm.branchTableIndex];
   writeCount(stream, targets.size());
   for (uint32_t target : targets) serializeVarUInt32(stream, target);
   serializeVarUInt32(stream, imm.defaultTargetDepth);
}

// Rebuilds the binary body from the decoded form, first the locals and then the operators. It is
// collected in a buffer because its size goes in front.
void serializeFunctionBody(OutputStream& sectionStream, Module&, FunctionDef& functionDef) {
   ArrayOutputStream bodyStream;

   // Local declarations: runs of equal consecutive types.
   std::vector<std::pair<uint64_t, ValueType>> runs;
   // Only neighbours are merged, since the position of a local is its index: i32, i32, i64, i32
   // becomes 2 x i32, 1 x i64, 1 x i32. The grouping may differ from the one that was read, but
   // the numbering of the locals does not.
   for (ValueType type : functionDef.localTypes) {
      if (!runs.empty() && runs.back().second == type)
         ++runs.back().first;
      else
         runs.emplace_back(1, type);
   }
   writeCount(bodyStream, runs.size());
   for (const auto& [count, type] : runs) {
      serializeVarUInt32(bodyStream, count);
      writeTypeCode(bodyStream, uint8_t(type));
   }

   // The decoder walks the stored records and passes each operator to the writer, which emits the
   // opcode and its immediate in binary form. The writer also gets functionDef, for the branch
   // tables.
   OperatorDecoderStream decoder(functionDef.code);
   OperatorSerializerStream writer(bodyStream, functionDef);
   while (decoder) decoder.decodeOp(writer);

   const std::vector<uint8_t> bytes = bodyStream.getBytes();
   serializeVarUInt32(sectionStream, uint64_t(bytes.size()));
   serializeBytes(sectionStream, bytes.data(), bytes.size());
}

void serialize(OutputStream& stream, UserSection& section) {
   writeSection(stream, SectionType::user, [&](OutputStream& s) {
      serialize(s, section.name);
      serializeBytes(s, section.data.data(), section.data.size());
   });
}

// Writes the known sections in the ascending order that the reader demands, leaving out those that
// would be empty. The module is not validated here.
void serializeModule(OutputStream& stream, Module& module) {
   serializeConstant(stream, "magic number", uint32_t(0x6d736100));
   serializeConstant(stream, "version", uint32_t(1));

   if (!module.types.empty()) {
      writeSection(stream, SectionType::type, [&](OutputStream& s) {
         writeCount(s, module.types.size());
         for (const FunctionType* type : module.types) {
            *s.advance(1) = 0x60;
            writeCount(s, type->parameters.size());
            for (ValueType parameter : type->parameters) writeTypeCode(s, uint8_t(parameter));
            // The result count is 0 or 1, and the type byte follows only for 1, just as the reader
            // expects.
            const uint8_t resultCount = type->result != ResultType::none ? 1 : 0;
            serializeVarUInt1(s, resultCount);
            if (resultCount) writeTypeCode(s, uint8_t(type->result));
         }
      });
   }

   // All imports share one section, so the count must cover the four lists together.
   const size_t numImports = module.functions.imports.size() + module.tables.imports.size() +
                             module.memories.imports.size() + module.globals.imports.size();
   if (numImports) {
      writeSection(stream, SectionType::import, [&](OutputStream& s) {
         writeCount(s, numImports);
         // Imports are written grouped by kind. A mixed order in the input is not restored, but
         // the order within each kind is, and indices depend on that alone.
         for (const auto& import : module.functions.imports) {
            writeImportNames(s, import, ObjectKind::function);
            serializeVarUInt32(s, import.type.index);
         }
         for (const auto& import : module.tables.imports) {
            writeImportNames(s, import, ObjectKind::table);
            writeTableType(s, import.type);
         }
         for (const auto& import : module.memories.imports) {
            writeImportNames(s, import, ObjectKind::memory);
            writeLimits(s, import.type.size);
         }
         for (const auto& import : module.globals.imports) {
            writeImportNames(s, import, ObjectKind::global);
            writeTypeCode(s, uint8_t(import.type.valueType));
            serializeVarUInt1(s, import.type.isMutable);
         }
      });
   }

   if (!module.functions.defs.empty()) {
      writeSection(stream, SectionType::functionDeclarations, [&](OutputStream& s) {
         writeCount(s, module.functions.defs.size());
         for (const FunctionDef& def : module.functions.defs) serializeVarUInt32(s, def.type.index);
      });
   }
   if (!module.tables.defs.empty()) {
      writeSection(stream, SectionType::table, [&](OutputStream& s) {
         writeCount(s, module.tables.defs.size());
         for (const TableDef& def : module.tables.defs) writeTableType(s, def.type);
      });
   }
   if (!module.memories.defs.empty()) {
      writeSection(stream, SectionType::memory, [&](OutputStream& s) {
         writeCount(s, module.memories.defs.size());
         for (const MemoryDef& def : module.memories.defs) writeLimits(s, def.type.size);
      });
   }
   if (!module.globals.defs.empty()) {
      writeSection(stream, SectionType::global, [&](OutputStream& s) {
         writeCount(s, module.globals.defs.size());
         for (const GlobalDef& def : module.globals.defs) {
            writeTypeCode(s, uint8_t(def.type.valueType));
            serializeVarUInt1(s, def.type.isMutable);
            IR::serialize(s, def.initializer);
         }
      });
   }
   if (!module.exports.empty()) {
      writeSection(stream, SectionType::export_, [&](OutputStream& s) {
         writeCount(s, module.exports.size());
         for (const Export& e : module.exports) {
            serialize(s, e.name);
            // Throws on a bad name, so an export name that the reader would refuse is not encoded.
            // The section is still in its own buffer at this point.
            throwIfNotValidUTF8(e.name);
            *s.advance(1) = uint8_t(e.kind);
            serializeVarUInt32(s, e.index);
         }
      });
   }
   // Tested against noIndex and not 0, because 0 is a valid function index.
   if (module.startFunctionIndex != noIndex) {
      writeSection(stream, SectionType::start,
                   [&](OutputStream& s) { serializeVarUInt32(s, module.startFunctionIndex); });
   }
   if (!module.tableSegments.empty()) {
      writeSection(stream, SectionType::elem, [&](OutputStream& s) {
         writeCount(s, module.tableSegments.size());
         for (const TableSegment& segment : module.tableSegments) {
            serializeVarUInt32(s, segment.tableIndex);
            IR::serialize(s, segment.baseOffset);
            writeCount(s, segment.indices.size());
            for (uint64_t index : segment.indices) serializeVarUInt32(s, index);
         }
      });
   }
   // Depends on the same condition as the function section, and both write defs in full and in
   // order, so the reader finds equal counts.
   if (!module.functions.defs.empty()) {
      writeSection(stream, SectionType::functionDefinitions, [&](OutputStream& s) {
         writeCount(s, module.functions.defs.size());
         for (FunctionDef& def : module.functions.defs) serializeFunctionBody(s, module, def);
      });
   }
   if (!module.dataSegments.empty()) {
      writeSection(stream, SectionType::data, [&](OutputStream& s) {
         writeCount(s, module.dataSegments.size());
         for (const DataSegment& segment : module.dataSegments) {
            serializeVarUInt32(s, segment.memoryIndex);
            IR::serialize(s, segment.baseOffset);
            writeCount(s, segment.data.size());
            serializeBytes(s, segment.data.data(), segment.data.size());
         }
      });
   }
   // User sections come last, in their own order; where they stood between the known sections in
   // the input is not recorded.
   for (UserSection& section : module.userSections) serialize(stream, section);
}

void serialize(OutputStream& stream, const Module& module) {
   // The writers take the module by reference for symmetry with the readers; none changes it.
   serializeModule(stream, const_cast<Module&>(module));
}

// Returns the whole binary form as one buffer. An exception from any writer passes through to the
// caller, and no partial result is returned.
std::vector<uint8_t> encode(const Module& module) {
   ArrayOutputStream stream;
   serialize(stream, module);
   return stream.getBytes();
}

}  // namespace WASM
