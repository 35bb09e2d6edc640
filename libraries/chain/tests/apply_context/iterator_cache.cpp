// The handles of one row type inside one action: numbering of tables and rows, the checks of
// each operation, and that a removed table is never read through its end iterator.

#include <korvo/chain/iterator_cache.hpp>
#include <korvo/chain/secondary_index.hpp>

#include "support/secondary_index_fixture.hpp"
#include "../../../libjx/tests/exception_text_bound.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace korvo::chain;
using cache_type = iterator_cache<index64_object>;

// Gives each test its own directory, database and empty cache, so row iterators start at 0 and end
// iterators at -2 whatever other tests did.
class iterator_cache_test : public ::testing::Test {
 protected:
   // Both indexes must be registered before make_table or make_row creates an object of their
   // type.
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, secondary_test::db_size);
      db->add_index<table_id_multi_index>();
      db->add_index<index64_index>();
   }

   const table_id_object& make_table(uint64_t table_name) {
      return db->create<table_id_object>([&](table_id_object& t) {
         t.code = name(1);
         t.scope = name(2);
         t.table = name(table_name);
         t.payer = name(1);
         t.count = 0;
      });
   }

   // Writes straight to the database: the table's count stays 0, and the cache learns of the row
   // only when a test passes it to add. The secondary key is ten times the primary, so row 3
   // carries 30.
   const index64_object& make_row(const table_id_object& table, uint64_t primary) {
      return db->create<index64_object>([&](index64_object& r) {
         r.t_id = table.id;
         r.primary_key = primary;
         r.payer = name(1);
         r.secondary_key = primary * 10;
      });
   }

   // Declared before db because members are destroyed in reverse order: the database goes first,
   // while its directory object is still alive.
   secondary_test::scratch_dir dir;
   std::unique_ptr<tovarix::database> db;
   cache_type cache;
};

// Passes only when the call throws E or a type derived from it; another exception escapes to the
// test framework. The message is checked twice, inside the rendered text and as the raw format of
// the single log entry.
template <typename E>
void expect_failure(const std::function<void()>& call, const std::string& message) {
   try {
      call();
      ADD_FAILURE() << "expected failure: " << message;
   } catch (const E& e) {
      EXPECT_NE(e.to_string().find(message), std::string::npos) << e.to_detail_string();
      // A fatal assertion, because calling front() on an empty log would be undefined.
      ASSERT_EQ(e.get_log().size(), 1u);
      EXPECT_EQ(e.get_log().front().get_format(), message);
      EXPECT_EQ(e.get_log().front().get_context().get_log_level(), jx::log_level::error);
   }
}

TEST_F(iterator_cache_test, tables_are_numbered_downward_from_minus_two_and_registered_once) {
   const auto& first = make_table(10);
   const auto& second = make_table(11);
   EXPECT_EQ(cache.add_table(first), -2);
   EXPECT_EQ(cache.add_table(second), -3);
   EXPECT_EQ(cache.add_table(first), -2);
   EXPECT_EQ(cache.get_end_iterator_by_table_id(second.id), -3);
   EXPECT_EQ(&cache.get_table(*db, first.id), &first);
   EXPECT_EQ(cache.get_table_by_end_iterator(-2), std::optional<table_id>(first.id));
   EXPECT_EQ(cache.get_table_by_end_iterator(-3), std::optional<table_id>(second.id));
   // Two tables registered: -4 is the first end iterator not handed out.
   EXPECT_EQ(cache.get_table_by_end_iterator(-4), std::nullopt);
   // INT32_MIN has no positive counterpart in int32_t, so turning an end iterator into an index by
   // plain negation would overflow here.
   EXPECT_EQ(cache.get_table_by_end_iterator(INT32_MIN), std::nullopt);

   // Another cache of the same action numbers by itself.
   iterator_cache<index64_object> other;
   // The same table is -3 in the first cache and -2 in this one, so an iterator has meaning only
   // for the cache that issued it.
   EXPECT_EQ(other.add_table(second), -2);
}

TEST_F(iterator_cache_test, unregistered_tables_break_the_invariant) {
   // The table exists in the database but was not added to the cache. Lookups therefore have to
   // fail, and they must not register it on the way: -2 is still unassigned after both.
   const auto& table = make_table(10);
   expect_failure<table_not_in_cache>([&] { (void)cache.get_end_iterator_by_table_id(table.id); },
                                      "an invariant was broken, table should be in cache");
   expect_failure<table_not_in_cache>([&] { (void)cache.get_table(*db, table.id); },
                                      "an invariant was broken, table should be in cache");
   EXPECT_EQ(cache.get_table_by_end_iterator(-2), std::nullopt);
}

