/*
 * Holds the blocks that descend from one root block and picks a head among them by fork-choice
 * order. reset_root_impl has to set the root before add_impl accepts anything; add_impl then links
 * a block to the root or to a held parent, so following parent ids ends at the root. The searches
 * and branch fetches share that walk: look up an entry, go to its parent id, stop when the index
 * has no such id. advance_root_impl moves the root to a validated block and drops the branches
 * that do not descend from it. The root is kept beside the index, not in it, so lookups have to
 * ask for it through include_root.
 */
#pragma once
// The content of one fork database instance and its unlocked operations. The `_impl`
// members assume the caller holds `impl_mutex` and never take it; they call only each
// other.
//
// The index keeps, beside each block state, its id, its parent's id and its fork-choice key,
// computed once when the block is added: a held block state never changes its key fields,
// and a key that cannot be computed (a damaged stored core) refuses the block before
// anything changes instead of failing in the middle of an insertion.

#include "block_state_access.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/fork_database.hpp>

#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <deque>
#include <mutex>
#include <new>
#include <type_traits>

namespace korvo::chain {

namespace fork_db_detail {

// One row of the index. The ids and the key are copies, so the index can order and hash rows
// without reading the block state behind the pointer.
template <typename BSP>
struct fork_entry {
   BSP bsp;
   block_id_type id;
   block_id_type previous;
   fork_choice_key key;
};

// Tags without a definition; they serve only to name the three indices in calls to get.
struct by_id;
struct by_previous;
struct by_fork_choice;

namespace bmi = boost::multi_index;

// Ids are hashed for the parent walks. Parent ids are ordered and may repeat, so the children of
// one block lie side by side and lower_bound finds the first. The fork-choice order is unique, and
// its first row is the head.
template <typename BSP>
using fork_index_type = bmi::multi_index_container<
    fork_entry<BSP>,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<by_id>, bmi::member<fork_entry<BSP>, block_id_type, &fork_entry<BSP>::id>,
                           block_id_hash>,
        bmi::ordered_non_unique<bmi::tag<by_previous>,
                                bmi::member<fork_entry<BSP>, block_id_type, &fork_entry<BSP>::previous>, block_id_less>,
        bmi::ordered_unique<bmi::tag<by_fork_choice>,
                            bmi::member<fork_entry<BSP>, fork_choice_key, &fork_entry<BSP>::key>, fork_choice_order>>>;

}  // namespace fork_db_detail

// Rules kept between calls: the root's id is not in the index, each held block's parent is the
// root or another held block, and parent links form no cycle.
template <typename BSP>
struct fork_database_impl {
   using bs_t = typename BSP::element_type;
   using db_t = fork_database_t<BSP>;
   using branch_t = typename db_t::branch_t;
   using block_branch_t = typename db_t::block_branch_t;
   using full_branch_t = typename db_t::full_branch_t;
   using branch_pair_t = typename db_t::branch_pair_t;
   using entry_t = fork_db_detail::fork_entry<BSP>;
   using index_t = fork_db_detail::fork_index_type<BSP>;

   // Decides at compile time whether add_impl looks at QC claims. Under `if constexpr` the code
   // that reads `core` is not instantiated for the other block state type.
   static constexpr bool is_tolvane = std::is_same_v<bs_t, block_state>;

   // A std::mutex is not recursive, so an `_impl` member that called a locking member of the same
   // instance would block on itself.
   std::mutex impl_mutex;
   // Null until reset_root_impl runs. Later it is replaced by another reset or by
   // advance_root_impl.
   BSP root;
   // Moves only to a higher block number, except that reset_root_impl clears it and a swap
   // exchanges it.
   block_id_type pending_tolvane_lib_id;
   index_t index;

   // ---- small helpers ----
   const entry_t* find_impl(const block_id_type& id) const {
      // The returned pointer refers into the index and is good only until that row is erased, so
      // it must not outlive the lock. find_bsp returns a copy of the block state pointer instead.
      const auto& by_id = index.template get<fork_db_detail::by_id>();
      const auto it = by_id.find(id);
      return it == by_id.end() ? nullptr : &*it;
   }
   BSP find_bsp(const block_id_type& id) const {
      const entry_t* e = find_impl(id);
      return e ? e->bsp : BSP{};
   }

   // ---- index, fork choice and insertion ----
   bool is_valid() const { return root != nullptr; }

