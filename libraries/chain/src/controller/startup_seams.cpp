/*
 * Connects the startup interfaces to the controller: calls are forwarded to the controller_impl
 * passed in, and its result comes back unchanged. A block_handle holds either a legacy or a
 * tolvane state, so apply_block and create_block_state visit it to pick the matching overload and,
 * for acceptance, the matching fork database. The implementations hold no state of their own, and
 * two accessor functions hand out one shared instance of each.
 */
#include "startup_seams.hpp"

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

#include <type_traits>
#include <variant>

namespace korvo::chain {
namespace {

// Throws on every path, so a caller that must return a value can end with this call. A null block
// is reported as number 0 instead of being dereferenced.
[[noreturn]] void refuse_received_block(const signed_block_ptr& b) {
   JX_THROW_EXCEPTION(unsupported_feature, "block application is not linked into this build; cannot accept block ${n}",
                      ("n", b ? b->block_num() : 0));
}

class controller_block_application_t final : public block_application {
 public:
   status_t apply_block(controller_impl& control, const block_handle& bsp, controller::block_status s,
                        const controller::trx_metadata_lookup& trx_lookup) override {
      return std::visit([&](const auto& state) { return control.apply_block(state, s, trx_lookup); },
                        bsp.internal());
   }
   // The checks and acceptance of received blocks are the controller's own.
   void verify_legacy_block_invariants(controller_impl& control, const signed_block_ptr& b,
                                       const block_header_state_legacy& prev) override {
      control.verify_legacy_block_invariants(b, prev);
   }
   void verify_transition_block_invariants(controller_impl& control, const signed_block_ptr& b,
                                           const block_header_state_legacy& prev) override {
      control.verify_transition_block_invariants(b, prev);
   }
   std::optional<qc_t> verify_basic_proper_block_invariants(controller_impl& control, const block_id_type& id,
                                                             const signed_block_ptr& b,
                                                             const block_state& prev) override {
      return control.verify_basic_proper_block_invariants(id, b, prev);
   }
   controller::accepted_block_result create_block_state(controller_impl& control, const block_id_type& id,
                                                        const signed_block_ptr& b, const block_handle& prev) override {
      // The parent's kind decides which fork database is used and which kind of state is made. The
      // handle must hold a non-null state, because the parent is dereferenced. The return type is
      // spelled out so that both branches give std::visit the same type.
      return std::visit(
          [&](const auto& parent) -> controller::accepted_block_result {
             using BSP = std::decay_t<decltype(parent)>;
             if constexpr (std::is_same_v<BSP, block_state_legacy_ptr>) {
                return control.fork_db.apply_legacy<controller::accepted_block_result>(
                    [&](fork_database_legacy_t& forkdb) {
                       return control.create_block_state_i(forkdb, id, b, *parent);
                    });
             } else {
                return control.fork_db.apply_tolvane<controller::accepted_block_result>(
                    [&](fork_database_if_t& forkdb) { return control.create_block_state_i(forkdb, id, b, *parent); });
             }
          },
          prev.internal());
   }
};

class controller_snapshot_loading_t final : public snapshot_loading {
 public:
   std::pair<block_state_legacy_ptr, block_state_ptr> read_from_snapshot(controller_impl& control,
                                                                         const std::shared_ptr<snapshot_reader>& snapshot,
                                                                         uint32_t blog_start,
                                                                         uint32_t blog_end) override {
      return control.read_from_snapshot(snapshot, blog_start, blog_end);
   }
};

}  // namespace

// Serves an implementation that does not override acceptance: it throws unsupported_feature, so no
// result is ever returned.
controller::accepted_block_result block_application::create_block_state(controller_impl&, const block_id_type&,
                                                                       const signed_block_ptr& b, const block_handle&) {
   refuse_received_block(b);
}

// Unlike create_block_state, this default does not refuse but forwards to the controller.
// controller_block_application_t has no override of its own and so depends on it.
controller::apply_blocks_result_t block_application::apply_blocks(controller_impl& control,
                                                                  const controller::forked_trx_callback& cb,
                                                                  const controller::trx_metadata_lookup& trx_lookup) {
   return control.apply_blocks(cb, trx_lookup);
}

block_application& controller_block_application() {
   // Built on the first call and kept until the program ends, so the reference may be stored.
   // Controllers can share it because the one to act on comes in as an argument of each call.
   static controller_block_application_t instance;
   return instance;
}

snapshot_loading& controller_snapshot_loading() {
   static controller_snapshot_loading_t instance;
   return instance;
}

}  // namespace korvo::chain
