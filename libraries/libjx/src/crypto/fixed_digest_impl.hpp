/*
 * Hashes bytes through digest_algorithm, whose init, update and final work on the raw state buffer
 * inside the encoder. A new encoder is ready for use; any number of writes may follow, and result
 * finishes the digest and starts the encoder afresh. The static hash functions run that whole
 * sequence on a local encoder.
 */
#pragma once
// Member definitions of the fixed-size digests; each digest's source file specialises
// digest_algorithm and instantiates the templates for its own type.

#include "digest_support.hpp"

#include <jx/crypto/fixed_digest.hpp>
#include <jx/crypto/hex.hpp>

#include <openssl/crypto.h>

namespace jx::detail {

template <typename Digest, size_t StateSize>
digest_encoder<Digest, StateSize>::digest_encoder() {
   reset();
}

// Covers an encoder dropped after write without a call to result, whose state still holds input.
template <typename Digest, size_t StateSize>
digest_encoder<Digest, StateSize>::~digest_encoder() {
   OPENSSL_cleanse(state_, sizeof(state_));
}

template <typename Digest, size_t StateSize>
void digest_encoder<Digest, StateSize>::write(const char* data, size_t size) {
   digest_algorithm<Digest>::update(state_, data, size);
}

template <typename Digest, size_t StateSize>
Digest digest_encoder<Digest, StateSize>::result() {
   Digest digest;
   // The algorithm writes its output bytes straight into the digest's words, with no byte-order
   // conversion.
   digest_algorithm<Digest>::final(state_, reinterpret_cast<unsigned char*>(digest._hash));
   // What was hashed may be secret; leave nothing of it behind.
   reset();
   return digest;
}

template <typename Digest, size_t StateSize>
void digest_encoder<Digest, StateSize>::reset() {
   // Wiped before init because an algorithm's init need not overwrite its whole buffer, and old
   // input could stay in it.
   OPENSSL_cleanse(state_, sizeof(state_));
   digest_algorithm<Digest>::init(state_);
}

template <typename Derived, typename Word, size_t Words>
fixed_digest<Derived, Word, Words>::fixed_digest(const std::string& hex_text) {
   digest_from_hex(hex_text, data(), data_size());
}

template <typename Derived, typename Word, size_t Words>
std::string fixed_digest<Derived, Word, Words>::str() const {
   return to_hex(data(), static_cast<uint32_t>(data_size()));
}

template <typename Derived, typename Word, size_t Words>
fixed_digest<Derived, Word, Words>::operator std::string() const {
   return str();
}

template <typename Derived, typename Word, size_t Words>
Derived fixed_digest<Derived, Word, Words>::hash(const char* data, size_t size) {
   typename Derived::encoder e;
   e.write(data, size);
   return e.result();
}

template <typename Derived, typename Word, size_t Words>
Derived fixed_digest<Derived, Word, Words>::hash(const std::string& text) {
   return hash(text.data(), text.size());
}

} // namespace jx::detail
