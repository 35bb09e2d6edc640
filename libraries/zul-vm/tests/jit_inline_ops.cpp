// Runs the JIT's inline integer and bit sequences on the processor and compares them with
// the WebAssembly definitions, including the upper half of 32-bit result slots.

#include <korvo/vm/jit/machine_code_writer.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <bit>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

using namespace korvo::vm;
using namespace korvo::vm::jit;

namespace {

using writer = machine_code_writer_core<false>;
using emitter = std::function<void(writer&)>;

/// Generated code in its own page: push the operands as slots, run the sequence, return the top slot.
class runner {
 public:
   // The allocator and the one empty type must be in place before the writer is emplaced, because
   // the writer is built on both. The runtime entries stay at their defaults, as the sequences run
   // here call no handler.
   runner() {
      mod.allocator.use_default_memory();
      mod.types = arena_vector<func_type>(mod.allocator, 1);
      new (&mod.types[0]) func_type{};
      page = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      EXPECT_NE(page, MAP_FAILED);
      w.emplace(mod.allocator, mod, runtime_entries{});
   }
   ~runner() { munmap(page, 4096); }

   // Rewrites the page from its start on every call, so one runner serves thousands of sequences.
   // The first operand arrives in rdi and the second in rsi. The sequence must consume its
   // operands and leave exactly one slot: the closing pop takes that slot, and any imbalance would
   // make ret jump to a data value.
   uint64_t run(const emitter& e, int operands, uint64_t a, uint64_t b = 0) {
      EXPECT_EQ(mprotect(page, 4096, PROT_READ | PROT_WRITE), 0);
      w->cursor().set_position(page);
      w->cursor().emit(0x57); // push rdi: the first operand
      if (operands == 2)
         w->cursor().emit(0x56); // push rsi: the second
      e(*w);
      w->cursor().emit(0x58, 0xC3); // pop rax; ret
      // The page is writable or executable, not both at once, so the protection is switched back
      // before the call and again at the top of the next run.
      EXPECT_EQ(mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);
      auto fn = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(page);
      return fn(a, b);
   }

 private:
   module mod;
   // Optional because the writer can be constructed only after the constructor body has prepared
   // the module's allocator.
   std::optional<writer> w;
   uint8_t* page = nullptr;
};

struct binary_case {
   const char* name;
   emitter emit;
   std::function<uint64_t(uint64_t, uint64_t)> expected;
   // False for 32-bit operations: their operands are cut to the lower half before they are pushed.
   bool wide;
};

uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }

// Values around the places where results change: shift counts on both sides of 32 and 64, the
// signed and unsigned extremes of both widths, and values such as 0x100000005 whose lower half (5)
// differs from the whole.
const std::vector<uint64_t> samples64 = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 0x7F, 0x80000000u, 0x7FFFFFFF, 0xFFFFFFFF,
                                          0x100000005ull, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull,
                                          0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0x0123456789ABCDEFull};

