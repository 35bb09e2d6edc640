// Module and function body encoding: exact bytes, the round trip, and the writers' errors.

#include "module_bytes.hpp"
#include "module_compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace wasm_ir_test;
using IR::Module;

namespace {

// The tests encode modules built by hand and compare the result with bytes written out in full,
// then decode and encode again to see what a round trip keeps and what it changes. Encoding does
// not run the validator, so several modules here break validation rules on purpose, such as the
// one with two memories. Function code is given in the in-memory record form, not as WebAssembly
// bytes. Errors of the writer are turned into their message, and an empty result means that
// encoding succeeded.
std::string encodeError(const Module& module) {
   try {
      WASM::encode(module);
   } catch (const Serialization::FatalSerializationException& e) {
      return e.message;
   } catch (const std::runtime_error& e) {
      // Failed internal assertions, the messages that begin with "dozi assert", arrive as
      // std::runtime_error.
      return e.what();
   }
   return {};
}

/// A module with one () -> () function whose code stream is given.
Module withCode(std::vector<uint8_t> code, std::vector<std::vector<uint32_t>> tables = {}) {
   Module m;
   m.types.push_back(IR::FunctionType::get());
   // Each operator in the code stream starts with a two-byte little-endian opcode, so a lone end
   // is 0x0b, 0x00.
   m.functions.defs.push_back(IR::FunctionDef{{0}, {}, std::move(code), std::move(tables)});
   return m;
}

/// The code section's only body, as written.
Bytes bodyOf(const Bytes& module) {
   // header, type section (1 4 1 60 0 0), function section (3 2 1 0), code section (10 size 1 ...)
   const size_t codeSection = 8 + 6 + 4;
   // The 3 skips the section id, its size and the body count. This holds while the size fits one
   // byte (below 128) and nothing follows the code section. The result starts with the body's own
   // size.
   return Bytes(module.begin() + codeSection + 3, module.end());
}

TEST(encoding, exact_bytes) {
   // Sections without entries are left out, so an empty module is just the header.
   EXPECT_EQ(WASM::encode(Module()), header());

   Module imports;
   imports.types.push_back(IR::FunctionType::get());
   imports.functions.imports.push_back({{0}, "e", "f"});
   EXPECT_EQ(WASM::encode(imports), header() + typeSection({voidType()}) + section(2, Bytes{1} + str("e") + str("f") + Bytes{0, 0}));

   Module start = withCode({0x0b, 0x00});
   start.startFunctionIndex = 0;
   const Bytes startBytes = WASM::encode(start);
   const Bytes startSection = {0x08, 0x01, 0x00};
   EXPECT_NE(std::search(startBytes.begin(), startBytes.end(), startSection.begin(), startSection.end()), startBytes.end());
   // The search looks for the three bytes anywhere in the module. This second module proves that
   // they do not turn up by chance when there is no start function.
   const Bytes noStart = WASM::encode(withCode({0x0b, 0x00}));
   EXPECT_EQ(std::search(noStart.begin(), noStart.end(), startSection.begin(), startSection.end()), noStart.end());

   Module types;
   types.types.push_back(IR::FunctionType::get(IR::ResultType::none, {IR::ValueType::i32, IR::ValueType::f64}));
   types.types.push_back(IR::FunctionType::get(IR::ResultType::i64, {IR::ValueType::i32, IR::ValueType::f64}));
   EXPECT_EQ(WASM::encode(types),
             header() + section(1, {2, 0x60, 0x02, 0x7f, 0x7c, 0x00, 0x60, 0x02, 0x7f, 0x7c, 0x01, 0x7e}));

   Module memories;
   memories.memories.defs.push_back({{{1, IR::noIndex}}});
   memories.memories.defs.push_back({{{1, 2}}});
   // The first byte of each entry is a flag: 0 is followed by the minimum alone, 1 by minimum and
   // maximum.
   EXPECT_EQ(WASM::encode(memories), header() + section(5, {2, 0x00, 0x01, 0x01, 0x01, 0x02}));
}

TEST(encoding, operators) {
   struct Case {
      const char* what;
      std::vector<uint8_t> code;
      Bytes body;
   };
   // Each expected body is its size, a zero count of local sets, then the operators. The constant
   // 64 takes two bytes, 0xc0 0x00, because a single 0x40 would read back as -64. The zero after
   // call_indirect and grow_memory is not in the record but added by the writer. The rows with an
   // unclosed block show that nesting is not checked.
   const Case cases[] = {
       {"end alone", {0x0b, 0x00}, {0x02, 0x00, 0x0b}},
       {"block none", {0x02, 0x00, 0x00, 0x0b, 0x00, 0x0b, 0x00}, {0x05, 0x00, 0x02, 0x40, 0x0b, 0x0b}},
       {"block i32", {0x02, 0x00, 0x01, 0x0b, 0x00}, {0x04, 0x00, 0x02, 0x7f, 0x0b}},
       {"i32.const 64", {0x41, 0x00, 64, 0, 0, 0}, {0x04, 0x00, 0x41, 0xc0, 0x00}},
       {"i64.const -65", {0x42, 0x00, 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x04, 0x00, 0x42, 0xbf, 0x7f}},
       {"call_indirect 3", {0x11, 0x00, 3, 0, 0, 0}, {0x04, 0x00, 0x11, 0x03, 0x00}},
       {"grow_memory", {0x40, 0x00}, {0x03, 0x00, 0x40, 0x00}},
       {"f32.const NaN payload", {0x43, 0x00, 0x01, 0x00, 0x80, 0x7f}, {0x06, 0x00, 0x43, 0x01, 0x00, 0x80, 0x7f}},
   };
   for (const Case& c : cases) EXPECT_EQ(bodyOf(WASM::encode(withCode(c.code))), c.body) << c.what;

   Module locals = withCode({0x0b, 0x00});
   locals.functions.defs[0].localTypes = {IR::ValueType::i32, IR::ValueType::i32, IR::ValueType::i64, IR::ValueType::i32};
   // Only neighbours of equal type are merged: i32, i32, i64, i32 becomes 2 x i32, 1 x i64, 1 x
   // i32. Joining the last i32 to the first set would renumber the locals.
   EXPECT_EQ(bodyOf(WASM::encode(locals)), (Bytes{0x08, 0x03, 0x02, 0x7f, 0x01, 0x7e, 0x01, 0x7f, 0x0b}));
}

TEST(encoding, writer_errors) {
   // The record is complete, two opcode bytes and sixteen of immediate, but its table index 0 has
   // no table to refer to, so 0 < 0 fails.
   EXPECT_EQ(encodeError(withCode({0x0e, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
             "dozi assert: imm.branchTableIndex < functionDef.branchTables.size()");
   EXPECT_EQ(encodeError(withCode({0x06, 0x00})), "unknown opcode");

   Module table;
   // Sizes are held in 64 bits but written as 32-bit values, so 2^32 is one too large.
   table.tables.defs.push_back({{IR::TableElementType::anyfunc, {4294967296u, IR::noIndex}}});
   EXPECT_EQ(encodeError(table), "out-of-range value: 0<=4294967296<=4294967295");

   Module exportName;
   // The byte 0xff cannot occur in UTF-8, and export names are checked when written. The same byte
   // in the import's module name below is written without an error.
   exportName.exports.push_back({"\xff", IR::ObjectKind::function, 0});
   EXPECT_EQ(encodeError(exportName), "invalid UTF-8 encoding");

   Module importName;
   importName.types.push_back(IR::FunctionType::get());
   importName.functions.imports.push_back({{0}, "\xff", "f"});
   EXPECT_EQ(encodeError(importName), "");

   Module initializer;
   initializer.globals.defs.push_back({{IR::ValueType::i32, false}, IR::InitializerExpression()});
   EXPECT_EQ(encodeError(initializer), "invalid initializer expression opcode");
}

TEST(encoding, round_trip_of_canonical_bytes_is_exact) {
   // The import takes function index 0, so the one defined function is 1, which the export and the
   // table segment use. The bytes can survive unchanged because the numbers are in shortest form,
   // the two i64 locals form one set and the user section is last.
   const Bytes bytes = header() + typeSection({voidType(), {0x60, 0x01, 0x7f, 0x01, 0x7f}}) +
                       section(2, Bytes{1} + str("env") + str("f") + Bytes{0x00, 0x01}) + section(3, {1, 0}) +
                       tableSection() + memorySection() + section(6, {1, 0x7f, 0x00, 0x41, 0x2a, 0x0b}) +
                       section(7, Bytes{1} + str("run") + Bytes{0x00, 0x01}) +
                       section(9, {1, 0, 0x41, 0, 0x0b, 1, 1}) +
                       section(10, Bytes{1} + body({0x41, 0x07, 0x10, 0x00, 0x1a, 0x0b}, {0x01, 0x02, 0x7e})) +
                       section(11, Bytes{1, 0, 0x41, 0x10, 0x0b, 2, 'h', 'i'}) + section(0, str("name") + Bytes{0});
   Module module;
   ASSERT_EQ(decodeError(bytes, module), "");
   EXPECT_EQ(WASM::encode(module), bytes);
}

TEST(encoding, round_trip_normalises_placement_and_forms) {
   // A user section before the function section moves to the end; a padded LEB128 shrinks.
   const Bytes bytes = header() + typeSection({voidType()}) + section(0, str("u")) + section(3, {0x81, 0x00, 0x00}) +
                       section(10, Bytes{1} + body({0x0b}));
   Module module, again;
   ASSERT_EQ(decodeError(bytes, module), "");
   const Bytes encoded = WASM::encode(module);
   // The function count 0x81 0x00 is a two-byte form of 1 and comes back as 0x01.
   EXPECT_EQ(encoded, header() + typeSection({voidType()}) + section(3, {1, 0}) + section(10, Bytes{1} + body({0x0b})) +
                          section(0, str("u")));
   ASSERT_EQ(decodeError(encoded, again), "");
   // The bytes differ from the input by design, so comparing the decoded modules is what shows
   // that nothing was lost.
   EXPECT_EQ(compareModules(module, again), "");
}

}  // namespace
