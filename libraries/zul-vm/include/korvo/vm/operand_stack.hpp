#pragma once
// The operand of the interpreter's stack and of every host call.

#include <korvo/vm/vector.hpp>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvo::vm {

enum operand_kind : uint16_t { i32_kind = 0, i64_kind = 1, f32_kind = 2, f64_kind = 3 };

struct alignas(8) operand_stack_elem {
   uint16_t kind = 0;
   uint64_t value = 0; ///< i32 and f32 in the low four bytes

   static operand_stack_elem make_i32(uint32_t v) { return {i32_kind, v}; }
   static operand_stack_elem make_i64(uint64_t v) { return {i64_kind, v}; }
   static operand_stack_elem make_f32(uint32_t bits) { return {f32_kind, bits}; }
   static operand_stack_elem make_f64(uint64_t bits) { return {f64_kind, bits}; }
   uint32_t as_u32() const { return static_cast<uint32_t>(value); }
   uint64_t as_u64() const { return value; }
};
static_assert(sizeof(operand_stack_elem) == 16);

using operand_stack_t = stack<operand_stack_elem, 8, std::nullptr_t>;

/// What a host call sees of the engine: linear memory and the operand stack, whose top
/// holds the arguments (last argument on top) and which receives the result.
class execution_interface {
 public:
   execution_interface(char* memory, operand_stack_t* os) : memory(memory), os(os) {}
   char* get_memory() const { return memory; }
   operand_stack_t& get_operand_stack() const { return *os; }
   operand_stack_elem pop() { return os->pop(); }
   void push(const operand_stack_elem& e) { os->push(e); }

 private:
   char* memory;
   operand_stack_t* os;
};

} // namespace korvo::vm
