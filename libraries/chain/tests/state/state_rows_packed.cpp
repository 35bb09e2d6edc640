// Packed snapshot rows of the state tables against the bytes of an independent writer
// (tests/golden/state_rows.py): packing gives its bytes, reading its bytes from memory and
// from a std::istream gives the row back and leaves the id alone, and a cut at any byte
// fails with the trail of the field it falls in. Dynamic-value forms are checked here too.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_object.hpp>

#include "state/golden_rows.hpp"
#include "support/stream_kinds.hpp"

#include <jx/io/json.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

using namespace korvo::chain;

namespace {

// The rows are loaded on the first call and kept in a function-local static, so later calls return
// the same map and the reference `check_case` takes into it stays valid. `at` throws for a case
// name the generator did not write.
const std::map<std::string, golden::row>& cases() {
   static const auto loaded = golden::load(golden::script("state_rows.py"));
   return loaded;
}

// Only the two end bytes are set, so a digest packed at the wrong offset or cut short differs from
// the golden bytes at one end or the other. The bytes between stay as the default digest has them.
jx::sha256 digest_of(uint8_t first, uint8_t last = 0) {
   jx::sha256 d;
   d.data()[0] = static_cast<char>(first);
   d.data()[31] = static_cast<char>(last);
   return d;
}

// Pushing byte by byte keeps zeros inside the text; building the string from a literal would stop
// at the first zero, which for `{0, 'a', 's', 'm', ...}` gives an empty string.
std::string bytes_text(std::initializer_list<int> b) {
   std::string s;
   for (int c : b) s.push_back(static_cast<char>(c));
   return s;
}

/// Packs `expected` and compares with the case's bytes; reads the bytes back through both
/// stream kinds (into a row whose id must stay) and packs the result again; cuts the bytes
/// at every length.
template <typename T, typename Make>
void check_case(const std::string& case_name, const T& expected, const std::string& outer, Make&& make) {
   SCOPED_TRACE(case_name);
   const golden::row& r = cases().at(case_name);
   const std::vector<char> bytes = golden::bytes_of(r);
   // Both sides are turned into hex so that a mismatch prints as readable text.
   EXPECT_EQ(brivon_test::bytes_hex(jx::raw::pack(expected)), brivon_test::bytes_hex(bytes));
   for (auto k : {stream_test::kind::memory, stream_test::kind::istream}) {
      SCOPED_TRACE(stream_test::kind_name(k));
      auto value = make();
      // 77 differs from the id of a fresh row, so a reader that writes the id is caught below. The
      // `requires` test drops this step for types without an `id` member, such as the activated
      // feature.
      if constexpr (requires { value.id; }) value.id = typename T::id_type(77);
      const auto o = stream_test::read_as(k, bytes, value);
      // A failed ASSERT leaves only `check_case`: the other stream kind and the cuts are skipped
      // for this case, while the calling test goes on to its next one.
      ASSERT_TRUE(o.ok()) << (o.error ? o.error->to_detail_string() : o.std_error);
      EXPECT_EQ(o.consumed, bytes.size());
      // Packing the row just read compares its packed fields with the golden bytes, without
      // needing an equality operator on `T`.
      EXPECT_EQ(brivon_test::bytes_hex(jx::raw::pack(value)), brivon_test::bytes_hex(bytes));
      if constexpr (requires { value.id; }) {
         EXPECT_EQ(value.id._id, 77) << "reading never touches the id";
      }
   }
   // `outer` is the message of the row itself, written as format, a bar and the type name, the
   // same form the trail of the throwing-stream test has. `make` goes along so that rows for the
   // cuts can be built as here.
   golden::expect_every_cut_fails<T>(r, outer, make);
}

// Passed by name as the `make` argument, it gives each read its own fresh row, so nothing left by
// one stream kind can hide a field the next one fails to set.
template <typename T>
T made() {
   return T();
}

TEST(StateRowsPacked, AccountRows) {
   account_object a;
   a.name = name("alice");
   a.creation_date = block_timestamp_type(3);
   check_case("account_empty_abi", a, "error unpacking ${type}|korvo::chain::account_object", made<account_object>);
   // 8 bytes of name, 4 of time slot and 1 zero length byte for the empty abi make 13; the id
   // takes no room.
   EXPECT_EQ(jx::raw::pack_size(a), 13u);

   account_object b;
   b.name = name("korvo.token");
   // One below the largest 32-bit slot, so the top bit is set and a signed or narrower read would
   // show.
   b.creation_date = block_timestamp_type(0xfffffffe);
   std::string abi;
   // 7 is odd, so the first 256 steps give every byte value once and the pattern starts over at i
   // = 256. A length of 300 does not fit in one byte.
   for (int i = 0; i < 300; ++i) abi.push_back(static_cast<char>((i * 7) & 0xff));
   b.abi = abi;
   check_case("account_abi_300", b, "error unpacking ${type}|korvo::chain::account_object", made<account_object>);
}

TEST(StateRowsPacked, AccountMetadataAndRamCorrectionRows) {
   account_metadata_object m;
   m.name = name("bob");
   // The counters hold different values, so two swapped fields change the bytes. 4294967296 is
   // 2^32 and is lost if cut to 32 bits; `abi_sequence` has all 64 bits set.
   m.recv_sequence = 4294967296ull;
   m.auth_sequence = 2;
   m.code_sequence = 3;
   m.abi_sequence = ~uint64_t{0};
   m.code_hash = digest_of(0xab, 0xcd);
   m.last_code_update = jx::time_point(jx::microseconds(1500));
   // Highest and lowest bit of the 32, so byte order and the sign bit both matter.
   m.flags = 0x80000001u;
   m.vm_type = 1;
   m.vm_version = 2;
   check_case("account_metadata", m, "error unpacking ${type}|korvo::chain::account_metadata_object",
              made<account_metadata_object>);
   // Name 8, four counters 32, hash 32, time 8, flags 4, and one byte each for type and version:
   // 86.
   EXPECT_EQ(jx::raw::pack_size(m), 86u);

   account_ram_correction_object c;
   c.name = name("carol");
   c.ram_correction = 1272;
   check_case("ram_correction", c, "error unpacking ${type}|korvo::chain::account_ram_correction_object",
              made<account_ram_correction_object>);
   // Name and correction take 8 bytes each, whatever the value of the correction.
   EXPECT_EQ(jx::raw::pack_size(c), 16u);
}

TEST(StateRowsPacked, CodeRow) {
   code_object c;
   c.code_hash = digest_of(0x01, 0xff);
   c.code = bytes_text({0, 'a', 's', 'm', 1, 0, 0, 0});
   c.code_ref_count = 4294967296ull;
   c.first_block_used = 123456;
   check_case("code", c, "error unpacking ${type}|korvo::chain::code_object", made<code_object>);
   // The 47 fixed bytes are hash 32, code length 1, reference count 8, first block 4, type 1 and
   // version 1; the other 8 are the code itself.
   EXPECT_EQ(jx::raw::pack_size(c), 47u + 8u);
}

TEST(StateRowsPacked, TransactionRecords) {
   transaction_object t;
   t.expiration = jx::time_point_sec(1);
   t.trx_id = digest_of(0x80, 0x01);
   check_case("transaction", t, "error unpacking ${type}|korvo::chain::transaction_object", made<transaction_object>);
   EXPECT_EQ(jx::raw::pack_size(t), 36u);

   generated_transaction_object g;
   g.trx_id = digest_of(0x02, 0x03);
   g.sender = name("dave");
   // The 1 must already have the 128-bit type before the shift, since shifting an int by 120 is
   // undefined. The result has bits in both the lowest and the highest of its 16 bytes.
   g.sender_id = (sender_id_type{1} << 120) + 5;
   g.payer = name("erin");
   // One microsecond before the epoch: the count is signed, and all of its bits are set.
   g.delay_until = jx::time_point(jx::microseconds(-1));
   g.expiration = jx::time_point(jx::microseconds(2000000));
   g.published = jx::time_point(jx::microseconds(1000000));
   g.packed_trx = bytes_text({1, 2, 3, 4, 5});
   const std::string outer = "error unpacking ${type}|korvo::chain::generated_transaction_object";
   check_case("generated_transaction", g, outer, made<generated_transaction_object>);
   check_case("generated_transaction_empty", generated_transaction_object(), outer, made<generated_transaction_object>);
   // Id 32, sender 8, sender id 16, payer 8 and three times of 8 give 88; the empty transaction
   // adds its zero length byte.
   EXPECT_EQ(jx::raw::pack_size(generated_transaction_object()), 89u);
}

TEST(StateRowsPacked, SingletonsAndRing) {
   dynamic_global_property_object d;
   d.global_action_sequence = 1;
   check_case("dynamic_global_property", d, "error unpacking ${type}|korvo::chain::dynamic_global_property_object",
              made<dynamic_global_property_object>);

   block_summary_object s;
   // Bytes 0 to 3 become 0, 1, 0, 2, which read big-endian as block 65538.
   s.block_id.data()[1] = 1;
   s.block_id.data()[3] = 2;
   s.block_id.data()[8] = 0x11;
   s.block_id.data()[9] = 0x22;
   s.block_id.data()[10] = 0x33;
   s.block_id.data()[11] = 0x44;
   check_case("block_summary", s, "error unpacking ${type}|korvo::chain::block_summary_object",
              made<block_summary_object>);

   protocol_state_object::activated_protocol_feature f{digest_of(0x7f, 0x80), 5};
   check_case("activated_protocol_feature", f,
              "error unpacking ${type}|korvo::chain::protocol_state_object::activated_protocol_feature",
              made<protocol_state_object::activated_protocol_feature>);
}

TEST(StateRowsPacked, ContractTableRowsAndRowIds) {
   table_id_object t;
   t.code = name("korvo.token");
   t.scope = name("alice");
   t.table = name("accounts");
   t.payer = name("bob");
   t.count = 5;
   check_case("table_id", t, "error unpacking ${type}|korvo::chain::table_id_object", made<table_id_object>);
   EXPECT_EQ(jx::raw::pack_size(t), 36u);

   // A bare row id goes through the same check as a whole row. Being negative, it must keep its
   // sign. The expected type text is a mangled name, so it holds only where the compiler mangles
   // names this way.
   check_case("table_id_row_id", table_id(-2),
              "error unpacking ${type}|St7variantIJN7tovarix3oidIN5korvo5chain15table_id_objectEEEEE", made<table_id>);

   detail::snapshot_key_value_object kv;
   kv.primary_key = ~uint64_t{0};
   kv.payer = name("alice");
   // Zeros at the start and the end show that the value is kept by its length and not up to a
   // terminator.
   kv.value = bytes_text({0, 0, 'm', 'i', 'd', 'd', 'l', 'e', 0});
   check_case("snapshot_key_value", kv, "error unpacking ${type}|St7variantIJN5korvo5chain6detail25snapshot_key_value_objectEEE",
              made<detail::snapshot_key_value_object>);
}

TEST(StateRowsPacked, AThrowingStreamIsWrappedAtTheInnermostReader) {
   // A stream set to throw: its failure becomes a wrapper at the blob's reader, and the
   // field and row add their messages to that wrapper.
   const auto bytes = golden::bytes_of(cases().at("generated_transaction"));
   // The cut falls in `packed_trx`: its length still says 5, but only 3 of its bytes are left.
   std::istringstream in(std::string(bytes.begin(), bytes.end() - 2), std::ios::binary);
   // With this mask the stream itself throws when a read runs short, instead of only setting its
   // state bits.
   in.exceptions(std::ios::failbit | std::ios::badbit);
   generated_transaction_object row;
   auto e = brivon_test::expect_throw([&] { jx::raw::unpack(in, row); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), jx::std_exception_wrapper::code_value);
   // The front entry belongs to the innermost reader, here the blob's; the field and the row
   // follow it in the trail, from the inside out.
   EXPECT_EQ(e->get_log().front().get_format(), "${what}: error unpacking ${type}");
   EXPECT_EQ(e->get_log().front().get_data()["type"].as_string(), "St7variantIJN5korvo5chain11shared_blobEEE");
   EXPECT_EQ(brivon_test::context_trail(*e),
             (std::vector<std::string>{"Error unpacking field ${field}|packed_trx",
                                       "error unpacking ${type}|korvo::chain::generated_transaction_object"}));
   EXPECT_TRUE(row.packed_trx.empty()) << "no unread bytes kept";
}

// ---- dynamic-value forms ----

std::string json_of(const jx::variant& v) { return jx::json::to_string(v); }

TEST(StateRowsDynamic, FormsKeepKeyOrderAndQuoteWideNumbers) {
   account_object a;
   a.name = name("alice");
   a.creation_date = block_timestamp_type(3);
   a.abi = std::string_view("abc");
   // Slot 3 is one and a half seconds after the start of 2000, as slots are half a second long.
   // The abi bytes "abc" are written as base64.
   EXPECT_EQ(json_of(jx::variant(a)), R"({"name":"alice","creation_date":"2000-01-01T00:00:01.500","abi":"YWJj"})");

   account_metadata_object m;
   // The largest 32-bit value is still a bare number; the next one, in `auth_sequence`, becomes a
   // quoted string.
   m.recv_sequence = 4294967295ull;
   m.auth_sequence = 4294967296ull;
   // The text has milliseconds only, so 1500 microseconds print as .001.
   m.last_code_update = jx::time_point(jx::microseconds(1500));
   m.vm_type = 255;
   EXPECT_EQ(json_of(jx::variant(m)),
             R"({"name":"","recv_sequence":4294967295,"auth_sequence":"4294967296","code_sequence":0,"abi_sequence":0,)"
             R"("code_hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
             R"("last_code_update":"1970-01-01T00:00:00.001","flags":0,"vm_type":255,"vm_version":0})");

   code_object c;
   c.code_ref_count = 4294967296ull;
   c.first_block_used = 4294967295u;
   EXPECT_EQ(json_of(jx::variant(c)),
             R"({"code_hash":"0000000000000000000000000000000000000000000000000000000000000000","code":"",)"
             R"("code_ref_count":"4294967296","first_block_used":4294967295,"vm_type":0,"vm_version":0})");

   table_id_object t;
   t.count = 7;
   EXPECT_EQ(json_of(jx::variant(t)), R"({"code":"","scope":"","table":"","payer":"","count":7})");
   EXPECT_EQ(json_of(jx::variant(table_id(-3))), "-3");

   dynamic_global_property_object d;
   d.global_action_sequence = 5;
   EXPECT_EQ(json_of(jx::variant(d)), R"({"global_action_sequence":5})");
}

TEST(StateRowsDynamic, ReadingSetsPresentKeysOnlyAndKeepsTheLowBits) {
   account_metadata_object m;
   m.id = account_metadata_object::id_type(9);
   // A value other than the default, so that a reader resetting absent fields would be seen.
   m.flags = 6;
   jx::from_variant(jx::json::from_string(R"({"vm_type":256,"vm_version":"7","id":5,"recv_sequence":"4294967296",)"
                                          R"("last_code_update":"1970-01-01T00:00:00.001","code_hash":""})"),
                    m);
   EXPECT_EQ(m.flags, 6u) << "an absent key leaves its field";
   EXPECT_EQ(m.vm_type, 0) << "256 keeps its low 8 bits";
   EXPECT_EQ(m.vm_version, 7);
   EXPECT_EQ(m.id._id, 9) << "a key named after the id is ignored";
   EXPECT_EQ(m.recv_sequence, 4294967296ull);
   // The 1500 microseconds written as .001 in the test above come back as 1000: the dynamic form
   // does not keep what lies below a millisecond.
   EXPECT_EQ(m.last_code_update.time_since_epoch().count(), 1000);
   EXPECT_EQ(m.code_hash, jx::sha256());

   account_object a;
   jx::from_variant(jx::json::from_string(R"({"creation_date":"2000-01-01T00:00:01.700","abi":"AAB4AA=="})"), a);
   // 1.7 seconds divided by half a second is 3.4, and the fraction is dropped.
   EXPECT_EQ(a.creation_date.slot, 3u) << "a time inside a slot gives that slot";
   EXPECT_EQ(a.abi.str(), bytes_text({0, 0, 'x', 0}));
   // The row still holds the four bytes just read, so this also shows that empty text releases an
   // existing buffer.
   jx::from_variant(jx::json::from_string(R"({"abi":""})"), a);
   EXPECT_TRUE(a.abi.empty());
   EXPECT_EQ(a.abi.use_count(), 0u) << "empty text leaves no buffer";

   block_summary_object s;
   jx::from_variant(jx::json::from_string(R"({"other":1})"), s);
   EXPECT_EQ(s.block_id, jx::sha256());

   EXPECT_THROW(jx::from_variant(jx::json::from_string("[1]"), a), jx::bad_cast_exception);
}

}  // namespace
