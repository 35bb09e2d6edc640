/*
 * Implements BLS signatures with public keys in G1 and signatures in G2, HMAC and HKDF over
 * SHA-256, and secret key generation and child derivation. Signing hashes the message to a G2
 * point and scales it by the secret scalar; verification checks the matching equation as a product
 * of pairings that must equal one. Key generation reduces HKDF output modulo r, and hardened child
 * derivation ends in that same generator. The HKDF functions report failure through negative
 * codes, which the key functions turn into exceptions. No state is kept between calls.
 */
#include <bls12-381/pairing.hpp>
#include <bls12-381/sha256.hpp>
#include <bls12-381/signatures.hpp>

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>

namespace bls12_381 {

// The two tags differ so that the same bytes hash to unrelated points as a message and as a proof
// of possession. Signer and verifier must use identical tags, so changing either string
// invalidates the signatures made under it.
const std::string CIPHERSUITE_ID = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";
const std::string POP_CIPHERSUITE_ID = "BLS_POP_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";

// Writing through a volatile pointer keeps the stores from being dropped as dead writes to memory
// that is about to be released.
void secure_wipe(void* p, size_t n) {
   volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
   for (size_t i = 0; i < n; ++i) v[i] = 0;
}

namespace {

// A fixed-size buffer of key material, wiped when it goes out of scope.
template <size_t N>
struct secret_bytes {
   std::array<uint8_t, N> b{};
   secret_bytes() = default;
   // Copying is deleted so that no second, implicit copy of the secret comes into being; the bytes
   // have one owner and one wipe.
   secret_bytes(const secret_bytes&) = delete;
   secret_bytes& operator=(const secret_bytes&) = delete;
   ~secret_bytes() { secure_wipe(b.data(), N); }
   uint8_t* data() { return b.data(); }
   const uint8_t* data() const { return b.data(); }
   static constexpr size_t size() { return N; }
};

// A heap buffer of key material, wiped before it is released.
struct secret_vector {
   // The size is fixed at construction. Growing the vector later could move the contents and free
   // the old storage without passing through the wipe in the destructor.
   std::vector<uint8_t> v;
   explicit secret_vector(size_t n) : v(n) {}
   secret_vector(const secret_vector&) = delete;
   secret_vector& operator=(const secret_vector&) = delete;
   ~secret_vector() { secure_wipe(v.data(), v.size()); }
};

// Holds a four-limb scalar, least significant limb first, and clears it on every exit from the
// scope, including an exception.
struct wiped_scalar {
   std::array<uint64_t, 4> s{};
   ~wiped_scalar() { secure_wipe(s.data(), sizeof(s)); }
};

// Digests a followed directly by b, with no length or separator between them, so only the
// concatenation matters. With b left out, the result is the digest of a alone.
std::array<uint8_t, 32> sha256_of(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
   sha256 h;
   h.update(a.data(), a.size());
   h.update(b.data(), b.size());
   std::array<uint8_t, 32> out{};
   h.digest(out.data());
   return out;
}

void hmac_or_throw(uint8_t* out, const uint8_t* msg, size_t msg_len, const uint8_t* key, size_t key_len) {
   if (hkdf256_hmac(out, msg, msg_len, key, key_len) != 0) throw std::bad_alloc();
}

// Code -2 means memory ran out, while the other nonzero codes come from the requested length,
// hence the two exception types.
void expand_or_throw(uint8_t* okm, size_t L, const uint8_t* prk, const uint8_t* info, size_t info_len) {
   const int rc = hkdf256_expand(okm, L, prk, info, info_len);
   if (rc == -2) throw std::bad_alloc();
   if (rc != 0) throw std::invalid_argument("HKDF-Expand length out of range");
}

// Most significant byte first: index 258 (0x00000102) becomes 00 00 01 02.
std::array<uint8_t, 4> index_be(uint32_t index) {
   return {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
           static_cast<uint8_t>(index)};
}

bool is_zero(const std::array<uint64_t, 4>& s) { return (s[0] | s[1] | s[2] | s[3]) == 0; }

// Both operands are expected below r. Since r is under 2^255, their sum then fits in four limbs
// before the reduction; a larger operand could carry out of the top limb.
std::array<uint64_t, 4> add_mod_r(const std::array<uint64_t, 4>& a, const std::array<uint64_t, 4>& b) {
   return reduce_mod_r<4>(scalar::add(a, b));
}

g1 negated_generator() { return g1::one().negate(); }

// Compares the product of all the pairings with one, so a single call settles the whole equation
// instead of comparing separately computed pairings.
bool pairing_is_one(const std::vector<pairing::pair>& pairs) {
   return pairing::calculate(pairs, {}).equal(fp12::one());
}

} // namespace

// ----------------------------------------------------------------------------- hashing to G2

int xmd_sh256(uint8_t* out, int len, const uint8_t* msg, int msg_len, const uint8_t* dst, int dst_len) {
   // The cap works out to 8160 = 255 * 32, which keeps the block counter within one byte. The tag
   // length is also written as one byte, hence the limit of 255.
   if (dst_len > 255 || dst_len < 0 || msg_len < 0 || len < 0 || len > 8191 - 31) return -1;
   if (len == 0) return 0;
   const int ell = (len + 31) / 32;
   const uint8_t dst_len_byte = static_cast<uint8_t>(dst_len);
   const uint8_t zeros[64] = {};
   // The requested length goes in as two big-endian bytes followed by a zero byte: 256 gives 01 00
   // 00. Because it is hashed, a shorter output is not a prefix of a longer one.
   const uint8_t len_bytes[3] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xff), 0};
   sha256 h0;
   h0.update(zeros, 64);
   h0.update(msg, static_cast<size_t>(msg_len));
   h0.update(len_bytes, 3);
   h0.update(dst, static_cast<size_t>(dst_len));
   h0.update(&dst_len_byte, 1);
   const auto b0 = h0.digest();
   // Starting from zeros makes the first XOR yield b0 itself, so the first block needs no special
   // case; later rounds mix b0 with the previous block.
   std::array<unsigned char, 32> prev{};
   int written = 0;
   for (int i = 1; i <= ell; ++i) {
      std::array<unsigned char, 32> x{};
      for (size_t k = 0; k < 32; ++k) x[k] = b0[k] ^ prev[k];
      const uint8_t ib = static_cast<uint8_t>(i);
      sha256 h;
      h.update(x.data(), 32);
      h.update(&ib, 1);
      h.update(dst, static_cast<size_t>(dst_len));
      h.update(&dst_len_byte, 1);
      prev = h.digest();
      // The last block may be cut: for len 40 there are two rounds, which copy 32 and then 8
      // bytes.
      const int take = std::min(32, len - written);
      std::copy(prev.begin(), prev.begin() + take, out + written);
      written += take;
   }
   return 0;
}

