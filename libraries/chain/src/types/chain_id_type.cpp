#include <korvo/chain/chain_id_type.hpp>

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstddef>

namespace korvo::chain {

void chain_id_type::reflector_init() const {
   if (*this == jx::sha256())
      JX_THROW_EXCEPTION(chain_id_type_exception, "chain_id_type cannot be zero");
}

}  // namespace korvo::chain

namespace jx {

void to_variant(const korvo::chain::chain_id_type& id, jx::variant& v) {
   to_variant(static_cast<const jx::sha256&>(id), v);
}

namespace {
bool is_hex_digit(char c) {
   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

void from_variant(const jx::variant& v, korvo::chain::chain_id_type& id) {
   const std::string& text = v.get_string();
   // The digest's own decoding would accept a short or odd text and leave zero bytes behind
   // it, turning a truncated id into a different, plausible one: only the two exact forms pass.
   if (text.empty()) {
      id = korvo::chain::chain_id_type();
      return;
   }
   constexpr size_t digits = 2 * korvo::chain::chain_id_type::data_size();
   if (text.size() != digits)
      JX_THROW_EXCEPTION(korvo::chain::chain_id_type_exception,
                         "chain id text must be empty or exactly 64 hex digits, not ${size} characters: ${text}",
                         ("size", static_cast<uint64_t>(text.size()))("text", text.substr(0, 2 * digits)));
   for (size_t i = 0; i < text.size(); ++i) {
      if (!is_hex_digit(text[i]))
         JX_THROW_EXCEPTION(korvo::chain::chain_id_type_exception,
                            "chain id text holds a character that is not a hex digit at offset ${pos}: ${text}",
                            ("pos", static_cast<uint64_t>(i))("text", text));
   }
   id = korvo::chain::chain_id_type(text);
}

}  // namespace jx
