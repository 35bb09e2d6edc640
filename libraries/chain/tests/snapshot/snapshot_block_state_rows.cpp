// Block-state rows of every snapshot generation against an independent writer
// (golden/snapshot_rows.py): both input kinds give the same rows, packing them again gives the
// same bytes, every cut fails with the row's context, and the chain snapshot header's check.

#include "support/exception_reading.hpp"
#include "support/golden_script.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/block_state_rows.hpp>
#include <korvo/chain/snapshot/chain_snapshot_header.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using namespace korvo::chain;
using namespace korvo::chain::snapshot_detail;

// Reads two digits per byte: "0aff" gives the bytes 10 and 255. A single digit left at the end is
// dropped, and text that does not start as a hex number makes std::stoi throw.
std::string from_hex(const std::string& hex) {
   std::string out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   return out;
}

// The script runs once, on the first call, and later calls share the map. If it did not run, the
// map stays empty, which REQUIRE_GOLDEN turns into a skip.
const std::map<std::string, std::string>& golden_rows() {
   static const std::map<std::string, std::string> rows = [] {
      std::map<std::string, std::string> r;
      const auto g = golden::run("snapshot_rows.py");
      if (g.ran)
         for (const auto& line : g.lines)
            if (line.size() == 2) r[line[0]] = from_hex(line[1]);
      return r;
   }();
   return rows;
}

// Packs through the snapshot's row writer and not through jx::raw directly, so the comparison with
// the golden bytes covers the writer as well.
template <typename Row>
std::string packed(const Row& row) {
   std::ostringstream out;
   detail::ostream_wrapper w(out);
   detail::snapshot_row_writer<Row>(row).write(w);
   return out.str();
}

// `consumed` receives the read position after the row, which lets a caller notice bytes left over.
// It is not set when reading throws.
template <typename Row>
Row from_memory(const std::string& bytes, size_t* consumed = nullptr) {
   Row row;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   detail::snapshot_row_reader<Row>(row).provide(ds);
   if (consumed) *consumed = ds.tellp();
   return row;
}

// Takes the reader's std::istream overload, the counterpart of the datastream one in from_memory.
template <typename Row>
Row from_stream(const std::string& bytes) {
   Row row;
   std::istringstream in(bytes);
   detail::snapshot_row_reader<Row>(row).provide(in);
   return row;
}

