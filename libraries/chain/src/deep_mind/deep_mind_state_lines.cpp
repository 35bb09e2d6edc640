// Deep-mind lines written while transactions run: action creation, deferred transactions,
// contract tables and rows, RAM, resource limits and permissions.

#include <korvo/chain/deep_mind.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/authorization/permission_objects.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/resource_limits/resource_limits_objects.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/crypto/hex.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

namespace {

// Takes a pointer and a length so that a raw caller buffer and a stored blob are encoded alike,
// two digits for each byte. This keeps the old and new data of a row update comparable as text.
std::string hex(const char* data, std::size_t size) { return jx::to_hex(data, uint32_t(size)); }
std::string hex(const shared_blob& blob) { return hex(blob.data(), blob.size()); }

}  // namespace

// The four CREATION_OP writers differ only in their tag. They read the action counter without
// changing it; it moves when an action ends, so everything created by one running action is logged
// under the same number.
void deep_mind_handler::on_input_action() {
   JX_LOG(logger, debug, "CREATION_OP ROOT ${action_id}", ("action_id", action_id));
}

void deep_mind_handler::on_require_recipient() {
   JX_LOG(logger, debug, "CREATION_OP NOTIFY ${action_id}", ("action_id", action_id));
}

void deep_mind_handler::on_send_inline() {
   JX_LOG(logger, debug, "CREATION_OP INLINE ${action_id}", ("action_id", action_id));
}

void deep_mind_handler::on_send_context_free_inline() {
   JX_LOG(logger, debug, "CREATION_OP CFA_INLINE ${action_id}", ("action_id", action_id));
}

// The qualifier is glued to the verb: none gives CREATE, modify gives MODIFY_CREATE and push gives
// PUSH_CREATE. The transaction comes from packed_trx and is serialized here, while the other
// fields come from gto, so both arguments must describe the same transaction.
void deep_mind_handler::on_create_deferred(operation_qualifier qual, const generated_transaction_object& gto,
                                           const packed_transaction& packed_trx) {
   // Packed before the level check: a transaction that cannot be packed fails either way.
   const std::vector<char> packed = jx::raw::pack(packed_trx.get_signed_transaction());
   JX_LOG(logger, debug,
          "DTRX_OP ${qual}CREATE ${action_id} ${sender} ${sender_id} ${payer} ${published} ${delay} ${expiration} "
          "${trx_id} ${trx}",
          ("qual", prefix(qual))("action_id", action_id)("sender", gto.sender)("sender_id", gto.sender_id)(
              "payer", gto.payer)("published", gto.published)("delay", gto.delay_until)("expiration", gto.expiration)(
              "trx_id", gto.trx_id)("trx", jx::to_hex(packed)));
}

void deep_mind_handler::on_send_deferred(operation_qualifier qual, const generated_transaction_object& gto) {
   JX_LOG(logger, debug,
          "DTRX_OP ${qual}CREATE ${action_id} ${sender} ${sender_id} ${payer} ${published} ${delay} ${expiration} "
          "${trx_id} ${trx}",
          ("qual", prefix(qual))("action_id", action_id)("sender", gto.sender)("sender_id", gto.sender_id)(
              "payer", gto.payer)("published", gto.published)("delay", gto.delay_until)("expiration", gto.expiration)(
              "trx_id", gto.trx_id)("trx", hex(gto.packed_trx)));
}

// The fields are read through the reference, so the call has to come before the object is removed
// from the database.
void deep_mind_handler::on_cancel_deferred(operation_qualifier qual, const generated_transaction_object& gto) {
   JX_LOG(logger, debug,
          "DTRX_OP ${qual}CANCEL ${action_id} ${sender} ${sender_id} ${payer} ${published} ${delay} ${expiration} "
          "${trx_id} ${trx}",
          ("qual", prefix(qual))("action_id", action_id)("sender", gto.sender)("sender_id", gto.sender_id)(
              "payer", gto.payer)("published", gto.published)("delay", gto.delay_until)("expiration", gto.expiration)(
              "trx_id", gto.trx_id)("trx", hex(gto.packed_trx)));
}

