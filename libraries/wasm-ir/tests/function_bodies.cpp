// Function body decoding with its limits, body validation, and the code stream it produces.

#include "module_bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace wasm_ir_test;

namespace {

// The tests wrap one function body at a time in a small module, decode it and compare the error
// text, where an empty text means success. Two tables of rows cover the validation rules and the
// errors of the binary format. The limit tests sit on both sides of each bound and, for locals and
// body size, repeat the refused input with limits switched off. The last tests look at the code
// stream left by decoding, read it back through a visitor and cut it short.
const Bytes voidFn = typeSection({voidType()});
const Bytes i32Fn = typeSection({{0x60, 0x00, 0x01, 0x7f}});
// The parameter is local 0, so a body of this type can use a local without declaring one.
const Bytes f64LocalFn = typeSection({{0x60, 0x01, 0x7c, 0x01, 0x7c}});

// The defaults let a row leave out what it does not need. A row that sets locals must also give
// middle, because the fields are filled in order.
struct BodyCase {
   const char* what;
   Bytes types;
   Bytes ops;
   std::string error;
   // Further sections for the module, such as a memory, table or global that the body refers to.
   Bytes middle = {};
   // A single zero is a count of no local sets.
   Bytes locals = {0x00};
};

// The tests compare complete messages, so these constants must match the validator's text exactly.
constexpr const char* mismatch = "type mismatch";
constexpr const char* stackAccess = "invalid stack access";
constexpr const char* notEmpty =
    "stack was not empty at end of control structure: stack.size() > controlStack.back().outerStackSize";
constexpr const char* badDepth = "invalid index: depth>=controlStack.size()";
constexpr const char* elseOnlyInIf = "else only allowed in if context: isElse";

TEST(body_validation, rules) {
   // One i32 global, its mutability byte 1, initialised by i32.const 0. The next line differs only
   // in that byte.
   const Bytes mutableGlobal = section(6, {1, 0x7f, 0x01, 0x41, 0x00, 0x0b});
   const Bytes immutableGlobal = section(6, {1, 0x7f, 0x00, 0x41, 0x00, 0x0b});
   // After unreachable, popping from the empty stack gives any, but values pushed since keep their
   // type, so f32.const followed by i32.add still fails. In the br_table row depth 1 is the outer
   // block with an i32 and the default depth 0 the inner block with nothing, hence the mismatch.
   // Alignment is a power of two: 3 means 8 bytes and fits i64.load, while 1 means 2 bytes and is
   // too much for a one-byte load. Type bytes are negative numbers reported with the sign dropped:
   // 0x7b is -5 and gives 5, 0x40 gives 64.
   const BodyCase cases[] = {
       {"block i32 with nothing", voidFn, {0x02, 0x7f, 0x0b, 0x0b}, stackAccess},
       {"block i32 with two values", voidFn, {0x02, 0x7f, 0x41, 1, 0x41, 2, 0x0b, 0x0b}, notEmpty},
       {"unreachable then i32.add", i32Fn, {0x00, 0x6a, 0x0b}, ""},
       {"unreachable, f32.const, i32.add", i32Fn, {0x00, 0x43, 0, 0, 0, 0, 0x6a, 0x0b}, mismatch},
       {"block f32 with i32 after unreachable", voidFn, {0x02, 0x7d, 0x00, 0x41, 0, 0x0b, 0x1a, 0x0b}, mismatch},
       {"end of block i64 after unreachable", voidFn, {0x02, 0x7e, 0x00, 0x0b, 0x7b, 0x1a, 0x0b}, ""},
       {"if i32 without else", voidFn, {0x41, 1, 0x04, 0x7f, 0x41, 1, 0x0b, 0x1a, 0x0b}, "else-less if may not yield a result"},
       {"if i32 empty", voidFn, {0x41, 1, 0x04, 0x7f, 0x0b, 0x1a, 0x0b}, stackAccess},
       {"if none", voidFn, {0x41, 1, 0x04, 0x40, 0x0b, 0x0b}, ""},
       {"else in block", voidFn, {0x02, 0x40, 0x05, 0x0b, 0x0b}, elseOnlyInIf},
       {"else in loop", voidFn, {0x03, 0x40, 0x05, 0x0b, 0x0b}, elseOnlyInIf},
       {"else in function", voidFn, {0x05, 0x0b}, elseOnlyInIf},
       {"second else", voidFn, {0x41, 1, 0x04, 0x40, 0x05, 0x05, 0x0b, 0x0b}, elseOnlyInIf},
       {"br past the function", voidFn, {0x0c, 0x01, 0x0b}, badDepth},
       {"br 0 at function level pops the result", i32Fn, {0x41, 1, 0x0c, 0x00, 0x0b}, ""},
       {"branch to loop carries nothing", voidFn, {0x03, 0x7f, 0x0c, 0x00, 0x0b, 0x1a, 0x0b}, ""},
       {"br_table types differ", voidFn,
        {0x02, 0x7f, 0x02, 0x40, 0x41, 1, 0x41, 0, 0x0e, 0x01, 0x01, 0x00, 0x0b, 0x41, 0, 0x0b, 0x1a, 0x0b},
        "br_table target argument must match default target argument: targetArgumentType != defaultTargetArgumentType"},
       {"br_table with no targets", voidFn, {0x41, 0, 0x0e, 0x00, 0x00, 0x0b}, ""},
       {"br_if leaves the target type", voidFn, {0x02, 0x7e, 0x00, 0x0d, 0x00, 0x7b, 0x0b, 0x1a, 0x0b}, ""},
       {"select with two operands", voidFn, {0x41, 1, 0x41, 2, 0x1b, 0x1a, 0x0b}, stackAccess},
       {"select after unreachable keeps f32", voidFn, {0x00, 0x43, 0, 0, 0, 0, 0x41, 0, 0x1b, 0x8c, 0x1a, 0x0b}, ""},
       {"select of any feeds f64.neg", voidFn, {0x00, 0x41, 0, 0x1b, 0x9a, 0x1a, 0x0b}, ""},
       {"i64.load align 3", voidFn, {0x41, 0, 0x29, 0x03, 0x00, 0x1a, 0x0b}, "", memorySection()},
       {"i64.load8_u align 1", voidFn, {0x41, 0, 0x31, 0x01, 0x00, 0x1a, 0x0b},
        "load or store alignment greater than natural alignment: imm.alignmentLog2>naturalAlignmentLog2", memorySection()},
       {"over-aligned load without memory", voidFn, {0x41, 0, 0x31, 0x01, 0x00, 0x1a, 0x0b},
        "load or store alignment greater than natural alignment: imm.alignmentLog2>naturalAlignmentLog2"},
       {"load without memory", voidFn, {0x41, 0, 0x31, 0x00, 0x00, 0x1a, 0x0b},
        "load or store in module without default memory: module.memories.size()==0"},
       {"call_indirect bad type without table", voidFn, {0x41, 0, 0x11, 0x05, 0x00, 0x0b},
        "invalid index: imm.type.index>=module.types.size()"},
       {"call_indirect without table", voidFn, {0x41, 0, 0x11, 0x00, 0x00, 0x0b},
        "call_indirect is only valid if there is a default function table: module.tables.size()==0"},
       {"call out of range", voidFn, {0x10, 0x01, 0x0b}, "invalid index: functionIndex>=module.functions.size()"},
       {"tee_local of any pushes f64", f64LocalFn, {0x00, 0x22, 0x00, 0x0b}, ""},
       {"local out of range", voidFn, {0x20, 0x00, 0x1a, 0x0b}, "invalid index: localIndex>=locals.size()"},
       {"set_global of immutable", voidFn, {0x41, 0, 0x24, 0x00, 0x0b}, "attempting to mutate immutable global",
        immutableGlobal},
       {"get_global of mutable", voidFn, {0x23, 0x00, 0x1a, 0x0b}, "", mutableGlobal},
       {"missing end", voidFn, {0x01}, "end of code reached before end of function"},
       {"pop after final end", voidFn, {0x0b, 0x1a}, "control stack empty"},
       {"br after final end", voidFn, {0x0b, 0x0c, 0x00}, badDepth},
       {"unreachable after final end", voidFn, {0x0b, 0x00}, "invalid control stack depth"},
       {"pushes after final end pass", voidFn, {0x0b, 0x01, 0x41, 0x00, 0x02, 0x40, 0x0b}, ""},
       {"current_memory without memory", voidFn, {0x3f, 0x00, 0x1a, 0x0b},
        "current_memory and grow_memory are only valid if there is a default memorymodule.memories.size() == 0"},
       {"block type 0x7b", voidFn, {0x02, 0x7b, 0x0b, 0x0b}, "invalid return type (5)"},
       {"local type 0x40", voidFn, {0x0b}, "invalid value type (64)", {}, {0x01, 0x01, 0x40}},
   };
   // Each row gets its own module, and a failed row does not stop the others.
   for (const BodyCase& c : cases)
      EXPECT_EQ(decodeError(moduleWithBodies(c.types, {body(c.ops, c.locals)}, c.middle)), c.error) << c.what;
}

TEST(body_decoding, binary_errors) {
   // In a five-byte i32 the last byte carries four value bits, and the unused bits must repeat the
   // highest of them: 0x7f does, 0x0f does not. In a ten-byte i64 one value bit is left, so 0x01
   // fails likewise. The opcode bytes 0xd0 and 0xff take a second byte, which is why 0xff as the
   // last byte runs out of data instead of being unknown.
   const BodyCase cases[] = {
       {"unknown opcode 0x06", voidFn, {0x06, 0x0b}, "unknown opcode"},
       {"unknown opcode 0xc0", voidFn, {0xc0, 0x0b}, "unknown opcode"},
       {"two-byte opcode", voidFn, {0xd0, 0x00, 0x0b}, "unknown opcode"},
       {"two-byte opcode at the end", voidFn, {0x0b, 0xff}, "expected data but found end of stream"},
       {"i32.const 0x7f is -1", voidFn, {0x41, 0x7f, 0x1a, 0x0b}, ""},
       {"i32.const five bytes", voidFn, {0x41, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x1a, 0x0b}, ""},
       {"i32.const bad fifth byte", voidFn, {0x41, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x1a, 0x0b},
        "Invalid signed LEB encoding: unused bits in final byte must match the most-significant used bit"},
       {"i64.const bad tenth byte", voidFn, {0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x1a, 0x0b},
        "Invalid signed LEB encoding: unused bits in final byte must match the most-significant used bit"},
       {"call_indirect reserved 1", voidFn, {0x41, 0, 0x11, 0x00, 0x01, 0x0b},
        "call_indirect immediate reserved field must be 0: loaded 1 but was expecting 0", tableSection()},
       {"grow_memory reserved 1", voidFn, {0x41, 0, 0x40, 0x01, 0x1a, 0x0b},
        "grow_memory/current_memory immediate reserved field must be 0: loaded 1 but was expecting 0", memorySection()},
       {"local type byte 0x80", voidFn, {0x0b},
        "Invalid signed LEB encoding: unused bits in final byte must match the most-significant used bit", {}, {0x01, 0x01, 0x80}},
       {"immediate past the body", voidFn, {0x41}, "expected data but found end of stream"},
   };
   for (const BodyCase& c : cases)
      EXPECT_EQ(decodeError(moduleWithBodies(c.types, {body(c.ops, c.locals)}, c.middle)), c.error) << c.what;
   // The zero is the size of the body here, so not even the count of local sets can be read.
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {Bytes{0x00}})), "expected data but found end of stream");
}

