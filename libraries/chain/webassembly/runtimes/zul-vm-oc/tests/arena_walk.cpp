// The check of the code cache file's arena that decides whether a stored file is trusted.

#include <korvo/chain/webassembly/zul-vm-oc/code_cache_arena.hpp>

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace korvo::chain::zulvmoc;

namespace {

// Builds an arena inside an owned vector. base points into bytes, so a copied or moved-from object
// must not be used through its old base.
struct arena_buffer {
   explicit arena_buffer(size_t size) : bytes(size + 16) {
      // Rounds up to a multiple of 16. An address ending in 8 moves by 8 and none moves by more
      // than 15, which the 16 spare bytes cover.
      base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(bytes.data()) + 15) & ~uintptr_t(15));
      new (base) code_cache_allocator(size, code_cache_extra_header_bytes);
      this->size = size;
   }
   code_cache_allocator& arena() { return *reinterpret_cast<code_cache_allocator*>(base); }
   uint64_t              offset(void* p) const { return static_cast<uint64_t>(static_cast<char*>(p) - base); }
   std::vector<char>     bytes;
   char*                 base;
   size_t                size;
};

}  // namespace

TEST(arena_walk, finds_exactly_the_allocated_blocks) {
   arena_buffer a(64 * 1024);
   auto         empty = walk_code_cache_arena(a.base, a.size);
   ASSERT_TRUE(empty);
   EXPECT_TRUE(empty->empty());

   std::vector<void*> held;
   // The request for 0 bytes is also expected to produce a block of its own: held[0] is among
   // those looked up below.
   for (size_t n : {0, 1, 100, 4000, 17, 9000}) held.push_back(a.arena().allocate(n));
   a.arena().deallocate(held[2]);
   a.arena().deallocate(held[3]);
   const auto blocks = walk_code_cache_arena(a.base, a.size);
   ASSERT_TRUE(blocks);
   // Six allocations less the two freed ones.
   EXPECT_EQ(blocks->size(), 4u);
   for (size_t i : {0, 1, 4, 5}) {
      ASSERT_TRUE(blocks->count(a.offset(held[i]))) << i;
      EXPECT_GE(blocks->at(a.offset(held[i])), a.arena().size(held[i])) << i;
   }
   // After growing, the same blocks are found in the larger segment.
   std::vector<char> bigger(a.bytes.begin(), a.bytes.end());
   bigger.resize(a.bytes.size() + 32 * 1024);
   char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(bigger.data()) + 15) & ~uintptr_t(15));
   // The bytes were copied at the same distance from the vector's start, so the aligned base finds
   // the allocator only if both vectors need the same shift.
   ASSERT_EQ(base - bigger.data(), a.base - a.bytes.data());
   reinterpret_cast<code_cache_allocator*>(base)->grow(32 * 1024);
   const auto grown = walk_code_cache_arena(base, a.size + 32 * 1024);
   ASSERT_TRUE(grown);
   EXPECT_EQ(grown->size(), 4u);
}

TEST(arena_walk, a_busy_arena_stays_sound) {
   arena_buffer       a(256 * 1024);
   std::mt19937       rng(3);
   std::vector<void*> held;
   for (int i = 0; i < 3000; ++i) {
      if (held.empty() || rng() % 3) {
         // A full arena gives null, which is not held, so held.size() stays the number of live
         // blocks.
         if (void* p = a.arena().allocate(rng() % 3000)) held.push_back(p);
      } else {
         const size_t k = rng() % held.size();
         a.arena().deallocate(held[k]);
         held.erase(held.begin() + static_cast<long>(k));
      }
      if (i % 100 == 0) {
         const auto blocks = walk_code_cache_arena(a.base, a.size);
         ASSERT_TRUE(blocks) << i;
         EXPECT_EQ(blocks->size(), held.size());
      }
   }
}

TEST(arena_walk, damaged_arenas_are_refused_without_reading_outside) {
   arena_buffer a(16 * 1024);
   std::vector<void*> held;
   for (size_t n : {10, 200, 3000, 50, 700, 20}) held.push_back(a.arena().allocate(n));
   a.arena().deallocate(held[1]);
   a.arena().deallocate(held[4]);
   const std::vector<char> good(a.base, a.base + a.size);
   // The stated size must agree with the arena: 16 bytes too few is refused even with undamaged
   // contents.
   EXPECT_FALSE(walk_code_cache_arena(a.base, a.size - 16));
   std::mt19937 rng(7);
   int          refused = 0;
   for (int round = 0; round < 2000; ++round) {
      // Restoring the good bytes first means each round tests exactly one flipped bit.
      std::copy(good.begin(), good.end(), a.base);
      // Damage the allocator's header or the block headers near the start.
      const size_t pos = round % 2 ? rng() % 56 : 1088 + rng() % 5000;
      a.base[pos] = static_cast<char>(a.base[pos] ^ (1 << (rng() % 8)));
      if (!walk_code_cache_arena(a.base, a.size)) ++refused;
   }
   // Not every flip has to be refused, since one may land in a block's contents.
   EXPECT_GT(refused, 0);
}
