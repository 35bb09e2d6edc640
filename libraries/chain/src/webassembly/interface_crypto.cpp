// Hash, key recovery, curve and big-number members. Long work calls the transaction's deadline
// check; the block-production limits come from the running action.

#include <korvo/chain/webassembly/alt_bn128_functions.hpp>
#include <korvo/chain/webassembly/crypto_hashes.hpp>
#include <korvo/chain/webassembly/interface.hpp>
#include <korvo/chain/webassembly/key_recovery_functions.hpp>
#include <korvo/chain/webassembly/mod_exp_function.hpp>

#include <jx/crypto/bls12_381_ops.hpp>

#include <string>

namespace korvo::chain::webassembly {
namespace {

// Connects contract calls to the hashing, key recovery, curve and big-number functions: a member
// unwraps its arguments, adds what the callee needs from the running action and passes the answer
// back. Two helpers supply that context, one as a callback that runs checktime, the other as a set
// of rules for key recovery. Members whose callee needs neither, such as bls_g1_add, do not touch
// the context. The callback holds the context by reference, so it must not outlive it.
checktime_callback deadline(host_context& context) {
   return [&context] { context.checktime(); };
}

// Built anew for each recovery call, so the key type count and the block mode are the ones in
// force at that moment.
recovery_rules rules_of(const host_context& context) {
   recovery_rules rules;
   rules.supported_key_types = context.num_supported_key_types();
   rules.speculative = context.is_speculative_block();
   // The length limit is a node's own, so it is read only while the block is speculative. Applied
   // to other blocks, it would let nodes with different limits disagree about the same signature.
   // Otherwise the field keeps the value recovery_rules starts with.
   if (rules.speculative)
      rules.signature_length_limit = context.subjective_signature_length_limit();
   return rules;
}

} // namespace

void interface::sha1(const legacy_span<const char>& data, const legacy_ptr<jx::sha1, 4>& hash_val) const {
   // The webassembly:: prefix is needed: inside the class, plain sha1 finds this member first and
   // hides the free function. The same holds for the other members that share a name with their
   // callee.
   webassembly::sha1(data.get(), *hash_val, deadline(context));
}
void interface::sha256(const legacy_span<const char>& data, const legacy_ptr<jx::sha256, 8>& hash_val) const {
   webassembly::sha256(data.get(), *hash_val, deadline(context));
}
void interface::sha512(const legacy_span<const char>& data, const legacy_ptr<jx::sha512, 8>& hash_val) const {
   webassembly::sha512(data.get(), *hash_val, deadline(context));
}
void interface::ripemd160(const legacy_span<const char>& data, const legacy_ptr<jx::ripemd160, 4>& hash_val) const {
   webassembly::ripemd160(data.get(), *hash_val, deadline(context));
}
void interface::assert_sha1(const legacy_span<const char>& data, const legacy_ptr<const jx::sha1, 4>& hash_val) const {
   // The digest is const here, an input to compare with rather than a place for the result. The
   // member returns void, so a mismatch cannot show up as a return value.
   webassembly::assert_sha1(data.get(), *hash_val, deadline(context));
}
void interface::assert_sha256(const legacy_span<const char>& data,
                              const legacy_ptr<const jx::sha256, 8>& hash_val) const {
   webassembly::assert_sha256(data.get(), *hash_val, deadline(context));
}
void interface::assert_sha512(const legacy_span<const char>& data,
                              const legacy_ptr<const jx::sha512, 8>& hash_val) const {
   webassembly::assert_sha512(data.get(), *hash_val, deadline(context));
}
void interface::assert_ripemd160(const legacy_span<const char>& data,
                                 const legacy_ptr<const jx::ripemd160, 4>& hash_val) const {
   webassembly::assert_ripemd160(data.get(), *hash_val, deadline(context));
}
void interface::sha3(std::span<const char> input, std::span<char> output, int32_t keccak) const {
   // keccak goes on as the full int32_t and is not narrowed to a bool here, so the callee decides
   // what each value means.
   webassembly::sha3(input, output, keccak, deadline(context));
}
int32_t interface::blake2_f(uint32_t rounds, std::span<const char> state, std::span<const char> msg,
                            std::span<const char> t0_offset, std::span<const char> t1_offset, int32_t final,
                            std::span<char> out) const {
   // The returned int32_t is separate from the hash output, which has its own writable span, out.
   return webassembly::blake2_f(rounds, state, msg, t0_offset, t1_offset, final, out, deadline(context));
}

int32_t interface::recover_key(const legacy_ptr<const jx::sha256, 8>& digest, const legacy_span<const char>& sig,
                               const legacy_span<char>& pub) const {
   return webassembly::recover_key(*digest, sig.get(), pub.get(), rules_of(context));
}
void interface::assert_recover_key(const legacy_ptr<const jx::sha256, 8>& digest, const legacy_span<const char>& sig,
                                   const legacy_span<const char>& pub) const {
   // Takes its rules from the same helper as recover_key, so a signature meets the same limits
   // whether the key is returned or compared.
   webassembly::assert_recover_key(*digest, sig.get(), pub.get(), rules_of(context));
}
int32_t interface::k1_recover(std::span<const char> signature, std::span<const char> digest,
                              std::span<char> pub) const {
   // Gets neither recovery rules nor a deadline callback, so the key type count and length limit
   // gathered in rules_of play no part here.
   return webassembly::k1_recover(signature, digest, pub);
}
int32_t interface::verify_rsa_sha256_sig(const legacy_span<const char>& message, const legacy_span<const char>& signature,
                                         const legacy_span<const char>& exponent,
                                         const legacy_span<const char>& modulus) {
   // True only for a speculative block whose mitigations are not all switched off. Speculative
   // with the switch off gives true, speculative with it on gives false, and any other block gives
   // false without the switch being read.
   bool limits = context.is_speculative_block() && !context.all_subjective_mitigations_disabled();
   std::string diagnostics;
   // diagnostics is filled during the call and read only afterwards. If the call throws, the
   // append below is not reached.
   int32_t valid = webassembly::verify_rsa_sha256_sig(message.get(), signature.get(), exponent.get(), modulus.get(),
                                                      limits, diagnostics, deadline(context));
   // Diagnostics reach the console whether or not contract console output is enabled.
   if (!diagnostics.empty())
      context.append_console(diagnostics);
   // The verdict is returned as the callee gave it; writing diagnostics does not change it.
   return valid;
}

int32_t interface::alt_bn128_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const {
   return webassembly::alt_bn128_add(op1, op2, result);
}
int32_t interface::alt_bn128_mul(std::span<const char> g1_point, std::span<const char> scalar,
                                 std::span<char> result) const {
   return webassembly::alt_bn128_mul(g1_point, scalar, result);
}
int32_t interface::alt_bn128_pair(std::span<const char> g1_g2_pairs) const {
   // Pairing work grows with the number of pairs in the span, so the deadline callback goes along;
   // the single add and multiply above pass none.
   return webassembly::alt_bn128_pair(g1_g2_pairs, deadline(context));
}
int32_t interface::mod_exp(std::span<const char> base, std::span<const char> exp, std::span<const char> modulus,
                           std::span<char> out) const {
   // The block mode is passed as a plain flag, so the callee can tell speculative work from the
   // rest without seeing the context.
   return webassembly::mod_exp(base, exp, modulus, out, context.is_speculative_block(), deadline(context));
}

int32_t interface::bls_g1_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const {
   return jx::bls12_381_ops::g1_add(op1, op2, result);
}
int32_t interface::bls_g2_add(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const {
   return jx::bls12_381_ops::g2_add(op1, op2, result);
}
int32_t interface::bls_g1_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n,
                                       std::span<char> result) const {
   // n travels beside the spans, so the callee sees both the stated count and the real byte
   // lengths. The work grows with the number of terms, hence the deadline callback.
   return jx::bls12_381_ops::g1_weighted_sum(points, scalars, n, result, deadline(context));
}
int32_t interface::bls_g2_weighted_sum(std::span<const char> points, std::span<const char> scalars, uint32_t n,
                                       std::span<char> result) const {
   return jx::bls12_381_ops::g2_weighted_sum(points, scalars, n, result, deadline(context));
}
int32_t interface::bls_pairing(std::span<const char> g1_points, std::span<const char> g2_points, uint32_t n,
                               std::span<char> result) const {
   // Both point lists share the one count n, so entry i of g1_points belongs with entry i of
   // g2_points.
   return jx::bls12_381_ops::pairing(g1_points, g2_points, n, result, deadline(context));
}
int32_t interface::bls_g1_map(std::span<const char> e, std::span<char> result) const {
   return jx::bls12_381_ops::g1_map(e, result);
}
int32_t interface::bls_g2_map(std::span<const char> e, std::span<char> result) const {
   return jx::bls12_381_ops::g2_map(e, result);
}
int32_t interface::bls_fp_mod(std::span<const char> s, std::span<char> result) const {
   return jx::bls12_381_ops::fp_mod(s, result);
}
int32_t interface::bls_fp_mul(std::span<const char> op1, std::span<const char> op2, std::span<char> result) const {
   return jx::bls12_381_ops::fp_mul(op1, op2, result);
}
int32_t interface::bls_fp_exp(std::span<const char> base, std::span<const char> exp, std::span<char> result) const {
   return jx::bls12_381_ops::fp_exp(base, exp, result);
}

} // namespace korvo::chain::webassembly
