// Secondary-index rows of the five key kinds through the test chain: storing, updating and
// removing with table counts and RAM billing, and finding and walking rows in key order with
// the iterators of each kind's own cache. One typed suite covers all five kinds; the key
// orders special to doubles and 256-bit keys have tests of their own.

#include "support/secondary_index_fixture.hpp"
#include "support/table_test_chain.hpp"

#include <cstring>
#include <string>
#include <type_traits>

using namespace table_test;
using secondary_test::keys;
using secondary_test::same_key;

namespace {

// The receiver's name serves as the code of a table, so the scope and these two names are all the
// tests need to fix; they are compared by their 64-bit values in the index calls.
const name scope = n("scope");
const name tbl = n("tbl");
const name tbl2 = n("tbl2");

// Expected charge for one row of each kind. The figures are literals, not taken from the chain's
// own billing code, so a changed charge shows up as a failed test. A kind without a specialization
// would be expected to cost 0.
template <typename Row>
constexpr int64_t billable = 0;
template <>
constexpr int64_t billable<index64_object> = 128;
template <>
constexpr int64_t billable<index128_object> = 144;
template <>
constexpr int64_t billable<index256_object> = 160;
template <>
constexpr int64_t billable<index_double_object> = 128;
template <>
constexpr int64_t billable<index_long_double_object> = 144;

/// Calls of one kind's index with keys as values, whatever the kind takes them as.
template <typename Row>
struct access {
   using key_type = typename Row::secondary_key_type;
   // 256-bit keys travel as a pointer to their words, the other four kinds as a reference; in()
   // and out() branch on this.
   static constexpr bool wide = std::is_same_v<Row, index256_object>;

   // The branches must be if constexpr: those not taken are discarded, which leaves one return
   // type to deduce for each Row. With a plain if the five different index types would conflict.
   static auto& index(apply_context& c) {
      if constexpr (std::is_same_v<Row, index64_object>)
         return c.idx64;
      else if constexpr (std::is_same_v<Row, index128_object>)
         return c.idx128;
      else if constexpr (std::is_same_v<Row, index256_object>)
         return c.idx256;
      else if constexpr (std::is_same_v<Row, index_double_object>)
         return c.idx_double;
      else
         return c.idx_long_double;
   }
   // std::cref keeps the auto return from copying the key. The result only refers to k, so k must
   // live until the index call ends, which a temporary such as k(5) does within its full
   // expression.
   static auto in(const key_type& k) {
      if constexpr (wide)
         return k.data();
      else
         return std::cref(k);
   }
   // The index writes the found key back through this pointer or reference, so the caller's
   // variable itself changes.
   static auto out(key_type& k) {
      if constexpr (wide)
         return k.data();
      else
         return std::ref(k);
   }