   // With an empty index the answer is the root or null, depending on include_root. A held block
   // is preferred to the root whenever there is one.
   BSP head_impl(include_root_t include_root) const {
      const auto& fc = index.template get<fork_db_detail::by_fork_choice>();
      if (!fc.empty()) return fc.begin()->bsp;
      if (include_root == include_root_t::yes) return root;
      return {};
   }

   BSP get_block_impl(const block_id_type& id, include_root_t include_root) const {
      if (include_root == include_root_t::yes && root && fork_db_detail::id_of(*root) == id) return root;
      return find_bsp(id);
   }

   // The root does not count as existing here, unlike in validated_block_exists_impl.
   bool block_exists_impl(const block_id_type& id) const { return find_impl(id) != nullptr; }

   // Walks from the block towards the root and succeeds at the first validated block. The claimed
   // block is the last one examined, its own flag included. With root 10 and unvalidated blocks
   // 11, 12 and 13, asking for 13 with claim 12 checks 13, then 12, and returns false; with the
   // root's id as the claim it passes 11, finds no parent in the index and returns true.
   bool validated_block_exists_impl(const block_id_type& id, const block_id_type& claimed_id) const {
      const entry_t* e = find_impl(id);
      if (!e) return root && fork_db_detail::id_of(*root) == id;
      for (;;) {
         if (fork_db_detail::validated_of(*e->bsp)) return true;
         if (e->id == claimed_id) return false;
         const entry_t* parent = find_impl(e->previous);
         if (!parent) return true;  // reached the root, which is validated
         e = parent;
      }
   }

   // The null check comes first, so a refused call leaves the old root and index in place. The new
   // root is marked validated because validated_block_exists_impl takes that for granted. The
   // index is emptied since its blocks were linked to the former root.
   void reset_root_impl(const BSP& new_root) {
      if (!new_root) JX_THROW_EXCEPTION(fork_database_exception, "attempt to set a null root", );
      root = new_root;
      root->validated.store(true);
      pending_tolvane_lib_id = block_id_type();
      index.clear();
   }

