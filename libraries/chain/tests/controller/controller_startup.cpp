// Controller startup: a new chain from a genesis state, a restart from the state it left, a
// restart that replays the block log (through a block application fake that makes each block
// the chain head), startup from a snapshot through a loading fake, and every refusal of a
// damaged or mismatched state.

#include "controller/controller_node.hpp"
#include "support/exception_reading.hpp"
#include "controller/expect_refusal.hpp"
#include "support/log_capture.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/controller/genesis_initialization.hpp>
#include <korvo/chain/controller/korvo_abi.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/crypto/base64.hpp>
#include <jx/log/dmlog_appender.hpp>
#include <jx/log/logger.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace korvo::chain;
using controller_test::config_in;

namespace {

using namespace controller_test;
namespace fs = std::filesystem;

using chain_test::expect_refusal;

// A typical test starts a node from genesis, stops it so that its state is on disk, changes or
// removes part of that, and starts again over the same directories. Where something has to be set
// between construction and startup, the test calls make() and then startup itself instead of
// start_existing(). Results are read from the controller, from the block numbers the application
// fake has recorded and from captured log messages. Refusals are mostly matched by exception type
// and by the message format with its placeholders unexpanded. The snapshot tests set
// snapshot_loader to a fake_loading, which writes the state itself, so the reader's content plays
// no part.
TEST(ControllerStartup, GenesisStartTeardownAndRestartFromItsState) {
   node n;
   {
      // The capture has a scope of its own, so it holds only the messages of the genesis start and
      // ends before the restart below.
      brivon_test::log_capture logs(jx::log_level::info);
      n.start_genesis();
      EXPECT_TRUE(logs.contains("Initializing new blockchain with genesis state"));
      EXPECT_TRUE(logs.contains("no irreversible blocks need to be replayed from block log"));
      EXPECT_TRUE(logs.contains(
          "No existing chain state or fork database. Initializing fresh blockchain state and resetting fork database."));
   }
   // Computed from the genesis state alone, so the controller's head, fork database root and first
   // log block are all compared with an id it did not supply.
   const auto genesis_id = make_genesis_block_state(n.gs)->id;
   EXPECT_EQ(n.ctl->head_block_num(), 1u);
   EXPECT_EQ(n.ctl->head_block_id(), genesis_id);
   EXPECT_EQ(n.ctl->get_chain_id(), n.gs.compute_chain_id());
   // The database revision equals the head block number; a restart refuses a state where the two
   // differ.
   EXPECT_EQ(n.impl().db.revision(), 1);
   EXPECT_FALSE(n.ctl->is_replaying());
   EXPECT_TRUE(n.ctl->fork_db_has_root());
   EXPECT_EQ(n.ctl->fork_db_root().id(), genesis_id);
   EXPECT_TRUE(fs::exists(n.cfg.blocks_dir / "blocks.log"));
   EXPECT_EQ(n.impl().blocklog.head()->calculate_id(), genesis_id) << "the log begins with the genesis block";
   EXPECT_EQ(n.ctl->get_account(name("korvo")).abi.size(), 2132u);
   // Startup does not write this file, stop() does. Finding it after a stop therefore means that
   // the controller was torn down after a successful start.
   EXPECT_FALSE(fs::exists(n.chain_head_file()));
   n.stop();
   EXPECT_TRUE(fs::exists(n.chain_head_file()));
   EXPECT_TRUE(fs::exists(n.fork_db_file()));

   n.start_existing();
   EXPECT_EQ(n.ctl->head_block_id(), genesis_id);
   EXPECT_EQ(n.ctl->fork_db_root().id(), genesis_id);
   EXPECT_FALSE(fs::exists(n.chain_head_file())) << "consumed until the next teardown";
   // The log ends at block 1 and the head is already block 1, so the restart has nothing to apply.
   EXPECT_TRUE(n.application.applied.empty());
   n.stop();
   EXPECT_TRUE(fs::exists(n.chain_head_file()));
}

/// Deep-mind lines written to a file of their own ("DMLOG " and the line).
struct deep_mind_file {
   // Events go from the handler to the named logger, and its one appender writes them to the file
   // at path.
   explicit deep_mind_file(const fs::path& file) : path(file) {
      auto l = jx::logger::get("controller-startup-dm");
      l.set_log_level(jx::log_level::debug);
      l.add_appender(std::make_shared<jx::dmlog_appender>(jx::variant(jx::mutable_variant_object("file", path.string()))));
      handler.update_logger("controller-startup-dm");
   }
   // Reads the whole file anew on every call. Successive results therefore grow, and a test finds
   // the lines of one phase by the size of the previous result.
   std::vector<std::string> lines() const {
      std::ifstream in(path);
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
   }
   fs::path path;
   deep_mind_handler handler;
};

TEST(ControllerStartup, DeepMindStartRecordComesBeforeTheReplay) {
   node n;
   deep_mind_file dm(n.dir.path() / "dmlog.txt");
   // The system account is the only one with an ABI after a genesis start.
   const std::vector<std::string> record{
       "DMLOG DEEP_MIND_VERSION brivon 1 0", "DMLOG ABIDUMP START 1 0",
       "DMLOG ABIDUMP ABI korvo " + jx::base64_encode(std::string_view(korvo_abi_bin.data(), korvo_abi_bin.size())),
       "DMLOG ABIDUMP END"};
   // Deep mind has to be enabled between make() and startup, because the record is written while
   // startup runs.
   n.make().enable_deep_mind(&dm.handler);
   n.ctl->startup(n.h.shutdown(), n.h.check(), n.gs);
   // After the lines of the genesis state's rows, once.
   const auto genesis = dm.lines();
   // Strictly more lines than the record, which both proves that row lines came first and keeps
   // the iterator arithmetic below within the vector.
   ASSERT_GT(genesis.size(), record.size());
   EXPECT_EQ(std::vector<std::string>(genesis.end() - 4, genesis.end()), record);
   // The version line opens the record, so counting it shows that the record was not also written
   // earlier among the row lines.
   EXPECT_EQ(std::count(genesis.begin(), genesis.end(), record[0]), 1);
   n.stop();

   // A restart writes it again, naming the head it starts from, before it replays blocks 2
   // and 3.
   n.extend_block_log(3);
   n.make().enable_deep_mind(&dm.handler);
   n.ctl->startup(n.h.shutdown(), n.h.check());
   EXPECT_EQ(n.ctl->head_block_num(), 3u);
   const auto restart = dm.lines();
   // At least four new lines, not exactly four, since the replay of blocks 2 and 3 may add its own
   // after the record.
   ASSERT_GE(restart.size(), genesis.size() + 4);
   // The slice begins right after the lines of the first run. With 10 lines from genesis it would
   // cover indexes 10 to 13, so any line written before the record would shift it and fail the
   // comparison.
   EXPECT_EQ(std::vector<std::string>(restart.begin() + genesis.size(), restart.begin() + genesis.size() + 4), record);
   n.stop();

   // Without deep mind nothing is written.
   n.start_existing();
   // start_existing() is called without enabling deep mind on the new controller, so the file
   // keeps its length although the handler still exists.
   EXPECT_EQ(dm.lines().size(), restart.size());
}

TEST(ControllerStartup, RestartReplaysTheBlockLogBeyondTheHead) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(5);

