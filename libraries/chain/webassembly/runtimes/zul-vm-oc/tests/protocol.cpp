// Packed form of the compiled-code descriptor and of the six compile-protocol messages.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_protocol.hpp>

#include "support/codec_trail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain::zulvmoc;
using brivon_test::context_trail;
using brivon_test::expect_throw;
using brivon_test::hex_bytes;

namespace {

jx::sha256 digest_of(const std::string& text) { return jx::sha256::hash(text); }

code_descriptor sample_descriptor(start_offset start) {
   code_descriptor d;
   d.code_hash = digest_of("contract");
   d.vm_version = 3;
   d.codegen_version = 2;
   d.code_begin = 0x0102030405060708ull;
   d.start = start;
   d.apply_offset = 0x11223344;
   d.starting_memory_pages = -1;
   d.initdata_begin = 0x8877665544332211ull;
   d.initdata_size = 0xaabbccdd;
   d.initdata_prologue_size = 24;
   return d;
}

template <typename T>
T round_trip(const T& v) {
   const auto bytes = jx::raw::pack(v);
   return jx::raw::unpack<T>(bytes);
}

uint64_t le64(const std::vector<char>& b, size_t pos) {
   uint64_t v = 0;
   for (size_t i = 0; i < 8; ++i) v |= uint64_t(uint8_t(b[pos + i])) << (8 * i);
   return v;
}

}  // namespace

TEST(code_descriptor_packing, sizes_and_positions_follow_the_start_alternative) {
   struct row {
      start_offset start;
      size_t       size;
      uint8_t      index;
   };
   for (const row& r : {row{no_offset{}, 67, 0}, row{code_offset{0x1234}, 75, 1}, row{intrinsic_ordinal{77}, 75, 2}}) {
      const auto d = sample_descriptor(r.start);
      const auto bytes = jx::raw::pack(d);
      ASSERT_EQ(bytes.size(), r.size);
      EXPECT_EQ(jx::raw::pack_size(d), r.size);
      EXPECT_EQ(uint8_t(bytes[42]), r.index);
      EXPECT_EQ(le64(bytes, 34), d.code_begin);
      EXPECT_EQ(uint8_t(bytes[32]), 3);
      EXPECT_EQ(uint8_t(bytes[33]), 2);
      const size_t after_start = r.index == 0 ? 43 : 51;
      if (r.index == 1) {
         EXPECT_EQ(le64(bytes, 43), 0x1234u);
      }
      if (r.index == 2) {
         EXPECT_EQ(le64(bytes, 43), 77u);
      }
      // starting_memory_pages -1 is four 0xFF bytes.
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(uint8_t(bytes[after_start + 4 + i]), 0xFF);
      EXPECT_EQ(le64(bytes, after_start + 8), d.initdata_begin);
      EXPECT_EQ(round_trip(d), d);
   }
}

