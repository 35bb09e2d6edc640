// Checking a QC of a 21-finalizer policy: the aggregate check (the voters' keys summed per
// vote kind, one pairing check) against the baseline of verifying the 21 votes one by one.
#include <korvo/chain/block_header_state.hpp>
#include <korvo/chain/qc.hpp>

#include <jx/crypto/bls_private_key.hpp>
#include <jx/crypto/bls_utils.hpp>

#include <benchmark/benchmark.h>

#include <span>
#include <vector>

using namespace korvo::chain;

namespace {

// Sizes the key set, the vote bitsets and the loops alike, so an index below 21 names the same
// finalizer everywhere in the benchmark.
constexpr size_t finalizer_count = 21;

// Index i ties together keys[i], policy->finalizers[i], votes[i] and bit i of the vote bitsets. A
// vote added at a different index would be checked against the wrong public key.
struct fixture {
   std::vector<jx::crypto::blslib::bls_private_key> keys;
   finalizer_policy_ptr policy = std::make_shared<finalizer_policy>();
   jx::sha256 digest = jx::sha256::hash(std::string("block finality digest"));
   std::vector<jx::crypto::blslib::bls_signature> votes;  // every finalizer's strong vote
   qc_t strong_qc;
   qc_t weak_qc;  // 14 strong voters, 7 weak

   fixture() {
      policy->generation = 1;
      // Every finalizer weighs 1, so the total is 21. The weak QC has 14 strong votes, one short
      // of 15 on their own, and reaches the threshold only with its 7 weak ones.
      policy->threshold = 15;
      const auto weak_digest = create_weak_digest(digest);
      // A view of the 32 raw bytes of `digest`, not a copy. The baseline builds the same view,
      // since the votes verify only against exactly these bytes.
      const std::span<const uint8_t> strong_msg(reinterpret_cast<const uint8_t*>(digest.data()), 32);
      strong_qc.active_policy_sig.strong_votes = vote_bitset_t(finalizer_count);
      weak_qc.active_policy_sig.strong_votes = vote_bitset_t(finalizer_count);
      weak_qc.active_policy_sig.weak_votes = vote_bitset_t(finalizer_count);
      for (size_t i = 0; i < finalizer_count; ++i) {
         keys.push_back(jx::crypto::blslib::bls_private_key::generate());
         policy->finalizers.push_back({"f", 1, keys.back().get_public_key()});
         votes.push_back(keys.back().sign(strong_msg));
         strong_qc.active_policy_sig.strong_votes->set(i);
         strong_qc.active_policy_sig.sig.aggregate(votes.back());
         // Finalizers 0 to 13 vote strong and 14 to 20 vote weak, which gives the 14 + 7 split.
         if (i < 14) {
            weak_qc.active_policy_sig.strong_votes->set(i);
            weak_qc.active_policy_sig.sig.aggregate(votes.back());
         } else {
            weak_qc.active_policy_sig.weak_votes->set(i);
            // A weak voter signs the weak digest, so its entry in `votes` cannot be reused here:
            // that one covers the strong message.
            weak_qc.active_policy_sig.sig.aggregate(keys.back().sign(weak_digest));
         }
      }
   }
   finalizer_policies_t policies() const { return {digest, policy, nullptr}; }
};

const fixture& shared() {
   // Built on the first call and then shared. The benchmarks call this before their timed loops,
   // so key generation and signing are not measured.
   static const fixture f;
   return f;
}

// Baseline: one pairing check per vote.
void separate_verifications(benchmark::State& state) {
   const fixture& f = shared();
   const std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(f.digest.data()), 32);
   for (auto _ : state) {
      bool ok = true;
      // The call stands to the left of `&& ok`, so a failed vote does not short-circuit the later
      // ones and each iteration pays for all 21 checks.
      for (size_t i = 0; i < finalizer_count; ++i)
         ok = jx::crypto::blslib::verify(f.policy->finalizers[i].public_key, msg, f.votes[i]) && ok;
      if (!ok) state.SkipWithError("a vote did not verify");
      benchmark::DoNotOptimize(ok);
   }
}
BENCHMARK(separate_verifications)->Unit(benchmark::kMillisecond);

void aggregate_strong_qc(benchmark::State& state) {
   const fixture& f = shared();
   const auto p = f.policies();
   for (auto _ : state) {
      f.strong_qc.verify_basic(p);
      f.strong_qc.verify_signatures(p);
   }
}
BENCHMARK(aggregate_strong_qc)->Unit(benchmark::kMillisecond);

void aggregate_weak_qc(benchmark::State& state) {
   const fixture& f = shared();
   // Built once outside the loop, so that only the two verification steps are timed. This QC
   // covers two different messages, where the strong one covers a single message.
   const auto p = f.policies();
   for (auto _ : state) {
      f.weak_qc.verify_basic(p);
      f.weak_qc.verify_signatures(p);
   }
}
BENCHMARK(aggregate_weak_qc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
