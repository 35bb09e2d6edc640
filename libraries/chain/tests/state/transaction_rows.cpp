// Transaction records: storing a deferred transaction's packed form (size, buffer reuse,
// limits checked before any change) and the key orders the duplicate check and the
// deferred-transaction scheduler rely on.

#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_object.hpp>

#include "support/codec_trail.hpp"
#include "support/segment_fixture.hpp"

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Samples with the same `data_bytes` and a delay of 0, 1 or 2 pack to the same size, which the
// buffer reuse check below depends on.
transaction sample(uint32_t delay, size_t data_bytes) {
   transaction t;
   t.expiration = jx::time_point_sec(1000);
   t.ref_block_num = 7;
   t.ref_block_prefix = 0x01020304;
   t.delay_sec = jx::unsigned_int(delay);
   t.actions.push_back(action({{name("alice"), name("active")}}, name("korvo.token"), name("transfer"),
                              std::vector<char>(data_bytes, 'd')));
   return t;
}

class DeferredRow : public brivon_test::segment_test {};

TEST_F(DeferredRow, SetStoresThePackedTransaction) {
   auto* row = in_segment<generated_transaction_object>();
   const transaction t = sample(0, 10);
   // The returned size is that of the packed form and must match what the row now stores.
   const uint32_t size = row->set(t);
   EXPECT_EQ(size, jx::raw::pack_size(t));
   EXPECT_EQ(brivon_test::bytes_hex(std::vector<char>(row->packed_trx.begin(), row->packed_trx.end())),
             brivon_test::bytes_hex(jx::raw::pack(t)));
   EXPECT_EQ(static_cast<unsigned char>(row->packed_trx.view().back()), 0u) << "no extensions: one zero count byte";
   EXPECT_TRUE(lies_in_segment(row->packed_trx.data()));

   // Same size, unshared: rewritten in place.
   const char* buffer = row->packed_trx.data();
   row->set(sample(1, 10));
   EXPECT_EQ(row->packed_trx.data(), buffer);
   EXPECT_EQ(jx::raw::unpack<transaction>(std::vector<char>(row->packed_trx.begin(), row->packed_trx.end())).delay_sec.value, 1u);

   // Shared with a copy (as with an undo backup): a new buffer, the copy keeps the old bytes.
   auto* backup = in_segment<generated_transaction_object>(*row);
   row->set(sample(2, 10));
   EXPECT_NE(row->packed_trx.data(), buffer);
   EXPECT_EQ(backup->packed_trx.data(), buffer);
   EXPECT_EQ(jx::raw::unpack<transaction>(std::vector<char>(backup->packed_trx.begin(), backup->packed_trx.end())).delay_sec.value, 1u);
   // `in_segment` hands out plain pointers, so the test destroys both rows itself.
   destroy(backup);
   destroy(row);
}

TEST_F(DeferredRow, RefusedTransactionsLeaveTheRowAlone) {
   auto* row = in_segment<generated_transaction_object>();
   row->set(sample(0, 3));
   // A copy of the bytes, not a view, so a change made in the row's buffer cannot change what it
   // is compared with.
   const std::string before = row->packed_trx.str();

   transaction wide = sample(0, 3);
   // One byte over the limit in a single extension. The row still has its old bytes afterwards, so
   // the limit is checked before anything is written.
   wide.transaction_extensions.emplace_back(1, std::vector<char>(jx::raw::MAX_SIZE_OF_BYTE_ARRAYS + 1));
   auto e = brivon_test::expect_throw([&] { row->set(wide); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->code(), jx::assert_exception::code_value);
   EXPECT_EQ(e->get_log().front().get_format(), "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
   EXPECT_EQ(row->packed_trx.str(), before);

   transaction exact = sample(0, 3);
   exact.transaction_extensions.emplace_back(1, std::vector<char>(jx::raw::MAX_SIZE_OF_BYTE_ARRAYS));
   transaction many = sample(0, 3);
   // Here the number of extensions is one too many, while each of them is empty.
   many.transaction_extensions.resize(jx::raw::MAX_NUM_ARRAY_ELEMENTS + 1);
   auto m = brivon_test::expect_throw([&] { row->set(many); });
   ASSERT_TRUE(m);
   EXPECT_EQ(m->get_log().front().get_format(), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(row->packed_trx.str(), before);
   destroy(row);

   // The limits themselves are accepted (on the heap, to keep the segment small).
   generated_transaction_object heap_row;
   EXPECT_EQ(heap_row.set(exact), jx::raw::pack_size(exact));
   // Dropping one brings the count to exactly the limit, which is accepted.
   many.transaction_extensions.pop_back();
   EXPECT_EQ(heap_row.set(many), jx::raw::pack_size(many));
}

TEST(TransactionKeys, OrdersOfTheDuplicateCheckAndTheScheduler) {
   using idx_t = generated_transaction_multi_index;
   idx_t rows;
   // Returns the flag from `insert`, which is false when any unique key is already taken; the row
   // is then not added.
   auto add = [&](int64_t id, uint8_t first, uint64_t sender, sender_id_type sid, int64_t delay) {
      generated_transaction_object g;
      g.id = generated_transaction_object::id_type(id);
      g.trx_id.data()[0] = static_cast<char>(first);
      g.sender = name(sender);
      g.sender_id = sid;
      g.delay_until = jx::time_point(jx::microseconds(delay));
      return rows.insert(g).second;
   };
   // This sender id has high half 1 and low half 0, the next row's has high half 0 and low half
   // all ones. Comparing the low halves first would put them the other way round.
   ASSERT_TRUE(add(0, 0x80, 1, sender_id_type{1} << 64, 5));
   ASSERT_TRUE(add(1, 0x01, 1, ~uint64_t{0}, 5));
   ASSERT_TRUE(add(2, 0x02, 0, 0, 3));
   // Each refused row repeats one key only: this one reuses the id starting with 0x01 under
   // another sender, the next one has a new id but an existing sender pair.
   EXPECT_FALSE(add(3, 0x01, 2, 0, 0)) << "one row per transaction id";
   EXPECT_FALSE(add(4, 0x03, 1, ~uint64_t{0}, 0)) << "one row per (sender, sender id)";
   std::vector<int64_t> by_trx, by_sender, delayed;
   for (const auto& r : rows.get<by_trx_id>()) by_trx.push_back(r.id._id);
   for (const auto& r : rows.get<by_sender_id>()) by_sender.push_back(r.id._id);
   for (const auto& r : rows.get<by_delay>()) delayed.push_back(r.id._id);
   // The ids begin with 0x01, 0x02 and 0x80. Row 0 comes last, so bytes compare as unsigned; as
   // signed values 0x80 would come first.
   EXPECT_EQ(by_trx, (std::vector<int64_t>{1, 2, 0}));
   EXPECT_EQ(by_sender, (std::vector<int64_t>{2, 1, 0})) << "high 64 bits of the sender id first";
   // Row 2 is due at 3 and the other two at 5, so their ids decide between them.
   EXPECT_EQ(delayed, (std::vector<int64_t>{2, 0, 1})) << "equal times by id";
}

}  // namespace
