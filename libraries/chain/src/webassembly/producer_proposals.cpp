/*
 * Turns packed producer and finalizer proposals into checked chain types, and writes the active
 * producer names out as bytes. Both producer formats decode to the same vector of
 * producer_authority, so check_proposed_producers can judge either one; the decoders do not run it
 * themselves. The finalizer path decodes and checks in one call and returns a policy only when
 * every test has passed. Failures leave through fail, which throws.
 */
#include <korvo/chain/webassembly/producer_proposals.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <boost/container/flat_set.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace korvo::chain::webassembly {

namespace {

constexpr const char* privileged_source = "libraries/chain/webassembly/privileged";

// E selects the exception type, wasm_execution_error by default. Callers rely on it never
// returning and continue without an else.
template <typename E = wasm_execution_error>
[[noreturn]] void fail(const char* method, const char* format, jx::mutable_variant_object args = {}) {
   throw_host_error<E>(privileged_source, __LINE__, method, format, std::move(args));
}

}  // namespace

// The older format has one key per producer. Each becomes an authority with threshold 1 and a
// single key of weight 1, so that key alone satisfies it. The order of the producers is kept.
std::vector<producer_authority> unpack_legacy_producers(std::span<const char> packed) {
   std::vector<legacy::producer_key> keys;
   jx::datastream<const char*> in(packed.data(), packed.size());
   jx::raw::unpack(in, keys);
   std::vector<producer_authority> producers;
   producers.reserve(keys.size());
   for (auto& k : keys) {
      block_signing_authority_v0 auth;
      auth.threshold = 1;
      auth.keys.push_back(key_weight{std::move(k.block_signing_key), 1});
      producers.push_back(producer_authority{k.producer_name, std::move(auth)});
   }
   return producers;
}

std::vector<producer_authority> unpack_producer_authorities(std::span<const char> packed) {
   std::vector<producer_authority> producers;
   jx::datastream<const char*> in(packed.data(), packed.size());
   jx::raw::unpack(in, producers);
   return producers;
}

// Returns quietly when the schedule is acceptable and throws at the first problem. An empty
// schedule is refused only if facts disallows it; otherwise there is nothing further to check.
void check_proposed_producers(const std::vector<producer_authority>& producers, bool require_valid_keys,
                              const producer_schedule_facts& facts) {
   constexpr const char* method = "set_proposed_producers_common";
   if (producers.empty()) {
      if (facts.disallow_empty_schedule()) fail(method, "Producer schedule cannot be empty");
      return;
   }
   const uint32_t num_supported_key_types = facts.num_supported_key_types();
   std::set<name> names;
   for (const auto& p : producers) {
      if (!facts.is_account(p.producer_name)) fail(method, "producer schedule includes a nonexisting account");
      // The visitor takes block_signing_authority_v0 alone, so a new alternative in the variant
      // will not compile until it is handled here.
      std::visit(
          [&](const block_signing_authority_v0& a) {
             // With sum at 4294967290 a weight of 10 is at least the 5 that are left, so sum
             // becomes 4294967295.
             uint32_t sum = 0;
             std::set<jx::crypto::public_key> keys;
             for (const auto& kw : a.keys) {
                // Key types are numbered from 0: with 2 supported types, 0 and 1 pass and 2
                // throws.
                if (kw.key.which() >= num_supported_key_types)
                   fail<unactivated_key_type>(method, "Unactivated key type used in proposed producer schedule");
                if (require_valid_keys && !kw.key.valid()) fail(method, "producer schedule includes an invalid key");
                // Saturates instead of wrapping, so many small weights cannot sum to little.
                if (kw.weight >= std::numeric_limits<uint32_t>::max() - sum)
                   sum = std::numeric_limits<uint32_t>::max();
                else
                   sum += kw.weight;
                keys.insert(kw.key);
             }
             // The set drops repeats, so a smaller count means a key was listed twice and its
             // weight was added twice to sum.
             if (keys.size() != a.keys.size())
                fail(method, "producer schedule includes a duplicated key for ${account}",
                     jx::mutable_variant_object()("account", p.producer_name));
             // Needs its own test: 0 is never above sum, yet it would be met without any
             // signature.
             if (a.threshold == 0)
                fail(method, "producer schedule includes an authority with a threshold of 0 for ${account}",
                     jx::mutable_variant_object()("account", p.producer_name));
             // Weights 1 and 1 can never reach a threshold of 3. An authority without keys also
             // ends here, as its sum is 0 and its threshold is at least 1.
             if (a.threshold > sum)
                fail(method, "producer schedule includes an unsatisfiable authority for ${account}",
                     jx::mutable_variant_object()("account", p.producer_name));
          },
          p.authority);
      names.insert(p.producer_name);
   }
   // Runs after the loop, so a fault in any single producer is reported before a repeated name.
   if (names.size() != producers.size()) fail(method, "duplicate producer name in producer schedule");
}

