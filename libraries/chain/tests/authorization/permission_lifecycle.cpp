// Creating, changing and removing permissions with their usage rows, recording their use, and
// the deep-mind reports of each change.

#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_state_object.hpp>

#include "support/exception_reading.hpp"
#include "support/key_fixtures.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Serves as both the controller and its deep-mind logger, keeping the reports as text in the order
// they arrive. Tests move block_time_us to see which operations take a new time stamp.
struct fake_controller : authorization_controller, authorization_deep_mind {
   int64_t block_time_us = 5000000;
   bool logging = true;
   std::vector<std::string> events;
   jx::time_point pending_block_time() const override { return jx::time_point(jx::microseconds(block_time_us)); }
   authorization_deep_mind* get_deep_mind_logger(bool transient) const override {
      // A transient call gets no logger, so it changes the database without adding an event. The
      // cast is needed because this const method hands out a logger that appends to events; it is
      // valid as long as the controller object itself is not const.
      return logging && !transient ? const_cast<fake_controller*>(this) : nullptr;
   }
   bool is_builtin_activated(builtin_protocol_feature_t) const override { return false; }
   void on_create_permission(const permission_object& p) override { events.push_back("create " + p.name.to_string()); }
   void on_modify_permission(const permission_object& old_value, const permission_object& p) override {
      // Prints both thresholds, so the old value has to be a copy taken before the change. A
      // reference to the live object would give "3->3" where the test expects "1->3".
      events.push_back("modify " + p.name.to_string() + " " + std::to_string(old_value.auth.threshold) + "->" +
                       std::to_string(p.auth.threshold));
   }
   void on_remove_permission(const permission_object& p) override { events.push_back("remove " + p.name.to_string()); }
};

// The single key weighs 1, so a threshold above 1 can never be met. The manager stores such an
// authority all the same, and the tests use the threshold merely as a visible marker of a change.
authority key_auth(uint32_t threshold, const jx::crypto::public_key& k) {
   authority a;
   a.threshold = threshold;
   a.keys.push_back({k, 1});
   return a;
}

// Builds a key of the third kind, index 2 in the key storage. With two supported kinds only
// indices 0 and 1 are allowed, so this key is refused until the count is raised to 3.
jx::crypto::public_key wa_key() {
   jx::crypto::webauthn::public_key w;
   w.key_data.data[0] = 3;
   w.presence = jx::crypto::webauthn::public_key::verified;
   w.rpid = "wa.example";
   return jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, w));
}

class PermissionLifecycle : public ::testing::Test {
 protected:
   // Builds the indices and the root by hand instead of calling add_indices() and
   // initialize_database(). The root has to be the first permission created, because the tests
   // pass id 0 as the parent.
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      db->add_index<permission_index>();
      db->add_index<permission_usage_index>();
      db->add_index<permission_link_index>();
      db->add_index<protocol_state_multi_index>();
      db->create<protocol_state_object>([](auto& p) { p.num_supported_key_types = 2; });
      db->create<permission_object>([](auto&) {});  // the reserved root, id 0, without a usage row
      am = std::make_unique<authorization_manager>(control, *db);
   }
   fake_controller control;
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   std::unique_ptr<authorization_manager> am;
};

// Without an explicit time both stamps come from the block time, 5000000; with one, both take the
// given 77. Usage ids run one behind permission ids because the root has no usage row: active is
// permission 2 with usage row 1.
TEST_F(PermissionLifecycle, CreateStampsTimesAndUsage) {
   const auto& owner = am->create_permission(name("alice"), name("owner"), permission_id_type(0),
                                             key_auth(1, brivon_test::k1_key(1)), false);
   EXPECT_EQ(owner.last_updated.time_since_epoch().count(), 5000000);
   EXPECT_EQ(am->get_permission_last_used(owner).time_since_epoch().count(), 5000000);
   const auto& active = am->create_permission(name("alice"), name("active"), owner.id,
                                              key_auth(1, brivon_test::r1_key(2)), true,
                                              jx::time_point(jx::microseconds(77)));
   EXPECT_EQ(active.last_updated.time_since_epoch().count(), 77);
   EXPECT_EQ(am->get_permission_last_used(active).time_since_epoch().count(), 77);
   EXPECT_EQ(active.usage_id._id, 1) << "the usage row made in the same call";
   EXPECT_EQ(owner.usage_id._id, 0);
   EXPECT_EQ(active.id._id, 2);
   EXPECT_EQ(active.parent, owner.id);
   EXPECT_EQ(control.events, (std::vector<std::string>{"create owner"})) << "transient creation is not reported";

   // Moves the clock on, so that the new last use can be told from the creation time.
   control.block_time_us = 9000000;
   am->update_permission_usage(active);
   EXPECT_EQ(am->get_permission_last_used(active).time_since_epoch().count(), 9000000);
   EXPECT_EQ(active.last_updated.time_since_epoch().count(), 77) << "a use does not touch the permission";
}

