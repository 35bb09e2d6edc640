// The controller's configuration, construction and teardown: what construction builds and
// refuses, the pools and handler tables it sets up, and what teardown writes on the way out.

#include "controller/controller_fixture.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/log/log_message.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <fstream>
#include <future>
#include <latch>
#include <set>

using namespace korvo::chain;
using namespace controller_test;
namespace fs = std::filesystem;

namespace {

// Builds controllers through controller_fixture, inspects them through the public interface and
// impl(), and destroys them to see what reaches the disk. Construction alone leaves no chain head
// and no open fork database, so the teardown tests supply both by hand: open the fork database
// with this do-nothing validator, set the root, add the blocks in chain order, then set
// chain_head. Destroying the controller writes the two files and joins the thread pool. Files, and
// the logs of failing tasks, are therefore checked only after destroy().
const fork_db_validator_t no_check = [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                        const std::vector<digest_type>&) {};

/// Names of the threads that run `n` tasks posted at once to `loop`; each task waits for the
/// others, so `n` distinct threads must take them.
std::set<std::string> thread_names_of(boost::asio::io_context& loop, std::ptrdiff_t n) {
   std::latch all_started(n);
   // Created at full size before anything is posted, because the tasks keep references to the
   // elements and these must not move.
   std::vector<std::promise<std::string>> names(static_cast<std::size_t>(n));
   for (auto& p : names)
      boost::asio::post(loop, [&all_started, &p]() {
         // A pool with fewer than n threads never brings the latch to zero, so the test would hang
         // here instead of failing with a message.
         all_started.arrive_and_wait();
         p.set_value(jx::get_thread_name());
      });
   std::set<std::string> result;
   // Waits for all names before returning, since the tasks refer to locals of this function. Equal
   // names collapse in the set, so a repeated thread name shows up as a smaller result.
   for (auto& p : names) result.insert(p.get_future().get());
   return result;
}

// The lambda is compiled for both kinds of fork database, and the constexpr test leaves out the
// call for the kind that takes no legacy root. If that kind is active, the function silently does
// nothing.
void set_legacy_root(controller_impl& impl, const block_state_legacy_ptr& root) {
   impl.fork_db.apply<void>([&](auto& forkdb) {
      if constexpr (std::is_same_v<std::decay_t<decltype(forkdb)>, fork_database_legacy_t>) forkdb.reset_root(root);
   });
}

// Has the same silent filter as set_legacy_root. The tests call it after the root is set and add
// parents before their children; a block added twice is an error, not ignored.
void add_legacy(controller_impl& impl, const block_state_legacy_ptr& b) {
   impl.fork_db.apply<void>([&](auto& forkdb) {
      if constexpr (std::is_same_v<std::decay_t<decltype(forkdb)>, fork_database_legacy_t>)
         forkdb.add(b, ignore_duplicate_t::no);
   });
}

/// A chain head at `num` that is also the fork database's root, with `above` blocks after it.
std::vector<block_state_legacy_ptr> legacy_chain(uint32_t num, uint32_t above, bool root_has_block = true) {
   std::vector<block_state_legacy_ptr> chain;
   // The parent id is made from num - 1, so num must be at least 1. The number also serves as the
   // slot.
   auto root = fork_db_test::make_legacy(fork_db_test::node_spec(num, "a", fork_db_test::make_id(num - 1, "a"), num));
   root->validated = true;
   // Leaves a state that has a header but no signed block, a case the fork database file must also
   // be able to hold.
   if (!root_has_block) root->block = nullptr;
   chain.push_back(root);
   // With num 10 and above 2 this adds blocks 11 and 12, naming the ids made for 10 and 11 as
   // their parents. The result then has three entries, the root first.
   for (uint32_t i = 1; i <= above; ++i)
      chain.push_back(fork_db_test::make_legacy(
          fork_db_test::node_spec(num + i, "a", fork_db_test::make_id(num + i - 1, "a"), num + i)));
   return chain;
}

// The size leaves out the root: a root at 10 with blocks 11 and 12 gives 2. An empty optional
// means that the database had no root.
struct fork_db_content {
   std::optional<block_id_type> root;
   std::size_t size = 0;
};

fork_db_content read_fork_db(const fs::path& blocks_dir) {
   // A separate object on the same directory, used after the controller is destroyed, so it sees
   // only what teardown wrote.
   fork_database f(blocks_dir / "reversible");
   f.open_read_only(no_check);
   fork_db_content c;
   c.size = f.size();
   f.apply<void>([&](const auto& forkdb) {
      // A null root leaves the optional empty. Wrapping the root in a block_handle lets one line
      // read the id from either kind of state.
      if (auto r = forkdb.root()) c.root = block_handle(r).id();
   });
   return c;
}

}  // namespace

