// The resource limits manager: staging and applying account limits, block parameters and
// block usage, billing of CPU, NET and RAM, and the limit queries, with the deep-mind reports
// each operation makes.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/resource_limits.hpp>

#include "support/exception_reading.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace korvo::chain;
using namespace korvo::chain::resource_limits;

namespace {

// Turns each report into one short string, so that a test can compare the content, number and
// order of reports with a single vector.
struct recorder : resource_limits_deep_mind {
   std::vector<std::string> events;
   void on_init_resource_limits(const resource_limits_config_object&, const resource_limits_state_object& s) override {
      events.push_back("init " + std::to_string(s.virtual_cpu_limit));
   }
   void on_newaccount_resource_limits(const resource_limits_object& l, const resource_usage_object&) override {
      events.push_back("newaccount " + l.owner.to_string());
   }
   void on_set_account_limits(const resource_limits_object& l) override {
      events.push_back("set " + l.owner.to_string() + " " + std::to_string(l.ram_bytes));
   }
   void on_update_resource_limits_state(const resource_limits_state_object& s) override {
      events.push_back("state " + std::to_string(s.total_ram_bytes));
   }
   void on_update_resource_limits_config(const resource_limits_config_object&) override { events.push_back("config"); }
   void on_update_account_usage(const resource_usage_object& u) override {
      events.push_back("usage " + u.owner.to_string());
   }
   // Here usage is the total after the change, and delta is the signed change that led to it.
   void on_ram_event(name account, uint64_t usage, int64_t delta) override {
      events.push_back("ram " + account.to_string() + " " + std::to_string(usage) + " " + std::to_string(delta));
   }
};

// Runs a real manager on a database in a temporary directory. No undo session is opened, so
// whatever a failing call has already written stays in place for the lines that follow it.
class Manager : public ::testing::Test {
 protected:
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      // The callback yields the recorder for normal calls and null for transient ones, which is
      // why transient operations leave no event.
      rlm = std::make_unique<resource_limits_manager>(
          *db, [this](bool transient) -> resource_limits_deep_mind* { return transient ? nullptr : &dm; });
      // The tables must exist before initialize_database can create the config and state rows in
      // them.
      rlm->add_indices();
      rlm->initialize_database();
   }
   // Small windows and limits for worked figures.
   void set_cpu_window(uint32_t w) {
      // Sets the CPU and the NET window to the same value.
      db->modify(db->get<resource_limits_config_object>(),
                 [&](auto& c) { c.account_cpu_usage_average_window = c.account_net_usage_average_window = w; });
   }
   // Overwrites the totals directly. Call it after process_account_limit_updates, which adjusts
   // the same weights, or the chosen figures will shift. An account's share is then window ×
   // virtual limit × its weight / total weight.
   void set_state(uint64_t virtual_cpu, uint64_t total_cpu, uint64_t virtual_net, uint64_t total_net) {
      db->modify(db->get<resource_limits_state_object>(), [&](auto& s) {
         s.virtual_cpu_limit = virtual_cpu;
         s.total_cpu_weight = total_cpu;
         s.virtual_net_limit = virtual_net;
         s.total_net_weight = total_net;
      });
   }
   // The result is ordered RAM, NET, CPU, and -1 stands for unlimited.
   std::vector<int64_t> limits(const char* a) {
      int64_t ram = 0, net = 0, cpu = 0;
      rlm->get_account_limits(name(a), ram, net, cpu);
      return {ram, net, cpu};
   }
   const resource_limits_state_object& state() { return db->get<resource_limits_state_object>(); }

   // Members are destroyed in reverse order, so the manager goes before the recorder and database
   // it refers to, and the directory is removed last.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   recorder dm;
   std::unique_ptr<resource_limits_manager> rlm;
};

