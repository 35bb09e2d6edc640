#pragma once
// Test helper: a controller started from genesis on which the tests commit blocks of the legacy
// chain they build by hand (building block, header, signed completed block), with counters of
// the block signals.

#include "controller/controller_node.hpp"

#include <korvo/chain/controller/pending_block.hpp>
#include <korvo/chain/finalizer_policy.hpp>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace controller_test {

/// The next legacy block on top of `parent`, produced and signed by the genesis key, empty.
/// With `new_policy` its header starts the switch to tolvane; a parent that started it makes
/// the child carry the finality extension too.
inline completed_block next_legacy_block(const block_state_legacy& parent,
                                         const std::optional<finalizer_policy>& new_policy = std::nullopt,
                                         uint32_t slots_later = 1) {
   protocol_feature_set pfs;
   building_block bb(parent, block_timestamp_type(parent.header.timestamp.slot + slots_later), 0, {});
   auto& legacy = std::get<building_block::building_block_legacy>(bb.v);
   const auto header = legacy.pending_block_header_state.make_block_header(jx::sha256(), jx::sha256(), std::nullopt,
                                                                           new_policy, {}, pfs);
   assembled_block ab{assembled_block::assembled_block_legacy{header.calculate_id(),
                                                              std::move(legacy.pending_block_header_state),
                                                              {},
                                                              std::make_unique<signed_block>(header),
                                                              std::nullopt,
                                                              digest_deque{}}};
   return ab.complete_block(pfs, tolvane_test::accept_all(), tolvane_test::signer_of({"producer"}));
}

inline const block_state_legacy_ptr& legacy_of(const block_handle& h) {
   return std::get<block_state_legacy_ptr>(h.internal());
}

/// Opens a pending block on the chain head (with an undo session) and puts `cb` in it as the
/// completed stage, to be committed with status `s`.
inline void open_completed(controller_impl& c, completed_block cb, controller::block_status s) {
   std::visit(
       [&](const auto& head) {
          using BSP = std::decay_t<decltype(head)>;
          if constexpr (std::is_same_v<BSP, block_state_legacy_ptr>) {
             c.pending.emplace(maybe_session(c.db), *head, head->header.timestamp.next(), uint16_t(0),
                               std::vector<digest_type>{});
          } else {
             building_block_input in{head->id(), head->header.timestamp, head->header.timestamp.next(),
                                     head->header.producer, {}};
             c.pending.emplace(maybe_session(c.db), *head, in);
          }
       },
       c.chain_head.internal());
   c.pending->block_stage.template emplace<completed_block>(std::move(cb));
   c.pending->block_status = s;
}

/// What the block signals carried, in order: the signal's name and the block id.
struct signal_log {
   std::vector<std::pair<std::string, block_id_type>> events;

   void attach(controller& ctl) {
      using args = std::tuple<const signed_block_ptr&, const block_id_type&>;
      ctl.accepted_block_header().connect(
          [this](const args& a) { events.emplace_back("accepted_block_header", std::get<1>(a)); });
      ctl.accepted_block().connect([this](const args& a) { events.emplace_back("accepted_block", std::get<1>(a)); });
      ctl.irreversible_block().connect(
          [this](const args& a) { events.emplace_back("irreversible_block", std::get<1>(a)); });
   }
   std::vector<std::string> names() const {
      std::vector<std::string> out;
      for (const auto& e : events) out.push_back(e.first);
      return out;
   }
   std::vector<uint32_t> numbers_of(const std::string& signal) const {
      std::vector<uint32_t> out;
      for (const auto& e : events)
         if (e.first == signal) out.push_back(block_header::num_from_id(e.second));
      return out;
   }
};

/// A started genesis node with a signal log.
struct commit_node : node {
   signal_log signals;
   commit_node() {
      start_genesis();
      signals.attach(*ctl);
   }
   block_state_legacy_ptr legacy_head() { return legacy_of(impl().chain_head); }
   bool in_fork_db(const block_id_type& id) {
      return impl().fork_db.apply<bool>([&](const auto& forkdb) { return forkdb.block_exists(id); });
   }
   /// Produces and commits the next legacy block; returns its state.
   block_state_legacy_ptr commit_next(const std::optional<finalizer_policy>& new_policy = std::nullopt) {
      auto cb = next_legacy_block(*legacy_head(), new_policy);
      auto state = legacy_of(cb.bsp);
      open_completed(impl(), std::move(cb), controller::block_status::incomplete);
      impl().commit_block(controller::block_status::incomplete);
      return state;
   }
};

}  // namespace controller_test
