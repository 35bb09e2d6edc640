#pragma once
// Test helper: small chains of header and block states of the newer mode, built from a
// genesis state by the real `next`, with producers whose keys sign.

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>

#include <jx/crypto/private_key.hpp>

#include <bls12-381/bls12-381.hpp>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

namespace tolvane_test {

using namespace korvo::chain;

inline jx::crypto::private_key key(const std::string& seed) {
   return jx::crypto::private_key::regenerate(jx::sha256::hash(seed));
}

inline producer_authority producer(const std::string& n) {
   return producer_authority{name(n), block_signing_authority_v0{1, {{key(n).get_public_key(), 1}}}};
}

/// A finalizer whose key is a multiple of the generator picked by the seed: distinct seeds
/// give distinct valid keys.
inline finalizer_authority finalizer(const std::string& seed, uint64_t weight = 1) {
   const auto h = jx::sha256::hash(seed);
   uint64_t k = 0;
   std::memcpy(&k, h.data(), sizeof(k));
   const auto bytes =
       bls12_381::g1::one().scale(std::array<uint64_t, 1>{k | 1}).toAffineBytesLE(bls12_381::from_mont::yes);
   return finalizer_authority{seed, weight, jx::crypto::blslib::bls_public_key(std::span<const uint8_t, 96>(bytes))};
}

inline finalizer_policy_ptr finalizer_policy_of(uint32_t generation, std::vector<std::string> seeds) {
   auto p = std::make_shared<finalizer_policy>();
   p->generation = generation;
   for (const auto& s : seeds) p->finalizers.push_back(finalizer(s));
   p->threshold = p->finalizers.size() * 2 / 3 + 1;
   return p;
}

inline proposer_policy_ptr proposer_policy_of(uint32_t version, std::vector<std::string> names,
                                              uint32_t proposal_slot = 0) {
   auto p = std::make_shared<proposer_policy>();
   p->proposal_time = block_timestamp_type(proposal_slot);
   p->proposer_schedule.version = version;
   for (const auto& n : names) p->proposer_schedule.producers.push_back(producer(n));
   return p;
}

inline block_id_type id_with_num(uint32_t num, const std::string& tag) {
   block_id_type id = jx::sha256::hash(tag);
   auto* d = reinterpret_cast<unsigned char*>(id.data());
   d[0] = static_cast<unsigned char>(num >> 24);
   d[1] = static_cast<unsigned char>(num >> 16);
   d[2] = static_cast<unsigned char>(num >> 8);
   d[3] = static_cast<unsigned char>(num);
   return id;
}

/// The first header state of the newer mode at block `num`, slot `slot`, produced by
/// "alice" of a one-producer schedule, with a one-finalizer policy of generation 1.
inline block_header_state genesis(uint32_t num = 10, uint32_t slot = 120) {
   block_header_state s;
   s.header.timestamp = block_timestamp_type(slot);
   s.header.producer = name("alice");
   s.header.previous = id_with_num(num - 1, "parent");
   finality_extension f;
   f.qc_claim = {num, false};
   s.header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
   s.extracted_header_extensions = s.header.validate_and_extract_header_extensions();
   s.block_id = s.header.calculate_id();
   s.activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   s.core = finality_core::create_core_for_genesis_block(s.block_id, s.header.timestamp);
   s.active_finalizer_policy = finalizer_policy_of(1, {"f1"});
   s.active_proposer_policy = proposer_policy_of(1, {"alice"});
   s.last_pending_finalizer_policy_digest = s.active_finalizer_policy->digest();
   s.last_pending_finalizer_policy_start_timestamp = s.header.timestamp;
   s.finalizer_policy_generation = 1;
   return s;
}

/// The input of the child of `parent` one slot later, claiming `claim`.
inline block_header_state_input input_for(const block_header_state& parent, qc_claim_t claim,
                                          const std::string& producer_name = "alice") {
   block_header_state_input in;
   in.parent_id = parent.block_id;
   in.parent_timestamp = parent.header.timestamp;
   in.timestamp = parent.header.timestamp.next();
   in.producer = name(producer_name);
   in.transaction_mroot = jx::sha256::hash(std::string("trx"));
   in.qc_claim = claim;
   // A claim on the genesis block carries no finality root; any other one must carry one.
   in.finality_mroot_claim = parent.core.is_genesis_block_num(claim.block_num) ? jx::sha256()
                                                                              : jx::sha256::hash(std::string("root"));
   return in;
}

/// The child of `parent` claiming the parent itself strongly (every block certified at once).
inline block_header_state child(const block_header_state& parent) {
   auto in = input_for(parent, qc_claim_t{parent.block_num(), true});
   return parent.next(in);
}

inline std::function<std::vector<jx::crypto::signature>(const jx::sha256&)> signer_of(std::vector<std::string> seeds) {
   return [seeds](const jx::sha256& d) {
      std::vector<jx::crypto::signature> out;
      for (const auto& s : seeds) out.push_back(key(s).sign(d));
      return out;
   };
}

inline const validator_t& accept_all() {
   static const validator_t v = [](block_timestamp_type, const boost::container::flat_set<jx::sha256>&,
                                   const std::vector<jx::sha256>&) {};
   return v;
}

/// A legacy block state at `num`, produced by alice at `slot` on `previous`, whose header makes
/// it the genesis of the newer mode (claiming itself) with the given finalizers; validated, and
/// with its action root in the newer form (the hash of `actions`).
inline block_state_legacy_ptr legacy_switching_block(uint32_t num, const block_id_type& previous, uint32_t slot,
                                                     const std::vector<finalizer_authority>& finalizers,
                                                     const std::string& actions = "legacy actions") {
   auto l = std::make_shared<block_state_legacy>();
   l->block_num = num;
   l->active_schedule = producer_authority_schedule(4, {producer("alice")});
   l->header.timestamp = block_timestamp_type(slot);
   l->header.producer = name("alice");
   l->header.previous = previous;
   finality_extension f;
   f.qc_claim = {num, false};
   f.new_finalizer_policy_diff =
       finalizer_policy_diff{1, 2, jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, finalizers)};
   l->header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
   l->extracted_header_extensions = l->header.validate_and_extract_header_extensions();
   l->id = l->header.calculate_id();
   l->activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   l->block = std::make_shared<signed_block>(l->header);
   l->validated = true;
   l->action_mroot_tolvane = jx::sha256::hash(actions);
   return l;
}

/// Three equal finalizers "a", "b" and "c".
inline std::vector<finalizer_authority> three_finalizers() { return {finalizer("a"), finalizer("b"), finalizer("c")}; }

}  // namespace tolvane_test
