/*
 * Converts token quantities between three forms: an integer amount of smallest units with its
 * symbol, text such as "1.2500 ABC", and variants. Both variant readers go through from_string,
 * which ends in the asset constructor, so parsed quantities meet the same range and symbol checks
 * as those built in code. The number of decimals written in the text sets the precision of the
 * symbol.
 */
#include <korvo/chain/asset.hpp>

#include "text_trim.hpp"

#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <string_view>

namespace korvo::chain {

using detail::trim;

asset::asset(int64_t a, symbol s) : amount(a), sym(s) { reflector_init(); }

void asset::reflector_init() const {
   // The amount is tested before the symbol, so an asset with both wrong reports its amount.
   if (!is_amount_within_range())
      JX_THROW_EXCEPTION(asset_type_exception, "magnitude of asset amount must be less than 2^62");
   if (!sym.is_valid())
      JX_THROW_EXCEPTION(asset_type_exception, "invalid symbol");
}

std::string asset::to_string() const {
   const bool negative = amount < 0;
   // Unsigned negation: defined for every stored amount, in range or not.
   const uint64_t magnitude = negative ? uint64_t(0) - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
   // This is the scale, a power of ten, not the number of decimals: 4 decimals give 10000.
   const uint64_t p = sym.precision();
   // The sign is written apart because the whole part may be 0 and could not carry it: -5 at scale
   // 10000 prints as "-0.0005".
   std::string result = negative ? "-" : "";
   result += std::to_string(magnitude / p);
   // A symbol without decimals prints no point, as from_string refuses a point with nothing after
   // it. For 10005 at scale 10000 the remainder is 5, the sum 10005, and dropping its first digit
   // leaves "0005".
   if (p != 1) {
      // p + remainder < 2 * 10^18: its digits after the leading 1 are the zero-padded fraction.
      const std::string fraction = std::to_string(p + magnitude % p);
      result += '.';
      result.append(fraction, 1, std::string::npos);
   }
   result += ' ';
   result += symbol_name();
   return result;
}

asset asset::from_string(const std::string& from) {
   try {
      const std::string_view s = trim(from);
      const size_t space = s.find(' ');
      if (s.empty() || space == std::string_view::npos)
         JX_THROW_EXCEPTION(asset_type_exception, "Asset's amount and symbol should be separated with space");
      const std::string amount_text(s.substr(0, space));
      const std::string code_text(trim(s.substr(space + 1)));

      const size_t dot = amount_text.find('.');
      if (dot != std::string::npos && dot == amount_text.size() - 1)
         JX_THROW_EXCEPTION(asset_type_exception, "Missing decimal fraction after decimal point");

      // The symbol comes first: a text with a bad code and a bad amount reports the code.
      const size_t decimals = dot == std::string::npos ? 0 : amount_text.size() - dot - 1;
      // Trailing zeros count: "1.50 ABC" asks for symbol "2,ABC" and "1.5 ABC" for "1,ABC".
      const symbol sym = symbol::from_string(std::to_string(decimals) + "," + code_text);

      const int64_t int_part = jx::to_int64(dot == std::string::npos ? amount_text : amount_text.substr(0, dot));
      jx::safe<int64_t> fraction = 0;
      if (dot != std::string::npos) {
         const std::string fraction_text = amount_text.substr(dot + 1);
         // The integer reader would take a sign here ("1.-5"), which a fraction cannot have.
         for (const char c : fraction_text) {
            if (c < '0' || c > '9')
               JX_THROW_EXCEPTION(asset_type_exception, "Asset's decimal fraction must hold only digits: ${fraction}",
                                  ("fraction", fraction_text));
         }
         fraction = jx::to_int64(fraction_text);
         // The sign is read from the text because a whole part of "-0" parses to plain 0. In
         // "-1.25 ABC" the parts are -1 and -25, and -1 * 100 + -25 gives -125.
         if (amount_text[0] == '-')
            fraction = fraction * jx::safe<int64_t>(-1);
      }
      const jx::safe<int64_t> value =
          jx::safe<int64_t>(int_part) * jx::safe<int64_t>(static_cast<int64_t>(sym.precision())) + fraction;
      return asset(value.value, sym);
   }
   JX_CAPTURE_LOG_AND_RETHROW(("from", from))
}

void to_variant(const asset& a, jx::variant& v) { v = jx::variant(a.to_string()); }

void from_variant(const jx::variant& v, asset& a) { a = asset::from_string(v.get_string()); }

void to_variant(const extended_asset& a, jx::variant& v) {
   jx::variant contract;
   to_variant(a.contract, contract);
   v = jx::variant(jx::mutable_variant_object()("quantity", a.quantity.to_string())("contract", std::move(contract)));
}

// Takes either an array of quantity then contract, or an object with those two names; to_variant
// writes only the object form.
void from_variant(const jx::variant& v, extended_asset& a) {
   // Filling a local first leaves the caller's value untouched if either part fails to parse.
   extended_asset result;
   if (v.is_array()) {
      const jx::variants& items = v.get_array();
      result.quantity = asset::from_string(items.at(0).get_string());
      from_variant(items.at(1), result.contract);
   } else {
      const jx::variant_object& object = v.get_object();
      result.quantity = asset::from_string(object["quantity"].get_string());
      from_variant(object["contract"], result.contract);
   }
   a = result;
}

}  // namespace korvo::chain
