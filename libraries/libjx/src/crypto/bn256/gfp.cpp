/*
 * Picks the field product kernel at start-up and supplies the slower field operations: inversion,
 * byte and text conversion, random limbs and the unmarshal error category. Limb 0 is the least
 * significant while byte strings are big-endian, so each conversion reverses the word order. The
 * two directions are not symmetric: unmarshal leaves a plain value that the caller must pass
 * through to_montgomery before doing arithmetic, whereas marshal_gfp leaves Montgomery form by
 * itself.
 */
#include <jx/crypto/bn256/gfp.hpp>

#include <jx/crypto/hex_pairs.hpp>

#include <gmp.h>

#include <cerrno>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <sys/random.h>

extern char** environ;

namespace bn256 {

product_kernel select_product_kernel(const char* const* envp, uint32_t max_standard_leaf, uint32_t leaf7_ebx) {
   // Presence alone selects the portable kernel, so "BN256_DISABLE_BMI2=0" disables the fast one
   // too. The character after the name must be '=' or the end, so a longer name with the same
   // prefix does not match.
   static constexpr char name[] = "BN256_DISABLE_BMI2";
   constexpr size_t name_size = sizeof name - 1;
   if (envp != nullptr)
      for (const char* const* e = envp; *e != nullptr; ++e)
         if (std::strncmp(*e, name, name_size) == 0 && ((*e)[name_size] == '=' || (*e)[name_size] == '\0'))
            return product_kernel::portable;
   // Bit 8 of EBX in CPUID leaf 7 reports BMI2 and bit 19 reports ADX; the fast kernel needs both.
   constexpr uint32_t bmi2_adx = (1u << 8) | (1u << 19);
   if (max_standard_leaf < 7 || (leaf7_ebx & bmi2_adx) != bmi2_adx)
      return product_kernel::portable;
   return product_kernel::mulx_adx;
}

namespace {
// Both outputs stay zero on other architectures, which select_product_kernel turns into the
// portable kernel. Leaf 7 is read only when leaf 0 says it exists.
void cpu_ids(uint32_t& max_leaf, uint32_t& leaf7_ebx) {
   max_leaf = 0;
   leaf7_ebx = 0;
#if defined(__x86_64__)
   unsigned a = 0, b = 0, c = 0, d = 0;
   __cpuid(0, a, b, c, d);
   max_leaf = a;
   if (max_leaf >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      leaf7_ebx = b;
   }
#endif
}

product_kernel choose_kernel() {
   uint32_t max_leaf = 0, ebx = 0;
   cpu_ids(max_leaf, ebx);
   product_kernel k = select_product_kernel(environ, max_leaf, ebx);
   return BN256_HAVE_MULX ? k : product_kernel::portable;
}

// Until this runs (another library's static initialiser multiplying first) the portable
// product is used, which gives the same values.
const product_kernel chosen_kernel = choose_kernel();
} // namespace

#if BN256_HAVE_MULX
// Has to stay below chosen_kernel: dynamic initialisers in one file run in order of definition, so
// an earlier one would read a value not yet computed.
bool detail::mulx_enabled = chosen_kernel == product_kernel::mulx_adx;
#endif

product_kernel active_product_kernel() {
#if BN256_HAVE_MULX
   return detail::mulx_enabled ? product_kernel::mulx_adx : product_kernel::portable;
#else
   return product_kernel::portable;
#endif
}

// Passes no environment, so the answer covers the processor and the build but ignores the variable
// that disables the kernel.
bool cpu_has_mulx_adx() {
   uint32_t max_leaf = 0, ebx = 0;
   cpu_ids(max_leaf, ebx);
   return BN256_HAVE_MULX && select_product_kernel(nullptr, max_leaf, ebx) == product_kernel::mulx_adx;
}

gfp gfp::invert() const {
   // The field's values here are public (curve points and pairing values of the precompiles),
   // so a variable-time inversion serves: GMP's extended Euclid on the Montgomery value aR
   // gives (aR)^-1, and one Montgomery product with R^3 turns that into a^-1 R. Zero stays
   // zero, as the power p - 2 of zero is.
   static_assert(sizeof(mp_limb_t) == sizeof(uint64_t) && GMP_NUMB_BITS == 64, "64-bit GMP limbs");
   const limbs4& a = *this;
   if ((a[0] | a[1] | a[2] | a[3]) == 0)
      return *this;
   mpz_t value, modulus, inverse;
   // The read-only views borrow the limbs without allocating, so only inverse has to be cleared.
   mpz_roinit_n(value, reinterpret_cast<const mp_limb_t*>(a.data()), 4);
   mpz_roinit_n(modulus, reinterpret_cast<const mp_limb_t*>(field::p.data()), 4);
   mpz_init2(inverse, 256);
   // mpz_export writes only as many words as the number needs; the zeros here supply the missing
   // high limbs.
   limbs4 out{};
   if (mpz_invert(inverse, value, modulus) != 0)
      mpz_export(out.data(), nullptr, -1, sizeof(uint64_t), 0, 0, inverse);
   mpz_clear(inverse);
   return gfp_mul(out, field::r3);
}

// Stores the value before judging it, so the limbs are overwritten even when an error is returned.
unmarshal_error gfp::unmarshal(std::span<const uint8_t, 32> in) {
   for (int w = 0; w < 4; ++w) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b)
         v = (v << 8) | in[size_t(w) * 8 + size_t(b)];
      (*this)[3 - w] = v;
   }
   // Compares from the top limb down; the first limb that differs decides, and running out of
   // limbs means the value is p itself.
   for (int i = 3; i >= 0; --i) {
      if ((*this)[i] < field::p[i])
         return unmarshal_error::no_error;
      if ((*this)[i] > field::p[i])
         return unmarshal_error::coordinate_exceeds_modulus;
   }
   return unmarshal_error::coordinate_equals_modulus;
}

