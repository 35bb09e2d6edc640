// The three ways a controller starts (existing state, snapshot, genesis) and the common
// initialisation that checks the state against the chain head and replays the block log.

#include "controller_impl.hpp"

#include <korvo/chain/controller/genesis_initialization.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/log/logger.hpp>
#include <jx/scoped_exit.hpp>

#include <boost/interprocess/exceptions.hpp>

namespace korvo::chain {

// Resumes from a state database that already holds blocks. Both callbacks are stored before init
// runs, because init calls check_shutdown once replay is over, and an empty std::function would
// throw there.
void controller_impl::startup(std::function<void()> shutdown_cb, std::function<bool()> check_shutdown_cb) {
   if (db.revision() < 1)
      JX_THROW_EXCEPTION(database_exception, "This version of controller::startup does not work with a fresh state database.", );
   shutdown = std::move(shutdown_cb);
   check_shutdown = std::move(check_shutdown_cb);

   // The head file and the database are stored separately, so they must agree on the block number
   // before anything else reads them. With a head at block 500 and a revision of 499, startup
   // stops here instead of letting init try to repair the gap.
   const auto head_file = configuration.state_dir / "chain_head.dat";
   if (!chain_head.read(head_file)) JX_THROW_EXCEPTION(database_exception, "No existing chain_head.dat file", );
   // Compared in 64 bits: the revision is signed.
   if (static_cast<int64_t>(chain_head.block_num()) != db.revision())
      JX_THROW_EXCEPTION(database_exception, "chain_head block num ${bn} does not match tovarix revision ${r}",
                         ("bn", chain_head.block_num())("r", db.revision()));

   init(startup_t::existing_state);
}

// Starts from a snapshot, with or without a block log. The snapshot is validated and loaded first,
// because init checks chain_head and the global properties against the constructed controller and
// then replays on top of them.
void controller_impl::startup(std::function<void()> shutdown_cb, std::function<bool()> check_shutdown_cb,
                              const std::shared_ptr<snapshot_reader>& snapshot) {
   if (!snapshot) JX_THROW_EXCEPTION(snapshot_exception, "No snapshot reader provided", );
   shutdown = std::move(shutdown_cb);
   check_shutdown = std::move(check_shutdown_cb);

   const auto start = jx::time_point::now();
   try {
      snapshot->validate();
      std::pair<block_state_legacy_ptr, block_state_ptr> snapshot_head;
      // With a block log present, the loader receives the log's first and last block numbers, so
      // it can compare the snapshot with the range of blocks available for replay.
      if (auto blog_head = blocklog.head()) {
         const uint32_t first = blocklog.first_block_num();
         JX_ILOG("Starting initialization from snapshot and block log ${b}-${e}, this may take a significant amount "
                 "of time",
                 ("b", first)("e", blog_head->block_num()));
         snapshot_head = snapshot_loader->read_from_snapshot(*this, snapshot, first, blog_head->block_num());
      } else {
         // A fork database file with no block log would describe blocks unrelated to the
         // snapshot's head, so it is refused before the snapshot is loaded.
         if (fork_db.file_exists())
            JX_THROW_EXCEPTION(fork_database_exception,
                               "When starting from a snapshot with no block log, we shouldn't have a fork database "
                               "either", );
         JX_ILOG("Starting initialization from snapshot and no block log, this may take a significant amount of time", );
         // Without a block log there is no range to respect, so the widest one is passed: 0 up to
         // the largest 32-bit number.
         snapshot_head = snapshot_loader->read_from_snapshot(*this, snapshot, 0, std::numeric_limits<uint32_t>::max());
         if (chain_head.block_num() == 0)
            JX_THROW_EXCEPTION(snapshot_exception,
                               "Snapshot indicates controller head at block number 0, but that is not allowed. "
                               "Snapshot is invalid.", );
         // The new log begins at the block after the snapshot's head. A snapshot whose head is
         // block 1000 gives a log starting at 1001, with only the chain ID standing in for the
         // earlier history.
         blocklog.reset(chain_id, chain_head.block_num() + 1);
      }
      JX_ILOG("Snapshot loaded, head: ${h} : ${id}", ("h", chain_head.block_num())("id", chain_head.id()));

      init(startup_t::snapshot);

      // A snapshot taken during the switch to tolvane: the legacy head carries the finality
      // extension and the snapshot holds the tolvane state of the same block.
      const auto& [legacy_head, tolvane_head] = snapshot_head;
      // The switch needs every condition: the head is still a legacy state, the snapshot supplied
      // a tolvane state, the header carries the finality extension, and the fork database is still
      // in legacy mode. It comes after init because replay may itself have moved the head or the
      // fork database on.
      if (std::holds_alternative<block_state_legacy_ptr>(chain_head.internal()) && tolvane_head &&
          chain_head.header().contains_header_extension(finality_extension::extension_id()) &&
          fork_db.get_in_use() == fork_database::in_use_t::legacy) {
         fork_db.switch_from_legacy(tolvane_head);
      }
      (void)legacy_head;

      // The duration covers init and its replay as well as the load. The division turns
      // microseconds into whole seconds, so 2,500,000 is logged as 2.
      const auto elapsed = jx::time_point::now() - start;
      JX_ILOG("Finished initialization from snapshot (snapshot load time was ${t}s)",
              ("t", static_cast<int64_t>(elapsed.count() / 1000000)));
   } catch (const tovarix::database_file_error& e) {
      // The file system (or a file-size limit) refused the state database room: no size option helps.
      JX_ELOG("Failed initialization from snapshot: ${what}", ("what", std::string(e.what())));
      shutdown();
      throw;
   } catch (boost::interprocess::bad_alloc&) {
      JX_ELOG("Failed initialization from snapshot - db storage not configured to have enough storage for the "
              "provided snapshot, please increase and retry snapshot", );
      shutdown();
      // Never reported as a started controller: the host's callback decides how to stop, the
      // caller still learns that startup failed.
      throw;
   }
}

// Starts a new chain. The revision and the chain ID are checked before any state is written, so a
// wrong genesis leaves the database untouched.
void controller_impl::startup(std::function<void()> shutdown_cb, std::function<bool()> check_shutdown_cb,
                              const genesis_state& genesis) {
   if (db.revision() > 0)
      JX_THROW_EXCEPTION(database_exception, "This version of controller::startup only works with a fresh state database.", );
   const chain_id_type genesis_chain_id = genesis.compute_chain_id();
   if (genesis_chain_id != chain_id)
      JX_THROW_EXCEPTION(chain_id_type_exception,
                         "genesis state provided to startup corresponds to a chain ID (${genesis_chain_id}) that does "
                         "not match the chain ID that controller was constructed with (${controller_chain_id})",
                         ("genesis_chain_id", genesis_chain_id)("controller_chain_id", chain_id));
   shutdown = std::move(shutdown_cb);
   check_shutdown = std::move(check_shutdown_cb);

   // This must precede the block log check, since resetting the log needs the genesis block that
   // is now held by chain_head.
   initialize_blockchain_state(genesis);

   if (!blocklog.head()) {
      // An empty log is seeded with the genesis state and block. A log that already has blocks is
      // kept for replay, provided it begins at block 1.
      blocklog.reset(genesis, chain_head.block());
   } else if (blocklog.first_block_num() != 1) {
      JX_THROW_EXCEPTION(block_log_exception, "block log does not start with genesis block", );
   }

   init(startup_t::genesis);
}

void controller_impl::initialize_blockchain_state(const genesis_state& genesis) {
   JX_ILOG("Initializing new blockchain with genesis state", );
   // The head is set first because both the database revision and the genesis contents are derived
   // from it.
   chain_head = block_handle(make_genesis_block_state(genesis));
   db.set_revision(chain_head.block_num());
   initialize_genesis_database(genesis_context{db, auth_manager, limits_manager, chain_id, ram_trace()}, genesis,
                               chain_head.id());
}

// The common tail of all three startups. It expects chain_head and the global properties to be in
// place already, brings the database to the head's revision, and only then initialises the parts
// that read the database and replays blocks.
void controller_impl::init(startup_t startup) {
   validate_db_version(db);

   const auto& gpo = db.get<global_property_object>();
   if (gpo.chain_id != chain_id)
      JX_THROW_EXCEPTION(chain_id_type_exception,
                         "chain ID in state (${state_chain_id}) does not match the chain ID that controller was "
                         "constructed with (${controller_chain_id})",
                         ("state_chain_id", gpo.chain_id)("controller_chain_id", chain_id));

   // Kept as a signed 64-bit value so that it compares correctly with the signed revision.
   const int64_t head_num = chain_head.block_num();
   // State behind the head cannot be repaired by undoing, so it is an error. State ahead of the
   // head is rolled back below: with revision 105 and head 103, undo runs until the revision is
   // 103 again.
   if (db.revision() < head_num)
      JX_THROW_EXCEPTION(fork_database_exception, "chain head (${head}) is inconsistent with state (${db})",
                         ("head", head_num)("db", db.revision()));
   if (db.revision() > head_num) {
      JX_WLOG("database revision (${db}) is greater than head block number (${head}), attempting to undo pending "
              "changes",
              ("db", db.revision())("head", head_num));
   }
   while (db.revision() > head_num) db.undo();

   // Zero disables the limit. With the head at block 100, a limit of 100 is refused and 101 is
   // accepted.
   if (configuration.terminate_at_block > 0 && configuration.terminate_at_block <= chain_head.block_num())
      JX_THROW_EXCEPTION(plugin_config_exception, "--terminate-at-block ${t} not greater than chain head ${h}",
                         ("t", configuration.terminate_at_block)("h", chain_head.block_num()));

   // Runs after the undo loop so that it sees the state as of the chain head, not changes that
   // were still pending.
   feature_manager.init(db);

   if (deep_mind_logger) deep_mind_logger->on_startup(db, chain_head.block_num());

   // Hashing the state only serves the log line, so it is skipped when info logging is off.
   if (configuration.integrity_hash_on_start && jx::logger::default_logger().is_enabled(jx::log_level::info)) {
      const auto hash = calculate_integrity_hash();
      JX_ILOG("chain database started with hash: ${hash}", ("hash", hash.str()));
   }
   integrity_hash_on_stop_allowed = true;

   replaying = true;
   // The guard lives until init returns, so the flag is cleared even if replay throws, and it
   // stays set during the finalizer step below.
   auto clear_replaying = jx::make_scoped_exit([this]() { replaying = false; });

   replay(startup);

   // Skipped when a shutdown was requested, since replay may then have stopped early and the root
   // would not be the one to start from.
   if (!check_shutdown()) {
      fork_db.apply_tolvane<void>([&](fork_database_if_t& forkdb) {
         const auto root = forkdb.root();
         if (!root) return;  // replay leaves a root; nothing to lock on without one
         const block_ref ref = root->make_block_ref();
         // Finalizers without stored information of their own start from the fork database root.
         // The other two fields stay empty.
         node_finalizers.set_default_safety_information(finalizer_safety_information{block_ref{}, ref, {}});
      });
   }
}

}  // namespace korvo::chain
