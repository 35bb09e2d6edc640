#pragma once
// Header extension 1: a new producer schedule announced by a block, in the form with
// block signing authorities. Packed as the schedule: version (4 bytes), then the counted
// producers (name and authority each). Neither version nor producers are checked here.

#include <korvo/chain/producer_schedule.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <vector>

namespace korvo::chain {

struct producer_schedule_change_extension : producer_authority_schedule {
   static constexpr uint16_t extension_id() { return 1; }
   static constexpr bool enforce_unique() { return true; }

   producer_schedule_change_extension() = default;
   explicit producer_schedule_change_extension(const producer_authority_schedule& sched)
       : producer_authority_schedule(sched) {}
};

}  // namespace korvo::chain

JX_REFLECT_DERIVED(korvo::chain::producer_schedule_change_extension, (korvo::chain::producer_authority_schedule), )

namespace jx::raw {
/// Decodes the data of an extension entry: one extension from the start of the bytes
/// (anything after it is ignored); a failure carries the type's message from the record
/// reader and once more from this whole-buffer read.
template <>
korvo::chain::producer_schedule_change_extension unpack<korvo::chain::producer_schedule_change_extension>(
    const std::vector<char>& bytes);
}  // namespace jx::raw