// Checks the count first, then each finalizer in order, and the threshold last because it needs
// the full weight sum.
chain::finalizer_policy read_proposed_finalizer_policy(std::span<const char> packed) {
   constexpr const char* method = "set_finalizers";
   finalizer_policy input;
   {
      jx::datastream<const char*> in(packed.data(), packed.size());
      jx::raw::unpack(in, input);
   }
   if (input.finalizers.size() > max_proposed_finalizers)
      fail(method, "Finalizer policy exceeds the maximum finalizer count for this chain");
   if (input.finalizers.empty()) fail(method, "Finalizers cannot be empty");

   chain::finalizer_policy policy;
   policy.generation = 0;
   policy.threshold = input.threshold;
   policy.finalizers.reserve(input.finalizers.size());
   std::set<std::array<uint8_t, 96>> seen_keys;
   uint64_t weight_sum = 0;
   for (auto& f : input.finalizers) {
      if (f.description.size() > max_finalizer_description_size)
         fail(method, "Finalizer description greater than ${s}",
              jx::mutable_variant_object()("s", max_finalizer_description_size));
      // Compares against the room left before adding, because the unsigned sum would otherwise
      // wrap and make the threshold test below meaningless.
      if (f.weight > std::numeric_limits<uint64_t>::max() - weight_sum)
         fail(method, "sum of weights causes uint64_t overflow");
      weight_sum += f.weight;
      // The copy below reads exactly 96 bytes, so the length has to be settled first.
      if (f.public_key.size() != 96) fail(method, "Invalid bls public key length");
      std::array<uint8_t, 96> bytes;
      std::memcpy(bytes.data(), f.public_key.data(), bytes.size());
      jx::crypto::blslib::bls_public_key key{std::span<const uint8_t, 96>(bytes)};
      // Duplicates are found by comparing the raw key bytes, not the descriptions.
      if (!seen_keys.insert(bytes).second)
         fail(method, "Duplicate public key: ${pk}", jx::mutable_variant_object()("pk", key.to_string()));
      policy.finalizers.push_back(chain::finalizer_authority{std::move(f.description), f.weight, std::move(key)});
   }
   // The threshold must be a strict majority that can be reached. A sum of 7 halves to 3, allowing
   // 4 to 7; a sum of 6 allows 4 to 6. If the weights are all 0, no threshold passes.
   if (!(policy.threshold > weight_sum / 2 && policy.threshold <= weight_sum))
      fail(method,
           "Finalizer policy threshold (${t}) must be greater than half of the sum of the weights (${w}), and "
           "less than or equal to the sum of the weights",
           jx::mutable_variant_object()("t", policy.threshold)("w", weight_sum));
   return policy;
}

// Length is in bytes. Zero asks for the full size; a shorter buffer gets a prefix that may end
// inside a name. With 21 producers the full size is 168, and a length of 20 copies two names and 4
// bytes of the third.
int32_t copy_active_producers(const std::vector<name>& producers, char* out, size_t length) {
   const size_t full = producers.size() * sizeof(uint64_t);
   if (length == 0) return static_cast<int32_t>(full);
   const size_t n = std::min(length, full);
   std::vector<char> packed(full);
   for (size_t i = 0; i < producers.size(); ++i) {
      const uint64_t v = producers[i].to_uint64_t();
      // Writes the lowest byte first by shifting, so the result does not depend on the host's byte
      // order.
      for (size_t b = 0; b < 8; ++b) packed[i * 8 + b] = static_cast<char>((v >> (8 * b)) & 0xff);
   }
   if (n > 0) std::memcpy(out, packed.data(), n);
   return static_cast<int32_t>(n);
}

}  // namespace korvo::chain::webassembly
