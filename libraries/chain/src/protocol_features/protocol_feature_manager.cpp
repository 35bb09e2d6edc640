/*
 * Records which protocol features were activated at which block, and answers whether a builtin
 * feature is active at a given block. Activations are kept twice: in a list ordered by block
 * number, and in a table indexed by feature number whose active entries are chained from newest to
 * oldest. Activating and undoing blocks must change both together. init has to run before either,
 * and it rebuilds the state from the database by replaying stored activations. Iterators are
 * positions in the list, with one special value for the end.
 */
#include <korvo/chain/protocol_feature_manager.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_state_object.hpp>

#include <jx/variant_object.hpp>

#include <algorithm>
#include <utility>

namespace korvo::chain {

// The slot count is asked of the member because the parameter has been moved from. Activation
// records point into this member, so its features must stay in place for the manager's lifetime.
protocol_feature_manager::protocol_feature_manager(protocol_feature_set&& set,
                                                   protocol_feature_deep_mind_source deep_mind_getter)
    : _feature_set(std::move(set)), _deep_mind_getter(std::move(deep_mind_getter)) {
   _builtin_entries.resize(_feature_set.builtin_slot_count());
}

// Replays the stored activations through activate_feature, so they pass the same checks as new
// ones; they must be stored in ascending block order.
void protocol_feature_manager::init(tovarix::database& db) {
   if (_initialized) {
      JX_THROW_EXCEPTION(protocol_feature_exception, "cannot initialize protocol_feature_manager twice", );
   }
   // Set before the replay because activate_feature refuses to run without it; the handler below
   // clears it again on failure.
   _initialized = true;
   try {
      for (const auto& f : db.get<protocol_state_object>().activated_protocol_features) {
         activate_feature(f.feature_digest, f.activation_block_num);
      }
   } catch (...) {
      _initialized = false;
      throw;
   }
}

// The checks come first and the changes last, so a rejected activation leaves the list and the
// table as they were.
void protocol_feature_manager::activate_feature(const jx::sha256& feature_digest, uint32_t current_block_num) {
   if (!_initialized) {
      JX_THROW_EXCEPTION(protocol_feature_exception, "protocol_feature_manager is not yet initialized", );
   }
   const protocol_feature* feature = _feature_set.find(feature_digest);
   if (feature == nullptr) {
      JX_THROW_EXCEPTION(protocol_feature_exception, "unrecognized protocol feature digest: ${digest}",
                         ("digest", feature_digest));
   }
   // Keeps the list in non-descending block order, which the binary searches and popped_blocks_to
   // depend on. After an activation at block 100, block 99 is rejected and another at 100 is
   // accepted.
   if (!_activated_features.empty() && _activated_features.back().activation_block_num > current_block_num) {
      // The message text is kept as operators' log filters know it, stray tail included.
      JX_THROW_EXCEPTION(protocol_feature_exception,
                         "last protocol feature activation block num is ${last_activation_block_num} yet attempting to "
                         "activate protocol feature with a current block num of ${current_block_num}protocol features "
                         "is ${last_activation_block_num}",
                         ("current_block_num", current_block_num)("last_activation_block_num",
                                                                  _activated_features.back().activation_block_num));
   }
   if (!feature->builtin_codename) {
      JX_THROW_EXCEPTION(protocol_feature_exception,
                         "invariant failure: encountered non-builtin protocol feature which is not yet supported", );
   }
   // The feature's number is used directly as its index in the table.
   const auto index = static_cast<std::size_t>(*feature->builtin_codename);
   if (index >= _builtin_entries.size()) {
      JX_THROW_EXCEPTION(protocol_feature_exception,
                         "invariant failure while trying to activate feature with digest '${digest}': unsupported "
                         "builtin_protocol_feature_t ${codename}",
                         ("digest", feature_digest)("codename", static_cast<uint32_t>(index)));
   }
   auto& entry = _builtin_entries[index];
   if (entry.activation_block_num != not_active) {
      JX_THROW_EXCEPTION(protocol_feature_exception,
                         "cannot activate already activated builtin feature with digest: ${digest}",
                         ("digest", feature_digest));
   }
   // Called after the checks but before the changes, so an exception from it leaves the manager's
   // state alone.
   if (auto* dm = _deep_mind_getter(false)) dm->on_activate_feature(*feature);

   // The one step here that may allocate and throw, so it precedes the plain assignments that
   // cannot.
   _activated_features.push_back({feature, current_block_num});
   entry.activation_block_num = current_block_num;
   // Links the entry in front of the chain. Activating slot 3 and then slot 7 on an empty chain
   // leaves the head at 7, with 7 pointing to 3 and 3 to no_previous.
   entry.previous = _builtin_activation_head;
   _builtin_activation_head = index;
}

// Undoes activations above block_num and keeps those at it. With activations at 10, 20 and 20,
// going back to 20 removes nothing, while 15 removes both at 20.
void protocol_feature_manager::popped_blocks_to(uint32_t block_num) {
   if (!_initialized) {
      JX_THROW_EXCEPTION(protocol_feature_exception, "protocol_feature_manager is not yet initialized", );
   }
   while (_builtin_activation_head != no_previous) {
      auto& entry = _builtin_entries[_builtin_activation_head];
      // The chain runs from newest to oldest, so the first entry to keep ends the walk.
      if (entry.activation_block_num <= block_num) break;
      // Read before the entry is reset, which wipes the link.
      _builtin_activation_head = entry.previous;
      // Back to the default entry, which has to mean not active; the table's initial resize relies
      // on the same.
      entry = builtin_protocol_feature_entry{};
   }
   // Trims the list by the same rule, so that it and the table agree again.
   while (!_activated_features.empty() && _activated_features.back().activation_block_num > block_num) {
      _activated_features.pop_back();
   }
}

// A feature counts as active from its activation block on: activated at 100, it is inactive for 99
// and active for 100.
bool protocol_feature_manager::is_builtin_activated(builtin_protocol_feature_t feature,
                                                    uint32_t current_block_num) const {
   const auto index = static_cast<std::size_t>(feature);
   // A number beyond the table was not in the feature set, so it counts as inactive and is no
   // error.
   if (index >= _builtin_entries.size()) return false;
   // The inactive mark is the largest block number: without the explicit test an inactive
   // feature would count as active at that number.
   const uint32_t activated_at = _builtin_entries[index].activation_block_num;
   return activated_at != not_active && activated_at <= current_block_num;
}

// Maps every position past the list to end_index, so that the functions below return one and the
// same end value. An empty list makes cbegin() the end as well.
protocol_feature_manager::const_iterator protocol_feature_manager::at(std::size_t position) const {
   return const_iterator(this, position < _activated_features.size() ? position : const_iterator::end_index);
}

protocol_feature_manager::const_iterator protocol_feature_manager::cbegin() const { return at(0); }

// Ordinals count from zero in activation order; one that is too large gives the end iterator and
// does not throw.
protocol_feature_manager::const_iterator protocol_feature_manager::at_activation_ordinal(uint32_t ordinal) const {
   return at(ordinal);
}

// Finds the first activation at or after block_num. For blocks 10, 20, 20, 30, asking for 20 gives
// position 1, and 31 gives the end.
protocol_feature_manager::const_iterator protocol_feature_manager::lower_bound(uint32_t block_num) const {
   const auto it = std::lower_bound(
       _activated_features.begin(), _activated_features.end(), block_num,
       [](const protocol_feature_entry& e, uint32_t n) { return e.activation_block_num < n; });
   return at(static_cast<std::size_t>(it - _activated_features.begin()));
}

// Finds the first activation after block_num: in the same list, 20 gives position 3. Between the
// two bounds lie the activations of that block.
protocol_feature_manager::const_iterator protocol_feature_manager::upper_bound(uint32_t block_num) const {
   const auto it = std::upper_bound(
       _activated_features.begin(), _activated_features.end(), block_num,
       [](uint32_t n, const protocol_feature_entry& e) { return n < e.activation_block_num; });
   return at(static_cast<std::size_t>(it - _activated_features.begin()));
}

const protocol_feature* protocol_feature_manager::const_iterator::get_pointer() const {
   // An iterator outside the list (singular, end, or left behind by popped blocks) has no
   // record; null instead of a read past the list.
   if (_manager == nullptr || _position >= _manager->_activated_features.size()) return nullptr;
   // Points at the record in the manager's feature set, so it must not be used after the manager
   // is gone.
   return _manager->_activated_features[_position].feature;
}

// The position itself is the ordinal, hence at_activation_ordinal with this value finds the same
// record again.
uint32_t protocol_feature_manager::const_iterator::activation_ordinal() const {
   if (_manager == nullptr) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception, "called activation_ordinal() on singular iterator", );
   }
   if (_position == end_index) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception, "called activation_ordinal() on end iterator", );
   }
   return static_cast<uint32_t>(_position);
}

