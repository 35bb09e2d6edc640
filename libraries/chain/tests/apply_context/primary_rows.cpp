// Primary-key rows through the test chain: storing, updating and removing with their RAM
// charges, reading, finding and walking through integer iterators, access to other accounts'
// tables, read-only transactions, and the end iterator of a table removed during the action.

#include "support/table_test_chain.hpp"

#include <cstring>
#include <string>

using namespace table_test;

namespace {

const name scope = n("scope");
const name tbl = n("tbl");
const name other = n("other");
// Bytes charged for a table apart from its rows. Removing a last row of 3 bytes thus refunds 112 +
// 3 for the row and 112 for the table, 227 in total.
const int64_t table_size = 112;
// Bytes charged for a row on top of its value, so a one-byte value costs 113.
const int64_t row_overhead = 112;

class PrimaryRows : public ::testing::Test {
 protected:
   /// Stores rows with these keys and values into alice's table, paid by alice.
   void seed(const std::vector<std::pair<uint64_t, std::string>>& rows) {
      // The whole seed is one action. A later run starts with an empty iterator cache, so tests
      // look rows up again and count from 0 and -2.
      chain.run(alice, {alice}, [&](apply_context& c) {
         for (const auto& [key, value] : rows) c.db_store_i64(scope, tbl, alice, key, value.data(), value.size());
      });
   }