   std::vector<uint32_t> announced;
   n.make();
   // Connected before startup because the replay happens inside it; a later connection would miss
   // blocks 2 to 5.
   n.ctl->irreversible_block().connect(
       [&](const std::tuple<const signed_block_ptr&, const block_id_type&>& t) {
          announced.push_back(std::get<0>(t)->block_num());
       });
   brivon_test::log_capture logs(jx::log_level::info);
   n.ctl->startup(n.h.shutdown(), n.h.check());
   // The head is block 1 after the genesis run, so replay begins at 2 and takes the log's blocks
   // in order, each once.
   EXPECT_EQ(n.application.applied, (std::vector<uint32_t>{2, 3, 4, 5}));
   EXPECT_EQ(announced, (std::vector<uint32_t>{2, 3, 4, 5}));
   // One check for each of the four replayed blocks.
   EXPECT_EQ(n.application.legacy_checks, 4);
   EXPECT_EQ(n.ctl->head_block_num(), 5u);
   EXPECT_EQ(n.ctl->head_block_id(), n.impl().blocklog.read_block_by_num(5)->calculate_id());
   EXPECT_EQ(n.impl().db.revision(), 5) << "set once at the end: sessions are skipped";
   EXPECT_EQ(n.ctl->fork_db_root().block_num(), 5u) << "the root follows the new head";
   EXPECT_TRUE(logs.contains("existing block log, attempting to replay from 2 to 5 blocks"));
   EXPECT_TRUE(logs.contains("4 irreversible blocks replayed from block log, chain head 5"));
   EXPECT_TRUE(logs.contains("Setting tovarix revision to 5"));
   n.stop();

