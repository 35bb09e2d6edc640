// The resource rows in the state database: defaults, key orders, failed lookups, the virtual
// limit update on a stored row, and the undoable indices driven by the model test.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/resource_limits/resource_limits_objects.hpp>

#include "support/undo_model_test.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <boost/tuple/tuple.hpp>
#include <boost/tuple/tuple_io.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace korvo::chain::resource_limits;

namespace {

// Each test gets a new database in its own temporary directory, so ids start from 0 and no rows
// carry over between tests. The four indices are registered in SetUp before a test creates or
// looks up a row.
class ResourceRows : public ::testing::Test {
 protected:
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      db->add_index<resource_limits_object_index>();
      db->add_index<resource_usage_object_index>();
      db->add_index<resource_limits_state_object_index>();
      db->add_index<resource_limits_config_object_index>();
   }
   // Declared before db on purpose: members are destroyed in reverse order, so the database closes
   // while its directory still exists.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
};

// Runs f and returns the message of the std::out_of_range it throws. The text is copied into a
// string before the exception object goes away. When nothing is thrown, the marker string makes
// the caller's comparison fail with a readable difference; an exception of another type is not
// caught here and fails the test.
template <typename F>
std::string out_of_range_text(F&& f) {
   try {
      f();
   } catch (const std::out_of_range& e) {
      return e.what();
   }
   return "<nothing thrown>";
}

TEST_F(ResourceRows, NewRowsHoldTheirDefaults) {
   // The empty initializer changes nothing, so the checks below see the values the row was
   // constructed with.
   const auto& cfg = db->create<resource_limits_config_object>([](auto&) {});
   EXPECT_EQ(cfg.id._id, 0);
   EXPECT_EQ(cfg.cpu_limit_parameters, default_cpu_limit_parameters);
   EXPECT_EQ(cfg.net_limit_parameters, default_net_limit_parameters);
   EXPECT_EQ(cfg.account_cpu_usage_average_window, 172800u);
   EXPECT_EQ(cfg.account_net_usage_average_window, 172800u);
   const auto& st = db->create<resource_limits_state_object>([](auto&) {});
   EXPECT_EQ(st.virtual_cpu_limit, 0u);
   EXPECT_EQ(st.virtual_net_limit, 0u);
   EXPECT_EQ(st.total_ram_bytes, 0u);
   // Only the owner is set; the -1 values and the cleared pending flag checked below come from the
   // row itself.
   const auto& lim = db->create<resource_limits_object>([](auto& r) { r.owner = name("alice"); });
   EXPECT_EQ(lim.net_weight, -1);
   EXPECT_EQ(lim.cpu_weight, -1);
   EXPECT_EQ(lim.ram_bytes, -1);
   EXPECT_FALSE(lim.pending);
}

TEST_F(ResourceRows, FailedLookupsNameTheKey) {
   // The tables are still empty, so even id 0, the first one handed out, is unknown. The expected
   // text pins both the full type name of the key and its printed value.
   EXPECT_EQ(out_of_range_text([&] { db->get<resource_limits_state_object>(0); }),
             "unknown key (tovarix::oid<korvo::chain::resource_limits::resource_limits_state_object>): 0");
   EXPECT_EQ(out_of_range_text([&] { db->get<resource_limits_config_object>(0); }),
             "unknown key (tovarix::oid<korvo::chain::resource_limits::resource_limits_config_object>): 0");
   db->create<resource_limits_object>([](auto& r) {
      r.owner = name("alice");
      r.pending = true;
   });
   // Only a pending row: the active one is missing, the pending one is found.
   EXPECT_EQ(out_of_range_text([&] {
                // The key is (pending, owner). The bool prints as 0 in "(0 alice)", and the unused
                // slots of the ten-slot boost tuple appear as null_type in the type name.
                db->get<resource_limits_object, by_owner>(boost::make_tuple(false, name("alice")));
             }),
             "unknown key (boost::tuples::tuple<bool, korvo::chain::name, boost::tuples::null_type, "
             "boost::tuples::null_type, boost::tuples::null_type, boost::tuples::null_type, boost::tuples::null_type, "
             "boost::tuples::null_type, boost::tuples::null_type, boost::tuples::null_type>): (0 alice)");
   // With find a missing row would be a null pointer, where get throws. The same owner with the
   // flag set to true reaches the row created above.
   const auto* pending = db->find<resource_limits_object, by_owner>(boost::make_tuple(true, name("alice")));
   EXPECT_NE(pending, nullptr);
   EXPECT_EQ(out_of_range_text([&] { db->get<resource_usage_object, by_owner>(name("bob")); }),
             "unknown key (korvo::chain::name): bob");
}

