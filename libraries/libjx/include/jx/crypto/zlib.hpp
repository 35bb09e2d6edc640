#pragma once
// zlib (RFC 1950) compression of a byte string.

#include <string>

namespace jx {

/// The complete zlib stream of `in` at the default level, 15-bit window; empty input still
/// gives a full (8-byte) stream.
std::string zlib_compress(const std::string& in);

} // namespace jx
