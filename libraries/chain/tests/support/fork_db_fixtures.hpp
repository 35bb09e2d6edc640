#pragma once
// Block states of both modes built directly from their members, for the fork database
// tests, and a naive model of a fork database tree that answers every query by walking
// parent links.
//
// A tree node is described by its number, a tag (which makes the id), its parent, the
// values its mode's fork choice reads and its validated flag. The newer mode's finality core
// is made so that it references every ancestor from the root up to the parent, and claims
// the QC that the block's finality extension claims.

#include "support/finality_fixtures.hpp"

#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/fork_database.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace fork_db_test {

using namespace korvo::chain;

inline block_id_type make_id(uint32_t num, const std::string& tag) { return finality_test::block_id(num, tag); }

inline std::shared_ptr<protocol_feature_activation_set> feature_set(std::vector<digest_type> digests = {}) {
   auto s = std::make_shared<protocol_feature_activation_set>();
   for (const auto& d : digests) s->protocol_features.insert(d);
   return s;
}

/// What the tests say about one block; the rest is filled with fixed values.
struct node_spec {
   uint32_t num = 0;
   std::string tag;
   block_id_type parent;
   uint32_t timestamp = 0;      ///< header slot
   uint32_t irreversible = 0;   ///< legacy: dpos_irreversible_blocknum
   uint32_t qc_target = 0;      ///< newer mode: the claimed block
   bool qc_strong = false;      ///< newer mode: whether the claim is strong
   bool has_claim = true;       ///< newer mode: whether the header carries a finality extension
   bool validated = false;
   std::vector<digest_type> activates;  ///< header extension 0, when not empty

   node_spec() = default;
   node_spec(uint32_t num_, std::string tag_, block_id_type parent_, uint32_t timestamp_, uint32_t irreversible_ = 0,
             uint32_t qc_target_ = 0, bool qc_strong_ = false, bool has_claim_ = true, bool validated_ = false)
       : num(num_), tag(std::move(tag_)), parent(parent_), timestamp(timestamp_), irreversible(irreversible_),
         qc_target(qc_target_), qc_strong(qc_strong_), has_claim(has_claim_), validated(validated_) {}
};

inline signed_block_ptr block_for(const block_header& h) {
   auto b = std::make_shared<signed_block>();
   static_cast<block_header&>(*b) = h;
   return b;
}

inline block_header header_for(const node_spec& s) {
   block_header h;
   h.timestamp = block_timestamp_type(s.timestamp);
   h.producer = name(0x5530EA0000000000ull);
   h.previous = s.parent;
   h.transaction_mroot = finality_test::digest_of("trx" + s.tag);
   if (!s.activates.empty())
      h.header_extensions.emplace_back(uint16_t(0), jx::raw::pack(protocol_feature_activation{s.activates}));
   return h;
}

inline block_state_legacy_ptr make_legacy(const node_spec& s) {
   auto b = std::make_shared<block_state_legacy>();
   b->block_num = s.num;
   b->dpos_irreversible_blocknum = s.irreversible;
   b->dpos_proposed_irreversible_blocknum = s.irreversible;
   b->active_schedule = producer_authority_schedule(1, {finality_test::producer(42, 1)});
   b->valid_block_signing_authority = block_signing_authority_v0{1, {}};
   b->id = make_id(s.num, s.tag);
   static_cast<block_header&>(b->header) = header_for(s);
   b->activated_protocol_features = feature_set();
   b->block = block_for(b->header);
   b->validated = s.validated;
   b->extracted_header_extensions = b->header.validate_and_extract_header_extensions();
   return b;
}

/// A reference to one ancestor as the finality core keeps it.
struct ancestor_ref {
   block_id_type id;
   uint32_t timestamp = 0;
};

/// `refs` runs from the root (whose number is the core's last final block) to the parent.
inline block_state_ptr make_tolvane(const node_spec& s, const std::vector<ancestor_ref>& refs) {
   auto b = std::make_shared<block_state>();
   b->block_id = make_id(s.num, s.tag);
   b->header = header_for(s);
   if (s.has_claim) {
      finality_extension ext;
      ext.qc_claim = {s.qc_target, s.qc_strong};
      b->header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(ext));
   }
   const uint32_t last_final = refs.empty() ? s.num : block_header::num_from_id(refs.front().id);
   b->core.links = {qc_link{s.num, last_final, false}, qc_link{s.num, s.qc_target, s.qc_strong}};
   for (const auto& r : refs)
      b->core.refs.push_back(block_ref{r.id, block_timestamp_type(r.timestamp), finality_test::digest_of("f"), 1, 1});
   b->core.genesis_timestamp = block_timestamp_type(s.timestamp);
   b->activated_protocol_features = feature_set();
   b->active_finalizer_policy = finality_test::policy();
   b->active_proposer_policy = finality_test::proposer();
   b->aggregating_qc = finality_test::agg_qc();
   b->strong_digest = finality_test::digest_of("strong" + s.tag);
   b->weak_digest = create_weak_digest(b->strong_digest);
   b->block = block_for(b->header);
   b->validated = s.validated;
   b->extracted_header_extensions = b->header.validate_and_extract_header_extensions();
   return b;
}

