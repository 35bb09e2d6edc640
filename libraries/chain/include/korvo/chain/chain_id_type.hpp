#pragma once
// The chain's identifier: a 32-byte SHA-256 digest (of the packed genesis state), packed
// as its 32 bytes and shown as 64 lower-case hex digits.

#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/typename.hpp>

#include <string>

namespace korvo::chain {

class chain_id_type : public jx::sha256 {
 public:
   /// All zero: what a state without a chain id holds. Not a valid id (see reflector_init).
   chain_id_type() = default;
   chain_id_type(const jx::sha256& digest) : jx::sha256(digest) {}
   /// The digest's hex text (at most 32 bytes decoded, the rest zero).
   explicit chain_id_type(const std::string& hex_text) : jx::sha256(hex_text) {}

   /// Throws chain_id_type_exception "chain_id_type cannot be zero" for the all-zero id.
   /// No reader or conversion calls it.
   void reflector_init() const;
};

}  // namespace korvo::chain

namespace jx {

/// The name that error contexts give a chain id ("error unpacking ${type}").
template <>
struct get_typename<korvo::chain::chain_id_type> {
   static constexpr const char* name() { return "St7variantIJN5korvo5chain13chain_id_typeEEE"; }
};

/// 64 lower-case hex digits.
void to_variant(const korvo::chain::chain_id_type& id, jx::variant& v);
/// The value must be a string (else jx::bad_cast_exception) that is either empty (the
/// all-zero id) or exactly 64 hex digits; any other text throws chain_id_type_exception.
void from_variant(const jx::variant& v, korvo::chain::chain_id_type& id);

namespace raw {

/// The 32 bytes, no prefix, no zero check. A short input fails with the stream's error
/// (std::istream included), then "error unpacking ${type}".
template <>
struct codec<korvo::chain::chain_id_type> {
   template <typename Stream>
   static void pack(Stream& s, const korvo::chain::chain_id_type& id) {
      detail::write_bytes(s, id.data(), korvo::chain::chain_id_type::data_size());
   }
   template <typename Stream>
   static void unpack(Stream& s, korvo::chain::chain_id_type& id) {
      try {
         detail::read_bytes(s, id.data(), korvo::chain::chain_id_type::data_size());
      } catch (...) {
         detail::rethrow_unpack_error(get_typename<korvo::chain::chain_id_type>::name(), __LINE__);
      }
   }
};

}  // namespace raw
}  // namespace jx