// Hashes to the curve in four steps: expand to 256 bytes, reduce these to two Fp2 elements, map
// each to a point, then add and clear the cofactor. An overlong tag or message throws, and those
// checks also keep the arguments of xmd_sh256 in range, so its return code needs no test.
g2 fromMessage(std::span<const uint8_t> msg, const std::string& dst) {
   if (dst.size() > 255) throw std::invalid_argument("domain separation tag longer than 255 bytes");
   if (msg.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw std::invalid_argument("message too long");
   std::array<uint8_t, 256> buf{};
   xmd_sh256(buf.data(), 256, msg.data(), static_cast<int>(msg.size()), reinterpret_cast<const uint8_t*>(dst.data()),
             static_cast<int>(dst.size()));
   fp e[4];
   for (size_t i = 0; i < 4; ++i) {
      // Each coordinate takes 64 bytes, far more than the 48 that hold a field element, so that
      // reducing modulo p leaves only a negligible bias.
      const auto limbs = scalar::fromBytesBE<8>(std::span<const uint8_t, 64>(buf.data() + 64 * i, 64));
      e[i] = fp::modPrime<8>(limbs);
   }
   const fp2 u0({e[0], e[1]});
   const fp2 u1({e[2], e[3]});
   const auto [x0, y0] = g2::swuMapG2(u0);
   const auto [x1, y1] = g2::swuMapG2(u1);
   // The map lands on an isogenous curve, so each point must pass through the isogeny before it
   // can be added on the target curve.
   const g2 q0 = g2({x0, y0, fp2::one()}).isogenyMap();
   const g2 q1 = g2({x1, y1, fp2::one()}).isogenyMap();
   // Clearing the cofactor once after the addition covers both points and puts the result in the
   // prime-order subgroup, which scaleInSubgroup in the signing functions relies on.
   return q0.add(q1).clearCofactor();
}

// ------------------------------------------------------------------------------ signatures

g2 sign(const std::array<uint64_t, 4>& sk, std::span<const uint8_t> msg) {
   return fromMessage(msg, CIPHERSUITE_ID).scaleInSubgroup(sk);
}

// Tests e(-G, sig) * e(pk, H(msg)) = 1. For sig = sk*H and pk = sk*G the two factors are inverses
// and cancel. Negating the generator turns an equality of two pairings into one product.
bool verify(const g1& pk, std::span<const uint8_t> msg, const g2& sig) {
   std::vector<pairing::pair> pairs;
   pairing::add_pair(pairs, negated_generator(), sig);
   pairing::add_pair(pairs, pk, fromMessage(msg, CIPHERSUITE_ID));
   // The equation says nothing useful about points off the curve or outside the subgroup, and a
   // key at infinity would contribute a factor of one whatever the message is.
   if (pk.isZero() || !pk.isOnCurve() || !pk.inCorrectSubgroup()) return false;
   if (!sig.isOnCurve() || !sig.inCorrectSubgroup()) return false;
   return pairing_is_one(pairs);
}

// Signs the signer's own public key under the separate tag. The key must be serialized exactly as
// in pop_verify, as little-endian affine bytes out of Montgomery form, or the two sides hash
// different messages.
g2 pop_prove(const std::array<uint64_t, 4>& sk) {
   const g1 pk = g1::one().scale<4>(sk).affine();
   const auto bytes = pk.toAffineBytesLE(from_mont::yes);
   return fromMessage(bytes, POP_CIPHERSUITE_ID).scaleInSubgroup(sk);
}

bool pop_verify(const g1& pk, const g2& proof) {
   if (pk.isZero() || !pk.isOnCurve() || !pk.inCorrectSubgroup()) return false;
   if (!proof.isOnCurve() || !proof.inCorrectSubgroup()) return false;
   const auto bytes = pk.toAffineBytesLE(from_mont::yes);
   std::vector<pairing::pair> pairs;
   pairing::add_pair(pairs, negated_generator(), proof);
   pairing::add_pair(pairs, pk, fromMessage(bytes, POP_CIPHERSUITE_ID));
   return pairing_is_one(pairs);
}

// The sum starts from a default-constructed point, which has to be the identity. The keys are
// added as given, without curve or subgroup checks.
g1 aggregate_public_keys(std::span<const g1> pks) {
   g1 sum;
   for (const auto& pk : pks) sum.addAssign(pk);
   return sum;
}

g2 aggregate_signatures(std::span<const g2> sigs) {
   g2 sum;
   for (const auto& s : sigs) sum.addAssign(s);
   return sum;
}

// With one common message the keys can be summed first, so the cost is two pairings for a list of
// any length. Proofs of possession are not looked at here; the caller is expected to have run
// pop_verify on the keys.
bool pop_fast_aggregate_verify(std::span<const g1> pks, std::span<const uint8_t> msg, const g2& sig) {
   if (pks.empty()) return false;
   return verify(aggregate_public_keys(pks), msg, sig);
}

bool aggregate_verify(std::span<const g1> pks, std::span<const std::vector<uint8_t>> msgs, const g2& sig,
                      bool distinctMessages) {
   std::vector<pairing::pair> pairs;
   // One pair covers the aggregate signature and one more is added per key, so n keys need n + 1
   // pairs but a single final comparison.
   pairing::add_pair(pairs, negated_generator(), sig);
   if (!sig.isOnCurve()) return false;
   if (pks.size() != msgs.size() || !sig.inCorrectSubgroup()) return false;
   if (distinctMessages) {
      // The set drops repeats, so fewer entries than keys means that some message occurs twice.
      // The sizes were found equal above, which makes the comparison valid.
      const std::set<std::vector<uint8_t>> distinct(msgs.begin(), msgs.end());
      if (distinct.size() < pks.size()) return false;
   }
   for (size_t i = 0; i < pks.size(); ++i) {
      const g1& pk = pks[i];
      if (pk.isZero() || !pk.isOnCurve() || !pk.inCorrectSubgroup()) return false;
      pairing::add_pair(pairs, pk, fromMessage(msgs[i], CIPHERSUITE_ID));
   }
   return pairing_is_one(pairs);
}

// ------------------------------------------------------------------------------ HMAC, HKDF

int hkdf256_hmac(uint8_t* out, const uint8_t* msg, size_t msg_len, const uint8_t* key, size_t key_len) {
   // Keys over 64 bytes are replaced by their 32-byte digest; shorter ones are padded by the zeros
   // already in k. A key of exactly 64 bytes is used unchanged.
   secret_bytes<64> k;
   if (key_len > 64) {
      sha256 h;
      h.update(key, key_len);
      h.digest(k.data());
   } else if (key_len > 0) {
      std::copy(key, key + key_len, k.data());
   }
   // Keeps the addition of the 64-byte pad from wrapping around, which would allocate too small a
   // buffer.
   if (msg_len > std::numeric_limits<size_t>::max() / 2 - 64) return -1;
   const size_t n = msg_len + 64;
   uint8_t* buf = new (std::nothrow) uint8_t[n];
   if (buf == nullptr) return -1;
   for (size_t i = 0; i < 64; ++i) buf[i] = k.b[i] ^ 0x36;
   if (msg_len > 0) std::copy(msg, msg + msg_len, buf + 64);
   secret_bytes<32> inner;
   {
      sha256 h;
      h.update(buf, n);
      h.digest(inner.data());
   }
   // The buffer holds the padded key and the message, so it is wiped before being freed.
   secure_wipe(buf, n);
   delete[] buf;
   secret_bytes<64> opad;
   for (size_t i = 0; i < 64; ++i) opad.b[i] = k.b[i] ^ 0x5c;
   sha256 h;
   h.update(opad.data(), 64);
   h.update(inner.data(), 32);
   h.digest(out);
   return 0;
}

// Extraction is HMAC with the salt as key and the key material as message, hence the swapped
// argument order.
int hkdf256_extract(uint8_t* prk, const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len) {
   return hkdf256_hmac(prk, ikm, ikm_len, salt, salt_len);
}

int hkdf256_expand(uint8_t* okm, size_t L, const uint8_t* prk, const uint8_t* info, size_t info_len) {
   // 8160 is 255 blocks of 32 bytes, the most that a one-byte counter starting at 1 can number.
   if (L > 8160) return -1;
   const size_t blocks = (L + 31) / 32;
   if (blocks == 0) return -3;
   if (info_len > std::numeric_limits<size_t>::max() / 2) return -2;
   // Sized for the longest round: previous block, info and the counter byte. The first round has
   // no previous block and starts at offset 0.
   secret_vector msg(32 + info_len + 1);
   secret_bytes<32> t;
   size_t written = 0;
   for (size_t i = 1; i <= blocks; ++i) {
      size_t m = 0;
      if (i > 1) {
         std::copy(t.b.begin(), t.b.end(), msg.v.begin());
         m = 32;
      }
      if (info_len > 0) std::copy(info, info + info_len, msg.v.begin() + static_cast<std::ptrdiff_t>(m));
      m += info_len;
      msg.v[m++] = static_cast<uint8_t>(i);
      // A failed allocation inside HMAC is reported as -2.
      if (hkdf256_hmac(t.data(), msg.v.data(), m, prk, 32) != 0) return -2;
      // For L = 48 there are two blocks, and the second contributes only its first 16 bytes.
      const size_t take = std::min<size_t>(32, L - written);
      std::copy(t.b.begin(), t.b.begin() + static_cast<std::ptrdiff_t>(take), okm + written);
      written += take;
   }
   return written == L ? 0 : -5;
}

int hkdf256_extract_expand(uint8_t* okm, size_t L, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt,
                           size_t salt_len, const uint8_t* info, size_t info_len) {
   secret_bytes<32> prk;
   const int rc = hkdf256_extract(prk.data(), salt, salt_len, ikm, ikm_len);
   if (rc != 0) return rc;
   return hkdf256_expand(okm, L, prk.data(), info, info_len);
}

// ------------------------------------------------------------------------------------- keys

std::array<uint64_t, 4> secret_key(std::span<const uint8_t> ikm) {
   if (ikm.size() < 32) throw std::invalid_argument("secret_key needs at least 32 bytes of key material");
   secret_vector material(ikm.size() + 1);
   std::copy(ikm.begin(), ikm.end(), material.v.begin());
   // A zero byte is appended to the key material before extraction; leaving it out would give a
   // different key for every input.
   material.v[ikm.size()] = 0;
   static constexpr char salt_text[] = "BLS-SIG-KEYGEN-SALT-";
   std::vector<uint8_t> salt(salt_text, salt_text + 20);
   // Read big-endian, these bytes are 48, the length requested from the expansion below. The two
   // must change together.
   const uint8_t info[2] = {0x00, 0x30};
   // Zero is not a usable secret key, so that rare result replaces the salt with its own digest
   // and tries again. The same input therefore always leads to the same key.
   for (;;) {
      secret_bytes<32> prk;
      hmac_or_throw(prk.data(), material.v.data(), material.v.size(), salt.data(), salt.size());
      secret_bytes<48> okm;
      expand_or_throw(okm.data(), 48, prk.data(), info, 2);
      std::array<uint64_t, 6> limbs = scalar::fromBytesBE<6>(std::span<const uint8_t, 48>(okm.b));
      const std::array<uint64_t, 4> sk = reduce_mod_r<6>(limbs);
      secure_wipe(limbs.data(), sizeof(limbs));
      if (!is_zero(sk)) return sk;
      const auto next = sha256_of(salt);
      salt.assign(next.begin(), next.end());
   }
}

std::array<uint8_t, 32> sk_to_bytes(const std::array<uint64_t, 4>& sk) { return scalar::toBytesBE<4>(sk); }

std::array<uint64_t, 4> sk_from_bytes(const std::array<uint8_t, 32>& bytes, bool reduceModR) {
   const auto limbs = scalar::fromBytesBE<4>(std::span<const uint8_t, 32>(bytes));
   if (reduceModR) return reduce_mod_r<4>(limbs);
   // Compares from the most significant limb down; the first limb that differs decides. A value
   // equal to or above fp::Q comes back as all zeros instead of an exception, so callers must test
   // for zero.
   for (size_t i = 4; i-- > 0;) {
      if (limbs[i] != fp::Q[i]) return limbs[i] < fp::Q[i] ? limbs : std::array<uint64_t, 4>{};
   }
   return {};
}

g1 public_key(const std::array<uint64_t, 4>& sk) { return g1::one().scale<4>(sk).affine(); }

// The out buffer must hold lamport_sk_size bytes. The info is empty, so the output depends only on
// the key material and the salt.
void ikm_to_lamport_sk(uint8_t* out, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len) {
   secret_bytes<32> prk;
   hmac_or_throw(prk.data(), ikm, ikm_len, salt, salt_len);
   expand_or_throw(out, lamport_sk_size, prk.data(), nullptr, 0);
}

void parent_sk_to_lamport_pk(uint8_t* out, const std::array<uint64_t, 4>& sk, uint32_t index) {
   const auto salt = index_be(index);
   secret_bytes<32> ikm;
   ikm.b = sk_to_bytes(sk);
   secret_bytes<32> not_ikm;
   // The second key half is seeded with the bitwise complement, so 0x0f becomes 0xf0. The cast is
   // needed because ~ promotes to int.
   for (size_t i = 0; i < 32; ++i) not_ikm.b[i] = static_cast<uint8_t>(~ikm.b[i]);
   secret_bytes<lamport_sk_size> lamport0;
   secret_bytes<lamport_sk_size> lamport1;
   ikm_to_lamport_sk(lamport0.data(), ikm.data(), 32, salt.data(), 4);
   ikm_to_lamport_sk(lamport1.data(), not_ikm.data(), 32, salt.data(), 4);
   secret_bytes<2 * lamport_sk_size> lamport_pk;
   // Hashes each 32-byte chunk separately. Digests from lamport0 fill the first half of the buffer
   // and those from lamport1 the second; this order fixes the final digest.
   for (size_t i = 0; i < lamport_sk_size / 32; ++i) {
      const auto d0 = sha256_of(std::span<const uint8_t>(lamport0.data() + 32 * i, 32));
      std::copy(d0.begin(), d0.end(), lamport_pk.data() + 32 * i);
      const auto d1 = sha256_of(std::span<const uint8_t>(lamport1.data() + 32 * i, 32));
      std::copy(d1.begin(), d1.end(), lamport_pk.data() + lamport_sk_size + 32 * i);
   }
   const auto compressed = sha256_of(lamport_pk.b);
   std::copy(compressed.begin(), compressed.end(), out);
}

// Hardened derivation: the child depends on the parent secret through the Lamport digest, so it
// cannot be computed from the parent public key.
std::array<uint64_t, 4> derive_child_sk(const std::array<uint64_t, 4>& sk, uint32_t index) {
   secret_bytes<32> lamport_pk;
   parent_sk_to_lamport_pk(lamport_pk.data(), sk, index);
   return secret_key(lamport_pk.b);
}

// The child is sk plus a tweak hashed from the parent public key and index.
// derive_child_g1_unhardened reaches the matching public key without the secret, as (sk + t)*G =
// pk + t*G.
std::array<uint64_t, 4> derive_child_sk_unhardened(const std::array<uint64_t, 4>& sk, uint32_t index) {
   const auto compressed = public_key(sk).toCompressedBytesBE();
   const auto idx = index_be(index);
   const auto digest = sha256_of(compressed, idx);
   wiped_scalar tweak;
   tweak.s = sk_from_bytes(digest, true);
   wiped_scalar s;
   // Adding zero reduces the parent key first, so that the next addition starts from two operands
   // below r.
   s.s = add_mod_r({}, sk);
   return add_mod_r(s.s, tweak.s);
}

g1 derive_child_g1_unhardened(const g1& pk, uint32_t index) {
   const auto compressed = pk.toCompressedBytesBE();
   const auto idx = index_be(index);
   const auto digest = sha256_of(compressed, idx);
   const auto tweak = sk_from_bytes(digest, true);
   return pk.add(g1::one().scale<4>(tweak));
}

// Same scheme for a key in G2: the tweak is hashed from the G2 encoding and multiplies the G2
// generator.
g2 derive_child_g2_unhardened(const g2& pk, uint32_t index) {
   const auto compressed = pk.toCompressedBytesBE();
   const auto idx = index_be(index);
   const auto digest = sha256_of(compressed, idx);
   const auto tweak = sk_from_bytes(digest, true);
   return pk.add(g2::one().scale<4>(tweak));
}

// Reduces after each addition, so the running sum stays below r. An empty list gives zero.
std::array<uint64_t, 4> aggregate_secret_keys(std::span<const std::array<uint64_t, 4>> keys) {
   std::array<uint64_t, 4> s{};
   for (const auto& k : keys) s = add_mod_r(s, k);
   return s;
}

} // namespace bls12_381