   n.start_existing();
   EXPECT_EQ(n.ctl->head_block_num(), 5u);
   // The application fake belongs to the node and keeps its record across restarts, so a count
   // still at 4 means that this start applied no block.
   EXPECT_EQ(n.application.applied.size(), 4u) << "nothing left to replay";
}

TEST(ControllerStartup, LongReplayReportsEveryFiveHundredBlocks) {
   node n;
   n.start_genesis();
   n.stop();
   // Blocks 2 to 1001 make exactly 1000 replayed blocks, enough for two progress reports and no
   // third.
   n.extend_block_log(1001);
   n.make();
   brivon_test::log_capture logs(jx::log_level::info);
   n.ctl->startup(n.h.shutdown(), n.h.check());
   EXPECT_EQ(n.ctl->head_block_num(), 1001u);
   std::vector<std::string> progress;
   // All matching messages are collected, rather than two being looked up, so an extra report at
   // another block would fail the test too. The final summary does not match, as it says \"chain
   // head 1001\".
   for (const auto& m : logs.messages())
      if (m.find(" of 1001") != std::string::npos) progress.push_back(m);
   EXPECT_EQ(progress, (std::vector<std::string>{"500 of 1001", "1000 of 1001"}));
   EXPECT_TRUE(logs.contains("1000 irreversible blocks replayed from block log, chain head 1001"));
}

TEST(ControllerStartup, FreshStateReplaysTheWholeLogFromGenesis) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(4);
   // With the state and the fork database gone, the block log is all that remains, and the node
   // may start from genesis again.
   fs::remove_all(n.cfg.state_dir);
   fs::remove(n.fork_db_file());

   n.cfg.disable_replay_opts = true;  // undo sessions for every block, committed one by one
   // This start first builds block 1 from the genesis state and then finds blocks 2 to 4 in the
   // existing log, so one call covers both initialization and replay.
   n.start_genesis();
   EXPECT_EQ(n.ctl->head_block_num(), 4u);
   // The revision has to arrive at the head number here too, although it moves with the sessions
   // instead of being set once after the replay.
   EXPECT_EQ(n.impl().db.revision(), 4);
   EXPECT_EQ(n.application.applied, (std::vector<uint32_t>{2, 3, 4}));
}

TEST(ControllerStartup, ReplayStopsAtThePauseBlockAndStartupFinishes) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(6);
   n.make();
   // Set on the controller's implementation, which make() has just created, and before startup,
   // where the replay reads it.
   n.impl().pause_at_block_num = 3;
   n.ctl->startup(n.h.shutdown(), n.h.check());
   EXPECT_EQ(n.ctl->head_block_num(), 3u);
   // The pause block itself is still applied; blocks 4 to 6 stay in the log.
   EXPECT_EQ(n.application.applied, (std::vector<uint32_t>{2, 3}));
   // A pause is a normal end of the replay: startup returns, the replaying flag is cleared, and
   // the fork database root is set to block 3.
   EXPECT_FALSE(n.ctl->is_replaying());
   EXPECT_EQ(n.ctl->fork_db_root().block_num(), 3u);
}

TEST(ControllerStartup, ShutdownDuringReplayLeavesTheForkDatabaseClosed) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(5);
   // Existing state without this file is refused once startup gets to the fork database. That
   // startup returns here without an error shows that shutdown ends it earlier.
   fs::remove(n.fork_db_file());
   n.make();
   // Asks for shutdown from within the replay. The base class applies the block first and the flag
   // is raised afterwards, so block 2 is complete and the next shutdown check ends the loop before
   // block 3.
   struct stopping : head_moving_application {
      host* h = nullptr;
      status_t apply_block(controller_impl& c, const block_handle& b, controller::block_status s,
                           const controller::trx_metadata_lookup& l) override {
         const auto r = head_moving_application::apply_block(c, b, s, l);
         h->stop = true;
         return r;
      }
   } app;
   app.h = &n.h;
   // Replaces the node's own application fake, which is why the applied blocks are read from app
   // and not from n.application.
   n.impl().block_applier = &app;
   brivon_test::log_capture logs(jx::log_level::info);
   n.ctl->startup(n.h.shutdown(), n.h.check());
   EXPECT_EQ(app.applied, (std::vector<uint32_t>{2}));
   EXPECT_TRUE(logs.contains("quitting from replay_block_log because of shutdown"));
   EXPECT_TRUE(logs.contains("quitting from replay because of shutdown"));
   EXPECT_FALSE(n.ctl->fork_db_has_root()) << "the fork database was not opened";
}

