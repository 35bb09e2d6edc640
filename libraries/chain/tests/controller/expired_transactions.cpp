// Removal of expired rows from the input-transaction duplicate list: the reference time is
// exclusive, rows go earliest first, and the deadline is tested on the caller's clock after
// each removal.

#include <korvo/chain/controller/expired_transactions.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Each test calls remove_expired_input_transactions directly on a database that holds only the
// transaction list, with no controller around it. `add` fills the list and `left` reads it back,
// so a test sees exactly which rows a call took.
class ExpiredTransactions : public ::testing::Test {
 protected:
   void SetUp() override { open(); }
   /// An empty list in a new directory.
   void open() {
      // The old database must close before its directory object is replaced, since its files lie
      // in that directory.
      db.reset();
      dir = std::make_unique<jx::temp_directory>();
      db = std::make_unique<tovarix::database>(dir->path(), tovarix::database::read_write, 8u << 20);
      db->add_index<transaction_multi_index>();
   }
   /// Rows with these expirations (seconds), created in the given order.
   void add(std::vector<uint32_t> expirations) {
      for (auto e : expirations) {
         db->create<transaction_object>([&](transaction_object& t) {
            t.expiration = jx::time_point_sec(e);
            // The serial keeps the ids of rows with equal expirations apart; `open` does not reset
            // it.
            t.trx_id = jx::sha256::hash("trx " + std::to_string(e) + " " + std::to_string(serial++));
         });
      }
   }
   std::vector<uint32_t> left() const {
      std::vector<uint32_t> out;
      // Read through the expiration index, so the result is ascending whatever the creation order:
      // 300 and 100 come back as {100, 300}.
      for (const auto& t : db->get_index<transaction_multi_index, by_expiration>()) out.push_back(t.expiration.sec_since_epoch());
      return out;
   }
   static jx::time_point seconds(int64_t s) { return jx::time_point(jx::seconds(s)); }

   int serial = 0;
   // Declared before `db`, so that it is destroyed after it and the database closes first.
   std::unique_ptr<jx::temp_directory> dir;
   std::unique_ptr<tovarix::database> db;
};

const jx::time_point no_deadline = jx::time_point::maximum();

TEST_F(ExpiredTransactions, ReferenceTimeIsExclusive) {
   struct cleanup_case {
      const char* label;
      std::vector<uint32_t> rows;
      int64_t now;
      std::vector<uint32_t> left;
      uint32_t removed;
   };
   const std::vector<cleanup_case> cases = {
       {"empty list", {}, 100, {}, 0},
       {"expiration equal to the reference stays", {100}, 100, {100}, 0},
       {"one second later it goes", {100}, 101, {}, 1},
       {"only rows before the reference", {300, 50, 100, 99}, 100, {100, 300}, 2},
       {"none expired", {200, 300}, 100, {200, 300}, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      // SetUp runs once per test, not per case; without a new list, the rows an earlier case left
      // would count in `r.total`.
      open();
      add(c.rows);
      const auto r = remove_expired_input_transactions(*db, seconds(c.now), no_deadline);
      // The total is the size of the list before the removal: rows {300, 50, 100, 99} at 100 give
      // a total of 4 and 2 removed, 50 and 99.
      EXPECT_EQ(r.total, c.rows.size());
      EXPECT_EQ(r.removed, c.removed);
      EXPECT_EQ(left(), c.left);
   }
}

TEST_F(ExpiredTransactions, PastDeadlineRemovesOneEarliestRowPerCall) {
   add({30, 10, 20, 40});
   const jx::time_point past = jx::time_point::now() - jx::seconds(1);
   // At 35 the rows 10, 20 and 30 are expired, yet a deadline that has already passed lets one go,
   // because it is tested only after a removal. Repeated calls therefore still make progress.
   auto r = remove_expired_input_transactions(*db, seconds(35), past);
   EXPECT_EQ(r.removed, 1u);
   EXPECT_EQ(left(), (std::vector<uint32_t>{20, 30, 40})) << "the earliest went first";
   r = remove_expired_input_transactions(*db, seconds(35), past);
   EXPECT_EQ(r.total, 3u);
   EXPECT_EQ(left(), (std::vector<uint32_t>{30, 40}));
}

TEST_F(ExpiredTransactions, TheDeadlineIsTheCallersClocks) {
   // The deadline lies in the process's past; the caller's clock stands before it or at it.
   const jx::time_point deadline = jx::time_point::now() - jx::seconds(3600);
   // The two clocks differ by one microsecond, which pins the comparison: a clock equal to the
   // deadline already stops the removal. Reading the process's clock instead would leave {20, 30,
   // 40} in the first case too.
   const struct {
      const char* what;
      jx::time_point clock_at;
      std::vector<uint32_t> left;
   } rows[] = {
       {"before the deadline: every expired row goes", deadline - jx::microseconds(1), {40}},
       {"at the deadline: the earliest only", deadline, {20, 30, 40}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      open();
      add({30, 10, 20, 40});
      const auto at = r.clock_at;
      remove_expired_input_transactions(*db, seconds(35), deadline, [at] { return at; });
      EXPECT_EQ(left(), r.left);
   }
}

TEST_F(ExpiredTransactions, RemovalsAreUndoneWithTheSession) {
   add({10, 20});
   {
      // The session is never pushed, so its destructor at the end of the block puts both rows
      // back.
      auto session = db->start_undo_session(true);
      remove_expired_input_transactions(*db, seconds(100), no_deadline);
      EXPECT_TRUE(left().empty());
   }
   EXPECT_EQ(left(), (std::vector<uint32_t>{10, 20}));
}

TEST_F(ExpiredTransactions, ReadOnlyDatabaseRefusesBeforeRemoving) {
   add({10});
   // The writable database closes first; the read-only one then opens the same directory and finds
   // the row there.
   db.reset();
   db = std::make_unique<tovarix::database>(dir->path(), tovarix::database::read_only, 8u << 20);
   db->add_index<transaction_multi_index>();
   try {
      remove_expired_input_transactions(*db, seconds(100), no_deadline);
      ADD_FAILURE() << "no throw";
   } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "attempting to get mutable index in read-only mode");
   }
   // The row is still there, so the refusal came before any removal.
   EXPECT_EQ(left(), (std::vector<uint32_t>{10}));
}

}  // namespace
