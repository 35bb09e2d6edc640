// The irreversible read mode: the chain head stays at the fork database root and each block is
// applied only once it became irreversible, just before it is logged. Block application is a
// recording fake here, so the order of applying and logging, the statuses it returns, the time
// budget, failures, and the hand-over of transition blocks between the two fork databases can
// be driven block by block.

#include "controller/controller_fixture.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>


#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <variant>

using namespace korvo::chain;
using namespace controller_test;
using fork_db_test::make_id;
using fork_db_test::make_legacy;
using fork_db_test::make_tolvane;
using fork_db_test::node_spec;
using status_t = controller::apply_blocks_result_t::status_t;
using in_use_t = fork_database::in_use_t;

namespace {

using block_args = std::tuple<const signed_block_ptr&, const block_id_type&>;

/// One call of the fake block application, as it found the controller.
struct apply_call {
   uint32_t num = 0;
   block_id_type id;
   bool legacy = false;
   controller::block_status status{};
   bool lookup_given = false;
   in_use_t in_use{};
   block_id_type head_id;  ///< the chain head when the call came
   bool head_legacy = false;
};

/// Records each block it is asked to apply; then, unless told otherwise for that block
/// number, makes it the chain head and marks it validated, as a commit does.
struct fake_application final : block_application {
   std::vector<apply_call> calls;
   std::vector<std::string>* events = nullptr;
   std::map<uint32_t, status_t> status_at;
   std::map<uint32_t, std::function<void()>> before;  ///< run first (may throw)
   std::optional<digest_type> legacy_action_mroot;    ///< what applying a legacy block computes

   status_t apply_block(controller_impl& c, const block_handle& bsp, controller::block_status s,
                        const controller::trx_metadata_lookup& lookup) override {
      const uint32_t num = bsp.block_num();
      calls.push_back(apply_call{num, bsp.id(), std::holds_alternative<block_state_legacy_ptr>(bsp.internal()), s,
                                 static_cast<bool>(lookup), c.fork_db.get_in_use(),
                                 c.chain_head.is_valid() ? c.chain_head.id() : block_id_type(),
                                 std::holds_alternative<block_state_legacy_ptr>(c.chain_head.internal())});
      if (events) events->push_back("apply " + std::to_string(num));
      if (auto it = before.find(num); it != before.end()) it->second();
      if (auto it = status_at.find(num); it != status_at.end()) return it->second;
      std::visit(
          [&](const auto& state) {
             using BSP = std::decay_t<decltype(state)>;
             if constexpr (std::is_same_v<BSP, block_state_legacy_ptr>) {
                if (legacy_action_mroot) state->action_mroot_tolvane = legacy_action_mroot;
             }
             state->validated.store(true);
          },
          bsp.internal());
      c.chain_head = bsp;
      return status_t::complete;
   }
   void verify_legacy_block_invariants(controller_impl& c, const signed_block_ptr& b,
                                       const block_header_state_legacy& prev) override {
      c.verify_legacy_block_invariants(b, prev);
   }
   void verify_transition_block_invariants(controller_impl& c, const signed_block_ptr& b,
                                           const block_header_state_legacy& prev) override {
      c.verify_transition_block_invariants(b, prev);
   }
   std::optional<qc_t> verify_basic_proper_block_invariants(controller_impl& c, const block_id_type& id,
                                                             const signed_block_ptr& b,
                                                             const block_state& prev) override {
      return c.verify_basic_proper_block_invariants(id, b, prev);
   }

   std::vector<uint32_t> numbers() const {
      std::vector<uint32_t> out;
      for (const auto& c : calls) out.push_back(c.num);
      return out;
   }
};

/// A controller (no startup) in the irreversible read mode with the fake block application,
/// an empty block log starting at block 2, and the irreversible signal recorded.
struct read_mode_fixture {
   fake_application app;  // outlives the controller that points at it
   controller_fixture f;
   std::vector<std::string> events;
   std::vector<uint32_t> logged;

   read_mode_fixture() {
      f.make().add_indices();
      impl().read_mode = controller::db_read_mode::irreversible;
      impl().block_applier = &app;
      impl().blocklog.reset(test_chain_id(), 2);
      app.events = &events;
      f.ctl->irreversible_block().connect([this](const block_args& a) {
         const uint32_t n = block_header::num_from_id(std::get<1>(a));
         logged.push_back(n);
         events.push_back("logged " + std::to_string(n));
      });
   }
   controller_impl& impl() { return f.impl(); }

