#pragma once
// The controller's implementation object. Its members are declared in the order in which they
// are built; destruction runs that order backwards, so the vote processor (last) stops first,
// the chain head file is written before the fork database file, and the block log and the
// state database close last.

#include "pending_state.hpp"
#include "startup_seams.hpp"

#include <korvo/chain/authorization/authorization_controller.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/block_handle.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/controller.hpp>
#include <korvo/chain/controller/block_metrics.hpp>
#include <korvo/chain/controller/qc_data.hpp>
#include <korvo/chain/controller/ram_trace_hook.hpp>
#include <korvo/chain/platform_timer.hpp>
#include <korvo/chain/finalizer/my_finalizers.hpp>
#include <korvo/chain/fork_database.hpp>
#include <korvo/chain/peer_keys_db.hpp>
#include <korvo/chain/protocol_feature_manager.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/subjective_billing.hpp>
#include <korvo/chain/thread_utils.hpp>
#include <korvo/chain/vote_processor.hpp>
#include <korvo/chain/wasm_interface.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_source.hpp>

#include <jx/exception/exception.hpp>
#include <jx/scoped_exit.hpp>
#include <jx/time.hpp>

#include <tovarix/tovarix.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvo::chain {

class snapshot_reader;
class snapshot_writer;
class generated_transaction_object;
struct generated_transaction;
class transaction_context;
struct trx_block_context;

namespace detail {
/// The deep-mind handler as each manager's hook interface (null for null).
resource_limits::resource_limits_deep_mind* resource_limits_deep_mind_of(deep_mind_handler* dm);
protocol_feature_deep_mind* protocol_feature_deep_mind_of(deep_mind_handler* dm);
authorization_deep_mind* authorization_deep_mind_of(deep_mind_handler* dm);
}  // namespace detail

/// A time check that never interrupts.
void noop_checktime();

/// Installs a process-wide new-handler that throws std::bad_alloc (so a failed allocation never
/// runs whatever handler was there before) and puts the previous handler back when destroyed.
class reset_new_handler {
 public:
   reset_new_handler();
   ~reset_new_handler();
   reset_new_handler(const reset_new_handler&) = delete;
   reset_new_handler& operator=(const reset_new_handler&) = delete;

 private:
   std::new_handler _previous;
};

/// The native action handlers of the system account, by action name. Provided by the native
/// action code; the controller registers them at construction.
std::vector<std::pair<name, std::function<void(apply_context&)>>> system_account_native_handlers();

/// The contract runtimes the controller's runtime facade is built with. Provided with the
/// transaction execution code; the optimizing compiler's runtime (on `data_dir`, `oc_config`
/// and the code rows of `db`) exists only when the program installed it.
wasm_interface::runtime_factory controller_runtime_factory(const std::filesystem::path& data_dir,
                                                           const zulvmoc::config& oc_config,
                                                           const zulvmoc::wasm_code_source& db);
/// The optimizing compiler's tier for tier-up, when the program installed one.
oc_tier_factory controller_oc_tier_factory();

