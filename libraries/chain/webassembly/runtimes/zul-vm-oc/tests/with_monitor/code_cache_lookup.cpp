// Lookup in least-recently-used order, compiling on a miss, eviction and freeing code,
// through the synchronous code cache.

#include "cache_fixture.hpp"

#include "support/codec_trail.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

using namespace zulvmoc_test;
using brivon_test::expect_throw;

namespace {

struct code_cache_lookup : ::testing::Test {
   jx::temp_directory dir;
   code_rows          rows;

   std::filesystem::path file() const { return dir.path() / "code_cache.bin"; }

   std::vector<jx::sha256> compile_all(code_cache_sync& cache, const std::vector<std::string>& texts) {
      std::vector<jx::sha256> ids;
      for (const auto& t : texts) {
         ids.push_back(rows.add(t));
         EXPECT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, ids.back(), 0), nullptr) << t;
      }
      return ids;
   }
};

}  // namespace

TEST_F(code_cache_lookup, a_hit_moves_to_the_front_only_in_the_write_window) {
   code_cache_sync cache(dir.path(), small_config(), rows);
   const auto      ids = compile_all(cache, {"ok A", "ok B", "ok C"});
   const auto*     a = cache.get_descriptor_for_code_sync(outside_window(), {}, ids[0], 0);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(cache.cached_code_ids(), (std::vector{ids[2], ids[1], ids[0]}));
   EXPECT_EQ(cache.get_descriptor_for_code_sync(in_window(), {}, ids[0], 0), a);
   EXPECT_EQ(cache.cached_code_ids(), (std::vector{ids[0], ids[2], ids[1]}));
   // The key is the code hash alone.
   EXPECT_EQ(cache.get_descriptor_for_code_sync(in_window(), {}, ids[0], 9), a);
}

TEST_F(code_cache_lookup, misses_that_cannot_compile_return_nothing_and_send_nothing) {
   code_cache_sync cache(dir.path(), small_config(), rows);
   const auto      id = rows.add("ok A", 1);
   EXPECT_EQ(cache.get_descriptor_for_code_sync(outside_window(), {}, id, 1), nullptr);
   EXPECT_EQ(rows.lookups, 0);
   // No row for VM version 0.
   EXPECT_EQ(cache.get_descriptor_for_code_sync(in_window(), {}, id, 0), nullptr);
   EXPECT_TRUE(cache.cached_code_ids().empty());
   EXPECT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, id, 1), nullptr);
}

TEST_F(code_cache_lookup, a_failed_compile_throws_and_is_asked_again_next_time) {
   code_cache_sync cache(dir.path(), small_config(), rows);
   for (const std::string text : {"crash", "nothing"}) {
      const auto id = rows.add(text);
      for (int i = 0; i < 2; ++i) {
         const int  before = rows.lookups;
         const auto e = expect_throw<korvo::chain::wasm_execution_error>(
             [&] { (void)cache.get_descriptor_for_code_sync(in_window(), {}, id, 0); });
         ASSERT_TRUE(e);
         EXPECT_EQ(e->get_log().at(0).get_format(), "failed to compile wasm");
         EXPECT_EQ(rows.lookups, before + 1);
      }
   }
   EXPECT_TRUE(cache.cached_code_ids().empty());
}

TEST_F(code_cache_lookup, whitelisted_receivers_compile_without_limits) {
   config c = small_config();
   c.compile_limits.function_stack_limit = 100;
   c.compile_limits.code_size_limit = 200;
   code_cache_sync   cache(dir.path(), c, rows);
   const std::string none = std::to_string(UINT64_MAX);
   const auto        id = rows.add("limits");
   struct row {
      bool        whitelisted;
      std::string code;
   };
   for (const row& r : {row{false, "100/200"}, row{true, none + "/" + none}}) {
      const auto* cd = cache.get_descriptor_for_code_sync(in_window(r.whitelisted), {}, id, 0);
      ASSERT_NE(cd, nullptr);
      EXPECT_EQ(read_file(file()).substr(cd->code_begin, r.code.size()), r.code);
      cache.free_code(id, 0);
   }
}

TEST_F(code_cache_lookup, an_eviction_round_drops_up_to_25_of_the_oldest_and_keeps_one) {
   code_cache_sync         cache(dir.path(), small_config(), rows);
   std::vector<std::string> texts;
   for (int i = 0; i < 30; ++i) texts.push_back("ok " + std::to_string(i));
   const auto   ids = compile_all(cache, texts);
   const size_t free_before = arena_free_bytes(file());
   cache.run_eviction_round();
   EXPECT_EQ(cache.cached_code_ids(), (std::vector<jx::sha256>(ids.rbegin(), ids.rbegin() + 5)));
   // The monitor gave the blocks back.
   EXPECT_TRUE(comes_true([&] { return arena_free_bytes(file()) > free_before; }));
   cache.run_eviction_round();
   EXPECT_EQ(cache.cached_code_ids(), std::vector<jx::sha256>{ids.back()});
   cache.run_eviction_round();
   EXPECT_EQ(cache.cached_code_ids(), std::vector<jx::sha256>{ids.back()});
   cache.check_eviction_threshold(1 << 20);
   EXPECT_EQ(cache.cached_code_ids().size(), 1u);
}

TEST_F(code_cache_lookup, free_code_forgets_cached_code_and_its_blocks) {
   code_cache_sync cache(dir.path(), small_config(), rows);
   const size_t    empty = arena_free_bytes(file());
   const auto      ids = compile_all(cache, {"ok A"});
   cache.free_code(rows.add("ok never compiled"), 0);
   EXPECT_EQ(cache.cached_code_ids().size(), 1u);
   cache.free_code(ids[0], 0);
   EXPECT_TRUE(cache.cached_code_ids().empty());
   EXPECT_TRUE(comes_true([&] { return arena_free_bytes(file()) == empty; }));
   const int before = rows.lookups;
   EXPECT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, ids[0], 0), nullptr);
   EXPECT_EQ(rows.lookups, before + 1);
}

TEST_F(code_cache_lookup, low_free_space_evicts_before_the_new_code_is_added) {
   const config    c = small_config(64 * 1024);
   code_cache_sync cache(dir.path(), c, rows);
   std::vector<jx::sha256> ids;
   // Fill beyond nine tenths with compiles of about 2 KiB; each result reports the free
   // space before it was placed, so the round comes with the first result below the mark.
   for (int i = 0; i < 40 && cache.cached_code_ids().size() == ids.size(); ++i) {
      ids.push_back(rows.add("sized 2000 " + std::to_string(i)));
      ASSERT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, ids.back(), 0), nullptr);
   }
   const auto cached = cache.cached_code_ids();
   ASSERT_LT(cached.size(), ids.size());
   EXPECT_EQ(cached.front(), ids.back());
   EXPECT_EQ(cached.size(), ids.size() - 25);
}
