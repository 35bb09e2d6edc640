#pragma once
// Base58: byte strings as text over the 58 characters that leave out 0, O, I and l.
// Leading zero bytes are written as one "1" each; the rest is the bytes' value read as
// one big-endian number, most significant digit first.
#include <jx/optional_delegate.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

/// Failure of big-number arithmetic inside the core routines; carries only its text.
class bignum_error : public std::runtime_error {
 public:
   explicit bignum_error(const std::string& str) : std::runtime_error(str) {}
};

/// The text of [pbegin, pend). A set `yield` is called twice before the arithmetic, once
/// per digit of the value and twice at the end; whatever it throws passes through.
std::string EncodeBase58(const unsigned char* pbegin, const unsigned char* pend,
                         const jx::optional_delegate<void()>& yield);
/// Decodes NUL-terminated text; white space before and after the digits is skipped.
/// False (and `vch` empty) for any other character.
bool DecodeBase58(const char* psz, std::vector<unsigned char>& vch);

namespace jx {

/// EncodeBase58 of the range, also when it is empty.
std::string to_base58(const char* d, size_t s, const jx::optional_delegate<void()>& yield);
/// "" for no bytes (the encoder is not called); otherwise EncodeBase58.
std::string to_base58(const std::vector<char>& data, const jx::optional_delegate<void()>& yield);
/// The decoded bytes; text that is not Base58 throws jx::parse_error_exception.
std::vector<char> from_base58(const std::string& base58_str);
/// Decodes into out_data; a result longer than out_data_len throws before anything is
/// written. Returns the number of bytes written.
size_t from_base58(const std::string& base58_str, char* out_data, size_t out_data_len);

namespace detail {
/// from_base58 for secret text: the failure does not carry the text.
std::vector<char> from_base58_secret(const std::string& base58_str);
}  // namespace detail

}  // namespace jx
