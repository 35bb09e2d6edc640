// Received blocks run again on a second node: the validator reaches the producer's block ids
// and state, a replay of the block log from genesis does the same, and every refusal (a
// failing or interrupted transaction, a receipt or a header that the run does not reproduce)
// leaves the validator's chain head and state as they were. Also the stop and pause checks,
// the choice of transaction metadata, and the header difference report.

#include "chain_tester/chain_tester.hpp"
#include "support/exception_reading.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/io/raw.hpp>
#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace chain_tester;

namespace {

using status_t = controller::apply_blocks_result_t::status_t;

const name korvo("korvo");
const name active("active");
// Only the name and key are used here: as an additional signer of a transaction and as a different
// producer in a header.
const name alice("alice");
/// A test action whose handler each validator chooses; the producer's does nothing.
const name vary("testvary");

// ---- log lines with their level and method ----

struct logged {
   // Keeps the format and the finished message apart: tests pick lines by the format, whose
   // placeholders do not vary, and then check the values in the message.
   jx::log_level level;
   std::string method;
   std::string format;
   std::string message;
};

// Records what goes through the default logger while the object lives. The constructor lowers the
// level to debug and adds a sink; the destructor silences the sink and restores the level.
// Recorders that overlap must end in reverse order, or the wrong level is put back.
class log_recorder {
 public:
   log_recorder() {
      auto& l = jx::logger::default_logger();
      saved_level = l.get_log_level();
      // Lowered so that info lines, such as the one for an interrupt, are not filtered out before
      // they reach the sink.
      l.set_log_level(jx::log_level::debug);
      s = std::make_shared<sink>();
      l.add_appender(s);
   }
   ~log_recorder() {
      // The logger shares ownership of the sink, which is not taken off it here. Clearing this
      // flag is what stops the recording after the recorder is gone.
      s->active = false;
      jx::logger::default_logger().set_log_level(saved_level);
   }
   // A copy would share the sink, and whichever of the two ended first would stop the recording
   // for both.
   log_recorder(const log_recorder&) = delete;
   log_recorder& operator=(const log_recorder&) = delete;

   // Compares the unexpanded format for equality, so it must be spelled exactly as at the logging
   // call, trailing spaces included.
   std::vector<logged> with_format(const std::string& format) const {
      std::lock_guard<std::mutex> g(s->m);
      std::vector<logged> out;
      for (const auto& l : s->lines)
         if (l.format == format) out.push_back(l);
      return out;
   }
   std::vector<logged> all() const {
      std::lock_guard<std::mutex> g(s->m);
      return s->lines;
   }