// Carries no sender or transaction id; a reader has to tie the failure to its transaction through
// the surrounding lines.
void deep_mind_handler::on_fail_deferred() {
   JX_LOG(logger, debug, "DTRX_OP FAILED ${action_id}", ("action_id", action_id));
}

// Table lines put the payer last, whereas row lines put it right after the action number.
void deep_mind_handler::on_create_table(const table_id_object& tid) {
   JX_LOG(logger, debug, "TBL_OP INS ${action_id} ${code} ${scope} ${table} ${payer}",
          ("action_id", action_id)("code", tid.code)("scope", tid.scope)("table", tid.table)("payer", tid.payer));
}

// Reads the table's own fields, so it must run while the table object still exists.
void deep_mind_handler::on_remove_table(const table_id_object& tid) {
   JX_LOG(logger, debug, "TBL_OP REM ${action_id} ${code} ${scope} ${table} ${payer}",
          ("action_id", action_id)("code", tid.code)("scope", tid.scope)("table", tid.table)("payer", tid.payer));
}

// The primary key is printed through name, not as a plain number, and the update and remove lines
// do the same, so a reader can match a row across all three. Only new data is given, as there is
// no earlier value.
void deep_mind_handler::on_db_store_i64(const table_id_object& tid, const key_value_object& kvo) {
   JX_LOG(logger, debug, "DB_OP INS ${action_id} ${payer} ${table_code} ${scope} ${table_name} ${primkey} ${ndata}",
          ("action_id", action_id)("payer", kvo.payer)("table_code", tid.code)("scope", tid.scope)(
              "table_name", tid.table)("primkey", name(kvo.primary_key))("ndata", hex(kvo.value)));
}

// Must be called before the row is changed: the old payer and data are read from kvo, the new ones
// from payer and buffer. Each pair is joined by a colon, so a row of bytes 01 02 rewritten to 03
// ends in 0102:03. Called after the change, the line would show the new value on both sides.
void deep_mind_handler::on_db_update_i64(const table_id_object& tid, const key_value_object& kvo, name payer,
                                         const char* buffer, std::size_t buffer_size) {
   JX_LOG(logger, debug,
          "DB_OP UPD ${action_id} ${opayer}:${npayer} ${table_code} ${scope} ${table_name} ${primkey} ${odata}:${ndata}",
          ("action_id", action_id)("opayer", kvo.payer)("npayer", payer)("table_code", tid.code)("scope", tid.scope)(
              "table_name", tid.table)("primkey", name(kvo.primary_key))("odata", hex(kvo.value))(
              "ndata", hex(buffer, buffer_size)));
}

// Needs the row before it is erased, since the payer and the old data come from it.
void deep_mind_handler::on_db_remove_i64(const table_id_object& tid, const key_value_object& kvo) {
   JX_LOG(logger, debug, "DB_OP REM ${action_id} ${payer} ${table_code} ${scope} ${table_name} ${primkey} ${odata}",
          ("action_id", action_id)("payer", kvo.payer)("table_code", tid.code)("scope", tid.scope)(
              "table_name", tid.table)("primkey", name(kvo.primary_key))("odata", hex(kvo.value)));
}

// Prints the labels left by on_ram_trace, so that call must come first for each event. The delta
// is signed while the usage is not: a release of 128 bytes shows as -128.
void deep_mind_handler::on_ram_event(name account, uint64_t new_usage, int64_t delta) {
   // A failure while writing leaves the trace pending, so the reset comes after the line.
   JX_LOG(logger, debug,
          "RAM_OP ${action_id} ${event_id} ${family} ${operation} ${legacy_tag} ${payer} ${new_usage} ${delta}",
          ("action_id", action_id)("event_id", pending_ram_trace.event_id)("family", pending_ram_trace.family)(
              "operation", pending_ram_trace.operation)("legacy_tag", pending_ram_trace.legacy_tag)("payer", account)(
              "new_usage", new_usage)("delta", delta));
   // Clearing keeps the next RAM line from being labelled with this event's cause if no new trace
   // was set.
   pending_ram_trace = ram_trace{};
}

