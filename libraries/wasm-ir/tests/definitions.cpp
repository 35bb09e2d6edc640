// Definition validation: each rule with its message, and the order of the checks.

#include <wasm-ir/Validate.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace IR;

namespace {

// The tests build modules in memory, hand them to the definition validator and compare the message
// of the exception with the expected text. A table of rows covers the whole-module check: each row
// fills a fresh module through its own function, and an empty expected text stands for a module
// that is accepted. Rows that break two rules at once pin down which check comes first. The second
// test calls the individual check functions directly. Just ValidationException is turned into text
// here, so another kind of exception escapes and fails the test.
std::string validationError(const Module& module) {
   try {
      validateDefinitions(module);
   } catch (const ValidationException& e) {
      return e.message;
   }
   return {};
}

InitializerExpression i32Const(int32_t v) {
   InitializerExpression e;
   e.type = InitializerExpression::Type::i32_const;
   e.i32 = v;
   return e;
}
InitializerExpression i64Const(int64_t v) {
   InitializerExpression e;
   e.type = InitializerExpression::Type::i64_const;
   e.i64 = v;
   return e;
}
// The index counts imported globals first and defined ones after them, so 0 is a defined global
// only in a module that imports none.
InitializerExpression getGlobal(uint64_t index) {
   InitializerExpression e;
   e.type = InitializerExpression::Type::get_global;
   e.globalIndex = index;
   return e;
}

// The single function refers to type 0, the type pushed here. Its code stays empty, which the
// accepted rows below show is no concern of the definition checks.
Module withFunction(const FunctionType* type) {
   Module m;
   m.types.push_back(type);
   m.functions.defs.push_back(FunctionDef{{0}, {}, {}, {}});
   return m;
}

struct Case {
   const char* what;
   std::function<void(Module&)> build;
   // The whole message is compared, so a reworded message in the validator needs the same change
   // here.
   std::string error;
};

TEST(definition_validation, rules) {
   // A maximum of noIndex means none was given, yet the minimum is still held to the limit: 65537
   // pages without a maximum fails as min>max, while an explicit maximum of 65537 fails as over
   // the limit. 65536 itself is accepted.
   const Case cases[] = {
       {"empty module", [](Module&) {}, ""},
       {"result code 5", [](Module& m) { m.types.push_back(FunctionType::get(ResultType(5))); }, "invalid return type (5)"},
       {"parameter any", [](Module& m) { m.types.push_back(FunctionType::get(ResultType::none, {ValueType::any})); },
        "invalid value type (0)"},
       {"element type 0x6f", [](Module& m) { m.tables.defs.push_back({{TableElementType(0x6f), {0, noIndex}}}); },
        "invalid table element type (111)"},
       {"memory min 65537", [](Module& m) { m.memories.defs.push_back({{{65537, noIndex}}}); },
        "disjoint size bounds: size.min>max"},
       {"memory max 65537", [](Module& m) { m.memories.defs.push_back({{{1, 65537}}}); },
        "maximum size exceeds limit: max>maxMax"},
       {"memory 0..65536", [](Module& m) { m.memories.defs.push_back({{{0, 65536}}}); }, ""},
       {"memory 2..1", [](Module& m) { m.memories.defs.push_back({{{2, 1}}}); }, "disjoint size bounds: size.min>max"},
       {"table max 2^32-1", [](Module& m) { m.tables.defs.push_back({{TableElementType::anyfunc, {0, 0xffffffffu}}}); }, ""},
       {"table max 2^32", [](Module& m) { m.tables.defs.push_back({{TableElementType::anyfunc, {0, 0x100000000u}}}); },
        "maximum size exceeds limit: max>maxMax"},
       {"imported and defined table",
        [](Module& m) {
           // Either table would pass alone. The count that must not exceed 1 takes imported and
           // defined tables together.
           m.tables.imports.push_back({{TableElementType::anyfunc, {0, noIndex}}, "a", "b"});
           m.tables.defs.push_back({{TableElementType::anyfunc, {0, noIndex}}});
        },
        "too many tables: module.tables.size()>1"},
       {"two memories", [](Module& m) { m.memories.defs.resize(2); }, "too many memories: module.memories.size()>1"},
       {"mutable global import", [](Module& m) { m.globals.imports.push_back({{ValueType::i32, true}, "a", "b"}); },
        "mutable globals cannot be imported: globalImport.type.isMutable"},
       {"mutable global import of bad type", [](Module& m) { m.globals.imports.push_back({{ValueType(9), true}, "a", "b"}); },
        "invalid value type (9)"},
       {"exported mutable global",
        [](Module& m) {
           // The initializer is well typed, i32.const 0 for an i32, so it is the export of a
           // mutable global that is refused, with a message worded for initializers.
           m.globals.defs.push_back({{ValueType::i32, true}, i32Const(0)});
           m.exports.push_back({"g", ObjectKind::global, 0});
        },
        "global variable initializer expression may only access immutable globals"},
       {"initializer reads a defined global",
        [](Module& m) {
           // Global 0 is immutable and has the right type, which leaves being defined instead of
           // imported as the one rule broken by the second global.
           m.globals.defs.push_back({{ValueType::i32, false}, i32Const(0)});
           m.globals.defs.push_back({{ValueType::i32, false}, getGlobal(0)});
        },
        "global variable initializer expression may only access imported globals"},
       {"initializer reads an i64 import for an i32",
        [](Module& m) {
           // The import is immutable and in range, so the index check passes and the comparison of
           // i64 with the declared i32 is what fails.
           m.globals.imports.push_back({{ValueType::i64, false}, "a", "b"});
           m.globals.defs.push_back({{ValueType::i32, false}, getGlobal(0)});
        },
        "type mismatch: expected in global initializer expression"},
       {"data base i64",
        [](Module& m) {
           // Memory 0 has to exist, so that the type of the base is the only thing wrong with the
           // segment.
           m.memories.defs.resize(1);
           m.dataSegments.push_back({0, i64Const(0), {}});
        },
        "type mismatch: expected in data segment base initializer"},
       {"table segment base of unknown kind",
        [](Module& m) {
           // A default-constructed expression has a kind the validator does not accept as an
           // initializer. The table makes the segment's index 0 valid.
           m.tables.defs.resize(1);
           m.tableSegments.push_back({0, InitializerExpression(), {}});
        },
        "invalid initializer expression"},
       {"duplicate export of different kinds",
        [](Module& m) {
           // This assignment replaces the whole module, so anything else the row needs must be
           // added after it.
           m = withFunction(FunctionType::get());
           m.memories.defs.resize(1);
           // Both indices are valid. Export names share one namespace across kinds, so a function
           // and a memory cannot both be called x.
           m.exports.push_back({"x", ObjectKind::function, 0});
           m.exports.push_back({"x", ObjectKind::memory, 0});
        },
        "duplicate export: exportNameMap.count(exportIt.name)"},
       {"exports differing in case",
        [](Module& m) {
           m = withFunction(FunctionType::get());
           m.exports.push_back({"x", ObjectKind::function, 0});
           m.exports.push_back({"X", ObjectKind::function, 0});
        },
        ""},
       {"export index before name",
        [](Module& m) {
           m = withFunction(FunctionType::get());
           m.exports.push_back({"x", ObjectKind::function, 0});
           // This export repeats the name and also has index 1 in a module with one function. The
           // index message shows that the range is checked before the name.
           m.exports.push_back({"x", ObjectKind::function, 1});
        },
        "invalid index: exportIt.index>=module.functions.size()"},
       {"exported global out of range", [](Module& m) { m.exports.push_back({"g", ObjectKind::global, 0}); },
        "invalid index: globalIndex>=module.globals.size()"},
       {"export kind 7", [](Module& m) { m.exports.push_back({"k", ObjectKind(7), 0}); }, "unknown export kind"},
       {"start (i32) -> none",
        [](Module& m) {
           // A parameter alone is enough to be refused, and the next row shows the same for a
           // result.
           m = withFunction(FunctionType::get(ResultType::none, {ValueType::i32}));
           m.startFunctionIndex = 0;
        },
        "start function must not have any parameters or results: startFunctionType != FunctionType::get()"},
       {"start () -> i32",
        [](Module& m) {
           m = withFunction(FunctionType::get(ResultType::i32));
           m.startFunctionIndex = 0;
        },
        "start function must not have any parameters or results: startFunctionType != FunctionType::get()"},
       {"start () -> none",
        [](Module& m) {
           // The check compares type pointers, as its message shows. This row passes because
           // FunctionType::get() yields the same pointer for the same signature on both calls.
           m = withFunction(FunctionType::get());
           m.startFunctionIndex = 0;
        },
        ""},
       {"start out of range", [](Module& m) { m.startFunctionIndex = 0; },
        "invalid index: module.startFunctionIndex>=module.functions.size()"},
       {"table segment element out of range",
        [](Module& m) {
           m.tables.defs.resize(1);
           // The segment lists function 0 while the module has no functions, so 0>=0 fails. Table
           // and base are valid.
           m.tableSegments.push_back({0, i32Const(0), {0}});
        },
        "invalid index: functionIndex>=module.functions.size()"},
       {"bad type before bad import",
        [](Module& m) {
           // Both definitions are wrong, and the reported one shows that types are checked before
           // imports.
           m.types.push_back(FunctionType::get(ResultType(6)));
           m.globals.imports.push_back({{ValueType::i32, true}, "a", "b"});
        },
        "invalid return type (6)"},
       {"bad export before bad data segment",
        [](Module& m) {
           // The export names table 0 and the segment memory 0, neither of which exists. The
           // export's message shows that exports come before data segments.
           m.exports.push_back({"t", ObjectKind::table, 0});
           m.dataSegments.push_back({0, i32Const(0), {}});
        },
        "invalid index: exportIt.index>=module.tables.size()"},
   };
   for (const Case& c : cases) {
      // A new module for each row keeps definitions of one row out of the next.
      Module module;
      c.build(module);
      EXPECT_EQ(validationError(module), c.error) << c.what;
   }
}

}  // namespace