/// Reads the row through both inputs, checks they agree with each other and with the bytes,
/// then cuts the bytes at every length: the memory form throws the overrun error wrapped in
/// the row's own context last; the stream form throws too.
template <typename Row>
void check_row(const std::string& name, const std::string& row_type) {
   // Ends the helper before at() would throw for a name the script did not print.
   ASSERT_TRUE(golden_rows().count(name)) << name;
   const std::string& bytes = golden_rows().at(name);
   size_t consumed = 0;
   const Row memory = from_memory<Row>(bytes, &consumed);
   EXPECT_EQ(consumed, bytes.size()) << name;
   const Row stream = from_stream<Row>(bytes);
   EXPECT_EQ(packed(memory), bytes) << name;
   EXPECT_EQ(packed(stream), bytes) << name;
   // The reader takes a mutable reference, hence the cast. Only its type name is asked for here;
   // nothing is read into the row.
   EXPECT_EQ(detail::snapshot_row_reader<Row>(const_cast<Row&>(memory)).row_type_name(), row_type);

   // Starts at no bytes and ends one short of the whole row, so a row of 4 bytes is cut at 0, 1, 2
   // and 3.
   for (size_t cut = 0; cut < bytes.size(); ++cut) {
      const std::string part = bytes.substr(0, cut);
      try {
         from_memory<Row>(part);
         ADD_FAILURE() << name << " cut at " << cut << " was read from memory";
      } catch (const jx::out_of_range_exception& e) {
         const auto f = chain_test::formats(e);
         // The lookups below count back from the end, and with fewer than two entries the unsigned
         // `f.size() - 2` would wrap around.
         ASSERT_GE(f.size(), 2u) << name << " " << cut;
         // The formats are compared with their placeholders unfilled; the value behind a
         // placeholder is looked up separately with arg().
         EXPECT_EQ(f.back(), "error unpacking ${type}") << name << " " << cut;
         EXPECT_EQ(chain_test::arg(e, f.size() - 1, "type"), row_type) << name << " " << cut;
         // Context is appended on the way out, so the field's entry stands just before the row's.
         EXPECT_EQ(f[f.size() - 2], "Error unpacking field ${field}") << name << " " << cut;
      } catch (const jx::exception& e) {
         ADD_FAILURE() << name << " cut at " << cut << ": " << e.to_detail_string();
      }
      // For a stream only the exception's base type is required, not the kind of error or its
      // context.
      EXPECT_THROW(from_stream<Row>(part), jx::exception) << name << " cut at " << cut;
   }
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test body itself.
#define REQUIRE_GOLDEN()                                                                     \
   if (golden_rows().empty()) GTEST_SKIP() << "python3 could not run golden/snapshot_rows.py"

TEST(snapshot_block_state_rows, legacy_v2) {
   REQUIRE_GOLDEN();
   check_row<snapshot_block_header_state_legacy_v2>(
       "legacy_v2", "korvo::chain::snapshot_detail::snapshot_block_header_state_legacy_v2");
   const auto row = from_memory<snapshot_block_header_state_legacy_v2>(golden_rows().at("legacy_v2"));
   EXPECT_EQ(row.block_num, 1000u);
   // The block number is also part of the id, so both sources have to agree on 1000.
   EXPECT_EQ(block_header::num_from_id(row.id), 1000u);
   EXPECT_EQ(row.header.timestamp.slot, 500000u);
   EXPECT_EQ(row.active_schedule.producers.size(), 2u);
   // Stops the test on a null pointer, which the next line would dereference.
   ASSERT_TRUE(row.activated_protocol_features);
   EXPECT_EQ(row.activated_protocol_features->protocol_features.size(), 1u);
}

TEST(snapshot_block_state_rows, legacy_v3) {
   REQUIRE_GOLDEN();
   check_row<snapshot_block_header_state_legacy_v3>(
       "legacy_v3", "korvo::chain::snapshot_detail::snapshot_block_header_state_legacy_v3");
   const auto row = from_memory<snapshot_block_header_state_legacy_v3>(golden_rows().at("legacy_v3"));
   EXPECT_EQ(row.additional_signatures.size(), 1u);
   // This row has no feature set, where the version 2 row has one, so the two tests cover both the
   // null and the filled pointer.
   EXPECT_FALSE(row.activated_protocol_features);
}

TEST(snapshot_block_state_rows, section_row_v8_in_every_form) {
   REQUIRE_GOLDEN();
   const std::string type = "korvo::chain::snapshot_detail::snapshot_block_state_data_v8";
   // The flags say which of the two optional parts the golden row of that name must contain.
   struct form {
      const char* name;
      bool legacy;
      bool tolvane;
   };
   for (const form& f : std::vector<form>{{"data_v8_legacy", true, false},
                                          {"data_v8_new", false, true},
                                          {"data_v8_both", true, true},
                                          {"data_v8_neither", false, false}}) {
      check_row<snapshot_block_state_data_v8>(f.name, type);
      const auto row = from_memory<snapshot_block_state_data_v8>(golden_rows().at(f.name));
      EXPECT_EQ(row.bs_l.has_value(), f.legacy) << f.name;
      EXPECT_EQ(row.bs.has_value(), f.tolvane) << f.name;
      // Holds for "data_v8_new" and "data_v8_both"; the other two forms have no such part to look
      // into.
      if (row.bs) {
         EXPECT_EQ(block_header::num_from_id(row.bs->block_id), 1001u);
         EXPECT_EQ(row.bs->finalizer_policy_generation, 1u);
         // Both pointers are checked first, because a null beside a real policy would pass the
         // inequality below.
         ASSERT_TRUE(row.bs->active_finalizer_policy);
         ASSERT_TRUE(row.bs->latest_qc_claim_block_active_finalizer_policy);
         // Policies written once per member come back as separate objects.
         EXPECT_NE(row.bs->active_finalizer_policy, row.bs->latest_qc_claim_block_active_finalizer_policy);
         EXPECT_TRUE(row.bs->valid.has_value());
      }
   }
   // A presence byte other than 0 or 1 is refused.
   std::string bad = golden_rows().at("data_v8_neither");
   // Overwrites the first presence byte of the row that has neither part.
   bad[0] = 2;
   EXPECT_THROW(from_memory<snapshot_block_state_data_v8>(bad), jx::exception);
}

// Goes from bytes to row, to variant, to a second row and back to bytes. Comparing the bytes at
// the end shows whatever the dynamic form lost, without a comparison operator for rows.
TEST(snapshot_block_state_rows, dynamic_form_round_trips) {
   REQUIRE_GOLDEN();
   for (const char* name : {"data_v8_legacy", "data_v8_new", "data_v8_both", "data_v8_neither"}) {
      const auto row = from_memory<snapshot_block_state_data_v8>(golden_rows().at(name));
      const jx::variant v = detail::snapshot_row_writer<snapshot_block_state_data_v8>(row).to_variant();
      snapshot_block_state_data_v8 back;
      detail::snapshot_row_reader<snapshot_block_state_data_v8>(back).provide(v);
      EXPECT_EQ(packed(back), golden_rows().at(name)) << name;
   }
}

TEST(chain_snapshot_header, versions_two_to_eight_pass) {
   for (uint32_t v : {2u, 3u, 7u, 8u}) EXPECT_NO_THROW(chain_snapshot_header{v}.validate()) << v;
   // 1 and 9 lie just outside the accepted range, and 4294967295 is the largest value the field
   // can hold.
   for (uint32_t v : {0u, 1u, 9u, 4294967295u}) {
      try {
         chain_snapshot_header{v}.validate();
         ADD_FAILURE() << v;
      } catch (const snapshot_validation_exception& e) {
         EXPECT_EQ(e.top_message(), "Unsupported version of chain snapshot: " + std::to_string(v) +
                                        ". Supported version must be between 2 and 8 inclusive.");
      }
   }
   chain_snapshot_header h;
   // A newly made header carries the highest version that validate() accepts.
   EXPECT_EQ(h.version, 8u);
   // The version is stored with its low byte first. The explicit length 4 is needed because the
   // literal contains zero bytes; without it the string would end after the first byte.
   EXPECT_EQ(packed(h), std::string("\x08\x00\x00\x00", 4));
   EXPECT_EQ(detail::snapshot_type_name<chain_snapshot_header>(), "korvo::chain::chain_snapshot_header");
   // Three bytes left: the overrun names the field and the row.
   try {
      from_memory<chain_snapshot_header>(std::string("\x08\x00\x00", 3));
      ADD_FAILURE();
   } catch (const jx::out_of_range_exception& e) {
      const auto f = chain_test::formats(e);
      // The field's context is second from the end and the row's is last, the same order check_row
      // relies on.
      EXPECT_EQ(chain_test::arg(e, f.size() - 2, "field"), "version");
      EXPECT_EQ(chain_test::arg(e, f.size() - 1, "type"), "korvo::chain::chain_snapshot_header");
   }
}

}  // namespace

