#pragma once
// The chain's consensus parameters (two versions), their check, and the packed selections
// through which privileged contracts read or change single parameters by entry id.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/builtin_protocol_feature.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant_object.hpp>

#include <bitset>
#include <cstdint>
#include <typeinfo>
#include <variant>
#include <vector>

namespace korvo::chain {

/// Consensus parameters, first version. Every field starts at 0; the genesis state
/// supplies the chain's real defaults.
struct chain_config_v0 {
   /// Entry ids of the packed selections: the fields' positions in reflected order.
   enum config_id : uint32_t {
      max_block_net_usage_id = 0,
      target_block_net_usage_pct_id,
      max_transaction_net_usage_id,
      base_per_transaction_net_usage_id,
      net_usage_leeway_id,
      context_free_discount_net_usage_num_id,
      context_free_discount_net_usage_den_id,
      max_block_cpu_usage_id,
      target_block_cpu_usage_pct_id,
      max_transaction_cpu_usage_id,
      min_transaction_cpu_usage_id,
      max_transaction_lifetime_id,
      deferred_trx_expiration_window_id,
      max_transaction_delay_id,
      max_inline_action_size_id,
      max_inline_action_depth_id,
      max_authority_depth_id,
      PARAMS_COUNT
   };

   uint64_t max_block_net_usage = 0;                  ///< bytes
   uint32_t target_block_net_usage_pct = 0;           ///< hundredths of a percent
   uint32_t max_transaction_net_usage = 0;            ///< bytes
   uint32_t base_per_transaction_net_usage = 0;       ///< bytes
   uint32_t net_usage_leeway = 0;                     ///< bytes
   uint32_t context_free_discount_net_usage_num = 0;  ///< ratio numerator
   uint32_t context_free_discount_net_usage_den = 0;  ///< ratio denominator
   uint32_t max_block_cpu_usage = 0;                  ///< microseconds
   uint32_t target_block_cpu_usage_pct = 0;           ///< hundredths of a percent
   uint32_t max_transaction_cpu_usage = 0;            ///< microseconds
   uint32_t min_transaction_cpu_usage = 0;            ///< microseconds
   uint32_t max_transaction_lifetime = 0;             ///< seconds
   uint32_t deferred_trx_expiration_window = 0;       ///< seconds
   uint32_t max_transaction_delay = 0;                ///< seconds
   uint32_t max_inline_action_size = 0;               ///< bytes
   uint16_t max_inline_action_depth = 0;
   uint16_t max_authority_depth = 0;

   /// Throws action_validate_exception naming the first rule that fails.
   void validate() const;

   friend bool operator==(const chain_config_v0&, const chain_config_v0&) = default;
};

/// Consensus parameters as the global properties hold them.
struct chain_config_v1 : chain_config_v0 {
   enum config_id : uint32_t { max_action_return_value_size_id = chain_config_v0::PARAMS_COUNT, PARAMS_COUNT };

   uint32_t max_action_return_value_size = 256;  ///< bytes

   chain_config_v1() = default;
   chain_config_v1(const chain_config_v1&) = default;
   chain_config_v1& operator=(const chain_config_v1&) = default;
   /// Replaces the base fields only.
   chain_config_v1& operator=(const chain_config_v0& base) {
      chain_config_v0::operator=(base);
      return *this;
   }

   /// The base rules first, then the return value limit.
   void validate() const;

   friend bool operator==(const chain_config_v1&, const chain_config_v1&) = default;
};

/// Decides which entry ids may be read or written on the chain at its current block:
/// the return value limit only once "ACTION_RETURN_VALUE" is active.
struct config_entry_validator {
   const builtin_feature_query& chain_controller;

   explicit config_entry_validator(const builtin_feature_query& c) : chain_controller(c) {}

   /// Refusal logs a warning; it never throws.
   bool operator()(uint32_t id) const;
};

/// One entry (id and value) of a record.
template <typename T, typename Validator>
struct data_entry {
   T& record;
   uint32_t id;
   Validator validator;

