// Storing a delayed input transaction: the deferred row and its times, the payer, the net
// charge for the id, RAM billed against hand-computed sizes, the trace's RAM delta, the
// deep-mind lines, and the refusals.

#include <korvo/chain/transaction_context.hpp>

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/transaction_object.hpp>

#include "transaction_context/billing_controller.hpp"

#include <jx/crypto/hex.hpp>
#include <jx/io/raw.hpp>
#include <jx/log/dmlog_appender.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

std::vector<permission_level> auths(std::initializer_list<std::pair<const char*, const char*>> list) {
   std::vector<permission_level> out;
   for (const auto& [actor, perm] : list) out.push_back({name(actor), name(perm)});
   return out;
}

/// Packed size: header 13, context-free actions 1, action count 1, the first action
/// 8 + 8 + 1 + 1 = 18, the second 8 + 8 + 1 + 2 × 16 + 1 + 3 = 53, extensions 1: 87 bytes.
transaction two_actions(uint32_t delay_sec) {
   transaction t;
   t.expiration = jx::time_point_sec(1000);
   t.delay_sec = delay_sec;
   // No authorizations here, so the search for the payer has to pass over this action and find
   // alice in the next one.
   t.actions.emplace_back(std::vector<permission_level>{}, name("korvo"), name("a"), std::vector<char>{});
   t.actions.emplace_back(auths({{"alice", "active"}, {"bob", "owner"}}), name("korvo"), name("b"),
                          std::vector<char>{1, 2, 3});
   return t;
}
constexpr int64_t two_actions_size = 87;

// The tests call schedule_transaction directly, without any of the context's init methods, so
// prepare fills in the delay and the net limit by hand.
class DelayedScheduling : public ::testing::Test {
 protected:
   void SetUp() override {
      // Usage can be billed only to an account with resource rows; -1 for RAM keeps the billing
      // from reaching a limit.
      control.add_account(name("alice"), -1, -1, -1);
      control.add_account(name("bob"), -1, -1, -1);
   }

   // The context is built from ptrx and id, so it is declared after them and destroyed before
   // them. The struct is kept on the heap, which leaves their addresses fixed when the run is
   // handed back to the test.
   struct run {
      packed_transaction ptrx;
      transaction_id_type id;
      std::unique_ptr<transaction_context> ctx;
   };

   std::unique_ptr<run> prepare(transaction t, jx::microseconds delay,
                                transaction_metadata::trx_type type = transaction_metadata::trx_type::input) {
      auto r = std::make_unique<run>();
      r->ptrx = packed_transaction(std::move(t), {}, {}, packed_transaction::compression_type::none);
      r->id = r->ptrx.id();
      // Started an hour ahead: the deadlines it computes lie an hour away, which no pause of a
      // loaded machine reaches (these tests are of scheduling, not of time).
      r->ctx = std::make_unique<transaction_context>(control, r->ptrx, r->id, transaction_checktime_timer(timer),
                                                     action_digests_t::store_which_t::legacy,
                                                     jx::time_point::now() + jx::seconds(3600), type);
      // The limit of 1,000,000 bytes set with the delay is far above the 1044 reached in these
      // tests; the net-limit test lowers it.
      r->ctx->delay = delay;
      r->ctx->checked_net_limit = 1'000'000;
      return r;
   }

   const generated_transaction_object* row_of(const transaction_id_type& id) const {
      return control.database->find<generated_transaction_object, by_trx_id>(id);
   }
   size_t rows() const { return control.database->get_index<generated_transaction_multi_index>().size(); }

   platform_timer timer;
   brivon_test::billing_controller control;
};

