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

   uint32_t irreversible_blocknum() const { return dpos_irreversible_blocknum; }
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
