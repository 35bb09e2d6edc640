// The chain-wide single rows and the block summary ring: the version check of a state
// database, backups of the global properties and of the protocol state that share their
// lists, the protocol feature list's dynamic form, and the ring with its reference-block
// check.

#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction.hpp>

#include "support/codec_trail.hpp"
#include "support/exception_reading.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/reflect/variant.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Each test gets its own database in its own temporary directory with the five tables registered,
// so ids start at 0 and no row passes from one test to the next.
class Singletons : public ::testing::Test {
 protected:
   void SetUp() override {
      // `48u << 20` is 48 MiB, which must hold all 65536 rows of the ring as well as the undo
      // backups.
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 48u << 20);
      db->add_index<global_property_multi_index>();
      db->add_index<protocol_state_multi_index>();
      db->add_index<dynamic_global_property_multi_index>();
      db->add_index<block_summary_multi_index>();
      db->add_index<database_header_multi_index>();
   }
   // Declared before `db` on purpose: members are destroyed in reverse order, so the database is
   // closed before its directory goes away.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
};

// The number goes big-endian into bytes 0 to 3 and the prefix, in the machine's own byte order,
// into bytes 8 to 11. For example, 65538 is stored as 0, 1, 0, 2.
block_id_type block_id(uint32_t number, uint32_t prefix) {
   block_id_type id;
   auto* b = reinterpret_cast<unsigned char*>(id.data());
   b[0] = static_cast<unsigned char>(number >> 24);
   b[1] = static_cast<unsigned char>(number >> 16);
   b[2] = static_cast<unsigned char>(number >> 8);
   b[3] = static_cast<unsigned char>(number);
   std::memcpy(b + 8, &prefix, 4);
   return id;
}

// ---- database header ----

TEST_F(Singletons, DatabaseVersionCheck) {
   // The table exists but holds no header row yet; that is reported as a database older than
   // versioning, not as a failed lookup.
   auto e = brivon_test::expect_throw([&] { validate_db_version(*db); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), bad_database_version_exception::code_value);
   EXPECT_EQ(e->get_log().front().get_format(),
             "state database version pre-dates versioning, please restore from a compatible snapshot or replay!");

   const auto& header = db->create<database_header_object>([](database_header_object&) {});
   EXPECT_EQ(header.version, 3u);
   // Comparing addresses shows that the check returns the stored row itself and not a copy.
   EXPECT_EQ(&validate_db_version(*db), &header);

   // The values on either side of 3, which is both the lowest and the highest version accepted.
   for (uint32_t bad : {2u, 4u}) {
      db->modify(header, [&](database_header_object& h) { h.version = bad; });
      auto v = brivon_test::expect_throw([&] { validate_db_version(*db); });
      ASSERT_TRUE(v);
      EXPECT_EQ(v->code(), bad_database_version_exception::code_value);
      EXPECT_EQ(v->get_log().front().get_format(),
                "state database version is incompatible, please restore from a compatible snapshot or replay!");
      EXPECT_EQ(chain_test::arg(*v, 0, "version"), std::to_string(bad));
      EXPECT_EQ(chain_test::arg(*v, 0, "minimum_version"), "3");
      EXPECT_EQ(chain_test::arg(*v, 0, "maximum_version"), "3");
   }
   // Only the row with the lowest id is looked at.
   db->create<database_header_object>([](database_header_object& h) { h.version = 3; });
   // The loop left the first row at version 4, so the good version in the second row does not
   // help.
   EXPECT_THROW(validate_db_version(*db), bad_database_version_exception);
   db->modify(header, [](database_header_object& h) { h.version = 3; });
   // The roles are now swapped: the first row is good again and the second one is bad, and the
   // check passes.
   db->modify(*std::next(db->get_index<database_header_multi_index>().begin()),
              [](database_header_object& h) { h.version = 9; });
   EXPECT_NO_THROW(validate_db_version(*db));
}

// ---- global properties ----

producer_authority_schedule schedule(uint32_t version, std::vector<uint64_t> producers) {
   producer_authority_schedule s;
   s.version = version;
   for (uint64_t p : producers) {
      block_signing_authority_v0 a;
      a.threshold = 1;
      s.producers.push_back(producer_authority{name(p), block_signing_authority(a)});
   }
   return s;
}

