// The deep-mind lines a transaction produces as it runs through the action and transaction
// contexts: the creation of the root action, notifications, inline and context-free inline
// actions with the action counter, a deferred transaction with its RAM line, and nothing for
// transient transactions.

#include "support/chain_fixture.hpp"

#include <jx/filesystem.hpp>
#include <jx/log/dmlog_appender.hpp>
#include <jx/log/logger_config.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace chain_test;

namespace {

using chain_t = test_chain;

const name alice = n("alice");
const name bob = n("bob");
const name carol = n("carol");
const name active = n("active");

class ExecutionDeepMind : public ::testing::Test {
 protected:
   void SetUp() override {
      chain.activate_all_features();
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
      for (name a : {alice, bob, carol}) {
         chain.create_account(a);
         chain.grant_code_permission(a);
      }
      auto logger = jx::logger::get("execution-deep-mind");
      logger.set_log_level(jx::log_level::debug);
      logger.add_appender(std::make_shared<jx::dmlog_appender>(
          jx::variant(jx::mutable_variant_object("file", (log_dir.path() / "dmlog.txt").string()))));
      handler.update_logger("execution-deep-mind");
      chain.deep_mind = &handler;

      chain.set_apply_handler(alice, alice, n("go"), [](apply_context& c) {
         c.require_recipient(bob);
         c.execute_context_free_inline(action({}, carol, n("cfa"), {}));
         c.execute_inline(action({{alice, active}}, bob, n("inl"), {}));
      });
      chain.set_apply_handler(bob, alice, n("go"), [](apply_context& c) {
         transaction later;
         later.actions.push_back(action({{bob, active}}, bob, n("later"), {}));
         c.schedule_deferred_transaction(1, bob, std::move(later), false);
      });
   }

   /// The lines written so far that start with `prefix` (after "DMLOG ").
   std::vector<std::string> lines(const std::string& prefix) const {
      std::ifstream in(log_dir.path() / "dmlog.txt");
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) {
         if (line.rfind("DMLOG " + prefix, 0) == 0)
            out.push_back(line.substr(6));
      }
      return out;
   }

   jx::temp_directory log_dir;
   deep_mind_handler handler;
   chain_t chain;
};

TEST_F(ExecutionDeepMind, creation_lines_follow_the_action_counter) {
   chain.push_action(alice, n("go"), {{alice, active}}, {});
   EXPECT_EQ(lines("CREATION_OP"), (std::vector<std::string>{"CREATION_OP ROOT 0", "CREATION_OP NOTIFY 0",
                                                             "CREATION_OP CFA_INLINE 0", "CREATION_OP INLINE 0"}));
   // The deferred row was created in bob's run (the second action) and billed to bob.
   const auto dtrx = lines("DTRX_OP");
   ASSERT_EQ(dtrx.size(), 1u);
   EXPECT_EQ(dtrx[0].rfind("DTRX_OP CREATE 1 bob 1 bob ", 0), 0u) << dtrx[0];
   const auto* row = chain.state->find<generated_transaction_object, by_sender_id>(std::make_tuple(bob, uint128_t(1)));
   ASSERT_NE(row, nullptr);
   const std::string expected_ram = "RAM_OP 1 " + std::to_string(row->id._id) + " deferred_trx add deferred_trx_add bob " +
                                    std::to_string(chain.ram_usage(bob)) + " " +
                                    std::to_string(272 + row->packed_trx.size());
   const auto ram = lines("RAM_OP");
   ASSERT_EQ(ram.size(), 1u);
   EXPECT_EQ(ram[0], expected_ram);

   // The counter starts again with the next transaction.
   chain.produce_block();
   chain.set_apply_handler(bob, alice, n("go"), [](apply_context&) {});
   chain.push_action(alice, n("go"), {{alice, active}}, {});
   const auto creation = lines("CREATION_OP");
   ASSERT_EQ(creation.size(), 8u);
   EXPECT_EQ(creation[4], "CREATION_OP ROOT 0");
}

TEST_F(ExecutionDeepMind, a_deferred_row_that_clashes_is_logged_before_the_clash) {
   // Without the unique deferred ids the same transaction sent under two sender ids has one
   // id: the second row clashes with the first when it enters the indices.
   chain.active_features.erase(builtin_protocol_feature_t::no_duplicate_deferred_id);
   chain.set_apply_handler(bob, alice, n("go"), [](apply_context& c) {
      transaction later;
      later.actions.push_back(action({{bob, active}}, bob, n("later"), {}));
      c.schedule_deferred_transaction(1, bob, transaction(later), false);
      c.schedule_deferred_transaction(2, bob, std::move(later), false);
   });
   std::string refusal;
   try {
      chain.push_action(alice, n("go"), {{alice, active}}, {});
   } catch (const jx::exception& e) {
      refusal = e.to_detail_string();
   } catch (const std::exception& e) {
      refusal = e.what();
   }
   EXPECT_NE(refusal.find("could not insert object, most likely a uniqueness constraint was violated"), std::string::npos)
       << refusal;
   const auto dtrx = lines("DTRX_OP");
   ASSERT_EQ(dtrx.size(), 2u);
   EXPECT_EQ(dtrx[0].rfind("DTRX_OP CREATE 1 bob 1 bob ", 0), 0u) << dtrx[0];
   // The same transaction, times and payer: only the sender id differs.
   std::string second = dtrx[0];
   second.replace(0, 27, "DTRX_OP CREATE 1 bob 2 bob ");
   EXPECT_EQ(dtrx[1], second);
   const auto* kept = chain.state->find<generated_transaction_object, by_sender_id>(std::make_tuple(bob, uint128_t(1)));
   EXPECT_EQ(kept, nullptr) << "the failed transaction keeps no row";
}

TEST_F(ExecutionDeepMind, transient_transactions_write_nothing) {
   chain.set_apply_handler(alice, alice, n("look"), [](apply_context& c) { c.require_recipient(bob); });
   chain_t::push_options dry;
   dry.type = transaction_metadata::trx_type::dry_run;
   chain.push_action(alice, n("look"), {{alice, active}}, {}, dry);
   EXPECT_TRUE(lines("").empty());
}

}  // namespace