TEST_F(iterator_cache_test, rows_get_increasing_iterators_and_keep_them) {
   const auto& table = make_table(10);
   cache.add_table(table);
   const auto& a = make_row(table, 1);
   const auto& b = make_row(table, 2);
   const auto& c = make_row(table, 3);
   EXPECT_EQ(cache.add(a), 0);
   EXPECT_EQ(cache.add(b), 1);
   EXPECT_EQ(cache.add(c), 2);
   // Adding b again after c gives back its first number instead of the next free one, 3.
   EXPECT_EQ(cache.add(b), 1);
   EXPECT_EQ(&cache.get(2), &c);
   EXPECT_EQ(&cache.get(0), &a);

   // An update keeps the row's place in memory and with it its iterator.
   db->modify(b, [](index64_object& r) { r.secondary_key = 99; });
   EXPECT_EQ(cache.add(b), 1);
   EXPECT_EQ(cache.get(1).secondary_key, 99u);
}

TEST_F(iterator_cache_test, get_and_remove_refuse_bad_handles_in_order) {
   const auto& table = make_table(10);
   cache.add_table(table);
   // Keys 0 to 2 receive iterators 0 to 2, which makes 3 the first number out of range.
   for (uint64_t k = 0; k < 3; ++k) cache.add(make_row(table, k));

   struct refusal {
      int32_t iterator;
      bool remove;
      int64_t code;
      const char* message;
   };
   // -1 is neither a row nor an end iterator, so it has its own message; from -2 downward the
   // value counts as an end iterator, registered or not. That refusal is worded differently for
   // get and remove.
   const refusal cases[] = {
      {-1, false, invalid_table_iterator::code_value, "invalid iterator"},
      {-2, false, table_operation_not_permitted::code_value, "dereference of end iterator"},
      // Never handed out, still an end iterator.
      {-7, false, table_operation_not_permitted::code_value, "dereference of end iterator"},
      {INT32_MIN, false, table_operation_not_permitted::code_value, "dereference of end iterator"},
      {3, false, invalid_table_iterator::code_value, "iterator out of range"},
      {INT32_MAX, false, invalid_table_iterator::code_value, "iterator out of range"},
      {-1, true, invalid_table_iterator::code_value, "invalid iterator"},
      {-2, true, table_operation_not_permitted::code_value, "cannot call remove on end iterators"},
      {3, true, invalid_table_iterator::code_value, "iterator out of range"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.remove ? "remove " : "get ") + std::to_string(c.iterator));
      // Caught here through the common base because the exception type changes from case to case;
      // the code tells the types apart.
      try {
         if (c.remove)
            cache.remove(c.iterator);
         else
            (void)cache.get(c.iterator);
         ADD_FAILURE() << "no failure";
      } catch (const chain_exception& e) {
         EXPECT_EQ(e.code(), c.code);
         ASSERT_EQ(e.get_log().size(), 1u);
         EXPECT_EQ(e.get_log().front().get_format(), c.message);
      }
   }
   // Nothing above changed the cache.
   EXPECT_EQ(cache.get(2).primary_key, 2u);
}

TEST_F(iterator_cache_test, removed_iterators_stay_dead_and_are_never_reused) {
   const auto& table = make_table(10);
   cache.add_table(table);
   const auto& a = make_row(table, 1);
   const auto& b = make_row(table, 2);
   ASSERT_EQ(cache.add(a), 0);
   ASSERT_EQ(cache.add(b), 1);

   // After this line b is a dangling reference, so from here on the row is named only by its
   // number, 1.
   db->remove(b);
   cache.remove(1);
   expect_failure<table_operation_not_permitted>([&] { (void)cache.get(1); }, "dereference of deleted object");
   cache.remove(1);  // a second remove does nothing
   EXPECT_EQ(&cache.get(0), &a);

   // The database may hand the freed node to the next row; that row still gets a fresh number.
   const auto& c = make_row(table, 3);
   // If the cache finds rows by address and kept b's entry, a row placed in the same node would
   // wrongly come back as 1.
   EXPECT_EQ(cache.add(c), 2);
   EXPECT_EQ(cache.add(c), 2);
   expect_failure<table_operation_not_permitted>([&] { (void)cache.get(1); }, "dereference of deleted object");
}

TEST_F(iterator_cache_test, a_removed_table_is_reached_by_id_only) {
   const auto& table = make_table(10);
   // The id is copied because the reference cannot be read once the table has been removed.
   const table_id id = table.id;
   ASSERT_EQ(cache.add_table(table), -2);
   db->remove(table);
   // A later table may take the freed node; the end iterator still names the old id.
   const auto& later = make_table(11);
   EXPECT_EQ(cache.get_table_by_end_iterator(-2), std::optional<table_id>(id));
   EXPECT_EQ(db->find<table_id_object>(id), nullptr);
   EXPECT_EQ(cache.get_end_iterator_by_table_id(id), -2);
   // An answer of -2 would mean the new table had been mistaken for the removed one, whose number
   // stays taken.
   EXPECT_EQ(cache.add_table(later), -3);
   EXPECT_EQ(&cache.get_table(*db, later.id), &later);
}

}  // namespace
