#pragma once
// What the authorization manager needs of the controller: the time of the block being built
// and the deep-mind handler for permission changes (null when logging is off or the change
// comes from a transient transaction), and whether a builtin protocol feature is active.

#include <korvo/chain/protocol_feature_manager.hpp>

#include <jx/time.hpp>

namespace korvo::chain {

class permission_object;

class authorization_deep_mind {
 public:
   virtual ~authorization_deep_mind() = default;
   virtual void on_create_permission(const permission_object& created) = 0;
   virtual void on_modify_permission(const permission_object& old_value, const permission_object& changed) = 0;
   virtual void on_remove_permission(const permission_object& removed) = 0;
};

class authorization_controller : public builtin_feature_query {
 public:
   virtual ~authorization_controller() = default;
   /// Throws when no block is being built.
   virtual jx::time_point pending_block_time() const = 0;
   virtual authorization_deep_mind* get_deep_mind_logger(bool is_trx_transient) const = 0;
};

}  // namespace korvo::chain
