/*
 * Lists every operator once and derives the opcode constants and the decoder from that list,
 * beside the immediate structs and the functions that copy their fields to and from a code stream.
 * A writer makes room for a record and calls writeRecord; a reader lays an OperatorDecoderStream
 * over the bytes, and decodeOp matches the opcode, fills the same kind of immediate and passes it
 * to a visitor. Both directions depend on Imm::size for the record length, so an immediate's size,
 * read function and write function have to change together.
 */
#pragma once
// The operator set of the in-memory module and its code stream.
//
// A function body is kept as a byte string of fixed-size records: the 16-bit opcode (the
// operator's WebAssembly 1.0 binary opcode) followed at once by the immediate's fields in
// host byte order, without LEB128, gaps or alignment. Subsystems that read or write bodies
// (the instruction family, the optimizing compiler) rely on this layout.

#include <wasm-ir/Errors.hpp>
#include <wasm-ir/Module.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace IR {

using Opcode = uint16_t;
using I32 = int32_t;
using I64 = int64_t;
using F32 = float;
using F64 = double;

// ---- immediates: fields, record size after the opcode, and their name in assertion texts ----

struct NoImm {
   // Nothing follows the opcode, so records such as nop or i32_add are 2 bytes long.
   static constexpr size_t size = 0;
   static constexpr const char* name = "NoImm";
};
// Used by current_memory and grow_memory. The reserved byte that follows these operators in the
// WebAssembly binary format is not kept in the record.
struct MemoryImm {
   static constexpr size_t size = 0;
   static constexpr const char* name = "MemoryImm";
};
// Used by block, loop and if_, whose records are 2 + 1 = 3 bytes long. This odd length is one
// reason why later records can start at any address.
struct ControlStructureImm {
   ResultType resultType = ResultType::none;
   static constexpr size_t size = 1;
   static constexpr const char* name = "ControlStructureImm";
};
struct BranchImm {
   // Counts enclosing control structures outwards, as WebAssembly does: 0 is the innermost one.
   uint32_t targetDepth = 0;
   static constexpr size_t size = 4;
   static constexpr const char* name = "BranchImm";
};
// The list of targets has no fixed length, so it stays out of the stream: branchTableIndex selects
// it in FunctionDef::branchTables. A body copied to another function therefore needs its tables
// copied and these indices adjusted. At 2 + 16 = 18 bytes this is the longest record.
struct BranchTableImm {
   uint64_t defaultTargetDepth = 0;
   uint64_t branchTableIndex = 0;
   static constexpr size_t size = 16;
   static constexpr const char* name = "BranchTableImm";
};
struct CallImm {
   // Index into the function index space, where imports come first: with 2 imported functions, 2
   // calls the first function defined in the module.
   uint32_t functionIndex = 0;
   static constexpr size_t size = 4;
   static constexpr const char* name = "CallImm";
};
// Holds only the expected signature, as an index into Module::types. There is no table number,
// since a WebAssembly 1.0 module has at most one table; the function itself is chosen at run time
// by an operand.
struct CallIndirectImm {
   IndexedFunctionType type;
   static constexpr size_t size = 4;
   static constexpr const char* name = "CallIndirectImm";
};
// The flag says which space the index belongs to: the module's globals, or the function's
// parameters followed by its declared locals. Both have the same 4-byte layout, but distinct types
// let a visitor or an overload tell them apart.
template <bool isGlobal>
struct GetOrSetVariableImm {
   uint32_t variableIndex = 0;
   static constexpr size_t size = 4;
   static constexpr const char* name = isGlobal ? "GetOrSetVariableImm<true>" : "GetOrSetVariableImm<false>";
};
template <typename Value>
struct LiteralImm {
   Value value{};
   // Gives records of 6 bytes for I32 and F32, and of 10 bytes for I64 and F64.
   static constexpr size_t size = sizeof(Value);
   // The last branch takes any type not tested before it, so a further value type would need its
   // own test to be named correctly in assertions.
   static constexpr const char* name = std::is_same_v<Value, I32>   ? "LiteralImm<I32>"
                                       : std::is_same_v<Value, I64> ? "LiteralImm<I64>"
                                       : std::is_same_v<Value, F32> ? "LiteralImm<F32>"
                                                                    : "LiteralImm<F64>";
};
// The parameter is the base-2 logarithm of the access width in memory, not of the value's width:
// i64_load32_s reads 4 bytes and has 2, i64_load has 3. It comes from the operator list and takes
// no room in the record.
template <size_t naturalAlignmentLog2>
struct LoadOrStoreImm {
   // Alignment promised by the code, also as a logarithm: 2 stands for 4 bytes. WebAssembly allows
   // it to be at most the natural alignment.
   uint8_t alignmentLog2 = 0;
   uint32_t offset = 0;
   // Stated by hand to fit the offsets used by the read and write functions below, which place the
   // offset field at byte 4.
   static constexpr size_t size = 8;  // alignment byte, three pad bytes, offset
   static constexpr const char* name = naturalAlignmentLog2 == 0   ? "LoadOrStoreImm<0>"
                                       : naturalAlignmentLog2 == 1 ? "LoadOrStoreImm<1>"
                                       : naturalAlignmentLog2 == 2 ? "LoadOrStoreImm<2>"
                                                                   : "LoadOrStoreImm<3>";
};