// Each count becomes its own set of i32 locals, even though the types are equal, so tests control
// the number of sets and the number of locals separately.
Bytes localDeclarations(std::initializer_list<uint64_t> counts) {
   Bytes out = leb(counts.size());
   for (uint64_t c : counts) out = out + leb(c) + Bytes{0x7f};
   return out;
}

TEST(body_decoding, local_limits) {
   // 1000 + 1048 = 2048 locals are accepted, and 2000 + 49 = 2049 below are one too many. Neither
   // set is too large by itself, so the limit applies to the sum.
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, localDeclarations({1000, 1048}))})), "");
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, localDeclarations({2000, 49}))})), "too many locals");
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, localDeclarations({0xffffffff, 0xffffffff}))})),
             "too many locals");
   // Every set declares zero locals. The total stays at 0 and only the number of sets can reach a
   // limit, which lies between 1023 and 1024.
   Bytes sets1023 = leb(1023), sets1024 = leb(1024);
   for (int i = 0; i < 1023; ++i) sets1023 = sets1023 + Bytes{0x00, 0x7f};
   for (int i = 0; i < 1024; ++i) sets1024 = sets1024 + Bytes{0x00, 0x7f};
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, sets1023)})), "");
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, sets1024)})), "too many local sets");
   // Fewer bytes than the declared sets need: the end of the body, not a limit, stops them.
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, leb(1023) + leb(1) + Bytes{0x7f})})),
             "expected data but found end of stream");
   // Limits are off from here to the end of the test, so the cases that expect a limit have to
   // stand above this line.
   LimitsSwitch off(false);
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, sets1024)})), "");
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body({0x0b}, localDeclarations({2000, 49}))})), "");
}

