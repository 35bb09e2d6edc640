// Emission of hand-built code streams: the internal checks that end a compile, and the
// compile step's layout of entries, prologue, table and memory image.

#include "oc_harness.hpp"
#include "tier_environment.hpp"

#include <wasm-ir/Operators.hpp>

#include <gtest/gtest.h>

namespace {

namespace oc = korvo::chain::zulvmoc;
using IR::FunctionType;
using IR::ResultType;
using IR::ValueType;

// The largest uint64_t; every compile in these tests passes it for both trailing arguments.
constexpr uint64_t none = ~uint64_t(0);

/// A code stream built record by record.
struct stream {
   // The records in order: a two-byte opcode, then the bytes of its immediate if it has one. The
   // raw {0x0b, 0x00} used further down is one record without an immediate.
   std::vector<uint8_t> bytes;
   template <typename Imm = IR::NoImm>
   stream& op(IR::Opcode opcode, const Imm& imm = {}) {
      // The offset is kept, not a pointer, because resize may move the buffer. Returning the
      // stream lets calls be chained on a temporary, whose bytes are copied out before it dies.
      const size_t at = bytes.size();
      bytes.resize(at + 2 + Imm::size);
      IR::writeRecord(bytes.data() + at, opcode, imm);
      return *this;
   }
};

/// One module with one defined function of `type` and `code`.
IR::Module one_function(const FunctionType* type, const std::vector<uint8_t>& code) {
   // Builds the module directly, without decoder or validator, so a stream that validation would
   // turn down still reaches the code generator. There are no imports, globals, tables or memory.
   IR::Module module;
   module.types.push_back(type);
   IR::FunctionDef def;
   // Index into module.types, where the type just pushed is the only entry.
   def.type.index = 0;
   def.code = code;
   module.functions.defs.push_back(def);
   return module;
}

// These checks surface as a std::runtime_error carrying the text of the failed condition. The
// texts are compared whole, so rewording a condition in the generator means changing its row here.
TEST(emission, broken_code_streams_fail_the_compile_with_their_check) {
   using namespace IR::Opcodes;
   // Two rows give raw bytes, since stream writes only whole records: {0x41, 0x00, 0x01} stops
   // inside the immediate and {0x0b} inside the opcode.
   struct broken {
      const char*             name;
      const FunctionType*     type;
      std::vector<uint8_t>    code;
      const char*             message;
   };
   IR::LiteralImm<IR::I32> one;
   one.value = 1;
   IR::BranchImm deep;
   // With no blocks open, only depth 0, the function itself, is a valid target.
   deep.targetDepth = 5;
   IR::GetOrSetVariableImm<false> local9;
   // The function has neither parameters nor locals, so every index is out of range; the same
   // holds for globals, which is why global0 needs no particular index.
   local9.variableIndex = 9;
   IR::GetOrSetVariableImm<true> global0;
   for (const broken& b : std::vector<broken>{
            {"no final end", FunctionType::get(), stream{}.op(nop).bytes,
             "dozi assert: irBuilder.GetInsertBlock() == returnBlock"},
            {"pop from an empty stack", FunctionType::get(), stream{}.op(drop).op(i32_eqz).op(end).bytes,
             "dozi assert: stack.size() - (controlStack.size() ? controlStack.back().outerStackSize : 0) >= 1"},
            {"branch past the function", FunctionType::get(), stream{}.op(br, deep).op(end).bytes,
             "dozi assert: depth < branchTargetStack.size()"},
            {"unknown local", FunctionType::get(), stream{}.op(get_local, local9).op(drop).op(end).bytes,
             "dozi assert: imm.variableIndex < localPointers.size()"},
            {"unknown global", FunctionType::get(), stream{}.op(get_global, global0).op(drop).op(end).bytes,
             "dozi assert: imm.variableIndex < moduleContext.globals.size()"},
            {"value left at end", FunctionType::get(), stream{}.op(i32_const, one).op(end).bytes,
             "dozi assert: stack.size() == currentContext.outerStackSize"},
            {"else without if", FunctionType::get(), stream{}.op(else_).op(end).bytes,
             "dozi assert: currentContext.elseBlock"},
            {"truncated immediate", FunctionType::get(), std::vector<uint8_t>{0x41, 0x00, 0x01},
             "dozi assert: nextByte + sizeof(OpcodeAndImm<LiteralImm<I32>>) <= end"},
            {"half an opcode", FunctionType::get(), std::vector<uint8_t>{0x0b},
             "dozi assert: nextByte + sizeof(Opcode) <= end"},
            {"parameter of no type", FunctionType::get(ResultType::none, {ValueType::any}),
             stream{}.op(end).bytes, "dozi assert: type != ValueType::any"}}) {
      try {
         oc::LLVMJIT::instantiateModule(one_function(b.type, b.code), none, none);
         // Reached only when nothing was thrown. It records a failure without leaving the loop, so
         // the remaining rows still run.
         ADD_FAILURE() << b.name << " compiled";
      } catch (const std::runtime_error& e) {
         EXPECT_STREQ(e.what(), b.message) << b.name;
      }
   }
}

// Unlike the checks above, this one ends the process instead of throwing. EXPECT_DEATH therefore
// runs the compile in a child process and matches the message on its stderr.
TEST(emission, an_undefined_opcode_aborts_the_compile_process) {
   std::vector<uint8_t> code = {0x06, 0x00, 0x0b, 0x00};
   EXPECT_DEATH(oc::LLVMJIT::instantiateModule(one_function(FunctionType::get(), code), none, none),
                "reached unreachable code");
}

// Counterpart of the death test: the same opcode does no harm after `unreachable`, where no code
// is emitted.
TEST(emission, undefined_opcodes_in_unreachable_code_are_skipped) {
   using namespace IR::Opcodes;
   stream s;
   s.op(unreachable);
   // Both are bare two-byte records, so the reader stays aligned and finds the real `end` behind
   // them.
   s.bytes.insert(s.bytes.end(), {0x06, 0x00, 0xc5, 0x00});
   s.op(end);
   auto unit = oc::LLVMJIT::instantiateModule(one_function(FunctionType::get(), s.bytes), none, none);
   EXPECT_EQ(unit.function_offsets.size(), 1u);
}

TEST(emission, a_typed_block_no_path_reaches_yields_zero) {
   using namespace IR::Opcodes;
   IR::ControlStructureImm typed;
   typed.resultType = ResultType::i64;
   // block (result i64) unreachable end: the end block is unreachable, its value a zero.
   auto unit = oc::LLVMJIT::instantiateModule(
       one_function(FunctionType::get(ResultType::i64), stream{}.op(block, typed).op(unreachable).op(end).op(end).bytes),
       none, none);
   EXPECT_EQ(unit.function_offsets.size(), 1u);
}

TEST(layout, entries_prologue_and_image) {
   auto wasm = oc_test::assemble(R"((module
      (import "env" "korvo_exit" (func $exit (param i32)))
      (memory 2)
      (global i32 (i32.const 5))
      (global (mut i64) (i64.const 0x0102030405060708))
      (global (mut f32) (f32.const 1.5))
      (table 4 funcref) (elem (i32.const 1) $exit $apply)
      (data (i32.const 100) "ab") (data (i32.const 10) "xyz")
      (func $apply (export "apply") (param i64 i64 i64))))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   oc_test::register_soft_float_intrinsics();
   auto compiled = oc::generate_code(*wasm, none, none);
   ASSERT_TRUE(compiled);
   EXPECT_TRUE(std::holds_alternative<oc::no_offset>(compiled->start));
   EXPECT_EQ(compiled->starting_memory_pages, 2);
   // The first mutable global in the last 8 bytes, the second in the 8 before.
   ASSERT_EQ(compiled->initdata_prologue_size, 16u);
   // Globals are laid out downwards from the end of the prologue, so the second sits at bytes 0 to
   // 7 and the first at 8 to 15.
   uint64_t second, first;
   std::memcpy(&second, compiled->initdata.data(), 8);
   std::memcpy(&first, compiled->initdata.data() + 8, 8);
   EXPECT_EQ(first, 0x0102030405060708ull);
   // The f32 fills the low four bytes of its 8-byte slot and the rest are zero.
   EXPECT_EQ(second, uint64_t(oc_test::bits(1.5f)));
   // The image runs to the highest segment end.
   ASSERT_EQ(compiled->initdata.size(), 16u + 102);
   EXPECT_EQ(std::string(compiled->initdata.begin() + 16 + 10, compiled->initdata.begin() + 16 + 13), "xyz");
   EXPECT_EQ(std::string(compiled->initdata.begin() + 16 + 100, compiled->initdata.end()), "ab");