// ---- record fields: copy in and out of the code stream --------------------------------------

inline void readRecordImm(const uint8_t*, NoImm&) {}
// Must not touch the pointer: when such a record is the last one, it already equals the end of the
// stream.
inline void readRecordImm(const uint8_t*, MemoryImm&) {}
inline void readRecordImm(const uint8_t* p, ControlStructureImm& imm) { imm.resultType = ResultType(p[0]); }
// Fields are copied with memcpy because records are packed. After a 3-byte block record, the
// opcode of a br starts at byte 3 and its depth at byte 5, where reading through a uint32_t
// pointer would be undefined behaviour.
inline void readRecordImm(const uint8_t* p, BranchImm& imm) { std::memcpy(&imm.targetDepth, p, 4); }
// Default depth first, table index 8 bytes later; the write function uses the same order.
inline void readRecordImm(const uint8_t* p, BranchTableImm& imm) {
   std::memcpy(&imm.defaultTargetDepth, p, 8);
   std::memcpy(&imm.branchTableIndex, p + 8, 8);
}
inline void readRecordImm(const uint8_t* p, CallImm& imm) { std::memcpy(&imm.functionIndex, p, 4); }
inline void readRecordImm(const uint8_t* p, CallIndirectImm& imm) { std::memcpy(&imm.type.index, p, 4); }
template <bool g>
inline void readRecordImm(const uint8_t* p, GetOrSetVariableImm<g>& imm) { std::memcpy(&imm.variableIndex, p, 4); }
// Copies the bit pattern without converting it, so a NaN's payload and the sign of a zero survive.
// sizeof(V) equals the size that decodeOp has checked and steps over.
template <typename V>
inline void readRecordImm(const uint8_t* p, LiteralImm<V>& imm) { std::memcpy(&imm.value, p, sizeof(V)); }
// Reads byte 0 and bytes 4 to 7. The pad bytes between them are skipped, so their content has no
// influence on the result.
template <size_t n>
inline void readRecordImm(const uint8_t* p, LoadOrStoreImm<n>& imm) {
   imm.alignmentLog2 = p[0];
   std::memcpy(&imm.offset, p + 4, 4);
}

// The write functions mirror the read functions above field by field. They trust the caller to
// have provided Imm::size bytes.
inline void writeRecordImm(uint8_t*, const NoImm&) {}
inline void writeRecordImm(uint8_t*, const MemoryImm&) {}
// Stores the result type in a single byte, so its enumerators have to stay below 256.
inline void writeRecordImm(uint8_t* p, const ControlStructureImm& imm) { p[0] = uint8_t(imm.resultType); }
inline void writeRecordImm(uint8_t* p, const BranchImm& imm) { std::memcpy(p, &imm.targetDepth, 4); }
inline void writeRecordImm(uint8_t* p, const BranchTableImm& imm) {
   std::memcpy(p, &imm.defaultTargetDepth, 8);
   std::memcpy(p + 8, &imm.branchTableIndex, 8);
}
inline void writeRecordImm(uint8_t* p, const CallImm& imm) { std::memcpy(p, &imm.functionIndex, 4); }
inline void writeRecordImm(uint8_t* p, const CallIndirectImm& imm) { std::memcpy(p, &imm.type.index, 4); }
template <bool g>
inline void writeRecordImm(uint8_t* p, const GetOrSetVariableImm<g>& imm) { std::memcpy(p, &imm.variableIndex, 4); }
template <typename V>
inline void writeRecordImm(uint8_t* p, const LiteralImm<V>& imm) { std::memcpy(p, &imm.value, sizeof(V)); }
// Fills all 8 bytes. An alignment of 2 and an offset of 16 become 02 00 00 00 10 00 00 00 on a
// little-endian host.
template <size_t n>
inline void writeRecordImm(uint8_t* p, const LoadOrStoreImm<n>& imm) {
   p[0] = imm.alignmentLog2;
   // Clears the padding so that equal instructions give equal bytes. Otherwise leftovers of the
   // buffer would end up in the body and disturb a comparison or hash of its bytes.
   p[1] = p[2] = p[3] = 0;
   std::memcpy(p + 4, &imm.offset, 4);
}