TEST(body_decoding, body_size_limit) {
   // The size is checked before any operator is read: one byte below the limit passes the
   // check and fails on its first (unknown) operator instead.
   Bytes ops(0x1400000 - 1, 0x06);
   // The body has 0x1400000 - 1 operator bytes and one byte for the count of local sets, together
   // exactly 0x1400000 (20971520). A body of that size is already refused.
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body(ops)})), "Function body too large");
   ops.pop_back();
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body(ops)})), "unknown opcode");
   LimitsSwitch off(false);
   // This restores the size that was refused above. With limits off it gets as far as its first
   // operator.
   ops.push_back(0x06);
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body(ops)})), "unknown opcode");
}

TEST(body_decoding, branch_table_limit) {
   // The body is i32.const 0 as the index, then br_table with 8191 targets of depth 0, a default
   // target of 0 and end. The default is read separately and does not count towards the limit.
   Bytes targets8191 = Bytes{0x41, 0, 0x0e} + leb(8191) + Bytes(8191, 0) + Bytes{0, 0x0b};
   Bytes targets8192 = Bytes{0x41, 0, 0x0e} + leb(8192) + Bytes(8192, 0) + Bytes{0, 0x0b};
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body(targets8191)})), "");
   // A size equal to the bound is refused too, which is why the message says it is over by 0.
   EXPECT_EQ(decodeError(moduleWithBodies(voidFn, {body(targets8192)})),
             "Trying to deserialize array of size : 8192, which is over by 0 bytes");
}

