// The protocol state row's snapshot form, its conversions and its move assignment.

#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/snapshot/variant_snapshot.hpp>

#include "support/segment_fixture.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using feature = protocol_state_object::activated_protocol_feature;
using traits = detail::snapshot_row_traits<protocol_state_object>;

// Gives digests that differ in one byte and are easy to tell apart. The packed form test relies on
// the other 31 bytes being zero.
jx::sha256 digest_of(uint8_t first) {
   jx::sha256 d;
   d.data()[0] = static_cast<char>(first);
   return d;
}

// Copies into a plain vector so that a row can be compared with literal lists, whichever memory
// its own buffer lies in.
std::vector<feature> features_of(const protocol_state_object& o) {
   return std::vector<feature>(o.activated_protocol_features.begin(), o.activated_protocol_features.end());
}
std::vector<jx::sha256> pre_of(const protocol_state_object& o) {
   return std::vector<jx::sha256>(o.preactivated_protocol_features.begin(), o.preactivated_protocol_features.end());
}
// Keeps the container's own iteration order and the keys, so two equal results mean the same
// entries in the same order. The names are copied out and outlive the row.
std::vector<std::pair<uint64_t, std::string>> whitelist_of(const protocol_state_object& o) {
   std::vector<std::pair<uint64_t, std::string>> out;
   for (const auto& [k, v] : o.whitelisted_intrinsics) out.emplace_back(k, std::string(v.view()));
   return out;
}

class protocol_state_row : public brivon_test::segment_test {
 protected:
   // The base class goes first, since make() takes its memory from the file that the base
   // provides.
   void SetUp() override {
      segment_test::SetUp();
      db = std::make_unique<tovarix::database>(db_dir.path(), tovarix::database::read_write, 4u << 20);
   }
   jx::temp_directory db_dir;
   std::unique_ptr<tovarix::database> db;  // the conversions take one but do not use it

   // The row lives in the segment and no smart pointer owns it, so each test hands it to destroy()
   // itself.
   protocol_state_object* make() { return in_segment<protocol_state_object>(file->segment()); }
   // Replaces all four members and leaves the id alone. The whitelist is reset rather than added
   // to, so names from an earlier fill do not remain.
   void fill(protocol_state_object& o, const std::vector<feature>& f, const std::vector<jx::sha256>& pre,
             const std::set<std::string>& names, uint32_t key_types) {
      o.activated_protocol_features = f;
      o.preactivated_protocol_features = pre;
      reset_intrinsic_whitelist(o.whitelisted_intrinsics, names);
      o.num_supported_key_types = key_types;
   }
};

}  // namespace

TEST_F(protocol_state_row, to_row_and_back_keeps_everything_in_order) {
   struct row {
      const char* what;
      std::vector<feature> features;
      std::vector<jx::sha256> pre;
      std::set<std::string> names;
      uint32_t key_types;
   };
   // The third case has a digest listed twice, block numbers falling from 9 to 2, an empty name
   // and the largest key type count. Sorting, removing repeats or checking during the conversion
   // would make it fail.
   const std::vector<row> rows = {
       {"empty", {}, {}, {}, 0},
       {"ordered", {{digest_of(1), 3}, {digest_of(2), 7}}, {digest_of(9)}, {"memcpy", "prints"}, 3},
       // Stored as they come: the manager judges them when it starts from the row.
       {"repeats and descending numbers", {{digest_of(5), 9}, {digest_of(5), 2}, {digest_of(1), 2}},
        {digest_of(4), digest_of(4)}, {"a", "b", "c", "zz", ""}, 0xffffffff},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      auto* source = make();
      fill(*source, r.features, r.pre, r.names, r.key_types);
      const auto snap = traits::to_snapshot_row(*source, *db);
      EXPECT_EQ(snap.activated_protocol_features, r.features);
      EXPECT_EQ(snap.preactivated_protocol_features, r.pre);
      // The snapshot row holds the names as a sorted set, unlike the two digest lists, whose order
      // is part of the value.
      EXPECT_EQ(snap.whitelisted_intrinsics, r.names);
      EXPECT_EQ(snap.num_supported_key_types, r.key_types);

      auto* target = make();
      // Loading takes its row by rvalue and may empty it, so it gets a copy and the const snapshot
      // stays whole.
      auto copy = snap;
      traits::from_snapshot_row(std::move(copy), *target, *db);
      EXPECT_EQ(features_of(*target), r.features);
      EXPECT_EQ(pre_of(*target), r.pre);
      EXPECT_EQ(whitelist_of(*target), whitelist_of(*source));  // hash order, as the source holds them
      EXPECT_EQ(target->num_supported_key_types, r.key_types);
      if (r.features.empty()) {
         // A use count of zero means that no buffer exists at all: loading an empty list must not
         // allocate one, not even of length zero.
         EXPECT_EQ(target->activated_protocol_features.use_count(), 0u);
      }
      if (r.pre.empty()) {
         EXPECT_EQ(target->preactivated_protocol_features.use_count(), 0u);
      }
      destroy(source);
      destroy(target);
   }
}

