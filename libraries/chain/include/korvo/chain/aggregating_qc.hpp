#pragma once
// The votes collected for one block: per finalizer policy (the block's active one and,
// during a policy change, its pending one) the strong and the weak votes with their
// aggregate signatures and weights, the state reached, and the best QC signature received
// in a later block. Stored with its block state (fork database file, chain head file):
//
//   votes_t:              bitset (bit count, blocks), sig (C0 01 + 192 point bytes)
//   aggregating_qc_sig_t: received_qc_sig (optional qc_sig_t), quorum, max_weak_sum_before_weak_final
//                         (8 bytes each), aggregating_state (8 bytes, sign-extended), strong_sum,
//                         weak_sum, weak_votes, strong_votes   -- weak before strong, unlike qc_sig_t
//   aggregating_qc_t:     active policy, pending policy (presence byte + policy each),
//                         active_policy_sig, pending_policy_sig (presence byte + record)
//
// The per-finalizer vote flags and the mutex are not stored. Every read of a vote set, alone
// or inside a larger record, rebuilds its flags from the stored bitset, so that any record
// read back takes further votes (the bitset reader caps the bit count). A stored aggregation
// is checked against its policies before it is used: an absent active policy or a bitset whose
// size is not its policy's finalizer count is refused, so later votes never index past a
// bitset. A state outside the five names and a pending policy without pending votes (or the
// reverse) are kept as stored.

#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/packed_fields.hpp>
#include <korvo/chain/qc.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/vote_message.hpp>

#include <jx/crypto/bls_signature.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <boost/dynamic_bitset.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace korvo::chain {

using finalizer_authority_ptr = std::shared_ptr<const finalizer_authority>;

/// What adding a vote to a block gave, with the voter's entries in the block's policies
/// (each sharing ownership of its policy; null when the key is not in it).
struct aggregate_vote_result_t {
   vote_result_t result = vote_result_t::unknown_public_key;
   finalizer_authority_ptr active_authority;
   finalizer_authority_ptr pending_authority;
};

/// The voters of one QC, by finalizer key.
struct qc_vote_metrics_t {
   struct fin_auth {
      finalizer_authority_ptr authority;
      uint32_t generation = 0;
   };
   /// Orders by the bytes of the keys; the entry inserted first for a key stays.
   struct fin_auth_less {
      bool operator()(const fin_auth& a, const fin_auth& b) const {
         return a.authority->public_key._affine_non_montgomery_le < b.authority->public_key._affine_non_montgomery_le;
      }
   };
   using fin_auth_set_t = std::set<fin_auth, fin_auth_less>;

   fin_auth_set_t strong_votes;
   fin_auth_set_t weak_votes;
   fin_auth_set_t missing_votes;
   block_timestamp_type block_timestamp;  ///< filled by the caller
   block_id_type block_id;                ///< filled by the caller
};

enum class vote_presence_t { voted, not_voted, not_a_finalizer };

class aggregating_qc_sig_t {
 public:
   enum class state_t : int32_t {
      unrestricted,   ///< no quorum yet; a strong quorum is still reachable
      restricted,     ///< no quorum yet; only a weak quorum is still reachable
      weak_achieved,  ///< weak quorum reached; a strong quorum is still reachable
      weak_final,     ///< weak quorum reached; a strong quorum no longer is
      strong          ///< strong quorum reached
   };

   /// One vote flag per finalizer, alone on its cache line: voters on different threads set
   /// neighbouring flags without contending.
   struct alignas(64) voted_flag_slot {
      std::atomic<bool> value{false};
   };

   struct votes_t {
      vote_bitset_t bitset;
      jx::crypto::blslib::bls_aggregate_signature sig;
      std::vector<voted_flag_slot> processed;  ///< not stored; rebuilt from `bitset`

      votes_t() = default;
      explicit votes_t(size_t num_finalizers) : bitset(num_finalizers), processed(num_finalizers) {}
      votes_t(votes_t&&) noexcept = default;
      votes_t& operator=(votes_t&&) noexcept = default;

      bool has_voted(size_t index) const {
         return index < processed.size() && processed[index].value.load(std::memory_order_relaxed);
      }
      /// Flags from the bitset, after every read from stored form.
      void reflector_init();
      /// Under the aggregation's mutex.
      void add_vote(size_t index, const jx::crypto::blslib::bls_signature& sig);
   };

