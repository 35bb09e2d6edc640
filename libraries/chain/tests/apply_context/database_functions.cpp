// The sixty table host functions, called by a WebAssembly contract that runs a script of
// table operations and checks each result (contracts/table_script.wat): the primary-key and
// the five secondary-key families with their own iterators, the 256-bit key length check,
// the refusals made before a function runs, and out-parameters at unaligned addresses.

#include "support/secondary_index_fixture.hpp"
#include "support/table_script.hpp"
#include "support/table_test_chain.hpp"

#include <softfloat/softfloat.hpp>

#include <cmath>
#include <memory>
#include <tuple>
#include <limits>
#include <string>

using namespace table_test;
using table_script::key;
using table_script::kind;
using table_script::segment;
using table_script::untouched;

namespace {

const name scope = n("scope");
const name tbl = n("tbl");

using engine = wasm_interface::vm_type;

// The base class is a template parameter so that one set of helpers serves both plain and
// parameterized tests. A derived fixture must call start() in SetUp before it runs a script,
// because chain is null until then.
template <typename Base>
class script_fixture : public Base {
 protected:
   // Builds a new chain, so each test begins with empty tables. alice and carol get the same
   // contract, which lets a notification sent by alice's segment run carol's segment in the same
   // action.
   void start(engine vm) {
      chain = std::make_unique<basic_table_chain<webassembly::apply_context_host>>(vm);
      code = read_contract("table_script.wasm");
      chain->set_code(alice, code);
      chain->set_code(carol, code);
   }

   /// Runs alice's script (and those of the accounts it notifies) in one action.
   transaction_trace_ptr run(const std::vector<segment>& segments, std::vector<name> actors = {alice}) {
      std::vector<permission_level> authorization;
      for (const auto& a : actors) authorization.push_back({a, active});
      auto data = table_script::action_data(segments);
      // A fresh tail keeps transaction ids apart; no segment is named after account 0.
      ++runs;
      // The tail is laid out like one more segment: 8 bytes of account, 4 bytes of length and the
      // 8-byte counter, 20 bytes in all. The counter is raised beforehand, so the first run of a
      // test sends 1.
      const uint64_t nobody = 0;
      const uint32_t length = sizeof(runs);
      data.insert(data.end(), reinterpret_cast<const char*>(&nobody), reinterpret_cast<const char*>(&nobody) + 8);
      data.insert(data.end(), reinterpret_cast<const char*>(&length), reinterpret_cast<const char*>(&length) + 4);
      data.insert(data.end(), reinterpret_cast<const char*>(&runs), reinterpret_cast<const char*>(&runs) + sizeof(runs));
      return chain->push_action(alice, n("run"), authorization, data);
   }

   /// Runs the script and expects the check of operation `op` (1-based) to fail.
   void expect_check_failure(const std::vector<segment>& segments, uint64_t op) {
      // The catch takes the contract's own check error and nothing else. A refusal by a host
      // function leaves this helper as an exception and fails the test, so a script cannot fail
      // for the wrong reason unnoticed.
      try {
         run(segments);
         ADD_FAILURE() << "script passed; expected operation " << op << " to fail";
      } catch (const korvo_assert_code_exception& e) {
         // The code is optional, so this assertion has to return before the next line would
         // dereference an empty one.
         ASSERT_TRUE(e.error_code.has_value());
         EXPECT_EQ(*e.error_code, op);
      }
   }