TEST_F(protocol_state_row, a_name_held_twice_is_listed_once) {
   auto* o = make();
   add_intrinsic_to_whitelist(o->whitelisted_intrinsics, "prints");
   // A second entry with the same name, as a damaged database could hold.
   auto extra = o->whitelisted_intrinsics.emplace(intrinsic_key("prints"), tovarix::shared_cow_string());
   // The entry was emplaced with an empty string, so its name is set here. The length 6 is that of
   // "prints" without the closing zero.
   extra->second.assign("prints", 6);
   ASSERT_EQ(o->whitelisted_intrinsics.size(), 2u);
   const auto snap = traits::to_snapshot_row(*o, *db);
   EXPECT_EQ(snap.whitelisted_intrinsics, (std::set<std::string>{"prints"}));
   auto copy = snap;
   // Loads into the very row the snapshot came from. The size falls from 2 to 1, which shows that
   // loading replaces the whitelist instead of adding to it.
   traits::from_snapshot_row(std::move(copy), *o, *db);
   EXPECT_EQ(o->whitelisted_intrinsics.size(), 1u);
   destroy(o);
}

TEST_F(protocol_state_row, names_under_one_key_are_all_listed) {
   auto* o = make();
   // Two names filed under one key, as a hash collision would file them.
   for (const char* n : {"zeta", "alpha"}) {
      auto e = o->whitelisted_intrinsics.emplace(42, tovarix::shared_cow_string());
      e->second.assign(n, std::strlen(n));
   }
   // The names must come from the stored strings, not from the keys: going by key would give one
   // name for 42 and lose the other.
   const auto snap = traits::to_snapshot_row(*o, *db);
   EXPECT_EQ(snap.whitelisted_intrinsics, (std::set<std::string>{"alpha", "zeta"}));
   auto copy = snap;
   traits::from_snapshot_row(std::move(copy), *o, *db);
   // The lookup goes by name, so loading has to file each name under the key worked out from it.
   // The 42 used above does not travel with the snapshot.
   EXPECT_TRUE(is_intrinsic_whitelisted(o->whitelisted_intrinsics, "alpha"));
   EXPECT_TRUE(is_intrinsic_whitelisted(o->whitelisted_intrinsics, "zeta"));
   EXPECT_EQ(o->whitelisted_intrinsics.size(), 2u);
   destroy(o);
}

TEST_F(protocol_state_row, loading_reuses_an_unshared_buffer_and_spares_a_shared_one) {
   auto* o = make();
   fill(*o, {{digest_of(1), 1}, {digest_of(2), 2}}, {digest_of(3)}, {}, 1);
   // Remembers the address of the two-element buffer, which is how the test tells overwriting in
   // place from a new allocation.
   const auto* before = o->activated_protocol_features.data();
   snapshot_protocol_state_object row;
   row.activated_protocol_features = {{digest_of(7), 7}, {digest_of(8), 8}};
   // This list grows from one digest to two, so only its contents are checked below, not its
   // address.
   row.preactivated_protocol_features = {digest_of(4), digest_of(5)};
   traits::from_snapshot_row(std::move(row), *o, *db);
   EXPECT_EQ(o->activated_protocol_features.data(), before) << "same length, unshared: overwritten in place";
   EXPECT_EQ(features_of(*o), (std::vector<feature>{{digest_of(7), 7}, {digest_of(8), 8}}));
   EXPECT_EQ(pre_of(*o), (std::vector<jx::sha256>{digest_of(4), digest_of(5)}));

   auto* saved = in_segment<protocol_state_object>(*o);  // shares the buffers, as an undo backup does
   EXPECT_EQ(o->activated_protocol_features.use_count(), 2u);
   snapshot_protocol_state_object next;
   // Two elements again, the same length as before. Only the sharing with the saved row can now
   // force a new buffer, and writing in place would change the backup as well.
   next.activated_protocol_features = {{digest_of(9), 9}, {digest_of(9), 10}};
   traits::from_snapshot_row(std::move(next), *o, *db);
   EXPECT_NE(o->activated_protocol_features.data(), saved->activated_protocol_features.data());
   EXPECT_EQ(features_of(*saved), (std::vector<feature>{{digest_of(7), 7}, {digest_of(8), 8}}));
   EXPECT_EQ(features_of(*o), (std::vector<feature>{{digest_of(9), 9}, {digest_of(9), 10}}));
   // The new row left this list empty, so loading must clear the two digests held until now rather
   // than keep them.
   EXPECT_TRUE(o->preactivated_protocol_features.empty());
   destroy(saved);
   destroy(o);
}