   // Refuses the block before the insertion if it does not link, fails feature validation or has
   // an id that is not allowed. The result says whether the head stayed, was extended by this
   // block or moved to another branch.
   add_result_t add_impl(const BSP& n, ignore_duplicate_t ignore_duplicate, bool validate,
                         const fork_db_validator_t& validator) {
      if (!root) JX_THROW_EXCEPTION(fork_database_exception, "root not yet set", );
      if (!n) JX_THROW_EXCEPTION(fork_database_exception, "attempt to add null block state", );

      if constexpr (is_tolvane) {
         // A strong QC claim on a block of this branch makes that block's latest QC claim
         // final. Kept even when the block is refused below.
         const qc_claim_t claim = fork_db_detail::qc_claim_of(*n);
         // A claim at or below the pending block number could not raise it, so the branch walk is
         // skipped.
         if (claim.is_strong_qc && claim.block_num > block_header::num_from_id(pending_tolvane_lib_id)) {
            // The search starts at the parent because the new block is not in the index yet. It
            // yields null when the claimed block is at or below the root or is not on this branch,
            // and the pending id then stays.
            if (BSP b = search_on_branch_impl(fork_db_detail::previous_of(*n), claim.block_num, include_root_t::no)) {
               const qc_claim_t latest = b->core.latest_qc_claim();
               set_pending_tolvane_lib_id_impl(b->core.get_block_reference(latest.block_num).block_id);
            }
         }
      }

      const block_id_type& n_id = fork_db_detail::id_of(*n);
      const block_id_type& n_prev = fork_db_detail::previous_of(*n);
      // The parent may be the root itself, which is how the first block after a reset gets in.
      const BSP prev = get_block_impl(n_prev, include_root_t::yes);
      if (!prev)
         JX_THROW_EXCEPTION(unlinkable_block_exception, "fork_db unlinkable block ${id} previous ${p}",
                            ("id", n_id)("p", n_prev));

      if (validate) {
         if (const auto* activations = fork_db_detail::activations_of(*n)) {
            // Stands in for the feature set when the parent carries none. It is static so that
            // `active` can bind to it by reference in both cases.
            static const boost::container::flat_set<digest_type> none;
            const auto& active = prev->activated_protocol_features ? prev->activated_protocol_features->protocol_features : none;
            // Translated here so that the messages carry this method's name.
            try {
               if (validator) validator(fork_db_detail::timestamp_of(*n), active, *activations);
            } catch (const std::bad_alloc&) {
               // Both bad_alloc types derive from std::exception, so these handlers must come
               // before that one; otherwise running out of memory would be reported as an
               // incompatible database.
               throw;
            } catch (const boost::interprocess::bad_alloc&) {
               throw;
            } catch (chain_exception& e) {
               // Adds a message to the exception in flight and rethrows it, so callers still see
               // its own type. Other jx exceptions are turned into a fork_database_exception that
               // carries their log messages along.
               e.append_log(JX_LOG_MESSAGE(warn, "serialized fork database is incompatible with configured protocol features", ));
               throw;
            } catch (const jx::exception& e) {
               fork_database_exception wrapped(
                   JX_LOG_MESSAGE(warn, "serialized fork database is incompatible with configured protocol features", ));
               for (const auto& m : e.get_log()) wrapped.append_log(m);
               throw wrapped;
            } catch (const std::exception& e) {
               throw fork_database_exception(JX_LOG_MESSAGE(
                   warn, "serialized fork database is incompatible with configured protocol features (${what})",
                   ("what", e.what())));
            } catch (...) {
               throw jx::unhandled_exception(
                   JX_LOG_MESSAGE(warn, "serialized fork database is incompatible with configured protocol features", ),
                   std::current_exception());
            }
         }
      }

      // Ids are unique across the index and the root, and no block may claim to be the
      // root's parent: otherwise parent links could lead from the root back into the index,
      // and a walk through them would never end.
      if (n_id == fork_db_detail::id_of(*root)) {
         if (ignore_duplicate == ignore_duplicate_t::yes) return add_result_t::duplicate_ignored;
         JX_THROW_EXCEPTION(fork_database_exception, "duplicate block added: ${id}", ("id", n_id));
      }
      if (n_id == fork_db_detail::previous_of(*root))
         JX_THROW_EXCEPTION(fork_database_exception, "block ${id} cannot be added: it is the parent of the root ${r}",
                            ("id", n_id)("r", fork_db_detail::id_of(*root)));

      // Has to be read before the insertion, since afterwards the new block may already be the
      // head. The root is included so that a first block counts as extending it.
      const BSP old_head = head_impl(include_root_t::yes);
      entry_t entry{n, n_id, n_prev, fork_db_detail::fork_choice_key_of(*n)};
      // The insertion fails when the id is already held, and also when an equal fork-choice key
      // is, because both indices are unique.
      const bool inserted = index.insert(std::move(entry)).second;
      if (!inserted) {
         if (ignore_duplicate == ignore_duplicate_t::yes) return add_result_t::duplicate_ignored;
         JX_THROW_EXCEPTION(fork_database_exception, "duplicate block added: ${id}", ("id", n_id));
      }

      // The new block is in the index now, so this is never null.
      const BSP new_head = head_impl(include_root_t::no);
      if (new_head != n) return add_result_t::added;
      // Root R and empty index: adding A on R gives head_extended. If B on R then becomes the head
      // while A was, B's parent is R and not A, so the result is head_switched.
      return n_prev == fork_db_detail::id_of(*old_head) ? add_result_t::head_extended : add_result_t::head_switched;
   }

   // ---- branches and searches ----
   bool is_descendant_of_impl(const block_id_type& ancestor, const block_id_type& descendant) const {
      const uint32_t a = block_header::num_from_id(ancestor);
      // An ancestor has a lower number, so equal or higher numbers are settled without a walk. A
      // block is therefore not its own descendant.
      if (a >= block_header::num_from_id(descendant)) return false;
      const entry_t* e = find_impl(descendant);
      if (!e) return false;
      for (;;) {
         if (e->previous == ancestor) return true;
         // Once the block just above the ancestor's number has been compared, going lower cannot
         // match. For ancestor 10 and descendant 13 the walk looks at 13, 12 and 11 and stops. The
         // 64-bit sum keeps the largest uint32_t from wrapping to 0.
         if (fork_db_detail::block_num_of(*e->bsp) <= uint64_t(a) + 1) return false;
         e = find_impl(e->previous);
         if (!e) return false;
      }
   }

   BSP search_on_branch_impl(const block_id_type& start, uint32_t n, include_root_t include_root) const {
      if (!root) return {};
      const uint32_t root_num = fork_db_detail::block_num_of(*root);
      // The root is returned for its number without looking at `start`, so a result here does not
      // show that `start` is held.
      if (include_root == include_root_t::yes && n == root_num) return root;
      if (n <= root_num) return {};
      for (const entry_t* e = find_impl(start); e; e = find_impl(e->previous))
         if (fork_db_detail::block_num_of(*e->bsp) == n) return e->bsp;
      return {};
   }

