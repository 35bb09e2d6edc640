/*
 * Turns a trap inside running contract code into a jump back to the host. The extern "C" functions
 * at the end are what generated code calls through intrinsic slots, and the static intrinsic
 * objects register them by name, signature and ordinal. A trap builds its exception, parks it in
 * the storage behind zul_vm_oc_get_exception_ptr and leaves by siglongjmp, so the landing site can
 * tell an exception from a plain exit by the jump code. Control does not come back to the caller
 * after such a jump.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/sanitizer_stack_switch.hpp>

#include <csetjmp>

namespace korvo::chain::zulvmoc {

void throw_internal_exception(std::exception_ptr e) {
   {
      *zul_vm_oc_get_exception_ptr() = std::move(e);
   }
   // Everything with a destructor is gone before the jump: nothing here may be skipped.
   sanitizer_stack_switch::leaving();
   // The exception must already be stored here, because the jump carries just an integer code and
   // the landing side has nothing else to read the cause from.
   siglongjmp(*zul_vm_oc_get_jmp_buf(), jump_code::exception);
}

namespace {

// Builds the exception object without throwing it, since a C++ throw would have to unwind through
// generated frames. The inner scope destroys the local error before the jump, which runs no
// destructors.
[[noreturn]] void trap(const char* message) {
   std::exception_ptr e;
   {
      wasm_execution_error error(JX_LOG_MESSAGE(error, message, ));
      e = std::make_exception_ptr(error);
   }
   throw_internal_exception(std::move(e));
}

using IR::FunctionType;
using IR::ResultType;
using IR::ValueType;

// The trap functions come first, ahead of every ordinary registration, so that a host
// function table that registers later can never be the first to create the map.
__attribute__((init_priority(198))) const intrinsic grow_memory_intrinsic(
    "zulvmoc_internal.grow_memory", FunctionType::get(ResultType::i32, {ValueType::i32, ValueType::i32}),
    reinterpret_cast<void*>(&zul_vm_oc_grow_memory), intrinsic_ordinals::grow_memory);
__attribute__((init_priority(198))) const intrinsic depth_assertFunction(
    "zulvmoc_internal.depth_assert", FunctionType::get(), reinterpret_cast<void*>(&zulvmoc_depth_assert),
    intrinsic_ordinals::depth_assert);
__attribute__((init_priority(198))) const intrinsic div0_or_overflowFunction(
    "zulvmoc_internal.div0_or_overflow", FunctionType::get(), reinterpret_cast<void*>(&zulvmoc_div0_or_overflow),
    intrinsic_ordinals::div0_or_overflow);
__attribute__((init_priority(198))) const intrinsic indirect_call_mismatchFunction(
    "zulvmoc_internal.indirect_call_mismatch", FunctionType::get(),
    reinterpret_cast<void*>(&zulvmoc_indirect_call_mismatch), intrinsic_ordinals::indirect_call_mismatch);
__attribute__((init_priority(198))) const intrinsic indirect_call_oobFunction(
    "zulvmoc_internal.indirect_call_oob", FunctionType::get(), reinterpret_cast<void*>(&zulvmoc_indirect_call_oob),
    intrinsic_ordinals::indirect_call_oob);
__attribute__((init_priority(198))) const intrinsic unreachableFunction(
    "zulvmoc_internal.unreachable", FunctionType::get(), reinterpret_cast<void*>(&zulvmoc_unreachable),
    intrinsic_ordinals::unreachable);

// Has no init_priority, so it is constructed after the prioritized registrations above.
const intrinsic korvo_exit_intrinsic("env.korvo_exit", FunctionType::get(ResultType::none, {ValueType::i32}),
                                     reinterpret_cast<void*>(&zulvmoc_korvo_exit), intrinsic_ordinals::korvo_exit);
const intrinsic check_memcpy_params_intrinsic(
    "zulvmoc_internal.check_memcpy_params",
    FunctionType::get(ResultType::none, {ValueType::i32, ValueType::i32, ValueType::i32}),
    reinterpret_cast<void*>(&zul_vm_oc_check_memcpy_params), intrinsic_ordinals::check_memcpy_params);

} // namespace

} // namespace korvo::chain::zulvmoc

using korvo::chain::zulvmoc::trap;

extern "C" {

void zulvmoc_depth_assert() { trap("Exceeded call depth maximum"); }
void zulvmoc_div0_or_overflow() { trap("Division by 0 or integer overflow trapped"); }
void zulvmoc_indirect_call_mismatch() { trap("Indirect call function type mismatch"); }
void zulvmoc_indirect_call_oob() { trap("Indirect call index out of bounds"); }
void zulvmoc_unreachable() { trap("Unreachable reached"); }

// The exit code is ignored and no exception is stored; the exit jump code alone reports a normal
// end.
void zulvmoc_korvo_exit(int32_t) {
   korvo::chain::zulvmoc::sanitizer_stack_switch::leaving();
   siglongjmp(*zul_vm_oc_get_jmp_buf(), korvo::chain::zulvmoc::jump_code::exit);
}

void zul_vm_oc_check_memcpy_params(int32_t dest, int32_t src, int32_t length) {
   // Addresses are unsigned 32-bit values carried in int32_t. Widening through uint32_t keeps
   // 0x80000000 positive, and 64 bits hold the difference without overflow.
   const int64_t difference = int64_t(uint32_t(dest)) - int64_t(uint32_t(src));
   const uint64_t distance = difference < 0 ? uint64_t(-difference) : uint64_t(difference);
   // Ranges of equal length are disjoint when their starts lie at least length apart. With dest
   // 100 and src 104, length 4 passes and length 5 raises the error. Length 0 passes for any pair.
   if (distance >= uint64_t(uint32_t(length))) return;
   std::exception_ptr e;
   {
      korvo::chain::overlapping_memory_error error(
          JX_LOG_MESSAGE(error, "memcpy can only accept non-aliasing pointers", ));
      e = std::make_exception_ptr(error);
   }
   korvo::chain::zulvmoc::throw_internal_exception(std::move(e));
}

} // extern "C"
