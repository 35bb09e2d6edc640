// Contract WebAssembly limits: validation, packed and dynamic forms, the versioned block;
// and the legacy key-value limits of old snapshots.
#include "support/codec_trail.hpp"

#include <korvo/chain/kv_database_config.hpp>
#include <korvo/chain/wasm_config.hpp>

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace korvo::chain;
using brivon_test::context_trail;

namespace {

// Each field that validate() checks holds the lowest value it accepts, so lowering a single one by
// 1 must fail with that field's message. The three fields left out here have no lower limit.
wasm_config least_values() {
   wasm_config c;
   c.max_section_elements = 4;
   c.max_func_local_bytes = 8;
   c.max_nested_structures = 1;
   c.max_symbol_bytes = 32;
   c.max_module_bytes = 256;
   c.max_code_bytes = 32;
   c.max_pages = 1;
   c.max_call_depth = 2;
   return c;
}

// Gives the format of the first log message, or an empty string when validation passes. Only
// action_validate_exception is caught; another type escapes and fails the calling test.
std::string failure_of(const wasm_config& c) {
   try {
      c.validate();
   } catch (const action_validate_exception& e) {
      return e.get_log().front().get_format();
   }
   return "";
}

// Packs 1 to 11 as four bytes each, 44 in all. The nth field then reads as n, so two fields
// swapped in the packed order would show.
std::vector<char> counting_bytes() {
   std::vector<char> b;
   for (uint32_t i = 1; i <= 11; ++i) {
      const auto p = jx::raw::pack(i);
      b.insert(b.end(), p.begin(), p.end());
   }
   return b;
}

}  // namespace