// Uses only the event id of the pending trace but clears all of it, so one trace serves either a
// correction or a RAM event, not both. The delta is unsigned here, unlike in on_ram_event.
void deep_mind_handler::on_add_ram_correction(const account_ram_correction_object& rco, uint64_t delta) {
   JX_LOG(logger, debug, "RAM_CORRECTION_OP ${action_id} ${correction_id} ${event_id} ${payer} ${delta}",
          ("action_id", action_id)("correction_id", rco.id._id)("event_id", pending_ram_trace.event_id)(
              "payer", rco.name)("delta", delta));
   pending_ram_trace = ram_trace{};
}

// Writes two lines, configuration before state. Like the other RLIMIT_OP lines they carry no
// action_id, so their place in the log is their only link to an action.
void deep_mind_handler::on_init_resource_limits(const resource_limits::resource_limits_config_object& config_row,
                                                const resource_limits::resource_limits_state_object& state) {
   JX_LOG(logger, debug, "RLIMIT_OP CONFIG INS ${data}", ("data", config_row));
   JX_LOG(logger, debug, "RLIMIT_OP STATE INS ${data}", ("data", state));
}

void deep_mind_handler::on_update_resource_limits_config(const resource_limits::resource_limits_config_object& c) {
   JX_LOG(logger, debug, "RLIMIT_OP CONFIG UPD ${data}", ("data", c));
}

// The whole state row is written on each update, not the difference, so a reader can replace its
// copy.
void deep_mind_handler::on_update_resource_limits_state(const resource_limits::resource_limits_state_object& state) {
   JX_LOG(logger, debug, "RLIMIT_OP STATE UPD ${data}", ("data", state));
}

// A new account starts with two separate rows, limits and usage. Each gets its own INS line, and
// later changes arrive as separate UPD lines.
void deep_mind_handler::on_newaccount_resource_limits(const resource_limits::resource_limits_object& limits,
                                                      const resource_limits::resource_usage_object& usage) {
   JX_LOG(logger, debug, "RLIMIT_OP ACCOUNT_LIMITS INS ${data}", ("data", limits));
   JX_LOG(logger, debug, "RLIMIT_OP ACCOUNT_USAGE INS ${data}", ("data", usage));
}

void deep_mind_handler::on_update_account_usage(const resource_limits::resource_usage_object& usage) {
   JX_LOG(logger, debug, "RLIMIT_OP ACCOUNT_USAGE UPD ${data}", ("data", usage));
}

void deep_mind_handler::on_set_account_limits(const resource_limits::resource_limits_object& limits) {
   JX_LOG(logger, debug, "RLIMIT_OP ACCOUNT_LIMITS UPD ${data}", ("data", limits));
}

// The raw number behind the id is printed next to the full row, which lets later UPD and REM lines
// be matched to this one.
void deep_mind_handler::on_create_permission(const permission_object& p) {
   JX_LOG(logger, debug, "PERM_OP INS ${action_id} ${permission_id} ${data}",
          ("action_id", action_id)("permission_id", p.id._id)("data", p));
}

// Both states are needed at once, so the caller has to keep a copy of the old permission before
// changing it; two references to one object would log the same content twice.
void deep_mind_handler::on_modify_permission(const permission_object& old_permission,
                                             const permission_object& new_permission) {
   // The id is taken from the new state, and the data is one object with the members old and new,
   // unlike the INS and REM lines, whose data is the permission itself.
   JX_LOG(logger, debug, "PERM_OP UPD ${action_id} ${permission_id} ${data}",
          ("action_id", action_id)("permission_id", new_permission.id._id)(
              "data", jx::mutable_variant_object("old", jx::variant(old_permission))("new", jx::variant(new_permission))));
}

// Must run before the row is removed, because the id and the logged data are read from it.
void deep_mind_handler::on_remove_permission(const permission_object& permission) {
   JX_LOG(logger, debug, "PERM_OP REM ${action_id} ${permission_id} ${data}",
          ("action_id", action_id)("permission_id", permission.id._id)("data", permission));
}

}  // namespace korvo::chain
