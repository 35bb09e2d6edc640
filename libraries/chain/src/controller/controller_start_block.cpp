// Starting a block: the pending block on the chain head in the head's kind, its protocol
// feature activations, the promotion of a legacy proposed schedule, the implicit `onblock`
// transaction, the clean-up of expired input transactions and the producers' permissions.
// A start that fails after the pending block was made leaves none behind.

#include "controller_impl.hpp"

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>

#include <jx/io/raw.hpp>
#include <jx/log/logger.hpp>

#include <boost/container/flat_map.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <algorithm>

namespace korvo::chain {
namespace {

/// The fork database's head block number, root included, of the instance in use.
uint32_t fork_db_head_num(const fork_database& fork_db) {
   // Counting the root gives a number even when no block follows it; 0 means there is no head at
   // all. The result serves only the revision mismatch message in start_block.
   return fork_db.apply<uint32_t>([](const auto& forkdb) -> uint32_t {
      const auto head = forkdb.head(include_root_t::yes);
      return head ? block_handle(head).block_num() : 0;
   });
}

}  // namespace

// Returns null for an ephemeral block, and also when `onblock` threw an error that was logged and
// tolerated. Otherwise it returns the `onblock` trace, which may itself carry an exception. The
// deadline limits only the clean-up of expired transactions, not `onblock`.
transaction_trace_ptr controller_impl::start_block(block_timestamp_type when, uint16_t confirm_block_count,
                                                   const std::vector<digest_type>& new_protocol_feature_activations,
                                                   controller::block_status s,
                                                   const std::optional<block_id_type>& producer_block_id,
                                                   const jx::time_point& deadline) {
   // Tested before the abort guard exists, so this refusal leaves the block already pending
   // untouched.
   if (pending) JX_THROW_EXCEPTION(block_validate_exception, "pending block already exists", );

   const uint32_t head_num = chain_head.block_num();
   emit(block_start, head_num + 1, __FILE__, __LINE__);
   if (deep_mind_logger) deep_mind_logger->on_start_block(head_num + 1);

   // Rolls a failed start back: the activations recorded for the new block are forgotten and
   // the pending block (with its undo session) is dropped.
   jx::scoped_exit<std::function<void()>> abort_guard(std::function<void()>([this, head_num]() {
      // The two steps have separate try blocks so that a failure in the first still lets the
      // pending block be dropped. Nothing may escape, because the guard can run while another
      // exception is unwinding the stack, and a second one would end the process.
      try {
         feature_manager.popped_blocks_to(head_num);
      } catch (...) {
      }
      try {
         pending.reset();
      } catch (...) {
      }
   }));

   // Decided from s, since no pending block carries a status yet.
   const bool skip_sessions = self.skip_db_sessions(s);
   // With undo sessions in use, the database must stand exactly at the head: head 100 needs
   // revision 100. The comparison is left out when sessions are skipped.
   if (!skip_sessions && db.revision() != static_cast<int64_t>(head_num)) {
      JX_THROW_EXCEPTION(database_exception, "db revision is not on par with head block",
                         ("db.revision()", db.revision())("controller_head_block", head_num)(
                             "fork_db_head_block", fork_db_head_num(fork_db)));
   }

   std::visit(
       [&](const auto& head) {
          using head_t = std::decay_t<decltype(head)>;
          // Moved into the pending block below, so the session lives exactly as long as that block
          // does. When sessions are skipped an empty one takes its place.
          maybe_session session = skip_sessions ? maybe_session() : maybe_session(db);
          if constexpr (std::is_same_v<head_t, block_state_legacy_ptr>) {
             pending.emplace(std::move(session), *head, when, confirm_block_count, new_protocol_feature_activations);
          } else {
             // The producer comes from the head's schedule for the slot `when`.
             // confirm_block_count is not passed on, as only the legacy kind uses it.
             building_block_input input{head->block_id, head->header.timestamp, when,
                                        head->get_producer_for_block_at(when).producer_name,
                                        new_protocol_feature_activations};
             pending.emplace(std::move(session), *head, input);
          }
       },
       chain_head.internal());

   // The status must be in place before `onblock` is pushed, because light_validation_allowed and
   // the argument-free skip_db_sessions read it from the pending block.
   pending->producer_block_id = producer_block_id;
   pending->block_status = s;
   if (s == controller::block_status::complete) update_peer_keys();

   // An ephemeral block stops here, without running activation handlers, promoting a schedule or
   // pushing `onblock`. The guard has to be cancelled first, or returning would drop the block
   // just made.
   if (s == controller::block_status::ephemeral) {
      abort_guard.cancel();
      return nullptr;
   }

   auto& bb = std::get<building_block>(pending->block_stage);
   const uint32_t new_block_num = bb.block_num();

   // protocol features
   {
      const auto& pso = db.get<protocol_state_object>();
      const size_t num_preactivated = pso.preactivated_protocol_features.size();
      // Starts true only when nothing was preactivated. If something was, an empty activation list
      // leaves it false and the start is refused below.
      bool handled_all_preactivated = num_preactivated == 0;

      if (!new_protocol_feature_activations.empty()) {
         // Maps each digest to whether this block has already activated it. Preactivated features
         // are entered first, as false.
         boost::container::flat_map<digest_type, bool> activation_map;
         activation_map.reserve(std::max(num_preactivated, new_protocol_feature_activations.size()));
         for (const auto& d : pso.preactivated_protocol_features) activation_map.emplace(d, false);

         size_t preactivated_met = 0;
         const auto& pfs = feature_manager.get_protocol_feature_set();
         for (const auto& d : new_protocol_feature_activations) {
            const auto& feature = pfs.get_protocol_feature(d);
            // emplace never overwrites. A fresh insert means the feature was not preactivated; an
            // existing false entry means it was, and an existing true entry is a duplicate. With A
            // and B preactivated, the list A, C, B counts A and B, and accepts C only if it needs
            // no preactivation. A second A would throw.
            const auto res = activation_map.emplace(d, true);
            if (res.second) {
               if (feature.preactivation_required)
                  JX_THROW_EXCEPTION(protocol_feature_exception,
                                     "attempted to activate protocol feature without prior required preactivation: "
                                     "${digest}",
                                     ("digest", d));
            } else {
               if (res.first->second)
                  JX_THROW_EXCEPTION(block_validate_exception,
                                     "attempted duplicate activation within a single block: ${digest}",
                                     ("digest", d));
               res.first->second = true;
               ++preactivated_met;
            }

            // A builtin feature without a registered handler is still activated. Where there is a
            // handler, it runs before the feature manager records the activation.
            if (feature.builtin_codename) {
               const auto handler = feature_activation_handlers.find(*feature.builtin_codename);
               if (handler != feature_activation_handlers.end()) handler->second(*this);
            }
            feature_manager.activate_feature(d, new_block_num);
            ++bb.num_new_protocol_features_activated();
         }
         // Comparing counts is enough, since a duplicate throws and each preactivated feature can
         // therefore be counted only once.
         if (preactivated_met == num_preactivated) handled_all_preactivated = true;
      }

      if (!handled_all_preactivated)
         JX_THROW_EXCEPTION(block_validate_exception,
                            "There are pre-activated protocol features that were not activated at the start of this "
                            "block", );

      // Clearing the whole preactivated list loses nothing, because the check above has
      // established that each entry was activated. The activations are appended in the order
      // given, with the new block's number. An empty list avoids a database write.
      if (!new_protocol_feature_activations.empty()) {
         db.modify(db.get<protocol_state_object>(), [&](protocol_state_object& ps) {
            ps.preactivated_protocol_features.clear();
            for (const auto& d : new_protocol_feature_activations)
               ps.activated_protocol_features.push_back(protocol_state_object::activated_protocol_feature{d, new_block_num});
         });
      }
   }

   // a legacy proposed schedule that became irreversible is promoted to pending
   bb.apply_l<int>([&](building_block::building_block_legacy& legacy) {
      const auto& gpo = db.get<global_property_object>();
      auto& pbhs = legacy.pending_block_header_state;
      // Promotion waits until the proposing block is irreversible and no earlier schedule is still
      // pending. A schedule proposed in block 120 qualifies once the irreversible number reaches
      // 120.
      if (gpo.proposed_schedule_block_num && *gpo.proposed_schedule_block_num <= pbhs.dpos_irreversible_blocknum &&
          pbhs.parent_pending_schedule.schedule.producers.empty()) {
         // Versions must advance without gaps: with version 4 active, only version 5 can be
         // promoted.
         if (gpo.proposed_schedule.version != pbhs.active_schedule.version + 1)
            JX_THROW_EXCEPTION(producer_schedule_exception, "wrong producer schedule version specified", );
         legacy.new_pending_producer_schedule = producer_authority_schedule::from_shared(gpo.proposed_schedule);
         if (!replaying) {
            JX_ILOG("promoting proposed schedule (set in block ${proposed_num}) to pending; current block: ${n} lib: "
                    "${lib} schedule: ${schedule} ",
                    ("proposed_num", *gpo.proposed_schedule_block_num)("n", pbhs.block_num)(
                        "lib", pbhs.dpos_irreversible_blocknum)("schedule", *legacy.new_pending_producer_schedule));
         }
         // Clearing comes last because gpo refers to the live object, and both the promoted
         // schedule and the log message are read from it. Once cleared, the same proposal is not
         // promoted again by the next block.
         db.modify(gpo, [](global_property_object& g) { g.clear_proposed_schedule(); });
      }
      // apply_l is instantiated with int, so the lambda has to return something; the value is
      // ignored.
      return 0;
   });

   transaction_trace_ptr onblock_trace;
   // A failing `onblock` does not normally stop the block: the error is logged and the start goes
   // on. Allocation failures, signal emission failures and interrupts are the exceptions; they
   // propagate, and the abort guard then drops the pending block.
   try {
      signed_transaction on_block_trx = get_on_block_transaction();
      // The cast moves out only the transaction part, so the signatures are still intact when the
      // next argument moves them.
      auto onbtrx = std::make_shared<packed_transaction>(
          std::move(static_cast<transaction&>(on_block_trx)), std::move(on_block_trx.signatures), std::vector<char>{},
          packed_transaction::compression_type::none);
      auto meta = transaction_metadata::create_no_recover_keys(std::move(onbtrx),
                                                               transaction_metadata::trx_type::implicit);
      const bool saved_requires_checks = trx_requires_checks;
      // The guard is set up before the flag is raised, so the saved value comes back on a throw as
      // well. While raised, the flag makes light_validation_allowed false, and `onblock` gets full
      // checks even in a block that otherwise qualifies for light validation.
      jx::scoped_exit<std::function<void()>> restore_checks(
          std::function<void()>([this, saved_requires_checks]() { trx_requires_checks = saved_requires_checks; }));
      trx_requires_checks = true;
      onblock_trace = push_transaction(meta, jx::time_point::maximum(), jx::microseconds::maximum(),
                                       db.get<global_property_object>().configuration.min_transaction_cpu_usage, true, 0);
      // A failure inside the transaction arrives in the trace instead of as a throw. Apart from an
      // interrupt it is only logged, and the trace goes back to the caller with its exception.
      if (onblock_trace && onblock_trace->except) {
         if (onblock_trace->except->code() == interrupt_exception::code_value) {
            JX_ILOG("Interrupt of onblock ${bn}", ("bn", head_num + 1));
            // Lands in the jx::exception handler below. The static type is plain jx::exception
            // here, so that handler recognises the interrupt by its code and rethrows it.
            throw jx::exception(*onblock_trace->except);
         }
         JX_WLOG("onblock ${block_num} is REJECTING: ${entire_trace}",
                 ("block_num", head_num + 1)("entire_trace", onblock_trace));
      }
   } catch (const std::bad_alloc&) {
      JX_ELOG("on block transaction failed due to a std::bad_alloc", );
      throw;
   } catch (const boost::interprocess::bad_alloc&) {
      JX_ELOG("on block transaction failed due to a bad allocation", );
      // This handler must precede the std::exception one, which would otherwise catch the
      // shared-memory allocation failure and let the start continue.
      throw;
   } catch (const controller_emit_signal_exception& e) {
      JX_WLOG("on block transaction failed due to controller_emit_signal_exception: ${e}", ("e", e.to_detail_string()));
      throw;
   } catch (const jx::exception& e) {
      if (e.code() == interrupt_exception::code_value) throw;
      JX_WLOG("on block transaction failed due to unexpected jx::exception", );
      JX_ELOG("e.to_detail_string(): ${e.to_detail_string()} ", ("e.to_detail_string()", e.to_detail_string()));
   } catch (const std::exception& e) {
      JX_WLOG("on block transaction failed due to unexpected std::exception", );
      JX_ELOG("e.what(): ${e.what()} ", ("e.what()", e.what()));
   } catch (...) {
      JX_ELOG("on block transaction failed due to unknown exception", );
   }

   // Both steps run even when `onblock` was rejected. The guard is still armed, so a throw from
   // either one abandons the block.
   clear_expired_input_transactions(deadline);
   update_producers_authority();

   abort_guard.cancel();
   return onblock_trace;
}

// Builds the implicit transaction with a single action, authorised by the system account's active
// permission and left unsigned. Its data is the header of the current head, which is the parent of
// the block being started.
signed_transaction controller_impl::get_on_block_transaction() const {
   action on_block_act;
   on_block_act.account = name("korvo");
   on_block_act.name = name("onblock");
   on_block_act.authorization = std::vector<permission_level>{{name("korvo"), name("active")}};
   on_block_act.data = jx::raw::pack(chain_head.header());

   signed_transaction trx;
   trx.actions.emplace_back(std::move(on_block_act));

   // During start_block a pending block exists, so with the head at 100 the question is asked for
   // block 101. A feature activated at the start of this same block therefore already counts.
   const uint32_t current_block_num = chain_head.block_num() + (pending ? 1 : 0);
   if (!feature_manager.is_builtin_activated(builtin_protocol_feature_t::no_duplicate_deferred_id, current_block_num)) {
      const int64_t us = pending_block_timestamp().to_time_point().time_since_epoch().count();
      // Rounds up to a whole second: 1,500,000 microseconds becomes 2, and exactly 2,000,000 stays
      // 2. Once the feature is active, the expiration and reference block keep their default
      // values.
      trx.expiration = jx::time_point_sec(static_cast<uint32_t>((us + 999999) / 1000000));
      trx.set_reference_block(chain_head.id());
   }
   return trx;
}

}  // namespace korvo::chain
