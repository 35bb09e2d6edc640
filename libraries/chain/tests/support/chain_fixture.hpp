#pragma once
// Test helper: a small chain that runs transactions for real. It implements the controller's
// execution interface over a real state database (with every index the execution touches),
// the authorization and resource limits managers, the contract runtime facade on the zul-vm
// engines, a settable clock and block status, builtin features switched on and off by hand,
// and the system account's native handlers plus any a test registers. Genesis creates the
// system account "korvo" (privileged); `create_account` adds more, each with owner and active
// permissions held by a key derived from its name, so that `push_transaction` can provide the
// keys that satisfy the declared authorizations. Contract runs bind the chain's own host
// functions (`test_chain`) or a test's host (`basic_test_chain<Host>`). Transactions are
// billed a fixed CPU time unless a test asks for the measured time (see `push_options`), which
// like every deadline reads the chain's clock `clock_at`, held still unless a test moves it.
//
//   chain_test::test_chain chain;
//   chain.create_account(name("alice"));
//   auto trace = chain.push_action(name("alice"), name("hi"), {{name("alice"), name("active")}}, {});

#include "support/held_clock.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/action_digests.hpp>
#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/controller/state_snapshot.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/execution_controller.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/korvo_contract.hpp>
#include <korvo/chain/platform_timer.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/transaction_object.hpp>
#include <korvo/chain/trx_block_context.hpp>
#include <korvo/chain/wasm_interface.hpp>
#include <korvo/chain/webassembly/apply_context_host.hpp>
#include <korvo/chain/webassembly/apply_context_runtime.hpp>

#include <jx/crypto/private_key.hpp>
#include <jx/filesystem.hpp>
#include <jx/variant_object.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace chain_test {

using namespace korvo::chain;

inline constexpr name n(const char* text) { return name(string_to_uint64_t(text)); }

/// The key that holds an account's owner and active permissions in the test chain.
inline jx::crypto::private_key account_key(name account) {
   return jx::crypto::private_key::regenerate(jx::sha256::hash("test chain key " + account.to_string()));
}

/// The thread's deadline timer, made on first use (the first one of the process measures the
/// timer's accuracy once).
inline platform_timer& thread_timer() {
   thread_local platform_timer timer;
   return timer;
}

