// The call thunks of the 256 host functions: the member table against the rows, what a call
// does to the operand stack, argument conversion against linear memory (valid, misaligned,
// out-of-range, null and zero-length arguments), the call checks and their order, and calls
// made by contract code through the interpreter.

#include <korvo/chain/webassembly/zul_vm_host_functions.hpp>

#include "../../../zul-vm/tests/module_bytes.hpp"
#include "support/exception_reading.hpp"
#include "support/host_context_fake.hpp"

#include <korvo/vm/backend.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {

using namespace host_test;
using korvo::vm::operand_stack_elem;
using korvo::vm::wasm_memory_exception;

// The size of a WebAssembly page. It is 64 bits wide so that a page count times the page size
// cannot wrap: 65536 pages make 2^32 bytes, one more than 32 bits can hold.
constexpr uint64_t page = 65536;

operand_stack_elem i32(uint32_t v) { return operand_stack_elem::make_i32(v); }
operand_stack_elem i64(uint64_t v) { return operand_stack_elem::make_i64(v); }

TEST(host_call_table, every_member_matches_its_row) {
   auto rows = host_function_rows();
   auto entries = host_call_entries();
   // The loop below uses one index for both tables, so a difference in length has to end the test
   // here.
   ASSERT_EQ(entries.size(), rows.size());
   // A set drops duplicates: if two members shared a thunk, its size would fall below the number
   // of rows.
   std::set<void (*)(interface*, type_converter&)> thunks;
   for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(entries[i].name, rows[i].name) << i;
      // One signature comes from the call entry and the other from the registered row. The thunk
      // converts arguments by the former while a module is matched against the latter, so they
      // must agree in parameters and in result.
      auto derived = entries[i].signature();
      auto registered = signature_of(rows[i]);
      EXPECT_EQ(derived.parameter_types, registered.parameter_types) << rows[i].name;
      EXPECT_EQ(derived.result_types, registered.result_types) << rows[i].name;
      EXPECT_EQ(entries[i].preconditions, rows[i].preconditions) << rows[i].name;
      thunks.insert(entries[i].call);
   }
   EXPECT_EQ(thunks.size(), rows.size()) << "every member has a thunk of its own";
}

TEST(host_call_table, the_process_table_holds_every_row_at_its_index) {
   auto& table = registered_zul_vm_host_functions();
   ASSERT_EQ(table.next_index, 256u);
   auto rows = host_function_rows();
   for (uint32_t i = 0; i < rows.size(); ++i) {
      // The key is the pair of module and function name, and the mapped value has to equal the row
      // number, because the tests use that same index to pick the thunk.
      auto it = table.name_map.find({std::string(rows[i].module), std::string(rows[i].name)});
      ASSERT_NE(it, table.name_map.end()) << rows[i].name;
      EXPECT_EQ(it->second, i) << rows[i].name;
      EXPECT_EQ(table.signatures[i].parameter_types, signature_of(rows[i]).parameter_types) << rows[i].name;
   }
}

/// Calls thunks directly: a fake action, one linear memory and an operand stack.
struct harness {
   // A negative page count sets up a module without any memory, which is different from a memory
   // of zero pages. The body runs after host has been built; host holds the address of memory, so
   // it sees the allocator after the reset.
   explicit harness(fake_host_context& context, int32_t pages = 1) : context(context) {
      if (pages < 0)
         memory.reset();
      else
         memory.reset(static_cast<uint32_t>(pages));
   }

   char* mem() { return memory.get_base(); }
   // The current page count is negative when there is no memory, and casting it directly would
   // give a huge size.
   uint64_t size() const { return memory.get_current_page() < 0 ? 0 : uint64_t(memory.get_current_page()) * page; }

   /// Pushes the arguments and calls the thunk of `name`.
   void call(std::string_view name, std::initializer_list<operand_stack_elem> args) {
      // The first parameter is pushed first and so lies deepest on the stack, as it would after
      // contract code evaluated its operands.
      for (const auto& a : args)
         os.push(a);
      auto module = name.starts_with("_korvo_") ? injection_module : env_module;
      auto index = find_host_function(module, name);
      // A failed ASSERT returns from this helper only, so the thunk is not called through an empty
      // index, but the calling test goes on.
      ASSERT_TRUE(index) << name;
      type_converter tc(&host, korvo::vm::execution_interface(mem(), &os));
      host_call_entries()[*index].call(&host, tc);
   }

   /// The error text of a call, or "" when it returns.
   std::string error_of(std::string_view name, std::initializer_list<operand_stack_elem> args) {
      // For a chain error this gives the format of the first log entry, with placeholders such as
      // ${s} left unexpanded; the expected texts in the tests are written that way. A failed call
      // leaves its arguments on the stack, so tests that look at the stack afterwards clear it
      // first.
      try {
         call(name, args);
      } catch (const jx::exception& e) {
         return e.get_log().empty() ? e.what() : e.get_log().front().get_format();
      } catch (const korvo::vm::exception& e) {
         return e.detail();
      }
      return "";
   }

   // Members are initialised in the order of declaration, and host takes both context and the
   // address of memory, so it has to stay below them. That address also means a harness must not
   // be copied or moved.
   fake_host_context& context;
   korvo::vm::wasm_allocator memory;
   interface host{context, &memory};
   korvo::vm::operand_stack_t os;
};

