#pragma once
// Proposals of producer schedules and finalizer policies as privileged contracts make them:
// the packed inputs read from contract memory and the checks a proposal must pass before it
// is handed to the controller or the transaction context.

#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/name.hpp>
#include <korvo/chain/producer_schedule.hpp>

#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvo::chain {
class apply_context;
}

namespace korvo::chain::webassembly {

/// A finalizer as a contract hands it over: the key is still raw bytes.
struct finalizer_authority {
   std::string description;
   uint64_t weight = 0;
   std::vector<char> public_key;
};

/// A finalizer policy as a contract hands it over (format 0).
struct finalizer_policy {
   uint64_t threshold = 0;
   std::vector<finalizer_authority> finalizers;
};

inline constexpr size_t max_proposed_finalizers = 65536;
inline constexpr size_t max_finalizer_description_size = 256;

/// The legacy producer list (name and one signing key each), each entry made an authority of
/// threshold 1 with its key at weight 1.
std::vector<producer_authority> unpack_legacy_producers(std::span<const char> packed);

/// A packed list of producer authorities.
std::vector<producer_authority> unpack_producer_authorities(std::span<const char> packed);

/// What the producer checks read of the chain.
struct producer_schedule_facts {
   /// Whether "DISALLOW_EMPTY_PRODUCER_SCHEDULE" is active.
   std::function<bool()> disallow_empty_schedule;
   /// The protocol state's count of usable key kinds.
   std::function<uint32_t()> num_supported_key_types;
   std::function<bool(name)> is_account;
};

/// Refuses a schedule the chain cannot use: an empty one once that is disallowed, unknown
/// producers, unsupported (or, when asked, invalid) keys, duplicated keys, thresholds of 0 or
/// above the keys' weight, and producers named twice.
void check_proposed_producers(const std::vector<producer_authority>& producers, bool require_valid_keys,
                              const producer_schedule_facts& facts);

/// Checks the schedule against the running action's chain and hands it to the controller;
/// returns the controller's answer.
int64_t set_proposed_producers_common(apply_context& context, std::vector<producer_authority>&& producers,
                                      bool require_valid_keys);

/// Reads a packed policy of format 0 and checks it: 1 to 65,536 finalizers, short
/// descriptions, 96-byte keys that are valid points and distinct, a weight sum that fits in 64
/// bits and a threshold above half of it and not above it. The result has generation 0.
chain::finalizer_policy read_proposed_finalizer_policy(std::span<const char> packed);

/// Copies up to `length` bytes of the names, 8 bytes each, to `out`; returns the bytes copied,
/// or the full size for a length of 0.
int32_t copy_active_producers(const std::vector<name>& producers, char* out, size_t length);

}  // namespace korvo::chain::webassembly

JX_REFLECT(korvo::chain::webassembly::finalizer_authority, (description)(weight)(public_key))
JX_REFLECT(korvo::chain::webassembly::finalizer_policy, (threshold)(finalizers))
