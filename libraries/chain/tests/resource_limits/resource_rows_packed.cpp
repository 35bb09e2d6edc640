// Packed forms of the four resource rows: exact byte layouts, reading back from memory and
// from a stream, and the trail of contexts a short read collects.

#include <korvo/chain/resource_limits/resource_limits_objects.hpp>

#include "support/codec_trail.hpp"

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace korvo::chain::resource_limits;
using brivon_test::bytes_hex;
using brivon_test::context_trail;

namespace {

template <typename T>
std::vector<char> packed(const T& v) {
   return jx::raw::pack(v);
}

// Unpacks into row from only the first bytes of full and returns the exception that must follow;
// bytes has to be smaller than the packed size. The row is the caller's own object, so a test can
// check afterwards which fields were filled before the data ran out. Callers assert that the
// pointer is set before using it.
template <typename T>
std::shared_ptr<jx::exception> read_short(size_t bytes, T& row, const std::vector<char>& full) {
   return brivon_test::expect_throw([&] {
      jx::datastream<const char*> ds(full.data(), bytes);
      jx::raw::unpack(ds, row);
   });
}

TEST(ResourceRowsPacked, Layouts) {
   usage_accumulator a;
   a.last_ordinal = 0x01020304;
   a.value_ex = 0x1112131415161718ull;
   a.consumed = 0x2122232425262728ull;
   // Integers are little-endian and packed without padding: 4 + 8 + 8 = 20 bytes. The literals are
   // split per field and joined by the compiler.
   EXPECT_EQ(bytes_hex(packed(a)), "04030201" "1817161514131211" "2827262524232221");

   resource_limits_object lim;
   lim.owner = name(0x0102030405060708ull);
   lim.pending = true;
   lim.net_weight = -1;
   lim.cpu_weight = 2;
   lim.ram_bytes = 0;
   // Four 8-byte fields, 32 bytes in all. Neither the id nor pending is written, although pending
   // is true here, and -1 appears as eight ff bytes.
   EXPECT_EQ(bytes_hex(packed(lim)), "0807060504030201" "ffffffffffffffff" "0200000000000000" "0000000000000000");

   resource_usage_object usage;
   usage.net_usage = a;
   // 8 for the owner, 2 * 20 for the accumulators and 8 for the RAM figure make 56.
   EXPECT_EQ(packed(usage).size(), 56u);
   // Two accumulators and seven 8-byte counters: 2 * 20 + 7 * 8 = 96.
   EXPECT_EQ(packed(resource_limits_state_object()).size(), 96u);

   resource_limits_config_object cfg;
   const auto c = packed(cfg);
   // Two parameter sets of 56 bytes and two 4-byte windows make 120. This has to be an ASSERT,
   // because the iterator arithmetic below relies on the length.
   ASSERT_EQ(c.size(), 120u);
   // CPU parameters first: target 20000, max 200000, periods 120, multiplier 1000, 99/100, 1000/999.
   EXPECT_EQ(bytes_hex(std::vector<char>(c.begin(), c.begin() + 56)),
             "204e000000000000" "400d030000000000" "78000000" "e8030000" "6300000000000000" "6400000000000000"
             "e803000000000000" "e703000000000000");
   // The two windows close the row: 00a30200 is 0x0002a300, or 172800, twice.
   EXPECT_EQ(bytes_hex(std::vector<char>(c.end() - 8, c.end())), "00a3020000a30200");
}

TEST(ResourceRowsPacked, RoundTripLeavesIdAndPendingAlone) {
   resource_limits_object src;
   src.owner = name("alice");
   src.net_weight = -1;
   src.cpu_weight = 77;
   src.ram_bytes = 4096;
   const auto bytes = packed(src);

   resource_limits_object from_memory;
   // The id and the flag get values unlike those of a new row, so unpacking would be caught if it
   // reset either of them.
   from_memory.id = resource_limits_object::id_type(9);
   from_memory.pending = true;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, from_memory);
   EXPECT_EQ(ds.remaining(), 0u);
   EXPECT_EQ(from_memory.owner, name("alice"));
   EXPECT_EQ(from_memory.net_weight, -1);
   EXPECT_EQ(from_memory.cpu_weight, 77);
   EXPECT_EQ(from_memory.ram_bytes, 4096);
   EXPECT_EQ(from_memory.id._id, 9);
   EXPECT_TRUE(from_memory.pending);