TEST_F(Manager, FreshDatabase) {
   // The virtual limit starts at the block maximum, not at maximum × multiplier.
   EXPECT_EQ(rlm->get_virtual_block_cpu_limit(), 200000u);
   EXPECT_EQ(rlm->get_virtual_block_net_limit(), 1048576u);
   EXPECT_EQ(rlm->get_block_cpu_limit(), 200000u);
   EXPECT_EQ(rlm->get_block_net_limit(), 1048576u);
   EXPECT_EQ(dm.events, (std::vector<std::string>{"init 200000"}));
   rlm->initialize_account(name("alice"), false);
   rlm->initialize_account(name("bob"), true);  // transient: not reported
   EXPECT_EQ(limits("alice"), (std::vector<int64_t>{-1, -1, -1}));
   // The owner is unique among the rows, so a second creation fails in the database and adds no
   // usage row, as the count below shows.
   EXPECT_THROW(rlm->initialize_account(name("alice"), false), std::logic_error);
   EXPECT_EQ(db->get_index<resource_usage_object_index>().size(), 2u);
   EXPECT_EQ(dm.events.back(), "newaccount alice");
}

TEST_F(Manager, SetAccountLimitsReportsStricterRam) {
   struct row {
      int64_t from, to;
      bool stricter;
   };
   // A change is stricter when the new quota is not negative and is either below the old one or
   // replaces an unlimited one. Any negative quota counts as unlimited, so 0 to -5 is a loosening,
   // and an equal quota is not stricter.
   const std::vector<row> rows = {{-1, 1000, true}, {1000, 2000, false}, {1000, -1, false},
                                  {1000, 1000, false}, {1000, 999, true},  {-1, -1, false},
                                  {5, 0, true},        {-1, 0, true},      {0, -5, false}};
   uint64_t n = 1;
   for (const auto& r : rows) {
      SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
      // Names are made from raw numbers to get a new account for each row. Counting starts at 1
      // because 0 is the empty name.
      const name a(n++);
      rlm->initialize_account(a, false);
      rlm->set_account_limits(a, r.from, 1, 1, false);
      // The comparison is with the pending row, not the active one. The active quota is still -1
      // here, and measured against that, 1000 to 2000 would wrongly count as stricter.
      EXPECT_EQ(rlm->set_account_limits(a, r.to, 1, 1, false), r.stricter);
   }
   // Both calls of one block share one pending row.
   EXPECT_EQ(db->get_index<resource_limits_object_index>().size(), 2 * rows.size());
}

TEST_F(Manager, LimitsApplyAtTheNextBlockInOwnerOrder) {
   for (const char* a : {"zed", "alice", "bob"}) rlm->initialize_account(name(a), false);
   rlm->set_account_limits(name("zed"), 100, 10, 20, false);
   rlm->set_account_limits(name("alice"), 1000, 1, 2, false);
   EXPECT_EQ(limits("zed"), (std::vector<int64_t>{100, 10, 20})) << "staged values are visible at once";
   EXPECT_EQ(state().total_ram_bytes, 0u) << "totals wait for the block";
   dm.events.clear();
   rlm->process_account_limit_updates();
   // The state report comes once, after both rows are applied.
   EXPECT_EQ(dm.events, (std::vector<std::string>{"state 1100"}));
   // The totals are plain sums of the applied weights: 20 + 2 for CPU and 10 + 1 for NET.
   EXPECT_EQ(state().total_cpu_weight, 22u);
   EXPECT_EQ(state().total_net_weight, 11u);
   EXPECT_EQ(db->get_index<resource_limits_object_index>().size(), 3u) << "pending rows are gone";

   // Applying a row takes the old value out of the total and puts the new one in, with negative
   // values counted as nothing. RAM goes from 1100 to 1000, NET from 11 to 1, and CPU from 22 - 20
   // + 5 to 7.
   rlm->set_account_limits(name("zed"), -1, -1, 5, false);
   rlm->process_account_limit_updates();
   EXPECT_EQ(state().total_ram_bytes, 1000u);
   EXPECT_EQ(state().total_net_weight, 1u);
   EXPECT_EQ(state().total_cpu_weight, 7u);
   EXPECT_EQ(limits("zed"), (std::vector<int64_t>{-1, -1, 5}));

   dm.events.clear();
   rlm->process_account_limit_updates();
   EXPECT_EQ(dm.events, (std::vector<std::string>{"state 1000"})) << "reported with nothing pending";
}

