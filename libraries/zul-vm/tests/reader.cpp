// The bounded cursor and the LEB128 readers.

#include <korvo/vm/guarded_ptr.hpp>
#include <korvo/vm/leb128.hpp>

#include "module_bytes.hpp"

#include <gtest/gtest.h>

using namespace korvo::vm;
using zul_test::bytes;
using zul_test::full_error_of;

namespace {

// On success, size is both the number of bytes the reader must report and the distance the cursor
// must have moved. Rows that expect an error leave value and size unchecked.
struct leb_case {
   bytes input;
   int64_t value;    ///< expected value when error is empty
   std::string error; ///< "<category>: <detail>" or empty
   uint8_t size = 0;
};

// Decodes each input through a cursor that ends exactly at its last byte, so a missing byte shows
// up as a bounds error. Values are compared as int64_t, wide enough that the varuint32 maximum
// 4294967295 does not turn negative.
template <typename Reader>
void run_cases(const std::vector<leb_case>& cases) {
   for (const auto& c : cases) {
      // The cases are const while the cursor is built on a mutable uint8_t pointer, hence the
      // copy.
      bytes in = c.input;
      guarded_ptr<uint8_t> p(in.data(), in.size());
      Reader r;
      std::string err = full_error_of([&] { r.from(p); });
      EXPECT_EQ(err, c.error) << ::testing::PrintToString(c.input);
      if (c.error.empty()) {
         EXPECT_EQ(static_cast<int64_t>(r.value()), c.value) << ::testing::PrintToString(c.input);
         EXPECT_EQ(r.size, c.size);
         EXPECT_EQ(p.offset(), c.size);
      } else {
         EXPECT_EQ(p.offset(), 0u) << "a failed read leaves the cursor where it was";
      }
   }
}

const std::string unsigned_spare = "wasm parse exception: unused bits of unsigned leb128 must be 0";
const std::string signed_spare = "wasm parse exception: unused bits of signed leb128 must be the same as the sign bit";
const std::string too_long = "wasm interpreter exception: incorrect leb128 encoding";
// The readers report running out of input under the interpreter category, whereas the bare cursor
// tests further down expect "pointer out of bounds" as the category itself.
const std::string past_end = "wasm interpreter exception: pointer out of bounds";

TEST(zul_vm_leb128, varuint32) {
   // The fifth byte supplies bits 28 to 31, so just its low four bits may be set: 0x0f fits, 0x1f
   // would set bit 32. A continuation bit there is reported before spare bits are, as 0xf0 shows.
   // The three-byte row is 0x65 + (0x0e << 7) + (0x26 << 14) = 624485.
   run_cases<varuint<32>>({
       {{0xff, 0xff, 0xff, 0xff, 0x0f}, 4294967295, "", 5},
       {{0xff, 0xff, 0xff, 0xff, 0x1f}, 0, unsigned_spare},
       {{0x80, 0x80, 0x80, 0x80, 0x80}, 0, too_long},
       {{0x80, 0x80, 0x80, 0x80, 0xf0}, 0, too_long},
       {{0x80, 0x80, 0x80, 0x80, 0x00}, 0, "", 5},
       {{0xe5, 0x8e, 0x26}, 624485, "", 3},
       {{0x80}, 0, past_end},
       {{}, 0, past_end},
   });
}

TEST(zul_vm_leb128, varuint1) {
   run_cases<varuint<1>>({
       {{0x00}, 0, "", 1},
       {{0x01}, 1, "", 1},
       {{0x02}, 0, unsigned_spare},
       {{0x81}, 0, too_long},
   });
}

TEST(zul_vm_leb128, varint32) {
   // In the fifth byte bit 3 is the sign and the three bits above must repeat it: 0x78 is 111
   // 1000, giving bit 31 alone, while 0x0f is 000 1111 and is refused. In a shorter encoding bit 6
   // of the last byte is extended, so c0 bb 78 is 1973696 - 2^21 = -123456.
   run_cases<varint<32>>({
       {{0x7f}, -1, "", 1},
       {{0xff, 0xff, 0xff, 0xff, 0x7f}, -1, "", 5},
       {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0, signed_spare},
       {{0x80, 0x80, 0x80, 0x80, 0x78}, -2147483648LL, "", 5},
       {{0xff, 0xff, 0xff, 0xff, 0x07}, 2147483647, "", 5},
       {{0xc0, 0xbb, 0x78}, -123456, "", 3},
       {{0x80, 0x80, 0x80, 0x80, 0x80}, 0, too_long},
   });
}

TEST(zul_vm_leb128, varint64) {
   // Nine bytes carry 63 bits, leaving one for the tenth, whose other six payload bits must copy
   // it. That admits 0x7f and 0x00 but not 0x01.
   bytes min = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f};
   bytes bad = min;
   bad[9] = 0x01;
   bytes zero = min;
   zero[9] = 0x00;
   run_cases<varint<64>>({
       {min, INT64_MIN, "", 10},
       {bad, 0, signed_spare},
       {zero, 0, "", 10},
       {{0x7f}, -1, "", 1},
       {{0x3f}, 63, "", 1},
       {{0x40}, -64, "", 1},
   });
}

