// CityHash: the library's own values (its 128-bit convention included) and the paths by length.
#include <jx/crypto/city.hpp>
#include <jx/crypto/crc.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k_mul = 0x9ddfea08eb382d69ULL;

std::string pattern(size_t n, unsigned seed = 11) {
   std::string s(n, '\0');
   for (size_t i = 0; i < n; ++i)
      s[i] = static_cast<char>((i * 37 + seed) & 0xff);
   return s;
}

// The pair mix as this library defines it (first argument is the high word).
uint64_t pair_mix(uint64_t u, uint64_t v) {
   uint64_t a = (u ^ v) * k_mul;
   a ^= a >> 47;
   uint64_t b = (u ^ a) * k_mul;
   b ^= b >> 47;
   return b * k_mul;
}

TEST(city, known_values_of_abc_and_empty) {
   EXPECT_EQ(jx::city_hash64("", 0), k2);
   EXPECT_EQ(jx::city_hash64("abc", 3), 0x24a5b3a074e7f369ULL);
   EXPECT_EQ(jx::city_hash32("abc", 3), 0x2f635ec7u);
   const jx::uint128 h = jx::city_hash128("abc", 3);
   EXPECT_EQ(h.hi, 0x1f7f75b9fae331f8ULL);
   EXPECT_EQ(h.lo, 0xee7b6a411d9fbda5ULL);
}

TEST(city, the_seeded_64_bit_forms_are_the_pair_mix_of_the_plain_hash) {
   for (size_t n : {0u, 3u, 16u, 40u, 64u, 65u, 300u}) {
      SCOPED_TRACE(n);
      const std::string s = pattern(n);
      const uint64_t plain = jx::city_hash64(s.data(), n);
      EXPECT_EQ(jx::CityHash64WithSeeds(s.data(), n, 5, 7), pair_mix(plain - 5, 7));
      EXPECT_EQ(jx::CityHash64WithSeed(s.data(), n, 7), jx::CityHash64WithSeeds(s.data(), n, k2, 7));
   }
}

// Every length from 0 to 300 reads only its own bytes: a copy at another address, with
// different bytes around it, hashes the same; every byte of the input matters.
TEST(city, each_length_reads_exactly_its_bytes) {
   const std::string base = pattern(300);
   std::vector<char> shifted(300 + 64, '\x5a');
   for (size_t n = 0; n <= 300; ++n) {
      SCOPED_TRACE(n);
      std::memcpy(shifted.data() + 7, base.data(), n);
      const char* a = base.data();
      const char* b = shifted.data() + 7;
      EXPECT_EQ(jx::city_hash32(a, n), jx::city_hash32(b, n));
      EXPECT_EQ(jx::city_hash64(a, n), jx::city_hash64(b, n));
      EXPECT_EQ(jx::city_hash128(a, n), jx::city_hash128(b, n));
      EXPECT_EQ(jx::city_hash_crc_256(a, n), jx::city_hash_crc_256(b, n));
      for (size_t pos : {size_t(0), n / 2, n - 1}) {
         if (n == 0)
            break;
         std::string flipped(base.data(), n);
         flipped[pos] = static_cast<char>(flipped[pos] ^ 0x01);
         EXPECT_NE(jx::city_hash64(a, n), jx::city_hash64(flipped.data(), n)) << "byte " << pos;
         EXPECT_NE(jx::city_hash128(a, n), jx::city_hash128(flipped.data(), n)) << "byte " << pos;
         EXPECT_NE(jx::city_hash_crc_256(a, n), jx::city_hash_crc_256(flipped.data(), n)) << "byte " << pos;
      }
   }
}

TEST(city, hash32_reads_short_inputs_as_signed_bytes) {
   // 0xff is -1 as a signed byte; 255 as unsigned would give another value. Both values below
   // follow from the signed reading.
   const char ff = static_cast<char>(0xff);
   const char one = 0x01;
   EXPECT_NE(jx::city_hash32(&ff, 1), jx::city_hash32(&one, 1));
   // The byte enters as b = b * c1 + v with v sign-extended: 0xffffffff for 0xff.
   // Recompute that path here to pin the signedness.
   const auto fmix = [](uint32_t h) {
      h ^= h >> 16;
      h *= 0x85ebca6b;
      h ^= h >> 13;
      h *= 0xc2b2ae35;
      h ^= h >> 16;
      return h;
   };
   const auto rot = [](uint32_t v, int s) { return (v >> s) | (v << (32 - s)); };
   const auto mur = [&](uint32_t a, uint32_t h) {
      a *= 0xcc9e2d51;
      a = rot(a, 17);
      a *= 0x1b873593;
      h ^= a;
      h = rot(h, 19);
      return h * 5 + 0xe6546b64;
   };
   const uint32_t b_signed = 0xffffffffu, c_signed = 9u ^ b_signed;
   EXPECT_EQ(jx::city_hash32(&ff, 1), fmix(mur(b_signed, mur(1, c_signed))));
   const uint32_t b_unsigned = 255u, c_unsigned = 9u ^ b_unsigned;
   EXPECT_NE(jx::city_hash32(&ff, 1), fmix(mur(b_unsigned, mur(1, c_unsigned))));
}