TEST_F(Singletons, GlobalPropertyBackupSharesTheProposedProducers) {
   // The reference stays usable for the whole test, because `modify` and the undo change the row
   // in place.
   const auto& gpo = db->create<global_property_object>([](global_property_object& g) {
      g.proposed_schedule_block_num = 7;
      g.proposed_schedule = schedule(3, {1, 2});
      g.configuration.max_action_return_value_size = 256;
   });
   auto& idx = db->get_mutable_index<global_property_multi_index>();
   {
      // The session is neither pushed nor squashed, so leaving this block undoes what was done in
      // it.
      auto session = db->start_undo_session(true);
      db->modify(gpo, [](global_property_object& g) { g.configuration.max_block_cpu_usage = 5; });
      // The first change of a level saves the old row. The producers are not copied for that: row
      // and backup hold the same list, hence a count of 2.
      EXPECT_EQ(gpo.proposed_schedule.producers.use_count(), 2u) << "the backup shares the list";
      // Clearing makes the row let go of the shared list without emptying it, so the backup still
      // has both producers to give back.
      db->modify(gpo, [](global_property_object& g) { g.clear_proposed_schedule(); });
      // The backup taken by the first change already holds the row as it was when the level began,
      // so the second one needs none.
      EXPECT_EQ(idx.saved_value_count(), 1u) << "two changes, one backup";
      EXPECT_FALSE(gpo.proposed_schedule_block_num);
      EXPECT_TRUE(gpo.proposed_schedule.producers.empty());
   }
   EXPECT_EQ(gpo.proposed_schedule_block_num, std::optional<uint32_t>(7));
   EXPECT_EQ(gpo.proposed_schedule.version, 3u);
   ASSERT_EQ(gpo.proposed_schedule.producers.size(), 2u);
   // Back to a single holder: no backup keeps a share once the level is undone.
   EXPECT_EQ(gpo.proposed_schedule.producers.use_count(), 1u);
   EXPECT_EQ(gpo.configuration.max_block_cpu_usage, 0u);
   EXPECT_EQ(gpo.configuration.max_action_return_value_size, 256u);

   // A change with no level open takes no backup and stays.
   db->modify(gpo, [](global_property_object& g) { g.configuration.max_block_cpu_usage = 9; });
   EXPECT_EQ(idx.saved_value_count(), 0u);
   // No level is open, so there is nothing to take back and the call leaves the row as it is.
   db->undo();
   EXPECT_EQ(gpo.configuration.max_block_cpu_usage, 9u);
   std::string what;
   try {
      // The table's only row has id 0. The error text is just the id, and `what` starts empty, so
      // the comparison also fails if nothing is thrown.
      db->get_mutable_index<global_property_multi_index>().remove_object(1);
   } catch (const std::out_of_range& e) {
      what = e.what();
   }
   EXPECT_EQ(what, "1");
}

TEST_F(Singletons, DynamicGlobalPropertyCountIsUndoneWithItsLevels) {
   const auto& dgpo = db->create<dynamic_global_property_object>([](auto&) {});
   auto& idx = db->get_mutable_index<dynamic_global_property_multi_index>();
   auto next = [&] {
      db->modify(dgpo, [](dynamic_global_property_object& d) { ++d.global_action_sequence; });
      return dgpo.global_action_sequence;
   };
   EXPECT_EQ(next(), 1u);
   auto outer = db->start_undo_session(true);
   // The count goes from 1 to 2 here, with 1 saved for the outer level. The inner level saves 2
   // and takes the count to 4.
   next();
   auto inner = db->start_undo_session(true);
   next();
   next();
   EXPECT_EQ(idx.saved_value_count(), 2u) << "one backup per level";
   // Squashing hands the inner changes to the outer level. Of the two backups the outer one, with
   // count 1, is kept, so undoing the outer level skips 2 and goes straight back to 1.
   inner.squash();
   EXPECT_EQ(idx.saved_value_count(), 1u) << "the older backup stays";
   outer.undo();
   EXPECT_EQ(dgpo.global_action_sequence, 1u);
   EXPECT_EQ(next(), 2u);
}

// ---- protocol state ----

