#pragma once
// The ABI of the system account's native actions, stored unchanged in the "korvo" account row
// of every new chain. Its bytes enter the chain state (snapshots, integrity hashes), so they
// are fixed: 2132 bytes of one packed ABI definition. They are composed here at compile time
// from the table in korvo_abi.cpp (strings and lists as LEB128 length or count, then the
// items; action names as 8-byte little-endian values).

#include <array>
#include <cstddef>

namespace korvo::chain {

inline constexpr std::size_t korvo_abi_size = 2132;

/// The packed system ABI.
extern const std::array<char, korvo_abi_size> korvo_abi_bin;

}  // namespace korvo::chain