TEST_F(Manager, FoldingRefusesInconsistentTotals) {
   rlm->initialize_account(name("alice"), false);
   rlm->set_account_limits(name("alice"), 50, -1, -1, false);
   rlm->process_account_limit_updates();
   // Puts the total one below alice's active 50, so that taking her old value out would go under
   // zero.
   db->modify(state(), [](auto& s) { s.total_ram_bytes = 49; });
   rlm->set_account_limits(name("alice"), 10, -1, -1, false);
   try {
      rlm->process_account_limit_updates();
      ADD_FAILURE() << "no throw";
   } catch (const rate_limiting_state_inconsistent& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "underflow when reverting old value to ${which}");
      EXPECT_EQ(chain_test::arg(e, 0, "which"), "ram_bytes");
   }
   rlm->initialize_account(name("bob"), false);
   // alice's row is still pending (no undo session here); let it apply this time.
   db->modify(state(), [](auto& s) {
      // 50 lets alice's change go through as 50 - 50 + 10. Her weights are unlimited and leave the
      // CPU total alone, so bob's weight 2 is what pushes UINT64_MAX - 1 over the top.
      s.total_ram_bytes = 50;
      s.total_cpu_weight = UINT64_MAX - 1;
   });
   rlm->set_account_limits(name("bob"), -1, -1, 2, false);
   try {
      rlm->process_account_limit_updates();
      ADD_FAILURE() << "no throw";
   } catch (const rate_limiting_state_inconsistent& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "overflow when applying new value to ${which}");
   }
}

TEST_F(Manager, BlockParameters) {
   dm.events.clear();
   rlm->set_block_parameters(default_cpu_limit_parameters, default_net_limit_parameters);
   EXPECT_TRUE(dm.events.empty()) << "unchanged parameters write nothing";
   auto cpu = default_cpu_limit_parameters;
   cpu.max = 300000;
   auto bad = default_net_limit_parameters;
   bad.periods = 0;
   // The CPU set is valid and changed, the NET set is not. Both must be validated before either is
   // stored, which the unchanged maximum below confirms.
   EXPECT_THROW(rlm->set_block_parameters(cpu, bad), resource_limit_exception);
   EXPECT_EQ(db->get<resource_limits_config_object>().cpu_limit_parameters.max, 200000u);
   rlm->set_block_parameters(cpu, default_net_limit_parameters);
   EXPECT_EQ(dm.events, (std::vector<std::string>{"config"}));
   // With nothing billed yet, the remaining block limit equals the new maximum at once.
   EXPECT_EQ(rlm->get_block_cpu_limit(), 300000u);
}

TEST_F(Manager, BlockUsageFoldsIntoAveragesAndVirtualLimits) {
   rlm->initialize_account(name("alice"), false);
   rlm->add_transaction_usage({name("alice")}, 100, 200, 1, false);
   // The remaining limit is the block maximum minus the pending usage, so billing shows before the
   // block is closed.
   EXPECT_EQ(rlm->get_block_cpu_limit(), 200000u - 100);
   rlm->process_block_usage(5);
   EXPECT_EQ(state().pending_cpu_usage, 0u);
   EXPECT_EQ(state().pending_net_usage, 0u);
   // 100 units over 120 periods are 833333.3 millionths, and a contribution rounds up, hence the +
   // 1.
   EXPECT_EQ(state().average_block_cpu_usage.value_ex, 100u * 1000000 / 120 + 1);
   EXPECT_EQ(state().average_block_net_usage.value_ex, 200u * 1000000 / 120 + 1);
   // The new average rounds up to 1, far below the target of 20000, so the virtual limit expands:
   // 200000 × 1000 / 999 = 200200.
   EXPECT_EQ(rlm->get_virtual_block_cpu_limit(), 200200u);
   // The averages were last moved at block 5, and an earlier block number is refused as an ordinal
   // going backwards.
   EXPECT_THROW(rlm->process_block_usage(4), resource_limit_exception);
}

