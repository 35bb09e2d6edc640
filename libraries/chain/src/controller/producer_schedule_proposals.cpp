// Producer schedule proposals: recording a legacy proposal in the global properties with its
// refusals, the dispatch of a contract's proposal by the kind of the building block, the
// discard of legacy proposals once a finalizer policy is proposed in a legacy block, and the
// producers' permissions that follow the active schedule at every block start.

#include "controller_impl.hpp"

#include <korvo/chain/authorization/permission_objects.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/transaction_context.hpp>
#include <korvo/chain/trx_block_context.hpp>

#include <jx/log/logger.hpp>

namespace korvo::chain {
namespace {

constexpr size_t max_legacy_producers = 125;

bool same_producers(const std::vector<producer_authority>& a, const std::vector<producer_authority>& b) {
   return a == b;  // same length, and each entry equal in order (name, authority kind, threshold, keys)
}

}  // namespace

int64_t controller_impl::set_proposed_producers_legacy(std::vector<producer_authority> producers) {
   if (producers.size() > max_legacy_producers)
      JX_THROW_EXCEPTION(wasm_execution_error, "Producer schedule exceeds the maximum producer count for this chain", );

   const auto& gpo = db.get<global_property_object>();
   const uint32_t cur_block_num = chain_head.block_num() + 1;

   if (producers.empty() && is_builtin_activated(builtin_protocol_feature_t::disallow_empty_producer_schedule))
      return -1;

   if (gpo.proposed_schedule_block_num) {
      // a proposal of an earlier block still waits to become pending
      if (*gpo.proposed_schedule_block_num != cur_block_num) return -1;
      if (same_producers(producers, producer_authority_schedule::from_shared(gpo.proposed_schedule).producers))
         return -1;
   }

   const pending_state& pb = pending.value();
   const producer_authority_schedule* pending_schedule = pb.pending_producers_legacy();
   const producer_authority_schedule& compared = (pending_schedule != nullptr && !pending_schedule->producers.empty())
                                                     ? *pending_schedule
                                                     : pb.active_producers();
   const uint32_t version = compared.version + 1;
   if (same_producers(producers, compared.producers)) return -1;

   const auto& bb = std::get<building_block>(pb.block_stage);
   if (const auto* legacy = std::get_if<building_block::building_block_legacy>(&bb.v))
      if (legacy->legacy_schedule_proposal_blocked()) return -1;

   producer_authority_schedule schedule{version, std::move(producers)};
   JX_ILOG("proposed producer schedule with version ${v}", ("v", version));
   db.modify(gpo, [&](global_property_object& g) {
      g.proposed_schedule_block_num = cur_block_num;
      g.proposed_schedule = schedule;
   });
   return version;
}

int64_t controller_impl::propose_producers(transaction_context& trx_context, std::vector<producer_authority> producers) {
   auto& bb = std::get<building_block>(pending.value().block_stage);
   if (std::holds_alternative<building_block::building_block_legacy>(bb.v))
      return set_proposed_producers_legacy(std::move(producers));
   return trx_context.set_proposed_producers(std::move(producers));
}

void controller_impl::merge_trx_block_context(trx_block_context& context) {
   auto& bb = std::get<building_block>(pending.value().block_stage);
   if (context.proposed_finalizer_policy_block_num) {
      if (auto* legacy = std::get_if<building_block::building_block_legacy>(&bb.v))
         discard_legacy_schedule_proposals(*legacy);
   }
   bb.common().apply_trx_block_context(context);
}

void controller_impl::discard_legacy_schedule_proposals(building_block::building_block_legacy& bb) {
   const auto& gpo = db.get<global_property_object>();
   if (gpo.proposed_schedule_block_num)
      db.modify(gpo, [](global_property_object& g) { g.clear_proposed_schedule(); });
   bb.new_pending_producer_schedule.reset();
   // the carried-over pending schedule keeps its version; only its producers go
   bb.pending_block_header_state.parent_pending_schedule.schedule.producers.clear();
}

void controller_impl::update_producers_authority() {
   const auto& producers = std::get<building_block>(pending.value().block_stage).active_producers().producers;
   const auto n = static_cast<uint32_t>(producers.size());

   const auto update_permission = [&](const permission_object& permission, uint32_t threshold) {
      authority auth(threshold, {}, {});
      auth.accounts.reserve(producers.size());
      for (const auto& p : producers)
         auth.accounts.push_back(permission_level_weight{permission_level{p.producer_name, name("active")}, 1});
      // an unchanged authority leaves the row alone, so no undo record arises
      if (permission.auth.to_authority() != auth)
         db.modify(permission, [&](permission_object& po) { po.auth = auth; });
   };

   const name producers_account("korvo.prods");
   update_permission(auth_manager.get_permission({producers_account, name("active")}), (2 * n) / 3 + 1);
   update_permission(auth_manager.get_permission({producers_account, name("prod.major")}), n / 2 + 1);
   update_permission(auth_manager.get_permission({producers_account, name("prod.minor")}), n / 3 + 1);
}

}  // namespace korvo::chain
