// Signatures of every kind: text form, order, hash and variable size.
#include <jx/crypto/signature.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstring>
#include <ostream>

namespace jx::crypto {

namespace {
using sig_writer = base58str_visitor<signature::storage_type, config::signature_prefix>;
using sig_parser = suite_parser<signature::storage_type, config::signature_prefix>;

// Returns a reference into s, so it must not outlive s. A new signature kind must either keep its
// 65 bytes in _data or get a branch here.
const jx::array<unsigned char, 65>& compact_of(const signature::storage_type& s) {
   return std::visit(
       [](const auto& alt) -> const jx::array<unsigned char, 65>& {
          if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, webauthn::signature>)
             return alt.compact_signature;
          else
             return alt._data;
       },
       s);
}
}  // namespace

// Splits at the first underscore only: what precedes it must equal the base prefix, and everything
// after it, further underscores included, goes to sig_parser. Failures leave with the whole input
// attached.
signature::storage_type sig_parse_base58(const std::string& base58str) {
   try {
      const auto pivot = base58str.find('_');
      JX_ASSERT(pivot != std::string::npos, "No delimiter in string, cannot determine type: ${str}", ("str", base58str));
      const std::string prefix_str = base58str.substr(0, pivot);
      const std::string prefix = config::signature_base_prefix;
      JX_ASSERT(prefix == prefix_str, "Signature Key has invalid prefix: ${str}",
                ("str", base58str)("prefix_str", prefix_str));
      const std::string data_str = base58str.substr(pivot + 1);
      JX_ASSERT(!data_str.empty(), "Signature has no data: ${str}", ("str", base58str));
      return sig_parser::apply(data_str);
   }
   JX_RETHROW_EXCEPTIONS(warn, "error parsing signature", ("str", base58str))
}

signature::signature(const std::string& base58str) : _storage(sig_parse_base58(base58str)) {}

// Only webauthn signatures have a part of variable length; the other kinds report 0.
size_t signature::variable_size() const {
   return std::visit(
       [](const auto& alt) -> size_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, webauthn::signature>)
             return alt.variable_size();
          else
             return 0;
       },
       _storage);
}

// The yield is handed to the writer and called once more before the final string is assembled, so
// a yield that throws can stop the conversion at either point.
std::string signature::to_string(const jx::optional_delegate<void()>& yield) const {
   std::string data_str;
   {
      const sig_writer writer(yield);
      data_str = std::visit(writer, _storage);
   }
   yield();
   return std::string(config::signature_base_prefix) + "_" + data_str;
}

std::ostream& operator<<(std::ostream& s, const signature& k) {
   s << "signature(" << k.to_string() << ')';
   return s;
}

// Adds bytes 24 to 31 and 56 to 63 of the compact form, wrapping on overflow. Webauthn signatures
// that differ only outside that form share a hash.
size_t hash_value(const signature& b) {
   const auto& c = compact_of(b._storage);
   uint64_t a1, a2;
   std::memcpy(&a1, c.data + 24, 8);
   std::memcpy(&a2, c.data + 56, 8);
   return static_cast<size_t>(a1 + a2);
}

}  // namespace jx::crypto

namespace jx {

void to_variant(const crypto::signature& var, variant& vo, const jx::optional_delegate<void()>& yield) {
   vo = variant(var.to_string(yield));
}

// Parsing finishes before the assignment, so text that fails to parse leaves vo as it was.
void from_variant(const variant& var, crypto::signature& vo) {
   vo._storage = crypto::sig_parse_base58(var.as_string());
}

void from_variant(const variant& var, std::optional<crypto::signature>& vo) {
   if (var.is_null()) {
      vo.reset();
      return;
   }
   // The parser fills an existing signature, so a default one has to be in place first.
   vo.emplace();
   from_variant(var, *vo);
}

}  // namespace jx