TEST(ControllerStartup, FailingBlockEndsReplayWithItsError) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(6);
   n.make();
   // Blocks 2 and 3 succeed and block 4 throws, which gives the two replayed blocks and the head
   // of 3 expected below.
   n.application.fail_at = 4;
   brivon_test::log_capture logs(jx::log_level::info);
   // The error is logged and still reaches the caller, but only after the replay has done its
   // closing work: the summary, the revision, and clearing the replaying flag.
   expect_refusal<block_validate_exception>([&] { n.ctl->startup(n.h.shutdown(), n.h.check()); },
                                            "block ${n} refused by the test");
   EXPECT_TRUE(logs.contains("Exception caught while replaying block log"));
   EXPECT_TRUE(logs.contains("2 irreversible blocks replayed from block log, chain head 3"));
   // Were the revision left at 1 with the head at 3, the pair would no longer agree, and agreement
   // is what a restart demands.
   EXPECT_EQ(n.impl().db.revision(), 3) << "the revision follows the blocks replayed";
   EXPECT_TRUE(n.impl().transition_legacy_branch.empty());
   EXPECT_FALSE(n.ctl->is_replaying());
}

// The blocks of the fixture's log carry no action root; running block 2 again gives it one
// (its onblock action), so the controller's own application refuses it instead of trusting it.
TEST(ControllerStartup, DefaultApplicationRefusesABlockItCannotReproduce) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(3);
   n.make();
   // Swaps the fake for the controller's real block application, which executes the block and
   // compares the resulting id with the one in the log.
   n.impl().block_applier = &controller_block_application();
   expect_refusal<block_validate_exception>([&] { n.ctl->startup(n.h.shutdown(), n.h.check()); },
                                            "Block ID does not match, ${producer_block_id} != ${validator_block_id}");
   EXPECT_EQ(n.ctl->head_block_num(), 1u) << "the chain head stays at genesis";
   // The refused block must not leave a half-built block behind in the controller.
   EXPECT_FALSE(n.ctl->is_building_block());
}

TEST(ControllerStartup, ExistingStateRefusals) {
   struct refusal {
      const char* label;
      // Runs on a node that was started from genesis and stopped, so it works on the files of a
      // regular teardown.
      std::function<void(node&)> damage;
      std::string format;
   };
   const std::vector<refusal> cases = {
       {"no chain head file", [](node& n) { fs::remove(n.chain_head_file()); }, "No existing chain_head.dat file"},
       {"head and revision differ",
        [](node& n) {
           // Opens the state without starting up, only to change its revision. The head file still
           // says block 1 while the database now says 7.
           n.make();
           n.impl().db.set_revision(7);
           n.ctl.reset();  // writes no chain head: the controller was not started
        },
        "chain_head block num ${bn} does not match tovarix revision ${r}"},
       {"no fork database",
        [](node& n) { fs::remove(n.fork_db_file()); },
        "No existing fork database despite existing chain state. Replay required."},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      // A new node for each case, so that one kind of damage cannot cause the refusal expected
      // from another.
      node n;
      n.start_genesis();
      n.stop();
      c.damage(n);
      try {
         n.start_existing();
         ADD_FAILURE() << "no throw";
      } catch (const chain_exception& e) {
         EXPECT_EQ(chain_test::formats(e).at(0), c.format);
      }
   }
}

TEST(ControllerStartup, FreshDatabaseIsRefusedBeforeCallbacksAreStored) {
   node n;
   // make() alone creates an empty state database. The startup overload without genesis or
   // snapshot needs existing state and refuses it.
   n.make();
   expect_refusal<database_exception>([&] { n.ctl->startup(n.h.shutdown(), n.h.check()); },
                                      "This version of controller::startup does not work with a fresh state database.");
   // Both callbacks are still empty, so the check for a fresh database has to stay ahead of the
   // assignments that store them.
   EXPECT_FALSE(n.impl().shutdown);
   EXPECT_FALSE(n.impl().check_shutdown);
}