TEST(wasm_config_validate, first_field_below_its_least_value) {
   struct validate_case {
      const char* what;
      // Applied to a fresh copy of least_values(), so changes do not carry over from row to row.
      std::function<void(wasm_config&)> change;
      const char* expected;
   };
   const std::vector<validate_case> cases = {
       {"all at least values", [](wasm_config&) {}, ""},
       {"unchecked fields zero, others max",
        [](wasm_config& c) {
           // Zero is accepted in the fields without a lower limit, and the next line shows that
           // there is no upper limit either: 4294967295 is the largest uint32_t.
           c.max_mutable_global_bytes = c.max_table_elements = c.max_linear_memory_init = 0;
           c.max_pages = c.max_call_depth = 4294967295u;
        },
        ""},
       {"section elements 3", [](wasm_config& c) { c.max_section_elements = 3; },
        "max_section_elements cannot be less than 4"},
       {"func local bytes 7", [](wasm_config& c) { c.max_func_local_bytes = 7; },
        "max_func_local_bytes cannot be less than 8"},
       {"nested structures 0", [](wasm_config& c) { c.max_nested_structures = 0; },
        "max_nested_structures cannot be less than 1"},
       {"symbol bytes 31", [](wasm_config& c) { c.max_symbol_bytes = 31; }, "max_symbol_bytes cannot be less than 32"},
       {"module bytes 255", [](wasm_config& c) { c.max_module_bytes = 255; },
        "max_module_bytes cannot be less than 256"},
       {"code bytes 31", [](wasm_config& c) { c.max_code_bytes = 31; }, "max_code_bytes cannot be less than 32"},
       {"pages 0", [](wasm_config& c) { c.max_pages = 0; }, "max_pages cannot be less than 1"},
       {"call depth 1", [](wasm_config& c) { c.max_call_depth = 1; }, "max_call_depth cannot be less than 2"},
       {"pages 0 and sections 3: sections first",
        [](wasm_config& c) {
           // Both fields are too low, and pages is set first on purpose: the order of the checks
           // decides which one is reported, not the order of assignment.
           c.max_pages = 0;
           c.max_section_elements = 3;
        },
        "max_section_elements cannot be less than 4"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      wasm_config c = least_values();
      tc.change(c);
      EXPECT_EQ(failure_of(c), tc.expected);
   }
   EXPECT_EQ(failure_of(default_wasm_configuration), "");
   // Fixes the default values themselves, so changing a default has to be a deliberate step that
   // also touches this test.
   EXPECT_EQ(default_wasm_configuration.max_pages, 528u);
   EXPECT_EQ(default_wasm_configuration.max_call_depth, 251u);
   // An empty config equals one read from 44 zero bytes, so no field starts with a nonzero value.
   EXPECT_EQ(wasm_config{}, wasm_config(jx::raw::unpack<wasm_config>(std::vector<char>(44, 0))));
}

TEST(wasm_config_packed, fields_in_order_and_failures_name_the_field) {
   const auto bytes = counting_bytes();
   wasm_config c;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   // Reading does not validate: the third field, max_section_elements, becomes 3 here, below its
   // least value of 4, and no error follows.
   jx::raw::unpack(ds, c);
   EXPECT_EQ(ds.tellp(), 44u);
   EXPECT_EQ(c.max_mutable_global_bytes, 1u);
   EXPECT_EQ(c.max_linear_memory_init, 4u);
   EXPECT_EQ(c.max_call_depth, 11u);
   EXPECT_EQ(jx::raw::pack(c), bytes);

   const auto ff = jx::raw::unpack<wasm_config>(std::vector<char>(44, char(0xff)));
   EXPECT_EQ(ff.max_symbol_bytes, 4294967295u);

   struct cut_case {
      size_t size;
      const char* field;
   };
   // 43 bytes hold ten whole fields (40 bytes) and 3 bytes of the eleventh, so the last field
   // fails; with 0 bytes the first one does.
   for (const cut_case tc : {cut_case{43, "max_call_depth"}, cut_case{0, "max_mutable_global_bytes"}}) {
      SCOPED_TRACE(tc.size);
      wasm_config out;
      // A marker value: both cuts fail before the last field is assigned, so it must survive.
      out.max_call_depth = 1234;
      jx::datastream<const char*> cut(bytes.data(), tc.size);
      auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(cut, out); });
      ASSERT_NE(e, nullptr);
      // The messages run from the inside out: the integer that could not be read, the field it
      // belongs to, then the whole type.
      EXPECT_EQ(context_trail(*e), (std::vector<std::string>{"error unpacking ${type}|uint32_t",
                                                              std::string("Error unpacking field ${field}|") + tc.field,
                                                              "error unpacking ${type}|korvo::chain::wasm_config"}));
      EXPECT_EQ(out.max_call_depth, 1234u);
      // The failed read takes nothing: the position stays at 40, after the tenth field, and the 3
      // leftover bytes are not consumed.
      EXPECT_EQ(cut.tellp(), tc.size == 43 ? 40u : 0u);
   }

   // 42 bytes end two bytes into the last field. A standard stream must report the short read too,
   // instead of leaving a half-read value.
   std::istringstream short_stream(std::string(bytes.begin(), bytes.begin() + 42));
   wasm_config from_stream;
   EXPECT_THROW(jx::raw::unpack(short_stream, from_stream), jx::exception);
}

TEST(wasm_config_dynamic, eleven_unsigned_keys_and_low_bit_reading) {
   wasm_config c;
   // The largest uint32_t would turn negative if it passed through a signed 32-bit type on its way
   // into the variant.
   c.max_pages = 4294967295u;
   const jx::variant v(c);
   const auto& o = v.get_object();
   const std::vector<std::string> keys = {"max_mutable_global_bytes", "max_table_elements", "max_section_elements",
                                          "max_linear_memory_init",   "max_func_local_bytes", "max_nested_structures",
                                          "max_symbol_bytes",         "max_module_bytes",     "max_code_bytes",
                                          "max_pages",                "max_call_depth"};
   // Must stop the test on a mismatch, since the loop below indexes keys once per entry and could
   // run past its end.
   ASSERT_EQ(o.size(), keys.size());
   size_t i = 0;
   for (const auto& entry : o) {
      EXPECT_EQ(entry.key(), keys[i++]);
      EXPECT_TRUE(entry.value().is_uint64());
   }
   EXPECT_EQ(o["max_pages"].as_uint64(), 4294967295u);

   // Starting from the defaults shows that keys missing from the object leave their fields alone.
   wasm_config r = default_wasm_configuration;
   // 4294967296 is 2^32, whose low 32 bits are all zero, so max_pages reads as 0 rather than
   // failing. The unknown key "other" is ignored.
   jx::from_variant(jx::json::from_string(R"({"max_pages": 4294967296, "max_call_depth": 7, "other": 1})"), r);
   EXPECT_EQ(r.max_pages, 0u);
   EXPECT_EQ(r.max_call_depth, 7u);
   EXPECT_EQ(r.max_module_bytes, default_wasm_configuration.max_module_bytes);

   wasm_config back;
   jx::from_variant(jx::variant(default_wasm_configuration), back);
   EXPECT_EQ(back, default_wasm_configuration);
}

