#pragma once
// Base-field kernels of BLS12-381 and the small 64-bit primitives under them.
// Every base-field operation of the library goes through these functions.

#include <cstdint>
#include <tuple>

namespace bls12_381 {

class fp;

// z = x + y mod p (reduced inputs).
inline void _add(fp* z, const fp* x, const fp* y);
// z = x + y as a plain 384-bit integer.
inline void _ladd(fp* z, const fp* x, const fp* y);
// z = 2x mod p.
inline void _double(fp* z, const fp* x);
// z = 2x as a plain 384-bit integer.
inline void _ldouble(fp* z, const fp* x);
// z = x - y mod p.
inline void _subtract(fp* z, const fp* x, const fp* y);
// z = x - y - w mod p (reduced inputs).
inline void _subtract2(fp* z, const fp* x, const fp* y, const fp* w);
// z = x + p - y as a plain 384-bit integer: below 2p and congruent to x - y for reduced inputs.
inline void _lsubtract_p(fp* z, const fp* x, const fp* y);
// z = x - y mod 2^384.
inline void _lsubtract(fp* z, const fp* x, const fp* y);
// z = p - x without reduction (zero gives p).
inline void __negate(fp* z, const fp* x);
// z = -x mod p (zero stays zero).
inline void _negate(fp* z, const fp* x);
// Portable Montgomery product x*y*R^-1 mod p.
void __multiply(fp* z, const fp* x, const fp* y);
// The same product computed with MULX/ADCX/ADOX; needs a processor with BMI2 and ADX.
void __mul_ex(fp* z, const fp* x, const fp* y) asm("bls12_381_mul_bmi2_adx");
// z = x*x*R^-1 mod p, always through the portable routine.
void _square(fp* z, const fp* x);

namespace detail {
using multiply_fn = void (*)(fp*, const fp*, const fp*);
extern multiply_fn multiply_impl;
} // namespace detail

// Montgomery product through the routine chosen once at load time.
inline void _multiply(fp* z, const fp* x, const fp* y) { detail::multiply_impl(z, x, y); }

enum class multiply_routine { portable, bmi2_adx };

// The rule of the load-time choice: an environment entry beginning with the 16 characters
// "BLS_DISABLE_BMI2" forces the portable routine; otherwise BMI2+ADX is used when CPUID reports
// a highest standard leaf above 6 and leaf 7 EBX has bits 8 and 19 set.
multiply_routine select_multiply(const char* const* envp, int32_t max_standard_leaf, uint32_t leaf7_ebx);
// The routine that _multiply is bound to in this process.
multiply_routine active_multiply();
// True when this processor can run __mul_ex.
bool cpu_supports_bmi2_adx();

std::tuple<uint64_t, uint64_t> Add64(const uint64_t& x, const uint64_t& y, const uint64_t& carry);
std::tuple<uint64_t, uint64_t> Sub64(const uint64_t& x, const uint64_t& y, const uint64_t& borrow);
// (low, high) of a*b.
std::tuple<uint64_t, uint64_t> Mul64(const uint64_t& a, const uint64_t& b);
uint64_t madd0(const uint64_t& a, const uint64_t& b, const uint64_t& c);
std::tuple<uint64_t, uint64_t> madd1(const uint64_t& a, const uint64_t& b, const uint64_t& c);
std::tuple<uint64_t, uint64_t> madd2(const uint64_t& a, const uint64_t& b, const uint64_t& c, const uint64_t& d);
std::tuple<uint64_t, uint64_t> madd3(const uint64_t& a, const uint64_t& b, const uint64_t& c, const uint64_t& d,
                                     const uint64_t& e);
std::tuple<uint64_t, uint64_t, uint64_t> madd(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                              const uint64_t& d, const uint64_t& e);
std::tuple<uint64_t, uint64_t, uint64_t> madd1s(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                                const uint64_t& d);
std::tuple<uint64_t, uint64_t, uint64_t> madd2s(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                                const uint64_t& d, const uint64_t& e);
std::tuple<uint64_t, uint64_t, uint64_t> madd1sb(const uint64_t& a, const uint64_t& b, const uint64_t& c);
std::tuple<uint64_t, uint64_t, uint64_t> madd2sb(const uint64_t& a, const uint64_t& b, const uint64_t& c,
                                                 const uint64_t& d);

} // namespace bls12_381

// The inline kernels above are defined with the element type.
#include <bls12-381/fp.hpp>
