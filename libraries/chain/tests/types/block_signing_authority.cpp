#include <korvo/chain/block_signing_authority.hpp>

#include "types/value_test_support.hpp"

#include <jx/io/cfile.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvo::chain::block_signing_authority;
using korvo::chain::block_signing_authority_v0;
using korvo::chain::key_weight;
using value_test::expect_throw;
using value_test::unhex;

const std::string index_message = "Provided index out of range for variant.";

// A K1 key whose 33 bytes are all `fill` (no curve check is involved in these forms).
jx::crypto::public_key k1(char fill) {
   jx::ecc::public_key_shim shim;
   for (auto& b : shim._data)
      b = fill;
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(shim));
}

std::string k1_hex(char fill, uint16_t weight) {
   std::string key(66, '0');
   const char* digits = "0123456789abcdef";
   for (size_t i = 0; i < 33; ++i) {
      key[2 * i] = digits[(static_cast<unsigned char>(fill) >> 4) & 15];
      key[2 * i + 1] = digits[static_cast<unsigned char>(fill) & 15];
   }
   const char w[5] = {digits[(weight >> 4) & 15], digits[weight & 15], digits[(weight >> 12) & 15],
                      digits[(weight >> 8) & 15], 0};
   return "00" + key + w;
}

block_signing_authority_v0 three_keys() {
   return block_signing_authority_v0{7, {{k1(1), 1}, {k1(2), 2}, {k1(3), 3}}};
}

TEST(block_signing_authority, default_packs_to_six_zero_bytes) {
   const block_signing_authority def;
   EXPECT_EQ(value_test::hex(jx::raw::pack(def)), "000000000000");

   block_signing_authority a = three_keys();
   const std::vector<char> zeros(6, '\0');
   jx::datastream<const char*> ds(zeros.data(), zeros.size());
   jx::raw::unpack(ds, a);
   EXPECT_EQ(a.index(), 0u);
   EXPECT_EQ(std::get<0>(a), block_signing_authority_v0());
   EXPECT_EQ(ds.remaining(), 0u);
}

TEST(block_signing_authority, packed_round_trip_keeps_order_and_oddities) {
   // Neither an unreachable threshold nor a repeated key is refused.
   const std::vector<block_signing_authority_v0> cases = {
       {5, {{k1(1), 1}, {k1(2), 1}}},
       {1, {{k1(9), 0}, {k1(9), 0}}},
       {0, {}},
       {UINT32_MAX, {{k1(4), UINT16_MAX}}},
   };
   for (const auto& c : cases) {
      const block_signing_authority a = c;
      const std::vector<char> packed = jx::raw::pack(a);
      EXPECT_EQ(packed.size(), 1 + 4 + 1 + c.keys.size() * (1 + 33 + 2));
      const auto back = jx::raw::unpack<block_signing_authority>(packed);
      EXPECT_EQ(std::get<0>(back), c);
   }
   const block_signing_authority one = block_signing_authority_v0{2, {{k1(0x11), 0x0102}}};
   EXPECT_EQ(value_test::hex(jx::raw::pack(one)), "00" "02000000" "01" + k1_hex(0x11, 0x0102));
}

TEST(block_signing_authority, reading_into_a_fuller_authority_replaces_it) {
   block_signing_authority a = three_keys();
   const std::vector<char> one = unhex("00" "09000000" "01" + k1_hex(5, 4));
   jx::raw::unpack(one.data(), one.size(), a);
   const auto& v0 = std::get<0>(a);
   EXPECT_EQ(v0.threshold, 9u);
   ASSERT_EQ(v0.keys.size(), 1u);
   EXPECT_EQ(v0.keys[0], (key_weight{k1(5), 4}));

   block_signing_authority_v0 bare = three_keys();
   const std::vector<char> bare_bytes = unhex("03000000" "00");
   jx::raw::unpack(bare_bytes.data(), bare_bytes.size(), bare);
   EXPECT_EQ(bare, (block_signing_authority_v0{3, {}}));
}

TEST(block_signing_authority, form_index_other_than_zero_is_refused_before_reading_on) {
   struct case_t {
      std::string hex;
      bool accepted;
   };
   const std::vector<case_t> cases = {
       {"00" "01000000" "00", true},
       {"8080808000" "01000000" "00", true},  // zero in five LEB128 bytes
       {"01" "01000000" "00", false},
       {"7f" "01000000" "00", false},
       {"ffffffff0f" "01000000" "00", false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.hex);
      block_signing_authority a = three_keys();
      const std::vector<char> bytes = unhex(c.hex);
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      if (c.accepted) {
         jx::raw::unpack(ds, a);
         EXPECT_EQ(std::get<0>(a), (block_signing_authority_v0{1, {}}));
         EXPECT_EQ(ds.remaining(), 0u);
      } else {
         const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, a); });
         ASSERT_TRUE(e);
         EXPECT_EQ(value_test::first_message(*e), index_message);
         EXPECT_EQ(e->get_log().front().get_context().get_method(), "from_index");
         EXPECT_EQ(std::get<0>(a), three_keys()) << "the authority keeps its previous value";
         EXPECT_EQ(ds.remaining(), 5u) << "nothing after the index is read";
      }
   }
}