/// Writes the whole record (opcode, then immediate) at `p`; it takes 2 + Imm::size bytes.
template <typename Imm>
inline void writeRecord(uint8_t* p, Opcode opcode, const Imm& imm) {
   // Nothing here ties the opcode to the type of imm. The two have to match the operator list:
   // i32_load's opcode with a CallImm would write 4 immediate bytes where decodeOp takes 8, and
   // the records behind it would be read from the wrong place.
   std::memcpy(p, &opcode, 2);
   // The overload is chosen by the static type of imm, at a fixed distance of 2 bytes, the size of
   // Opcode.
   writeRecordImm(p + 2, imm);
}

// ---- the operator list ------------------------------------------------------------------------
//
// v(opcode, name, immediate kind, validation rule). The rule is an expression in the body
// validator's scope (Validate.hpp); every other visitor ignores it.

#define ENUM_WASM_NONNUMERIC_OPERATORS(v)                                                                   \
   v(0x00, unreachable, NoImm, enterUnreachable())                                                          \
   v(0x01, nop, NoImm, (void)imm)                                                                           \
   v(0x02, block, ControlStructureImm, validateBlock(imm))                                                  \
   v(0x03, loop, ControlStructureImm, validateLoop(imm))                                                    \
   v(0x04, if_, ControlStructureImm, validateIf(imm))                                                       \
   v(0x05, else_, NoImm, validateElseOrEnd(true))                                                           \
   v(0x0b, end, NoImm, validateElseOrEnd(false))                                                            \
   v(0x0c, br, BranchImm, validateBr(imm))                                                                  \
   v(0x0d, br_if, BranchImm, validateBrIf(imm))                                                             \
   v(0x0e, br_table, BranchTableImm, validateBrTable(imm))                                                  \
   v(0x0f, return_, NoImm, validateReturn())                                                                \
   v(0x10, call, CallImm, validateCall(imm))                                                                \
   v(0x11, call_indirect, CallIndirectImm, validateCallIndirect(imm))                                       \
   v(0x1a, drop, NoImm, (void)popOperand())                                                                 \
   v(0x1b, select, NoImm, validateSelect())                                                                 \
   v(0x20, get_local, GetOrSetVariableImm<false>, push(localType(imm.variableIndex)))                        \
   v(0x21, set_local, GetOrSetVariableImm<false>, popAndValidate(localType(imm.variableIndex)))              \
   v(0x22, tee_local, GetOrSetVariableImm<false>, validateTeeLocal(imm))                                     \
   v(0x23, get_global, GetOrSetVariableImm<true>, validateGetGlobal(imm))                                    \
   v(0x24, set_global, GetOrSetVariableImm<true>, validateSetGlobal(imm))                                    \
   v(0x28, i32_load, LoadOrStoreImm<2>, load(imm, i32))                                                     \
   v(0x29, i64_load, LoadOrStoreImm<3>, load(imm, i64))                                                     \
   v(0x2a, f32_load, LoadOrStoreImm<2>, load(imm, f32))                                                     \
   v(0x2b, f64_load, LoadOrStoreImm<3>, load(imm, f64))                                                     \
   v(0x2c, i32_load8_s, LoadOrStoreImm<0>, load(imm, i32))                                                  \
   v(0x2d, i32_load8_u, LoadOrStoreImm<0>, load(imm, i32))                                                  \
   v(0x2e, i32_load16_s, LoadOrStoreImm<1>, load(imm, i32))                                                 \
   v(0x2f, i32_load16_u, LoadOrStoreImm<1>, load(imm, i32))                                                 \
   v(0x30, i64_load8_s, LoadOrStoreImm<0>, load(imm, i64))                                                  \
   v(0x31, i64_load8_u, LoadOrStoreImm<0>, load(imm, i64))                                                  \
   v(0x32, i64_load16_s, LoadOrStoreImm<1>, load(imm, i64))                                                 \
   v(0x33, i64_load16_u, LoadOrStoreImm<1>, load(imm, i64))                                                 \
   v(0x34, i64_load32_s, LoadOrStoreImm<2>, load(imm, i64))                                                 \
   v(0x35, i64_load32_u, LoadOrStoreImm<2>, load(imm, i64))                                                 \
   v(0x36, i32_store, LoadOrStoreImm<2>, store(imm, i32))                                                   \
   v(0x37, i64_store, LoadOrStoreImm<3>, store(imm, i64))                                                   \
   v(0x38, f32_store, LoadOrStoreImm<2>, store(imm, f32))                                                   \
   v(0x39, f64_store, LoadOrStoreImm<3>, store(imm, f64))                                                   \
   v(0x3a, i32_store8, LoadOrStoreImm<0>, store(imm, i32))                                                  \
   v(0x3b, i32_store16, LoadOrStoreImm<1>, store(imm, i32))                                                 \
   v(0x3c, i64_store8, LoadOrStoreImm<0>, store(imm, i64))                                                  \
   v(0x3d, i64_store16, LoadOrStoreImm<1>, store(imm, i64))                                                 \
   v(0x3e, i64_store32, LoadOrStoreImm<2>, store(imm, i64))                                                 \
   v(0x3f, current_memory, MemoryImm, validateCurrentMemory())                                              \
   v(0x40, grow_memory, MemoryImm, validateGrowMemory())                                                    \
   v(0x41, i32_const, LiteralImm<I32>, push(i32))                                                           \
   v(0x42, i64_const, LiteralImm<I64>, push(i64))                                                           \
   v(0x43, f32_const, LiteralImm<F32>, push(f32))                                                           \
   v(0x44, f64_const, LiteralImm<F64>, push(f64))

