// Every entry wrapper called from a compiled module, compared with the same call made through
// the interpreter's call layer on a copy of the same memory: result, failure, host calls,
// console and memory must agree. Then the wrapper rules one by one: null pointers, range
// ends, aliasing, context-free actions, misaligned proxies and grown memory.

#include "executor_fixture.hpp"
#include "tier_environment.hpp"

#include <korvo/chain/webassembly/zul-vm-oc.hpp>
#include <korvo/chain/webassembly/zul_vm_host_functions.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>

namespace {

using namespace oc_exec;
namespace wa = korvo::chain::webassembly;

/// The arguments every call of one run gets, by value type and position.
struct profile {
   const char* name;
   std::vector<uint32_t> i32s; ///< by position; the last repeats
   // Position k gets this value plus k, so 1000 gives 1000, 1001, 1002 and swapped arguments show
   // up as a difference.
   uint64_t i64;
   const char* f32; ///< WAT literal
   const char* f64;
   // The same number as the f32 literal, as bits: the module is built from the text and the
   // interpreter call from the bits, so the two must be changed together. 1.5 goes with
   // 0x3fc00000.
   uint32_t f32_bits;
   uint64_t f64_bits;
   bool context_free;
   // Defaults to true so that a profile names it only to take the privilege away.
   bool privileged = true;
};

// Positions past the list get its last entry: {65535} gives 65535 everywhere. The list must not be
// empty, because size() - 1 would wrap around.
uint32_t i32_at(const profile& p, size_t k) { return p.i32s[std::min(k, p.i32s.size() - 1)]; }

const char* wat_type(char letter) {
   switch (letter) {
   case 'i': return "i32";
   case 'I': return "i64";
   case 'f': return "f32";
   // Stands for 'F', and for any other letter too.
   default: return "f64";
   }
}

// Builds one module that imports the host functions having an intrinsic. Its apply reads a row
// index from its third parameter, the action name, makes that single call and leaves. One compiled
// module thus serves all rows of a profile.
std::string module_text(const profile& p) {
   std::ostringstream imports, cases;
   const auto rows = wa::host_function_rows();
   for (size_t r = 0; r < rows.size(); ++r) {
      const auto& row = rows[r];
      // Skipped rows still use up their index, so $f<r> and the case number r stay equal to the
      // position in host_function_rows().
      if (!row.has_intrinsic()) continue;
      imports << "(import \"" << row.module << "\" \"" << row.name << "\" (func $f" << r << " (param";
      for (char c : row.params) imports << ' ' << wat_type(c);
      imports << ")";
      if (!row.result.empty()) imports << " (result " << wat_type(row.result[0]) << ")";
      imports << "))\n";
      std::ostringstream call;
      call << "(call $f" << r;
      for (size_t k = 0; k < row.params.size(); ++k) {
         switch (row.params[k]) {
         case 'i': call << " (i32.const " << i32_at(p, k) << ")"; break;
         // Printed as an unsigned decimal, which WAT accepts for an i64 up to 2^64 - 1.
         case 'I': call << " (i64.const " << p.i64 + k << ")"; break;
         case 'f': call << " (f32.const " << p.f32 << ")"; break;
         default: call << " (f64.const " << p.f64 << ")"; break;
         }
      }
      call << ")";
      // Parameter 2 is the action name; the test sets it to the row index before each run.
      cases << "(if (i64.eq (local.get 2) (i64.const " << r << ")) (then ";
      if (row.result.empty())
         cases << call.str();
      else
         cases << "(" << wat_type(row.result[0]) << ".store (i32.const 0) " << call.str() << ")";
      cases << " (br $done)))\n";
   }
   return "(module\n" + imports.str() + "(memory 1)\n(func (export \"apply\") (param i64 i64 i64) (block $done\n" +
          cases.str() + ")))";
}

struct observed {
   // Empty when the call returned normally.
   std::string          failure;
   // Stays 0 after a failure or for a function without a result, on both sides alike.
   uint64_t             result = 0;
   std::vector<std::string> calls;
   std::string          console;
   std::vector<char>    memory; ///< the page without the result slot

