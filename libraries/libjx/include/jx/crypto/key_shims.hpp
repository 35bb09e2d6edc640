#pragma once
// The alternatives that the kind-neutral key and signature types hold for one elliptic curve:
// the bytes of a public key, a compact signature or a private key, with the few operations those
// types ask of them. Instantiated for K1 and R1 with a Curve that names the curve's types:
// public_key, private_key, public_key_data, compact_signature, private_key_secret, and
// sign_compact(private_key_secret, digest, require_canonical).
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>

#include <openssl/crypto.h>

namespace jx::crypto {

template <class Curve>
struct basic_public_key_shim {
   typename Curve::public_key_data _data;

   /// Bytes that are no point make this throw rather than answer (R1).
   bool valid() const { return typename Curve::public_key(_data).valid(); }
   typename Curve::public_key_data serialize() const { return _data; }
   friend bool operator==(const basic_public_key_shim& a, const basic_public_key_shim& b) { return a._data == b._data; }
   friend bool operator<(const basic_public_key_shim& a, const basic_public_key_shim& b) { return a._data < b._data; }
};

template <class Curve>
struct basic_signature_shim {
   typename Curve::compact_signature _data;

   basic_public_key_shim<Curve> recover(const jx::sha256& digest, bool check_canonical) const {
      return basic_public_key_shim<Curve>{typename Curve::public_key(_data, digest, check_canonical).serialize()};
   }
   friend bool operator==(const basic_signature_shim& a, const basic_signature_shim& b) { return a._data == b._data; }
   friend bool operator<(const basic_signature_shim& a, const basic_signature_shim& b) { return a._data < b._data; }
};

/// Holds the secret; wiped when released.
template <class Curve>
struct basic_private_key_shim {
   using data_type = typename Curve::private_key_secret;
   data_type _data;

   basic_private_key_shim() = default;
   explicit basic_private_key_shim(const data_type& d) : _data(d) {}
   basic_private_key_shim(const basic_private_key_shim&) = default;
   basic_private_key_shim& operator=(const basic_private_key_shim&) = default;
   ~basic_private_key_shim() { OPENSSL_cleanse(_data.data(), _data.data_size()); }

   basic_public_key_shim<Curve> get_public_key() const {
      return basic_public_key_shim<Curve>{Curve::private_key::regenerate(_data).get_public_key().serialize()};
   }
   basic_signature_shim<Curve> sign(const jx::sha256& digest, bool require_canonical = true) const {
      return basic_signature_shim<Curve>{
         Curve::sign_compact(_data, digest, require_canonical)};
   }
   jx::sha512 generate_shared_secret(const basic_public_key_shim<Curve>& other) const {
      return Curve::private_key::regenerate(_data).get_shared_secret(typename Curve::public_key(other._data));
   }

   friend bool operator==(const basic_private_key_shim& a, const basic_private_key_shim& b) { return a._data == b._data; }
   friend bool operator<(const basic_private_key_shim& a, const basic_private_key_shim& b) { return a._data < b._data; }
};

}  // namespace jx::crypto
