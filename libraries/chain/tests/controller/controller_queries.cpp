// The controller's read-only queries: the chain head in both modes, the fork database in use,
// block lookups that fall back to the block log, the state rows, the snapshot's block states,
// the free-space check, the pause point and termination.

#include "controller/controller_fixture.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/block_generator.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace controller_test;
using fork_db_test::make_id;
using fork_db_test::node_spec;

namespace {

// The tests place block states straight into impl(), as chain head or in the fork database, and
// check what the public queries answer, mostly without a startup. Many checks compare addresses,
// because the answer must be the held object and not an equal one. Data for the block log has to
// be on disk before make(), while the chain head and the fork database are filled after it.
// no_check is the validator handed to the fork database, and it accepts any set of features.
const fork_db_validator_t no_check = [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                        const std::vector<digest_type>&) {};

/// Blocks `first` .. `first + count - 1` written into a fresh block log in `dir`.
std::vector<signed_block_ptr> write_block_log(const std::filesystem::path& dir, uint32_t first, uint32_t count) {
   test_support::block_generator::options o;
   o.first_block_num = first;
   // The tests use the numbers, ids and links of these blocks, so they are left unsigned.
   o.sign = false;
   test_support::block_generator gen(o);
   auto blocks = gen.next(count);
   // The log is a local object, so it is closed on return and the controller can then open the
   // same directory.
   block_log log(dir, basic_blocklog_config{});
   // reset() makes `first` the number the log starts at, so the appends must begin with exactly
   // that block. With first = 2 the log holds no block 1.
   log.reset(test_chain_id(), first);
   for (const auto& b : blocks) log.append(b, b->calculate_id());
   return blocks;
}

/// Root 10 ("r") with two forks: a = 11a 12a, b = 11b 12b 13b (the longer one is the best head).
struct two_forks {
   // A parent is named by make_id(number, fork letter), which must match the number and letter in
   // the parent's own node_spec, or the branch does not link up. The last argument is the
   // timestamp slot, different for each block here.
   block_state_legacy_ptr root = fork_db_test::make_legacy(node_spec(10, "r", make_id(9, "r"), 10));
   block_state_legacy_ptr a11 = fork_db_test::make_legacy(node_spec(11, "a", make_id(10, "r"), 11));
   block_state_legacy_ptr a12 = fork_db_test::make_legacy(node_spec(12, "a", make_id(11, "a"), 12));
   block_state_legacy_ptr b11 = fork_db_test::make_legacy(node_spec(11, "b", make_id(10, "r"), 13));
   block_state_legacy_ptr b12 = fork_db_test::make_legacy(node_spec(12, "b", make_id(11, "b"), 14));
   block_state_legacy_ptr b13 = fork_db_test::make_legacy(node_spec(13, "b", make_id(12, "b"), 15));

   void install(controller_impl& impl) {
      // Only the root is marked validated here. The branch blocks stay as built, and the
      // validated_block_exists check on 12b relies on that.
      root->validated = true;
      impl.fork_db.open(no_check);
      impl.fork_db.apply<void>([&](auto& forkdb) {
         // The lambda is instantiated for both database types, and legacy block states can only be
         // added to the legacy one. Without `if constexpr` the other instantiation would not
         // compile.
         if constexpr (std::is_same_v<std::decay_t<decltype(forkdb)>, fork_database_legacy_t>) {
            // The root goes in first, because 11a and 11b name it as their parent; each later
            // block likewise follows its parent in the list.
            forkdb.reset_root(root);
            for (const auto& b : {a11, a12, b11, b12, b13}) forkdb.add(b, ignore_duplicate_t::no);
         }
      });
      // The chain head is put on the shorter fork on purpose. The best head is 13b, so a lookup
      // that starts from the wrong head gives a different id for 11 and 12.
      impl.chain_head = block_handle(a12);
   }
};

}  // namespace