// A fake with fixed, easily recognised answers, so that a test can tell from the stack or the
// memory which value came back and where it went.
struct scripted_context : fake_host_context {
   int32_t action_data_size() override { return 7; }
   bool has_auth(name account) override { return account == name("bob"); }
   name current_receiver() override { return name("carol"); }
   void require_auth2(name account, name permission) override {
      calls.push_back(account.to_string() + "@" + permission.to_string());
   }
   // A test has to set this before it calls db_idx64_next; an empty std::function would throw
   // std::bad_function_call instead.
   std::function<int32_t(int32_t, uint64_t*)> next_i64;
   int32_t db_idx64_next(int32_t iterator, uint64_t* primary) override { return next_i64(iterator, primary); }
   int32_t db_idx64_previous(int32_t, uint64_t* primary) override {
      *primary = 0x1122334455667788ull;
      return 3;
   }
   int32_t db_idx256_lowerbound(uint64_t, uint64_t, uint64_t, std::span<unsigned __int128> key,
                                uint64_t* primary) override {
      // Inverting the key in place makes the parameter both input and output: the expected bytes
      // come out right only if the thunk passed the contract's bytes in and wrote the changed ones
      // back.
      for (auto& word : key)
         word = ~word;
      *primary = 9;
      return 1;
   }
   void get_resource_limits(name, int64_t* ram, int64_t* net, int64_t* cpu) override {
      // A different fill byte for each value shows, byte by byte, which write came last where the
      // targets overlap.
      std::memset(ram, 0x11, 8);
      std::memset(net, 0x22, 8);
      std::memset(cpu, 0x33, 8);
   }
   std::vector<name> producers{name("p1"), name("p2")};
   int32_t get_active_producers(std::span<name> out) override {
      // Copies no more than the caller has room for, but the return value counts bytes, not names:
      // two names give 16.
      std::size_t n = std::min(out.size(), producers.size());
      std::copy_n(producers.begin(), n, out.begin());
      return static_cast<int32_t>(n * sizeof(name));
   }
};

TEST(host_call_stack, a_result_without_arguments_grows_a_full_stack) {
   scripted_context context;
   harness h(context);
   for (uint64_t i = 0; i < 8; ++i)
      h.os.push(i64(100 + i));
   // The test depends on the eight pushes filling the stack exactly. Only then does the result,
   // which has no argument slot to reuse, force the growth to 16.
   ASSERT_EQ(h.os.get_capacity(), 8u);
   h.call("action_data_size", {});
   EXPECT_EQ(h.os.get_capacity(), 16u);
   ASSERT_EQ(h.os.size(), 9u);
   for (uint64_t i = 0; i < 8; ++i)
      EXPECT_EQ(h.os.get(i).value, 100 + i);
   EXPECT_EQ(h.os.top().kind, korvo::vm::i32_kind);
   EXPECT_EQ(h.os.top().value, 7u);
}

TEST(host_call_stack, arguments_are_replaced_by_the_result) {
   struct row {
      const char* function;
      std::vector<operand_stack_elem> args;
      bool has_result;
      uint16_t kind;
      uint64_t value;
   };
   const uint64_t three = 0x4008000000000000ull; // 3.0
   // Worked values for the float rows: abs clears the sign bit, 0xff800001 to 0x7f800001; neg sets
   // it; adding to a signalling NaN sets the quiet bit 0x00400000, 0x7f800001 to 0x7fc00001. For
   // __trunctfsf2 the low half of the binary128 value comes first, so 1.0 is 0 followed by
   // 0x3fff000000000000.
   const row rows[] = {
      {"require_auth2", {i64(name("bob").value), i64(name("active").value)}, false, 0, 0},
      {"has_auth", {i64(name("bob").value)}, true, korvo::vm::i32_kind, 1},
      {"has_auth", {i64(name("eve").value)}, true, korvo::vm::i32_kind, 0},
      {"is_feature_active", {i64(5)}, true, korvo::vm::i32_kind, 0},
      {"current_receiver", {}, true, korvo::vm::i64_kind, name("carol").value},
      {"__floatsidf", {i32(3)}, true, korvo::vm::f64_kind, three},
      {"_korvo_f32_add", {operand_stack_elem::make_f32(0x3f800000), operand_stack_elem::make_f32(0x40000000)}, true,
       korvo::vm::f32_kind, 0x40400000},
      // Floats cross as bits: a signalling NaN keeps its payload through a sign operation.
      {"_korvo_f32_abs", {operand_stack_elem::make_f32(0xff800001)}, true, korvo::vm::f32_kind, 0x7f800001},
      {"_korvo_f64_neg", {operand_stack_elem::make_f64(0x7ff0000000000001ull)}, true, korvo::vm::f64_kind,
       0xfff0000000000001ull},
      {"_korvo_f32_add", {operand_stack_elem::make_f32(0x7f800001), operand_stack_elem::make_f32(0x3f800000)}, true,
       korvo::vm::f32_kind, 0x7fc00001},
      {"__trunctfsf2", {i64(0), i64(0x3fff000000000000ull)}, true, korvo::vm::f32_kind, 0x3f800000},
      {"memcpy", {i32(100), i32(200), i32(4)}, true, korvo::vm::i32_kind, 100},
      {"memset", {i32(300), i32(0x1ff), i32(2)}, true, korvo::vm::i32_kind, 300},
   };
   for (const row& r : rows) {
      scripted_context context;
      harness h(context);
      h.os.push(i64(42)); // below the arguments; must stay
      for (const auto& a : r.args)
         h.os.push(a);
      // The count includes the marker 42. has_auth starts with 2 elements and ends with 2 - 1 + 1
      // = 2; require_auth2 starts with 3 and, having no result, ends with 1.
      const std::size_t before = h.os.size();
      // The call is spelled out here because the arguments are in a vector, which cannot be passed
      // as the initializer_list that harness::call takes.
      type_converter tc(&h.host, korvo::vm::execution_interface(h.mem(), &h.os));
      auto index = find_host_function(std::string_view(r.function).starts_with("_korvo_") ? injection_module : env_module,
                                      r.function);
      ASSERT_TRUE(index);
      host_call_entries()[*index].call(&h.host, tc);
      ASSERT_EQ(h.os.size(), before - r.args.size() + (r.has_result ? 1 : 0)) << r.function;
      EXPECT_EQ(h.os.get(0).value, 42u) << r.function;
      if (r.has_result) {
         EXPECT_EQ(h.os.top().kind, r.kind) << r.function;
         EXPECT_EQ(h.os.top().value, r.value) << r.function;
      }
   }
   scripted_context context;
   harness h(context);
   // The rows above check the stack alone; these calls check that the arguments reached the member
   // in the right order and that memory changed.
   h.call("require_auth2", {i64(name("bob").value), i64(name("active").value)});
   EXPECT_EQ(context.calls, (std::vector<std::string>{"bob@active"}));
   h.call("memset", {i32(300), i32(0x1ff), i32(2)});
   // Only the low byte of the fill value counts, so 0x1ff stores 0xff, and the length of 2 leaves
   // byte 302 alone.
   EXPECT_EQ(uint8_t(h.mem()[300]), 0xff);
   EXPECT_EQ(uint8_t(h.mem()[301]), 0xff);
   EXPECT_EQ(uint8_t(h.mem()[302]), 0);
}

