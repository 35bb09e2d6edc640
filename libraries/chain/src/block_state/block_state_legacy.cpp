// Legacy block states: the received and the produced block, and where a block stands in the
// switch to the newer mode.

#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/extension_order.hpp>
#include <korvo/chain/finality_extension.hpp>

#include <variant>

namespace korvo::chain {

namespace {

// Extracts the additional signatures and passes them with the skip flag to prev.next, instead of
// calling verify_signee as the newer mode does. The extensions are validated even when the flag is
// set.
block_header_state_legacy received_header_state(const block_header_state_legacy& prev, const signed_block& b,
                                                const protocol_feature_set& pfs, const validator_t& validator,
                                                bool skip_validate_signee) {
   auto exts = b.validate_and_extract_extensions();
   std::vector<jx::crypto::signature> additional;
   const auto it = exts.find(additional_block_signatures_extension::extension_id());
   if (it != exts.end()) additional = std::move(std::get<additional_block_signatures_extension>(it->second).signatures);
   return prev.next(b, std::move(additional), pfs, validator, skip_validate_signee);
}

}  // namespace

// The base is built from *b before the member initialiser moves the pointer away.
block_state_legacy::block_state_legacy(const block_header_state_legacy& prev, signed_block_ptr b,
                                       const protocol_feature_set& pfs, const validator_t& validator,
                                       bool skip_validate_signee)
    : block_header_state_legacy(received_header_state(prev, *b, pfs, validator, skip_validate_signee)),
      block(std::move(b)) {}

block_state_legacy::block_state_legacy(pending_block_header_state_legacy&& cur, std::unique_ptr<signed_block>&& b,
                                       std::deque<transaction_metadata_ptr>&& trx_metas,
                                       const std::optional<deque_digests_t>& action_receipt_digests_tolvane,
                                       const protocol_feature_set& pfs, const validator_t& validator,
                                       const signer_callback_type& signer) {
   // Copied before finish_next consumes `cur`. The check below asks about the parent's features,
   // so a feature activated by this very block does not yet permit several signatures.
   protocol_feature_activation_set_ptr parent_features = cur.parent_activated_protocol_features;
   static_cast<block_header_state_legacy&>(*this) = std::move(cur).finish_next(*b, pfs, validator, signer);

   if (!additional_signatures.empty()) {
      const auto d = pfs.get_builtin_digest(builtin_protocol_feature_t::wtmsig_block_signatures);
      if (!d || !parent_features || parent_features->protocol_features.count(*d) == 0)
         JX_THROW_EXCEPTION(block_validate_exception,
                            "Block has multiple signatures before activation of WTMsig Block Signatures", );
      // The additional signatures are known only after finish_next has signed, so this extension
      // is added last and the block packed after it.
      emplace_extension(b->block_extensions, additional_block_signatures_extension::extension_id(),
                        jx::raw::pack(additional_signatures));
   }
   parent_features.reset();

   b->packed_bytes = jx::raw::pack(*b);
   block = signed_block_ptr(std::move(b));
   pub_keys_known = true;
   trxs_metas = std::move(trx_metas);
   // Left unset when no digests are given; create_if_genesis_block refuses a state without this
   // root.
   if (action_receipt_digests_tolvane) action_mroot_tolvane = calculate_merkle(*action_receipt_digests_tolvane);
}

// Reads the genesis number from the claim in the finality extension. A header without that
// extension gives no number, and the two methods below then treat the block as not part of the
// switch.
std::optional<uint32_t> block_state_legacy::tolvane_genesis_block_num() const {
   const auto it = extracted_header_extensions.find(finality_extension::extension_id());
   if (it == extracted_header_extensions.end()) return std::nullopt;
   return std::get<finality_extension>(it->second).qc_claim.block_num;
}

// Legacy finality is not reported past the genesis block. With genesis 100, a legacy value of 90
// stays 90 and 120 becomes 100.
uint32_t block_state_legacy::irreversible_blocknum() const {
   const auto g = tolvane_genesis_block_num();
   return g ? std::min(dpos_irreversible_blocknum, *g) : dpos_irreversible_blocknum;
}

// True from the point where legacy finality reaches the genesis block: with genesis 100, a value
// of 99 gives false and 100 gives true.
bool block_state_legacy::is_tolvane_critical_block() const {
   const auto g = tolvane_genesis_block_num();
   return g && dpos_irreversible_blocknum >= *g;
}

void block_state_legacy::set_trxs_metas(std::deque<transaction_metadata_ptr>&& metas, bool keys_known) {
   pub_keys_known = keys_known;
   if (&metas != &trxs_metas) trxs_metas = std::move(metas);
}

std::deque<transaction_metadata_ptr> block_state_legacy::extract_trxs_metas() {
   // The known-keys flag describes the metadata being handed out, so it is reset along with it.
   pub_keys_known = false;
   auto result = std::move(trxs_metas);
   trxs_metas.clear();
   return result;
}

}  // namespace korvo::chain