TEST_F(ResourceRows, ActiveRowsPrecedePendingOnesInUnsignedOwnerOrder) {
   // "zed" has the top bit of its value set: a signed order would put it first.
   for (auto [owner, pending] : std::vector<std::pair<const char*, bool>>{
            {"zed", false}, {"alice", true}, {"bob", false}, {"zed", true}, {"carol", false}}) {
      // The init captures give the structured bindings names of their own, since C++17 does not
      // let a lambda capture a binding directly.
      db->create<resource_limits_object>([&owner = owner, &pending = pending](auto& r) {
         r.owner = name(owner);
         r.pending = pending;
      });
   }
   std::vector<std::string> order;
   for (const auto& r : db->get_index<resource_limits_object_index, by_owner>())
      order.push_back(r.owner.to_string() + (r.pending ? "+" : ""));
   // The pending flag is compared before the owner: false sorts before true, so "alice+" comes
   // after "zed" although alice is the smaller name. The rows were inserted in a different order,
   // so the result comes from the index alone.
   EXPECT_EQ(order, (std::vector<std::string>{"bob", "carol", "zed", "alice+", "zed+"}));
   const auto& idx = db->get_index<resource_limits_object_index, by_owner>();
   // A partial key with only the flag lands on the first row whose pending is true, whatever its
   // owner, here alice.
   auto first_pending = idx.lower_bound(boost::make_tuple(true));
   ASSERT_NE(first_pending, idx.end());
   EXPECT_EQ(first_pending->owner, name("alice"));
   // A second active row for one owner breaks the unique key.
   EXPECT_THROW(db->create<resource_limits_object>([](auto& r) { r.owner = name("bob"); }), std::logic_error);
}

TEST_F(ResourceRows, VirtualLimitUpdateOnAStoredRow) {
   const auto& cfg = db->create<resource_limits_config_object>([](auto&) {});
   const auto& st = db->create<resource_limits_state_object>([](auto& s) {
      s.virtual_cpu_limit = 200000;
      s.virtual_net_limit = UINT64_MAX;
   });
   db->modify(st, [&](auto& s) {
      // An average of 20000 equals the default CPU target and does not exceed it, so the update
      // expands the limit instead of contracting it.
      s.average_block_cpu_usage.value_ex = 20000ull * 1000000;
      s.update_virtual_cpu_limit(cfg);
   });
   // Expanding by the default 1000/999 gives 200000 * 1000 / 999 = 200200 with the fraction
   // dropped; contracting by 99/100 would have given 198000. The reference st still points at the
   // stored row, so it shows the change without a new lookup.
   EXPECT_EQ(st.virtual_cpu_limit, 200200u);
   // A failing update leaves the field as it was.
   db->modify(st, [&](auto& s) { EXPECT_THROW(s.update_virtual_net_limit(cfg), rate_limiting_state_inconsistent); });
   // The exception was caught inside the modifier, so modify itself finished normally. The old
   // value therefore survives because the update did not store a result before throwing.
   EXPECT_EQ(st.virtual_net_limit, UINT64_MAX);
}

// ---- the undo model ----

name random_owner(std::mt19937_64& rng) {
   // Only 30 low values, each with or without the top bit, so at most 60 owners exist and random
   // rows often collide on their keys. One draw in four sets the top bit, which keeps the unsigned
   // ordering of owners under test.
   const uint64_t v = rng() % 30;
   return name(rng() % 4 == 0 ? (v | (uint64_t{1} << 63)) : v);
}

// Fills the fields directly with raw random numbers, so the combinations need not be ones that
// normal accumulation would reach. The ordinal keeps the low 32 bits of its draw.
usage_accumulator random_accumulator(std::mt19937_64& rng) {
   usage_accumulator a;
   a.last_ordinal = static_cast<uint32_t>(rng());
   a.value_ex = rng();
   a.consumed = rng();
   return a;
}

// Adapter between the generic undo model and one row type: it generates values, writes them into a
// row and reads them back. The nested value is a plain copy with field-by-field equality. It
// leaves out the id, so a comparison of values says nothing about ids.
struct limits_traits {
   using row_type = resource_limits_object;
   using multi_index = resource_limits_object_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t owner = 0;
      bool pending = false;
      int64_t net = 0, cpu = 0, ram = 0;
      bool operator==(const value&) const = default;
   };
   // Braced initializers are evaluated left to right, so the draws happen in a fixed order and one
   // seed gives the same value each time. The net weight may be negative, the CPU weight stays at
   // -1 and the RAM figure lies in 0 to 999.
   static value random_value(std::mt19937_64& rng) {
      return {random_owner(rng).to_uint64_t(), rng() % 2 == 0, static_cast<int64_t>(rng()), -1,
              static_cast<int64_t>(rng() % 1000)};
   }
   // About half of the changes keep owner and pending, touching only fields outside the owner key.
   // The rest draw a new key, which moves the row in the index and may clash with another row.
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) {
         out.owner = v.owner;
         out.pending = v.pending;
      }
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.owner = name(v.owner);
      r.pending = v.pending;
      r.net_weight = v.net;
      r.cpu_weight = v.cpu;
      r.ram_bytes = v.ram;
   }
   static value read(const row_type& r) {
      return {r.owner.to_uint64_t(), r.pending, r.net_weight, r.cpu_weight, r.ram_bytes};
   }
};