// A visitor for the decoder stream that notes what it is shown. The macro list generates one
// method per operator, and all of them pass their opcode and immediate to record. The aliases are
// needed because the list names the immediate types without a namespace.
struct RecordSeen {
   using Result = void;
   std::vector<IR::Opcode> opcodes;
   // Keeps the immediate of the latest operator whose natural alignment is 2^3 = 8 bytes, such as
   // i64.load.
   IR::LoadOrStoreImm<3> load;
   IR::BranchTableImm table;
   using NoImm = IR::NoImm;
   using MemoryImm = IR::MemoryImm;
   using ControlStructureImm = IR::ControlStructureImm;
   using BranchImm = IR::BranchImm;
   using BranchTableImm = IR::BranchTableImm;
   using CallImm = IR::CallImm;
   using CallIndirectImm = IR::CallIndirectImm;
   template <bool g>
   using GetOrSetVariableImm = IR::GetOrSetVariableImm<g>;
   template <typename V>
   using LiteralImm = IR::LiteralImm<V>;
   template <size_t n>
   using LoadOrStoreImm = IR::LoadOrStoreImm<n>;
   using I32 = IR::I32;
   using I64 = IR::I64;
   using F32 = IR::F32;
   using F64 = IR::F64;
// The rule argument is part of the shared operator list and has no use here.
#define RECORD_OP(code, name, Imm, rule) \
   void name(Imm imm) { record(code, imm); }
   ENUM_WASM_OPERATORS(RECORD_OP)
#undef RECORD_OP
   template <typename Imm>
   void record(IR::Opcode code, Imm imm) {
      opcodes.push_back(code);
      // The branch is dropped at compile time for other immediates, which could not be assigned to
      // this field. A later operator of the same kind overwrites the earlier one.
      if constexpr (std::is_same_v<Imm, IR::LoadOrStoreImm<3>>) load = imm;
      if constexpr (std::is_same_v<Imm, IR::BranchTableImm>) table = imm;
   }
   void unknownOpcode(IR::Opcode code) { opcodes.push_back(code); }
};

