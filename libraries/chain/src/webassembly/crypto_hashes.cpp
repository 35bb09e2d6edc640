/*
 * Hashes contract data with the SHA, RIPEMD, SHA-3 and BLAKE2 functions of the crypto library
 * while giving the deadline a chance to stop long runs. The plain hashes and their assert variants
 * share one path: feed the data in blocks, take the digest and, for the asserts, compare it. SHA-3
 * uses the same feeding loop, while the BLAKE2 compression gets the callback handed to it.
 */
#include <korvo/chain/webassembly/crypto_hashes.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>

#include <jx/crypto/blake2.hpp>
#include <jx/crypto/sha3.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvo::chain::webassembly {
namespace {

// The callback runs after each full block except the last write, and may end the work by throwing.
// Data of two blocks and one byte takes three writes and two callbacks; data of exactly one block
// takes one write and none. Empty data still reaches the final write, with length 0.
template <typename Encoder>
void feed(Encoder& enc, std::span<const char> data, const checktime_callback& checktime) {
   const char* p = data.data();
   auto remaining = static_cast<uint32_t>(data.size());
   while (remaining > hash_block_size) {
      enc.write(p, hash_block_size);
      p += hash_block_size;
      remaining -= hash_block_size;
      checktime();
   }
   enc.write(p, remaining);
}

// The encoder is local, so if the callback throws, no digest comes out and the caller's output
// keeps its former value.
template <typename Digest>
Digest digest_of(std::span<const char> data, const checktime_callback& checktime) {
   typename Digest::encoder enc;
   feed(enc, data, checktime);
   return enc.result();
}

// The method name is used just for the error text, so that each assert reports under its own name.
template <typename Digest>
void check_digest(std::span<const char> data, const Digest& expected, const checktime_callback& checktime,
                  const char* method) {
   if (digest_of<Digest>(data, checktime) != expected)
      throw_host_error<crypto_api_exception>(crypto_source, __LINE__, method, "hash mismatch");
}

} // namespace

void sha1(std::span<const char> data, jx::sha1& out, const checktime_callback& ct) { out = digest_of<jx::sha1>(data, ct); }
void sha256(std::span<const char> data, jx::sha256& out, const checktime_callback& ct) {
   out = digest_of<jx::sha256>(data, ct);
}
void sha512(std::span<const char> data, jx::sha512& out, const checktime_callback& ct) {
   out = digest_of<jx::sha512>(data, ct);
}
void ripemd160(std::span<const char> data, jx::ripemd160& out, const checktime_callback& ct) {
   out = digest_of<jx::ripemd160>(data, ct);
}

void assert_sha1(std::span<const char> data, const jx::sha1& e, const checktime_callback& ct) {
   check_digest(data, e, ct, "assert_sha1");
}
void assert_sha256(std::span<const char> data, const jx::sha256& e, const checktime_callback& ct) {
   check_digest(data, e, ct, "assert_sha256");
}
void assert_sha512(std::span<const char> data, const jx::sha512& e, const checktime_callback& ct) {
   check_digest(data, e, ct, "assert_sha512");
}
void assert_ripemd160(std::span<const char> data, const jx::ripemd160& e, const checktime_callback& ct) {
   check_digest(data, e, ct, "assert_ripemd160");
}

void sha3(std::span<const char> data, std::span<char> dest, int32_t keccak, const checktime_callback& checktime) {
   jx::sha3::encoder enc;
   feed(enc, data, checktime);
   // Only the value 1 selects Keccak; any other number, not just 0, gives standard SHA-3. The two
   // differ in their padding, so the same data yields different digests.
   jx::sha3 digest = enc.result(keccak != 1);
   // A destination shorter than the digest gets its leading bytes, and in a longer one the bytes
   // after the digest are left as they were.
   std::memcpy(dest.data(), digest.data(), std::min<std::size_t>(dest.size(), jx::sha3::data_size()));
}

int32_t blake2_f(uint32_t rounds, std::span<const char> state, std::span<const char> message,
                 std::span<const char> t0, std::span<const char> t1, int32_t final_block, std::span<char> dest,
                 const checktime_callback& checktime) {
   // The operands are copied into vectors, and only a final_block of exactly 1 marks the last
   // block. The rounds count comes from the caller, which is why the callback is passed along.
   auto result = jx::blake2b(rounds, {state.begin(), state.end()}, {message.begin(), message.end()},
                             {t0.begin(), t0.end()}, {t1.begin(), t1.end()}, final_block == 1, checktime);
   // The library answers with either the new state or an error. An error, or a destination below
   // 64 bytes, gives -1 and leaves the destination unwritten.
   const auto* h = std::get_if<std::vector<char>>(&result);
   if (h == nullptr || dest.size() < 64 || h->size() < 64)
      return -1;
   std::memcpy(dest.data(), h->data(), 64);
   return 0;
}

} // namespace korvo::chain::webassembly