// Pins the defaults, so a changed one fails here and cannot slip in unnoticed.
TEST(controller_config, defaults) {
   const controller::config cfg;
   EXPECT_TRUE(cfg.sender_bypass_whitelist_blacklist.empty());
   EXPECT_TRUE(cfg.actor_whitelist.empty());
   EXPECT_TRUE(cfg.actor_blacklist.empty());
   EXPECT_TRUE(cfg.contract_whitelist.empty());
   EXPECT_TRUE(cfg.contract_blacklist.empty());
   EXPECT_TRUE(cfg.action_blacklist.empty());
   EXPECT_TRUE(cfg.key_blacklist.empty());
   EXPECT_EQ(cfg.finalizers_dir, fs::path("finalizers"));
   EXPECT_EQ(cfg.blocks_dir, fs::path("blocks"));
   // The block log setting is a variant. Index 0 is its first alternative, the one a
   // default-constructed variant holds.
   EXPECT_EQ(cfg.blocklog_config.index(), 0u);
   EXPECT_EQ(cfg.state_dir, fs::path("state"));
   // 1073741824 is 1024 * 1024 * 1024, that is 1 GiB. The guard on the next line is 128 MiB, an
   // eighth of it.
   EXPECT_EQ(cfg.state_size, 1073741824u);
   EXPECT_EQ(cfg.state_guard_size, 134217728u);
   EXPECT_EQ(cfg.signature_cpu_bill_share, 5000u);
   EXPECT_EQ(cfg.chain_thread_pool_size, 2u);
   EXPECT_EQ(cfg.vote_thread_pool_size, 0u);
   EXPECT_FALSE(cfg.read_only);
   EXPECT_FALSE(cfg.force_all_checks);
   EXPECT_FALSE(cfg.disable_replay_opts);
   EXPECT_FALSE(cfg.contracts_console);
   EXPECT_FALSE(cfg.allow_ram_billing_in_notify);
   EXPECT_EQ(cfg.max_variable_signature_length, 16384u);
   EXPECT_FALSE(cfg.disable_all_subjective_mitigations);
   EXPECT_EQ(cfg.terminate_at_block, 0u);
   EXPECT_EQ(cfg.truncate_at_block, 0u);
   EXPECT_FALSE(cfg.integrity_hash_on_start);
   EXPECT_FALSE(cfg.integrity_hash_on_stop);
   EXPECT_EQ(cfg.wasm_runtime, wasm_interface::vm_type::zul_vm_jit);
   EXPECT_EQ(static_cast<uint32_t>(cfg.zulvmoc_tierup), 0u);
   EXPECT_EQ(cfg.zulvmoc_config.cache_size, 1073741824u);
   EXPECT_EQ(cfg.zulvmoc_config.threads, 1u);
   EXPECT_EQ(cfg.zulvmoc_config.compile_limits.cpu_seconds_limit, std::optional<uint64_t>(20));
   EXPECT_EQ(cfg.zulvmoc_config.compile_limits.address_space_limit, std::optional<uint64_t>(536870912));
   EXPECT_EQ(cfg.zulvmoc_config.compile_limits.function_stack_limit, std::optional<uint64_t>(16384));
   EXPECT_EQ(cfg.zulvmoc_config.compile_limits.code_size_limit, std::optional<uint64_t>(16777216));
   EXPECT_TRUE(cfg.zulvmoc_whitelist_suffixes.empty());
   EXPECT_EQ(cfg.read_mode, controller::db_read_mode::head);
   EXPECT_EQ(cfg.validation_mode, controller::validation_mode::full);
   EXPECT_EQ(cfg.db_map_mode, tovarix::pinnable_mapped_file::mapped);
   EXPECT_TRUE(cfg.resource_greylist.empty());
   EXPECT_TRUE(cfg.trusted_producers.empty());
   EXPECT_EQ(cfg.greylist_limit, 1000u);
   EXPECT_TRUE(cfg.profile_accounts.empty());
   // A node's budgets read the process's clock: between two reads of it.
   ASSERT_TRUE(cfg.clock);
   const jx::time_point before = jx::time_point::now();
   const jx::time_point read = cfg.clock();
   // The bounds are inclusive because neighbouring readings may fall on the same tick.
   EXPECT_LE(before, read);
   EXPECT_LE(read, jx::time_point::now());
   // Pins the numbers behind the names: a status inserted ahead of these would shift them and fail
   // here.
   EXPECT_EQ(static_cast<uint32_t>(controller::block_status::incomplete), 3u);
   EXPECT_EQ(static_cast<uint32_t>(controller::block_status::ephemeral), 4u);
}