TEST_F(protocol_state_row, packed_and_dynamic_forms) {
   snapshot_protocol_state_object row;
   // The block number has four different bytes, so a wrong byte order shows: it packs as 4, 3, 2,
   // 1 and appears in the JSON below as 16909060.
   row.activated_protocol_features = {{digest_of(0xab), 0x01020304}};
   row.preactivated_protocol_features = {digest_of(0xcd)};
   row.whitelisted_intrinsics = {"b", "a"};
   row.num_supported_key_types = 3;
   // The leading 1 is the element count of the feature list. Each list in the packed row starts
   // with its count.
   std::vector<char> expected = {1};
   // Writes a digest as its 32 raw bytes with no length in front, since the size is fixed.
   const auto put_digest = [&](uint8_t first) {
      expected.push_back(static_cast<char>(first));
      expected.insert(expected.end(), 31, 0);
   };
   put_digest(0xab);
   expected.insert(expected.end(), {4, 3, 2, 1});
   expected.push_back(1);
   put_digest(0xcd);
   // Two names, each with its length in front, then the key type count 3 as four bytes, lowest
   // first. The names were given as b, a and pack as a, b because the set sorts them.
   expected.insert(expected.end(), {2, 1, 'a', 1, 'b', 3, 0, 0, 0});
   EXPECT_EQ(jx::raw::pack(row), expected);

   snapshot_protocol_state_object back;
   jx::datastream<const char*> ds(expected.data(), expected.size());
   // Reads the hand-written bytes, not the output of pack, so a mistake made alike in writing and
   // reading cannot cancel out.
   jx::raw::unpack(ds, back);
   EXPECT_EQ(back.activated_protocol_features, row.activated_protocol_features);
   EXPECT_EQ(back.whitelisted_intrinsics, row.whitelisted_intrinsics);

   jx::variant v;
   jx::to_variant(row, v);
   // Compares the whole text, so the member names and their order are fixed too, not just the
   // values.
   EXPECT_EQ(jx::json::to_string(v),
             R"({"activated_protocol_features":[{"feature_digest":")" + digest_of(0xab).str() +
                 R"(","activation_block_num":16909060}],"preactivated_protocol_features":[")" + digest_of(0xcd).str() +
                 R"("],"whitelisted_intrinsics":["a","b"],"num_supported_key_types":3})");
}

TEST_F(protocol_state_row, section_written_and_read_through_a_snapshot) {
   jx::temp_directory dir;
   // Uses its own databases with the index added, because here the row is made by create() instead
   // of being placed in the fixture's segment.
   tovarix::database source_db(dir.path(), tovarix::database::read_write, 8u << 20);
   source_db.add_index<protocol_state_multi_index>();
   const auto& live = source_db.create<protocol_state_object>([](protocol_state_object& p) {
      p.activated_protocol_features = std::vector<feature>{{digest_of(1), 4}};
      add_intrinsic_to_whitelist(p.whitelisted_intrinsics, "prints");
      p.num_supported_key_types = 2;
   });
   jx::mutable_variant_object out;
   variant_snapshot_writer writer(out);
   writer.write_section<protocol_state_object>([&](auto& section) { section.add_row(live, source_db); });
   const jx::variant snapshot(out);
   // The section is found again by this name when reading, so the name is part of the snapshot
   // format.
   EXPECT_NE(jx::json::to_string(snapshot).find("korvo::chain::protocol_state_object"), std::string::npos);

   jx::temp_directory dir2;
   tovarix::database db2(dir2.path(), tovarix::database::read_write, 8u << 20);
   db2.add_index<protocol_state_multi_index>();
   variant_snapshot_reader reader(snapshot);
   // The row is created first and filled inside the constructor callback, and read_row tells
   // whether another follows. The loop therefore creates at least one row and suits only a section
   // that has one.
   reader.read_section<protocol_state_object>([&](auto& section) {
      bool more = true;
      while (more) db2.create<protocol_state_object>([&](protocol_state_object& row) { more = section.read_row(row, db2); });
   });
   const auto& loaded = db2.get<protocol_state_object>();
   EXPECT_EQ(features_of(loaded), (std::vector<feature>{{digest_of(1), 4}}));
   EXPECT_TRUE(is_intrinsic_whitelisted(loaded.whitelisted_intrinsics, "prints"));
   EXPECT_EQ(loaded.num_supported_key_types, 2u);
}

