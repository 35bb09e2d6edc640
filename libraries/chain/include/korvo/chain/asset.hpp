#pragma once
// Assets: an amount of a token's smallest units with the symbol that places the decimal
// point ("1.0000 SYS"), and extended assets that add the token contract's account.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/symbol.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/safe.hpp>
#include <jx/variant.hpp>

#include <cstdint>
#include <string>

namespace korvo::chain {

struct asset {
   /// The largest magnitude of an amount: 2^62 - 1.
   static constexpr int64_t max_amount = (int64_t(1) << 62) - 1;

   int64_t amount = 0;
   symbol  sym;

   /// Amount 0 of the default symbol (precision 4, "SYS").
   asset() = default;
   /// Checks the range (asset_type_exception "magnitude of asset amount must be less than
   /// 2^62"), then the symbol ("invalid symbol").
   explicit asset(int64_t a, symbol s = symbol());

   bool is_amount_within_range() const { return -max_amount <= amount && amount <= max_amount; }
   bool is_valid() const { return is_amount_within_range() && sym.is_valid(); }

   uint8_t decimals() const { return sym.decimals(); }
   std::string symbol_name() const { return sym.name(); }
   /// 10 to the power of the precision.
   int64_t precision() const { return static_cast<int64_t>(sym.precision()); }
   const symbol& get_symbol() const { return sym; }
   int64_t get_amount() const { return amount; }

   /// "[-]integer[.fraction] CODE", the fraction with exactly as many digits as the precision.
   std::string to_string() const;
   /// Parses the text form; the symbol is parsed before the amount.
   static asset from_string(const std::string& from);

   /// The constructor's checks, run after a packed read.
   void reflector_init() const;

   friend bool operator==(const asset& a, const asset& b) { return a.amount == b.amount && a.sym == b.sym; }
   friend bool operator!=(const asset& a, const asset& b) { return !(a == b); }
};

struct extended_asset {
   asset quantity;
   name  contract{};

   extended_asset() = default;
   extended_asset(asset q, name c) : quantity(q), contract(c) {}

   friend bool operator==(const extended_asset& a, const extended_asset& b) {
      return a.quantity == b.quantity && a.contract == b.contract;
   }
   friend bool operator!=(const extended_asset& a, const extended_asset& b) { return !(a == b); }
};

// Dynamic values (found by argument-dependent lookup; also reachable as jx::to_variant).
/// The text form.
void to_variant(const asset& a, jx::variant& v);
/// A string parsed by asset::from_string.
void from_variant(const jx::variant& v, asset& a);
/// An object {"quantity": text, "contract": name}.
void to_variant(const extended_asset& a, jx::variant& v);
/// Either that object (other keys ignored) or an array [quantity, contract, ...].
void from_variant(const jx::variant& v, extended_asset& a);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::asset, (amount)(sym))
JX_REFLECT(korvo::chain::extended_asset, (quantity)(contract))

namespace jx {
using korvo::chain::from_variant;
using korvo::chain::to_variant;
}  // namespace jx