   // There is no code argument: a row always goes into a table of the running receiver. The result
   // is the iterator of the new row.
   static int32_t store(apply_context& c, name s, name t, name payer, uint64_t id, const key_type& k) {
      return index(c).store(s.to_uint64_t(), t.to_uint64_t(), payer, id, in(k));
   }
   // An empty payer keeps the row's current payer; another name moves the charge to that account.
   static void update(apply_context& c, int32_t itr, name payer, const key_type& k) { index(c).update(itr, payer, in(k)); }
   static void remove(apply_context& c, int32_t itr) { index(c).remove(itr); }
   // Here the key is input only and primary is output. Without a match primary keeps its value,
   // which the tests check by presetting it to 77.
   static int32_t find_secondary(apply_context& c, name code, name t, const key_type& k, uint64_t& primary) {
      return index(c).find_secondary(code.to_uint64_t(), scope.to_uint64_t(), t.to_uint64_t(), in(k), primary);
   }
   // The reverse of find_secondary: primary is the input and the key of the found row is written
   // to k. On a miss k stays as it was.
   static int32_t find_primary(apply_context& c, name code, name t, key_type& k, uint64_t primary) {
      return index(c).find_primary(code.to_uint64_t(), scope.to_uint64_t(), t.to_uint64_t(), out(k), primary);
   }
   // k is both the bound and the result, since a hit overwrites it with the found row's key. A
   // caller that reuses the variable must set it again first.
   static int32_t lowerbound(apply_context& c, name code, name t, key_type& k, uint64_t& primary) {
      return index(c).lowerbound_secondary(code.to_uint64_t(), scope.to_uint64_t(), t.to_uint64_t(), out(k), primary);
   }
   static int32_t upperbound(apply_context& c, name code, name t, key_type& k, uint64_t& primary) {
      return index(c).upperbound_secondary(code.to_uint64_t(), scope.to_uint64_t(), t.to_uint64_t(), out(k), primary);
   }
   // Gives -1 for a table that does not exist. Otherwise the end iterator counts downward from -2
   // in the order in which tables entered this kind's cache.
   static int32_t end(apply_context& c, name code, name t) {
      return index(c).end_secondary(code.to_uint64_t(), scope.to_uint64_t(), t.to_uint64_t());
   }
   static int32_t next(apply_context& c, int32_t itr, uint64_t& primary) { return index(c).next_secondary(itr, primary); }
   static int32_t previous(apply_context& c, int32_t itr, uint64_t& primary) {
      return index(c).previous_secondary(itr, primary);
   }
   // Reads the cached row directly, because no index call reports the payer.
   static const Row& row(apply_context& c, int32_t itr) { return index(c).row_cache.get(itr); }
};

// GoogleTest builds a new fixture for each test, so each one starts with its own chain and no
// rows.
template <typename Row>
class SecondaryIndexAccess : public ::testing::Test {
 protected:
   using a = access<Row>;
   using key_type = typename Row::secondary_key_type;
   // The tests need keys that differ and rise with i: a lower bound at k(6), for instance, must
   // land on the row with k(7).
   static key_type k(int i) { return keys<Row>::at(i); }

   /// The rows of the lookup cases: keys 5 (primary 9), 5 (primary 3), 7 (primary 1) in alice's
   /// table, and a row of a later table right after them in the index.
   void seed_lookup_rows() {
      // Seeding in a run of its own means the tests later look rows up in a new context, where the
      // first row they touch becomes iterator 0. Primary 9 is stored before 3, so finding 3 first
      // cannot come from insertion order.
      chain.run(alice, {alice}, [](apply_context& c) {
         a::store(c, scope, tbl, alice, 9, k(5));
         a::store(c, scope, tbl, alice, 3, k(5));
         a::store(c, scope, tbl, alice, 1, k(7));
         // Key 0 sorts below 5 and 7, so this row can follow them only because the index orders by
         // table before key.
         a::store(c, scope, tbl2, alice, 4, k(0));
      });
   }