TEST_F(Singletons, ProtocolStateAtGenesisAndItsBackups) {
   const auto& ps = db->create<protocol_state_object>([](protocol_state_object& p) {
      // The whitelist starts with the names in `genesis_intrinsics`, 169 entries in all;
      // `get_sender` is not among them, so the test can add it later.
      for (const char* n : genesis_intrinsics) add_intrinsic_to_whitelist(p.whitelisted_intrinsics, n);
      p.num_supported_key_types = 2;
   });
   EXPECT_EQ(ps.id._id, 0);
   EXPECT_TRUE(ps.activated_protocol_features.empty());
   EXPECT_EQ(ps.whitelisted_intrinsics.size(), 169u);

   jx::sha256 a, b;
   a.data()[0] = 1;
   b.data()[0] = 2;
   // Set with no level open, so this is the state the undo further down must bring back.
   db->modify(ps, [&](protocol_state_object& p) { p.preactivated_protocol_features = std::vector<jx::sha256>{a, b}; });
   {
      auto session = db->start_undo_session(true);
      // All four fields change in one `modify`, and one backup of the row must restore them
      // together.
      db->modify(ps, [&](protocol_state_object& p) {
         p.preactivated_protocol_features.clear();
         p.activated_protocol_features =
             std::vector<protocol_state_object::activated_protocol_feature>{{a, 10}, {b, 10}};
         add_intrinsic_to_whitelist(p.whitelisted_intrinsics, "get_sender");
         p.num_supported_key_types = 3;
      });
      EXPECT_TRUE(ps.preactivated_protocol_features.empty());
      EXPECT_EQ(ps.activated_protocol_features.size(), 2u);
      EXPECT_TRUE(is_intrinsic_whitelisted(ps.whitelisted_intrinsics, "get_sender"));
   }
   ASSERT_EQ(ps.preactivated_protocol_features.size(), 2u);
   // The restored list has the row as its only holder again.
   EXPECT_EQ(ps.preactivated_protocol_features.use_count(), 1u);
   EXPECT_EQ(ps.preactivated_protocol_features[1], b);
   EXPECT_TRUE(ps.activated_protocol_features.empty());
   EXPECT_FALSE(is_intrinsic_whitelisted(ps.whitelisted_intrinsics, "get_sender"));
   EXPECT_EQ(ps.whitelisted_intrinsics.size(), 169u);
   EXPECT_EQ(ps.num_supported_key_types, 2u);
}

TEST(ActivatedProtocolFeatures, DynamicForm) {
   using feature = protocol_state_object::activated_protocol_feature;
   std::vector<feature> list;
   // Neither element has a digest, so both keep the default one. 4294967296 is 2^32, whose low 32
   // bits are 0, and the unknown key "x" is ignored.
   jx::from_variant(jx::json::from_string(R"([{"activation_block_num":7},{"activation_block_num":4294967296,"x":1}])"), list);
   ASSERT_EQ(list.size(), 2u);
   EXPECT_EQ(list[0], (feature{jx::sha256(), 7}));
   EXPECT_EQ(list[1].activation_block_num, 0u) << "only the low 32 bits";

   // An element must be an object; a plain string is refused.
   EXPECT_THROW(jx::from_variant(jx::json::from_string(R"(["x"])"), list), jx::bad_cast_exception);

   jx::sha256 d;
   d.data()[0] = static_cast<char>(0xab);
   jx::variant v;
   jx::to_variant(std::vector<feature>{{d, 5}}, v);
   // The digest prints as 64 hex digits: "ab" for its first byte and 62 zeros for the other 31.
   EXPECT_EQ(jx::json::to_string(v),
             R"([{"feature_digest":"ab)" + std::string(62, '0') + R"(","activation_block_num":5}])");
   jx::to_variant(std::vector<feature>{}, v);
   EXPECT_EQ(jx::json::to_string(v), "[]");

   std::vector<feature> kept{{d, 1}};
   // One element over the limit. The size still being 1 afterwards shows that the count is checked
   // before the target list is touched.
   jx::variants too_many(jx::raw::MAX_NUM_ARRAY_ELEMENTS + 1, jx::variant(jx::mutable_variant_object()));
   EXPECT_THROW(jx::from_variant(jx::variant(too_many), kept), std::range_error);
   EXPECT_EQ(kept.size(), 1u);
   too_many.pop_back();
   // Exactly the limit is accepted, and the old element is replaced and not added to, or the size
   // would be one more.
   jx::from_variant(jx::variant(std::move(too_many)), kept);
   EXPECT_EQ(kept.size(), jx::raw::MAX_NUM_ARRAY_ELEMENTS);
}

// ---- block summary ring ----