 private:
   struct sink : jx::appender {
      void initialize() override {}
      void log(const jx::log_message& m) override {
         if (!active) return;
         const auto c = m.get_context();
         // The parameter is also called m and hides the member, hence this->m.
         std::lock_guard<std::mutex> g(this->m);
         lines.push_back({c.get_log_level(), c.get_method(), m.get_format(), m.get_message()});
      }
      // Hides the account constant of the same name inside the sink.
      bool active = true;
      // Guards lines between the logging side and the two readers, which return copies so that the
      // caller holds no lock.
      std::mutex m;
      std::vector<logged> lines;
   };
   std::shared_ptr<sink> s;
   jx::log_level saved_level;
};

// ---- nodes ----

std::vector<char> put_row(uint64_t key, const std::string& value) {
   // The key and the bytes of the value are packed behind korvo; find_row(korvo, korvo,
   // rows_table, key) reads the row back.
   return jx::raw::pack(put_row_data{korvo, key, std::vector<char>(value.begin(), value.end())});
}

// Hands the block over without running it: the head does not move until apply. The id is computed
// from the block itself, so an altered block arrives under its own id. Failures are thrown,
// because gtest's fatal assertions cannot be used in a function that returns a value.
block_handle accept(node& v, const signed_block_ptr& b) {
   const auto r = v.control().accept_block(b->calculate_id(), b);
   if (!r.block) throw std::logic_error("block " + std::to_string(b->block_num()) + " was not accepted");
   return *r.block;
}

/// Through the controller's installed block application, as the fork-database pass calls it.
status_t apply(node& v, const block_handle& h, const controller::trx_metadata_lookup& lookup = {}) {
   // Calls the application step directly, so a test picks the block and receives its status or its
   // exception itself. Without a lookup argument an empty one is passed.
   return v.impl().block_applier->apply_block(v.impl(), h, controller::block_status::complete, lookup);
}

/// Accepts and applies the producer's blocks above the validator's head, up to `last`.
void follow(node& v, node& p, uint32_t last) {
   // Starts above the validator's current head: with head 1 and last 4 it applies 2, 3 and 4, and
   // with last at or below the head it does nothing. A block that stops or pauses counts as an
   // error here, since the tests rely on the height reached.
   for (uint32_t n = v.control().head_block_num() + 1; n <= last; ++n) {
      const auto b = p.control().fetch_block_by_number(n);
      if (!b) throw std::logic_error("the producer has no block " + std::to_string(n));
      if (apply(v, accept(v, b)) != status_t::complete)
         throw std::logic_error("block " + std::to_string(n) + " was not applied");
   }
}
void follow(node& v, node& p) { follow(v, p, p.control().head_block_num()); }

template <typename BSP>
BSP state_of(const block_handle& h) {
   // Throws if the block is of the other kind, legacy or tolvane, so a wrong expectation shows at
   // once. What comes back is the pointer, so tests can change the accepted block through it.
   return std::get<BSP>(h.internal());
}

/// What a refusal must leave: the head, the state and no pending block, no flag left set.
struct snapshot_of_node {
   block_id_type head;
   digest_type hash;
   // To be taken after accept and before apply, so that a difference found later can only come
   // from the application.
   explicit snapshot_of_node(node& v) : head(v.control().head_block_id()), hash(v.integrity_hash()) {}
   // Checks with EXPECT, so one broken point does not hide the others.
   void expect_unchanged(node& v) const {
      EXPECT_EQ(v.control().head_block_id(), head);
      EXPECT_FALSE(v.impl().pending.has_value()) << "the pending block was aborted";
      EXPECT_EQ(v.integrity_hash(), hash);
      // Left set, the flag would make the node look as if it were still in the middle of a block.
      EXPECT_FALSE(v.impl().applying_block.load());
   }
};

/// A producer whose chain carries transactions of the system account only (so a node replaying
/// the block log from genesis needs nothing seeded), features activated.
struct producing_chain {
   node p;
   // Features are activated in the chain's own blocks after genesis, so a validator gets them by
   // following and needs no preparation.
   producing_chain() {
      p.start_genesis();
      p.activate_features();
   }
   /// One block with two rows and a no-op, then an empty block.
   void add_blocks(uint64_t first_key) {
      // Three transactions go into the first block. For first_key 10 the rows are 10 with "one"
      // and 11 with "two".
      p.push_action(korvo, test_actions::put_row, {{korvo, active}}, put_row(first_key, "one"));
      p.push_action(korvo, test_actions::noop, {{korvo, active}}, {});
      p.push_action(korvo, test_actions::put_row, {{korvo, active}}, put_row(first_key + 1, "two"));
      p.produce_block();
      // The closing empty block makes the block with transactions the last but one, a position
      // that the first test counts on.
      p.produce_block();
   }
};

// Applies every block of the producer on a second node and compares ids, state hash and one row.
// Equal hashes mean that the run gave the same state, not merely that the headers were taken over.
TEST(BlockValidation, ValidatorReachesTheProducersBlocksAndState) {
   producing_chain c;
   c.add_blocks(1);
   c.add_blocks(10);

   node v;
   v.start_genesis();
   uint64_t headers = 0;
   // Connected after genesis and before the first followed block, so the count covers block 2 to
   // the head.
   v.control().accepted_block_header().connect([&](const auto&) { ++headers; });
   // The last block with transactions is applied on its own, to look at its state after.
   const uint32_t head = c.p.control().head_block_num();
   // The head is the empty block that add_blocks ends with, so the one below it holds the three
   // transactions.
   const auto with_trxs = c.p.control().fetch_block_by_number(head - 1);
   ASSERT_EQ(with_trxs->transactions.size(), 3u);
   // Stops right below the block with transactions, so that its handle can be kept and its state
   // examined afterwards.
   follow(v, c.p, head - 2);
   const auto h = accept(v, with_trxs);
   EXPECT_EQ(apply(v, h), status_t::complete);
   follow(v, c.p);

   EXPECT_EQ(v.control().head_block_id(), c.p.control().head_block_id());
   EXPECT_EQ(v.integrity_hash(), c.p.integrity_hash());
   for (uint32_t n = 2; n <= c.p.control().head_block_num(); ++n)
      EXPECT_EQ(v.control().fetch_block_by_number(n)->calculate_id(),
                c.p.control().fetch_block_by_number(n)->calculate_id())
          << n;
   // The second row of add_blocks(10).
   EXPECT_EQ(v.find_row(korvo, korvo, test_actions::rows_table, 11), std::vector<char>({'t', 'w', 'o'}));
   EXPECT_EQ(headers, c.p.control().head_block_num() - 1) << "one announcement per block";

   // A block with transactions keeps their metadata, keys recovered.
   const auto legacy = state_of<block_state_legacy_ptr>(h);
   EXPECT_TRUE(legacy->is_pub_keys_recovered());
   ASSERT_EQ(legacy->trxs_metas.size(), 3u);
   // The kept metadata follows the order of the receipts: index 2 is the last of the three
   // transactions.
   EXPECT_EQ(legacy->trxs_metas[2]->id(), std::get<packed_transaction>(with_trxs->transactions[2].trx).id());
   EXPECT_FALSE(v.impl().applying_block.load());
}

// The validator first catches up through the activation blocks. The empty block is produced after
// that, so it is the only one applied by the checked call.
TEST(BlockValidation, EmptyBlockIsApplied) {
   producing_chain c;
   node v;
   v.start_genesis();
   follow(v, c.p);
   const auto empty = c.p.produce_block();
   ASSERT_TRUE(empty->transactions.empty());
   EXPECT_EQ(apply(v, accept(v, empty)), status_t::complete);
   EXPECT_EQ(v.control().head_block_id(), empty->calculate_id());
   EXPECT_EQ(v.integrity_hash(), c.p.integrity_hash());
}

// A block already marked as validated has had its header announced and is not announced again,
// except during a replay, when it is announced once more.
TEST(BlockValidation, AnnouncesOnlyBlocksNotValidatedBefore) {
   struct announce_case {
      const char* label;
      bool validated;
      bool replaying;
      uint64_t announcements;
   };
   const std::vector<announce_case> cases = {
       {"new block", false, false, 1},
       {"validated before", true, false, 0},
       {"validated before, replaying", true, true, 1},
   };
   producing_chain c;
   // One block serves all cases; each case brings a new validator to the block before it.
   const auto b = c.p.produce_block();
   for (const auto& ac : cases) {
      SCOPED_TRACE(ac.label);
      node v;
      v.start_genesis();
      follow(v, c.p, b->block_num() - 1);
      uint64_t headers = 0;
      v.control().accepted_block_header().connect([&](const auto& args) {
         ++headers;
         EXPECT_EQ(std::get<1>(args), b->calculate_id());
      });
      const auto h = accept(v, b);
      // Sets by hand the mark that an earlier validation would have left. It has to come between
      // accept, which creates the state, and apply, which reads it.
      state_of<block_state_legacy_ptr>(h)->validated.store(ac.validated);
      // Only the flag is set, for the length of one application; no block log is read.
      v.impl().replaying = ac.replaying;
      EXPECT_EQ(apply(v, h), status_t::complete);
      v.impl().replaying = false;
      EXPECT_EQ(headers, ac.announcements);
   }
}

// The producer is rebuilt from its own block log and compared with a validator that ran the same
// blocks as received ones. Both must arrive at the same state hash.
TEST(BlockValidation, ReplayOfTheBlockLogReachesTheSameHeadAndState) {
   producing_chain c;
   c.add_blocks(1);
   c.add_blocks(20);
   // The last block in the block log: replay ends there.
   const auto log_head = c.p.impl().blocklog.head();
   ASSERT_TRUE(log_head);
   // Makes sure that the log holds more than the first few blocks, so the replay has something to
   // run.
   ASSERT_GT(log_head->block_num(), 4u);

   node v;
   v.start_genesis();
   // Replay ends at the head of the log, which may lie below the producer's old head, so the
   // reference hash is taken at exactly that height.
   follow(v, c.p, log_head->block_num());
   const auto hash_at_log_head = v.integrity_hash();

   log_recorder logs;
   // Throws away the producer's state and builds it again; c.p is the replayed node from here on.
   c.p.replay();
   EXPECT_EQ(c.p.control().head_block_id(), log_head->calculate_id());
   EXPECT_EQ(c.p.integrity_hash(), hash_at_log_head);
   // The second row of add_blocks(20), which the replay has to write again by running its
   // transaction.
   EXPECT_EQ(c.p.find_row(korvo, korvo, test_actions::rows_table, 21), std::vector<char>({'t', 'w', 'o'}));
   EXPECT_TRUE(logs.with_format("Validation block id does not match producer block id").empty());
}

// ---- stops before anything changes ----

TEST(BlockValidation, StopsAndPausesBeforeStartingTheBlock) {
   // The stop conditions are looked at before the block is started: apply returns a status without
   // throwing, and the state, the head and the announcements stay untouched.
   struct stop_case {
      const char* label;
      std::function<void(node&)> arrange;
      status_t expected;
      // Terminating and a requested shutdown each ask the node to stop once; a pause does not.
      int shutdowns;
      // Whether the line about the configured maximum is logged. A shutdown asked from outside
      // ends with the same status but without it.
      bool terminate_line;
   };
   // The conditions compare the current head and not the block about to be applied. With the head
   // at 9, terminate_at_block 9 and 8 both stop block 10, so passing the limit counts like
   // reaching it.
   const std::vector<stop_case> cases = {
       {"terminate-at block reached",
        [](node& v) { v.impl().configuration.terminate_at_block = v.control().head_block_num(); }, status_t::incomplete,
        1, true},
       {"terminate-at block passed",
        [](node& v) { v.impl().configuration.terminate_at_block = v.control().head_block_num() - 1; },
        status_t::incomplete, 1, true},
       {"shutdown asked", [](node& v) { v.impl().check_shutdown = [] { return true; }; }, status_t::incomplete, 1,
        false},
       {"pause block is the head", [](node& v) { v.control().set_pause_at_block_num(v.control().head_block_num()); },
        status_t::paused, 0, false},
   };
   producing_chain c;
   c.add_blocks(1);
   const uint32_t last = c.p.control().head_block_num();
   const auto next = c.p.control().fetch_block_by_number(last);

   for (const auto& sc : cases) {
      SCOPED_TRACE(sc.label);
      node v;
      v.start_genesis();
      // Leaves one block to apply, so the head is last - 1 when the conditions are read.
      follow(v, c.p, last - 1);
      int shutdowns = 0;
      // Replaced by a counter, so the request to stop is noted and the test can go on using the
      // node.
      v.impl().shutdown = [&] { ++shutdowns; };
      uint64_t headers = 0;
      v.control().accepted_block_header().connect([&](const auto&) { ++headers; });
      const auto h = accept(v, next);
      // Taken before arrange, which changes settings but neither the state nor the head.
      const snapshot_of_node before(v);
      sc.arrange(v);

      log_recorder logs;
      EXPECT_EQ(apply(v, h), sc.expected);
      EXPECT_EQ(shutdowns, sc.shutdowns);
      EXPECT_EQ(headers, 0u) << "nothing announced";
      const auto lines = logs.with_format("Block ${n} reached configured maximum block ${num}; terminating");
      if (sc.terminate_line) {
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0].level, jx::log_level::info);
         EXPECT_EQ(lines[0].method, "should_terminate");
         // The number in the message is that of the head, last - 1, and not of the block that was
         // held back.
         EXPECT_EQ(lines[0].message, "Block " + std::to_string(last - 1) + " reached configured maximum block " +
                                         std::to_string(v.impl().configuration.terminate_at_block) + "; terminating");
      } else {
         EXPECT_TRUE(lines.empty());
      }
      // Takes back what the shutdown case installed, before the node is looked at again.
      v.impl().check_shutdown = [] { return false; };
      before.expect_unchanged(v);
   }
}