   table_chain chain;
};

using row_types =
   ::testing::Types<index64_object, index128_object, index256_object, index_double_object, index_long_double_object>;
// The test bodies are templates over the row type, so fixture members need this-> and each body
// declares the alias a again.
TYPED_TEST_SUITE(SecondaryIndexAccess, row_types);

TYPED_TEST(SecondaryIndexAccess, stores_count_in_the_table_and_bill_the_row_size) {
   using a = access<TypeParam>;
   // The account may already use RAM, so only the difference is compared.
   const int64_t before = this->chain.ram_usage(alice);
   this->chain.run(alice, {alice}, [&](apply_context& c) {
      // Iterators number rows in the order they enter the cache, from 0 upward.
      EXPECT_EQ(a::store(c, scope, tbl, alice, 1, this->k(1)), 0);
      EXPECT_EQ(c.find_table(alice, scope, tbl)->count, 1u);
      EXPECT_EQ(a::store(c, scope, tbl, alice, 2, this->k(2)), 1);
      EXPECT_EQ(c.find_table(alice, scope, tbl)->count, 2u);
      EXPECT_EQ(a::end(c, alice, tbl), -2);
      // The key is stored as given, bit for bit.
      EXPECT_TRUE(same_key(a::row(c, 1).secondary_key, this->k(2)));
      EXPECT_EQ(a::row(c, 1).payer, alice);
   });
   // The table costs 112 once, then each row its own charge: for 64-bit keys 112 + 2 * 128 = 368,
   // for 256-bit keys 112 + 2 * 160 = 432.
   EXPECT_EQ(this->chain.ram_usage(alice) - before, 112 + 2 * billable<TypeParam>);
}

TYPED_TEST(SecondaryIndexAccess, an_empty_payer_creates_no_table) {
   using a = access<TypeParam>;
   this->chain.run(alice, {alice}, [&](apply_context& c) {
      expect_error<invalid_table_payer>([&] { a::store(c, scope, tbl, name(), 1, this->k(1)); },
                                        "must specify a valid account to pay for new record");
      // The payer has to be checked before the table is created, or an empty table would be left
      // here.
      EXPECT_EQ(c.find_table(alice, scope, tbl), nullptr);
   });
}

TYPED_TEST(SecondaryIndexAccess, a_primary_key_is_unique_per_kind_and_table_only) {
   using a = access<TypeParam>;
   this->chain.run(alice, {alice}, [&](apply_context& c) {
      a::store(c, scope, tbl, alice, 1, this->k(1));
      // The duplicate surfaces as a std::logic_error, so it is caught by that type and its text
      // compared directly.
      try {
         // The secondary key differs from the first row's, so only the repeated primary key can
         // cause the refusal.
         a::store(c, scope, tbl, alice, 1, this->k(2));
         ADD_FAILURE() << "duplicate stored";
      } catch (const std::logic_error& e) {
         EXPECT_STREQ(e.what(), "could not insert object, most likely a uniqueness constraint was violated");
      }
      // The same primary key beside a primary row, under another kind and in another table.
      c.db_store_i64(scope, tbl, alice, 1, "x", 1);
      // Picks a kind other than the one under test: 128-bit when testing 64-bit keys, 64-bit for
      // all the rest.
      if constexpr (std::is_same_v<TypeParam, index64_object>)
         c.idx128.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 1, uint128_t(1));
      else
         c.idx64.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 1, uint64_t(1));
      // These stores have no expectation of their own; the check is that none of them throws.
      a::store(c, scope, tbl2, alice, 1, this->k(1));
   });
}

TYPED_TEST(SecondaryIndexAccess, updates_keep_or_move_the_payer_and_never_bill_a_key_change) {
   using a = access<TypeParam>;
   this->chain.run(alice, {alice}, [&](apply_context& c) { a::store(c, scope, tbl, alice, 1, this->k(1)); });
   // Taken after the store, so the row and table charges are already included and only the updates
   // can move the figure.
   const int64_t alice_before = this->chain.ram_usage(alice);
   const int64_t bob_before = this->chain.ram_usage(bob);

   this->chain.run(alice, {alice}, [&](apply_context& c) {
      uint64_t primary = 0;
      // Iterators belong to one action's context, so the row has to be looked up again in each
      // run.
      const int32_t itr = a::find_secondary(c, alice, tbl, this->k(1), primary);
      // Both ways of keeping the payer are covered: an empty name here, and alice named explicitly
      // below.
      a::update(c, itr, name(), this->k(3));
      EXPECT_TRUE(same_key(a::row(c, itr).secondary_key, this->k(3)));
      EXPECT_EQ(a::row(c, itr).payer, alice);
      a::update(c, itr, alice, this->k(3));
      // No entry at all may exist, which asks for more than an unchanged balance after the run.
      EXPECT_TRUE(c.account_ram_deltas.empty());
   });
   EXPECT_EQ(this->chain.ram_usage(alice), alice_before);

   // bob has to authorize as well, because the update charges him for the row.
   const auto trace = this->chain.run(alice, {alice, bob}, [&](apply_context& c) {
      uint64_t primary = 0;
      const int32_t itr = a::find_secondary(c, alice, tbl, this->k(3), primary);
      a::update(c, itr, bob, this->k(4));
      EXPECT_EQ(a::row(c, itr).payer, bob);
   });
   // Only the row's charge moves. The 112 bytes of the table stay with alice, so with 128-bit keys
   // she drops by 144 and bob rises by 144.
   EXPECT_EQ(this->chain.ram_usage(alice) - alice_before, -billable<TypeParam>);
   EXPECT_EQ(this->chain.ram_usage(bob) - bob_before, billable<TypeParam>);
   EXPECT_EQ(ram_delta(trace->action_traces.at(0), alice), -billable<TypeParam>);
}