   /// Legacy root 1 (the chain head) and children 2..last, none validated; the newest names
   /// `lib` as its irreversible block, so the blocks 2..lib become irreversible.
   std::vector<block_state_legacy_ptr> legacy_chain(uint32_t last, uint32_t lib) {
      std::vector<block_state_legacy_ptr> out;
      out.push_back(make_legacy(node_spec(1, "b", make_id(0, "g"), 10, 0, 0, false, true, true)));
      impl().fork_db.apply_legacy<void>([&](auto& forkdb) {
         forkdb.reset_root(out.front());
         for (uint32_t n = 2; n <= last; ++n) {
            out.push_back(make_legacy(node_spec(n, "b", out.back()->id, 10 + n, n == last ? lib : 0)));
            forkdb.add(out.back(), ignore_duplicate_t::no);
         }
      });
      impl().chain_head = block_handle(out.front());
      return out;
   }

   block_id_type root_id() {
      return impl().fork_db.apply<block_id_type>([](const auto& forkdb) { return block_handle(forkdb.root()).id(); });
   }
   uint32_t log_head_num() {
      const auto id = impl().blocklog.head_id();
      return id ? block_header::num_from_id(*id) : 0;
   }
};

/// A tolvane block state whose header is marked proper or not.
block_state_ptr tolvane_state(const node_spec& s, const std::vector<fork_db_test::ancestor_ref>& refs, bool proper) {
   auto b = make_tolvane(s, refs);
   if (proper) {
      b->header.schedule_version = block_header::proper_tolvane_schedule_version;
      b->block = fork_db_test::block_for(b->header);
   }
   return b;
}

/// Tolvane root 1 and children 2..4, `proper` saying which of them are proper blocks; the
/// root carries (empty) validation data.
std::vector<block_state_ptr> tolvane_chain(const std::vector<bool>& proper) {
   using fork_db_test::ancestor_ref;
   std::vector<block_state_ptr> chain;
   chain.push_back(tolvane_state(node_spec(1, "t", make_id(0, "g"), 10, 0, 1, true, true, true), {}, false));
   chain.front()->valid = valid_t{};
   std::vector<ancestor_ref> refs{{chain.front()->block_id, 10}};
   for (size_t i = 0; i < proper.size(); ++i) {
      const uint32_t n = static_cast<uint32_t>(i + 2);
      chain.push_back(tolvane_state(node_spec(n, "t", chain.back()->block_id, 10 + n, 0, n - 1), refs, proper[i]));
      refs.push_back({chain.back()->block_id, 10 + n});
   }
   return chain;
}

}  // namespace

TEST(irreversible_read_mode, legacy_blocks_are_applied_just_before_they_are_logged) {
   read_mode_fixture t;
   const auto chain = t.legacy_chain(5, 4);
   const auto result = t.impl().log_irreversible();
   EXPECT_EQ(result.status, status_t::complete);
   EXPECT_EQ(result.num_blocks_applied, 3u);
   // The chain head was the root: the reference head is the fork database's best head, and
   // blocks nobody validated yet are applied rather than skipped.
   EXPECT_EQ(t.events, (std::vector<std::string>{"apply 2", "logged 2", "apply 3", "logged 3", "apply 4", "logged 4"}));
   for (const auto& c : t.app.calls) {
      EXPECT_TRUE(c.legacy);
      EXPECT_EQ(c.status, controller::block_status::complete);
      EXPECT_FALSE(c.lookup_given);
   }
   EXPECT_EQ(t.impl().chain_head.id(), chain[3]->id);
   EXPECT_EQ(t.root_id(), chain[3]->id);
   EXPECT_EQ(t.log_head_num(), 4u);
   // Nothing more until the LIB moves.
   const auto again = t.impl().log_irreversible();
   EXPECT_EQ(again.num_blocks_applied, 0u);
   EXPECT_EQ(t.app.calls.size(), 3u);
}

