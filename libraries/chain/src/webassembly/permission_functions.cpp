// Host functions that ask whether keys and permissions would satisfy a transaction or one
// permission, and read the creation and last-use times the chain keeps.
#include <korvo/chain/webassembly/apply_context_host.hpp>

#include <korvo/chain/apply_context.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/webassembly/provided_authorizations.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <limits>
#include <vector>

namespace korvo::chain::webassembly {

// Answers whether the given keys and permissions would satisfy the packed transaction, using that
// transaction's own delay_sec as the delay. Decoding happens outside the try block, so errors from
// malformed input are not reported as false.
bool apply_context_host::check_transaction_authorization(std::span<const char> trx_data, std::span<const char> pubkeys_data,
                                                    std::span<const char> perms_data) {
   transaction trx;
   {
      jx::datastream<const char*> in(trx_data.data(), trx_data.size());
      jx::raw::unpack(in, trx);
   }
   authorization_manager::key_set keys;
   authorization_manager::permission_level_set permissions;
   unpack_provided_keys(keys, pubkeys_data.data(), static_cast<uint32_t>(pubkeys_data.size()));
   unpack_provided_permissions(permissions, perms_data.data(), static_cast<uint32_t>(perms_data.size()));
   // Only an authorization_exception means "not satisfied". Other exceptions, including a
   // different type raised by the checktime callback, pass through and end the call.
   try {
      context.control.get_authorization_manager().check_authorization(
          trx.actions, keys, permissions, jx::seconds(trx.delay_sec.value), [this] { context.trx_context.checktime(); },
          false, false);
      return true;
   } catch (const authorization_exception&) {
      return false;
   }
}

// Same question for a single permission, with the delay given by the caller in microseconds
// instead of taken from a transaction.
bool apply_context_host::check_permission_authorization(name account, name permission, std::span<const char> pubkeys_data,
                                                   std::span<const char> perms_data, uint64_t delay_us) {
   // The delay is converted to a signed count further down, where a value of 2^63 or more would
   // turn negative. The largest int64_t value itself is still accepted.
   if (delay_us > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      JX_THROW_EXCEPTION(action_validate_exception, "provided delay is too large", );
   authorization_manager::key_set keys;
   authorization_manager::permission_level_set permissions;
   unpack_provided_keys(keys, pubkeys_data.data(), static_cast<uint32_t>(pubkeys_data.size()));
   unpack_provided_permissions(permissions, perms_data.data(), static_cast<uint32_t>(perms_data.size()));
   try {
      context.control.get_authorization_manager().check_authorization(account, permission, keys, permissions,
                                                              jx::microseconds(static_cast<int64_t>(delay_us)),
                                                              [this] { context.trx_context.checktime(); }, false);
      return true;
   } catch (const authorization_exception&) {
      return false;
   }
}

// Looks the permission up first, then asks the same manager for its last use, and returns the raw
// count since the epoch.
int64_t apply_context_host::get_permission_last_used(name account, name permission) {
   const auto& authorization = context.control.get_authorization_manager();
   return authorization.get_permission_last_used(authorization.get_permission({account, permission}))
       .time_since_epoch()
       .count();
}

int64_t apply_context_host::get_account_creation_time(name account) {
   // find reports a missing account as null, which is turned into an error naming the account
   // before the row is read.
   const auto* row = context.db.find<account_object, by_name>(account);
   if (row == nullptr)
      JX_THROW_EXCEPTION(action_validate_exception, "account '${account}' does not exist", ("account", account));
   // The stored date is converted to time_point before counting, so the result is in that type's
   // unit.
   return jx::time_point(row->creation_date).time_since_epoch().count();
}

}  // namespace korvo::chain::webassembly