TYPED_TEST(SecondaryIndexAccess, a_refused_new_payer_fails_after_the_refund_and_leaves_the_row) {
   using a = access<TypeParam>;
   this->chain.run(alice, {alice}, [&](apply_context& c) {
      const int32_t itr = a::store(c, scope, tbl, alice, 1, this->k(1));
      try {
         a::update(c, itr, bob, this->k(2));  // bob did not authorize
         ADD_FAILURE() << "bob charged";
      } catch (const missing_auth_exception&) {
      }
      // The old payer is refunded before the new one is charged: 112 + 128 - 128 leaves 112 for a
      // 64-bit key. Since the error is caught inside the action, nothing is rolled back and this
      // half-done billing can be seen.
      EXPECT_EQ(ram_delta_of(c, alice), 112);  // the table, the row's charge refunded
      // The row is changed only after both billing steps, so the failed charge leaves its key and
      // payer alone.
      EXPECT_TRUE(same_key(a::row(c, itr).secondary_key, this->k(1)));
      EXPECT_EQ(a::row(c, itr).payer, alice);
      // Charges alice again for the row that still exists, so that the deltas agree with the
      // stored rows when the action ends.
      c.update_db_usage(alice, billable<TypeParam>);
   });
}

TYPED_TEST(SecondaryIndexAccess, removes_refund_the_row_and_drop_the_table_with_its_last_row) {
   using a = access<TypeParam>;
   const int64_t before = this->chain.ram_usage(alice);
   this->chain.run(alice, {alice}, [&](apply_context& c) {
      const int32_t first = a::store(c, scope, tbl, alice, 1, this->k(1));
      const int32_t second = a::store(c, scope, tbl, alice, 2, this->k(2));
      // Primary rows and secondary rows share one table count, which is now 3.
      c.db_store_i64(scope, tbl, alice, 1, "p", 1);
      // Must be fetched while the table exists; afterwards the same call would give -1.
      const int32_t end = a::end(c, alice, tbl);

      a::remove(c, first);
      EXPECT_EQ(c.find_table(alice, scope, tbl)->count, 2u);
      // A removed row's iterator stays in the cache as deleted, so using it again is an error and
      // cannot reach another row.
      expect_error<table_operation_not_permitted>([&] { a::remove(c, first); }, "dereference of deleted object");
      c.db_remove_i64(c.db_find_i64(alice, scope, tbl, 1));
      EXPECT_EQ(c.find_table(alice, scope, tbl)->count, 1u);
      // This takes the shared count from 1 to 0, which removes the table and refunds its 112 bytes
      // too.
      a::remove(c, second);
      EXPECT_EQ(c.find_table(alice, scope, tbl), nullptr);

      // The table is gone; its end iterator is still known and leads back to nothing.
      uint64_t primary = 55;
      EXPECT_EQ(a::previous(c, end, primary), -1);
      EXPECT_EQ(a::next(c, end, primary), -1);
      // Failed steps leave the output value untouched.
      EXPECT_EQ(primary, 55u);
   });
   EXPECT_EQ(this->chain.ram_usage(alice), before);
}