inline const block_id_type& id_of(const block_state& s) { return s.block_id; }
inline const block_id_type& id_of(const block_state_legacy& s) { return s.id; }
inline const block_id_type& id_of(const block_header_state& s) { return s.block_id; }
inline const block_id_type& id_of(const block_header_state_legacy& s) { return s.id; }

/// Ids compared as memcmp compares them.
inline int compare_ids(const block_id_type& a, const block_id_type& b) { return std::memcmp(a.data(), b.data(), 32); }

// ---- the naive model ----

/// One tree of either mode: nodes by id, each with its parent, number, fork-choice values and
/// validated flag, and the block state made from it.
template <typename BSP>
struct tree_model {
   static constexpr bool tolvane = std::is_same_v<BSP, block_state_ptr>;

   struct node {
      node_spec spec;
      block_id_type id;
      uint32_t key1 = 0;  ///< legacy: irreversible number; newer: timestamp of the claimed block
      BSP bsp;
   };

   std::map<block_id_type, node> nodes;  // every node ever made
   std::optional<node> root;
   std::vector<block_id_type> held;  // in insertion order (root excluded)

   const node* find(const block_id_type& id) const {
      const auto it = nodes.find(id);
      return it == nodes.end() ? nullptr : &it->second;
   }
   bool is_held(const block_id_type& id) const { return std::find(held.begin(), held.end(), id) != held.end(); }

   /// Ancestors from the root up to `parent` (the root first), as the core references them.
   std::vector<ancestor_ref> refs_to(const block_id_type& parent) const {
      std::vector<ancestor_ref> out;
      for (const node* n = find(parent); n; n = n->id == root->id ? nullptr : find(n->spec.parent))
         out.push_back({n->id, n->spec.timestamp});
      std::reverse(out.begin(), out.end());
      return out;
   }

   /// The block with number `num` on the branch ending in `id`, root included; or null.
   const node* on_branch(const block_id_type& id, uint32_t num) const {
      for (const node* n = find(id); n; n = n->id == root->id ? nullptr : find(n->spec.parent))
         if (n->spec.num == num) return n;
      return nullptr;
   }

   /// Makes the block state of `s` (a child of a held block or of the root) and records it.
   BSP make(const node_spec& s) {
      node n;
      n.spec = s;
      n.id = make_id(s.num, s.tag);
      if constexpr (tolvane) {
         const std::vector<ancestor_ref> refs = root ? refs_to(s.parent) : std::vector<ancestor_ref>{};
         n.bsp = make_tolvane(s, refs);
         const node* claimed = root ? on_branch(s.parent, s.qc_target) : nullptr;
         n.key1 = claimed ? claimed->spec.timestamp : s.timestamp;
      } else {
         n.bsp = make_legacy(s);
         n.key1 = s.irreversible;
      }
      auto bsp = n.bsp;
      const block_id_type id = n.id;
      nodes[id] = std::move(n);
      return bsp;
   }

   uint32_t root_num() const { return root ? root->spec.num : 0; }

   BSP set_root(const node_spec& s) {
      root.reset();
      auto bsp = make(s);
      root = nodes[make_id(s.num, s.tag)];
      held.clear();
      return bsp;
   }

   /// Fork-choice key, greatest first.
   std::tuple<uint32_t, uint32_t> key(const node& n) const {
      if constexpr (tolvane)
         return {n.key1, n.spec.timestamp};
      else
         return {n.key1, n.spec.num};
   }
   bool ranks_before(const node& a, const node& b) const {
      if (key(a) != key(b)) return key(a) > key(b);
      return compare_ids(a.id, b.id) > 0;
   }

   const node* head() const {
      const node* best = nullptr;
      for (const auto& h : held) {
         const node* n = &nodes.at(h);
         if (!best || ranks_before(*n, *best)) best = n;
      }
      return best;
   }

   /// The held blocks from `id` down to the child of the root, newest first.
   std::vector<const node*> branch(const block_id_type& id) const {
      std::vector<const node*> out;
      if (!is_held(id)) return out;
      for (const node* n = find(id); n && is_held(n->id); n = find(n->spec.parent)) out.push_back(n);
      return out;
   }

   bool descends(const block_id_type& descendant, const block_id_type& ancestor) const {
      if (!is_held(descendant)) return false;
      for (const node* n = find(descendant); n && is_held(n->id); n = find(n->spec.parent))
         if (n->spec.parent == ancestor) return true;
      return false;
   }
};

}  // namespace fork_db_test
