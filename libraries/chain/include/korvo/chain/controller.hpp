#pragma once
// The chain controller's public face. A controller lives one fixed life: construct it from a
// configuration, a protocol feature set and a chain id; call add_indices once; call exactly
// one startup (existing state, snapshot or genesis); use it; destroy it. It owns one
// implementation object that holds the state database, the block log, the fork database,
// the managers, the thread pools and the signals; every member here reads or changes that
// object's state.

#include <korvo/chain/aggregating_qc.hpp>
#include <korvo/chain/block.hpp>
#include <korvo/chain/block_handle.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_signing.hpp>
#include <korvo/chain/block_signing_authority.hpp>
#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/execution_controller.hpp>
#include <korvo/chain/finalizer_authority.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/fork_database.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/qc.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_metadata.hpp>
#include <korvo/chain/vote_message.hpp>
#include <korvo/chain/wasm_interface.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/config.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/exception/exception.hpp>
#include <jx/time.hpp>

#include <tovarix/pinnable_mapped_file.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/container/flat_set.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tovarix {
class database;
}

namespace korvo::vm {
class wasm_allocator;
}

namespace korvo::chain {

class apply_context;
class authorization_manager;
class deep_mind_handler;
class fork_database;
class my_finalizers_t;
class protocol_feature_manager;
class protocol_feature_set;
class snapshot_reader;
class snapshot_writer;
class subjective_billing;
class account_object;
class dynamic_global_property_object;
class global_property_object;
class platform_timer;
struct peer_info_t;
struct produced_block_metrics;
struct speculative_block_metrics;
struct incoming_block_metrics;
struct peerkeys_t;

namespace resource_limits {
class resource_limits_manager;
}

class controller_impl;

/// Whether work runs inline on the calling thread (no) or is posted to a pool (yes).
enum class async_t : uint32_t { no = 0, yes = 1 };

/// The signal argument of the two vote signals: connection id, outcome, the vote, and the
/// voter's authority in the active and in the pending finalizer policy (either may be empty).
using vote_signal_params = std::tuple<uint32_t, vote_result_t, const vote_message_ptr&, const finalizer_authority_ptr&,
                                      const finalizer_authority_ptr&>;

/// Also the execution interface through which the transaction and action contexts reach the
/// controller while a transaction runs.
class controller : public execution_controller {
 public:
   enum class db_read_mode : uint32_t { head = 0, irreversible = 1, speculative = 2 };
   enum class validation_mode : uint32_t { full = 0, light = 1 };

   /// The status under which a block is started, applied and committed. `incomplete` and
   /// `ephemeral` are the speculative ones (a block this node builds or tries out).
   enum class block_status : uint32_t { irreversible = 0, validated = 1, complete = 2, incomplete = 3, ephemeral = 4 };

   enum class interrupt_t : uint32_t { any_transaction = 0, applying_block = 1, speculative_block = 2 };

   struct config {
      boost::container::flat_set<name> sender_bypass_whitelist_blacklist;
      boost::container::flat_set<name> actor_whitelist;
      boost::container::flat_set<name> actor_blacklist;
      boost::container::flat_set<name> contract_whitelist;
      boost::container::flat_set<name> contract_blacklist;
      boost::container::flat_set<std::pair<name, name>> action_blacklist;
      boost::container::flat_set<jx::crypto::public_key> key_blacklist;
      std::filesystem::path finalizers_dir = "finalizers";
      std::filesystem::path blocks_dir = "blocks";
      block_log_config blocklog_config = basic_blocklog_config{};
      std::filesystem::path state_dir = "state";
      uint64_t state_size = 1024ull * 1024 * 1024;
      uint64_t state_guard_size = 128ull * 1024 * 1024;
      uint32_t signature_cpu_bill_share = 5000;
      uint16_t chain_thread_pool_size = 2;
      uint16_t vote_thread_pool_size = 0;
      bool read_only = false;
      bool force_all_checks = false;
      bool disable_replay_opts = false;
      bool contracts_console = false;
      bool allow_ram_billing_in_notify = false;
      uint32_t max_variable_signature_length = 16384;
      bool disable_all_subjective_mitigations = false;
      uint32_t terminate_at_block = 0;
      uint32_t truncate_at_block = 0;
      bool integrity_hash_on_start = false;
      bool integrity_hash_on_stop = false;
      /// The state is thrown away once the controller ends (a conversion's own, in a folder
      /// removed after it): nothing is written back at close (chain_head.dat, fork_db.dat).
      bool discard_state_at_close = false;