// The transaction's own delay_sec is 0 and the 60 seconds come from the context alone; that is the
// case in which scheduling adds the net charge for the id.
TEST_F(DelayedScheduling, stores_the_row_and_bills_the_first_authorizer) {
   auto r = prepare(two_actions(0), jx::seconds(60));
   r->ctx->trace->net_usage = 1000;
   // Seeded with bob's 5 bytes so that the checks below can tell a replaced delta from one that
   // was added to.
   r->ctx->trace->account_ram_delta = account_delta(name("bob"), 5);
   r->ctx->schedule_transaction();

   const auto* row = row_of(r->id);
   ASSERT_NE(row, nullptr);
   EXPECT_EQ(row->sender, name());
   EXPECT_EQ(row->sender_id, transaction_id_to_sender_id(r->id));
   EXPECT_EQ(row->payer, name("alice"));
   EXPECT_EQ(row->published, control.block_time);
   EXPECT_EQ(row->delay_until, control.block_time + jx::microseconds(60'000'000));
   EXPECT_EQ(row->expiration, control.block_time + jx::microseconds(660'000'000));
   ASSERT_EQ(int64_t(row->packed_trx.size()), two_actions_size);
   EXPECT_EQ(std::vector<char>(row->packed_trx.data(), row->packed_trx.data() + row->packed_trx.size()),
             jx::raw::pack(static_cast<const transaction&>(r->ptrx.get_transaction())));

   // The id is charged: base 12 + 32.
   EXPECT_EQ(r->ctx->trace->net_usage, 1044u);
   // 272 + 87 bytes, replacing the earlier delta.
   EXPECT_EQ(control.rlm->get_account_ram_usage(name("alice")), 359);
   ASSERT_TRUE(r->ctx->trace->account_ram_delta.has_value());
   EXPECT_EQ(r->ctx->trace->account_ram_delta->account, name("alice"));
   EXPECT_EQ(r->ctx->trace->account_ram_delta->delta, 359);
   EXPECT_EQ(r->ctx->ram_checked_accounts, (boost::container::flat_set<name>{name("alice")}));
   EXPECT_EQ(control.rlm->get_account_ram_usage(name("bob")), 0);
}

// With delay_sec set, the 44 bytes for the id belong to the initial net usage, so scheduling must
// leave the 1000 as it is or they would be counted twice.
TEST_F(DelayedScheduling, own_delay_is_not_charged_again) {
   auto r = prepare(two_actions(10), jx::seconds(10));
   r->ctx->trace->net_usage = 1000;
   r->ctx->schedule_transaction();
   EXPECT_EQ(r->ctx->trace->net_usage, 1000u);
   ASSERT_NE(row_of(r->id), nullptr);
   EXPECT_EQ(row_of(r->id)->delay_until, control.block_time + jx::seconds(10));
}

TEST_F(DelayedScheduling, net_limit_is_checked_before_the_row_is_made) {
   auto r = prepare(two_actions(0), jx::seconds(60));
   r->ctx->trace->net_usage = 1000;
   // One byte short: 1000 + 12 + 32 = 1044. The flag on the next line selects the exception for
   // the transaction's own limit instead of the block's.
   r->ctx->checked_net_limit = 1043;
   r->ctx->net_limit_due_to_block = false;
   EXPECT_THROW(r->ctx->schedule_transaction(), tx_net_usage_exceeded);
   EXPECT_EQ(rows(), 0u);
   EXPECT_EQ(control.rlm->get_account_ram_usage(name("alice")), 0);
}

TEST_F(DelayedScheduling, no_authorization_means_the_empty_payer) {
   // The empty name needs resource rows of its own here, since RAM is billed to it as to an
   // account.
   control.add_account(name(), -1, -1, -1);
   transaction t;
   t.expiration = jx::time_point_sec(1000);
   t.actions.emplace_back(std::vector<permission_level>{}, name("korvo"), name("a"), std::vector<char>{});
   // Header 13, counts 1 + 1 + 1, the action 18: 34 bytes.
   auto r = prepare(std::move(t), jx::seconds(1));
   r->ctx->schedule_transaction();
   ASSERT_NE(row_of(r->id), nullptr);
   EXPECT_EQ(row_of(r->id)->payer, name());
   EXPECT_EQ(r->ctx->trace->account_ram_delta->account, name());
   EXPECT_EQ(r->ctx->trace->account_ram_delta->delta, 272 + 34);
}