   resource_limits_config_object cfg;
   cfg.net_limit_parameters.contract_rate = {3, 4};
   cfg.account_net_usage_average_window = 5;
   // The length is passed explicitly because the packed bytes contain zeros, which would end a C
   // string early. The string copies the data before the temporary vector is destroyed.
   std::istringstream in(std::string(packed(cfg).data(), 120));
   resource_limits_config_object back;
   back.account_net_usage_average_window = 0;
   jx::raw::unpack(in, back);
   EXPECT_EQ(back.net_limit_parameters.contract_rate, (ratio{3, 4}));
   EXPECT_EQ(back.cpu_limit_parameters, default_cpu_limit_parameters);
   EXPECT_EQ(back.account_net_usage_average_window, 5u);
   // tellg gives -1 on a failed stream, so 120 shows that the row was read in full and that no
   // read went past the end.
   EXPECT_EQ(in.tellg(), 120);
}

TEST(ResourceRowsPacked, ShortReadTrails) {
   resource_limits_config_object src;
   src.account_cpu_usage_average_window = 11;
   const auto full = packed(src);

   resource_limits_config_object row;
   row.account_cpu_usage_average_window = 0;
   // One byte short: the last window occupies bytes 116 to 119, and only three of its four are
   // there. The trail runs from the innermost type outwards to the row.
   auto e = read_short(119, row, full);
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), jx::out_of_range_exception::code_value);
   EXPECT_EQ(context_trail(*e),
             (std::vector<std::string>{"error unpacking ${type}|uint32_t",
                                       "Error unpacking field ${field}|account_net_usage_average_window",
                                       "error unpacking ${type}|korvo::chain::resource_limits::resource_limits_config_object"}));
   EXPECT_EQ(row.account_cpu_usage_average_window, 11u) << "earlier fields are stored";

   // The target, maximum, periods and multiplier take 24 bytes and the numerator ends at 32, so 35
   // leaves three bytes of the first denominator. Each nested record adds a type entry and a field
   // entry to the trail.
   auto r = read_short(35, row, full);
   ASSERT_TRUE(r);
   EXPECT_EQ(context_trail(*r),
             (std::vector<std::string>{"error unpacking ${type}|uint64_t", "Error unpacking field ${field}|denominator",
                                       "error unpacking ${type}|korvo::chain::resource_limits::ratio",
                                       "Error unpacking field ${field}|contract_rate",
                                       "error unpacking ${type}|korvo::chain::resource_limits::elastic_limit_parameters",
                                       "Error unpacking field ${field}|cpu_limit_parameters",
                                       "error unpacking ${type}|korvo::chain::resource_limits::resource_limits_config_object"}));

   resource_limits_object lim;
   lim.owner = name("keep");
   const auto lim_bytes = packed(lim);
   // Five of the owner's eight bytes. A name is itself a record with one field, value, which
   // accounts for the extra pair of entries.
   auto l = read_short(5, lim, lim_bytes);
   ASSERT_TRUE(l);
   EXPECT_EQ(context_trail(*l),
             (std::vector<std::string>{"error unpacking ${type}|uint64_t", "Error unpacking field ${field}|value",
                                       "error unpacking ${type}|korvo::chain::name", "Error unpacking field ${field}|owner",
                                       "error unpacking ${type}|korvo::chain::resource_limits::resource_limits_object"}));
   EXPECT_EQ(lim.owner, name("keep"));

   resource_usage_object usage;
   const auto usage_bytes = packed(usage);
   // Past the 8-byte owner, five bytes cover the 4-byte ordinal and one byte of the next field.
   // Entry 2 follows the integer type and the field name, so it names the enclosing accumulator.
   auto u = read_short(8 + 5, usage, usage_bytes);
   ASSERT_TRUE(u);
   EXPECT_EQ(context_trail(*u).at(2), "error unpacking ${type}|korvo::chain::resource_limits::usage_accumulator");
}

}  // namespace
