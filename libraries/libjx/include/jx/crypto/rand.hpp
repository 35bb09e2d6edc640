#pragma once
// Bytes from the crypto library's cryptographic random generator.

namespace jx {

/// Fills `count` (>= 0) bytes; throws jx::exception when the generator fails.
void rand_bytes(char* buf, int count);
/// The same generator and checks as rand_bytes.
void rand_pseudo_bytes(char* buf, int count);

} // namespace jx