      wasm_interface::vm_type wasm_runtime = wasm_interface::vm_type::zul_vm_jit;
      zulvmoc::config zulvmoc_config;
      wasm_interface::vm_oc_enable zulvmoc_tierup = wasm_interface::vm_oc_enable::tier_up_selected;
      boost::container::flat_set<name> zulvmoc_whitelist_suffixes;

      db_read_mode read_mode = db_read_mode::head;
      controller::validation_mode validation_mode = controller::validation_mode::full;

      tovarix::pinnable_mapped_file::map_mode db_map_mode = tovarix::pinnable_mapped_file::map_mode::mapped;

      boost::container::flat_set<name> resource_greylist;
      boost::container::flat_set<name> trusted_producers;
      uint32_t greylist_limit = 1000;

      boost::container::flat_set<name> profile_accounts;

      /// The clock the controller's own budgets and age rules read: the time an apply pass
      /// and an irreversible pass may take while more blocks wait, whether a block is young
      /// enough to vote on, how old a queued vote may grow, whether the head is recent enough
      /// to refresh the peer keys, a transaction's start, deadlines and measured billing, and
      /// the deadline of the clean-up of expired transaction ids. A test not about them gives a
      /// clock that does not move, so no pause of the machine decides how far a pass goes or
      /// what a transaction is billed. The deadline timer counts real time and is armed only
      /// on this process's clock; on another, a transaction's deadline is that clock's, seen at
      /// each time check, and real time stops nothing.
      std::function<jx::time_point()> clock = &jx::time_point::now;
   };

   /// The outcome of applying blocks (one block, or a pass over the fork database).
   struct apply_blocks_result_t {
      enum class status_t : uint32_t {
         complete = 0,    ///< applied; or the pass ended
         incomplete = 1,  ///< stopped early: shutdown asked for, terminate-at block, time budget
         paused = 2,      ///< the chain head is at the pause block
      };
      status_t status = status_t::complete;
      uint64_t num_blocks_applied = 0;
   };

   /// What accept_block made of a received block: the fork database's answer and the block
   /// state; no block when it could not be linked or belongs to the other consensus mode.
   struct accepted_block_result {
      add_result_t add_result = add_result_t::added;
      std::optional<block_handle> block;
   };

   /// Receives the transactions of blocks popped in a fork switch; may be empty.
   using forked_trx_callback = std::function<void(const transaction_metadata_ptr&)>;
   /// Finds the metadata of a transaction already known to the caller, or null.
   using trx_metadata_lookup = std::function<transaction_metadata_ptr(const transaction_id_type&)>;

   using block_signal = boost::signals2::signal<void(const std::tuple<const signed_block_ptr&, const block_id_type&>&)>;
   using transaction_signal =
       boost::signals2::signal<void(std::tuple<const transaction_trace_ptr&, const packed_transaction_ptr&>)>;
   using vote_signal = boost::signals2::signal<void(const vote_signal_params&)>;
   using block_start_signal = boost::signals2::signal<void(uint32_t)>;

   controller(const config& cfg, const chain_id_type& chain_id);
   controller(const config& cfg, protocol_feature_set&& pfs, const chain_id_type& chain_id);
   ~controller() override;
   controller(const controller&) = delete;
   controller& operator=(const controller&) = delete;

   /// Registers every index of the state database; once, before startup.
   void add_indices();

   /// Starts from an existing state database.
   void startup(std::function<void()> shutdown, std::function<bool()> check_shutdown);
   /// Starts from a snapshot.
   void startup(std::function<void()> shutdown, std::function<bool()> check_shutdown,
                const std::shared_ptr<snapshot_reader>& snapshot);
   /// Starts a new chain in a fresh state database.
   void startup(std::function<void()> shutdown, std::function<bool()> check_shutdown, const genesis_state& genesis);

   // ---- snapshots ----
   /// Writes the whole state through `writer` (the caller finalizes it). Refused while a block
   /// is pending; is_writing_snapshot() is true for the duration.
   void write_snapshot(const std::shared_ptr<snapshot_writer>& writer);
   /// SHA-256 over the packed rows of the whole state, in snapshot order.
   jx::sha256 calculate_integrity_hash();
   /// The chain id recorded in a snapshot (from its genesis section for version 2).
   static chain_id_type extract_chain_id(snapshot_reader& snapshot);
   /// The chain id of the state database in `state_dir`; empty when there is none yet.
   static std::optional<chain_id_type> extract_chain_id_from_db(const std::filesystem::path& state_dir);