TEST_F(Singletons, RingRecordsBlocksByTheLowBitsOfTheirNumbers) {
   const auto genesis = block_id(1, 0x11111111);
   // Creates the whole ring, ids 0 to 65535, and puts the genesis block, number 1, into slot 1;
   // the other slots keep the default id.
   initialize_block_summaries(*db, genesis);
   const auto& ring = db->get_index<block_summary_multi_index>();
   ASSERT_EQ(ring.size(), 65536u);
   EXPECT_EQ(ring.begin()->id._id, 0);
   EXPECT_EQ(std::prev(ring.end())->id._id, 65535);
   EXPECT_EQ(db->get<block_summary_object>(block_summary_object::id_type(1)).block_id, genesis);
   EXPECT_EQ(db->get<block_summary_object>(block_summary_object::id_type(2)).block_id, jx::sha256());

   // 65536 has low 16 bits 0 and goes to slot 0; 65537 has 1 and overwrites the genesis entry.
   record_block_summary(*db, block_id(65536, 1));
   record_block_summary(*db, block_id(65537, 2));
   EXPECT_EQ(db->get<block_summary_object>(block_summary_object::id_type(0)).block_id, block_id(65536, 1));
   EXPECT_EQ(db->get<block_summary_object>(block_summary_object::id_type(1)).block_id, block_id(65537, 2));

   {
      auto block = db->start_undo_session(true);
      // 131073 is 2 * 65536 + 1, so both levels write slot 1. The inner one is squashed into the
      // outer, and the end of the block undoes both, which brings back the entry of block 65537.
      record_block_summary(*db, block_id(131073, 3));
      auto next = db->start_undo_session(true);
      record_block_summary(*db, block_id(131073, 4));
      next.squash();
   }
   EXPECT_EQ(db->get<block_summary_object>(block_summary_object::id_type(1)).block_id, block_id(65537, 2));
}

TEST_F(Singletons, ReferenceBlockCheck) {
   // Three rows with ids 0 to 2 are enough here, so the full ring is not built.
   for (uint32_t i = 0; i < 3; ++i) db->create<block_summary_object>([](block_summary_object&) {});
   transaction_header h;
   h.set_reference_block(block_id(2, 0xdeadbeef));
   record_block_summary(*db, block_id(2, 0xdeadbeef));
   EXPECT_NO_THROW(validate_tapos(*db, h));

   // A later block of the same slot makes the old reference stale.
   db->modify(db->get<block_summary_object>(block_summary_object::id_type(2)),
              [](block_summary_object& r) { r.block_id = block_id(65538, 1); });
   auto e = brivon_test::expect_throw([&] { validate_tapos(*db, h); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), invalid_ref_block_exception::code_value);
   EXPECT_EQ(e->get_log().front().get_format(),
             "Transaction's reference block ${rb} did not match ${bs}. Is this transaction from a different fork?");

   // An unwritten slot holds number 0 and prefix 0: it matches only slot 0.
   transaction_header zero;
   EXPECT_NO_THROW(validate_tapos(*db, zero));
   transaction_header unwritten;
   // Slot 1 exists but was never written. Its prefix 0 equals the header's, so only the number, 0
   // against 1, makes the check fail.
   unwritten.ref_block_num = 1;
   EXPECT_THROW(validate_tapos(*db, unwritten), invalid_ref_block_exception);

   // No row for the slot: the lookup's failure arrives wrapped.
   transaction_header missing;
   missing.ref_block_num = 9;
   auto m = brivon_test::expect_throw([&] { validate_tapos(*db, missing); });
   ASSERT_TRUE(m);
   EXPECT_EQ(m->code(), jx::std_exception_wrapper::code_value);
   EXPECT_EQ(m->to_string().find("unknown key (tovarix::oid<korvo::chain::block_summary_object>): 9") != std::string::npos,
             true)
       << m->to_string();

   // Called at once, the lambda turns either outcome into a string. Unlike the reference check,
   // recording lets the lookup's `out_of_range` through unwrapped; the key in its text is the
   // slot, 70000 - 65536 = 4464, not the block number.
   auto r = [&] {
      try {
         record_block_summary(*db, block_id(70000, 1));
      } catch (const std::out_of_range& e) {
         return std::string(e.what());
      }
      return std::string("<nothing thrown>");
   }();
   EXPECT_EQ(r, "unknown key (unsigned int): " + std::to_string(70000 & 0xffff));
}

}  // namespace
