#pragma once
// Producer schedules: producer authorities and the versioned schedules made of them, and
// the legacy schedule with one key per producer. The in-database forms that the global
// property row keeps are in <korvo/chain/shared_producer_schedule.hpp>.
//
// Packed and dynamic-value forms come from the reflection below. None of them checks the
// content (versions, order, duplicates, thresholds); that is left to the code that proposes
// or applies a schedule.

#include <korvo/chain/authority.hpp>
#include <korvo/chain/block_signing_authority.hpp>
#include <korvo/chain/name.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

namespace legacy {

/// A producer with the one key that signs its blocks.
struct producer_key {
   name producer_name;
   jx::crypto::public_key block_signing_key;

   friend bool operator==(const producer_key& a, const producer_key& b) {
      return a.producer_name == b.producer_name && a.block_signing_key == b.block_signing_key;
   }
   friend bool operator!=(const producer_key& a, const producer_key& b) { return !(a == b); }
};

/// The older schedule form, still carried by every block header as `new_producers`.
struct producer_schedule_type {
   uint32_t version = 0;
   std::vector<producer_key> producers;

   friend bool operator==(const producer_schedule_type& a, const producer_schedule_type& b) {
      return a.version == b.version && a.producers == b.producers;
   }
   friend bool operator!=(const producer_schedule_type& a, const producer_schedule_type& b) { return !(a == b); }
};

}  // namespace legacy

/// A producer and the keys that may sign its blocks.
struct producer_authority {
   name producer_name;
   block_signing_authority authority;

   /// The form in which the ABI serializer shows a variant: the alternative's type name
   /// ("block_signing_authority_v0") instead of its index.
   jx::variant get_abi_variant() const;

   /// Names first, then the authorities (same alternative, equal alternatives).
   friend bool operator==(const producer_authority& a, const producer_authority& b) {
      return a.producer_name == b.producer_name && a.authority == b.authority;
   }
   friend bool operator!=(const producer_authority& a, const producer_authority& b) { return !(a == b); }
};

struct shared_producer_authority_schedule;

/// A versioned, ordered list of producers; the position in the list picks the producer of a
/// block slot, so every form keeps the order.
struct producer_authority_schedule {
   uint32_t version = 0;
   std::vector<producer_authority> producers;

   producer_authority_schedule() = default;
   producer_authority_schedule(uint32_t v, std::vector<producer_authority> p) : version(v), producers(std::move(p)) {}
   /// Every legacy producer gets threshold 1 and its one key with weight 1.
   explicit producer_authority_schedule(const legacy::producer_schedule_type& old);

   /// The plain form of a stored schedule (every stored key converted back).
   static producer_authority_schedule from_shared(const shared_producer_authority_schedule& src);

   friend bool operator==(const producer_authority_schedule& a, const producer_authority_schedule& b) {
      return a.version == b.version && a.producers == b.producers;
   }
   friend bool operator!=(const producer_authority_schedule& a, const producer_authority_schedule& b) {
      return !(a == b);
   }
};

/// An entry of a producer list difference: the position and the producer placed there.
using producer_insertion = std::pair<uint16_t, producer_authority>;

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::legacy::producer_key, (producer_name)(block_signing_key))
JX_REFLECT(korvo::chain::legacy::producer_schedule_type, (version)(producers))
JX_REFLECT(korvo::chain::producer_authority, (producer_name)(authority))
JX_REFLECT(korvo::chain::producer_authority_schedule, (version)(producers))

namespace jx::raw {

/// A list of producer authorities is checked whole (every count and length, through a
/// size count) before its first byte is written, so a refused list leaves nothing of
/// itself in a file. Same exceptions and texts as the element writers.
template <typename Stream>
void pack(Stream& s, const std::vector<korvo::chain::producer_authority>& producers) {
   if constexpr (!std::is_same_v<Stream, datastream<size_t>>) (void)raw::pack_size(producers);
   if (!(producers.size() <= MAX_NUM_ARRAY_ELEMENTS))
      detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(producers.size()));
   for (const auto& p : producers) raw::pack(s, p);
}

}  // namespace jx::raw