TEST_F(Manager, BillingWorkedFigures) {
   rlm->initialize_account(name("alice"), false);
   rlm->set_account_limits(name("alice"), -1, -1, 1, false);
   rlm->process_account_limit_updates();
   set_cpu_window(3);
   set_state(50, 2, 0, 0);  // capacity 150, alice allowed 75
   rlm->add_transaction_usage({name("alice")}, 1, 0, 0, false);
   // A reference to the stored row, not a copy, so it shows what later bills write.
   const auto& alice_usage = db->get<resource_usage_object, by_owner>(name("alice"));
   EXPECT_EQ(alice_usage.cpu_usage.value_ex, 333334u);
   // Queries round the same usage up: 1.000002 -> 2.
   auto [cpu, greylisted] = rlm->get_account_cpu_limit_ex(name("alice"));
   EXPECT_EQ(cpu.used, 2);
   EXPECT_EQ(cpu.allowed, 75);
   EXPECT_EQ(cpu.available, 73);
   EXPECT_FALSE(greylisted);
   // 74 more reach used == allowed (billing rounds down: 75.000002 -> 75) and pass.
   rlm->add_transaction_usage({name("alice")}, 74, 0, 0, false);
   try {
      // The stored average is now 25000001. One more unit adds 333334, and 25333335 × 3 / 1000000
      // rounds down to 76, which is over the allowed 75.
      rlm->add_transaction_usage({name("alice")}, 1, 0, 0, false);
      ADD_FAILURE() << "no throw";
   } catch (const tx_cpu_usage_exceeded& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "n"), "alice");
      EXPECT_EQ(chain_test::arg(e, 0, "cpu_used_in_window"), "76");
      EXPECT_EQ(chain_test::arg(e, 0, "max_user_use_in_window"), "75");
   }
   // The accounts are checked before the block total is raised, so the total holds just the two
   // accepted bills, 1 + 74.
   EXPECT_EQ(state().pending_cpu_usage, 75u) << "a failed bill leaves the block total alone";
   // Queries round usage up, which puts it above 75 here; the difference is cut off at 0.
   auto [after, g2] = rlm->get_account_cpu_limit_ex(name("alice"));
   EXPECT_EQ(after.available, 0) << "never negative";
}

TEST_F(Manager, BillingOrderAndSkippedChecks) {
   for (const char* a : {"alice", "bob", "carol"}) rlm->initialize_account(name(a), false);
   rlm->set_account_limits(name("alice"), -1, 1, 1, false);
   // Weight 0 differs from -1: the account is limited, and its share is zero, so a single unit is
   // already too much.
   rlm->set_account_limits(name("bob"), -1, 1, 0, false);  // bob: no CPU share at all
   rlm->process_account_limit_updates();
   set_cpu_window(3);
   set_state(50, 2, 50, 2);
   dm.events.clear();
   // Accounts are processed in name order, each one updated, reported and then checked before the
   // next is touched. What was written for alice and bob before the throw is left for the caller's
   // undo.
   EXPECT_THROW(rlm->add_transaction_usage({name("alice"), name("bob"), name("carol")}, 1, 1, 0, false),
                tx_cpu_usage_exceeded);
   // alice passes, bob is updated and reported, then fails; carol is untouched.
   EXPECT_EQ(dm.events, (std::vector<std::string>{"usage alice", "usage bob"}));
   // Stays valid for the later bill, which is read through the same reference.
   const auto& carol_usage = db->get<resource_usage_object, by_owner>(name("carol"));
   EXPECT_EQ(carol_usage.cpu_usage.value_ex, 0u);
   // carol is unlimited: updated, never checked; a transient bill is not reported.
   dm.events.clear();
   rlm->add_transaction_usage({name("carol")}, 1000, 1000, 0, true);
   EXPECT_TRUE(dm.events.empty());
   EXPECT_EQ(carol_usage.cpu_usage.consumed, 1000u);
   // Zero total weight skips every check.
   set_state(50, 0, 50, 0);
   // bob has weight 0 and failed on one unit above, but with no total weight there is no share to
   // compute, and 1000 units pass.
   rlm->add_transaction_usage({name("bob")}, 1000, 1000, 0, false);
}

TEST_F(Manager, BlockTotals) {
   // An empty account set still bills the block; equal to the maximum passes, CPU is checked first.
   rlm->add_transaction_usage({}, 200000, 1048576, 0, false);
   try {
      // Both totals go one over their maximum, so the message shows which check runs first.
      rlm->add_transaction_usage({}, 1, 1, 0, false);
      ADD_FAILURE() << "no throw";
   } catch (const block_resource_exhausted& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Block has insufficient cpu resources");
   }
   // Unlike a failed account check, a failed block check comes after the totals were raised.
   // Pending CPU is 200001, and 200000 - 200001 wraps to UINT64_MAX.
   EXPECT_EQ(rlm->get_block_cpu_limit(), UINT64_MAX) << "subtraction wraps";
   // Clears the CPU excess only. Pending NET is still 1048577, so even a bill of zero fails below,
   // now on NET.
   db->modify(state(), [](auto& s) { s.pending_cpu_usage = 0; });
   try {
      rlm->add_transaction_usage({}, 0, 0, 0, false);
      ADD_FAILURE() << "no throw";
   } catch (const block_resource_exhausted& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Block has insufficient net resources");
   }
}

