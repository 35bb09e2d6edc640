#pragma once
// Merkle roots over ordered SHA-256 digests, by the two rules the chain has used:
//
//  - calculate_merkle: the power-of-two split. A tree of n leaves is the complete tree of
//    the largest power of two p < n leaves on the left and the tree of the remaining n - p
//    leaves on the right; a lone leaf enters unhashed. Large power-of-two parts are split
//    over the process-wide merkle pool of four threads; the result never depends on it.
//  - calculate_merkle_legacy: canonical pairs. Each level marks its left inputs (top bit of
//    byte 0 cleared) and right inputs (bit set) and repeats the last digest of an odd level.

#include <korvo/chain/thread_utils.hpp>

#include <jx/crypto/sha256.hpp>

#include <boost/asio/post.hpp>
#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <exception>
#include <future>
#include <iterator>
#include <deque>
#include <vector>

namespace korvo::chain {

/// A digest sequence stored in blocks of 1024 digests.
using deque_digests_t =
    boost::container::deque<jx::sha256, void, boost::container::deque_options_t<boost::container::block_size<1024u>>>;

namespace detail {

struct merkle {};  // names the pool and its threads: merkle-0 ... merkle-3

/// The one merkle pool of the process: four threads, an escaped exception aborts.
class merkle_pool {
 public:
   merkle_pool();
   merkle_pool(const merkle_pool&) = delete;
   merkle_pool& operator=(const merkle_pool&) = delete;

   boost::asio::io_context& event_loop() noexcept { return _pool.event_loop(); }

 private:
   named_thread_pool<merkle> _pool;
};

/// The merkle pool, made on the first call (thread-safe) and stopped at process exit.
merkle_pool& get_merkle_thread_pool();

/// SHA-256 of the 64 bytes left || right.
jx::sha256 hash_node(const jx::sha256& left, const jx::sha256& right);

/// Parts of at least this many leaves are split over the pool.
inline constexpr size_t merkle_parallel_threshold = 256;
/// From this many leaves on a part is split in four rather than two.
inline constexpr size_t merkle_four_part_threshold = 2048;

/// Root of [first, last), whose length is a power of two and at least 2.
template <bool Parallel, typename It>
jx::sha256 calculate_merkle_pow2(It first, It last) {
   const auto n = static_cast<size_t>(std::distance(first, last));
   if (n == 2) return hash_node(*first, *std::next(first));

   if (!Parallel || n < merkle_parallel_threshold) {
      const It mid = std::next(first, static_cast<std::ptrdiff_t>(n / 2));
      const jx::sha256 right = calculate_merkle_pow2<false>(mid, last);
      const jx::sha256 left = calculate_merkle_pow2<false>(first, mid);
      return hash_node(left, right);
   }

   const size_t parts = n < merkle_four_part_threshold ? 2 : 4;
   const size_t part_size = n / parts;
   std::array<std::future<jx::sha256>, 4> futures;

   // The tasks read the caller's leaves: no exception may leave before every task that was
   // queued has finished, whichever step failed.
   auto wait_for_queued = [&]() noexcept {
      for (auto& f : futures)
         if (f.valid()) f.wait();
   };

   try {
      merkle_pool& pool = get_merkle_thread_pool();
      for (size_t i = 0; i < parts; ++i) {
         const It b = std::next(first, static_cast<std::ptrdiff_t>(i * part_size));
         const It e = std::next(b, static_cast<std::ptrdiff_t>(part_size));
         std::packaged_task<jx::sha256()> task([b, e]() { return calculate_merkle_pow2<false>(b, e); });
         std::future<jx::sha256> f = task.get_future();
         boost::asio::post(pool.event_loop(), std::move(task));
         futures[i] = std::move(f);
      }
   } catch (...) {
      wait_for_queued();
      throw;
   }

   std::array<jx::sha256, 4> results;
   std::exception_ptr first_failure;
   for (size_t i = 0; i < parts; ++i) {
      try {
         results[i] = futures[i].get();
      } catch (...) {
         if (!first_failure) first_failure = std::current_exception();
      }
   }
   if (first_failure) std::rethrow_exception(first_failure);

   if (parts == 2) return hash_node(results[0], results[1]);
   return calculate_merkle_pow2<false>(results.cbegin(), results.cend());
}

/// Root of [first, last) by the power-of-two split, its large parts on the pool when `Parallel`.
template <bool Parallel, typename It>
jx::sha256 calculate_merkle_split(It first, It last) {
   const auto n = static_cast<size_t>(std::distance(first, last));
   if (n == 0) return jx::sha256();
   if (n == 1) return *first;
   if (std::has_single_bit(n)) return calculate_merkle_pow2<Parallel>(first, last);

   const size_t p = std::bit_floor(n);  // largest power of two below n (n is not one)
   const It mid = std::next(first, static_cast<std::ptrdiff_t>(p));
   const jx::sha256 right = calculate_merkle_split<Parallel>(mid, last);
   const jx::sha256 left = calculate_merkle_pow2<Parallel>(first, mid);
   return hash_node(left, right);
}

}  // namespace detail

/// Merkle root of the leaves in [first, last) by the power-of-two split: 0 leaves give the
/// zero digest, 1 leaf gives itself.
template <typename It>
jx::sha256 calculate_merkle(It first, It last) {
   return detail::calculate_merkle_split<true>(first, last);
}

/// The same root computed on the calling thread alone: for a proof of one block, which needs no
/// pool and must not hang on a thread the system may refuse.
template <typename It>
jx::sha256 calculate_merkle_on_calling_thread(It first, It last) {
   return detail::calculate_merkle_split<false>(first, last);
}

inline jx::sha256 calculate_merkle(const std::vector<jx::sha256>& leaves) {
   return calculate_merkle(leaves.cbegin(), leaves.cend());
}
inline jx::sha256 calculate_merkle(const deque_digests_t& leaves) {
   return calculate_merkle(leaves.cbegin(), leaves.cend());
}

/// Merkle root by canonical pairs; works on its own copy of the leaves.
jx::sha256 calculate_merkle_legacy(deque_digests_t ids);
jx::sha256 calculate_merkle_legacy(std::deque<jx::sha256> ids);

/// Left marking: bit 7 of byte 0 cleared.
jx::sha256 make_canonical_left(const jx::sha256& d);
/// Right marking: bit 7 of byte 0 set.
jx::sha256 make_canonical_right(const jx::sha256& d);

}  // namespace korvo::chain
