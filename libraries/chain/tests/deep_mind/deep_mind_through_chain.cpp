// Deep-mind lines of whole transactions run through the test chain: creation of top-level
// actions, notifications and inline actions with the action counter as execution advances,
// a failed transaction, a delayed transaction, and a transient one that writes nothing.

#include "support/chain_fixture.hpp"

#include <korvo/chain/deep_mind.hpp>

#include <jx/crypto/hex.hpp>
#include <jx/io/raw.hpp>
#include <jx/log/dmlog_appender.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace chain_test;

namespace {

const name alice = n("alice");
const name bob = n("bob");
const name carol = n("carol");
const name active = n("active");

class DeepMindThroughChain : public ::testing::Test {
 protected:
   void SetUp() override {
      chain.activate_all_features();
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
      chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_2);
      for (name a : {alice, bob, carol}) {
         chain.create_account(a);
         chain.grant_code_permission(a);
      }
      file = chain.dir.path() / "dmlog.txt";
      auto l = jx::logger::get("dm-chain");
      l.set_log_level(jx::log_level::debug);
      l.add_appender(
          std::make_shared<jx::dmlog_appender>(jx::variant(jx::mutable_variant_object("file", file.string()))));
      handler.update_logger("dm-chain");
      chain.deep_mind = &handler;
   }

   std::vector<std::string> lines() const {
      std::ifstream in(file);
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
   }

   basic_test_chain<> chain;
   deep_mind_handler handler;
   std::filesystem::path file;
};

TEST_F(DeepMindThroughChain, creation_lines_follow_the_execution_count) {
   chain.set_apply_handler(alice, alice, n("go"), [](apply_context& c) {
      c.require_recipient(bob);
      c.require_recipient(bob);  // already on the list: no line
      c.execute_inline(action({{alice, active}}, bob, n("frombob"), {}));
      c.execute_context_free_inline(action({}, carol, n("cfa"), {}));
   });
   chain.set_apply_handler(alice, alice, n("boom"), [](apply_context& c) {
      c.require_recipient(bob);
      throw std::runtime_error("boom");
   });

   // Executions: alice (0), bob notified (1), the context-free inline (2), the inline (3);
   // the second top-level action is created after four completed executions.
   chain.push_transaction(chain.make_transaction(
       {action({{alice, active}}, alice, n("go"), {}), action({{alice, active}}, alice, n("second"), {})}));
   EXPECT_EQ(handler.current_action_id(), 0u);  // the context ended

   // A failed action does not count; the next transaction starts from 0 again.
   EXPECT_ANY_THROW(chain.push_action(alice, n("boom"), {{alice, active}}, {}));
   EXPECT_EQ(handler.current_action_id(), 0u);

   // Transient: no line at all.
   basic_test_chain<>::push_options dry;
   dry.type = transaction_metadata::trx_type::dry_run;
   chain.push_action(alice, n("second"), {{alice, active}}, {}, dry);

   // The resource manager reports the successful transaction's usage in between; only that one.
   std::vector<std::string> creation, usage;
   for (const std::string& l : lines())
      (l.starts_with("DMLOG CREATION_OP ") ? creation : usage).push_back(l);
   EXPECT_EQ(creation, (std::vector<std::string>{
                           "DMLOG CREATION_OP ROOT 0",
                           "DMLOG CREATION_OP NOTIFY 0",
                           "DMLOG CREATION_OP INLINE 0",
                           "DMLOG CREATION_OP CFA_INLINE 0",
                           "DMLOG CREATION_OP ROOT 4",
                           "DMLOG CREATION_OP ROOT 0",
                           "DMLOG CREATION_OP NOTIFY 0",
                       }));
   ASSERT_EQ(usage.size(), 1u);
   EXPECT_TRUE(usage[0].starts_with("DMLOG RLIMIT_OP ACCOUNT_USAGE UPD {\"owner\":\"alice\"")) << usage[0];
}

TEST_F(DeepMindThroughChain, delayed_transaction_reports_its_row) {
   transaction t = chain.make_transaction({action({{alice, active}}, alice, n("later"), {})});
   t.delay_sec = 30;
   chain.push_transaction(t);
   const transaction_id_type id = chain.packed->id();
   const auto* row = chain.state->find<generated_transaction_object, by_trx_id>(id);
   ASSERT_NE(row, nullptr);
   const std::string times = chain.block_time.to_iso_string() + " " +
                             (chain.block_time + jx::seconds(30)).to_iso_string() + " " +
                             (chain.block_time + jx::seconds(630)).to_iso_string();
   // The sender is the empty name: two blanks after the action counter.
   const auto written = lines();
   ASSERT_FALSE(written.empty());
   EXPECT_EQ(written[0], "DMLOG DTRX_OP PUSH_CREATE 0  " + jx::variant(transaction_id_to_sender_id(id)).as_string() +
                             " alice " + times + " " + id.str() + " " +
                             jx::to_hex(jx::raw::pack(chain.packed->get_signed_transaction())));
   // The RAM change that follows carries this description: in its line when the resource
   // limits report to the handler, else still pending.
   const std::string ram_prefix =
       "DMLOG RAM_OP 0 " + std::to_string(row->id._id) + " deferred_trx push deferred_trx_pushed alice ";
   if (written.size() > 1) {
      EXPECT_EQ(written[1].rfind(ram_prefix, 0), 0u) << written[1];
   } else {
      EXPECT_EQ(handler.get_pending_ram_trace().event_id, std::to_string(row->id._id));
      EXPECT_STREQ(handler.get_pending_ram_trace().operation, "push");
   }
}

}  // namespace
