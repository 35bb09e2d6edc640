#pragma once
// Entry wrappers: the native functions compiled code calls for host functions through the
// intrinsic table. A wrapper takes the WebAssembly values in the platform's C convention,
// checks the call depth, builds the interface over the running action's host context,
// converts the arguments (last first) and runs the preconditions through the common call
// layer, calls the member and converts its result back. No exception ever leaves a wrapper:
// a failure is parked in the executor's exception slot and the wrapper jumps to the
// executor; a range past the end of linear memory ends the run with a faulting read.

#include <korvo/chain/webassembly/host_call.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/control_block.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>

#include <bit>
#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>

namespace korvo::chain::webassembly::zulvmoc {

namespace oc = korvo::chain::zulvmoc;

namespace detail {

/// Distances of the control block fields the wrappers read through the GS segment.
inline constexpr int64_t apply_ctx_at = oc::control_block_distance + offsetof(oc::zul_vm_oc_control_block, apply_ctx);
inline constexpr int64_t depth_at =
    oc::control_block_distance + offsetof(oc::zul_vm_oc_control_block, remaining_call_depth);
inline constexpr int64_t full_memory_base_at =
    oc::control_block_distance + offsetof(oc::zul_vm_oc_control_block, full_memory_base);
inline constexpr int64_t memory_size_at =
    oc::control_block_distance + offsetof(oc::zul_vm_oc_control_block, memory_size_bytes);

inline int64_t gs_read_i64(int64_t distance) {
   int64_t value;
   asm volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(distance) : "memory");
   return value;
}
inline int32_t gs_read_i32(int64_t distance) {
   int32_t value;
   asm volatile("movl %%gs:(%1), %0" : "=r"(value) : "r"(distance) : "memory");
   return value;
}

/// Ends the run with the executor's access violation: a read just behind the accessible
/// linear memory, which the guard area makes fault.
[[noreturn]] void failure_probe();

template <typename T>
auto wasm_values_of() {
   using host_call_detail::is_plain_span;
   using host_call_detail::is_span_proxy;
   if constexpr (std::is_same_v<T, float> || std::is_same_v<T, float32_t>)
      return std::tuple<float>{};
   else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float64_t>)
      return std::tuple<double>{};
   else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, name>)
      return std::tuple<uint64_t>{};
   else if constexpr (is_plain_span<T> || is_span_proxy<T>::value)
      return std::tuple<uint32_t, uint32_t>{};
   else if constexpr (std::is_same_v<T, memcpy_params> || std::is_same_v<T, memcmp_params> ||
                      std::is_same_v<T, memset_params>)
      return std::tuple<uint32_t, uint32_t, uint32_t>{};
   else
      return std::tuple<uint32_t>{};
}

template <typename Params>
struct wasm_params;
template <typename... P>
struct wasm_params<std::tuple<P...>> {
   using type = decltype(std::tuple_cat(wasm_values_of<P>()...));
};

template <typename R>
struct wasm_result {
   using type = std::conditional_t<
       std::is_void_v<R>, void,
       std::conditional_t<std::is_same_v<R, float> || std::is_same_v<R, double>, R,
                          std::conditional_t<std::is_same_v<R, int64_t> || std::is_same_v<R, uint64_t> ||
                                                 std::is_same_v<R, name>,
                                             uint64_t, uint32_t>>>;
};

inline korvo::vm::operand_stack_elem elem(uint32_t v) { return korvo::vm::operand_stack_elem::make_i32(v); }
inline korvo::vm::operand_stack_elem elem(uint64_t v) { return korvo::vm::operand_stack_elem::make_i64(v); }
inline korvo::vm::operand_stack_elem elem(float v) {
   return korvo::vm::operand_stack_elem::make_f32(std::bit_cast<uint32_t>(v));
}
inline korvo::vm::operand_stack_elem elem(double v) {
   return korvo::vm::operand_stack_elem::make_f64(std::bit_cast<uint64_t>(v));
}

template <typename R>
typename wasm_result<R>::type to_wasm(R r, const char* memory_base) {
   if constexpr (std::is_same_v<R, bool>)
      return r ? 1u : 0u;
   else if constexpr (std::is_same_v<R, name>)
      return r.to_uint64_t();
   else if constexpr (std::is_same_v<R, void*>)
      return static_cast<uint32_t>(static_cast<const char*>(r) - memory_base);
   else
      return static_cast<typename wasm_result<R>::type>(r);
}

} // namespace detail

/// The entry wrapper of member F with the checks Pre; soft-float members (Injected) skip the
/// call-depth check.
template <auto F, precondition Pre, bool Injected,
          typename WasmParams = typename detail::wasm_params<typename host_call_detail::thunk<F, Pre>::params>::type>
struct fn;

template <auto F, precondition Pre, bool Injected, typename... W>
struct fn<F, Pre, Injected, std::tuple<W...>> {
   using thunk = host_call_detail::thunk<F, Pre>;
   using native_result = typename thunk::result;
   using result = typename detail::wasm_result<native_result>::type;

   static result entry(W... w) {
      if constexpr (!Injected) {
         if (detail::gs_read_i32(detail::depth_at) == 1) {
            auto depth_assert = reinterpret_cast<void (*)()>(
                detail::gs_read_i64(oc::intrinsic_slot_distance(oc::intrinsic_ordinals::depth_assert)));
            depth_assert();
         }
      }
      std::exception_ptr failure;
      bool               out_of_range = false;
      [[maybe_unused]] std::conditional_t<std::is_void_v<result>, int, result> answer{};
      try {
         auto* base = reinterpret_cast<char*>(detail::gs_read_i64(detail::full_memory_base_at));
         const int64_t size = detail::gs_read_i64(detail::memory_size_at);
         auto* context = reinterpret_cast<host_context*>(detail::gs_read_i64(detail::apply_ctx_at));
         interface host(*context);
         const korvo::vm::linear_memory_view mem{base, size < 0 ? 0 : uint64_t(size), size >= 0};
         const korvo::vm::operand_stack_elem values[] = {detail::elem(w)..., korvo::vm::operand_stack_elem{}};
         if constexpr (std::is_void_v<result>)
            thunk::template convert_then_call<thunk::param_count>(host, mem, values);
         else
            answer = detail::to_wasm<native_result>(
                thunk::template convert_then_call<thunk::param_count>(host, mem, values), base);
      } catch (const korvo::vm::exception&) {
         // Only the range and length checks of the conversions throw these.
         out_of_range = true;
      } catch (...) {
         failure = std::current_exception();
      }
      // Both exits leave the handler first: the exception lives on through the slot only.
      if (out_of_range) detail::failure_probe();
      if (failure) oc::throw_internal_exception(std::move(failure));
      if constexpr (!std::is_void_v<result>) return answer;
   }
};

/// The entry point of the wrapper of host function row `index` (registration order), null
/// for the exit call, which the runtime serves itself.
void* entry_wrapper(std::size_t index);

/// Registers every host function's entry wrapper as an import that compiled code may name
/// (once; later calls do nothing). A compile process knows only what was registered when the
/// compile monitor forked, and a static link leaves the wrappers out of a program that never
/// names them: the entry hook calls this before it starts the monitor.
bool register_entry_wrappers();

} // namespace korvo::chain::webassembly::zulvmoc