TEST(zul_vm_jit_inline_ops, integer_binary_operations_match_their_definitions) {
   // Lifts a 32-bit definition to whole slots: it reads the lower halves and zero-extends the
   // result. For 0 - 1 the expected slot is 0x00000000FFFFFFFF, so a sequence that left ones in
   // the upper half would fail.
   auto i32 = [](auto f) { return [f](uint64_t a, uint64_t b) { return uint64_t(uint32_t(f(lo(a), lo(b)))); }; };
   const std::vector<binary_case> cases = {
       {"i32.add", [](writer& w) { w.emit_i32_add(); }, i32([](uint32_t a, uint32_t b) { return a + b; }), false},
       {"i32.sub", [](writer& w) { w.emit_i32_sub(); }, i32([](uint32_t a, uint32_t b) { return a - b; }), false},
       {"i32.mul", [](writer& w) { w.emit_i32_mul(); }, i32([](uint32_t a, uint32_t b) { return a * b; }), false},
       {"i32.and", [](writer& w) { w.emit_i32_and(); }, i32([](uint32_t a, uint32_t b) { return a & b; }), false},
       {"i32.or", [](writer& w) { w.emit_i32_or(); }, i32([](uint32_t a, uint32_t b) { return a | b; }), false},
       {"i32.xor", [](writer& w) { w.emit_i32_xor(); }, i32([](uint32_t a, uint32_t b) { return a ^ b; }), false},
       {"i32.shl", [](writer& w) { w.emit_i32_shl(); }, i32([](uint32_t a, uint32_t b) { return a << (b & 31); }), false},
       {"i32.shr_s", [](writer& w) { w.emit_i32_shr_s(); },
        i32([](uint32_t a, uint32_t b) { return uint32_t(int32_t(a) >> (b & 31)); }), false},
       {"i32.shr_u", [](writer& w) { w.emit_i32_shr_u(); }, i32([](uint32_t a, uint32_t b) { return a >> (b & 31); }), false},
       {"i32.rotl", [](writer& w) { w.emit_i32_rotl(); }, i32([](uint32_t a, uint32_t b) { return std::rotl(a, int(b & 31)); }),
        false},
       {"i32.rotr", [](writer& w) { w.emit_i32_rotr(); }, i32([](uint32_t a, uint32_t b) { return std::rotr(a, int(b & 31)); }),
        false},
       {"i32.lt_s", [](writer& w) { w.emit_i32_lt_s(); }, i32([](uint32_t a, uint32_t b) { return int32_t(a) < int32_t(b); }),
        false},
       {"i32.ge_u", [](writer& w) { w.emit_i32_ge_u(); }, i32([](uint32_t a, uint32_t b) { return a >= b; }), false},
       {"i32.eq", [](writer& w) { w.emit_i32_eq(); }, i32([](uint32_t a, uint32_t b) { return a == b; }), false},
       {"i64.add", [](writer& w) { w.emit_i64_add(); }, [](uint64_t a, uint64_t b) { return a + b; }, true},
       {"i64.mul", [](writer& w) { w.emit_i64_mul(); }, [](uint64_t a, uint64_t b) { return a * b; }, true},
       {"i64.shr_s", [](writer& w) { w.emit_i64_shr_s(); },
        [](uint64_t a, uint64_t b) { return uint64_t(int64_t(a) >> (b & 63)); }, true},
       {"i64.rotr", [](writer& w) { w.emit_i64_rotr(); }, [](uint64_t a, uint64_t b) { return std::rotr(a, int(b & 63)); },
        true},
       {"i64.gt_s", [](writer& w) { w.emit_i64_gt_s(); },
        [](uint64_t a, uint64_t b) { return uint64_t(int64_t(a) > int64_t(b)); }, true},
       {"i64.le_u", [](writer& w) { w.emit_i64_le_u(); }, [](uint64_t a, uint64_t b) { return uint64_t(a <= b); }, true},
       {"i64.ne", [](writer& w) { w.emit_i64_ne(); }, [](uint64_t a, uint64_t b) { return uint64_t(a != b); }, true},
   };
   runner r;
   for (const auto& c : cases)
      for (uint64_t a : samples64)
         for (uint64_t b : samples64) {
            // 32-bit operands arrive in slots whose upper half is zero.
            uint64_t x = c.wide ? a : lo(a), y = c.wide ? b : lo(b);
            ASSERT_EQ(r.run(c.emit, 2, x, y), c.expected(x, y)) << c.name << " " << x << ", " << y;
         }
}

// The divide instruction raises a processor fault for a zero divisor and for the most negative
// value divided by -1. Either would end the test process, so those operand pairs are skipped where
// the operation traps by definition.
TEST(zul_vm_jit_inline_ops, division_and_remainder_without_faulting_operands) {
   runner r;
   for (uint64_t a : samples64)
      for (uint64_t b : samples64) {
         uint32_t x = lo(a), y = lo(b);
         if (y != 0) {
            ASSERT_EQ(r.run([](writer& w) { w.emit_i32_div_u(); }, 2, x, y), x / y);
            ASSERT_EQ(r.run([](writer& w) { w.emit_i32_rem_u(); }, 2, x, y), x % y);
            // The expected value is set to 0 by hand for a divisor of -1, since evaluating the
            // most negative value % -1 in C++ is undefined. The generated code is still run with
            // that pair.
            uint32_t rem = y == 0xFFFFFFFFu ? 0 : uint32_t(int32_t(x) % int32_t(y));
            ASSERT_EQ(r.run([](writer& w) { w.emit_i32_rem_s(); }, 2, x, y), rem) << x << " rem_s " << y;
            // The quotient 2^31 does not fit in 32 signed bits, so this one pair is left out for
            // div_s, though not for rem_s above.
            if (!(x == 0x80000000u && y == 0xFFFFFFFFu)) {
               ASSERT_EQ(r.run([](writer& w) { w.emit_i32_div_s(); }, 2, x, y), uint32_t(int32_t(x) / int32_t(y)));
            }
         }
         // Tested apart from y: b = 0x8000000000000000 has a zero lower half but is a valid 64-bit
         // divisor.
         if (b != 0) {
            ASSERT_EQ(r.run([](writer& w) { w.emit_i64_div_u(); }, 2, a, b), a / b);
            ASSERT_EQ(r.run([](writer& w) { w.emit_i64_rem_u(); }, 2, a, b), a % b);
            uint64_t rem = b == ~0ull ? 0 : uint64_t(int64_t(a) % int64_t(b));
            ASSERT_EQ(r.run([](writer& w) { w.emit_i64_rem_s(); }, 2, a, b), rem) << a << " rem_s " << b;
            if (!(a == 0x8000000000000000ull && b == ~0ull)) {
               ASSERT_EQ(r.run([](writer& w) { w.emit_i64_div_s(); }, 2, a, b), uint64_t(int64_t(a) / int64_t(b)));
            }
         }
      }
   // The most negative value by -1: remainder 0, no fault.
   EXPECT_EQ(r.run([](writer& w) { w.emit_i32_rem_s(); }, 2, 0x80000000u, 0xFFFFFFFFu), 0u);
   EXPECT_EQ(r.run([](writer& w) { w.emit_i64_rem_s(); }, 2, 0x8000000000000000ull, ~0ull), 0u);
}

