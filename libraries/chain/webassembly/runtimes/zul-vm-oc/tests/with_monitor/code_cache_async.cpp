// The asynchronous code cache: lookups that never wait, the in-flight limit with its
// waiting list, the result thread and its callback, failures and discarded results.

#include "cache_fixture.hpp"

#include "support/codec_trail.hpp"
#include <open_fds.hpp>

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <poll.h>

using namespace zulvmoc_test;
using brivon_test::expect_throw;

namespace {

using failure = code_cache_base::get_cd_failure;

/// Records the code ids of the callbacks in order.
struct completions {
   // Guards `ids`, because the cache's result thread runs the callback while the test thread polls
   // `count()`.
   std::mutex              mutex;
   std::vector<jx::sha256> ids;
   // The lambda keeps a plain `this`, so the object must outlive every cache that got the
   // callback. The fixture ensures that: `done` is a member, the caches are locals of the test
   // bodies.
   code_cache_async::compile_complete_callback callback() {
      return [this](boost::asio::io_context&, const jx::sha256& id, jx::time_point) {
         std::lock_guard lock(mutex);
         ids.push_back(id);
      };
   }
   size_t count() {
      std::lock_guard lock(mutex);
      return ids.size();
   }
   // Returns a copy, so a test compares the order of ids without holding the lock.
   std::vector<jx::sha256> all() {
      std::lock_guard lock(mutex);
      return ids;
   }
};

/// Lets a test break the session, as a monitor that goes away would.
class breakable_cache : public code_cache_async {
 public:
   using code_cache_async::code_cache_async;
   // The result of the write is ignored. The monitor ends its side some time later, so a test must
   // wait for `peer_gone()` before it relies on sends failing.
   void   break_session() { write_message_with_fds(_monitor_write_socket, initialize_message{}); }
   size_t in_flight() const { return _in_flight_count; }
   /// Whether the monitor has closed its side of the session.
   bool peer_gone() {
      // With `events` at 0, waiting data does not wake the poll, but a hangup is still reported.
      // The zero timeout makes this a check that returns at once, fit for `comes_true`.
      pollfd p = {.fd = _monitor_write_socket.native_handle(), .events = 0, .revents = 0};
      return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
   }
};

struct code_cache_async_client : ::testing::Test {
   jx::temp_directory dir;
   code_rows          rows;
   completions        done;

   config with_threads(uint64_t threads, uint64_t size = 1 << 20) {
      config c = small_config(size);
      c.threads = threads;
      return c;
   }

   // The default mode is inside the write window, so a plain `lookup` also takes finished results
   // into the index. Tests preset `f` to the answer they do not expect, which shows that the call
   // really set it.
   const code_descriptor* lookup(code_cache_async& cache, const jx::sha256& id, failure& f,
                                 code_cache_base::mode m = in_window()) {
      return cache.get_descriptor_for_code(m, {}, id, 0, f);
   }

   /// Looks up in the write window until the code is cached.
   bool arrives(code_cache_async& cache, const jx::sha256& id) {
      // The polling does work itself: a finished compile becomes visible only through such a
      // lookup. Code that fails to compile keeps this busy until the bound of `comes_true` runs
      // out, then gives false.
      return comes_true([&] {
         failure f;
         return lookup(cache, id, f) != nullptr;
      });
   }
};

}  // namespace