   aggregating_qc_sig_t();
   aggregating_qc_sig_t(size_t num_finalizers, uint64_t quorum, uint64_t max_weak_sum_before_weak_final);
   /// Quorum = the policy's threshold; the weak limit = sum of weights - threshold (64-bit,
   /// wrapping as the consensus rules do).
   explicit aggregating_qc_sig_t(const finalizer_policy_ptr& policy);
   aggregating_qc_sig_t(aggregating_qc_sig_t&&) noexcept = default;
   aggregating_qc_sig_t& operator=(aggregating_qc_sig_t&&) noexcept = default;

   bool has_voted(size_t index) const { return strong_votes.has_voted(index) || weak_votes.has_voted(index); }
   bool is_quorum_met() const;
   bool is_quorum_met_no_lock() const { return is_quorum_met(aggregating_state); }
   static bool is_quorum_met(state_t s) {
      return s == state_t::weak_achieved || s == state_t::weak_final || s == state_t::strong;
   }

   /// `success` or `duplicate`; the index must be below the finalizer count.
   vote_result_t add_vote(uint32_t connection_id, uint32_t block_num, bool strong, uint64_t index,
                          const jx::crypto::blslib::bls_signature& sig, uint64_t weight);
   /// The QC part built from the votes once a quorum is met, else the received part; the
   /// better of the two (a strong one over a weak one, the received one between equals).
   std::optional<qc_sig_t> get_best_qc() const;
   /// Keeps `received` when nothing is held or it is strong and the held part weak.
   bool set_received_qc_sig(const qc_sig_t& received);
   bool received_qc_sig_is_strong() const;

   // The steps of add_vote and get_best_qc, with the mutex held by the caller.
   qc_sig_t extract_qc_sig_from_aggregating() const;
   bool check_duplicate(uint64_t index) const;
   vote_result_t add_strong_vote(uint64_t index, const jx::crypto::blslib::bls_signature& sig, uint64_t weight);
   vote_result_t add_weak_vote(uint64_t index, const jx::crypto::blslib::bls_signature& sig, uint64_t weight);

   /// Checks a stored aggregation against the policy it belongs to; see the file comment.
   void check_against(const finalizer_policy& policy, const char* which) const;

   std::unique_ptr<std::mutex> aggregation_mutex;
   std::optional<qc_sig_t> received_qc_sig;
   uint64_t quorum = 0;
   uint64_t max_weak_sum_before_weak_final = 0;
   state_t aggregating_state = state_t::unrestricted;
   uint64_t strong_sum = 0;
   uint64_t weak_sum = 0;
   votes_t weak_votes;
   votes_t strong_votes;
};

class aggregating_qc_t {
 public:
   aggregating_qc_t() = default;
   /// The active policy must be set; the pending one may be empty.
   aggregating_qc_t(const finalizer_policy_ptr& active_policy, const finalizer_policy_ptr& pending_policy);
   aggregating_qc_t(aggregating_qc_t&&) noexcept = default;
   aggregating_qc_t& operator=(aggregating_qc_t&&) noexcept = default;

   bool is_quorum_met() const;
   bool received_qc_is_strong() const;

   /// Adds a vote on the block `block_id`; `digest` is what the vote signs (the strong digest,
   /// or the 36-byte weak digest). The signature is checked at most once, outside every lock.
   aggregate_vote_result_t aggregate_vote(uint32_t connection_id, const vote_message& vote,
                                          const block_id_type& block_id, std::span<const uint8_t> digest);
   /// None while a policy has neither a quorum nor a received part.
   std::optional<qc_t> get_best_qc(uint32_t block_num) const;
   /// True when the QC improved the received part of at least one policy. The QC must have
   /// passed the basic check against this block's policies.
   bool set_received_qc(const qc_t& qc);
   vote_presence_t has_voted(const jx::crypto::blslib::bls_public_key& key) const;
   qc_vote_metrics_t::fin_auth_set_t missing_votes(const qc_t& qc) const;
   qc_vote_metrics_t vote_metrics(const qc_t& qc) const;

   /// After a read: refuses what a stored aggregation may not hold (see the file comment).
   void finish_stored_read();

   finalizer_policy_ptr active_finalizer_policy;
   finalizer_policy_ptr pending_finalizer_policy;
   aggregating_qc_sig_t active_policy_sig;
   std::optional<aggregating_qc_sig_t> pending_policy_sig;
};

}  // namespace korvo::chain

JX_REFLECT_ENUM(korvo::chain::vote_presence_t, (voted)(not_voted)(not_a_finalizer))
JX_REFLECT_ENUM(korvo::chain::aggregating_qc_sig_t::state_t,
                (unrestricted)(restricted)(weak_achieved)(weak_final)(strong))
