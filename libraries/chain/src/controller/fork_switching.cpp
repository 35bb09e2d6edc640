// Turning the fork database's reversible blocks into chain state: the pass finds the branch
// from the chain head to the fork database's best head, pops back to the common ancestor when
// the best head lies on another branch, and applies the new branch block by block. A block
// that fails leaves the fork database with everything built on it, and during a fork switch
// the previous branch is put back, so the chain head never stays on a half-applied branch.

#include "controller_impl.hpp"

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/log/logger.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <variant>

namespace korvo::chain {
namespace {

using status_t = controller::apply_blocks_result_t::status_t;

/// Blocks a pass applies without giving the host its thread back.
constexpr int64_t apply_budget_us = 500'000;
/// Best heads older than this are a catch-up: the per-pass debug line stays quiet.
constexpr int64_t recent_head_us = 300'000'000;

/// "num:id,num:id", oldest block first; empty for an empty branch.
template <typename Branch>
std::string id_list_text(const Branch& branch) {
   // Branches arrive newest first, hence the reverse walk. Blocks 12 and 11 come out as
   // "11:<id>,12:<id>"; every entry ends with a comma and the last one is removed after the loop.
   std::string out;
   for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
      const block_handle h(*it);
      out += std::to_string(h.block_num());
      out += ':';
      out += h.id().str();
      out += ',';
   }
   if (!out.empty()) out.pop_back();
   return out;
}

// The handle holds one of several block state types, so the visitor picks the matching
// log_fork_comparison overload.
std::string comparison_text(const block_handle& h) {
   return std::visit([](const auto& bsp) { return log_fork_comparison(*bsp); }, h.internal());
}

}  // namespace

// Moves chain_head to its parent and returns the parent's number. State is not undone here; the
// overload without arguments does that. Both checks throw before chain_head is assigned, so a
// refused pop leaves the head as it was.
template <typename ForkDB>
uint32_t controller_impl::pop_block(ForkDB& forkdb) {
   using BSP = typename ForkDB::bsp_t;
   // The root is left out of this lookup, so a parent that has become the root is found by the
   // fallback below, which accepts the root only when its id is exactly the head's previous id.
   BSP prev = forkdb.get_block(chain_head.previous(), include_root_t::no);
   if (!prev) {
      BSP root = forkdb.root();
      if (!root || block_handle(root).id() != chain_head.previous())
         JX_THROW_EXCEPTION(block_validate_exception, "attempt to pop beyond last irreversible block", );
      prev = std::move(root);
   }
   if (!chain_head.block())
      JX_THROW_EXCEPTION(block_validate_exception, "attempting to pop a block that was sparsely loaded from a snapshot", );
   chain_head = block_handle(prev);
   return chain_head.block_num();
}

// The template body lives in this source file, so both fork database types are instantiated here
// for callers elsewhere.
template uint32_t controller_impl::pop_block(fork_database_legacy_t&);
template uint32_t controller_impl::pop_block(fork_database_if_t&);

// Pops one block everywhere. The head moves first because that step can throw: then neither
// db.undo() nor the feature manager has run, and head and state still agree. The feature manager
// gets the number of the new head, not of the popped block.
void controller_impl::pop_block() {
   const uint32_t n = fork_db.apply<uint32_t>([this](auto& forkdb) { return pop_block(forkdb); });
   db.undo();
   feature_manager.popped_blocks_to(n);
}