TEST(code_stream, records_of_a_decoded_body) {
   IR::Module module;
   // The load's offset is the LEB128 pair 0x90 0x03: 16 + 3 * 128 = 400. The first br_table has
   // one target and the second none, both with default 0.
   const Bytes ops = {0x41, 0x00, 0x29, 0x03, 0x90, 0x03, 0x1a, 0x41, 0x00, 0x0e, 0x01, 0x00, 0x00, 0x41, 0x00,
                      0x0e, 0x00, 0x00, 0x0b};
   ASSERT_EQ(decodeError(moduleWithBodies(voidFn, {body(ops)}, memorySection()), module), "");
   const IR::FunctionDef& def = module.functions.defs[0];
   // i32.const (6), i64.load (10), drop (2), i32.const (6), br_table (18), i32.const (6), br_table (18), end (2)
   ASSERT_EQ(def.code.size(), 68u);
   // The i32.const before it takes bytes 0 to 5, two for the opcode and four for the value, so the
   // load starts at 6 and its immediate at 8.
   EXPECT_EQ(def.code[6], 0x29);
   EXPECT_EQ(def.code[8], 3);                                  // alignment at offset 2
   EXPECT_EQ(def.code[9] | def.code[10] | def.code[11], 0);    // three zero pad bytes
   uint32_t offset;
   // Copying the bytes avoids reading a uint32_t through a pointer into a byte vector.
   std::memcpy(&offset, &def.code[12], 4);                     // offset at offset 6
   EXPECT_EQ(offset, 400u);
   // Targets are stored beside the code, one list per br_table, and the record refers to its list
   // by index. The default target is not in the list, so the second one is empty.
   ASSERT_EQ(def.branchTables.size(), 2u);
   EXPECT_EQ(def.branchTables[0], std::vector<uint32_t>{0});
   EXPECT_TRUE(def.branchTables[1].empty());

   RecordSeen seen;
   IR::OperatorDecoderStream decoder(def.code);
   while (decoder) decoder.decodeOp(seen);
   // The records must fill the stream exactly, with no bytes left after the final end.
   EXPECT_EQ(decoder.nextByte, decoder.end);
   EXPECT_EQ(seen.opcodes, (std::vector<IR::Opcode>{0x41, 0x29, 0x1a, 0x41, 0x0e, 0x41, 0x0e, 0x0b}));
   EXPECT_EQ(seen.load.alignmentLog2, 3);
   EXPECT_EQ(seen.load.offset, 400u);
   // The visitor keeps the last br_table it saw, which is the second and so has index 1.
   EXPECT_EQ(seen.table.branchTableIndex, 1u);
}

TEST(code_stream, truncated_record_is_an_internal_error) {
   // The opcode is whole but only one of the four value bytes is there: the record needs 6 bytes
   // and the stream has 3.
   const std::vector<uint8_t> code = {0x41, 0x00, 0x01};
   IR::OperatorDecoderStream decoder(code);
   RecordSeen seen;
   try {
      decoder.decodeOp(seen);
      // Reached only if the cut record was decoded without an exception.
      FAIL() << "no error";
   } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "dozi assert: nextByte + sizeof(OpcodeAndImm<LiteralImm<I32>>) <= end");
   }
   // One byte is too short even for the opcode, which takes two.
   const std::vector<uint8_t> one = {0x01};
   IR::OperatorDecoderStream short_(one);
   EXPECT_THROW(short_.decodeOp(seen), std::runtime_error);
}

}  // namespace