TEST_F(Manager, UpdateAccountUsageDecaysOnly) {
   rlm->initialize_account(name("alice"), false);
   rlm->add_transaction_usage({name("alice")}, 1000, 0, 10, false);
   const auto& u = db->get<resource_usage_object, by_owner>(name("alice"));
   // Must be a copy, because u follows the row as it changes.
   const auto before = u.cpu_usage;
   dm.events.clear();
   rlm->update_account_usage({name("alice")}, 10);
   EXPECT_EQ(u.cpu_usage, before) << "same slot: unchanged";
   // 86400 slots are half of the default account window of 172800, so half of the average remains.
   rlm->update_account_usage({name("alice")}, 10 + 86400);
   EXPECT_EQ(u.cpu_usage.value_ex, before.value_ex / 2);
   EXPECT_EQ(u.cpu_usage.last_ordinal, 10u + 86400);
   // These updates change the row without making a report.
   EXPECT_TRUE(dm.events.empty());
   EXPECT_THROW(rlm->update_account_usage({name("alice")}, 9), resource_limit_exception);
}

TEST_F(Manager, RamUsage) {
   rlm->add_pending_ram_usage(name("nobody"), 0, false);  // zero delta looks nothing up
   rlm->initialize_account(name("alice"), false);
   dm.events.clear();
   rlm->add_pending_ram_usage(name("alice"), 500, false);
   // A transient change alters the usage just like any other but leaves no event, as the list
   // below shows.
   rlm->add_pending_ram_usage(name("alice"), -200, true);
   EXPECT_EQ(rlm->get_account_ram_usage(name("alice")), 300);
   EXPECT_EQ(dm.events, (std::vector<std::string>{"ram alice 500 500"}));
   struct row {
      int64_t delta;
      const char* message;
   };
   // -301 is one more than the 300 in use. INT64_MIN is the edge whose magnitude has no positive
   // int64_t counterpart.
   const std::vector<row> refusals = {{-301, "Ram usage delta would underflow UINT64_MAX"},
                                      {INT64_MIN, "Ram usage delta would underflow UINT64_MAX"}};
   for (const auto& r : refusals) {
      try {
         rlm->add_pending_ram_usage(name("alice"), r.delta, false);
         ADD_FAILURE() << r.delta;
      } catch (const transaction_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), r.message);
      }
   }
   // Taking off exactly what is in use is accepted and ends at 0.
   rlm->add_pending_ram_usage(name("alice"), -300, false);
   EXPECT_EQ(rlm->get_account_ram_usage(name("alice")), 0);
   db->modify(db->get<resource_usage_object, by_owner>(name("alice")), [](auto& u) { u.ram_usage = UINT64_MAX - 5; });
   // Five is the room left, so 6 is refused, and the 5 that follows brings the usage to UINT64_MAX
   // exactly. An unlimited quota still passes the check at that figure.
   EXPECT_THROW(rlm->add_pending_ram_usage(name("alice"), 6, false), transaction_exception);
   rlm->add_pending_ram_usage(name("alice"), 5, false);

   // Quota checks: unlimited never fails, equal passes, a pending quota counts.
   rlm->verify_account_ram_usage(name("alice"));
   db->modify(db->get<resource_usage_object, by_owner>(name("alice")), [](auto& u) { u.ram_usage = 100; });
   rlm->set_account_limits(name("alice"), 100, -1, -1, false);
   rlm->verify_account_ram_usage(name("alice"));
   // Setting a quota below the current usage does not throw by itself; the verify call is what
   // compares the two.
   rlm->set_account_limits(name("alice"), 99, -1, -1, false);
   try {
      rlm->verify_account_ram_usage(name("alice"));
      ADD_FAILURE() << "no throw";
   } catch (const ram_usage_exceeded& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "account"), "alice");
      EXPECT_EQ(chain_test::arg(e, 0, "needs"), "100");
      EXPECT_EQ(chain_test::arg(e, 0, "available"), "99");
   }
}

