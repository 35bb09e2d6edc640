#pragma once
// What running a transaction needs of the chain controller: the state database, the
// managers, the pending block and its status, the node's configuration switches and lists,
// the native action handlers and the deep-mind handler. The action and transaction contexts
// reach the controller only through this interface; the controller implements it, and tests
// implement it over a small chain of their own.

#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/exception/exception.hpp>
#include <jx/time.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/container/flat_set.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace korvo::chain {

class apply_context;
class transaction_context;
class authorization_manager;
class deep_mind_handler;
class wasm_interface;
class global_property_object;
class dynamic_global_property_object;
struct trx_block_context;
namespace resource_limits {
class resource_limits_manager;
}

class execution_controller : public builtin_feature_query {
 public:
   using apply_handler = std::function<void(apply_context&)>;
   using block_id_type = jx::sha256;

   ~execution_controller() override = default;

   // ---- state and managers -----------------------------------------------------------------
   virtual const tovarix::database& db() const = 0;
   virtual tovarix::database& mutable_db() const = 0;
   virtual const global_property_object& get_global_properties() const = 0;
   virtual const dynamic_global_property_object& get_dynamic_global_properties() const = 0;
   virtual const authorization_manager& get_authorization_manager() const = 0;
   virtual authorization_manager& get_mutable_authorization_manager() = 0;
   virtual const resource_limits::resource_limits_manager& get_resource_limits_manager() const = 0;
   virtual resource_limits::resource_limits_manager& get_mutable_resource_limits_manager() = 0;
   virtual wasm_interface& get_wasm_interface() = 0;

   // ---- native handlers and features ---------------------------------------------------------
   /// The handler registered for (receiver, contract, action), or null.
   virtual const apply_handler* find_apply_handler(name receiver, name scope, name action) const = 0;
   /// True when the feature with this digest is activated.
   virtual bool is_protocol_feature_activated(const jx::sha256& feature_digest) const = 0;
   /// Pre-activates a feature for the next block (refusals throw).
   virtual void preactivate_feature(const jx::sha256& feature_digest, bool is_trx_transient) = 0;

   // ---- the block being built or applied ------------------------------------------------------
   /// Throws block_validate_exception "no pending block" when none is pending.
   virtual jx::time_point pending_block_time() const = 0;
   /// Throws block_validate_exception "no pending block" when none is pending.
   virtual uint32_t pending_block_num() const = 0;
   /// The id of a received block being applied; empty while producing.
   virtual std::optional<block_id_type> pending_producer_block_id() const = 0;
   /// The head block's number and id (the reference block of new transactions).
   virtual uint32_t head_block_num() const = 0;
   virtual block_id_type head_block_id() const = 0;
   /// The producers of the pending block, or of the head block when none is pending.
   virtual const producer_authority_schedule& active_producers() const = 0;
   /// A block is pending and it is being produced here (or is ephemeral).
   virtual bool is_speculative_block() const = 0;
   virtual bool skip_trx_checks() const = 0;
   virtual bool skip_auth_check() const = 0;
   /// The pending block runs without per-transaction undo sessions.
   virtual bool skip_db_sessions() const = 0;
   /// The main thread is in the write window (read-only threads are stopped).
   virtual bool is_write_window() const = 0;
   virtual void validate_expiration(const transaction& trx) const = 0;
   virtual void validate_tapos(const transaction& trx) const = 0;
   /// Merges the proposals a successful transaction made into the block being built.
   virtual void apply_trx_block_context(trx_block_context& context) = 0;
   /// The legacy or tolvane step of a producer proposal, by the kind of the block being built.
   virtual int64_t set_proposed_producers(transaction_context& trx_context,
                                          std::vector<producer_authority> producers) = 0;
   virtual void add_to_ram_correction(name account, uint64_t ram_bytes) = 0;
   virtual void code_block_num_last_used(const jx::sha256& code_hash, uint8_t vm_type, uint8_t vm_version,
                                         uint32_t first_used_block_num, uint32_t block_num_last_used) = 0;

   // ---- node configuration --------------------------------------------------------------------
   virtual void check_contract_list(name code) const = 0;
   virtual void check_action_list(name code, name action) const = 0;
   virtual void check_actor_list(const boost::container::flat_set<name>& actors) const = 0;
   virtual void check_key_list(const jx::crypto::public_key& key) const = 0;
   virtual bool sender_avoids_whitelist_blacklist_enforcement(name sender) const = 0;
   virtual bool contracts_console() const = 0;
   virtual bool is_producer_node() const = 0;
   virtual bool all_subjective_mitigations_disabled() const = 0;
   virtual bool is_ram_billing_in_notify_allowed() const = 0;
   virtual uint32_t configured_subjective_signature_length_limit() const = 0;
   /// The name's suffix (after its last ".") is in the node's list for the optimizing compiler.
   virtual bool is_zul_vm_oc_whitelisted(const name& n) const = 0;
   virtual uint32_t get_greylist_limit() const = 0;
   virtual bool is_resource_greylisted(const name& account) const = 0;
   /// Null for transient transactions, or when deep-mind logging is off.
   virtual deep_mind_handler* get_deep_mind_logger(bool is_trx_transient) const = 0;

   // ---- the clock -----------------------------------------------------------------------------
   /// The clock a transaction's start, deadline and measured billing read: the process's own
   /// unless the controller was given another.
   virtual const std::function<jx::time_point()>& clock() const;

   /// Empty for an exception that is no chain exception; the chain exception's own code when
   /// it carries one; otherwise the generic code 10000000000000000000.
   static std::optional<uint64_t> convert_exception_to_error_code(const jx::exception& e);
};

/// True when `clock` is the process's own clock (jx::time_point::now), the one the deadline
/// timer counts in.
bool is_process_clock(const std::function<jx::time_point()>& clock);

}  // namespace korvo::chain
