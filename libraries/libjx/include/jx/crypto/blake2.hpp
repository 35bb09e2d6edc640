#pragma once
// The BLAKE2b compression function F with a caller-chosen number of rounds.

#include <jx/optional_delegate.hpp>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace jx {

enum class blake2b_error : int32_t {
   invalid_input_size = 0,
};

struct blake2b_state {
   uint64_t h[8];
   uint64_t t[2];
   /// f[0] all ones for a final block, zero otherwise; f[1] unused and zero.
   uint64_t f[2];
};

/// Message schedule; round i uses row i mod 10 (rows 10 and 11 repeat rows 0 and 1).
extern const uint8_t blake2b_sigma[12][16];

/// Working storage of one compression.
class blake2b_wrapper {
public:
   /// Compresses one 128-byte block into state->h with `rounds` rounds. `yield` runs after
   /// every round whose zero-based index is not a multiple of 100; whatever it throws leaves
   /// at once.
   void blake2b_compress(blake2b_state* state, const unsigned char* block, size_t rounds,
                         const optional_delegate<void()>& yield);

   /// Loads the message words and the working vector (the steps before the rounds).
   void blake2b_compress_init(blake2b_state* state, const unsigned char* block, size_t rounds);
   /// Folds the working vector into state->h (the step after the rounds).
   void blake2b_compress_end(blake2b_state* state);

private:
   void round(size_t r) noexcept;

   uint64_t m[16];
   uint64_t v[16];
   size_t round_count = 0;
};

/// F on h (64 bytes), m (128), t0 (8), t1 (8), all little-endian words, and the final flag.
/// Returns the new h (64 bytes) or invalid_input_size when a size differs.
std::variant<blake2b_error, std::vector<char>> blake2b(uint32_t rounds, const std::vector<char>& h,
                                                       const std::vector<char>& m,
                                                       const std::vector<char>& t0,
                                                       const std::vector<char>& t1, bool f,
                                                       const optional_delegate<void()>& yield);

} // namespace jx
