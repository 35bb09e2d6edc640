/*
 * Decides whether one finalizer may vote on a block, and whether strongly or weakly, then signs
 * the vote. The decision reads the block's finality core and the finalizer's safety record fsi,
 * which holds the last vote, the locked block and the time of a branch switch. A vote moves that
 * record forward before the signature is made. maybe_update_fsi moves the same record from a
 * received QC instead of a vote.
 */
#include <korvo/chain/finalizer/finalizer.hpp>
#include <korvo/chain/vote_logger.hpp>

#include "log_caught.hpp"

#include <jx/exception/exception.hpp>

#include <span>
#include <vector>

namespace korvo::chain {

namespace {
jx::time_point tp(block_timestamp_type t) { return t.to_time_point(); }
}  // namespace

finalizer::vote_outcome finalizer::decide_vote(const vote_block_view& bs) {
   vote_outcome res;
   const finality_core& core = bs.core();
   const uint32_t bn = bs.block_num();
   const block_id_type& id = bs.id();

   // The comparison is strict, so neither the same block nor another block with the same timestamp
   // can get a second vote.
   res.monotony_check = finalizer_safety_information::is_empty(fsi.last_vote) || bs.timestamp() > fsi.last_vote.timestamp;
   if (!res.monotony_check) {
      // Deciding again on the block just voted on is routine and not worth a line.
      if (vote_logger.is_enabled(jx::log_level::debug) && id != fsi.last_vote.block_id)
         JX_DLOG_L(vote_logger,
                   "monotony check failed, block ${bn} ${p}, cannot vote, ${t} <= ${lt}, fsi.last_vote ${lbn} ${lid}",
                   ("bn", bn)("p", id)("t", tp(bs.timestamp()))("lt", tp(fsi.last_vote.timestamp))(
                       "lbn", fsi.last_vote.block_num())("lid", fsi.last_vote.block_id));
      return res;
   }

   const block_timestamp_type latest_qc_time = core.latest_qc_block_timestamp();
   bool can_vote = false;
   if (finalizer_safety_information::is_empty(fsi.lock)) {
      JX_WLOG_L(vote_logger, "liveness check & safety check failed, block ${bn} ${id}, fsi.lock is empty",
                ("bn", bn)("id", id));
   } else {
      // Either test is enough to vote: the block's claimed QC is newer than the lock, or the block
      // descends from the locked block. The second is tried when the first fails, so after a
      // passed liveness check safety_check was simply not evaluated.
      res.liveness_check = latest_qc_time > fsi.lock.timestamp;
      if (res.liveness_check) {
         can_vote = true;
      } else {
         JX_DLOG_L(vote_logger,
                   "liveness check failed, block ${bn} ${id}: ${c} <= ${l}, fsi.lock ${lbn} ${lid}, latest_qc_claim: "
                   "${qc}",
                   ("bn", bn)("id", id)("c", tp(latest_qc_time))("l", tp(fsi.lock.timestamp))(
                       "lbn", fsi.lock.block_num())("lid", fsi.lock.block_id)("qc", core.latest_qc_claim()));
         res.safety_check = core.extends(fsi.lock.block_id);
         if (res.safety_check)
            can_vote = true;
         else
            JX_DLOG_L(vote_logger, "safety check failed, block ${bn} ${id} did not extend fsi.lock ${lbn} ${lid}",
                      ("bn", bn)("id", id)("lbn", fsi.lock.block_num())("lid", fsi.lock.block_id));
      }
   }

   if (!can_vote) {
      JX_ILOG_L(vote_logger,
                "block=${bn} ${id}, liveness=${l}, safety=${s}, can vote=${cn}, voting=${v}, ${ct} <= ${lt}, "
                "locked=${lbn} ${lid}, latest_qc_claim: ${qc}",
                ("bn", bn)("id", id)("l", res.liveness_check)("s", res.safety_check)("cn", false)("v", res.decision)(
                    "ct", tp(latest_qc_time))("lt", tp(fsi.lock.timestamp))("lbn", fsi.lock.block_num())(
                    "lid", fsi.lock.block_id)("qc", core.latest_qc_claim()));
      return res;
   }

   // The new record is worked out first and stored at once: a lookup that fails (the core of
   // the mode's first block holds no block to lock on) leaves the record as it was.
   vote_decision decision;
   finalizer_safety_information next = fsi;
   // Say the last vote was at time 20, and a block at 22 on another branch claims a QC at 15: the
   // vote is weak and branch_switch_time becomes 20. Its child at 24 with a QC at 18 is weak too,
   // as 18 < 20. A block at 26 on that branch with a QC at 22 is strong, as 22 >= 20, and clears
   // the switch time.
   if (latest_qc_time >= fsi.last_vote.timestamp) {
      decision = vote_decision::strong_vote;
   } else if (core.extends(fsi.last_vote.block_id)) {
      decision = latest_qc_time >= fsi.branch_switch_time ? vote_decision::strong_vote : vote_decision::weak_vote;
   } else {
      decision = vote_decision::weak_vote;
      next.branch_switch_time = fsi.last_vote.timestamp;
   }
   if (decision == vote_decision::strong_vote) {
      next.branch_switch_time = block_timestamp_type();
      // The lock moves on strong votes alone, and just to a later block.
      if (latest_qc_time > fsi.lock.timestamp) next.lock = core.get_block_reference(core.latest_qc_claim().block_num);
   }
   next.last_vote = make_block_ref(bs);
   fsi = next;

   if (res.liveness_check)
      JX_DLOG_L(vote_logger, "block=${bn} ${id}, liveness=${l}, can vote=${cn}, voting=${v}, locked=${lbn} ${lid}",
                ("bn", bn)("id", id)("l", res.liveness_check)("cn", true)("v", decision)("lbn", fsi.lock.block_num())(
                    "lid", fsi.lock.block_id));
   else
      JX_DLOG_L(vote_logger,
                "block=${bn} ${id}, liveness=${l}, safety=${s}, can vote=${cn}, voting=${v}, locked=${lbn} ${lid}",
                ("bn", bn)("id", id)("l", res.liveness_check)("s", res.safety_check)("cn", true)("v", decision)(
                    "lbn", fsi.lock.block_num())("lid", fsi.lock.block_id));
   res.decision = decision;
   return res;
}

vote_message_ptr finalizer::maybe_vote(const jx::crypto::blslib::bls_public_key& pub_key, const vote_block_view& bs,
                                       const jx::sha256& digest) {
   // Runs outside the try block, so a failed lookup in the core reaches the caller, while a
   // signing failure is logged and gives null. By then the record already counts the block as
   // voted on.
   const vote_decision decision = decide_vote(bs).decision;
   if (decision == vote_decision::no_vote) return {};
   try {
      const bool strong = decision == vote_decision::strong_vote;
      std::vector<uint8_t> message(reinterpret_cast<const uint8_t*>(digest.data()),
                                   reinterpret_cast<const uint8_t*>(digest.data()) + digest.data_size());
      // The suffix makes a weak vote sign other bytes than a strong one, so a signature of one
      // kind does not verify as the other.
      if (!strong) message.insert(message.end(), {'W', 'E', 'A', 'K'});
      auto vote = std::make_shared<vote_message>();
      vote->block_id = bs.id();
      vote->strong = strong;
      vote->finalizer_key = pub_key;
      vote->sig = private_key.sign(std::span<const uint8_t>(message));
      return vote;
   } catch (...) {
      detail::log_caught_exception();
   }
   return {};
}

bool finalizer::maybe_update_fsi(const vote_block_view& bs) {
   const finality_core& core = bs.core();
   // The genesis block of the mode claims itself, and a core holds no reference to its own
   // block: that block's reference is its own.
   const uint32_t claimed = core.latest_qc_claim().block_num;
   const block_ref r = claimed == bs.block_num() ? make_block_ref(bs) : core.get_block_reference(claimed);
   // Both times must move forward, so an older QC or block cannot pull the record back. The result
   // tells the caller whether there is something to save.
   if (r.timestamp > fsi.lock.timestamp && bs.timestamp() > fsi.last_vote.timestamp) {
      fsi.lock = r;
      fsi.last_vote = make_block_ref(bs);
      fsi.branch_switch_time = block_timestamp_type();
      return true;
   }
   return false;
}

}  // namespace korvo::chain