TEST(ControllerStartup, DamagedChainHeadFileIsRefusedAndKept) {
   node n;
   n.start_genesis();
   n.stop();
   {
      // Opening for both reading and writing does not truncate, so only the first byte changes and
      // the rest of the file stays as written.
      std::fstream f(n.chain_head_file(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0);
      f.put('\x00');
   }
   EXPECT_THROW(n.start_existing(), chain_exception);
   // A successful start removes this file, so the removal must wait until the content has been
   // read and accepted.
   EXPECT_TRUE(fs::exists(n.chain_head_file())) << "the damaged file stays for the operator";
}

TEST(ControllerStartup, StateOfAnotherChainIsRefused) {
   node n;
   n.start_genesis();
   n.stop();
   try {
      // The controller is built with a chain ID of its own over the state of the first chain; the
      // mismatch shows only when startup compares the two.
      n.make(chain_id_type(jx::sha256::hash(std::string("another chain")))).startup(n.h.shutdown(), n.h.check());
      ADD_FAILURE() << "no throw";
   } catch (const chain_id_type_exception& e) {
      EXPECT_EQ(chain_test::formats(e).at(0),
                "chain ID in state (${state_chain_id}) does not match the chain ID that controller was constructed "
                "with (${controller_chain_id})");
      // Checks that the two IDs are not swapped in the message: the state's side has to name the
      // genesis chain.
      EXPECT_EQ(chain_test::arg(e, 0, "state_chain_id"), n.gs.compute_chain_id().str());
   }
}

TEST(ControllerStartup, UnsupportedStateVersionIsRefused) {
   node n;
   n.start_genesis();
   // Changed while the node is running, so the new version is in the state that stop() leaves and
   // the next start reads it.
   n.impl().db.modify(n.impl().db.get<database_header_object>(), [](database_header_object& h) { h.version = 2; });
   n.stop();
   expect_refusal<bad_database_version_exception>(
       [&] { n.start_existing(); },
       "state database version is incompatible, please restore from a compatible snapshot or replay!");
}

TEST(ControllerStartup, TerminateAtBlockMustLieAhead) {
   struct case_t {
      uint32_t terminate_at;
      bool refused;
   };
   // The head is block 1. A limit of 1 is not greater and is refused, 2 lies ahead and passes, and
   // 0 passes although it is smaller, because it means no limit.
   for (const auto c : {case_t{1, true}, case_t{2, false}, case_t{0, false}}) {
      SCOPED_TRACE(c.terminate_at);
      node n;
      n.start_genesis();
      n.stop();
      // Set after the genesis run has stopped, so the limit applies only to the restart.
      n.cfg.terminate_at_block = c.terminate_at;
      if (c.refused) {
         expect_refusal<plugin_config_exception>([&] { n.start_existing(); },
                                                 "--terminate-at-block ${t} not greater than chain head ${h}");
      } else {
         EXPECT_NO_THROW(n.start_existing());
      }
   }
}

TEST(ControllerStartup, DamagedForkDatabaseFileLeavesItEmpty) {
   node n;
   n.start_genesis();
   n.stop();
   {
      // Replaces the whole content, so the file exists but cannot be read as a fork database.
      std::ofstream f(n.fork_db_file(), std::ios::binary | std::ios::trunc);
      f << "not a fork database";
   }
   brivon_test::log_capture logs(jx::log_level::error);
   // Opening the damaged file only logs an error and leaves the fork database empty. The refusal
   // then comes from the same check as for an absent file, since existing chain state needs a
   // root.
   expect_refusal<fork_database_exception>([&] { n.start_existing(); },
                                           "No existing fork database despite existing chain state. Replay required.");
   EXPECT_TRUE(logs.contains("Unable to open fork database, continuing without reversible blocks"));
   EXPECT_FALSE(n.ctl->fork_db_has_root());
   // Tearing down after the failed start must not write the empty fork database over the damaged
   // file.
   n.stop();
   std::ifstream kept(n.fork_db_file(), std::ios::binary);
   EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a fork database")
       << "the unreadable file stays as it was for the operator";
}

TEST(ControllerStartup, GenesisRefusals) {
   {
      node n;
      genesis_state other = n.gs;
      // A shift of one second in the genesis time is enough to give a different chain ID.
      other.initial_timestamp = other.initial_timestamp + jx::seconds(1);
      n.make();
      expect_refusal<chain_id_type_exception>(
          [&] { n.ctl->startup(n.h.shutdown(), n.h.check(), other); },
          "genesis state provided to startup corresponds to a chain ID (${genesis_chain_id}) that does not match the "
          "chain ID that controller was constructed with (${controller_chain_id})");
      EXPECT_FALSE(n.impl().shutdown) << "refused before the callbacks are stored";
   }
   {
      node n;
      n.start_genesis();
      n.stop();
      // Only the chain head file is removed. The database still holds the genesis state, so it
      // does not count as fresh.
      fs::remove(n.chain_head_file());
      n.make();
      expect_refusal<database_exception>([&] { n.ctl->startup(n.h.shutdown(), n.h.check(), n.gs); },
                                         "This version of controller::startup only works with a fresh state database.");
   }
   {
      node n;
      const auto blocks = legacy_blocks(n.gs, 3);
      {
         // The inner scope closes this log before the controller opens the same directory.
         block_log log(n.cfg.blocks_dir, basic_blocklog_config{});
         // The log is made to begin at block 2, so it is valid by itself but has no genesis block
         // to start from.
         log.reset(n.gs.compute_chain_id(), 2);
         log.append(blocks[0], blocks[0]->calculate_id());
      }
      n.make();
      expect_refusal<block_log_exception>([&] { n.ctl->startup(n.h.shutdown(), n.h.check(), n.gs); },
                                          "block log does not start with genesis block");
   }
}

// ---- startup from a snapshot ----

struct fake_reader : snapshot_reader {
   // Counts the calls, so a test can require that startup validates the snapshot exactly once.
   int validated = 0;
   void validate() override { ++validated; }
   void return_to_header() override {}
   uint64_t total_row_count() override { return 0; }
   void set_section(const std::string&) override {}
   bool read_row(detail::abstract_snapshot_row_reader&) override { return false; }
   bool empty() override { return true; }
   void clear_section() override {}
};

/// Loads "a snapshot" by writing the genesis state at the head block number wanted.
struct fake_loading : snapshot_loading {
   genesis_state gs = test_genesis();
   // Also becomes the snapshot head number and the database revision, so all three agree. Zero
   // produces the invalid snapshot that startup has to refuse.
   uint32_t head_num = 1;
   // Throws a plain bad_alloc at once, without touching the database file.
   bool exhaust_storage = false;
   // Allocates from the real state database until it fails, so the error comes from the database
   // itself.
   bool fill_storage = false;
   bool finality_extension_on_head = false;  ///< the legacy head is a block of the switch to tolvane
   block_state_ptr tolvane;                    ///< the snapshot's tolvane state of the head, if any
   // One entry per call, added before any failure. An empty list therefore proves that startup
   // refused before it began to load.
   std::vector<std::pair<uint32_t, uint32_t>> ranges;

   // Leaves the controller as a load would: head, snapshot head number, revision and genesis rows
   // are written directly into c. The second half of the returned pair is null unless a test has
   // set tolvane.
   std::pair<block_state_legacy_ptr, block_state_ptr> read_from_snapshot(controller_impl& c,
                                                                         const std::shared_ptr<snapshot_reader>&,
                                                                         uint32_t blog_start,
                                                                         uint32_t blog_end) override {
      ranges.emplace_back(blog_start, blog_end);
      if (exhaust_storage) throw boost::interprocess::bad_alloc();
      // Rows until the state database can take no more: its file decides where that is.
      if (fill_storage)
         for (;;) c.db.get_segment_manager()->allocate(1 << 20);
      auto head = make_genesis_block_state(gs);
      head->block_num = head_num;
      if (finality_extension_on_head) {
         finality_extension f;
         f.qc_claim = {head_num, false};
         head->header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
      }
      c.chain_head = block_handle(head);
      c.snapshot_head_block_num = head_num;
      c.db.set_revision(head_num);
      initialize_genesis_database(genesis_context{c.db, c.auth_manager, c.limits_manager, c.chain_id, nullptr}, gs,
                                  head->id);
      return {head, tolvane};
   }
};

TEST(ControllerStartup, SnapshotIntoAnEmptyDirectory) {
   node n;
   fake_loading loading;
   loading.head_num = 1;
   n.make();
   // Must be set after make(), which creates the implementation, and before startup, which uses
   // the loader.
   n.impl().snapshot_loader = &loading;
   auto reader = std::make_shared<fake_reader>();
   brivon_test::log_capture logs(jx::log_level::info);
   n.ctl->startup(n.h.shutdown(), n.h.check(), reader);
   EXPECT_EQ(reader->validated, 1);
   // Without a block log there is no range to respect, so the loader gets the widest one, from 0
   // to the largest 32-bit number.
   EXPECT_EQ(loading.ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0u, 0xffffffffu}}));
   EXPECT_EQ(n.impl().blocklog.first_block_num(), 2u) << "the log begins after the snapshot's head";
   EXPECT_FALSE(n.impl().blocklog.head());
   EXPECT_EQ(n.ctl->head_block_num(), 1u);
   EXPECT_TRUE(n.ctl->fork_db_has_root());
   EXPECT_TRUE(n.application.applied.empty());
   EXPECT_TRUE(logs.contains("Starting initialization from snapshot and no block log"));
   EXPECT_TRUE(logs.contains("Snapshot loaded, head: 1 : "));
   EXPECT_TRUE(logs.contains("Finished initialization from snapshot (snapshot load time was"));
   n.stop();
   EXPECT_TRUE(fs::exists(n.chain_head_file()));
}

