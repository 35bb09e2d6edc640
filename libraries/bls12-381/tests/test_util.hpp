/*
 * Turns hex text and small integers into field elements, draws repeatable random inputs and reads
 * files for the tests. Values are parsed into limbs and then moved to Montgomery form, so tests
 * can state plain numbers. Each random draw advances one shared generator state, so the seed and
 * the order of draws together fix the values.
 */
#pragma once
// Helpers shared by the BLS12-381 tests.

#include <bls12-381/bls12-381.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace bls_test {

using namespace bls12_381;

// Big-endian hex (optional 0x) into 6 limbs, least significant first.
inline std::array<uint64_t, 6> limbs_from_hex(std::string h) {
   if (h.rfind("0x", 0) == 0) h = h.substr(2);
   std::array<uint64_t, 6> out{};
   size_t limb = 0;
   // Takes 16 digits at a time from the right, so a one followed by 16 zeros gives limbs 0 and 1.
   // Digits beyond 96 are ignored, and an empty string gives zero.
   for (size_t end = h.size(); end > 0 && limb < 6; ++limb) {
      const size_t start = end >= 16 ? end - 16 : 0;
      out[limb] = std::stoull(h.substr(start, end - start), nullptr, 16);
      end = start;
   }
   return out;
}

// A canonical field value given in hex, in Montgomery form.
inline fp fp_hex(const std::string& h) { return fp(limbs_from_hex(h)).toMont(); }

inline fp fp_int(uint64_t v) { return fp(std::array<uint64_t, 6>{v, 0, 0, 0, 0, 0}).toMont(); }

// "c0,c1" as an fp2.
inline fp2 fp2_hex(const std::string& s) {
   // Without a comma both parts become the whole string, because npos + 1 wraps to 0.
   const auto comma = s.find(',');
   return fp2({fp_hex(s.substr(0, comma)), fp_hex(s.substr(comma + 1))});
}

inline std::string hex_of(std::span<const uint8_t> b) {
   static const char* d = "0123456789abcdef";
   std::string out;
   for (uint8_t c : b) {
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
   }
   return out;
}

class rng {
 public:
   explicit rng(uint64_t seed) : gen_(seed) {}
   uint64_t next() { return gen_(); }
   fp element() {
      for (;;) {
         // The mask leaves 5 * 64 + 61 = 381 bits, the length of p, and values not below p are
         // drawn again.
         fp f(std::array<uint64_t, 6>{next(), next(), next(), next(), next(), next() & 0x1fffffffffffffffULL});
         if (f.isValid()) return f;
      }
   }
   fp2 element2() { return fp2({element(), element()}); }
   fp6 element6() { return fp6({element2(), element2(), element2()}); }
   fp12 element12() { return fp12({element6(), element6()}); }
   std::array<uint64_t, 4> scalar() {
      // The mask keeps the value below 2^254 and so below r, with no retry.
      return {next(), next(), next(), next() & 0x3fffffffffffffffULL};
   }

 private:
   std::mt19937_64 gen_;
};

inline std::string testdata_path(const std::string& rel) { return std::string(BRIVON_TESTDATA_DIR) + "/" + rel; }

inline bool read_file(const std::string& path, std::string& out) {
   std::ifstream in(path);
   // A file that cannot be opened leaves out unchanged.
   if (!in) return false;
   std::stringstream ss;
   ss << in.rdbuf();
   out = ss.str();
   return true;
}

} // namespace bls_test
