// Checks of the state database, the pending block's time and abort, the protocol feature
// check of blocks, the clean-up of expired input transactions and the classification of
// subjective failures.

#include "controller_impl.hpp"

#include <korvo/chain/controller/expired_transactions.hpp>
#include <korvo/chain/controller/feature_activation.hpp>
#include <korvo/chain/controller/protocol_feature_checks.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/log/logger.hpp>

namespace korvo::chain {

// Holds small guards and clean-up steps that other parts of the controller call around block work.
// Several are thin members over a function of the same name in the namespace, called with its full
// name because the plain name would find the member itself. The state they share is the optional
// pending block and chain_head: time comes from pending while it is being built, and abort_block
// drops it and returns to the head.
void controller_impl::validate_db_version(const tovarix::database& db) { korvo::chain::validate_db_version(db); }

void controller_impl::validate_db_available_size() const {
   const auto free = db.get_free_memory();
   const auto guard = configuration.state_guard_size;
   // Free memory equal to the guard still passes; only less than the guard is refused.
   if (free < guard)
      JX_THROW_EXCEPTION(database_guard_exception, "database free: ${f}, guard size: ${g}", ("f", free)("g", guard));
}

block_timestamp_type controller_impl::pending_block_timestamp() const {
   // Callers such as validate_expiration and preactivate_feature rely on this throw instead of
   // testing for a pending block themselves.
   if (!pending) JX_THROW_EXCEPTION(block_validate_exception, "no pending block", );
   return pending->timestamp();
}

bool controller_impl::failure_is_subjective(const jx::exception& e) const {
   // The choice goes by the exception's code and not by its C++ type, so an exception with a code
   // of its own that derives from a listed one counts as objective until its code is added here.
   switch (e.code()) {
      case block_net_usage_exceeded::code_value:
      case block_cpu_usage_exceeded::code_value:
      case deadline_exception::code_value:
      case greylist_net_usage_exceeded::code_value:
      case greylist_cpu_usage_exceeded::code_value:
      case leeway_deadline_exception::code_value:
      case subjective_block_production_exception::code_value:
      case sig_variable_size_limit_exception::code_value:
      case actor_whitelist_exception::code_value:
      case actor_blacklist_exception::code_value:
      case contract_whitelist_exception::code_value:
      case contract_blacklist_exception::code_value:
      case action_blacklist_exception::code_value:
      case key_blacklist_exception::code_value:
         return true;
      default:
         return false;
   }
}

void controller_impl::check_protocol_features(block_timestamp_type timestamp,
                                              const boost::container::flat_set<digest_type>& currently_activated,
                                              const std::vector<digest_type>& new_features) const {
   korvo::chain::check_protocol_features(feature_manager.get_protocol_feature_set(), timestamp, currently_activated,
                                         new_features);
}

std::deque<transaction_metadata_ptr> controller_impl::abort_block() {
   std::deque<transaction_metadata_ptr> applied_trxs;
   if (pending) {
      // The transactions have to be taken out before the reset, which destroys the stage that
      // holds them.
      applied_trxs = pending->extract_trx_metas();
      pending.reset();  // the stage first, then the session that undoes the block's changes
      // The pending block may have activated features one number above the head, so the feature
      // manager is wound back to the head. With the head at 100, activations made for block 101
      // are forgotten. chain_head must already be the block to return to, which is why
      // commit_block restores it before calling here.
      feature_manager.popped_blocks_to(chain_head.block_num());
   }
   // Empty when there was no pending block, so calling this twice does no harm.
   return applied_trxs;
}

void controller_impl::clear_expired_input_transactions(const jx::time_point& deadline) {
   // A completed pending block no longer sets the time; the chain head's timestamp is used then,
   // as it is when nothing is pending.
   const block_timestamp_type reference =
       pending && !pending->is_completed() ? pending->timestamp() : chain_head.timestamp();
   const jx::time_point now = reference.to_time_point();
   const auto result = remove_expired_input_transactions(db, now, deadline, configuration.clock);
   // Tests the size of the list and not the number removed, so a run that found entries but
   // removed none is logged too.
   if (!replaying && result.total > 0) {
      JX_DLOG("removed ${n} expired transactions of the ${t} input dedup list, pending block time ${pt}",
              ("n", result.removed)("t", result.total)("pt", now));
   }
}

ram_trace_hook* controller_impl::ram_trace() const {
   if (deep_mind_logger == nullptr) return nullptr;
   // This method is const and so sees a const member, while the hook is passed on as a pointer to
   // non-const; the cast bridges the two. The pointer stays owned by this object.
   return const_cast<deep_mind_ram_trace*>(&ram_trace_to_deep_mind);
}

int64_t controller_impl::remove_scheduled_transaction(const generated_transaction_object& gto) {
   return remove_generated_transaction(db, limits_manager, ram_trace(), gto);
}

}  // namespace korvo::chain