TEST(ControllerStartup, SnapshotTakenDuringTheSwitchToTolvane) {
   struct case_t {
      const char* label;
      bool extension;
      bool tolvane_state;
      fork_database::in_use_t expected;
   };
   // Both fork databases come into use only when the head carries the extension and the snapshot
   // also holds a tolvane state; either one alone leaves the legacy one in use.
   const std::vector<case_t> cases = {
       {"switch under way", true, true, fork_database::in_use_t::both},
       {"no tolvane state in the snapshot", true, false, fork_database::in_use_t::legacy},
       {"head not of the switch", false, true, fork_database::in_use_t::legacy},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      node n;
      fake_loading loading;
      loading.finality_extension_on_head = c.extension;
      if (c.tolvane_state) {
         loading.tolvane = std::make_shared<block_state>();
         // Assigns only the header state part of the block state; the members that block_state
         // adds keep their defaults.
         static_cast<block_header_state&>(*loading.tolvane) = tolvane_test::genesis(1, 120);
      }
      n.make();
      n.impl().snapshot_loader = &loading;
      n.ctl->startup(n.h.shutdown(), n.h.check(), std::make_shared<fake_reader>());
      EXPECT_EQ(n.impl().fork_db.get_in_use(), c.expected);
      if (c.expected == fork_database::in_use_t::both) {
         // Compares pointers: the root must be the very object that the loader returned, not an
         // equal copy.
         EXPECT_EQ(n.impl().fork_db.apply_tolvane<block_state_ptr>([](auto& f) { return f.root(); }), loading.tolvane);
      }
   }
}