TYPED_TEST(SecondaryIndexAccess, other_accounts_rows_are_readable_but_not_writable) {
   using a = access<TypeParam>;
   this->chain.run(alice, {alice}, [&](apply_context& c) { a::store(c, scope, tbl, alice, 1, this->k(1)); });
   const int64_t before = this->chain.ram_usage(bob);
   // Lookups name alice as the code, but writes are judged by the receiver, which is now bob.
   this->chain.run(bob, {bob}, [&](apply_context& c) {
      uint64_t primary = 0;
      const int32_t itr = a::find_secondary(c, alice, tbl, this->k(1), primary);
      // An ASSERT, because the calls below are meaningless without a valid iterator.
      ASSERT_EQ(itr, 0);
      EXPECT_EQ(primary, 1u);
      // bob offers to pay and has authorized, and is still refused: the owner of the table
      // decides, not the payer.
      expect_error<table_access_violation>([&] { a::update(c, itr, bob, this->k(2)); }, "db access violation");
      expect_error<table_access_violation>([&] { a::remove(c, itr); }, "db access violation");
      // The ownership check comes before any billing.
      EXPECT_TRUE(c.account_ram_deltas.empty());
   });
   EXPECT_EQ(this->chain.ram_usage(bob), before);
}

TYPED_TEST(SecondaryIndexAccess, iterators_outlive_the_receiver_run_into_notifications) {
   using a = access<TypeParam>;
   // Kept outside both handlers so that carol's run can use the number alice's run obtained.
   int32_t itr = -1;
   this->chain.run(
      alice, {alice},
      [&](apply_context& c) {
         itr = a::store(c, scope, tbl, alice, 1, this->k(1));
         // carol's handler runs after this one in the same context, so the iterator cache carries
         // over while the receiver changes.
         c.require_recipient(carol);
      },
      {{carol, [&](apply_context& c) {
           EXPECT_EQ(a::row(c, itr).primary_key, 1u);
           expect_error<table_access_violation>([&] { a::update(c, itr, name(), this->k(2)); }, "db access violation");
        }}});
}

TYPED_TEST(SecondaryIndexAccess, read_only_transactions_refuse_writes_before_anything_else) {
   using a = access<TypeParam>;
   table_chain::push_options read_only;
   read_only.type = transaction_metadata::trx_type::read_only;
   // A read-only action carries no authorization.
   this->chain.run(
      alice, {},
      [&](apply_context& c) {
         // Each of these calls has a second fault: an empty payer here, the invalid iterator -1
         // below, and iterator 3 with nothing cached last. Getting the read-only message shows
         // that this check comes first.
         expect_error<table_operation_not_permitted>([&] { a::store(c, scope, tbl, name(), 1, this->k(1)); },
                                                     "cannot store a db record when executing a readonly transaction");
         expect_error<table_operation_not_permitted>([&] { a::update(c, -1, name(), this->k(1)); },
                                                     "cannot update a db record when executing a readonly transaction");
         expect_error<table_operation_not_permitted>([&] { a::remove(c, 3); },
                                                     "cannot remove a db record when executing a readonly transaction");
      },
      {}, read_only);
}

