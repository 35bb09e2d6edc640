// Storing a delayed input transaction as a deferred-transaction row, billed to its first
// authorizer.

#include <korvo/chain/transaction_context.hpp>

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <string>

namespace korvo::chain {

void transaction_context::schedule_transaction() {
   const transaction& trx = packed_trx.get_signed_transaction();
   const auto& cfg = control.get_global_properties().configuration;

   // A transaction that asked for no delay itself (the delay came from its context) pays for
   // its id here; one with a delay of its own paid at initialisation.
   if (trx.delay_sec.value == 0) {
      trace->net_usage += uint64_t(cfg.base_per_transaction_net_usage) + 32;
      check_net_usage();
   }

   name first_authorizer;
   for (const auto& a : trx.actions) {
      if (!a.authorization.empty()) {
         first_authorizer = a.authorization.front().actor;
         break;
      }
   }

   uint32_t trx_size = 0;
   const auto& row = control.mutable_db().create<generated_transaction_object>([&](generated_transaction_object& gto) {
      gto.trx_id = id;
      gto.sender = name();
      gto.payer = first_authorizer;
      gto.sender_id = transaction_id_to_sender_id(gto.trx_id);
      gto.published = control.pending_block_time();
      gto.delay_until = gto.published + delay;
      gto.expiration = gto.delay_until + jx::seconds(cfg.deferred_trx_expiration_window);
      trx_size = gto.set(trx);

      if (auto* dm = get_deep_mind_logger()) {
         dm->on_create_deferred(deep_mind_handler::operation_qualifier::push, gto, packed_trx);
         dm->on_ram_trace(std::to_string(gto.id._id), "deferred_trx", "push", "deferred_trx_pushed");
      }
   });

   const int64_t ram_delta = int64_t(billable_generated_transaction_overhead) + trx_size;
   add_ram_usage(row.payer, ram_delta);
   trace->account_ram_delta = account_delta(first_authorizer, ram_delta);
}

}  // namespace korvo::chain