   // ---- chain head ----
   block_handle head() const;
   uint32_t head_block_num() const;
   jx::time_point head_block_time() const;
   block_timestamp_type head_block_timestamp() const;
   block_id_type head_block_id() const;
   name head_block_producer() const;
   const block_header& head_block_header() const;
   signed_block_ptr head_block() const;
   std::shared_ptr<block_state_legacy> head_block_state_legacy() const;
   finalizer_policy_ptr head_active_finalizer_policy() const;
   finalizer_policy_ptr head_pending_finalizer_policy() const;
   const producer_authority_schedule& head_active_producers() const;
   const producer_authority_schedule& head_active_producers(block_timestamp_type t) const;
   std::optional<finality_data_t> head_finality_data() const;

   // ---- fork database (the instance in use) ----
   block_handle fork_db_head() const;
   block_id_type fork_db_head_block_id() const;
   uint32_t fork_db_head_block_num() const;
   block_handle fork_db_root() const;
   bool fork_db_has_root() const;
   std::size_t fork_db_size() const;
   bool is_head_descendant_of_pending_lib() const;

   // ---- finality and votes (tolvane only; empty in legacy use) ----
   std::optional<finalizer_policy> active_finalizer_policy(const block_id_type& id) const;
   digest_type get_strong_digest_by_id(const block_id_type& id) const;
   qc_vote_metrics_t vote_metrics(const block_id_type& id, const qc_t& qc) const;
   qc_vote_metrics_t::fin_auth_set_t missing_votes(const block_id_type& id, const qc_t& qc) const;
   /// A proper tolvane block holding its signed block, for which one of this node's finalizer
   /// keys belongs to the block's policies and has not voted. False without local keys and
   /// for legacy blocks.
   bool is_block_missing_finalizer_votes(const block_handle& bh) const;

   // ---- block lookups ----
   bool block_exists(const block_id_type& id) const;
   bool validated_block_exists(const block_id_type& id) const;
   signed_block_ptr fetch_block_by_id(const block_id_type& id) const;
   std::optional<signed_block_header> fetch_block_header_by_id(const block_id_type& id) const;
   signed_block_ptr fetch_block_by_number(uint32_t block_num) const;
   std::vector<char> fetch_serialized_block_by_number(uint32_t block_num) const;
   std::optional<signed_block_header> fetch_block_header_by_number(uint32_t block_num) const;
   std::optional<block_id_type> fork_block_id_for_num(uint32_t block_num) const;
   std::optional<block_id_type> chain_block_id_for_num(uint32_t block_num) const;
   uint32_t earliest_available_block_num() const;

   // ---- pending block ----
   std::optional<block_id_type> pending_producer_block_id() const;
   bool is_speculative_block() const;

   // ---- pending block stages (added with the pending block types) ----
   /// Each throws block_validate_exception "no pending block" without one.
   uint32_t pending_block_num() const;
   name pending_block_producer() const;
   const block_signing_authority& pending_block_signing_authority() const;
   block_timestamp_type pending_block_timestamp() const;
   jx::time_point pending_block_time() const;
   /// True while the pending block is building or assembled.
   bool is_building_block() const;
   /// The pending block's schedules, else the chain head's.
   const producer_authority_schedule& active_producers() const;
   const producer_authority_schedule* pending_producers() const;
   const producer_authority_schedule* pending_producers_legacy() const;

   // ---- producing and receiving blocks ----
   /// Starts a block this node builds (`incomplete`) or tries out (`ephemeral`); refuses any
   /// other status with "speculative block type required". Returns the `onblock` trace.
   transaction_trace_ptr start_block(block_timestamp_type when, uint16_t confirm_block_count,
                                     const std::vector<digest_type>& new_protocol_feature_activations,
                                     block_status bs, const jx::time_point& deadline = jx::time_point::maximum());
   /// Assembles the pending block as produced here and completes it, signed by `signer`.
   void assemble_and_complete_block(const signer_callback_type& signer);
   /// The block state of a received block, made and added to the fork database of its kind;
   /// an empty result when the block cannot be linked or is of the other consensus mode.
   accepted_block_result accept_block(const block_id_type& id, const signed_block_ptr& b) const;
   /// Applies the blocks of the fork database that are ahead of the chain head.
   apply_blocks_result_t apply_blocks(const forked_trx_callback& cb, const trx_metadata_lookup& trx_lookup);