TEST_F(DelayedScheduling, a_second_row_for_the_same_id_is_refused) {
   auto first = prepare(two_actions(10), jx::seconds(10));
   first->ctx->schedule_transaction();
   // Equal contents give an equal id. The first context's undo session is still open, so the
   // second one nests inside it and must end first.
   auto second = prepare(two_actions(10), jx::seconds(10));
   try {
      second->ctx->schedule_transaction();
      FAIL() << "no exception";
   } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "could not insert object, most likely a uniqueness constraint was violated");
   }
   second.reset();  // its undo session takes back whatever it changed
   // Keeps the first context's row and usage in the parent state; the single row and the 359 bytes
   // then show that the refused attempt left nothing.
   first->ctx->squash();
   EXPECT_EQ(rows(), 1u);
   EXPECT_EQ(control.rlm->get_account_ram_usage(name("alice")), 272 + two_actions_size);
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
   // A file that does not exist or cannot be opened yields an empty list, not an error.
   std::ifstream in(p);
   std::vector<std::string> out;
   for (std::string line; std::getline(in, line);) out.push_back(line);
   return out;
}

TEST_F(DelayedScheduling, deep_mind_reports_the_row_then_its_ram) {
   const auto file = control.dir.path() / "dmlog.txt";
   auto l = jx::logger::get("dm-delayed");
   l.set_log_level(jx::log_level::debug);
   l.add_appender(std::make_shared<jx::dmlog_appender>(jx::variant(jx::mutable_variant_object("file", file.string()))));
   deep_mind_handler handler;
   handler.update_logger("dm-delayed");
   control.handler = &handler;

   // A transient transaction: same row and billing, no line.
   {
      // The enclosing block ends this context without a squash, which undoes its row and usage, so
      // the second half starts from 0 bytes again.
      auto dry = prepare(two_actions(10), jx::seconds(10), transaction_metadata::trx_type::dry_run);
      dry->ctx->schedule_transaction();
      ASSERT_NE(row_of(dry->id), nullptr);
      EXPECT_EQ(control.rlm->get_account_ram_usage(name("alice")), 359);
      EXPECT_TRUE(read_lines(file).empty());
   }
   // Undone with its context: the row and the usage are gone again.
   EXPECT_EQ(rows(), 0u);
   EXPECT_EQ(control.rlm->get_account_ram_usage(name("alice")), 0);

   auto r = prepare(two_actions(10), jx::seconds(10));
   r->ctx->schedule_transaction();
   const auto* row = row_of(r->id);
   ASSERT_NE(row, nullptr);
   const auto lines = read_lines(file);
   ASSERT_EQ(lines.size(), 2u);
   const std::string times = (control.block_time).to_iso_string() + " " +
                             (control.block_time + jx::seconds(10)).to_iso_string() + " " +
                             (control.block_time + jx::seconds(610)).to_iso_string();
   // The two spaces enclose the sender, which is the empty name for an input transaction. The
   // times are published, delayed until and expiration: seconds 1,000,000, 1,000,010 and
   // 1,000,610.
   EXPECT_EQ(lines[0], "DMLOG DTRX_OP PUSH_CREATE 0  " + jx::variant(row->sender_id).as_string() + " alice " + times +
                           " " + r->id.str() + " " + jx::to_hex(jx::raw::pack(r->ptrx.get_signed_transaction())));
   // Total usage and change are both 359 because alice starts from 0. The row id is read from the
   // stored row instead of being assumed.
   EXPECT_EQ(lines[1], "DMLOG RAM_OP 0 " + std::to_string(row->id._id) +
                           " deferred_trx push deferred_trx_pushed alice 359 359");
   // The handler is local to this test, while the controller lives on until the fixture is
   // destroyed.
   control.handler = nullptr;
}

}  // namespace
