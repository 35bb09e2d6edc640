// Permission lookups and links: find/get with their failure contexts, linked and minimum
// permissions, and whether one permission satisfies another.

#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/exceptions.hpp>

#include "support/exception_reading.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// The tests here write permission and link rows straight into a fresh state database and then ask
// an authorization_manager built on that same database about them. The fixture registers the
// indices, builds the manager and adds the reserved root, in that order, before a test adds rows
// of its own. Parents are given as plain ids, so the order of the add calls decides which tree is
// built. This controller stub gives the manager an epoch block time, no logger and no activated
// features.
struct no_controller : authorization_controller {
   jx::time_point pending_block_time() const override { return jx::time_point(); }
   authorization_deep_mind* get_deep_mind_logger(bool) const override { return nullptr; }
   bool is_builtin_activated(builtin_protocol_feature_t) const override { return false; }
};

class PermissionLookup : public ::testing::Test {
 protected:
   void SetUp() override {
      // 16u << 20 is 16,777,216 bytes, the size given for the whole database of one test.
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      db->add_index<permission_index>();
      db->add_index<permission_usage_index>();
      db->add_index<permission_link_index>();
      am = std::make_unique<authorization_manager>(control, *db);
      // Taking id 0 here makes the next row id 1, then 2 and so on. A parent of 0 in the tests
      // therefore means a top permission of an account.
      add("", "", 0);  // reserved root, id 0
   }
   // Sets just the owner, name and parent; the parent's existence is not checked, which the
   // damaged-chain test depends on. The result refers to the stored row, and tests hold it while
   // adding more rows.
   const permission_object& add(const char* owner, const char* perm, int64_t parent) {
      return db->create<permission_object>([&](permission_object& p) {
         p.owner = name(owner);
         p.name = name(perm);
         p.parent = permission_id_type(parent);
      });
   }
   // An empty action makes the link cover the whole contract instead of a single action.
   void link(const char* account, const char* code, const char* action, const char* required) {
      db->create<permission_link_object>([&](auto& l) {
         l.account = name(account);
         l.code = name(code);
         l.message_type = name(action);
         l.required_permission = name(required);
      });
   }
   // Members are destroyed in reverse order: the manager goes before the database it was built on,
   // and the database before the directory holding its files.
   no_controller control;
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   std::unique_ptr<authorization_manager> am;
};

TEST_F(PermissionLookup, FindAndGet) {
   add("alice", "owner", 0);
   EXPECT_NE(am->find_permission({name("alice"), name("owner")}), nullptr);
   EXPECT_EQ(am->find_permission({name("alice"), name("active")}), nullptr);
   // A plain EXPECT_THROW could not look inside the exception, so the call sits in a try block and
   // ADD_FAILURE marks the case where nothing was thrown.
   try {
      am->get_permission({name("alice"), name("active")});
      ADD_FAILURE() << "no throw";
   } catch (const permission_query_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Failed to retrieve permission: ${level} (${what})");
      EXPECT_NE(chain_test::arg(e, 0, "what").find("unknown key"), std::string::npos);
   }
   // A level with either half empty is invalid, not merely absent: even find_permission throws for
   // it, where an unknown but complete level gives null.
   for (const permission_level& bad : {permission_level{name(), name("owner")}, permission_level{name("alice"), name()}}) {
      try {
         am->find_permission(bad);
         ADD_FAILURE() << "no throw";
      } catch (const invalid_permission& e) {
         EXPECT_EQ(chain_test::formats(e),
                   (std::vector<std::string>{"Invalid permission", "Failed to retrieve permission: ${level}"}));
      }
      EXPECT_THROW(am->get_permission(bad), invalid_permission);
   }
}

