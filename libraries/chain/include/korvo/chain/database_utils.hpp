#pragma once
// Dynamic-value forms of the state database's floating-point keys.
//
// A float128_t key is the text "0x" and 32 hex digits: its 16 bytes in memory order (low word
// first, each word lowest byte first), high digit of each byte first; written in lower case,
// read in either. A float64_t key is the double with the same bits.

#include <softfloat/types.hpp>

namespace jx {

class variant;

void to_variant(const float64_t& key, variant& v);
void from_variant(const variant& v, float64_t& key);

void to_variant(const float128_t& key, variant& v);
/// Takes the value's text: exactly "0x" and 32 hex digits, else jx::assert_exception; a
/// character that is no hex digit fails in the hex decoder. The key changes only on success.
void from_variant(const variant& v, float128_t& key);

}  // namespace jx