   table_chain chain;
};

TEST_F(PrimaryRows, a_stored_row_holds_its_table_key_payer_and_bytes) {
   // Starts at a value the store is not expected to return, so the 0 below proves that the action
   // ran and assigned it.
   int32_t itr = -9;
   chain.run(alice, {alice}, [&](apply_context& c) { itr = c.db_store_i64(scope, tbl, alice, 42, "hello", 5); });
   EXPECT_EQ(itr, 0);
   const auto* t = chain.table(alice, scope, tbl);
   ASSERT_NE(t, nullptr);
   const auto* r = chain.row(*t, 42);
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(r->payer, alice);
   EXPECT_EQ(std::string(r->value.data(), r->value.size()), "hello");
   EXPECT_EQ(t->count, 1u);
}

TEST_F(PrimaryRows, a_duplicate_key_is_refused_before_count_or_ram_change) {
   seed({{1, "a"}});
   const int64_t before = chain.ram_usage(alice);
   chain.run(alice, {alice}, [&](apply_context& c) {
      // The exception is caught inside the action, which then ends normally. Nothing is rolled
      // back, so the checks after it see exactly what the refused store left behind.
      try {
         c.db_store_i64(scope, tbl, alice, 1, "b", 1);
         ADD_FAILURE() << "duplicate stored";
      } catch (const std::logic_error& e) {
         EXPECT_STREQ(e.what(), "could not insert object, most likely a uniqueness constraint was violated");
      }
      EXPECT_EQ(c.find_table(alice, scope, tbl)->count, 1u);
      // No entry may exist at all; a charge followed by an equal refund could still leave one.
      EXPECT_TRUE(c.account_ram_deltas.empty());
   });
   EXPECT_EQ(chain.ram_usage(alice), before);
}

TEST_F(PrimaryRows, an_empty_value_is_stored_read_and_billed_as_the_overhead) {
   // This row creates the table beforehand, which keeps the table's own 112 bytes out of the
   // difference measured below.
   seed({{1, "x"}});
   const int64_t before = chain.ram_usage(alice);
   chain.run(alice, {alice}, [&](apply_context& c) {
      const int32_t itr = c.db_store_i64(scope, tbl, alice, 2, nullptr, 0);
      char buffer[4] = {'?', '?', '?', '?'};
      // An empty row returns 0 both with a buffer and without one, and leaves the buffer as it
      // was.
      EXPECT_EQ(c.db_get_i64(itr, buffer, sizeof(buffer)), 0);
      EXPECT_EQ(c.db_get_i64(itr, nullptr, 0), 0);
      EXPECT_EQ(buffer[0], '?');
   });
   EXPECT_EQ(chain.ram_usage(alice) - before, row_overhead);
}

TEST_F(PrimaryRows, an_empty_payer_is_refused_after_the_table_is_found) {
   // With the table already present, the store gets as far as the payer check for the row itself.
   // In the second case below the table is missing, so the charge for creating it fails earlier
   // and with another exception.
   seed({{1, "x"}});
   expect_error<invalid_table_payer>(
      [&] { chain.run(alice, {alice}, [](apply_context& c) { c.db_store_i64(scope, tbl, name(), 2, "y", 1); }); },
      "must specify a valid account to pay for new record");
   // A new table is charged to the empty account first, which nobody authorized.
   expect_error<missing_auth_exception>(
      [&] { chain.run(alice, {alice}, [](apply_context& c) { c.db_store_i64(scope, n("fresh"), name(), 2, "y", 1); }); },
      "missing authority of ${account}");
}

// The steps build on each other, each starting from the value and payer the previous one left. The
// value length goes 4, 4, 4, 6, 2, 1, so reordering or inserting a step changes the expected
// amounts of those after it.
TEST_F(PrimaryRows, updates_bill_the_difference_or_move_the_row_between_payers) {
   seed({{1, "four"}});
   const int64_t alice_start = chain.ram_usage(alice);
   const int64_t bob_start = chain.ram_usage(bob);

   struct step {
      const char* description;
      name payer;           ///< as given to the update (empty: keep)
      std::string value;
      std::vector<name> actors;
      int64_t alice_change;  ///< against the usage before this step
      int64_t bob_change;
      name payer_after;
   };
   const step steps[] = {
      {"empty payer keeps the payer, same length bills nothing", name(), "FOUR", {alice}, 0, 0, alice},
      {"own payer named, same length bills nothing", alice, "four", {alice}, 0, 0, alice},
      {"longer value charges only the difference", name(), "four+3", {alice}, 2, 0, alice},
      {"shorter value refunds the difference", alice, "fo", {alice}, -4, 0, alice},
      {"new payer: old payer refunded in full, new payer charged in full", bob, "f", {alice, bob},
       -(row_overhead + 2), row_overhead + 1, bob},
   };
   for (const auto& s : steps) {
      SCOPED_TRACE(s.description);
      const int64_t alice_before = chain.ram_usage(alice);
      const int64_t bob_before = chain.ram_usage(bob);
      // Each step is an action of its own and has to find the row again, since iterators do not
      // carry over.
      const auto trace = chain.run(alice, s.actors, [&](apply_context& c) {
         const int32_t itr = c.db_find_i64(alice, scope, tbl, 1);
         c.db_update_i64(itr, s.payer, s.value.data(), s.value.size());
         // The iterator keeps naming the updated row.
         char buffer[16];
         EXPECT_EQ(c.db_get_i64(itr, buffer, sizeof(buffer)), int32_t(s.value.size()));
         EXPECT_EQ(std::string(buffer, s.value.size()), s.value);
      });
      EXPECT_EQ(chain.ram_usage(alice) - alice_before, s.alice_change);
      EXPECT_EQ(chain.ram_usage(bob) - bob_before, s.bob_change);
      const auto* r = chain.row(*chain.table(alice, scope, tbl), 1);
      EXPECT_EQ(r->payer, s.payer_after);
      EXPECT_EQ(std::string(r->value.data(), r->value.size()), s.value);
      // A step that bills nothing must leave the trace without any entry, not with an entry of
      // zero.
      if (s.alice_change == 0 && s.bob_change == 0) {
         EXPECT_TRUE(trace->action_traces.at(0).account_ram_deltas.empty());
      }
   }
   // The sum of the steps, 0 + 0 + 2 - 4 - 114 = -116, is the full price of the original four-byte
   // row. The table's own charge is not part of the move and stays with alice.
   EXPECT_EQ(chain.ram_usage(alice) - alice_start, -(row_overhead + 4));
   EXPECT_EQ(chain.ram_usage(bob) - bob_start, row_overhead + 1);
}

TEST_F(PrimaryRows, a_refused_new_payer_fails_after_the_refund_and_before_the_row_changes) {
   seed({{1, "four"}});
   chain.run(alice, {alice}, [&](apply_context& c) {
      const int32_t itr = c.db_find_i64(alice, scope, tbl, 1);
      try {
         // The failure is caught inside the action, so the refund already booked for alice is not
         // undone and can be observed.
         c.db_update_i64(itr, bob, "xy", 2);  // bob did not authorize
         ADD_FAILURE() << "bob charged";
      } catch (const missing_auth_exception&) {
      }
      // The refund of 112 + 4 = 116 bytes is already recorded while the row still belongs to
      // alice. The books and the row disagree at this point, which is harmless only if the
      // exception is left to abort the action.
      EXPECT_EQ(ram_delta_of(c, alice), -(row_overhead + 4));
      const auto& row = c.keyval_cache.get(itr);
      EXPECT_EQ(row.payer, alice);
      EXPECT_EQ(std::string(row.value.data(), row.value.size()), "four");
      // Put the books straight again so the action can succeed.
      c.update_db_usage(alice, row_overhead + 4);
   });
}

TEST_F(PrimaryRows, removing_the_last_row_removes_the_table_after_the_row_refund) {
   seed({{1, "abc"}});
   const int64_t before = chain.ram_usage(alice);
   chain.run(alice, {alice}, [&](apply_context& c) {
      // Asking for the end while the table exists registers it as -2; once the table is gone, a
      // lookup by name could no longer supply this number.
      const int32_t end = c.db_end_i64(alice, scope, tbl);
      const int32_t itr = c.db_find_i64(alice, scope, tbl, 1);
      EXPECT_EQ(end, -2);
      EXPECT_EQ(itr, 0);
      c.db_remove_i64(itr);
      EXPECT_EQ(c.find_table(alice, scope, tbl), nullptr);
      // The row's 115 bytes and the table's 112 come back in the same call, 227 together.
      EXPECT_EQ(ram_delta_of(c, alice), -(row_overhead + 3 + table_size));

      // The end iterator stays known; stepping back from it reads no table row: the table
      // has no rows any more, so there is none before its end.
      uint64_t primary = 77;
      // A result of -1 means there is nothing there, and primary keeps its 77 because it is
      // written only when a row is found.
      EXPECT_EQ(c.db_previous_i64(end, primary), -1);
      EXPECT_EQ(primary, 77u);
      EXPECT_EQ(c.db_next_i64(end, primary), -1);
      expect_error<table_operation_not_permitted>([&] { c.db_get_i64(itr, nullptr, 0); },
                                                  "dereference of deleted object");
      // The same names make a new table: it gets a fresh end iterator.
      c.db_store_i64(scope, tbl, alice, 5, "z", 1);
      // The new table has a new id, so it is numbered after the removed one, although account,
      // scope and name are the same.
      EXPECT_EQ(c.db_end_i64(alice, scope, tbl), -3);
      // The old end iterator still refers to the removed table and must not reach the row just
      // stored under the same names.
      EXPECT_EQ(c.db_previous_i64(end, primary), -1);
      // The new row is 1 and not 0, because the removed row's number is not given out again.
      EXPECT_EQ(c.db_previous_i64(-3, primary), 1);
      EXPECT_EQ(primary, 5u);
   });
   // The table's refund and its new charge cancel out. What remains is 115 bytes returned for
   // "abc" and 113 charged for "z", a net change of -2.
   EXPECT_EQ(chain.ram_usage(alice) - before, -(row_overhead + 3) + row_overhead + 1);
}

TEST_F(PrimaryRows, a_secondary_row_keeps_the_table_alive) {
   chain.run(alice, {alice}, [&](apply_context& c) {
      c.db_store_i64(scope, tbl, alice, 1, "abc", 3);
      // Secondary rows count toward the same table: its count goes from 1 to 2 here and back to 1
      // when the primary row is removed, so it does not reach the zero that would remove the
      // table.
      c.idx64.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 1, 9);
      c.db_remove_i64(c.db_find_i64(alice, scope, tbl, 1));
      const auto* t = c.find_table(alice, scope, tbl);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->count, 1u);
      // Its primary side is empty now.
      uint64_t primary = 0;
      // The end iterator is valid, but the remaining secondary row is not a primary row, so
      // stepping back finds nothing.
      EXPECT_EQ(c.db_previous_i64(c.db_end_i64(alice, scope, tbl), primary), -1);
   });
}