   std::unique_ptr<basic_table_chain<webassembly::apply_context_host>> chain;
   std::vector<char> code;
   uint64_t runs = 0;
};

class DatabaseFunctions : public script_fixture<::testing::Test> {
 protected:
   void SetUp() override { start(engine::zul_vm); }
};

/// The same scripts on the interpreter and the JIT.
class EngineFunctions : public script_fixture<::testing::TestWithParam<engine>> {
 protected:
   void SetUp() override { start(GetParam()); }
};

// Tests the checker that the other tests rely on: a contract that ignored its expected values
// would let all their scripts pass. Each script here holds one wrong expectation, and the error
// code must name the operation that has it.
TEST_F(DatabaseFunctions, a_wrong_expectation_fails_the_script_at_its_operation) {
   struct wrong {
      const char* description;
      segment script;
      uint64_t op;
   };
   // The store counts as operation 1. In the first case the stored row has iterator 0 and the end
   // is -2, so the find of key 1 returns 0 where the script expects 1, and operation 3 fails. In
   // the third, next returns -2 as expected but writes no primary key, so the expected key 1 is
   // wrong.
   const wrong cases[] = {
      {"iterator", segment(alice).store_i64(scope, tbl, alice, 1, "v", 0).end_i64(alice, scope, tbl, -2).find_i64(alice, scope, tbl, 1, 1), 3},
      {"primary key written", segment(alice).store_i64(scope, tbl, alice, 1, "v", 0).previous_i64(-2, 0, 2), 2},
      {"primary key left untouched", segment(alice).store_i64(scope, tbl, alice, 1, "v", 0).next_i64(0, -2, 1), 2},
      {"bytes read", segment(alice).store_i64(scope, tbl, alice, 1, "v", 0).get_i64(0, 4, 1, "w"), 2},
      {"byte count", segment(alice).store_i64(scope, tbl, alice, 1, "v", 0).get_i64(0, 0, 2, ""), 2},
   };
   // The cases share one chain and each stores primary key 1. That works because the failed action
   // is rolled back with its store, which the check after each case confirms.
   for (const auto& c : cases) {
      SCOPED_TRACE(c.description);
      expect_check_failure({c.script}, c.op);
      // Nothing of the failed action stays.
      EXPECT_EQ(chain->table(alice, scope, tbl), nullptr);
   }
}

// Iterators are numbered in the order rows are met, not in key order: key 5 gets 0 and key 2 gets
// 1. The end of the table is -2, and -1 means that there is no such table or no row further back.
TEST_P(EngineFunctions, primary_rows_round_trip_through_the_contract) {
   const int64_t before = chain->ram_usage(alice);
   // In key order the rows are 2 (iterator 1) and 5 (iterator 0). The lower bound of 3 is
   // therefore 0, and the upper bound of 5 is the end. A read with a zero-length buffer reports
   // the size 4 and copies nothing, while a 16-byte buffer receives just the 3 bytes of the
   // shorter row.
   segment s(alice);
   s.store_i64(scope, tbl, alice, 5, "five", 0)
      .store_i64(scope, tbl, alice, 2, "two", 1)
      .end_i64(alice, scope, tbl, -2)
      .find_i64(alice, scope, tbl, 5, 0)
      .find_i64(alice, scope, tbl, 3, -2)
      .lowerbound_i64(alice, scope, tbl, 3, 0)
      .upperbound_i64(alice, scope, tbl, 5, -2)
      .get_i64(0, 0, 4, "")
      .get_i64(0, 2, 2, "fi")
      .get_i64(1, 16, 3, "two")
      // The primary out lies at an odd address and still receives the key.
      .previous_i64(-2, 0, 5)
      .previous_i64(0, 1, 2)
      .previous_i64(1, -1)
      .next_i64(1, 0, 5)
      .next_i64(0, -2)
      .next_i64(-2, -1)
      .update_i64(1, name(), "TWO!")
      .get_i64(1, 16, 4, "TWO!")
      .remove_i64(0)
      .find_i64(alice, scope, tbl, 5, -2)
      .find_i64(alice, n("none"), tbl, 5, -1);
   run({s});
   // Removing row 5 gives back its whole charge. What stays is the table, one row and the 4 bytes
   // of "TWO!". The update passed an empty payer, which leaves the charge with alice.
   EXPECT_EQ(chain->ram_usage(alice) - before, 112 + 112 + 4);
   EXPECT_EQ(chain->table(alice, scope, tbl)->count, 1u);
}

INSTANTIATE_TEST_SUITE_P(DatabaseFunctions, EngineFunctions, ::testing::Values(engine::zul_vm, engine::zul_vm_jit));

// Removing the last row removes the table too, so a fresh request for its end gives -1. The -2
// handed out earlier is still accepted as an argument, but stepping from it in either direction
// gives -1 instead of an error.
TEST_F(DatabaseFunctions, a_removed_tables_end_iterator_leads_back_to_nothing) {
   segment s(alice);
   s.store_i64(scope, tbl, alice, 1, "x", 0)
      .end_i64(alice, scope, tbl, -2)
      .remove_i64(0)
      .end_i64(alice, scope, tbl, -1)
      .previous_i64(-2, -1)
      .next_i64(-2, -1);
   run({s});
   EXPECT_EQ(chain->table(alice, scope, tbl), nullptr);
}

// Keys rise with i in each family, so one script with one set of expected iterators serves all
// five. For i = 5, 6, 7 the floating-point keys are 3.5, 5 and 6.5. The 128-bit key holds i in its
// upper half, and the 256-bit key holds i in its first word.
key key_of(kind k, int i) {
   switch (k) {
      case kind::idx64: return key::u64(uint64_t(i) * 10);
      case kind::idx128: return key::u128((uint128_t(i) << 64) + 1);
      case kind::idx256: return key::u256(uint128_t(i), uint128_t(i) << 100);
      case kind::idx_double: return key::f64(i * 1.5 - 4);
      case kind::idx_long_double: return key::f128(secondary_test::quad(i * 1.5 - 4));
   }
   return key::u64(0);
}

// RAM billed for one secondary row. It depends on the key width alone: 128 for 8-byte keys, 144
// for 16-byte keys and 160 for 32-byte keys.
int64_t billable(kind k) {
   switch (k) {
      case kind::idx64:
      case kind::idx_double: return 128;
      case kind::idx128:
      case kind::idx_long_double: return 144;
      case kind::idx256: return 160;
   }
   return 0;
}

// The parameter pairs a key family with an engine. The chain needs just the engine; the tests read
// the family themselves.
class SecondaryFunctions : public script_fixture<::testing::TestWithParam<std::tuple<kind, engine>>> {
 protected:
   void SetUp() override { start(std::get<1>(GetParam())); }
};

// Rows are ordered by secondary key, then by primary key. The stores give (5, 9) iterator 0, (5,
// 3) iterator 1 and (7, 1) iterator 2, so the walk runs 1, 0, 2. That is why a find of key 5
// yields iterator 1 with primary key 3, although iterator 0 was stored first.
TEST_P(SecondaryFunctions, every_operation_reaches_its_own_index) {
   const kind k = std::get<0>(GetParam());
   const int64_t before = chain->ram_usage(alice);
   segment s(alice);
   s.store(key_of(k, 5), scope, tbl, alice, 9, 0)
      .store(key_of(k, 5), scope, tbl, alice, 3, 1)
      .store(key_of(k, 7), scope, tbl, alice, 1, 2)
      .end(k, alice, scope, tbl, -2)
      .find_secondary(key_of(k, 5), alice, scope, tbl, 1, 3)
      .find_secondary(key_of(k, 6), alice, scope, tbl, -2)
      .find_primary(k, alice, scope, tbl, 9, 0, key_of(k, 5))
      .find_primary(k, alice, scope, tbl, 4, -2, key::none(k))
      .lowerbound(key_of(k, 6), alice, scope, tbl, 2, key_of(k, 7), 1)
      .upperbound(key_of(k, 7), alice, scope, tbl, -2)
      .upperbound(key_of(k, 5), alice, scope, tbl, 2, key_of(k, 7), 1)
      .next(k, 1, 0, 9)
      .next(k, 0, 2, 1)
      .next(k, 2, -2)
      .next(k, -2, -1)
      .previous(k, -2, 2, 1)
      .previous(k, 1, -1)
      .update(key_of(k, 8), 2, name())
      .find_secondary(key_of(k, 8), alice, scope, tbl, 2, 1)
      .remove(k, 0)
      .find_primary(k, alice, scope, tbl, 9, -2, key::none(k))
      .find_i64(alice, scope, tbl, 9, -2);
   run({s});
   // One row of three was removed, so the table and two rows remain billed: 112 + 2 * 128 = 368
   // for 64-bit keys. The row count includes secondary rows, which is also why the closing
   // find_i64 gives -2 and not -1 with no primary row stored.
   EXPECT_EQ(chain->ram_usage(alice) - before, 112 + 2 * billable(k));
   EXPECT_EQ(chain->table(alice, scope, tbl)->count, 2u);
}

// The iterator matches, so the only thing wrong is the key: the function writes back key 5 and the
// script expects key 6. This shows for each family that the contract does compare the key bytes.
TEST_P(SecondaryFunctions, a_wrong_key_written_back_fails_the_check) {
   const kind k = std::get<0>(GetParam());
   segment s(alice);
   s.store(key_of(k, 5), scope, tbl, alice, 9, 0).find_primary(k, alice, scope, tbl, 9, 0, key_of(k, 6));
   expect_check_failure({s}, 2);
}

// Five families on two engines make ten instances of each test.
INSTANTIATE_TEST_SUITE_P(DatabaseFunctions, SecondaryFunctions,
                         ::testing::Combine(::testing::Values(kind::idx64, kind::idx128, kind::idx256,
                                                              kind::idx_double, kind::idx_long_double),
                                            ::testing::Values(engine::zul_vm, engine::zul_vm_jit)));

// Several scripts carry a second fault, such as an empty payer, the unknown iterator 99 or a
// missing table. The size error must still be the one reported, which fixes the order of the
// checks.
TEST_F(DatabaseFunctions, wide_keys_must_be_two_words_before_anything_else_is_checked) {
   // Resizes the bytes along with the word count, so the memory range handed over matches the
   // claimed length. Three words make 48 bytes with the last 16 zero, and zero words make an empty
   // key.
   auto words = [](uint32_t n) {
      key k = key::u256(1, 2);
      k.bytes.resize(n * 16, 0);
      k.words = n;
      return k;
   };
   struct wide_case {
      const char* description;
      segment script;
      uint64_t given;
   };
   const wide_case cases[] = {
      {"store of one word with an empty payer", segment(alice).store(words(1), scope, tbl, name(), 1, 0), 16},
      {"store of three words", segment(alice).store(words(3), scope, tbl, alice, 1, 0), 48},
      {"update of one word through a bad iterator", segment(alice).update(words(1), 99, alice), 16},
      {"find of one word in a missing table", segment(alice).find_secondary(words(1), alice, scope, tbl, -1), 16},
      {"find of three words", segment(alice).find_secondary(words(3), alice, scope, tbl, -1), 48},
      {"lower bound of one word", segment(alice).lowerbound(words(1), alice, scope, tbl, -1), 16},
      {"upper bound of zero words", segment(alice).upperbound(words(0), alice, scope, tbl, -1), 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.description);
      try {
         run({c.script});
         ADD_FAILURE() << "accepted";
      } catch (const db_api_exception& e) {
         ASSERT_FALSE(chain_test::formats(e).empty());
         EXPECT_EQ(chain_test::formats(e).front(),
                   "invalid size of secondary key array for idx256: given ${given} bytes but expected ${expected} bytes");
         EXPECT_EQ(chain_test::arg(e, 0, "given"), std::to_string(c.given));
         EXPECT_EQ(chain_test::arg(e, 0, "expected"), "32");
      }
   }
   // The functions without a key make no such check.
   segment ok(alice);
   ok.end(kind::idx256, alice, scope, tbl, -1).next(kind::idx256, -2, -1);
   run({ok});
}

// The lookup names a missing table and expects -1, the answer an ordinary key would get. Without
// the NaN refusal the script would pass, so the expected error can come only from that check.
TEST_F(DatabaseFunctions, nan_keys_are_refused_before_any_lookup) {
   const double nan = std::numeric_limits<double>::quiet_NaN();
   expect_error<transaction_exception>(
      [&] { run({segment(alice).lowerbound(key::f64(nan), alice, scope, n("none"), -1)}); },
      "NaN is not an allowed value for a secondary key");
   expect_error<transaction_exception>(
      [&] { run({segment(alice).store(key::f64(nan), scope, tbl, alice, 1, 0)}); },
      "NaN is not an allowed value for a secondary key");
   EXPECT_EQ(chain->table(alice, scope, tbl), nullptr);
}

// Each script obtains iterator 0 from the 64-bit index and then offers the same number to a family
// that has handed out none. The number is refused there, as each family keeps its own list.
TEST_F(DatabaseFunctions, families_share_no_iterators) {
   segment s(alice);
   s.store(key::u64(4), scope, tbl, alice, 1, 0).next(kind::idx64, 0, -2).next(kind::idx128, 0, -2);
   expect_error<invalid_table_iterator>([&] { run({s}); }, "iterator out of range");
   segment t(alice);
   t.store(key::u64(4), scope, tbl, alice, 1, 0).get_i64(0, 0, 0, "");
   expect_error<invalid_table_iterator>([&] { run({t}); }, "iterator out of range");
}

TEST_F(DatabaseFunctions, iterators_of_the_receiver_stay_valid_for_notified_contracts) {
   // alice stores and notifies carol; carol's run of the same contract reads alice's row
   // through the iterator alice was given and may not change it.
   segment receiver(alice);
   receiver.store_i64(scope, tbl, alice, 1, "shared", 0).require_recipient(carol);
   segment notified(carol);
   notified.get_i64(0, 16, 6, "shared").end_i64(alice, scope, tbl, -2).update_i64(0, name(), "x");
   expect_error<table_access_violation>([&] { run({receiver, notified}); }, "db access violation");

   // The first run was undone as a whole, so alice can store key 1 again. The find under carol
   // gives -1 because a table belongs to a code account: the same scope and table name under carol
   // is a different, absent table.
   segment reader(carol);
   reader.get_i64(0, 16, 6, "shared").find_i64(carol, scope, tbl, 1, -1);
   run({receiver, reader});
}

// Builds the transaction by hand because run() sends ordinary actions. The ordinary action with
// empty data supplies the authorization that a context-free action cannot carry.
TEST_F(DatabaseFunctions, context_free_actions_may_not_touch_tables) {
   auto data = table_script::action_data({segment(alice).end_i64(alice, scope, tbl, -1)});
   transaction trx = chain->make_transaction({action({{alice, active}}, alice, n("run"), {})});
   trx.context_free_actions.push_back(action({}, alice, n("run"), data));
   expect_error<unaccessible_api>([&] { chain->push_transaction(trx); },
                                  "only context free api's can be used in this context");
}

}  // namespace
