#pragma once
// The deep-mind handler: turns what the chain does into "DMLOG" text lines for outside
// indexers. Callers ask the controller for it (none for transient transactions) and call one
// hook per event; each hook writes its line(s) at debug level through the handler's logger,
// whose "dmlog" appender adds the "DMLOG " prefix. The handler only observes: it keeps a
// per-transaction action counter and the description of the next RAM change, nothing else.
//
// It is the deep-mind sink of the resource limits manager, the authorization manager and the
// protocol feature manager as well, so a controller hands the same object to all three.

#include <korvo/chain/authorization/authorization_controller.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/protocol_feature_manager.hpp>
#include <korvo/chain/resource_limits/resource_limits_deep_mind.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/log/logger.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovarix {
class database;
}

namespace korvo::chain {

class generated_transaction_object;
class packed_transaction;
struct signed_transaction;
class table_id_object;
class key_value_object;
class account_ram_correction_object;
class permission_object;
struct block_state_legacy;
struct signed_block;
struct finality_data_t;
struct proposer_policy;
struct finalizer_policy_with_string_key;
struct transaction_trace;
struct protocol_feature;

class deep_mind_handler final : public resource_limits::resource_limits_deep_mind,
                                public authorization_deep_mind,
                                public protocol_feature_deep_mind {
 public:
   struct deep_mind_config {
      /// The APPLIED_TRANSACTION line packs the trace with every `elapsed` set to 0.
      bool clear_elapsed = false;
   };

   /// Prefix of the verb of a DTRX_OP line.
   enum class operation_qualifier : uint32_t { none = 0, modify = 1, push = 2 };

   /// What the next RAM line reports. The three texts are not copied: they must outlive
   /// the handler (literals).
   struct ram_trace {
      std::string event_id = "generic";
      const char* family = "generic";
      const char* operation = "generic";
      const char* legacy_tag = "generic";
   };

   deep_mind_handler() = default;
   /// A handler writing through `logger` (the owner may rebind it with update_logger).
   explicit deep_mind_handler(jx::logger logger) : logger(std::move(logger)) {}

   // ---- configuration, counters and the pending RAM trace ----
   void update_config(deep_mind_config config);
   /// Binds the logger of that name (or "default" when it is not configured).
   void update_logger(const std::string& logger_name);
   void on_start_transaction();
   void on_end_transaction();
   void on_end_action();
   void on_ram_trace(std::string&& event_id, const char* family, const char* operation, const char* legacy_tag);

   const deep_mind_config& get_config() const { return config; }
   uint32_t current_action_id() const { return action_id; }
   const ram_trace& get_pending_ram_trace() const { return pending_ram_trace; }

   // ---- chain and transaction lines ----
   void on_startup(tovarix::database& db, uint32_t head_block_num);
   void on_start_block(uint32_t block_num);
   void on_accepted_block(const std::shared_ptr<block_state_legacy>& bsp);
   void on_accepted_block_v2(const jx::sha256& id, uint32_t lib, const std::shared_ptr<const signed_block>& b,
                             const finality_data_t& fd, const std::shared_ptr<proposer_policy>& active_proposer_policy,
                             const finalizer_policy_with_string_key& active_finalizer_policy);
   void on_switch_forks(const jx::sha256& old_head, const jx::sha256& new_head);
   void on_onblock(const signed_transaction& trx);
   void on_onerror(const signed_transaction& etrx);
   void on_applied_transaction(uint32_t block_num, const std::shared_ptr<transaction_trace>& trace);
   void on_preactivate_feature(const protocol_feature& feature);
   void on_activate_feature(const protocol_feature& feature) override;

   // ---- action and state lines ----
   void on_input_action();
   void on_require_recipient();
   void on_send_inline();
   void on_send_context_free_inline();
   void on_create_deferred(operation_qualifier qual, const generated_transaction_object& gto,
                           const packed_transaction& packed_trx);
   void on_send_deferred(operation_qualifier qual, const generated_transaction_object& gto);
   void on_cancel_deferred(operation_qualifier qual, const generated_transaction_object& gto);
   void on_fail_deferred();
   void on_create_table(const table_id_object& tid);
   void on_remove_table(const table_id_object& tid);
   void on_db_store_i64(const table_id_object& tid, const key_value_object& kvo);
   void on_db_update_i64(const table_id_object& tid, const key_value_object& kvo, name payer, const char* buffer,
                         std::size_t buffer_size);
   void on_db_remove_i64(const table_id_object& tid, const key_value_object& kvo);
   void on_ram_event(name account, uint64_t new_usage, int64_t delta) override;
   void on_add_ram_correction(const account_ram_correction_object& rco, uint64_t delta);
   void on_init_resource_limits(const resource_limits::resource_limits_config_object& config,
                                const resource_limits::resource_limits_state_object& state) override;
   void on_update_resource_limits_config(const resource_limits::resource_limits_config_object& config) override;
   void on_update_resource_limits_state(const resource_limits::resource_limits_state_object& state) override;
   void on_newaccount_resource_limits(const resource_limits::resource_limits_object& limits,
                                      const resource_limits::resource_usage_object& usage) override;
   void on_update_account_usage(const resource_limits::resource_usage_object& usage) override;
   void on_set_account_limits(const resource_limits::resource_limits_object& limits) override;
   void on_create_permission(const permission_object& p) override;
   void on_modify_permission(const permission_object& old_permission, const permission_object& new_permission) override;
   void on_remove_permission(const permission_object& permission) override;

 private:
   bool enabled() const { return logger.is_enabled(jx::log_level::debug); }

   uint32_t action_id = 0;
   ram_trace pending_ram_trace;
   deep_mind_config config;
   jx::logger logger;
};

/// "" for none, "MODIFY_" for modify, "PUSH_" for push; any other value gives "" and an
/// error message on the default logger.
const char* prefix(deep_mind_handler::operation_qualifier q);

}  // namespace korvo::chain