// Prints the limbs as they are held, in 64 hex digits; a caller wanting the plain value applies
// from_montgomery first.
std::string gfp::string() const {
   // The limbs from the most significant, each from its most significant byte.
   unsigned char bytes[32];
   for (int i = 3; i >= 0; --i)
      for (int k = 0; k < 8; ++k) bytes[(3 - i) * 8 + k] = static_cast<unsigned char>((*this)[i] >> (56 - 8 * k));
   std::string out(64, '\0');
   jx::write_hex(out.data(), bytes, sizeof bytes);
   return out;
}

gfp new_gfp(int64_t x) {
   if (x >= 0)
      return to_montgomery(limbs4{uint64_t(x), 0, 0, 0});
   // |x| without overflow for INT64_MIN.
   uint64_t magnitude = uint64_t(0) - uint64_t(x);
   // For x = -3 the magnitude is 3, and the field negation yields p - 3.
   return gfp_neg(to_montgomery(limbs4{magnitude, 0, 0, 0}));
}

void marshal_gfp(const gfp& a, std::span<uint8_t, 32> out) {
   limbs4 plain = from_montgomery(a);
   for (int w = 0; w < 4; ++w) {
      uint64_t v = plain[3 - w];
      for (int b = 7; b >= 0; --b) {
         out[size_t(w) * 8 + size_t(b)] = uint8_t(v);
         v >>= 8;
      }
   }
}

limbs4 random_255() {
   uint8_t bytes[32];
   size_t got = 0;
   // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
   // carries on from what it already has.
   while (got < sizeof bytes) {
      ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0) {
         if (errno == EINTR)
            continue;
         throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      got += size_t(n);
   }
   limbs4 out{};
   for (int w = 0; w < 4; ++w)
      for (int b = 0; b < 8; ++b)
         out[size_t(w)] = (out[size_t(w)] << 8) | bytes[size_t(w) * 8 + size_t(b)];
   // Clearing the top bit bounds the result below 2^255; it is not reduced modulo the group order.
   out[3] &= ~(uint64_t(1) << 63);
   return out;
}

namespace {
class unmarshal_category_impl final : public std::error_category {
 public:
   const char* name() const noexcept override { return "unmarshall"; }
   std::string message(int value) const override {
      switch (value) {
      case int(unmarshal_error::coordinate_exceeds_modulus): return "coordinate exceeds modulus";
      case int(unmarshal_error::coordinate_equals_modulus): return "coordinate equal modulus";
      case int(unmarshal_error::malformed_point): return "malformed point";
      default: return "(unrecognized error)";
      }
   }
};
} // namespace

const std::error_category& unmarshal_category() noexcept {
   // Error codes compare categories by address, so there must be a single instance; a local static
   // also makes it usable from other static initialisers.
   static const unmarshal_category_impl category;
   return category;
}

std::error_code make_error_code(unmarshal_error e) noexcept { return {int(e), unmarshal_category()}; }

} // namespace bn256
