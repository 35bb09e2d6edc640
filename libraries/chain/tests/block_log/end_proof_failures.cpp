// A proof that could not be made is no verdict. The proof that a log's last entry is a whole
// block decodes it and computes its transaction root; each allocation it makes fails in turn
// (as a small address-space limit makes it fail), on a whole log of large tolvane blocks: the
// proof either ends as an uninterrupted one (the last block's number) or throws the cause,
// naming the file, and never answers "these bytes are no block".
//
// This program replaces the global operator new, to fail the allocation chosen: it is a
// program of its own.

#include <korvo/chain/block_log_detail.hpp>

#include "support/large_tolvane_blocks.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>

namespace {

/// Allocations left before the one that fails; below 0, none fails.
std::atomic<long> allocations_left{-1};

void* allocate(std::size_t n) {
   if (allocations_left.load(std::memory_order_relaxed) >= 0 &&
       allocations_left.fetch_sub(1, std::memory_order_relaxed) == 0)
      throw std::bad_alloc();
   if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
   throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
namespace kc = korvo::chain;

TEST(end_proof_failures, an_allocation_that_fails_in_the_proof_of_the_last_entry_is_no_verdict) {
   jx::temp_directory dir;
   const fs::path blocks = dir.path() / "blocks";
   // 300 receipts: a root the merkle pool would split.
   kc::test_support::write_blocks(blocks, kc::test_support::large_tolvane_blocks(6, 300));
   kc::block_log_data log(blocks / "blocks.log");
   const uint64_t end = log.log_end();
   const uint64_t stored = log.read_u64_at(end - 8);
   const auto prove = [&] {
      return kc::proved_last_entry(log.log_stream.descriptor(), log.path(), stored, log.first_entry_pos, end,
                                   log.first_block_num(), log.is_pruned());
   };
   ASSERT_EQ(prove(), std::optional<uint32_t>(6)) << "the whole log's end does not prove itself";
   int failed = 0;
   for (long nth = 0;; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + " of the proof fails");
      std::optional<uint32_t> proved;
      std::string thrown;
      int code = 0;
      allocations_left.store(nth);
      try {
         proved = prove();
      } catch (const std::system_error& e) {
         thrown = e.what();
         code = e.code().value();
      } catch (const std::exception& e) {
         thrown = std::string("not a system error: ") + e.what();
      }
      const bool reached = allocations_left.exchange(-1) < 0;
      if (!reached) {
         // The proof made fewer allocations: it ran as an uninterrupted one.
         EXPECT_EQ(proved, std::optional<uint32_t>(6)) << thrown;
         break;
      }
      ++failed;
      if (thrown.empty()) {
         EXPECT_EQ(proved, std::optional<uint32_t>(6)) << "a failed allocation was taken for a verdict on the block";
      } else {
         EXPECT_EQ(code, ENOMEM) << thrown;
         EXPECT_NE(thrown.find(log.path().generic_string()), std::string::npos) << "the file is not named: " << thrown;
         EXPECT_NE(thrown.find(std::strerror(ENOMEM)), std::string::npos) << "the cause is not named: " << thrown;
      }
      if (::testing::Test::HasFailure()) return;
   }
   EXPECT_GT(failed, 0) << "the proof made no allocation";
}

}  // namespace
