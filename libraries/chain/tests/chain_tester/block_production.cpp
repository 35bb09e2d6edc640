// The chain tester's block production: a node starts a block at its clock's time, pushes
// signed transactions into it, and assembles, signs and commits it as its producer would.

#include "chain_tester.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/transaction_metadata.hpp>

#include <jx/io/raw.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace chain_tester {

void node::start_block() {
   auto& c = control();
   if (c.is_building_block()) return;
   if (c.is_builtin_activated(builtin_protocol_feature_t::preactivate_feature)) {
      // What was pre-activated in the block before is activated now, as a producer does.
      c.start_block(clk.now(), 0, c.get_preactivated_protocol_features(), controller::block_status::incomplete,
                    jx::time_point::maximum());
      return;
   }
   // A new chain: the first block activates pre-activation itself, then pre-activates the
   // other configured features for the next block.
   const auto configured = feature_digests(opts.features);
   const auto preactivation =
       make_protocol_features().get_builtin_digest(builtin_protocol_feature_t::preactivate_feature);
   const bool wanted = std::find(configured.begin(), configured.end(), *preactivation) != configured.end();
   c.start_block(clk.now(), 0, wanted ? std::vector<digest_type>{*preactivation} : std::vector<digest_type>{},
                 controller::block_status::incomplete, jx::time_point::maximum());
   if (!wanted) return;
   std::vector<digest_type> rest;
   for (const auto& d : configured)
      if (d != *preactivation) rest.push_back(d);
   if (rest.empty()) return;
   if (!opts.test_handlers) {
      // Without the test action the block does not carry the pre-activation: only this node
      // knows of it, and another node cannot run the chain again.
      for (const auto& d : rest) c.preactivate_feature(d, false);
      return;
   }
   // In a transaction of the block, so that a node running the block again pre-activates
   // the same features.
   // Billed explicitly whatever the node bills: this set-up is no run a test measures, and
   // until the first block is assembled the genesis default's 200 ms bound holds, which a
   // paused machine would exceed.
   const name korvo("korvo");
   push_billed(sign(make_transaction({action({{korvo, name("active")}}, korvo, test_actions::preactivate,
                                             jx::raw::pack(rest))})),
               node_options{}.billed_cpu_us);
}

void node::activate_features() {
   for (int blocks = 0; !features_active(); ++blocks) {
      if (blocks == 2) throw std::logic_error("the configured features did not activate in two blocks");
      produce_block();
   }
}

bool node::features_active() {
   auto& c = control();
   for (auto f : opts.features)
      if (!c.is_builtin_activated(f)) return false;
   return true;
}

transaction node::make_transaction(std::vector<action> actions) const {
   transaction trx;
   trx.expiration = jx::time_point_sec(clk.time() + jx::seconds(30 * 60));
   trx.set_reference_block(ctl->head_block_id());
   trx.actions = std::move(actions);
   return trx;
}

transaction_metadata_ptr node::sign(transaction trx, transaction_metadata::trx_type type) const {
   std::set<name> actors;
   for (const auto& a : trx.actions)
      for (const auto& level : a.authorization) actors.insert(level.actor);
   const auto& chain_id = ctl->get_chain_id();
   std::vector<jx::crypto::signature> signatures;
   {
      const signed_transaction to_sign(trx, {}, {});
      for (name actor : actors) signatures.push_back(to_sign.sign(key_of(actor), chain_id));
   }
   auto packed = std::make_shared<packed_transaction>(std::move(trx), std::move(signatures), std::vector<char>(),
                                                      packed_transaction::compression_type::none);
   // The recovery's time is billed with a measured transaction: it reads the node's clock.
   return transaction_metadata::recover_keys(packed, chain_id, jx::microseconds::maximum(), type, UINT32_MAX,
                                             ctl->clock());
}

transaction_trace_ptr node::push_transaction(transaction trx) { return push_transaction(sign(std::move(trx))); }

transaction_trace_ptr node::push_transaction(const transaction_metadata_ptr& trx) {
   start_block();
   return push_billed(trx, opts.billed_cpu_us);
}

transaction_trace_ptr node::push_billed(const transaction_metadata_ptr& trx, uint32_t billed_cpu_us) {
   auto trace = control().push_transaction(trx, jx::time_point::maximum(), jx::microseconds::maximum(),
                                           billed_cpu_us, billed_cpu_us != 0, 0);
   if (trace->raised_exception) std::rethrow_exception(trace->raised_exception);
   if (trace->except) throw *trace->except;
   return trace;
}

transaction_trace_ptr node::push_read_only(std::vector<action> actions) {
   return push_transaction(sign(make_transaction(std::move(actions)), transaction_metadata::trx_type::read_only));
}

transaction_trace_ptr node::push_action(name account, name action_name, std::vector<permission_level> authorization,
                                        std::vector<char> data) {
   return push_transaction(make_transaction({action(std::move(authorization), account, action_name, std::move(data))}));
}

signed_block_ptr node::produce_block() {
   start_block();
   auto& c = control();
   const name producer = c.pending_block_producer();
   c.assemble_and_complete_block([producer](const digest_type& d) {
      return std::vector<jx::crypto::signature>{key_of(producer).sign(d)};
   });
   c.commit_block();
   clk.advance();
   return c.head_block();
}

signed_block_ptr node::produce_block_after(uint32_t skip) {
   abort_block();
   clk.advance(skip);
   return produce_block();
}

std::vector<signed_block_ptr> node::produce_blocks(uint32_t count) {
   std::vector<signed_block_ptr> out;
   for (uint32_t i = 0; i < count; ++i) out.push_back(produce_block());
   return out;
}

std::deque<transaction_metadata_ptr> node::abort_block() { return control().abort_block(); }

transaction_trace_ptr node::set_producers(const std::vector<name>& names) {
   const name korvo("korvo");
   return push_action(korvo, test_actions::set_producers, {{korvo, name("active")}}, jx::raw::pack(names));
}

transaction_trace_ptr node::set_finalizers(const std::vector<std::string>& descriptions) {
   const name korvo("korvo");
   return push_action(korvo, test_actions::set_finalizers, {{korvo, name("active")}},
                      jx::raw::pack(set_finalizers_data{descriptions}));
}

controller::apply_blocks_result_t node::push_block(const signed_block_ptr& b) {
   auto& c = control();
   const auto accepted = c.accept_block(b->calculate_id(), b);
   if (!accepted.block)
      JX_THROW_EXCEPTION(unlinkable_block_exception, "block ${n} ${id} does not link to a known block",
                         ("n", b->block_num())("id", b->calculate_id()));
   // A pass that used up its time budget leaves blocks for the next call, as the host would
   // call again; one that applied nothing has stopped for another reason.
   controller::apply_blocks_result_t total;
   for (;;) {
      const auto r = c.apply_blocks({}, {});
      total.num_blocks_applied += r.num_blocks_applied;
      total.status = r.status;
      if (r.status != controller::apply_blocks_result_t::status_t::incomplete || r.num_blocks_applied == 0)
         return total;
   }
}

void node::sync_from(node& from) {
   for (uint32_t n = control().head_block_num() + 1; n <= from.control().head_block_num(); ++n) {
      auto b = from.control().fetch_block_by_number(n);
      if (!b) throw std::logic_error("the source node has no block " + std::to_string(n));
      push_block(b);
   }
}

}  // namespace chain_tester