TEST(host_call_stack, type_tags_of_the_arguments_are_not_read) {
   scripted_context context;
   harness h(context);
   // An i32 parameter given with an i64 tag: only the value bytes count.
   h.call("__floatsidf", {i64(3)});
   EXPECT_EQ(h.os.top().value, 0x4008000000000000ull);
}

TEST(host_call_stack, a_failing_call_keeps_its_arguments_and_writes_back_its_copies) {
   scripted_context context;
   context.next_i64 = [](int32_t, uint64_t* primary) -> int32_t {
      *primary = 5;
      JX_THROW_EXCEPTION(korvo::chain::db_api_exception, "no such row", );
   };
   harness h(context);
   // Offset 13 is not a multiple of 8, so the member receives a pointer to an aligned copy. The 5
   // it stored before throwing still has to arrive in linear memory.
   EXPECT_EQ(h.error_of("db_idx64_next", {i32(1), i32(13)}), "no such row");
   // The arguments are replaced only after a member returns, so both are still there.
   EXPECT_EQ(h.os.size(), 2u);
   uint64_t written;
   std::memcpy(&written, h.mem() + 13, 8);
   EXPECT_EQ(written, 5u);
}

TEST(host_call_stack, abort_and_exit_leave_the_stack_alone) {
   fake_host_context context;
   harness h(context);
   h.os.push(i32(1));
   EXPECT_EQ(h.error_of("abort", {}), "abort() called");
   EXPECT_EQ(h.os.size(), 1u);
   EXPECT_THROW(h.call("korvo_exit", {i32(5)}), korvo::chain::wasm_exit);
   // One element was pushed before abort, the other is the argument of korvo_exit; neither has
   // been removed.
   EXPECT_EQ(h.os.size(), 2u);
}

// The detail text of the memory exception, shared by the tests that expect an access outside
// linear memory.
const std::string fault = "wasm memory out-of-bounds";

TEST(host_call_arguments, ranges_are_judged_by_the_memory_size) {
   struct row {
      const char* what;
      // -1 stands for a module without memory, as in the harness constructor.
      int32_t pages;
      uint32_t offset;
      uint32_t length;
      bool valid;
   };
   const uint32_t m = uint32_t(page);
   // With one page the size is 65536. Offset 65526 plus 10 ends exactly there and is valid; 65527
   // plus 10 ends at 65537 and is not. The offset counts even for a length of zero, so 65537
   // fails. Added in 32 bits, 0xFFFFFFFF + 2 would wrap to 1 and wrongly pass, which is what the
   // wrapping row guards against.
   const row rows[] = {
      {"empty at 0", 1, 0, 0, true},
      {"empty at the end", 1, m, 0, true},
      {"empty past the end", 1, m + 1, 0, false},
      {"ending at the end", 1, m - 10, 10, true},
      {"one byte too far", 1, m - 9, 10, false},
      {"two pages", 2, m + 5, 10, true},
      {"wrapping offset", 1, 0xFFFFFFFFu, 2, false},
      {"empty without memory", -1, 0, 0, false},
   };
   for (const row& r : rows) {
      // A plain span and a span proxy follow the same rule.
      for (const char* function : {"set_action_return_value", "printhex"}) {
         fake_host_context context;
         harness h(context, r.pages);
         EXPECT_EQ(h.error_of(function, {i32(r.offset), i32(r.length)}), r.valid ? "" : fault)
            << r.what << " " << function;
      }
   }
}

