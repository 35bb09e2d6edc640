// The controller's snapshots: loading its state from a snapshot, writing its state into one
// (or into the integrity hash) and the block states that make up the block-state row. The
// walk and the loader work on a snapshot_state; here that state is a view over the
// controller's own database, managers, chain head and transition state.

#include "controller_impl.hpp"

#include <korvo/chain/controller/state_snapshot.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/scoped_exit.hpp>

namespace korvo::chain {

namespace {

/// A snapshot_state over the controller. The chain head and the transition state are shared
/// pointers copied in; a load copies them back (see read_from_snapshot).
struct controller_snapshot_view {
   snapshot_state state;

   explicit controller_snapshot_view(controller_impl& control)
       : state(control.db, control.auth_manager, control.limits_manager, control.chain_id) {
      state.chain_head = control.chain_head;
      state.transition_block_state = control.chain_head_transition_block;
      state.snapshot_head_block = control.snapshot_head_block_num;
      state.build_transition_block = [&control](const block_state_legacy_ptr& head) {
         return control.get_transition_tolvane_block(head);
      };
      state.has_pending_block = [&control] { return control.pending.has_value(); };
      // Never cut short: the written transaction section must hold no expired entry.
      state.clear_expired_input_transactions = [&control] {
         control.clear_expired_input_transactions(jx::time_point::maximum());
      };
   }
};

}  // namespace

std::pair<block_state_legacy_ptr, block_state_ptr> controller_impl::read_from_snapshot(
    const std::shared_ptr<snapshot_reader>& snapshot, uint32_t blog_start, uint32_t blog_end) {
   controller_snapshot_view view(*this);
   // The head is the controller's from the moment it is read, also when a later step fails.
   auto keep_head = jx::make_scoped_exit([&] {
      chain_head = view.state.chain_head;
      chain_head_transition_block = view.state.transition_block_state;
      snapshot_head_block_num = view.state.snapshot_head_block;
   });
   return korvo::chain::read_from_snapshot(view.state, snapshot, blog_start, blog_end);
}

void controller_impl::add_to_snapshot(const std::shared_ptr<snapshot_writer>& snapshot) {
   controller_snapshot_view view(*this);
   korvo::chain::add_to_snapshot(view.state, snapshot);
}

digest_type controller_impl::calculate_integrity_hash() {
   controller_snapshot_view view(*this);
   return korvo::chain::calculate_integrity_hash(view.state);
}

std::pair<block_state_legacy_ptr, block_state_ptr> controller_impl::get_block_state_to_snapshot() const {
   if (!chain_head.is_valid()) JX_THROW_EXCEPTION(snapshot_exception, "cannot write a snapshot without a chain head");
   return std::visit(
       [this](const auto& head) -> std::pair<block_state_legacy_ptr, block_state_ptr> {
          using T = std::decay_t<decltype(head)>;
          if constexpr (std::is_same_v<T, block_state_ptr>) {
             return {nullptr, head};
          } else {
             if (head->header.contains_header_extension(finality_extension::extension_id()))
                return {head, get_transition_tolvane_block(head)};
             return {head, nullptr};
          }
       },
       chain_head.internal());
}

void controller::write_snapshot(const std::shared_ptr<snapshot_writer>& writer) {
   if (my->pending)
      JX_THROW_EXCEPTION(block_validate_exception, "cannot take a consistent snapshot with a pending block", );
   my->writing_snapshot = true;
   auto clear_flag = jx::make_scoped_exit([this] { my->writing_snapshot = false; });
   my->add_to_snapshot(writer);
}

jx::sha256 controller::calculate_integrity_hash() { return my->calculate_integrity_hash(); }

chain_id_type controller::extract_chain_id(snapshot_reader& snapshot) { return korvo::chain::extract_chain_id(snapshot); }

std::optional<chain_id_type> controller::extract_chain_id_from_db(const std::filesystem::path& state_dir) {
   return korvo::chain::extract_chain_id_from_db(state_dir);
}

}  // namespace korvo::chain
