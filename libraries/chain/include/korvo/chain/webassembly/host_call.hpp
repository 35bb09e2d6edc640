/*
 * Turns a member pointer of `interface` plus a set of precondition flags into a plain function,
 * with the choice of conversions and checks made at compile time. The thunk reads the parameter
 * types through member_traits, maps them to stack slots with offsets_of, and recurses through
 * convert_then_call so that each argument lives in a frame of its own. The innermost step runs the
 * checks and then the member. The declared WebAssembly signature comes from the same parameter
 * list, so it and the slots read stay in step.
 */
#pragma once
// The call layer between the zul-vm engines and the members of `interface`: the type converter
// handed to every call, and the call thunk made for each member. A thunk converts the member's
// parameters from the operand stack (last parameter first), runs the call checks, calls the
// member, and replaces the arguments on the stack by the result. On any exception the stack keeps
// its arguments; argument proxies still end, writing an aligned copy back, first parameter first.

#include <korvo/chain/webassembly/interface.hpp>
#include <korvo/chain/webassembly/preconditions.hpp>

#include <korvo/vm/host_function.hpp>
#include <korvo/vm/operand_stack.hpp>

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvo::chain {

/// What a thunk is given by the engine: the host, and linear memory with the operand stack.
template <typename ExecutionInterface>
struct basic_type_converter {
   // The host is kept as a raw pointer and not owned, while the execution interface is stored by
   // value.
   basic_type_converter(webassembly::interface* host, ExecutionInterface ei) : host(host), ei(ei) {}

   // Builds a new view from the current memory base on each use. A thunk takes it once, before the
   // first conversion, and uses it for all arguments of that call.
   korvo::vm::linear_memory_view memory() const { return host->memory_view(ei.get_memory()); }

   webassembly::interface* host;
   ExecutionInterface ei;
};

using type_converter = basic_type_converter<korvo::vm::execution_interface>;

namespace webassembly {

/// The table the zul-vm engines call through.
using zul_vm_host_functions =
   korvo::vm::registered_host_functions<interface, korvo::vm::execution_interface, type_converter>;

namespace host_call_detail {

// Matches proxies of plain pointers only. A proxy of a span has a class type as its first
// argument, not T*, so it falls to is_span_proxy and no type satisfies both.
template <typename T>
struct is_pointer_proxy : std::false_type {};
template <typename T, std::size_t A>
struct is_pointer_proxy<korvo::vm::argument_proxy<T*, A>> : std::true_type {
   using pointee = T;
   // Handed on to pointer_argument, so the alignment written in the member's parameter type is the
   // one applied.
   static constexpr std::size_t alignment = A;
};
template <typename T>
struct is_span_proxy : std::false_type {};
template <typename T, std::size_t A>
struct is_span_proxy<korvo::vm::argument_proxy<std::span<T>, A>> : std::true_type {};

// Only byte spans count as plain. Spans of wider elements have to come as span proxies; a bare
// span of another type ends in the static_assert of convert.
template <typename T>
inline constexpr bool is_plain_span = std::is_same_v<T, std::span<const char>> || std::is_same_v<T, std::span<char>>;

/// How many WebAssembly values a native parameter takes.
template <typename T>
constexpr std::size_t value_count() {
   // These counts must agree with the slots convert reads. A new multi-value parameter type that
   // is missing here counts as 1, and every parameter after it would then be read from the wrong
   // slot.
   if constexpr (is_plain_span<T> || is_span_proxy<T>::value)
      return 2;
   else if constexpr (std::is_same_v<T, memcpy_params> || std::is_same_v<T, memcmp_params> ||
                      std::is_same_v<T, memset_params>)
      return 3;
   else
      return 1;
}

/// The value-type bytes of a native parameter.
template <typename T>
constexpr void append_types(std::vector<uint8_t>& out) {
   // Types not named here become one i32 per value: a pointer gives one 0x7f, a span two,
   // memcpy_params three. So (name, std::span<const char>) gives 0x7e, 0x7f, 0x7f.
   if constexpr (std::is_same_v<T, float> || std::is_same_v<T, float32_t>)
      out.push_back(0x7d);
   else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float64_t>)
      out.push_back(0x7c);
   else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, name>)
      out.push_back(0x7e);
   else
      out.insert(out.end(), value_count<T>(), uint8_t(0x7f));
}

// Left undefined on purpose of matching: anything but the two member function forms below fails to
// compile. A noexcept member is a different type and matches neither.
template <typename T>
struct member_traits;
template <typename R, typename... P>
struct member_traits<R (interface::*)(P...) const> {
   using result = R;
   using params = std::tuple<std::remove_cvref_t<P>...>;
};
// remove_cvref_t drops const and references, so a parameter written as const T& is converted and
// stored as a T.
template <typename R, typename... P>
struct member_traits<R (interface::*)(P...)> {
   using result = R;
   using params = std::tuple<std::remove_cvref_t<P>...>;
};

// Running sum of the value counts, with the total in an extra last element. For (name,
// std::span<char>, uint32_t) the counts 1, 2, 1 give offsets 0, 1, 3 and the total 4.
template <typename Tuple, std::size_t... I>
constexpr std::array<std::size_t, sizeof...(I) + 1> offsets_of(std::index_sequence<I...>) {
   std::array<std::size_t, sizeof...(I) + 1> out{};
   std::size_t at = 0;
   ((out[I] = at, at += value_count<std::tuple_element_t<I, Tuple>>()), ...);
   out[sizeof...(I)] = at;
   return out;
}

// Keeps the low 32 bits of the slot, so whatever the upper half holds cannot leak into an i32 or
// f32 argument.
inline uint32_t u32(const korvo::vm::operand_stack_elem& e) { return static_cast<uint32_t>(e.value); }

/// One native parameter from its values; `v` points at its first value.
template <typename T>
T convert(const korvo::vm::linear_memory_view& mem, const korvo::vm::operand_stack_elem* v) {
   // Any nonzero value is true, so a contract passing 2 gives the member the same argument as one
   // passing 1.
   if constexpr (std::is_same_v<T, bool>)
      return u32(v[0]) != 0;
   else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>)
      return static_cast<T>(u32(v[0]));
   else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
      return static_cast<T>(v[0].value);
   else if constexpr (std::is_same_v<T, name>)
      return name(v[0].value);
   else if constexpr (std::is_same_v<T, float>)
      return std::bit_cast<float>(u32(v[0]));
   else if constexpr (std::is_same_v<T, double>)
      return std::bit_cast<double>(v[0].value);
   else if constexpr (std::is_same_v<T, float32_t>)
      return float32_t{u32(v[0])};
   else if constexpr (std::is_same_v<T, float64_t>)
      return float64_t{v[0].value};
   else if constexpr (std::is_same_v<T, std::span<const char>>)
      return span_argument<const char>(mem, u32(v[0]), u32(v[1]));
   else if constexpr (std::is_same_v<T, std::span<char>>)
      return span_argument<char>(mem, u32(v[0]), u32(v[1]));
   else if constexpr (is_pointer_proxy<T>::value)
      return pointer_argument<typename is_pointer_proxy<T>::pointee, is_pointer_proxy<T>::alignment>(mem, u32(v[0]));
   else if constexpr (is_span_proxy<T>::value)
      return T(mem, u32(v[0]), u32(v[1]));
   else if constexpr (std::is_same_v<T, null_terminated_ptr>)
      return string_argument(mem, u32(v[0]));
   else if constexpr (std::is_same_v<T, memcpy_params>)
      return memcpy_arguments(mem, u32(v[0]), u32(v[1]), u32(v[2]));
   else if constexpr (std::is_same_v<T, memcmp_params>)
      return memcmp_arguments(mem, u32(v[0]), u32(v[1]), u32(v[2]));
   else if constexpr (std::is_same_v<T, memset_params>)
      return memset_arguments(mem, u32(v[0]), static_cast<int32_t>(u32(v[1])), u32(v[2]));
   else
      static_assert(sizeof(T) == 0, "no conversion for this parameter type");
}