TEST(controller_config, copy_shares_nothing_with_its_source) {
   controller::config source;
   source.actor_blacklist.insert(name("alice"));
   prune_blocklog_config prune;
   prune.keep_block_count = 1024;
   source.blocklog_config = prune;
   source.state_dir = "original";

   // The copy is changed after it is made, so a shared container or path would show up in the
   // source.
   controller::config copy = source;
   copy.actor_blacklist.insert(name("bob"));
   copy.state_dir = "changed";

   EXPECT_EQ(source.actor_blacklist.size(), 1u);
   EXPECT_EQ(source.state_dir, fs::path("original"));
   // Checked first because std::get throws when the variant holds another alternative.
   ASSERT_EQ(copy.blocklog_config.index(), 3u);
   EXPECT_EQ(std::get<prune_blocklog_config>(copy.blocklog_config).keep_block_count, 1024u);
}

TEST(controller_construction, destroyed_right_after_construction_writes_no_chain_head_and_no_fork_db) {
   controller_fixture f;
   auto& ctl = f.make();
   // Only the indices are added and no startup follows, so teardown has neither a chain head nor
   // an open fork database to write.
   ctl.add_indices();
   EXPECT_TRUE(fs::exists(f.cfg.state_dir));
   EXPECT_EQ(ctl.get_chain_id(), test_chain_id());
   EXPECT_FALSE(ctl.is_replaying());
   // The largest 32-bit value, so no block number can lie above the pause point by default.
   EXPECT_EQ(ctl.get_pause_at_block_num(), 0xffffffffu);
   // From here on ctl refers to a destroyed object, so the checks below use only the fixture's
   // paths.
   f.destroy();
   EXPECT_FALSE(fs::exists(f.chain_head_file()));
   EXPECT_FALSE(fs::exists(f.fork_db_file()));
}

TEST(controller_construction, chain_pool_of_size_zero_is_refused_before_anything_is_opened) {
   controller_fixture f;
   f.cfg.chain_thread_pool_size = 0;
   try {
      f.make();
      // Reached only if construction succeeded. Without it, a missing refusal would go unnoticed
      // until the directory checks.
      FAIL() << "a controller without chain threads was built";
   } catch (const plugin_config_exception& e) {
      EXPECT_NE(e.to_detail_string().find("chain thread pool size must be at least 1"), std::string::npos);
   }
   // The fixture's directory starts out fresh, so the missing subdirectories show that the size
   // was checked before any storage was created.
   EXPECT_FALSE(fs::exists(f.cfg.state_dir));
   EXPECT_FALSE(fs::exists(f.cfg.blocks_dir));
}

