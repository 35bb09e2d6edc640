#include "startup_seams.hpp"

#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {
namespace {

[[noreturn]] void refuse_block(const signed_block_ptr& b) {
   JX_THROW_EXCEPTION(misc_exception, "block application is not available in this build; cannot replay block ${n}",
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

class refusing_snapshot_loading_t final : public snapshot_loading {
 public:
   std::pair<block_state_legacy_ptr, block_state_ptr> read_from_snapshot(controller_impl&,
                                                                         const std::shared_ptr<snapshot_reader>&,
                                                                         uint32_t, uint32_t) override {
      JX_THROW_EXCEPTION(snapshot_exception, "snapshot loading is not available in this build", );
   }
   jx::sha256 calculate_integrity_hash(controller_impl&) override {
      JX_THROW_EXCEPTION(snapshot_exception, "the integrity hash is not available in this build", );
   }
};

}  // namespace

block_application& refusing_block_application() {
   static refusing_block_application_t instance;
   return instance;
}

snapshot_loading& refusing_snapshot_loading() {
   static refusing_snapshot_loading_t instance;
   return instance;
}

}  // namespace korvo::chain