// ---- refusals ----

/// A producer chain whose last block carries one transaction of the `vary` action (its own
/// handler does nothing), and validators that follow it up to the block before.
struct varying_block : producing_chain {
   signed_block_ptr block;
   // Kept because tests compare its id with the log lines and offer it to validators as metadata
   // found earlier.
   transaction_metadata_ptr trx;
   varying_block() {
      add_blocks(1);
      // The action carries no data, so the outcome depends on the handler alone, and a validator
      // with another handler runs the same block differently.
      trx = p.sign(p.make_transaction({action({{korvo, active}}, korvo, vary, {})}));
      p.push_transaction(trx);
      block = p.produce_block();
   }
   /// A validator at the block before, whose `vary` handler is `handler`.
   std::unique_ptr<node> validator(std::function<void(apply_context&)> handler = [](apply_context&) {}) {
      // Held by pointer so that the node's address stays the same when it is handed over; tests
      // keep a pointer to its implementation for their handlers.
      auto v = std::make_unique<node>();
      // Installed before genesis, but not called while the validator follows, since the first vary
      // action is in the block left out.
      v->set_native_handler(korvo, korvo, vary, std::move(handler));
      v->start_genesis();
      follow(*v, p, block->block_num() - 1);
      return v;
   }
};

/// The block with one change, its transaction root made right again and re-signed by its
/// producer on top of the validator's head, so that it is accepted as received.
signed_block_ptr tampered_legacy(node& v, const signed_block_ptr& b, const std::function<void(signed_block&)>& change) {
   // Works on a copy, because the producer's block is used again by later cases and by the
   // comparison at the end.
   auto copy = std::make_shared<signed_block>(*b);
   change(*copy);
   // Done after the change, which may have touched a receipt. With the old root the block would
   // fail on its own transactions and never be run.
   copy->transaction_mroot = controller_impl::calculate_trx_merkle(copy->transactions, false);
   // Accepts any list of features, as this state is built just to obtain the digest to sign.
   const validator_t none = [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                               const std::vector<digest_type>&) {};
   // The digest depends on the parent's state as well as on the header, so the validator's head
   // must be the block right below b.
   const block_state_legacy unsigned_state(*v.control().head_block_state_legacy(), copy,
                                           v.impl().feature_manager.get_protocol_feature_set(), none, true);
   // The last step: the signature covers the header, so a later change would make it worthless.
   copy->producer_signature = key_of(copy->producer).sign(unsigned_state.sig_digest());
   return copy;
}