TEST_F(code_cache_async_client, zero_compile_threads_are_refused_and_the_file_closes_cleanly) {
   const auto e = expect_throw<jx::assert_exception>([&] { code_cache_async c(dir.path(), with_threads(0), rows, done.callback()); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(), "_threads: ZUL VM OC requires at least 1 compile thread");
   // The constructor threw, yet the file must exist and hold 0 in the byte just before the index
   // offset that `stored_index_offset` reads at 521.
   EXPECT_EQ(read_file(dir.path() / "code_cache.bin")[520], 0);
}

TEST_F(code_cache_async_client, a_second_miss_waits_for_a_free_slot_and_nothing_is_sent_twice) {
   // One thread means one slot: `a` takes it and `b` has to wait.
   code_cache_async cache(dir.path(), with_threads(1), rows, done.callback());
   const auto       a = rows.add("slow 300");
   const auto       b = rows.add("ok B");
   failure          f = failure::never;
   EXPECT_EQ(lookup(cache, a, f), nullptr);
   EXPECT_EQ(f, failure::not_yet);
   f = failure::never;
   EXPECT_EQ(lookup(cache, b, f), nullptr);
   EXPECT_EQ(f, failure::not_yet);
   // `find_code` counts every call, so an unchanged number after the repeated lookups shows that
   // neither code was read from the state again.
   const int sent = rows.lookups;
   // In flight and waiting: nothing more is asked of the state.
   for (const auto& id : {a, b}) {
      f = failure::never;
      EXPECT_EQ(lookup(cache, id, f), nullptr);
      EXPECT_EQ(f, failure::not_yet);
   }
   EXPECT_EQ(rows.lookups, sent);
   ASSERT_TRUE(comes_true([&] { return done.count() == 2; }));
   EXPECT_EQ(done.all(), (std::vector{a, b}));
   // Results enter the index only at a lookup in the write window.
   EXPECT_EQ(lookup(cache, a, f, outside_window()), nullptr);
   EXPECT_EQ(f, failure::not_yet);
   EXPECT_NE(lookup(cache, a, f), nullptr);
   EXPECT_NE(lookup(cache, b, f), nullptr);
}

TEST_F(code_cache_async_client, prioritized_requests_jump_the_waiting_list) {
   code_cache_async cache(dir.path(), with_threads(1), rows, done.callback());
   const auto       first = rows.add("slow 300");
   const auto       a = rows.add("ok A"), b = rows.add("ok B"), c = rows.add("ok C");
   failure          f;
   lookup(cache, first, f);
   lookup(cache, a, f);
   lookup(cache, b, f);
   // `c` is asked for last but with the prioritized flag, so it passes `a` and `b`. It cannot pass
   // `first`, which already holds the only slot, hence the order first, c, a, b.
   lookup(cache, c, f, in_window(false, true));
   ASSERT_TRUE(comes_true([&] { return done.count() == 4; }));
   EXPECT_EQ(done.all(), (std::vector{first, c, a, b}));
}

TEST_F(code_cache_async_client, failed_code_is_never_retried_unless_whitelisted) {
   code_cache_async cache(dir.path(), with_threads(2), rows, done.callback());
   const auto       bad = rows.add("crash");
   failure          f;
   lookup(cache, bad, f);
   // The callback runs for failed compiles too, so the count reaches 1 here as well.
   ASSERT_TRUE(comes_true([&] { return done.count() == 1; }));
   f = failure::not_yet;
   EXPECT_EQ(lookup(cache, bad, f), nullptr);
   EXPECT_EQ(f, failure::never);
   // Taken after the lookup that brought the failure in, so the next one shows that the refusal is
   // remembered without a read of the state.
   const int before = rows.lookups;
   f = failure::not_yet;
   EXPECT_EQ(lookup(cache, bad, f), nullptr);
   EXPECT_EQ(f, failure::never);
   EXPECT_EQ(rows.lookups, before);
   // A whitelisted receiver clears the failure and asks again.
   EXPECT_EQ(lookup(cache, bad, f, in_window(true)), nullptr);
   EXPECT_EQ(f, failure::not_yet);
   EXPECT_EQ(rows.lookups, before + 1);
   // Code the state does not hold never comes.
   f = failure::not_yet;
   EXPECT_EQ(lookup(cache, jx::sha256::hash("no such code"), f), nullptr);
   EXPECT_EQ(f, failure::never);
}

TEST_F(code_cache_async_client, a_result_for_freed_code_is_dropped_and_its_blocks_given_back) {
   const auto file = dir.path() / "code_cache.bin";
   {
      code_cache_async cache(dir.path(), with_threads(2), rows, done.callback());
      // Baseline taken before any compile; the free space must return to exactly this number once
      // everything is freed.
      const size_t     empty = arena_free_bytes(file);
      const auto       a = rows.add("slow 200 a");
      failure          f;
      lookup(cache, a, f);
      cache.free_code(a, 0);
      ASSERT_TRUE(comes_true([&] { return done.count() == 1; }));
      // Taking the results in drops it.
      lookup(cache, rows.add("ok other"), f);
      EXPECT_TRUE(cache.cached_code_ids().empty());
      ASSERT_TRUE(comes_true([&] { return done.count() == 2; }));
      // Adding the same text again gives the same hash, so this names the code already requested
      // above.
      ASSERT_TRUE(arrives(cache, rows.add("ok other")));
      cache.free_code(rows.add("ok other"), 0);
      EXPECT_TRUE(comes_true([&] { return arena_free_bytes(file) == empty; }));

      // A lookup between freeing and the result keeps the result.
      const auto b = rows.add("slow 200 b");
      lookup(cache, b, f);
      cache.free_code(b, 0);
      EXPECT_EQ(lookup(cache, b, f), nullptr);
      EXPECT_EQ(f, failure::not_yet);
      EXPECT_TRUE(arrives(cache, b));
   }
}

TEST_F(code_cache_async_client, a_full_arena_runs_an_eviction_round_and_records_no_failure) {
   // The cache gets 64 * 1024 = 65536 bytes, small enough that the result for `big` finds no room.
   code_cache_async cache(dir.path(), with_threads(1, 64 * 1024), rows, done.callback());
   std::vector<jx::sha256> small;
   for (int i = 0; i < 3; ++i) {
      small.push_back(rows.add("ok " + std::to_string(i)));
      ASSERT_TRUE(arrives(cache, small.back()));
   }
   const auto big = rows.add("sized 70000");
   failure    f;
   lookup(cache, big, f);
   // Three small codes and `big` make 4: the callback also comes for a result that does not fit.
   ASSERT_TRUE(comes_true([&] { return done.count() == 4; }));
   const int before = rows.lookups;
   // This one lookup takes in the result, evicts and sends a new request. A recorded failure would
   // give `never` and leave the lookup count unchanged.
   f = failure::never;
   EXPECT_EQ(lookup(cache, big, f), nullptr);
   EXPECT_EQ(f, failure::not_yet);          // asked again, not refused
   EXPECT_EQ(rows.lookups, before + 1);
   EXPECT_EQ(cache.cached_code_ids(), std::vector<jx::sha256>{small.back()});  // the round kept the newest
}

TEST_F(code_cache_async_client, results_received_before_destruction_are_stored) {
   const auto a = rows.add("ok A");
   {
      code_cache_async cache(dir.path(), with_threads(1), rows, done.callback());
      failure          f;
      lookup(cache, a, f);
      // No lookup follows, so the result is received but not yet in the index when the scope ends.
      // Storing it is left to the destructor, and the scope must close before the second cache
      // opens the same directory.
      ASSERT_TRUE(comes_true([&] { return done.count() == 1; }));
   }
   code_cache_sync cache(dir.path(), small_config(), rows);
   EXPECT_EQ(cache.cached_code_ids(), std::vector<jx::sha256>{a});
}

TEST_F(code_cache_async_client, a_lost_session_leaves_nothing_in_flight_and_lookups_keep_retrying) {
   breakable_cache cache(dir.path(), with_threads(1), rows, done.callback());
   cache.break_session();
   // Requests sent before the monitor is gone are never answered; wait until it is.
   ASSERT_TRUE(comes_true([&] { return cache.peer_gone(); }));
   const auto a = rows.add("ok A");
   for (int i = 0; i < 3; ++i) {
      // Once the monitor has closed the session every send fails; each lookup tries anew.
      ASSERT_TRUE(comes_true([&] {
         failure f = failure::never;
         const int before = rows.lookups;
         const bool none = lookup(cache, a, f) == nullptr && f == failure::not_yet;
         // With one thread, a failed send that stayed counted as in flight would fill the only
         // slot, and later lookups would just wait instead of reading the state and trying again.
         return none && rows.lookups == before + 1 && cache.in_flight() == 0;
      }));
   }
}

TEST_F(code_cache_async_client, many_compiles_in_flight_from_the_write_window) {
   // Counted outside the inner scope, so the comparison at the end comes after the cache is
   // destroyed.
   const auto before = open_fds();
   {
      code_cache_async        cache(dir.path(), with_threads(4), rows, done.callback());
      std::vector<jx::sha256> ids;
      // With 4 threads, 24 codes leave up to 20 on the waiting list while the loop below keeps
      // asking for all of them, `ids[7]` with priority.
      for (int i = 0; i < 24; ++i) ids.push_back(rows.add("slow 20 " + std::to_string(i)));
      ASSERT_TRUE(comes_true([&] {
         size_t  cached = 0;
         failure f;
         for (const auto& id : ids)
            if (lookup(cache, id, f, in_window(false, id == ids[7]))) ++cached;
         return cached == ids.size();
      }));
      // Exactly 24 callbacks: the repeated lookups caused no second compile of a code.
      EXPECT_EQ(done.count(), ids.size());
   }
   EXPECT_EQ(open_fds(), before);
}