JX_REFLECT(korvo::chain::aggregating_qc_sig_t::votes_t, (bitset)(sig))
JX_REFLECT(korvo::chain::aggregating_qc_sig_t, (received_qc_sig)(quorum)(max_weak_sum_before_weak_final)(
                                                   aggregating_state)(strong_sum)(weak_sum)(weak_votes)(strong_votes))
JX_REFLECT(korvo::chain::aggregating_qc_t,
           (active_finalizer_policy)(pending_finalizer_policy)(active_policy_sig)(pending_policy_sig))

namespace jx::raw {


/// The stored fields, then the flags rebuilt from the bitset.
template <>
struct codec<korvo::chain::aggregating_qc_sig_t::votes_t> {
   using votes_t = korvo::chain::aggregating_qc_sig_t::votes_t;
   template <typename Stream>
   static void pack(Stream& s, const votes_t& v) {
      raw::pack(s, v.bitset);
      raw::pack(s, v.sig);
   }
   template <typename Stream>
   static void unpack(Stream& s, votes_t& v) {
      try {
         detail::unpack_named_field(s, "bitset", v.bitset);
         detail::unpack_named_field(s, "sig", v.sig);
         v.reflector_init();
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::aggregating_qc_sig_t::votes_t", __LINE__);
      }
   }
};

/// The state is stored as a signed 64-bit integer whose low 32 bits are the state, whatever
/// their value.
template <>
struct codec<korvo::chain::aggregating_qc_sig_t::state_t> {
   using state_t = korvo::chain::aggregating_qc_sig_t::state_t;
   template <typename Stream>
   static void pack(Stream& s, const state_t& v) {
      raw::pack(s, static_cast<int64_t>(static_cast<int32_t>(v)));
   }
   template <typename Stream>
   static void unpack(Stream& s, state_t& v) {
      try {
         int64_t stored = 0;
         raw::unpack(s, stored);
         v = static_cast<state_t>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(stored))));
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::aggregating_qc_sig_t::state_t", __LINE__);
      }
   }
};

template <>
struct codec<korvo::chain::aggregating_qc_sig_t> {
   using sig_t = korvo::chain::aggregating_qc_sig_t;
   template <typename Stream>
   static void pack(Stream& s, const sig_t& v) {
      raw::pack(s, v.received_qc_sig);
      raw::pack(s, v.quorum);
      raw::pack(s, v.max_weak_sum_before_weak_final);
      codec<sig_t::state_t>::pack(s, v.aggregating_state);
      raw::pack(s, v.strong_sum);
      raw::pack(s, v.weak_sum);
      raw::pack(s, v.weak_votes);
      raw::pack(s, v.strong_votes);
   }
   /// Overwrites the stored fields; the mutex stays the target's own.
   template <typename Stream>
   static void unpack(Stream& s, sig_t& v) {
      try {
         detail::unpack_named_field(s, "received_qc_sig", v.received_qc_sig);
         detail::unpack_named_field(s, "quorum", v.quorum);
         detail::unpack_named_field(s, "max_weak_sum_before_weak_final", v.max_weak_sum_before_weak_final);
         try {
            codec<sig_t::state_t>::unpack(s, v.aggregating_state);
         } catch (...) {
            detail::rethrow_unpack_field("aggregating_state", __LINE__);
         }
         detail::unpack_named_field(s, "strong_sum", v.strong_sum);
         detail::unpack_named_field(s, "weak_sum", v.weak_sum);
         detail::unpack_named_field(s, "weak_votes", v.weak_votes);
         detail::unpack_named_field(s, "strong_votes", v.strong_votes);
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::aggregating_qc_sig_t", __LINE__);
      }
   }
};

template <>
struct codec<korvo::chain::aggregating_qc_t> {
   using qc_t = korvo::chain::aggregating_qc_t;
   template <typename Stream>
   static void pack(Stream& s, const qc_t& v) {
      raw::pack(s, v.active_finalizer_policy);
      raw::pack(s, v.pending_finalizer_policy);
      codec<korvo::chain::aggregating_qc_sig_t>::pack(s, v.active_policy_sig);
      raw::pack(s, v.pending_policy_sig);
   }
   template <typename Stream>
   static void unpack(Stream& s, qc_t& v) {
      try {
         detail::unpack_named_field(s, "active_finalizer_policy", v.active_finalizer_policy);
         detail::unpack_named_field(s, "pending_finalizer_policy", v.pending_finalizer_policy);
         detail::unpack_named_field(s, "active_policy_sig", v.active_policy_sig);
         detail::unpack_named_field(s, "pending_policy_sig", v.pending_policy_sig);
         v.finish_stored_read();
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::aggregating_qc_t", __LINE__);
      }
   }
};

}  // namespace jx::raw