   // Compares the fields one by one, the memory bytes included.
   bool operator==(const observed&) const = default;
};

// Used by GoogleTest to print a mismatch. The memory is left out, so two texts that look the same
// mean that the memory bytes differ.
std::ostream& operator<<(std::ostream& out, const observed& o) {
   out << "failure '" << o.failure << "' result " << o.result << " console '" << o.console << "' calls";
   for (const auto& c : o.calls) out << ' ' << c;
   return out;
}

// Makes the same call without any module: it pushes the arguments on an operand stack and lets the
// host call entry of row r convert and pass them. Its result is the expected side of the
// comparison.
observed through_the_interpreter_layer(size_t r, const profile& p) {
   const auto& row = wa::host_function_rows()[r];
   host_test::fake_host_context host;
   host.action.context_free = p.context_free;
   host.action.privileged = p.privileged;
   static korvo::vm::wasm_allocator alloc;
   // The allocator is shared between calls, so it is set back to one page before each of them.
   alloc.reset(1);
   korvo::vm::operand_stack_t os;
   // Pushed in parameter order, which leaves the last argument on top of the stack.
   for (size_t k = 0; k < row.params.size(); ++k) {
      switch (row.params[k]) {
      case 'i': os.push(korvo::vm::operand_stack_elem::make_i32(i32_at(p, k))); break;
      case 'I': os.push(korvo::vm::operand_stack_elem::make_i64(p.i64 + k)); break;
      // Bits keep a NaN payload such as 0x7f800001 intact, where a detour through a float value
      // could change it.
      case 'f': os.push(korvo::vm::operand_stack_elem::make_f32(p.f32_bits)); break;
      default: os.push(korvo::vm::operand_stack_elem::make_f64(p.f64_bits)); break;
      }
   }
   wa::interface iface(host, &alloc);
   korvo::chain::type_converter tc(&iface, korvo::vm::execution_interface(alloc.get_base(), &os));
   observed o;
   // Only the virtual machine's own exceptions are rewritten below. Chain errors thrown by a host
   // function or a precondition pass through unchanged, and their text must match the compiled
   // run's.
   o.failure = run_failure([&] {
      try {
         wa::host_call_entries()[r].call(&iface, tc);
      } catch (const korvo::vm::exception&) {
         // The compiled tier ends such a call with its memory fault.
         korvo::chain::wasm_execution_error e(JX_LOG_MESSAGE(error, "access violation", ));
         throw e;
      }
   });
   // The result is on top of the stack, and only after a call that succeeded and has one.
   if (o.failure.empty() && !row.result.empty()) {
      const uint64_t v = os.get(os.size() - 1).value;
      // Clears the upper half for 32-bit results, just as the compiled side copies 4 bytes into a
      // zeroed 64-bit value.
      o.result = (row.result[0] == 'i' || row.result[0] == 'f') ? (v & 0xffffffffu) : v;
   }
   o.calls = host.calls;
   o.console = host.console_text;
   // Starts at byte 8 because no result is stored in this page, while the compiled module writes
   // its result to the first bytes of its own.
   o.memory.assign(alloc.get_base() + 8, alloc.get_base() + oc::wasm_page_size);
   return o;
}

// In the long lists each number from the third on is the sum of the two before it, so a pointer
// followed by its length ends at the next number wherever the pair starts: 32 with length 48 ends
// at 80, 48 with length 80 ends at 128. The misaligned profile uses addresses that are multiples
// of 8 but not of 16, with lengths of 8. In past_the_end a span runs from 65535 to 131070, beyond
// the single page.
const profile profiles[] = {
    // Offsets and lengths where each span ends before the next one starts, all 16-aligned.
    {"ordinary", {16, 16, 32, 48, 80, 128, 208, 336, 544, 880, 1424, 2304}, 1000, "1.5", "2.5", 0x3fc00000u,
     0x4004000000000000ull, false},
    {"context_free", {16, 16, 32, 48, 80, 128, 208, 336, 544, 880, 1424, 2304}, 1000, "1.5", "2.5", 0x3fc00000u,
     0x4004000000000000ull, true},
    {"unprivileged", {16, 16, 32, 48, 80, 128, 208, 336, 544, 880, 1424, 2304}, 1000, "1.5", "2.5", 0x3fc00000u,
     0x4004000000000000ull, false, false},
    {"zeros_and_nan_payloads", {0}, ~uint64_t(0) - 16, "nan:0x1", "-0", 0x7f800001u, 0x8000000000000000ull, false},
    {"past_the_end", {65535}, uint64_t(1) << 63, "-0", "nan:0x1", 0x80000000u, 0x7ff0000000000001ull, false},
    {"misaligned", {24, 8, 40, 8, 56, 8, 72, 8, 88, 8, 104, 8}, 7, "-1.25", "1e300", 0xbfa00000u,
     0x7e37e43c8800759cull, false},
};

class every_wrapper : public ::testing::TestWithParam<profile> {};

TEST_P(every_wrapper, agrees_with_the_interpreter_call_layer) {
   const profile& p = GetParam();
   auto wasm = wat(module_text(p));
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   // Compiled once per profile; the executor and the memory are reused for the calls of all rows,
   // while fake_run is new for each row so that calls and console text do not pile up.
   placed_module m(*wasm);
   oc::executor exec(m.fd);
   oc::memory mem(10);
   const auto rows = wa::host_function_rows();
   size_t compared = 0, returned = 0, reached_host = 0;
   for (size_t r = 0; r < rows.size(); ++r) {
      // Must skip the same rows as module_text, which has no case for them.
      if (!rows[r].has_intrinsic()) continue;
      fake_run run;
      run.host_ctx.action.context_free = p.context_free;
      run.host_ctx.action.privileged = p.privileged;
      // Selects the case in apply, so it has to be set before execute.
      run.name_ = r;
      observed o;
      o.failure = run_failure([&] { exec.execute(m.cd, mem, run); });
      if (o.failure.empty() && !rows[r].result.empty()) {
         const bool wide = rows[r].result[0] == 'I' || rows[r].result[0] == 'F';
         // o.result starts at 0, so copying 4 bytes leaves the upper half clear. Copying 8 for a
         // 32-bit result would take in bytes that the module did not store.
         std::memcpy(&o.result, mem.full_page_memory_base(), wide ? 8 : 4);
      }
      o.calls = run.host_ctx.calls;
      o.console = run.host_ctx.console_text;
      o.memory.assign(mem.full_page_memory_base() + 8, mem.full_page_memory_base() + oc::wasm_page_size);
      EXPECT_EQ(o, through_the_interpreter_layer(r, p)) << rows[r].module << "." << rows[r].name;
      ++compared;
      returned += o.failure.empty();
      reached_host += !o.calls.empty() || !o.console.empty();
   }
   // The exact count guards against rows dropping out of the loop unnoticed. It has to change with
   // the number of rows that have an intrinsic.
   EXPECT_EQ(compared, 255u);
   // The comparison means something only when calls get through to the host functions.
   if (std::string(p.name) == "ordinary") {
      EXPECT_GT(returned, 200u);
      EXPECT_GT(reached_host, 100u);
   }
   std::cout << p.name << ": " << returned << " returned, " << reached_host << " reached the host\n";
}

// The profile name becomes part of the test name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(profiles, every_wrapper, ::testing::ValuesIn(profiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Ties three tables together by row: the intrinsic map, found by "module.name", the entry
// wrappers, found by index, and the host call entries, whose signature must spell the same
// parameter letters.
TEST(entry_wrappers, signatures_match_the_host_function_rows) {
   const auto rows = wa::host_function_rows();
   for (size_t r = 0; r < rows.size(); ++r) {
      // A missing name gives null instead of an exception from at(), so that the failure below can
      // print which function lacks its entry.
      const auto* entry = oc::get_intrinsic_map().count(std::string(rows[r].module) + "." + std::string(rows[r].name))
                              ? &oc::get_intrinsic_map().at(std::string(rows[r].module) + "." + std::string(rows[r].name))
                              : nullptr;
      // Such a row must not have a wrapper either.
      if (!rows[r].has_intrinsic()) {
         EXPECT_EQ(wa::zulvmoc::entry_wrapper(r), nullptr);
         continue;
      }
      // ASSERT rather than EXPECT, because the next lines dereference the entry.
      ASSERT_NE(entry, nullptr) << rows[r].name;
      EXPECT_EQ(entry->ordinal, rows[r].ordinal) << rows[r].name;
      EXPECT_EQ(entry->entry_point, wa::zulvmoc::entry_wrapper(r)) << rows[r].name;
      EXPECT_EQ(entry->type->parameters.size(), rows[r].params.size()) << rows[r].name;
      const auto sig = wa::host_call_entries()[r].signature();
      std::string letters;
      // These are the value type bytes of the WebAssembly binary format, turned into the letters
      // that the rows use; any other byte counts as f64.
      for (uint8_t b : sig.parameter_types) letters += b == 0x7f ? 'i' : b == 0x7e ? 'I' : b == 0x7d ? 'f' : 'F';
      EXPECT_EQ(letters, rows[r].params) << rows[r].name;
   }
}

// ---- the rules one by one --------------------------------------------------------------------

struct rule_case {
   const char* name;
   const char* body; ///< the body of apply; memory is 1 page
   // The text from run_failure: the error's type, a colon and its message, or empty when the run
   // returns.
   std::string failure;
   // The calls that the fake host records, in order. For a refused call the empty list shows that
   // the host function was not reached.
   std::vector<std::string> calls;
   bool context_free = false;
};

// The second page exists only after memory.grow, so for the other cases the memory ends at 65536.
// The imports are shared by the cases, and each body calls the ones it needs.
const char* rule_imports = R"(
  (import "env" "read_action_data" (func $read (param i32 i32) (result i32)))
  (import "env" "sha256" (func $sha256 (param i32 i32 i32)))
  (import "env" "bls_fp_mod" (func $fp_mod (param i32 i32 i32 i32) (result i32)))
  (import "env" "db_idx128_end" (func $idx128_end (param i64 i64 i64) (result i32)))
  (import "env" "db_upperbound_i64" (func $ub (param i64 i64 i64 i64) (result i32)))
  (import "env" "db_remove_i64" (func $remove (param i32)))
  (import "env" "get_sender" (func $sender (result i64)))
  (import "env" "get_permission_last_used" (func $last_used (param i64 i64) (result i64)))
  (import "env" "prints" (func $prints (param i32)))
  (import "env" "memcpy" (func $memcpy (param i32 i32 i32) (result i32)))
  (import "env" "memset" (func $memset (param i32 i32 i32) (result i32)))
  (memory 1 2)
)";