class controller_impl final : public authorization_controller,
                              public wasm_apply_services,
                              public zulvmoc::wasm_code_source {
 public:
   /// Names the "chain" pool's threads.
   struct chain {};

   enum class startup_t : uint32_t { genesis = 0, snapshot = 1, existing_state = 2 };

   using apply_handler = std::function<void(apply_context&)>;
   using activation_handler = std::function<void(controller_impl&)>;

   controller_impl(const controller::config& cfg, controller& owner, protocol_feature_set&& pfs,
                   const chain_id_type& chain_id);
   ~controller_impl() override;
   controller_impl(const controller_impl&) = delete;
   controller_impl& operator=(const controller_impl&) = delete;

   // ---- construction and teardown ----
   void set_apply_handler(name receiver, name contract, name action, apply_handler v);
   const apply_handler* find_apply_handler(name receiver, name scope, name act) const;

   template <builtin_protocol_feature_t F>
   void set_activation_handler() {
      auto res = feature_activation_handlers.emplace(F, &controller_impl::on_activation<F>);
      if (!res.second) throw_activation_handler_set_twice();
   }
   [[noreturn]] static void throw_activation_handler_set_twice();

   /// The activation step of builtin feature F; one specialization per feature that has one.
   template <builtin_protocol_feature_t F>
   void on_activation();

   /// Trims the fork database back to truncate-at-block, when configured and due.
   void truncate_fork_db_at_shutdown() noexcept;

   // ---- thread pools and signals ----
   /// Logs "Exception in ${pool} thread pool, exiting: ${e}" and asks the host to shut down.
   void on_pool_exception(const char* pool, const jx::exception& e);

   /// Raises a signal; a handler's failure is logged and swallowed except out-of-memory and
   /// controller_emit_signal_exception (which first calls the shutdown callback).
   template <typename Signal, typename Arg>
   void emit(const Signal& s, Arg&& a, const char* file, uint32_t line);

   /// The irreversible-block hook: the runtime facade and the vote processor learn the LIB.
   void on_irreversible_block(const signed_block_ptr& b);

   // ---- startup, replay and genesis ----
   void startup(std::function<void()> shutdown, std::function<bool()> check_shutdown);
   void startup(std::function<void()> shutdown, std::function<bool()> check_shutdown,
                const std::shared_ptr<snapshot_reader>& snapshot);
   void startup(std::function<void()> shutdown, std::function<bool()> check_shutdown, const genesis_state& genesis);
   void init(startup_t startup);
   void replay(startup_t startup);
   void initialize_blockchain_state(const genesis_state& genesis);
   static void validate_db_version(const tovarix::database& db);
   void validate_db_available_size() const;
   block_timestamp_type pending_block_timestamp() const;
   bool failure_is_subjective(const jx::exception& e) const;
   void check_protocol_features(block_timestamp_type timestamp,
                                const boost::container::flat_set<digest_type>& currently_activated_protocol_features,
                                const std::vector<digest_type>& new_protocol_features) const;
   std::shared_ptr<block_state> get_transition_tolvane_block(const block_state_legacy_ptr& bs) const;
   /// Whether block application pauses here (the chain head is at the pause block).
   bool should_pause() const;

   // ---- snapshots (provided by the snapshot code) ----
   /// Loads the state from a snapshot; the block log's range limits the head it may give.
   /// Returns the legacy and tolvane block states of the snapshot's head (either may be null).
   std::pair<block_state_legacy_ptr, block_state_ptr> read_from_snapshot(const std::shared_ptr<snapshot_reader>& snapshot,
                                                                         uint32_t blog_start, uint32_t blog_end);
   void add_to_snapshot(const std::shared_ptr<snapshot_writer>& snapshot);
   digest_type calculate_integrity_hash();
   /// The chain head's block states as a snapshot records them.
   std::pair<block_state_legacy_ptr, block_state_ptr> get_block_state_to_snapshot() const;

   // ---- startup and replay steps (added with startup and replay) ----
   void replay_block_log();
   /// Replays one block when the chain head is of kind BSP; announces and (with undo
   /// sessions) commits it when applied. Returns block application's status.
   template <typename BSP>
   block_application::status_t replay_irreversible_block(const signed_block_ptr& b);
   /// While the chain head is legacy: a proper tolvane block read next makes the head the
   /// tolvane block state built from the transition branch.
   void replay_transition_step(const signed_block_ptr& next);
   /// Opens the fork database with the protocol feature check as its validator.
   void open_fork_db();
   /// Makes the chain head the root of the fork database in use, when of its kind.
   void reset_fork_db_root();
   /// Switches the fork database from legacy when it is legacy and the chain head is tolvane.
   void switch_fork_db_from_legacy_to_head();
   /// Genesis start: warns, and resets the root to the chain head when nothing is above it.
   void genesis_fork_db_check();
   /// After the block log replay: the fork database root follows the new chain head.
   void reconcile_fork_db(const signed_block_ptr& blog_head, uint32_t start_block_num);
   /// The deep-mind hook of the controller's own RAM changes; null while deep mind is off.
   ram_trace_hook* ram_trace() const;
   /// Refunds and removes one deferred transaction; returns the RAM delta.
   int64_t remove_scheduled_transaction(const generated_transaction_object& gto);

   // ---- pending block ----
   std::deque<transaction_metadata_ptr> abort_block();
   void clear_expired_input_transactions(const jx::time_point& deadline);

   // ---- transactions (provided with transaction execution) ----
   transaction_trace_ptr push_transaction(const transaction_metadata_ptr& trx, jx::time_point block_deadline,
                                          jx::microseconds max_transaction_time, uint32_t billed_cpu_time_us,
                                          bool explicit_billed_cpu_time, int64_t subjective_cpu_bill_us);

   // ---- starting and assembling a block: start, onblock, merkle roots, assembly, proposals ----
   /// Opens the pending block on the chain head, in the head's kind: activates the new
   /// features, promotes a legacy proposed schedule, runs `onblock`, clears expired input
   /// transactions and refreshes the producers' permissions. Returns the `onblock` trace (null
   /// for an ephemeral block or a swallowed failure). On failure no pending block remains.
   transaction_trace_ptr start_block(block_timestamp_type when, uint16_t confirm_block_count,
                                     const std::vector<digest_type>& new_protocol_feature_activations,
                                     controller::block_status s, const std::optional<block_id_type>& producer_block_id,
                                     const jx::time_point& deadline);
   /// The implicit `onblock` transaction of the system account for the chain head.
   signed_transaction get_on_block_transaction() const;
   /// Ends the building stage: resource bookkeeping, policy proposals, header, merkle roots
   /// and the block summary row; the pending block becomes assembled.
   void assemble_block(bool validating, std::optional<qc_data_t> validating_qc_data,
                       const block_state_ptr& validating_bsp);
   /// Records `id` in its slot (block number modulo 65536) of the block summary ring.
   void create_block_summary(const block_id_type& id);
   static digest_type calculate_trx_merkle(const deque_receipts_t& receipts, bool tolvane_rule);
   /// Records a producer schedule proposal made in a legacy building block; the version, or
   /// -1 when refused.
   int64_t set_proposed_producers_legacy(std::vector<producer_authority> producers);
   /// A contract's producer schedule proposal, by the kind of the building block: recorded
   /// here for a legacy block, in the transaction's block context for a tolvane one.
   int64_t propose_producers(transaction_context& trx_context, std::vector<producer_authority> producers);
   /// The whole step after a successful transaction: in a legacy block a proposed finalizer
   /// policy first discards legacy schedule proposals; then the proposals are merged.
   void merge_trx_block_context(trx_block_context& context);
   void discard_legacy_schedule_proposals(building_block::building_block_legacy& bb);
   /// The permissions of "korvo.prods" follow the active schedule of the building block.
   void update_producers_authority();

   // ---- peer keys ----
   std::vector<peerkeys_t> get_top_producer_keys();
   void update_peer_keys() noexcept;

   // ---- received blocks: invariant checks, QC integration, acceptance, voting decision ----
   /// Whether the chain thread pool may take the vote check.
   enum class use_thread_pool_t : uint8_t { no = 0, yes = 1 };
   /// The checks of a received block's kind against a tolvane parent: the QC that justifies a
   /// new claim, or nothing.
   std::optional<qc_t> verify_basic_block_invariants(const block_id_type& id, const signed_block_ptr& b,
                                                     const block_state& prev) const;
   /// The checks of a received block's kind against a legacy parent.
   void verify_basic_block_invariants(const block_id_type& id, const signed_block_ptr& b,
                                      const block_state_legacy& prev) const;
   void verify_legacy_block_invariants(const signed_block_ptr& b, const block_header_state_legacy& prev) const;
   void verify_transition_block_invariants(const signed_block_ptr& b, const block_header_state_legacy& prev) const;
   std::optional<qc_t> verify_basic_proper_block_invariants(const block_id_type& id, const signed_block_ptr& b,
                                                            const block_state& prev) const;
   /// The QC and claim a block carries; nothing for a block without the finality extension.
   static std::optional<qc_data_t> extract_qc_data(const signed_block_ptr& b);
   /// Stores the QC a newly accepted block carries into the block it claims, when better, and
   /// lets the local finalizers raise their locks on a strong one.
   void integrate_received_qc_to_block(const block_state_ptr& bsp_in);
   /// Checks a received block against its parent (already in `forkdb` or its root), builds its
   /// state and adds it to `forkdb`. Instanced for the legacy and the tolvane fork database.
   template <typename ForkDB, typename BS>
   controller::accepted_block_result create_block_state_i(ForkDB& forkdb, const block_id_type& id,
                                                          const signed_block_ptr& b, const BS& prev);
   /// Lets the local finalizers vote on a fresh block whose claimed block this node validated.
   void consider_voting(const block_state_ptr& bsp, use_thread_pool_t use_thread_pool);
   /// The part of consider_voting that may run on the chain thread pool.
   void vote_if_claim_validated(const block_state_ptr& bsp);

   // ---- fork database in use ----
   template <typename R, typename F>
   R fork_db_apply(const F& f) const {
      return fork_db.apply<R>(f);
   }

   // ---- irreversible read mode ----
   /// Applies one tolvane block state that just became irreversible, before it is logged; a
   /// block of the transition is applied through its legacy twin. `forkdb` is the tolvane
   /// fork database.
   controller::apply_blocks_result_t::status_t apply_irreversible_block(fork_database_if_t& forkdb,
                                                                        const block_state_ptr& bsp);

   // ---- committing a block, irreversible blocks, the switch to tolvane, local votes and the
   //      applied-block line ----
   /// Makes the completed pending block the chain head: fork database, signals, irreversible
   /// blocks, the switch to tolvane, local votes, the log line, then the undo level. On failure
   /// the previous head is restored, the pending block aborted and the error rethrown.
   void commit_block(controller::block_status s);
   /// Moves the blocks that became irreversible to the block log, commits the state database
   /// up to them and advances the fork database root.
   controller::apply_blocks_result_t log_irreversible();
   /// Switches to tolvane when the chain head is the critical legacy block.
   void transition_to_tolvane_if_needed();
   void transition_to_tolvane();
   /// Lets the local finalizers vote on a proper tolvane block; each vote goes out on
   /// voted_block and into the vote processor.
   void create_and_send_vote_msg(const block_state_ptr& bsp);
   /// The produced-block or received-block line of the chain head, and the host's metrics.
   void log_applied(controller::block_status s) const;

   // ---- applying blocks and fork switching ----
   /// Applies the fork database's blocks ahead of the chain head, switching forks when its best
   /// head is on another branch; in the irreversible read mode only moves irreversible blocks.
   controller::apply_blocks_result_t apply_blocks(const controller::forked_trx_callback& cb,
                                                  const controller::trx_metadata_lookup& trx_lookup);
   /// One pass over one fork database (legacy or tolvane).
   template <typename ForkDB>
   controller::apply_blocks_result_t maybe_apply_blocks(ForkDB& forkdb, const controller::forked_trx_callback& cb,
                                                        const controller::trx_metadata_lookup& trx_lookup);
   /// Makes the chain head's parent (held in `forkdb` or its root) the chain head; returns the
   /// new head's block number. Neither the state database nor the features are touched.
   template <typename ForkDB>
   uint32_t pop_block(ForkDB& forkdb);
   /// Pops one block from the whole controller: chain head, undo session and activations.
   void pop_block();

   // ---- validating blocks ----
   /// Runs a received block (already a block state of the fork database, or one replayed)
   /// again in a new pending block, checks that it reproduces the producer's receipts, id and
   /// finality root, and commits it as the chain head. `complete` when applied, `paused` at
   /// the pause block, `incomplete` when shutdown was asked or terminate-at-block is reached.
   /// On failure the pending block is aborted and the chain head stays; the error is rethrown.
   template <typename BSP>
   controller::apply_blocks_result_t::status_t apply_block(const BSP& bsp, controller::block_status s,
                                                           const controller::trx_metadata_lookup& trx_lookup);
   /// Logs, at error level, each header field in which the received header `b` and the
   /// assembled header `ab` differ.
   static void report_block_header_diff(const block_header& b, const block_header& ab);

   // ---- authorization_controller ----
   bool is_builtin_activated(builtin_protocol_feature_t feature) const override;
   jx::time_point pending_block_time() const override;
   authorization_deep_mind* get_deep_mind_logger(bool is_trx_transient) const override;

   // ---- wasm_apply_services ----
   bool is_write_window(apply_context& context) const override;
   void pause_billing_timer(apply_context& context) override;
   void resume_billing_timer(apply_context& context) override;
   bool should_use_zul_vm_oc(apply_context& context) const override;
   bool is_zul_vm_oc_whitelisted(apply_context& context) const override;
   bool is_applying_block(apply_context& context) const override;
   bool has_undo(apply_context& context) const override;
   uint8_t transaction_type(apply_context& context) const override;
   bool is_replaying() const override;
   name receiver(apply_context& context) const override;
   name action_account(apply_context& context) const override;
   name action_name(apply_context& context) const override;
   void interrupt_main_deadline_timer() override;
   bool main_deadline_timer_interrupted() const override;

   // ---- zulvmoc::wasm_code_source ----
   std::optional<std::string_view> find_code(const jx::sha256& code_hash, uint8_t vm_type,
                                             uint8_t vm_version) const override;

   deep_mind_handler* get_deep_mind_handler(bool is_trx_transient) const {
      return is_trx_transient ? nullptr : deep_mind_logger;
   }

   // ---- members, in construction order ----
   reset_new_handler new_handler_reset;
   controller& self;
   std::function<void()> shutdown;
   std::function<bool()> check_shutdown;
   tovarix::database db;
   block_log blocklog;
   std::optional<pending_state> pending;
   block_handle chain_head;
   block_state_ptr chain_head_transition_block;
   std::vector<block_state_legacy_ptr> transition_legacy_branch;
   fork_database fork_db;
   resource_limits::resource_limits_manager limits_manager;
   subjective_billing subjective_billing_state;
   authorization_manager auth_manager;
   protocol_feature_manager feature_manager;
   controller::config configuration;
   jx::scoped_exit<std::function<void()>> write_chain_head;
   const chain_id_type chain_id;
   std::atomic<bool> replaying{false};
   bool producer_node = false;
   uint32_t pause_at_block_num = 0xffffffff;
   controller::db_read_mode read_mode = controller::db_read_mode::head;
   bool trx_requires_checks = false;
   std::optional<jx::microseconds> subjective_cpu_leeway;
   bool trusted_producer_light_validation = false;
   uint32_t snapshot_head_block_num = 0;
   named_thread_pool<chain> thread_pool;
   deep_mind_handler* deep_mind_logger = nullptr;
   bool integrity_hash_on_stop_allowed = false;
   bool testing_allow_voting = false;
   async_t async_voting = async_t::yes;
   async_t async_aggregation = async_t::yes;
   my_finalizers_t node_finalizers;
   bool writing_snapshot = false;
   std::atomic<bool> applying_block{false};
   /// The constructing thread's transaction deadline timer.
   platform_timer* main_thread_timer = nullptr;
   peer_keys_db_t peer_keys_db;
   wasm_interface wasm_iface;
   uint32_t access_window = 0;  ///< 0 write window, 1 read window
   std::map<name, std::map<std::pair<name, name>, apply_handler>> native_apply_handlers;
   std::unordered_map<builtin_protocol_feature_t, activation_handler, enum_hash> feature_activation_handlers;
   controller::block_start_signal block_start;
   controller::block_signal accepted_block_header;
   controller::block_signal accepted_block;
   controller::block_signal irreversible_block;
   controller::transaction_signal applied_transaction;
   controller::vote_signal voted_block;
   controller::vote_signal aggregated_vote;
   std::function<void(produced_block_metrics)> produced_block_metrics_cb;
   std::function<void(speculative_block_metrics)> speculative_block_metrics_cb;
   std::function<void(incoming_block_metrics)> incoming_block_metrics_cb;
   // ---- seams of startup (added with startup and replay; not owned, no teardown role) ----
   block_application* block_applier = &controller_block_application();
   snapshot_loading* snapshot_loader = &controller_snapshot_loading();
   vote_processor_t vote_processor;

   // ---- transactions: input, implicit and scheduled ones, receipts, lists and recovery ----
   /// The calling thread's transaction deadline timer, made on the thread's first use.
   static platform_timer& timer();
   /// Appends a receipt for `trx` (a transaction id or a packed transaction) to the building
   /// block, with its digest while the block collects receipt digests.
   template <typename T>
   const transaction_receipt& push_receipt(const T& trx, transaction_receipt_header::status_enum status,
                                           uint64_t cpu_usage_us, uint64_t net_usage);
   /// A read-only transaction leaves nothing in the block to take back: its point does nothing.
   std::function<void()> make_block_restore_point(bool is_read_only);
   /// The digest lists the building block keeps, as the transaction context's mode.
   action_digests_t::store_which_t building_block_digest_mode();
   /// Moves a finished transaction's action digests into the building block's lists.
   void move_action_digests_to_block(action_digests_t& digests);
   transaction_trace_ptr push_scheduled_transaction(const transaction_id_type& trxid, uint32_t billed_cpu_time_us,
                                                    bool explicit_billed_cpu_time);
   transaction_trace_ptr push_scheduled_transaction(const generated_transaction_object& gto,
                                                    jx::time_point block_deadline,
                                                    jx::microseconds max_transaction_time,
                                                    uint32_t billed_cpu_time_us, bool explicit_billed_cpu_time);
   transaction_trace_ptr apply_onerror(const generated_transaction& gtrx, jx::time_point block_deadline,
                                       jx::microseconds max_transaction_time, jx::time_point start,
                                       uint32_t& cpu_time_to_bill_us, uint32_t billed_cpu_time_us,
                                       bool explicit_billed_cpu_time, bool enforce_whitelist);
   void dmlog_applied_transaction(const transaction_trace_ptr& trace, const signed_transaction* trx = nullptr);
   void check_actor_list(const boost::container::flat_set<name>& actors) const;
   void check_contract_list(name code) const;
   /// The chain head's part of the producer key recovery (legacy heads only).
   void replace_producer_keys(const jx::crypto::public_key& key);

   /// The controller's own RAM changes as deep-mind RAM traces.
   struct deep_mind_ram_trace final : ram_trace_hook {
      explicit deep_mind_ram_trace(const controller_impl& c) : owner(c) {}
      void on_ram_trace(std::string event_id, const char* family, const char* operation,
                        const char* legacy_tag) override;
      const controller_impl& owner;
   };
   deep_mind_ram_trace ram_trace_to_deep_mind{*this};
};

// The activation steps (one per builtin feature that has one).
template <> void controller_impl::on_activation<builtin_protocol_feature_t::preactivate_feature>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::replace_deferred>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::get_sender>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::webauthn_key>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::wtmsig_block_signatures>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::action_return_value>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::blockchain_parameters>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::get_code_hash>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::configurable_wasm_limits2>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::crypto_primitives>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::get_block_num>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::bls_primitives2>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::disable_deferred_trxs_stage_2>();
template <> void controller_impl::on_activation<builtin_protocol_feature_t::tolvane>();

}  // namespace korvo::chain

#include "controller_emit.hpp"