TEST(controller_construction, unopenable_state_database_leaves_no_controller_and_restores_the_new_handler) {
   // A lambda without captures converts to a plain function pointer, so the handler can later be
   // compared by identity.
   const std::new_handler custom = []() { throw std::bad_alloc(); };
   const std::new_handler before = std::set_new_handler(custom);
   {
      controller_fixture f;
      fs::create_directories(f.cfg.state_dir.parent_path());
      // A regular file occupies the path, so the state directory cannot be created there.
      std::ofstream(f.cfg.state_dir) << "a file where the state directory should be";
      EXPECT_ANY_THROW(f.make());
      // make() assigns the pointer only after the constructor has finished, so an exception leaves
      // it null.
      EXPECT_EQ(f.ctl, nullptr);
   }
   // Checked after the fixture is gone. A constructor that throws never gets its destructor run,
   // so the handler must be restored by the unwinding of what was already built.
   EXPECT_EQ(std::get_new_handler(), custom);
   // The new handler is shared by the whole process; leaving the test's own in place would affect
   // later tests.
   std::set_new_handler(before);
}

TEST(controller_construction, new_handler_is_replaced_while_alive_and_restored_afterwards) {
   const std::new_handler custom = []() { throw std::bad_alloc(); };
   const std::new_handler before = std::set_new_handler(custom);
   {
      controller_fixture f;
      f.make();
      EXPECT_NE(std::get_new_handler(), custom);
      // A null handler would also differ from the custom one, so this second check is what shows
      // that the controller installed one of its own.
      EXPECT_NE(std::get_new_handler(), nullptr);
   }
   // The end of the inner scope has destroyed the controller, so this tests the restore on the
   // normal path.
   EXPECT_EQ(std::get_new_handler(), custom);
   std::set_new_handler(before);
}

TEST(controller_pools, chain_pool_threads_are_named_after_the_tag) {
   controller_fixture f;
   f.cfg.chain_thread_pool_size = 3;
   auto& ctl = f.make();
   // The three tasks wait for one another, so all three threads must appear. The equality also
   // fixes the numbering from 0.
   EXPECT_EQ(thread_names_of(ctl.get_thread_pool(), 3), (std::set<std::string>{"chain-0", "chain-1", "chain-2"}));
}

TEST(controller_pools, vote_pool_runs_only_when_configured) {
   struct case_t {
      uint16_t size;
      bool stopped;
   };
   for (const case_t c : {case_t{0, true}, case_t{2, false}}) {
      SCOPED_TRACE(c.size);
      controller_fixture f;
      f.cfg.vote_thread_pool_size = c.size;
      f.make();
      EXPECT_EQ(f.impl().vote_processor.is_stopped(), c.stopped);
      // A pool without threads would never run the posted tasks, so asking for names at size 0
      // would block forever. The expected names are written out for size 2; another nonzero row
      // would need its own.
      if (c.size > 0) {
         EXPECT_EQ(thread_names_of(f.impl().vote_processor.event_loop(), c.size),
                   (std::set<std::string>{"vote-0", "vote-1"}));
      }
   }
}

TEST(controller_pools, vote_pool_of_size_zero_drops_every_vote) {
   controller_fixture f;
   auto& ctl = f.make();
   auto vote = std::make_shared<vote_message>();
   vote->block_id = fork_db_test::make_id(100, "v");
   // The counters are read once, after both rounds, so a vote kept under either setting would
   // show.
   for (auto a : {async_t::yes, async_t::no}) {
      ctl.set_async_aggregation(a);
      ctl.process_vote_message(7, vote);
   }
   EXPECT_EQ(f.impl().vote_processor.get_pending_vote_tasks(), 0u);
   EXPECT_EQ(f.impl().vote_processor.size(), 0u);
}