// The receipt says that the transaction succeeded, and on this validator it throws. The
// transaction's own exception reaches the caller, the details are logged as errors, and the
// validator stays at the block before.
TEST(BlockValidation, FailingTransactionRefusesTheBlock) {
   varying_block c;
   auto v = c.validator([](apply_context&) {
      JX_THROW_EXCEPTION(korvo_assert_message_exception, "assertion failure with message: ${s}", ("s", "differs"));
   });
   const auto h = accept(*v, c.block);
   // Taken after accept, so it holds the node as it was with the block known but not yet run.
   const snapshot_of_node before(*v);
   log_recorder logs;
   try {
      apply(*v, h);
      ADD_FAILURE() << "no throw";
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.code(), korvo_assert_message_exception::code_value);
      EXPECT_EQ(chain_test::formats(e).at(0), "assertion failure with message: ${s}");
   }
   const auto trace_lines = logs.with_format("*trace: ${*trace} ");
   ASSERT_EQ(trace_lines.size(), 1u);
   EXPECT_EQ(trace_lines[0].level, jx::log_level::error);
   // The line must contain the transaction's id, so the failing transaction can be found in the
   // log.
   EXPECT_NE(trace_lines[0].message.find(c.trx->id().str()), std::string::npos) << "the whole trace";
   const auto detail = logs.with_format("e.to_detail_string(): ${e.to_detail_string()} ");
   ASSERT_EQ(detail.size(), 1u);
   EXPECT_EQ(detail[0].level, jx::log_level::error);
   // The interrupt has a log line of its own, which must not appear for an ordinary failure.
   EXPECT_TRUE(logs.with_format("Interrupt of trx id: ${id}").empty());
   before.expect_unchanged(*v);
}

// An interrupt also refuses the block, but it is not the block's fault: a single info line names
// the transaction, and the error lines with the trace and the detail are left out.
TEST(BlockValidation, InterruptedTransactionRefusesTheBlockQuietly) {
   varying_block c;
   bool applying_seen = false;
   // The handler is made before the node exists, so it reaches the implementation through this
   // pointer, which is filled in below. The null test covers a call made before that.
   controller_impl* impl = nullptr;
   auto v = c.validator([&](apply_context&) {
      // Read inside the running transaction, since the flag is cleared again by the time apply has
      // thrown.
      applying_seen = impl != nullptr && impl->applying_block.load();
      JX_THROW_EXCEPTION(interrupt_exception, "interrupt signaled", );
   });
   impl = &v->impl();
   const auto h = accept(*v, c.block);
   const snapshot_of_node before(*v);
   log_recorder logs;
   try {
      apply(*v, h);
      ADD_FAILURE() << "no throw";
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.code(), 3080011);
   }
   EXPECT_TRUE(applying_seen) << "a block being applied may be interrupted";
   const auto lines = logs.with_format("Interrupt of trx id: ${id}");
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0].level, jx::log_level::info);
   EXPECT_EQ(lines[0].message, "Interrupt of trx id: " + c.trx->id().str());
   EXPECT_TRUE(logs.with_format("e.to_detail_string(): ${e.to_detail_string()} ").empty());
   EXPECT_TRUE(logs.with_format("*trace: ${*trace} ").empty());
   before.expect_unchanged(*v);
}

// The block is altered in one field of a receipt, but its root and signature are right, so it is
// accepted and run. The refusal comes from comparing the recorded receipt with the one the run
// produced.
TEST(BlockValidation, ReceiptThatTheRunDoesNotReproduceRefusesTheBlock) {
   struct receipt_case {
      const char* label;
      std::function<void(transaction_receipt&)> change;
   };
   // The run gives an executed receipt with the original usage, so one more word or another status
   // is enough to differ.
   const std::vector<receipt_case> cases = {
       {"net usage", [](transaction_receipt& r) { r.net_usage_words.value += 1; }},
       {"status", [](transaction_receipt& r) { r.status = transaction_receipt_header::soft_fail; }},
   };
   varying_block c;
   for (const auto& rc : cases) {
      SCOPED_TRACE(rc.label);
      auto v = c.validator();
      // The block has a single transaction, so back() is the receipt of the vary action.
      const auto bad = tampered_legacy(*v, c.block, [&](signed_block& b) { rc.change(b.transactions.back()); });
      const auto h = accept(*v, bad);
      const snapshot_of_node before(*v);
      try {
         apply(*v, h);
         ADD_FAILURE() << "no throw";
      } catch (const block_validate_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), "receipt does not match, ${lhs} != ${rhs}");
      }
      before.expect_unchanged(*v);
      // The unaltered block is still applied afterwards.
      EXPECT_EQ(apply(*v, accept(*v, c.block)), status_t::complete);
      // The good block has the same parent as the altered one, so it can be applied only if the
      // refusal left the head and the pending state as they were.
      EXPECT_EQ(v->control().head_block_id(), c.block->calculate_id());
   }
}