TEST(zul_vm_guarded_ptr, stepping_and_reading_at_the_end) {
   bytes in = {1, 2, 3};
   guarded_ptr<uint8_t> p(in.data(), in.size());
   EXPECT_EQ(*p, 1);
   // The cursor now stands one past the last byte, which is a valid position: a step of zero is
   // fine, a further step or a read throws.
   p += 3;
   EXPECT_NO_THROW(p += 0);
   EXPECT_EQ(full_error_of([&] { ++p; }), "pointer out of bounds: overbounding pointer");
   EXPECT_EQ(full_error_of([&] { (void)*p; }), "pointer out of bounds: accessing out of bounds");
   guarded_ptr<uint8_t> q(in.data(), in.size());
   // An oversized step is refused as a whole, so the cursor does not stop halfway at the end.
   EXPECT_EQ(full_error_of([&] { q += 4; }), "pointer out of bounds: overbounding pointer");
   EXPECT_EQ(q.offset(), 0u);
}

TEST(zul_vm_guarded_ptr, narrowing_restores_the_end) {
   bytes in = {1, 2, 3, 4};
   guarded_ptr<uint8_t> p(in.data(), in.size());
   ++p;
   // One byte is already consumed, so three remain and a window of four does not fit.
   EXPECT_EQ(full_error_of([&] { auto g = p.scoped_shrink_bounds(4); }),
             "pointer out of bounds: guarded ptr out of bounds");
   {
      // The window is counted from the cursor but bounds() from the start of the data: 1 + 3 = 4
      // here, then 1 + 1 = 2 for the nested one. The guards end in reverse order, each putting
      // back the end it found.
      auto g = p.scoped_shrink_bounds(3);
      EXPECT_EQ(p.bounds(), 4u);
      auto g2 = p.scoped_shrink_bounds(1);
      EXPECT_EQ(p.bounds(), 2u);
   }
   EXPECT_EQ(p.bounds(), 4u);
}

TEST(zul_vm_guarded_ptr, consuming_scope_must_reach_its_end) {
   bytes in = {1, 2, 3, 4};
   guarded_ptr<uint8_t> p(in.data(), in.size());
   // The check happens when the guard is destroyed, so the error appears on leaving the scope with
   // one of three items unread.
   EXPECT_EQ(full_error_of([&] {
                auto g = p.scoped_consume_items(3);
                p += 2;
             }),
             "pointer out of bounds: guarded_ptr not advanced");
   guarded_ptr<uint8_t> q(in.data(), in.size());
   // A guard that threw while another exception unwinds the stack would end the program through
   // std::terminate, so it must stay silent here although two items are unread.
   EXPECT_EQ(full_error_of([&] {
                auto g = q.scoped_consume_items(3);
                ++q;
                throw korvo::vm::wasm_parse_exception("inner");
             }),
             "wasm parse exception: inner")
       << "leaving by an error raises nothing further";
   EXPECT_EQ(q.bounds(), 4u) << "and restores the end";
   guarded_ptr<uint8_t> r(in.data(), in.size());
   {
      auto g = r.scoped_consume_items(2);
      r += 2;
   }
   EXPECT_EQ(r.bounds(), 4u);
}

} // namespace