TEST(host_call_arguments, pointers_are_checked_for_null_and_range_and_copied_when_misaligned) {
   scripted_context context;
   harness h(context);
   EXPECT_EQ(h.error_of("db_idx64_previous", {i32(1), i32(0)}), "references cannot be created for null pointers");
   // Eight bytes starting seven before the end would reach one byte past it.
   EXPECT_EQ(h.error_of("db_idx64_previous", {i32(1), i32(uint32_t(page) - 7)}), fault);
   // The two failed calls left two arguments each; they are dropped before the results are read.
   h.os.set_size(0);
   // 40 is a multiple of 8 and 44 is not, so the first is written in place and the second through
   // a copy. The last offset covers the final eight bytes of the page.
   for (uint32_t offset : {uint32_t(8 * 5), uint32_t(8 * 5 + 4), uint32_t(page) - 8}) {
      h.call("db_idx64_previous", {i32(1), i32(offset)});
      uint64_t found;
      std::memcpy(&found, h.mem() + offset, 8);
      EXPECT_EQ(found, 0x1122334455667788ull) << offset;
      EXPECT_EQ(h.os.top().value, 3u);
   }
}

TEST(host_call_arguments, a_misaligned_read_only_value_is_read_through_a_copy) {
   fake_host_context context;
   harness h(context);
   // -(2^100) needs more than 64 bits, so the printed text is right only if both halves and the
   // sign were read.
   const __int128 v = -(__int128(1) << 100);
   std::memcpy(h.mem() + 24, &v, 16); // a multiple of 8, not of 16
   // The snapshot spans the value at bytes 24 to 39 and its surroundings: reading through a copy
   // must not alter the contract's memory.
   std::vector<char> before(h.mem(), h.mem() + 64);
   h.call("printi128", {i32(24)});
   EXPECT_EQ(context.console_text, "-1267650600228229401496703205376");
   EXPECT_EQ(std::vector<char>(h.mem(), h.mem() + 64), before);
}

TEST(host_call_arguments, span_proxy_counts_are_limited_before_memory_is_read) {
   scripted_context context;
   harness h(context);
   // 536870912 names of 8 bytes make 2^32 bytes, which no 32-bit length can express. One name
   // fewer makes 4294967288, so the count passes and the range check against the single page
   // refuses it instead.
   EXPECT_EQ(h.error_of("get_active_producers", {i32(8), i32(536870912)}), "length will overflow");
   EXPECT_EQ(h.error_of("get_active_producers", {i32(8), i32(536870911)}), fault);
   h.os.set_size(0);
   h.call("get_active_producers", {i32(12), i32(2)}); // misaligned: filled through a copy
   uint64_t first, second;
   std::memcpy(&first, h.mem() + 12, 8);
   std::memcpy(&second, h.mem() + 20, 8);
   EXPECT_EQ(first, name("p1").value);
   EXPECT_EQ(second, name("p2").value);
   // Two names of 8 bytes; the returned size is the fake's own and does not depend on the copy.
   EXPECT_EQ(h.os.top().value, 16u);
   // The limit follows the element size: key words have 16 bytes, so 268435456 of them already
   // reach 2^32.
   EXPECT_EQ(h.error_of("db_idx256_lowerbound", {i64(1), i64(2), i64(3), i32(16), i32(268435456), i32(8)}),
             "length will overflow");
}

TEST(host_call_arguments, a_misaligned_key_span_is_written_back) {
   scripted_context context;
   harness h(context);
   for (int i = 0; i < 32; ++i)
      h.mem()[40 + i] = char(i);
   // The key starts at 40, which is 8 past a multiple of 16, and the primary key at 100, which is
   // 4 past a multiple of 8, so both go through copies. Two words of 16 bytes cover bytes 40 to
   // 71.
   h.call("db_idx256_lowerbound", {i64(1), i64(2), i64(3), i32(40), i32(2), i32(100)});
   for (int i = 0; i < 32; ++i)
      EXPECT_EQ(h.mem()[40 + i], char(~i)) << i;
   uint64_t primary;
   std::memcpy(&primary, h.mem() + 100, 8);
   EXPECT_EQ(primary, 9u);
}

TEST(host_call_arguments, copies_are_written_back_first_parameter_first) {
   scripted_context context;
   harness h(context);
   // ram at 4 (bytes 4..11) and net at 6 (6..13) overlap; both are copies; net is written last.
   h.call("get_resource_limits", {i64(name("bob").value), i32(4), i32(6), i32(32)});
   // Only the two bytes that net does not cover still show ram. Written back in the opposite
   // order, bytes 4 to 11 would all be 0x11.
   EXPECT_EQ(uint8_t(h.mem()[4]), 0x11);
   EXPECT_EQ(uint8_t(h.mem()[5]), 0x11);
   for (int i = 6; i < 14; ++i)
      EXPECT_EQ(uint8_t(h.mem()[i]), 0x22) << i;
   EXPECT_EQ(uint8_t(h.mem()[32]), 0x33);
}