TEST(controller_pools, failing_chain_task_before_startup_only_logs) {
   controller_fixture f;
   auto& ctl = f.make();
   brivon_test::log_capture logs;
   std::promise<void> ran;
   boost::asio::post(ctl.get_thread_pool(), [&ran]() {
      // Signals that the task has started, not that its failure was handled: the exception is
      // thrown afterwards. Waiting on the promise makes sure the task runs before the pool is
      // stopped.
      ran.set_value();
      JX_THROW_EXCEPTION(misc_exception, "task failed on purpose", );
   });
   ran.get_future().get();
   f.destroy();  // joins the pool: the handler has run by now
   EXPECT_TRUE(logs.contains("Exception in chain thread pool, exiting: "));
}

TEST(controller_pools, failing_chain_task_after_startup_asks_the_host_to_shut_down) {
   controller_fixture f;
   auto& ctl = f.make();
   // Atomic because the callback runs on a pool thread.
   std::atomic<int> shutdowns{0};
   // Only the callback that startup would supply is set; startup itself does not run.
   f.impl().shutdown = [&shutdowns]() { ++shutdowns; };
   brivon_test::log_capture logs;
   std::promise<void> ran;
   boost::asio::post(ctl.get_thread_pool(), [&ran]() {
      ran.set_value();
      // An exception from the standard library, where the previous test throws a chain one. Both
      // must end in the same log line.
      throw std::runtime_error("disk on fire");
   });
   ran.get_future().get();
   // Called explicitly so that the pool is joined while the counter is still alive. The counter is
   // declared after the fixture and would otherwise be destroyed before it.
   f.destroy();
   EXPECT_EQ(shutdowns.load(), 1);
   EXPECT_TRUE(logs.contains("Exception in chain thread pool, exiting: "));
}

TEST(controller_handlers, activation_handlers_cover_the_features_with_an_activation_step) {
   controller_fixture f;
   f.make();
   using bpf = builtin_protocol_feature_t;
   const std::set<bpf> expected{bpf::preactivate_feature,      bpf::replace_deferred,
                                bpf::get_sender,               bpf::webauthn_key,
                                bpf::wtmsig_block_signatures,  bpf::action_return_value,
                                bpf::blockchain_parameters,    bpf::get_code_hash,
                                bpf::configurable_wasm_limits2, bpf::crypto_primitives,
                                bpf::get_block_num,            bpf::bls_primitives2,
                                bpf::disable_deferred_trxs_stage_2, bpf::tolvane};
   std::set<bpf> registered;
   for (const auto& [feature, handler] : f.impl().feature_activation_handlers) {
      registered.insert(feature);
      // An entry may exist and still hold an empty function, which would throw when called.
      EXPECT_TRUE(static_cast<bool>(handler));
   }
   // Comparing whole sets catches a missing handler as well as one registered for a feature
   // outside the list.
   EXPECT_EQ(registered, expected);

   try {
      // get_sender already has its handler from construction, so this is a second registration and
      // must throw.
      f.impl().set_activation_handler<bpf::get_sender>();
      FAIL() << "a second handler was accepted";
   } catch (const misc_exception& e) {
      EXPECT_NE(e.to_detail_string().find("attempting to set activation handler twice"), std::string::npos);
   }
   EXPECT_EQ(f.impl().feature_activation_handlers.size(), expected.size());
}

TEST(controller_handlers, native_handlers_of_the_system_account) {
   controller_fixture f;
   auto& ctl = f.make();
   const name korvo("korvo");
   for (const char* action :
        {"newaccount", "setcode", "setabi", "updateauth", "deleteauth", "linkauth", "unlinkauth", "canceldelay"}) {
      SCOPED_TRACE(action);
      EXPECT_NE(ctl.find_apply_handler(korvo, korvo, name(action)), nullptr);
      // The first argument counts in the lookup: with alice in place of korvo, the same action
      // finds nothing.
      EXPECT_EQ(ctl.find_apply_handler(name("alice"), korvo, name(action)), nullptr);
   }
   EXPECT_EQ(ctl.find_apply_handler(korvo, korvo, name("transfer")), nullptr);
   // The loop proves that the eight actions are there, and the count proves that nothing else is.
   // If the account had no entry at all, at() would throw.
   EXPECT_EQ(f.impl().native_apply_handlers.at(korvo).size(), 8u);
}