TEST(ControllerStartup, SnapshotWithABlockLogReadsItsRange) {
   node n;
   n.start_genesis();
   n.stop();
   n.extend_block_log(3);
   // Removes the state and the fork database but keeps the log of blocks 1 to 3, the case in which
   // a snapshot is combined with a log.
   fs::remove_all(n.cfg.state_dir);
   fs::remove(n.fork_db_file());
   fake_loading loading;
   loading.head_num = 1;
   n.make();
   n.impl().snapshot_loader = &loading;
   n.ctl->startup(n.h.shutdown(), n.h.check(), std::make_shared<fake_reader>());
   // Here the limits come from the log, its first block 1 and its head 3, in contrast to the open
   // range used without a log.
   EXPECT_EQ(loading.ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{1u, 3u}})) << "ends at the log's head";
   EXPECT_EQ(n.impl().blocklog.first_block_num(), 1u) << "the log is kept";
   EXPECT_EQ(n.ctl->head_block_num(), 3u) << "and replayed beyond the snapshot";
}

TEST(ControllerStartup, SnapshotRefusals) {
   {
      node n;
      n.make();
      // No loader is set, since a null reader has to be refused before one is needed.
      expect_refusal<snapshot_exception>([&] { n.ctl->startup(n.h.shutdown(), n.h.check(), nullptr); },
                                         "No snapshot reader provided");
   }
   {
      node n;
      fake_loading loading;
      n.make();
      n.impl().snapshot_loader = &loading;
      // The controller has not started yet, so the directory may not exist and the file could not
      // be created in it.
      fs::create_directories(n.fork_db_file().parent_path());
      std::ofstream(n.fork_db_file()) << "leftover";
      expect_refusal<fork_database_exception>(
          [&] { n.ctl->startup(n.h.shutdown(), n.h.check(), std::make_shared<fake_reader>()); },
          "When starting from a snapshot with no block log, we shouldn't have a fork database either");
      EXPECT_TRUE(loading.ranges.empty()) << "refused before reading the snapshot";
   }
   {
      node n;
      fake_loading loading;
      loading.head_num = 0;
      n.make();
      n.impl().snapshot_loader = &loading;
      expect_refusal<snapshot_exception>(
          [&] { n.ctl->startup(n.h.shutdown(), n.h.check(), std::make_shared<fake_reader>()); },
          "Snapshot indicates controller head at block number 0, but that is not allowed. Snapshot is invalid.");
   }
}