TEST(block_signing_authority, key_count_limit_is_checked_before_allocating) {
   struct case_t {
      std::string count_hex;
      bool over;
   };
   // 1,048,577 keys announced with only a few bytes behind them.
   for (const auto& c : std::vector<case_t>{{"818040", true}, {"808040", false}}) {
      SCOPED_TRACE(c.count_hex);
      const std::vector<char> bytes = unhex("01000000" + c.count_hex + k1_hex(1, 1));
      block_signing_authority_v0 a;
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      const auto e = expect_throw<jx::exception>([&] { jx::raw::unpack(ds, a); });
      ASSERT_TRUE(e);
      const auto t = value_test::trail(*e);
      if (c.over) {
         EXPECT_EQ(e->code(), jx::assert_exception::code_value);
         EXPECT_EQ(value_test::first_format(*e), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
      } else {
         // At the limit the count passes and the read runs out of input instead.
         EXPECT_EQ(e->code(), jx::out_of_range_exception::code_value);
      }
      ASSERT_GE(t.size(), 2u);
      EXPECT_EQ(t[t.size() - 2], "Error unpacking field ${field}|keys");
      EXPECT_EQ(t.back(), "error unpacking ${type}|korvo::chain::block_signing_authority_v0");
   }
}

TEST(block_signing_authority, short_reads_fail_on_every_stream) {
   const block_signing_authority a = block_signing_authority_v0{2, {{k1(7), 1}}};
   const std::vector<char> packed = jx::raw::pack(a);
   for (size_t cut = 0; cut < packed.size(); ++cut) {
      SCOPED_TRACE(cut);
      {
         jx::datastream<const char*> ds(packed.data(), cut);
         block_signing_authority target;
         expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, target); });
      }
      {
         std::istringstream in(std::string(packed.data(), cut));
         block_signing_authority_v0 target;
         in.ignore(1);  // the form index is the caller's on this stream
         expect_throw<jx::exception>([&] { jx::raw::unpack(in, target); });
      }
   }
   std::istringstream whole(std::string(packed.data() + 1, packed.size() - 1));
   block_signing_authority_v0 from_stream;
   jx::raw::unpack(whole, from_stream);
   EXPECT_EQ(from_stream, std::get<0>(a));
}

TEST(block_signing_authority, file_stream_reads_whole_authorities_and_fails_on_short_ones) {
   const block_signing_authority a = block_signing_authority_v0{3, {{k1(8), 2}, {k1(9), 1}}};
   const std::vector<char> packed = jx::raw::pack(a);
   const auto dir = std::filesystem::temp_directory_path() / ("bsa_file_test_" + std::to_string(::getpid()));
   std::filesystem::create_directories(dir);
   struct case_t {
      size_t bytes;
      bool whole;
   };
   for (const auto& c : std::vector<case_t>{{packed.size(), true}, {0, false}, {1, false}, {packed.size() - 1, false}}) {
      SCOPED_TRACE(c.bytes);
      const auto path = dir / "authority.bin";
      {
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         out.write(packed.data(), static_cast<std::streamsize>(c.bytes));
      }
      jx::datastream<jx::cfile> file;
      file.set_path(path);
      file.open("rb");
      block_signing_authority target;
      if (c.whole) {
         jx::raw::unpack(file, target);
         EXPECT_EQ(target, a);
      } else {
         // The file's own read error, wrapped with context once it happened inside a field.
         std::string text;
         try {
            jx::raw::unpack(file, target);
            ADD_FAILURE() << "a short file was read";
         } catch (const jx::exception& e) {
            text = e.to_detail_string();
         } catch (const std::exception& e) {
            text = e.what();
         }
         EXPECT_NE(text.find("unable to read"), std::string::npos) << text;
      }
   }
   std::filesystem::remove_all(dir);
}

