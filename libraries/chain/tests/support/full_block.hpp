/*
 * Builds one signed block in memory for tests, together with the packed transaction inside it.
 * Keys and digests come from hashing short labels, so a label is the only input that has to stay
 * fixed for the bytes to stay the same. The work runs from the inside out: the transaction is
 * filled, packed, signed and compressed, then the block header is filled, then the receipts are
 * added. Signatures over the block id follow the header, block extensions follow those, and the
 * packed bytes are taken last. A new field has to be set before the step that hashes or packs it.
 */
#pragma once
// A signed block that carries every optional part a printed block can show: a legacy
// producer schedule, activated protocol features, a new producer schedule, the finality
// header extension, additional signatures, a quorum certificate with a pending policy
// signature, and a zlib-compressed deferred transaction with context-free data and
// actions. Everything is derived from fixed seeds, so the block is the same on every run.

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/producer_schedule_change_extension.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/crypto/private_key.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>

#include <bls12-381/bls12-381.hpp>

#include <memory>
#include <string>
#include <vector>

namespace korvo::chain::test_support {

// The SHA-256 of the label serves as the private key itself, so equal labels give equal keys and
// changing a label changes every signature made with it.
inline jx::crypto::private_key seeded_key(const std::string& seed) {
   return jx::crypto::private_key::regenerate(jx::sha256::hash(seed));
}

// This is the fixed generator point of G2, not the result of signing. It gives the field a
// well-formed value, but no key or message stands behind it.
inline jx::crypto::blslib::bls_aggregate_signature seeded_bls_signature() {
   return jx::crypto::blslib::bls_aggregate_signature(bls12_381::g2::one());
}

inline action make_action(const char* account, const char* act, std::vector<char> data) {
   return action(std::vector<permission_level>{{name(account), name("active")}}, name(account), name(act),
                 std::move(data));
}

/// The deferred, compressed transaction with context-free data that the full block carries.
inline packed_transaction full_packed_transaction() {
   transaction t;
   t.expiration = jx::time_point_sec(1700000123u);
   t.ref_block_num = 41;
   t.ref_block_prefix = 0xdeadbeef;
   t.max_net_usage_words = 300;
   t.max_cpu_usage_ms = 7;
   t.delay_sec = 5;
   t.context_free_actions.push_back(make_action("cfa.account", "cfaction", {}));
   t.actions.push_back(make_action("alice", "transfer", {0x01, 0x02, char(0xff)}));
   t.actions.push_back(make_action("bob", "setcode", {0x00, 0x61, 0x73, 0x6d}));
   // The 128-bit value is 2^100 + 7, so its high 64-bit word is 2^36 and its low word is 7. A
   // printer or packer that kept just one word would show a different number.
   deferred_transaction_generation_context gen(jx::sha256::hash(std::string("sender trx")),
                                               (static_cast<unsigned __int128>(1) << 100) + 7, name("sender"));
   t.transaction_extensions.emplace_back(deferred_transaction_generation_context::extension_id(), jx::raw::pack(gen));
   const std::vector<char> packed = jx::raw::pack(t);
   // The id is signed once all fields and the extension are in place. Changing `t` after this
   // point would leave the signature on a different id, and a change after the packing above would
   // also be absent from the bytes.
   std::vector<jx::crypto::signature> sigs{seeded_key("trx signer").sign(t.id())};
   // Two segments, one of two bytes and one empty, so output has to keep an empty segment as an
   // entry of its own.
   std::vector<std::vector<char>> cfd{{char(0xca), char(0xfe)}, {}};
   // The bytes are compressed here, and the enum value says so; the two have to change together.
   return packed_transaction(zlib_compress(packed), std::move(sigs), std::move(cfd),
                             packed_transaction::compression_type::zlib);
}

inline signed_block_ptr full_block() {
   auto b = std::make_shared<signed_block>();
   b->timestamp = block_timestamp_type(123456);
   b->producer = name("producer.b");
   b->confirmed = 3;
   b->previous = jx::sha256::hash(std::string("parent"));
   // Both roots are hashes of labels and are not computed from the receipts added below.
   b->transaction_mroot = jx::sha256::hash(std::string("trx mroot"));
   b->action_mroot = jx::sha256::hash(std::string("action mroot"));
   b->schedule_version = 2;
   legacy::producer_schedule_type legacy_schedule;
   legacy_schedule.version = 3;
   legacy_schedule.producers.push_back({name("producer.b"), seeded_key("legacy key").get_public_key()});
   b->new_producers = legacy_schedule;

   protocol_feature_activation pfa;
   pfa.protocol_features = {jx::sha256::hash(std::string("feature one")), jx::sha256::hash(std::string("feature two"))};
   b->header_extensions.emplace_back(protocol_feature_activation::extension_id(), jx::raw::pack(pfa));
   producer_authority_schedule sched;
   sched.version = 4;
   sched.producers.push_back(
      {name("producer.c"), block_signing_authority_v0{1, {{seeded_key("new key").get_public_key(), 1}}}});
   b->header_extensions.emplace_back(producer_schedule_change_extension::extension_id(),
                                     jx::raw::pack(producer_schedule_change_extension(sched)));
   finality_extension fin;
   // Claims block 122, the same number the quorum certificate below carries.
   fin.qc_claim = qc_claim_t{122, true};
   b->header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(fin));

   // One receipt holds a bare transaction id and the other a whole packed transaction, so both
   // forms of the receipt's content appear, each with its own status.
   transaction_receipt by_id(jx::sha256::hash(std::string("input trx")));
   by_id.status = transaction_receipt_header::soft_fail;
   by_id.cpu_usage_us = 150;
   by_id.net_usage_words = 12;
   b->transactions.push_back(by_id);
   transaction_receipt packed(full_packed_transaction());
   packed.status = transaction_receipt_header::delayed;
   packed.cpu_usage_us = 900;
   packed.net_usage_words = 40;
   b->transactions.push_back(std::move(packed));

   // The header has to be complete by here, since a later change to anything the id covers would
   // leave both block signatures on an old id.
   b->producer_signature = seeded_key("producer key").sign(b->calculate_id());
   additional_block_signatures_extension more;
   more.signatures = {seeded_key("extra key").sign(b->calculate_id())};
   b->block_extensions.emplace_back(additional_block_signatures_extension::extension_id(), jx::raw::pack(more));
   quorum_certificate_extension qce;
   qce.qc.block_num = 122;
   qce.qc.active_policy_sig.strong_votes = vote_bitset_t(std::string("101"));
   qce.qc.active_policy_sig.sig = seeded_bls_signature();
   qc_sig_t pending;
   // The active policy signature has strong votes set and this one has weak votes, so both kinds
   // appear in the block.
   pending.weak_votes = vote_bitset_t(std::string("01"));
   pending.sig = seeded_bls_signature();
   qce.qc.pending_policy_sig = pending;
   b->block_extensions.emplace_back(quorum_certificate_extension::extension_id(), jx::raw::pack(qce));
   // Packed last, so that the cached bytes include the producer signature and both block
   // extensions.
   b->packed_bytes = pack_signed_block(*b);
   return b;
}

}  // namespace korvo::chain::test_support
