#pragma once
// The packed header at the start of a database file: identifier, dirty flag and the
// environment of the build that created the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <jx/io/random_access_file.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <tovarix/environment.hpp>

namespace tovarix {

/// "TOVARI01" read as a little-endian 64-bit number.
inline constexpr uint64_t header_id = 0x3130495241564F54ULL;
/// Bytes reserved for the header at the start of the file; the segment follows.
inline constexpr size_t header_area_size = 1024;
/// Length of the packed header.
inline constexpr size_t packed_header_size = 784;
inline constexpr size_t dirty_byte_offset = 8;

struct db_header {
   uint64_t id = header_id;
   bool dirty = false;
   environment dbenviron;
};

/// Reads the packed header at offset 0 of `file` through the positional file reader
/// (what `chain-state` needs without opening a database). Throws jx exceptions when the
/// file cannot be opened or is shorter than the header.
db_header read_db_header(const std::filesystem::path& file);
/// The same, from a file opened already.
db_header read_db_header(const jx::random_access_file& file);

}  // namespace tovarix

JX_REFLECT(tovarix::db_header, (id)(dirty)(dbenviron))