TEST(controller_queries, legacy_chain_head) {
   controller_fixture f;
   auto& ctl = f.make();
   auto head = fork_db_test::make_legacy(node_spec(42, "h", make_id(41, "h"), 100));
   f.impl().chain_head = block_handle(head);
   EXPECT_EQ(ctl.head_block_num(), 42u);
   EXPECT_EQ(ctl.head_block_id(), head->id);
   EXPECT_EQ(ctl.head_block_timestamp(), block_timestamp_type(100));
   EXPECT_EQ(ctl.head_block_time(), block_timestamp_type(100).to_time_point());
   EXPECT_EQ(ctl.head_block_producer(), head->header.producer);
   EXPECT_EQ(ctl.head_block().get(), head->block.get());
   EXPECT_EQ(ctl.head_block_state_legacy().get(), head.get());
   EXPECT_EQ(ctl.head_active_finalizer_policy(), nullptr);
   EXPECT_EQ(ctl.head_pending_finalizer_policy(), nullptr);
   EXPECT_EQ(&ctl.head_active_producers(), &head->active_schedule);
   // A legacy head gives its own schedule whatever time is asked for: slot 500 is well past the
   // head's slot 100 and the address is still the same.
   EXPECT_EQ(&ctl.head_active_producers(block_timestamp_type(500)), &head->active_schedule);
   EXPECT_FALSE(ctl.head_finality_data().has_value());

   const auto [legacy, tolvane] = f.impl().get_block_state_to_snapshot();
   EXPECT_EQ(legacy.get(), head.get());
   EXPECT_EQ(tolvane, nullptr);
}

TEST(controller_queries, tolvane_chain_head) {
   controller_fixture f;
   auto& ctl = f.make();
   auto head = fork_db_test::make_tolvane(node_spec(42, "t", make_id(41, "t"), 100), {});
   f.impl().chain_head = block_handle(head);
   EXPECT_EQ(ctl.head_block_num(), 42u);
   EXPECT_EQ(ctl.head_block_id(), head->id());
   EXPECT_EQ(ctl.head_block_state_legacy(), nullptr);
   EXPECT_EQ(ctl.head_active_finalizer_policy().get(), head->active_finalizer_policy.get());
   EXPECT_EQ(ctl.head_pending_finalizer_policy(), nullptr);
   EXPECT_EQ(&ctl.head_active_producers(), &head->active_proposer_policy->proposer_schedule);
   EXPECT_TRUE(ctl.head_finality_data().has_value());

   // The second round checks that asking once leaves nothing behind that changes the next answer.
   for (int call = 0; call < 2; ++call) {
      const auto [legacy, tolvane] = f.impl().get_block_state_to_snapshot();
      EXPECT_EQ(legacy, nullptr);
      EXPECT_EQ(tolvane.get(), head.get());  // shared, never copied
   }
}

TEST(controller_queries, legacy_transition_head_without_a_legacy_root_is_refused) {
   controller_fixture f;
   auto& ctl = f.make();
   auto head = fork_db_test::make_legacy(node_spec(42, "x", make_id(41, "x"), 100));
   // The finality extension in its header turns this legacy block into a transition block. Both
   // queries below then need the root of the legacy fork database, which this test never sets.
   head->header.header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(finality_extension{}));
   f.impl().chain_head = block_handle(head);
   // The two lambdas have different types, so each is wrapped in std::function to let the braced
   // list deduce a single element type.
   for (auto query : {std::function<void()>([&] { ctl.head_finality_data(); }),
                      std::function<void()>([&] { f.impl().get_block_state_to_snapshot(); })}) {
      try {
         query();
         // ADD_FAILURE records the problem and goes on, so the second query is still tried; FAIL
         // would leave the test at once.
         ADD_FAILURE() << "no refusal";
      } catch (const fork_database_exception& e) {
         EXPECT_NE(e.to_detail_string().find("legacy fork datbabase root not set"), std::string::npos);
      }
   }
}