TYPED_TEST(SecondaryIndexAccess, lookups_find_rows_by_key_and_primary_key) {
   using a = access<TypeParam>;
   using key_type = typename TypeParam::secondary_key_type;
   this->seed_lookup_rows();
   this->chain.run(bob, {bob}, [&](apply_context& c) {
      uint64_t primary = 0;
      // Equal keys: the smallest primary key first.
      const int32_t p3 = a::find_secondary(c, alice, tbl, this->k(5), primary);
      // The first row cached in this context gets 0, although it was the second one stored.
      EXPECT_EQ(p3, 0);
      EXPECT_EQ(primary, 3u);

      primary = 77;
      // An existing table without a match yields its end iterator, not -1.
      EXPECT_EQ(a::find_secondary(c, alice, tbl, this->k(6), primary), -2);
      EXPECT_EQ(primary, 77u);

      key_type key = this->k(6);
      // 6 is not stored, so the bound lands on 7 and both outputs take that row's values.
      const int32_t p1 = a::lowerbound(c, alice, tbl, key, primary);
      EXPECT_EQ(a::row(c, p1).primary_key, 1u);
      EXPECT_TRUE(same_key(key, this->k(7)));
      EXPECT_EQ(primary, 1u);

      key = this->k(7);
      primary = 77;
      // No key above 7 exists in this table. The row of tbl2 comes next in the index but does not
      // count, and both outputs stay as they were.
      EXPECT_EQ(a::upperbound(c, alice, tbl, key, primary), -2);
      EXPECT_TRUE(same_key(key, this->k(7)));
      EXPECT_EQ(primary, 77u);

      key = this->k(5);
      // A row already cached keeps its iterator, so this equals p1.
      EXPECT_EQ(a::upperbound(c, alice, tbl, key, primary), p1);
      EXPECT_TRUE(same_key(key, this->k(7)));
      EXPECT_EQ(primary, 1u);

      key = this->k(0);
      // The third distinct row seen here: primary 3 is iterator 0, primary 1 is 1, and primary 9
      // becomes 2.
      EXPECT_EQ(a::find_primary(c, alice, tbl, key, 9), 2);
      EXPECT_TRUE(same_key(key, this->k(5)));
      key = this->k(0);
      EXPECT_EQ(a::find_primary(c, alice, tbl, key, 8), -2);
      EXPECT_TRUE(same_key(key, this->k(0)));

      // A missing table: -1, and nothing cached (the next table still ends at -3 here).
      EXPECT_EQ(a::find_secondary(c, alice, n("none"), this->k(5), primary), -1);
      EXPECT_EQ(a::find_primary(c, alice, n("none"), key, 9), -1);
      EXPECT_EQ(a::lowerbound(c, alice, n("none"), key, primary), -1);
      EXPECT_EQ(a::upperbound(c, alice, n("none"), key, primary), -1);
      EXPECT_EQ(a::end(c, alice, n("none")), -1);
      EXPECT_EQ(a::end(c, alice, tbl2), -3);
   });
}

TYPED_TEST(SecondaryIndexAccess, walking_follows_key_order_inside_the_table) {
   using a = access<TypeParam>;
   this->seed_lookup_rows();
   this->chain.run(bob, {bob}, [&](apply_context& c) {
      uint64_t primary = 0;
      const int32_t p3 = a::find_secondary(c, alice, tbl, this->k(5), primary);
      const int32_t p9 = a::next(c, p3, primary);
      EXPECT_EQ(primary, 9u);
      const int32_t p1 = a::next(c, p9, primary);
      EXPECT_EQ(primary, 1u);
      // The next table's row follows in the index; the walk stops at this table's end.
      primary = 77;
      const int32_t end = a::next(c, p1, primary);
      EXPECT_EQ(end, -2);
      EXPECT_EQ(primary, 77u);
      EXPECT_EQ(a::next(c, end, primary), -1);
      // Stepping forward from anything below -1 gives -1 without asking whether that end iterator
      // is known. Stepping back does ask, as the -3 case below shows.
      EXPECT_EQ(a::next(c, -40, primary), -1);
      EXPECT_EQ(primary, 77u);

      // From the end, the step back goes to the last row in key order.
      EXPECT_EQ(a::previous(c, end, primary), p1);
      EXPECT_EQ(primary, 1u);
      EXPECT_EQ(a::previous(c, p1, primary), p9);
      EXPECT_EQ(a::previous(c, p9, primary), p3);
      primary = 77;
      // There is no iterator for a place before the first row, so the walk back ends in -1.
      EXPECT_EQ(a::previous(c, p3, primary), -1);
      EXPECT_EQ(primary, 77u);

      expect_error<invalid_table_iterator>([&] { a::next(c, -1, primary); }, "invalid iterator");
      expect_error<invalid_table_iterator>([&] { a::previous(c, -1, primary); }, "invalid iterator");
      expect_error<invalid_table_iterator>([&] { a::previous(c, -3, primary); }, "not a valid end iterator");
      // The walk has cached three rows, 0 to 2, which makes 3 the first number out of range.
      expect_error<invalid_table_iterator>([&] { a::next(c, 3, primary); }, "iterator out of range");

      // Before the next table's first row lies a row of this table, which is no step back.
      const int32_t other_row = a::find_secondary(c, alice, tbl2, this->k(0), primary);
      EXPECT_EQ(a::previous(c, other_row, primary), -1);
   });
}

