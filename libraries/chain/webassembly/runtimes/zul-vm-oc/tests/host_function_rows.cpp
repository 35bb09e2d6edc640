// Every host function as data: import module, name, index, signature, preconditions and the
// optimizing compiler's ordinal. The row list, the zul-vm table the engines link against and the
// optimizing tier's entry wrappers must each agree with it entry for entry.

#include <korvo/chain/webassembly/host_function_table.hpp>
#include <korvo/chain/webassembly/zul-vm-oc.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>
#include <korvo/chain/webassembly/zul_vm_host_functions.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace wa = korvo::chain::webassembly;
namespace oc = korvo::chain::zulvmoc;
using wa::interface;
using wa::precondition;

// Used by the injected float functions, which are the rows of module korvo_injection; every env
// row carries at least one flag.
constexpr precondition none = precondition::none;
// Each env row has either this flag or the legacy one and never both, so a new env row needs a
// decision between the two.
constexpr precondition core = precondition::core_precondition;
constexpr precondition legacy = precondition::legacy_static_check_wl_args;
// Combined with core or legacy, never used alone. It marks the rows that reach into accounts,
// tables or permissions, but also some that take no arguments, such as current_time.
constexpr precondition aware = precondition::context_aware_check;
// Appears in a single row, get_context_free_data at index 0, and there without the context-aware
// flag.
constexpr precondition cfree = precondition::context_free_check;
// Set on rows 1 to 16 and always together with the context-aware flag.
constexpr precondition priv = precondition::privileged_check;
// Set on the double and long double index functions that take a secondary key as input: store,
// update, find_secondary, lowerbound and upperbound. find_primary goes without it.
constexpr precondition nan_check = precondition::is_nan_check;

// One row as written out by hand in this test. The values are literals and are not taken from the
// tables under test, so a change in those tables shows up as a mismatch. HF fills the fields by
// position, so their order here must match the order in that macro.
struct expected_row {
   // The position in the row list, in the signatures and in the call entries, and the number a
   // name is linked to. The rows run from 0 to 255 without a gap, so a new function belongs at the
   // end; inserting one would shift every later index.
   uint32_t index;
   // Views of string literals made by the macro, which live as long as the program, so rows can be
   // copied freely.
   std::string_view module;
   // Also the name of the member of interface whose wrapper is taken, since the macro derives both
   // from one token.
   std::string_view name;
   std::string_view params;  ///< i i32, I i64, f f32, F f64
   // Empty for a function without a result, otherwise one letter from the same alphabet as params.
   std::string_view result;
   // Compared as a whole set, so a flag too many fails just as a missing one does.
   precondition preconditions;
   // A numbering separate from index: row 0 has ordinal 176 and row 195 has ordinal 8. The rows
   // use each value from 8 to 263 once, so a new row must not take one of these again.
   uint32_t ordinal;
   void* wrapper;  ///< the entry wrapper of this member with these preconditions
};

// Gives the address of the wrapper instantiated for one member, one set of preconditions and one
// injected flag. Each combination is a different function, so comparing addresses later checks the
// three together: a wrapper built for the right member but with other preconditions has another
// address.
template <auto F, precondition Pre, bool Injected>
void* wrapper_of() {
   // Converts a function pointer to an object pointer, which POSIX platforms support; it lets
   // wrappers of different signatures share one field and be compared with the tables' entry
   // points.
   return reinterpret_cast<void*>(&wa::zulvmoc::fn<F, Pre, Injected>::entry);
}