template <typename T>
void collect_span(std::span<const char>* out, std::size_t& n, const T& arg) {
   if constexpr (is_plain_span<T>)
      out[n++] = std::span<const char>(arg.data(), arg.size());
}

template <typename T>
void check_nan(const T& arg) {
   // Floats passed by value and span proxies go through untested. The const is removed before
   // comparing, so a writable key pointer is tested too, with the bytes it holds before the member
   // runs.
   if constexpr (is_pointer_proxy<T>::value) {
      using pointee = std::remove_const_t<typename is_pointer_proxy<T>::pointee>;
      if constexpr (std::is_same_v<pointee, float64_t> || std::is_same_v<pointee, float128_t>)
         check_secondary_key(*arg.get());
   }
}

template <precondition Pre, typename... Args>
void run_checks(interface& host, const Args&... args) {
   // The order of the three groups decides which exception a contract sees when several apply:
   // overlapping spans first, then the action's context and privilege, then NaN keys.
   if constexpr (has(Pre, precondition::core_precondition)) {
      constexpr std::size_t spans = (std::size_t(is_plain_span<Args>) + ... + 0);
      // One span has nothing to overlap with. Pointer and span proxies are not counted, so they
      // take no part in this test.
      if constexpr (spans >= 2) {
         std::array<std::span<const char>, spans> all;
         std::size_t n = 0;
         (collect_span(all.data(), n, args), ...);
         check_no_alias(std::span<const std::span<const char>>(all));
      }
   }
   constexpr auto action_checks =
      precondition::context_aware_check | precondition::context_free_check | precondition::privileged_check;
   // The facts are fetched through the host only if one of the three flags is set; other members
   // are spared that call.
   if constexpr ((static_cast<uint8_t>(Pre) & static_cast<uint8_t>(action_checks)) != 0)
      check_action_preconditions(Pre, host.context.facts());
   if constexpr (has(Pre, precondition::is_nan_check))
      (check_nan(args), ...);
}

