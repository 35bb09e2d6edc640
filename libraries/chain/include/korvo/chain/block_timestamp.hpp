#pragma once
// The time of a block: whole slots of a fixed length counted from a fixed epoch. Blocks
// use 500 ms slots from 2000-01-01T00:00:00 UTC (block_timestamp_type).
//
// Packed: the slot as 4 bytes little-endian (reflection gives the readers of every stream
// kind, with "slot" and "korvo::chain::block_timestamp_type" in their failure messages).
// Dynamic: the ISO text of the slot's start, with milliseconds (2000-01-01T00:00:00.500).

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/time.hpp>

#include <cstdint>
#include <limits>

namespace jx {
class variant;
}

namespace korvo::chain {

template <uint16_t IntervalMs, uint64_t EpochMs>
class block_timestamp {
 public:
   static constexpr uint16_t block_interval_ms = IntervalMs;
   static constexpr uint64_t block_timestamp_epoch = EpochMs;

   constexpr block_timestamp() = default;
   constexpr explicit block_timestamp(uint32_t s) : slot(s) {}
   /// The slot that holds `t`. Never fails: a time before the epoch wraps in unsigned
   /// arithmetic and a slot beyond 32 bits keeps its low bits, as stored data expects.
   constexpr block_timestamp(const jx::time_point& t) { set_time_point(t); }  // NOLINT: converts like a time
   constexpr block_timestamp(const jx::time_point_sec& t) { set_time_point(jx::time_point(t)); }  // NOLINT

   static constexpr block_timestamp maximum() { return block_timestamp(std::numeric_limits<uint32_t>::max()); }
   static constexpr block_timestamp min() { return block_timestamp(0); }

   /// The following slot; the last slot has none.
   constexpr block_timestamp next() const { return block_timestamp(slot + 1); }

   /// The start of the slot, exact in 64 bits for every slot.
   constexpr jx::time_point to_time_point() const {
      const uint64_t ms = static_cast<uint64_t>(slot) * IntervalMs + EpochMs;
      return jx::time_point(jx::microseconds(static_cast<int64_t>(ms * 1000)));
   }
   constexpr operator jx::time_point() const { return to_time_point(); }  // NOLINT

   friend constexpr bool operator==(const block_timestamp&, const block_timestamp&) = default;
   friend constexpr auto operator<=>(const block_timestamp&, const block_timestamp&) = default;

   uint32_t slot = 0;

 private:
   constexpr void set_time_point(const jx::time_point& t) {
      const int64_t ms = t.time_since_epoch().count() / 1000;  // toward zero
      const uint64_t since_epoch = static_cast<uint64_t>(ms) - EpochMs;
      slot = static_cast<uint32_t>(since_epoch / IntervalMs);
   }
};

using block_timestamp_type = block_timestamp<500, 946684800000ull>;

/// The ISO text of the slot's start ("2000-01-01T00:00:00.000").
void to_variant(const block_timestamp_type& t, jx::variant& v);
/// Text of a time (extended or compact ISO form), taken down to the start of its slot.
void from_variant(const jx::variant& v, block_timestamp_type& t);

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::block_timestamp_type, (slot))

namespace jx {
using korvo::chain::from_variant;
using korvo::chain::to_variant;
}  // namespace jx