TEST(block_signing_authority, dynamic_value_form) {
   const block_signing_authority a = block_signing_authority_v0{2, {{k1(2), 1}}};
   jx::variant v;
   jx::to_variant(a, v);
   const jx::variants& items = v.get_array();
   ASSERT_EQ(items.size(), 2u);
   EXPECT_EQ(items[0].as_uint64(), 0u);
   const jx::variant_object& o = items[1].get_object();
   ASSERT_EQ(o.size(), 2u);
   EXPECT_EQ(o.begin()->key(), "threshold");
   EXPECT_EQ((o.begin() + 1)->key(), "keys");
   EXPECT_EQ(o["threshold"].as_uint64(), 2u);
   ASSERT_EQ(o["keys"].get_array().size(), 1u);

   block_signing_authority back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, a);
}

TEST(block_signing_authority, from_dynamic_value_table) {
   using jx::mutable_variant_object;
   using jx::variant;
   using jx::variants;
   struct case_t {
      const char* label;
      variant value;
      std::optional<block_signing_authority_v0> result;  // empty: refused
      std::string message;
   };
   const variant key_list(variants{variant(mutable_variant_object()("key", k1(2).to_string())("weight", 3))});
   const std::vector<case_t> cases = {
       {"empty array", variant(variants{}), block_signing_authority_v0{}, ""},
       {"index only", variant(variants{variant(0)}), block_signing_authority_v0{}, ""},
       {"empty object", variant(variants{variant(0), variant(mutable_variant_object())}), block_signing_authority_v0{},
        ""},
       {"threshold only", variant(variants{variant(0), variant(mutable_variant_object()("threshold", 2))}),
        block_signing_authority_v0{2, {}}, ""},
       {"extra element ignored",
        variant(variants{variant(0), variant(mutable_variant_object()("threshold", 1)("keys", variants{})), variant(7)}),
        block_signing_authority_v0{1, {}}, ""},
       {"keys", variant(variants{variant(0), variant(mutable_variant_object()("keys", key_list)("other", 1))}),
        block_signing_authority_v0{0, {{k1(2), 3}}}, ""},
       {"index 1", variant(variants{variant(1), variant(mutable_variant_object()("threshold", 2))}), {}, index_message},
       {"index 2^32", variant(variants{variant(uint64_t(1) << 32), variant(mutable_variant_object()("threshold", 2))}),
        {}, index_message},
       {"index 2^63", variant(variants{variant(uint64_t(1) << 63), variant(mutable_variant_object())}), {},
        index_message},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      block_signing_authority a = three_keys();
      if (c.result) {
         jx::from_variant(c.value, a);
         EXPECT_EQ(std::get<0>(a), *c.result);
      } else {
         const auto e = expect_throw<jx::assert_exception>([&] { jx::from_variant(c.value, a); });
         ASSERT_TRUE(e);
         EXPECT_EQ(value_test::first_message(*e), c.message);
         EXPECT_EQ(std::get<0>(a), three_keys()) << "a refused value leaves the authority unchanged";
      }
   }

   block_signing_authority a;
   expect_throw<jx::bad_cast_exception>(
       [&] { jx::from_variant(variant(mutable_variant_object()("threshold", 1)), a); });
   expect_throw<jx::bad_cast_exception>([&] { jx::from_variant(variant(variants{variant(0), variant(5)}), a); });
}

TEST(block_signing_authority, from_index_selects_a_fresh_alternative_or_refuses) {
   block_signing_authority a = three_keys();
   jx::from_index(a, 0);
   EXPECT_EQ(std::get<0>(a), block_signing_authority_v0()) << "index 0 gives a fresh default, keys released";
   for (const int32_t index : {1, -1, 7}) {
      SCOPED_TRACE(index);
      block_signing_authority b = three_keys();
      const auto e = expect_throw<jx::assert_exception>([&] { jx::from_index(b, index); });
      ASSERT_TRUE(e);
      EXPECT_EQ(value_test::first_message(*e), index_message);
      EXPECT_EQ(std::get<0>(b), three_keys());
   }
}

TEST(block_signing_authority, equality_is_ordered_and_exact) {
   const block_signing_authority_v0 a{2, {{k1(1), 1}, {k1(2), 1}}};
   EXPECT_EQ(a, (block_signing_authority_v0{2, {{k1(1), 1}, {k1(2), 1}}}));
   EXPECT_NE(a, (block_signing_authority_v0{2, {{k1(2), 1}, {k1(1), 1}}}));
   EXPECT_NE(a, (block_signing_authority_v0{2, {{k1(1), 1}, {k1(2), 2}}}));
   EXPECT_NE(a, (block_signing_authority_v0{3, {{k1(1), 1}, {k1(2), 1}}}));
   EXPECT_EQ(block_signing_authority(a), block_signing_authority(a));
}

}  // namespace