// One pass over the fork database in use. An empty old branch means the best head extends the
// chain head; a non-empty one means a switch; with both empty the loop does nothing and just the
// closing steps run.
template <typename ForkDB>
controller::apply_blocks_result_t controller_impl::maybe_apply_blocks(ForkDB& forkdb,
                                                                      const controller::forked_trx_callback& cb,
                                                                      const controller::trx_metadata_lookup& trx_lookup) {
   using BSP = typename ForkDB::bsp_t;
   // No head besides the root means there is nothing to apply, and the pass ends before the
   // irreversibility step too.
   const BSP best = forkdb.head(include_root_t::no);
   if (!best) return {status_t::complete, 0};
   const block_handle best_head(best);

   // Both branches stop short of the common ancestor. With ancestor 10, chain head 12a and best
   // head 13b, the first is {13b, 12b, 11b} and the second {12a, 11a}.
   const auto branches = forkdb.fetch_branch_from(best_head.id(), chain_head.id());
   const auto& new_branch = branches.first;  // newest first
   const auto& old_branch = branches.second;
   const bool switching = !old_branch.empty();

   // The chain head's own previous id is the check after popping: the common ancestor.
   const auto check_back_at_ancestor = [&](const char* what) {
      // back() is the oldest block of the old branch, so its previous id names the ancestor: 11a
      // gives 10 in the example above.
      const block_id_type& ancestor = block_handle(old_branch.back()).previous();
      if (chain_head.id() != ancestor) JX_THROW_EXCEPTION(fork_database_exception, "${what}", ("what", what));
   };

   if (switching) {
      const std::string c = comparison_text(chain_head);
      JX_ILOG("switching forks from ${chid} (block number ${chn} ${cp}) ${c} to ${nhid} (block number ${nhn} ${np}) ${n}",
              ("chid", chain_head.id())("chn", chain_head.block_num())("cp", chain_head.producer())("c", c)(
                  "nhid", best_head.id())("nhn", best_head.block_num())("np", best_head.producer())(
                  "n", log_fork_comparison(*best)));
      if (chain_head.block_num() == best_head.block_num() && chain_head.producer() == best_head.producer())
         JX_WLOG("${p} double produced block ${n}", ("p", best_head.producer())("n", best_head.block_num()));
      // Reported before the pops, while chain_head still names the head being left.
      if (deep_mind_logger) deep_mind_logger->on_switch_forks(chain_head.id(), best_head.id());

      // One pop for each block of the old branch: two pops take 12a back to 10.
      for (size_t i = 0; i < old_branch.size(); ++i) pop_block();
      check_back_at_ancestor("loss of sync between fork_db and tovarix during fork switch");

      // The callback sees the transactions of the popped blocks, oldest block first, after the
      // head is back at the ancestor and before any new block is applied.
      if (cb) {
         for (auto it = old_branch.rbegin(); it != old_branch.rend(); ++it)
            for (const auto& trx : (*it)->trxs_metas) cb(trx);
      }
   } else if (!new_branch.empty()) {
      if ((configuration.clock() - best_head.block_time()).count() < recent_head_us) {
         const block_handle first(new_branch.back());
         JX_DLOG("applying ${n} fork db blocks from ${cbn}:${cbid} to ${nbn}:${nbid}",
                 ("n", new_branch.size())("cbn", first.block_num())("cbid", first.id())("nbn", best_head.block_num())(
                     "nbid", best_head.id()));
      }
   }

   const jx::time_point start = configuration.clock();
   controller::apply_blocks_result_t result{status_t::complete, 0};
   // Oldest first, since each block needs its parent as the chain head.
   for (auto it = new_branch.rbegin(); it != new_branch.rend(); ++it) {
      const block_handle block(*it);
      std::exception_ptr failure;
      status_t r = status_t::complete;
      try {
         const auto s = (*it)->validated.load() ? controller::block_status::validated
                                                : controller::block_status::complete;
         r = block_applier->apply_block(*this, block, s, trx_lookup);
      } catch (const std::bad_alloc&) {
         // Running out of memory says nothing about the block's validity, so both allocation
         // errors leave at once, without the removal below.
         throw;
      } catch (const boost::interprocess::bad_alloc&) {
         throw;
      } catch (const jx::exception& e) {
         // An interrupt is no verdict on the block either: it stays in the fork database, where a
         // later pass can pick it up again.
         if (e.code() == interrupt_exception::code_value) {
            JX_ILOG("interrupt while applying block ${bn} : ${id}", ("bn", block.block_num())("id", block.id()));
            throw;
         }
         JX_ELOG("exception thrown while applying block ${bn} : ${id}, previous ${p}, error: ${e}",
                 ("bn", block.block_num())("id", block.id())("p", block.previous())("e", e.to_detail_string()));
         // Kept rather than handled here, so the recovery, which pops and applies blocks itself,
         // runs outside the handler and the original exception can still be rethrown.
         failure = std::current_exception();
      } catch (const std::exception& e) {
         JX_ELOG("exception thrown while applying block ${bn} : ${id}, previous ${p}, error: ${e}",
                 ("bn", block.block_num())("id", block.id())("p", block.previous())("e", std::string(e.what())));
         failure = std::current_exception();
      }

      if (failure) {
         // Without the removal the same best head could be chosen again and fail again. The new
         // blocks already applied are ancestors of this one, so they remain for pop_block to look
         // up.
         forkdb.remove(block.id());
         // When the pass merely extends the chain, blocks applied before the failing one stay
         // applied.
         if (switching) {
            // Back to where the pass started: the applied part of the new branch comes off and
            // the old branch, validated before, goes back on.
            for (auto applied = new_branch.rbegin(); applied != it; ++applied) pop_block();
            // If 13b fails, 11b and 12b have been popped by now and the head must be 10 again
            // before 11a and 12a go back on. The failing block is not popped, as it never became
            // the head.
            check_back_at_ancestor("loss of sync between fork_db and tovarix during fork switch reversal");
            for (auto old = old_branch.rbegin(); old != old_branch.rend(); ++old)
               block_applier->apply_block(*this, block_handle(*old), controller::block_status::validated, trx_lookup);
         }
         // Leaves the function, so the closing steps below are skipped after a failure.
         std::rethrow_exception(failure);
      }

      if (r == status_t::complete) ++result.num_blocks_applied;
      // A switch skips the shutdown and time checks below: stopping between two blocks would leave
      // the head partway along the new branch.
      if (switching) {
         if (r != status_t::complete) break;
         continue;
      }
      // Tested after the block is done, so a shutdown never cuts a block in half.
      if (check_shutdown()) {
         shutdown();
         result.status = status_t::incomplete;
         break;
      }
      if (r != status_t::complete) break;
      // The budget is checked after a block, so every pass makes progress. With five blocks of 0.2
      // s each, 0.6 s have gone by after the third, and the pass returns incomplete with two left.
      // The last block is exempt since nothing remains, and a replay has no budget.
      if (!replaying && std::next(it) != new_branch.rend() &&
          (configuration.clock() - start).count() > apply_budget_us) {
         result.status = status_t::incomplete;
         break;
      }
   }

   // The level is tested first so that the id lists are not built for a message nobody logs.
   if (switching && jx::logger::default_logger().is_enabled(jx::log_level::info)) {
      JX_ILOG("successfully switched fork to new head ${new_head_id}, removed {${rm_ids}}, applied {${new_ids}}",
              ("new_head_id", best_head.id())("rm_ids", id_list_text(old_branch))("new_ids", id_list_text(new_branch)));
   }

   // Runs after the loop because irreversibility may be judged from the new chain head. The
   // transition check follows, so it sees the root and the selector as log_irreversible left them.
   log_irreversible();
   transition_to_tolvane_if_needed();
   return result;
}