// These operators fill the opcodes 0x45 to 0xbf without a gap and have no immediates, so a visitor
// that treats them alike can expand this list alone. In the rules the first type is that of the
// operands and the second that of the result: i64_eq takes two i64 values and yields an i32, hence
// binary(i64, i32), while i64_eqz takes one, hence unary(i64, i32).
#define ENUM_WASM_NUMERIC_OPERATORS(v) \
   v(0x45, i32_eqz, NoImm, unary(i32, i32)) \
   v(0x46, i32_eq, NoImm, binary(i32, i32)) \
   v(0x47, i32_ne, NoImm, binary(i32, i32)) \
   v(0x48, i32_lt_s, NoImm, binary(i32, i32)) \
   v(0x49, i32_lt_u, NoImm, binary(i32, i32)) \
   v(0x4a, i32_gt_s, NoImm, binary(i32, i32)) \
   v(0x4b, i32_gt_u, NoImm, binary(i32, i32)) \
   v(0x4c, i32_le_s, NoImm, binary(i32, i32)) \
   v(0x4d, i32_le_u, NoImm, binary(i32, i32)) \
   v(0x4e, i32_ge_s, NoImm, binary(i32, i32)) \
   v(0x4f, i32_ge_u, NoImm, binary(i32, i32)) \
   v(0x50, i64_eqz, NoImm, unary(i64, i32)) \
   v(0x51, i64_eq, NoImm, binary(i64, i32)) \
   v(0x52, i64_ne, NoImm, binary(i64, i32)) \
   v(0x53, i64_lt_s, NoImm, binary(i64, i32)) \
   v(0x54, i64_lt_u, NoImm, binary(i64, i32)) \
   v(0x55, i64_gt_s, NoImm, binary(i64, i32)) \
   v(0x56, i64_gt_u, NoImm, binary(i64, i32)) \
   v(0x57, i64_le_s, NoImm, binary(i64, i32)) \
   v(0x58, i64_le_u, NoImm, binary(i64, i32)) \
   v(0x59, i64_ge_s, NoImm, binary(i64, i32)) \
   v(0x5a, i64_ge_u, NoImm, binary(i64, i32)) \
   v(0x5b, f32_eq, NoImm, binary(f32, i32)) \
   v(0x5c, f32_ne, NoImm, binary(f32, i32)) \
   v(0x5d, f32_lt, NoImm, binary(f32, i32)) \
   v(0x5e, f32_gt, NoImm, binary(f32, i32)) \
   v(0x5f, f32_le, NoImm, binary(f32, i32)) \
   v(0x60, f32_ge, NoImm, binary(f32, i32)) \
   v(0x61, f64_eq, NoImm, binary(f64, i32)) \
   v(0x62, f64_ne, NoImm, binary(f64, i32)) \
   v(0x63, f64_lt, NoImm, binary(f64, i32)) \
   v(0x64, f64_gt, NoImm, binary(f64, i32)) \
   v(0x65, f64_le, NoImm, binary(f64, i32)) \
   v(0x66, f64_ge, NoImm, binary(f64, i32)) \
   v(0x67, i32_clz, NoImm, unary(i32, i32)) \
   v(0x68, i32_ctz, NoImm, unary(i32, i32)) \
   v(0x69, i32_popcnt, NoImm, unary(i32, i32)) \
   v(0x6a, i32_add, NoImm, binary(i32, i32)) \
   v(0x6b, i32_sub, NoImm, binary(i32, i32)) \
   v(0x6c, i32_mul, NoImm, binary(i32, i32)) \
   v(0x6d, i32_div_s, NoImm, binary(i32, i32)) \
   v(0x6e, i32_div_u, NoImm, binary(i32, i32)) \
   v(0x6f, i32_rem_s, NoImm, binary(i32, i32)) \
   v(0x70, i32_rem_u, NoImm, binary(i32, i32)) \
   v(0x71, i32_and, NoImm, binary(i32, i32)) \
   v(0x72, i32_or, NoImm, binary(i32, i32)) \
   v(0x73, i32_xor, NoImm, binary(i32, i32)) \
   v(0x74, i32_shl, NoImm, binary(i32, i32)) \
   v(0x75, i32_shr_s, NoImm, binary(i32, i32)) \
   v(0x76, i32_shr_u, NoImm, binary(i32, i32)) \
   v(0x77, i32_rotl, NoImm, binary(i32, i32)) \
   v(0x78, i32_rotr, NoImm, binary(i32, i32)) \
   v(0x79, i64_clz, NoImm, unary(i64, i64)) \
   v(0x7a, i64_ctz, NoImm, unary(i64, i64)) \
   v(0x7b, i64_popcnt, NoImm, unary(i64, i64)) \
   v(0x7c, i64_add, NoImm, binary(i64, i64)) \
   v(0x7d, i64_sub, NoImm, binary(i64, i64)) \
   v(0x7e, i64_mul, NoImm, binary(i64, i64)) \
   v(0x7f, i64_div_s, NoImm, binary(i64, i64)) \
   v(0x80, i64_div_u, NoImm, binary(i64, i64)) \
   v(0x81, i64_rem_s, NoImm, binary(i64, i64)) \
   v(0x82, i64_rem_u, NoImm, binary(i64, i64)) \
   v(0x83, i64_and, NoImm, binary(i64, i64)) \
   v(0x84, i64_or, NoImm, binary(i64, i64)) \
   v(0x85, i64_xor, NoImm, binary(i64, i64)) \
   v(0x86, i64_shl, NoImm, binary(i64, i64)) \
   v(0x87, i64_shr_s, NoImm, binary(i64, i64)) \
   v(0x88, i64_shr_u, NoImm, binary(i64, i64)) \
   v(0x89, i64_rotl, NoImm, binary(i64, i64)) \
   v(0x8a, i64_rotr, NoImm, binary(i64, i64)) \
   v(0x8b, f32_abs, NoImm, unary(f32, f32)) \
   v(0x8c, f32_neg, NoImm, unary(f32, f32)) \
   v(0x8d, f32_ceil, NoImm, unary(f32, f32)) \
   v(0x8e, f32_floor, NoImm, unary(f32, f32)) \
   v(0x8f, f32_trunc, NoImm, unary(f32, f32)) \
   v(0x90, f32_nearest, NoImm, unary(f32, f32)) \
   v(0x91, f32_sqrt, NoImm, unary(f32, f32)) \
   v(0x92, f32_add, NoImm, binary(f32, f32)) \
   v(0x93, f32_sub, NoImm, binary(f32, f32)) \
   v(0x94, f32_mul, NoImm, binary(f32, f32)) \
   v(0x95, f32_div, NoImm, binary(f32, f32)) \
   v(0x96, f32_min, NoImm, binary(f32, f32)) \
   v(0x97, f32_max, NoImm, binary(f32, f32)) \
   v(0x98, f32_copysign, NoImm, binary(f32, f32)) \
   v(0x99, f64_abs, NoImm, unary(f64, f64)) \
   v(0x9a, f64_neg, NoImm, unary(f64, f64)) \
   v(0x9b, f64_ceil, NoImm, unary(f64, f64)) \
   v(0x9c, f64_floor, NoImm, unary(f64, f64)) \
   v(0x9d, f64_trunc, NoImm, unary(f64, f64)) \
   v(0x9e, f64_nearest, NoImm, unary(f64, f64)) \
   v(0x9f, f64_sqrt, NoImm, unary(f64, f64)) \
   v(0xa0, f64_add, NoImm, binary(f64, f64)) \
   v(0xa1, f64_sub, NoImm, binary(f64, f64)) \
   v(0xa2, f64_mul, NoImm, binary(f64, f64)) \
   v(0xa3, f64_div, NoImm, binary(f64, f64)) \
   v(0xa4, f64_min, NoImm, binary(f64, f64)) \
   v(0xa5, f64_max, NoImm, binary(f64, f64)) \
   v(0xa6, f64_copysign, NoImm, binary(f64, f64)) \
   v(0xa7, i32_wrap_i64, NoImm, unary(i64, i32)) \
   v(0xa8, i32_trunc_s_f32, NoImm, unary(f32, i32)) \
   v(0xa9, i32_trunc_u_f32, NoImm, unary(f32, i32)) \
   v(0xaa, i32_trunc_s_f64, NoImm, unary(f64, i32)) \
   v(0xab, i32_trunc_u_f64, NoImm, unary(f64, i32)) \
   v(0xac, i64_extend_s_i32, NoImm, unary(i32, i64)) \
   v(0xad, i64_extend_u_i32, NoImm, unary(i32, i64)) \
   v(0xae, i64_trunc_s_f32, NoImm, unary(f32, i64)) \
   v(0xaf, i64_trunc_u_f32, NoImm, unary(f32, i64)) \
   v(0xb0, i64_trunc_s_f64, NoImm, unary(f64, i64)) \
   v(0xb1, i64_trunc_u_f64, NoImm, unary(f64, i64)) \
   v(0xb2, f32_convert_s_i32, NoImm, unary(i32, f32)) \
   v(0xb3, f32_convert_u_i32, NoImm, unary(i32, f32)) \
   v(0xb4, f32_convert_s_i64, NoImm, unary(i64, f32)) \
   v(0xb5, f32_convert_u_i64, NoImm, unary(i64, f32)) \
   v(0xb6, f32_demote_f64, NoImm, unary(f64, f32)) \
   v(0xb7, f64_convert_s_i32, NoImm, unary(i32, f64)) \
   v(0xb8, f64_convert_u_i32, NoImm, unary(i32, f64)) \
   v(0xb9, f64_convert_s_i64, NoImm, unary(i64, f64)) \
   v(0xba, f64_convert_u_i64, NoImm, unary(i64, f64)) \
   v(0xbb, f64_promote_f32, NoImm, unary(f32, f64)) \
   v(0xbc, i32_reinterpret_f32, NoImm, unary(f32, i32)) \
   v(0xbd, i64_reinterpret_f64, NoImm, unary(f64, i64)) \
   v(0xbe, f32_reinterpret_i32, NoImm, unary(i32, f32)) \
   v(0xbf, f64_reinterpret_i64, NoImm, unary(i64, f64))