TEST_F(PrimaryRows, other_accounts_tables_are_readable_but_not_writable) {
   seed({{1, "one"}, {2, "two"}});
   // The action runs as bob, while the lookups name alice as the owner of the table.
   chain.run(bob, {bob}, [&](apply_context& c) {
      const int32_t first = c.db_find_i64(alice, scope, tbl, 1);
      ASSERT_GE(first, 0);
      uint64_t primary = 0;
      const int32_t second = c.db_next_i64(first, primary);
      EXPECT_EQ(primary, 2u);
      char buffer[3];
      EXPECT_EQ(c.db_get_i64(second, buffer, 3), 3);
      EXPECT_EQ(std::string(buffer, 3), "two");
      // Bob is named as payer and has authorized the action, so the refusal comes from who owns
      // the table and not from missing authority.
      expect_error<table_access_violation>([&] { c.db_update_i64(first, bob, "x", 1); }, "db access violation");
      expect_error<table_access_violation>([&] { c.db_remove_i64(first); }, "db access violation");
   });
   EXPECT_EQ(chain.table(alice, scope, tbl)->count, 2u);
}

// The return value depends on the buffer size. Size 0 copies nothing and gives the full length, 6;
// otherwise it is the number of bytes copied, the smaller of the two lengths. A 4 for a buffer of
// 4 therefore does not reveal that the row is longer.
TEST_F(PrimaryRows, get_copies_at_most_the_buffer_and_reports_the_size_for_an_empty_one) {
   seed({{1, "abcdef"}});
   chain.run(alice, {alice}, [&](apply_context& c) {
      const int32_t itr = c.db_find_i64(alice, scope, tbl, 1);
      char buffer[8];
      // The dots make a write past the copied bytes visible.
      std::memset(buffer, '.', sizeof(buffer));
      EXPECT_EQ(c.db_get_i64(itr, buffer, 0), 6);
      EXPECT_EQ(buffer[0], '.');
      EXPECT_EQ(c.db_get_i64(itr, buffer, 4), 4);
      EXPECT_EQ(std::string(buffer, 5), "abcd.");
      EXPECT_EQ(c.db_get_i64(itr, buffer, 8), 6);
      EXPECT_EQ(std::string(buffer, 8), "abcdef..");
   });
}

