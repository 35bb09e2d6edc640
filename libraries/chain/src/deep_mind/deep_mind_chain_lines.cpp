// Deep-mind lines of the chain as a whole: start-up dump, blocks, forks, implicit and applied
// transactions, protocol features.

#include <korvo/chain/deep_mind.hpp>

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/proposer_policy.hpp>
#include <korvo/chain/protocol_feature_set.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>

#include <jx/crypto/base64.hpp>
#include <jx/crypto/hex.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant_object.hpp>

#include <string_view>

namespace korvo::chain {

namespace {

std::string hex(const std::vector<char>& bytes) { return jx::to_hex(bytes); }

}  // namespace

// Writes a dump framed by START and END lines: the head block and global action sequence first,
// then the ABIs in account id order.
void deep_mind_handler::on_startup(tovarix::database& db, uint32_t head_block_num) {
   JX_LOG(logger, debug, "DEEP_MIND_VERSION brivon 1 0", );
   JX_LOG(logger, debug, "ABIDUMP START ${block_num} ${global_sequence_num}",
          ("block_num", head_block_num)(
              "global_sequence_num", db.get<dynamic_global_property_object>().global_action_sequence));
   for (const auto& account : db.get_index<account_index, tovarix::by_id>()) {
      // Accounts with an empty ABI get no line, so a reader has to take a missing account as one
      // without an ABI.
      if (account.abi.size() == 0)
         continue;
      // ABI bytes go out as base64, while the packed structures in this file's other lines are
      // hex; a reader needs both decoders.
      JX_LOG(logger, debug, "ABIDUMP ABI ${contract} ${abi}",
             ("contract", account.name)(
                 "abi", jx::base64_encode(std::string_view(account.abi.data(), account.abi.size()))));
   }
   JX_LOG(logger, debug, "ABIDUMP END", );
}

void deep_mind_handler::on_start_block(uint32_t block_num) {
   JX_LOG(logger, debug, "START_BLOCK ${block_num}", ("block_num", block_num));
}

void deep_mind_handler::on_accepted_block(const std::shared_ptr<block_state_legacy>& bsp) {
   // Packing happens outside the log macro, so its cost, and any exception it throws, arises even
   // when debug lines are off. The block state must not be null.
   const std::vector<char> packed = jx::raw::pack(*bsp);
   JX_LOG(logger, debug, "ACCEPTED_BLOCK ${num} ${blk}", ("num", bsp->block_num)("blk", hex(packed)));
}

void deep_mind_handler::on_accepted_block_v2(const jx::sha256& id, uint32_t lib,
                                             const std::shared_ptr<const signed_block>& b,
                                             const finality_data_t& fd,
                                             const std::shared_ptr<proposer_policy>& active_proposer_policy,
                                             const finalizer_policy_with_string_key& active_finalizer_policy) {
   // The finality data and the two policies are packed here, but the block goes out as the bytes
   // it already carries in packed_bytes. Both the block and the proposer policy are dereferenced,
   // so neither may be null.
   const std::vector<char> packed_fd = jx::raw::pack(fd);
   const std::vector<char> packed_pp = jx::raw::pack(*active_proposer_policy);
   const std::vector<char> packed_fp = jx::raw::pack(active_finalizer_policy);
   JX_LOG(logger, debug, "ACCEPTED_BLOCK_V2 ${id} ${num} ${lib} ${blk} ${fd} ${pp} ${fp}",
          ("id", id)("num", b->block_num())("lib", lib)("blk", hex(b->packed_bytes))("fd", hex(packed_fd))(
              "pp", hex(packed_pp))("fp", hex(packed_fp)));
}

// Only the two ids are written; the blocks dropped and applied between them are not listed.
void deep_mind_handler::on_switch_forks(const jx::sha256& old_head, const jx::sha256& new_head) {
   JX_LOG(logger, debug, "SWITCH_FORK ${from_id} ${to_id}", ("from_id", old_head)("to_id", new_head));
}

// Shares its layout with on_onerror, and only the word after CREATE tells the two apart. Unlike
// the DTRX_OP lines, neither carries an action_id.
void deep_mind_handler::on_onblock(const signed_transaction& trx) {
   const std::vector<char> packed = jx::raw::pack(trx);
   JX_LOG(logger, debug, "TRX_OP CREATE onblock ${id} ${trx}", ("id", trx.id())("trx", hex(packed)));
}

void deep_mind_handler::on_onerror(const signed_transaction& etrx) {
   const std::vector<char> packed = jx::raw::pack(etrx);
   JX_LOG(logger, debug, "TRX_OP CREATE onerror ${id} ${trx}", ("id", etrx.id())("trx", hex(packed)));
}

void deep_mind_handler::on_applied_transaction(uint32_t block_num, const std::shared_ptr<transaction_trace>& trace) {
   std::vector<char> packed;
   // With clear_elapsed set, measured times are zeroed so that they cannot make two runs over the
   // same blocks differ: a trace of 350 us with actions of 120 and 200 us is packed with three
   // zeros. The work is done on a copy because the trace is shared, and its other holders keep the
   // real times.
   if (!config.clear_elapsed) {
      packed = jx::raw::pack(*trace);
   } else {
      // The copy shares the nested trace of a failed deferred transaction: only the outer
      // trace and its own action traces are cleared.
      transaction_trace copy = *trace;
      copy.elapsed = jx::microseconds(0);
      for (auto& at : copy.action_traces)
         at.elapsed = jx::microseconds(0);
      packed = jx::raw::pack(copy);
   }
   JX_LOG(logger, debug, "APPLIED_TRANSACTION ${block} ${traces}", ("block", block_num)("traces", hex(packed)));
}

// The line names the current action, so the counter must still hold that action's number when this
// is called.
void deep_mind_handler::on_preactivate_feature(const protocol_feature& feature) {
   JX_LOG(logger, debug, "FEATURE_OP PRE_ACTIVATE ${action_id} ${feature_digest} ${feature}",
          ("action_id", action_id)("feature_digest", feature.feature_digest)("feature", feature.to_variant()));
}

// There is no action_id here, which shifts the fields: the digest is the third word of this line
// but the fourth of the PRE_ACTIVATE line.
void deep_mind_handler::on_activate_feature(const protocol_feature& feature) {
   JX_LOG(logger, debug, "FEATURE_OP ACTIVATE ${feature_digest} ${feature}",
          ("feature_digest", feature.feature_digest)("feature", feature.to_variant()));
}

}  // namespace korvo::chain