TEST(controller_handlers, registering_a_native_handler_twice_keeps_the_second) {
   controller_fixture f;
   auto& ctl = f.make();
   int which = 0;
   const name r("alice"), c("token"), a("transfer");
   f.impl().set_apply_handler(r, c, a, [&which](apply_context&) { which = 1; });
   // Must overwrite the first entry. An insertion that leaves an existing key alone would keep the
   // first handler, and which would end as 1.
   f.impl().set_apply_handler(r, c, a, [&which](apply_context&) { which = 2; });
   const auto* h = ctl.find_apply_handler(r, c, a);
   ASSERT_NE(h, nullptr);
   alignas(std::max_align_t) std::byte stand_in[1];  // the handlers here never touch their context
   (*h)(*reinterpret_cast<apply_context*>(stand_in));
   EXPECT_EQ(which, 2);
}

TEST(controller_handlers, irreversible_block_hook_passes_the_block_number_to_the_vote_processor) {
   controller_fixture f;
   auto& ctl = f.make();
   auto b = std::make_shared<signed_block>();
   // The previous id carries number 41, so this is block 42, in agreement with the id passed
   // beside it.
   b->previous = fork_db_test::make_id(41, "x");
   // std::tie binds references to named variables, so the pointer first gets one of the type
   // signed_block_ptr.
   signed_block_ptr sb = b;
   const block_id_type id = fork_db_test::make_id(42, "x");
   // Emitting the signal directly exercises the subscription made during construction, without
   // committing a block.
   f.impl().emit(ctl.irreversible_block(), std::tie(sb, id), __FILE__, __LINE__);
   EXPECT_EQ(f.impl().vote_processor.get_lib(), 42u);
}

// ---- teardown ----

TEST(controller_teardown, writes_the_chain_head_and_the_fork_database_completely) {
   struct case_t {
      const char* what;
      bool root_has_block;
   };
   for (const case_t c : {case_t{"root with its block", true}, case_t{"root without a block", false}}) {
      SCOPED_TRACE(c.what);
      controller_fixture f;
      f.make();
      auto chain = legacy_chain(10, 2, c.root_has_block);
      // Construction does not open the fork database. It is opened before the root is set, and the
      // root is set before the blocks are added.
      f.impl().fork_db.open(no_check);
      set_legacy_root(f.impl(), chain[0]);
      add_legacy(f.impl(), chain[1]);
      add_legacy(f.impl(), chain[2]);
      f.impl().chain_head = block_handle(chain[0]);
      // Capturing starts just before teardown, so an error logged during the setup is not counted
      // against it.
      brivon_test::log_capture logs(jx::log_level::error);
      EXPECT_NO_THROW(f.destroy());
      EXPECT_TRUE(logs.messages().empty()) << logs.messages().front();

      block_handle head;
      ASSERT_TRUE(head.read(f.chain_head_file()));
      EXPECT_EQ(head.id(), chain[0]->id);
      EXPECT_EQ(head.block_num(), 10u);

      // The same content written by a fork database on its own: teardown wrote all of it.
      jx::temp_directory reference_dir;
      {
         // This object writes its file when it is destroyed, so the inner scope must end before
         // the bytes are compared.
         fork_database reference(reference_dir.path() / "reversible");
         reference.open(no_check);
         reference.apply<void>([&](auto& forkdb) {
            if constexpr (std::is_same_v<std::decay_t<decltype(forkdb)>, fork_database_legacy_t>) {
               // Uses the same state objects in the same order as above, so the two files can
               // match byte for byte.
               forkdb.reset_root(chain[0]);
               forkdb.add(chain[1], ignore_duplicate_t::no);
               forkdb.add(chain[2], ignore_duplicate_t::no);
            }
         });
      }
      auto bytes_of = [](const fs::path& p) {
         std::ifstream in(p, std::ios::binary);
         return std::string(std::istreambuf_iterator<char>(in), {});
      };
      const std::string written = bytes_of(f.fork_db_file());
      // A file that cannot be opened reads as an empty string. Without this check, two missing
      // files would compare as equal.
      ASSERT_FALSE(written.empty());
      EXPECT_EQ(written, bytes_of(reference_dir.path() / "reversible" / "fork_db.dat"));

      if (c.root_has_block) {
         const auto content = read_fork_db(f.cfg.blocks_dir);
         ASSERT_TRUE(content.root.has_value());
         EXPECT_EQ(*content.root, chain[0]->id);
         EXPECT_EQ(content.size, 2u);
      }
   }
}