TEST_F(PrimaryRows, walking_forward_and_back_stays_inside_the_table) {
   // Keys order as unsigned numbers: 2^63 comes after 1. Rows of another table follow.
   const uint64_t high = uint64_t(1) << 63;
   // Stored out of key order, so the walk below shows sorting by key and not by insertion.
   // Compared as signed numbers, 2^63 would be negative and come first.
   seed({{high, "h"}, {1, "a"}, {5, "e"}});
   chain.run(alice, {alice}, [&](apply_context& c) { c.db_store_i64(scope, other, alice, 0, "o", 1); });
   // A separate action, so that the tables and rows cached while storing do not shift the numbers
   // expected here.
   chain.run(alice, {alice}, [&](apply_context& c) {
      const int32_t end = c.db_end_i64(alice, scope, tbl);
      ASSERT_EQ(end, -2);
      uint64_t primary = 0;
      // Rows are numbered as they are met: walking back from the end gives last 0, middle 1 and
      // first 2, the reverse of their key order.
      const int32_t last = c.db_previous_i64(end, primary);
      EXPECT_EQ(primary, high);
      const int32_t middle = c.db_previous_i64(last, primary);
      EXPECT_EQ(primary, 5u);
      const int32_t first = c.db_previous_i64(middle, primary);
      EXPECT_EQ(primary, 1u);
      // Reset to a value that is no key in the table, so an unwanted write at the boundary would
      // show.
      primary = 99;
      EXPECT_EQ(c.db_previous_i64(first, primary), -1);
      EXPECT_EQ(primary, 99u);

      EXPECT_EQ(c.db_next_i64(first, primary), middle);
      EXPECT_EQ(primary, 5u);
      EXPECT_EQ(c.db_next_i64(middle, primary), last);
      primary = 99;
      // Leads to this table's own end iterator and not to the row with key 0 in the table that
      // follows.
      EXPECT_EQ(c.db_next_i64(last, primary), end);
      EXPECT_EQ(primary, 99u);
      EXPECT_EQ(c.db_next_i64(end, primary), -1);
      // Moving forward from an end iterator gives -1 even if it was never handed out, as no table
      // is needed for the answer. Moving back has to know the table, which is why -9 is refused
      // below.
      EXPECT_EQ(c.db_next_i64(-17, primary), -1);
      expect_error<invalid_table_iterator>([&] { c.db_next_i64(-1, primary); }, "invalid iterator");
      expect_error<invalid_table_iterator>([&] { c.db_previous_i64(-1, primary); }, "invalid iterator");
      expect_error<invalid_table_iterator>([&] { c.db_previous_i64(-9, primary); }, "not a valid end iterator");
      expect_error<invalid_table_iterator>([&] { c.db_next_i64(1000, primary); }, "iterator out of range");

      // The same row always gets the same iterator.
      EXPECT_EQ(c.db_find_i64(alice, scope, tbl, 5), middle);
   });
}

