// The locked public members of one fork database instance: each takes the instance's lock
// for its whole call and runs the unlocked member of the same name.

#include "fork_database_impl.hpp"

#include <mutex>

namespace korvo::chain {

// The contents start without a root, so add throws until reset_root has been called.
template <typename BSP>
fork_database_t<BSP>::fork_database_t() : my(std::make_unique<fork_database_impl<BSP>>()) {}

// Defined here, where fork_database_impl is complete; destroying the unique_ptr needs the full
// type.
template <typename BSP>
fork_database_t<BSP>::~fork_database_t() = default;

// Counts the index alone, so a database that holds just its root has size 0.
template <typename BSP>
std::size_t fork_database_t<BSP>::size() const {
   std::lock_guard g(my->impl_mutex);
   return my->index.size();
}

template <typename BSP>
bool fork_database_t<BSP>::has_root() const {
   std::lock_guard g(my->impl_mutex);
   return my->root != nullptr;
}

// Hands out a copy of the pointer made under the lock. A later advance_root replaces the stored
// root but does not alter what the caller got.
template <typename BSP>
BSP fork_database_t<BSP>::root() const {
   std::lock_guard g(my->impl_mutex);
   return my->root;
}

// Makes the same test as has_root: a root has been set.
template <typename BSP>
bool fork_database_t<BSP>::is_valid() const {
   std::lock_guard g(my->impl_mutex);
   return my->is_valid();
}

// The answer may be out of date as soon as the lock is released. Code that needs the head and its
// branch to agree should use search_on_head_branch, which does both under one lock.
template <typename BSP>
BSP fork_database_t<BSP>::head(include_root_t include_root) const {
   std::lock_guard g(my->impl_mutex);
   return my->head_impl(include_root);
}

template <typename BSP>
BSP fork_database_t<BSP>::get_block(const block_id_type& id, include_root_t include_root) const {
   std::lock_guard g(my->impl_mutex);
   return my->get_block_impl(id, include_root);
}

// False for the root's id; get_block with include_root finds the root.
template <typename BSP>
bool fork_database_t<BSP>::block_exists(const block_id_type& id) const {
   std::lock_guard g(my->impl_mutex);
   return my->block_exists_impl(id);
}

// The flags are read one by one during the walk, and the lock keeps the parent links in place
// meanwhile.
template <typename BSP>
bool fork_database_t<BSP>::validated_block_exists(const block_id_type& id, const block_id_type& claimed_id) const {
   std::lock_guard g(my->impl_mutex);
   return my->validated_block_exists_impl(id, claimed_id);
}

template <typename BSP>
void fork_database_t<BSP>::reset_root(const BSP& new_root) {
   std::lock_guard g(my->impl_mutex);
   my->reset_root_impl(new_root);
}

// Passes false for `validate`, so the validator given here is not called; it only fills the
// parameter.
template <typename BSP>
add_result_t fork_database_t<BSP>::add(const BSP& n, ignore_duplicate_t ignore_duplicate) {
   std::lock_guard g(my->impl_mutex);
   return my->add_impl(n, ignore_duplicate, false, fork_db_validator_t([](block_timestamp_type,
                                                                          const boost::container::flat_set<digest_type>&,
                                                                          const std::vector<digest_type>&) {}));
}

template <typename BSP>
bool fork_database_t<BSP>::is_descendant_of(const block_id_type& ancestor, const block_id_type& descendant) const {
   std::lock_guard g(my->impl_mutex);
   return my->is_descendant_of_impl(ancestor, descendant);
}

// Null means that the number is below the root, is the root's own without include_root, or is not
// reached from `start`.
template <typename BSP>
BSP fork_database_t<BSP>::search_on_branch(const block_id_type& start, uint32_t block_num,
                                           include_root_t include_root) const {
   std::lock_guard g(my->impl_mutex);
   return my->search_on_branch_impl(start, block_num, include_root);
}

template <typename BSP>
BSP fork_database_t<BSP>::search_on_head_branch(uint32_t block_num, include_root_t include_root) const {
   std::lock_guard g(my->impl_mutex);
   return my->search_on_head_branch_impl(block_num, include_root);
}

// This overload cuts the branch at an id and the next one at a block number. Both give the newest
// block first and leave the root out.
template <typename BSP>
typename fork_database_t<BSP>::branch_t fork_database_t<BSP>::fetch_branch(const block_id_type& start,
                                                                           const block_id_type& first_kept) const {
   std::lock_guard g(my->impl_mutex);
   return my->fetch_branch_impl(start, first_kept);
}

template <typename BSP>
typename fork_database_t<BSP>::branch_t fork_database_t<BSP>::fetch_branch(const block_id_type& start,
                                                                           uint32_t highest_kept) const {
   std::lock_guard g(my->impl_mutex);
   return my->fetch_branch_impl(start, highest_kept);
}

template <typename BSP>
typename fork_database_t<BSP>::block_branch_t fork_database_t<BSP>::fetch_block_branch(const block_id_type& start,
                                                                                       uint32_t highest_kept) const {
   std::lock_guard g(my->impl_mutex);
   return my->fetch_block_branch_impl(start, highest_kept);
}

// Unlike the fetches above, the result ends with the root.
template <typename BSP>
typename fork_database_t<BSP>::full_branch_t fork_database_t<BSP>::fetch_full_branch(const block_id_type& start) const {
   std::lock_guard g(my->impl_mutex);
   return my->fetch_full_branch_impl(start);
}

// Throws when either id is neither held nor the root.
template <typename BSP>
typename fork_database_t<BSP>::branch_pair_t fork_database_t<BSP>::fetch_branch_from(const block_id_type& first,
                                                                                     const block_id_type& second) const {
   std::lock_guard g(my->impl_mutex);
   return my->fetch_branch_from_impl(first, second);
}

template <typename BSP>
block_id_type fork_database_t<BSP>::pending_tolvane_lib_id() const {
   std::lock_guard g(my->impl_mutex);
   return my->pending_tolvane_lib_id;
}

// Returns false and changes nothing unless the id's block number is higher than the pending one.
// The id is not looked up in the index.
template <typename BSP>
bool fork_database_t<BSP>::set_pending_tolvane_lib_id(const block_id_type& id) {
   std::lock_guard g(my->impl_mutex);
   return my->set_pending_tolvane_lib_id_impl(id);
}

template <typename BSP>
bool fork_database_t<BSP>::is_descendant_of_pending_tolvane_lib(const block_id_type& id) const {
   std::lock_guard g(my->impl_mutex);
   return my->is_descendant_of_pending_tolvane_lib_impl(id);
}

// Takes the block's descendants with it. The root cannot be removed this way, though passing its
// id removes the blocks built on it.
template <typename BSP>
void fork_database_t<BSP>::remove(const block_id_type& id) {
   std::lock_guard g(my->impl_mutex);
   my->remove_impl(id);
}

// Drops the blocks at or above the number on every branch; the root and the pending id stay.
template <typename BSP>
void fork_database_t<BSP>::remove(uint32_t block_num) {
   std::lock_guard g(my->impl_mutex);
   my->remove_impl(block_num);
}

template <typename BSP>
void fork_database_t<BSP>::advance_root(const block_id_type& id) {
   std::lock_guard g(my->impl_mutex);
   my->advance_root_impl(id);
}

// Keeps the root and the pending id, where reset_root replaces the one and clears the other.
template <typename BSP>
void fork_database_t<BSP>::clear_index() {
   std::lock_guard g(my->impl_mutex);
   my->index.clear();
}

template <typename BSP>
void fork_database_t<BSP>::swap(fork_database_t& other) {
   // Swapping with itself would ask for the same mutex twice, which std::mutex does not allow.
   if (this == &other) return;
   // scoped_lock takes the two mutexes without risk of deadlock, even when another thread swaps
   // the same pair the other way round. The mutexes are not swapped; each stays with its instance.
   std::scoped_lock g(my->impl_mutex, other.my->impl_mutex);
   std::swap(my->root, other.my->root);
   std::swap(my->pending_tolvane_lib_id, other.my->pending_tolvane_lib_id);
   my->index.swap(other.my->index);
}

// The member definitions are in this source file, so other sources can link only against the types
// instantiated here.
template class fork_database_t<block_state_legacy_ptr>;
template class fork_database_t<block_state_ptr>;

}  // namespace korvo::chain