TEST(controller_queries, fork_database_in_use) {
   controller_fixture f;
   auto& ctl = f.make();
   EXPECT_FALSE(ctl.fork_db_has_root());
   EXPECT_FALSE(ctl.fork_db_head().is_valid());
   EXPECT_FALSE(ctl.fork_db_root().is_valid());
   // With no root and no blocks there is nothing to compare the head with, yet the answer in
   // legacy use is true.
   EXPECT_TRUE(ctl.is_head_descendant_of_pending_lib());  // legacy use

   two_forks t;
   t.install(f.impl());
   EXPECT_TRUE(ctl.fork_db_has_root());
   EXPECT_EQ(ctl.fork_db_root().id(), t.root->id);
   EXPECT_EQ(ctl.fork_db_head_block_id(), t.b13->id);
   EXPECT_EQ(ctl.fork_db_head_block_num(), 13u);
   // The five branch blocks are counted and the root is not.
   EXPECT_EQ(ctl.fork_db_size(), 5u);
}

TEST(controller_queries, number_lookups_follow_the_chain_head_or_the_best_head) {
   controller_fixture f;
   auto& ctl = f.make();
   two_forks t;
   t.install(f.impl());

   struct case_t {
      uint32_t num;
      std::optional<block_id_type> chain;
      std::optional<block_id_type> fork;
   };
   // Chain lookups walk back from 12a and fork lookups from 13b. Number 11 gives 11a and 11b,
   // number 10 gives the shared root twice, 13 lies above the chain head and so exists only on the
   // fork side, and 14 lies above both heads.
   for (const case_t& c : {case_t{10, t.root->id, t.root->id}, case_t{11, t.a11->id, t.b11->id},
                          case_t{12, t.a12->id, t.b12->id}, case_t{13, std::nullopt, t.b13->id},
                          case_t{14, std::nullopt, std::nullopt}}) {
      SCOPED_TRACE(c.num);
      EXPECT_EQ(ctl.chain_block_id_for_num(c.num), c.chain);
      EXPECT_EQ(ctl.fork_block_id_for_num(c.num), c.fork);
      // The fetches by number follow the best head, not the chain head: block 13 is returned
      // although the chain head is at 12.
      const auto block = ctl.fetch_block_by_number(c.num);
      EXPECT_EQ(block != nullptr, c.fork.has_value());
      EXPECT_EQ(ctl.fetch_block_header_by_number(c.num).has_value(), c.fork.has_value());
      EXPECT_EQ(ctl.fetch_serialized_block_by_number(c.num).empty(), !c.fork.has_value());
   }
   EXPECT_TRUE(ctl.block_exists(t.a11->id));
   EXPECT_FALSE(ctl.block_exists(make_id(11, "z")));
   EXPECT_FALSE(ctl.validated_block_exists(t.b12->id));  // held but never validated
   // Lookup by id needs no branch: 12b is found although it is not an ancestor of the chain head.
   EXPECT_EQ(ctl.fetch_block_by_id(t.b12->id).get(), t.b12->block.get());
   EXPECT_EQ(ctl.fetch_block_by_id(make_id(12, "z")), nullptr);
   EXPECT_EQ(ctl.earliest_available_block_num(), 10u);  // empty block log: the root's number
}

TEST(controller_queries, block_log_answers_below_the_fork_database) {
   controller_fixture f;
   // The log is written before make(), so that the controller finds it when it is built. Its last
   // block is 6 and the fork database's root is 10, so number 4 can only come from the log.
   const auto blocks = write_block_log(f.cfg.blocks_dir, 2, 5);  // blocks 2 .. 6
   auto& ctl = f.make();
   two_forks t;
   t.install(f.impl());

   EXPECT_EQ(ctl.earliest_available_block_num(), 2u);
   // The vector starts at block 2, so index 2 holds block 4.
   const auto id4 = blocks[2]->calculate_id();
   EXPECT_EQ(ctl.fork_block_id_for_num(4), id4);
   EXPECT_EQ(ctl.chain_block_id_for_num(4), id4);
   // ASSERT stops the test on a null block, because the next line dereferences the result.
   ASSERT_NE(ctl.fetch_block_by_number(4), nullptr);
   EXPECT_EQ(ctl.fetch_block_by_number(4)->calculate_id(), id4);
   EXPECT_TRUE(ctl.block_exists(id4));
   EXPECT_TRUE(ctl.validated_block_exists(id4));
   EXPECT_NE(ctl.fetch_block_by_id(id4), nullptr);
   EXPECT_TRUE(ctl.fetch_block_header_by_id(id4).has_value());
   // Same number, another fork: the log's block does not answer for it.
   EXPECT_FALSE(ctl.block_exists(make_id(4, "other")));
   EXPECT_EQ(ctl.fetch_block_by_id(make_id(4, "other")), nullptr);
   EXPECT_FALSE(ctl.fetch_block_header_by_id(make_id(4, "other")).has_value());
   // Block 1 lies before the log's first block, 2, and the answer is a null pointer, not an
   // exception.
   EXPECT_EQ(ctl.fetch_block_by_number(1), nullptr);
}

