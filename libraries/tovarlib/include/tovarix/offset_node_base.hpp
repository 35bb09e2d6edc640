#pragma once
// The 16-byte tree hook of the undoable index: three self-relative links and an AVL
// balance packed into one little-endian 128-bit word, so a node costs 16 bytes per index
// and stays valid at any mapping address.
//
//   bits   0..41   parent   signed distance to the target hook in 4-byte units
//   bits  42..83   left     (1 = null, 0 = the hook itself)
//   bits  84..125  right    (in a list: the next entry)
//   bits 126..127  balance  00 balanced, 01 right taller, 11 left taller, 10 removed mark

#include <cassert>
#include <cstdint>
#include <cstring>

namespace tovarix {

class alignas(4) offset_node_base {
 public:
   enum class balance_t : uint8_t { zero = 0, positive = 1, removed = 2, negative = 3 };

   offset_node_base() noexcept = default;
   // Links are relative to the hook's own address: a byte copy would point elsewhere.
   offset_node_base(const offset_node_base&) = delete;
   offset_node_base& operator=(const offset_node_base&) = delete;

   offset_node_base* parent() const noexcept { return target(field(parent_shift)); }
   offset_node_base* left() const noexcept { return target(field(left_shift)); }
   offset_node_base* right() const noexcept { return target(field(right_shift)); }
   balance_t balance() const noexcept {
      return static_cast<balance_t>(load_high() >> 62);
   }

   void set_parent(const offset_node_base* p) noexcept { set_field(parent_shift, encode(p)); }
   void set_left(const offset_node_base* p) noexcept { set_field(left_shift, encode(p)); }
   void set_right(const offset_node_base* p) noexcept { set_field(right_shift, encode(p)); }
   void set_balance(balance_t b) noexcept {
      uint64_t hi = load_high();
      hi = (hi & ~(uint64_t{3} << 62)) | (uint64_t{static_cast<uint8_t>(b)} << 62);
      store_high(hi);
   }

   /// Raw 42-bit field values, as stored (for layout checks).
   int64_t raw_parent() const noexcept { return field(parent_shift); }
   int64_t raw_left() const noexcept { return field(left_shift); }
   int64_t raw_right() const noexcept { return field(right_shift); }

 private:
   static constexpr unsigned parent_shift = 0;
   static constexpr unsigned left_shift = 42;
   static constexpr unsigned right_shift = 84;
   static constexpr uint64_t mask42 = (uint64_t{1} << 42) - 1;
   static constexpr int64_t null_value = 1;

   uint64_t load_low() const noexcept {
      uint64_t v;
      std::memcpy(&v, _words, 8);
      return v;
   }
   uint64_t load_high() const noexcept {
      uint64_t v;
      std::memcpy(&v, _words + 2, 8);
      return v;
   }
   void store_low(uint64_t v) noexcept { std::memcpy(_words, &v, 8); }
   void store_high(uint64_t v) noexcept { std::memcpy(_words + 2, &v, 8); }

   // The 42 bits starting at `shift` of the 128-bit word, sign-extended.
   int64_t field(unsigned shift) const noexcept {
      const uint64_t lo = load_low();
      const uint64_t hi = load_high();
      uint64_t bits;
      if (shift == parent_shift) {
         bits = lo & mask42;
      } else if (shift == left_shift) {
         bits = ((lo >> 42) | (hi << 22)) & mask42;
      } else {
         bits = (hi >> 20) & mask42;
      }
      return static_cast<int64_t>(bits << 22) >> 22;
   }

   void set_field(unsigned shift, int64_t value) noexcept {
      const uint64_t bits = static_cast<uint64_t>(value) & mask42;
      uint64_t lo = load_low();
      uint64_t hi = load_high();
      if (shift == parent_shift) {
         lo = (lo & ~mask42) | bits;
      } else if (shift == left_shift) {
         lo = (lo & ((uint64_t{1} << 42) - 1)) | (bits << 42);
         hi = (hi & ~((uint64_t{1} << 20) - 1)) | (bits >> 22);
      } else {
         hi = (hi & ~(mask42 << 20)) | (bits << 20);
      }
      store_low(lo);
      store_high(hi);
   }

   offset_node_base* target(int64_t value) const noexcept {
      if (value == null_value) return nullptr;
      const uintptr_t self = reinterpret_cast<uintptr_t>(this);
      return reinterpret_cast<offset_node_base*>(self + static_cast<uintptr_t>(value) * 4u);
   }

   int64_t encode(const offset_node_base* p) const noexcept {
      if (p == nullptr) return null_value;
      const int64_t diff = static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(this));
      assert(diff % 4 == 0);
      const int64_t units = diff / 4;
      assert(units < (int64_t{1} << 41) && units >= -(int64_t{1} << 41));
      return units;
   }

   uint32_t _words[4];
};

static_assert(sizeof(offset_node_base) == 16 && alignof(offset_node_base) == 4);

/// The node traits that let the Boost.Intrusive tree algorithms walk these hooks.
struct offset_node_traits {
   using node = offset_node_base;
   using node_ptr = offset_node_base*;
   using const_node_ptr = const offset_node_base*;
   using balance = offset_node_base::balance_t;

   static node_ptr get_parent(const_node_ptr n) noexcept { return n->parent(); }
   static void set_parent(node_ptr n, node_ptr p) noexcept { n->set_parent(p); }
   static node_ptr get_left(const_node_ptr n) noexcept { return n->left(); }
   static void set_left(node_ptr n, node_ptr l) noexcept { n->set_left(l); }
   static node_ptr get_right(const_node_ptr n) noexcept { return n->right(); }
   static void set_right(node_ptr n, node_ptr r) noexcept { n->set_right(r); }
   static balance get_balance(const_node_ptr n) noexcept { return n->balance(); }
   static void set_balance(node_ptr n, balance b) noexcept { n->set_balance(b); }
   static balance negative() noexcept { return balance::negative; }
   static balance zero() noexcept { return balance::zero; }
   static balance positive() noexcept { return balance::positive; }
};

}  // namespace tovarix
