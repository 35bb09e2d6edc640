// Construction and teardown of the controller's implementation object, its handler tables,
// the pool exception handlers and the irreversible-block hook.

#include "controller_impl.hpp"

#include <korvo/chain/code_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>

#include <jx/log/logger.hpp>

#include <exception>

namespace korvo::chain {

// Builds the object that owns the state database, block log, fork database, managers and thread
// pools, and takes it down in a fixed order. Members come up first, then the pools start, and then
// the activation handlers, the irreversible-block hook and the native action handlers are
// registered. Teardown drops the pending block, trims the fork database, optionally hashes the
// state and stops the chain pool before the members go. Between the two it answers lookups by
// code, feature and handler, and derives tolvane states for legacy blocks during the switch.
void noop_checktime() {}

namespace {

// A new-handler has to free memory, throw or end the program; if it simply returned, operator new
// would call it again without end.
[[noreturn]] void throw_bad_alloc_handler() { throw std::bad_alloc(); }

/// Refuses a configuration the controller cannot run with before anything is opened.
const controller::config& checked_config(const controller::config& cfg) {
   // The constructor calls this inside the initializer of db, so the refusal comes before the
   // database files are touched.
   if (cfg.chain_thread_pool_size == 0)
      JX_THROW_EXCEPTION(plugin_config_exception,
                         "chain thread pool size must be at least 1 (configured: ${n}); block work posted to the "
                         "chain pool would never run",
                         ("n", cfg.chain_thread_pool_size));
   return cfg;
}

/// Logs the exception being handled during teardown at error level; teardown goes on.
void log_teardown_failure(const char* step) noexcept {
   try {
      // Rethrows the exception being handled in order to sort it by type, so this may be called
      // only from within a catch block; elsewhere a bare throw ends the program. One function can
      // thus serve every teardown step.
      throw;
   } catch (const jx::exception& e) {
      JX_ELOG("controller teardown: ${step} failed: ${e}", ("step", step)("e", e.to_detail_string()));
   } catch (const std::exception& e) {
      JX_ELOG("controller teardown: ${step} failed: ${e}", ("step", step)("e", e.what()));
   } catch (...) {
      JX_ELOG("controller teardown: ${step} failed with an unknown exception", ("step", step));
   }
}

}  // namespace

// Installs the throwing handler for this object's lifetime and keeps the earlier one, which the
// destructor puts back. Nested objects must therefore end in reverse order, as scopes and members
// do.
reset_new_handler::reset_new_handler() : _previous(std::set_new_handler(&throw_bad_alloc_handler)) {}

reset_new_handler::~reset_new_handler() { std::set_new_handler(_previous); }

void controller_impl::throw_activation_handler_set_twice() {
   JX_THROW_EXCEPTION(misc_exception, "attempting to set activation handler twice", );
}

controller_impl::controller_impl(const controller::config& cfg, controller& owner, protocol_feature_set&& pfs,
                                 const chain_id_type& chain_id)
    : self(owner),
      db(checked_config(cfg).state_dir, cfg.read_only ? tovarix::database::read_only : tovarix::database::read_write,
         cfg.state_size, false, cfg.db_map_mode),
      blocklog(cfg.blocks_dir, cfg.blocklog_config),
      fork_db(cfg.blocks_dir / "reversible"),
      // The deep-mind getters read the handler at each call, so enabling deep mind later reaches
      // both managers; they ask this object, which outlives both.
      limits_manager(db,
                     [this](bool is_trx_transient) -> resource_limits::resource_limits_deep_mind* {
                        // The handler is converted by a helper to the narrower interface this
                        // manager knows; the feature manager below does the same with its own.
                        return detail::resource_limits_deep_mind_of(get_deep_mind_handler(is_trx_transient));
                     }),
      auth_manager(*this, db),
      feature_manager(std::move(pfs),
                      [this](bool is_trx_transient) -> protocol_feature_deep_mind* {
                         return detail::protocol_feature_deep_mind_of(get_deep_mind_handler(is_trx_transient));
                      }),
      configuration(cfg),
      write_chain_head(std::function<void()>([this]() {
         // Runs while members are being destroyed, where an escaping exception would end the
         // process, so a failed write is only logged.
         try {
            chain_head.write(configuration.state_dir / "chain_head.dat");
         } catch (...) {
            log_teardown_failure("writing chain_head.dat");
         }
      })),
      chain_id(chain_id),
      read_mode(cfg.read_mode),
      node_finalizers(cfg.finalizers_dir / "safety.dat"),
      wasm_iface(cfg.wasm_runtime, cfg.zulvmoc_tierup, *this, *this, cfg.state_dir, cfg.zulvmoc_config,
                 !cfg.profile_accounts.empty(), controller_runtime_factory(cfg.state_dir, cfg.zulvmoc_config, *this),
                 controller_oc_tier_factory()),
      vote_processor(
          [this](const vote_signal_params& params) { emit(aggregated_vote, params, __FILE__, __LINE__); },
          [this](const block_id_type& id) -> block_state_ptr {
             // Looks up tolvane blocks only, without the root. A block that is not there gives a
             // null pointer, which the vote processor has to expect.
             return fork_db.apply_tolvane<block_state_ptr>(
                 [&](const auto& forkdb) { return forkdb.get_block(id, include_root_t::no); });
          },
          [this] { return configuration.clock(); }) {
   // A state thrown away after use writes nothing back: a write that fails there (a full
   // folder that was just large enough for the work) would be told of a run that succeeded.
   if (cfg.discard_state_at_close) {
      write_chain_head.cancel();
      fork_db.discard_at_close();
   }
   // The constructing thread runs the transactions; interrupting one acts on its timer.
   main_thread_timer = &timer();
   // Started in the body and not in the initializer list, because the error callback and the
   // posted work use members that must all exist by then.
   thread_pool.start(configuration.chain_thread_pool_size,
                     [this](const jx::exception& e) { on_pool_exception("chain", e); });
   // A size of zero leaves the vote processor without threads; unlike the chain pool, that is a
   // permitted setting.
   if (configuration.vote_thread_pool_size > 0)
      vote_processor.start(configuration.vote_thread_pool_size,
                           [this](const jx::exception& e) { on_pool_exception("vote", e); });

   using bpf = builtin_protocol_feature_t;
   // One line for each specialization of on_activation. Registering the same feature twice ends in
   // throw_activation_handler_set_twice, so a line copied by mistake shows up at startup.
   set_activation_handler<bpf::preactivate_feature>();
   set_activation_handler<bpf::replace_deferred>();
   set_activation_handler<bpf::get_sender>();
   set_activation_handler<bpf::webauthn_key>();
   set_activation_handler<bpf::wtmsig_block_signatures>();
   set_activation_handler<bpf::action_return_value>();
   set_activation_handler<bpf::configurable_wasm_limits2>();
   set_activation_handler<bpf::blockchain_parameters>();
   set_activation_handler<bpf::get_code_hash>();
   set_activation_handler<bpf::get_block_num>();
   set_activation_handler<bpf::crypto_primitives>();
   set_activation_handler<bpf::bls_primitives2>();
   set_activation_handler<bpf::disable_deferred_trxs_stage_2>();
   set_activation_handler<bpf::tolvane>();

   // Connected here, in the constructor, so the handler is in place before any irreversible block
   // can be announced.
   irreversible_block.connect(
       [this](const std::tuple<const signed_block_ptr&, const block_id_type&>& t) { on_irreversible_block(std::get<0>(t)); });

   const name system_account("korvo");
   // The returned vector lives as long as the loop does, so the handlers can be moved out of it.
   // The system account is given as both receiver and contract, so only its own actions running on
   // itself find these handlers.
   for (auto& [action, handler] : system_account_native_handlers())
      set_apply_handler(system_account, system_account, action, std::move(handler));
}

controller_impl::~controller_impl() {
   try {
      // Goes first so that its session undoes the unfinished block while the database is open; the
      // integrity hash below then covers committed state only.
      pending.reset();
   } catch (...) {
      log_teardown_failure("dropping the pending block");
   }

   // Has to run before the fork database member is destroyed, since that is when the file is
   // written and the trimming would come too late.
   truncate_fork_db_at_shutdown();

   if (integrity_hash_on_stop_allowed && configuration.integrity_hash_on_stop) {
      try {
         const digest_type hash = calculate_integrity_hash();
         JX_ILOG("chain database stopped with hash: ${hash}", ("hash", hash.str()));
      } catch (...) {
         log_teardown_failure("computing the integrity hash");
      }
   }
   // Tasks posted to the chain pool (QC integration, votes) use members destroyed before the
   // pool itself: finish them before any member goes.
   try {
      thread_pool.stop();
   } catch (...) {
      log_teardown_failure("stopping the chain thread pool");
   }
   // The members go in reverse order: the vote processor stops first, then the chain head
   // file is written (write_chain_head) before the fork database writes fork_db.dat; the
   // block log and the state database close last.
}

void controller_impl::truncate_fork_db_at_shutdown() noexcept {
   try {
      const uint32_t t = configuration.truncate_at_block;
      // Zero means no truncation was asked for. Otherwise the head must be exactly at the chosen
      // block; a node stopped earlier or later keeps its fork database whole.
      if (t == 0 || !chain_head.is_valid() || chain_head.block_num() != t) return;
      // A fork database without a root holds no chain to trim.
      const bool has_root = fork_db.apply<bool>([](const auto& forkdb) { return forkdb.has_root(); });
      if (!has_root) return;
      if (fork_db.get_in_use() == fork_database::in_use_t::both) {
         JX_WLOG("In the middle of Tolvane transition, truncate-at-block not allowed, ignoring truncate-at-block ${b}",
                 ("b", t));
         return;
      }
      fork_db.apply<void>([t](auto& forkdb) {
         auto head = forkdb.head(include_root_t::no);
         // The head is null when nothing lies beyond the root, since the root is left out of this
         // query.
         if (head && block_handle(head).block_num() > t) {
            JX_ILOG("Removing blocks past truncate-at-block ${t} from fork database with head at ${h}",
                    ("t", t)("h", block_handle(head).block_num()));
            // Removal starts one above the limit, so the limit block itself stays: with t at 100
            // and a head at 105, blocks 101 to 105 go and 100 remains.
            forkdb.remove(t + 1);
         }
      });
   } catch (...) {
      log_teardown_failure("trimming the fork database at truncate-at-block");
   }
}

void controller_impl::set_apply_handler(name receiver, name contract, name action, apply_handler v) {
   // A second registration for the same receiver, contract and action replaces the first without
   // notice.
   native_apply_handlers[receiver][std::make_pair(contract, action)] = std::move(v);
}

const controller_impl::apply_handler* controller_impl::find_apply_handler(name receiver, name scope,
                                                                           name act) const {
   // Looks up the receiver first and then the pair of contract and action, using find at both
   // levels; operator[] would insert empty entries and could not be used in a const method. Null
   // means there is no native handler.
   auto native_handler_scope = native_apply_handlers.find(receiver);
   if (native_handler_scope == native_apply_handlers.end()) return nullptr;
   auto handler = native_handler_scope->second.find(std::make_pair(scope, act));
   if (handler == native_handler_scope->second.end()) return nullptr;
   return &handler->second;
}

void controller_impl::on_pool_exception(const char* pool, const jx::exception& e) {
   JX_ELOG("Exception in ${pool} thread pool, exiting: ${e}", ("pool", pool)("e", e.to_detail_string()));
   // The callback may be unset, in which case the error is only logged; calling an empty function
   // would throw on the pool's thread.
   if (shutdown) shutdown();
}

void controller_impl::on_irreversible_block(const signed_block_ptr& b) {
   // The number comes from the previous block's id, which encodes it: if the previous block is 41,
   // this one is 42.
   const uint32_t block_num = block_header::num_from_id(b->previous) + 1;
   wasm_iface.current_lib(block_num);
   vote_processor.notify_lib(block_num);
}

std::optional<std::string_view> controller_impl::find_code(const jx::sha256& code_hash, uint8_t vm_type,
                                                           uint8_t vm_version) const {
   const code_object* row = db.find<code_object, by_code_hash>(code_key(code_hash, vm_type, vm_version));
   if (row == nullptr) return std::nullopt;
   // A view into the database row and not a copy, so it must not be kept past a change to or
   // removal of that row. No row gives nullopt, which differs from a row whose code is empty.
   return std::string_view(row->code.data(), row->code.size());
}

bool controller_impl::is_builtin_activated(builtin_protocol_feature_t feature) const {
   uint32_t current_block_num = chain_head.is_valid() ? chain_head.block_num() : 0;
   // While a block is pending the question is about that block, one above the head. With the head
   // at 100, a feature activated in pending block 101 already counts; once the block is aborted
   // the question is about 100 again. Without a head, counting starts from 0.
   if (pending) ++current_block_num;
   return feature_manager.is_builtin_activated(feature, current_block_num);
}

jx::time_point controller_impl::pending_block_time() const { return pending_block_timestamp().to_time_point(); }

authorization_deep_mind* controller_impl::get_deep_mind_logger(bool is_trx_transient) const {
   return detail::authorization_deep_mind_of(get_deep_mind_handler(is_trx_transient));
}

// Decided by the controller's access_window alone; the context plays no part.
bool controller_impl::is_write_window(apply_context&) const { return access_window == 0; }

bool controller_impl::should_pause() const {
   // Only an exact match pauses, so a head already past the number does not.
   if (!chain_head.is_valid() || chain_head.block_num() != pause_at_block_num) return false;
   // One process-wide time of the last line, so that a loop asking again and again logs at
   // most once a second.
   static std::atomic<int64_t> last_log_us{0};
   const int64_t now = jx::time_point::now().time_since_epoch().count();
   int64_t last = last_log_us.load();
   // The exchange lets just one of several threads log when they arrive together. If the last line
   // was at 5.0 s, a call at 5.4 s stays quiet and one at 6.1 s logs; the time is counted in
   // microseconds.
   if (now - last > 1'000'000 && last_log_us.compare_exchange_strong(last, now))
      JX_ILOG("Pausing at block #${b}", ("b", pause_at_block_num));
   // The answer does not depend on whether a line was logged.
   return true;
}

// Derives the tolvane state for a legacy block by walking the legacy branch from its oldest block.
// Returns null when no block on the branch carries the finality extension, which commit_block
// turns into an exception.
block_state_ptr controller_impl::get_transition_tolvane_block(const block_state_legacy_ptr& bs) const {
   // The state for this very block is already at hand, so there is nothing to derive.
   if (transition_legacy_branch.empty() && chain_head_transition_block && chain_head_transition_block->id() == bs->id)
      return chain_head_transition_block;
   std::vector<block_state_legacy_ptr> branch;  // oldest first, the root at index 0
   if (!transition_legacy_branch.empty()) {
      // The list gathered during replay is used as it stands, without looking up bs, so the result
      // belongs to its last entry. commit_block appends the new head before it asks.
      branch = transition_legacy_branch;
   } else {
      fork_db.apply_legacy<void>([&](const auto& forkdb) {
         auto root = forkdb.root();
         // Leaves the branch empty, which the check after this block reports as an error.
         if (!root) return;
         auto newest_first = forkdb.fetch_branch(bs->id);
         branch.reserve(newest_first.size() + 1);
         branch.push_back(root);
         // fetch_branch returns the newest block first, while each state is built on the one
         // before it, so the order is turned round behind the root.
         for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) branch.push_back(*it);
      });
   }
   if (branch.empty())
      JX_THROW_EXCEPTION(fork_database_exception, "legacy fork datbabase root not set", );

   block_state_ptr prev;
   for (const auto& legacy : branch) {
      // Blocks before the first one with the extension leave prev null and are passed over. For a
      // branch 10, 11, 12, 13 where 12 is the first to carry it, 10 and 11 are skipped, 12 becomes
      // the genesis state, and 13 is built on 12 and returned.
      if (!prev) {
         // A head loaded from a snapshot taken mid-switch comes with its tolvane state: the
         // chain from it on continues that state instead of making it a new genesis.
         if (chain_head_transition_block && chain_head_transition_block->id() == legacy->id)
            prev = chain_head_transition_block;
         else if (legacy->header.contains_header_extension(finality_extension::extension_id()))
            prev = block_state::create_if_genesis_block(*legacy);
      } else {
         // Every later block builds on the state just made, so none may be left out. The feature
         // check is an empty function because these blocks already passed theirs as legacy blocks.
         prev = block_state::create_transition_block(*prev, legacy->block, feature_manager.get_protocol_feature_set(),
                                                     [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                                        const std::vector<digest_type>&) {},
                                                     true, legacy->action_mroot_tolvane);
      }
   }
   return prev;
}

}  // namespace korvo::chain
