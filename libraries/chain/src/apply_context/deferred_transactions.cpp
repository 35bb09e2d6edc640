// Deferred transactions a contract sends: stored as rows keyed by (sender, sender id), with
// their checks, generation context and RAM billing; replaced and cancelled again.

#include <korvo/chain/apply_context.hpp>

#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant_object.hpp>

#include <string>
#include <tuple>

namespace korvo::chain {

namespace {

// Stores, replaces and cancels the transactions that the running contract sends for later.
// Scheduling follows a fixed order: early refusals, extension and header, network usage, payer and
// authorization checks, then the row and last the RAM charge. The id of the new transaction and
// its stored size are taken only after header and extensions are settled, because both depend on
// the content. Cancelling finds the row by the same (sender, sender id) key and refunds the payer
// recorded in it.
constexpr name code_permission{string_to_uint64_t("korvo.code")};

std::string id_text(const generated_transaction_object& row) { return std::to_string(row.id._id); }

}  // namespace

void apply_context::schedule_deferred_transaction(const uint128_t& sender_id, account_name payer, transaction&& trx,
                                                  bool replace_existing) {
   // With this feature active the call returns silently, before even the read-only check: the
   // sender gets no error and no row is stored.
   if (control.is_builtin_activated(builtin_protocol_feature_t::disable_deferred_trxs_stage_1))
      return;
   if (trx_context.is_read_only())
      JX_THROW_EXCEPTION(transaction_exception,
                         "cannot schedule a deferred transaction from within a readonly transaction", );
   if (!trx.context_free_actions.empty())
      JX_THROW_EXCEPTION(cfa_inside_generated_tx,
                         "context free actions are not currently allowed in generated transactions", );

   // All three conditions must hold, so the actor lists play no part outside speculative blocks or
   // for an exempted receiver.
   const bool enforce_actor_list = trx_context.enforce_access_lists && control.is_speculative_block() &&
                                   !control.sender_avoids_whitelist_blacklist_enforcement(receiver);
   trx_context.validate_referenced_accounts(trx, enforce_actor_list);

   const auto& running_id = trx_context.packed_trx.id();
   // The generation context ties the transaction to the running transaction, the sender id and the
   // receiver. One supplied by the contract must agree in all three; if there is none it is
   // appended, so equal actions sent under sender ids 1 and 2 still differ in content.
   if (control.is_builtin_activated(builtin_protocol_feature_t::no_duplicate_deferred_id)) {
      auto extensions = trx.validate_and_extract_extensions();
      if (!extensions.empty()) {
         if (extensions.size() != 1 ||
             extensions.begin()->first != deferred_transaction_generation_context::extension_id())
            JX_THROW_EXCEPTION(invalid_transaction_extension,
                               "only the deferred_transaction_generation_context extension is currently supported "
                               "for deferred transactions", );
         const auto& context = std::get<deferred_transaction_generation_context>(extensions.begin()->second);
         if (context.sender != receiver)
            JX_THROW_EXCEPTION(ill_formed_deferred_transaction_generation_context,
                               "deferred transaction generaction context contains mismatching sender",
                               ("expected", receiver)("actual", context.sender));
         if (context.sender_id != sender_id)
            JX_THROW_EXCEPTION(ill_formed_deferred_transaction_generation_context,
                               "deferred transaction generaction context contains mismatching sender_id",
                               ("expected", sender_id)("actual", context.sender_id));
         if (context.sender_trx_id != running_id)
            JX_THROW_EXCEPTION(ill_formed_deferred_transaction_generation_context,
                               "deferred transaction generaction context contains mismatching sender_trx_id",
                               ("expected", running_id)("actual", context.sender_trx_id));
      } else {
         trx.transaction_extensions.emplace_back(
             deferred_transaction_generation_context::extension_id(),
             jx::raw::pack(deferred_transaction_generation_context(running_id, sender_id, receiver)));
      }
      // Fixed zeros keep the header independent of the block it is built in; without the feature
      // it is filled from the pending time and the head block.
      trx.expiration = jx::time_point_sec();
      trx.ref_block_num = 0;
      trx.ref_block_prefix = 0;
   } else {
      const int64_t pending_us = control.pending_block_time().time_since_epoch().count();
      // Rounds up to whole seconds so that the expiration does not fall before the pending block
      // time: 5,000,001 microseconds give 6, while 5,000,000 stay 5.
      trx.expiration = jx::time_point_sec(static_cast<uint32_t>((pending_us + 999'999) / 1'000'000));
      trx.set_reference_block(control.head_block_id());
   }

   const auto& cfg = control.get_global_properties().configuration;
   // Added before the check that follows, so the limit is tested with this usage included.
   trx_context.trace->net_usage += static_cast<uint64_t>(cfg.base_per_transaction_net_usage) + 32;
   trx_context.check_net_usage();

   const jx::microseconds delay = jx::seconds(static_cast<int64_t>(trx.delay_sec.value));
   const bool ram_restrictions_activated = control.is_builtin_activated(builtin_protocol_feature_t::ram_restrictions);

   if (!control.skip_auth_check() && !privileged) {
      if (payer != receiver) {
         // With ram_restrictions active, billing another account fails during a notification even
         // if that account authorized the action.
         if (ram_restrictions_activated) {
            if (act->account != receiver)
               JX_THROW_EXCEPTION(action_validate_exception,
                                  "cannot bill RAM usage of deferred transactions to another account within notify "
                                  "context", );
            if (!has_authorization(payer))
               JX_THROW_EXCEPTION(action_validate_exception,
                                  "cannot bill RAM usage of deferred transaction to another account that has not "
                                  "authorized the action: ${payer}",
                                  ("payer", payer));
         } else {
            require_authorization(payer);
         }
      }

      const bool disallow_send_to_self_bypass =
          control.is_builtin_activated(builtin_protocol_feature_t::restrict_action_to_self);
      // An empty action list also counts as sending only to self, as the loop finds nothing to
      // object to.
      auto is_sending_only_to_self = [this](const transaction& t) {
         for (const auto& a : t.actions) {
            if (a.account != receiver)
               return false;
         }
         return true;
      };
      try {
         // The contract acts under its own korvo.code permission; the callback lets checktime run
         // while the check is under way.
         control.get_authorization_manager().check_authorization(
             trx.actions, {}, {{receiver, code_permission}}, delay, [this]() { trx_context.checktime(); }, false);
      } catch (const jx::exception& e) {
         // The failure is rethrown unless restrict_action_to_self is inactive and every action
         // targets the receiver. In that remaining case a speculative block turns it into a
         // subjective failure, and in other blocks scheduling goes on.
         if (disallow_send_to_self_bypass || !is_sending_only_to_self(trx))
            throw;
         if (control.is_speculative_block()) {
            subjective_block_production_exception wrapped(JX_LOG_MESSAGE(
                error, "Authorization failure with sent deferred transaction consisting only of actions to self", ));
            for (const auto& m : e.get_log())
               wrapped.append_log(m);
            throw wrapped;
         }
      } catch (...) {
         // The same rule for exceptions not derived from jx::exception, which offer no log entries
         // to carry over.
         if (disallow_send_to_self_bypass || !is_sending_only_to_self(trx))
            throw;
         if (control.is_speculative_block())
            JX_THROW_EXCEPTION(subjective_block_production_exception,
                               "Unexpected exception occurred validating sent deferred transaction consisting only "
                               "of actions to self", );
      }
   }

   auto* dm = trx_context.get_deep_mind_logger();
   const jx::time_point published = control.pending_block_time();
   const jx::time_point delay_until = published + delay;
   // With a delay of 60 s and a window of 600 s, a transaction published at T gets delay_until
   // T+60 and expiration T+660.
   const jx::time_point expiration =
       delay_until + jx::seconds(static_cast<int64_t>(cfg.deferred_trx_expiration_window));
   uint32_t trx_size = 0;

   const auto* existing = db.find<generated_transaction_object, by_sender_id>(std::make_tuple(receiver, sender_id));
   if (existing != nullptr) {
      if (!replace_existing)
         JX_THROW_EXCEPTION(deferred_tx_duplicate,
                            "deferred transaction with the same sender_id and payer already exists", );

      const bool replace_deferred_activated =
          control.is_builtin_activated(builtin_protocol_feature_t::replace_deferred);
      if (!replace_deferred_activated && control.is_speculative_block() &&
          !control.all_subjective_mitigations_disabled())
         JX_THROW_EXCEPTION(subjective_block_production_exception,
                            "Replacing a deferred transaction is temporarily disabled.", );

      if (dm)
         dm->on_ram_trace(id_text(*existing), "deferred_trx", "cancel", "deferred_trx_cancel");

      // Computed while the old row still exists: a packed transaction of 100 bytes counts as the
      // overhead plus 100.
      const int64_t old_bytes =
          static_cast<int64_t>(billable_generated_transaction_overhead) + static_cast<int64_t>(existing->packed_trx.size());
      transaction_id_type new_trx_id;
      // With replace_deferred the old payer is refunded at once and the row gets the new
      // transaction's id. Without it the amount goes to add_to_ram_correction and the old id is
      // kept.
      if (replace_deferred_activated) {
         add_ram_usage(existing->payer, -old_bytes);
         new_trx_id = trx.id();
      } else {
         control.add_to_ram_correction(existing->payer, static_cast<uint64_t>(old_bytes));
         new_trx_id = existing->trx_id;
      }

      if (dm)
         dm->on_cancel_deferred(deep_mind_handler::operation_qualifier::modify, *existing);

      // The old row goes first because the new one has the same (receiver, sender id) key.
      // existing must not be read after this, which is why its trace lines and size come earlier.
      db.remove(*existing);
      const auto& row = db.create<generated_transaction_object>([&](generated_transaction_object& gtx) {
         gtx.trx_id = new_trx_id;
         gtx.sender = receiver;
         gtx.sender_id = sender_id;
         gtx.payer = payer;
         gtx.published = published;
         gtx.delay_until = delay_until;
         gtx.expiration = expiration;
         // The size returned by set leaves the lambda through trx_size, for the RAM charge at the
         // end.
         trx_size = gtx.set(trx);
      });
      if (dm) {
         dm->on_send_deferred(deep_mind_handler::operation_qualifier::modify, row);
         dm->on_ram_trace(id_text(row), "deferred_trx", "update", "deferred_trx_add");
      }
   } else {
      db.create<generated_transaction_object>([&](generated_transaction_object& gtx) {
         gtx.trx_id = trx.id();
         gtx.sender = receiver;
         gtx.sender_id = sender_id;
         gtx.payer = payer;
         gtx.published = published;
         gtx.delay_until = delay_until;
         gtx.expiration = expiration;
         trx_size = gtx.set(trx);
         // Logged while the row is built, before it enters the indices: a creation that
         // clashes there has its lines already.
         if (dm) {
            dm->on_send_deferred(deep_mind_handler::operation_qualifier::none, gtx);
            dm->on_ram_trace(id_text(gtx), "deferred_trx", "add", "deferred_trx_add");
         }
      });
   }

   // Covers the time before ram_restrictions, when the payer check above accepts an authorized
   // payer even during a notification. A receiver that pays for itself passes.
   if (!ram_restrictions_activated && !control.is_ram_billing_in_notify_allowed() && receiver != act->account &&
       receiver != payer && !privileged)
      JX_THROW_EXCEPTION(subjective_block_production_exception, "Cannot charge RAM to other accounts during notify.", );

   // Comes after any refund: with replace_deferred active, replacing 100 packed bytes by 140 costs
   // the same payer 40 net, as the overhead cancels out.
   add_ram_usage(payer, static_cast<int64_t>(billable_generated_transaction_overhead) + trx_size);
}

// False means nothing was cancelled, either because the feature has switched this off or because
// no row has the key. sender is an argument, so the caller decides whose row is meant.
bool apply_context::cancel_deferred_transaction(const uint128_t& sender_id, account_name sender) {
   if (control.is_builtin_activated(builtin_protocol_feature_t::disable_deferred_trxs_stage_1))
      return false;
   // Thrown before the lookup, so a read-only transaction fails even when no such row exists.
   if (trx_context.is_read_only())
      JX_THROW_EXCEPTION(transaction_exception,
                         "cannot cancel a deferred transaction from within a readonly transaction", );

   auto& index = db.get_mutable_index<generated_transaction_multi_index>();
   const auto* row = db.find<generated_transaction_object, by_sender_id>(std::make_tuple(sender, sender_id));
   if (row == nullptr)
      return false;
   (void)index;

   if (auto* dm = trx_context.get_deep_mind_logger()) {
      dm->on_cancel_deferred(deep_mind_handler::operation_qualifier::none, *row);
      dm->on_ram_trace(id_text(*row), "deferred_trx", "cancel", "deferred_trx_cancel");
   }
   // Goes to the payer in the row, whoever cancels, with the same overhead-plus-size sum that
   // scheduling charges. It must precede the removal, since it reads the row.
   add_ram_usage(row->payer,
                 -(static_cast<int64_t>(billable_generated_transaction_overhead) + static_cast<int64_t>(row->packed_trx.size())));
   db.remove(*row);
   return true;
}

}  // namespace korvo::chain
