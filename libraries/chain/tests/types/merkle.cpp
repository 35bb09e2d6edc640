/*
 * Compares the Merkle root functions with slow, simple models and checks how the parallel form
 * behaves under load and failure. The split rule cuts the leaves at the largest power of two below
 * their number, while the legacy rule pairs neighbours, duplicates an odd last node and marks left
 * and right in the top bit. Both models build on concat_hash, so they share no tree code with the
 * functions under test. The failure tests pass a probing iterator that counts reads, throws and
 * stalls at chosen indexes; they show that a root call ends only when none of its parts reads the
 * leaves any longer.
 */
#include <korvo/chain/merkle.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using korvo::chain::calculate_merkle;
using korvo::chain::calculate_merkle_legacy;
using korvo::chain::deque_digests_t;

namespace {

jx::sha256 leaf(size_t i) { return jx::sha256::hash("leaf " + std::to_string(i)); }

std::vector<jx::sha256> leaves(size_t n) {
   std::vector<jx::sha256> v;
   v.reserve(n);
   for (size_t i = 0; i < n; ++i) v.push_back(leaf(i));
   return v;
}

// The hash of two nodes, built from one 64-byte buffer rather than through the encoder.
jx::sha256 concat_hash(const jx::sha256& a, const jx::sha256& b) {
   char buf[64];
   std::memcpy(buf, a.data(), 32);
   std::memcpy(buf + 32, b.data(), 32);
   return jx::sha256::hash(buf, 64);
}

// Model of the split rule: the left subtree is the largest power of two strictly below n.
jx::sha256 naive_merkle(const std::vector<jx::sha256>& v, size_t lo, size_t hi) {
   const size_t n = hi - lo;
   if (n == 0) return jx::sha256();
   if (n == 1) return v[lo];
   // For n = 5 this ends at 4, for n = 4 at 2. The strict comparison keeps the right part from
   // ever being empty, so the recursion ends.
   size_t k = 1;
   while (k * 2 < n) k *= 2;
   return concat_hash(naive_merkle(v, lo, lo + k), naive_merkle(v, lo + k, hi));
}

// Works on its own copy and changes only the highest bit of the first byte; the legacy rule clears
// it on a left node and sets it on a right one.
jx::sha256 with_top_bit(jx::sha256 d, bool set) {
   unsigned char b0 = static_cast<unsigned char>(d.data()[0]);
   b0 = set ? static_cast<unsigned char>(b0 | 0x80) : static_cast<unsigned char>(b0 & 0x7f);
   d.data()[0] = static_cast<char>(b0);
   return d;
}

// Model of the pair rule, one level a recursion step, on a fresh vector per level.
jx::sha256 naive_merkle_legacy(std::vector<jx::sha256> level) {
   if (level.empty()) return jx::sha256();
   if (level.size() == 1) return level[0];
   // Three nodes a, b, c become a, b, c, c, so the last one is paired with itself. This happens
   // again on each level with an odd size above one.
   if (level.size() % 2 == 1) level.push_back(level.back());
   std::vector<jx::sha256> next;
   for (size_t i = 0; i < level.size(); i += 2)
      next.push_back(concat_hash(with_top_bit(level[i], false), with_top_bit(level[i + 1], true)));
   // The level is halved at each step until one node is left, which is returned without marking.
   return naive_merkle_legacy(std::move(next));
}

deque_digests_t to_deque(const std::vector<jx::sha256>& v) { return deque_digests_t(v.begin(), v.end()); }

}  // namespace

TEST(merkle, small_shapes) {
   const auto v = leaves(7);
   const auto& a = v[0];
   const auto& b = v[1];
   const auto& c = v[2];
   const auto& d = v[3];
   const auto& e = v[4];
   const auto& f = v[5];
   const auto& g = v[6];
   // The root of the first four leaves is the left part of the shapes with 4 to 7 leaves; only the
   // right part grows.
   const jx::sha256 r4 = concat_hash(concat_hash(a, b), concat_hash(c, d));
   struct shape {
      size_t n;
      jx::sha256 expected;
   };
   const shape shapes[] = {
       {0, jx::sha256()},
       {1, a},
       {2, concat_hash(a, b)},
       {3, concat_hash(concat_hash(a, b), c)},
       {4, r4},
       {5, concat_hash(r4, e)},
       {6, concat_hash(r4, concat_hash(e, f))},
       {7, concat_hash(r4, concat_hash(concat_hash(e, f), g))},
   };
   for (const auto& s : shapes) {
      EXPECT_EQ(calculate_merkle(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(s.n)), s.expected) << s.n;
   }
   EXPECT_EQ(calculate_merkle(std::vector<jx::sha256>{}), jx::sha256());
}

