// The permission row of snapshots: its dynamic form written and read back, partial rows, and
// its packed form.
#include "support/codec_trail.hpp"

#include <korvo/chain/permission_object.hpp>

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;

namespace {

// Builds one filled snapshot row that the tests turn into a variant, JSON text and packed bytes,
// and then read back. Each test starts from its own copy, so changes made in one cannot reach
// another. The parent and the authority's keys stay at their defaults, while the other fields
// carry values that can be told apart. The tests fix the order of fields in both forms, because
// readers of the packed form have nothing but that order to go by.
snapshot_permission_object sample_row() {
   snapshot_permission_object row;
   // The four names have different raw values, so two swapped name fields would show up in a
   // comparison.
   row.owner = name(0x1000);
   row.name = name(0x2000);
   row.last_updated = jx::time_point::from_iso_string("2020-01-02T03:04:05");
   // The milliseconds are set here but not in last_updated, which covers both a fraction that must
   // survive and one that is written out as .000.
   row.last_used = jx::time_point::from_iso_string("2021-01-02T03:04:05.678");
   row.auth.threshold = 2;
   row.auth.waits = {{60, 1}};
   permission_level_weight acc;
   acc.permission.actor = name(0x3000);
   acc.permission.permission = name(0x4000);
   acc.weight = 1;
   row.auth.accounts = {acc};
   return row;
}

}  // namespace

TEST(snapshot_permission_row, written_keys_and_texts) {
   const auto row = sample_row();
   const jx::variant v(row);
   std::vector<std::string> keys;
   for (const auto& e : v.get_object()) keys.push_back(e.key());
   EXPECT_EQ(keys, (std::vector<std::string>{"parent", "owner", "name", "last_updated", "last_used", "auth"}));
   const auto& o = v.get_object();
   EXPECT_EQ(o["parent"].as_string(), "");  // no parent: the empty name's text
   EXPECT_EQ(o["last_updated"].as_string(), "2020-01-02T03:04:05.000");
   EXPECT_EQ(o["last_used"].as_string(), "2021-01-02T03:04:05.678");
   std::vector<std::string> auth_keys;
   for (const auto& e : o["auth"].get_object()) auth_keys.push_back(e.key());
   EXPECT_EQ(auth_keys, (std::vector<std::string>{"threshold", "keys", "accounts", "waits"}));

   // Starts from defaults, so equality with the sample shows that the set fields really came from
   // the variant.
   snapshot_permission_object back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, row);
}

TEST(snapshot_permission_row, reading_partial_and_reordered_rows) {
   const auto row = sample_row();
   const std::string json = jx::json::to_string(jx::variant(row));

   // Entries in reverse order read to the same row.
   const auto parsed = jx::json::from_string(json);
   // Only the outer entries are turned round, so auth comes first and parent last; the entries
   // inside auth keep their order.
   jx::mutable_variant_object reversed;
   std::vector<std::pair<std::string, jx::variant>> entries;
   for (const auto& e : parsed.get_object()) entries.emplace_back(e.key(), e.value());
   for (auto it = entries.rbegin(); it != entries.rend(); ++it) reversed.set(it->first, it->second);
   snapshot_permission_object from_reversed;
   jx::from_variant(jx::variant(reversed), from_reversed);
   EXPECT_EQ(from_reversed, row);

   struct partial_case {
      const char* json;
      uint32_t threshold;
      size_t waits;
   };
   // A key that is absent leaves the target's value alone, and an unknown key is ignored. The
   // threshold 4294967297 is 2^32 + 1 and keeps its low 32 bits, giving 1. An empty waits list is
   // present, so it replaces the one wait.
   const std::vector<partial_case> cases = {
       {R"({"owner": ""})", 2, 1},
       {R"({"auth": {}})", 2, 1},
       {R"({"auth": {"threshold": 4294967297}})", 1, 1},
       {R"({"auth": {"waits": []}, "unknown": true})", 2, 0},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.json);
      // Each case reads over a fresh copy of the full row, so what one case changed is not seen by
      // the next.
      snapshot_permission_object r = row;
      jx::from_variant(jx::json::from_string(tc.json), r);
      EXPECT_EQ(r.auth.threshold, tc.threshold);
      EXPECT_EQ(r.auth.waits.size(), tc.waits);
      EXPECT_EQ(r.auth.accounts, row.auth.accounts);
      EXPECT_EQ(r.last_used, row.last_used);
   }

   snapshot_permission_object r;
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"({"auth": 5})"), r), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"({"last_used": "not a time"})"), r), jx::exception);
}

TEST(snapshot_permission_row, packed_field_order) {
   const auto row = sample_row();
   const auto bytes = jx::raw::pack(row);
   // 3 names, 2 times, then the authority.
   EXPECT_EQ(bytes.size(), 3 * 8 + 2 * 8 + jx::raw::pack_size(row.auth));
   // The names and times take 24 + 16 = 40 bytes, so the authority starts at offset 40 and runs to
   // the end.
   EXPECT_EQ(std::vector<char>(bytes.begin() + 40, bytes.end()), jx::raw::pack(row.auth));
   EXPECT_EQ(jx::raw::unpack<snapshot_permission_object>(bytes), row);

   // 30 bytes hold the three names, 24 bytes, and 6 of the 8 bytes of last_updated, so reading
   // fails inside that field.
   jx::datastream<const char*> ds(bytes.data(), 30);
   snapshot_permission_object out;
   auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, out); });
   ASSERT_NE(e, nullptr);
   const auto trail = brivon_test::context_trail(*e);
   // Guards the index below: with fewer than two entries, size() - 2 would wrap round to a huge
   // number.
   ASSERT_GE(trail.size(), 2u);
   // Contexts are added from the inside out, so the field comes just before the type that encloses
   // it.
   EXPECT_EQ(trail[trail.size() - 2], "Error unpacking field ${field}|last_updated");
   EXPECT_EQ(trail.back(), "error unpacking ${type}|korvo::chain::snapshot_permission_object");
}