TEST_F(Manager, QueriesGreylistAndDecay) {
   rlm->initialize_account(name("alice"), false);
   rlm->set_account_limits(name("alice"), -1, 1, 1, false);
   rlm->process_account_limit_updates();
   // virtual limit equals the maximum: greylist 1 does not narrow (product equal, not below).
   EXPECT_FALSE(rlm->get_account_cpu_limit(name("alice"), 1).second);
   // A greylist limit caps the virtual limit at block maximum × that number and is flagged when
   // the cap is lower. Here 200000 × 999 is one below the virtual limit, so 999 narrows it and
   // 1000 does not; at equality nothing is narrowed.
   set_state(200000 * 999 + 1, 1, 1048576, 1);
   EXPECT_TRUE(rlm->get_account_cpu_limit(name("alice"), 999).second);
   EXPECT_FALSE(rlm->get_account_cpu_limit(name("alice"), 1000).second);
   set_state(200000 * 999, 1, 1048576, 1);
   EXPECT_FALSE(rlm->get_account_cpu_limit(name("alice"), 999).second);

   set_cpu_window(100);
   set_state(1000, 1, 1000, 1);
   rlm->add_transaction_usage({name("alice")}, 10, 0, 50, false);
   // Without a time argument there is nothing to decay towards, so decayed_used equals used.
   const auto plain = rlm->get_account_cpu_limit_ex(name("alice")).first;
   EXPECT_EQ(plain.used, 10);
   EXPECT_EQ(plain.decayed_used, 10);
   EXPECT_EQ(plain.last_update_time.slot, 50u);
   EXPECT_EQ(rlm->get_account_cpu_limit_ex(name("alice"), 1000, block_timestamp_type(50)).first.decayed_used, 10);
   // 50 of the window's 100 slots have passed since the last update, which leaves half of the 10
   // units. At slot 150 the whole window has passed and nothing is left.
   EXPECT_EQ(rlm->get_account_cpu_limit_ex(name("alice"), 1000, block_timestamp_type(100)).first.decayed_used, 5);
   EXPECT_EQ(rlm->get_account_cpu_limit_ex(name("alice"), 1000, block_timestamp_type(150)).first.decayed_used, 0);
   const auto& stored = db->get<resource_usage_object, by_owner>(name("alice"));
   // The decay for a query is worked out on the side, so asking about a later time does not move
   // the stored ordinal.
   EXPECT_EQ(stored.cpu_usage.last_ordinal, 50u) << "row untouched";

   // Unlimited: -1 everywhere with the real update time.
   rlm->set_account_limits(name("alice"), -1, -1, -1, false);
   const auto unlimited = rlm->get_account_cpu_limit_ex(name("alice")).first;
   EXPECT_EQ(unlimited.used, -1);
   EXPECT_EQ(unlimited.available, -1);
   EXPECT_EQ(unlimited.allowed, -1);
   EXPECT_EQ(unlimited.decayed_used, -1);
   EXPECT_EQ(unlimited.last_update_time.slot, 50u);
   EXPECT_EQ(rlm->get_account_net_limit(name("alice")), std::make_pair(int64_t(-1), false));

   // A figure past INT64_MAX fails the narrowing.
   set_state(UINT64_MAX, 1, 1000, 1);
   // The weight has to be limited again, or the query would return -1 before computing the figure
   // that is too large.
   rlm->set_account_limits(name("alice"), -1, 1, 1, false);
   EXPECT_THROW(rlm->get_account_cpu_limit(name("alice")), rate_limiting_state_inconsistent);
}

TEST_F(Manager, UnlimitedCpuOnlyForExactlyMinusOneOnTheActiveRow) {
   // An account without a row gives false and does not throw.
   EXPECT_FALSE(rlm->is_unlimited_cpu(name("nobody")));
   rlm->initialize_account(name("alice"), false);
   EXPECT_TRUE(rlm->is_unlimited_cpu(name("alice")));
   // -2 is negative as well, but the test is for exactly -1. The limits are applied first because
   // the active row is the one consulted.
   rlm->set_account_limits(name("alice"), -1, -1, -2, false);
   rlm->process_account_limit_updates();
   EXPECT_FALSE(rlm->is_unlimited_cpu(name("alice")));
   rlm->set_account_limits(name("alice"), -1, -1, -1, false);
   EXPECT_FALSE(rlm->is_unlimited_cpu(name("alice"))) << "a pending -1 does not count";
}

}  // namespace