TEST_F(PermissionLookup, LinkedAndMinimumPermissions) {
   // No permission rows are added for alice in this test, so the answers come from these links and
   // the built-in fallback alone.
   link("alice", "token", "transfer", "xfer");
   link("alice", "token", "", "tokens");
   link("alice", "game", "", "korvo.any");
   link("alice", "vote", "cast", "owner");
   // The linked column is what a link says, or nothing; the minimum column is what is finally
   // required, where nothing means that no permission is demanded.
   struct row {
      const char *code, *action;
      std::optional<std::string> linked, minimum;
   };
   const std::vector<row> rows = {
       {"token", "transfer", "xfer", "xfer"},      // specific link wins
       {"token", "issue", "tokens", "tokens"},     // contract-wide link
       {"other", "transfer", std::nullopt, "active"},
       {"game", "play", "korvo.any", std::nullopt},  // no minimum at all
       {"vote", "cast", "owner", "owner"},
       {"vote", "other", std::nullopt, "active"},
       {"token", "updateauth", "tokens", "tokens"},  // native names under another contract are ordinary
   };
   // Turns an optional name into optional text, keeping "no value" distinct from an empty name, so
   // that it compares directly with the table.
   auto text = [](const std::optional<name>& n) { return n ? std::optional<std::string>(n->to_string()) : std::nullopt; };
   for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.code) + "::" + r.action);
      EXPECT_EQ(text(am->lookup_linked_permission(name("alice"), name(r.code), name(r.action))), r.linked);
      EXPECT_EQ(text(am->lookup_minimum_permission(name("alice"), name(r.code), name(r.action))), r.minimum);
   }
   // Under the korvo account these five actions make the minimum lookup throw instead of
   // answering.
   for (const char* native : {"updateauth", "deleteauth", "linkauth", "unlinkauth", "canceldelay"}) {
      try {
         am->lookup_minimum_permission(name("alice"), name("korvo"), name(native));
         ADD_FAILURE() << native;
      } catch (const unlinkable_min_permission_action& e) {
         EXPECT_EQ(chain_test::formats(e).at(0),
                   "cannot call lookup_minimum_permission on native actions that are not allowed to be linked to "
                   "minimum permissions");
      }
   }
   // The account alone does not cause the refusal: an action outside the five, with no link, falls
   // back to active as usual.
   EXPECT_EQ(text(am->lookup_minimum_permission(name("alice"), name("korvo"), name("transfer"))), "active");
}

TEST_F(PermissionLookup, Satisfies) {
   const auto& owner = add("alice", "owner", 0);          // 1
   const auto& active = add("alice", "active", 1);        // 2
   const auto& child = add("alice", "trade", 2);          // 3
   const auto& grandchild = add("alice", "small", 3);     // 4
   const auto& sibling = add("alice", "other", 2);        // 5
   const auto& bob_owner = add("bob", "owner", 0);        // 6
   const auto& bob_active = add("bob", "active", 6);      // 7
   // The rows are held by reference, so the table points at the stored objects and copies none of
   // them.
   struct row {
      const char* what;
      const permission_object &holder, &required;
      bool expected;
   };
   // A holder satisfies a permission when it is that permission or stands above it. For active
   // over the grandchild the parents run 4 -> 3 -> 2, which reaches active; from bob's owner, id
   // 6, no such path exists.
   const std::vector<row> rows = {
       {"itself", active, active, true},
       {"its child", active, child, true},
       {"its grandchild", active, grandchild, true},
       {"owner over the grandchild", owner, grandchild, true},
       {"not its parent", child, active, false},
       {"not a sibling", child, sibling, false},
       {"not a sibling's child", sibling, grandchild, false},
       {"not another account", bob_active, active, false},
       {"not another account's tree", bob_owner, grandchild, false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(am->permission_satisfies(r.holder, r.required), r.expected);
   }
}

TEST_F(PermissionLookup, DamagedParentChainsEndTheWalk) {
   const auto& a = add("alice", "a", 3);  // 1 -> 3
   add("alice", "b", 1);                  // 2 -> 1
   add("alice", "c", 2);                  // 3 -> 2: a cycle without the root
   // Has id 4 and lies outside the cycle 1 -> 3 -> 2 -> 1, so a walk up from a meets neither it
   // nor the root and must stop by another rule.
   const auto& other = add("alice", "z", 0);
   EXPECT_FALSE(am->permission_satisfies(other, a)) << "a cycle ends as not satisfied";
   const auto& orphan = add("alice", "orphan", 99);
   // The walk starts at id 6, goes to the orphan at id 5 and then needs row 99, which does not
   // exist. That surfaces as an exception, not as a plain false.
   const auto& below = add("alice", "below", orphan.id._id);
   EXPECT_THROW(am->permission_satisfies(other, below), std::out_of_range);
}

}  // namespace