TEST(merkle, leaves_are_neither_sorted_nor_marked) {
   auto v = leaves(4);
   const auto before = calculate_merkle(v);
   // The swapped leaves belong to different pairs, so sorting within a pair could not hide the
   // change.
   std::swap(v[1], v[2]);
   EXPECT_NE(calculate_merkle(v), before);
   // The top bit of a leaf is significant under the split rule.
   auto w = leaves(4);
   // The bit is set to the opposite of its present value, so the leaf is certain to change
   // whatever its hash is.
   w[0] = with_top_bit(w[0], (static_cast<unsigned char>(w[0].data()[0]) & 0x80) == 0);
   EXPECT_NE(calculate_merkle(leaves(4)), calculate_merkle(w));
}

TEST(merkle, matches_model_for_every_count_up_to_3000) {
   const auto all = leaves(3000);
   for (size_t n = 0; n <= 3000; ++n) {
      const std::vector<jx::sha256> v(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      // Stops at the first wrong count, since later ones would most likely repeat the same failure
      // thousands of times.
      ASSERT_EQ(calculate_merkle(v), naive_merkle(v, 0, n)) << "leaves: " << n;
   }
}

TEST(merkle, deque_and_vector_agree_at_the_split_points) {
   const auto all = leaves(4100);
   // The counts lie on, just below and just above powers of two, where the split position and the
   // division into parts change.
   for (size_t n : {0u, 1u, 2u, 3u, 127u, 128u, 129u, 255u, 256u, 257u, 511u, 512u, 513u, 1023u, 1024u, 1025u, 2047u,
                    2048u, 2049u, 3000u, 4095u, 4096u, 4097u}) {
      const std::vector<jx::sha256> v(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      const auto expected = naive_merkle(v, 0, n);
      EXPECT_EQ(calculate_merkle(v), expected) << n;
      EXPECT_EQ(calculate_merkle(to_deque(v)), expected) << n;
      // The root a proof of one block computes without the pool.
      const auto d = to_deque(v);
      EXPECT_EQ(korvo::chain::calculate_merkle_on_calling_thread(d.cbegin(), d.cend()), expected) << n;
   }
}

TEST(merkle, sequential_and_parallel_forms_agree) {
   // The fixed form takes powers of two only, hence no uneven counts here.
   for (size_t n : {256u, 512u, 1024u, 2048u, 4096u}) {
      const auto v = leaves(n);
      EXPECT_EQ((korvo::chain::detail::calculate_merkle_pow2<true>(v.begin(), v.end())),
                (korvo::chain::detail::calculate_merkle_pow2<false>(v.begin(), v.end())))
          << n;
   }
}

TEST(merkle, concurrent_callers_share_the_pool) {
   const auto a = leaves(3001);
   auto b = leaves(2500);
   // Reversed leaves give the second input a root unrelated to the first, so a mix-up between
   // callers would be seen.
   std::reverse(b.begin(), b.end());
   const auto ea = naive_merkle(a, 0, a.size());
   const auto eb = naive_merkle(b, 0, b.size());
   std::atomic<int> wrong{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop goes on while the thread runs.
      // Even threads use the vector and odd ones the deque.
      threads.emplace_back([&, t] {
         for (int i = 0; i < 10; ++i) {
            if (t % 2 == 0 ? calculate_merkle(a) != ea : calculate_merkle(to_deque(b)) != eb) ++wrong;
         }
      });
   }
   // The threads hold references to the locals above, so they must end before the counter is read
   // and the test returns.
   for (auto& t : threads) t.join();
   EXPECT_EQ(wrong.load(), 0);
}

TEST(merkle, pool_threads_are_named_merkle_0_to_3) {
   auto& pool = korvo::chain::detail::get_merkle_thread_pool();
   // Repeated calls return the same pool and do not build a new one.
   EXPECT_EQ(&pool, &korvo::chain::detail::get_merkle_thread_pool());
   // Four tasks that each wait for all four to arrive must run on four distinct threads.
   std::mutex m;
   std::condition_variable cv;
   int arrived = 0;
   std::vector<std::string> names;
   std::vector<std::future<void>> done;
   for (int i = 0; i < 4; ++i) {
      std::packaged_task<void()> task([&] {
         std::unique_lock lk(m);
         names.push_back(jx::get_thread_name());
         ++arrived;
         cv.notify_all();
         // Waiting releases the mutex, so the other tasks can enter. With fewer than four threads
         // the condition would not come true in time; the limit then ends the wait, and the list
         // of names shows the repetition.
         cv.wait_for(lk, std::chrono::minutes(10), [&] { return arrived == 4; });
      });
      done.push_back(task.get_future());
      boost::asio::post(pool.event_loop(), std::move(task));
   }
   // After the last get no task uses the mutex, the counter or the list any more, so the names can
   // be read without the lock.
   for (auto& f : done) f.get();
   // The order of arrival varies from run to run.
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{"merkle-0", "merkle-1", "merkle-2", "merkle-3"}));
}