uint32_t protocol_feature_manager::const_iterator::activation_block_num() const {
   if (_manager == nullptr) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception, "called activation_block_num() on singular iterator", );
   }
   if (_position == end_index) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception, "called activation_block_num() on end iterator", );
   }
   return _manager->_activated_features[_position].activation_block_num;
}

// Throws at the end instead of wrapping, as end_index is not an ordinary position that can be
// counted up.
protocol_feature_manager::const_iterator& protocol_feature_manager::const_iterator::operator++() {
   if (_manager == nullptr) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception, "cannot increment singular iterator", );
   }
   if (_position == end_index) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception, "cannot increment end iterator", );
   }
   ++_position;
   // Stepping off the last record must give end_index and not the list size: with three records,
   // position 2 goes to 3 and is then turned into the end.
   if (_position >= _manager->_activated_features.size()) _position = end_index;
   return *this;
}

// Steps back from the end to the last record, so a walk from the end towards the first activation
// works.
protocol_feature_manager::const_iterator& protocol_feature_manager::const_iterator::operator--() {
   if (_manager == nullptr) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception, "cannot decrement singular iterator", );
   }
   if (_position == end_index) {
      // Tested before the subtraction below, where a size of zero would wrap around.
      if (_manager->_activated_features.empty()) {
         JX_THROW_EXCEPTION(protocol_feature_iterator_exception,
                            "cannot decrement end iterator when no protocol features have been activated", );
      }
      _position = _manager->_activated_features.size() - 1;
   } else if (_position == 0) {
      JX_THROW_EXCEPTION(protocol_feature_iterator_exception,
                         "cannot decrement iterator at the beginning of protocol feature activation list", );
   } else {
      --_position;
   }
   return *this;
}

}  // namespace korvo::chain