   data_entry(T& r, uint32_t i, Validator v) : record(r), id(i), validator(std::move(v)) {}
   /// Only for writing; a const record is never written to.
   data_entry(const T& r, uint32_t i, Validator v) : record(const_cast<T&>(r)), id(i), validator(std::move(v)) {}

   bool is_allowed() const { return validator(id); }
};

/// A selection of entries of a record: a count, then each id with its value.
template <typename T, typename Validator>
struct data_range {
   T& record;
   std::vector<jx::unsigned_int> ids;
   Validator validator;

   data_range(T& r, Validator v) : record(r), validator(std::move(v)) {}
   data_range(const T& r, std::vector<jx::unsigned_int> i, Validator v)
       : record(const_cast<T&>(r)), ids(std::move(i)), validator(std::move(v)) {}
};

namespace detail {

[[noreturn]] void throw_config_not_allowed(uint32_t id, const char* method);
[[noreturn]] void throw_config_no_such_id(uint32_t id, const char* method);
[[noreturn]] void throw_config_id_too_large(uint32_t id, uint32_t size, const char* method);
[[noreturn]] void throw_config_duplicate_id(uint32_t id, const char* method);

}  // namespace detail
}  // namespace korvo::chain

JX_REFLECT(korvo::chain::chain_config_v0,
           (max_block_net_usage)(target_block_net_usage_pct)(max_transaction_net_usage)(base_per_transaction_net_usage)(
               net_usage_leeway)(context_free_discount_net_usage_num)(context_free_discount_net_usage_den)(
               max_block_cpu_usage)(target_block_cpu_usage_pct)(max_transaction_cpu_usage)(min_transaction_cpu_usage)(
               max_transaction_lifetime)(deferred_trx_expiration_window)(max_transaction_delay)(max_inline_action_size)(
               max_inline_action_depth)(max_authority_depth))

JX_REFLECT_DERIVED(korvo::chain::chain_config_v1, (korvo::chain::chain_config_v0), (max_action_return_value_size))

namespace korvo::chain::detail {

/// Calls f on the chain_config_v0 field at reflected position `id` (known to be below 17).
template <typename Record, typename F>
void with_v0_field(Record& record, uint32_t id, F&& f) {
   uint32_t i = 0;
   jx::reflector<chain_config_v0>::visit([&](const char*, auto member) {
      if (i++ == id) f(record.*member);
   });
}

}  // namespace korvo::chain::detail

namespace jx {

// The selections have no registered name: their messages carry the run-time name of a
// one-alternative variant of the type, as the rest of the codec does for such types.
template <typename T, typename V>
struct get_typename<korvo::chain::data_entry<T, V>> {
   static const char* name() { return typeid(std::variant<korvo::chain::data_entry<T, V>>).name(); }
};
template <typename T, typename V>
struct get_typename<korvo::chain::data_range<T, V>> {
   static const char* name() { return typeid(std::variant<korvo::chain::data_range<T, V>>).name(); }
};

namespace raw {

template <typename V>
struct codec<korvo::chain::data_entry<korvo::chain::chain_config_v0, V>> {
   using entry = korvo::chain::data_entry<korvo::chain::chain_config_v0, V>;

   template <typename Stream>
   static void pack(Stream& s, const entry& e) {
      if (!e.is_allowed()) korvo::chain::detail::throw_config_not_allowed(e.id, "operator<<");
      if (e.id >= korvo::chain::chain_config_v0::PARAMS_COUNT)
         korvo::chain::detail::throw_config_no_such_id(e.id, "operator<<");
      korvo::chain::detail::with_v0_field(e.record, e.id, [&](const auto& field) { raw::pack(s, field); });
   }

