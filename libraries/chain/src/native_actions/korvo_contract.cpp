// The built-in handlers of the system account's eight actions. Each refuses read-only
// transactions first, then decodes its payload, then checks and changes state inside the
// transaction's undo session, which takes everything back when a later step fails.
#include <korvo/chain/korvo_contract.hpp>

#include "native_action_support.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/permission_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/system_action_payloads.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/wasm_korvo_validation.hpp>
#include <korvo/chain/webassembly/zul_vm_setcode_check.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <boost/tuple/tuple.hpp>

#include <string>

namespace korvo::chain {

using native::active_name;
using native::any_permission_name;
using native::code_permission_name;
using native::owner_name;

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The array size is part of the return type and has to change along with the number of
// entries.
const std::array<native_action_entry, 8>& native_action_handlers() {
   static const std::array<native_action_entry, 8> table{{
       {name("newaccount"), &apply_korvo_newaccount},
       {name("setcode"), &apply_korvo_setcode},
       {name("setabi"), &apply_korvo_setabi},
       {name("updateauth"), &apply_korvo_updateauth},
       {name("deleteauth"), &apply_korvo_deleteauth},
       {name("linkauth"), &apply_korvo_linkauth},
       {name("unlinkauth"), &apply_korvo_unlinkauth},
       {name("canceldelay"), &apply_korvo_canceldelay},
   }};
   return table;
}

// Checks an authority against the state, where is_valid_authority looks only at its form.
// newaccount calls it after creating the account's rows, so that an authority may refer to the new
// account itself.
void validate_authority_precondition(const apply_context& context, const authority& auth) {
   for (const auto& a : auth.accounts) {
      if (context.db.find<account_object, by_name>(a.permission.actor) == nullptr)
         JX_THROW_EXCEPTION(action_validate_exception, "account '${account}' does not exist",
                            ("account", a.permission.actor));
      if (a.permission.permission == owner_name || a.permission.permission == active_name ||
          a.permission.permission == code_permission_name)
         continue;  // these need not exist yet
      // get_permission is called for its failure alone. A missing permission becomes an
      // action_validate_exception that names it; other exceptions pass through unchanged.
      try {
         context.control.get_authorization_manager().get_permission(a.permission);
      } catch (const permission_query_exception&) {
         JX_THROW_EXCEPTION(action_validate_exception, "permission '${perm}' does not exist",
                            ("perm", a.permission));
      }
   }
   // Both conditions are needed. In a block that is not speculative the key list is not consulted,
   // so it cannot make the action fail there.
   if (context.trx_context.enforce_access_lists && context.control.is_speculative_block()) {
      for (const auto& k : auth.keys) context.control.check_key_list(k.key);
   }
}

// ---- account creation --------------------------------------------------------------------

void apply_korvo_newaccount(apply_context& context) {
   KORVO_REFUSE_READ_ONLY(context, "newaccount not allowed in read-only transaction");
   // Decoded outside the try block because the handler at the end adds `create` to the exception
   // and needs it in scope.
   const auto create = context.act->data_as<newaccount>();
   try {
      context.require_authorization(create.creator);
      auto& authorization = context.control.get_mutable_authorization_manager();
      auto& db = context.db;

      // The checks on names and authorities come before the first write and need little or no
      // state. The existence checks have to wait until the account's rows are there.
      if (!is_valid_authority(create.owner)) JX_THROW_EXCEPTION(action_validate_exception, "Invalid owner authority", );
      if (!is_valid_authority(create.active))
         JX_THROW_EXCEPTION(action_validate_exception, "Invalid active authority", );

      const std::string name_str = create.name.to_string();
      if (create.name.empty()) JX_THROW_EXCEPTION(action_validate_exception, "account name cannot be empty", );
      if (name_str.size() > 12)
         JX_THROW_EXCEPTION(action_validate_exception, "account names can only be 12 chars long", );

      const auto& creator = db.get<account_metadata_object, by_name>(create.creator);
      // rfind with position 0 looks only at the start of the string, so it is a prefix test:
      // `korvo.abc` matches and `my.korvo.abc` does not.
      if (!creator.is_privileged() && name_str.rfind("korvo.", 0) == 0)
         JX_THROW_EXCEPTION(action_validate_exception, "only privileged accounts can have names that start with 'korvo.'", );

      if (db.find<account_object, by_name>(create.name) != nullptr)
         JX_THROW_EXCEPTION(account_name_exists_exception,
                            "Cannot create account named ${name}, as that name is already taken", ("name", create.name));

      const block_timestamp_type creation_date(context.control.pending_block_time());
      // Each account has two rows, and the other handlers rely on both: setabi reads one for the
      // ABI and the other for its sequence number.
      db.create<account_object>([&](account_object& a) {
         a.name = create.name;
         a.creation_date = creation_date;
      });
      db.create<account_metadata_object>([&](account_metadata_object& m) { m.name = create.name; });

      // The account rows exist by now but its permissions do not. An authority that names the new
      // account with owner, active or the code permission passes, because those three names skip
      // the permission lookup.
      validate_authority_precondition(context, create.owner);
      validate_authority_precondition(context, create.active);

      const bool transient = native::is_transient(context);
      // Owner comes first because active needs its id as parent. Id 0 stands for no parent, and
      // updateauth compares the owner's parent with the same value.
      const auto& owner_permission =
          authorization.create_permission(create.name, owner_name, permission_id_type(0), create.owner, transient);
      const auto& active_permission =
          authorization.create_permission(create.name, active_name, owner_permission.id, create.active, transient);

      // Comes before add_ram_usage, so the resource limits manager knows the account by the time
      // RAM is charged to it.
      context.control.get_mutable_resource_limits_manager().initialize_account(create.name, transient);

      // Charged to the new account, not to the creator. The authorities are measured as stored in
      // the created permissions, since that is the form authority_ram_bytes takes.
      const int64_t ram_delta = newaccount_ram_bytes + authority_ram_bytes(owner_permission.auth) +
                                authority_ram_bytes(active_permission.auth);
      // The trace entry goes before the matching RAM charge, an order kept wherever this code
      // changes RAM usage.
      native::ram_trace(context, create.name.to_string(), "account", "add", "newaccount");
      context.add_ram_usage(create.name, ram_delta);
   }
   JX_CAPTURE_AND_RETHROW(("create", create))
}

// ---- contract code and ABI -----------------------------------------------------------------

namespace {

// Hands the validator functions instead of values, so the settings are read from the state when it
// asks for them. They capture local references, so the environment must not outlive this call.
void validate_contract_code(const apply_context& context, const std::vector<char>& code) {
   const auto& control = context.control;
   const auto& db = context.db;
   wasm_validations::new_code_environment environment{
       [&db] { db.get<protocol_state_object>(); },
       [&control] { return control.is_builtin_activated(builtin_protocol_feature_t::configurable_wasm_limits2); },
       [&control] { return control.get_global_properties().wasm_configuration; },
       [&control] { return control.is_speculative_block(); },
       nullptr,
       nullptr,
   };
   // The whitelist is looked up in the protocol state on each query, not copied beforehand.
   webassembly::bind_zul_vm_validation(environment, [&db](std::string_view intrinsic) {
      return is_intrinsic_whitelisted(db.get<protocol_state_object>().whitelisted_intrinsics, intrinsic);
   });
   wasm_validations::validate_new_contract_code(environment, code);
}

}  // namespace

// Code rows are shared between accounts with the same hash, VM type and version, and count their
// users. The handler gives up the account's old row, takes or creates the new one, then updates
// the account. If two accounts run the same code the count is 2; when one changes it drops to 1,
// and when the other changes too the row is removed.
void apply_korvo_setcode(apply_context& context) {
   KORVO_REFUSE_READ_ONLY(context, "setcode not allowed in read-only transaction");
   auto& db = context.db;
   const auto act = context.act->data_as<setcode>();
   context.require_authorization(act.account);

   if (act.vmtype != 0) JX_THROW_EXCEPTION(invalid_contract_vm_type, "code should be 0", );
   if (act.vmversion != 0) JX_THROW_EXCEPTION(invalid_contract_vm_version, "version should be 0", );

   // Stays at its default value when the payload has no code. The same value in an account row
   // means that it has no contract, so storing it below clears the contract.
   jx::sha256 code_hash;
   const int64_t code_size = static_cast<int64_t>(act.code.size());
   // Clearing a contract skips the validation, as there is nothing to validate.
   if (code_size > 0) {
      code_hash = jx::sha256::hash(act.code.data(), act.code.size());
      validate_contract_code(context, act.code);
   }

   const auto& account = db.get<account_metadata_object, by_name>(act.account);
   const bool existing_code = account.code_hash != jx::sha256();
   if (code_size == 0 && !existing_code) JX_THROW_EXCEPTION(set_exact_code, "contract is already cleared", );

   // The charge is a multiple of the code size and is the same whether or not the row is shared,
   // so each account using the code pays in full.
   const int64_t new_size = code_size * code_ram_multiplier;
   int64_t old_size = 0;
   // The number of the block this action belongs to, one above the head.
   const uint32_t next_block_num = context.control.head_block_num() + 1;

   if (existing_code) {
      const auto& old_row =
          db.get<code_object, by_code_hash>(boost::make_tuple(account.code_hash, account.vm_type, account.vm_version));
      // Must come before any count changes: for a sole user the row would otherwise be removed and
      // then created again. This cannot trigger while clearing, because an existing contract's
      // hash differs from the default.
      if (old_row.code_hash == code_hash)
         JX_THROW_EXCEPTION(set_exact_code, "contract is already running this version of code", );
      old_size = static_cast<int64_t>(old_row.code.size()) * code_ram_multiplier;
      if (old_row.code_ref_count == 1) {
         // Copied first because `old_row` must not be read once the row has been removed. The
         // account row still holds the old hash, type and version here, and the next call needs
         // them.
         const uint32_t first_used = old_row.first_block_used;
         db.remove(old_row);
         context.control.code_block_num_last_used(account.code_hash, account.vm_type, account.vm_version, first_used,
                                                  next_block_num);
      } else {
         db.modify(old_row, [](code_object& c) { --c.code_ref_count; });
      }
   }

   if (code_size > 0) {
      // Looked up after the old row was released. The VM type and version are both 0 at this
      // point, as other values were refused above.
      const auto* row = db.find<code_object, by_code_hash>(boost::make_tuple(code_hash, act.vmtype, act.vmversion));
      if (row != nullptr) {
         // Only the count changes; the stored bytes and first_block_used remain those of the first
         // user.
         db.modify(*row, [](code_object& c) { ++c.code_ref_count; });
      } else {
         db.create<code_object>([&](code_object& c) {
            c.code_hash = code_hash;
            c.code.assign(act.code.data(), act.code.size());
            c.code_ref_count = 1;
            c.first_block_used = next_block_num;
            c.vm_type = act.vmtype;
            c.vm_version = act.vmversion;
         });
      }
   }

   const jx::time_point pending_time = context.control.pending_block_time();
   // Comes after the old row was handled, since that step still reads the old code hash from this
   // account. The sequence number also goes up when the contract is cleared.
   db.modify(account, [&](account_metadata_object& a) {
      ++a.code_sequence;
      a.code_hash = code_hash;
      a.vm_type = act.vmtype;
      a.vm_version = act.vmversion;
      a.last_code_update = pending_time;
   });

   // Going from 1000 to 1500 bytes of code adds 500 times the multiplier; clearing gives the whole
   // old charge back. Replacing code by other code of equal size records no trace and no charge.
   if (new_size != old_size) {
      native::ram_trace(context, act.account.to_string(), "code", native::ram_operation(old_size, new_size), "setcode");
      context.add_ram_usage(act.account, new_size - old_size);
   }
}

void apply_korvo_setabi(apply_context& context) {
   // The missing letter is part of the message other nodes report.
   KORVO_REFUSE_READ_ONLY(context, "setabi ot allowed in read-only transaction");
   auto& db = context.db;
   const auto act = context.act->data_as<setabi>();
   context.require_authorization(act.account);

   const auto& account = db.get<account_object, by_name>(act.account);
   const int64_t abi_size = static_cast<int64_t>(act.abi.size());
   // Both sizes are taken before the row changes, because afterwards account.abi already has the
   // new length.
   const int64_t old_size = static_cast<int64_t>(account.abi.size());
   // The bytes are stored as they come; this handler does not parse them.
   db.modify(account, [&](account_object& a) { a.abi.assign(act.abi.data(), act.abi.size()); });

   const auto& metadata = db.get<account_metadata_object, by_name>(act.account);
   // Goes up on each successful call, even when the new ABI equals the old one.
   db.modify(metadata, [](account_metadata_object& m) { ++m.abi_sequence; });

   if (abi_size != old_size) {
      native::ram_trace(context, act.account.to_string(), "abi", native::ram_operation(old_size, abi_size), "setabi");
      // The difference may be negative: replacing 400 bytes by 250 changes the usage by -150.
      context.add_ram_usage(act.account, abi_size - old_size);
   }
}

// ---- permissions -----------------------------------------------------------------------------

void apply_korvo_updateauth(apply_context& context) {
   KORVO_REFUSE_READ_ONLY(context, "updateauth not allowed in read-only transaction");
   // Creates the permission if the account does not have it and changes its authority otherwise.
   // The payload's own rules are checked first, then the state, and writing comes last.
   const auto update = context.act->data_as<updateauth>();
   context.require_authorization(update.account);

   auto& authorization = context.control.get_mutable_authorization_manager();
   auto& db = context.db;

   if (update.permission.empty())
      JX_THROW_EXCEPTION(action_validate_exception, "Cannot create authority with empty name", );
   if (update.permission.to_string().rfind("korvo.", 0) == 0)
      JX_THROW_EXCEPTION(action_validate_exception, "Permission names that start with 'korvo.' are reserved", );
   if (update.permission == update.parent)
      JX_THROW_EXCEPTION(action_validate_exception, "Cannot set an authority as its own parent", );
   // The result is not used; the call is there to fail when the account does not exist.
   db.get<account_object, by_name>(update.account);
   if (!is_valid_authority(update.auth))
      JX_THROW_EXCEPTION(action_validate_exception, "Invalid authority: ${auth}", ("auth", update.auth));
   // Three cases for the parent: active must have owner, owner must have none, and any other
   // permission must name one.
   if (update.permission == active_name) {
      if (update.parent != owner_name)
         JX_THROW_EXCEPTION(action_validate_exception, "Cannot change active authority's parent from owner",
                            ("update.parent", update.parent));
   } else if (update.permission == owner_name) {
      if (!update.parent.empty())
         JX_THROW_EXCEPTION(action_validate_exception, "Cannot change owner authority's parent", );
   } else if (update.parent.empty()) {
      JX_THROW_EXCEPTION(action_validate_exception, "Only owner permission can have empty parent", );
   }

   if (!update.auth.waits.empty()) {
      const uint32_t max_delay = context.control.get_global_properties().configuration.max_transaction_delay;
      // Looking at the last wait is enough, because is_valid_authority has already required
      // ascending waits. With waits of 60 and 3600 and a limit of 3000, the 3600 is compared and
      // refused.
      if (max_delay < update.auth.waits.back().wait_sec)
         JX_THROW_EXCEPTION(action_validate_exception,
                            "Cannot set delay longer than max_transacton_delay, which is ${max_delay} seconds",
                            ("max_delay", max_delay));
   }

   validate_authority_precondition(context, update.auth);

   const auto* existing = authorization.find_permission({update.account, update.permission});
   // Owner keeps id 0, the parent it was created with. For other names get_permission has to find
   // the parent, so a permission cannot be created under one that does not exist.
   permission_id_type parent_id(0);
   if (update.permission != owner_name) parent_id = authorization.get_permission({update.account, update.parent}).id;

   const bool transient = native::is_transient(context);
   if (existing != nullptr) {
      // The payload must repeat the current parent even when only the authority is to change.
      if (existing->parent != parent_id)
         JX_THROW_EXCEPTION(action_validate_exception, "Changing parent authority is not currently supported", );
      // Measured before modify_permission, as `existing` points at the very row that is changed,
      // and the same pointer gives the new size afterwards. Adding one K1 key raises the charge by
      // key_weight_ram_overhead plus 34.
      const int64_t old_size = authority_ram_bytes(existing->auth);
      authorization.modify_permission(*existing, update.auth, transient);
      const int64_t new_size = authority_ram_bytes(existing->auth);
      native::ram_trace(context, std::to_string(existing->id._id), "auth", "update", "updateauth_update");
      context.add_ram_usage(existing->owner, new_size - old_size);
   } else {
      const auto& created = authorization.create_permission(update.account, update.permission, parent_id, update.auth,
                                                            transient, jx::time_point());
      // The fixed part for the row is charged on creation only. deleteauth computes the refund by
      // the same formula, so the two must be kept alike.
      const int64_t size = permission_object_ram_bytes + authority_ram_bytes(created.auth);
      native::ram_trace(context, std::to_string(created.id._id), "auth", "add", "updateauth_create");
      context.add_ram_usage(update.account, size);
   }
}

// Returns the RAM of the permission it removes. Owner and active are refused by name before any
// state is read for them.
void apply_korvo_deleteauth(apply_context& context) {
   KORVO_REFUSE_READ_ONLY(context, "deleteauth not allowed in read-only transaction");
   const auto remove = context.act->data_as<deleteauth>();
   context.require_authorization(remove.account);

   if (remove.permission == active_name) JX_THROW_EXCEPTION(action_validate_exception, "Cannot delete active authority", );
   if (remove.permission == owner_name) JX_THROW_EXCEPTION(action_validate_exception, "Cannot delete owner authority", );

   auto& authorization = context.control.get_mutable_authorization_manager();
   auto& db = context.db;

   {  // a permission that links still require stays
      const auto& index = db.get_index<permission_link_index, by_permission_name>();
      // Finds the links of this account that require this permission. The message names the first
      // of them, so after unlinking it a further attempt may name another.
      const auto range = index.equal_range(boost::make_tuple(remove.account, remove.permission));
      if (range.first != range.second)
         JX_THROW_EXCEPTION(
             action_validate_exception,
             "Cannot delete a linked authority. Unlink the authority first. This authority is linked to ${code}::${type}.",
             ("code", range.first->code)("type", range.first->message_type));
   }

   const auto& permission = authorization.get_permission({remove.account, remove.permission});
   // The size and the id for the trace are read while the row still exists; `permission` must not
   // be used after remove_permission.
   const int64_t size = permission_object_ram_bytes + authority_ram_bytes(permission.auth);
   native::ram_trace(context, std::to_string(permission.id._id), "auth", "remove", "deleteauth");
   authorization.remove_permission(permission, native::is_transient(context));
   context.add_ram_usage(remove.account, -size);
}

// ---- permission links ------------------------------------------------------------------------

void apply_korvo_linkauth(apply_context& context) {
   KORVO_REFUSE_READ_ONLY(context, "linkauth not allowed in read-only transaction");
   // As in newaccount, the payload is decoded before the try block so that the handler at the end
   // can attach it.
   const auto requirement = context.act->data_as<linkauth>();
   try {
      if (requirement.requirement.empty())
         JX_THROW_EXCEPTION(action_validate_exception, "Required permission cannot be empty", );
      context.require_authorization(requirement.account);

      auto& db = context.db;
      if (db.find<account_object, by_name>(requirement.account) == nullptr)
         JX_THROW_EXCEPTION(account_query_exception, "Failed to retrieve account: ${account}",
                            ("account", requirement.account));
      if (db.find<account_object, by_name>(requirement.code) == nullptr)
         JX_THROW_EXCEPTION(account_query_exception, "Failed to retrieve code for account: ${account}",
                            ("account", requirement.code));
      // The any-permission name needs no permission row, so it skips the lookup.
      if (requirement.requirement != any_permission_name) {
         const permission_object* permission = nullptr;
         // With the feature active, the account itself must own a permission of that name. Without
         // it, a permission of that name under whichever account is enough. The two rules accept
         // different links, so the choice must follow the feature's activation.
         if (context.control.is_builtin_activated(builtin_protocol_feature_t::only_link_to_existing_permission)) {
            permission = db.find<permission_object, by_owner>(boost::make_tuple(requirement.account, requirement.requirement));
         } else {
            const auto& by_name_index = db.get_index<permission_index, by_name>();
            const auto it = by_name_index.lower_bound(boost::make_tuple(requirement.requirement));
            // lower_bound may stop at the next greater name, so the name has to be compared before
            // the row counts as found.
            if (it != by_name_index.end() && it->name == requirement.requirement) permission = &*it;
         }
         if (permission == nullptr)
            JX_THROW_EXCEPTION(permission_query_exception, "Failed to retrieve permission: ${permission}",
                               ("permission", requirement.requirement));
      }

      // An account has at most one link for a given contract and action type; linking again
      // changes the required permission of that link.
      const auto link_key = boost::make_tuple(requirement.account, requirement.code, requirement.type);
      const auto* link = db.find<permission_link_object, by_action_name>(link_key);
      if (link != nullptr) {
         if (link->required_permission == requirement.requirement)
            JX_THROW_EXCEPTION(action_validate_exception,
                               "Attempting to update required authority, but new requirement is same as old", );
         // Replaces a single field, so the RAM charge made when the link was created still holds
         // and nothing is added.
         db.modify(*link, [&](permission_link_object& l) { l.required_permission = requirement.requirement; });
      } else {
         const auto& created = db.create<permission_link_object>([&](permission_link_object& l) {
            l.account = requirement.account;
            l.code = requirement.code;
            l.message_type = requirement.type;
            l.required_permission = requirement.requirement;
         });
         native::ram_trace(context, std::to_string(created.id._id), "auth_link", "add", "linkauth");
         context.add_ram_usage(created.account, permission_link_ram_bytes);
      }
   }
   JX_CAPTURE_AND_RETHROW(("requirement", requirement))
}

void apply_korvo_unlinkauth(apply_context& context) {
   KORVO_REFUSE_READ_ONLY(context, "unlinkauth not allowed in read-only transaction");
   auto& db = context.db;
   const auto unlink = context.act->data_as<unlinkauth>();
   context.require_authorization(unlink.account);

   // Looked up by the same three fields under which linkauth stores a link. The required
   // permission plays no part.
   const auto* link =
       db.find<permission_link_object, by_action_name>(boost::make_tuple(unlink.account, unlink.code, unlink.type));
   if (link == nullptr)
      JX_THROW_EXCEPTION(action_validate_exception, "Attempting to unlink authority, but no link found", );
   native::ram_trace(context, std::to_string(link->id._id), "auth_link", "remove", "unlinkauth");
   // Gives back exactly what linkauth charged. The trace and the refund read from `link`, so they
   // must come before the row is removed.
   context.add_ram_usage(link->account, -permission_link_ram_bytes);
   db.remove(*link);
}

// ---- delayed transactions --------------------------------------------------------------------

void apply_korvo_canceldelay(apply_context& context) {
   KORVO_REFUSE_READ_ONLY(context, "canceldelay not allowed in read-only transaction");
   // The transaction is found by an empty sender name and a sender id derived from its transaction
   // id. This handler changes no RAM usage itself and leaves the removal to
   // cancel_deferred_transaction.
   const auto cancel = context.act->data_as<canceldelay>();
   context.require_authorization(cancel.canceling_auth.actor);
   // Finding nothing to cancel is not an error: the declared-authorization check refuses that
   // case before any action runs when it is enabled.
   context.cancel_deferred_transaction(transaction_id_to_sender_id(cancel.trx_id), name());
}

}  // namespace korvo::chain