// Entries follow each other without a separator, so v has to expand to something complete in
// itself, such as a declaration or a case. Opcodes and names must be unique: the decoder turns
// each opcode into a case label, and the constants below turn each name into a variable. A new
// entry also obliges the visitors used with decodeOp to have a method of that name.
#define ENUM_WASM_OPERATORS(v)        \
   ENUM_WASM_NONNUMERIC_OPERATORS(v) \
   ENUM_WASM_NUMERIC_OPERATORS(v)

namespace Opcodes {
// Produces lines such as: inline constexpr Opcode i32_add = 0x6a. Names that would be C++ keywords
// carry a trailing underscore in the list, as in if_, else_ and return_, because they are used as
// identifiers here and as visitor methods. The rule argument is dropped, so the validator's
// functions need not be declared.
#define DECLARE_OPCODE(opcode, name, Imm, rule) inline constexpr Opcode name = opcode;
ENUM_WASM_OPERATORS(DECLARE_OPCODE)
#undef DECLARE_OPCODE
}  // namespace Opcodes

/// Whether an opcode names an operator.
bool isKnownOpcode(Opcode opcode);

/// Walks a code stream one record at a time, calling the visitor method named after each
/// operator with its immediate; dispatch is fixed at compile time per visitor type.
struct OperatorDecoderStream {
   // Start of the next record. The decoder has no other state, so a caller can save this pointer
   // before a call to learn where an operator began, or set it to another record's start to
   // continue there.
   const uint8_t* nextByte;
   // One past the last byte; decodeOp reads nothing from here on.
   const uint8_t* end;

