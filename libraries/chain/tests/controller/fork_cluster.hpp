#pragma once
// Test helper: a few chain tester nodes on one chain that produce on their own heads and hand
// each other their blocks, as nodes of a network that parts and joins again. Every node
// keeps the blocks it produced; delivering gives a node every block it lacks, oldest first,
// through the controller's received-block path (accept, then apply from the fork database).

#include "chain_tester/chain_tester.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <variant>
#include <string>
#include <vector>

namespace fork_test {

using namespace chain_tester;

inline const name korvo_account("korvo");
inline const name active_permission("active");
inline const std::vector<name> three_producers{name("alice"), name("bob"), name("carol")};

struct cluster {
   std::vector<std::unique_ptr<node>> nodes;
   std::vector<signed_block_ptr> produced;  ///< every block any node made, in the order made

   /// `count` nodes on the same genesis. The first one activates the features and, when
   /// `producers` is not empty, hands the schedule over to them; with `finalizers` it also
   /// proposes that finalizer policy, votes with those keys itself and produces until the
   /// chain has switched to the new finality. The others follow it. `per_node`, when given,
   /// adapts each node's options (its engine, say); `seed`, when given, writes the same state
   /// into every node right after its genesis.
   explicit cluster(size_t count, const std::vector<name>& producers = three_producers, node_options opts = {},
                    const std::vector<std::string>& finalizers = {},
                    const std::function<void(size_t, node_options&)>& per_node = {},
                    const std::function<void(node&)>& seed = {}) {
      if (!finalizers.empty()) opts.features = all_features();
      for (size_t i = 0; i < count; ++i) {
         node_options o = opts;
         if (per_node) per_node(i, o);
         nodes.push_back(std::make_unique<node>(o));
         nodes.back()->start_genesis();
         if (seed) seed(*nodes.back());
      }
      node& first = *nodes.front();
      for (const auto& b : first.produce_blocks(2)) produced.push_back(b);
      first.activate_features();
      refresh_produced(first);
      if (!producers.empty()) {
         produce(0, 0, [&](node& n) { n.set_producers(producers); });
         // The proposal becomes active once its block is irreversible.
         for (int i = 0; i < 400 && first.control().head_active_producers().version == 0; ++i) produce(0);
      }
      if (!finalizers.empty()) {
         first.set_local_finalizers(finalizers);
         produce(0, 0, [&](node& n) { n.set_finalizers(finalizers); });
         for (int i = 0; i < 400 && !tolvane_head(first); ++i) produce(0);
         // A few more, so that QCs of the new mode are in the chain.
         for (int i = 0; i < 4; ++i) produce(0);
      }
      for (size_t i = 1; i < count; ++i) deliver(i);
   }

   static bool tolvane_head(node& n) {
      return std::holds_alternative<block_state_ptr>(n.impl().chain_head.internal());
   }

   node& operator[](size_t i) { return *nodes.at(i); }
   size_t size() const { return nodes.size(); }

   /// Records `first`'s whole chain (features activation made blocks outside produce()).
   void refresh_produced(node& n) {
      std::set<block_id_type> known;
      for (const auto& b : produced) known.insert(b->calculate_id());
      for (const auto& b : n.blocks_from(2))
         if (known.insert(b->calculate_id()).second) produced.push_back(b);
      std::sort(produced.begin(), produced.end(),
                [](const auto& a, const auto& b) { return a->block_num() < b->block_num(); });
   }

   /// Node i leaves `skip` slots empty and produces one block on its head, with the
   /// transactions `fill` pushes. The block confirms the blocks since its producer's last one
   /// on this branch, as producers do, so that the last irreversible block moves on.
   signed_block_ptr produce(size_t i, uint32_t skip = 0, const std::function<void(node&)>& fill = {}) {
      node& n = *nodes.at(i);
      n.abort_block();
      const auto after_head = block_timestamp_type(n.control().head_block_timestamp().slot + 1);
      if (n.clock().now().slot < after_head.slot) n.clock().set(after_head);
      n.clock().advance(skip);
      uint16_t confirm = 0;
      if (const auto head = n.control().head_block_state_legacy()) {
         const name producer = head->get_scheduled_producer(n.clock().now()).producer_name;
         const auto last = head->producer_to_last_produced.find(producer);
         if (last != head->producer_to_last_produced.end() && last->second < head->block_num)
            confirm = static_cast<uint16_t>(std::min<uint32_t>(head->block_num - last->second, 0xffff));
      }
      n.control().start_block(n.clock().now(), confirm, n.control().get_preactivated_protocol_features(),
                              controller::block_status::incomplete, jx::time_point::maximum());
      if (fill) fill(n);
      auto b = n.produce_block();
      produced.push_back(b);
      return b;
   }

   /// Gives node i every produced block it does not hold, oldest first. Blocks at or below its
   /// last irreversible block are left out: it has its own there.
   void deliver(size_t i) {
      node& n = *nodes.at(i);
      n.abort_block();
      std::vector<signed_block_ptr> ordered = produced;
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const auto& a, const auto& b) { return a->block_num() < b->block_num(); });
      for (const auto& b : ordered) {
         if (b->block_num() <= n.control().fork_db_root().block_num()) continue;
         // A branch that lost to the last irreversible block was dropped with its parent.
         if (!holds(n, b->previous)) continue;
         n.push_block(b);
      }
   }
   static bool holds(node& n, const block_id_type& id) {
      return n.impl().fork_db.apply<bool>(
          [&](const auto& f) { return f.get_block(id, include_root_t::yes) != nullptr; });
   }
   /// Every node gets every block; blocks that every node has made irreversible are
   /// forgotten.
   void deliver_all() {
      for (size_t i = 0; i < nodes.size(); ++i) deliver(i);
      uint32_t settled = UINT32_MAX;
      for (const auto& n : nodes) settled = std::min(settled, n->control().fork_db_root().block_num());
      std::erase_if(produced, [settled](const auto& b) { return b->block_num() <= settled; });
   }

   /// Every node has the same head and the same state.
   void expect_agreement(const std::string& where) {
      const block_id_type head = nodes.front()->control().head_block_id();
      const auto hash = nodes.front()->integrity_hash();
      for (size_t i = 1; i < nodes.size(); ++i) {
         EXPECT_EQ(nodes[i]->control().head_block_id(), head) << where << ": head of node " << i;
         EXPECT_EQ(nodes[i]->integrity_hash(), hash) << where << ": state of node " << i;
      }
   }
};

/// A transaction storing (scope, key, value) in the system account's "rows" table.
inline std::vector<char> put_row(name scope, uint64_t key, const std::string& value) {
   return jx::raw::pack(put_row_data{scope, key, std::vector<char>(value.begin(), value.end())});
}

}  // namespace fork_test
