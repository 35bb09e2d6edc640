// Module framing, section readers and their limits, and the module's interned types.

#include "module_bytes.hpp"

#include <gtest/gtest.h>

using namespace wasm_ir_test;

namespace {

// The count is passed separately because the entries arrive as one joined byte string. It has to
// equal the number of entries in it, which lets a caller join imports of different kinds.
Bytes importSection(const Bytes& entries, size_t count) { return section(2, leb(count) + entries); }

// Each entry is a module name, a field name, kind 0 and type index 0, so the module needs a type
// section with at least one type ahead of these imports. The names run f0, f1 and so on.
Bytes functionImports(size_t count) {
   Bytes entries;
   for (size_t i = 0; i < count; ++i) entries = entries + str("env") + str("f" + std::to_string(i)) + Bytes{0x00, 0x00};
   return entries;
}

// Here the kind is 3, followed by the value type 0x7f (i32) and a mutability flag of 0. No type
// section is needed.
Bytes globalImports(size_t count) {
   Bytes entries;
   for (size_t i = 0; i < count; ++i) entries = entries + str("env") + str("g" + std::to_string(i)) + Bytes{0x03, 0x7f, 0x00};
   return entries;
}

// An empty error means the module must be accepted. Otherwise the text has to match the message in
// full, so rewording a message in the decoder breaks the row.
struct Case {
   const char* what;
   Bytes bytes;
   std::string error;
};

TEST(module_decoding, refusals_and_acceptances) {
   const Bytes end = {0x0b};
   // Fixed-width numbers are little-endian: the ELF bytes 7f 45 4c 46 load as 0x464c457f, which is
   // 1179403647. Rows with a result count or a mutability flag of 2 expect a LEB message, because
   // those fields are read as one-bit numbers. The row with 1024 function defs supplies a count
   // and no entries, so its message shows that the count is tested before an entry is read. For
   // user sections the limit applies to the bytes after the name: 65535 pass and 65536 do not.
   const Case cases[] = {
       {"empty input", {}, "expected data but found end of stream"},
       {"header alone", header(), ""},
       {"ELF file", {0x7f, 'E', 'L', 'F', 2, 1, 1, 0}, "magic number: loaded 1179403647 but was expecting 1836278016"},
       {"version 2", {0, 'a', 's', 'm', 2, 0, 0, 0}, "version: loaded 2 but was expecting 1"},
       {"type twice", header() + typeSection({}) + typeSection({}), "incorrect order for known section"},
       {"data before code", header() + section(11, {0}) + section(10, {0}), "incorrect order for known section"},
       {"unknown section", header() + section(12, {}), "unknown section ID"},
       {"section past the end", header() + Bytes{1, 5, 0}, "expected data but found end of stream"},
       {"section with a byte left", header() + section(1, {0, 0}), "section contained more data than expected"},
       {"user section without name", header() + Bytes{0, 0}, "expected data but found end of stream"},
       {"user section of 65535 bytes", header() + section(0, str("x") + Bytes(65535, 0)), ""},
       {"user section of 65536 bytes", header() + section(0, str("x") + Bytes(65536, 0)),
        "Trying to deserialize bytes of size : 65536"},
       {"two results", header() + typeSection({{0x60, 0x00, 0x02, 0x7f, 0x7f}}),
        "Invalid unsigned LEB encoding: unused bits in final byte must be 0"},
       {"type tag 0x61", header() + typeSection({{0x61, 0x00, 0x00}}), "function type tag: loaded 97 but was expecting 96"},
       {"value type 0x40", header() + typeSection({{0x60, 0x01, 0x40, 0x00}}), "invalid value type (64)"},
       {"1023 function imports", header() + typeSection({voidType()}) + importSection(functionImports(1023), 1023), ""},
       {"1024 function imports", header() + typeSection({voidType()}) + importSection(functionImports(1024), 1024),
        "Too many function imports"},
       {"import type index out of range", header() + typeSection({voidType()}) + importSection(str("a") + str("b") + Bytes{0, 1}, 1),
        "invalid import function type index"},
       {"import kind 4", header() + importSection(str("a") + str("b") + Bytes{4}, 1), "invalid ObjectKind"},
       {"1024 function defs", header() + typeSection({voidType()}) + section(3, leb(1024)), "Too many function defs"},
       {"function type index out of range", header() + typeSection({voidType()}) + section(3, {1, 1}),
        "invalid function type index"},
       {"function and code counts differ",
        header() + typeSection({voidType()}) + section(3, {2, 0, 0}) + section(10, leb(3) + body(end) + body(end) + body(end)),
        "function and code sections have mismatched function counts"},
       {"function section without code section", header() + typeSection({voidType()}) + section(3, {1, 0}), ""},
       {"function section, data section, no code section",
        header() + typeSection({voidType()}) + section(3, {1, 0}) + memorySection() + section(11, {0}), ""},
       {"function section, code section of no bodies", header() + typeSection({voidType()}) + section(3, {1, 0}) +
        section(10, {0}), "function and code sections have mismatched function counts"},
       {"initializer opcode 0x24", header() + section(6, {1, 0x7f, 0x00, 0x24, 0x00, 0x0b}),
        "invalid initializer expression opcode"},
       {"initializer without end", header() + section(6, {1, 0x7f, 0x00, 0x41, 0x00, 0x0f}),
        "expected end opcode: loaded 15 but was expecting 11"},
       {"data segment of 8192 bytes",
        header() + memorySection() + section(11, Bytes{1, 0, 0x41, 0, 0x0b} + leb(8192) + Bytes(8192, 0)),
        "Trying to deserialize array of size : 8192, which is over by 0 bytes"},
       {"import name with 0xED 0x9F 0xBF", header() + importSection(Bytes{3, 0xed, 0x9f, 0xbf} + str("b") + Bytes{3, 0x7f, 0}, 1),
        "invalid UTF-8 encoding"},
       {"mutable global flag 2", header() + section(6, {1, 0x7f, 0x02, 0x41, 0x00, 0x0b}),
        "Invalid unsigned LEB encoding: unused bits in final byte must be 0"},
   };
   // EXPECT lets the loop run on after a mismatch, and the label tells which row failed.
   for (const Case& c : cases) EXPECT_EQ(decodeError(c.bytes), c.error) << c.what;
}

// The function section alone creates the definitions. The counts are compared when a code section
// is present, so leaving it out is accepted while a code section with zero bodies for one function
// is refused.
TEST(module_decoding, definitions_without_a_code_section_keep_empty_bodies) {
   // The section bytes {2, 1, 0} mean two functions, the first of type 1 and the second of type 0.
   // The reversed order would expose a reader that used the position instead of the stored index.
   const Bytes bytes = header() + typeSection({voidType(), Bytes{0x60, 0x01, 0x7f, 0x00}}) + section(3, {2, 1, 0});
   IR::Module module;
   ASSERT_EQ(decodeError(bytes, module), "");
   ASSERT_EQ(module.functions.defs.size(), 2u);
   EXPECT_EQ(module.functions.defs[0].type.index, 1u);
   EXPECT_EQ(module.functions.defs[1].type.index, 0u);
   for (const auto& def : module.functions.defs) {
      EXPECT_TRUE(def.code.empty());
      EXPECT_TRUE(def.localTypes.empty());
      EXPECT_TRUE(def.branchTables.empty());
   }
}

// The 2046 imports together exceed the count of 1024 at which function imports alone are refused,
// yet they pass, since each kind stays at 1023.
TEST(module_decoding, imports_of_each_kind_counted_apart) {
   const Bytes bytes =
       header() + typeSection({voidType()}) + importSection(functionImports(1023) + globalImports(1023), 2046);
   IR::Module module;
   ASSERT_EQ(decodeError(bytes, module), "");
   EXPECT_EQ(module.functions.imports.size(), 1023u);
   EXPECT_EQ(module.globals.imports.size(), 1023u);
}

// The same two inputs are refused while the limits are on. The guard puts the previous setting
// back at the end of the test, which matters because the flag is shared by the whole process.
TEST(module_decoding, limits_switch_off) {
   LimitsSwitch off(false);
   EXPECT_EQ(decodeError(header() + memorySection() +
                         section(11, Bytes{1, 0, 0x41, 0, 0x0b} + leb(8192) + Bytes(8192, 0))),
             "");
   EXPECT_EQ(decodeError(header() + typeSection({voidType()}) + importSection(functionImports(1024), 1024)), "");
}

// A section with id 0 may stand before, between or after the known sections without disturbing
// their order check. Two sections named "a" are both kept, and the stored data starts after the
// name.
TEST(module_decoding, user_sections_keep_their_order_and_place_nothing) {
   const Bytes bytes = header() + section(0, str("a") + Bytes{1}) + typeSection({voidType()}) +
                       section(0, str("a") + Bytes{2}) + section(3, {1, 0}) + section(10, leb(1) + body({0x0b})) +
                       section(0, str("z"));
   IR::Module module;
   ASSERT_EQ(decodeError(bytes, module), "");
   ASSERT_EQ(module.userSections.size(), 3u);
   EXPECT_EQ(module.userSections[0].data, Bytes{1});
   EXPECT_EQ(module.userSections[1].data, Bytes{2});
   EXPECT_EQ(module.userSections[2].name, "z");
}

// Each field is given a value that a default or a neighbouring field would not easily produce, so
// that a skipped or misplaced read shows up.
TEST(module_decoding, fields_as_read) {
   // memory with flags 2: no maximum; a start function; a table segment; i64 and f32 globals.
   const Bytes bytes = header() + typeSection({voidType()}) + section(3, {1, 0}) + tableSection() +
                       section(5, {1, 0x02, 0x01}) +
                       section(6, {2, 0x7e, 0x00, 0x42, 0x7f, 0x0b, 0x7d, 0x00, 0x43, 0x01, 0x00, 0x80, 0x7f, 0x0b}) +
                       section(8, {0}) + section(9, {1, 0, 0x41, 0, 0x0b, 1, 0}) + section(10, leb(1) + body({0x0b}));
   IR::Module module;
   ASSERT_EQ(decodeError(bytes, module), "");
   EXPECT_EQ(module.memories.defs[0].type.size.min, 1u);
   // Bit 0 of the flags says whether a maximum follows. Flags of 2 leave it clear, so the single
   // number after them is the minimum, 1.
   EXPECT_EQ(module.memories.defs[0].type.size.max, IR::noIndex);
   EXPECT_EQ(module.startFunctionIndex, 0u);
   // The operand is the one byte 0x7f. As signed LEB128 its bit 6 is the sign, so it extends to -1
   // and not to 127.
   EXPECT_EQ(module.globals.defs[0].initializer.i64, -1);
   // The bytes 01 00 80 7f are copied out as an integer because a NaN never compares equal as a
   // float.
   uint32_t bits;
   std::memcpy(&bits, &module.globals.defs[1].initializer.f32, 4);
   EXPECT_EQ(bits, 0x7f800001u);  // signalling NaN payload kept
   // After the offset expression the segment holds a count of 1 and then function index 0.
   EXPECT_EQ(module.tableSegments[0].indices, std::vector<uint64_t>{0});
   EXPECT_EQ(module.functions.size(), 1u);
}

// Equal signatures must give equal results from get, however the parameter list is passed, while
// the order of the parameters and the result type both set signatures apart.
TEST(function_types, interning) {
   using IR::FunctionType;
   using IR::ResultType;
   using IR::ValueType;
   EXPECT_EQ(FunctionType::get(), FunctionType::get(ResultType::none, {}));
   EXPECT_EQ(FunctionType::get(), FunctionType::get(ResultType::none, std::vector<ValueType>{}));
   EXPECT_NE(FunctionType::get(ResultType::none, {ValueType::i32, ValueType::i64}),
             FunctionType::get(ResultType::none, {ValueType::i64, ValueType::i32}));
   EXPECT_NE(FunctionType::get(ResultType::i32, {ValueType::i32}), FunctionType::get(ResultType::none, {ValueType::i32}));
   EXPECT_EQ(FunctionType::get(ResultType::f64, {ValueType::f32}),
             FunctionType::get(ResultType::f64, std::vector<ValueType>{ValueType::f32}));

   // Both modules decode (i32) -> i64 separately and still end up with the same type. Comparing
   // types across modules with ==, as compareModules does, depends on this.
   IR::Module a, b;
   ASSERT_EQ(decodeError(header() + typeSection({{0x60, 0x01, 0x7f, 0x01, 0x7e}}), a), "");
   ASSERT_EQ(decodeError(header() + typeSection({{0x60, 0x01, 0x7f, 0x01, 0x7e}}), b), "");
   EXPECT_EQ(a.types[0], b.types[0]);
   EXPECT_EQ(a.types[0], FunctionType::get(ResultType::i64, {ValueType::i32}));
}

// The start index defaults to noIndex because 0 is a valid function. The size of the function
// space counts imports and definitions together: 2 + 3 = 5.
TEST(module, defaults_and_index_spaces) {
   IR::Module module;
   EXPECT_EQ(module.startFunctionIndex, IR::noIndex);
   module.functions.imports.resize(2);
   module.functions.defs.resize(3);
   EXPECT_EQ(module.functions.size(), 5u);
}

}  // namespace