/// A contract assembled from WebAssembly text at build time.
inline std::vector<char> read_contract(const std::string& file_name) {
#ifdef BRIVON_TEST_CONTRACTS_DIR
   const std::filesystem::path path = std::filesystem::path(BRIVON_TEST_CONTRACTS_DIR) / file_name;
#else
   const std::filesystem::path path = file_name;
#endif
   std::ifstream in(path, std::ios::binary);
   if (!in)
      throw std::runtime_error("test contract not found: " + path.string());
   return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The CPU time that the test chain bills each transaction unless a test asks for measured
/// billing (`push_options::billed_cpu_time_us`): above the chain's minimum of 100 us.
inline constexpr int64_t fixed_billed_cpu_us = 200;

/// `Host` is the host object a contract run binds: the chain's `apply_context_host`, or a
/// test's own host over the action context.
template <typename Host = webassembly::apply_context_host>
class basic_test_chain : public execution_controller {
 public:
   struct push_options {
      transaction_metadata::trx_type type = transaction_metadata::trx_type::input;
      /// Keys provided for the authorization check; by default those of every declared actor.
      std::optional<authorization_manager::key_set> keys;
      bool check_authorization = true;
      /// Explicit billing of this CPU time when set, as a validating node bills a block's
      /// transactions: such a transaction has no deadline but `block_deadline`, so the time a
      /// loaded machine takes from a test is never counted against it. Unset, the measured time
      /// is billed and every limit's deadline runs: for the tests of deadlines and billing, which
      /// say so.
      std::optional<int64_t> billed_cpu_time_us = fixed_billed_cpu_us;
      int64_t subjective_cpu_us = 0;
      jx::time_point block_deadline = jx::time_point::maximum();
      jx::microseconds subjective_max_time = jx::microseconds::maximum();
      action_digests_t::store_which_t digests = action_digests_t::store_which_t::both;
      std::vector<std::vector<char>> context_free_data;
   };

   explicit basic_test_chain(wasm_interface::vm_type vm = wasm_interface::vm_type::zul_vm,
                             uint64_t state_size = 64u << 20)
       : state(std::make_unique<tovarix::database>(dir.path() / "state", tovarix::database::read_write, state_size)),
         auth_adapter(*this),
         auth(std::make_unique<authorization_manager>(auth_adapter, *state)),
         resources(std::make_unique<resource_limits::resource_limits_manager>(
             *state, [this](bool transient) -> resource_limits::resource_limits_deep_mind* {
                return transient ? nullptr : deep_mind;
             })),
         code_source(*state),
         services() {
      wasm = std::make_unique<wasm_interface>(
          vm, wasm_interface::vm_oc_enable::tier_up_off, code_source, services, dir.path() / "wasm",
          zulvmoc::config(), false,
          runtime_factory());
      thread_timer();  // its first construction takes a while: not inside a transaction's time
      head_id = jx::sha256::hash(std::string("test chain head"));
      set_head(1);
      genesis();
   }

   ~basic_test_chain() override {
      block_session.reset();
      wasm.reset();
   }

   basic_test_chain(const basic_test_chain&) = delete;
   basic_test_chain& operator=(const basic_test_chain&) = delete;

   // ---- the chain being built ---------------------------------------------------------------
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> state;

   struct authorization_adapter final : authorization_controller {
      explicit authorization_adapter(basic_test_chain& c) : chain(c) {}
      bool is_builtin_activated(builtin_protocol_feature_t f) const override { return chain.is_builtin_activated(f); }
      jx::time_point pending_block_time() const override { return chain.pending_block_time(); }
      authorization_deep_mind* get_deep_mind_logger(bool transient) const override {
         return transient ? nullptr : chain.deep_mind;
      }
      basic_test_chain& chain;
   } auth_adapter;

   std::unique_ptr<authorization_manager> auth;
   std::unique_ptr<resource_limits::resource_limits_manager> resources;

   struct code_rows final : zulvmoc::wasm_code_source {
      explicit code_rows(tovarix::database& db) : db(db) {}
      std::optional<std::string_view> find_code(const jx::sha256& code_hash, uint8_t vm_type,
                                                uint8_t vm_version) const override {
         const auto* row = db.find<code_object, by_code_hash>(std::make_tuple(code_hash, vm_type, vm_version));
         if (row == nullptr)
            return std::nullopt;
         return std::string_view(row->code.data(), row->code.size());
      }
      tovarix::database& db;
   } code_source;

   struct apply_services final : wasm_apply_services {
      bool is_write_window(apply_context& c) const override { return c.control.is_write_window(); }
      void pause_billing_timer(apply_context& c) override { c.trx_context.pause_billing_timer(); }
      void resume_billing_timer(apply_context& c) override { c.trx_context.resume_billing_timer(); }
   } services;

   std::unique_ptr<wasm_interface> wasm;
   std::optional<tovarix::database::session> block_session;

   // ---- settable clock, block status and node configuration ---------------------------------
   jx::time_point block_time = jx::time_point::from_iso_string("2020-01-01T00:00:00");
   /// What a transaction's start, deadline and measured billing read: held still, so that no
   /// pause of the machine bills a transaction more or passes its deadline; a test about
   /// them moves it.
   brivon_test::held_clock clock_at;
   std::function<jx::time_point()> clock_reader = clock_at.reader();
   uint32_t head_num = 1;
   block_id_type head_id;
   bool block_pending = true;
   bool speculative = true;
   bool skip_trx = false;
   bool skip_auth = false;
   bool skip_sessions = false;
   bool write_window = true;
   bool console = false;
   bool producer_node = false;
   bool mitigations_disabled = false;
   bool ram_billing_in_notify = true;
   uint32_t signature_length_limit = 4096;
   uint32_t greylist_limit = 1000;
   std::set<name> greylisted;
   std::set<name> actor_blacklist;
   std::set<name> contract_blacklist;
   std::set<std::pair<name, name>> action_blacklist;
   std::set<name> whitelist_bypass;
   std::set<name> oc_whitelist_suffixes;
   std::set<builtin_protocol_feature_t> active_features;
   std::set<jx::sha256> active_digests;
   producer_authority_schedule producers;
   deep_mind_handler* deep_mind = nullptr;
   std::map<std::tuple<name, name, name>, apply_handler> handlers;

   // ---- what the chain was asked to do --------------------------------------------------------
   std::vector<std::pair<name, uint64_t>> ram_corrections;
   std::vector<trx_block_context> applied_block_contexts;
   mutable int actor_list_checks = 0;
   transaction_trace_ptr last_trace;

   // ---- execution_controller -------------------------------------------------------------------
   const tovarix::database& db() const override { return *state; }
   tovarix::database& mutable_db() const override { return *state; }
   const global_property_object& get_global_properties() const override {
      return state->get<global_property_object>();
   }
   const dynamic_global_property_object& get_dynamic_global_properties() const override {
      return state->get<dynamic_global_property_object>();
   }
   const authorization_manager& get_authorization_manager() const override { return *auth; }
   authorization_manager& get_mutable_authorization_manager() override { return *auth; }
   const resource_limits::resource_limits_manager& get_resource_limits_manager() const override {
      return *resources;
   }
   resource_limits::resource_limits_manager& get_mutable_resource_limits_manager() override { return *resources; }
   wasm_interface& get_wasm_interface() override { return *wasm; }

   const apply_handler* find_apply_handler(name receiver, name scope, name action) const override {
      auto it = handlers.find({receiver, scope, action});
      return it == handlers.end() ? nullptr : &it->second;
   }
   bool is_builtin_activated(builtin_protocol_feature_t f) const override { return active_features.contains(f); }
   bool is_protocol_feature_activated(const jx::sha256& digest) const override {
      return active_digests.contains(digest);
   }
   void preactivate_feature(const jx::sha256& digest, bool) override { active_digests.insert(digest); }

   jx::time_point pending_block_time() const override {
      if (!block_pending)
         JX_THROW_EXCEPTION(block_validate_exception, "no pending block", );
      return block_time;
   }
   uint32_t pending_block_num() const override {
      if (!block_pending)
         JX_THROW_EXCEPTION(block_validate_exception, "no pending block", );
      return head_num + 1;
   }
   std::optional<block_id_type> pending_producer_block_id() const override {
      if (!block_pending)
         JX_THROW_EXCEPTION(block_validate_exception, "no pending block", );
      return std::nullopt;
   }
   uint32_t head_block_num() const override { return head_num; }
   block_id_type head_block_id() const override { return head_id; }
   const producer_authority_schedule& active_producers() const override { return producers; }
   bool is_speculative_block() const override { return block_pending && speculative; }
   bool skip_trx_checks() const override { return skip_trx; }
   bool skip_auth_check() const override { return skip_auth; }
   bool skip_db_sessions() const override { return skip_sessions; }
   bool is_write_window() const override { return write_window; }
   void validate_expiration(const transaction& trx) const override {
      const auto& cfg = get_global_properties().configuration;
      if (jx::time_point(trx.expiration) < pending_block_time())
         JX_THROW_EXCEPTION(expired_tx_exception, "transaction has expired", );
      if (jx::time_point(trx.expiration) >
          pending_block_time() + jx::seconds(static_cast<int64_t>(cfg.max_transaction_lifetime)))
         JX_THROW_EXCEPTION(tx_exp_too_far_exception, "transaction expiration is too far in the future", );
   }
   void validate_tapos(const transaction& trx) const override {
      if (!trx.verify_reference_block(head_id))
         JX_THROW_EXCEPTION(invalid_ref_block_exception,
                            "Transaction's reference block did not match. Is this transaction from a different fork?", );
   }
   void apply_trx_block_context(trx_block_context& c) override { applied_block_contexts.push_back(c); }
   int64_t set_proposed_producers(transaction_context& trx_ctx, std::vector<producer_authority> p) override {
      return trx_ctx.set_proposed_producers(std::move(p));
   }
   void add_to_ram_correction(name account, uint64_t bytes) override { ram_corrections.emplace_back(account, bytes); }
   void code_block_num_last_used(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version, uint32_t first,
                                 uint32_t last) override {
      wasm->code_block_num_last_used(code_hash, vm_type, vm_version, first, last);
   }

   void check_contract_list(name code) const override {
      if (contract_blacklist.contains(code))
         JX_THROW_EXCEPTION(contract_blacklist_exception, "account '${code}' is on the contract blacklist",
                            ("code", code));
   }
   void check_action_list(name code, name action) const override {
      if (action_blacklist.contains({code, action}))
         JX_THROW_EXCEPTION(action_blacklist_exception, "action '${code}::${action}' is on the action blacklist",
                            ("code", code)("action", action));
   }
   void check_actor_list(const boost::container::flat_set<name>& actors) const override {
      ++actor_list_checks;
      for (const auto& a : actors) {
         if (actor_blacklist.contains(a))
            JX_THROW_EXCEPTION(actor_blacklist_exception, "authorizing actor(s) in transaction are on the blacklist: ${actors}",
                               ("actors", a));
      }
   }
   void check_key_list(const jx::crypto::public_key&) const override {}
   bool sender_avoids_whitelist_blacklist_enforcement(name sender) const override {
      return whitelist_bypass.contains(sender);
   }
   bool contracts_console() const override { return console; }
   bool is_producer_node() const override { return producer_node; }
   bool all_subjective_mitigations_disabled() const override { return mitigations_disabled; }
   bool is_ram_billing_in_notify_allowed() const override {
      return mitigations_disabled || !is_speculative_block() || ram_billing_in_notify;
   }
   uint32_t configured_subjective_signature_length_limit() const override { return signature_length_limit; }
   bool is_zul_vm_oc_whitelisted(const name& account) const override {
      const std::string text = account.to_string();
      const auto dot = text.rfind('.');
      const std::string suffix = dot == std::string::npos ? text : text.substr(dot + 1);
      return oc_whitelist_suffixes.contains(name(suffix));
   }
   uint32_t get_greylist_limit() const override { return greylist_limit; }
   bool is_resource_greylisted(const name& account) const override { return greylisted.contains(account); }
   const std::function<jx::time_point()>& clock() const override { return clock_reader; }
   deep_mind_handler* get_deep_mind_logger(bool is_trx_transient) const override {
      return is_trx_transient ? nullptr : deep_mind;
   }

   // ---- building the chain ----------------------------------------------------------------------
   void set_head(uint32_t num) {
      head_num = num;
      auto* d = reinterpret_cast<unsigned char*>(head_id.data());
      d[0] = static_cast<unsigned char>(num >> 24);
      d[1] = static_cast<unsigned char>(num >> 16);
      d[2] = static_cast<unsigned char>(num >> 8);
      d[3] = static_cast<unsigned char>(num);
   }

   /// Every builtin feature the execution consults.
   void activate_all_features() {
      for (uint32_t f = 0; f <= static_cast<uint32_t>(builtin_protocol_feature_t::tolvane); ++f)
         active_features.insert(static_cast<builtin_protocol_feature_t>(f));
   }

   const authorization_manager::key_set& keys_of(name account) {
      auto it = public_keys.find(account);
      if (it == public_keys.end())
         it = public_keys.emplace(account, authorization_manager::key_set{account_key(account).get_public_key()}).first;
      return it->second;
   }

   /// An account with owner and active permissions held by its key; RAM limited to `ram_bytes`
   /// (-1: unlimited), NET and CPU unlimited.
   const account_metadata_object& create_account(name account, bool privileged = false, int64_t ram_bytes = -1) {
      state->create<account_object>([&](account_object& a) {
         a.name = account;
         a.creation_date = block_timestamp_type(block_time);
      });
      const auto& meta = state->create<account_metadata_object>([&](account_metadata_object& m) {
         m.name = account;
         m.set_privileged(privileged);
      });
      const authority key_authority(*keys_of(account).begin());
      const auto& owner = auth->create_permission(account, n("owner"), permission_id_type(), key_authority, false);
      auth->create_permission(account, n("active"), owner.id, key_authority, false);
      resources->initialize_account(account, false);
      resources->set_account_limits(account, ram_bytes, -1, -1, false);
      resources->process_account_limit_updates();
      return meta;
   }

   /// Gives the account this code directly (as a code row and the account's code hash); the
   /// system account's own handler for new code is exercised by its own tests.
   void set_code(name account, const std::vector<char>& code) {
      const jx::sha256 hash = jx::sha256::hash(code.data(), code.size());
      const auto* row = state->find<code_object, by_code_hash>(std::make_tuple(hash, uint8_t(0), uint8_t(0)));
      if (row == nullptr) {
         state->create<code_object>([&](code_object& c) {
            c.code_hash = hash;
            c.code.assign(code.data(), code.size());
            c.code_ref_count = 1;
            c.first_block_used = head_num + 1;
         });
      } else {
         state->modify(*row, [](code_object& c) { ++c.code_ref_count; });
      }
      const auto& meta = state->get<account_metadata_object, by_name>(account);
      state->modify(meta, [&](account_metadata_object& m) {
         ++m.code_sequence;
         m.code_hash = hash;
         m.vm_type = 0;
         m.vm_version = 0;
         m.last_code_update = block_time;
      });
   }

   void set_apply_handler(name receiver, name contract, name action, apply_handler handler) {
      handlers[{receiver, contract, action}] = std::move(handler);
   }

   /// Lets the account's contract act with its own authority: adds account@korvo.code to its
   /// active permission, next to its key.
   void grant_code_permission(name account) {
      const auto& active = auth->get_permission({account, n("active")});
      authority a(*keys_of(account).begin());
      a.accounts.push_back(permission_level_weight{permission_level{account, n("korvo.code")}, 1});
      auth->modify_permission(active, a, false);
   }

   const account_metadata_object& metadata(name account) const {
      return state->get<account_metadata_object, by_name>(account);
   }
   int64_t ram_usage(name account) const { return resources->get_account_ram_usage(account); }

   /// A transaction with these actions, expiring in a minute and referring to the head block.
   transaction make_transaction(std::vector<action> actions) const {
      transaction trx;
      trx.expiration = jx::time_point_sec(block_time + jx::seconds(60));
      trx.set_reference_block(head_id);
      trx.actions = std::move(actions);
      return trx;
   }

   /// Runs the transaction as the controller does: context, initialisation, authorization
   /// check, execution, finalisation, then squash on success; on failure the changes are undone
   /// and the exception passes on (`last_trace` keeps the trace).
   transaction_trace_ptr push_transaction(transaction trx, push_options opts = {}) {
      authorization_manager::key_set keys;
      if (opts.keys) {
         keys = *opts.keys;
      } else {
         for (const auto& a : trx.actions)
            for (const auto& auth_level : a.authorization)
               for (const auto& k : keys_of(auth_level.actor))
                  keys.insert(k);
      }
      const std::vector<char> packed_cfd =
          opts.context_free_data.empty() ? std::vector<char>() : jx::raw::pack(opts.context_free_data);
      packed = std::make_unique<packed_transaction>(std::move(trx), std::vector<jx::crypto::signature>(),
                                                    std::vector<char>(packed_cfd),
                                                    packed_transaction::compression_type::none);
      platform_timer& timer = thread_timer();
      const jx::time_point start = clock_reader();
      transaction_context ctx(*this, *packed, packed->id(), transaction_checktime_timer(timer), opts.digests, start,
                              opts.type);
      last_trace = ctx.trace;
      ctx.block_deadline = opts.block_deadline;
      ctx.subjective_max_time = opts.subjective_max_time;
      ctx.subjective_cpu_us = opts.subjective_cpu_us;
      if (opts.billed_cpu_time_us) {
         ctx.explicit_billing = true;
         ctx.billed_cpu_time_us = *opts.billed_cpu_time_us;
      }
      try {
         ctx.init_for_input_trx(packed->get_unprunable_size(), packed->get_prunable_size());
         const auto& t = packed->get_transaction();
         ctx.delay = jx::microseconds(int64_t(t.delay_sec.value) * 1'000'000);
         if (opts.check_authorization && !skip_auth && opts.type != transaction_metadata::trx_type::read_only)
            auth->check_authorization(t.actions, keys, {}, ctx.delay, [&ctx]() { ctx.checktime(); }, false);
         ctx.exec();
         ctx.finalize();
         ctx.squash();
      } catch (...) {
         ctx.undo();
         throw;
      }
      last_digests = ctx.action_digests;
      return ctx.trace;
   }

   transaction_trace_ptr push_action(name account, name action_name, std::vector<permission_level> authorization,
                                     std::vector<char> data, push_options opts = {}) {
      return push_transaction(make_transaction({action(std::move(authorization), account, action_name, std::move(data))}),
                              std::move(opts));
   }

   /// Ends the pending block (its changes become permanent) and starts the next one 500 ms later.
   void produce_block() {
      if (block_session) {
         block_session->push();
         block_session.reset();
      }
      state->commit(state->revision());
      resources->process_account_limit_updates();
      resources->process_block_usage(head_num + 1);
      set_head(head_num + 1);
      block_time = block_time + jx::milliseconds(500);
      block_session.emplace(state->start_undo_session(true));
   }

   /// The packed transaction last pushed (kept alive for traces that refer to it).
   std::unique_ptr<packed_transaction> packed;
   std::optional<action_digests_t> last_digests;

 private:
   /// The chain's own host is built into the library; another host instantiates the engines here.
   static wasm_interface::runtime_factory runtime_factory() {
      if constexpr (std::is_same_v<Host, webassembly::apply_context_host>)
         return webassembly::apply_context_runtime_factory();
      else
         return webassembly::zul_vm_runtime::make_zul_vm_runtime_factory<webassembly::apply_context_runtime_policy<Host>>();
   }

   void genesis() {
      // The state rows as the controller has them (instantiated once, in the library).
      add_state_indices(*state);
      auth->add_indices();
      resources->add_indices();

      const genesis_state genesis;
      state->create<global_property_object>([&](global_property_object& g) {
         g.configuration = genesis.initial_configuration;
         g.wasm_configuration = default_wasm_configuration;
      });
      state->create<dynamic_global_property_object>([](dynamic_global_property_object&) {});
      state->create<protocol_state_object>([](protocol_state_object& p) { p.num_supported_key_types = 3; });
      auth->initialize_database();
      resources->initialize_database();
      create_account(n("korvo"), true);
      // The system account's native handlers, as the controller registers them.
      for (const auto& entry : native_action_handlers())
         set_apply_handler(n("korvo"), n("korvo"), entry.action, entry.handler);
      block_session.emplace(state->start_undo_session(true));
   }

   std::map<name, authorization_manager::key_set> public_keys;
};

using test_chain = basic_test_chain<>;

}  // namespace chain_test
