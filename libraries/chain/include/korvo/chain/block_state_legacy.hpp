#pragma once
// A block of the legacy mode with what the node keeps about it while it is reversible: its
// header state, the signed block, whether it was applied, its transactions' metadata and,
// during the switch to the newer mode, its action root in the newer form.
//
// Packed (fork database file, chain head file): the header state's fourteen fields, then
// block, validated, action_mroot_tolvane. The header's extensions are decoded again after a
// read; `pub_keys_known` and `trxs_metas` are not stored.

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_header_state_legacy.hpp>
#include <korvo/chain/merkle.hpp>
#include <korvo/chain/copyable_atomic.hpp>
#include <korvo/chain/packed_fields.hpp>
#include <korvo/chain/signed_block_ptr_codec.hpp>
#include <korvo/chain/transaction_metadata.hpp>
#include <korvo/chain/shared_ptr_codec.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>

#include <deque>
#include <memory>
#include <optional>

namespace korvo::chain {

struct block_state_legacy : block_header_state_legacy {
   signed_block_ptr block;
   copyable_atomic<bool> validated{false};
   std::optional<jx::sha256> action_mroot_tolvane;

   // ---- run-time members, never stored ----
   bool pub_keys_known = false;
   std::deque<transaction_metadata_ptr> trxs_metas;

   block_state_legacy() = default;
   /// A block received or read back: its extensions are decoded (always), then the header
   /// state is derived from the parent's with the block's additional signatures.
   block_state_legacy(const block_header_state_legacy& prev, signed_block_ptr b, const protocol_feature_set& pfs,
                      const validator_t& validator, bool skip_validate_signee);
   /// A block produced here: completes and signs the pending state, adds the extra signatures
   /// as block extension 2 and keeps the block's packed bytes. With the digests of the action
   /// receipts in the newer form, keeps their merkle root.
   block_state_legacy(pending_block_header_state_legacy&& cur, std::unique_ptr<signed_block>&& b,
                      std::deque<transaction_metadata_ptr>&& trx_metas,
                      const std::optional<deque_digests_t>& action_receipt_digests_tolvane,
                      const protocol_feature_set& pfs, const validator_t& validator, const signer_callback_type& signer);

   /// The block the switch to the newer mode started at, as this block's header claims it.
   std::optional<uint32_t> tolvane_genesis_block_num() const;
   /// dpos_irreversible_blocknum, never past the genesis block of the switch once known.
   uint32_t irreversible_blocknum() const;
   /// The legacy irreversibility rule has reached the genesis block of the switch.
   bool is_tolvane_critical_block() const;

   void set_trxs_metas(std::deque<transaction_metadata_ptr>&& metas, bool keys_known);
   std::deque<transaction_metadata_ptr> extract_trxs_metas();
   bool is_pub_keys_recovered() const { return pub_keys_known; }
};

using block_state_legacy_ptr = std::shared_ptr<block_state_legacy>;

}  // namespace korvo::chain

namespace jx {
template <>
struct get_typename<korvo::chain::block_state_legacy> {
   static const char* name() { return "korvo::chain::block_state_legacy"; }
};
}  // namespace jx

namespace jx::raw {

template <>
struct codec<korvo::chain::block_state_legacy> {
   using state = korvo::chain::block_state_legacy;
   using header_state = korvo::chain::block_header_state_legacy;

   template <typename Stream>
   static void pack(Stream& s, const state& v) {
      jx::reflector<header_state>::visit(detail::pack_member_visitor<Stream, header_state>{s, v});
      raw::pack(s, v.block);
      raw::pack(s, v.validated);
      raw::pack(s, v.action_mroot_tolvane);
   }

   /// Reads in place; the header's extensions are decoded after the last field (a failure
   /// there leaves the old decoded extensions).
   template <typename Stream>
   static void unpack(Stream& s, state& v) {
      try {
         header_state& h = v;
         jx::reflector<header_state>::visit(detail::unpack_member_visitor<Stream, header_state>{s, h});
         detail::unpack_named_field(s, "block", v.block);
         detail::unpack_named_field(s, "validated", v.validated);
         detail::unpack_named_field(s, "action_mroot_tolvane", v.action_mroot_tolvane);
         v.extracted_header_extensions = v.header.validate_and_extract_header_extensions();
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::block_state_legacy", __LINE__);
      }
   }
};

template <>
struct codec<korvo::chain::block_state_legacy_ptr>
    : korvo::chain::fresh_shared_codec<korvo::chain::block_state_legacy> {};

}  // namespace jx::raw
