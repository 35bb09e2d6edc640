#pragma once
// One local finalizer: its BLS private key and its safety record, the rule by which it
// votes strong, weak or not at all on a block, and the signing of the vote.
//
// The record keeps three promises across restarts: never two votes for the same block time
// (monotony: `last_vote`), never a vote off the locked branch unless a later QC exists
// (liveness and safety: `lock`), and a weak vote after switching branches until a strong
// QC comes after the switch (`branch_switch_time`).

#include <korvo/chain/finality_core.hpp>
#include <korvo/chain/finalizer/vote_block_view.hpp>
#include <korvo/chain/vote_message.hpp>

#include <jx/crypto/bls_private_key.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <memory>

namespace korvo::chain {

struct finalizer_safety_information {
   block_ref last_vote;
   block_ref lock;
   block_timestamp_type branch_switch_time;

   static constexpr uint64_t magic = 0x5afe11115afe1111ull;

   /// No vote and no lock: such a record takes the set's default record.
   bool has_no_history() const { return is_empty(last_vote) && is_empty(lock); }
   static bool is_empty(const block_ref& r) { return r.block_id == block_id_type(); }

   friend bool operator==(const finalizer_safety_information&, const finalizer_safety_information&) = default;
};

struct finalizer {
   enum class vote_decision { no_vote, strong_vote, weak_vote };

   struct vote_outcome {
      vote_decision decision = vote_decision::no_vote;
      bool safety_check = false;
      bool liveness_check = false;
      bool monotony_check = false;
   };

   jx::crypto::blslib::bls_private_key private_key;
   finalizer_safety_information fsi;

   /// Decides and, when it votes, moves the record.
   vote_outcome decide_vote(const vote_block_view& bs);
   /// Decides and signs `digest` (strong) or `digest` + "WEAK" (weak). Null for no vote or
   /// when signing failed (logged); the record keeps what the decision did.
   vote_message_ptr maybe_vote(const jx::crypto::blslib::bls_public_key& pub_key, const vote_block_view& bs,
                               const jx::sha256& digest);
   /// Takes the record a strong vote on `bs` would have given, when that moves the lock and
   /// the last vote forward; `bs` is a block a strong QC with this finalizer's vote certifies.
   bool maybe_update_fsi(const vote_block_view& bs);
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::finalizer_safety_information, (last_vote)(lock)(branch_switch_time))
JX_REFLECT_ENUM(korvo::chain::finalizer::vote_decision, (no_vote)(strong_vote)(weak_vote))
