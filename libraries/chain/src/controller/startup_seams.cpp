#include "startup_seams.hpp"

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {
namespace {

[[noreturn]] void refuse_block(const signed_block_ptr& b) {
   JX_THROW_EXCEPTION(unsupported_feature, "block application is not linked into this build; cannot replay block ${n}",
                      ("n", b ? b->block_num() : 0));
}

[[noreturn]] void refuse_received_block(const signed_block_ptr& b) {
   JX_THROW_EXCEPTION(unsupported_feature, "block application is not linked into this build; cannot accept block ${n}",
                      ("n", b ? b->block_num() : 0));
}

class refusing_block_application_t final : public block_application {
 public:
   status_t apply_block(controller_impl&, const block_handle& bsp, controller::block_status,
                        const controller::trx_metadata_lookup&) override {
      refuse_block(bsp.block());
   }
   void verify_legacy_block_invariants(controller_impl&, const signed_block_ptr& b,
                                       const block_header_state_legacy&) override {
      refuse_block(b);
   }
   void verify_transition_block_invariants(controller_impl&, const signed_block_ptr& b,
                                           const block_header_state_legacy&) override {
      refuse_block(b);
   }
   std::optional<qc_t> verify_basic_proper_block_invariants(controller_impl&, const block_id_type&,
                                                             const signed_block_ptr& b, const block_state&) override {
      refuse_block(b);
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

controller::accepted_block_result block_application::create_block_state(controller_impl&, const block_id_type&,
                                                                       const signed_block_ptr& b, const block_handle&) {
   refuse_received_block(b);
}

controller::apply_blocks_result_t block_application::apply_blocks(controller_impl&, const controller::forked_trx_callback&,
                                                                  const controller::trx_metadata_lookup&) {
   JX_THROW_EXCEPTION(unsupported_feature, "${what} is not linked into this build",
                      ("what", "applying blocks from the fork database"));
}

block_application& refusing_block_application() {
   static refusing_block_application_t instance;
   return instance;
}

snapshot_loading& controller_snapshot_loading() {
   static controller_snapshot_loading_t instance;
   return instance;
}

}  // namespace korvo::chain