TEST(city, hashes_spread_over_the_length_paths) {
   // Lengths that sit on each side of every path threshold give distinct values for
   // inputs that share their prefix: no path ignores its tail.
   std::set<uint64_t> seen64;
   std::set<uint32_t> seen32;
   std::set<std::pair<uint64_t, uint64_t>> seen128;
   const std::string s = pattern(1100);
   const size_t lengths[] = {0,  1,  3,  4,  5,  7,  8,  12, 13,  16,  17,  24,  25,  32,  33,  64,
                             65, 127, 128, 129, 159, 160, 161, 239, 240, 241, 256, 900, 901, 1100};
   for (size_t n : lengths) {
      seen64.insert(jx::city_hash64(s.data(), n));
      seen32.insert(jx::city_hash32(s.data(), n));
      const jx::uint128 h = jx::city_hash128(s.data(), n);
      seen128.insert({h.hi, h.lo});
   }
   EXPECT_EQ(seen64.size(), std::size(lengths));
   EXPECT_EQ(seen32.size(), std::size(lengths));
   EXPECT_EQ(seen128.size(), std::size(lengths));
}

TEST(city, hash128_seeds_from_the_first_sixteen_bytes) {
   for (size_t n : {16u, 17u, 40u, 143u, 144u, 300u}) {
      SCOPED_TRACE(n);
      const std::string s = pattern(n);
      uint64_t w0, w1;
      std::memcpy(&w0, s.data(), 8);
      std::memcpy(&w1, s.data() + 8, 8);
      EXPECT_EQ(jx::city_hash128(s.data(), n),
                jx::CityHash128WithSeed(s.data() + 16, n - 16, jx::uint128(w0, w1 + k0)));
   }
   const std::string s = pattern(15);
   EXPECT_EQ(jx::city_hash128(s.data(), 15),
             jx::CityHash128WithSeed(s.data(), 15, jx::uint128(k0, 0xb492b66fbe98f273ULL)));
   // The two halves of the seed are not interchangeable.
   const std::string t = pattern(200);
   EXPECT_NE(jx::CityHash128WithSeed(t.data(), 200, jx::uint128(1, 2)),
             jx::CityHash128WithSeed(t.data(), 200, jx::uint128(2, 1)));
}

TEST(city, crc256_short_inputs_are_padded_and_seeded_by_length) {
   const std::string s = pattern(240);
   // 239 bytes go through the padded path, 240 do not.
   std::string padded = s.substr(0, 239) + std::string(1, '\0');
   EXPECT_NE(jx::city_hash_crc_256(s.data(), 239), jx::city_hash_crc_256(padded.data(), 240));
   // Trailing zeros change the result through the length seed.
   std::string with_zero = s.substr(0, 100) + std::string(1, '\0');
   EXPECT_NE(jx::city_hash_crc_256(s.data(), 100), jx::city_hash_crc_256(with_zero.data(), 101));
   // The array form and the pointer form agree.
   uint64_t words[4];
   jx::CityHashCrc256(s.data(), 240, words);
   const auto arr = jx::city_hash_crc_256(s.data(), 240);
   for (int i = 0; i < 4; ++i)
      EXPECT_EQ(words[i], arr[i]);
}

TEST(city, crc128_switches_to_the_crc_path_above_900_bytes) {
   const std::string s = pattern(2000);
   for (size_t n : {0u, 16u, 500u, 900u}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(jx::city_hash_crc_128(s.data(), n), jx::city_hash128(s.data(), n));
      EXPECT_EQ(jx::CityHashCrc128WithSeed(s.data(), n, jx::uint128(3, 4)),
                jx::CityHash128WithSeed(s.data(), n, jx::uint128(3, 4)));
   }
   for (size_t n : {901u, 1000u, 2000u}) {
      SCOPED_TRACE(n);
      const auto r = jx::city_hash_crc_256(s.data(), n);
      const jx::uint128 h = jx::city_hash_crc_128(s.data(), n);
      EXPECT_EQ(h.hi, r[2]);
      EXPECT_EQ(h.lo, r[3]);
      EXPECT_NE(h, jx::city_hash128(s.data(), n));

      const jx::uint128 seed(3, 4);
      const uint64_t u = seed.hi + r[0];
      const uint64_t v = seed.lo + r[1];
      const jx::uint128 seeded = jx::CityHashCrc128WithSeed(s.data(), n, seed);
      EXPECT_EQ(seeded.hi, pair_mix(u, v + r[2]));
      EXPECT_EQ(seeded.lo, pair_mix((v >> 32) | (v << 32), u * k0 + r[3]));
   }
}

} // namespace
