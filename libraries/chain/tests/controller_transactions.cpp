// The controller runs transactions in the block it builds: native actions and contracts,
// receipts, metadata and digests in the block, the applied-transaction signal, the block's
// totals, and what each kind of transaction leaves behind.

#include "controller_trx_node.hpp"
#include "exception_reading.hpp"

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace controller_test;

namespace {

TEST(ControllerTransactions, NativeActionAndContractRunInTheBuildingBlock) {
   trx_node n;
   building_block& bb = n.open_block();

   auto created = n.push({trx_node::newaccount_action(name("alice"))});
   ASSERT_FALSE(created->except) << created->except->to_detail_string();
   ASSERT_TRUE(created->receipt);
   EXPECT_EQ(created->receipt->status, transaction_receipt_header::executed);
   EXPECT_NE((n.ctl->db().find<account_object, by_name>(name("alice"))), nullptr);

   auto code_set = n.push({trx_node::setcode_action(name("alice"), contract_code("echo.wasm"))});
   ASSERT_FALSE(code_set->except) << code_set->except->to_detail_string();

   std::vector<char> data(8, 0);
   for (char c : std::string("payload")) data.push_back(c);
   auto ran = n.push({action({{name("alice"), name("active")}}, name("alice"), name("hi"), data)});
   ASSERT_FALSE(ran->except) << ran->except->to_detail_string();
   ASSERT_EQ(ran->action_traces.size(), 1u);
   EXPECT_EQ(ran->action_traces[0].console, "hello payload");

   EXPECT_EQ(bb.pending_trx_receipts().size(), 3u);
   EXPECT_EQ(bb.pending_trx_metas().size(), 3u);
   const auto& receipt_digests = std::get<digest_deque>(bb.trx_mroot_or_receipt_digests());
   EXPECT_EQ(receipt_digests.size(), 3u);
   EXPECT_EQ(n.applied.size(), 3u);
   EXPECT_EQ(n.impl().pending->_block_report.total_cpu_usage_us,
             uint64_t(created->receipt->cpu_usage_us) + code_set->receipt->cpu_usage_us + ran->receipt->cpu_usage_us);
}

}  // namespace
