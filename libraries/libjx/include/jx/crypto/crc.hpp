#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) in software.
//
// The register is used as given: neither function inverts it on entry or exit. For the
// standard CRC-32C of a message start from 0xffffffff and invert the result.

#include <cstddef>
#include <cstdint>

/// The register after `len` bytes, eight bytes per step (slicing-by-8).
uint32_t crc32cSlicingBy8(uint32_t crc, const void* data, size_t len);
/// The register (low 32 bits of `crc`; the high bits are ignored) after the eight
/// little-endian bytes of `v`, as the SSE4.2 crc32 instruction computes it; high half zero.
uint64_t mm_crc32_u64(uint64_t crc, uint64_t v);