// The transactions and receipts agree here and only the action root in the header is false. That
// shows once the block has been assembled again, when the two ids are compared.
TEST(BlockValidation, HeaderThatTheRunDoesNotReproduceRefusesTheBlock) {
   varying_block c;
   auto v = c.validator();
   const auto bad = tampered_legacy(*v, c.block, [](signed_block& b) { b.action_mroot = jx::sha256::hash("other"); });
   const auto h = accept(*v, bad);
   const snapshot_of_node before(*v);
   log_recorder logs;
   try {
      apply(*v, h);
      ADD_FAILURE() << "no throw";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Block ID does not match, ${producer_block_id} != ${validator_block_id}");
      EXPECT_EQ(chain_test::arg(e, 0, "producer_block_id"), bad->calculate_id().str());
      // The run assembles the true header, so the validator's id is that of the unaltered block.
      EXPECT_EQ(chain_test::arg(e, 0, "validator_block_id"), c.block->calculate_id().str());
   }
   const auto mismatch = logs.with_format("Validation block id does not match producer block id");
   ASSERT_EQ(mismatch.size(), 1u);
   EXPECT_EQ(mismatch[0].level, jx::log_level::error);
   const auto diffs = logs.with_format("${desc}: ${bv} != ${abv}");
   ASSERT_EQ(diffs.size(), 1u) << "only the action root differs";
   // The received value stands on the left and the one from the validator's run on the right.
   EXPECT_EQ(diffs[0].message,
             "action_mroot: " + bad->action_mroot.str() + " != " + c.block->action_mroot.str());
   before.expect_unchanged(*v);
}

// A deferred transaction that fails, and whose error handler fails too, is recorded in the
// block as a hard failure: running it again fails again, and that is no reason to refuse.
TEST(BlockValidation, HardFailedDeferredTransactionIsAppliedAgain) {
   const name defer("testdefer");
   const name onerror("onerror");
   node_options o;
   // With either of these two features active the test could not schedule and run its deferred
   // transaction, so both are taken out. The same options go to all three nodes.
   o.features.erase(std::remove_if(o.features.begin(), o.features.end(),
                                   [](builtin_protocol_feature_t f) {
                                      return f == builtin_protocol_feature_t::disable_deferred_trxs_stage_1 ||
                                             f == builtin_protocol_feature_t::disable_deferred_trxs_stage_2;
                                   }),
                    o.features.end());
   // Native handlers belong to a node and are not carried by the chain, so the producer and both
   // validators need the same pair.
   const auto add_handlers = [&](node& n) {
      n.set_native_handler(korvo, korvo, defer, [](apply_context& context) {
         transaction t;
         t.actions.push_back(action({{korvo, active}}, korvo, test_actions::fail, std::vector<char>{'x'}));
         // The 1 is the sender id, by which the row is looked up further down.
         context.schedule_deferred_transaction(1, korvo, std::move(t), false);
      });
      // Makes the error handler fail too. If it succeeded, the receipt would record a soft failure
      // and not the hard one that this test is about.
      n.set_native_handler(korvo, korvo, onerror, [](apply_context&) {
         JX_THROW_EXCEPTION(korvo_assert_message_exception, "assertion failure with message: ${s}", ("s", "onerror"));
      });
   };
   node p(o);
   add_handlers(p);
   p.start_genesis();
   p.activate_features();
   p.push_action(korvo, defer, {{korvo, active}}, {});
   p.produce_block();
   const auto* row =
       p.control().db().find<generated_transaction_object, by_sender_id>(std::make_tuple(korvo, uint128_t(1)));
   ASSERT_NE(row, nullptr);
   // Copied out, because the row is gone once the transaction has been run.
   const transaction_id_type id = row->trx_id;
   p.start_block();
   const auto trace = p.control().push_scheduled_transaction(id, o.billed_cpu_us, true);
   // The failure is expected: it is what puts the hard_fail receipt into the block.
   ASSERT_TRUE(trace->except);
   const auto b = p.produce_block();
   ASSERT_EQ(b->transactions.size(), 1u);
   ASSERT_EQ(b->transactions[0].status, transaction_receipt_header::hard_fail);
   EXPECT_EQ(p.impl().db.revision(), int64_t(b->block_num())) << "one undo level per block";

   node v(o);
   add_handlers(v);
   v.start_genesis();
   follow(v, p, b->block_num() - 1);
   log_recorder logs;
   // The deferred transaction throws on the validator as well, but its receipt already says
   // hard_fail, so the block is complete and no trace is logged as an error.
   EXPECT_EQ(apply(v, accept(v, b)), status_t::complete);
   EXPECT_EQ(v.control().head_block_id(), b->calculate_id());
   EXPECT_EQ(v.integrity_hash(), p.integrity_hash());
   EXPECT_TRUE(logs.with_format("*trace: ${*trace} ").empty());
   EXPECT_EQ((v.control().db().find<generated_transaction_object, by_sender_id>(std::make_tuple(korvo, uint128_t(1)))),
             nullptr)
       << "retired";

   // The receipt check still applies to such a receipt.
   node w(o);
   add_handlers(w);
   w.start_genesis();
   follow(w, p, b->block_num() - 1);
   // The usage is changed on a copy first; tampered_legacy then only has to correct the root and
   // the signature, hence its empty change function.
   auto changed = std::make_shared<signed_block>(*b);
   changed->transactions[0].net_usage_words.value += 1;
   const auto bad = tampered_legacy(w, changed, [](signed_block&) {});
   const snapshot_of_node before(w);
   try {
      apply(w, accept(w, bad));
      ADD_FAILURE() << "no throw";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "receipt does not match, ${lhs} != ${rhs}");
   }
   before.expect_unchanged(w);
}