// ---- failure inside a part: the caller's leaves must not be read after the throw ----

namespace {

// Shared by the copies of an iterator, which may run on several threads, so the read counter is
// atomic. Indexes 0 are real positions, so a test sets throw_at and slow_at itself; the default of
// throw_at2 is the largest size_t and matches no leaf.
struct probe {
   const std::vector<jx::sha256>* leaves = nullptr;
   size_t throw_at = 0;
   size_t slow_at = 0;
   size_t throw_at2 = static_cast<size_t>(-1);
   std::atomic<size_t> reads{0};
};

// Random-access position over a probe's leaves that throws at one index and stalls at
// another, so a test can see whether any part still reads after the root call returned.
class probing_iterator {
 public:
   using iterator_category = std::random_access_iterator_tag;
   using value_type = jx::sha256;
   using difference_type = std::ptrdiff_t;
   using pointer = const jx::sha256*;
   using reference = jx::sha256;

   probing_iterator() = default;
   probing_iterator(probe* p, size_t i) : _p(p), _i(i) {}

   jx::sha256 operator*() const {
      // The read is counted before a throw or a stall, so even a read that fails shows up in the
      // total.
      ++_p->reads;
      if (_i == _p->throw_at) throw std::runtime_error("leaf unavailable");
      if (_i == _p->throw_at2) throw std::runtime_error("another leaf unavailable");
      if (_i == _p->slow_at) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return (*_p->leaves)[_i];
   }
   probing_iterator& operator++() {
      ++_i;
      return *this;
   }
   probing_iterator operator++(int) {
      auto t = *this;
      ++_i;
      return t;
   }
   probing_iterator& operator--() {
      --_i;
      return *this;
   }
   probing_iterator& operator+=(difference_type d) {
      // The sum is formed in signed arithmetic, so negative steps work as well.
      _i = static_cast<size_t>(static_cast<difference_type>(_i) + d);
      return *this;
   }
   friend probing_iterator operator+(probing_iterator a, difference_type d) { return a += d; }
   friend difference_type operator-(const probing_iterator& a, const probing_iterator& b) {
      return static_cast<difference_type>(a._i) - static_cast<difference_type>(b._i);
   }
   friend bool operator==(const probing_iterator& a, const probing_iterator& b) { return a._i == b._i; }
   friend bool operator!=(const probing_iterator& a, const probing_iterator& b) { return a._i != b._i; }

 private:
   probe* _p = nullptr;
   size_t _i = 0;
};

}  // namespace

TEST(merkle, an_exception_leaves_only_after_every_part_finished) {
   struct failure_case {
      size_t n;
      size_t throw_at;
      size_t slow_at;
   };
   // Parts of 1024 (four parts) and of 128 (two parts); a later part stalls while an
   // earlier one fails, and the reverse.
   const failure_case cases[] = {
       {4096, 0, 3 * 1024 + 5},
       {4096, 3 * 1024 + 1, 1024},
       {256, 0, 200},
       {3000, 10, 2047},  // the 2048-leaf prefix in four parts, the rest sequential
   };
   for (const auto& c : cases) {
      const auto v = leaves(c.n);
      // A new probe per case starts the read counter at zero again.
      probe p;
      p.leaves = &v;
      p.throw_at = c.throw_at;
      p.slow_at = c.slow_at;
      // In the first case part 0 fails at its leaf 0 while index 3077 stalls part 3. The exception
      // may reach the caller only when that part is done too.
      EXPECT_THROW(calculate_merkle(probing_iterator(&p, 0), probing_iterator(&p, c.n)), std::runtime_error) << c.n;
      const size_t reads_at_throw = p.reads.load();
      // Waiting 400 ms outlasts the 300 ms stall, so a part left running would wake up and raise
      // the counter in this time.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(p.reads.load(), reads_at_throw) << "a part went on reading after the exception left; n=" << c.n;
   }
}