TEST_F(PermissionLifecycle, KeyKindsMustBeActivated) {
   try {
      am->create_permission(name("alice"), name("owner"), permission_id_type(0), key_auth(1, wa_key()), false);
      ADD_FAILURE() << "no throw";
   } catch (const unactivated_key_type& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Unactivated key type used when creating permission");
   }
   // The key check comes before anything is written, so a refused creation leaves no stray usage
   // row.
   EXPECT_EQ(db->get_index<permission_usage_index>().size(), 0u) << "nothing created";
   const auto& owner = am->create_permission(name("alice"), name("owner"), permission_id_type(0),
                                             key_auth(1, brivon_test::k1_key(1)), false);
   try {
      am->modify_permission(owner, key_auth(1, wa_key()), false);
      ADD_FAILURE() << "no throw";
   } catch (const unactivated_key_type& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Unactivated key type used when modifying permission");
   }
   // Activates the third key kind. The same key is then accepted, and the threshold of 2 shows
   // that the change was stored.
   db->modify(db->get<protocol_state_object>(), [](auto& p) { p.num_supported_key_types = 3; });
   am->modify_permission(owner, key_auth(2, wa_key()), false);
   EXPECT_EQ(owner.auth.threshold, 2u);
}

TEST_F(PermissionLifecycle, ModifyReportsOldAndNew) {
   const auto& owner = am->create_permission(name("alice"), name("owner"), permission_id_type(0),
                                             key_auth(1, brivon_test::k1_key(1)), false);
   // Drops the creation event, so that the list holds only what the modification reports.
   control.events.clear();
   control.block_time_us = 6000000;
   am->modify_permission(owner, key_auth(3, brivon_test::k1_key(2)), false);
   EXPECT_EQ(control.events, (std::vector<std::string>{"modify owner 1->3"}));
   EXPECT_EQ(owner.last_updated.time_since_epoch().count(), 6000000);
   am->modify_permission(owner, key_auth(4, brivon_test::k1_key(2)), true);
   // The transient change reported nothing; the one event is still the earlier modification.
   EXPECT_EQ(control.events.size(), 1u);
}

// Removal has to go from the leaves upwards. Once a permission is removed its reference is dead,
// so active must not be used after its removal, nor owner after its own.
TEST_F(PermissionLifecycle, RemoveRefusesParentsAndTakesTheUsageRow) {
   const auto& owner = am->create_permission(name("alice"), name("owner"), permission_id_type(0),
                                             key_auth(1, brivon_test::k1_key(1)), false);
   const auto& active = am->create_permission(name("alice"), name("active"), owner.id,
                                              key_auth(1, brivon_test::k1_key(1)), false);
   try {
      am->remove_permission(owner, false);
      ADD_FAILURE() << "no throw";
   } catch (const action_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Cannot remove a permission which has children. Remove the children first.");
   }
   // The refused removal took neither usage row with it.
   EXPECT_EQ(db->get_index<permission_usage_index>().size(), 2u);
   control.events.clear();
   am->remove_permission(active, false);
   EXPECT_EQ(control.events, (std::vector<std::string>{"remove active"}));
   EXPECT_EQ(db->get_index<permission_usage_index>().size(), 1u);
   // Allowed now that the only child is gone. Being transient, it removes the permission and its
   // usage row without adding an event.
   am->remove_permission(owner, true);
   EXPECT_EQ(db->get_index<permission_index>().size(), 1u) << "only the root is left";
   EXPECT_EQ(db->get_index<permission_usage_index>().size(), 0u);
   EXPECT_EQ(control.events.size(), 1u);
}

// The usage row is created first and the name clash is found only when the permission is inserted.
// No undo session is open here, so nothing takes the extra row back.
TEST_F(PermissionLifecycle, DuplicateNameLeavesTheUsageRow) {
   am->create_permission(name("alice"), name("owner"), permission_id_type(0), key_auth(1, brivon_test::k1_key(1)), false);
   EXPECT_THROW(am->create_permission(name("alice"), name("owner"), permission_id_type(0),
                                      key_auth(1, brivon_test::k1_key(1)), false),
                std::logic_error);
   // The root and the first owner; the duplicate was not inserted.
   EXPECT_EQ(db->get_index<permission_index>().size(), 2u);
   EXPECT_EQ(db->get_index<permission_usage_index>().size(), 2u) << "the second usage row stays";
}

}  // namespace