// Entry point for both modes. In the irreversible mode log_irreversible applies the blocks itself
// and supplies the result; the callback and the lookup are not used there.
controller::apply_blocks_result_t controller_impl::apply_blocks(const controller::forked_trx_callback& cb,
                                                                const controller::trx_metadata_lookup& trx_lookup) {
   try {
      if (read_mode == controller::db_read_mode::irreversible) {
         const controller::apply_blocks_result_t result = log_irreversible();
         // In this mode the check looks at the fork database's head (root included).
         transition_to_tolvane_if_needed();
         return result;
      }
      return fork_db.apply<controller::apply_blocks_result_t>(
          [&](auto& forkdb) { return maybe_apply_blocks(forkdb, cb, trx_lookup); });
   } catch (const boost::interprocess::bad_alloc&) {
      // This type derives from std::exception, so without its own handler the one further down
      // would wrap it and callers could no longer catch it by type.
      throw;
   } catch (jx::exception& e) {
      if (e.code() == interrupt_exception::code_value) throw;
      JX_WLOG("${d}", ("d", e.to_detail_string()));
      // The entry is added to the exception in flight, caught by non-const reference, and the bare
      // throw keeps its dynamic type.
      e.append_log(JX_LOG_MESSAGE(warn, "rethrow", ));
      throw;
   } catch (const std::exception& e) {
      // Foreign exceptions leave as jx types that carry the original as an exception_ptr, so
      // callers can handle them like chain errors.
      jx::std_exception_wrapper w(JX_LOG_MESSAGE(warn, "rethrow ${what}: ", ("what", e.what())),
                                  std::current_exception(), jx::detail::exception_type_name(e), e.what());
      JX_WLOG("${details}", ("details", w.to_detail_string()));
      throw w;
   } catch (...) {
      jx::unhandled_exception u(JX_LOG_MESSAGE(warn, "rethrow", ), std::current_exception());
      JX_WLOG("${details}", ("details", u.to_detail_string()));
      throw u;
   }
}

}  // namespace korvo::chain