TYPED_TEST(SecondaryIndexAccess, a_table_without_rows_of_this_kind_ends_at_once) {
   using a = access<TypeParam>;
   // The primary row creates the table without adding a row to the index under test.
   this->chain.run(alice, {alice}, [](apply_context& c) { c.db_store_i64(scope, tbl, alice, 1, "p", 1); });
   this->chain.run(alice, {alice}, [&](apply_context& c) {
      uint64_t primary = 77;
      const int32_t end = a::find_secondary(c, alice, tbl, this->k(1), primary);
      // The table exists, so the answer is its end iterator and not -1.
      EXPECT_EQ(end, -2);
      EXPECT_EQ(a::previous(c, end, primary), -1);
      EXPECT_EQ(primary, 77u);
      // Each kind has its own numbering: the primary-key cache starts at -2 too.
      EXPECT_EQ(c.db_end_i64(alice, scope, tbl), -2);
   });
}

TEST(SecondaryIndexKeys, double_zeros_of_both_signs_are_one_key) {
   table_chain chain;
   chain.run(alice, {alice}, [](apply_context& c) {
      const float64_t plus = secondary_test::dbl(0.0);
      const float64_t minus = secondary_test::dbl(-0.0);
      // +0.0 gets the larger primary key and is stored first, so neither insertion order nor
      // primary key alone would hide a wrong ordering of the signs.
      c.idx_double.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 2, plus);
      c.idx_double.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 1, minus);
      uint64_t primary = 0;
      // Equal keys order by primary key: the -0.0 row (primary 1) comes first.
      const int32_t itr = c.idx_double.find_secondary(alice.to_uint64_t(), scope.to_uint64_t(), tbl.to_uint64_t(), plus, primary);
      EXPECT_EQ(primary, 1u);
      EXPECT_TRUE(same_key(c.idx_double.row_cache.get(itr).secondary_key, minus));  // stored with its sign
      // Nothing lies above zero, whichever zero is asked for.
      float64_t key = secondary_test::dbl(-0.0);
      // Comparing bit patterns would set the two zeros apart; as numbers they are equal, so the
      // bound passes both rows.
      EXPECT_EQ(c.idx_double.upperbound_secondary(alice.to_uint64_t(), scope.to_uint64_t(), tbl.to_uint64_t(), key, primary),
                -2);
      float64_t probe = secondary_test::dbl(-1.0);
      c.idx_double.lowerbound_secondary(alice.to_uint64_t(), scope.to_uint64_t(), tbl.to_uint64_t(), probe, primary);
      // The bound writes back the stored key bits, so the sign of the first row's zero survives.
      EXPECT_TRUE(same_key(probe, minus));
      EXPECT_EQ(primary, 1u);
   });
}

TEST(SecondaryIndexKeys, wide_keys_order_by_word_zero_first) {
   table_chain chain;
   chain.run(alice, {alice}, [](apply_context& c) {
      const key256_t high{uint128_t(1), uint128_t(0)};
      // Word one is at its maximum here and 0 in the other key. If word one counted first, the
      // other key would be the smaller; with word zero first, 0 < 1 puts this one in front.
      const key256_t low{uint128_t(0), ~uint128_t(0)};
      c.idx256.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 1, high.data());
      c.idx256.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 2, low.data());
      key256_t key{0, 0};
      uint64_t primary = 0;
      const int32_t first = c.idx256.lowerbound_secondary(alice.to_uint64_t(), scope.to_uint64_t(), tbl.to_uint64_t(),
                                                          key.data(), primary);
      EXPECT_EQ(primary, 2u);
      EXPECT_TRUE(same_key(key, low));
      c.idx256.next_secondary(first, primary);
      EXPECT_EQ(primary, 1u);

      // An update replaces both words.
      const key256_t replaced{uint128_t(7), uint128_t(8)};
      // The empty payer leaves the payer as it is and changes just the key.
      c.idx256.update(first, name(), replaced.data());
      EXPECT_TRUE(same_key(c.idx256.row_cache.get(first).secondary_key, replaced));
   });
}

}  // namespace
