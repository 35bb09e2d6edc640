// Pieces shared by the key kinds: the empty keys, derivation helpers, fingerprints and the
// failure context of fixed-size byte arrays in the packed form.
#include <jx/crypto/elliptic.hpp>
#include <jx/crypto/ripemd160.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <cstring>

namespace jx {

namespace raw::detail {
// The file name is fixed and the line is passed in, so the context points at the raw.hpp header.
// The keys type and length must match the placeholders in the format string.
void rethrow_unpack_array(std::string_view type, uint64_t length, uint32_t line) {
   jx::detail::rethrow_with_context(
       log_context(log_level::warn, "libraries/libjx/include/jx/io/raw.hpp", line, "unpack"),
       "jx::array<${type},${length}>",
       variant_object(mutable_variant_object()("type", std::string(type))("length", length)));
}
}  // namespace raw::detail

namespace ecc {

const public_key_data empty_pub{};
const private_key_secret empty_priv{};

namespace detail {

jx::sha256 _left(const jx::sha512& h) {
   jx::sha256 r;
   std::memcpy(r.data(), h.data(), 32);
   return r;
}

// The second half, bytes 32 to 63; with _left it splits the hash without overlap.
jx::sha256 _right(const jx::sha512& h) {
   jx::sha256 r;
   std::memcpy(r.data(), h.data() + 32, 32);
   return r;
}

jx::array<char, 37> _derive_message(const public_key_data& key, int i) {
   jx::array<char, 37> r;
   std::memcpy(r.data, key.data, 33);
   // Bytes 33 to 36 hold the index, highest byte first: 258 gives 00 00 01 02. A negative i wraps,
   // so −1 gives four ff bytes.
   const uint32_t u = static_cast<uint32_t>(i);
   r.data[33] = static_cast<char>((u >> 24) & 0xff);
   r.data[34] = static_cast<char>((u >> 16) & 0xff);
   r.data[35] = static_cast<char>((u >> 8) & 0xff);
   r.data[36] = static_cast<char>(u & 0xff);
   return r;
}

}  // namespace detail

uint32_t public_key::fingerprint() const {
   const public_key_data key = serialize();
   const jx::sha256 sha = jx::sha256::hash(key.data, static_cast<uint32_t>(key.size()));
   const jx::ripemd160 rip = jx::ripemd160::hash(sha);
   const auto* p = reinterpret_cast<const unsigned char*>(rip.data());
   // Unsigned bytes prevent sign extension, and widening before the shift keeps the top byte out
   // of the sign bit of int.
   return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool public_key::is_canonical(const compact_signature& c) {
   // Checks r at bytes 1 to 32 and s at 33 to 64. A top bit is refused, as is a leading zero byte
   // that is not needed: 00 7f fails, 00 80 passes.
   return !(c.data[1] & 0x80) && !(c.data[1] == 0 && !(c.data[2] & 0x80)) && !(c.data[33] & 0x80) &&
          !(c.data[33] == 0 && !(c.data[34] & 0x80));
}

}  // namespace ecc
}  // namespace jx
