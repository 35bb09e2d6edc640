/*
 * Holds the instruction set as X-macro lists plus an enum and a byte test built beside them. A
 * user passes a macro as X and gets one expansion per instruction, which keeps names, bytes and
 * types in step wherever the lists are expanded. The enum takes its numeric, load and store values
 * from the lists, while control, variable, memory-size and constant instructions are written by
 * hand. is_mvp_opcode does not consult either: its ranges are separate and must be kept in
 * agreement with them. The lists fill 0x28 to 0x3e and 0x45 to 0xbf without gaps.
 */
#pragma once
// Opcode bytes of WebAssembly 1.0 and the lists that the parser, the writers and the
// interpreter expand: each numeric instruction with its operand and result types.

#include <cstdint>

namespace korvo::vm {

// X(name, byte, operand type, result type), one-operand numeric instructions.
#define KORVO_VM_UNARY_OPS(X)                                    \
   X(i32_eqz, 0x45, i32, i32)                                    \
   X(i64_eqz, 0x50, i64, i32)                                    \
   X(i32_clz, 0x67, i32, i32)                                    \
   X(i32_ctz, 0x68, i32, i32)                                    \
   X(i32_popcnt, 0x69, i32, i32)                                 \
   X(i64_clz, 0x79, i64, i64)                                    \
   X(i64_ctz, 0x7a, i64, i64)                                    \
   X(i64_popcnt, 0x7b, i64, i64)                                 \
   X(f32_abs, 0x8b, f32, f32)                                    \
   X(f32_neg, 0x8c, f32, f32)                                    \
   X(f32_ceil, 0x8d, f32, f32)                                   \
   X(f32_floor, 0x8e, f32, f32)                                  \
   X(f32_trunc, 0x8f, f32, f32)                                  \
   X(f32_nearest, 0x90, f32, f32)                                \
   X(f32_sqrt, 0x91, f32, f32)                                   \
   X(f64_abs, 0x99, f64, f64)                                    \
   X(f64_neg, 0x9a, f64, f64)                                    \
   X(f64_ceil, 0x9b, f64, f64)                                   \
   X(f64_floor, 0x9c, f64, f64)                                  \
   X(f64_trunc, 0x9d, f64, f64)                                  \
   X(f64_nearest, 0x9e, f64, f64)                                \
   X(f64_sqrt, 0x9f, f64, f64)                                   \
   X(i32_wrap_i64, 0xa7, i64, i32)                               \
   X(i32_trunc_s_f32, 0xa8, f32, i32)                            \
   X(i32_trunc_u_f32, 0xa9, f32, i32)                            \
   X(i32_trunc_s_f64, 0xaa, f64, i32)                            \
   X(i32_trunc_u_f64, 0xab, f64, i32)                            \
   X(i64_extend_s_i32, 0xac, i32, i64)                           \
   X(i64_extend_u_i32, 0xad, i32, i64)                           \
   X(i64_trunc_s_f32, 0xae, f32, i64)                            \
   X(i64_trunc_u_f32, 0xaf, f32, i64)                            \
   X(i64_trunc_s_f64, 0xb0, f64, i64)                            \
   X(i64_trunc_u_f64, 0xb1, f64, i64)                            \
   X(f32_convert_s_i32, 0xb2, i32, f32)                          \
   X(f32_convert_u_i32, 0xb3, i32, f32)                          \
   X(f32_convert_s_i64, 0xb4, i64, f32)                          \
   X(f32_convert_u_i64, 0xb5, i64, f32)                          \
   X(f32_demote_f64, 0xb6, f64, f32)                             \
   X(f64_convert_s_i32, 0xb7, i32, f64)                          \
   X(f64_convert_u_i32, 0xb8, i32, f64)                          \
   X(f64_convert_s_i64, 0xb9, i64, f64)                          \
   X(f64_convert_u_i64, 0xba, i64, f64)                          \
   X(f64_promote_f32, 0xbb, f32, f64)                            \
   X(i32_reinterpret_f32, 0xbc, f32, i32)                        \
   X(i64_reinterpret_f64, 0xbd, f64, i64)                        \
   X(f32_reinterpret_i32, 0xbe, i32, f32)                        \
   X(f64_reinterpret_i64, 0xbf, i64, f64)

// X(name, byte, operand type, result type), two-operand numeric instructions.
#define KORVO_VM_BINARY_OPS(X)                                   \
   X(i32_eq, 0x46, i32, i32)                                     \
   X(i32_ne, 0x47, i32, i32)                                     \
   X(i32_lt_s, 0x48, i32, i32)                                   \
   X(i32_lt_u, 0x49, i32, i32)                                   \
   X(i32_gt_s, 0x4a, i32, i32)                                   \
   X(i32_gt_u, 0x4b, i32, i32)                                   \
   X(i32_le_s, 0x4c, i32, i32)                                   \
   X(i32_le_u, 0x4d, i32, i32)                                   \
   X(i32_ge_s, 0x4e, i32, i32)                                   \
   X(i32_ge_u, 0x4f, i32, i32)                                   \
   X(i64_eq, 0x51, i64, i32)                                     \
   X(i64_ne, 0x52, i64, i32)                                     \
   X(i64_lt_s, 0x53, i64, i32)                                   \
   X(i64_lt_u, 0x54, i64, i32)                                   \
   X(i64_gt_s, 0x55, i64, i32)                                   \
   X(i64_gt_u, 0x56, i64, i32)                                   \
   X(i64_le_s, 0x57, i64, i32)                                   \
   X(i64_le_u, 0x58, i64, i32)                                   \
   X(i64_ge_s, 0x59, i64, i32)                                   \
   X(i64_ge_u, 0x5a, i64, i32)                                   \
   X(f32_eq, 0x5b, f32, i32)                                     \
   X(f32_ne, 0x5c, f32, i32)                                     \
   X(f32_lt, 0x5d, f32, i32)                                     \
   X(f32_gt, 0x5e, f32, i32)                                     \
   X(f32_le, 0x5f, f32, i32)                                     \
   X(f32_ge, 0x60, f32, i32)                                     \
   X(f64_eq, 0x61, f64, i32)                                     \
   X(f64_ne, 0x62, f64, i32)                                     \
   X(f64_lt, 0x63, f64, i32)                                     \
   X(f64_gt, 0x64, f64, i32)                                     \
   X(f64_le, 0x65, f64, i32)                                     \
   X(f64_ge, 0x66, f64, i32)                                     \
   X(i32_add, 0x6a, i32, i32)                                    \
   X(i32_sub, 0x6b, i32, i32)                                    \
   X(i32_mul, 0x6c, i32, i32)                                    \
   X(i32_div_s, 0x6d, i32, i32)                                  \
   X(i32_div_u, 0x6e, i32, i32)                                  \
   X(i32_rem_s, 0x6f, i32, i32)                                  \
   X(i32_rem_u, 0x70, i32, i32)                                  \
   X(i32_and, 0x71, i32, i32)                                    \
   X(i32_or, 0x72, i32, i32)                                     \
   X(i32_xor, 0x73, i32, i32)                                    \
   X(i32_shl, 0x74, i32, i32)                                    \
   X(i32_shr_s, 0x75, i32, i32)                                  \
   X(i32_shr_u, 0x76, i32, i32)                                  \
   X(i32_rotl, 0x77, i32, i32)                                   \
   X(i32_rotr, 0x78, i32, i32)                                   \
   X(i64_add, 0x7c, i64, i64)                                    \
   X(i64_sub, 0x7d, i64, i64)                                    \
   X(i64_mul, 0x7e, i64, i64)                                    \
   X(i64_div_s, 0x7f, i64, i64)                                  \
   X(i64_div_u, 0x80, i64, i64)                                  \
   X(i64_rem_s, 0x81, i64, i64)                                  \
   X(i64_rem_u, 0x82, i64, i64)                                  \
   X(i64_and, 0x83, i64, i64)                                    \
   X(i64_or, 0x84, i64, i64)                                     \
   X(i64_xor, 0x85, i64, i64)                                    \
   X(i64_shl, 0x86, i64, i64)                                    \
   X(i64_shr_s, 0x87, i64, i64)                                  \
   X(i64_shr_u, 0x88, i64, i64)                                  \
   X(i64_rotl, 0x89, i64, i64)                                   \
   X(i64_rotr, 0x8a, i64, i64)                                   \
   X(f32_add, 0x92, f32, f32)                                    \
   X(f32_sub, 0x93, f32, f32)                                    \
   X(f32_mul, 0x94, f32, f32)                                    \
   X(f32_div, 0x95, f32, f32)                                    \
   X(f32_min, 0x96, f32, f32)                                    \
   X(f32_max, 0x97, f32, f32)                                    \
   X(f32_copysign, 0x98, f32, f32)                               \
   X(f64_add, 0xa0, f64, f64)                                    \
   X(f64_sub, 0xa1, f64, f64)                                    \
   X(f64_mul, 0xa2, f64, f64)                                    \
   X(f64_div, 0xa3, f64, f64)                                    \
   X(f64_min, 0xa4, f64, f64)                                    \
   X(f64_max, 0xa5, f64, f64)                                    \
   X(f64_copysign, 0xa6, f64, f64)

// X(name, byte, value type, largest alignment exponent)
#define KORVO_VM_LOAD_OPS(X)                                     \
   X(i32_load, 0x28, i32, 2)                                     \
   X(i64_load, 0x29, i64, 3)                                     \
   X(f32_load, 0x2a, f32, 2)                                     \
   X(f64_load, 0x2b, f64, 3)                                     \
   X(i32_load8_s, 0x2c, i32, 0)                                  \
   X(i32_load8_u, 0x2d, i32, 0)                                  \
   X(i32_load16_s, 0x2e, i32, 1)                                 \
   X(i32_load16_u, 0x2f, i32, 1)                                 \
   X(i64_load8_s, 0x30, i64, 0)                                  \
   X(i64_load8_u, 0x31, i64, 0)                                  \
   X(i64_load16_s, 0x32, i64, 1)                                 \
   X(i64_load16_u, 0x33, i64, 1)                                 \
   X(i64_load32_s, 0x34, i64, 2)                                 \
   X(i64_load32_u, 0x35, i64, 2)

// X has the same fields as for loads. The exponent is the base-2 logarithm of the bytes accessed,
// not of the value type's size: i64_store32 takes an i64 but writes 4 bytes, so its limit is 2,
// while i64_store writes 8 and has 3. Narrow stores need no signed and unsigned forms, because
// they just drop the upper bits.
#define KORVO_VM_STORE_OPS(X)                                    \
   X(i32_store, 0x36, i32, 2)                                    \
   X(i64_store, 0x37, i64, 3)                                    \
   X(f32_store, 0x38, f32, 2)                                    \
   X(f64_store, 0x39, f64, 3)                                    \
   X(i32_store8, 0x3a, i32, 0)                                   \
   X(i32_store16, 0x3b, i32, 1)                                  \
   X(i64_store8, 0x3c, i64, 0)                                   \
   X(i64_store16, 0x3d, i64, 1)                                  \
   X(i64_store32, 0x3e, i64, 2)

namespace opcodes {
// Unscoped, so the values convert to integers without a cast, yet the namespace keeps short names
// such as end and exit apart from others. The fixed uint8_t type makes a value above 0xff a
// compile error.
enum : uint8_t {
   unreachable = 0x00,
   nop = 0x01,
   // A branch to a block goes forward to its end, while a branch to a loop goes back to its start.
   block = 0x02,
   loop = 0x03,
   // The trailing underscore here and on else_ and return_ avoids C++ keywords.
   if_ = 0x04,
   else_ = 0x05,
   // Closes a block, loop or if, and also ends a function body and an initializer expression.
   end = 0x0b,
   // The immediate is a relative depth: 0 names the innermost enclosing label, 1 the one around
   // it.
   br = 0x0c,
   br_if = 0x0d,
   // Pops an index and picks a target from its list; an index past the list takes the default
   // target.
   br_table = 0x0e,
   return_ = 0x0f,
   call = 0x10,
   // The immediate names the expected function type; the callee comes from a table slot whose
   // index is popped at run time, so range and type can only be checked then.
   call_indirect = 0x11,
   // This value and the next two sit in a range that is_mvp_opcode rejects, so they can't be
   // confused with a WebAssembly 1.0 instruction. Later WebAssembly extensions do assign these
   // bytes, so supporting those would mean moving these values.
   br_table_data = 0x12,
   call_imm = 0x13,
   call_indirect_imm = 0x14,
   drop = 0x1a,
   // Pops an i32 condition and two operands of one type, keeping the first operand when the
   // condition is nonzero.
   select = 0x1b,
   get_local = 0x20,
   set_local = 0x21,
   // Stores like set_local but leaves the value on the operand stack.
   tee_local = 0x22,
   get_global = 0x23,
   set_global = 0x24,
   // Known as memory.size in the current text format, and the next one as memory.grow; both count
   // in pages of 64 KiB.
   current_memory = 0x3f,
   grow_memory = 0x40,
   // The immediate is a signed LEB128, so 65 takes two bytes, c1 00: the single byte 41 has its
   // sign bit set and reads as -63.
   i32_const = 0x41,
   i64_const = 0x42,
   // Float constants follow as raw little-endian IEEE 754 bytes, 4 here and 8 for f64_const, not
   // as LEB128.
   f32_const = 0x43,
   f64_const = 0x44,
// Uses the first two list fields and drops the rest, so it fits lists whose later fields differ:
// i32_add yields "i32_add = 0x6a,". The comma it leaves lets further entries follow.
#define KORVO_VM_OPCODE_ENUM(name, code, ...) name = code,
   // A name used twice across the four lists fails to compile, but a byte used twice does not, as
   // enumerators may share a value.
   KORVO_VM_UNARY_OPS(KORVO_VM_OPCODE_ENUM) KORVO_VM_BINARY_OPS(KORVO_VM_OPCODE_ENUM)
   KORVO_VM_LOAD_OPS(KORVO_VM_OPCODE_ENUM) KORVO_VM_STORE_OPS(KORVO_VM_OPCODE_ENUM)
#undef KORVO_VM_OPCODE_ENUM
   exit = 0xc0,
   // Like exit, it lies above 0xbf and so outside the instructions of WebAssembly 1.0.
   error = 0xff,
};
} // namespace opcodes

/// Whether a byte is an instruction of WebAssembly 1.0.
constexpr bool is_mvp_opcode(uint8_t b) {
   // 0xbf is f64_reinterpret_i64, the last instruction of the lists. This also turns away exit and
   // error, and the sign-extension instructions that later WebAssembly versions place from 0xc0.
   if (b > 0xbf)
      return false;
   // The gap between else_ (0x05) and end (0x0b).
   if (b >= 0x06 && b <= 0x0a)
      return false;
   // Starts right after call_indirect (0x11) and covers br_table_data, call_imm and
   // call_indirect_imm, which have enum names but are not instructions a module may contain.
   if (b >= 0x12 && b <= 0x19)
      return false;
   // Follows select (0x1b); the typed select of later versions, 0x1c, is refused.
   if (b >= 0x1c && b <= 0x1f)
      return false;
   // Lies between set_global (0x24) and i32_load (0x28), where later versions put table access.
   if (b >= 0x25 && b <= 0x27)
      return false;
   // What remains is 172 bytes. A true result says only that the byte is an instruction, not that
   // it may stand at its position: else_ passes even outside an if.
   return true;
}

} // namespace korvo::vm
