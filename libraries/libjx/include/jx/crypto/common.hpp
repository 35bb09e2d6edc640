#pragma once
// The shared text form of keys and signatures: a base prefix, a kind tag and the Base58
// text of the packed key data followed by a 4-byte RIPEMD-160 check that also covers the
// kind tag. The writer (base58str_visitor) and the tagged-data parser (suite_parser) are
// shared by public keys, private keys and signatures.
#include <jx/crypto/base58.hpp>
#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/ripemd160.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/optional_delegate.hpp>
#include <jx/variant_object.hpp>

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace jx::crypto {

namespace config {
inline constexpr const char* public_key_legacy_prefix = "ZUL";
inline constexpr const char* public_key_base_prefix = "PUB";
inline constexpr const char* public_key_prefix[] = {"K1", "R1", "WA"};
inline constexpr const char* private_key_base_prefix = "PVT";
inline constexpr const char* private_key_prefix[] = {"K1", "R1"};
inline constexpr const char* signature_base_prefix = "SIG";
inline constexpr const char* signature_prefix[] = {"K1", "R1", "WA"};
}  // namespace config

/// The payload of every tagged text form: the data, then the check.
template <typename DataType>
struct checksummed_data {
   uint32_t check = 0;
   DataType data{};

   checksummed_data() = default;
   checksummed_data(const checksummed_data&) = default;
   checksummed_data& operator=(const checksummed_data&) = default;
   /// Plain key bytes may be a secret: they are wiped when the record goes.
   ~checksummed_data() {
      if constexpr (std::is_trivially_copyable_v<DataType>) OPENSSL_cleanse(static_cast<void*>(&data), sizeof(data));
   }

   /// First four bytes of RIPEMD-160 over the packed data and then the prefix (when
   /// given, without its terminator), read little-endian.
   static uint32_t calculate_checksum(const DataType& data, const char* prefix = nullptr) {
      jx::ripemd160::encoder encoder;
      jx::raw::pack(encoder, data);
      if (prefix != nullptr) encoder.write(prefix, std::strlen(prefix));
      const jx::ripemd160 digest = encoder.result();
      uint32_t check;
      std::memcpy(&check, digest.data(), sizeof(check));
      return check;
   }
};

namespace detail {

/// Index of alternative T in the variant Storage.
template <typename Storage, typename T, size_t I = 0>
constexpr size_t index_of() {
   static_assert(I < std::variant_size_v<Storage>, "type is no alternative of the variant");
   if constexpr (std::is_same_v<std::variant_alternative_t<I, Storage>, T>) return I;
   else return index_of<Storage, T, I + 1>();
}

template <typename T>
concept has_data_member = requires(const T& t) { t._data; };

/// What the text form carries for an alternative: a shim's bytes, else the value itself.
template <typename KeyType>
struct key_data {
   using type = KeyType;
   static const KeyType& of(const KeyType& k) { return k; }
   static KeyType make(const KeyType& d) { return d; }
};
template <has_data_member KeyType>
struct key_data<KeyType> {
   using type = std::remove_cvref_t<decltype(std::declval<const KeyType&>()._data)>;
   static const type& of(const KeyType& k) { return k._data; }
   static KeyType make(const type& d) {
      KeyType k;
      k._data = d;
      return k;
   }
};

/// Wipes a byte buffer when it goes: packed keys may hold secrets.
struct wiped_bytes {
   std::vector<char> bytes;
   ~wiped_bytes() {
      if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
   }
};

}  // namespace detail

/// Writes one alternative of Storage in the tagged form, less the base prefix: kind tag,
/// "_", Base58 of the packed checksummed data. The alternative at DefaultPosition is
/// written untagged, its check without the tag. A set yield callback is called after
/// each step and handed to the Base58 encoder.
template <typename Storage, const auto& Prefixes, int DefaultPosition = -1>
struct base58str_visitor {
   explicit base58str_visitor(const jx::optional_delegate<void()>& yield) : _yield(yield) {}

   template <typename KeyType>
   std::string operator()(const KeyType& key) const {
      using data_type = typename detail::key_data<KeyType>::type;
      constexpr int position = static_cast<int>(detail::index_of<Storage, KeyType>());
      constexpr bool is_default = position == DefaultPosition;

      checksummed_data<data_type> wrapper;
      wrapper.data = detail::key_data<KeyType>::of(key);
      _yield();
      wrapper.check = checksummed_data<data_type>::calculate_checksum(wrapper.data, is_default ? nullptr : Prefixes[position]);
      _yield();
      detail::wiped_bytes packed{jx::raw::pack(wrapper)};
      _yield();
      std::string data_str = jx::to_base58(packed.bytes.data(), packed.bytes.size(), _yield);
      _yield();
      if constexpr (!is_default) data_str = std::string(Prefixes[position]) + "_" + data_str;
      _yield();
      return data_str;
   }

   jx::optional_delegate<void()> _yield;
};

/// Reads the text after a base prefix and its "_": kind tag, "_", Base58 of the packed
/// checksummed data of that kind, whose check covers the kind tag. With show_text clear
/// (secret text) no failure carries any part of the text.
template <typename Storage, const auto& Prefixes>
struct suite_parser {
   static Storage apply(const std::string& text, bool show_text = true) {
      const size_t pivot = text.find('_');
      if (show_text)
         JX_ASSERT(pivot != std::string::npos, "No delimiter in data, cannot determine suite type: ${str}", ("str", text));
      else
         JX_ASSERT(pivot != std::string::npos, "No delimiter in data, cannot determine suite type: ${str}");
      const std::string prefix_str = text.substr(0, pivot);
      const std::string data_str = text.substr(pivot + 1);
      if (show_text)
         JX_ASSERT(!data_str.empty(), "Data only has suite type prefix: ${str}", ("str", text));
      else
         JX_ASSERT(!data_str.empty(), "Data only has suite type prefix: ${str}");
      return dispatch(prefix_str, data_str, show_text, std::make_index_sequence<std::variant_size_v<Storage>>{});
   }

 private:
   template <size_t... I>
   static Storage dispatch(const std::string& prefix_str, const std::string& data_str, bool show_text,
                           std::index_sequence<I...>) {
      Storage result;
      const bool matched = ((prefix_str == Prefixes[I] ? (result = parse_at<I>(data_str, show_text), true) : false) || ...);
      if (!matched) {
         if (show_text)
            JX_ASSERT(false, "No matching suite type for ${prefix}_${data}", ("prefix", prefix_str)("data", data_str));
         else
            JX_ASSERT(false, "No matching suite type for ${prefix}_${data}");
      }
      return result;
   }

   template <size_t I>
   static Storage parse_at(const std::string& data_str, bool show_text) {
      using key_type = std::variant_alternative_t<I, Storage>;
      using data_type = typename detail::key_data<key_type>::type;
      using wrapper = checksummed_data<data_type>;
      detail::wiped_bytes bin{show_text ? jx::from_base58(data_str) : jx::detail::from_base58_secret(data_str)};
      jx::datastream<const char*> unpacker(bin.bytes.data(), bin.bytes.size());
      wrapper wrapped;
      jx::raw::unpack(unpacker, wrapped);
      JX_ASSERT(!unpacker.remaining(), "decoded base58 length too long");
      const uint32_t checksum = wrapper::calculate_checksum(wrapped.data, Prefixes[I]);
      JX_ASSERT(checksum == wrapped.check);
      return Storage(std::in_place_index<I>, detail::key_data<key_type>::make(wrapped.data));
   }
};

}  // namespace jx::crypto

namespace jx {
template <typename T>
struct get_typename<jx::crypto::checksummed_data<T>> {
   static constexpr const char* name() { return "jx::crypto::checksummed_data<T>"; }
};
}  // namespace jx

JX_REFLECT_TEMPLATE((typename T), jx::crypto::checksummed_data<T>, (data)(check))
