// Host-function arguments that point into linear memory: ranges, proxies and strings.

#include <korvo/chain/webassembly/memory_arguments.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace korvo::chain::webassembly;
using korvo::vm::argument_proxy;

// A 64 KiB page, 16-byte aligned so that offsets decide alignment.
struct memory_arguments : ::testing::Test {
   alignas(16) char bytes[65536] = {};
   linear_memory_view mem{bytes, sizeof(bytes), true};
   // The first offset past the end of the page.
   static constexpr uint32_t M = 65536;
};

// Turns both exception families into text, and an empty string means no fault. VM exceptions read
// as "what: detail" and can be compared whole, while jx exceptions give a longer detail string
// that the tests search for a fragment.
template <typename F>
std::string fault_of(F&& f) {
   try {
      f();
   } catch (const korvo::vm::exception& e) {
      return std::string(e.what()) + ": " + e.detail();
   } catch (const jx::exception& e) {
      return e.to_detail_string();
   }
   return "";
}

// A range is valid when offset plus length does not pass M. M - 16 with 16 bytes ends exactly at
// M, while M - 15 ends one byte beyond. An empty range may start at M but not after it.
TEST_F(memory_arguments, range_rule) {
   struct case_t {
      uint32_t offset;
      uint32_t length;
      bool ok;
   } cases[] = {
      {0, 0, true},     {M, 0, true},          {M + 1, 0, false}, {M - 16, 16, true}, {M - 15, 16, false},
      {0, M, true},     {1, M, false},         {0xFFFFFFFFu, 0xFFFFFFFFu, false},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(mem.range_ok(c.offset, c.length), c.ok) << c.offset << "+" << c.length;
      std::string fault = fault_of([&] { span_argument<const char>(mem, c.offset, c.length); });
      EXPECT_EQ(fault, c.ok ? "" : "wasm memory exception: wasm memory out-of-bounds") << c.offset;
   }
   linear_memory_view none{};
   EXPECT_FALSE(none.range_ok(0, 0)) << "an instance without memory has no valid range";
}

TEST_F(memory_arguments, misaligned_pointer_works_on_a_copy_and_writes_back) {
   {
      // 12 is not a multiple of 8, so the proxy hands out an aligned copy. The inner scope
      // matters: the copy goes back to memory when the proxy is destroyed, and the check below has
      // to come after that.
      auto p = pointer_argument<uint64_t, 8>(mem, 12);
      EXPECT_TRUE(p.is_copy());
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p.get()) % 8, 0u);
      *p = 0x1122334455667788ULL;
   }
   uint64_t v;
   // Copied out bytewise, because offset 12 is not aligned for a direct 64-bit read.
   std::memcpy(&v, bytes + 12, 8);
   EXPECT_EQ(v, 0x1122334455667788ULL);
   {
      // 16 is a multiple of 8, so the proxy points straight into linear memory and needs no copy.
      auto p = pointer_argument<uint64_t, 8>(mem, 16);
      EXPECT_FALSE(p.is_copy());
      EXPECT_EQ(reinterpret_cast<char*>(p.get()), bytes + 16);
   }
}

TEST_F(memory_arguments, const_pointer_copy_is_never_written_back) {
   unsigned __int128 value = 42;
   std::memcpy(bytes + 8, &value, 16);
   {
      // Offset 8 is misaligned for 16 bytes, which forces a copy even though the target is const.
      auto p = pointer_argument<const unsigned __int128, 16>(mem, 8);
      EXPECT_TRUE(p.is_copy());
      EXPECT_EQ(*p, 42u);
      std::memset(bytes + 8, 0xAB, 16); // the contract's bytes change under the copy
   }
   // Had the destructor written the copy back, this byte would be 42 (0x2A) again.
   EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0xABu);
}