TEST_F(PrimaryRows, lookups_return_minus_one_for_missing_tables_and_the_end_for_missing_rows) {
   seed({{10, "a"}, {20, "b"}});
   chain.run(alice, {alice}, [&](apply_context& c) {
      // A missing table caches nothing: the first table cached afterwards still ends at -2.
      EXPECT_EQ(c.db_find_i64(alice, scope, n("none"), 1), -1);
      EXPECT_EQ(c.db_lowerbound_i64(alice, scope, n("none"), 1), -1);
      EXPECT_EQ(c.db_upperbound_i64(alice, scope, n("none"), 1), -1);
      // The owning account is part of a table's identity: alice's table with this scope and name
      // does not exist for bob.
      EXPECT_EQ(c.db_end_i64(bob, scope, tbl), -1);

      struct lookup {
         const char* description;
         int which;  // 0 find, 1 lower bound, 2 upper bound
         uint64_t id;
         int64_t found;  // the primary key found, -1 for the end iterator
      };
      // With rows 10 and 20, the lower bound is the first key not below the one asked for and the
      // upper bound the first key above it: asked for 10, they give 10 and 20.
      const lookup lookups[] = {
         {"find of an absent key", 0, 15, -1}, {"find of a present key", 0, 20, 20},
         {"lower bound between rows", 1, 15, 20}, {"lower bound at a row", 1, 10, 10},
         {"lower bound past the last row", 1, 21, -1}, {"upper bound at a row", 2, 10, 20},
         {"upper bound at the last row", 2, 20, -1}, {"upper bound below every row", 2, 0, 10},
      };
      for (const auto& l : lookups) {
         SCOPED_TRACE(l.description);
         const int32_t itr = l.which == 0   ? c.db_find_i64(alice, scope, tbl, l.id)
                             : l.which == 1 ? c.db_lowerbound_i64(alice, scope, tbl, l.id)
                                            : c.db_upperbound_i64(alice, scope, tbl, l.id);
         // A missing row in an existing table gives that table's end iterator, -2, which callers
         // can tell from the -1 of a missing table.
         if (l.found < 0) {
            EXPECT_EQ(itr, -2);
         } else {
            ASSERT_GE(itr, 0);
            EXPECT_EQ(c.keyval_cache.get(itr).primary_key, uint64_t(l.found));
         }
      }
      EXPECT_EQ(c.db_end_i64(alice, scope, tbl), -2);
   });
}

TEST_F(PrimaryRows, read_only_transactions_read_but_refuse_every_write_first) {
   seed({{1, "a"}});
   table_chain::push_options read_only;
   read_only.type = transaction_metadata::trx_type::read_only;
   // A read-only action carries no authorization.
   chain.run(
      alice, {},
      [&](apply_context& c) {
         const int32_t itr = c.db_find_i64(alice, scope, tbl, 1);
         EXPECT_EQ(itr, 0);
         char b;
         EXPECT_EQ(c.db_get_i64(itr, &b, 1), 1);
         // Refused before anything is looked at: an empty payer and a bad iterator still get
         // the read-only message.
         expect_error<table_operation_not_permitted>(
            [&] { c.db_store_i64(scope, n("fresh"), name(), 1, "x", 1); },
            "cannot store a db record when executing a readonly transaction");
         // The overload that names the owning account explicitly has to refuse in the same way.
         expect_error<table_operation_not_permitted>(
            [&] { c.db_store_i64(alice, scope, n("fresh"), alice, 1, "x", 1); },
            "cannot store a db record when executing a readonly transaction");
         // Outside a read-only transaction, -1 would fail as an invalid iterator; the read-only
         // check has to come before that one.
         expect_error<table_operation_not_permitted>([&] { c.db_update_i64(-1, alice, "x", 1); },
                                                     "cannot update a db record when executing a readonly transaction");
         expect_error<table_operation_not_permitted>([&] { c.db_remove_i64(55); },
                                                     "cannot remove a db record when executing a readonly transaction");
         // The refused stores must not have created the table they named, even though creating it
         // comes before storing the row.
         EXPECT_EQ(c.find_table(alice, scope, n("fresh")), nullptr);
      },
      {}, read_only);
}

}  // namespace