   // Re-derive the table offset and check the two named slots.
   auto module = oc::decode_for_compile(*wasm);
   ASSERT_TRUE(module);
   // The compiled result does not carry the table offset, so the module is compiled a second time.
   // This relies on both compiles giving the same layout, which the apply_offset check helps
   // confirm.
   auto unit = oc::LLVMJIT::instantiateModule(*module, none, none);
   EXPECT_EQ(compiled->apply_offset, unit.function_offsets.at(0));
   // A slot is 16 bytes, the type identity and then the target. The element segment starts at 1,
   // so $exit has its identity at 16 and target at 24, and $apply has its target at 40.
   const uint8_t* table = compiled->code.data() + unit.table_offset;
   uint64_t       identity, target;
   std::memcpy(&identity, table + 16, 8);
   std::memcpy(&target, table + 24, 8);
   // The identity is the address of the FunctionType, which works because get() returns the same
   // object for equal signatures.
   EXPECT_EQ(identity, reinterpret_cast<uintptr_t>(FunctionType::get(ResultType::none, {ValueType::i32})));
   // Here -8 * 146 = -1168. The negative sign tells an intrinsic from a defined function, whose
   // slot holds its code offset.
   EXPECT_EQ(int64_t(target), -8 * 146) << "an intrinsic's slot is its ordinal times -8";
   std::memcpy(&target, table + 40, 8);
   // function_offsets counts defined functions only: $apply is function 1 of the module, after the
   // import, but entry 0 here.
   EXPECT_EQ(target, unit.function_offsets.at(0));
   std::memcpy(&identity, table, 8);
   EXPECT_EQ(identity, 0u) << "slots no segment names stay empty";
}