   // Borrows the vector's storage. The vector has to outlive the stream and must not grow while it
   // is being read, since a reallocation would leave both pointers dangling. For an empty vector
   // the two are equal, and the stream tests false from the start.
   explicit OperatorDecoderStream(const std::vector<uint8_t>& code)
       : nextByte(code.data()), end(code.data() + code.size()) {}
   // Allows decoding a part of a body. The begin pointer has to be the start of a record: records
   // carry no marker, so a start in the middle of an immediate would have its bytes taken for
   // opcodes.
   OperatorDecoderStream(const uint8_t* begin, const uint8_t* inEnd) : nextByte(begin), end(inEnd) {}

   // Meant as a loop condition before each decodeOp. It is still true when a single byte is left,
   // in which case decodeOp reports the truncated record instead of the loop ending silently.
   explicit operator bool() const { return nextByte < end; }

   // The visitor type has to define Result, a method for each listed operator taking its
   // immediate, and unknownOpcode(Opcode). Whatever the called method returns is handed back, so a
   // visitor can return a value per operator or use void.
   template <typename Visitor>
   typename Visitor::Result decodeOp(Visitor& visitor) {
      // Compares the bytes left instead of computing nextByte + 2, since a pointer beyond the end
      // of the array would itself be undefined. With one byte left, 1 < 2 throws; an exhausted
      // stream ends up here too. The cast assumes that nextByte has not passed end, as a negative
      // difference would become a huge size.
      if (size_t(end - nextByte) < sizeof(Opcode)) Errors::assertionFailed("nextByte + sizeof(Opcode) <= end");
      Opcode opcode;
      // The opcode may lie at an odd address, so it is copied and not read through a uint16_t
      // pointer.
      std::memcpy(&opcode, nextByte, sizeof(Opcode));
      switch (opcode) {
// Checks that the immediate fits, reads it, steps over the record and calls the visitor, in that
// order. A truncated record thus throws with nextByte still on it: a call with 5 bytes left fails
// 5 < 2 + 4 and reports "nextByte + sizeof(OpcodeAndImm<CallImm>) <= end". During the visitor call
// nextByte is already at the next record, and it stays there if the visitor throws. imm is a local
// variable, so a visitor has to copy what it wants to keep.
#define DECODE_OP(code, opName, Imm, rule)                                                                     \
   case code: {                                                                                              \
      Imm imm;                                                                                               \
      if constexpr (Imm::size > 0) {                                                                         \
         if (size_t(end - nextByte) < sizeof(Opcode) + Imm::size)                                            \
            Errors::assertionFailed(std::string("nextByte + sizeof(OpcodeAndImm<") + Imm::name + ">) <= end"); \
      }                                                                                                      \
      readRecordImm(nextByte + sizeof(Opcode), imm);                                                         \
      nextByte += sizeof(Opcode) + Imm::size;                                                                \
      return visitor.opName(imm);                                                                            \
   }
         // Opcodes in the gaps of the list, such as 0x06 or 0x1c, and those above 0xbf get no case
         // and go to the default.
         ENUM_WASM_OPERATORS(DECODE_OP)
#undef DECODE_OP
         default:
            // The length of an unknown record cannot be known, so just the opcode is skipped. If
            // an immediate followed it, the next call would take those bytes for an opcode, so it
            // is up to the visitor to stop the walk. The step still guarantees progress, and a
            // loop over the stream comes to an end.
            nextByte += sizeof(Opcode);
            return visitor.unknownOpcode(opcode);
      }
   }
};

}  // namespace IR