TEST(merkle, lowest_failing_part_decides_the_exception) {
   const auto v = leaves(2048);  // four parts of 512
   probe p;
   p.leaves = &v;
   // Indexes 512 to 1023 form part 1 and 1024 to 1535 part 2, so 1022 and 600 lie in the same part
   // and 1100 in the next one.
   p.slow_at = 1022;  // part 1 stalls at its first read ...
   p.throw_at = 600;  // ... and fails later
   p.throw_at2 = 1100;  // part 2 fails at once
   try {
      calculate_merkle(probing_iterator(&p, 0), probing_iterator(&p, 2048));
      FAIL() << "no exception";
   } catch (const std::runtime_error& e) {
      // The message belongs to index 600: the lower part decides, not the one that failed first in
      // time.
      EXPECT_STREQ(e.what(), "leaf unavailable");
   }
   // After a failure the pool still serves later callers.
   EXPECT_EQ(calculate_merkle(v), naive_merkle(v, 0, v.size()));
}

TEST(merkle_legacy, small_shapes) {
   const auto v = leaves(5);
   auto pair = [](const jx::sha256& l, const jx::sha256& r) {
      return concat_hash(with_top_bit(l, false), with_top_bit(r, true));
   };
   const auto x = pair(v[0], v[1]);
   const auto y3 = pair(v[2], v[2]);
   const auto y4 = pair(v[2], v[3]);
   // Five leaves give the level x, y4, z5, which is odd again. So z5 is paired with itself on the
   // next level, just as leaf 4 was here.
   const auto z5 = pair(v[4], v[4]);
   struct shape {
      size_t n;
      jx::sha256 expected;
   };
   const shape shapes[] = {
       {0, jx::sha256()},
       {1, v[0]},
       {2, x},
       {3, pair(x, y3)},
       {4, pair(x, y4)},
       {5, pair(pair(x, y4), pair(z5, z5))},
   };
   for (const auto& s : shapes) {
      const std::vector<jx::sha256> part(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(s.n));
      EXPECT_EQ(calculate_merkle_legacy(to_deque(part)), s.expected) << s.n;
   }
}

TEST(merkle_legacy, top_bit_of_inputs_does_not_matter_and_input_is_kept) {
   const auto v = leaves(6);
   // Leaf 0 is a left node, and leaves 3 and 5 are right ones. The values set here are the
   // opposite of what the rule writes there, so marking has to override them.
   auto flipped = v;
   flipped[0] = with_top_bit(flipped[0], true);
   flipped[3] = with_top_bit(flipped[3], false);
   flipped[5] = with_top_bit(flipped[5], true);
   const deque_digests_t original = to_deque(v);
   const deque_digests_t copy = original;
   EXPECT_EQ(calculate_merkle_legacy(original), calculate_merkle_legacy(to_deque(flipped)));
   // Marking has to work on copies; the caller's digests keep their top bits.
   EXPECT_TRUE(original == copy);
   // A single leaf is returned as it is, top bit and all.
   const deque_digests_t one{with_top_bit(v[0], true)};
   EXPECT_EQ(calculate_merkle_legacy(one), with_top_bit(v[0], true));
}

TEST(merkle_legacy, matches_model_for_every_count_up_to_3000) {
   const auto all = leaves(3000);
   for (size_t n = 0; n <= 3000; ++n) {
      const std::vector<jx::sha256> v(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_EQ(calculate_merkle_legacy(to_deque(v)), naive_merkle_legacy(v)) << "leaves: " << n;
   }
}

TEST(merkle_legacy, differs_from_split_rule) {
   // At 2048 leaves nothing is duplicated, so there the marked top bits alone make the roots
   // differ; at 3 the legacy rule also pairs the last leaf with itself.
   for (size_t n : {3u, 255u, 256u, 257u, 2047u, 2048u}) {
      const auto v = leaves(n);
      EXPECT_NE(calculate_merkle_legacy(to_deque(v)), calculate_merkle(v)) << n;
   }
}
