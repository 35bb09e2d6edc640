// Public keys of every kind: recovery, validity, text form and dynamic value.
#include <jx/crypto/public_key.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <ostream>

namespace jx::crypto {

namespace {
// K1 keys are written untagged (default position 0), in the legacy form.
using key_writer = base58str_visitor<public_key::storage_type, config::public_key_prefix, 0>;
using key_parser = suite_parser<public_key::storage_type, config::public_key_prefix>;
using wrapper = checksummed_data<ecc::public_key_data>;
}  // namespace

// Reads both forms that to_string writes: the legacy prefix followed directly by base58 for K1, or
// base prefix, '_' and tagged data for the others.
public_key::storage_type parse_base58(const std::string& base58str) {
   constexpr size_t legacy_len = 3;
   // The search for '_' keeps a tagged text that happens to start with the legacy characters out
   // of this branch; base58 itself never contains one.
   if (base58str.size() > legacy_len && base58str.compare(0, legacy_len, config::public_key_legacy_prefix) == 0 &&
       base58str.find('_') == std::string::npos) {
      using data_type = ecc::public_key_data;
      const std::vector<char> bin = jx::from_base58(base58str.substr(legacy_len));
      // The exact size, key plus 4-byte checksum, rules out both truncated text and extra bytes
      // that unpacking would leave unread.
      JX_ASSERT(bin.size() == sizeof(data_type) + sizeof(uint32_t));
      wrapper wrapped;
      try {
         jx::datastream<const char*> ds(bin.data(), bin.size());
         jx::raw::unpack(ds, wrapped.data);
         jx::raw::unpack(ds, wrapped.check);
      } catch (...) {
         jx::raw::detail::rethrow_unpack_error(jx::get_typename<wrapper>::name(), __LINE__);
      }
      // The checksum is recomputed from the key bytes, so a mistyped character is caught here
      // instead of giving a different key.
      JX_ASSERT(wrapper::calculate_checksum(wrapped.data) == wrapped.check);
      return public_key::storage_type(std::in_place_index<0>, ecc::public_key_shim{wrapped.data});
   }
   const auto pivot = base58str.find('_');
   JX_ASSERT(pivot != std::string::npos, "No delimiter in string, cannot determine data type: ${str}", ("str", base58str));
   const std::string prefix_str = base58str.substr(0, pivot);
   const std::string prefix = config::public_key_base_prefix;
   JX_ASSERT(prefix == prefix_str, "Public Key has invalid prefix: ${str}",
             ("str", base58str)("prefix_str", prefix_str));
   // Only the first '_' splits the text: "A_B_C" gives the prefix "A" and leaves "B_C" for
   // key_parser, which receives the kind's tag with the data.
   const std::string data_str = base58str.substr(pivot + 1);
   JX_ASSERT(!data_str.empty(), "Public Key has no data: ${str}", ("str", base58str));
   return key_parser::apply(data_str);
}

public_key::public_key(const std::string& base58str) : _storage(parse_base58(base58str)) {}

// The signature's kind decides the key's kind: WebAuthn goes to index 2, R1 to 1 and K1 to 0. K1
// and R1 recover from the digest directly and receive check_canonical; the WebAuthn constructor
// ignores that flag and checks the assertion first. A failure throws, so no key object results.
public_key::public_key(const signature& c, const jx::sha256& digest, bool check_canonical)
    : _storage(std::visit(
          [&](const auto& sig) -> storage_type {
             using S = std::decay_t<decltype(sig)>;
             if constexpr (std::is_same_v<S, webauthn::signature>)
                return storage_type(std::in_place_index<2>, webauthn::public_key(sig, digest, check_canonical));
             else if constexpr (std::is_same_v<S, r1::signature_shim>)
                return storage_type(std::in_place_index<1>, sig.recover(digest, check_canonical));
             else
                return storage_type(std::in_place_index<0>, sig.recover(digest, check_canonical));
          },
          c._storage)) {}

bool public_key::valid() const {
   return std::visit([](const auto& key) { return key.valid(); }, _storage);
}

std::string public_key::to_string(const jx::optional_delegate<void()>& yield) const {
   const std::string data_str = std::visit(key_writer(yield), _storage);
   // K1 gets the legacy prefix with no '_', which is what sends it back through the legacy branch
   // of parse_base58.
   if (which() == 0) return std::string(config::public_key_legacy_prefix) + data_str;
   return std::string(config::public_key_base_prefix) + "_" + data_str;
}

std::ostream& operator<<(std::ostream& s, const public_key& k) {
   s << "public_key(" << k.to_string() << ')';
   return s;
}

}  // namespace jx::crypto

namespace jx {

void to_variant(const crypto::public_key& var, variant& vo, const jx::optional_delegate<void()>& yield) {
   vo = variant(var.to_string(yield));
}

// The text is parsed in full before the assignment, so on failure vo keeps its earlier key.
void from_variant(const variant& var, crypto::public_key& vo) {
   vo._storage = crypto::parse_base58(var.as_string());
}

// Null is the form of an absent key and empties vo; any other value must parse as a key, and a
// failure throws instead of giving an empty optional.
void from_variant(const variant& var, std::optional<crypto::public_key>& vo) {
   if (var.is_null()) {
      vo.reset();
      return;
   }
   // The overload for a plain key assigns into an existing object, so one has to be created first.
   vo.emplace();
   from_variant(var, *vo);
}

}  // namespace jx