// Storage runs out while a snapshot loads: the configured size is told to be too small; a state
// file that its file system cannot give room is told as that file's, with the system's reason.
// Either way the host's shutdown is called and the startup fails as the node's own failure.
TEST(ControllerStartup, SnapshotBeyondStorageCallsShutdownAndFails) {
   struct row {
      std::string name;
      bool file_refused;  ///< the file system refuses the state file room, not the size
      std::string logged;
      std::string not_logged;
   };
   const std::vector<row> rows = {
      {"beyond the configured size", false, "Failed initialization from snapshot - db storage not configured to have "
                                            "enough storage", "No space left on device"},
      {"no room on the file system", true, "Failed initialization from snapshot: the database file ",
       "db storage not configured"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      node n;
      fake_loading loading;
      // Exactly one of the two failures is switched on per row, so each row reaches its own error
      // path.
      loading.exhaust_storage = !r.file_refused;
      loading.fill_storage = r.file_refused;
      n.make();
      n.impl().snapshot_loader = &loading;
      tovarix::pinnable_mapped_file::platform_hooks hooks;
      // Answers each request to reserve file space with ENOSPC, so the test needs no full disk.
      if (r.file_refused) hooks.reserve = [](int, off_t, off_t) { return ENOSPC; };
      // Installed after make(), so that the database file is created normally and only its growth
      // during the load is refused. The first row installs empty hooks.
      tovarix::pinnable_mapped_file::set_platform_hooks(hooks);
      brivon_test::log_capture logs(jx::log_level::error);
      bool refused_file = false;
      // The inner handler notes the more specific type, checks its contents and rethrows.
      // EXPECT_THROW then sees the same exception as a bad_alloc, so code that catches only
      // bad_alloc handles both failures.
      EXPECT_THROW(
         {
            try {
               n.ctl->startup(n.h.shutdown(), n.h.check(), std::make_shared<fake_reader>());
            } catch (const tovarix::database_file_error& e) {
               refused_file = true;
               EXPECT_EQ(e.code().value(), ENOSPC);
               EXPECT_NE(std::string(e.what()).find("shared_memory.bin cannot grow to "), std::string::npos) << e.what();
               throw;
            }
         },
         boost::interprocess::bad_alloc);
      // The hooks are static and would affect later databases in the same process, so they are
      // cleared before the remaining checks.
      tovarix::pinnable_mapped_file::set_platform_hooks({});
      EXPECT_EQ(refused_file, r.file_refused);
      EXPECT_EQ(n.h.shutdowns, 1);
      EXPECT_TRUE(logs.contains(r.logged)) << r.logged;
      // Each row also excludes the other row's text, because advice to raise the configured size
      // would mislead when the file system is full.
      EXPECT_FALSE(logs.contains(r.not_logged)) << r.not_logged;
      if (r.file_refused) {
         EXPECT_TRUE(logs.contains(std::strerror(ENOSPC)));
      }
   }
}

}  // namespace
