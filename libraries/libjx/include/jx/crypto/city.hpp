#pragma once
// CityHash 1.1, fast non-cryptographic hashes. 128-bit values are jx::uint128 with the first
// word of a pair in `hi`: this changes every result that mixes a pair down to 64 bits, so the
// 128-bit, seeded and CRC variants (and city_hash64 above 64 bytes) differ from other CityHash
// code. Stored ids depend on these exact values.

#include <jx/uint128.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace jx {

uint32_t city_hash32(const char* data, size_t len);
uint64_t city_hash64(const char* data, size_t len);
/// CityHash64WithSeeds(data, len, k2, seed).
uint64_t CityHash64WithSeed(const char* data, size_t len, uint64_t seed);
/// The pair mix of (city_hash64(data, len) - seed0, seed1).
uint64_t CityHash64WithSeeds(const char* data, size_t len, uint64_t seed0, uint64_t seed1);

uint128 CityHash128WithSeed(const char* data, size_t len, uint128 seed);
uint128 city_hash128(const char* data, size_t len);

/// Same as CityHash128WithSeed up to 900 bytes; above, built on the CRC-256.
uint128 CityHashCrc128WithSeed(const char* data, size_t len, uint128 seed);
uint128 city_hash_crc_128(const char* data, size_t len);
/// Writes four words at `result`.
void CityHashCrc256(const char* data, size_t len, uint64_t* result);
std::array<uint64_t, 4> city_hash_crc_256(const char* data, size_t len);

} // namespace jx
