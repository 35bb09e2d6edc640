// Soft-float injection on crafted modules: the imports it adds, their order and types, the
// call renumbering and what else moves with the function index space.

#include "wasm/wasm_code_builder.hpp"

#include <korvo/chain/wasm_korvo_injection.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace korvo::chain::wasm_injections;
using IR::FunctionType;
using IR::ResultType;
using IR::ValueType;
using wasm_test::code;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the soft-float injection on small modules and checks what it rewrites in place. Each
// floating-point operator becomes a call to an import, and the new imports go in front of the
// module's own, in order of first use. A first pass writes calls with provisional indices, and a
// second one gives all calls their final numbers, so exports, the start function and table
// segments must move by the same amount. The registry in injector_utils is static and starts again
// with each new wasm_binary_injection.
void inject(IR::Module& m) {
   wasm_binary_injection injection(m);
   injection.inject();
}

// Lists the imports in function index order, so comparing the list checks their positions as well
// as their names.
std::vector<std::string> import_names(const IR::Module& m) {
   std::vector<std::string> names;
   for (const auto& i : m.functions.imports) names.push_back(i.moduleName + "." + i.exportName);
   return names;
}

TEST(injection, module_without_floating_point_is_unchanged) {
   // With one import, function 1 is the first definition and function 2 the second. No import is
   // added, so these numbers must stay valid everywhere they occur.
   IR::Module m = wasm_test::module_with(FunctionType::get(), {code().call(1).u32(0x41, 1).op(0x1a).end(), code().end()});
   m.functions.imports.push_back({{0}, "env", "f"});
   m.exports.push_back({"run", IR::ObjectKind::function, 1});
   m.startFunctionIndex = 2;
   // Copied beforehand because the injection changes the bodies of the module in place.
   const Bytes before0 = m.functions.defs[0].code;
   inject(m);
   EXPECT_EQ(m.functions.defs[0].code, before0);
   EXPECT_EQ(m.functions.imports.size(), 1u);
   EXPECT_EQ(m.exports[0].index, 1u);
   EXPECT_EQ(m.startFunctionIndex, 2u);
   EXPECT_EQ(m.types.size(), 1u);
}

TEST(injection, worked_example) {
   // One import, two definitions; the first body holds f64.add then f32.add, the second
   // f64.add and a call of function 2.
   IR::Module m = wasm_test::module_with(FunctionType::get(), {code().op(0xa0).op(0x92).end(), code().op(0xa0).call(2).end()});
   // Before the injection, function 0 is env.f and the definitions are 1 and 2. Two imports are
   // put in front, so env.f becomes 2 and the definitions 3 and 4.
   m.functions.imports.push_back({{0}, "env", "f"});
   m.exports.push_back({"a", IR::ObjectKind::function, 1});
   m.exports.push_back({"mem", IR::ObjectKind::memory, 0});
   m.startFunctionIndex = 2;
   m.tables.defs.resize(1);
   m.tableSegments.push_back({0, {}, {0, 1, 2}});

   wasm_binary_injection injection(m);
   injection.inject();

   EXPECT_EQ(import_names(m), (std::vector<std::string>{"korvo_injection._korvo_f64_add", "korvo_injection._korvo_f32_add", "env.f"}));
   // The registry keeps the provisional index: imports so far, plus definitions, plus functions
   // injected before. The second operator already finds two imports, the module's own and the
   // first injected one.
   EXPECT_EQ(injector_utils::registered_injected.at("_korvo_f64_add"), 3u);  // 1 + 2 + 0
   EXPECT_EQ(injector_utils::registered_injected.at("_korvo_f32_add"), 5u);  // 2 + 2 + 1
   EXPECT_EQ(m.functions.defs[0].code, Bytes(code().call(0).call(1).end()));
   // f64.add was registered by the first body and is reused here as function 0, while the call of
   // function 2 moves to 4.
   EXPECT_EQ(m.functions.defs[1].code, Bytes(code().call(0).call(4).end()));
   EXPECT_EQ(m.exports[0].index, 3u);
   EXPECT_EQ(m.exports[1].index, 0u);  // not a function
   EXPECT_EQ(m.startFunctionIndex, 4u);
   EXPECT_EQ(m.tableSegments[0].indices, (std::vector<uint64_t>{2, 3, 4}));
   // Types: the module's own, then the two signatures, appended.
   ASSERT_EQ(m.types.size(), 3u);
   // Signatures are compared by pointer, which relies on FunctionType::get returning the same
   // object for equal signatures.
   EXPECT_EQ(m.types[1], FunctionType::get(ResultType::f64, {ValueType::f64, ValueType::f64}));
   EXPECT_EQ(m.types[2], FunctionType::get(ResultType::f32, {ValueType::f32, ValueType::f32}));
   EXPECT_EQ(m.functions.imports[0].type.index, 1u);
   EXPECT_EQ(m.functions.imports[1].type.index, 2u);
}