TEST(controller_queries, state_rows_and_features_after_the_indices) {
   controller_fixture f;
   auto& ctl = f.make();
   // The indices must be registered before the state can be read. No startup follows, so the
   // tables are empty and the lookups below find no rows.
   ctl.add_indices();
   try {
      ctl.get_account(name("nobody"));
      FAIL() << "an account that does not exist was found";
   } catch (const jx::std_exception_wrapper& e) {
      EXPECT_NE(e.to_detail_string().find("unknown key ("), std::string::npos) << e.to_detail_string();
   }
   EXPECT_FALSE(ctl.is_known_unexpired_transaction(jx::sha256::hash(std::string("trx"))));
   // The feature query is asked with a chain head in place, and this one was built without
   // activated features.
   f.impl().chain_head = block_handle(fork_db_test::make_legacy(node_spec(5, "h", make_id(4, "h"), 5)));
   EXPECT_FALSE(ctl.is_builtin_activated(builtin_protocol_feature_t::preactivate_feature));
   EXPECT_EQ(ctl.get_read_mode(), controller::db_read_mode::head);
   EXPECT_EQ(ctl.get_validation_mode(), controller::validation_mode::full);
   EXPECT_EQ(&ctl.db(), &f.impl().db);
   // The const and the mutable accessor must lead to one object; if they differed, changes made
   // through one would not be seen through the other.
   EXPECT_EQ(&ctl.get_resource_limits_manager(), &ctl.get_mutable_resource_limits_manager());
   EXPECT_EQ(&ctl.get_authorization_manager(), &ctl.get_mutable_authorization_manager());
   EXPECT_EQ(&ctl.get_subjective_billing(), &ctl.get_mutable_subjective_billing());
   EXPECT_FALSE(ctl.get_subjective_billing().is_disabled());
   EXPECT_EQ(ctl.get_subjective_billing().expired_accumulator_average_window(), 17280u);
}

TEST(controller_queries, pending_block_queries_without_a_pending_block) {
   controller_fixture f;
   auto& ctl = f.make();
   try {
      ctl.pending_producer_block_id();
      FAIL() << "no refusal";
   } catch (const block_validate_exception& e) {
      EXPECT_NE(e.to_detail_string().find("no pending block"), std::string::npos);
   }
   // Unlike the producer block id, these queries have an answer without a pending block. RAM
   // billing in notifications is the one that is allowed; the others are false.
   EXPECT_FALSE(ctl.is_speculative_block());
   EXPECT_TRUE(ctl.is_ram_billing_in_notify_allowed());
   EXPECT_FALSE(ctl.light_validation_allowed());
   EXPECT_FALSE(ctl.skip_db_sessions());
}

TEST(controller_queries, free_space_check_passes_at_the_guard_and_fails_below) {
   controller_fixture f;
   auto& ctl = f.make();
   // The free amount is measured first and the guard is then set from it on the live
   // configuration, since the figure is known only once the database exists.
   const uint64_t free = f.impl().db.get_free_memory();
   f.impl().configuration.state_guard_size = free;
   EXPECT_NO_THROW(ctl.validate_db_available_size());
   // The limit is inclusive: a guard equal to the free amount passed above, and one byte more is
   // refused.
   f.impl().configuration.state_guard_size = free + 1;
   try {
      ctl.validate_db_available_size();
      FAIL() << "no refusal";
   } catch (const database_guard_exception& e) {
      const std::string expected =
          "database free: " + std::to_string(free) + ", guard size: " + std::to_string(free + 1);
      EXPECT_NE(e.to_detail_string().find(expected), std::string::npos) << e.to_detail_string();
   }
}