struct usage_traits {
   using row_type = resource_usage_object;
   using multi_index = resource_usage_object_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t owner = 0;
      usage_accumulator net, cpu;
      uint64_t ram = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      return {random_owner(rng).to_uint64_t(), random_accumulator(rng), random_accumulator(rng), rng()};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      // Two changes in three keep the owner; the others may move the row to an owner already
      // taken.
      if (rng() % 3 != 0) out.owner = v.owner;
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.owner = name(v.owner);
      r.net_usage = v.net;
      r.cpu_usage = v.cpu;
      r.ram_usage = v.ram;
   }
   static value read(const row_type& r) { return {r.owner.to_uint64_t(), r.net_usage, r.cpu_usage, r.ram_usage}; }
};

struct state_traits {
   using row_type = resource_limits_state_object;
   using multi_index = resource_limits_state_object_index;
   static constexpr bool heap_rows = true;
   struct value {
      usage_accumulator net, cpu;
      // The seven counters share an array so that one loop can fill them. Positions have meaning
      // only through write and read, which must use the same order: a new counter needs a larger
      // array and an entry in both.
      uint64_t figures[7] = {};
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      value v{random_accumulator(rng), random_accumulator(rng)};
      for (auto& f : v.figures) f = rng();
      return v;
   }
   // The value holds no lookup key worth preserving, so a change is simply a fresh random value.
   static value mutate(const value&, std::mt19937_64& rng) { return random_value(rng); }
   static void write(row_type& r, const value& v) {
      r.average_block_net_usage = v.net;
      r.average_block_cpu_usage = v.cpu;
      r.pending_net_usage = v.figures[0];
      r.pending_cpu_usage = v.figures[1];
      r.total_net_weight = v.figures[2];
      r.total_cpu_weight = v.figures[3];
      r.total_ram_bytes = v.figures[4];
      r.virtual_net_limit = v.figures[5];
      r.virtual_cpu_limit = v.figures[6];
   }
   static value read(const row_type& r) {
      return {r.average_block_net_usage,
              r.average_block_cpu_usage,
              {r.pending_net_usage, r.pending_cpu_usage, r.total_net_weight, r.total_cpu_weight, r.total_ram_bytes,
               r.virtual_net_limit, r.virtual_cpu_limit}};
   }
};

struct config_traits {
   using row_type = resource_limits_config_object;
   using multi_index = resource_limits_config_object_index;
   static constexpr bool heap_rows = true;
   struct value {
      elastic_limit_parameters cpu, net;
      uint32_t cpu_window = 0, net_window = 0;
      bool operator==(const value&) const = default;
   };
   static elastic_limit_parameters random_parameters(std::mt19937_64& rng) {
      // The numbers are unrelated, so a target may exceed its maximum or a denominator may be 0.
      // That is harmless for write and read, which only copy them.
      return {rng(), rng(), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), {rng(), rng()}, {rng(), rng()}};
   }
   static value random_value(std::mt19937_64& rng) {
      return {random_parameters(rng), random_parameters(rng), static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
   }
   static value mutate(const value&, std::mt19937_64& rng) { return random_value(rng); }
   static void write(row_type& r, const value& v) {
      r.cpu_limit_parameters = v.cpu;
      r.net_limit_parameters = v.net;
      r.account_cpu_usage_average_window = v.cpu_window;
      r.account_net_usage_average_window = v.net_window;
   }
   static value read(const row_type& r) {
      return {r.cpu_limit_parameters, r.net_limit_parameters, r.account_cpu_usage_average_window,
              r.account_net_usage_average_window};
   }
};

template <typename Traits>
class ResourceRowUndo : public ::testing::Test {};

using row_traits = ::testing::Types<limits_traits, usage_traits, state_traits, config_traits>;

class traits_names {
 public:
   // googletest calls this for the suffix of each suite instance, so results show the row type
   // instead of a bare index. The index argument is not needed.
   template <typename T>
   static std::string GetName(int) {
      return undo_model::demangled_row_name<typename T::row_type>();
   }
};

TYPED_TEST_SUITE(ResourceRowUndo, row_traits, traits_names);

TYPED_TEST(ResourceRowUndo, RandomOperationsMatchTheModel) { undo_model::run_seeds<TypeParam>("resource rows"); }

TYPED_TEST(ResourceRowUndo, CommitThenModifyReusingTheFreedCopyThenSquashThenUndo) {
   undo_model::scenario_commit_reuse_squash_undo<TypeParam>();
}

TYPED_TEST(ResourceRowUndo, ClashThenModifyAgainInTheSameLevelThenUndo) {
   // TypeParam is dependent, so the branch not taken is never instantiated: a table with one index
   // need not compile the clash scenario. Such a table is reported as skipped, not as passed.
   if constexpr (undo_model::index_of<TypeParam>::index_count > 1)
      undo_model::scenario_clash_then_modify_then_undo<TypeParam>();
   else
      GTEST_SKIP() << "a table with only its id index has no key to clash on";
}

}  // namespace
