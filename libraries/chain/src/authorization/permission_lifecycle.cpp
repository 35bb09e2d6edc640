/*
 * Creates, changes and removes permission rows, and keeps the time of last use in a separate usage
 * row for each. The permission stores the id of its usage row, so the two are created together and
 * removed together, and recording a use leaves the permission row untouched. Key types are checked
 * before anything is written. Creation, change and removal are reported to the deep mind logger if
 * there is one.
 */
#include <korvo/chain/authorization_manager.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_state_object.hpp>

#include <boost/tuple/tuple.hpp>

#include <optional>

namespace korvo::chain {

namespace {

// Every key kind must be activated; accounts and waits are not looked at.
template <typename Fail>
void check_key_types(const tovarix::database& db, const authority& auth, Fail&& fail) {
   for (const auto& k : auth.keys) {
      // Kinds are numbered from zero: with 2 supported types, 0 and 1 pass and 2 fails. The loop
      // goes on if fail returns, so a caller must pass something that throws, as both callers do.
      if (k.key.which() >= db.get<protocol_state_object>().num_supported_key_types) fail();
   }
}

}  // namespace

const permission_object& authorization_manager::create_permission(account_name account, permission_name name,
                                                                  permission_id_type parent, const authority& auth,
                                                                  bool transient_trx, jx::time_point created_at) {
   check_key_types(_db, auth, [] {
      JX_THROW_EXCEPTION(unactivated_key_type, "Unactivated key type used when creating permission");
   });
   // A default time point stands for "not given" and selects the pending block time.
   const jx::time_point t = created_at == jx::time_point() ? _control.pending_block_time() : created_at;
   // Must come first, since the permission needs the id of this row.
   const auto& usage = _db.create<permission_usage_object>([&](permission_usage_object& u) { u.last_used = t; });
   return _db.create<permission_object>([&](permission_object& p) {
      p.usage_id = usage.id;
      p.parent = parent;
      p.owner = account;
      p.name = name;
      p.last_updated = t;
      p.auth = auth;
      if (auto* dm = _control.get_deep_mind_logger(transient_trx)) dm->on_create_permission(p);
   });
}

void authorization_manager::modify_permission(const permission_object& permission, const authority& auth,
                                              bool transient_trx) {
   check_key_types(_db, auth, [] {
      JX_THROW_EXCEPTION(unactivated_key_type, "Unactivated key type used when modifying permission");
   });
   _db.modify(permission, [&](permission_object& p) {
      // The copy has to be taken before auth is overwritten, and is made only when a logger will
      // read it.
      std::optional<permission_object> old_value;
      if (_control.get_deep_mind_logger(transient_trx) != nullptr) old_value.emplace(p);
      p.auth = auth;
      p.last_updated = _control.pending_block_time();
      if (auto* dm = _control.get_deep_mind_logger(transient_trx)) {
         if (old_value) dm->on_modify_permission(*old_value, p);
      }
   });
}

void authorization_manager::remove_permission(const permission_object& permission, bool transient_trx) {
   const auto& children = _db.get_index<permission_index, by_parent>();
   auto first = children.lower_bound(boost::make_tuple(permission.id));
   // lower_bound finds the first row whose parent is not below this id, so one comparison shows
   // whether a child exists.
   if (first != children.end() && first->parent == permission.id)
      JX_THROW_EXCEPTION(action_validate_exception,
                         "Cannot remove a permission which has children. Remove the children first.");
   _db.get_mutable_index<permission_usage_index>().remove_object(permission.usage_id._id);
   // Logged while the row still exists; after the removal the reference is no longer valid.
   if (auto* dm = _control.get_deep_mind_logger(transient_trx)) dm->on_remove_permission(permission);
   _db.remove(permission);
}

void authorization_manager::update_permission_usage(const permission_object& permission) {
   const auto& usage = _db.get<permission_usage_object>(permission.usage_id);
   _db.modify(usage, [&](permission_usage_object& u) { u.last_used = _control.pending_block_time(); });
}

jx::time_point authorization_manager::get_permission_last_used(const permission_object& permission) const {
   return _db.get<permission_usage_object>(permission.usage_id).last_used;
}

}  // namespace korvo::chain