TEST(injection, existing_signature_is_reused) {
   IR::Module m = wasm_test::module_with(FunctionType::get(ResultType::f32, {ValueType::f32, ValueType::f32}),
                                         {code().op(0x92).end()});
   m.types.push_back(FunctionType::get(ResultType::f32, {ValueType::f32, ValueType::f32}));  // a repeat: first wins
   inject(m);
   // The signature of f32.add is already present, so no third type is appended, and the import
   // refers to the first of the two equal entries.
   EXPECT_EQ(m.types.size(), 2u);
   EXPECT_EQ(m.functions.imports[0].type.index, 0u);
}

TEST(injection, module_without_imports_and_start) {
   // The operator occurs twice but needs one import only. The call of function 0, the body's own
   // function, becomes a call of function 1.
   IR::Module m = wasm_test::module_with(FunctionType::get(), {code().op(0x8c).op(0x8c).call(0).end()});
   inject(m);
   EXPECT_EQ(import_names(m), (std::vector<std::string>{"korvo_injection._korvo_f32_neg"}));
   EXPECT_EQ(m.functions.defs[0].code, Bytes(code().call(0).call(0).call(1).end()));
   // noIndex means that there is no start function, so it must not be shifted along with the real
   // indices.
   EXPECT_EQ(m.startFunctionIndex, IR::noIndex);
}

TEST(injection, contract_import_of_the_same_name_is_not_reused) {
   IR::Module m = wasm_test::module_with(FunctionType::get(ResultType::f32, {ValueType::f32, ValueType::f32}),
                                         {code().op(0x92).end()});
   // The contract's own import has the same module, name and type as the one to be injected. It is
   // still kept apart: the injected import takes index 0 and the contract's moves to 1.
   m.functions.imports.push_back({{0}, "korvo_injection", "_korvo_f32_add"});
   inject(m);
   EXPECT_EQ(import_names(m),
             (std::vector<std::string>{"korvo_injection._korvo_f32_add", "korvo_injection._korvo_f32_add"}));
   // Both imports carry the same name, so only the call index shows that the operator uses the
   // injected one.
   EXPECT_EQ(m.functions.defs[0].code, Bytes(code().call(0).end()));
}