TEST(irreversible_read_mode, a_block_not_applied_completely_is_not_logged) {
   struct row {
      const char* what;
      uint32_t block;
      status_t status;
      uint32_t applied;
      std::vector<uint32_t> logged;
      uint32_t root;
   };
   for (const row& r : {row{"paused at the first block", 2, status_t::paused, 0, {}, 1},
                        row{"shutdown at the second block", 3, status_t::incomplete, 1, {2}, 2}}) {
      SCOPED_TRACE(r.what);
      read_mode_fixture t;
      const auto chain = t.legacy_chain(5, 4);
      t.app.status_at[r.block] = r.status;
      const auto result = t.impl().log_irreversible();
      EXPECT_EQ(result.status, r.status);
      EXPECT_EQ(result.num_blocks_applied, r.applied);
      EXPECT_EQ(t.logged, r.logged);
      EXPECT_EQ(t.log_head_num(), r.logged.empty() ? 0u : r.logged.back());
      EXPECT_EQ(t.root_id(), chain[r.root - 1]->id);
      // The next call takes up at the block that was not applied.
      t.app.status_at.clear();
      t.app.calls.clear();
      const auto rest = t.impl().log_irreversible();
      EXPECT_EQ(rest.status, status_t::complete);
      ASSERT_FALSE(t.app.calls.empty());
      EXPECT_EQ(t.app.calls.front().num, r.block);
      EXPECT_EQ(t.logged, (std::vector<uint32_t>{2, 3, 4}));
   }
}