void host_start() {}
// At namespace scope, so it is constructed before any test runs and the import "env" "test_start"
// can be resolved.
const oc::intrinsic host_start_registration("env.test_start", FunctionType::get(), (void*)&host_start, 650);

// The start entry has three forms: no_offset without a start function, as in the test above, a
// code offset for a defined one and an ordinal for an imported one.
TEST(layout, start_entries) {
   auto defined = oc_test::assemble(R"((module (import "env" "korvo_exit" (func $exit (param i32))) (func $s) (start $s)))");
   if (!defined) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   auto compiled = oc::generate_code(*defined, none, none);
   ASSERT_TRUE(compiled);
   ASSERT_TRUE(std::holds_alternative<oc::code_offset>(compiled->start));
   // -1 keeps a module without memory apart from one whose memory starts at 0 pages.
   EXPECT_EQ(compiled->starting_memory_pages, -1) << "no memory";

   auto imported = oc_test::assemble(R"((module (import "env" "test_start" (func $s)) (start $s)))");
   compiled = oc::generate_code(*imported, none, none);
   ASSERT_TRUE(compiled);
   ASSERT_TRUE(std::holds_alternative<oc::intrinsic_ordinal>(compiled->start));
   EXPECT_EQ(std::get<oc::intrinsic_ordinal>(compiled->start).ordinal, 650u);
}

// Input that cannot be used is reported as an empty optional, not as an exception, by both the
// decoding step and the whole compile.
TEST(layout, undecodable_bytes_give_no_module) {
   EXPECT_FALSE(oc::generate_code({0x00, 0x61, 0x73, 0x6d, 0x02}, none, none).has_value());
   EXPECT_FALSE(oc::decode_for_compile({}).has_value());
   // A function section without a code section decodes, but leaves nothing to compile.
   const std::vector<uint8_t> no_code = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01,
                                         0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00};
   EXPECT_FALSE(oc::decode_for_compile(no_code).has_value());
   EXPECT_FALSE(oc::generate_code(no_code, none, none).has_value());
}

} // namespace
