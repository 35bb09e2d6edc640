// The module-level parse: header, sections, limits of each option set.

#include "parse_helpers.hpp"

#include <gtest/gtest.h>

using namespace korvo::vm;
using namespace zul_test;

namespace {

// One input with two expected outcomes, because the option sets disagree on some modules. Both
// strings are compared with the whole detail text, so a change to an engine message has to be
// repeated here.
struct parse_case {
   const char* name;
   bytes input;
   std::string setcode; ///< expected error under setcode_options ("" = accepted)
   std::string config;  ///< expected error under the on-chain limits
};

const bytes empty_type = functype({}, {});

// Several cases sit in pairs on either side of a limit. 65536 pages pass under setcode_options and
// 65537 do not; 528 pass under limits_config and 529 do not. An input should break one rule at a
// time, since the parse stops at the first error: section id 12 with a length of 5 but one byte of
// payload reports the pointer bound, not the bad id.
std::vector<parse_case> cases() {
   // Holds the type and function sections without the module header, so a case can put header in
   // front and further sections behind. Those must come in rising id order and before code_one, or
   // the case would end in "section out of order" instead of the error it is meant to reach.
   bytes one_func = cat({section(1, vec({empty_type})), section(3, {1, 0})});
   // The smallest body: no local declarations and a lone end opcode. The section comes out as 10,
   // 4, 1, 2, 0, 0x0b, that is id, payload size, body count, body size, local count, end.
   bytes code_one = section(10, vec({body({}, {0x0b})}));
   // Where the columns differ, the on-chain limits are the stricter set or fail earlier. Memory
   // flags 2 and 3 pass under setcode_options, and flags 3 still carries a maximum. The data
   // offset byte 0x7f is signed LEB128 for -1, which only the limits reject. The count ff ff ff ff
   // 0f is 4294967295: the limits refuse it against max_section_elements before allocating, while
   // setcode_options goes on until the arena refuses.
   return {
       {"header only", header, "", ""},
       {"three bytes", {0x00, 0x61, 0x73}, "guarded ptr out of bounds", "guarded ptr out of bounds"},
       {"empty input", {}, "guarded ptr out of bounds", "guarded ptr out of bounds"},
       {"bad magic", {0x00, 0x61, 0x73, 0x6e, 1, 0, 0, 0}, "magic number did not match", "magic number did not match"},
       {"version 2", {0x00, 0x61, 0x73, 0x6d, 2, 0, 0, 0}, "version number did not match", "version number did not match"},
       {"two type sections", module_of({section(1, {0}), section(1, {0})}), "section out of order", "section out of order"},
       {"import after function", module_of({section(1, {0}), section(3, {0}), section(2, {0})}), "section out of order",
        "section out of order"},
       {"custom sections anywhere", module_of({section(0, str("a")), section(1, {0}), section(0, str("b")), section(0, str("c"))}),
        "", ""},
       {"section id 12", module_of({section(12, {0})}), "error invalid section id", "error invalid section id"},
       {"section id 12 too long", module_of({{12, 5, 0}}), "guarded ptr out of bounds", "guarded ptr out of bounds"},
       {"spare byte in section", module_of({section(1, {0, 0})}), "guarded_ptr not advanced", "guarded_ptr not advanced"},
       {"function without code", module_of({section(1, vec({empty_type})), section(3, {1, 0})}),
        "code section must have the same size as the function section",
        "code section must have the same size as the function section"},
       {"code without function", module_of({section(1, vec({empty_type})), code_one}), "vector read out of bounds",
        "vector read out of bounds"},
       {"one function", cat({header, one_func, code_one}), "", ""},
       {"two tables", module_of({section(4, {2, 0x70, 0, 1, 0x70, 0, 1})}), "number of section elements exceeded limit",
        "number of section elements exceeded limit"},
       {"two memories", module_of({section(5, {2, 0, 1, 0, 1})}), "number of section elements exceeded limit",
        "number of section elements exceeded limit"},
       {"table of externref", module_of({section(4, {1, 0x6f, 0, 1})}), "table must have type anyfunc",
        "table must have type anyfunc"},
       {"memory 65536 pages", module_of({section(5, cat({{1, 0}, uleb(65536)}))}), "", "initial memory out of range"},
       {"memory 65537 pages", module_of({section(5, cat({{1, 0}, uleb(65537)}))}), "initial memory out of range",
        "initial memory out of range"},
       {"memory 528 pages", module_of({section(5, cat({{1, 0}, uleb(528)}))}), "", ""},
       {"memory 529 pages", module_of({section(5, cat({{1, 0}, uleb(529)}))}), "", "initial memory out of range"},
       {"memory max below min", module_of({section(5, {1, 1, 2, 1})}), "maximum must be at least minimum",
        "maximum must be at least minimum"},
       {"memory max 65537", module_of({section(5, cat({{1, 1, 0}, uleb(65537)}))}), "maximum memory out of range",
        "maximum memory out of range"},
       {"memory flags 2", module_of({section(5, {1, 2, 1})}), "", "invalid flags"},
       {"memory flags 3 reads a maximum", module_of({section(5, {1, 3, 1, 2})}), "", "invalid flags"},
       {"table max below min", module_of({section(4, {1, 0x70, 1, 2, 1})}), "table max size less than min size",
        "table max size less than min size"},
       {"table 1025 elements", module_of({section(4, cat({{1, 0x70, 0}, uleb(1025)}))}), "", "table size exceeds limit"},
       {"return count 2", module_of({section(1, {1, 0x60, 0, 2, 0x7f, 0x7f})}), "invalid function return count",
        "invalid function return count"},
       {"return count as two-byte leb", module_of({section(1, {1, 0x60, 0, 0x81, 0x00})}), "invalid function return count",
        "invalid function return count"},
       {"bad form", module_of({section(1, {1, 0x61, 0, 0})}), "invalid function type", "invalid function type"},
       {"bad param", module_of({section(1, {1, 0x60, 1, 0x7b, 0})}), "invalid function param type",
        "invalid function param type"},
       {"bad result", module_of({section(1, {1, 0x60, 0, 1, 0x40})}), "invalid function return type",
        "invalid function return type"},
       {"memory import", module_of({section(2, cat({{1}, str("env"), str("m"), {2, 0, 1}}))}),
        "only function imports are supported", "only function imports are supported"},
       {"import type index out of range", module_of({section(1, vec({empty_type})), section(2, cat({{1}, str("env"), str("f"), {0, 1}}))}),
        "Invalid function type", "Invalid function type"},
       {"function export out of range", cat({header, one_func, section(7, cat({{1}, str("f"), {0, 1}})), code_one}),
        "function export out of range", "function export out of range"},
       {"memory export out of range", module_of({section(7, cat({{1}, str("m"), {2, 0}}))}), "memory export out of range",
        "memory export out of range"},
       {"unknown export kind", module_of({section(7, cat({{1}, str("m"), {4, 0}}))}), "Unknown export kind",
        "Unknown export kind"},
       {"duplicate export across kinds",
        cat({header, one_func, section(6, cat({{1, 0x7f, 0, 0x41, 0, 0x0b}})),
             section(7, cat({{2}, str("x"), {0, 0}, str("x"), {3, 0}})), code_one}),
        "duplicate export name", "duplicate export name"},
       {"start with a parameter",
        cat({header, section(1, vec({functype({0x7f}, {})})), section(3, {1, 0}), section(8, {0}),
             section(10, vec({body({}, {0x0b})}))}),
        "wrong type for start", "wrong type for start"},
       {"start out of range", cat({header, one_func, section(8, {1}), code_one}), "vector read out of bounds",
        "vector read out of bounds"},
       {"element without table", cat({header, one_func, section(9, {1, 0, 0x41, 0, 0x0b, 1, 0}), code_one}),
        "table not declared", "table not declared"},
       {"element table index 1", cat({header, one_func, section(4, {1, 0x70, 0, 1}), section(9, {1, 1, 0x41, 0, 0x0b, 1, 0}), code_one}),
        "only table index of 0 is supported", "only table index of 0 is supported"},
       {"element of undefined function", cat({header, one_func, section(4, {1, 0x70, 0, 1}), section(9, {1, 0, 0x41, 0, 0x0b, 1, 1}), code_one}),
        "elem for undefined function", "elem for undefined function"},
       {"data without memory", module_of({section(11, {1, 0, 0x41, 0, 0x0b, 0})}), "data requires memory", "data requires memory"},
       {"empty data without memory", module_of({section(11, {0})}), "", ""},
       {"data at -1", module_of({section(5, {1, 0, 1}), section(11, {1, 0, 0x41, 0x7f, 0x0b, 1, 7})}), "",
        "out-of-bounds data section"},
       {"data longer than section", module_of({section(5, {1, 0, 1}), section(11, {1, 0, 0x41, 0, 0x0b, 5, 7})}),
        "guarded ptr out of bounds", "guarded ptr out of bounds"},
       {"data memory index 7", module_of({section(5, {1, 0, 1}), section(11, {1, 7, 0x41, 0, 0x0b, 1, 7})}), "", ""},
       {"i64 global with i32.const", module_of({section(6, {1, 0x7e, 0, 0x41, 0, 0x0b})}), "expected i32 initializer",
        "expected i32 initializer"},
       {"global from global.get", module_of({section(6, {1, 0x7f, 0, 0x23, 0, 0x0b})}),
        "initializer expression can only acception i32.const, i64.const, f32.const and f64.const",
        "initializer expression can only acception i32.const, i64.const, f32.const and f64.const"},
       {"constant without end", module_of({section(6, {1, 0x7f, 0, 0x41, 0, 0x01})}), "no end op found", "no end op found"},
       {"global of bad type", module_of({section(6, {1, 0x7b, 0, 0x41, 0, 0x0b})}), "invalid global content type",
        "invalid global content type"},
       {"mutability 2", module_of({section(6, {1, 0x7f, 2, 0x41, 0, 0x0b})}), "unused bits of unsigned leb128 must be 0",
        "unused bits of unsigned leb128 must be 0"},
       {"f32 global truncated", module_of({section(6, {1, 0x7d, 0, 0x43, 0, 0})}), "guarded ptr out of bounds",
        "guarded ptr out of bounds"},
       {"overlong name", module_of({section(0, {2, 0xc0, 0x80})}), "invalid utf8 encoding", "invalid utf8 encoding"},
       {"surrogate name", module_of({section(0, {3, 0xed, 0xa0, 0x80})}), "invalid utf8 encoding", "invalid utf8 encoding"},
       {"name above U+10FFFF", module_of({section(0, {4, 0xf4, 0x90, 0x80, 0x80})}), "invalid utf8 encoding",
        "invalid utf8 encoding"},
       {"four-byte name", module_of({section(0, {4, 0xf0, 0x9f, 0x98, 0x80})}), "", ""},
       {"name cut in a character", module_of({section(0, {2, 0xe2, 0x82})}), "overbounding pointer", "overbounding pointer"},
       {"name longer than section", module_of({section(0, {5, 'a'})}), "guarded ptr out of bounds", "guarded ptr out of bounds"},
       {"count beyond the arena", module_of({section(1, {0xff, 0xff, 0xff, 0xff, 0x0f})}), "Allocated too much memory",
        "number of section elements exceeded limit"},
   };
}

TEST(zul_vm_parser, table_of_modules) {
   // Each parse_error call builds its own module and parser, so no case can affect a later one.
   // The streamed name and option set identify a failing row, as the whole table shares these two
   // checks.
   for (const auto& c : cases()) {
      EXPECT_EQ(parse_error<setcode_options>(c.input), c.setcode) << c.name << " (setcode)";
      EXPECT_EQ(parse_error<limits_config>(c.input), c.config) << c.name << " (limits)";
   }
}

// An element segment that overruns its table does not fail the parse. The message is left in
// deferred_error, so a caller that looks only at the raised error would take the module as good.
TEST(zul_vm_parser, element_out_of_table_is_deferred) {
   // The table has 10 slots. The segment bytes read as one segment, table 0, i32.const 8, end,
   // then three function indices, all 0. It would cover slots 8, 9 and 10, and slot 10 does not
   // exist.
   bytes m = cat({header, section(1, vec({empty_type})), section(3, {1, 0}), section(4, {1, 0x70, 0, 10}),
                  section(9, cat({{1, 0, 0x41, 8, 0x0b, 3, 0, 0, 0}})), section(10, vec({body({}, {0x0b})}))});
   module mod;
   EXPECT_EQ(parse_error<setcode_options>(m, {}, &mod), "");
   ASSERT_NE(mod.deferred_error, nullptr);
   EXPECT_STREQ(mod.deferred_error, "elem out of range");
   // Slot 8 is inside the table, yet it keeps the empty marker: the overrunning segment does not
   // write even its first entry.
   EXPECT_EQ(mod.tables[0].table[8], 0xFFFFFFFFu);
   bytes fits = m;
   // offset 7: the three elements fit
   module mod2;
   // Offset 7 covers slots 7, 8 and 9, ending exactly on the last slot of the ten.
   bytes ok = cat({header, section(1, vec({empty_type})), section(3, {1, 0}), section(4, {1, 0x70, 0, 10}),
                   section(9, cat({{1, 0, 0x41, 7, 0x0b, 3, 0, 0, 0}})), section(10, vec({body({}, {0x0b})}))});
   EXPECT_EQ(parse_error<setcode_options>(ok, {}, &mod2), "");
   EXPECT_EQ(mod2.deferred_error, nullptr);
   // Slot 9 now holds function 0, while slot 6, just before the segment, still has the empty
   // marker. Together they pin both the end and the start of the write.
   EXPECT_EQ(mod2.tables[0].table[9], 0u);
   EXPECT_EQ(mod2.tables[0].table[6], 0xFFFFFFFFu);
}

// Each limit is tested with a value that just reaches it and one that goes past it, so an
// off-by-one in either direction shows up.
TEST(zul_vm_parser, limits_are_inclusive) {
   limits_config cfg;
   // An i64 global takes 8 bytes, so one mutable global meets this limit exactly and two need 16.
   cfg.max_mutable_global_bytes = 8;
   bytes one = module_of({section(6, {1, 0x7e, 1, 0x42, 0, 0x0b})});
   bytes two = module_of({section(6, {2, 0x7e, 1, 0x42, 0, 0x0b, 0x7e, 1, 0x42, 0, 0x0b})});
   // Three immutable i64 globals would come to 24 bytes. They must pass, because only mutable
   // globals count towards the limit.
   bytes immutable = module_of({section(6, {3, 0x7e, 0, 0x42, 0, 0x0b, 0x7e, 0, 0x42, 0, 0x0b, 0x7e, 0, 0x42, 0, 0x0b})});
   EXPECT_EQ(parse_error(one, cfg), "");
   EXPECT_EQ(parse_error(two, cfg), "mutable globals exceeded limit");
   EXPECT_EQ(parse_error(immutable, cfg), "");

   limits_config names;
   // The module name "env" is itself three bytes long and stays within the limit, so the failure
   // for "abcd" can come only from the field name.
   names.max_symbol_bytes = 3;
   auto import_named = [](const std::string& n) {
      return module_of({section(1, vec({functype({}, {})})), section(2, cat({{1}, str("env"), str(n), {0, 0}}))});
   };
   EXPECT_EQ(parse_error(import_named("abc"), names), "");
   EXPECT_EQ(parse_error(import_named("abcd"), names), "name too long");
   // The setcode options accept a name of 100000 bytes, far above the 8192 that limits_config
   // allows by default.
   EXPECT_EQ(parse_error<setcode_options>(import_named(std::string(100000, 'a'))), "");

   limits_config sections;
   // The limit applies to the number of entries, not their bytes: two empty types pass and three
   // do not.
   sections.max_section_elements = 2;
   EXPECT_EQ(parse_error(module_of({section(1, vec({empty_type, empty_type}))}), sections), "");
   EXPECT_EQ(parse_error(module_of({section(1, vec({empty_type, empty_type, empty_type}))}), sections),
             "number of section elements exceeded limit");

   limits_config data;
   // The limit is on the end of the segment, not its offset. One byte at offset 15 ends at 16 and
   // passes; at offset 16 it ends at 17 and fails, although the one-page memory has ample room.
   // Offsets written as a single byte here must stay below 64, because bit 0x40 is the sign in
   // signed LEB128.
   data.max_linear_memory_init = 16;
   EXPECT_EQ(parse_error(module_of({section(5, {1, 0, 1}), section(11, {1, 0, 0x41, 15, 0x0b, 1, 7})}), data), "");
   EXPECT_EQ(parse_error(module_of({section(5, {1, 0, 1}), section(11, {1, 0, 0x41, 16, 0x0b, 1, 7})}), data),
             "out-of-bounds data section");
}

TEST(zul_vm_parser, parse_fills_the_module) {
   // One module with many sections filled in, so a field read from the wrong place shows up. The
   // import takes function index 0 and has type 1, the empty type. The only defined function has
   // type 0, taking i32 and i64 and returning f64, and is index 1, which is what "apply" exports.
   bytes m = cat({header, section(1, vec({functype({0x7f, 0x7e}, {0x7c}), empty_type})),
                  section(2, cat({{1}, str("env"), str("f"), {0, 1}})), section(3, {1, 0}), section(5, {1, 1, 2, 3}),
                  section(6, {1, 0x7d, 1, 0x43, 0, 0, 0x80, 0x3f, 0x0b}), section(7, cat({{1}, str("apply"), {0, 1}})),
                  section(10, vec({body({{2, 0x7f}, {0, 0x00}}, {0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b})})),
                  section(11, {1, 0, 0x41, 4, 0x0b, 2, 0xaa, 0xbb})});
   module mod;
   // Stops the test on a failed parse, since the checks below index into vectors that only a
   // successful parse is sure to have filled.
   ASSERT_EQ(parse_error<setcode_options>(m, {}, &mod), "");
   EXPECT_EQ(mod.types.size(), 2u);
   EXPECT_EQ(mod.types[0].param_types.size(), 2u);
   EXPECT_EQ(mod.types[0].return_type, 0x7c);
   EXPECT_EQ(as_string_view(mod.imports[0].module_str), "env");
   // The memory bytes 1, 1, 2, 3 are the count, the flag for a maximum, the initial size and the
   // maximum.
   EXPECT_EQ(mod.memories[0].limits.initial, 2u);
   EXPECT_EQ(mod.memories[0].limits.maximum, 3u);
   // The f32 constant is kept as its bit pattern. The little-endian bytes 00 00 80 3f give
   // 0x3f800000, which is 1.0.
   EXPECT_EQ(mod.globals[0].init.value.f32, 0x3f800000u);
   EXPECT_EQ(mod.globals[0].type.mutability, 1);
   EXPECT_EQ(mod.get_exported_function("apply"), 1u);
   // Counts declaration entries, not single locals: {2, 0x7f} and {0, 0x00} stay two entries,
   // though together they declare two locals.
   EXPECT_EQ(mod.code[0].locals.size(), 2u);
   EXPECT_EQ(mod.code[0].locals[1].type, 0x7f) << "an empty local entry is typed i32";
   // Covers the instruction bytes alone: one opcode, eight bytes of f64 constant and the end
   // opcode make 10. The five bytes of local declarations before them are left out.
   EXPECT_EQ(mod.code[0].size, 10u);
   EXPECT_EQ(mod.data[0].offset.value.i32, 4);
   EXPECT_EQ(mod.data[0].data[1], 0xbb);
   // One entry for the import and one for the defined function, as the index space covers both.
   EXPECT_EQ(mod.function_type_canon.size(), 2u);
   // The two parameters are not part of the figure, or it would be 5. The f64 operand counts as
   // one slot, just as each i32 local does.
   EXPECT_EQ(mod.max_stack, 3u) << "two declared locals and one operand";
}

} // namespace
