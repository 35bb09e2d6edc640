#pragma once
// The authorization manager: keeps accounts' permissions, their links to contract actions and
// their last use in the state database, and answers which permission an action requires and
// whether one permission satisfies another. The lookups here only read the database.

#include <korvo/chain/action.hpp>
#include <korvo/chain/authority.hpp>
#include <korvo/chain/authorization/authorization_controller.hpp>
#include <korvo/chain/authorization/permission_objects.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/system_action_payloads.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/time.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/container/flat_set.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace korvo::chain {

class snapshot_writer;
class snapshot_reader;
struct snapshot_written_row_counter;

class authorization_manager {
 public:
   using permission_id_type = chain::permission_id_type;
   using account_name = chain::name;
   using permission_name = chain::name;

   authorization_manager(authorization_controller& control, tovarix::database& db) : _control(control), _db(db) {}

   /// Check-time callback used where a caller passes none; does nothing.
   static const std::function<void()> _noop_checktime;

   /// Registers the permission, usage and link indices, in that order.
   void add_indices();
   /// Creates the reserved permission 0: every field empty, no usage row.
   void initialize_database();

   /// Writes the permission section (each row with its parent's name and last use) and the
   /// link section, rows in ascending id, counting each row.
   void add_to_snapshot(const std::shared_ptr<snapshot_writer>& writer, snapshot_written_row_counter& counter) const;
   /// Rows that add_to_snapshot would write now: permissions plus links.
   uint64_t expected_snapshot_row_count() const;
   /// Posts one loading task per index (permission, usage, link) and returns; the usage rows
   /// are rebuilt by the permission task. The reader pointer, the counter and this manager must
   /// outlive the run of `ctx`. Each created row adds one to `rows_read`.
   void read_from_snapshot(const std::shared_ptr<snapshot_reader>& reader, std::atomic_size_t& rows_read,
                           boost::asio::io_context& ctx);

   /// Creates a permission with its usage row; a zero `created_at` stands for the pending
   /// block time. Refuses key kinds that are not activated yet.
   const permission_object& create_permission(account_name account, permission_name name, permission_id_type parent,
                                              const authority& auth, bool transient_trx,
                                              jx::time_point created_at = jx::time_point());
   /// Replaces the authority and stamps the pending block time.
   void modify_permission(const permission_object& permission, const authority& auth, bool transient_trx);
   /// Removes a permission without children, with its usage row.
   void remove_permission(const permission_object& permission, bool transient_trx);
   void update_permission_usage(const permission_object& permission);
   jx::time_point get_permission_last_used(const permission_object& permission) const;

   /// The permission (actor, permission), or null when there is none. An empty actor or
   /// permission name throws invalid_permission.
   const permission_object* find_permission(const permission_level& level) const;
   /// As find_permission, but an absent permission throws permission_query_exception.
   const permission_object& get_permission(const permission_level& level) const;

   /// The permission linked to (account, code, action), else to (account, code, any action).
   std::optional<permission_name> lookup_linked_permission(account_name account, account_name code,
                                                           name action) const;
   /// The permission an action requires at least: the linked one, "active" without a link,
   /// none for a link to "korvo.any". Refused for the permission-changing system actions.
   std::optional<permission_name> lookup_minimum_permission(account_name account, account_name code,
                                                            name action) const;

   /// True when `holder` is `required` or one of its ancestors in the same account's tree.
   bool permission_satisfies(const permission_object& holder, const permission_object& required) const;

   using key_set = boost::container::flat_set<jx::crypto::public_key>;
   using permission_level_set = boost::container::flat_set<permission_level>;

   /// Checks every authorization the actions declare: that it is allowed for its action (the
   /// minimum permission, or the system actions' own rules) and that the provided keys,
   /// permissions and delay satisfy it; unless `permit_unused_keys`, that every key took part.
   /// `check_only` makes the last two outcomes silent. Levels in `already_satisfied` are not
   /// evaluated. A delay at or above the chain's maximum satisfies every wait.
   void check_authorization(const std::vector<action>& actions, const key_set& provided_keys,
                            const permission_level_set& provided_permissions, jx::microseconds provided_delay,
                            const std::function<void()>& checktime, bool permit_unused_keys, bool check_only = false,
                            const permission_level_set& already_satisfied = permission_level_set()) const;
   /// Checks one permission against the provided keys, permissions and delay.
   void check_authorization(account_name account, permission_name permission, const key_set& provided_keys,
                            const permission_level_set& provided_permissions, jx::microseconds provided_delay,
                            const std::function<void()>& checktime, bool permit_unused_keys) const;
   /// The available keys needed to satisfy every authorization the transaction's actions declare.
   key_set get_required_keys(const transaction& trx, const key_set& available_keys,
                             jx::microseconds provided_delay = jx::microseconds(0)) const;

   /// The permission-changing system actions: each accepts exactly one declared authorization
   /// and decides which permission it must satisfy; refusals throw.
   void check_updateauth_authorization(const updateauth& update, const std::vector<permission_level>& auths) const;
   void check_deleteauth_authorization(const deleteauth& del, const std::vector<permission_level>& auths) const;
   void check_linkauth_authorization(const linkauth& link, const std::vector<permission_level>& auths) const;
   void check_unlinkauth_authorization(const unlinkauth& unlink, const std::vector<permission_level>& auths) const;
   /// Also returns how long the canceled deferred transaction was delayed.
   jx::microseconds check_canceldelay_authorization(const canceldelay& cancel,
                                                    const std::vector<permission_level>& auths) const;

 private:
   authorization_controller& _control;
   tovarix::database& _db;
};

}  // namespace korvo::chain