   template <typename Stream>
   static void unpack(Stream& s, entry& e) {
      try {
         if (!e.is_allowed()) korvo::chain::detail::throw_config_not_allowed(e.id, "operator>>");
         if (e.id >= korvo::chain::chain_config_v0::PARAMS_COUNT)
            korvo::chain::detail::throw_config_no_such_id(e.id, "operator>>");
         korvo::chain::detail::with_v0_field(e.record, e.id, [&](auto& field) { raw::unpack(s, field); });
      } catch (...) {
         detail::rethrow_unpack_error(detail::type_name<entry>(), __LINE__);
      }
   }
};

template <typename V>
struct codec<korvo::chain::data_entry<korvo::chain::chain_config_v1, V>> {
   using entry = korvo::chain::data_entry<korvo::chain::chain_config_v1, V>;
   using base_entry = korvo::chain::data_entry<korvo::chain::chain_config_v0, V>;

   template <typename Stream>
   static void pack(Stream& s, const entry& e) {
      if (!e.is_allowed()) korvo::chain::detail::throw_config_not_allowed(e.id, "operator<<");
      if (e.id == korvo::chain::chain_config_v1::max_action_return_value_size_id) {
         raw::pack(s, e.record.max_action_return_value_size);
      } else {
         const base_entry b(static_cast<const korvo::chain::chain_config_v0&>(e.record), e.id, e.validator);
         raw::pack(s, b);
      }
   }

   template <typename Stream>
   static void unpack(Stream& s, entry& e) {
      try {
         if (!e.is_allowed()) korvo::chain::detail::throw_config_not_allowed(e.id, "operator>>");
         if (e.id == korvo::chain::chain_config_v1::max_action_return_value_size_id) {
            raw::unpack(s, e.record.max_action_return_value_size);
         } else {
            base_entry b(static_cast<korvo::chain::chain_config_v0&>(e.record), e.id, e.validator);
            raw::unpack(s, b);
         }
      } catch (...) {
         detail::rethrow_unpack_error(detail::type_name<entry>(), __LINE__);
      }
   }
};

template <typename T, typename V>
struct codec<korvo::chain::data_range<T, V>> {
   using range = korvo::chain::data_range<T, V>;
   using entry = korvo::chain::data_entry<T, V>;
   static constexpr uint32_t id_count = T::PARAMS_COUNT;

   template <typename Stream>
   static void pack(Stream& s, const range& r) {
      if (!(r.ids.size() <= MAX_NUM_ARRAY_ELEMENTS))
         detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
      detail::pack_varuint32(s, static_cast<uint32_t>(r.ids.size()));
      std::bitset<id_count> seen;
      for (const jx::unsigned_int& uid : r.ids) {
         const uint32_t id = uid.value;
         if (id >= id_count) korvo::chain::detail::throw_config_id_too_large(id, id_count, "operator<<");
         if (seen[id]) korvo::chain::detail::throw_config_duplicate_id(id, "operator<<");
         seen.set(id);
         detail::pack_varuint32(s, id);
         const entry e(static_cast<const T&>(r.record), id, r.validator);
         raw::pack(s, e);
      }
   }

   /// Fields that the selection does not name keep their values; bytes after the last
   /// entry are left in the stream.
   template <typename Stream>
   static void unpack(Stream& s, range& r) {
      try {
         const uint32_t count = detail::unpack_varuint32(s);
         std::bitset<id_count> seen;
         // Any count is read as given: past id_count entries a repeated id ends the loop.
         for (uint32_t i = 0; i < count; ++i) {
            const uint32_t id = detail::unpack_varuint32(s);
            if (id >= id_count) korvo::chain::detail::throw_config_id_too_large(id, id_count, "operator>>");
            if (seen[id]) korvo::chain::detail::throw_config_duplicate_id(id, "operator>>");
            seen.set(id);
            entry e(r.record, id, r.validator);
            raw::unpack(s, e);
         }
      } catch (...) {
         detail::rethrow_unpack_error(detail::type_name<range>(), __LINE__);
      }
   }
};

}  // namespace raw
}  // namespace jx
