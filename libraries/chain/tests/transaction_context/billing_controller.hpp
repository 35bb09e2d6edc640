/*
 * Plays the controller on the billing path: a transaction context reads limits, property rows and
 * switches from it and writes usage and deferred rows into a database in a temporary directory.
 * The constructor prepares tables, property rows and the resource manager, in that order. A test
 * then calls add_account for each account to be billed, sets the public switches and builds its
 * contexts. The overrides read the switches at the time of the call, so a change takes effect from
 * the next call on.
 */
#pragma once
// Test helper: a controller for the resource side of a transaction context. It keeps a real
// state database with the global properties, the resource limits and the deferred-transaction
// table, and lets a test set the switches that limits and billing depend on (transaction
// checks skipped, speculative block, greylist, deep-mind handler). Services that billing
// never uses throw.

#include <korvo/chain/execution_controller.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/filesystem.hpp>

#include <memory>
#include <set>
#include <stdexcept>

namespace brivon_test {

using namespace korvo::chain;

class billing_controller : public execution_controller {
 public:
   billing_controller() {
      // The size is 32 × 2^20 = 33,554,432 bytes. The directory member already exists here,
      // because members are built before the constructor body runs.
      database = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 32u << 20);
      // A table must be added before a row of its type is created or looked up, so the indexes
      // come before the first create below.
      database->add_index<global_property_multi_index>();
      database->add_index<dynamic_global_property_multi_index>();
      database->add_index<generated_transaction_multi_index>();
      database->add_index<transaction_multi_index>();
      database->add_index<account_index>();
      database->add_index<account_metadata_index>();
      // Fields left out here keep the object's defaults. Two of these values reappear in expected
      // results: 12 bytes is the base of the net charge for a delayed id, and 600 seconds is added
      // to a deferred row's delay time to get its expiration.
      database->create<global_property_object>([](global_property_object& g) {
         g.configuration.min_transaction_cpu_usage = 100;
         g.configuration.base_per_transaction_net_usage = 12;
         g.configuration.deferred_trx_expiration_window = 600;
         g.configuration.max_transaction_cpu_usage = 150'000;
         g.configuration.max_transaction_net_usage = 524'288;
      });
      database->create<dynamic_global_property_object>([](auto&) {});
      // The manager asks this function for the handler instead of being given a pointer, so a test
      // can set the handler member long after construction. A transient transaction gets null and
      // so writes no lines.
      rlm = std::make_unique<resource_limits::resource_limits_manager>(
          *database, [this](bool transient) -> resource_limits::resource_limits_deep_mind* {
             if (transient) return nullptr;
             return handler;
          });
      rlm->add_indices();
      rlm->initialize_database();
   }

   /// Creates the account's resource rows with the given weights (-1: unlimited) and applies them.
   void add_account(name account, int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight) {
      rlm->initialize_account(account, false);
      rlm->set_account_limits(account, ram_bytes, net_weight, cpu_weight, false);
      rlm->process_account_limit_updates();
   }

   // ---- switches ----
   bool skip_checks = false;
   bool speculative = true;
   uint32_t greylist_limit = 1000;
   std::set<name> greylisted;
   // Not owned: the test that sets it must keep the handler alive and clear the pointer before the
   // handler goes away.
   deep_mind_handler* handler = nullptr;
   // Stands still unless a test changes it, so row times can be computed by hand: a 60-second
   // delay ends at second 1,000,060.
   jx::time_point block_time = jx::time_point(jx::seconds(1'000'000));

   // ---- state and managers ----
   const tovarix::database& db() const override { return *database; }
   tovarix::database& mutable_db() const override { return *database; }
   const global_property_object& get_global_properties() const override {
      return database->get<global_property_object>();
   }
   const dynamic_global_property_object& get_dynamic_global_properties() const override {
      return database->get<dynamic_global_property_object>();
   }
   const authorization_manager& get_authorization_manager() const override { throw unused(); }
   authorization_manager& get_mutable_authorization_manager() override { throw unused(); }
   const resource_limits::resource_limits_manager& get_resource_limits_manager() const override { return *rlm; }
   resource_limits::resource_limits_manager& get_mutable_resource_limits_manager() override { return *rlm; }
   wasm_interface& get_wasm_interface() override { throw unused(); }

   const apply_handler* find_apply_handler(name, name, name) const override { return nullptr; }
   bool is_protocol_feature_activated(const jx::sha256&) const override { return false; }
   void preactivate_feature(const jx::sha256&, bool) override { throw unused(); }
   bool is_builtin_activated(builtin_protocol_feature_t) const override { return false; }

   jx::time_point pending_block_time() const override { return block_time; }
   uint32_t pending_block_num() const override { return 10; }
   std::optional<block_id_type> pending_producer_block_id() const override { return std::nullopt; }
   uint32_t head_block_num() const override { return 9; }
   block_id_type head_block_id() const override { return {}; }
   const producer_authority_schedule& active_producers() const override { return producers; }
   bool is_speculative_block() const override { return speculative; }
   bool skip_trx_checks() const override { return skip_checks; }
   bool skip_auth_check() const override { return false; }
   bool skip_db_sessions() const override { return false; }
   bool is_write_window() const override { return true; }
   // Accepts any expiration, which lets tests use one at second 1000 although the block time is
   // second 1,000,000.
   void validate_expiration(const transaction&) const override {}
   void validate_tapos(const transaction&) const override {}
   void apply_trx_block_context(trx_block_context&) override {}
   int64_t set_proposed_producers(transaction_context&, std::vector<producer_authority>) override { throw unused(); }
   void add_to_ram_correction(name, uint64_t) override { throw unused(); }
   void code_block_num_last_used(const jx::sha256&, uint8_t, uint8_t, uint32_t, uint32_t) override {}

   void check_contract_list(name) const override {}
   void check_action_list(name, name) const override {}
   void check_actor_list(const boost::container::flat_set<name>&) const override {}
   void check_key_list(const jx::crypto::public_key&) const override {}
   bool sender_avoids_whitelist_blacklist_enforcement(name) const override { return false; }
   bool contracts_console() const override { return false; }
   bool is_producer_node() const override { return true; }
   bool all_subjective_mitigations_disabled() const override { return false; }
   bool is_ram_billing_in_notify_allowed() const override { return false; }
   uint32_t configured_subjective_signature_length_limit() const override { return 0; }
   bool is_zul_vm_oc_whitelisted(const name&) const override { return false; }
   uint32_t get_greylist_limit() const override { return greylist_limit; }
   bool is_resource_greylisted(const name& account) const override { return greylisted.count(account) != 0; }
   deep_mind_handler* get_deep_mind_logger(bool transient) const override { return transient ? nullptr : handler; }

   // Declaration order matters: the database lives in the directory and the manager refers to the
   // database, so destruction in reverse order takes the manager before the database and the
   // directory after it.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> database;
   std::unique_ptr<resource_limits::resource_limits_manager> rlm;
   producer_authority_schedule producers;

 private:
   // Returns the exception instead of throwing it, so the throw stands in the override itself and
   // functions with a reference result need no return statement.
   static std::logic_error unused() { return std::logic_error("not used by billing"); }
};

}  // namespace brivon_test
