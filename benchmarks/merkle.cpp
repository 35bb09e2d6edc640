// Merkle roots: the split rule with its four-thread pool against the same rule computed on
// the calling thread alone (the baseline), and the legacy pair rule, for the leaf counts of
// small and very large blocks.

#include <korvo/chain/merkle.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<jx::sha256> make_leaves(size_t n) {
   std::vector<jx::sha256> v;
   v.reserve(n);
   for (size_t i = 0; i < n; ++i) v.push_back(jx::sha256::hash("leaf " + std::to_string(i)));
   return v;
}

// The split rule on the calling thread only: power-of-two prefixes by the sequential form.
jx::sha256 sequential_merkle(std::vector<jx::sha256>::const_iterator first,
                             std::vector<jx::sha256>::const_iterator last) {
   const auto n = static_cast<size_t>(last - first);
   if (n == 0) return jx::sha256();
   if (n == 1) return *first;
   if (std::has_single_bit(n)) return korvo::chain::detail::calculate_merkle_pow2<false>(first, last);
   const size_t p = std::bit_floor(n);
   const auto right = sequential_merkle(first + static_cast<std::ptrdiff_t>(p), last);
   const auto left = korvo::chain::detail::calculate_merkle_pow2<false>(first, first + static_cast<std::ptrdiff_t>(p));
   return korvo::chain::detail::hash_node(left, right);
}

void merkle_pool(benchmark::State& state) {
   const auto leaves = make_leaves(static_cast<size_t>(state.range(0)));
   for (auto _ : state) benchmark::DoNotOptimize(korvo::chain::calculate_merkle(leaves));
   state.SetItemsProcessed(state.iterations() * state.range(0));
}

void merkle_calling_thread_baseline(benchmark::State& state) {
   const auto leaves = make_leaves(static_cast<size_t>(state.range(0)));
   for (auto _ : state) benchmark::DoNotOptimize(sequential_merkle(leaves.cbegin(), leaves.cend()));
   state.SetItemsProcessed(state.iterations() * state.range(0));
}

void merkle_legacy(benchmark::State& state) {
   const auto v = make_leaves(static_cast<size_t>(state.range(0)));
   const korvo::chain::deque_digests_t leaves(v.begin(), v.end());
   for (auto _ : state) benchmark::DoNotOptimize(korvo::chain::calculate_merkle_legacy(leaves));
   state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(merkle_pool)->Arg(100)->Arg(2048)->Arg(3000)->Arg(65536)->UseRealTime();
BENCHMARK(merkle_calling_thread_baseline)->Arg(100)->Arg(2048)->Arg(3000)->Arg(65536)->UseRealTime();
BENCHMARK(merkle_legacy)->Arg(100)->Arg(2048)->Arg(3000)->Arg(65536)->UseRealTime();

BENCHMARK_MAIN();
