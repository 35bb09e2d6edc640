// What contract tables report to the deep-mind log: the table and row lines of a scripted
// sequence, the description of the next RAM change, and silence in transient transactions.

#include "support/log_capture.hpp"
#include "support/table_test_chain.hpp"

#include <korvo/chain/deep_mind.hpp>

#include <sstream>
#include <string>
#include <vector>

using namespace table_test;

namespace {

// Runs scripted table calls on a chain whose deep-mind handler writes to the default logger, then
// compares the captured messages with expected text. Control goes from chain.run into the scripted
// action and from there to the handler, and the log capture holds what was written. Table and row
// lines are compared whole, while RAM lines first lose one field that depends on account history.
// The dry-run test uses the same fixture and expects no table or row lines.
const name scope = n("scope");
const name tbl = n("tbl");
const name row_key = n("row");

class TableDeepMind : public ::testing::Test {
 protected:
   void SetUp() override { chain.deep_mind = &handler; }

   /// The table and row lines written so far.
   std::vector<std::string> table_lines() const {
      std::vector<std::string> out;
      for (const auto& m : capture.messages())
         if (m.rfind("TBL_OP", 0) == 0 || m.rfind("DB_OP", 0) == 0) out.push_back(m);
      return out;
   }

   brivon_test::log_capture capture;
   deep_mind_handler handler{jx::logger::default_logger()};
   // Members are destroyed in reverse order, so the chain goes first and the handler address given
   // to it in SetUp stays valid for its whole life.
   table_chain chain;
};

TEST_F(TableDeepMind, a_scripted_sequence_writes_its_table_and_row_lines) {
   chain.run(alice, {alice, bob}, [&](apply_context& c) {
      const int32_t itr = c.db_store_i64(scope, tbl, alice, row_key.to_uint64_t(), "ab", 2);
      c.db_update_i64(itr, bob, "c", 1);
      // The primary row still exists here, so adding and removing an index entry neither creates
      // nor removes the table, and neither step writes a DB_OP line.
      const int32_t secondary = c.idx64.store(scope.to_uint64_t(), tbl.to_uint64_t(), alice, 1, 5);
      c.idx64.remove(secondary);
      c.db_remove_i64(itr);
   });
   const std::vector<std::string> expected = {
      "TBL_OP INS 0 alice scope tbl alice",
      "DB_OP INS 0 alice alice scope tbl row 6162",
      "DB_OP UPD 0 alice:bob alice scope tbl row 6162:63",
      "DB_OP REM 0 bob alice scope tbl row 63",
      "TBL_OP REM 0 alice scope tbl alice",
   };
   EXPECT_EQ(table_lines(), expected);

   // Each RAM line carries the description given just before its change (the account's new
   // usage, which depends on the accounts' history, is left out here).
   const std::string secondary_id = "alice:scope:tbl:" + name(1).to_string();
   // A row costs 112 plus its value size: 114 for "ab", 113 for "c". A change of payer refunds
   // alice in full and charges bob in full, and by the end the deltas of both accounts sum to
   // zero.
   const std::vector<std::string> expected_ram = {
      "RAM_OP 0 alice:scope:tbl table add create_table alice 112",
      "RAM_OP 0 alice:scope:tbl:row table_row add primary_index_add alice 114",
      "RAM_OP 0 alice:scope:tbl:row table_row remove primary_index_update_remove_old_payer alice -114",
      "RAM_OP 0 alice:scope:tbl:row table_row add primary_index_update_add_new_payer bob 113",
      "RAM_OP 0 " + secondary_id + " secondary_index add secondary_index_add alice 128",
      "RAM_OP 0 " + secondary_id + " secondary_index remove secondary_index_remove alice -128",
      "RAM_OP 0 alice:scope:tbl:row table_row remove primary_index_remove bob -113",
      "RAM_OP 0 alice:scope:tbl table remove remove_table alice -112",
   };
   std::vector<std::string> ram;
   for (const auto& m : capture.messages()) {
      if (m.rfind("RAM_OP", 0) != 0) continue;
      std::vector<std::string> fields;
      std::istringstream in(m);
      for (std::string f; in >> f;) fields.push_back(f);
      // The erase below takes index 7, so a line with fewer fields must be reported and skipped
      // before it gets there.
      if (fields.size() != 9) {
         ADD_FAILURE() << "RAM line of unexpected shape: " << m;
         continue;
      }
      // Index 7 is the usage total, between the payer at 6 and the delta at 8.
      fields.erase(fields.begin() + 7);
      std::string line;
      for (const auto& f : fields) line += (line.empty() ? "" : " ") + f;
      ram.push_back(line);
   }
   EXPECT_EQ(ram, expected_ram);
}

TEST_F(TableDeepMind, transient_transactions_write_nothing) {
   table_chain::push_options dry_run;
   dry_run.type = transaction_metadata::trx_type::dry_run;
   chain.run(
      alice, {alice},
      [&](apply_context& c) {
         const int32_t itr = c.db_store_i64(scope, tbl, alice, 1, "ab", 2);
         c.db_remove_i64(itr);
      },
      {}, dry_run);
   EXPECT_TRUE(table_lines().empty());
   // No table description such as create_table is left waiting for the next RAM change.
   EXPECT_EQ(handler.get_pending_ram_trace().event_id, "generic");
}

}  // namespace
