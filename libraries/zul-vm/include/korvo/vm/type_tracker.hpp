/*
 * Checks operand types while a function body is validated, using one byte stack that holds both
 * value types and control markers. Each block pushes a scope marker, instructions push and pop
 * above it, and closing the block removes the marker and hands the result type to the enclosing
 * block. Operand depth, its peak and, where the options set a limit, the bytes in use are tracked
 * along the way. Violations throw wasm_parse_exception.
 */
#pragma once
// The operand stack type tracker of function body validation, and the lookup of a
// local's type.

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/options.hpp>
#include <korvo/vm/types.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvo::vm {

// These markers share the stack with real value types, so their values must stay distinct from
// every value type byte.
inline constexpr uint8_t unreachable_tag = 0x80;
inline constexpr uint8_t scope_tag = 0x81;
inline constexpr uint8_t unknown_type = 0x82;

/// The per-body byte budget of locals and operand values; empty when the option set
/// does not provide max_func_local_bytes.
template <typename Options, bool = option::has_max_func_local_bytes<Options>>
struct max_func_local_bytes_stack_checker {
   uint32_t frame_bytes = 0;
   // A count rather than a flag, since a block nested in dead code can itself become unreachable;
   // bytes are charged only while it is zero.
   uint32_t unreachable_count = 0;
};
template <typename Options>
struct max_func_local_bytes_stack_checker<Options, false> {};

template <typename Options>
class operand_stack_type_tracker {
   static constexpr bool accounting = option::has_max_func_local_bytes<Options>;

 public:
   operand_stack_type_tracker(max_func_local_bytes_stack_checker<Options> checker, const Options& options)
       : checker(checker), options(options) {
      type_stack.reserve(64);
      type_stack.push_back(scope_tag);
   }

   void push(uint8_t type) {
      if (depth == 0xFFFFFFFFu)
         throw wasm_parse_exception("integer overflow in operand depth");
      ++depth;
      max_depth = std::max(max_depth, depth);
      type_stack.push_back(type);
      if constexpr (accounting) {
         if (checker.unreachable_count == 0) {
            // The first comparison catches 32-bit wraparound: 0xFFFFFFFC plus 8 gives 4, which
            // would pass the limit check alone.
            uint32_t before = checker.frame_bytes;
            checker.frame_bytes += types::value_bytes(type);
            if (checker.frame_bytes < before || checker.frame_bytes > options.max_func_local_bytes)
               throw wasm_parse_exception("local variable limit exceeded");
         }
      }
   }

   void pop(uint8_t expected) {
      if (expected == types::pseudo)
         return;
      if (type_stack.empty())
         throw wasm_parse_exception("unexpected pop");
      uint8_t top = type_stack.back();
      // The marker stays in place, so dead code can pop any number of operands of any type.
      if (top == unreachable_tag)
         return;
      if (top == expected || top == unknown_type) {
         if constexpr (accounting) {
            if (checker.unreachable_count == 0)
               checker.frame_bytes -= types::value_bytes(expected);
         }
         --depth;
         type_stack.pop_back();
         return;
      }
      throw wasm_parse_exception("wrong type");
   }

   uint8_t pop() {
      if (type_stack.empty() || type_stack.back() == scope_tag)
         throw wasm_parse_exception("unexpected pop");
      uint8_t top = type_stack.back();
      // The caller gets a type that later matches whatever pop(expected) asks for, if it is pushed
      // back.
      if (top == unreachable_tag)
         return unknown_type;
      --depth;
      if constexpr (accounting) {
         if (checker.unreachable_count == 0)
            checker.frame_bytes -= types::value_bytes(top);
      }
      type_stack.pop_back();
      return top;
   }

   void push_scope() { type_stack.push_back(scope_tag); }

   // With i32 expected, scope, i32 becomes i32 in the enclosing block. The unreachable marker must
   // go before the scope check, and its count must drop before the push, so that the result is
   // charged again once the code is live.
   void pop_scope(uint8_t expected) {
      pop(expected);
      if (type_stack.empty())
         throw wasm_parse_exception("unexpected end");
      if (type_stack.back() == unreachable_tag) {
         type_stack.pop_back();
         if constexpr (accounting)
            --checker.unreachable_count;
      }
      if (type_stack.empty() || type_stack.back() != scope_tag)
         throw wasm_parse_exception("unexpected end");
      type_stack.pop_back();
      if (expected != types::pseudo)
         push(expected);
   }

   void start_unreachable() {
      while (!type_stack.empty() && type_stack.back() != scope_tag) {
         // Depth counts operands only, so markers must not lower it.
         if (type_stack.back() != unreachable_tag)
            --depth;
         type_stack.pop_back();
      }
      if constexpr (accounting)
         ++checker.unreachable_count;
      type_stack.push_back(unreachable_tag);
   }

   uint32_t get_depth() const { return depth; }
   uint32_t get_max_depth() const { return max_depth; }
   const max_func_local_bytes_stack_checker<Options>& get_checker() const { return checker; }

 private:
   std::vector<uint8_t> type_stack;
   uint32_t depth = 0;
   uint32_t max_depth = 0;
   [[no_unique_address]] max_func_local_bytes_stack_checker<Options> checker;
   // Held by reference, so the options must outlive the tracker.
   const Options& options;
};

/// The type of a local index: parameters first, then the declared locals.
class local_types_t {
 public:
   local_types_t(const func_type& ft, const arena_vector<local_entry>& locals, std::vector<uint32_t> bounds)
       : ft(&ft), locals(&locals), bounds(std::move(bounds)) {}

   uint8_t operator[](uint32_t index) const {
      if (index >= bounds.back())
         throw wasm_parse_exception("undefined local");
      // Bounds are running totals starting with the parameter count. With 2 parameters and groups
      // of 3 and 1 locals they are 2, 5, 6: index 1 is a parameter, index 4 finds 5 and reads
      // group 0, and index 5 finds 6 and reads group 1. An empty group repeats a bound and is
      // skipped.
      auto it = std::upper_bound(bounds.begin(), bounds.end(), index);
      if (it == bounds.begin())
         return ft->param_types.at(index);
      return locals->at(static_cast<std::size_t>(it - bounds.begin()) - 1).type;
   }
   uint32_t total() const { return bounds.back(); }

 private:
   // Both pointers are borrowed, and bounds must never be empty because lookups read its last
   // element.
   const func_type* ft;
   const arena_vector<local_entry>* locals;
   std::vector<uint32_t> bounds;
};

} // namespace korvo::vm