TEST(injection, every_replaced_operator) {
   struct Expected {
      uint16_t opcode;
      const char* name;
      const FunctionType* type;
   };
   const auto f32 = ValueType::f32, f64 = ValueType::f64;
   const FunctionType* rel32 = FunctionType::get(ResultType::i32, {f32, f32});
   const FunctionType* rel64 = FunctionType::get(ResultType::i32, {f64, f64});
   const FunctionType* un32 = FunctionType::get(ResultType::f32, {f32});
   const FunctionType* bin32 = FunctionType::get(ResultType::f32, {f32, f32});
   const FunctionType* un64 = FunctionType::get(ResultType::f64, {f64});
   const FunctionType* bin64 = FunctionType::get(ResultType::f64, {f64, f64});
   std::vector<Expected> expected;
   const char* rel[] = {"eq", "ne", "lt", "gt", "le", "ge"};
   const char* un[] = {"abs", "neg", "ceil", "floor", "trunc", "nearest", "sqrt"};
   const char* bin[] = {"add", "sub", "mul", "div", "min", "max", "copysign"};
   // The opcodes of each family follow one another in the order of its name array, so base plus i
   // gives the opcode. For example, 0x5b + 2 is the f32 "lt", 0x5d.
   for (int i = 0; i < 6; ++i) expected.push_back({uint16_t(0x5b + i), rel[i], rel32});
   for (int i = 0; i < 6; ++i) expected.push_back({uint16_t(0x61 + i), rel[i], rel64});
   for (int i = 0; i < 7; ++i) expected.push_back({uint16_t(0x8b + i), un[i], un32});
   for (int i = 0; i < 7; ++i) expected.push_back({uint16_t(0x92 + i), bin[i], bin32});
   for (int i = 0; i < 7; ++i) expected.push_back({uint16_t(0x99 + i), un[i], un64});
   for (int i = 0; i < 7; ++i) expected.push_back({uint16_t(0xa0 + i), bin[i], bin64});
   std::vector<std::string> names;
   // Rebuilds the import name from the opcode range and the short name: 0x92 gives _korvo_f32_add
   // and 0x99 gives _korvo_f64_abs.
   for (const Expected& e : expected)
      names.push_back(std::string("_korvo_") + (e.opcode < 0x61 || (e.opcode >= 0x8b && e.opcode < 0x99) ? "f32_" : "f64_") + e.name);
   // The type in these names is that of the operand, not of the result: demote takes an f64 and
   // returns an f32. The array of types below must keep the same order.
   const std::pair<uint16_t, const char*> conversions[] = {
       {0xa8, "_korvo_f32_trunc_i32s"}, {0xa9, "_korvo_f32_trunc_i32u"}, {0xaa, "_korvo_f64_trunc_i32s"},
       {0xab, "_korvo_f64_trunc_i32u"}, {0xae, "_korvo_f32_trunc_i64s"}, {0xaf, "_korvo_f32_trunc_i64u"},
       {0xb0, "_korvo_f64_trunc_i64s"}, {0xb1, "_korvo_f64_trunc_i64u"}, {0xb6, "_korvo_f64_demote"},
       {0xbb, "_korvo_f32_promote"}};
   const FunctionType* conversion_types[] = {
       FunctionType::get(ResultType::i32, {f32}), FunctionType::get(ResultType::i32, {f32}),
       FunctionType::get(ResultType::i32, {f64}), FunctionType::get(ResultType::i32, {f64}),
       FunctionType::get(ResultType::i64, {f32}), FunctionType::get(ResultType::i64, {f32}),
       FunctionType::get(ResultType::i64, {f64}), FunctionType::get(ResultType::i64, {f64}),
       FunctionType::get(ResultType::f32, {f64}), FunctionType::get(ResultType::f64, {f32})};
   for (size_t i = 0; i < std::size(conversions); ++i) {
      expected.push_back({conversions[i].first, "", conversion_types[i]});
      names.push_back(conversions[i].second);
   }
   // Two comparison families of 6, four arithmetic families of 7 and 10 conversions make 50.
   ASSERT_EQ(expected.size(), 50u);

   code body;
   // The operators stand without operands, so the body is not valid code; the injection only goes
   // through the opcodes and does not need a valid stack.
   for (const Expected& e : expected) body.op(e.opcode);
   // Operators that stay: loads, stores, constants, conversions from integers, reinterpretations.
   body.mem(0x2a, 2, 0).mem(0x39, 3, 0).u32(0x43, 0x3f800000).op(0xb2).op(0xb7).op(0xbc).op(0xbf).op(0xa7);
   IR::Module m = wasm_test::module_with(FunctionType::get(), {body.end()});
   inject(m);

   ASSERT_EQ(m.functions.imports.size(), 50u);
   code calls;
   // Each operator occurs once, so the import order is the order in the body and operator i must
   // become a call of function i.
   for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(m.functions.imports[i].exportName, names[i]) << i;
      EXPECT_EQ(m.types[m.functions.imports[i].type.index], expected[i].type) << names[i];
      calls.call(uint32_t(i));
   }
   calls.mem(0x2a, 2, 0).mem(0x39, 3, 0).u32(0x43, 0x3f800000).op(0xb2).op(0xb7).op(0xbc).op(0xbf).op(0xa7).end();
   EXPECT_EQ(m.functions.defs[0].code, Bytes(calls));
}

TEST(injection, truncated_body_fails_part_way) {
   Bytes broken = code().op(0x92);
   // An opcode takes two bytes, so the stream breaks off in the middle of a record after the
   // complete f32.add.
   broken.push_back(0x41);  // half an opcode
   IR::Module m = wasm_test::module_with(FunctionType::get(), {code().op(0xa0).end(), broken});
   const Bytes before = m.functions.defs[1].code;
   wasm_binary_injection injection(m);
   EXPECT_THROW(injection.inject(), wasm_exception);
   // Rewritten by the first pass before the failure; the second pass never ran, so its call
   // still holds the provisional index (no imports + two definitions).
   EXPECT_EQ(m.functions.defs[0].code, Bytes(code().call(2).end()));
   // The body that failed keeps its former bytes, including the f32.add that came before the
   // break.
   EXPECT_EQ(m.functions.defs[1].code, before);
}

TEST(injection, a_new_injection_starts_afresh) {
   // Leaves two entries in the static registry. If they survived, the second module would also get
   // an import for f64.add, or a wrong index for f32.add.
   IR::Module first = wasm_test::module_with(FunctionType::get(), {code().op(0xa0).op(0x92).end()});
   inject(first);
   IR::Module second = wasm_test::module_with(FunctionType::get(), {code().op(0x92).end()});
   inject(second);
   EXPECT_EQ(import_names(second), (std::vector<std::string>{"korvo_injection._korvo_f32_add"}));
   EXPECT_EQ(second.functions.defs[0].code, Bytes(code().call(0).end()));
   EXPECT_EQ(injector_utils::registered_injected.size(), 1u);
   // One function was injected for the second module, so counting must have begun again at 0.
   EXPECT_EQ(injector_utils::next_injected_index, 1u);
}

}  // namespace
