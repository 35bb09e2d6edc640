#pragma once
// The record of which recognized protocol features a chain activated, in which order and at
// which block. It checks only that the record stays consistent (each builtin once, block
// numbers never going back); whether a feature may be activated is the controller's check
// against the recognized set.

#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <jx/crypto/sha256.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace tovarix {
class database;
}

namespace korvo::chain {

/// What the manager reports to the deep-mind log: one line per recorded activation.
class protocol_feature_deep_mind {
 public:
   virtual ~protocol_feature_deep_mind() = default;
   virtual void on_activate_feature(const protocol_feature& feature) = 0;
};

/// Takes the transaction's transient flag; returns the handler, or null when nothing is to
/// be reported.
using protocol_feature_deep_mind_source = std::function<protocol_feature_deep_mind*(bool is_trx_transient)>;

class protocol_feature_manager {
 public:
   static constexpr uint64_t no_previous = UINT64_MAX;
   static constexpr uint32_t not_active = UINT32_MAX;

   class const_iterator {
    public:
      static constexpr uint64_t end_index = UINT64_MAX;

      const_iterator() = default;

      /// The record of the entry here; null for an iterator outside the list.
      const protocol_feature* get_pointer() const;
      const protocol_feature& operator*() const { return *get_pointer(); }
      const protocol_feature* operator->() const { return get_pointer(); }

      uint32_t activation_ordinal() const;
      uint32_t activation_block_num() const;

      const_iterator& operator++();
      const_iterator& operator--();
      const_iterator operator++(int) {
         const_iterator before = *this;
         ++*this;
         return before;
      }
      const_iterator operator--(int) {
         const_iterator before = *this;
         --*this;
         return before;
      }

      friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
      friend class protocol_feature_manager;
      const_iterator(const protocol_feature_manager* manager, uint64_t position) : _manager(manager), _position(position) {}

      const protocol_feature_manager* _manager = nullptr;
      uint64_t _position = end_index;
   };

   protocol_feature_manager(protocol_feature_set&& set, protocol_feature_deep_mind_source deep_mind_getter);
   protocol_feature_manager(const protocol_feature_manager&) = delete;
   protocol_feature_manager& operator=(const protocol_feature_manager&) = delete;

   /// Replays the activations stored in the protocol state row. On failure the manager is
   /// uninitialized again; the activations replayed before the failure stay recorded.
   void init(tovarix::database& db);

   void activate_feature(const jx::sha256& feature_digest, uint32_t current_block_num);

   /// Forgets every activation of a block numbered above `block_num`.
   void popped_blocks_to(uint32_t block_num);

   bool is_builtin_activated(builtin_protocol_feature_t feature, uint32_t current_block_num) const;

   const_iterator cbegin() const;
   const_iterator cend() const { return const_iterator(this, const_iterator::end_index); }
   const_iterator begin() const { return cbegin(); }
   const_iterator end() const { return cend(); }
   const_iterator at_activation_ordinal(uint32_t ordinal) const;
   const_iterator lower_bound(uint32_t block_num) const;
   const_iterator upper_bound(uint32_t block_num) const;

   const protocol_feature_set& get_protocol_feature_set() const { return _feature_set; }

 private:
   struct protocol_feature_entry {
      const protocol_feature* feature;
      uint32_t activation_block_num;
   };
   struct builtin_protocol_feature_entry {
      uint64_t previous = no_previous;
      uint32_t activation_block_num = not_active;
   };

   const_iterator at(std::size_t position) const;

   protocol_feature_set _feature_set;
   std::vector<protocol_feature_entry> _activated_features;
   std::vector<builtin_protocol_feature_entry> _builtin_entries;
   uint64_t _builtin_activation_head = no_previous;
   bool _initialized = false;
   protocol_feature_deep_mind_source _deep_mind_getter;
};

}  // namespace korvo::chain