TEST(irreversible_read_mode, a_call_ends_after_the_block_that_exhausts_its_time) {
   struct row {
      const char* what;
      bool replaying;
      uint32_t slow_block;
      status_t status;
      uint32_t applied;
   };
   for (const row& r : {row{"500 ms pass at the third of ten blocks", false, 4, status_t::incomplete, 3},
                        row{"the same while replaying", true, 4, status_t::complete, 10},
                        row{"500 ms pass at the last block", false, 11, status_t::complete, 10}}) {
      SCOPED_TRACE(r.what);
      read_mode_fixture t;
      const auto chain = t.legacy_chain(12, 11);
      t.impl().replaying = r.replaying;
      t.app.before[r.slow_block] = [&] { t.f.clock.advance(jx::microseconds(500'001)); };
      const auto result = t.impl().log_irreversible();
      EXPECT_EQ(result.status, r.status);
      EXPECT_EQ(result.num_blocks_applied, r.applied);
      EXPECT_EQ(t.logged.size(), r.applied);
      EXPECT_EQ(t.root_id(), chain[r.applied]->id);
   }
   // Exactly 500 ms is still within the budget.
   read_mode_fixture t;
   t.legacy_chain(12, 11);
   t.app.before[4] = [&] { t.f.clock.advance(jx::microseconds(500'000)); };
   EXPECT_EQ(t.impl().log_irreversible().num_blocks_applied, 10u);
}

TEST(irreversible_read_mode, a_failed_block_leaves_the_ones_before_it_as_the_root) {
   struct row {
      const char* what;
      std::function<void()> fail;
      int64_t code;
      bool error_line;
      const char* text;
   };
   const std::vector<row> rows{
       {"interrupted", [] { JX_THROW_EXCEPTION(interrupt_exception, "interrupt signaled", ); },
        interrupt_exception::code_value, false, "interrupt signaled"},
       {"invalid block", [] { JX_THROW_EXCEPTION(block_validate_exception, "receipt does not match", ); },
        block_validate_exception::code_value, true, "receipt does not match"},
       {"standard exception", [] { throw std::runtime_error("disk gone"); }, jx::std_exception_wrapper::code_value, true,
        "disk gone: "},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.what);
      read_mode_fixture t;
      const auto chain = t.legacy_chain(5, 4);
      t.app.before[3] = r.fail;
      brivon_test::log_capture logs(jx::log_level::error);
      try {
         t.impl().log_irreversible();
         ADD_FAILURE() << "no exception";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code);
         EXPECT_NE(e.to_detail_string().find(r.text), std::string::npos) << e.to_detail_string();
      }
      EXPECT_EQ(logs.contains("Caught exception while logging irreversible: "), r.error_line);
      EXPECT_EQ(t.logged, (std::vector<uint32_t>{2}));
      EXPECT_EQ(t.root_id(), chain[1]->id);
      EXPECT_EQ(t.log_head_num(), 2u);
   }
}

TEST(irreversible_read_mode, proper_blocks_start_from_the_tolvane_state_of_their_parent) {
   struct row {
      const char* what;
      bool legacy_head;
   };
   for (const row& r : {row{"legacy chain head", true}, row{"tolvane chain head", false}}) {
      SCOPED_TRACE(r.what);
      read_mode_fixture t;
      const auto chain = tolvane_chain({true, true, true});
      t.impl().fork_db.switch_from_legacy(chain[0]);
      ASSERT_EQ(t.impl().fork_db.get_in_use(), in_use_t::tolvane);
      t.impl().fork_db.apply_tolvane<void>([&](auto& forkdb) {
         for (size_t i = 1; i < chain.size(); ++i) forkdb.add(chain[i], ignore_duplicate_t::no);
         forkdb.set_pending_tolvane_lib_id(chain[2]->block_id);
      });
      // A legacy head stands for the same block as the tolvane root (the transition's end).
      if (r.legacy_head)
         t.impl().chain_head = block_handle(make_legacy(node_spec(1, "t", make_id(0, "g"), 10, 0, 0, false, true, true)));
      else
         t.impl().chain_head = block_handle(chain[0]);
      const auto result = t.impl().log_irreversible();
      EXPECT_EQ(result.status, status_t::complete);
      EXPECT_EQ(result.num_blocks_applied, 2u);
      ASSERT_EQ(t.app.numbers(), (std::vector<uint32_t>{2, 3}));
      EXPECT_FALSE(t.app.calls[0].legacy);
      EXPECT_FALSE(t.app.calls[0].head_legacy);
      EXPECT_EQ(t.app.calls[0].head_id, chain[0]->block_id);
      EXPECT_EQ(t.app.calls[1].head_id, chain[2 - 1]->block_id);
      EXPECT_EQ(t.logged, (std::vector<uint32_t>{2, 3}));
      EXPECT_EQ(t.root_id(), chain[2]->block_id);
   }
}

namespace {

/// Both fork databases in use: the tolvane root 1, transition block 2 and proper blocks 3 and
/// 4 on the tolvane side; the legacy root 1 and the legacy twin of block 2 on the legacy side.
/// The chain head is the legacy root; the pending LIB is block 3.
struct transition_fixture : read_mode_fixture {
   std::vector<block_state_ptr> chain = tolvane_chain({false, true, true});
   block_state_legacy_ptr legacy_root = make_legacy(node_spec(1, "t", make_id(0, "g"), 10, 0, 0, false, true, true));
   block_state_legacy_ptr legacy_twin = make_legacy(node_spec(2, "t", legacy_root->id, 12));

   transition_fixture() {
      impl().fork_db.apply_legacy<void>([&](auto& forkdb) {
         forkdb.reset_root(legacy_root);
         forkdb.add(legacy_twin, ignore_duplicate_t::no);
      });
      impl().fork_db.switch_from_legacy(chain[0]);
      impl().fork_db.apply_tolvane<void>([&](auto& forkdb) {
         for (size_t i = 1; i < chain.size(); ++i) forkdb.add(chain[i], ignore_duplicate_t::no);
         forkdb.set_pending_tolvane_lib_id(chain[2]->block_id);
      });
      impl().chain_head = block_handle(legacy_root);
   }
};

}  // namespace

TEST(irreversible_read_mode, a_transition_block_is_applied_through_its_legacy_twin) {
   transition_fixture t;
   ASSERT_EQ(t.impl().fork_db.get_in_use(), in_use_t::both);
   ASSERT_EQ(t.legacy_twin->id, t.chain[1]->block_id);
   const digest_type action_mroot = jx::sha256::hash(std::string("actions of block 2"));
   t.app.legacy_action_mroot = action_mroot;

   const auto result = t.impl().log_irreversible();
   EXPECT_EQ(result.status, status_t::complete);
   EXPECT_EQ(result.num_blocks_applied, 2u);
   ASSERT_EQ(t.app.numbers(), (std::vector<uint32_t>{2, 3}));
   // Block 2 went through the legacy fork database alone.
   EXPECT_TRUE(t.app.calls[0].legacy);
   EXPECT_EQ(t.app.calls[0].in_use, in_use_t::legacy);
   // Its tolvane state got what the legacy application computed.
   ASSERT_TRUE(t.chain[1]->valid);
   EXPECT_EQ(*t.chain[1]->valid, t.chain[0]->new_valid(*t.chain[1], action_mroot, t.chain[1]->strong_digest));
   EXPECT_TRUE(t.chain[1]->validated.load());
   // Block 3 started from the tolvane state of block 2, with both fork databases in use again.
   EXPECT_FALSE(t.app.calls[1].legacy);
   EXPECT_EQ(t.app.calls[1].in_use, in_use_t::both);
   EXPECT_FALSE(t.app.calls[1].head_legacy);
   EXPECT_EQ(t.app.calls[1].head_id, t.chain[1]->block_id);
   // The first proper block ends the use of the legacy fork database and the pass.
   EXPECT_EQ(t.logged, (std::vector<uint32_t>{2, 3}));
   EXPECT_EQ(t.impl().fork_db.get_in_use(), in_use_t::tolvane);
   EXPECT_EQ(t.root_id(), t.chain[2]->block_id);
}

TEST(irreversible_read_mode, a_transition_block_not_applied_keeps_the_legacy_fork_database) {
   struct row {
      const char* what;
      bool throws;
      status_t status;
   };
   for (const row& r : {row{"paused", false, status_t::paused}, row{"failed", true, status_t::complete}}) {
      SCOPED_TRACE(r.what);
      transition_fixture t;
      t.app.legacy_action_mroot = jx::sha256::hash(std::string("actions of block 2"));
      if (r.throws)
         t.app.before[2] = [] { JX_THROW_EXCEPTION(block_validate_exception, "receipt does not match", ); };
      else
         t.app.status_at[2] = r.status;
      if (r.throws) {
         EXPECT_THROW(t.impl().log_irreversible(), block_validate_exception);
      } else {
         const auto result = t.impl().log_irreversible();
         EXPECT_EQ(result.status, r.status);
         EXPECT_EQ(result.num_blocks_applied, 0u);
      }
      EXPECT_EQ(t.impl().fork_db.get_in_use(), in_use_t::legacy);
      EXPECT_FALSE(t.chain[1]->valid);
      EXPECT_FALSE(t.chain[1]->validated.load());
      EXPECT_TRUE(t.logged.empty());
      EXPECT_EQ(t.app.numbers(), (std::vector<uint32_t>{2}));
   }
}

TEST(irreversible_read_mode, transition_blocks_need_nothing_once_only_tolvane_is_in_use) {
   read_mode_fixture t;
   const auto chain = tolvane_chain({false, true, true});
   t.impl().fork_db.switch_from_legacy(chain[0]);
   t.impl().fork_db.set_in_use(in_use_t::tolvane);
   t.impl().fork_db.apply_tolvane<void>([&](auto& forkdb) {
      for (size_t i = 1; i < chain.size(); ++i) forkdb.add(chain[i], ignore_duplicate_t::no);
      forkdb.set_pending_tolvane_lib_id(chain[2]->block_id);
   });
   t.impl().chain_head = block_handle(chain[0]);
   const auto result = t.impl().log_irreversible();
   EXPECT_EQ(result.status, status_t::complete);
   EXPECT_EQ(result.num_blocks_applied, 2u);
   EXPECT_EQ(t.app.numbers(), (std::vector<uint32_t>{3}));
   EXPECT_EQ(t.logged, (std::vector<uint32_t>{2, 3}));
}

TEST(irreversible_read_mode, a_transition_block_without_its_legacy_twin_is_refused) {
   read_mode_fixture t;
   const auto chain = tolvane_chain({false, true});
   auto legacy_root = make_legacy(node_spec(1, "t", make_id(0, "g"), 10, 0, 0, false, true, true));
   t.impl().fork_db.apply_legacy<void>([&](auto& forkdb) { forkdb.reset_root(legacy_root); });
   t.impl().fork_db.switch_from_legacy(chain[0]);
   t.impl().fork_db.apply_tolvane<void>([&](auto& forkdb) {
      for (size_t i = 1; i < chain.size(); ++i) forkdb.add(chain[i], ignore_duplicate_t::no);
      forkdb.set_pending_tolvane_lib_id(chain[2]->block_id);
   });
   t.impl().chain_head = block_handle(legacy_root);
   try {
      t.impl().log_irreversible();
      ADD_FAILURE() << "no exception";
   } catch (const fork_database_exception& e) {
      EXPECT_NE(e.to_detail_string().find("no legacy block state for transition block 2 " + chain[1]->block_id.str()),
                std::string::npos)
          << e.to_detail_string();
   }
   EXPECT_TRUE(t.app.calls.empty());
   EXPECT_TRUE(t.logged.empty());
   EXPECT_EQ(t.impl().fork_db.get_in_use(), in_use_t::both);
}
