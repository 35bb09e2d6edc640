#pragma once
// Packed form of the digest values: their bytes in stored order, no length, no tag.
// A digest that cannot be read whole gains "error unpacking ${type}" on its way out.
#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>
#include <jx/io/raw.hpp>

namespace jx {

template <>
struct get_typename<jx::sha256> {
   static constexpr const char* name() { return "jx::sha256"; }
};
template <>
struct get_typename<jx::ripemd160> {
   static constexpr const char* name() { return "uint160_t"; }
};
template <>
struct get_typename<jx::sha512> {
   static constexpr const char* name() { return "jx::sha512"; }
};

namespace raw {

namespace detail {
template <typename Digest>
struct digest_codec {
   template <typename Stream>
   static void pack(Stream& s, const Digest& d) {
      write_bytes(s, d.data(), Digest::data_size());
   }
   template <typename Stream>
   static void unpack(Stream& s, Digest& d) {
      try {
         read_bytes(s, const_cast<char*>(d.data()), Digest::data_size());
      } catch (...) {
         rethrow_unpack_error(get_typename<Digest>::name(), __LINE__);
      }
   }
};
}  // namespace detail

template <>
struct codec<jx::sha256> : detail::digest_codec<jx::sha256> {};
template <>
struct codec<jx::ripemd160> : detail::digest_codec<jx::ripemd160> {};
template <>
struct codec<jx::sha512> : detail::digest_codec<jx::sha512> {};

}  // namespace raw
}  // namespace jx
