// The entry wrappers of every host function, registered as intrinsics under their import
// names and ordinals, in the order of the host function table.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_function_table.hpp>
#include <korvo/chain/webassembly/zul-vm-oc.hpp>

#include <array>
#include <string>
#include <vector>

namespace korvo::chain::webassembly::zulvmoc {

namespace detail {

// Checks that memory ends where it should by reading past its end: the size is fetched from
// memory's own bookkeeping, then eight bytes are read one page further on. In normal running that
// second read does not complete, so the statements after it are a fallback that still ends in an
// access-violation error. The function takes no arguments and finds everything through the gs
// segment, so it depends on gs being set up for a running memory when it is entered.
void failure_probe() {
   // The size is read at run time, since a contract can grow its memory. It is in bytes, because
   // it is added to the page size and the sum is used directly as an offset from gs. With
   // 65536-byte pages and a memory of two pages, size is 131072 and the next read touches offset
   // 196608, a whole page behind the end. That read's value is thrown away, as only the access
   // counts. The sum is formed in signed 64-bit arithmetic, so it cannot wrap at 4 GiB as a 32-bit
   // one would.
   const int64_t size = gs_read_i64(memory_size_at);
   (void)gs_read_i64(size + int64_t(oc::wasm_page_size));
   // Reached only when the area behind memory is accessible, which a running memory never is.
   std::exception_ptr e;
   {
      // The error object lives only inside this inner block. It is destroyed at the closing brace,
      // before control is handed to throw_internal_exception, so by then the exception pointer is
      // the only local left that owns anything. Keep new locals with destructors inside the block
      // as well. The text has no placeholders, hence the empty last argument.
      wasm_execution_error error(JX_LOG_MESSAGE(error, "access violation", ));
      // make_exception_ptr stores its own copy of the error, so e stays valid after the local is
      // gone. The copy has the static type of the argument: passing the error through a reference
      // to a base class would slice it, and handlers for wasm_execution_error would no longer
      // match.
      e = std::make_exception_ptr(error);
   }
   // The pointer is passed on instead of being rethrown here with std::rethrow_exception, which
   // leaves the way the error travels to throw_internal_exception. It goes as an rvalue, so the
   // callee can take over the reference without adding another.
   oc::throw_internal_exception(std::move(e));
}

} // namespace detail

namespace {

using pre = precondition;

// Gives the address of the entry function for one host function. F is the member of interface to
// call, Pre the set of checks joined with |, and Injected is true for exactly the _korvo_
// softfloat rows, which also carry pre::none. Each different combination is a separate
// instantiation, so changing a flag in the table changes the code that is generated and not a
// value tested at run time. Naming the function in the table is what makes the compiler
// instantiate its entry.
template <auto F, precondition Pre, bool Injected>
void* wrapper() {
   // The cast from a function pointer to void* is only conditionally supported by C++, but POSIX
   // platforms provide it. It is not allowed in a constant expression, which is why it sits in a
   // function body and the table below stores pointers to these functions instead of the addresses
   // themselves. As the cast accepts it, entry must be a static member function: a pointer to a
   // non-static member could not be converted.
   return reinterpret_cast<void*>(&fn<F, Pre, Injected>::entry);
}

// Element i belongs to row i of host_function_rows(), and nothing compares the names, so a row
// added, removed or moved in one table must be changed at the same place in the other; otherwise
// an import gets another function's wrapper. Too many entries do not compile, but too few leave
// null pointers at the end, and those would be called. The initialisers are constant expressions,
// so the array is filled before any dynamic initialisation, and registration can use it while
// static objects are still being built. NaN checks stand on the floating-point index functions
// that take a secondary key as input.
const std::array<void* (*)(), host_function_count> wrappers{{
   &wrapper<&interface::get_context_free_data, pre::legacy_static_check_wl_args | pre::context_free_check, false>,
   &wrapper<&interface::is_feature_active, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::activate_feature, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::preactivate_feature, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_resource_limits, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::get_resource_limits, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::get_parameters_packed, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_parameters_packed, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::get_wasm_parameters_packed, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_wasm_parameters_packed, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_proposed_producers, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_proposed_producers_ex, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::get_blockchain_parameters_packed, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_blockchain_parameters_packed, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::is_privileged, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_privileged, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::set_finalizers, pre::core_precondition | pre::context_aware_check | pre::privileged_check, false>,
   &wrapper<&interface::_korvo_f32_add, pre::none, true>,
   &wrapper<&interface::_korvo_f32_sub, pre::none, true>,
   &wrapper<&interface::_korvo_f32_div, pre::none, true>,
   &wrapper<&interface::_korvo_f32_mul, pre::none, true>,
   &wrapper<&interface::_korvo_f32_min, pre::none, true>,
   &wrapper<&interface::_korvo_f32_max, pre::none, true>,
   &wrapper<&interface::_korvo_f32_copysign, pre::none, true>,
   &wrapper<&interface::_korvo_f32_abs, pre::none, true>,
   &wrapper<&interface::_korvo_f32_neg, pre::none, true>,
   &wrapper<&interface::_korvo_f32_sqrt, pre::none, true>,
   &wrapper<&interface::_korvo_f32_ceil, pre::none, true>,
   &wrapper<&interface::_korvo_f32_floor, pre::none, true>,
   &wrapper<&interface::_korvo_f32_trunc, pre::none, true>,
   &wrapper<&interface::_korvo_f32_nearest, pre::none, true>,
   &wrapper<&interface::_korvo_f32_eq, pre::none, true>,
   &wrapper<&interface::_korvo_f32_ne, pre::none, true>,
   &wrapper<&interface::_korvo_f32_lt, pre::none, true>,
   &wrapper<&interface::_korvo_f32_le, pre::none, true>,
   &wrapper<&interface::_korvo_f32_gt, pre::none, true>,
   &wrapper<&interface::_korvo_f32_ge, pre::none, true>,
   &wrapper<&interface::_korvo_f64_add, pre::none, true>,
   &wrapper<&interface::_korvo_f64_sub, pre::none, true>,
   &wrapper<&interface::_korvo_f64_div, pre::none, true>,
   &wrapper<&interface::_korvo_f64_mul, pre::none, true>,
   &wrapper<&interface::_korvo_f64_min, pre::none, true>,
   &wrapper<&interface::_korvo_f64_max, pre::none, true>,
   &wrapper<&interface::_korvo_f64_copysign, pre::none, true>,
   &wrapper<&interface::_korvo_f64_abs, pre::none, true>,
   &wrapper<&interface::_korvo_f64_neg, pre::none, true>,
   &wrapper<&interface::_korvo_f64_sqrt, pre::none, true>,
   &wrapper<&interface::_korvo_f64_ceil, pre::none, true>,
   &wrapper<&interface::_korvo_f64_floor, pre::none, true>,
   &wrapper<&interface::_korvo_f64_trunc, pre::none, true>,
   &wrapper<&interface::_korvo_f64_nearest, pre::none, true>,
   &wrapper<&interface::_korvo_f64_eq, pre::none, true>,
   &wrapper<&interface::_korvo_f64_ne, pre::none, true>,
   &wrapper<&interface::_korvo_f64_lt, pre::none, true>,
   &wrapper<&interface::_korvo_f64_le, pre::none, true>,
   &wrapper<&interface::_korvo_f64_gt, pre::none, true>,
   &wrapper<&interface::_korvo_f64_ge, pre::none, true>,
   &wrapper<&interface::_korvo_f32_promote, pre::none, true>,
   &wrapper<&interface::_korvo_f64_demote, pre::none, true>,
   &wrapper<&interface::_korvo_f32_trunc_i32s, pre::none, true>,
   &wrapper<&interface::_korvo_f64_trunc_i32s, pre::none, true>,
   &wrapper<&interface::_korvo_f32_trunc_i32u, pre::none, true>,
   &wrapper<&interface::_korvo_f64_trunc_i32u, pre::none, true>,
   &wrapper<&interface::_korvo_f32_trunc_i64s, pre::none, true>,
   &wrapper<&interface::_korvo_f64_trunc_i64s, pre::none, true>,
   &wrapper<&interface::_korvo_f32_trunc_i64u, pre::none, true>,
   &wrapper<&interface::_korvo_f64_trunc_i64u, pre::none, true>,
   &wrapper<&interface::_korvo_i32_to_f32, pre::none, true>,
   &wrapper<&interface::_korvo_i64_to_f32, pre::none, true>,
   &wrapper<&interface::_korvo_ui32_to_f32, pre::none, true>,
   &wrapper<&interface::_korvo_ui64_to_f32, pre::none, true>,
   &wrapper<&interface::_korvo_i32_to_f64, pre::none, true>,
   &wrapper<&interface::_korvo_i64_to_f64, pre::none, true>,
   &wrapper<&interface::_korvo_ui32_to_f64, pre::none, true>,
   &wrapper<&interface::_korvo_ui64_to_f64, pre::none, true>,
   &wrapper<&interface::get_active_producers, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::assert_recover_key, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::recover_key, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::assert_sha256, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::assert_sha1, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::assert_sha512, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::assert_ripemd160, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::sha256, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::sha1, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::sha512, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::ripemd160, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::verify_rsa_sha256_sig, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::check_transaction_authorization, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::check_permission_authorization, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::get_permission_last_used, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::get_account_creation_time, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::require_auth, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::require_auth2, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::has_auth, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::require_recipient, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::is_account, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::get_code_hash, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::current_time, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::publication_time, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::is_feature_activated, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::get_sender, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::abort, pre::core_precondition, false>,
   &wrapper<&interface::korvo_assert, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::korvo_assert_message, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::korvo_assert_code, pre::core_precondition, false>,
   &wrapper<&interface::korvo_exit, pre::core_precondition, false>,
   &wrapper<&interface::read_action_data, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::action_data_size, pre::core_precondition, false>,
   &wrapper<&interface::current_receiver, pre::core_precondition, false>,
   &wrapper<&interface::set_action_return_value, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::prints, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::prints_l, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::printi, pre::core_precondition, false>,
   &wrapper<&interface::printui, pre::core_precondition, false>,
   &wrapper<&interface::printi128, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::printui128, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::printsf, pre::core_precondition, false>,
   &wrapper<&interface::printdf, pre::core_precondition, false>,
   &wrapper<&interface::printqf, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::printn, pre::core_precondition, false>,
   &wrapper<&interface::printhex, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::db_store_i64, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_update_i64, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_remove_i64, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_get_i64, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_next_i64, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_previous_i64, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_find_i64, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_lowerbound_i64, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_upperbound_i64, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_end_i64, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_store, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_update, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_remove, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_find_secondary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_find_primary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_lowerbound, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_upperbound, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_end, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_next, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx64_previous, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_store, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_update, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_remove, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_find_secondary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_find_primary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_lowerbound, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_upperbound, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_end, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_next, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx128_previous, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_store, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_update, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_remove, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_find_secondary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_find_primary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_lowerbound, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_upperbound, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_end, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_next, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx256_previous, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_double_store, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_double_update, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_double_remove, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_double_find_secondary, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_double_find_primary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_double_lowerbound, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_double_upperbound, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_double_end, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_double_next, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_double_previous, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_long_double_store, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_long_double_update, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_long_double_remove, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_long_double_find_secondary, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_long_double_find_primary, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_long_double_lowerbound, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_long_double_upperbound, pre::legacy_static_check_wl_args | pre::context_aware_check | pre::is_nan_check, false>,
   &wrapper<&interface::db_idx_long_double_end, pre::core_precondition | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_long_double_next, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::db_idx_long_double_previous, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::memcpy, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::memmove, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::memcmp, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::memset, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::send_inline, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::send_context_free_inline, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::send_deferred, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::cancel_deferred, pre::legacy_static_check_wl_args | pre::context_aware_check, false>,
   &wrapper<&interface::read_transaction, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::transaction_size, pre::core_precondition, false>,
   &wrapper<&interface::expiration, pre::core_precondition, false>,
   &wrapper<&interface::tapos_block_num, pre::core_precondition, false>,
   &wrapper<&interface::tapos_block_prefix, pre::core_precondition, false>,
   &wrapper<&interface::get_action, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__ashlti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__ashrti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__lshlti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__lshrti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__divti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__udivti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__multi3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__modti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__umodti3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__addtf3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__subtf3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__multf3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__divtf3, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__negtf2, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__extendsftf2, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__extenddftf2, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__trunctfdf2, pre::core_precondition, false>,
   &wrapper<&interface::__trunctfsf2, pre::core_precondition, false>,
   &wrapper<&interface::__fixtfsi, pre::core_precondition, false>,
   &wrapper<&interface::__fixtfdi, pre::core_precondition, false>,
   &wrapper<&interface::__fixtfti, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__fixunstfsi, pre::core_precondition, false>,
   &wrapper<&interface::__fixunstfdi, pre::core_precondition, false>,
   &wrapper<&interface::__fixunstfti, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__fixsfti, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__fixdfti, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__fixunssfti, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__fixunsdfti, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__floatsidf, pre::core_precondition, false>,
   &wrapper<&interface::__floatsitf, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__floatditf, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__floatunsitf, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__floatunditf, pre::legacy_static_check_wl_args, false>,
   &wrapper<&interface::__floattidf, pre::core_precondition, false>,
   &wrapper<&interface::__floatuntidf, pre::core_precondition, false>,
   &wrapper<&interface::__cmptf2, pre::core_precondition, false>,
   &wrapper<&interface::__eqtf2, pre::core_precondition, false>,
   &wrapper<&interface::__netf2, pre::core_precondition, false>,
   &wrapper<&interface::__getf2, pre::core_precondition, false>,
   &wrapper<&interface::__gttf2, pre::core_precondition, false>,
   &wrapper<&interface::__letf2, pre::core_precondition, false>,
   &wrapper<&interface::__lttf2, pre::core_precondition, false>,
   &wrapper<&interface::__unordtf2, pre::core_precondition, false>,
   &wrapper<&interface::get_block_num, pre::core_precondition, false>,
   &wrapper<&interface::alt_bn128_add, pre::core_precondition, false>,
   &wrapper<&interface::alt_bn128_mul, pre::core_precondition, false>,
   &wrapper<&interface::alt_bn128_pair, pre::core_precondition, false>,
   &wrapper<&interface::mod_exp, pre::core_precondition, false>,
   &wrapper<&interface::blake2_f, pre::core_precondition, false>,
   &wrapper<&interface::sha3, pre::core_precondition, false>,
   &wrapper<&interface::k1_recover, pre::core_precondition, false>,
   &wrapper<&interface::bls_g1_add, pre::core_precondition, false>,
   &wrapper<&interface::bls_g2_add, pre::core_precondition, false>,
   &wrapper<&interface::bls_g1_weighted_sum, pre::core_precondition, false>,
   &wrapper<&interface::bls_g2_weighted_sum, pre::core_precondition, false>,
   &wrapper<&interface::bls_pairing, pre::core_precondition, false>,
   &wrapper<&interface::bls_g1_map, pre::core_precondition, false>,
   &wrapper<&interface::bls_g2_map, pre::core_precondition, false>,
   &wrapper<&interface::bls_fp_mod, pre::core_precondition, false>,
   &wrapper<&interface::bls_fp_mul, pre::core_precondition, false>,
   &wrapper<&interface::bls_fp_exp, pre::core_precondition, false>,
}};

// Translates one signature letter of a host function row into a WebAssembly value type. It is used
// for parameters and results alike and has no letter for "no value", so the caller must deal with
// an empty result before calling it.
IR::ValueType value_type_of(char letter) {
   switch (letter) {
   case 'i': return IR::ValueType::i32;
   case 'I': return IR::ValueType::i64;
   case 'f': return IR::ValueType::f32;
   // The default stands for f64 and also gives every path a return value. Any letter not listed
   // above ends up here too, without an error, so a new letter in the rows needs its own case
   // before it is used.
   default: return IR::ValueType::f64;
   }
}

// Registered while static objects are built too, for the programs that never call
// register_entry_wrappers.
[[maybe_unused]] const bool registered = register_entry_wrappers();

} // namespace

// Registers each row that has an intrinsic, pairing the row's names, signature and ordinal with
// the wrapper at the same position. It may be called any number of times and from any place: the
// first call does the work and the rest return at once. The program entry hook calls it before it
// starts the compile monitor, so the registrations are complete when that process is forked and
// both processes hold the same set.
bool register_entry_wrappers() {
   // A function-local static is initialised at the first call, whichever static object or function
   // makes it, so the order in which source files are initialised does not matter. The language
   // also makes concurrent first callers wait until the lambda is finished. If the lambda throws,
   // the static counts as not initialised and the next call starts again from row 0. Nothing
   // inside the lambda may call register_entry_wrappers, since re-entering the initialisation of
   // the same static is undefined behaviour.
   static const bool done = [] {
      // This runs before main as well, so host_function_rows must be able to deliver its rows
      // during static initialisation. Keeping the result in a named variable keeps it alive for
      // the whole loop, which the reference to each row relies on.
      const auto rows = host_function_rows();
      // The loop is bounded by both tables, so neither is indexed past its end; if their lengths
      // differed, the surplus of the longer one would simply stay unregistered.
      for (std::size_t i = 0; i < rows.size() && i < wrappers.size(); ++i) {
         const host_function_row& row = rows[i];
         // A row without an intrinsic is skipped but keeps its slot in the wrapper table. If row 2
         // has none, row 3 is still paired with wrappers[3], so the wrapper list needs an entry
         // for skipped rows too. entry_wrapper makes the same test and gives null for them.
         if (!row.has_intrinsic()) continue;
         // Declared inside the loop so that each row starts with an empty list; a vector shared
         // between rows would carry the parameters of earlier functions into later signatures.
         std::vector<IR::ValueType> params;
         // One letter is one parameter, in call order: "iIf" becomes i32, i64, f32. An empty
         // string leaves the list empty, which is the signature of a function without parameters.
         for (char c : row.params) params.push_back(value_type_of(c));
         // The emptiness test has to come first, because result[0] of an empty string is not a
         // letter to translate. Only the first letter is read, as a function here returns at most
         // one value: "I" gives an i64 result and "" gives none.
         const IR::ResultType result =
             row.result.empty() ? IR::ResultType::none : IR::asResultType(value_type_of(row.result[0]));
         // Module and name are joined with a dot, so module "env" and name "abort" give
         // "env.abort". Building a std::string also provides the terminating zero that c_str()
         // promises. The string lives until the end of this iteration, which covers the call
         // below.
         const std::string key = std::string(row.module) + "." + std::string(row.name);
         // The signature comes from the row while the wrapper comes from the table, and no check
         // here ties the two together, so the letters must describe the same function as the
         // wrapper. wrappers[i]() runs the small table function to obtain the address. The ordinal
         // is the row's own number, passed on unchanged; i serves only to choose the wrapper and
         // is not a substitute for it.
         oc::intrinsic(key.c_str(), IR::FunctionType::get(result, params), wrappers[i](), row.ordinal);
      }
      // The value carries no information about how many rows were registered. It is there because
      // the static, and the namespace-level constant that triggers registration before main, need
      // something to be initialised with.
      return true;
   }();
   return done;
}

// Looks up the entry address of a host function by its position in the table, which is not the
// same thing as passing a row's ordinal. It reads only the two tables, so it works whether or not
// registration has taken place. Callers must be ready for null, which covers both a position
// beyond the end and a row that has no intrinsic.
void* entry_wrapper(std::size_t index) {
   // The order of the two tests matters: || stops at the first true one, so the row is looked at
   // only for an index inside the wrapper table. With host_function_count entries, that count
   // itself already gives null and the last usable index is one less. Only the wrapper table's
   // length is tested, so host_function_rows() must hold at least as many rows.
   if (index >= wrappers.size() || !host_function_rows()[index].has_intrinsic()) return nullptr;
   // Calls the same table function that registration calls for this position, so the address
   // returned is the one registered as the row's intrinsic.
   return wrappers[index]();
}

} // namespace korvo::chain::webassembly::zulvmoc
