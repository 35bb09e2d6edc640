/*
 * Puts a producer's signatures on a block and checks a block's signatures against the keys and
 * weights of a signing authority. Signing asks the caller's signer for signatures, runs them
 * through the same check that received blocks get, and only then writes the surplus ones into a
 * block extension. The check recovers public keys from the signatures and the block id, and
 * reports failure by throwing.
 */
#include <korvo/chain/block_signing.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/extension_order.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/io/raw.hpp>
#include <jx/static_variant.hpp>

#include <limits>
#include <set>

namespace korvo::chain::detail {

void sign(signed_block& block, const jx::sha256& block_id, const signer_callback_type& signer,
          const block_signing_authority& valid_block_signing_authority) {
   auto sigs = signer(block_id);
   if (sigs.empty()) JX_THROW_EXCEPTION(no_block_signatures, "Signer returned no signatures", );
   // The last signature goes into the header's producer slot and the rest keep their order: of
   // three signatures, the third is the producer's and the first two end up in the extension.
   block.producer_signature = sigs.back();
   sigs.pop_back();
   verify_signee(block.producer_signature, block_id, sigs, valid_block_signing_authority);
   inject_additional_signatures(block, sigs);
}

void inject_additional_signatures(signed_block& block, const std::vector<jx::crypto::signature>& additional_signatures) {
   if (additional_signatures.empty()) return;
   emplace_extension(block.block_extensions, additional_block_signatures_extension::extension_id(),
                     jx::raw::pack(additional_signatures));
}

void verify_signee(const jx::crypto::signature& producer_signature, const jx::sha256& block_id,
                   const std::vector<jx::crypto::signature>& additional_signatures,
                   const block_signing_authority& valid_block_signing_authority) {
   const auto& auth = std::get<block_signing_authority_v0>(valid_block_signing_authority);
   const uint64_t num_keys = auth.keys.size();
   const uint64_t num_block_signatures = 1 + uint64_t(additional_signatures.size());
   // Comes before key recovery, so an oversized signature list is refused without recovering a
   // single key.
   if (num_block_signatures > num_keys)
      JX_THROW_EXCEPTION(wrong_signing_key,
                         "number of block signatures (${num_block_signatures}) exceeds number of keys (${num_keys}) in "
                         "block signing authority: ${authority}",
                         ("num_block_signatures", num_block_signatures)("num_keys", num_keys)(
                             "authority", valid_block_signing_authority));

   std::set<jx::crypto::public_key> keys;
   keys.insert(jx::crypto::public_key(producer_signature, block_id, true));
   for (const auto& s : additional_signatures) {
      auto key = jx::crypto::public_key(s, block_id, true);
      if (!keys.insert(key).second)
         JX_THROW_EXCEPTION(wrong_signing_key, "block signed by same key twice: ${key}", ("key", key));
   }

   uint32_t weight = 0;
   uint64_t matched = 0;
   for (const auto& kw : auth.keys) {
      if (!keys.count(kw.key)) continue;
      ++matched;
      // Adding stops at the threshold and is capped at the room left, so the 32-bit sum cannot
      // wrap: at weight 4294967290, a key of weight 10 adds only 5. The matched count still covers
      // the remaining keys.
      if (weight < auth.threshold) {
         const uint32_t room = std::numeric_limits<uint32_t>::max() - weight;
         weight += kw.weight < room ? kw.weight : room;
      }
   }

   const std::vector<jx::crypto::public_key> signing_keys(keys.begin(), keys.end());
   // Each recovered key must belong to the authority. One stray key fails the block even when the
   // others already reach the threshold.
   if (matched != keys.size())
      JX_THROW_EXCEPTION(wrong_signing_key,
                         "block signed by unexpected key: ${signing_keys}, expected: ${authority}. ${c} != ${s}",
                         ("signing_keys", signing_keys)("authority", valid_block_signing_authority)("c", matched)(
                             "s", uint64_t(keys.size())));
   if (weight < auth.threshold)
      JX_THROW_EXCEPTION(wrong_signing_key,
                         "block signatures ${signing_keys} do not satisfy the block signing authority: ${authority}",
                         ("signing_keys", signing_keys)("authority", valid_block_signing_authority));
}

}  // namespace korvo::chain::detail