   BSP search_on_head_branch_impl(uint32_t n, include_root_t include_root) const {
      // When the head is the root, its id is not in the index, so the search can return only the
      // root, and only for the root's number.
      const BSP head = head_impl(include_root);
      if (!head) return {};
      return search_on_branch_impl(fork_db_detail::id_of(*head), n, include_root);
   }

   // Returns the part of the branch from first_kept downwards, newest first and without the root.
   // With root 10, start 15 and first_kept the id of 13, the result is 13, 12, 11. It is empty
   // when first_kept is not on the branch.
   branch_t fetch_branch_impl(const block_id_type& start, const block_id_type& first_kept) const {
      branch_t result;
      result.reserve(index.size());
      bool keep = false;
      for (const entry_t* e = find_impl(start); e; e = find_impl(e->previous)) {
         if (e->id == first_kept) keep = true;
         if (keep) result.push_back(e->bsp);
      }
      return result;
   }

   branch_t fetch_branch_impl(const block_id_type& start, uint32_t highest_kept) const {
      branch_t result;
      // The index size bounds the length of a branch, so the pushes below do not reallocate.
      result.reserve(index.size());
      // Blocks above highest_kept are walked through but left out: with root 10, start 15 and a
      // limit of 13 the result is 13, 12, 11.
      for (const entry_t* e = find_impl(start); e; e = find_impl(e->previous))
         if (fork_db_detail::block_num_of(*e->bsp) <= highest_kept) result.push_back(e->bsp);
      return result;
   }

   block_branch_t fetch_block_branch_impl(const block_id_type& start, uint32_t highest_kept) const {
      block_branch_t result;
      result.reserve(index.size());
      for (const entry_t* e = find_impl(start); e; e = find_impl(e->previous))
         if (fork_db_detail::block_num_of(*e->bsp) <= highest_kept) result.push_back(e->bsp->block);
      return result;
   }

   full_branch_t fetch_full_branch_impl(const block_id_type& start) const {
      full_branch_t result;
      result.reserve(index.size());
      for (const entry_t* e = find_impl(start); e; e = find_impl(e->previous)) result.push_back(e->bsp);
      // The root is appended even when `start` is not held, so the result always has at least one
      // element.
      result.push_back(root);
      return result;
   }

   // Returns the two branches down to, but without, their common ancestor, newest first. If 15 and
   // 13 lie on forks that part after 11, the first list is 15, 14, 13, 12 and the second is 13, 12
   // of the other fork.
   branch_pair_t fetch_branch_from_impl(const block_id_type& first, const block_id_type& second) const {
      branch_pair_t result;
      const auto resolve = [&](const block_id_type& id) -> BSP {
         // The root has to resolve too, since either argument may name it and a descending side
         // may reach it.
         if (root && fork_db_detail::id_of(*root) == id) return root;
         return get_block_impl(id, include_root_t::no);
      };
      BSP first_side = resolve(first);
      BSP second_side = resolve(second);
      if (!first_side)
         JX_THROW_EXCEPTION(fork_db_block_not_found, "block #${n} ${id} does not exist",
                            ("n", block_header::num_from_id(first))("id", first));
      if (!second_side)
         JX_THROW_EXCEPTION(fork_db_block_not_found, "block #${n} ${id} does not exist",
                            ("n", block_header::num_from_id(second))("id", second));

      const auto step = [&](BSP& side, branch_t& branch) {
         branch.push_back(side);
         // Copied because `side` is replaced on the next line while the message still needs the
         // id.
         const block_id_type prev = fork_db_detail::previous_of(*side);
         side = resolve(prev);
         if (!side) JX_THROW_EXCEPTION(fork_db_block_not_found, "block ${id} does not exist", ("id", prev));
      };
      // At most one of these two loops runs; it brings the higher side down to the number of the
      // other.
      while (fork_db_detail::block_num_of(*first_side) > fork_db_detail::block_num_of(*second_side))
         step(first_side, result.first);
      while (fork_db_detail::block_num_of(*second_side) > fork_db_detail::block_num_of(*first_side))
         step(second_side, result.second);

      // One block is an ancestor of the other, or both are the same. The lower side's list is
      // empty, and the shared block is in neither list.
      if (fork_db_detail::id_of(*first_side) == fork_db_detail::id_of(*second_side)) return result;

      // Both sides go down one block at a time until their parents are the same block. That pair
      // is added after the loop, because the loop ends before pushing it.
      while (fork_db_detail::previous_of(*first_side) != fork_db_detail::previous_of(*second_side)) {
         result.first.push_back(first_side);
         result.second.push_back(second_side);
         const block_id_type first_prev = fork_db_detail::previous_of(*first_side);
         const block_id_type second_prev = fork_db_detail::previous_of(*second_side);
         first_side = find_bsp(first_prev);
         second_side = find_bsp(second_prev);
         if (!first_side) JX_THROW_EXCEPTION(fork_db_block_not_found, "block ${id} does not exist", ("id", first_prev));
         if (!second_side) JX_THROW_EXCEPTION(fork_db_block_not_found, "block ${id} does not exist", ("id", second_prev));
      }
      result.first.push_back(first_side);
      result.second.push_back(second_side);
      return result;
   }