TEST(controller_queries, pause_point_logs_at_most_once_a_second) {
   controller_fixture f;
   auto& ctl = f.make();
   f.impl().chain_head = block_handle(fork_db_test::make_legacy(node_spec(77, "p", make_id(76, "p"), 77)));
   // The head is already at 77, but without a pause block the number alone does not pause
   // anything.
   EXPECT_FALSE(f.impl().should_pause());  // no pause block set
   ctl.set_pause_at_block_num(77);
   brivon_test::log_capture logs(jx::log_level::info);
   EXPECT_TRUE(f.impl().should_pause());
   // The limit of one line a second applies to the log only. The second call has to return true as
   // well, even when it writes nothing.
   EXPECT_TRUE(f.impl().should_pause());
   int lines = 0;
   // Each comparison adds 0 or 1, so other messages caught at info level do not count.
   for (const auto& m : logs.messages()) lines += m == "Pausing at block #77";
   EXPECT_LE(lines, 1);  // an earlier test in this process may have logged within the second
   ctl.set_pause_at_block_num(78);
   // Moving the pause point past the head, 78 against 77, lifts the pause without any other reset.
   EXPECT_FALSE(f.impl().should_pause());
}

TEST(controller_queries, should_terminate_at_the_configured_block_or_on_request) {
   struct case_t {
      uint32_t terminate_at;
      uint32_t head;
      bool host_says;
      bool expected;
   };
   // A terminate_at of 0 means no limit, so head 500 goes on unless the host asks to stop. With
   // 100, head 99 goes on, while 100 and 101 both stop, so a head that is already past the number
   // still terminates.
   for (const case_t c : {case_t{0, 500, false, false}, case_t{0, 500, true, true}, case_t{100, 99, false, false},
                          case_t{100, 100, false, true}, case_t{100, 101, false, true}}) {
      SCOPED_TRACE(c.terminate_at * 1000 + c.head);
      controller_fixture f;
      // The limit is set in the configuration before make() builds the controller from it.
      f.cfg.terminate_at_block = c.terminate_at;
      auto& ctl = f.make();
      f.impl().chain_head = block_handle(fork_db_test::make_legacy(node_spec(c.head, "t", make_id(c.head - 1, "t"), 1)));
      // Startup would normally supply this callback. Capturing c by reference works because the
      // fixture is declared inside the loop body and is destroyed before c.
      f.impl().check_shutdown = [&c] { return c.host_says; };
      EXPECT_EQ(ctl.should_terminate(), c.expected);
   }
   controller_fixture f;
   auto& ctl = f.make();
   f.impl().chain_head = block_handle(fork_db_test::make_legacy(node_spec(3, "t", make_id(2, "t"), 1)));
   // Calling an empty std::function throws bad_function_call. The throw also shows that the block
   // limit did not settle the answer at head 3 and the callback was reached.
   EXPECT_THROW(ctl.should_terminate(), std::bad_function_call);  // before startup: no callback
}