// Writes one row from a bare name, used both as text and as a member of interface, so the two
// cannot drift apart and a name without such a member does not compile. HF(17, korvo_injection,
// _korvo_f32_add, ...) gives the module text, the name text and the wrapper of
// &interface::_korvo_f32_add with the injected flag true; for env rows the flag is false. The
// flags must be constant expressions because they are template arguments. The closing comma lets
// the rows follow one another in an initializer list.
#define HF(index, module, name, params, result, pre, ordinal) \
   expected_row{index, #module, #name, params, result, pre, ordinal, wrapper_of<&interface::name, pre, std::string_view(#module) == "korvo_injection">()},

// clang-format off
#define HOST_FUNCTION_ROWS \
   HF(0, env, get_context_free_data, "iii", "i", legacy | cfree, 176) \
   HF(1, env, is_feature_active, "I", "i", core | aware | priv, 51) \
   HF(2, env, activate_feature, "I", "", core | aware | priv, 52) \
   HF(3, env, preactivate_feature, "i", "", legacy | aware | priv, 61) \
   HF(4, env, set_resource_limits, "IIII", "", core | aware | priv, 54) \
   HF(5, env, get_resource_limits, "Iiii", "", legacy | aware | priv, 53) \
   HF(6, env, get_parameters_packed, "iiii", "i", core | aware | priv, 242) \
   HF(7, env, set_parameters_packed, "ii", "", core | aware | priv, 243) \
   HF(8, env, get_wasm_parameters_packed, "iii", "i", core | aware | priv, 240) \
   HF(9, env, set_wasm_parameters_packed, "ii", "", core | aware | priv, 241) \
   HF(10, env, set_proposed_producers, "ii", "I", legacy | aware | priv, 55) \
   HF(11, env, set_proposed_producers_ex, "Iii", "I", legacy | aware | priv, 56) \
   HF(12, env, get_blockchain_parameters_packed, "ii", "i", legacy | aware | priv, 57) \
   HF(13, env, set_blockchain_parameters_packed, "ii", "", legacy | aware | priv, 58) \
   HF(14, env, is_privileged, "I", "i", core | aware | priv, 59) \
   HF(15, env, set_privileged, "Ii", "", core | aware | priv, 60) \
   HF(16, env, set_finalizers, "Iii", "", core | aware | priv, 263) \
   HF(17, korvo_injection, _korvo_f32_add, "ff", "f", none, 181) \
   HF(18, korvo_injection, _korvo_f32_sub, "ff", "f", none, 182) \
   HF(19, korvo_injection, _korvo_f32_div, "ff", "f", none, 184) \
   HF(20, korvo_injection, _korvo_f32_mul, "ff", "f", none, 183) \
   HF(21, korvo_injection, _korvo_f32_min, "ff", "f", none, 185) \
   HF(22, korvo_injection, _korvo_f32_max, "ff", "f", none, 186) \
   HF(23, korvo_injection, _korvo_f32_copysign, "ff", "f", none, 187) \
   HF(24, korvo_injection, _korvo_f32_abs, "f", "f", none, 188) \
   HF(25, korvo_injection, _korvo_f32_neg, "f", "f", none, 189) \
   HF(26, korvo_injection, _korvo_f32_sqrt, "f", "f", none, 190) \
   HF(27, korvo_injection, _korvo_f32_ceil, "f", "f", none, 191) \
   HF(28, korvo_injection, _korvo_f32_floor, "f", "f", none, 192) \
   HF(29, korvo_injection, _korvo_f32_trunc, "f", "f", none, 193) \
   HF(30, korvo_injection, _korvo_f32_nearest, "f", "f", none, 194) \
   HF(31, korvo_injection, _korvo_f32_eq, "ff", "i", none, 195) \
   HF(32, korvo_injection, _korvo_f32_ne, "ff", "i", none, 196) \
   HF(33, korvo_injection, _korvo_f32_lt, "ff", "i", none, 197) \
   HF(34, korvo_injection, _korvo_f32_le, "ff", "i", none, 198) \
   HF(35, korvo_injection, _korvo_f32_gt, "ff", "i", none, 199) \
   HF(36, korvo_injection, _korvo_f32_ge, "ff", "i", none, 200) \
   HF(37, korvo_injection, _korvo_f64_add, "FF", "F", none, 201) \
   HF(38, korvo_injection, _korvo_f64_sub, "FF", "F", none, 202) \
   HF(39, korvo_injection, _korvo_f64_div, "FF", "F", none, 204) \
   HF(40, korvo_injection, _korvo_f64_mul, "FF", "F", none, 203) \
   HF(41, korvo_injection, _korvo_f64_min, "FF", "F", none, 205) \
   HF(42, korvo_injection, _korvo_f64_max, "FF", "F", none, 206) \
   HF(43, korvo_injection, _korvo_f64_copysign, "FF", "F", none, 207) \
   HF(44, korvo_injection, _korvo_f64_abs, "F", "F", none, 208) \
   HF(45, korvo_injection, _korvo_f64_neg, "F", "F", none, 209) \
   HF(46, korvo_injection, _korvo_f64_sqrt, "F", "F", none, 210) \
   HF(47, korvo_injection, _korvo_f64_ceil, "F", "F", none, 211) \
   HF(48, korvo_injection, _korvo_f64_floor, "F", "F", none, 212) \
   HF(49, korvo_injection, _korvo_f64_trunc, "F", "F", none, 213) \
   HF(50, korvo_injection, _korvo_f64_nearest, "F", "F", none, 214) \
   HF(51, korvo_injection, _korvo_f64_eq, "FF", "i", none, 215) \
   HF(52, korvo_injection, _korvo_f64_ne, "FF", "i", none, 216) \
   HF(53, korvo_injection, _korvo_f64_lt, "FF", "i", none, 217) \
   HF(54, korvo_injection, _korvo_f64_le, "FF", "i", none, 218) \
   HF(55, korvo_injection, _korvo_f64_gt, "FF", "i", none, 219) \
   HF(56, korvo_injection, _korvo_f64_ge, "FF", "i", none, 220) \
   HF(57, korvo_injection, _korvo_f32_promote, "f", "F", none, 221) \
   HF(58, korvo_injection, _korvo_f64_demote, "F", "f", none, 222) \
   HF(59, korvo_injection, _korvo_f32_trunc_i32s, "f", "i", none, 223) \
   HF(60, korvo_injection, _korvo_f64_trunc_i32s, "F", "i", none, 224) \
   HF(61, korvo_injection, _korvo_f32_trunc_i32u, "f", "i", none, 225) \
   HF(62, korvo_injection, _korvo_f64_trunc_i32u, "F", "i", none, 226) \
   HF(63, korvo_injection, _korvo_f32_trunc_i64s, "f", "I", none, 227) \
   HF(64, korvo_injection, _korvo_f64_trunc_i64s, "F", "I", none, 228) \
   HF(65, korvo_injection, _korvo_f32_trunc_i64u, "f", "I", none, 229) \
   HF(66, korvo_injection, _korvo_f64_trunc_i64u, "F", "I", none, 230) \
   HF(67, korvo_injection, _korvo_i32_to_f32, "i", "f", none, 231) \
   HF(68, korvo_injection, _korvo_i64_to_f32, "I", "f", none, 232) \
   HF(69, korvo_injection, _korvo_ui32_to_f32, "i", "f", none, 233) \
   HF(70, korvo_injection, _korvo_ui64_to_f32, "I", "f", none, 234) \
   HF(71, korvo_injection, _korvo_i32_to_f64, "i", "F", none, 235) \
   HF(72, korvo_injection, _korvo_i64_to_f64, "I", "F", none, 236) \
   HF(73, korvo_injection, _korvo_ui32_to_f64, "i", "F", none, 237) \
   HF(74, korvo_injection, _korvo_ui64_to_f64, "I", "F", none, 238) \
   HF(75, env, get_active_producers, "ii", "i", legacy | aware, 62) \
   HF(76, env, assert_recover_key, "iiiii", "", legacy, 123) \
   HF(77, env, recover_key, "iiiii", "i", legacy, 124) \
   HF(78, env, assert_sha256, "iii", "", legacy, 125) \
   HF(79, env, assert_sha1, "iii", "", legacy, 126) \
   HF(80, env, assert_sha512, "iii", "", legacy, 127) \
   HF(81, env, assert_ripemd160, "iii", "", legacy, 128) \
   HF(82, env, sha256, "iii", "", legacy, 130) \
   HF(83, env, sha1, "iii", "", legacy, 129) \
   HF(84, env, sha512, "iii", "", legacy, 131) \
   HF(85, env, ripemd160, "iii", "", legacy, 132) \
   HF(86, env, verify_rsa_sha256_sig, "iiiiiiii", "i", legacy, 133) \
   HF(87, env, check_transaction_authorization, "iiiiii", "i", legacy | aware, 134) \
   HF(88, env, check_permission_authorization, "IIiiiiI", "i", legacy | aware, 135) \
   HF(89, env, get_permission_last_used, "II", "I", core | aware, 136) \
   HF(90, env, get_account_creation_time, "I", "I", core | aware, 137) \
   HF(91, env, require_auth, "I", "", core | aware, 151) \
   HF(92, env, require_auth2, "II", "", core | aware, 152) \
   HF(93, env, has_auth, "I", "i", core | aware, 153) \
   HF(94, env, require_recipient, "I", "", core | aware, 150) \
   HF(95, env, is_account, "I", "i", core | aware, 154) \
   HF(96, env, get_code_hash, "Iiii", "i", core | aware, 244) \
   HF(97, env, current_time, "", "I", core | aware, 138) \
   HF(98, env, publication_time, "", "I", core | aware, 139) \
   HF(99, env, is_feature_activated, "i", "i", legacy | aware, 140) \
   HF(100, env, get_sender, "", "I", core | aware, 141) \
   HF(101, env, abort, "", "", core, 142) \
   HF(102, env, korvo_assert, "ii", "", legacy, 143) \
   HF(103, env, korvo_assert_message, "iii", "", legacy, 144) \
   HF(104, env, korvo_assert_code, "iI", "", core, 145) \
   HF(105, env, korvo_exit, "i", "", core, 146) \
   HF(106, env, read_action_data, "ii", "i", legacy, 147) \
   HF(107, env, action_data_size, "", "i", core, 148) \
   HF(108, env, current_receiver, "", "I", core, 149) \
   HF(109, env, set_action_return_value, "ii", "", core | aware, 239) \
   HF(110, env, prints, "i", "", legacy, 155) \
   HF(111, env, prints_l, "ii", "", legacy, 156) \
   HF(112, env, printi, "I", "", core, 157) \
   HF(113, env, printui, "I", "", core, 158) \
   HF(114, env, printi128, "i", "", legacy, 159) \
   HF(115, env, printui128, "i", "", legacy, 160) \
   HF(116, env, printsf, "f", "", core, 161) \
   HF(117, env, printdf, "F", "", core, 162) \
   HF(118, env, printqf, "i", "", legacy, 163) \
   HF(119, env, printn, "I", "", core, 164) \
   HF(120, env, printhex, "ii", "", legacy, 165) \
   HF(121, env, db_store_i64, "IIIIii", "i", legacy | aware, 63) \
   HF(122, env, db_update_i64, "iIii", "", legacy | aware, 64) \
   HF(123, env, db_remove_i64, "i", "", core | aware, 65) \
   HF(124, env, db_get_i64, "iii", "i", legacy | aware, 66) \
   HF(125, env, db_next_i64, "ii", "i", legacy | aware, 67) \
   HF(126, env, db_previous_i64, "ii", "i", legacy | aware, 68) \
   HF(127, env, db_find_i64, "IIII", "i", core | aware, 69) \
   HF(128, env, db_lowerbound_i64, "IIII", "i", core | aware, 70) \
   HF(129, env, db_upperbound_i64, "IIII", "i", core | aware, 71) \
   HF(130, env, db_end_i64, "III", "i", core | aware, 72) \
   HF(131, env, db_idx64_store, "IIIIi", "i", legacy | aware, 73) \
   HF(132, env, db_idx64_update, "iIi", "", legacy | aware, 75) \
   HF(133, env, db_idx64_remove, "i", "", core | aware, 74) \
   HF(134, env, db_idx64_find_secondary, "IIIii", "i", legacy | aware, 77) \
   HF(135, env, db_idx64_find_primary, "IIIiI", "i", legacy | aware, 76) \
   HF(136, env, db_idx64_lowerbound, "IIIii", "i", legacy | aware, 78) \
   HF(137, env, db_idx64_upperbound, "IIIii", "i", legacy | aware, 79) \
   HF(138, env, db_idx64_end, "III", "i", core | aware, 80) \
   HF(139, env, db_idx64_next, "ii", "i", legacy | aware, 81) \
   HF(140, env, db_idx64_previous, "ii", "i", legacy | aware, 82) \
   HF(141, env, db_idx128_store, "IIIIi", "i", legacy | aware, 83) \
   HF(142, env, db_idx128_update, "iIi", "", legacy | aware, 85) \
   HF(143, env, db_idx128_remove, "i", "", core | aware, 84) \
   HF(144, env, db_idx128_find_secondary, "IIIii", "i", legacy | aware, 87) \
   HF(145, env, db_idx128_find_primary, "IIIiI", "i", legacy | aware, 86) \
   HF(146, env, db_idx128_lowerbound, "IIIii", "i", legacy | aware, 88) \
   HF(147, env, db_idx128_upperbound, "IIIii", "i", legacy | aware, 89) \
   HF(148, env, db_idx128_end, "III", "i", core | aware, 90) \
   HF(149, env, db_idx128_next, "ii", "i", legacy | aware, 91) \
   HF(150, env, db_idx128_previous, "ii", "i", legacy | aware, 92) \
   HF(151, env, db_idx256_store, "IIIIii", "i", legacy | aware, 113) \
   HF(152, env, db_idx256_update, "iIii", "", legacy | aware, 115) \
   HF(153, env, db_idx256_remove, "i", "", core | aware, 114) \
   HF(154, env, db_idx256_find_secondary, "IIIiii", "i", legacy | aware, 117) \
   HF(155, env, db_idx256_find_primary, "IIIiiI", "i", legacy | aware, 116) \
   HF(156, env, db_idx256_lowerbound, "IIIiii", "i", legacy | aware, 118) \
   HF(157, env, db_idx256_upperbound, "IIIiii", "i", legacy | aware, 119) \
   HF(158, env, db_idx256_end, "III", "i", core | aware, 120) \
   HF(159, env, db_idx256_next, "ii", "i", legacy | aware, 121) \
   HF(160, env, db_idx256_previous, "ii", "i", legacy | aware, 122) \
   HF(161, env, db_idx_double_store, "IIIIi", "i", legacy | aware | nan_check, 93) \
   HF(162, env, db_idx_double_update, "iIi", "", legacy | aware | nan_check, 95) \
   HF(163, env, db_idx_double_remove, "i", "", core | aware, 94) \
   HF(164, env, db_idx_double_find_secondary, "IIIii", "i", legacy | aware | nan_check, 97) \
   HF(165, env, db_idx_double_find_primary, "IIIiI", "i", legacy | aware, 96) \
   HF(166, env, db_idx_double_lowerbound, "IIIii", "i", legacy | aware | nan_check, 98) \
   HF(167, env, db_idx_double_upperbound, "IIIii", "i", legacy | aware | nan_check, 99) \
   HF(168, env, db_idx_double_end, "III", "i", core | aware, 100) \
   HF(169, env, db_idx_double_next, "ii", "i", legacy | aware, 101) \
   HF(170, env, db_idx_double_previous, "ii", "i", legacy | aware, 102) \
   HF(171, env, db_idx_long_double_store, "IIIIi", "i", legacy | aware | nan_check, 103) \
   HF(172, env, db_idx_long_double_update, "iIi", "", legacy | aware | nan_check, 105) \
   HF(173, env, db_idx_long_double_remove, "i", "", core | aware, 104) \
   HF(174, env, db_idx_long_double_find_secondary, "IIIii", "i", legacy | aware | nan_check, 107) \
   HF(175, env, db_idx_long_double_find_primary, "IIIiI", "i", legacy | aware, 106) \
   HF(176, env, db_idx_long_double_lowerbound, "IIIii", "i", legacy | aware | nan_check, 108) \
   HF(177, env, db_idx_long_double_upperbound, "IIIii", "i", legacy | aware | nan_check, 109) \
   HF(178, env, db_idx_long_double_end, "III", "i", core | aware, 110) \
   HF(179, env, db_idx_long_double_next, "ii", "i", legacy | aware, 111) \
   HF(180, env, db_idx_long_double_previous, "ii", "i", legacy | aware, 112) \
   HF(181, env, memcpy, "iii", "i", legacy, 177) \
   HF(182, env, memmove, "iii", "i", legacy, 178) \
   HF(183, env, memcmp, "iii", "i", legacy, 179) \
   HF(184, env, memset, "iii", "i", legacy, 180) \
   HF(185, env, send_inline, "ii", "", legacy | aware, 172) \
   HF(186, env, send_context_free_inline, "ii", "", legacy | aware, 173) \
   HF(187, env, send_deferred, "iIiii", "", legacy | aware, 174) \
   HF(188, env, cancel_deferred, "i", "i", legacy | aware, 175) \
   HF(189, env, read_transaction, "ii", "i", legacy, 166) \
   HF(190, env, transaction_size, "", "i", core, 167) \
   HF(191, env, expiration, "", "i", core, 168) \
   HF(192, env, tapos_block_num, "", "i", core, 170) \
   HF(193, env, tapos_block_prefix, "", "i", core, 169) \
   HF(194, env, get_action, "iiii", "i", legacy, 171) \
   HF(195, env, __ashlti3, "iIIi", "", legacy, 8) \
   HF(196, env, __ashrti3, "iIIi", "", legacy, 9) \
   HF(197, env, __lshlti3, "iIIi", "", legacy, 10) \
   HF(198, env, __lshrti3, "iIIi", "", legacy, 11) \
   HF(199, env, __divti3, "iIIII", "", legacy, 12) \
   HF(200, env, __udivti3, "iIIII", "", legacy, 13) \
   HF(201, env, __multi3, "iIIII", "", legacy, 16) \
   HF(202, env, __modti3, "iIIII", "", legacy, 14) \
   HF(203, env, __umodti3, "iIIII", "", legacy, 15) \
   HF(204, env, __addtf3, "iIIII", "", legacy, 17) \
   HF(205, env, __subtf3, "iIIII", "", legacy, 18) \
   HF(206, env, __multf3, "iIIII", "", legacy, 19) \
   HF(207, env, __divtf3, "iIIII", "", legacy, 20) \
   HF(208, env, __negtf2, "iII", "", legacy, 29) \
   HF(209, env, __extendsftf2, "if", "", legacy, 37) \
   HF(210, env, __extenddftf2, "iF", "", legacy, 38) \
   HF(211, env, __trunctfdf2, "II", "F", core, 49) \
   HF(212, env, __trunctfsf2, "II", "f", core, 50) \
   HF(213, env, __fixtfsi, "II", "i", core, 41) \
   HF(214, env, __fixtfdi, "II", "I", core, 40) \
   HF(215, env, __fixtfti, "iII", "", legacy, 39) \
   HF(216, env, __fixunstfsi, "II", "i", core, 44) \
   HF(217, env, __fixunstfdi, "II", "I", core, 43) \
   HF(218, env, __fixunstfti, "iII", "", legacy, 42) \
   HF(219, env, __fixsfti, "if", "", legacy, 45) \
   HF(220, env, __fixdfti, "iF", "", legacy, 46) \
   HF(221, env, __fixunssfti, "if", "", legacy, 47) \
   HF(222, env, __fixunsdfti, "iF", "", legacy, 48) \
   HF(223, env, __floatsidf, "i", "F", core, 36) \
   HF(224, env, __floatsitf, "ii", "", legacy, 30) \
   HF(225, env, __floatditf, "iI", "", legacy, 32) \
   HF(226, env, __floatunsitf, "ii", "", legacy, 31) \
   HF(227, env, __floatunditf, "iI", "", legacy, 33) \
   HF(228, env, __floattidf, "II", "F", core, 34) \
   HF(229, env, __floatuntidf, "II", "F", core, 35) \
   HF(230, env, __cmptf2, "IIII", "i", core, 27) \
   HF(231, env, __eqtf2, "IIII", "i", core, 21) \
   HF(232, env, __netf2, "IIII", "i", core, 22) \
   HF(233, env, __getf2, "IIII", "i", core, 23) \
   HF(234, env, __gttf2, "IIII", "i", core, 24) \
   HF(235, env, __letf2, "IIII", "i", core, 26) \
   HF(236, env, __lttf2, "IIII", "i", core, 25) \
   HF(237, env, __unordtf2, "IIII", "i", core, 28) \
   HF(238, env, get_block_num, "", "i", core, 252) \
   HF(239, env, alt_bn128_add, "iiiiii", "i", core, 245) \
   HF(240, env, alt_bn128_mul, "iiiiii", "i", core, 246) \
   HF(241, env, alt_bn128_pair, "ii", "i", core, 247) \
   HF(242, env, mod_exp, "iiiiiiii", "i", core, 248) \
   HF(243, env, blake2_f, "iiiiiiiiiiii", "i", core, 250) \
   HF(244, env, sha3, "iiiii", "", core, 249) \
   HF(245, env, k1_recover, "iiiiii", "i", core, 251) \
   HF(246, env, bls_g1_add, "iiiiii", "i", core, 253) \
   HF(247, env, bls_g2_add, "iiiiii", "i", core, 254) \
   HF(248, env, bls_g1_weighted_sum, "iiiiiii", "i", core, 255) \
   HF(249, env, bls_g2_weighted_sum, "iiiiiii", "i", core, 256) \
   HF(250, env, bls_pairing, "iiiiiii", "i", core, 257) \
   HF(251, env, bls_g1_map, "iiii", "i", core, 258) \
   HF(252, env, bls_g2_map, "iiii", "i", core, 259) \
   HF(253, env, bls_fp_mod, "iiii", "i", core, 260) \
   HF(254, env, bls_fp_mul, "iiiiii", "i", core, 261) \
   HF(255, env, bls_fp_exp, "iiiiii", "i", core, 262)
// clang-format on

const std::vector<expected_row>& expected_rows() {
   // Built once, on the first call, and then shared by the tests in this file. They find each
   // counterpart through index or name, not through the position in this vector.
   static const std::vector<expected_row> rows{HOST_FUNCTION_ROWS};
   return rows;
}

// Turns signature letters into the value type bytes of the WebAssembly binary format, for
// comparison with the zul-vm signatures. "Iii" becomes 7e 7f 7f, and an empty string becomes an
// empty vector, which stands for no parameters or no result.
std::vector<uint8_t> value_bytes(std::string_view letters) {
   std::vector<uint8_t> out;
   for (char c : letters) out.push_back(c == 'i' ? 0x7f : c == 'I' ? 0x7e : c == 'f' ? 0x7d : 0x7c);
   return out;
}

IR::ValueType ir_type(char letter) {
   return letter == 'i' ? IR::ValueType::i32 : letter == 'I' ? IR::ValueType::i64 : letter == 'f' ? IR::ValueType::f32 : IR::ValueType::f64;
}

// Compares the production list with the literal rows field by field. Equal sizes, together with a
// check at every index, mean that neither side holds a row the other lacks.
TEST(host_function_rows, the_row_list_holds_exactly_these_rows) {
   const auto& expected = expected_rows();
   const auto rows = wa::host_function_rows();
   // The number is written out so that dropping the same row from both lists is still noticed.
   // Adding a host function means changing it here and in the table test below.
   ASSERT_EQ(expected.size(), 256u);
   ASSERT_EQ(rows.size(), expected.size());
   for (const expected_row& e : expected) {
      // All rows share the same assertions, so the name is attached to each failure message to
      // tell which row failed.
      SCOPED_TRACE(std::string(e.name));
      // Has to stop the test, as the next line would otherwise read past the end of the list.
      ASSERT_LT(e.index, rows.size());
      // Taken by the expected index, so two production rows that merely changed places fail here,
      // although the set of names would be the same.
      const wa::host_function_row& r = rows[e.index];
      EXPECT_EQ(r.module, e.module);
      EXPECT_EQ(r.name, e.name);
      // Compared as letters, before any conversion. The tests below check the byte and compiler
      // forms, so a failure there with success here points to the conversion or the registration.
      EXPECT_EQ(r.params, e.params);
      EXPECT_EQ(r.result, e.result);
      EXPECT_EQ(r.preconditions, e.preconditions);
      // The ordinal is checked against the list here and against the optimizing tier's own map in
      // the last test, because the two could differ.
      EXPECT_EQ(r.ordinal, e.ordinal);
   }
}

// Checks two views of the same functions: what the linker finds by name, and what the call entry
// at that index is really built from. If they disagreed, a contract's import would be linked to
// one function and call another.
TEST(host_function_rows, the_zul_vm_table_links_every_name_to_its_index_and_signature) {
   auto& table = wa::registered_zul_vm_host_functions();
   const auto entries = wa::host_call_entries();
   // The next free index equals the number registered so far, so nothing was registered beyond the
   // expected rows.
   ASSERT_EQ(table.next_index, 256u);
   // Two functions registered under one module and name would share a key and make the map smaller
   // than 256.
   ASSERT_EQ(table.name_map.size(), 256u);
   ASSERT_EQ(table.signatures.size(), 256u);
   // This size and that of signatures are asserted before the loop because both are indexed by
   // e.index without a further check.
   ASSERT_EQ(entries.size(), 256u);
   for (const expected_row& e : expected_rows()) {
      SCOPED_TRACE(std::string(e.name));
      // The key is the module and name together. find is used because operator[] would add an
      // entry to the shared map when a name is missing.
      const auto it = table.name_map.find({std::string(e.module), std::string(e.name)});
      // An assertion and not an expectation: the iterator is dereferenced next, which is not
      // allowed at the end of the map.
      ASSERT_NE(it, table.name_map.end());
      EXPECT_EQ(it->second, e.index);
      // What an import is checked against when a module is linked. For set_resource_limits, "IIII"
      // must appear as four 7e bytes.
      EXPECT_EQ(table.signatures[e.index].parameter_types, value_bytes(e.params));
      // Without a result the expected vector is empty, so a function wrongly registered with one
      // is caught as well.
      EXPECT_EQ(table.signatures[e.index].result_types, value_bytes(e.result));
      // The thunk's own member and checks: its name, preconditions and the signature its
      // native parameters make.
      EXPECT_EQ(entries[e.index].name, e.name);
      EXPECT_EQ(entries[e.index].preconditions, e.preconditions);
      // This signature is made from the native parameters, while the one above is the registered
      // one. Both are compared with the same letters, so the two also agree with each other.
      EXPECT_EQ(entries[e.index].signature().parameter_types, value_bytes(e.params));
      EXPECT_EQ(entries[e.index].signature().result_types, value_bytes(e.result));
   }
}

// Checks for each row that the name leads to the right wrapper, ordinal and type, since compiled
// code depends on all three. korvo_exit is the one exception and is handled apart.
TEST(host_function_rows, the_optimizing_tier_enters_each_wrapper_under_its_name_and_ordinal) {
   const auto& intrinsics = oc::get_intrinsic_map();
   for (const expected_row& e : expected_rows()) {
      SCOPED_TRACE(std::string(e.name));
      // The map's key joins module and name with a dot, as in env.db_store_i64 or
      // korvo_injection._korvo_f32_add.
      const std::string key = std::string(e.module) + "." + std::string(e.name);
      const auto it = intrinsics.find(key);
      // Ends the test at the first missing name, because every check that follows reads through
      // the iterator; the other mismatches are reported and the loop goes on.
      ASSERT_NE(it, intrinsics.end());
      if (e.name == "korvo_exit") {
         // The compiler's own entry; the registration makes none.
         EXPECT_EQ(wa::zulvmoc::entry_wrapper(e.index), nullptr);
         // The ordinal is still fixed by the row, even though the entry point is not the generated
         // one.
         EXPECT_EQ(it->second.ordinal, e.ordinal);
         // The row does contain a wrapper address, as the macro makes one for every name; this
         // makes sure that it is not the one in use.
         EXPECT_NE(it->second.entry_point, e.wrapper);
         // Leaves out the checks below, which expect the generated wrapper. The type of korvo_exit
         // is therefore not compared in this test.
         continue;
      }
      // The same address has to come back by index here and by name in the next check, so the two
      // lookups cannot lead to different functions.
      EXPECT_EQ(wa::zulvmoc::entry_wrapper(e.index), e.wrapper);
      EXPECT_EQ(it->second.entry_point, e.wrapper);
      EXPECT_EQ(it->second.ordinal, e.ordinal);
      // Rebuilds the function type from the letters in their order, so swapped parameters of
      // different types are noticed. Two i32 parameters that changed places look the same here.
      std::vector<IR::ValueType> params;
      for (char c : e.params) params.push_back(ir_type(c));
      // An empty result must be tested first, since reading its first letter would be out of
      // range. One letter is enough because no row has more than one result.
      const IR::ResultType result = e.result.empty() ? IR::ResultType::none : IR::asResultType(ir_type(e.result[0]));
      // For get_sender the vector is empty and the result is i64; for db_remove_i64 it holds one
      // i32 and the result is none.
      EXPECT_EQ(it->second.type, IR::FunctionType::get(result, params));
   }
}

} // namespace
