// Private keys of the K1 and R1 kinds: wallet-import and tagged text forms, public keys,
// signatures and shared secrets. No failure while reading a key's text carries any part
// of it, and every buffer that held the secret is wiped.
#include "key_checks.hpp"

#include <jx/crypto/private_key.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <openssl/crypto.h>

#include <cstring>

namespace jx::crypto {

namespace {
using key_writer = base58str_visitor<private_key::storage_type, config::private_key_prefix>;
using key_parser = suite_parser<private_key::storage_type, config::private_key_prefix>;

constexpr unsigned char wif_version = 0x80;

/// The secret of a wallet-import text. Both the single and the double SHA-256 of the
/// bytes before the check are accepted as its check; the version byte is not examined.
ecc::private_key_shim from_wif(const std::string& wif_key) {
   detail::wiped_bytes wif{jx::detail::from_base58_secret(wif_key)};
   // A reference rather than a copy, since a copy would not be wiped when wif goes out of scope.
   const std::vector<char>& wif_bytes = wif.bytes;
   // One version byte and four check bytes are the least possible; a shorter input would make the
   // subtractions below wrap around.
   JX_KEY_ASSERT(wif_bytes.size() >= 5, "wif_bytes.size() >= 5");
   const jx::sha256 check = jx::sha256::hash(wif_bytes.data(), static_cast<uint32_t>(wif_bytes.size() - 4));
   const jx::sha256 check2 = jx::sha256::hash(check);
   JX_KEY_ASSERT(std::memcmp(check.data(), wif_bytes.data() + wif_bytes.size() - 4, 4) == 0 ||
                     std::memcmp(check2.data(), wif_bytes.data() + wif_bytes.size() - 4, 4) == 0,
                 "memcmp( (char*)&check, wif_bytes.data() + wif_bytes.size() - 4, 4 ) == 0 || "
                 "memcmp( (char*)&check2, wif_bytes.data() + wif_bytes.size() - 4, 4 ) == 0");
   // A payload shorter than the secret would make a weaker key once padded: refused.
   const size_t payload = wif_bytes.size() - 5;
   // The whole text must decode to at least 1 + 32 + 4 = 37 bytes. Longer is accepted: 38 bytes
   // give a payload of 33.
   JX_KEY_ASSERT(payload >= ecc::private_key_secret::data_size(), "wif_bytes.size() >= 37",
                 "private key payload shorter than a secret");
   ecc::private_key_shim key;
   // Skips the version byte and takes 32 bytes; any payload after them, such as the compression
   // marker common in wallet texts, is covered by the check but not kept.
   std::memcpy(key._data.data(), wif_bytes.data() + 1, ecc::private_key_secret::data_size());
   return key;
}

// Lays out the version byte, the 32-byte secret and the first four bytes of a double SHA-256 over
// those 33 bytes. That is one of the two checks from_wif accepts, so the text reads back.
std::string to_wif(const ecc::private_key_secret& secret, const jx::optional_delegate<void()>& yield) {
   constexpr size_t len = 1 + 32 + 4;
   char data[len];
   data[0] = static_cast<char>(wif_version);
   std::memcpy(data + 1, secret.data(), 32);
   const jx::sha256 h = jx::sha256::hash(jx::sha256::hash(data, 33));
   std::memcpy(data + 33, h.data(), 4);
   std::string text = jx::to_base58(data, len, yield);
   // A plain memset on a local about to go out of scope could be optimised away; this call is not.
   OPENSSL_cleanse(data, len);
   return text;
}
}  // namespace

// Text without '_' is read as wallet-import text; the base58 alphabet has no '_', so the two forms
// cannot be confused. Otherwise the text is split at the first '_' only, and any later ones stay
// in the part given to key_parser.
private_key::storage_type priv_parse_base58(const std::string& base58str) {
   const auto pivot = base58str.find('_');
   if (pivot == std::string::npos) return private_key::storage_type(std::in_place_index<0>, from_wif(base58str));
   const std::string prefix_str = base58str.substr(0, pivot);
   const std::string prefix = config::private_key_base_prefix;
   // No arguments are passed with the message, here or below; adding the input as public-key
   // parsing does would put key text into the exception.
   JX_ASSERT(prefix == prefix_str, "Private Key has invalid prefix: ${str}");
   const std::string data_str = base58str.substr(pivot + 1);
   JX_ASSERT(!data_str.empty(), "Private Key has no data: ${str}");
   return key_parser::apply(data_str, false);
}

private_key::private_key(const std::string& base58str) : _storage(priv_parse_base58(base58str)) {}

template <>
private_key private_key::generate<ecc::private_key_shim>() {
   ecc::private_key_shim shim(ecc::private_key::generate().get_secret());
   return private_key(storage_type(shim));
}

template <>
private_key private_key::generate<r1::private_key_shim>() {
   r1::private_key_shim shim(r1::private_key::generate().get_secret());
   return private_key(storage_type(shim));
}

// K1 sits at index 0 and R1 at index 1 in the storage of private keys, public keys and signatures
// alike. Building by index keeps the kinds matched, so the order of the variants must stay the
// same.
public_key private_key::get_public_key() const {
   return std::visit(
       [](const auto& key) -> public_key {
          using K = std::decay_t<decltype(key)>;
          if constexpr (std::is_same_v<K, ecc::private_key_shim>)
             return public_key(public_key::storage_type(std::in_place_index<0>, key.get_public_key()));
          else
             return public_key(public_key::storage_type(std::in_place_index<1>, key.get_public_key()));
       },
       _storage);
}

signature private_key::sign(const jx::sha256& digest, bool require_canonical) const {
   return std::visit(
       [&](const auto& key) -> signature {
          using K = std::decay_t<decltype(key)>;
          if constexpr (std::is_same_v<K, ecc::private_key_shim>)
             return signature(signature::storage_type(std::in_place_index<0>, key.sign(digest, require_canonical)));
          else
             return signature(signature::storage_type(std::in_place_index<1>, key.sign(digest, require_canonical)));
       },
       _storage);
}

// Both keys must be of the same kind: std::get throws std::bad_variant_access for, say, an R1
// private key with a K1 public key.
jx::sha512 private_key::generate_shared_secret(const public_key& pub) const {
   return std::visit(
       [&](const auto& key) -> jx::sha512 {
          using K = std::decay_t<decltype(key)>;
          if constexpr (std::is_same_v<K, ecc::private_key_shim>)
             return key.generate_shared_secret(std::get<ecc::public_key_shim>(pub._storage));
          else
             return key.generate_shared_secret(std::get<r1::public_key_shim>(pub._storage));
       },
       _storage);
}

// K1 keys come out as wallet-import text and R1 keys in tagged form, the two forms
// priv_parse_base58 tells apart. The result holds the secret, and wiping it is left to the caller.
std::string private_key::to_string(const jx::optional_delegate<void()>& yield) const {
   if (which() == 0) return to_wif(std::get<0>(_storage)._data, yield);
   return std::string(config::private_key_base_prefix) + "_" + std::visit(key_writer(yield), _storage);
}

}  // namespace jx::crypto

namespace jx {

void to_variant(const crypto::private_key& var, variant& vo, const jx::optional_delegate<void()>& yield) {
   vo = variant(var.to_string(yield));
}

void from_variant(const variant& var, crypto::private_key& vo) {
   // Parsing finishes before the assignment, so a text that is refused leaves vo as it was.
   vo._storage = crypto::priv_parse_base58(var.as_string());
}

}  // namespace jx