TEST(controller_queries, finality_queries_answer_only_in_tolvane_use) {
   controller_fixture f;
   auto& ctl = f.make();
   auto root = fork_db_test::make_tolvane(node_spec(10, "r", make_id(9, "r"), 10, 0, 9), {});
   root->validated = true;
   // The child claims block 10, its parent and the fork database's root, which is the block the QC
   // below is about.
   auto child = fork_db_test::make_tolvane(node_spec(11, "c", root->id(), 11, 0, 10), {{root->id(), 10}});
   f.impl().fork_db.open(no_check);
   // The switch gives the tolvane database its root, so the child can be added to it afterwards.
   f.impl().fork_db.switch_from_legacy(root);
   f.impl().fork_db.apply<void>([&](auto& forkdb) {
      if constexpr (std::is_same_v<std::decay_t<decltype(forkdb)>, fork_database_if_t>)
         forkdb.add(child, ignore_duplicate_t::no);
   });
   qc_t qc;
   // Only the block number is filled in. vote_metrics has to find the block itself by looking for
   // number 10 on the child's branch.
   qc.block_num = 10;

   struct case_t {
      fork_database::in_use_t use;
      bool answers;
   };
   for (const case_t c : {case_t{fork_database::in_use_t::legacy, false}, case_t{fork_database::in_use_t::tolvane, true},
                          case_t{fork_database::in_use_t::both, true}}) {
      SCOPED_TRACE(static_cast<int>(c.use));
      // The contents stay the same and only the use changes, so an empty answer in legacy use
      // comes from the mode and not from missing blocks.
      f.impl().fork_db.set_in_use(c.use);
      const auto policy = ctl.active_finalizer_policy(child->id());
      EXPECT_EQ(policy.has_value(), c.answers);
      if (policy) {
         EXPECT_EQ(*policy, *child->active_finalizer_policy);
      }
      EXPECT_FALSE(ctl.active_finalizer_policy(root->id()).has_value());  // the root never answers
      EXPECT_EQ(ctl.get_strong_digest_by_id(child->id()), c.answers ? child->strong_digest : digest_type());
      EXPECT_EQ(ctl.get_strong_digest_by_id(root->id()), digest_type());

      const auto metrics = ctl.vote_metrics(child->id(), qc);
      // The root does not answer the two queries by its own id, but it is found here as the
      // child's ancestor: QC number 10 gives the root's id and its slot, 10.
      EXPECT_EQ(metrics.block_id, c.answers ? root->id() : block_id_type());
      EXPECT_EQ(metrics.block_timestamp, c.answers ? block_timestamp_type(10) : block_timestamp_type());
      if (!c.answers) {
         EXPECT_TRUE(metrics.strong_votes.empty());
         EXPECT_TRUE(metrics.weak_votes.empty());
         EXPECT_TRUE(metrics.missing_votes.empty());
         EXPECT_TRUE(ctl.missing_votes(child->id(), qc).empty());
      }
   }
   // No ancestor of the child has number 99, so the result is as empty as in legacy use, and
   // nothing is thrown.
   qc.block_num = 99;  // not on the branch
   f.impl().fork_db.set_in_use(fork_database::in_use_t::tolvane);
   EXPECT_EQ(ctl.vote_metrics(child->id(), qc).block_id, block_id_type());
   EXPECT_TRUE(ctl.missing_votes(child->id(), qc).empty());
}

TEST(controller_peer_keys, a_refresh_whose_read_only_transaction_fails_changes_nothing) {
   controller_fixture f;
   auto& ctl = f.make();
   ctl.add_indices();
   auto head = fork_db_test::make_legacy(node_spec(5, "h", make_id(4, "h"), 5));
   // Slot 5 would make the head many years old, so it is stamped with the current time and the
   // refresh runs against a recent head.
   head->header.timestamp = block_timestamp_type(jx::time_point::now());
   f.impl().chain_head = block_handle(head);
   f.impl().update_peer_keys();  // retrieval off: nothing happens
   ctl.set_peer_keys_retrieval_active({name("alice")});
   // The capture starts after the call with retrieval off, so the lines counted below come from
   // the second refresh alone.
   brivon_test::log_capture logs(jx::log_level::warn);
   // The failure is logged and does not leave update_peer_keys, so the caller carries on.
   EXPECT_NO_THROW(f.impl().update_peer_keys());
   EXPECT_EQ(logs.messages().size(), 2u);  // once by the fetch, once by the refresh
   // The head is at block 5, but the recorded number stays 0: a failed refresh must not count as
   // an update.
   EXPECT_EQ(f.impl().peer_keys_db.last_update_block_num(), 0u);
   EXPECT_FALSE(ctl.configured_peer_keys_updated());
}