// ---- the transaction metadata a block runs with ----

TEST(BlockValidation, LookedUpMetadataIsUsedOnlyForTheSameTransactionWithKeys) {
   // The lookup may spare the validator the work of recovering keys. What it finds is taken if id
   // and signatures match those in the block and, in full validation, if the keys are already
   // recovered. Otherwise the block's own transaction is used, and the block is applied all the
   // same.
   varying_block c;
   const auto& packed = *c.trx->packed_trx();
   // The same transaction (same id) with one more signature.
   const auto other_signatures = [&] {
      auto sigs = packed.get_signatures();
      // The id does not cover signatures, so adding one gives different metadata under the same
      // id, which a comparison by id alone would not notice.
      sigs.push_back(signed_transaction(packed.get_transaction(), {}, {}).sign(key_of(alice), c.p.control().get_chain_id()));
      auto ptrx = std::make_shared<packed_transaction>(transaction(packed.get_transaction()), std::move(sigs), std::vector<char>(),
                                                       packed_transaction::compression_type::none);
      // Keys are recovered here, so that the signatures are the one thing that can make this
      // metadata unsuitable.
      return transaction_metadata::recover_keys(ptrx, c.p.control().get_chain_id(), jx::microseconds::maximum(),
                                                transaction_metadata::trx_type::input);
   }();
   ASSERT_EQ(other_signatures->id(), c.trx->id());
   // Shares the packed transaction with c.trx, so id and signatures match and only the keys are
   // missing.
   const auto without_keys =
       transaction_metadata::create_no_recover_keys(c.trx->packed_trx(), transaction_metadata::trx_type::input);

   struct lookup_case {
      const char* label;
      bool light;  // light validation: keys are not needed
      transaction_metadata_ptr found;
      bool used;
   };
   // Metadata without keys is the one row whose result changes with the mode: refused in full
   // validation and used in light validation. Other signatures are refused in both.
   const std::vector<lookup_case> cases = {
       {"nothing found", false, nullptr, false},
       {"same transaction, keys recovered", false, c.trx, true},
       {"other signatures", false, other_signatures, false},
       {"same transaction, no keys", false, without_keys, false},
       {"light: same transaction, no keys", true, without_keys, true},
       {"light: other signatures", true, other_signatures, false},
       {"light: nothing found", true, nullptr, false},
   };
   for (const auto& lc : cases) {
      SCOPED_TRACE(lc.label);
      auto v = c.validator();
      // Set after the validator has followed the chain, so the mode applies to the block under
      // test and not to those before it.
      v->impl().configuration.validation_mode = controller::validation_mode::light;
      if (!lc.light) v->impl().configuration.validation_mode = controller::validation_mode::full;
      int calls = 0;
      const auto h = accept(*v, c.block);
      ASSERT_EQ(apply(*v, h,
                      [&](const transaction_id_type& id) {
                         ++calls;
                         EXPECT_EQ(id, c.trx->id());
                         return lc.found;
                      }),
                status_t::complete);
      // One call for the one transaction, whether or not the result is used.
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(v->control().head_block_id(), c.block->calculate_id());
      const auto state = state_of<block_state_legacy_ptr>(h);
      ASSERT_EQ(state->trxs_metas.size(), 1u);
      const auto& kept = state->trxs_metas.front();
      // Compares pointers: used means the very object that the lookup returned. Where nothing was
      // found the right side is null, which the kept metadata never is.
      EXPECT_EQ(kept == lc.found, lc.used);
      EXPECT_EQ(kept->packed_trx()->get_signatures(), packed.get_signatures())
          << "the block's own transaction when the found one is discarded";
      EXPECT_EQ(state->is_pub_keys_recovered(), !lc.light);
      // Keys are missing only in light mode, and there only if the metadata was made from the
      // block or the one found had none. Testing lc.used first keeps the null pointer of the
      // nothing-found row from being dereferenced.
      EXPECT_EQ(kept->recovered_keys().empty(), lc.light && (!lc.used || lc.found->recovered_keys().empty()));
   }
}

// Metadata already stored in the block state takes precedence: the block runs with it and the
// lookup is not asked.
TEST(BlockValidation, CachedMetadataIsUsedWithoutLookup) {
   varying_block c;
   {
      auto v = c.validator();
      const auto h = accept(*v, c.block);
      // Stored between accept and apply, and marked as having its keys recovered.
      state_of<block_state_legacy_ptr>(h)->set_trxs_metas({c.trx}, true);
      int calls = 0;
      EXPECT_EQ(apply(*v, h,
                      [&](const transaction_id_type&) {
                         ++calls;
                         // Returns nothing, so if it were asked the run would have to build its
                         // own metadata, and the pointer comparison below would fail too.
                         return transaction_metadata_ptr();
                      }),
                status_t::complete);
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(v->control().head_block_id(), c.block->calculate_id());
      EXPECT_EQ(state_of<block_state_legacy_ptr>(h)->trxs_metas.front(), c.trx);
   }
   {
      // A cached list shorter than the block's transactions: the block is refused cleanly.
      auto v = c.validator();
      const auto h = accept(*v, c.block);
      // The block has one transaction and the list none. The run fails with a standard exception,
      // which arrives wrapped, and the node is rolled back as for any other refusal.
      state_of<block_state_legacy_ptr>(h)->set_trxs_metas({}, true);
      const snapshot_of_node before(*v);
      log_recorder logs;
      EXPECT_THROW(apply(*v, h), jx::std_exception_wrapper);
      const auto lines = logs.with_format("e.what(): ${e.what()} ");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, jx::log_level::error);
      before.expect_unchanged(*v);
   }
}

