// The chain's rules for new contract code: the instruction rules (unknown opcodes, large
// offsets, nesting), the module rules, and the whole check with its controller faked and its
// zul-vm steps faked or real. The differential table pins, per crafted module, what the module
// decoder, the module rules, the instruction rules and zul-vm (under its set-code options and
// under the on-chain limits) each say, and what the whole check answers.

#include "wasm/wasm_code_builder.hpp"

#include <korvo/chain/wasm_korvo_validation.hpp>
#include <korvo/chain/webassembly/zul_vm_setcode_check.hpp>

#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace korvo::chain;
using namespace korvo::chain::wasm_validations;
using IR::FunctionType;
using IR::ResultType;
using IR::ValueType;
using wasm_test::code;

namespace {

// Crafts small modules around one valid contract, changes them in chosen ways and compares each
// verdict with an expected code and message format. Refusals reach the tests through refusal_of,
// which turns a chain exception into a comparable value, so acceptance is an empty optional.
// fake_chain supplies the callbacks of validate_new_contract_code and counts the zul-vm steps,
// which shows whether a stage was reached. The nesting counter in nested_validator is static state
// shared by the tests, so those that call validate_instructions directly and depend on depth set
// it first.
const FunctionType* apply_type() {
   return FunctionType::get(ResultType::none, {ValueType::i64, ValueType::i64, ValueType::i64});
}

/// A contract that passes every rule: apply(i64, i64, i64) exported, one page of memory.
IR::Module valid_contract(std::vector<uint8_t> body = code().end()) {
   // The one function is type 0 and function index 0. Imports come first in the function index
   // space, so a test that adds an import must also reconsider the index of the apply export.
   IR::Module m = wasm_test::module_with(apply_type(), {std::move(body)});
   m.memories.defs.push_back({{{1, IR::noIndex}}});
   m.exports.push_back({"apply", IR::ObjectKind::function, 0});
   return m;
}

IR::InitializerExpression i32_const(int32_t v) {
   IR::InitializerExpression e;
   e.type = IR::InitializerExpression::Type::i32_const;
   e.i32 = v;
   return e;
}

/// The error's code and format, or nothing.
struct refusal {
   // Holds the raw format string rather than the rendered text, so placeholders such as ${k} stay
   // in the expected messages and their values need a test of their own.
   int64_t code = 0;
   std::string format;
   bool operator==(const refusal&) const = default;
};
// Lets gtest print both sides in readable form when a comparison of refusals fails.
std::ostream& operator<<(std::ostream& out, const refusal& r) { return out << r.code << " \"" << r.format << "\""; }

// Runs the check and turns a jx::exception into its code and first log format; an empty log gives
// an empty format. Other exception types pass through, which missing_protocol_state relies on to
// see std::out_of_range.
std::optional<refusal> refusal_of(const std::function<void()>& check) {
   try {
      check();
   } catch (const jx::exception& e) {
      return refusal{e.code(), e.get_log().empty() ? std::string() : e.get_log().at(0).get_format()};
   }
   return std::nullopt;
}

/// The check with the controller and zul-vm faked; records which zul-vm step ran.
struct fake_chain {
   // The flags are read when a callback runs, not when the environment is built, so a test may
   // flip them between two checks on the same environment.
   bool limits_active = false;
   // Starts as true so that the nesting rule is in force unless a test turns it off.
   bool speculative = true;
   int zul_vm_calls = 0;
   int zul_vm_configured_calls = 0;
   bool protocol_state_present = true;

