#pragma once
// What the fork database reads of a block state, one overload per mode: the ids, the block
// number, the timestamp, the fork-choice key, the QC claim and the features a block
// activates. Reading the members directly keeps the fork database independent of the
// block states' own convenience members.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/qc.hpp>

#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

namespace korvo::chain::fork_db_detail {

inline const block_id_type& id_of(const block_state& s) { return s.block_id; }
inline const block_id_type& id_of(const block_state_legacy& s) { return s.id; }

inline const block_id_type& previous_of(const block_state& s) { return s.header.previous; }
inline const block_id_type& previous_of(const block_state_legacy& s) { return s.header.previous; }

/// The number held in the parent's id plus one (unsigned, so the largest number wraps).
inline uint32_t block_num_of(const block_state& s) { return block_header::num_from_id(s.header.previous) + 1; }
inline uint32_t block_num_of(const block_state_legacy& s) { return s.block_num; }

/// The number the fork database file's log lines show: the number in the id for the newer
/// mode, the stored number for the legacy one.
inline uint32_t logged_num_of(const block_state& s) { return block_header::num_from_id(s.block_id); }
inline uint32_t logged_num_of(const block_state_legacy& s) { return s.block_num; }

inline block_timestamp_type timestamp_of(const block_state& s) { return s.header.timestamp; }
inline block_timestamp_type timestamp_of(const block_state_legacy& s) { return s.header.timestamp; }

inline bool validated_of(const block_state& s) { return s.validated.load(); }
inline bool validated_of(const block_state_legacy& s) { return s.validated.load(); }

/// The fork-choice order's key; every component compares descending, the first element of
/// the order is the head.
struct fork_choice_key {
   uint32_t first = 0;
   uint32_t second = 0;
   block_id_type id;
};

/// Greater first: the first component, then the second, then the id byte by byte.
struct fork_choice_order {
   bool operator()(const fork_choice_key& a, const fork_choice_key& b) const noexcept {
      if (a.first != b.first) return a.first > b.first;
      if (a.second != b.second) return a.second > b.second;
      return std::memcmp(a.id.data(), b.id.data(), 32) > 0;
   }
};

/// Newer mode: the timestamp of the newest block the core holds a QC for, the block's own
/// timestamp, the id. A core that cannot answer (stored without links) throws.
inline fork_choice_key fork_choice_key_of(const block_state& s) {
   return {s.core.latest_qc_block_timestamp().slot, s.header.timestamp.slot, s.block_id};
}
/// Legacy mode: the irreversible block number the block implies, its number, the id.
inline fork_choice_key fork_choice_key_of(const block_state_legacy& s) {
   return {s.irreversible_blocknum(), s.block_num, s.id};
}

/// The claim of the block's finality extension, or a weak claim of block 0 without one.
inline qc_claim_t qc_claim_of(const block_state& s) {
   const auto it = s.extracted_header_extensions.find(finality_extension::extension_id());
   if (it == s.extracted_header_extensions.end()) return {};
   if (const auto* ext = std::get_if<finality_extension>(&it->second)) return ext->qc_claim;
   return {};
}

template <typename BS>
const std::vector<digest_type>* activations_of(const BS& s) {
   const auto it = s.extracted_header_extensions.find(protocol_feature_activation::extension_id());
   if (it == s.extracted_header_extensions.end()) return nullptr;
   return std::get_if<protocol_feature_activation>(&it->second) ? &std::get<protocol_feature_activation>(it->second).protocol_features
                                                                 : nullptr;
}

/// The first 8 bytes of an id, little-endian: the ids are hashes already.
struct block_id_hash {
   std::size_t operator()(const block_id_type& id) const noexcept {
      const auto* d = reinterpret_cast<const unsigned char*>(id.data());
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
      return static_cast<std::size_t>(v);
   }
};

/// Byte-wise order of ids, as memcmp compares them.
struct block_id_less {
   bool operator()(const block_id_type& a, const block_id_type& b) const noexcept {
      return std::memcmp(a.data(), b.data(), 32) < 0;
   }
};

}  // namespace korvo::chain::fork_db_detail