namespace {

TEST(definition_validation, single_checks) {
   auto error = [](const std::function<void()>& check) {
      try {
         check();
      } catch (const ValidationException& e) {
         return e.message;
      }
      // The return type is deduced, so both returns must have the same type; a braced empty return
      // would not compile here.
      return std::string();
   };
   // Kind 4 is the last accepted value of this pair and 5 the first refused.
   EXPECT_EQ(error([] { validate(ObjectKind(4)); }), "");
   EXPECT_EQ(error([] { validate(ObjectKind(5)); }), "invalid external kind (5)");
   EXPECT_EQ(error([] { validateImportKind(ObjectType{ObjectKind::table}, ObjectKind::memory); }), "incorrect kind");
   EXPECT_EQ(error([] { validateImportKind(ObjectType{ObjectKind::table}, ObjectKind::table); }), "");
   // An operand of type any, as left by unreachable code, matches whichever type is expected. The
   // strict validateType below refuses any for i32.
   EXPECT_EQ(error([] { validateOperandType(ValueType::i32, ValueType::any, ""); }), "");
   EXPECT_EQ(error([] { validateOperandType(ValueType::i32, ValueType::f32, ""); }), "type mismatch");
   EXPECT_EQ(error([] { validateType(ValueType::i32, ValueType::any, "here"); }), "type mismatch: expected in here");
   Module m;
   m.globals.imports.push_back({{ValueType::f64, false}, "a", "b"});
   m.globals.defs.push_back({{ValueType::i32, true}, i32Const(0)});
   // Index 0 is the imported f64 and index 1 the defined i32, so the returned type also proves
   // that imports are counted first.
   EXPECT_EQ(validateGlobalIndex(m, 0, false, true, true, "initializer"), ValueType::f64);
   EXPECT_EQ(validateGlobalIndex(m, 1, true, false, false, "set_global"), ValueType::i32);
   EXPECT_EQ(error([] {
                // The lambda captures nothing and therefore builds its own module. The first flag
                // asks for a mutable global, which the imported f64 is not.
                Module n;
                n.globals.imports.push_back({{ValueType::f64, false}, "a", "b"});
                validateGlobalIndex(n, 0, true, false, false, "set_global");
             }),
             "attempting to mutate immutable global");
}

}  // namespace