   // ---- root advance, removal and the pending tolvane LIB ----
   bool set_pending_tolvane_lib_id_impl(const block_id_type& id) {
      const uint32_t bn = block_header::num_from_id(id);
      if (bn <= block_header::num_from_id(pending_tolvane_lib_id)) return false;
      JX_DLOG("set fork db pending tolvane lib ${bn}: ${id}", ("bn", bn)("id", id));
      pending_tolvane_lib_id = id;
      return true;
   }

   bool is_descendant_of_pending_tolvane_lib_impl(const block_id_type& id) const {
      // is_descendant_of_impl is false for equal ids, so the pending block itself needs this test.
      if (id == pending_tolvane_lib_id) return true;
      return is_descendant_of_impl(pending_tolvane_lib_id, id);
   }

   // Removes a block and everything that descends from it. The id itself need not be held:
   // advance_root_impl passes the old root's id to remove the children of that root.
   void remove_impl(const block_id_type& id) {
      std::deque<block_id_type> queue{id};
      const auto& by_prev = index.template get<fork_db_detail::by_previous>();
      // The queue grows while it is read, which visits the tree breadth first. Erasing waits until
      // it is complete, because the walk still needs the rows of the by_previous index.
      for (uint32_t i = 0; i < queue.size(); ++i) {
         const block_id_type parent = queue[i];
         for (auto it = by_prev.lower_bound(parent); it != by_prev.end() && it->previous == parent; ++it)
            queue.push_back(it->id);
      }
      auto& by_id = index.template get<fork_db_detail::by_id>();
      for (const auto& q : queue) by_id.erase(q);
   }

   // Removing 12 from blocks 11, 12, 13 and a second 12 leaves 11. No held block loses its parent,
   // since a child's number is higher than its parent's.
   void remove_impl(uint32_t block_num) {
      auto& by_id = index.template get<fork_db_detail::by_id>();
      for (auto it = by_id.begin(); it != by_id.end();) {
         if (fork_db_detail::block_num_of(*it->bsp) >= block_num)
            it = by_id.erase(it);
         else
            ++it;
      }
   }

   void advance_root_impl(const block_id_type& id) {
      if (!root) JX_THROW_EXCEPTION(fork_database_exception, "root not yet set", );
      // The current root is not in the index, so advancing to it is refused as well.
      const BSP new_root = get_block_impl(id, include_root_t::no);
      if (!new_root)
         JX_THROW_EXCEPTION(fork_database_exception,
                            "cannot advance root to a block that does not exist in the fork database", );
      if (!fork_db_detail::validated_of(*new_root))
         JX_THROW_EXCEPTION(fork_database_exception, "cannot advance root to a block that has not yet been validated", );

      // Collects the ids from the new root's parent down to the old root before anything is
      // erased, so a broken chain throws with the index unchanged.
      std::deque<block_id_type> ancestors;
      for (BSP current = new_root;;) {
         const block_id_type& prev = fork_db_detail::previous_of(*current);
         ancestors.push_back(prev);
         BSP parent = get_block_impl(prev, include_root_t::no);
         if (parent) {
            current = std::move(parent);
            continue;
         }
         if (prev != fork_db_detail::id_of(*root))
            JX_THROW_EXCEPTION(fork_database_exception,
                               "invariant violation: orphaned branch was present in forked database", );
         break;
      }

      // The new root must leave the index first. The removals below collect descendants through
      // by_previous, and without this row they cannot pass through the new root to its children.
      // With root R, chain A, B, C and side block D on A, advancing to B erases B, then A with D,
      // then whatever else hangs on R; C stays.
      index.template get<fork_db_detail::by_id>().erase(id);
      for (const auto& a : ancestors) remove_impl(a);
      root = new_root;
   }
};

}  // namespace korvo::chain
