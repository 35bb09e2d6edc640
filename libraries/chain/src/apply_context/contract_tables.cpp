// Contract tables of the action context: finding, creating and removing table rows, and the
// RAM billing that every stored row goes through.

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/execution_controller.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <string>

namespace korvo::chain {

namespace {

// Finds, creates and removes the rows that identify a contract table by code, scope and name, and
// books the RAM they take. Creation goes through update_db_usage, which checks the payer's consent
// before charging; removal calls add_ram_usage directly, since a refund needs no consent. Both end
// in add_ram_usage, which records the change in the transaction context and in account_ram_deltas.
constexpr const char* apply_context_source = "libraries/chain/apply_context";

std::string table_event_id(name code, name scope, name table) {
   return code.to_string() + ":" + scope.to_string() + ":" + table.to_string();
}

}  // namespace

const table_id_object* apply_context::find_table(name code, name scope, name table) {
   return db.find<table_id_object, by_code_scope_table>(boost::make_tuple(code, scope, table));
}

// An existing table is returned as it stands: payer counts only when a row has to be created.
const table_id_object& apply_context::find_or_create_table(name code, name scope, name table, const account_name& payer) {
   if (const auto* existing = find_table(code, scope, table)) return *existing;

   deep_mind_handler* dm_logger = trx_context.get_deep_mind_logger();
   if (dm_logger) dm_logger->on_ram_trace(table_event_id(code, scope, table), "table", "add", "create_table");

   // Charged before the row is created, so a refused payer leaves no row behind.
   update_db_usage(payer, billable_table_id_object_size);

   return db.create<table_id_object>([&](table_id_object& t_id) {
      t_id.code = code;
      t_id.scope = scope;
      t_id.table = table;
      t_id.payer = payer;
      t_id.count = 0;
      if (dm_logger) dm_logger->on_create_table(t_id);
   });
}

void apply_context::remove_table(const table_id_object& tid) {
   deep_mind_handler* dm_logger = trx_context.get_deep_mind_logger();
   if (dm_logger) dm_logger->on_ram_trace(table_event_id(tid.code, tid.scope, tid.table), "table", "remove", "remove_table");

   // Refunds the payer stored in the row; the cast before the minus keeps the amount signed.
   add_ram_usage(tid.payer, -int64_t(billable_table_id_object_size));

   if (dm_logger) dm_logger->on_remove_table(tid);

   // Comes last because the refund and the trace lines above still read tid.
   db.remove(tid);
}

void apply_context::update_db_usage(const account_name& payer, int64_t delta) {
   // Only growth billed to another account by an unprivileged receiver is tested here, and only
   // until ram_restrictions is active; a delta of 0 or -100 goes straight to the booking.
   if (delta > 0 && !privileged && payer != receiver &&
       !control.is_builtin_activated(builtin_protocol_feature_t::ram_restrictions)) {
      // When receiver differs from act->account the contract is running as a notified account. It
      // may then bill others only if the controller allows it, and still with their authorization.
      if (control.is_ram_billing_in_notify_allowed() || receiver == act->account) {
         require_authorization(payer);
      } else {
         throw subjective_block_production_exception(
            jx::log_message(jx::log_context(jx::log_level::error, apply_context_source, __LINE__, "update_db_usage"),
                            "Cannot charge RAM to other accounts during notify.", jx::variant_object()));
      }
   }
   add_ram_usage(payer, delta);
}

void apply_context::add_ram_usage(account_name account, int64_t ram_delta) {
   trx_context.add_ram_usage(account, ram_delta);

   // One entry per account, kept in account order; the account is the only part of the order,
   // so changing an entry's delta in place keeps the set sorted.
   auto entry = account_ram_deltas.lower_bound(account_delta(account, 0));
   // Deltas of 100 and then -40 for one account leave a single entry of 60.
   if (entry != account_ram_deltas.end() && entry->account == account)
      const_cast<account_delta&>(*entry).delta += ram_delta;
   else
      account_ram_deltas.insert(entry, account_delta(account, ram_delta));
}

}  // namespace korvo::chain