// The flag follows the block's producer while the block runs, and its earlier value comes back
// afterwards. The handler reads it in the middle of the run.
TEST(BlockValidation, TrustedProducerIsSetForTheBlockOnlyAndRestored) {
   struct trust_case {
      const char* label;
      bool trusted;
   };
   varying_block c;
   for (const trust_case tc : {trust_case{"trusted", true}, trust_case{"not trusted", false}}) {
      SCOPED_TRACE(tc.label);
      bool seen = false;
      // Filled in once the node exists. The handler does not test it for null, because no vary
      // action is run before the block applied below.
      controller_impl* impl = nullptr;
      auto v = c.validator([&](apply_context&) { seen = impl->trusted_producer_light_validation; });
      impl = &v->impl();
      if (tc.trusted) impl->configuration.trusted_producers.insert(korvo);
      // Starting from the opposite value makes both steps visible: with a trusted producer the
      // flag goes from false to true and back to false.
      impl->trusted_producer_light_validation = !tc.trusted;  // whatever it was before comes back
      EXPECT_EQ(apply(*v, accept(*v, c.block)), status_t::complete);
      EXPECT_EQ(seen, tc.trusted);
      EXPECT_EQ(impl->trusted_producer_light_validation, !tc.trusted);
   }
}

// ---- tolvane blocks ----

bool tolvane_head(node& n) { return std::holds_alternative<block_state_ptr>(n.impl().chain_head.internal()); }

// Used for the producer and for the validators alike, since a node without these features could
// not follow the chain across the switch.
node_options tolvane_options() {
   node_options o;
   o.features = all_features();
   return o;
}

/// A producer with local finalizers f1..f3 that switched to tolvane with them as its policy,
/// with rows written in blocks before and after the switch.
struct tolvane_chain {
   node p{tolvane_options()};
   // The height at which the head first has the new kind of state. The blocks above it are proper
   // tolvane blocks.
   uint32_t critical = 0;
   tolvane_chain() {
      // The finalizers' keys are set up before genesis. The policy naming the same three is set
      // later, once the features are active, and the block after it starts the way to the switch.
      p.set_local_finalizers({"f1", "f2", "f3"});
      p.start_genesis();
      p.activate_features();
      p.set_finalizers({"f1", "f2", "f3"});
      p.produce_block();
      uint64_t key = 100;
      // Produces blocks until the head changes its kind. The limit of 40 turns a switch that never
      // comes into an exception and not an endless loop. Each block writes a row, so the blocks in
      // transition carry transactions too.
      for (int i = 0; i < 40 && !tolvane_head(p); ++i) {
         p.push_action(korvo, test_actions::put_row, {{korvo, active}}, put_row(key++, "legacy"));
         p.produce_block();
      }
      if (!tolvane_head(p)) throw std::logic_error("the switch to tolvane never happened");
      critical = p.control().head_block_num();
      // Keys go on counting from the loop above, so no row is written twice. The eight blocks give
      // finality time to move beyond the switch.
      for (int i = 0; i < 8; ++i) {
         p.push_action(korvo, test_actions::put_row, {{korvo, active}}, put_row(key++, "proper"));
         p.produce_block();
      }
   }
};

// The validator has no finalizers of its own. It goes through legacy, transition and proper blocks
// by applying what it received, and must end with the producer's head and state.
TEST(BlockValidation, ValidatorFollowsTheSwitchToTolvane) {
   tolvane_chain c;
   node v(tolvane_options());
   v.start_genesis();
   follow(v, c.p);
   EXPECT_TRUE(tolvane_head(v));
   EXPECT_EQ(v.control().head_block_id(), c.p.control().head_block_id());
   EXPECT_EQ(v.integrity_hash(), c.p.integrity_hash());
   // The root moves on with finality, so a root above the switch shows that finality also works
   // among the proper blocks.
   EXPECT_GT(v.control().fork_db_root().block_num(), c.critical) << "the producer's QCs made blocks final here too";
   // The first proper blocks claim the genesis block of the switch: both finality roots are
   // zero there, and the check passes.
   bool zero_root_seen = false;
   // Begins right above the switch, as every block from there on must carry the proper schedule
   // version.
   for (uint32_t n = c.critical + 1; n <= c.p.control().head_block_num(); ++n) {
      const auto b = v.control().fetch_block_by_number(n);
      ASSERT_EQ(b->schedule_version, block_header::proper_tolvane_schedule_version);
      zero_root_seen = zero_root_seen || b->action_mroot == digest_type();
   }
   EXPECT_TRUE(zero_root_seen);
   const auto head = state_of<block_state_ptr>(v.impl().chain_head);
   EXPECT_TRUE(head->validated.load());
   EXPECT_TRUE(head->is_pub_keys_recovered());
   // The last block of the chain carries the one row that was pushed before it.
   EXPECT_EQ(head->trxs_metas.size(), 1u);
}

// Like the replay test above, but the log holds blocks of both kinds, so the replay itself has to
// make the switch.
TEST(BlockValidation, ReplayAcrossTheSwitchToTolvane) {
   tolvane_chain c;
   const auto log_head = c.p.impl().blocklog.head();
   ASSERT_TRUE(log_head);
   // Without proper blocks in the log the replay would end before or at the switch and prove
   // nothing about it.
   ASSERT_GT(log_head->block_num(), c.critical + 1) << "proper blocks are in the block log";
   node v(tolvane_options());
   v.start_genesis();
   // The reference hash is taken at the height where the replay will end, not at the producer's
   // present head.
   follow(v, c.p, log_head->block_num());
   const auto hash = v.integrity_hash();

   c.p.replay();
   EXPECT_TRUE(tolvane_head(c.p));
   EXPECT_EQ(c.p.control().head_block_id(), log_head->calculate_id());
   EXPECT_EQ(c.p.integrity_hash(), hash);
}

