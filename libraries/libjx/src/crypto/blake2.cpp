#include <jx/crypto/blake2.hpp>

#include <bit>
#include <cstring>

namespace jx {

const uint8_t blake2b_sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

namespace {

constexpr uint64_t blake2b_iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

uint64_t load_le64(const unsigned char* p) noexcept {
   uint64_t w = 0;
   for (int i = 7; i >= 0; --i)
      w = (w << 8) | p[i];
   return w;
}

void store_le64(char* p, uint64_t w) noexcept {
   for (int i = 0; i < 8; ++i)
      p[i] = static_cast<char>(static_cast<unsigned char>(w >> (8 * i)));
}

inline void mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) noexcept {
   v[a] = v[a] + v[b] + x;
   v[d] = std::rotr(v[d] ^ v[a], 32);
   v[c] = v[c] + v[d];
   v[b] = std::rotr(v[b] ^ v[c], 24);
   v[a] = v[a] + v[b] + y;
   v[d] = std::rotr(v[d] ^ v[a], 16);
   v[c] = v[c] + v[d];
   v[b] = std::rotr(v[b] ^ v[c], 63);
}

} // namespace

void blake2b_wrapper::blake2b_compress_init(blake2b_state* state, const unsigned char* block, size_t rounds) {
   for (int i = 0; i < 16; ++i)
      m[i] = load_le64(block + 8 * i);
   for (int i = 0; i < 8; ++i)
      v[i] = state->h[i];
   v[8] = blake2b_iv[0];
   v[9] = blake2b_iv[1];
   v[10] = blake2b_iv[2];
   v[11] = blake2b_iv[3];
   v[12] = state->t[0] ^ blake2b_iv[4];
   v[13] = state->t[1] ^ blake2b_iv[5];
   v[14] = state->f[0] ^ blake2b_iv[6];
   v[15] = blake2b_iv[7];
   round_count = rounds;
}

void blake2b_wrapper::round(size_t r) noexcept {
   const uint8_t* s = blake2b_sigma[r % 10];
   mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
   mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
   mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
   mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
   mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
   mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
   mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
   mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

void blake2b_wrapper::blake2b_compress_end(blake2b_state* state) {
   for (int i = 0; i < 8; ++i)
      state->h[i] ^= v[i] ^ v[i + 8];
}

void blake2b_wrapper::blake2b_compress(blake2b_state* state, const unsigned char* block, size_t rounds,
                                       const optional_delegate<void()>& yield) {
   blake2b_compress_init(state, block, rounds);
   for (size_t i = 0; i < round_count; ++i) {
      round(i);
      // Lets the caller's deadline check interrupt a long run (up to 2^32 - 1 rounds).
      if (i % 100 != 0 && yield)
         yield();
   }
   blake2b_compress_end(state);
}

std::variant<blake2b_error, std::vector<char>> blake2b(uint32_t rounds, const std::vector<char>& h,
                                                       const std::vector<char>& m,
                                                       const std::vector<char>& t0,
                                                       const std::vector<char>& t1, bool f,
                                                       const optional_delegate<void()>& yield) {
   if (h.size() != 64 || m.size() != 128 || t0.size() != 8 || t1.size() != 8)
      return blake2b_error::invalid_input_size;

   blake2b_state state{};
   const auto* hb = reinterpret_cast<const unsigned char*>(h.data());
   for (int i = 0; i < 8; ++i)
      state.h[i] = load_le64(hb + 8 * i);
   state.t[0] = load_le64(reinterpret_cast<const unsigned char*>(t0.data()));
   state.t[1] = load_le64(reinterpret_cast<const unsigned char*>(t1.data()));
   state.f[0] = f ? ~uint64_t(0) : 0;
   state.f[1] = 0;

   blake2b_wrapper wrapper;
   wrapper.blake2b_compress(&state, reinterpret_cast<const unsigned char*>(m.data()), rounds, yield);

   std::vector<char> out(64);
   for (int i = 0; i < 8; ++i)
      store_le64(out.data() + 8 * i, state.h[i]);
   return out;
}

} // namespace jx
