// Replay at startup: the irreversible blocks of the block log beyond the chain head are
// re-executed one by one, then the fork database is opened and its root brought in line with
// the new chain head.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/log/logger.hpp>

#include <exception>
#include <tuple>

namespace korvo::chain {
namespace {

// A block is recognised by the marker value in its schedule_version alone; neither its extensions
// nor the state of the chain are looked at.
bool is_proper_tolvane_block(const signed_block& b) {
   return b.schedule_version == block_header::proper_tolvane_schedule_version;
}

// Wrapping the state pointer in a block_handle lets the generic lambdas below treat legacy and
// proper block states alike.
template <typename BSP>
uint32_t num_of(const BSP& bsp) {
   return block_handle(bsp).block_num();
}

template <typename BSP>
block_id_type id_of(const BSP& bsp) {
   return block_handle(bsp).id();
}

}  // namespace

// Runs in a fixed order: block log first, because it moves chain_head; then the fork database is
// opened, given an instance and root that suit that head, and finally reconciled. `startup` only
// selects the checks in the middle.
void controller_impl::replay(startup_t startup) {
   bool replay_block_log_needed = true;
   const signed_block_ptr blog_head = blocklog.head();
   if (!blog_head) {
      JX_ILOG("no block log found", );
      // With the log ending at 100 and the chain head at 100 nothing is replayed; with the log
      // ending at 120 replay covers 101 to 120.
      replay_block_log_needed = false;
   } else if (blog_head->block_num() <= chain_head.block_num()) {
      JX_ILOG("no irreversible blocks need to be replayed from block log", );
      replay_block_log_needed = false;
   }
   // Taken before the replay moves chain_head. reconcile_fork_db compares it with the log's last
   // block to learn whether there was anything to replay.
   const uint32_t start_block_num = chain_head.block_num() + 1;

   if (replay_block_log_needed) replay_block_log();

   // Leaving here means the fork database has not been opened, so a replay cut short does not
   // touch its root.
   if (check_shutdown()) {
      JX_ILOG("quitting from replay because of shutdown", );
      return;
   }

   open_fork_db();

   switch (startup) {
      case startup_t::genesis:
         // The switch has to come first: reset_fork_db_root, which the check may call, does
         // nothing while the instance in use and the chain head are of different block state
         // types.
         switch_fork_db_from_legacy_to_head();
         genesis_fork_db_check();
         break;
      case startup_t::snapshot:
         break;
      case startup_t::existing_state:
         // After a replay the head has moved, so root and head are matched in reconcile_fork_db
         // instead. The checks below are for a chain state that was already level with the log or
         // had no log.
         if (replay_block_log_needed) break;
         {
            // Also reached when open_fork_db logged a failure and carried on: with existing state
            // and nothing replayed, a missing root ends startup here.
            if (!fork_db_apply<bool>([](const auto& forkdb) { return forkdb.has_root(); }))
               JX_THROW_EXCEPTION(fork_database_exception,
                                  "No existing fork database despite existing chain state. Replay required.", );
            const uint32_t lib = fork_db_apply<uint32_t>([](const auto& forkdb) { return num_of(forkdb.root()); });
            if (blog_head) {
               // The root must lie inside the log. For a log of 1 to 100, root 100 passes and root
               // 101 throws.
               if (lib < blocklog.first_block_num() || lib > blog_head->block_num())
                  JX_THROW_EXCEPTION(block_log_exception,
                                     "block log (ranging from ${block_log_first_num} to ${block_log_last_num}) does "
                                     "not contain the last irreversible block (${fork_db_lib})",
                                     ("block_log_first_num", blocklog.first_block_num())(
                                         "block_log_last_num", blog_head->block_num())("fork_db_lib", lib));
            } else if (blocklog.first_block_num() != lib + 1) {
               // A log without a head block must begin right after the root: with root 250 it is
               // reset to start at 251.
               blocklog.reset(chain_id, lib + 1);
            }
            // In irreversible mode the head may not stand beyond the root. The head is set first
            // because the undo loop measures against it: with revision 105 and root 100, five
            // sessions are undone.
            if (read_mode == controller::db_read_mode::irreversible) {
               fork_db.apply<void>([&](auto& forkdb) {
                  const auto root = forkdb.root();
                  if (root && id_of(root) != chain_head.id()) {
                     chain_head = block_handle(root);
                     while (db.revision() > static_cast<int64_t>(chain_head.block_num())) db.undo();
                  }
               });
            }
         }
         break;
   }

   // Catches the startups that still have no root, for instance when the fork database could not
   // be opened. The switch again precedes the reset, so that the instance matches the type of the
   // head.
   if (!fork_db_apply<bool>([](const auto& forkdb) { return forkdb.has_root(); })) {
      switch_fork_db_from_legacy_to_head();
      reset_fork_db_root();
   }

   reconcile_fork_db(blog_head, start_block_num);
}

void controller_impl::open_fork_db() {
   // Only jx::exception is absorbed; an exception of another type leaves replay and ends startup.
   try {
      fork_db.open([this](block_timestamp_type timestamp, const boost::container::flat_set<digest_type>& cur_features,
                          const std::vector<digest_type>& new_features) {
         check_protocol_features(timestamp, cur_features, new_features);
      });
   } catch (const jx::exception& e) {
      // The facade leaves both instances as they were, empty at startup: replay gives the
      // fork database the chain head as its root.
      JX_ELOG("Unable to open fork database, continuing without reversible blocks: ${e}", ("e", e.to_detail_string()));
   }
}

void controller_impl::reset_fork_db_root() {
   fork_db.apply<void>([&](auto& forkdb) {
      using bsp_t = typename std::decay_t<decltype(forkdb)>::bsp_t;
      // The lambda runs on the instance in use. If chain_head holds the other block state type,
      // get_if gives null and the root stays as it is, hence the call to
      // switch_fork_db_from_legacy_to_head beforehand.
      if (const auto* head = std::get_if<bsp_t>(&chain_head.internal())) forkdb.reset_root(*head);
   });
}

// Acts only when the legacy instance is in use and the head is already a block_state; otherwise it
// changes nothing, so calling it repeatedly does no harm.
void controller_impl::switch_fork_db_from_legacy_to_head() {
   if (fork_db.get_in_use() != fork_database::in_use_t::legacy) return;
   if (const auto* head = std::get_if<block_state_ptr>(&chain_head.internal())) fork_db.switch_from_legacy(*head);
}

void controller_impl::genesis_fork_db_check() {
   // With include_root_t::no the result is null when there is nothing beyond the root, so this
   // asks for reversible blocks, not for a root. If there are some, root and blocks are kept.
   const bool has_pending = fork_db_apply<bool>([](const auto& forkdb) { return !!forkdb.head(include_root_t::no); });
   if (has_pending) {
      JX_WLOG("No existing chain state. Initializing fresh blockchain state.", );
   } else {
      JX_WLOG("No existing chain state or fork database. Initializing fresh blockchain state and resetting fork "
              "database.", );
      reset_fork_db_root();
   }
}

void controller_impl::reconcile_fork_db(const signed_block_ptr& blog_head, uint32_t start_block_num) {
   fork_db.apply<void>([&](auto& forkdb) {
      // Both are read before anything is changed. The code below uses `root` unchecked whenever
      // `pending_head` is set: a fork database with blocks is expected to have a root.
      const auto pending_head = forkdb.head(include_root_t::no);
      const auto root = forkdb.root();
      if (pending_head) {
         JX_ILOG("fork database size ${s} head ${hn} : ${h}, root ${rn} : ${r}",
                 ("s", forkdb.size())("hn", num_of(pending_head))("h", id_of(pending_head))("rn", num_of(root))(
                     "r", id_of(root)));
      } else if (root) {
         JX_ILOG("fork database has no pending blocks root ${rn} : ${r}", ("rn", num_of(root))("r", id_of(root)));
      } else {
         JX_ILOG("fork database empty, no pending or root", );
      }

      // True only if there were log blocks to replay; otherwise the root needs no matching with a
      // moved head.
      if (pending_head && blog_head && start_block_num <= blog_head->block_num()) {
         // Take root 100 and fork head 110. A chain head of 120 or 90 lies outside that range and
         // resets the root; 105 advances the root along the branch; 100 already matches and
         // changes nothing.
         if (num_of(pending_head) < chain_head.block_num() || chain_head.block_num() < num_of(root)) {
            JX_ILOG("resetting fork database with new last irreversible block as the new root: ${id}",
                    ("id", chain_head.id()));
            reset_fork_db_root();
         } else if (chain_head.block_num() != num_of(root)) {
            // Walks the branch of the fork head down to the height the replay reached. The root
            // itself can be left out, since equal heights were excluded above.
            const auto new_root =
                forkdb.search_on_branch(id_of(pending_head), chain_head.block_num(), include_root_t::no);
            if (!new_root)
               JX_THROW_EXCEPTION(fork_database_exception, "unexpected error: could not find new LIB in fork database", );
            JX_ILOG("advancing fork database root to new last irreversible block within existing fork database: ${id}",
                    ("id", id_of(new_root)));
            // Replay has executed the block at this height, so its state is marked validated
            // before it becomes the root.
            new_root->validated.store(true);
            forkdb.advance_root(id_of(new_root));
         }
      }

      // With a snapshot and no block log, the snapshot's head becomes the root whatever the fork
      // database contained.
      if (snapshot_head_block_num != 0 && !blog_head) {
         reset_fork_db_root();
      } else if (!check_shutdown() && read_mode != controller::db_read_mode::irreversible) {
         if (const auto head = forkdb.head(include_root_t::no)) {
            JX_ILOG("fork database contains ${n} blocks after head from ${ch} to ${fh}",
                    ("n", num_of(head) - chain_head.block_num())("ch", chain_head.block_num())("fh", num_of(head)));
         }
      }

      // Last step for every path above: when no blocks remain beyond the root, the root is set to
      // the chain head so that the two agree.
      if (!forkdb.head(include_root_t::no)) reset_fork_db_root();
   });
}

// Replays until the log ends, a stop is asked for or a block fails. A failure is held back until
// the branch is cleared and the database revision set, then thrown again. Needs a log with a head
// block.
void controller_impl::replay_block_log() {
   const signed_block_ptr blog_head = blocklog.head();
   const uint32_t head_before = chain_head.block_num();
   const auto start = jx::time_point::now();
   JX_ILOG("existing block log, attempting to replay from ${s} to ${n} blocks",
           ("s", head_before + 1)("n", blog_head->block_num()));

   std::exception_ptr except_ptr;
   try {
      // There is no counter: the next number comes from chain_head, which applying a block has to
      // advance. A null block marks the end of the log.
      while (auto next = blocklog.read_block_by_num(chain_head.block_num() + 1)) {
         // Must precede the visit, because it may change which block state type chain_head holds,
         // and that type selects the instantiation below.
         replay_transition_step(next);
         const auto status = std::visit(
             [&](const auto& head) {
                using bsp_t = std::decay_t<decltype(head)>;
                return replay_irreversible_block<bsp_t>(next);
             },
             chain_head.internal());
         if (status == block_application::status_t::paused) {
            // The head stays at the pause block; reading the same block again would never end.
            JX_ILOG("replay paused at block ${n}, the configured pause block", ("n", chain_head.block_num()));
            break;
         }
         // Tested between blocks, so a shutdown leaves the head on a block boundary.
         if (check_shutdown()) {
            JX_ILOG("quitting from replay_block_log because of shutdown", );
            break;
         }
         // Going on would read the same number again, as the head has not advanced.
         if (status == block_application::status_t::incomplete) {
            JX_ILOG("replay stopped before block ${n}", ("n", next->block_num()));
            break;
         }
         if (next->block_num() % 500 == 0)
            JX_ILOG("${n} of ${head}", ("n", next->block_num())("head", blog_head->block_num()));
      }
   } catch (const std::exception& e) {
      JX_WLOG("Exception caught while replaying block log: ${e}", ("e", e.what()));
      except_ptr = std::current_exception();
   } catch (...) {
      JX_WLOG("Exception caught while replaying block log: ${e}", ("e", "unknown exception"));
      except_ptr = std::current_exception();
   }

   transition_legacy_branch.clear();

   // 2,000,000 µs for 500 blocks gives 2 seconds and 4 ms/block. When no block was replayed the ms
   // value is 0.0, which avoids dividing by zero.
   const auto elapsed_us = (jx::time_point::now() - start).count();
   const uint32_t n = chain_head.block_num() - head_before;
   JX_ILOG("${n} irreversible blocks replayed from block log, chain head ${bn}", ("n", n)("bn", chain_head.block_num()));
   JX_ILOG("replayed ${n} blocks in ${duration} seconds, ${mspb} ms/block",
           ("n", n)("duration", static_cast<int64_t>(elapsed_us / 1000000))(
               "mspb", n == 0 ? 0.0 : (static_cast<double>(elapsed_us) / 1000.0) / n));

   // Without sessions the revision does not follow the blocks, so it is set to the head's number
   // here. The undo loop in replay relies on revision and block number being comparable. Done
   // before the rethrow, so it also holds after a failure.
   if (self.skip_db_sessions(controller::block_status::irreversible)) {
      JX_ILOG("Setting tovarix revision to ${n}", ("n", chain_head.block_num()));
      db.set_revision(chain_head.block_num());
   }

   if (except_ptr) std::rethrow_exception(except_ptr);
}

// At the first proper block after a legacy head, rebuilds the stored legacy branch as block_state
// objects and makes the last one the chain head. For other blocks it returns at once.
void controller_impl::replay_transition_step(const signed_block_ptr& next) {
   const auto* legacy_head = std::get_if<block_state_legacy_ptr>(&chain_head.internal());
   if (legacy_head == nullptr || !is_proper_tolvane_block(*next)) return;

   // With a known transition block the whole branch is built on it, from index 0. Without one, the
   // first branch entry becomes the genesis state: for blocks 50, 51, 52, block 50 is created
   // directly, and 51 and 52 are chained onto it.
   block_state_ptr prev = chain_head_transition_block;
   size_t i = 0;
   if (!prev) {
      if (transition_legacy_branch.empty())
         JX_THROW_EXCEPTION(block_validate_exception,
                            "block ${n} is a proper tolvane block, but no block of the switch to tolvane precedes it",
                            ("n", next->block_num()));
      prev = block_state::create_if_genesis_block(*transition_legacy_branch.front());
      i = 1;
   }
   // An empty validator: protocol features are not checked while the states are converted.
   const validator_t no_validation = [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                        const std::vector<digest_type>&) {};
   for (; i < transition_legacy_branch.size(); ++i) {
      const auto& legacy = transition_legacy_branch[i];
      prev = block_state::create_transition_block(*prev, legacy->block, feature_manager.get_protocol_feature_set(),
                                                  no_validation, true, legacy->action_mroot_tolvane);
   }
   // From here on the variant holds a block_state_ptr, so the caller's visit takes the
   // proper-block path for `next`.
   chain_head = block_handle(prev);
   const block_ref ref = prev->make_block_ref();
   node_finalizers.set_default_safety_information(finalizer_safety_information{ref, ref, {}});
}

// BSP is the type of the current chain head, not of the block. It decides which invariants apply
// and which state is built; a block that does not fit that head is refused before execution.
template <typename BSP>
block_application::status_t controller_impl::replay_irreversible_block(const signed_block_ptr& b) {
   validate_db_available_size();
   try {
      if (!b) JX_THROW_EXCEPTION(block_validate_exception, "trying to replay an empty block", );
      // Checking the producer's signature is skipped for log blocks unless force_all_checks asks
      // for it.
      const bool skip_validate_signee = !configuration.force_all_checks;
      const validator_t validator = [this](block_timestamp_type timestamp,
                                           const boost::container::flat_set<digest_type>& cur_features,
                                           const std::vector<digest_type>& new_features) {
         check_protocol_features(timestamp, cur_features, new_features);
      };
      const auto& pfs = feature_manager.get_protocol_feature_set();

      const auto* prev = std::get_if<BSP>(&chain_head.internal());
      if (prev == nullptr) return block_application::status_t::incomplete;

      BSP bsp;
      if constexpr (std::is_same_v<BSP, block_state_legacy_ptr>) {
         // replay_transition_step should have converted the head before a proper block gets here.
         if (is_proper_tolvane_block(*b))
            JX_THROW_EXCEPTION(block_validate_exception,
                               "create_block_state_i cannot be called on block #${b} which is a Proper Tolvane block "
                               "unless the prev block state provided is of type block_state_legacy",
                               ("b", b->block_num()));
         // A finality extension under a legacy head marks a block of the switch, which has
         // invariants of its own.
         if (b->contains_header_extension(finality_extension::extension_id()))
            block_applier->verify_transition_block_invariants(*this, b, **prev);
         else
            block_applier->verify_legacy_block_invariants(*this, b, **prev);
         bsp = std::make_shared<block_state_legacy>(**prev, b, pfs, validator, skip_validate_signee);
      } else {
         if (!is_proper_tolvane_block(*b))
            JX_THROW_EXCEPTION(block_validate_exception,
                               "create_block_state_i cannot be called on block #${b} which is not a Proper Tolvane "
                               "block unless the prev block state provided is of type block_state",
                               ("b", b->block_num()));
         const auto qc = block_applier->verify_basic_proper_block_invariants(*this, block_id_type{}, b, **prev);
         // A block need not carry a QC. If it does, the basic check is always made, while the
         // signatures are verified only under force_all_checks.
         if (qc) {
            (*prev)->verify_qc_basic(*qc);
            if (configuration.force_all_checks) (*prev)->verify_qc_signatures(*qc);
         }
         bsp = std::make_shared<block_state>(**prev, b, pfs, validator, skip_validate_signee);
      }

      const block_handle handle(bsp);
      const auto status = block_applier->apply_block(*this, handle, controller::block_status::irreversible,
                                                     controller::trx_metadata_lookup{});
      // A paused or incomplete block is neither announced nor committed; the status tells
      // replay_block_log to stop. Subscribers hear of the block before its session is committed.
      if (status == block_application::status_t::complete) {
         emit(irreversible_block, std::tuple<const signed_block_ptr&, const block_id_type&>(b, handle.id()), __FILE__,
              __LINE__);
         if (!self.skip_db_sessions(controller::block_status::irreversible)) db.commit(handle.block_num());
      }
      return status;
   }
   JX_LOG_AND_RETHROW()
}

template block_application::status_t controller_impl::replay_irreversible_block<block_state_legacy_ptr>(
    const signed_block_ptr&);
template block_application::status_t controller_impl::replay_irreversible_block<block_state_ptr>(
    const signed_block_ptr&);

}  // namespace korvo::chain