// The header of a proper block holds a finality root in the field that legacy blocks use for the
// action root. A wrong one gets its own refusal, which names both values.
TEST(BlockValidation, TolvaneBlockWithAnotherFinalityRootIsRefused) {
   tolvane_chain c;
   node v(tolvane_options());
   v.start_genesis();
   const uint32_t last = c.p.control().head_block_num();
   follow(v, c.p, last - 1);
   // The block is accepted unaltered and exchanged in its state afterwards, so the false root is
   // first met when the block is applied.
   const auto h = accept(v, c.p.control().fetch_block_by_number(last));
   // The stored block differs from what the run yields only in its finality root.
   const auto bsp = state_of<block_state_ptr>(h);
   // A copy is altered, because the block reached through the state may be shared with others.
   auto copy = std::make_shared<signed_block>(*bsp->block);
   ASSERT_EQ(copy->schedule_version, block_header::proper_tolvane_schedule_version);
   // Read before it is overwritten: it is the value that the validator's own computation must
   // arrive at.
   const digest_type expected_root = copy->action_mroot;
   copy->action_mroot = jx::sha256::hash("other");
   bsp->block = copy;
   const snapshot_of_node before(v);
   try {
      apply(v, h);
      ADD_FAILURE() << "no throw";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0),
                "finality_mroot does not match, received finality_mroot: ${r} != actual_finality_mroot: ${a} for "
                "block ${bn} ${id}");
      EXPECT_EQ(chain_test::arg(e, 0, "a"), expected_root.str());
   }
   before.expect_unchanged(v);
}

// ---- the header difference report ----

TEST(BlockHeaderDiff, OneLinePerDifferingField) {
   // Starts from fixed values, so each change below gives a header that differs from it in a
   // single field.
   block_header base;
   base.timestamp = block_timestamp_type(100);
   base.producer = korvo;
   base.previous = jx::sha256::hash("previous");
   struct diff_case {
      const char* desc;
      std::function<void(block_header&)> change;
   };
   // Setting confirmed to 0 is a change because a new header starts with another value. The field
   // new_producers appears twice, once with a version but no producers and once with a producer at
   // version 0, so either part alone counts as a difference.
   const std::vector<diff_case> cases = {
       {"timestamp", [](block_header& h) { h.timestamp = block_timestamp_type(101); }},
       {"producer", [](block_header& h) { h.producer = alice; }},
       {"confirmed", [](block_header& h) { h.confirmed = 0; }},
       {"previous", [](block_header& h) { h.previous = jx::sha256::hash("other"); }},
       {"transaction_mroot", [](block_header& h) { h.transaction_mroot = jx::sha256::hash("t"); }},
       {"action_mroot", [](block_header& h) { h.action_mroot = jx::sha256::hash("a"); }},
       {"schedule_version", [](block_header& h) { h.schedule_version = 3; }},
       {"new_producers", [](block_header& h) { h.new_producers = legacy::producer_schedule_type{1, {}}; }},
       {"new_producers", [](block_header& h) {
           h.new_producers = legacy::producer_schedule_type{0, {{alice, public_key_of(alice)}}};
        }},
       {"header_extensions",
        [](block_header& h) {
           // An extension other than the finality one, so the report has just the line about the
           // extensions and no finality details after it.
           h.header_extensions.emplace_back(protocol_feature_activation::extension_id(),
                                            jx::raw::pack(protocol_feature_activation{{jx::sha256::hash("f")}}));
        }},
   };
   for (const auto& dc : cases) {
      SCOPED_TRACE(dc.desc);
      block_header changed = base;
      dc.change(changed);
      log_recorder logs;
      controller_impl::report_block_header_diff(base, changed);
      const auto lines = logs.all();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, jx::log_level::error);
      EXPECT_EQ(lines[0].format, "${desc}: ${bv} != ${abv}");
      // Compares the field's name with the colon and the space after it, hence the 2: for
      // "producer" that is the first 10 characters.
      EXPECT_EQ(lines[0].message.substr(0, std::string(dc.desc).size() + 2), std::string(dc.desc) + ": ");
   }
   log_recorder logs;
   controller_impl::report_block_header_diff(base, base);
   EXPECT_TRUE(logs.all().empty()) << "equal headers";
}

// When the extensions differ, the report goes on to print the finality extension of each header
// that has one, the received header's first.
TEST(BlockHeaderDiff, FinalityExtensionsOfDifferingExtensions) {
   finality_extension b_ext;
   b_ext.qc_claim = {7, false};
   finality_extension ab_ext;
   ab_ext.qc_claim = {8, true};
   block_header without;
   // Both variants are copies of the same empty header, so the extensions are the only difference.
   block_header with_b = without;
   with_b.header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(b_ext));
   block_header with_ab = without;
   with_ab.header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(ab_ext));

   struct ext_case {
      const char* label;
      // References to the headers above, which must therefore outlive the table.
      const block_header& b;
      const block_header& ab;
      std::vector<std::string> formats;
   };
   // The expected formats stand in the order in which they are logged. A header without the
   // extension adds no line of its own.
   const std::vector<ext_case> cases = {
       {"only the assembled header", without, with_ab, {"${desc}: ${bv} != ${abv}", "ab if: ${i}"}},
       {"only the received header", with_b, without, {"${desc}: ${bv} != ${abv}", "b  if: ${i}"}},
       {"both", with_b, with_ab, {"${desc}: ${bv} != ${abv}", "b  if: ${i}", "ab if: ${i}"}},
   };
   for (const auto& ec : cases) {
      SCOPED_TRACE(ec.label);
      log_recorder logs;
      controller_impl::report_block_header_diff(ec.b, ec.ab);
      std::vector<std::string> formats;
      for (const auto& l : logs.all()) {
         EXPECT_EQ(l.level, jx::log_level::error);
         formats.push_back(l.format);
      }
      EXPECT_EQ(formats, ec.formats);
   }
   // A malformed extension fails in the extraction.
   block_header bad = without;
   // A single byte is too short for the packed extension. The headers differ in their extensions,
   // so the report tries to unpack it, and the exception passes on to the caller.
   bad.header_extensions.emplace_back(finality_extension::extension_id(), std::vector<char>{1});
   log_recorder logs;
   EXPECT_THROW(controller_impl::report_block_header_diff(without, bad), jx::exception);
}

}  // namespace
