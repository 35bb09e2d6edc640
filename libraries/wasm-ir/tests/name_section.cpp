// The "name" user section: reading into one entry per object, and writing back.

#include "module_bytes.hpp"

#include <wasm-ir/DisassemblyNames.hpp>

#include <gtest/gtest.h>

using namespace wasm_ir_test;

namespace {

/// One import of (i32) -> () and one definition of that type with two more locals.
IR::Module sample() {
   // The modules here are built in memory and never decoded, so a test can attach any user section
   // it likes.
   IR::Module m;
   m.types.push_back(IR::FunctionType::get(IR::ResultType::none, {IR::ValueType::i32}));
   m.functions.imports.push_back({{0}, "env", "f"});
   // The function has three local names to fill: one for the i32 parameter and two for the
   // declared locals.
   m.functions.defs.push_back(IR::FunctionDef{{0}, {IR::ValueType::i64, IR::ValueType::f32}, {0x0b, 0x00}, {}});
   m.memories.defs.resize(1);
   return m;
}

IR::DisassemblyNames namesOf(const IR::Module& m) {
   IR::DisassemblyNames names;
   IR::getDisassemblyNames(m, names);
   return names;
}

// The result is shaped by the module, not by the section. The import gets one slot for its
// parameter and the definition gets 1 + 2 = 3.
TEST(name_section, without_section_every_object_has_an_empty_name) {
   const auto names = namesOf(sample());
   ASSERT_EQ(names.functions.size(), 2u);
   EXPECT_EQ(names.functions[0].locals.size(), 1u);
   EXPECT_EQ(names.functions[1].locals.size(), 3u);
   EXPECT_EQ(names.types.size(), 1u);
   EXPECT_EQ(names.memories.size(), 1u);
   EXPECT_TRUE(names.tables.empty());
}

TEST(name_section, reading) {
   // The expected locals belong to function 1, the definition, because function 0 is the import.
   struct Case {
      const char* what;
      Bytes data;
      std::vector<std::string> functionNames;
      std::vector<std::string> secondLocals;
   };
   // Reading stops after the module's two functions, so a count of 5 never reaches the trailing
   // 0xff. Surplus local names are still consumed, or "b" would be read from the wrong place. A
   // decoding error does not escape: names read before it stay and the rest remain empty.
   const Case cases[] = {
       {"count 0", {0}, {"", ""}, {"", "", ""}},
       {"count above the functions", Bytes{5} + str("a") + Bytes{0} + str("b") + Bytes{0} + Bytes{0xff}, {"a", "b"}, {"", "", ""}},
       {"extra local names dropped", Bytes{2} + str("a") + Bytes{3} + str("x") + str("y") + str("z") + str("b") + Bytes{1} + str("p"),
        {"a", "b"}, {"p", "", ""}},
       {"cut in the second name", Bytes{2} + str("a") + Bytes{0} + Bytes{5, 'b'}, {"a", ""}, {"", "", ""}},
       {"bad LEB128", Bytes{0xff, 0xff, 0xff, 0xff, 0x1f}, {"", ""}, {"", "", ""}},
   };
   for (const Case& c : cases) {
      IR::Module m = sample();
      // The section name must match exactly. Were either of these two sections read, function 0
      // would be called "q".
      m.userSections.push_back({"names", {1, 1, 'q', 0}});
      m.userSections.push_back({"Name", {1, 1, 'q', 0}});
      m.userSections.push_back({"name", c.data});
      // The first "name" section wins; this later one must not replace its names.
      m.userSections.push_back({"name", Bytes{1} + str("second") + Bytes{0}});
      const auto names = namesOf(m);
      EXPECT_EQ(names.functions[0].name, c.functionNames[0]) << c.what;
      EXPECT_EQ(names.functions[1].name, c.functionNames[1]) << c.what;
      EXPECT_EQ(names.functions[1].locals, c.secondLocals) << c.what;
   }
}

TEST(name_section, writing) {
   IR::Module empty;
   // With nothing to name, a section is still added, holding just a function count of 0.
   IR::setDisassemblyNames(empty, IR::DisassemblyNames());
   ASSERT_EQ(empty.userSections.size(), 1u);
   EXPECT_EQ(empty.userSections[0].name, "name");
   EXPECT_EQ(empty.userSections[0].data, Bytes{0});

   IR::Module one;
   one.userSections.push_back({"other", {7}});
   one.userSections.push_back({"name", {9, 9}});
   IR::DisassemblyNames names;
   names.functions.push_back({"a", {"x"}});
   IR::setDisassemblyNames(one, names);
   // The old "name" section is replaced in its place, so the count stays at 2 and "other" is left
   // alone.
   ASSERT_EQ(one.userSections.size(), 2u);
   // One function, a name of length 1, 0x61 for "a", then one local, again of length 1, with 0x78
   // for "x".
   EXPECT_EQ(one.userSections[1].data, (Bytes{0x01, 0x01, 0x61, 0x01, 0x01, 0x78}));

   IR::Module m = sample();
   // Starting from names that were read gives lists of the right length for this module, so that
   // everything written fits a slot when it is read back.
   auto written = namesOf(m);
   written.functions[0].name = "imported";
   written.functions[1].name = "defined";
   written.functions[1].locals = {"p", "l1", "l2"};
   IR::setDisassemblyNames(m, written);
   const auto read = namesOf(m);
   EXPECT_EQ(read.functions[0].name, "imported");
   EXPECT_EQ(read.functions[1].locals, (std::vector<std::string>{"p", "l1", "l2"}));
}

}  // namespace