TEST(host_call_arguments, strings_need_their_nul_inside_memory) {
   fake_host_context context;
   harness h(context);
   // The third byte is the terminating NUL, which prints needs to find the end.
   std::memcpy(h.mem(), "hi", 3);
   h.call("prints", {i32(0)});
   EXPECT_EQ(context.console_text, "hi");
   // The last four bytes of the page are filled, so the search for a NUL runs into the end of
   // memory although the start is valid.
   std::memset(h.mem() + page - 4, 'x', 4);
   EXPECT_EQ(h.error_of("prints", {i32(uint32_t(page) - 4)}), fault);
   // The message is checked even when the assertion holds.
   EXPECT_EQ(h.error_of("korvo_assert", {i32(1), i32(uint32_t(page) - 4)}), fault);
   // The assertion now fails with a valid message at 0; the text still shows ${s} because error_of
   // returns the format and not the expanded message.
   EXPECT_EQ(h.error_of("korvo_assert", {i32(0), i32(0)}), "assertion failure with message: ${s}");
}

TEST(host_call_arguments, memory_bundles_read_the_destination_byte) {
   fake_host_context context;
   harness h(context);
   const uint32_t m = uint32_t(page);
   // Offset m is just past the last byte. An empty span would be allowed there, but memcpy and
   // memset need an existing byte at the destination even for a length of zero.
   EXPECT_EQ(h.error_of("memcpy", {i32(m), i32(0), i32(0)}), fault);
   EXPECT_EQ(h.error_of("memset", {i32(m), i32(0), i32(0)}), fault);
   // memcmp has no destination, so the same offset with length zero is accepted and compares as
   // equal.
   EXPECT_EQ(h.error_of("memcmp", {i32(m), i32(m), i32(0)}), "");
   EXPECT_EQ(h.os.top().value, 0u);
   // Four bytes from m - 3 end one past the memory, so the source range is refused although the
   // destination is valid.
   EXPECT_EQ(h.error_of("memcpy", {i32(0), i32(m - 3), i32(4)}), fault);
}

TEST(host_call_checks, action_checks_in_their_order) {
   struct row {
      const char* what;
      bool context_free;
      bool privileged;
      const char* function;
      std::vector<operand_stack_elem> args;
      std::string error;
   };
   const std::string aware = "only context free api's can be used in this context";
   const std::string free_only = "this API may only be called from context_free apply";
   const std::string privileged = "${code} does not have permission to call this API";
   const std::string alias = "pointers not allowed to alias";
   // Several rows break two rules at once, and the expected text tells which is tested first:
   // argument conversion and aliasing come before the action checks, and the context-free check
   // comes before the privilege check. Spans that merely touch do not alias: operands at 0 to 63
   // and 64 to 127 with the result at 128 pass, while moving the second operand to 63 shares one
   // byte and fails.
   const row rows[] = {
      {"require_auth in a context-free action", true, true, "require_auth", {i64(1)}, aware},
      {"require_auth in a normal action", false, false, "require_auth", {i64(1)}, ""},
      {"context-free data in a normal action", false, true, "get_context_free_data", {i32(0), i32(0), i32(0)},
       free_only},
      {"context-free data in a context-free action", true, false, "get_context_free_data", {i32(0), i32(0), i32(0)},
       ""},
      {"unprivileged", false, false, "set_privileged", {i64(1), i32(1)}, privileged},
      {"unprivileged feature activation", false, false, "activate_feature", {i64(1)}, privileged},
      {"retired feature activation", false, true, "activate_feature", {i64(1)}, "Unsupported Hardfork Detected"},
      {"retired feature query", false, true, "is_feature_active", {i64(1)}, ""},
      {"unprivileged and context-free", true, false, "set_privileged", {i64(1), i32(1)}, aware},
      {"aliasing before the action checks", true, false, "get_parameters_packed",
       {i32(16), i32(8), i32(20), i32(8)}, alias},
      {"a null pointer before the action checks", true, true, "db_idx64_find_secondary",
       {i64(1), i64(2), i64(3), i32(8), i32(0)}, "references cannot be created for null pointers"},
      {"result right after the operands", false, false, "alt_bn128_add", {i32(0), i32(64), i32(64), i32(64),
                                                                          i32(128), i32(64)}, ""},
      {"operands overlapping by one byte", false, false, "alt_bn128_add", {i32(0), i32(64), i32(63), i32(64),
                                                                           i32(200), i32(64)}, alias},
      {"empty input at the output", false, false, "sha3", {i32(40), i32(0), i32(40), i32(32), i32(0)}, ""},
      {"empty output inside the input", false, false, "sha3", {i32(40), i32(32), i32(50), i32(0), i32(0)}, ""},
      {"two empty spans at one offset", false, false, "mod_exp", {i32(8), i32(0), i32(8), i32(0), i32(100), i32(1),
                                                                   i32(200), i32(1)}, ""},
      {"memcpy overlap is its own concern", false, false, "memcpy", {i32(10), i32(12), i32(4)},
       "memcpy can only accept non-aliasing pointers"},
   };
   for (const row& r : rows) {
      fake_host_context context;
      context.action.context_free = r.context_free;
      context.action.privileged = r.privileged;
      harness h(context);
      std::string error;
      // The exception itself is needed for its arguments, so the row does not go through error_of,
      // which keeps only the text.
      try {
         for (const auto& a : r.args)
            h.os.push(a);
         type_converter tc(&h.host, korvo::vm::execution_interface(h.mem(), &h.os));
         host_call_entries()[*find_host_function(env_module, r.function)].call(&h.host, tc);
      } catch (const jx::exception& e) {
         error = e.get_log().front().get_format();
         // This error also has to name the account, carried as the argument "code".
         if (error == privileged) {
            EXPECT_EQ(chain_test::arg(e, 0, "code"), "alice") << r.what;
         }
      }
      EXPECT_EQ(error, r.error) << r.what;
      // A refused call must not have reached the host context. The memcpy row is left out because
      // its overlap rule belongs to the member and not to the checks in front of it.
      if (!r.error.empty() && r.error != "memcpy can only accept non-aliasing pointers") {
         EXPECT_TRUE(context.calls.empty()) << r.what;
      }
   }
}

