// The built-in types of every ABI: their names and the codec pair of each.
#include <korvo/chain/abi_serializer.hpp>

#include <korvo/chain/asset.hpp>
#include <korvo/chain/block_timestamp.hpp>
#include <korvo/chain/database_utils.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/symbol.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha512.hpp>
#include <jx/crypto/signature.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/varint.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/softfloat_types.hpp>
#include <jx/time.hpp>

#include <algorithm>
#include <stdexcept>

namespace korvo::chain {

namespace {

// Fills the serializer's table of built-in types with two functions for each name, one reading
// bytes into a variant and one writing a variant to bytes. `configure_built_in_types` registers
// the pairs that `pack_unpack` makes from the templates below. Unpacking runs the raw codec and
// then makes the variant; packing runs `value_from_variant` and then the raw codec. The array and
// optional flags come with each call, so one pair serves the plain, array and optional forms of a
// type. This constant caps arrays in both directions.
constexpr uint32_t max_num_array_elements = 1024 * 1024;

// ---- one value to its dynamic form ----

template <typename T>
jx::variant value_to_variant(const T& v) {
   // The size test keeps 128-bit integers out where the compiler counts them as integral; they go
   // to the general `to_variant` branch at the end.
   if constexpr (std::is_integral_v<T> && sizeof(T) <= 8) {
      return jx::variant(v);
   } else if constexpr (std::is_same_v<T, float>) {
      // Widening is exact, so the double shows the value the float really holds: 0.1f comes out as
      // about 0.100000001490116.
      return jx::variant(static_cast<double>(v));
   } else if constexpr (std::is_same_v<T, double>) {
      return jx::variant(v);
   } else if constexpr (std::is_same_v<T, std::string>) {
      return jx::variant(v);
   } else if constexpr (std::is_same_v<T, symbol_code>) {
      // Validates the code as a symbol of precision 0 (refusing anything but A to Z).
      const symbol s(v.value << 8);
      // The first letter sits in the lowest byte: 0x434241 yields 0x41, 0x42, 0x43, that is "ABC".
      std::string text;
      for (uint64_t x = v.value & 0x00ff'ffff'ffff'ffffULL; x != 0; x >>= 8) text.push_back(static_cast<char>(x & 0xff));
      return jx::variant(std::move(text));
   } else if constexpr (std::is_same_v<T, extended_asset>) {
      jx::mutable_variant_object o;
      o.set("quantity", jx::variant(v.quantity.to_string()));
      jx::variant contract;
      jx::to_variant(v.contract, contract);
      o.set("contract", std::move(contract));
      return jx::variant(std::move(o));
   } else if constexpr (std::is_same_v<T, jx::crypto::public_key> || std::is_same_v<T, jx::crypto::signature>) {
      jx::variant out;
      // Keys and signatures inside arrays and optionals come through here, with an empty delegate;
      // the single-value path in `unpack_built_in` passes one that calls the yield function.
      jx::to_variant(v, out, jx::optional_delegate<void()>());
      return out;
   } else {
      jx::variant out;
      using jx::to_variant;
      to_variant(v, out);
      return out;
   }
}

// ---- unpacking ----

template <typename T>
jx::variant unpack_array(jx::datastream<const char*>& ds) {
   jx::unsigned_int count;
   jx::raw::unpack(ds, count);
   // A count of 1,048,576 passes; 1,048,577 is refused before any memory is taken for elements.
   if (count.value > max_num_array_elements)
      JX_THROW_EXCEPTION(jx::assert_exception, "size.value <= MAX_NUM_ARRAY_ELEMENTS: ", );
   // The count is the input's claim: room is made only for what the bytes left can hold.
   std::vector<T> values;
   // With a count of 1,000,000 and 20 bytes left, 20 places are reserved.
   values.reserve(std::min<size_t>(count.value, ds.remaining()));
   for (uint32_t i = 0; i < count.value; ++i) {
      T v{};
      jx::raw::unpack(ds, v);
      values.push_back(std::move(v));
   }
   // Conversion starts after all elements are read, so input that fails partway costs no
   // conversion work.
   jx::variants out(values.size());
   for (size_t i = 0; i < values.size(); ++i) out[i] = value_to_variant(values[i]);
   return jx::variant(std::move(out));
}

template <typename T>
jx::variant unpack_built_in(jx::datastream<const char*>& ds, bool is_array, bool is_optional,
                            const abi_yield_function& yield) {
   // If both flags are set the array wins and `is_optional` is ignored; `pack_built_in` tests them
   // in the same order, so the two directions agree.
   if (is_array) return unpack_array<T>(ds);
   if (is_optional) {
      std::optional<T> o;
      jx::raw::unpack(ds, o);
      // An absent value becomes null, which is what `pack_built_in` reads back as absent.
      return o ? value_to_variant(*o) : jx::variant();
   }
   T v{};
   jx::raw::unpack(ds, v);
   if constexpr (std::is_same_v<T, jx::crypto::public_key> || std::is_same_v<T, jx::crypto::signature>) {
      // Key texts take a while to encode: the delegate may stop the walk before and during it.
      if (yield) yield(0);
      // The lambda holds its own copy of the function, so the delegate does not depend on the
      // caller's reference.
      const abi_yield_function copy = yield;
      jx::optional_delegate<void()> inner([copy] {
         if (copy) copy(0);
      });
      jx::variant out;
      jx::to_variant(v, out, inner);
      return out;
   } else {
      return value_to_variant(v);
   }
}

// ---- packing ----

template <typename T>
void value_from_variant(const jx::variant& var, T& v) {
   if constexpr (std::is_same_v<T, symbol_code>) {
      // Read as a symbol of precision 0; the code is what lies above the precision byte.
      const std::string& text = var.get_string();
      const symbol s(0, text.c_str());
      // For "ABC" the symbol's value is 0x43424100, and the shift leaves 0x434241.
      v.value = s.value() >> 8;
   } else {
      using jx::from_variant;
      from_variant(var, v);
   }
}

template <typename T>
void pack_built_in(const jx::variant& var, jx::datastream<char*>& ds, bool is_array, bool is_optional,
                   const abi_yield_function&) {
   if (is_array) {
      const jx::variants& items = var.get_array();
      // The limit is the one used for unpacking, but the exception type differs: std::range_error
      // here, jx::assert_exception there.
      if (items.size() > max_num_array_elements) throw std::range_error("too large");
      std::vector<T> values;
      values.reserve(items.size());
      for (const auto& item : items) {
         T v{};
         value_from_variant(item, v);
         values.push_back(std::move(v));
      }
      // The count is written after every item has been converted, so an item that fails to convert
      // leaves the stream untouched.
      jx::raw::pack(ds, jx::unsigned_int(static_cast<uint32_t>(values.size())));
      for (const auto& v : values) jx::raw::pack(ds, v);
      return;
   }
   if (is_optional) {
      std::optional<T> o;
      if (!var.is_null()) {
         o.emplace();
         value_from_variant(var, *o);
      }
      jx::raw::pack(ds, o);
      return;
   }
   T v{};
   value_from_variant(var, v);
   jx::raw::pack(ds, v);
}

}  // namespace

// The order within the pair is unpack first, pack second. Both functions are instantiated for the
// same `T`, which keeps the two directions on one codec.
template <typename T>
std::pair<unpack_function, pack_function> pack_unpack() {
   return {unpack_function(&unpack_built_in<T>), pack_function(&pack_built_in<T>)};
}

// Running this again changes nothing, and a codec that was set earlier under one of these names
// stays in force.
void abi_serializer::configure_built_in_types() {
   auto add = [this](const char* name, std::pair<unpack_function, pack_function> codecs) {
      built_in_types.emplace(name, std::move(codecs));  // never replaces an entry already there
   };
   // Registered over uint8_t, so a byte of 2 unpacks to the number 2 instead of collapsing to
   // true.
   add("bool", pack_unpack<uint8_t>());
   add("int8", pack_unpack<int8_t>());
   add("uint8", pack_unpack<uint8_t>());
   add("int16", pack_unpack<int16_t>());
   add("uint16", pack_unpack<uint16_t>());
   add("int32", pack_unpack<int32_t>());
   add("uint32", pack_unpack<uint32_t>());
   add("int64", pack_unpack<int64_t>());
   add("uint64", pack_unpack<uint64_t>());
   add("int128", pack_unpack<__int128>());
   add("uint128", pack_unpack<unsigned __int128>());
   add("varint32", pack_unpack<jx::signed_int>());
   add("varuint32", pack_unpack<jx::unsigned_int>());
   add("float32", pack_unpack<float>());
   add("float64", pack_unpack<double>());
   add("float128", pack_unpack<float128_t>());
   add("time_point", pack_unpack<jx::time_point>());
   add("time_point_sec", pack_unpack<jx::time_point_sec>());
   add("block_timestamp_type", pack_unpack<block_timestamp_type>());
   add("name", pack_unpack<name>());
   add("bytes", pack_unpack<std::vector<char>>());
   add("string", pack_unpack<std::string>());
   add("checksum160", pack_unpack<jx::ripemd160>());
   add("checksum256", pack_unpack<jx::sha256>());
   add("checksum512", pack_unpack<jx::sha512>());
   add("public_key", pack_unpack<jx::crypto::public_key>());
   add("signature", pack_unpack<jx::crypto::signature>());
   add("symbol", pack_unpack<symbol>());
   add("symbol_code", pack_unpack<symbol_code>());
   add("asset", pack_unpack<asset>());
   add("extended_asset", pack_unpack<extended_asset>());
}

void abi_serializer::add_specialized_unpack_pack(const std::string& name,
                                                 std::pair<unpack_function, pack_function> unpack_pack) {
   // Assignment replaces an existing entry, while the registration above uses `emplace`. A
   // specialized codec therefore wins whichever of the two calls comes first.
   built_in_types[name] = std::move(unpack_pack);
}

}  // namespace korvo::chain