TEST(zul_vm_jit_inline_ops, unary_bit_and_sign_operations) {
   runner r;
   for (uint64_t a : samples64) {
      uint32_t x = lo(a);
      // The samples include 0, for which the count must be the full width: 32 here and 64 for the
      // 64-bit forms.
      EXPECT_EQ(r.run([](writer& w) { w.emit_i32_clz(); }, 1, x), uint64_t(std::countl_zero(x)));
      EXPECT_EQ(r.run([](writer& w) { w.emit_i32_ctz(); }, 1, x), uint64_t(std::countr_zero(x)));
      EXPECT_EQ(r.run([](writer& w) { w.emit_i32_popcnt(); }, 1, x), uint64_t(std::popcount(x)));
      EXPECT_EQ(r.run([](writer& w) { w.emit_i64_clz(); }, 1, a), uint64_t(std::countl_zero(a)));
      EXPECT_EQ(r.run([](writer& w) { w.emit_i64_ctz(); }, 1, a), uint64_t(std::countr_zero(a)));
      EXPECT_EQ(r.run([](writer& w) { w.emit_i64_popcnt(); }, 1, a), uint64_t(std::popcount(a)));
      EXPECT_EQ(r.run([](writer& w) { w.emit_i32_eqz(); }, 1, x), uint64_t(x == 0));
      EXPECT_EQ(r.run([](writer& w) { w.emit_i64_eqz(); }, 1, a), uint64_t(a == 0));
      // Gets the whole 64-bit sample, so the sequence itself has to clear the upper half:
      // 0x100000005 must become 5.
      EXPECT_EQ(r.run([](writer& w) { w.emit_i32_wrap_i64(); }, 1, a), uint64_t(x));
      // The opposite direction: 0x80000000 must become 0xFFFFFFFF80000000.
      EXPECT_EQ(r.run([](writer& w) { w.emit_i64_extend_s_i32(); }, 1, x), uint64_t(int64_t(int32_t(x))));
      // Float sign operations are compared as bit patterns, so samples that happen to encode NaN
      // are checked exactly as well.
      EXPECT_EQ(r.run([](writer& w) { w.emit_f32_abs(); }, 1, x), uint64_t(x & 0x7FFFFFFFu));
      EXPECT_EQ(r.run([](writer& w) { w.emit_f32_neg(); }, 1, x), uint64_t(x ^ 0x80000000u));
      EXPECT_EQ(r.run([](writer& w) { w.emit_f64_abs(); }, 1, a), a & 0x7FFFFFFFFFFFFFFFull);
      EXPECT_EQ(r.run([](writer& w) { w.emit_f64_neg(); }, 1, a), a ^ 0x8000000000000000ull);
      // The sign sources separate the two widths: 0x80000000 is negative as an f32 but positive as
      // an f64, while 0x8000000000000000 has a lower half of 0 and so is positive for the f32
      // form.
      for (uint64_t b : {0ull, 0x80000000ull, 0x8000000000000000ull, ~0ull}) {
         EXPECT_EQ(r.run([](writer& w) { w.emit_f32_copysign(); }, 2, x, lo(b)),
                   uint64_t((x & 0x7FFFFFFFu) | (lo(b) & 0x80000000u)));
         EXPECT_EQ(r.run([](writer& w) { w.emit_f64_copysign(); }, 2, a, b),
                   (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull));
      }
   }
}

} // namespace