TEST(code_descriptor_packing, a_longer_start_index_is_read_and_index_three_is_refused) {
   auto bytes = jx::raw::pack(sample_descriptor(code_offset{9}));
   // 0x81 0x00 is 1 in a two-byte LEB128 form.
   bytes.insert(bytes.begin() + 42, char(0x81));
   bytes[43] = 0x00;
   EXPECT_EQ(jx::raw::unpack<code_descriptor>(bytes).start, start_offset(code_offset{9}));

   auto bad = jx::raw::pack(sample_descriptor(no_offset{}));
   bad[42] = 0x03;
   const auto e = expect_throw([&] { (void)jx::raw::unpack<code_descriptor>(bad); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(), "Provided index out of range for variant.");
   EXPECT_EQ(context_trail(*e), (std::vector<std::string>{"Error unpacking field ${field}|start",
                                                          "error unpacking ${type}|korvo::chain::zulvmoc::code_descriptor"}));
}

TEST(code_descriptor_packing, short_buffers_name_the_field_that_ran_out) {
   const auto full = jx::raw::pack(sample_descriptor(no_offset{}));
   const auto full_code = jx::raw::pack(sample_descriptor(code_offset{5}));
   struct row {
      std::vector<char>        bytes;
      std::vector<std::string> trail;
   };
   const std::string desc = "error unpacking ${type}|korvo::chain::zulvmoc::code_descriptor";
   const std::vector<row> rows = {
       {std::vector<char>(full.begin(), full.begin() + 66),
        {"error unpacking ${type}|uint32_t", "Error unpacking field ${field}|initdata_prologue_size", desc}},
       {std::vector<char>(full.begin(), full.begin() + 31),
        {"error unpacking ${type}|jx::sha256", "Error unpacking field ${field}|code_hash", desc}},
       {std::vector<char>(full.begin(), full.begin() + 49),
        {"error unpacking ${type}|int32_t", "Error unpacking field ${field}|starting_memory_pages", desc}},
       {std::vector<char>(full_code.begin(), full_code.begin() + 47),
        {"error unpacking ${type}|uint64_t", "Error unpacking field ${field}|offset",
         "error unpacking ${type}|korvo::chain::zulvmoc::code_offset", "Error unpacking field ${field}|start", desc}},
       {std::vector<char>(full.begin(), full.begin() + 42), {"Error unpacking field ${field}|start", desc}},
   };
   for (const auto& r : rows) {
      const auto e = expect_throw([&] { (void)jx::raw::unpack<code_descriptor>(r.bytes); });
      ASSERT_TRUE(e) << r.bytes.size();
      EXPECT_EQ(e->code(), 8) << r.bytes.size();
      EXPECT_EQ(context_trail(*e), r.trail) << r.bytes.size();
   }
}

TEST(code_descriptor_packing, a_too_small_write_buffer_fails_with_write) {
   char                  buf[66];
   jx::datastream<char*> ds(buf, sizeof(buf));
   const auto            e = expect_throw([&] { jx::raw::pack(ds, sample_descriptor(no_offset{})); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_data()["method"].as_string(), "write");
}

// ---- messages ----

namespace {

compile_wasm_message sample_request(std::optional<subjective_compile_limits> limits) {
   compile_wasm_message m;
   m.log_level = jx::log_level::info;
   m.receiver = korvo::chain::name("alice");
   m.code = {digest_of("wasm"), 1};
   m.queued_time = jx::time_point(jx::microseconds(1234567));
   m.limits = limits;
   return m;
}

wasm_compilation_result_message sample_result(wasm_compilation_result r) {
   wasm_compilation_result_message m;
   m.code = {digest_of("wasm"), 7};
   m.result = r;
   m.cache_free_bytes = 0x1122334455667788ull;
   m.queued_time = jx::time_point(jx::microseconds(99));
   return m;
}

std::vector<char> pack_message(const zulvmoc_message& m) { return jx::raw::pack(m); }

}  // namespace

TEST(compile_messages, every_message_round_trips_with_its_documented_size) {
   subjective_compile_limits none;
   none.cpu_seconds_limit.reset();
   none.address_space_limit.reset();
   none.function_stack_limit.reset();
   none.code_size_limit.reset();
   code_compilation_result_message answer;
   answer.start = no_offset{};
   answer.apply_offset = 17;
   answer.starting_memory_pages = -1;
   answer.initdata_prologue_size = 8;
   answer.queued_time = jx::time_point(jx::microseconds(5));
   code_compilation_result_message answer_at = answer;
   answer_at.start = intrinsic_ordinal{3};

   struct row {
      zulvmoc_message message;
      size_t          size;
   };
   const std::vector<row> rows = {
       {initialize_message{}, 1},
       {initalize_response_message{}, 2},
       {initalize_response_message{std::string("no room")}, 10},
       {initalize_response_message{std::string()}, 3},
       {sample_request(std::nullopt), 59},
       {sample_request(none), 63},
       {sample_request(subjective_compile_limits{}), 95},
       {evict_wasms_message{}, 2},
       {evict_wasms_message{{sample_descriptor(no_offset{}), sample_descriptor(code_offset{1})}}, 2 + 67 + 75},
       {answer, 22},
       {answer_at, 30},
       {sample_result(compilation_result_unknownfailure{}), 51},
       {sample_result(compilation_result_toofull{}), 51},
       {sample_result(sample_descriptor(no_offset{})), 118},
       {sample_result(sample_descriptor(code_offset{4})), 126},
   };
   for (size_t i = 0; i < rows.size(); ++i) {
      const auto bytes = pack_message(rows[i].message);
      EXPECT_EQ(bytes.size(), rows[i].size) << "row " << i;
      EXPECT_EQ(uint8_t(bytes[0]), rows[i].message.index()) << "row " << i;
      EXPECT_EQ(jx::raw::unpack<zulvmoc_message>(bytes), rows[i].message) << "row " << i;
   }
}

TEST(compile_messages, compile_request_bytes) {
   const auto bytes = pack_message(sample_request(subjective_compile_limits{}));
   EXPECT_EQ(std::vector<char>(bytes.begin() + 1, bytes.begin() + 9), hex_bytes("0200000000000000"));
   EXPECT_EQ(le64(bytes, 9), korvo::chain::name("alice").value);
   EXPECT_EQ(std::memcmp(bytes.data() + 17, digest_of("wasm").data(), 32), 0);
   EXPECT_EQ(uint8_t(bytes[49]), 1);
   EXPECT_EQ(le64(bytes, 50), 1234567u);
   EXPECT_EQ(uint8_t(bytes[58]), 1);
   // cpu 20, address space 512 MiB, stack 16 KiB, code 16 MiB, each behind a 0x01 flag.
   const uint64_t expected[] = {20, 536870912, 16384, 16777216};
   for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(uint8_t(bytes[59 + 9 * i]), 1);
      EXPECT_EQ(le64(bytes, 60 + 9 * i), expected[i]);
   }
   subjective_compile_limits none{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
   const auto short_form = pack_message(sample_request(none));
   EXPECT_EQ(std::vector<char>(short_form.end() - 5, short_form.end()), hex_bytes("0100000000"));
}

TEST(compile_messages, absent_limits_stay_absent_after_unpacking) {
   subjective_compile_limits none{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
   const auto                m = std::get<compile_wasm_message>(jx::raw::unpack<zulvmoc_message>(pack_message(sample_request(none))));
   ASSERT_TRUE(m.limits);
   EXPECT_EQ(*m.limits, none);
}

TEST(compile_messages, log_level_takes_the_low_32_bits) {
   auto bytes = pack_message(sample_request(std::nullopt));
   const auto patched = hex_bytes("0200000001000000");
   std::copy(patched.begin(), patched.end(), bytes.begin() + 1);
   EXPECT_EQ(std::get<compile_wasm_message>(jx::raw::unpack<zulvmoc_message>(bytes)).log_level, jx::log_level::info);
}

TEST(compile_messages, failure_result_bytes) {
   const auto bytes = pack_message(sample_result(compilation_result_toofull{}));
   ASSERT_EQ(bytes.size(), 51u);
   EXPECT_EQ(uint8_t(bytes[34]), 2);
   EXPECT_EQ(le64(bytes, 35), 0x1122334455667788ull);
   EXPECT_EQ(le64(bytes, 43), 99u);
}

TEST(compile_messages, extra_bytes_after_a_message_are_not_read) {
   EXPECT_EQ(jx::raw::unpack<zulvmoc_message>(hex_bytes("00ffff")), zulvmoc_message(initialize_message{}));
   EXPECT_EQ(pack_message(initalize_response_message{std::string()}), hex_bytes("010100"));
   EXPECT_EQ(pack_message(evict_wasms_message{}), hex_bytes("0300"));
}

TEST(compile_messages, refused_inputs_fail_with_their_trails) {
   const std::string req = "error unpacking ${type}|korvo::chain::zulvmoc::compile_wasm_message";
   const std::string lim = "St7variantIJN5korvo5chain7zulvmoc25subjective_compile_limitsEEE";
   auto with_byte = [](std::vector<char> b, size_t pos, uint8_t v) {
      b[pos] = char(v);
      return b;
   };
   const auto request = pack_message(sample_request(subjective_compile_limits{}));
   const auto answer = pack_message(code_compilation_result_message{});
   auto       long_index = pack_message(sample_result(compilation_result_toofull{}));
   long_index[0] = char(0x85);
   long_index.insert(long_index.begin() + 1, char(0x00));
   struct row {
      std::string              name;
      std::vector<char>        bytes;
      std::string              first;
      std::vector<std::string> trail;
   };
   const std::vector<row> rows = {
       {"two-byte index 5", long_index, "", {}},
       {"index 6", hex_bytes("06"), "Provided index out of range for variant.", {}},
       {"limits flag 2", with_byte(request, 58, 2), "(b & ~1) == 0: ",
        {"optional<${type}>|" + lim, "Error unpacking field ${field}|limits", req}},
       {"cpu flag 2", with_byte(request, 59, 2), "(b & ~1) == 0: ",
        {"error unpacking ${type}|" + lim, "optional<${type}>|" + lim, "Error unpacking field ${field}|limits", req}},
       {"limit value cut", std::vector<char>(request.begin(), request.begin() + 63), "${method} datastream of length ${len} over by ${over}",
        {"error unpacking ${type}|uint64_t", "error unpacking ${type}|" + lim, "optional<${type}>|" + lim,
         "Error unpacking field ${field}|limits", req}},
       {"error flag 2", hex_bytes("0102"), "(b & ~1) == 0: ",
        {"optional<${type}>|string", "Error unpacking field ${field}|error_message",
         "error unpacking ${type}|korvo::chain::zulvmoc::initalize_response_message"}},
       {"log level cut", std::vector<char>(request.begin(), request.begin() + 5), "${method} datastream of length ${len} over by ${over}",
        {"error unpacking ${type}|int64_t", "error unpacking ${type}|jx::log_level::values", "Error unpacking field ${field}|value",
         "error unpacking ${type}|jx::log_level", "Error unpacking field ${field}|log_level", req}},
       {"receiver cut", std::vector<char>(request.begin(), request.begin() + 12), "${method} datastream of length ${len} over by ${over}",
        {"error unpacking ${type}|uint64_t", "Error unpacking field ${field}|value", "error unpacking ${type}|korvo::chain::name",
         "Error unpacking field ${field}|receiver", req}},
       {"vm version cut", std::vector<char>(request.begin(), request.begin() + 49), "${method} datastream of length ${len} over by ${over}",
        {"error unpacking ${type}|uint8_t", "Error unpacking field ${field}|vm_version",
         "error unpacking ${type}|korvo::chain::zulvmoc::code_tuple", "Error unpacking field ${field}|code", req}},
       {"queued time cut", std::vector<char>(answer.begin(), answer.end() - 1), "${method} datastream of length ${len} over by ${over}",
        {"", "Error unpacking field ${field}|queued_time",
         "error unpacking ${type}|korvo::chain::zulvmoc::code_compilation_result_message"}},
       {"evict count too large", hex_bytes("03818040"), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
        {"Error unpacking field ${field}|codes", "error unpacking ${type}|korvo::chain::zulvmoc::evict_wasms_message"}},
   };
   for (const auto& r : rows) {
      if (r.first.empty()) {
         EXPECT_EQ(jx::raw::unpack<zulvmoc_message>(r.bytes).index(), 5u) << r.name;
         continue;
      }
      const auto e = expect_throw([&] { (void)jx::raw::unpack<zulvmoc_message>(r.bytes); });
      ASSERT_TRUE(e) << r.name;
      EXPECT_EQ(e->get_log().at(0).get_format(), r.first) << r.name;
      EXPECT_EQ(context_trail(*e), r.trail) << r.name;
   }
}

TEST(compile_messages, oversized_lists_and_strings_fail_while_counting) {
   evict_wasms_message big;
   big.codes.resize(1024 * 1024 + 1);
   const auto e = expect_throw([&] { (void)jx::raw::pack_size(zulvmoc_message(big)); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
}
