// What the controller offers running transactions and its owner beyond block production: the
// native handlers and contract runtimes it is built with, the billing and deadline timers,
// protocol feature pre-activation, expiration and reference-block checks, and the recovery
// operations that replace producer or account keys and correct RAM accounting.

#include "controller_impl.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/korvo_contract.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/webassembly/apply_context_runtime.hpp>
#include <korvo/chain/webassembly/optimizing_tier_binding.hpp>

#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <variant>

namespace korvo::chain {

// ---- what the controller is built with ----

std::vector<std::pair<name, std::function<void(apply_context&)>>> system_account_native_handlers() {
   // Connects running contracts and the node's owner to the state held in controller_impl. Short
   // adapters answer the contract runtime's questions from the apply_context of the running
   // action, so they keep nothing themselves. The feature and header checks measure against the
   // pending block's time and throw when there is none. The recovery operations write the database
   // or the chain head directly, outside any transaction's checks. The interrupt functions act on
   // the timer of the thread that constructed the controller.
   std::vector<std::pair<name, std::function<void(apply_context&)>>> handlers;
   for (const auto& entry : native_action_handlers()) handlers.emplace_back(entry.action, entry.handler);
   return handlers;
}

wasm_interface::runtime_factory controller_runtime_factory(const std::filesystem::path& data_dir,
                                                           const zulvmoc::config& oc_config,
                                                           const zulvmoc::wasm_code_source& db) {
   // The folder and configuration are copied into the lambda, but db is held by reference and must
   // outlive the factory. The controller passes itself, and it also owns the wasm interface that
   // receives the factory.
   return webassembly::apply_context_runtime_factory(
       [data_dir, oc_config, &db]() -> std::unique_ptr<wasm_runtime_interface> {
          // Looked up when the factory is called and not when it is made, so a tier installed in
          // between is still found.
          const optimizing_tier_binding binding = installed_optimizing_tier();
          // A null runtime tells the caller that no optimizing tier is installed; calling the
          // empty binding would fail.
          if (!binding.runtime) return nullptr;
          return binding.runtime(data_dir, oc_config, db);
       });
}

oc_tier_factory controller_oc_tier_factory() { return installed_optimizing_tier().tier; }

void controller_impl::pause_billing_timer(apply_context& context) { context.trx_context.pause_billing_timer(); }
void controller_impl::resume_billing_timer(apply_context& context) { context.trx_context.resume_billing_timer(); }

// What tier-up asks of the running action.
bool controller_impl::should_use_zul_vm_oc(apply_context& context) const { return context.should_use_zul_vm_oc(); }
bool controller_impl::is_zul_vm_oc_whitelisted(apply_context& context) const {
   return context.is_zul_vm_oc_whitelisted();
}
// Explicit billing on the transaction is taken as the sign of a block being applied; the
// controller's own applying_block flag is not consulted.
bool controller_impl::is_applying_block(apply_context& context) const { return context.trx_context.explicit_billing; }
bool controller_impl::has_undo(apply_context& context) const { return context.trx_context.has_undo(); }
uint8_t controller_impl::transaction_type(apply_context& context) const {
   return static_cast<uint8_t>(context.trx_context.trx_type);
}
bool controller_impl::is_replaying() const { return replaying.load(); }
name controller_impl::receiver(apply_context& context) const { return context.receiver; }
name controller_impl::action_account(apply_context& context) const { return context.act->account; }
name controller_impl::action_name(apply_context& context) const { return context.act->name; }
void controller_impl::interrupt_main_deadline_timer() {
   // The timer pointer is null until the constructor's body sets it, hence the test here and in
   // the query below.
   if (main_thread_timer != nullptr) main_thread_timer->interrupt_timer();
}
bool controller_impl::main_deadline_timer_interrupted() const {
   return main_thread_timer != nullptr && main_thread_timer->timer_state() == platform_timer::state_t::interrupted;
}

void controller_impl::deep_mind_ram_trace::on_ram_trace(std::string event_id, const char* family,
                                                         const char* operation, const char* legacy_tag) {
   // The handler is asked for at each event, so turning deep mind on or off takes effect at once
   // and an event without a handler is dropped.
   if (deep_mind_handler* dm = owner.get_deep_mind_handler(false))
      dm->on_ram_trace(std::move(event_id), family, operation, legacy_tag);
}

// ---- protocol features ----

bool controller::is_protocol_feature_activated(const digest_type& feature_digest) const {
   // The pending block is asked first because it may have activated features the head does not
   // have yet.
   if (my->pending) return my->pending->is_protocol_feature_activated(feature_digest);
   // The lambda spells out its reference return type; with a deduced one the whole set would be
   // copied on each query. Both kinds of head offer the same member, so one lambda serves them.
   const auto& activated = std::visit(
       [](const auto& head) -> const boost::container::flat_set<digest_type>& {
          return head->activated_protocol_features->protocol_features;
       },
       my->chain_head.internal());
   return activated.find(feature_digest) != activated.end();
}

// Records a feature as pre-activated after four checks: it is recognized and ready at the pending
// block's time, not active, not already pre-activated, and its dependencies are met. The database
// is written only at the end, so a refusal leaves no trace.
void controller::preactivate_feature(const digest_type& feature_digest, bool is_trx_transient) {
   // Block time is used instead of the wall clock, so that each node applying the block reaches
   // the same answer about the earliest activation time.
   const jx::time_point t = my->pending_block_timestamp().to_time_point();
   const bool producing = is_speculative_block();
   const auto& pfs = my->feature_manager.get_protocol_feature_set();
   const recognized_t recognized = pfs.is_recognized(feature_digest, t);
   if (recognized != recognized_t::ready) {
      // The message is built once for both exception types, since the reason is the same and only
      // the blame differs. The last branch catches a status added to the enum without a text here.
      jx::log_message message =
          recognized == recognized_t::unrecognized
              ? JX_LOG_MESSAGE(error, "protocol feature with digest '${digest}' is unrecognized",
                               ("digest", feature_digest))
          : recognized == recognized_t::disabled
              ? JX_LOG_MESSAGE(error, "protocol feature with digest '${digest}' is disabled", ("digest", feature_digest))
          : recognized == recognized_t::too_early
              ? JX_LOG_MESSAGE(error,
                               "${timestamp} is too early for the earliest allowed activation time of the protocol "
                               "feature with digest '${digest}'",
                               ("digest", feature_digest)("timestamp", t))
              : JX_LOG_MESSAGE(error, "unexpected recognized_t status", ("digest", feature_digest));
      // While producing the refusal is this node's own; in a received block the block is bad.
      if (producing) throw subjective_block_production_exception(std::move(message));
      throw protocol_feature_bad_block_exception(std::move(message));
   }

   if (is_protocol_feature_activated(feature_digest))
      JX_THROW_EXCEPTION(protocol_feature_exception, "protocol feature with digest '${digest}' is already activated",
                         ("digest", feature_digest));

   const auto& pso = my->db.get<protocol_state_object>();
   // Reads the row through the reference, so it sees features pre-activated earlier in the same
   // block.
   const auto is_preactivated = [&pso](const digest_type& d) {
      return std::find(pso.preactivated_protocol_features.begin(), pso.preactivated_protocol_features.end(), d) !=
             pso.preactivated_protocol_features.end();
   };
   if (is_preactivated(feature_digest))
      JX_THROW_EXCEPTION(protocol_feature_exception,
                         "protocol feature with digest '${digest}' is already pre-activated",
                         ("digest", feature_digest));

   // A dependency counts when it is active or merely pre-activated, so order matters within a
   // block. If B depends on A, pre-activating A and then B succeeds, while B first is refused.
   if (!pfs.validate_dependencies(feature_digest, [&](const digest_type& d) {
          return is_protocol_feature_activated(d) || is_preactivated(d);
       }))
      JX_THROW_EXCEPTION(protocol_feature_exception,
                         "not all dependencies of protocol feature with digest '${digest}' have been activated or "
                         "pre-activated",
                         ("digest", feature_digest));

   if (deep_mind_handler* dm = get_deep_mind_logger(is_trx_transient))
      dm->on_preactivate_feature(pfs.get_protocol_feature(feature_digest));

   // The checks above keep the list free of duplicates, so the digest can simply be appended.
   my->db.modify(pso, [&](protocol_state_object& ps) { ps.preactivated_protocol_features.emplace_back(feature_digest); });
}

// ---- checks of a transaction's header ----

void controller::validate_expiration(const transaction& trx) const {
   try {
      const jx::time_point pending_block_time = my->pending_block_timestamp().to_time_point();
      const uint32_t max_lifetime = get_global_properties().configuration.max_transaction_lifetime;
      const jx::time_point expiration = trx.expiration;
      // Both limits are inclusive. With a pending block time of T and a maximum lifetime of 3600
      // seconds, expirations from T up to and including T + 3600 s pass; one second outside either
      // end is refused.
      if (expiration < pending_block_time)
         JX_THROW_EXCEPTION(expired_tx_exception,
                            "transaction has expired, expiration is ${trx.expiration} and pending block time is "
                            "${pending_block_time}",
                            ("trx.expiration", trx.expiration)("pending_block_time", pending_block_time));
      if (expiration > pending_block_time + jx::seconds(max_lifetime))
         JX_THROW_EXCEPTION(tx_exp_too_far_exception,
                            "Transaction expiration is too far in the future relative to the reference time of "
                            "${reference_time}, expiration is ${trx.expiration} and the maximum transaction lifetime "
                            "is ${max_til_exp} seconds",
                            ("trx.expiration", trx.expiration)("reference_time", pending_block_time)(
                                "max_til_exp", max_lifetime));
   }
   // Adds the transaction to the exception on its way out, so the error shows which one was
   // refused.
   JX_CAPTURE_AND_RETHROW(("trx", trx))
}

void controller::validate_tapos(const transaction& trx) const {
   try {
      // The full name reaches the function in the namespace; the short one would find this member.
      korvo::chain::validate_tapos(my->db, trx);
   }
   JX_CAPTURE_AND_RETHROW()
}

// ---- the block being built ----

void controller::apply_trx_block_context(trx_block_context& context) { my->merge_trx_block_context(context); }

// Takes the list by value and moves it on, so a caller can give up its copy. The result is
// whatever propose_producers returns.
int64_t controller::set_proposed_producers(transaction_context& trx_context, std::vector<producer_authority> producers) {
   return my->propose_producers(trx_context, std::move(producers));
}

// ---- recovery ----

void controller::add_to_ram_correction(name account, uint64_t ram_bytes) {
   // Points at the account's row whichever branch runs, so that the trace below can report the row
   // after the change.
   const account_ram_correction_object* row;
   if (const auto* existing = my->db.find<account_ram_correction_object, by_name>(account)) {
      // Corrections add up in one row for an account: 100 bytes and then 50 leave 150 in the row,
      // while the trace is given the row and the 50 just added.
      my->db.modify(*existing, [&](account_ram_correction_object& rco) { rco.ram_correction += ram_bytes; });
      row = existing;
   } else {
      row = &my->db.create<account_ram_correction_object>([&](account_ram_correction_object& rco) {
         rco.name = account;
         rco.ram_correction = ram_bytes;
      });
   }
   if (deep_mind_handler* dm = get_deep_mind_logger(false)) dm->on_add_ram_correction(*row, ram_bytes);
}

void controller::replace_producer_keys(const jx::crypto::public_key& key) {
   JX_ILOG("Replace producer keys with ${k}", ("k", key));
   // A proposed schedule still carries the old keys and could bring them back later, so it is
   // dropped before the head's schedules are rewritten.
   my->db.modify(get_global_properties(), [](global_property_object& gp) { gp.clear_proposed_schedule(); });
   my->replace_producer_keys(key);
}

void controller_impl::replace_producer_keys(const jx::crypto::public_key& key) {
   JX_ILOG("Replace producer keys with ${k}", ("k", key));
   auto* legacy = std::get_if<block_state_legacy_ptr>(&chain_head.internal());
   // Covers an empty legacy pointer too, which would otherwise be dereferenced below.
   if (legacy == nullptr || !*legacy) return;  // a tolvane chain head keeps its policies
   block_state_legacy& head = **legacy;
   // The version is saved across the reset of the pending schedule. Without it the number would
   // fall back to its default, and the numbering of later schedules would no longer continue from
   // the current one.
   const uint32_t version = head.pending_schedule.schedule.version;
   head.pending_schedule = {};
   head.pending_schedule.schedule.version = version;
   for (auto& producer : head.active_schedule.producers) {
      JX_ILOG("${n}", ("n", producer.producer_name));
      // Threshold 1 with a single key of weight 1: one signature by the new key is enough for each
      // producer. Names and their order stay, so the same producers keep their slots.
      producer.authority = block_signing_authority_v0{1, {{key, 1}}};
   }
}

void controller::replace_account_keys(name account, name permission, const jx::crypto::public_key& key) {
   const auto* perm = my->auth_manager.find_permission(permission_level{account, permission});
   // An unknown account or permission is skipped silently; the caller gets no sign that nothing
   // changed.
   if (perm == nullptr) return;
   // Must be measured before the modify, since perm refers to the same row and shows the new
   // authority afterwards.
   const int64_t old_size = authority_ram_bytes(perm->auth);
   my->db.modify(*perm, [&](permission_object& p) { p.auth = authority(key); });
   const int64_t new_size = authority_ram_bytes(perm->auth);
   // Charges only the difference, which may be negative: an authority shrinking from 300 to 120
   // bytes gives the account 180 bytes back.
   my->limits_manager.add_pending_ram_usage(account, new_size - old_size, false);
}

// ---- timers and threads ----

platform_timer& controller::get_thread_local_timer() { return controller_impl::timer(); }

void controller::init_thread_local_data() {
   // Without the optimizing tier a thread has nothing to prepare, so the call can be made on any
   // thread regardless of configuration.
   if (is_zul_vm_oc_enabled()) my->wasm_iface.init_thread_local_data();
}

void controller::interrupt_transaction(interrupt_t what) const {
   // Replay is left alone: every kind of interrupt is ignored while it runs.
   if (my->replaying) return;
   // The request must match what the node is doing. While a block is applied, any_transaction and
   // applying_block act and speculative_block does nothing; otherwise any_transaction and
   // speculative_block act and applying_block does nothing. A request that arrives late therefore
   // does not hit the wrong work.
   if (my->applying_block) {
      if (what == interrupt_t::any_transaction || what == interrupt_t::applying_block) {
         JX_DLOG("Interrupting apply block trx...", );
         my->main_thread_timer->interrupt_timer();
      }
   } else if (what == interrupt_t::any_transaction || what == interrupt_t::speculative_block) {
      JX_DLOG("Interrupting speculative block trx...", );
      my->main_thread_timer->interrupt_timer();
   }
}

void controller::set_tolvane_lib_id(const block_id_type& id) {
   // Goes through apply_tolvane, so the id is handed only to the tolvane fork database and not to
   // the legacy one.
   my->fork_db.apply_tolvane<void>([&](auto& forkdb) { forkdb.set_pending_tolvane_lib_id(id); });
}

}  // namespace korvo::chain
