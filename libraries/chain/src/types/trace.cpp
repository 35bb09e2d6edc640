/*
 * Builds an action trace from the enclosing transaction trace, an action and its place among the
 * transaction's actions. The two constructors differ only in copying or moving the action, so a
 * member added to one initializer list belongs in the other too. The transaction and block details
 * are taken from the trace at construction.
 */
#include <korvo/chain/trace.hpp>

namespace korvo::chain {

action_trace::action_trace(const transaction_trace& trace, const action& a, chain::name r, bool cf,
                           uint32_t ordinal, uint32_t creator_ordinal, uint32_t closest_unnotified_ordinal)
    : action_ordinal(ordinal),
      creator_action_ordinal(creator_ordinal),
      closest_unnotified_ancestor_action_ordinal(closest_unnotified_ordinal),
      receiver(r),
      act(a),
      context_free(cf),
      trx_id(trace.id),
      block_num(trace.block_num),
      block_time(trace.block_time),
      producer_block_id(trace.producer_block_id) {}

// The caller's action is left in a moved-from state.
action_trace::action_trace(const transaction_trace& trace, action&& a, chain::name r, bool cf, uint32_t ordinal,
                           uint32_t creator_ordinal, uint32_t closest_unnotified_ordinal)
    : action_ordinal(ordinal),
      creator_action_ordinal(creator_ordinal),
      closest_unnotified_ancestor_action_ordinal(closest_unnotified_ordinal),
      receiver(r),
      act(std::move(a)),
      context_free(cf),
      trx_id(trace.id),
      block_num(trace.block_num),
      block_time(trace.block_time),
      producer_block_id(trace.producer_block_id) {}

}  // namespace korvo::chain