template <typename R>
korvo::vm::operand_stack_elem to_value(R r, char* memory_base) {
   using korvo::vm::operand_stack_elem;
   // The softfloat types have no branch, although convert accepts them as parameters: a member
   // returns float or double instead. A void* becomes an offset again, so with the base at 0x1000
   // a result of 0x1040 is pushed as 64.
   if constexpr (std::is_same_v<R, bool>)
      return operand_stack_elem::make_i32(r ? 1 : 0);
   else if constexpr (std::is_same_v<R, int32_t> || std::is_same_v<R, uint32_t>)
      return operand_stack_elem::make_i32(static_cast<uint32_t>(r));
   else if constexpr (std::is_same_v<R, int64_t> || std::is_same_v<R, uint64_t>)
      return operand_stack_elem::make_i64(static_cast<uint64_t>(r));
   else if constexpr (std::is_same_v<R, name>)
      return operand_stack_elem::make_i64(r.to_uint64_t());
   else if constexpr (std::is_same_v<R, float>)
      return operand_stack_elem::make_f32(std::bit_cast<uint32_t>(r));
   else if constexpr (std::is_same_v<R, double>)
      return operand_stack_elem::make_f64(std::bit_cast<uint64_t>(r));
   else if constexpr (std::is_same_v<R, void*>)
      return operand_stack_elem::make_i32(
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r) - reinterpret_cast<uintptr_t>(memory_base)));
   else
      static_assert(sizeof(R) == 0, "no conversion for this result type");
}

template <auto F, precondition Pre>
struct thunk {
   using traits = member_traits<decltype(F)>;
   using params = typename traits::params;
   using result = typename traits::result;
   static constexpr std::size_t param_count = std::tuple_size_v<params>;
   static constexpr auto offsets = offsets_of<params>(std::make_index_sequence<param_count>{});
   static constexpr std::size_t values = offsets[param_count];

   /// Converts parameter I-1, keeps it alive on this frame and goes on with the one before it.
   template <std::size_t I, typename... Done>
   static result convert_then_call(interface& host, const korvo::vm::linear_memory_view& mem,
                                   const korvo::vm::operand_stack_elem* v, Done&... done) {
      // Everything is converted by now, so a conversion that throws does so before any check. Each
      // frame put its argument in front of the pack, which leaves the pack in declaration order.
      if constexpr (I == 0) {
         run_checks<Pre>(host, done...);
         return (host.*F)(done...);
      } else {
         using P = std::tuple_element_t<I - 1, params>;
         // The argument is built in place here, without a copy or move, so a proxy ends exactly
         // once. With parameters (a, b), b sits in the outer frame and ends last; if both write
         // back to overlapping bytes, those of b remain.
         P arg = convert<P>(mem, v + offsets[I - 1]);
         return convert_then_call<I - 1>(host, mem, v, arg, done...);
      }
   }

   static void call(interface* host, type_converter& tc) {
      korvo::vm::operand_stack_t& os = tc.ei.get_operand_stack();
      // The engine must already have pushed all values of the member. With 5 elements on the stack
      // and 3 values, base is 2 and the arguments are elements 2 to 4.
      const std::size_t base = os.size() - values;
      // A member without parameters has no first element to point at; the null pointer is never
      // read, because every parameter takes at least one value.
      const korvo::vm::operand_stack_elem* v = values ? &os.get(base) : nullptr;
      const korvo::vm::linear_memory_view mem = tc.memory();
      if constexpr (std::is_void_v<result>) {
         convert_then_call<param_count>(*host, mem, v);
         os.set_size(base);
      } else {
         result r = convert_then_call<param_count>(*host, mem, v);
         // Reached only after a normal return, with all proxies ended. The arguments have to go
         // before the push: cutting to base afterwards would drop the result as well.
         os.set_size(base);
         os.push(to_value<result>(r, tc.ei.get_memory()));
      }
   }

   static korvo::vm::host_function signature() {
      korvo::vm::host_function sig;
      // The lambda exists to turn the index sequence into a pack. The comma fold runs left to
      // right, which keeps the types in parameter order.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
         (append_types<std::tuple_element_t<I, params>>(sig.parameter_types), ...);
      }(std::make_index_sequence<param_count>{});
      if constexpr (!std::is_void_v<result>) {
         if constexpr (std::is_same_v<result, void*> || std::is_same_v<result, bool>)
            sig.result_types.push_back(0x7f);
         else
            append_types<result>(sig.result_types);
      }
      return sig;
   }
};

} // namespace host_call_detail

/// The call thunk of member F with the checks Pre.
template <auto F, precondition Pre>
void host_call(interface* host, type_converter& tc) {
   // The member and its checks exist only as template arguments, so every instance has the same
   // function type and members of any shape fit into one table.
   host_call_detail::thunk<F, Pre>::call(host, tc);
}

} // namespace webassembly
} // namespace korvo::chain