TEST_F(memory_arguments, pointer_refusals) {
   // Offset 0 lies inside memory but is refused as a null pointer.
   EXPECT_NE(fault_of([&] { pointer_argument<uint64_t, 8>(mem, 0); }).find("references cannot be created for null pointers"),
             std::string::npos);
   // Eight bytes from M - 7 end at M + 1, while from M - 8 they end exactly at M.
   EXPECT_EQ(fault_of([&] { pointer_argument<uint64_t, 8>(mem, M - 7); }), "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(fault_of([&] { pointer_argument<uint64_t, 8>(mem, M - 8); }), "");
}

TEST_F(memory_arguments, span_proxy_count_limit_comes_before_the_range) {
   // 536870912 elements of 8 bytes are 2^32 bytes, which no longer fits in 32 bits. One element
   // fewer does fit, so that call gets as far as the range check and fails there. For 16-byte
   // elements the limit is reached at 268435456.
   EXPECT_EQ(fault_of([&] { argument_proxy<std::span<uint64_t>, 8>(mem, 8, 536870912u); }),
             "wasm interpreter exception: length will overflow");
   EXPECT_EQ(fault_of([&] { argument_proxy<std::span<uint64_t>, 8>(mem, 8, 536870911u); }),
             "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(fault_of([&] { argument_proxy<std::span<unsigned __int128>, 16>(mem, 0, 268435456u); }),
             "wasm interpreter exception: length will overflow");
}

TEST_F(memory_arguments, misaligned_span_proxy_writes_back_its_elements) {
   {
      // 24 leaves a remainder of 8 against an alignment of 16, so both elements live in a copy
      // until the scope ends.
      argument_proxy<std::span<unsigned __int128>, 16> keys(mem, 24, 2);
      EXPECT_TRUE(keys.is_copy());
      (*keys)[0] = 1;
      (*keys)[1] = 2;
   }
   unsigned __int128 k[2];
   std::memcpy(k, bytes + 24, 32);
   EXPECT_EQ(k[0], 1u);
   EXPECT_EQ(k[1], 2u);
   // Alignment alone decides whether there is a copy, so even an empty span at this offset reports
   // one.
   argument_proxy<std::span<unsigned __int128>, 16> empty(mem, 24, 0);
   EXPECT_TRUE(empty.is_copy());
   EXPECT_TRUE((*empty).empty());
}

TEST_F(memory_arguments, earlier_output_is_written_back_when_a_later_argument_fails) {
   std::string fault = fault_of([&] {
      // Offset 4 is misaligned for 8 bytes, so the 7 is stored in a copy first.
      auto out = pointer_argument<uint64_t, 8>(mem, 4);
      *out = 7;
      // The null pointer throws while `out` is alive. Unwinding destroys `out`, which writes the 7
      // to memory although the call as a whole failed.
      pointer_argument<uint64_t, 8>(mem, 0);
   });
   EXPECT_NE(fault.find("null pointers"), std::string::npos);
   uint64_t v;
   std::memcpy(&v, bytes + 4, 8);
   EXPECT_EQ(v, 7u);
}

TEST_F(memory_arguments, strings_need_their_nul_inside_memory) {
   std::strcpy(bytes, "hello");
   EXPECT_STREQ(string_argument(mem, 0).value, "hello");
   // Fills memory up to its last byte without a terminator, so the search for one runs into the
   // end and faults.
   std::memset(bytes + M - 4, 'x', 4);
   EXPECT_EQ(fault_of([&] { string_argument(mem, M - 4); }), "wasm memory exception: wasm memory out-of-bounds");
   // An empty range may start at M, but a string needs at least its terminator there.
   EXPECT_EQ(fault_of([&] { string_argument(mem, M); }), "wasm memory exception: wasm memory out-of-bounds");
}

TEST_F(memory_arguments, memory_function_bundles) {
   // A destination at M is refused for memcpy and memset even with length 0, whereas memcmp
   // accepts M for both operands when the length is 0.
   EXPECT_EQ(fault_of([&] { memcpy_arguments(mem, M, 0, 0); }), "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(fault_of([&] { memset_arguments(mem, M, 1, 0); }), "wasm memory exception: wasm memory out-of-bounds");
   EXPECT_EQ(fault_of([&] { memcmp_arguments(mem, M, M, 0); }), "");
   // The destination fits; the source ends at M - 3 + 4 = M + 1 and causes the fault.
   EXPECT_EQ(fault_of([&] { memcpy_arguments(mem, 0, M - 3, 4); }), "wasm memory exception: wasm memory out-of-bounds");
   auto p = memcpy_arguments(mem, 10, 20, 5);
   EXPECT_EQ(p.dst, bytes + 10);
   EXPECT_EQ(p.src, bytes + 20);
   EXPECT_EQ(p.length, 5u);
   // Arguments are destination, value and length. The value arrives as the signed -1, not narrowed
   // to a byte.
   auto s = memset_arguments(mem, 3, -1, 2);
   EXPECT_EQ(s.value, -1);
}

} // namespace