TEST(host_call_checks, failures_name_a_fixed_source) {
   struct row {
      const char* function;
      bool context_free;
      std::vector<operand_stack_elem> args;
      std::string file;
      uint64_t line; ///< 0: any
      std::string method;
   };
   // A log context keeps the last part of its source text.
   const std::string pre = "preconditions";
   // The expected positions are fixed values that the log entries have to report, so a change to
   // the reported file, line or method shows up here even when the error text stays the same.
   const row rows[] = {
      {"alt_bn128_add", false, {i32(0), i32(64), i32(63), i32(64), i32(200), i32(64)}, pre, 140, "operator()"},
      {"require_auth", true, {i64(1)}, pre, 112, "operator()"},
      {"get_context_free_data", false, {i32(0), i32(0), i32(0)}, pre, 107, "operator()"},
      {"db_idx64_next", false, {i32(0), i32(0)}, "common", 100,
       "from_wasm"},
      {"abort", false, {}, "cf_system", 0, "abort"},
      {"memcpy", false, {i32(10), i32(12), i32(4)}, "memory", 0, "memcpy"},
      {"assert_sha1", false, {i32(0), i32(0), i32(64)}, "crypto", 0, "assert_sha1"},
   };
   for (const row& r : rows) {
      fake_host_context context;
      context.action.context_free = r.context_free;
      harness h(context);
      for (const auto& a : r.args)
         h.os.push(a);
      type_converter tc(&h.host, korvo::vm::execution_interface(h.mem(), &h.os));
      try {
         host_call_entries()[*find_host_function(env_module, r.function)].call(&h.host, tc);
         // ADD_FAILURE does not end the test, so the remaining rows still run.
         ADD_FAILURE() << r.function << " accepted";
      } catch (const jx::exception& e) {
         // The first log entry is the one under test; it is expected to carry the fixed source
         // position and the level error.
         const jx::log_context where = e.get_log().front().get_context();
         EXPECT_EQ(where.get_file(), r.file) << r.function;
         if (r.line != 0) {
            EXPECT_EQ(where.get_line_number(), r.line) << r.function;
         }
         EXPECT_EQ(where.get_method(), r.method) << r.function;
         EXPECT_EQ(where.get_log_level(), jx::log_level::error) << r.function;
      }
   }
}

TEST(host_call_checks, nan_secondary_keys) {
   struct row {
      const char* function;
      uint64_t low;
      uint64_t high; ///< binary128 only
      bool refused;
   };
   // A value is NaN when the exponent bits are all ones and the fraction is not zero, so both
   // infinities pass. For binary128 the fraction continues into the low word: high
   // 0x7FFF000000000000 is infinity with low 0 but NaN with low 1. The find_primary rows accept
   // NaN, so the rule covers only the functions that take the key as input.
   const row rows[] = {
      {"db_idx_double_store", 0x7FF0000000000000ull, 0, false},
      {"db_idx_double_store", 0xFFF0000000000000ull, 0, false},
      {"db_idx_double_store", 0x7FF0000000000001ull, 0, true},
      {"db_idx_double_store", 0x7FF8000000000000ull, 0, true},
      {"db_idx_double_store", 0xFFF8000000000000ull, 0, true},
      {"db_idx_double_find_primary", 0x7FF8000000000000ull, 0, false},
      {"db_idx_long_double_store", 0, 0x7FFF000000000000ull, false},
      {"db_idx_long_double_store", 1, 0x7FFF000000000000ull, true},
      {"db_idx_long_double_store", 1, 0xFFFF000000000000ull, true},
      {"db_idx_long_double_store", 0, 0x7FFF800000000000ull, true},
      {"db_idx_long_double_find_primary", 1, 0x7FFF000000000000ull, false},
   };
   for (const row& r : rows) {
      for (uint32_t offset : {uint32_t(64), uint32_t(68)}) { // in place and through a copy
         fake_host_context context;
         harness h(context);
         // Little-endian order puts the low word first. For the 8-byte keys the high word is zero
         // and lies beyond the value.
         std::memcpy(h.mem() + offset, &r.low, 8);
         std::memcpy(h.mem() + offset + 8, &r.high, 8);
         std::string_view f = r.function;
         // The two families take the key pointer in different places: last for a store, before the
         // primary key for find_primary.
         std::string error = f.ends_with("store")
                                ? h.error_of(f, {i64(1), i64(2), i64(3), i64(4), i32(offset)})
                                : h.error_of(f, {i64(1), i64(2), i64(3), i32(offset), i64(4)});
         EXPECT_EQ(error, r.refused ? "NaN is not an allowed value for a secondary key" : "")
            << r.function << " " << std::hex << r.high << " " << r.low;
         // An accepted key reaches the context exactly once; a refused one never does.
         EXPECT_EQ(context.calls.size(), r.refused ? 0u : 1u);
      }
   }
   // In a context-free action the action check comes first.
   fake_host_context context;
   // The key is NaN as well, so the error text decides which check ran first.
   context.action.context_free = true;
   harness h(context);
   uint64_t nan = 0x7FF8000000000000ull;
   std::memcpy(h.mem() + 64, &nan, 8);
   EXPECT_EQ(h.error_of("db_idx_double_store", {i64(1), i64(2), i64(3), i64(4), i32(64)}),
             "only context free api's can be used in this context");
}

