// Validation of function bodies: instructions, operand types, nesting and limits.

#include "parse_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace korvo::vm;
using namespace zul_test;

namespace {

// One function body with the error text expected under each of three option types. An empty text
// means that the body is accepted.
struct body_case {
   const char* name;
   single_function f;
   std::string setcode;
   std::string config;
   std::optional<std::string> apply = std::nullopt; ///< when it differs from config
};

// The code bytes include the function's final 0x0b. By default the function takes and returns
// nothing.
single_function fn(bytes code, bytes type = functype({}, {})) {
   single_function f;
   f.type = type;
   f.code = code;
   return f;
}
// The helpers take the function by value and return the changed copy, so that they can be nested
// inside a table row.
single_function with_memory(single_function f) {
   f.memory = true;
   return f;
}
single_function with_table(single_function f) {
   f.table = true;
   return f;
}
// Each pair is a count and a value type: {3, 0x7e} declares three i64 locals.
single_function with_locals(single_function f, std::vector<std::pair<uint32_t, uint8_t>> l) {
   f.locals = l;
   return f;
}

// No parameters and one i32 result.
const bytes i32_result = functype({}, {0x7f});

// The bodies are raw wasm: 0x41 and 0x42 push an i32 or i64 constant, 0x1a drops, 0x02, 0x03 and
// 0x04 open a block, loop or if, and 0x0b ends one. 0x40 is the empty block type. The first text
// is for setcode_options, the second for limits_config. They differ mainly for bytes after the
// final end and for the type code 0x00, which setcode accepts and the limits refuse; there the
// third text, for apply_options, is empty again.
std::vector<body_case> cases() {
   // Some rows sit right at a boundary. Alignment is an exponent, so 3 means 8 bytes, too much for
   // a 4-byte load, while 2 is allowed. From inside a block, label 0 is the block and label 1 the
   // function, so 2 doesn't exist. One parameter and one declared local give the indices 0 and 1,
   // so 2 is undefined. A branch to a loop goes to its start and needs no value, whereas a branch
   // to an i32 block does; this is why one br_table can't mix them.
   return {
       {"only end", fn({0x0b}), "", ""},
       {"only end with a result", fn({0x0b}, i32_result), "wrong type", "wrong type"},
       {"value left over", fn({0x41, 0, 0x0b}), "unexpected end", "unexpected end"},
       {"nop after the final end", fn({0x0b, 0x01}), "", "failed parsing function body, expected 'end'"},
       {"end after the final end", fn({0x0b, 0x01, 0x0b}), "code after function end", "function too short"},
       {"drop after the final end", fn({0x0b, 0x1a, 0x0b}), "code after function end", "function too short"},
       {"closed block after the final end", fn({0x0b, 0x02, 0x40, 0x0b}), "", "function too short"},
       {"open block after the final end", fn({0x0b, 0x02, 0x40}), "function body too long",
        "failed parsing function body, expected 'end'"},
       {"block type 0x00", fn({0x02, 0x00, 0x0b, 0x0b}), "", "Invalid type code in block", ""},
       {"loop type 0x00", fn({0x03, 0x00, 0x0b, 0x0b}), "", "Invalid type code in loop", ""},
       {"block type 0x80", fn({0x02, 0x80, 0x0b, 0x0b}), "Invalid type code in block", "Invalid type code in block"},
       {"if type 0x7b", fn({0x41, 0, 0x04, 0x7b, 0x0b, 0x0b}), "Invalid type code in if", "Invalid type code in if"},
       {"empty local entry typed 0x00", with_locals(fn({0x0b}), {{0, 0x00}}), "", "invalid local type", ""},
       {"local of type 0x40", with_locals(fn({0x0b}), {{1, 0x40}}), "invalid local type", "invalid local type"},
       {"i32.load align 3", with_memory(fn({0x41, 0, 0x28, 3, 0, 0x1a, 0x0b})), "alignment cannot be greater than size.",
        "alignment cannot be greater than size."},
       {"i32.load align 2 offset max", with_memory(fn({0x41, 0, 0x28, 2, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x1a, 0x0b})), "", ""},
       {"i64.load8_u align 1", with_memory(fn({0x41, 0, 0x31, 1, 0, 0x1a, 0x0b})), "alignment cannot be greater than size.",
        "alignment cannot be greater than size."},
       {"load without memory", fn({0x41, 0, 0x28, 2, 0, 0x1a, 0x0b}), "load requires memory", "load requires memory"},
       {"store without memory", fn({0x41, 0, 0x41, 0, 0x36, 2, 0, 0x0b}), "store requires memory", "store requires memory"},
       {"memory.grow reserved 1", with_memory(fn({0x41, 0, 0x40, 1, 0x1a, 0x0b})), "memory.grow must end with 0x00",
        "memory.grow must end with 0x00"},
       {"memory.grow without memory", fn({0x41, 0, 0x40, 1, 0x1a, 0x0b}), "memory.grow requires memory",
        "memory.grow requires memory"},
       {"memory.size reserved 1", with_memory(fn({0x3f, 1, 0x1a, 0x0b})), "memory.size must end with 0x00",
        "memory.size must end with 0x00"},
       {"call_indirect without table", fn({0x11, 0, 0, 0x0b}), "call_indirect requires a table",
        "call_indirect requires a table"},
       {"call_indirect reserved 1", with_table(fn({0x41, 0, 0x11, 0, 1, 0x0b})), "call_indirect must end with 0x00.",
        "call_indirect must end with 0x00."},
       {"call_indirect bad type", with_table(fn({0x41, 0, 0x11, 5, 0, 0x0b})), "vector read out of bounds",
        "vector read out of bounds"},
       {"if with result, no else", fn({0x41, 1, 0x04, 0x7f, 0x41, 2, 0x0b, 0x0b}, i32_result), "wrong type", "wrong type"},
       {"if with result and else", fn({0x41, 1, 0x04, 0x7f, 0x41, 2, 0x05, 0x41, 3, 0x0b, 0x0b}, i32_result), "", ""},
       {"second else", fn({0x41, 1, 0x04, 0x40, 0x05, 0x05, 0x0b, 0x0b}), "else outside if", "else outside if"},
       {"else in a block", fn({0x02, 0x40, 0x05, 0x0b, 0x0b}), "else outside if", "else outside if"},
       {"br 1 from a block", fn({0x02, 0x40, 0x0c, 1, 0x0b, 0x0b}), "", ""},
       {"br 2 from a block", fn({0x02, 0x40, 0x0c, 2, 0x0b, 0x0b}), "invalid label", "invalid label"},
       {"br_table mixing loop and i32 block",
        fn({0x02, 0x7f, 0x03, 0x40, 0x41, 0, 0x41, 0, 0x0e, 2, 0, 1, 0, 0x0b, 0x41, 0, 0x0b, 0x1a, 0x0b}),
        "br_table labels must have the same type", "br_table labels must have the same type"},
       {"br_table without labels", fn({0x02, 0x40, 0x41, 0, 0x0e, 0, 0, 0x0b, 0x0b}), "", ""},
       {"br to loop needs no value", fn({0x03, 0x7f, 0x0c, 0, 0x0b, 0x1a, 0x0b}), "", ""},
       {"br to i32 block needs a value", fn({0x02, 0x7f, 0x0c, 0, 0x0b, 0x1a, 0x0b}), "wrong type", "wrong type"},
       {"sign extension", fn({0x41, 0, 0xc0, 0x1a, 0x0b}), "Illegal instruction", "Illegal instruction"},
       {"saturating prefix", fn({0xfc, 0, 0x0b}), "Illegal instruction", "Illegal instruction"},
       {"reserved 0x06", fn({0x06, 0x0b}), "Illegal instruction", "Illegal instruction"},
       {"i64.eqz on i32", fn({0x41, 0, 0x50, 0x1a, 0x0b}), "wrong type", "wrong type"},
       {"i64.eqz at block start", fn({0x50, 0x1a, 0x0b}), "wrong type", "wrong type"},
       {"drop at block start", fn({0x02, 0x40, 0x1a, 0x0b, 0x0b}), "unexpected pop", "unexpected pop"},
       {"add after unreachable", fn({0x00, 0x6a, 0x1a, 0x0b}), "", ""},
       {"three drops after unreachable", fn({0x00, 0x1a, 0x1a, 0x1a, 0x0b}), "", ""},
       {"select of unknowns becomes f64", fn({0x00, 0x1b, 0x9a, 0x1a, 0x0b}), "", ""},
       {"select of i32 and i64", fn({0x41, 0, 0x42, 0, 0x41, 0, 0x1b, 0x1a, 0x0b}), "incorrect types for select",
        "incorrect types for select"},
       {"two values out of a one-value block", fn({0x02, 0x7f, 0x41, 0, 0x41, 0, 0x0b, 0x1a, 0x0b}), "unexpected end",
        "unexpected end"},
       {"undefined local", with_locals(fn({0x20, 2, 0x1a, 0x0b}, functype({0x7f}, {})), {{1, 0x7e}}), "undefined local",
        "undefined local"},
       {"last local", with_locals(fn({0x20, 1, 0x50, 0x1a, 0x0b}, functype({0x7f}, {})), {{1, 0x7e}}), "", ""},
       {"set const global", [] {
           // Pushes an i32 and stores it in global 0, so the types match and only the missing
           // mutability can fail.
           auto f = fn({0x41, 0, 0x24, 0, 0x0b});
           // One global of type i32, with mutability 0 for constant and the initial value
           // i32.const 0.
           f.globals = {1, 0x7f, 0, 0x41, 0, 0x0b};
           return f;
        }(),
        "cannot set const global", "cannot set const global"},
       {"global out of range", fn({0x23, 0, 0x1a, 0x0b}), "vector read out of bounds", "vector read out of bounds"},
       {"call out of range", fn({0x10, 1, 0x0b}), "vector read out of bounds", "vector read out of bounds"},
       {"empty instruction part", [] {
           single_function f;
           // Not even the final end is present, so the parser runs out of bytes where it expects
           // an instruction.
           f.code = {};
           return f;
        }(),
        "overbounding pointer", "overbounding pointer"},
   };
}

// Builds each body once and parses it under three sets of options. The row's name goes into the
// message, because a failure would otherwise point only to this loop.
TEST(zul_vm_body_validation, table_of_bodies) {
   for (const auto& c : cases()) {
      bytes m = c.f.build();
      EXPECT_EQ(parse_error<setcode_options>(m), c.setcode) << c.name << " (setcode)";
      EXPECT_EQ(parse_error<limits_config>(m), c.config) << c.name << " (limits)";
      // A row without a text of its own for apply expects the same result as under the limits. An
      // explicitly empty text is different: it demands success.
      EXPECT_EQ(parse_error<apply_options>(m, apply_options{65536, 0}), c.apply.value_or(c.config))
          << c.name << " (apply)";
   }
}

// The function itself counts as one level, so a body with one block needs a limit of 2. A limit of
// 1 still allows a flat body, and 0 refuses even that.
TEST(zul_vm_body_validation, nesting_limit_counts_the_function) {
   limits_config one;
   one.max_nested_structures = 1;
   EXPECT_EQ(parse_error(fn({0x02, 0x40, 0x0b, 0x0b}).build(), one), "nested structures validation failure");
   EXPECT_EQ(parse_error(fn({0x0b}).build(), one), "");
   limits_config zero;
   zero.max_nested_structures = 0;
   EXPECT_EQ(parse_error(fn({0x0b}).build(), zero), "nested structures validation failure");
   limits_config two;
   two.max_nested_structures = 2;
   EXPECT_EQ(parse_error(fn({0x02, 0x40, 0x0b, 0x0b}).build(), two), "");
}

TEST(zul_vm_body_validation, body_size_limit) {
   single_function f = fn({0x01, 0x01, 0x0b});
   bytes m = f.build();
   limits_config exact;
   // The limit is inclusive: 1 + 3 = 4 bytes pass at 4 and fail at 3.
   exact.max_code_bytes = 4; // one byte of local declarations and three of code
   EXPECT_EQ(parse_error(m, exact), "");
   exact.max_code_bytes = 3;
   EXPECT_EQ(parse_error(m, exact), "Function body too large");
}

// Declared locals and pushed operands share one budget of 16 bytes, with 4 for an i32 and 8 for an
// i64.
TEST(zul_vm_body_validation, local_byte_budget) {
   limits_config cfg;
   cfg.max_func_local_bytes = 16;
   // Four i32 locals take 4 * 4 = 16 bytes and just fit. In the next case a single pushed constant
   // makes 20, even though it is dropped again.
   EXPECT_EQ(parse_error(with_locals(fn({0x0b}), {{4, 0x7f}}).build(), cfg), "");
   EXPECT_EQ(parse_error(with_locals(fn({0x41, 0, 0x1a, 0x0b}), {{4, 0x7f}}).build(), cfg), "local variable limit exceeded");
   // Two i64 and one i32 make 2 * 8 + 4 = 20 bytes, too many before any instruction runs.
   EXPECT_EQ(parse_error(with_locals(fn({0x0b}), {{2, 0x7e}, {1, 0x7f}}).build(), cfg), "local variable limit exceeded");
   // Without locals, four i32 constants use up the 16 bytes and the fifth in the next body is
   // over.
   bytes four = {0x41, 0, 0x41, 0, 0x41, 0, 0x41, 0, 0x1a, 0x1a, 0x1a, 0x1a, 0x0b};
   EXPECT_EQ(parse_error(fn(four).build(), cfg), "");
   bytes five = {0x41, 0, 0x41, 0, 0x41, 0, 0x41, 0, 0x41, 0, 0x0b};
   EXPECT_EQ(parse_error(fn(five).build(), cfg), "local variable limit exceeded");
   // A budget of zero refuses the first push.
   cfg.max_func_local_bytes = 0;
   EXPECT_EQ(parse_error(fn({0x41, 0, 0x1a, 0x0b}).build(), cfg), "local variable limit exceeded");
   // The same five constants are never dropped, so without a budget the parser gets as far as the
   // end and complains about the values left over.
   EXPECT_EQ(parse_error<setcode_options>(fn(five).build()), "unexpected end") << "no budget without the limit";
}

TEST(zul_vm_body_validation, stale_bytes_of_branches_accumulate) {
   // block, i64.const 0, br 0, end: the discarded i64 stays charged.
   bytes code;
   // The br discards the i64 without a pop, and closing the block doesn't return its 8 bytes.
   // Three rounds add up to 24, which fails at 16 and passes at exactly 24.
   for (int i = 0; i < 3; ++i)
      code.insert(code.end(), {0x02, 0x40, 0x42, 0, 0x0c, 0, 0x0b});
   code.push_back(0x0b);
   limits_config cfg;
   cfg.max_func_local_bytes = 16;
   EXPECT_EQ(parse_error(fn(code).build(), cfg), "local variable limit exceeded");
   cfg.max_func_local_bytes = 24;
   EXPECT_EQ(parse_error(fn(code).build(), cfg), "");
}

// Five i32 constants would need 20 bytes and break the budget of 16, as in local_byte_budget. They
// pass here because nothing is charged any more after the second unreachable, even once its block
// has ended.
TEST(zul_vm_body_validation, double_unreachable_stops_charging) {
   // block, unreachable, unreachable, end, then five i32 constants and their drops.
   bytes code = {0x02, 0x40, 0x00, 0x00, 0x0b};
   for (int i = 0; i < 5; ++i)
      code.insert(code.end(), {0x41, 0});
   // The drops empty the stack again, so that the only possible complaint is about the budget.
   for (int i = 0; i < 5; ++i)
      code.push_back(0x1a);
   code.push_back(0x0b);
   limits_config cfg;
   cfg.max_func_local_bytes = 16;
   EXPECT_EQ(parse_error(fn(code).build(), cfg), "");
}

TEST(zul_vm_body_validation, max_stack_counts_declared_locals_and_depth) {
   // Pushes five i64 constants before dropping them, so the operand stack is 5 deep at most.
   bytes code = {0x42, 0, 0x42, 0, 0x42, 0, 0x42, 0, 0x42, 0, 0x1a, 0x1a, 0x1a, 0x1a, 0x1a, 0x0b};
   single_function f = with_locals(fn(code, functype({0x7f, 0x7f}, {})), {{3, 0x7e}});
   module mod;
   // The module is passed in to receive the parse result. ASSERT stops the test on an error, since
   // max_stack would then mean nothing.
   ASSERT_EQ(parse_error<setcode_options>(f.build(), {}, &mod), "");
   // Three declared locals plus a depth of 5 make 8. The two parameters are not counted, or it
   // would be 10; values count as one element whatever their size.
   EXPECT_EQ(mod.max_stack, 8u);
}

} // namespace