class wrapper_rules : public ::testing::TestWithParam<rule_case> {};

// Each case compiles its own module and runs it once on a new memory. Failure text and recorded
// calls are checked together, since an error alone would not tell whether the wrapper or the host
// function refused.
TEST_P(wrapper_rules, hold) {
   const rule_case& c = GetParam();
   auto wasm = wat(std::string("(module ") + rule_imports + "(func (export \"apply\") (param i64 i64 i64) " + c.body +
                   "))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   placed_module m(*wasm);
   oc::executor exec(m.fd);
   oc::memory mem(10);
   fake_run run;
   run.host_ctx.action.context_free = c.context_free;
   EXPECT_EQ(run_failure([&] { exec.execute(m.cd, mem, run); }), c.failure);
   EXPECT_EQ(run.host_ctx.calls, c.calls);
}

// Ends are exclusive: 65520 + 16 = 65536 passes and 65521 + 16 does not; the 32-byte hash fits at
// 65504 but not at 65505. Spans 16..32 and 32..80 only touch, while 16..33 shares byte 32 with the
// second. The string at 65534 begins with a zero byte and ends there; at 65535 the byte is 65 and
// no terminator follows inside the page. A zero-length range may start at 65536, but memset's
// destination may not. A null pointer in the third argument is reported even when the first range
// is bad as well.
INSTANTIATE_TEST_SUITE_P(
    cases, wrapper_rules,
    ::testing::Values(
        rule_case{"null_pointer", "(call $sha256 (i32.const 16) (i32.const 16) (i32.const 0))",
                  "wasm_execution_error: references cannot be created for null pointers", {}},
        rule_case{"null_pointer_before_an_earlier_bad_range",
                  "(call $sha256 (i32.const 65535) (i32.const 16) (i32.const 0))",
                  "wasm_execution_error: references cannot be created for null pointers", {}},
        rule_case{"range_ending_at_the_memory_end", "(drop (call $read (i32.const 65520) (i32.const 16)))", "",
                  {"read_action_data"}},
        rule_case{"range_one_byte_further", "(drop (call $read (i32.const 65521) (i32.const 16)))",
                  "wasm_execution_error: access violation", {}},
        rule_case{"empty_range_at_the_end", "(drop (call $read (i32.const 65536) (i32.const 0)))", "",
                  {"read_action_data"}},
        rule_case{"pointer_ending_at_the_memory_end", "(call $sha256 (i32.const 16) (i32.const 16) (i32.const 65504))",
                  "", {}},
        rule_case{"pointer_one_byte_further", "(call $sha256 (i32.const 16) (i32.const 16) (i32.const 65505))",
                  "wasm_execution_error: access violation", {}},
        rule_case{"range_in_grown_memory",
                  "(drop (memory.grow (i32.const 1))) (drop (call $read (i32.const 100000) (i32.const 16)))", "",
                  {"read_action_data"}},
        rule_case{"touching_spans", "(drop (call $fp_mod (i32.const 16) (i32.const 16) (i32.const 32) (i32.const 48)))",
                  "", {}},
        rule_case{"empty_span_inside_another",
                  "(drop (call $fp_mod (i32.const 16) (i32.const 64) (i32.const 32) (i32.const 0)))", "", {}},
        rule_case{"spans_sharing_one_byte",
                  "(drop (call $fp_mod (i32.const 16) (i32.const 17) (i32.const 32) (i32.const 48)))",
                  "wasm_exception: pointers not allowed to alias", {}},
        rule_case{"equal_spans", "(drop (call $fp_mod (i32.const 16) (i32.const 48) (i32.const 16) (i32.const 48)))",
                  "wasm_exception: pointers not allowed to alias", {}},
        rule_case{"string_ending_inside_memory", "(i32.store8 (i32.const 65535) (i32.const 65)) (call $prints (i32.const 65534))",
                  "", {}},
        rule_case{"string_running_past_the_end",
                  "(i32.store8 (i32.const 65535) (i32.const 65)) (call $prints (i32.const 65535))",
                  "wasm_execution_error: access violation", {}},
        rule_case{"memcpy_overlap_is_the_host_functions_error",
                  "(drop (call $memcpy (i32.const 16) (i32.const 20) (i32.const 8)))",
                  "overlapping_memory_error: memcpy can only accept non-aliasing pointers", {}},
        rule_case{"memset_needs_one_byte_at_the_destination",
                  "(drop (call $memset (i32.const 65536) (i32.const 0) (i32.const 0)))",
                  "wasm_execution_error: access violation", {}},
        rule_case{"context_free_db_idx128_end", "(drop (call $idx128_end (i64.const 1) (i64.const 2) (i64.const 3)))",
                  "unaccessible_api: only context free api's can be used in this context", {}, true},
        rule_case{"context_free_db_upperbound_i64",
                  "(drop (call $ub (i64.const 1) (i64.const 2) (i64.const 3) (i64.const 4)))",
                  "unaccessible_api: only context free api's can be used in this context", {}, true},
        rule_case{"context_free_db_remove_i64", "(call $remove (i32.const 1))",
                  "unaccessible_api: only context free api's can be used in this context", {}, true},
        rule_case{"context_free_get_sender", "(drop (call $sender))",
                  "unaccessible_api: only context free api's can be used in this context", {}, true},
        rule_case{"context_free_get_permission_last_used",
                  "(drop (call $last_used (i64.const 1) (i64.const 2)))",
                  "unaccessible_api: only context free api's can be used in this context", {}, true},
        rule_case{"context_aware_outside_a_context_free_action", "(drop (call $sender))", "", {"get_sender"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A host context that looks at what the wrappers hand over.
struct inspecting_host : host_test::fake_host_context {
   // The address the host function was given, kept to compare with the cell in the module's
   // memory.
   const unsigned __int128* secondary_seen = nullptr;
   // The two halves differ, so a swapped or cut-off value would be noticed.
   uint64_t sender = 0x1234'5678'9abc'def0ull;
   std::vector<uint64_t> names;
   // Writes a value whose upper and lower 64 bits differ, so that the test can tell their order in
   // memory.
   int32_t db_idx128_find_primary(uint64_t, uint64_t, uint64_t, unsigned __int128* secondary, uint64_t) override {
      secondary_seen = secondary;
      *secondary = (static_cast<unsigned __int128>(0x1111'2222'3333'4444ull) << 64) | 0x5555'6666'7777'8888ull;
      return 5;
   }
   korvo::chain::name get_sender() override { return korvo::chain::name(sender); }
   // Keeps both names as received and returns a negative number, which checks that the sign
   // survives the way back as an i64.
   int64_t get_permission_last_used(korvo::chain::name account, korvo::chain::name permission) override {
      names = {account.to_uint64_t(), permission.to_uint64_t()};
      return -2;
   }
};

// Overriding host() sends the calls to h, so the tests look at run.h and not at the inherited
// host_ctx.
struct inspecting_run : fake_run {
   inspecting_host h;
   korvo::chain::webassembly::host_context& host() override { return h; }
};

TEST(entry_wrappers, misaligned_128_bit_pointer_is_served_from_a_copy_and_written_back) {
   // 24 is 16 + 8 and thus misaligned for a 128-bit value; 32 is a multiple of 16.
   for (uint32_t address : {24u, 32u}) {
      auto wasm = wat(std::string("(module (import \"env\" \"db_idx128_find_primary\" (func $f (param i64 i64 i64 i32 i64) (result i32)))"
                                  "(memory 1) (func (export \"apply\") (param i64 i64 i64)"
                                  "(i32.store (i32.const 0) (call $f (i64.const 1) (i64.const 2) (i64.const 3) (i32.const ") +
                      std::to_string(address) + ") (i64.const 4)))))");
      if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
      placed_module m(*wasm);
      oc::executor exec(m.fd);
      oc::memory mem(10);
      inspecting_run run;
      ASSERT_EQ(run_failure([&] { exec.execute(m.cd, mem, run); }), "");
      char* cell = mem.full_page_memory_base() + address;
      // An aligned pointer reaches the host function as the address in the module's memory. A
      // misaligned one must arrive as some other address, and the value checks below then prove
      // that the copy was written back.
      if (address % 16 == 0)
         EXPECT_EQ(reinterpret_cast<const char*>(run.h.secondary_seen), cell);
      else
         EXPECT_NE(reinterpret_cast<const char*>(run.h.secondary_seen), cell);
      uint64_t low = 0, high = 0;
      int32_t result = 0;
      // Read in two halves with memcpy, because the cell at 24 is not aligned for a direct 128-bit
      // load. The low half comes first.
      std::memcpy(&low, cell, 8);
      std::memcpy(&high, cell + 8, 8);
      std::memcpy(&result, mem.full_page_memory_base(), 4);
      EXPECT_EQ(low, 0x5555'6666'7777'8888ull) << address;
      EXPECT_EQ(high, 0x1111'2222'3333'4444ull) << address;
      EXPECT_EQ(result, 5);
   }
}

// The arguments -1 and 0x8000000000000001 both have the top bit set, so a conversion that lost it
// or treated it as a sign would change them.
TEST(entry_wrappers, names_pass_as_their_64_bit_values_both_ways) {
   auto wasm = wat(R"((module
     (import "env" "get_sender" (func $sender (result i64)))
     (import "env" "get_permission_last_used" (func $last_used (param i64 i64) (result i64)))
     (memory 1)
     (func (export "apply") (param i64 i64 i64)
       (i64.store (i32.const 0) (call $sender))
       (i64.store (i32.const 8) (call $last_used (i64.const -1) (i64.const 0x8000000000000001))))))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   placed_module m(*wasm);
   oc::executor exec(m.fd);
   oc::memory mem(10);
   inspecting_run run;
   ASSERT_EQ(run_failure([&] { exec.execute(m.cd, mem, run); }), "");
   uint64_t sender = 0;
   int64_t last_used = 0;
   // apply stores the sender at address 0 and the second result at address 8.
   std::memcpy(&sender, mem.full_page_memory_base(), 8);
   std::memcpy(&last_used, mem.full_page_memory_base() + 8, 8);
   EXPECT_EQ(sender, run.h.sender);
   EXPECT_EQ(last_used, -2);
   // The i64 -1 arrives as 64 one bits.
   EXPECT_EQ(run.h.names, (std::vector<uint64_t>{~uint64_t(0), 0x8000000000000001ull}));
}

} // namespace
