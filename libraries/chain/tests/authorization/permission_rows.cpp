// The permission, permission-usage and permission-link rows in the state database: key
// orders, uniqueness, type ids and names, and the undoable indices driven by the model test.

#include <korvo/chain/authorization/permission_objects.hpp>

#include "support/key_fixtures.hpp"
#include "support/undo_model_test.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <boost/tuple/tuple.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Checks the three permission tables directly in the state database, with no manager above them.
// The first tests use this fixture to pin type ids, key orders and uniqueness. The rest hand each
// table to a shared undo model through a traits struct, which generates plain values, writes them
// into rows and reads them back for comparison. The traits must draw from small key ranges, or
// random operations would rarely meet an occupied key.
class PermissionRows : public ::testing::Test {
 protected:
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      db->add_index<permission_index>();
      db->add_index<permission_usage_index>();
      db->add_index<permission_link_index>();
   }
   // Throws std::logic_error when the owner and name pair is already taken. Tests count on ids
   // being given from 0 in creation order.
   const permission_object& add(const char* owner, const char* perm, int64_t parent) {
      return db->create<permission_object>([&](permission_object& p) {
         p.owner = name(owner);
         p.name = name(perm);
         p.parent = permission_id_type(parent);
      });
   }
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
};

TEST_F(PermissionRows, TypeIdsAndNames) {
   // The numbers are spelled out so that renumbering a table fails here.
   EXPECT_EQ(permission_object::type_id, 3);
   EXPECT_EQ(permission_usage_object::type_id, 4);
   EXPECT_EQ(permission_link_object::type_id, 5);
   EXPECT_EQ(tovarix::demangled_type_name<permission_object>(), "korvo::chain::permission_object");
   EXPECT_EQ(tovarix::demangled_type_name<permission_link_object>(), "korvo::chain::permission_link_object");
}

TEST_F(PermissionRows, KeyOrdersAndUniqueness) {
   add("", "", 0);             // the reserved row
   add("zed", "owner", 0);     // top bit set: sorts last by owner
   // This row gets id 2, after the reserved row 0 and zed's row 1; the next two name it as their
   // parent and get ids 3 and 4.
   add("alice", "owner", 0);
   add("alice", "active", 2);
   add("alice", "zeta", 2);
   std::vector<std::string> by_owner_order;
   for (const auto& p : db->get_index<permission_index, by_owner>())
      by_owner_order.push_back(p.owner.to_string() + "@" + p.name.to_string());
   EXPECT_EQ(by_owner_order,
             (std::vector<std::string>{"@", "alice@active", "alice@owner", "alice@zeta", "zed@owner"}));
   // Children of a permission in id order.
   const auto& by_parent_index = db->get_index<permission_index, by_parent>();
   std::vector<int64_t> children;
   // The key holds only the parent, a prefix of the index's full key, so lower_bound lands on the
   // first child. The loop must check the parent itself, since the index runs on into the next
   // parent's rows.
   for (auto it = by_parent_index.lower_bound(boost::make_tuple(permission_id_type(2)));
        it != by_parent_index.end() && it->parent._id == 2; ++it)
      children.push_back(it->id._id);
   EXPECT_EQ(children, (std::vector<int64_t>{3, 4}));
   // The different parent does not help: owner and name alone must be unique. The size check that
   // follows shows the refused row left nothing behind.
   EXPECT_THROW(add("alice", "active", 0), std::logic_error);
   EXPECT_EQ(db->get_index<permission_index>().size(), 5u);

   db->create<permission_link_object>([](auto& l) {
      l.account = name("alice");
      l.code = name("token");
      l.message_type = name("transfer");
      l.required_permission = name("active");
   });
   // Same account, code and message type with another required permission is still a duplicate,
   // because the required permission is no part of the key.
   EXPECT_THROW(db->create<permission_link_object>([](auto& l) {
      l.account = name("alice");
      l.code = name("token");
      l.message_type = name("transfer");
      l.required_permission = name("owner");
   }),
                std::logic_error);
   const auto* link = db->find<permission_link_object, by_action_name>(
       boost::make_tuple(name("alice"), name("token"), name("transfer")));
   // Stops the test here on null, as the next line reads through the pointer.
   ASSERT_NE(link, nullptr);
   EXPECT_EQ(link->required_permission, name("active"));
}

// ---- the undo model ----

name random_name(std::mt19937_64& rng, uint64_t spread) {
   // A small spread makes equal names frequent. With a spread of 8 the low part is 0 to 7.
   const uint64_t v = rng() % spread;
   // About one name in four also gets bit 63, so the keys include values that a signed comparison
   // would put before zero instead of last.
   return name(rng() % 4 == 0 ? (v | (uint64_t{1} << 63)) : v);
}