TEST(host_call_members, members_read_the_switches_of_the_action) {
   fake_host_context context;
   context.console = false;
   harness h(context);
   std::memcpy(h.mem(), "hi", 3);
   h.call("prints", {i32(0)});
   // The empty console also shows that the switch is read while the member runs, since the string
   // itself was valid.
   EXPECT_EQ(context.console_text, "");
   // The RSA check's diagnostics reach the console even when console output is off.
   h.call("verify_rsa_sha256_sig", {i32(0), i32(0), i32(0), i32(0), i32(0), i32(0), i32(0), i32(0)});
   EXPECT_EQ(h.os.top().value, 0u);
   EXPECT_EQ(context.console_text, "[ERROR] verify_rsa_sha256_sig: At least 1 param has an invalid length\n");

   // Hashing checks the deadline between blocks: 10241 bytes, one check.
   h.call("sha256", {i32(0), i32(10241), i32(20000)});
   EXPECT_EQ(context.checktime_calls, 1);

   // mod_exp's limits hold only while the block is produced here.
   std::memset(h.mem() + 100, 0xff, 40);
   // The pairs are offset and length: base, exponent, modulus and result. The exponent has 3
   // bytes, or 24 bits, while base and modulus have 16 bits each, which is what the restriction
   // refuses. Both calls below use the same list, so only the speculative flag differs between
   // them.
   const std::initializer_list<operand_stack_elem> big_exponent = {i32(100), i32(2), i32(110), i32(3), i32(120),
                                                                    i32(2), i32(200), i32(2)};
   h.call("mod_exp", big_exponent);
   EXPECT_EQ(h.os.top().value, 0u);
   context.speculative = true;
   EXPECT_EQ(h.error_of("mod_exp", big_exponent),
             "mod_exp restriction: exponent bit size cannot exceed bit size of either base or modulus");
}

TEST(host_call_members, console_text_keeps_every_byte) {
   fake_host_context context;
   harness h(context);
   // The length is given explicitly wherever this text appears, because the usual string functions
   // would stop at the NUL in the middle.
   std::memcpy(h.mem() + 8, "a\0b", 3);
   h.call("prints_l", {i32(8), i32(3)});
   EXPECT_EQ(context.console_text, std::string("a\0b", 3));
   // A length of zero and a name of value zero both print nothing, so the console text compared
   // next is unchanged.
   h.call("prints_l", {i32(8), i32(0)});
   h.call("printn", {i64(0)});
   EXPECT_EQ(context.console_text, std::string("a\0b", 3));
   h.call("printhex", {i32(8), i32(3)});
   // The first three bytes are the text printed before; after them come two digits per byte, with
   // the NUL shown as 00.
   EXPECT_EQ(context.console_text.substr(3), "610062");
}

TEST(host_call_members, assertions_and_exit) {
   fake_host_context context;
   harness h(context);
   // The message is longer than what is kept: of the 2000 bytes, the first 1024 reach the
   // exception.
   std::memset(h.mem(), 'a', 2000);
   try {
      h.call("korvo_assert_message", {i32(0), i32(0), i32(2000)});
      FAIL() << "accepted";
   } catch (const korvo::chain::korvo_assert_message_exception& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "s"), std::string(1024, 'a'));
   }
   // The message span keeps its NUL bytes.
   std::memcpy(h.mem() + 4000, "x\0y", 3);
   try {
      h.call("korvo_assert_message", {i32(0), i32(4000), i32(3)});
      FAIL() << "accepted";
   } catch (const korvo::chain::korvo_assert_message_exception& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "s"), std::string("x\0y", 3));
   }
   // Each of the two failed calls left three arguments behind.
   h.os.set_size(0);
   // The condition holds, so the call has to return without an exception, whatever the code is.
   h.call("korvo_assert_code", {i32(1), i64(5)});
   struct row {
      uint64_t code;
      int64_t exception_code;
      uint64_t error_code;
   };
   // The two codes lie on either side of a limit. The lower one is kept as the error code; the
   // next one up is replaced by 10000000000000000001 and reported under another exception code.
   // Both exceed the signed 64-bit range, so they have to be handled as unsigned.
   for (const row& r : {row{9999999999999999999ull, 3050004, 9999999999999999999ull},
                        row{10000000000000000000ull, 3050011, 10000000000000000001ull}}) {
      try {
         h.call("korvo_assert_code", {i32(0), i64(r.code)});
         FAIL() << "accepted";
      } catch (const korvo::chain::chain_exception& e) {
         EXPECT_EQ(e.code(), r.exception_code);
         EXPECT_EQ(e.error_code, r.error_code);
      }
      h.os.set_size(0);
   }
}