   // The callables are matched by position with the members of new_code_environment, so their
   // order matters. Those that read or count state capture this, so the fake_chain must stay in
   // place and outlive the environment it returns.
   new_code_environment environment() {
      return {
          [this] {
             if (!protocol_state_present) throw std::out_of_range("unknown key (protocol_state_object)");
          },
          [this] { return limits_active; },
          [] { return default_wasm_configuration; },
          [this] { return speculative; },
          [this](const std::vector<char>&, const wasm_config& config) {
             // Shows that the configuration handed out by the third callback arrives unchanged at
             // the configured zul-vm step.
             EXPECT_EQ(config, default_wasm_configuration);
             ++zul_vm_configured_calls;
          },
          [this](const std::vector<char>&) { ++zul_vm_calls; },
      };
   }

   // Builds a fresh environment for each call, while the counters live in the object and add up
   // over several checks.
   std::optional<refusal> check(const std::vector<char>& bytes) {
      return refusal_of([&] { validate_new_contract_code(environment(), bytes); });
   }
};

// The encoder yields unsigned bytes but the checks take a vector of char, hence the copy.
std::vector<char> bytes_of(const IR::Module& module) {
   const std::vector<uint8_t> bytes = WASM::encode(module);
   return std::vector<char>(bytes.begin(), bytes.end());
}

// Expected code for refusals by the module rules and the instruction rules; serialization_error
// below is the one for refusals by the decoder and by zul-vm.
constexpr int64_t execution_error = 3070002;
constexpr int64_t serialization_error = 3070003;

// Walks the 23 load and store opcodes 0x28 to 0x3e with offsets on both sides of the limit. The
// bodies push no address operand, yet are accepted at small offsets, because validate_instructions
// is called directly, without the decoder's stack checks.
TEST(instruction_rules, large_offsets) {
   for (uint16_t opcode = 0x28; opcode <= 0x3e; ++opcode) {
      for (uint32_t offset : {0x20FFFFFu, 0x2100000u, 0xFFFFFFFFu}) {
         IR::Module m = valid_contract(code().mem(opcode, 0, offset).end());
         const auto r = refusal_of([&] { validate_instructions(m); });
         // The limit itself is allowed. 0x2100000 is 528 pages of 65536 bytes, so 0x20FFFFF is the
         // last byte offset within that size.
         if (offset <= maximum_memory_offset) {
            EXPECT_FALSE(r) << opcode;
         } else {
            EXPECT_EQ(r, (refusal{execution_error, "Smart contract used an invalid large memory store/load offset"}))
                << opcode;
         }
      }
   }
   // The alignment word plays no part; memory size operators carry no offset rule.
   IR::Module aligned = valid_contract(code().mem(0x29, 0xff, 16).op(0x3f).op(0x40).end());
   EXPECT_FALSE(refusal_of([&] { validate_instructions(aligned); }));
}

TEST(instruction_rules, unknown_opcode_is_blacklisted) {
   // 0x06 stands for an opcode without a rule of its own, so it must end up in the blacklist
   // refusal and not be skipped.
   IR::Module m = valid_contract(code().op(0x06).end());
   try {
      validate_instructions(m);
      FAIL() << "accepted";
   } catch (const wasm_execution_error& e) {
      EXPECT_EQ(e.get_log().at(0).get_format(), "Error, blacklisted opcode ${op} ");
      // The argument is the fixed text "error", not the number of the opcode, so the message does
      // not tell which opcode was met.
      EXPECT_EQ(e.get_log().at(0).get_data()["op"].as_string(), "error");
   }
}

// Gives n blocks inside one another, then n ends, then the function's own end. For n = 2 the
// stream is block, block, end, end, end.
std::vector<uint8_t> nested_blocks(int n) {
   code c;
   for (int i = 0; i < n; ++i) c.block(0x02);
   for (int i = 0; i < n; ++i) c.end();
   return c.end();
}

// The groups follow one another, so the real nesting never exceeds one level. The counter still
// gains one per group: if and else each add one and the single end takes one away.
std::vector<uint8_t> if_else_groups(int n) {
   code c;
   for (int i = 0; i < n; ++i) c.u32(0x41, 1).block(0x04).op(0x05).end();
   return c.end();
}

// Pins the exact arithmetic of the counter, including where it differs from real nesting. Depth
// 1023 is accepted and 1024 refused; an else counts as an opening, and the count carries over from
// one body to the next.
TEST(instruction_rules, nesting_counter) {
   struct Case {
      const char* what;
      std::vector<std::vector<uint8_t>> bodies;
      bool disabled;
      uint16_t depth_after;  ///< when accepted
      bool refused;
   };
   // One body of 600 groups ends at 600, and the function's end brings it to 599, the highest
   // value on the way being 601. A second such body starts from 599 and reaches 1024 at the else
   // of its 424th group, so the pair is refused although either body alone would pass.
   const Case cases[] = {
       // The function's own end, met at depth 0 after the blocks closed, counts up to 1.
       {"1023 nested blocks", {nested_blocks(1023)}, false, 1, false},
       {"1024 nested blocks", {nested_blocks(1024)}, false, 0, true},
       {"1024 nested blocks without speculative block", {nested_blocks(1024)}, true, 0, false},
       {"block end block end", {code().block(0x02).end().block(0x02).end()}, false, 0, false},
       {"if else end leaves one level", {code().u32(0x41, 1).block(0x04).op(0x05).end()}, false, 1, false},
       {"end at depth 0 counts up", {code().end()}, false, 1, false},
       {"two bodies of 600 if-else groups", {if_else_groups(600), if_else_groups(600)}, false, 0, true},
       {"one body of 600 if-else groups", {if_else_groups(600)}, false, 599, false},
   };
   for (const Case& c : cases) {
      IR::Module m = wasm_test::module_with(FunctionType::get(), c.bodies);
      // Both static members are set before each case; otherwise the depth left by the previous
      // case would shift the expected result of the next one.
      nested_validator::disabled = c.disabled;
      nested_validator::depth = 0;
      const auto r = refusal_of([&] { validate_instructions(m); });
      if (c.refused) {
         EXPECT_EQ(r, (refusal{execution_error, "Nested depth exceeded"})) << c.what;
      } else {
         EXPECT_FALSE(r) << c.what;
         // With the validator disabled the depth is not compared, only the acceptance.
         if (!c.disabled) {
            EXPECT_EQ(nested_validator::depth, c.depth_after) << c.what;
         }
      }
   }
   // Puts the shared state back so that later tests do not inherit the flag or the depth of the
   // last case.
   nested_validator::disabled = false;
   nested_validator::depth = 0;
}

// The change is applied to a fresh valid contract, so a refusal can be put down to that change
// alone.
struct module_case {
   const char* what;
   std::function<void(IR::Module&)> change;
   std::string error;  ///< format of the wasm_execution_error, or ""
};

// Most limits are tested as a pair, the largest accepted value and the next one. Examples are 528
// and 529 pages, 1024 and 1025 table elements, and 256 and 257 mutable i32 globals, that is 1024
// and 1028 bytes. A data segment may end exactly at 65536, so one byte at 65535 passes and two do
// not.
TEST(module_rules, each_rule) {
   const module_case cases[] = {
       {"valid", [](IR::Module&) {}, ""},
       {"528 pages", [](IR::Module& m) { m.memories.defs[0].type.size.min = 528; }, ""},
       {"529 pages", [](IR::Module& m) { m.memories.defs[0].type.size.min = 529; },
        "Smart contract initial memory size must be less than or equal to ${k}KiB"},
       {"data at 65535, 1 byte", [](IR::Module& m) { m.dataSegments.push_back({0, i32_const(65535), {1}}); }, ""},
       {"data at 65535, 2 bytes", [](IR::Module& m) { m.dataSegments.push_back({0, i32_const(65535), {1, 2}}); },
        "Smart contract data segments must lie in first ${k}KiB"},
       {"data at -1", [](IR::Module& m) { m.dataSegments.push_back({0, i32_const(-1), {}}); },
        "Smart contract data segments must lie in first ${k}KiB"},
       {"data at an i64 offset",
        [](IR::Module& m) {
           // The segment is empty and its offset is 0, so nothing but the type of the offset
           // expression can cause the refusal.
           IR::InitializerExpression e;
           e.type = IR::InitializerExpression::Type::i64_const;
           e.i64 = 0;
           m.dataSegments.push_back({0, e, {}});
        },
        "Smart contract has unexpected memory base offset type"},
       {"table of 1024", [](IR::Module& m) { m.tables.defs.push_back({{IR::TableElementType::anyfunc, {1024, IR::noIndex}}}); }, ""},
       {"table of 1025", [](IR::Module& m) { m.tables.defs.push_back({{IR::TableElementType::anyfunc, {1025, IR::noIndex}}}); },
        "Smart contract table limited to ${t} elements"},
       {"256 mutable i32 globals",
        [](IR::Module& m) { m.globals.defs.assign(256, {{ValueType::i32, true}, i32_const(0)}); }, ""},
       {"257 mutable i32 globals",
        [](IR::Module& m) { m.globals.defs.assign(257, {{ValueType::i32, true}, i32_const(0)}); },
        "Smart contract has more than ${k} bytes of mutable globals"},
       {"many immutable globals",
        [](IR::Module& m) { m.globals.defs.assign(2000, {{ValueType::i64, false}, i32_const(0)}); }, ""},
       {"mutable global of type any",
        [](IR::Module& m) { m.globals.defs.push_back({{ValueType::any, true}, i32_const(0)}); },
        "Smart contract has unexpected global definition value type"},
       {"1024 i64 locals",
        [](IR::Module& m) {
           // Function 0 loses its parameters so that the locals alone count: 1024 times 8 is 8192
           // bytes, which is still accepted. apply moves to a second function with type 1, and the
           // export follows it, to keep the apply rule satisfied.
           m.types[0] = FunctionType::get();
           m.types.push_back(apply_type());
           m.functions.defs[0].localTypes.assign(1024, ValueType::i64);
           m.functions.defs.push_back({{1}, {}, code().end(), {}});
           m.exports[0].index = 1;
        },
        ""},
       {"1024 i64 locals and an i32 parameter",
        [](IR::Module& m) {
           // The same locals plus a 4-byte parameter make 8196 bytes, which shows that parameters
           // count towards the stack usage as well.
           m.types[0] = FunctionType::get(ResultType::none, {ValueType::i32});
           m.types.push_back(apply_type());
           m.functions.defs[0].localTypes.assign(1024, ValueType::i64);
           m.functions.defs.push_back({{1}, {}, code().end(), {}});
           m.exports[0].index = 1;
        },
        "Smart contract function has more than ${k} bytes of stack usage"},
       {"apply of two parameters",
        [](IR::Module& m) { m.types[0] = FunctionType::get(ResultType::none, {ValueType::i64, ValueType::i64}); },
        "Smart contract's apply function not exported; non-existent; or wrong type"},
       {"apply with a result",
        [](IR::Module& m) {
           // The parameters stay right, so the refusal comes from the result type alone.
           m.types[0] = FunctionType::get(ResultType::i32, {ValueType::i64, ValueType::i64, ValueType::i64});
        },
        "Smart contract's apply function not exported; non-existent; or wrong type"},
       {"Apply", [](IR::Module& m) { m.exports[0].name = "Apply"; },
        "Smart contract's apply function not exported; non-existent; or wrong type"},
       {"apply is a global", [](IR::Module& m) { m.exports[0].kind = IR::ObjectKind::global; },
        "Smart contract's apply function not exported; non-existent; or wrong type"},
       {"apply is an exported import",
        [](IR::Module& m) {
           // The import takes function index 0 and pushes the defined function to 1. The export
           // then names the import, so the rule has to look up its type among the imports.
           m.functions.imports.push_back({{0}, "env", "apply"});
           m.exports[0].index = 0;
        },
        ""},
       {"memory rule before apply rule",
        [](IR::Module& m) {
           // Breaks two rules at once; the memory message must win, which pins the order in which
           // the rules run.
           m.memories.defs[0].type.size.min = 600;
           m.exports.clear();
        },
        "Smart contract initial memory size must be less than or equal to ${k}KiB"},
   };
   for (const module_case& c : cases) {
      IR::Module m = valid_contract();
      c.change(m);
      const auto r = refusal_of([&] { validate_module_rules(m); });
      // An empty error string means that the module must be accepted.
      if (c.error.empty()) {
         EXPECT_FALSE(r) << c.what << ": " << (r ? r->format : "");
      } else {
         EXPECT_EQ(r, (refusal{execution_error, c.error})) << c.what;
      }
   }
}

TEST(module_rules, message_arguments) {
   IR::Module m = valid_contract();
   m.memories.defs[0].type.size.min = 529;
   try {
      validate_module_rules(m);
      FAIL();
   } catch (const wasm_execution_error& e) {
      // The limit is reported in KiB: 528 pages of 64 KiB are 33792.
      EXPECT_EQ(e.get_log().at(0).get_data()["k"].as_uint64(), 33792u);
   }
}

/// The differential table: one crafted module per row, with what each stage says.
struct differential_row {
   const char* what;
   // A function rather than the bytes themselves, so each module is built only when the loop
   // reaches its row.
   std::function<std::vector<char>()> bytes;
   std::string decoder;      ///< the module decoder's refusal, or ""
   std::string module_rule;  ///< the module rules' refusal of the decoded module, or ""
   std::string instruction;  ///< the instruction rules' refusal, or ""
   std::string zul_vm;        ///< zul-vm's refusal under its set-code options, or ""
   std::string zul_vm_limits; ///< zul-vm's refusal under the default on-chain limits, or ""
};

/// The whitelist of these tests: every host function except "printhex".
bool whitelisted(std::string_view name) { return name != "printhex"; }

// The extra bytes go behind the last section, so they must form a complete section of their own:
// id, length and payload.
std::vector<char> with_section_bytes(const IR::Module& m, std::vector<uint8_t> extra) {
   std::vector<char> b = bytes_of(m);
   b.insert(b.end(), extra.begin(), extra.end());
   return b;
}

/// The module's bytes with every section of the given id left out.
std::vector<char> without_section(const std::vector<char>& module, uint8_t id) {
   // The first 8 bytes are the magic number and version, which precede the sections and are kept
   // as they are. The input must hold at least these bytes.
   std::vector<char> out(module.begin(), module.begin() + 8);
   size_t pos = 8;
   while (pos < module.size()) {
      const size_t start = pos++;
      uint32_t size = 0;
      // Section lengths are LEB128: seven bits per byte, lowest first, with the high bit set while
      // more bytes follow. The bytes 0x82 0x80 0x04 give 2 + 0 + 4 * 16384 = 65538.
      for (int shift = 0;; shift += 7) {
         const auto byte = static_cast<uint8_t>(module.at(pos++));
         size |= uint32_t(byte & 0x7f) << shift;
         if (!(byte & 0x80)) break;
      }
      // The length counts only the payload, so pos now stands at the next section's id, and the
      // range from start to pos is the whole section with its header.
      pos += size;
      if (static_cast<uint8_t>(module[start]) != id) out.insert(out.end(), module.begin() + start, module.begin() + pos);
   }
   return out;
}

/// A valid contract that also imports module.name with the given type; "apply" stays exported.
IR::Module with_import(const std::string& module, const std::string& name, std::vector<ValueType> params,
                       ResultType result = ResultType::none) {
   // The new signature is appended as type 1 to leave apply's type 0 alone. The import becomes
   // function 0, so apply moves to function 1 and its export is adjusted.
   IR::Module m = valid_contract();
   m.types.push_back(FunctionType::get(result, params));
   m.functions.imports.push_back({{1}, module, name});
   m.exports[0].index = 1;
   return m;
}

// Judges every row by each stage alone, then by the whole check with zul-vm faked, and finally by
// the whole check with zul-vm real. The expected answer of the whole check is worked out from the
// stage columns, so a row also pins the order of the stages.
TEST(legacy_setcode_rules, differential_table) {
   // After the bytes, the strings are the verdicts of the decoder, module rules, instruction
   // rules, zul-vm with set-code options and zul-vm with on-chain limits. When the decoder
   // refuses, the two rule columns are not compared.
   const differential_row rows[] = {
       {"valid contract", [] { return bytes_of(valid_contract()); }, "", "", "", "", ""},
       {"bad magic", [] { return std::vector<char>{'\x7f', 'E', 'L', 'F', 1, 0, 0, 0}; },
        "magic number: loaded 1179403647 but was expecting 1836278016", "", "", "magic number did not match",
        "magic number did not match"},
       {"empty code", [] { return std::vector<char>{}; }, "expected data but found end of stream", "", "",
        "guarded ptr out of bounds", "guarded ptr out of bounds"},
       {"type-invalid body", [] { return bytes_of(valid_contract(code().op(0x6a).end())); }, "invalid stack access", "", "",
        "wrong type", "wrong type"},
       {"mutable global import",
        [] {
           IR::Module m = valid_contract();
           m.globals.imports.push_back({{ValueType::i32, true}, "env", "g"});
           return bytes_of(m);
        },
        "mutable globals cannot be imported: globalImport.type.isMutable", "", "", "only function imports are supported",
        "only function imports are supported"},
       {"trailing operator after end", [] { return bytes_of(valid_contract(code().end().op(0x01))); }, "", "", "", "",
        "failed parsing function body, expected 'end'"},
       {"oversized memory", [] {
           IR::Module m = valid_contract();
           m.memories.defs[0].type.size.min = 529;
           return bytes_of(m);
        },
        "", "Smart contract initial memory size must be less than or equal to ${k}KiB", "", "",
        "initial memory out of range"},
       {"no apply", [] {
           IR::Module m = valid_contract();
           m.exports.clear();
           return bytes_of(m);
        },
        "", "Smart contract's apply function not exported; non-existent; or wrong type", "", "", "apply not exported"},
       {"large load offset", [] { return bytes_of(valid_contract(code().u32(0x41, 0).mem(0x28, 2, 0x2100000).op(0x1a).end())); },
        "", "", "Smart contract used an invalid large memory store/load offset", "", ""},
       {"largest load offset", [] { return bytes_of(valid_contract(code().u32(0x41, 0).mem(0x28, 2, 0x20FFFFF).op(0x1a).end())); },
        "", "", "", "", ""},
       {"deep nesting", [] { return bytes_of(valid_contract(nested_blocks(1024))); }, "", "", "Nested depth exceeded", "",
        "nested structures validation failure"},
       {"large offset and no apply", [] {
           IR::Module m = valid_contract(code().u32(0x41, 0).mem(0x28, 2, 0x2100000).op(0x1a).end());
           m.exports.clear();
           return bytes_of(m);
        },
        "", "Smart contract's apply function not exported; non-existent; or wrong type",
        "Smart contract used an invalid large memory store/load offset", "", "apply not exported"},
       {"user section of 65536 bytes", [] {
           // The length bytes encode 65538: one byte for the name length, one for the name 'x',
           // and the 65536 zero bytes added by resize. The decoder refuses a payload of that size,
           // while zul-vm accepts it under both option sets.
           std::vector<uint8_t> section = {0x00, 0x82, 0x80, 0x04, 0x01, 'x'};
           section.resize(section.size() + 65536);
           return with_section_bytes(valid_contract(), section);
        },
        "Trying to deserialize bytes of size : 65536", "", "", "", ""},
       {"function section without code section", [] { return without_section(bytes_of(valid_contract()), 10); },
        "", "", "", "code section must have the same size as the function section",
        "code section must have the same size as the function section"},
       {"whitelisted import", [] { return bytes_of(with_import("env", "prints", {ValueType::i32})); }, "", "", "", "",
        ""},
       {"import off the whitelist", [] { return bytes_of(with_import("env", "printhex", {ValueType::i32, ValueType::i32})); },
        "", "", "", "${module}.${fn} unresolveable", "${module}.${fn} unresolveable"},
       {"import of no host function", [] { return bytes_of(with_import("env", "nosuch", {ValueType::i32})); }, "", "", "",
        "no mapping for imported function nosuch", "no mapping for imported function nosuch"},
       {"import with another type", [] { return bytes_of(with_import("env", "prints", {ValueType::i64})); }, "", "", "",
        "wrong type for imported function prints", "wrong type for imported function prints"},
       {"soft-float import from env", [] {
           return bytes_of(with_import("env", "_korvo_f32_abs", {ValueType::f32}, ResultType::f32));
        },
        "", "", "", "no mapping for imported function _korvo_f32_abs", "no mapping for imported function _korvo_f32_abs"},
       {"soft-float import from its own module", [] {
           return bytes_of(with_import("korvo_injection", "_korvo_f32_abs", {ValueType::f32}, ResultType::f32));
        },
        "", "", "", "${module}.${fn} unresolveable", "${module}.${fn} unresolveable"},
   };

   for (const differential_row& row : rows) {
      const std::vector<char> bytes = row.bytes();

      // The module decoder alone.
      IR::Module module;
      std::string decoder;
      try {
         Serialization::MemoryInputStream stream(bytes.data(), bytes.size());
         WASM::serialize(stream, module);
      } catch (const Serialization::FatalSerializationException& e) {
         // Malformed bytes and an invalid module raise different exception types, but both count
         // as the decoder's refusal, and the whole check is expected to report either with the
         // same code.
         decoder = e.message;
      } catch (const IR::ValidationException& e) {
         decoder = e.message;
      }
      EXPECT_EQ(decoder, row.decoder) << row.what;

      // zul-vm alone, under each of its option sets.
      const auto zul_vm = refusal_of([&] { webassembly::zul_vm_validate_code(bytes, whitelisted); });
      const auto zul_vm_limits = refusal_of(
          [&] { webassembly::zul_vm_validate_code(bytes, default_wasm_configuration, whitelisted); });
      EXPECT_EQ(zul_vm ? zul_vm->format : "", row.zul_vm) << row.what;
      EXPECT_EQ(zul_vm_limits ? zul_vm_limits->format : "", row.zul_vm_limits) << row.what;
      if (zul_vm) {
         EXPECT_EQ(zul_vm->code, serialization_error) << row.what;
      }

      // Each rule family alone on the decoded module.
      if (decoder.empty()) {
         // The module rules and the instruction rules are called separately, so a module that
         // breaks both, such as the one with a large offset and no apply, fills both columns.
         const auto module_rule = refusal_of([&] { validate_module_rules(module); });
         EXPECT_EQ(module_rule ? module_rule->format : "", row.module_rule) << row.what;
         // An earlier row may have left the counter high, as the deep nesting one does, and
         // validate_instructions is called here without the whole check around it.
         nested_validator::disabled = false;
         nested_validator::depth = 0;
         const auto instruction = refusal_of([&] { validate_instructions(module); });
         EXPECT_EQ(instruction ? instruction->format : "", row.instruction) << row.what;
      }

      // The whole check: the first stage that refuses decides; zul-vm runs only after all pass.
      fake_chain chain;
      // The decoder's refusal comes before the module rules, and those come before the instruction
      // rules, which is the order of the branches below.
      const auto whole = chain.check(bytes);
      if (!row.decoder.empty()) {
         EXPECT_EQ(whole, (refusal{serialization_error, row.decoder})) << row.what;
      } else if (!row.module_rule.empty()) {
         EXPECT_EQ(whole, (refusal{execution_error, row.module_rule})) << row.what;
      } else if (!row.instruction.empty()) {
         EXPECT_EQ(whole, (refusal{execution_error, row.instruction})) << row.what;
      } else {
         EXPECT_FALSE(whole) << row.what;
      }
      // The set-code step must run exactly once for a module that passed the earlier stages, and
      // not at all after a refusal.
      EXPECT_EQ(chain.zul_vm_calls, whole ? 0 : 1) << row.what;
      EXPECT_EQ(chain.zul_vm_configured_calls, 0) << row.what;

      // Once configurable limits are active, only zul-vm under the on-chain limits judges.
      fake_chain configured;
      configured.limits_active = true;
      // The fake zul-vm step refuses nothing, so even the bad magic and the empty code pass here.
      // That proves that the decoder and the two rule families are skipped on this path.
      EXPECT_FALSE(configured.check(bytes)) << row.what;
      EXPECT_EQ(configured.zul_vm_configured_calls, 1) << row.what;
      EXPECT_EQ(configured.zul_vm_calls, 0) << row.what;

      // The same two checks with zul-vm itself in its place: it judges what the legacy stages pass.
      fake_chain real;
      // The environment still reads its flags from real after the zul-vm steps are bound, so
      // setting limits_active further down switches the path without building it again.
      new_code_environment environment = real.environment();
      webassembly::bind_zul_vm_validation(environment, whitelisted);
      const auto real_whole = refusal_of([&] { validate_new_contract_code(environment, bytes); });
      // A refusal by an earlier stage must stay the same with the real zul-vm bound, even where
      // zul-vm would refuse the module with another message.
      if (whole) {
         EXPECT_EQ(real_whole, whole) << row.what;
      } else if (!row.zul_vm.empty()) {
         EXPECT_EQ(real_whole, (refusal{serialization_error, row.zul_vm})) << row.what;
      } else {
         EXPECT_FALSE(real_whole) << row.what;
      }
      real.limits_active = true;
      const auto real_configured = refusal_of([&] { validate_new_contract_code(environment, bytes); });
      // The legacy columns play no part here. The user section refused by the decoder is accepted
      // on this path, while the trailing operator passes the legacy check and is refused.
      if (!row.zul_vm_limits.empty()) {
         EXPECT_EQ(real_configured, (refusal{serialization_error, row.zul_vm_limits})) << row.what;
      } else {
         EXPECT_FALSE(real_configured) << row.what;
      }
   }
}

TEST(legacy_setcode_rules, nesting_only_while_speculative) {
   const std::vector<char> deep = bytes_of(valid_contract(nested_blocks(1024)));
   fake_chain applying;
   // Outside speculative blocks the nesting rule is off, so the same bytes that are refused below
   // are accepted here.
   applying.speculative = false;
   EXPECT_FALSE(applying.check(deep));
   fake_chain producing;
   EXPECT_EQ(producing.check(deep), (refusal{execution_error, "Nested depth exceeded"}));
   // The counter is reset for every contract.
   EXPECT_FALSE(producing.check(bytes_of(valid_contract(nested_blocks(1000)))));
}

TEST(legacy_setcode_rules, missing_protocol_state) {
   fake_chain chain;
   // The lookup throws std::out_of_range, which is not a chain exception, so it must leave the
   // check as it is and before a zul-vm step has run.
   chain.protocol_state_present = false;
   EXPECT_THROW(chain.check(bytes_of(valid_contract())), std::out_of_range);
   EXPECT_EQ(chain.zul_vm_calls, 0);
}

}  // namespace