   // ---- producer schedules ----
   std::optional<producer_authority_schedule> proposed_producers_legacy() const;

   // ---- state rows and protocol features ----
   const account_object& get_account(name n) const;
   const global_property_object& get_global_properties() const;
   const dynamic_global_property_object& get_dynamic_global_properties() const;
   std::vector<digest_type> get_preactivated_protocol_features() const;
   bool is_builtin_activated(builtin_protocol_feature_t f) const;
   bool is_known_unexpired_transaction(const transaction_id_type& id) const;
   void validate_protocol_features(const std::vector<digest_type>& features_to_activate) const;
   const chain_id_type& get_chain_id() const;
   db_read_mode get_read_mode() const;
   validation_mode get_validation_mode() const;

   // ---- accessors of owned objects ----
   const tovarix::database& db() const;
   tovarix::database& mutable_db() const;
   const resource_limits::resource_limits_manager& get_resource_limits_manager() const;
   resource_limits::resource_limits_manager& get_mutable_resource_limits_manager();
   const authorization_manager& get_authorization_manager() const;
   authorization_manager& get_mutable_authorization_manager();
   const protocol_feature_manager& get_protocol_feature_manager() const;
   const subjective_billing& get_subjective_billing() const;
   subjective_billing& get_mutable_subjective_billing();
   wasm_interface& get_wasm_interface();
   const my_finalizers_t& get_node_finalizers() const;
   /// The event loop of the "chain" thread pool.
   boost::asio::io_context& get_thread_pool();

   // ---- lists ----
   const boost::container::flat_set<name>& get_actor_whitelist() const;
   const boost::container::flat_set<name>& get_actor_blacklist() const;
   const boost::container::flat_set<name>& get_contract_whitelist() const;
   const boost::container::flat_set<name>& get_contract_blacklist() const;
   const boost::container::flat_set<std::pair<name, name>>& get_action_blacklist() const;
   const boost::container::flat_set<jx::crypto::public_key>& get_key_blacklist() const;
   void set_actor_whitelist(const boost::container::flat_set<name>& s);
   void set_actor_blacklist(const boost::container::flat_set<name>& s);
   void set_contract_whitelist(const boost::container::flat_set<name>& s);
   void set_contract_blacklist(const boost::container::flat_set<name>& s);
   void set_action_blacklist(const boost::container::flat_set<std::pair<name, name>>& s);
   void set_key_blacklist(const boost::container::flat_set<jx::crypto::public_key>& s);
   void check_actor_list(const boost::container::flat_set<name>& actors) const;
   void check_contract_list(name code) const;
   void check_action_list(name code, name action) const;
   void check_key_list(const jx::crypto::public_key& key) const;
   bool sender_avoids_whitelist_blacklist_enforcement(name sender) const;

   // ---- resource greylist ----
   uint32_t get_greylist_limit() const;
   void set_greylist_limit(uint32_t limit);
   void add_resource_greylist(const name& n);
   void remove_resource_greylist(const name& n);
   bool is_resource_greylisted(const name& n) const;
   const boost::container::flat_set<name>& get_resource_greylist() const;

   // ---- validation and mitigation switches ----
   bool light_validation_allowed() const;
   bool skip_auth_check() const;
   bool skip_trx_checks() const;
   bool skip_db_sessions() const;
   bool skip_db_sessions(block_status bs) const;
   bool is_trusted_producer(const name& producer) const;
   bool is_ram_billing_in_notify_allowed() const;
   bool all_subjective_mitigations_disabled() const;
   uint32_t configured_subjective_signature_length_limit() const;
   void set_subjective_cpu_leeway(jx::microseconds leeway);
   std::optional<jx::microseconds> get_subjective_cpu_leeway() const;
   bool contracts_console() const;
   bool is_profiling(name account) const;
   bool is_zul_vm_oc_whitelisted(const name& n) const;
   bool is_zul_vm_oc_enabled() const;
   void set_disable_replay_opts(bool v);

   // ---- node role, windows and termination ----
   bool is_replaying() const;
   bool is_writing_snapshot() const;
   void set_producer_node(bool is_producer_node);
   bool is_producer_node() const;
   void set_pause_at_block_num(uint32_t block_num);
   uint32_t get_pause_at_block_num() const;
   void set_db_read_only_mode();
   void unset_db_read_only_mode();
   void set_to_write_window();
   void set_to_read_window();
   bool is_write_window() const;
   bool should_terminate() const;
   /// Commits the completed pending block as one this node produced, once the state database
   /// has its guard space free.
   void commit_block();
   std::deque<transaction_metadata_ptr> abort_block();
   void validate_db_available_size() const;