// ---- contract code calling host functions through the interpreter --------------------------

using namespace zul_test;

TEST(host_call_interpreter, contract_code_reaches_members_through_the_process_table) {
   module_builder b;
   // Imported functions are numbered in the order they are added, so the call instructions (0x10)
   // in the code below use 0, 1 and 2. In the types 0x7f means i32 and 0x7e means i64; a change of
   // order here would need the code changed too.
   b.import_function("env", "sha256", b.type(functype({0x7f, 0x7f, 0x7f}, {})));
   b.import_function("env", "__multi3", b.type(functype({0x7f, 0x7e, 0x7e, 0x7e, 0x7e}, {})));
   b.import_function("env", "has_auth", b.type(functype({0x7e}, {0x7f})));
   // One memory, no maximum, one page at the start.
   b.memory = {1, 0, 1};
   // run(): sha256(0, 3, 64); __multi3(104, 2^63, 0, 6, 0); return has_auth(name)
   bytes code = cat({{0x41, 0x00, 0x41, 0x03, 0x41, 0xc0, 0x00, 0x10, 0x00},
                     {0x41, 0xe8, 0x00, 0x42}, sleb(int64_t(1) << 62), {0x42, 0x00, 0x42, 0x06, 0x42, 0x00, 0x10, 0x01},
                     {0x42}, sleb(int64_t(name("bob").value)), {0x10, 0x02, 0x0b}});
   // The value has_auth leaves on the stack becomes the i32 result of run. Constants are signed
   // LEB128, which is why 64 is written as c0 00: the single byte 40 would mean -64.
   uint32_t run = b.add(b.type(functype({}, {0x7f})), code);
   b.export_function("run", run);
   // One data segment for memory 0 at offset 0 (0x41, 0, 0x0b), holding the three bytes that
   // sha256 later reads.
   b.data = cat({{1, 0, 0x41, 0, 0x0b}, uleb(3), {'a', 'b', 'c'}});
   bytes wasm = b.build();

   using backend_t = korvo::vm::interpreter_backend<zul_vm_host_functions>;
   backend_t backend(wasm.data(), wasm.size());
   backend_t::context_t ctx;
   korvo::vm::wasm_allocator memory;
   // The context and the host interface share one allocator, so offsets passed by the contract and
   // pointers used by the members refer to the same memory. It is set before initialize and has to
   // outlive both.
   ctx.set_wasm_allocator(&memory);
   ctx.set_max_call_depth(251);
   scripted_context context;
   interface host(context, &memory);
   backend.initialize(ctx, &host);
   auto result = ctx.execute_values(&host, backend.get_module().get_exported_function("run"), {});
   ASSERT_TRUE(result);
   // The scripted context grants authority to bob alone, so 1 shows that the 64-bit name arrived
   // intact.
   EXPECT_EQ(result->value, 1u);
   const char* mem = memory.get_base();
   EXPECT_EQ(std::memcmp(mem + 64, jx::sha256::hash(std::string("abc")).data(), 32), 0);
   unsigned __int128 product;
   std::memcpy(&product, mem + 104, 16); // 104 = 8 mod 16: written through a copy
   // 2^62 times 6 is 2^64 + 2^63, so the high half is 1 and the low half is 2^63; both halves of
   // the result have to be written for this to hold.
   EXPECT_EQ(product, (unsigned __int128)(uint64_t(1) << 62) * 6);
}

TEST(host_call_interpreter, exit_and_faults_leave_the_engine_unchanged) {
   module_builder b;
   b.import_function("env", "korvo_exit", b.type(functype({0x7f}, {})));
   b.import_function("env", "printhex", b.type(functype({0x7f, 0x7f}, {})));
   // exit_now(): korvo_exit(5); print_nothing(): printhex(0, 0) in a module without memory.
   b.export_function("exit_now", b.add(b.type(functype({}, {})), {0x41, 0x05, 0x10, 0x00, 0x0b}));
   // The module declares no memory, so even an empty range at 0 is refused, just like the row
   // without memory in the range test.
   b.export_function("print_nothing", b.add(b.type(functype({}, {})), {0x41, 0x00, 0x41, 0x00, 0x10, 0x01, 0x0b}));
   bytes wasm = b.build();

   using backend_t = korvo::vm::interpreter_backend<zul_vm_host_functions>;
   backend_t backend(wasm.data(), wasm.size());
   backend_t::context_t ctx;
   korvo::vm::wasm_allocator memory;
   ctx.set_wasm_allocator(&memory);
   ctx.set_max_call_depth(251);
   fake_host_context context;
   interface host(context, &memory);
   backend.initialize(ctx, &host);
   // The exit leaves the interpreter as a C++ exception. The same context is used again below, so
   // the run also shows that an exit does not prevent a later call.
   EXPECT_THROW(ctx.execute_values(&host, backend.get_module().get_exported_function("exit_now"), {}),
                korvo::chain::wasm_exit);
   try {
      ctx.execute_values(&host, backend.get_module().get_exported_function("print_nothing"), {});
      FAIL() << "no fault";
   } catch (const korvo::vm::wasm_memory_exception& e) {
      EXPECT_EQ(std::string(e.detail()), fault);
   }
   // The fault arose while the arguments were converted, so printhex itself never printed.
   EXPECT_EQ(context.console_text, "");
}

} // namespace