TEST_F(protocol_state_row, moving_within_one_segment_hands_the_buffers_over) {
   auto* source = make();
   auto* target = make();
   // The target starts with other lengths, names and key types, so whatever it shows after the
   // move must have come from the source.
   fill(*source, {{digest_of(1), 1}}, {digest_of(2)}, {"memcpy", "prints"}, 4);
   fill(*target, {{digest_of(6), 6}, {digest_of(7), 7}}, {}, {"abort"}, 1);
   source->id = protocol_state_object::id_type(5);
   const auto* features = source->activated_protocol_features.data();
   const auto names = whitelist_of(*source);
   *target = std::move(*source);
   // An equal address proves that the buffer itself changed hands; equal contents alone would also
   // pass after a copy.
   EXPECT_EQ(target->activated_protocol_features.data(), features);
   EXPECT_EQ(features_of(*target), (std::vector<feature>{{digest_of(1), 1}}));
   EXPECT_EQ(pre_of(*target), (std::vector<jx::sha256>{digest_of(2)}));
   EXPECT_EQ(whitelist_of(*target), names);
   EXPECT_EQ(target->num_supported_key_types, 4u);
   EXPECT_EQ(target->id._id, 5);
   // The source is left empty but still valid, and it is destroyed like any other row at the end.
   EXPECT_TRUE(source->activated_protocol_features.empty());
   EXPECT_TRUE(source->preactivated_protocol_features.empty());
   EXPECT_TRUE(source->whitelisted_intrinsics.empty());

   *target = std::move(*target);
   // After a move onto itself the row must be unchanged. An assignment that cleared the target
   // before taking from the source would lose everything here.
   EXPECT_EQ(features_of(*target), (std::vector<feature>{{digest_of(1), 1}}));
   EXPECT_EQ(whitelist_of(*target), names);
   destroy(source);
   destroy(target);
}

TEST_F(protocol_state_row, moving_between_segment_and_heap_copies_the_vectors) {
   auto* in_seg = make();
   fill(*in_seg, {{digest_of(1), 1}}, {digest_of(2)}, {"memcpy"}, 4);
   {
      // Built with the segment's manager although the object itself is a local. Its feature buffer
      // must still lie outside the segment, as checked below.
      protocol_state_object on_heap(file->segment());
      on_heap = std::move(*in_seg);
      EXPECT_EQ(features_of(on_heap), (std::vector<feature>{{digest_of(1), 1}}));
      EXPECT_FALSE(lies_in_segment(on_heap.activated_protocol_features.data()));
      // A buffer cannot change hands between the two memories, so the vectors are copied and,
      // unlike a move within the segment, the source is not emptied.
      EXPECT_EQ(features_of(*in_seg), (std::vector<feature>{{digest_of(1), 1}})) << "the source keeps its vectors";
      EXPECT_EQ(pre_of(*in_seg), (std::vector<jx::sha256>{digest_of(2)}));
      EXPECT_TRUE(in_seg->whitelisted_intrinsics.empty()) << "the whitelist always moves";
      EXPECT_TRUE(is_intrinsic_whitelisted(on_heap.whitelisted_intrinsics, "memcpy"));

      *in_seg = std::move(on_heap);
      // The way back has to copy into the segment again. A pointer to heap memory in a stored row
      // would mean nothing once the file is mapped anew.
      EXPECT_TRUE(lies_in_segment(in_seg->activated_protocol_features.data()));
      EXPECT_EQ(features_of(*in_seg), (std::vector<feature>{{digest_of(1), 1}}));
      EXPECT_TRUE(is_intrinsic_whitelisted(in_seg->whitelisted_intrinsics, "memcpy"));
   }
   destroy(in_seg);
}
