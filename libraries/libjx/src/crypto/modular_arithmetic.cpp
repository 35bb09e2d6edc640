#include <jx/crypto/modular_arithmetic.hpp>

#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace jx {

namespace {

// GMP integers for the length of one call, released on every way out.
struct mpz_holder {
   mpz_t value;
   mpz_holder() { mpz_init(value); }
   ~mpz_holder() { mpz_clear(value); }
   mpz_holder(const mpz_holder&) = delete;
   mpz_holder& operator=(const mpz_holder&) = delete;
};

void import_big_endian(mpz_t out, const std::vector<char>& bytes) {
   if (bytes.empty()) {
      mpz_set_ui(out, 0);
      return;
   }
   mpz_import(out, bytes.size(), /*order=*/1, /*size=*/1, /*endian=*/1, /*nails=*/0, bytes.data());
}

} // namespace

std::size_t modexp_step_bits(std::size_t modulus_bytes) {
   // The cost of a modular squaring grows about as the size to the power 1.5.
   const double limbs = double((std::max<std::size_t>(modulus_bytes, 1) + 7) / 8);
   const double bits = 1024.0 * std::pow(32.0 / limbs, 1.5);
   // Below 8 bits a step would spend more on entering and leaving GMP's exponentiation than on
   // the work itself.
   return bits >= 1024 ? 1024 : bits <= 8 ? 8 : static_cast<std::size_t>(bits);
}

std::variant<modular_arithmetic_error, std::vector<char>> modexp(const std::vector<char>& base,
                                                                 const std::vector<char>& exponent,
                                                                 const std::vector<char>& modulus) {
   return modexp(base, exponent, modulus, nullptr);
}

std::variant<modular_arithmetic_error, std::vector<char>> modexp(const std::vector<char>& base,
                                                                 const std::vector<char>& exponent,
                                                                 const std::vector<char>& modulus,
                                                                 const optional_delegate<void()>& yield) {
   if (modulus.empty())
      return modular_arithmetic_error::empty_modulus;

   std::vector<char> result(modulus.size(), 0);

   mpz_holder b, e, m, r;
   import_big_endian(m.value, modulus);
   // A zero modulus would make GMP divide by zero.
   if (mpz_sgn(m.value) == 0)
      return result;
   import_big_endian(b.value, base);
   import_big_endian(e.value, exponent);
   if (!yield) {
      mpz_powm(r.value, b.value, e.value, m.value);
   } else {
      // Left to right over windows of the exponent: r = r^(2^w) * b^window mod m per step.
      mpz_holder window, part, shift;
      const size_t bits = mpz_sgn(e.value) == 0 ? 0 : mpz_sizeinbase(e.value, 2);
      mpz_set_ui(r.value, 1);
      mpz_mod(r.value, r.value, m.value);
      size_t done = 0;
      const size_t step = modexp_step_bits(modulus.size());
      const size_t first = bits % step == 0 ? step : bits % step;
      for (size_t width = first; done < bits; done += width, width = step) {
         const size_t low = bits - done - width;
         mpz_tdiv_q_2exp(window.value, e.value, low);
         mpz_fdiv_r_2exp(window.value, window.value, width);
         if (done != 0) {
            mpz_set_ui(shift.value, 0);
            mpz_setbit(shift.value, width);
            mpz_powm(r.value, r.value, shift.value, m.value);
         }
         mpz_powm(part.value, b.value, window.value, m.value);
         mpz_mul(r.value, r.value, part.value);
         mpz_mod(r.value, r.value, m.value);
         yield();
      }
   }

   // r < modulus, so it fits; it is right-aligned and the leading bytes stay zero.
   const size_t bytes_needed = (mpz_sizeinbase(r.value, 2) + 7) / 8;
   if (mpz_sgn(r.value) != 0 && bytes_needed <= result.size()) {
      size_t written = 0;
      mpz_export(result.data() + (result.size() - bytes_needed), &written, 1, 1, 1, 0, r.value);
   }
   return result;
}

} // namespace jx