   // ---- voting, finality and keys ----
   void testing_allow_voting(bool val);
   bool get_testing_allow_voting_flag() const;
   void set_async_voting(async_t val);
   void set_async_aggregation(async_t val);
   void set_node_finalizer_keys(const std::map<std::string, std::string>& finalizer_keys);
   bool is_node_finalizer_key(const jx::crypto::blslib::bls_public_key& key) const;
   void process_vote_message(uint32_t connection_id, const vote_message_ptr& msg);
   void set_peer_keys_retrieval_active(boost::container::flat_set<name> configured_bp_peers);
   std::optional<peer_info_t> get_peer_info(name n) const;
   bool configured_peer_keys_updated();

   // ---- signals and metrics ----
   block_start_signal& block_start();
   block_signal& accepted_block_header();
   block_signal& accepted_block();
   block_signal& irreversible_block();
   transaction_signal& applied_transaction();
   vote_signal& voted_block();
   vote_signal& aggregated_vote();

   void register_update_produced_block_metrics(std::function<void(produced_block_metrics)>&& cb);
   void register_update_speculative_block_metrics(std::function<void(speculative_block_metrics)>&& cb);
   void register_update_incoming_block_metrics(std::function<void(incoming_block_metrics)>&& cb);

   // ---- deep mind ----
   void enable_deep_mind(deep_mind_handler* logger);
   deep_mind_handler* get_deep_mind_logger(bool is_trx_transient) const;
   /// The clock of the configuration (config::clock).
   const std::function<jx::time_point()>& clock() const override;

   // ---- execution entry points ----
   const std::function<void(apply_context&)>* find_apply_handler(name receiver, name scope,
                                                                name act) const;
   static korvo::vm::wasm_allocator& get_wasm_allocator();
   void code_block_num_last_used(const digest_type& code_hash, uint8_t vm_type, uint8_t vm_version,
                                 uint32_t first_used_block_num, uint32_t block_num_last_used);

   /// The chain error code of a chain exception; empty for any other exception.
   static std::optional<uint64_t> convert_exception_to_error_code(const jx::exception& e);

   // ---- transactions and recovery entry points ----
   /// Runs an input, dry-run or read-only transaction in the pending block; refuses the
   /// implicit and scheduled kinds and a state database below its guard size.
   transaction_trace_ptr push_transaction(const transaction_metadata_ptr& trx, jx::time_point block_deadline,
                                          jx::microseconds max_transaction_time, uint32_t billed_cpu_time_us,
                                          bool explicit_billed_cpu_time, int64_t subjective_cpu_bill_us);
   /// Retires the deferred transaction with this id in the pending block.
   transaction_trace_ptr push_scheduled_transaction(const transaction_id_type& scheduled, uint32_t billed_cpu_time_us,
                                                    bool explicit_billed_cpu_time);
   bool is_protocol_feature_activated(const digest_type& feature_digest) const override;
   void preactivate_feature(const digest_type& feature_digest, bool is_trx_transient) override;
   void validate_expiration(const transaction& trx) const override;
   void validate_tapos(const transaction& trx) const override;
   void apply_trx_block_context(trx_block_context& context) override;
   int64_t set_proposed_producers(transaction_context& trx_context, std::vector<producer_authority> producers) override;
   void add_to_ram_correction(name account, uint64_t ram_bytes) override;
   /// Recovery: every producer of the chain head signs with `key`; proposals are dropped.
   void replace_producer_keys(const jx::crypto::public_key& key);
   /// Recovery: the permission, when it exists, is held by `key` alone.
   void replace_account_keys(name account, name permission, const jx::crypto::public_key& key);
   /// Stops the running transaction's deadline timer when the situation matches `what`.
   void interrupt_transaction(interrupt_t what) const;
   /// The calling thread's transaction deadline timer.
   static platform_timer& get_thread_local_timer();
   void init_thread_local_data();
   /// Moves the pending irreversible block of the tolvane fork database forward.
   void set_tolvane_lib_id(const block_id_type& id);

   /// The implementation object (for the chain library's own parts and tests).
   controller_impl& impl() { return *my; }
   const controller_impl& impl() const { return *my; }

 private:
   std::unique_ptr<controller_impl> my;
};

}  // namespace korvo::chain