TEST(wasm_parameters_block, version_limits_and_sizes) {
   // Lays out a 4-byte version, the 44-byte config and then extra filler bytes, 48 + extra in all.
   auto block = [](uint32_t version, const wasm_config& c, size_t extra) {
      auto b = jx::raw::pack(version);
      const auto body = jx::raw::pack(c);
      b.insert(b.end(), body.begin(), body.end());
      b.resize(b.size() + extra, 'z');
      return b;
   };
   // The 12 bytes after the config are accepted and ignored.
   const auto good = block(0, least_values(), 12);
   EXPECT_EQ(unpack_wasm_parameters(good.data(), good.size()), least_values());

   const auto v1 = block(1, least_values(), 0);
   try {
      unpack_wasm_parameters(v1.data(), v1.size());
      FAIL();
   } catch (const wasm_config_unknown_version& e) {
      EXPECT_EQ(e.get_log().front().get_message(), "set_wasm_parameters_packed: Unknown version: 1");
   }
   // The block is 48 bytes long; it is passed as 47, one byte short, so the version and ten fields
   // are read and the last field fails.
   const auto b47 = block(0, least_values(), 0);
   auto e = brivon_test::expect_throw<jx::out_of_range_exception>(
       [&] { unpack_wasm_parameters(b47.data(), b47.size() - 1); });
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(context_trail(*e)[1], "Error unpacking field ${field}|max_call_depth");
   // Three bytes do not even hold the version, so the failure comes before any config field.
   EXPECT_THROW(unpack_wasm_parameters(b47.data(), 3), jx::out_of_range_exception);

   // Unlike plain unpacking, reading a block also validates: the bytes are well formed, and
   // max_pages = 0 alone causes the refusal.
   wasm_config too_small = least_values();
   too_small.max_pages = 0;
   const auto bad = block(0, too_small, 0);
   EXPECT_THROW(unpack_wasm_parameters(bad.data(), bad.size()), action_validate_exception);

   std::vector<char> out(60, 'q');
   // A buffer one byte too small gets nothing, not a partial block, and the return value is still
   // the 48 bytes needed. With a null buffer of size 0 the same call serves to ask for the size.
   EXPECT_EQ(pack_wasm_parameters(least_values(), out.data(), 47), 48u);
   EXPECT_EQ(out, std::vector<char>(60, 'q'));
   EXPECT_EQ(pack_wasm_parameters(least_values(), nullptr, 0), 48u);
   EXPECT_EQ(pack_wasm_parameters(least_values(), out.data(), out.size()), 48u);
   EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 48), block(0, least_values(), 0));
   // The byte just past the block keeps its filler, so a larger buffer is not written beyond the
   // 48 bytes.
   EXPECT_EQ(out[48], 'q');
}

TEST(kv_database_config, packed_and_dynamic_reading) {
   const std::vector<char> bytes = brivon_test::hex_bytes("010000000200000003000000");
   kv_database_config kv;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, kv);
   // Each group of four bytes is one little-endian integer, so 01000000 reads as 1.
   EXPECT_EQ(kv, (kv_database_config{1, 2, 3}));

   // Four bytes cover the first field only, so the error names the second, max_value_size.
   jx::datastream<const char*> cut(bytes.data(), 4);
   auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(cut, kv); });
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(context_trail(*e), (std::vector<std::string>{"error unpacking ${type}|uint32_t",
                                                          "Error unpacking field ${field}|max_value_size",
                                                          "error unpacking ${type}|korvo::chain::kv_database_config"}));

   kv_database_config d;
   // 4294967297 is 2^32 + 1 and keeps its low 32 bits, giving 1. The two absent keys leave their
   // fields at zero.
   jx::from_variant(jx::json::from_string(R"({"max_iterators": 4294967297})"), d);
   EXPECT_EQ(d, (kv_database_config{0, 0, 1}));
}