// Adapter between the undo model and the permission table. Its value struct mirrors the row's data
// without the row's id, and its default equality decides whether table and model agree.
struct permission_traits {
   using row_type = permission_object;
   using multi_index = permission_index;
   static constexpr bool heap_rows = true;
   struct value {
      int64_t usage_id = 0, parent = 0;
      uint64_t owner = 0, name = 0;
      int64_t updated = 0;
      authority auth;
      bool operator==(const value&) const = default;
   };
   // Gives a threshold of 0 to 3, up to two keys, and at most one account and one wait. The result
   // need not be an authority that could be satisfied, since the table only stores it.
   static authority random_auth(std::mt19937_64& rng) {
      authority a;
      a.threshold = static_cast<uint32_t>(rng() % 4);
      for (uint64_t i = rng() % 3; i > 0; --i) {
         a.keys.emplace_back();
         a.keys.back().key = brivon_test::k1_key(char(rng() % 5));
         a.keys.back().weight = 1;
      }
      for (uint64_t i = rng() % 2; i > 0; --i) a.accounts.push_back({{name(rng() % 9), name(rng() % 3)}, 2});
      for (uint64_t i = rng() % 2; i > 0; --i) a.waits.push_back({static_cast<uint32_t>(rng()), 3});
      return a;
   }
   // Braced lists are evaluated left to right, so the same generator state yields the same value.
   // The members must stay in the order in which the struct declares them.
   static value random_value(std::mt19937_64& rng) {
      return {static_cast<int64_t>(rng() % 50), static_cast<int64_t>(rng() % 6), random_name(rng, 8).to_uint64_t(),
              random_name(rng, 6).to_uint64_t(), static_cast<int64_t>(rng()), random_auth(rng)};
   }
   // Half of the changes keep the owner and name, so they cannot clash with another row; the
   // others may move the row onto a key that is taken.
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) {
         out.owner = v.owner;
         out.name = v.name;
      }
      if (rng() % 2 == 0) out.auth = v.auth;  // shares the buffers of the saved copy
      return out;
   }
   // Sets every field that read returns. A field handled by only one of the two would make rows
   // differ from the model without any fault in undo.
   static void write(row_type& r, const value& v) {
      r.usage_id = permission_usage_object::id_type(v.usage_id);
      r.parent = permission_id_type(v.parent);
      r.owner = name(v.owner);
      r.name = name(v.name);
      r.last_updated = jx::time_point(jx::microseconds(v.updated));
      r.auth = v.auth;
   }
   static value read(const row_type& r) {
      // The row's authority is converted back to the plain type, so the model compares contents
      // and does not depend on how the row stores them.
      return {r.usage_id._id,        r.parent._id, r.owner.to_uint64_t(), r.name.to_uint64_t(),
              r.last_updated.time_since_epoch().count(), r.auth.to_authority()};
   }
};

// The usage row carries a single time, so its adapter has just one number to generate and compare.
struct usage_traits {
   using row_type = permission_usage_object;
   using multi_index = permission_usage_index;
   static constexpr bool heap_rows = true;
   struct value {
      int64_t used = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) { return {static_cast<int64_t>(rng())}; }
   // The old value is not needed, as there is no key to keep.
   static value mutate(const value&, std::mt19937_64& rng) { return random_value(rng); }
   static void write(row_type& r, const value& v) { r.last_used = jx::time_point(jx::microseconds(v.used)); }
   static value read(const row_type& r) { return {r.last_used.time_since_epoch().count()}; }
};

// Adapter for the link table, where account, code and type together form the unique key and
// required is the data beside it.
struct link_traits {
   using row_type = permission_link_object;
   using multi_index = permission_link_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t account = 0, code = 0, type = 0, required = 0;
      bool operator==(const value&) const = default;
   };
   // The spreads of 4, 3 and 3 allow 36 low-bit combinations of the key, few enough for repeated
   // clashes; the top bit in random_name widens this somewhat.
   static value random_value(std::mt19937_64& rng) {
      return {random_name(rng, 4).to_uint64_t(), random_name(rng, 3).to_uint64_t(), random_name(rng, 3).to_uint64_t(),
              random_name(rng, 4).to_uint64_t()};
   }
   // Half the time the whole key is kept and at most the required permission changes. Keeping only
   // part of the three would still move the row to another key.
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) {
         out.account = v.account;
         out.code = v.code;
         out.type = v.type;
      }
      return out;
   }
   // The counterpart of read below; both must cover the same four names.
   static void write(row_type& r, const value& v) {
      r.account = name(v.account);
      r.code = name(v.code);
      r.message_type = name(v.type);
      r.required_permission = name(v.required);
   }
   static value read(const row_type& r) {
      return {r.account.to_uint64_t(), r.code.to_uint64_t(), r.message_type.to_uint64_t(),
              r.required_permission.to_uint64_t()};
   }
};

template <typename Traits>
class PermissionRowUndo : public ::testing::Test {};

using row_traits = ::testing::Types<permission_traits, usage_traits, link_traits>;

// Names the typed test instances after their row type, where GoogleTest would otherwise just
// number them.
class traits_names {
 public:
   template <typename T>
   static std::string GetName(int) {
      return undo_model::demangled_row_name<typename T::row_type>();
   }
};

TYPED_TEST_SUITE(PermissionRowUndo, row_traits, traits_names);

TYPED_TEST(PermissionRowUndo, RandomOperationsMatchTheModel) { undo_model::run_seeds<TypeParam>("permission rows"); }

TYPED_TEST(PermissionRowUndo, CommitThenModifyReusingTheFreedCopyThenSquashThenUndo) {
   undo_model::scenario_commit_reuse_squash_undo<TypeParam>();
}

TYPED_TEST(PermissionRowUndo, ClashThenModifyAgainInTheSameLevelThenUndo) {
   // Being if constexpr on a template parameter, the scenario is not even instantiated for a table
   // without a second index, and the test is reported as skipped instead of passed.
   if constexpr (undo_model::index_of<TypeParam>::index_count > 1)
      undo_model::scenario_clash_then_modify_then_undo<TypeParam>();
   else
      GTEST_SKIP() << "a table with only its id index has no key to clash on";
}

}  // namespace