TEST(controller_teardown, truncate_at_block_trims_the_fork_database_only_at_the_chain_head) {
   struct case_t {
      uint32_t truncate_at;
      std::size_t blocks_left;
      bool logged;
   };
   // The chain head is block 10 with 11 to 13 after it. A setting of 0 turns truncation off, 11 is
   // not the head and so leaves all three, and 10 matches the head and removes all three.
   for (const case_t c : {case_t{0, 3, false}, case_t{11, 3, false}, case_t{10, 0, true}}) {
      SCOPED_TRACE(c.truncate_at);
      controller_fixture f;
      // Set before make(), which passes the configuration to the constructor.
      f.cfg.truncate_at_block = c.truncate_at;
      f.make();
      auto chain = legacy_chain(10, 3);
      f.impl().fork_db.open(no_check);
      set_legacy_root(f.impl(), chain[0]);
      for (std::size_t i = 1; i < chain.size(); ++i) add_legacy(f.impl(), chain[i]);
      f.impl().chain_head = block_handle(chain[0]);
      brivon_test::log_capture logs(jx::log_level::info);
      f.destroy();
      EXPECT_EQ(read_fork_db(f.cfg.blocks_dir).size, c.blocks_left);
      // 10 is both the setting and the chain head; 13 is the last block in the fork database, 10
      // plus the three added.
      const std::string line = "Removing blocks past truncate-at-block 10 from fork database with head at 13";
      int count = 0;
      // Adds one for each message that equals the line exactly, so a line logged twice fails as
      // well as a missing one.
      for (const auto& m : logs.messages()) count += m == line;
      EXPECT_EQ(count, c.logged ? 1 : 0);
   }
}

TEST(controller_teardown, a_failing_chain_head_write_is_logged_and_teardown_goes_on) {
   controller_fixture f;
   f.make();
   auto chain = legacy_chain(20, 1);
   f.impl().fork_db.open(no_check);
   set_legacy_root(f.impl(), chain[0]);
   add_legacy(f.impl(), chain[1]);
   f.impl().chain_head = block_handle(chain[0]);
   // A directory where the file should go: the rename over it fails.
   fs::create_directories(f.chain_head_file() / "occupied");
   brivon_test::log_capture logs(jx::log_level::error);
   // Teardown runs in a destructor, where an escaping exception ends the process by default, so
   // the failed write must be caught and logged inside.
   EXPECT_NO_THROW(f.destroy());
   EXPECT_TRUE(logs.contains("controller teardown: writing chain_head.dat failed"));
   EXPECT_TRUE(fs::is_directory(f.chain_head_file()));
   // Shows that the failure stopped only its own step: the fork database was still written with
   // its root.
   const auto content = read_fork_db(f.cfg.blocks_dir);
   ASSERT_TRUE(content.root.has_value());
   EXPECT_EQ(*content.root, chain[0]->id);
}

TEST(controller_teardown, integrity_hash_on_stop_needs_a_finished_startup) {
   controller_fixture f;
   // The setting alone must not be enough. The controller is constructed but never started, so
   // there is no finished state to hash.
   f.cfg.integrity_hash_on_stop = true;
   f.make();
   brivon_test::log_capture logs;
   f.destroy();
   // Asks only that these two texts are absent. Other messages are allowed, and an empty log
   // passes.
   for (const auto& m : logs.messages()) {
      EXPECT_EQ(m.find("chain database stopped with hash"), std::string::npos) << m;
      EXPECT_EQ(m.find("integrity hash"), std::string::npos) << m;
   }
}