namespace {

// Feeds parsed JSON to the reader's variant overload. The row starts with its default values, so a
// test needs to spell out only the keys it is about.
snapshot_block_header_state_legacy_v2 v2_from_json(const std::string& text) {
   snapshot_block_header_state_legacy_v2 row;
   detail::snapshot_row_reader<snapshot_block_header_state_legacy_v2>(row).provide(jx::json::from_string(text));
   return row;
}

TEST(snapshot_block_state_rows, legacy_v2_from_dynamic_values) {
   // Missing keys keep the newly made row.
   const auto blank = v2_from_json("{}");
   EXPECT_EQ(blank.header.confirmed, 1u);
   EXPECT_FALSE(blank.activated_protocol_features);

   // Header times become slots: 999 ms after the epoch of slots is slot 1, one second slot 2.
   EXPECT_EQ(v2_from_json(R"({"header":{"timestamp":"2000-01-01T00:00:00.999"}})").header.timestamp.slot, 1u);
   // Both results fit half-second slots with the remainder dropped: 999 / 500 gives 1 and 1000 /
   // 500 gives 2.
   EXPECT_EQ(v2_from_json(R"({"header":{"timestamp":"2000-01-01T00:00:01.000"}})").header.timestamp.slot, 2u);

   // Integers keep their low bits.
   const auto cut = v2_from_json(R"({"block_num":4294967297,"confirm_count":[257,2]})");
   // 4294967297 is 2^32 + 1, so 1 is left in 32 bits.
   EXPECT_EQ(cut.block_num, 1u);
   // 257 is 256 + 1, so 1 is left in 8 bits, while 2 fits unchanged.
   EXPECT_EQ(cut.confirm_count, (std::vector<uint8_t>{1, 2}));

   // A repeated producer keeps its first number.
   const auto maps = v2_from_json(R"({"producer_to_last_implied_irb":[["alice",5],["alice",9]]})");
   // Exactly one entry must exist before begin() may be dereferenced.
   ASSERT_EQ(maps.producer_to_last_implied_irb.size(), 1u);
   // The second pair does not overwrite the first, which would have given 9.
   EXPECT_EQ(maps.producer_to_last_implied_irb.begin()->second, 5u);

   // A key that is present with the wrong shape, here an array for an object, throws and does not
   // fall back to the default as a missing key does.
   EXPECT_THROW(v2_from_json(R"({"active_schedule":[]})"), jx::bad_cast_exception);
}

}  // namespace
