#pragma once
// Signing the blocks this node produces in the newer consensus mode, and checking the
// signatures of received ones. The signed digest is the block id. The last signature the
// signer returns is the producer signature; the ones before it, in order, travel in block
// extension 2. Together they must come from distinct keys of the producer's block signing
// authority whose weights reach its threshold.

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_signing_authority.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/crypto/signature.hpp>

#include <functional>
#include <vector>

namespace korvo::chain {

using signer_callback_type = std::function<std::vector<jx::crypto::signature>(const jx::sha256&)>;

namespace detail {

/// Asks the signer for the signatures of `block_id`, sets the producer signature, checks
/// all signatures against `valid_block_signing_authority` and stores the others in the block.
/// no_block_signatures when the signer returns none; the errors of verify_signee.
void sign(signed_block& block, const jx::sha256& block_id, const signer_callback_type& signer,
          const block_signing_authority& valid_block_signing_authority);

/// Stores the signatures beyond the producer's as block extension 2 (nothing when empty).
void inject_additional_signatures(signed_block& block, const std::vector<jx::crypto::signature>& additional_signatures);

/// Returns when the signatures come from distinct keys of the authority whose weights reach
/// its threshold; wrong_signing_key otherwise.
void verify_signee(const jx::crypto::signature& producer_signature, const jx::sha256& block_id,
                   const std::vector<jx::crypto::signature>& additional_signatures,
                   const block_signing_authority& valid_block_signing_authority);

}  // namespace detail

}  // namespace korvo::chain
