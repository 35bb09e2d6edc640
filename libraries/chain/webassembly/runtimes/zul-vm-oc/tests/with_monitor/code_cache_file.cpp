// The code cache file: creation, checks, recreation, growth, the stored index and the lock
// against a second user.

#include "cache_fixture.hpp"
#include "session_end_hold.hpp"

#include "../../compile_monitor_session.hpp"

#include "support/codec_trail.hpp"
#include <open_fds.hpp>

#include "../../../../../../libjx/tests/child_answer.hpp"
#include "../../../../../../libjx/tests/failing_calls.hpp"
#include "../../../../../../libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <fcntl.h>

using namespace zulvmoc_test;
using brivon_test::expect_throw;

namespace {

const std::filesystem::path cache_file_in(const jx::temp_directory& d) { return d.path() / "code_cache.bin"; }

/// Compiles each text (in order) through a synchronous cache, so the last is most recent.
void compile_all(code_cache_sync& cache, code_rows& rows, const std::vector<std::string>& texts) {
   for (const auto& t : texts) ASSERT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, rows.add(t), 0), nullptr) << t;
}

}  // namespace

TEST(code_cache_file, a_new_file_is_made_marked_in_use_and_closed_cleanly) {
   jx::temp_directory dir;
   code_rows          rows;
   {
      code_cache_sync cache(dir.path() / "sub" / "dir", small_config(), rows);
      const std::string f = read_file(dir.path() / "sub" / "dir" / "code_cache.bin");
      ASSERT_EQ(f.size(), 1u << 20);
      EXPECT_EQ(f.substr(512, 8), "ZULVMOC2");
      EXPECT_EQ(f[520], 1);
   }
   const std::string f = read_file(dir.path() / "sub" / "dir" / "code_cache.bin");
   EXPECT_EQ(f[520], 0);
   EXPECT_EQ(stored_index_offset(f), 0u);
}

TEST(code_cache_file, sizes_below_the_smallest_file_are_refused) {
   jx::temp_directory dir;
   code_rows          rows;
   const auto e = expect_throw<korvo::chain::database_exception>([&] { code_cache_sync c(dir.path(), small_config(1151), rows); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(), "configured code cache size is too small");
   {
      code_cache_sync cache(dir.path() / "min", small_config(1152), rows);
   }
   EXPECT_EQ(std::filesystem::file_size(dir.path() / "min" / "code_cache.bin"), 1152u);
}

TEST(code_cache_file, compiled_code_survives_a_restart_in_its_order) {
   jx::temp_directory dir;
   code_rows          rows;
   std::string        code_of_b;
   {
      code_cache_sync cache(dir.path(), small_config(), rows);
      compile_all(cache, rows, {"ok A", "ok B", "ok C"});
      // A lookup in the write window makes B the most recent.
      const auto* b = cache.get_descriptor_for_code_sync(in_window(), {}, rows.add("ok B"), 0);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(cache.cached_code_ids(), (std::vector{rows.add("ok B"), rows.add("ok C"), rows.add("ok A")}));
   }
   const int lookups = rows.lookups;
   {
      code_cache_sync cache(dir.path(), small_config(), rows);
      EXPECT_EQ(cache.cached_code_ids(), (std::vector{rows.add("ok B"), rows.add("ok C"), rows.add("ok A")}));
      const auto* b = cache.get_descriptor_for_code_sync(in_window(), {}, rows.add("ok B"), 0);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(rows.lookups, lookups);  // served from the file, not compiled again
      const std::string f = read_file(cache_file_in(dir));
      EXPECT_EQ(f.substr(b->code_begin, 6), "CODE:B");
   }
}

TEST(code_cache_file, damaged_or_foreign_files_are_recreated_empty) {
   code_rows rows;
   struct row {
      const char*                        name;
      std::function<void(std::string&)> damage;
   };
   const std::vector<row> rows_of_damage = {
       {"left dirty", [](std::string& f) { f[520] = 1; }},
       {"any dirty value", [](std::string& f) { f[520] = char(0x80); }},
       {"other magic", [](std::string& f) { f[519] = '3'; }},
       {"100 bytes", [](std::string& f) { f.resize(100); }},
       {"index offset outside", [](std::string& f) { std::memset(f.data() + 521, 0x7f, 8); }},
       {"index offset inside a block", [](std::string& f) { f[521] = char(f[521] + 16); }},
       {"allocator size", [](std::string& f) { f[40] ^= 1; }},
   };
   for (const auto& r : rows_of_damage) {
      jx::temp_directory dir;
      {
         code_cache_sync cache(dir.path(), small_config(), rows);
         compile_all(cache, rows, {"ok A", "ok B"});
      }
      std::string f = read_file(cache_file_in(dir));
      r.damage(f);
      write_file(cache_file_in(dir), f);
      {
         code_cache_sync cache(dir.path(), small_config(), rows);
         EXPECT_TRUE(cache.cached_code_ids().empty()) << r.name;
         EXPECT_EQ(std::filesystem::file_size(cache_file_in(dir)), 1u << 20) << r.name;
         compile_all(cache, rows, {"ok C"});
      }
      const std::string again = read_file(cache_file_in(dir));
      EXPECT_EQ(again[520], 0) << r.name;
      ASSERT_TRUE(file_blocks(again)) << r.name;
   }
}

TEST(code_cache_file, only_the_current_code_generation_is_taken_and_the_rest_freed) {
   jx::temp_directory dir;
   code_rows          rows;
   {
      code_cache_sync cache(dir.path(), small_config(), rows);
      compile_all(cache, rows, {"ok C", "ok B", "ok A"});
   }
   std::string    f = read_file(cache_file_in(dir));
   const uint64_t index = stored_index_offset(f);
   // Index: count, then A, B, C of 75 bytes each; B's codegen_version is byte 33.
   f[index + 4 + 75 + 33] = 1;
   code_descriptor b;
   jx::raw::unpack(f.data() + index + 4 + 75, 75, b);
   write_file(cache_file_in(dir), f);
   {
      code_cache_sync cache(dir.path(), small_config(), rows);
      EXPECT_EQ(cache.cached_code_ids(), (std::vector{rows.add("ok A"), rows.add("ok C")}));
   }
   const auto blocks = file_blocks(read_file(cache_file_in(dir)));
   ASSERT_TRUE(blocks);
   EXPECT_FALSE(blocks->count(b.code_begin));
   EXPECT_FALSE(blocks->count(b.initdata_begin));
   EXPECT_EQ(blocks->size(), 2u * 2 + 1);  // two codes with their data, and the index
}

TEST(code_cache_file, fuzzed_headers_and_indexes_never_crash_and_leave_a_sound_file) {
   jx::temp_directory dir;
   code_rows          rows;
   {
      code_cache_sync cache(dir.path(), small_config(256 * 1024), rows);
      compile_all(cache, rows, {"ok A", "ok B", "ok C", "ok D"});
   }
   const std::string good = read_file(cache_file_in(dir));
   const uint64_t    index = stored_index_offset(good);
   std::mt19937      rng(31);
   int               kept_entries = 0, recreated = 0;
   for (int round = 0; round < 60; ++round) {
      std::string f = good;
      const int   flips = 1 + rng() % 3;
      for (int i = 0; i < flips; ++i) {
         size_t pos;
         switch (rng() % 3) {
            case 0: pos = 512 + rng() % 17; break;           // the file header
            case 1: pos = index + rng() % (4 + 4 * 75); break; // the stored index
            default: pos = rng() % 56; break;                 // the arena's header
         }
         f[pos] = static_cast<char>(f[pos] ^ (1 + rng() % 255));
      }
      f[520] = 0;  // damage other than the dirty flag
      write_file(cache_file_in(dir), f);
      {
         code_cache_sync cache(dir.path(), small_config(256 * 1024), rows);
         const auto      ids = cache.cached_code_ids();
         (ids.empty() ? recreated : kept_entries) += 1;
         // Whatever was kept is compiled code this cache can look up.
         for (const auto& id : ids) EXPECT_NE(cache.get_descriptor_for_code_sync(outside_window(), {}, id, 0), nullptr);
         compile_all(cache, rows, {"ok E"});
      }
      const std::string after = read_file(cache_file_in(dir));
      ASSERT_TRUE(file_blocks(after)) << "round " << round;
      EXPECT_EQ(after[520], 0);
   }
   EXPECT_GT(recreated, 0);
}

TEST(code_cache_file, a_second_user_is_refused_and_changes_nothing) {
   jx::temp_directory dir;
   code_rows          rows;
   code_cache_sync    first(dir.path(), small_config(), rows);
   compile_all(first, rows, {"ok A"});
   const std::string before = read_file(cache_file_in(dir));
   const auto        fds = open_fds();
   const auto        e = expect_throw<korvo::chain::database_exception>([&] { code_cache_sync second(dir.path(), small_config(), rows); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().at(0).get_format(), "code cache ${path} is in use by another process");
   EXPECT_TRUE(jx_test::same_bytes(read_file(cache_file_in(dir)), before));
   EXPECT_EQ(open_fds(), fds);
   // The first keeps working.
   EXPECT_NE(first.get_descriptor_for_code_sync(in_window(), {}, rows.add("ok B"), 0), nullptr);
}

namespace {

/// Whether the thread `tid` of this process waits in a receive (`recvmsg`) now.
bool waits_in_a_receive(pid_t tid) {
   std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
   std::string   call;
   return static_cast<bool>(in >> call) && call == std::to_string(SYS_recvmsg);
}

// Before main, so before the entry hook forks the monitor.
const bool holds_session_ends = [] {
   test_hooks::session_end_seen_by_the_node = wait_while_the_session_end_is_held;
   return true;
}();

}  // namespace

TEST(code_cache_file, a_closed_cache_opens_again_at_once_however_late_its_monitor_ends_the_session) {
   // A cache that closes waits for its monitor to end the session before it lets go of the
   // file, so the monitor holds nothing of it then and a cache opened again at once takes the
   // file's lock. The monitor is held at the session's end, before the session's socket closes,
   // until the closing cache waits for it in a receive or has closed without waiting: no
   // verdict hangs on how soon the monitor comes to the session's end.
   if (std::string call; !(std::ifstream("/proc/thread-self/syscall") >> call))
      GTEST_SKIP() << "the system call a thread waits in cannot be read here (/proc/thread-self/syscall)";
   jx::temp_directory dir;
   code_rows          rows;
   auto               cache = std::make_unique<code_cache_sync>(dir.path(), small_config(), rows);
   compile_all(*cache, rows, {"ok A"});
   session_end_hold hold(cache_file_in(dir));
   if (!hold.armed()) GTEST_SKIP() << "no memory file to share with the monitor can be made here (memfd_create, mmap)";

   // The cache opened again asks the monitor for a session of its own, which a held monitor
   // does not answer either: only the close itself ending tells that it did not wait.
   std::atomic<pid_t> closer_tid{0};
   std::atomic<bool>  closed{false};
   std::string        opened_again;
   std::thread        closer([&] {
      closer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      cache.reset();
      closed = true;
      try {
         code_cache_sync again(dir.path(), small_config(), rows);
         opened_again = "opened";
      } catch (const jx::exception& e) {
         opened_again = e.to_detail_string();
      }
   });
   const bool decided =
       comes_true([&] { return closed || (closer_tid != 0 && hold.holds() && waits_in_a_receive(closer_tid)); });
   const bool closed_while_held = closed;
   hold.release();
   closer.join();
   EXPECT_TRUE(decided) << "the closing cache neither waited for its held monitor nor ended";
   EXPECT_FALSE(closed_while_held) << "the cache closed without waiting for its monitor to end the session";
   EXPECT_EQ(opened_again, "opened");
}

// A look at the cache file that fails (EIO of a failing disk) says nothing of whether it is
// there: the cache is refused with the reason, and the file keeps its compiled code.
TEST(code_cache_file, a_failed_look_at_the_file_never_recreates_it) {
   jx::temp_directory dir;
   code_rows          rows;
   {
      code_cache_sync cache(dir.path(), small_config(), rows);
      compile_all(cache, rows, {"ok A"});
   }
   const std::string before = read_file(cache_file_in(dir));
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      if (!jx_test::fail_calls(jx_test::call_kind::look, cache_file_in(dir).string(), EIO, 1000)) return "skipped";
      try {
         code_cache_sync cache(dir.path(), small_config(), rows);
         return "opened";
      } catch (const jx::exception& e) {
         return "refused: " + e.top_message();
      }
   });
   if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
   EXPECT_EQ(said, "refused: cannot open code cache " + cache_file_in(dir).string() +
                       ": it cannot be examined: Input/output error");
   EXPECT_TRUE(jx_test::same_bytes(read_file(cache_file_in(dir)), before));
   code_cache_sync cache(dir.path(), small_config(), rows);
   EXPECT_EQ(cache.cached_code_ids(), std::vector{rows.add("ok A")});
}

TEST(code_cache_file, a_smaller_file_grows_and_a_larger_one_keeps_its_size) {
   jx::temp_directory dir;
   code_rows          rows;
   {
      code_cache_sync cache(dir.path(), small_config(64 * 1024), rows);
      compile_all(cache, rows, {"ok A"});
   }
   {
      code_cache_sync cache(dir.path(), small_config(128 * 1024), rows);
      EXPECT_EQ(cache.cached_code_ids().size(), 1u);
      // The added room is usable: a compile larger than the old file fits.
      ASSERT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, rows.add("sized 80000"), 0), nullptr);
   }
   EXPECT_EQ(std::filesystem::file_size(cache_file_in(dir)), 128u * 1024);
   {
      code_cache_sync cache(dir.path(), small_config(32 * 1024), rows);
      EXPECT_EQ(cache.cached_code_ids().size(), 2u);
   }
   EXPECT_EQ(std::filesystem::file_size(cache_file_in(dir)), 128u * 1024);
}

TEST(code_cache_file, closing_with_a_full_arena_drops_the_oldest_code) {
   jx::temp_directory dir;
   code_rows          rows;
   config             c = small_config(64 * 1024);
   std::vector<jx::sha256> order;
   {
      code_cache_sync cache(dir.path(), c, rows);
      for (int i = 0; i < 30; ++i) {
         order.push_back(rows.add("sized 100 " + std::to_string(i)));
         ASSERT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, order.back(), 0), nullptr);
      }
      // Take nearly all that is left, so the index (31 descriptors) no longer fits.
      const int fd = ::open(cache_file_in(dir).c_str(), O_RDONLY | O_CLOEXEC);
      void*     map = mmap(nullptr, c.cache_size, PROT_READ, MAP_SHARED, fd, 0);
      const size_t free_bytes = reinterpret_cast<const code_cache_allocator*>(map)->get_free_memory();
      munmap(map, c.cache_size);
      ::close(fd);
      order.push_back(rows.add("sized " + std::to_string(free_bytes - 600)));
      ASSERT_NE(cache.get_descriptor_for_code_sync(in_window(), {}, order.back(), 0), nullptr);
      EXPECT_EQ(cache.cached_code_ids().size(), 31u);
   }
   const std::string f = read_file(cache_file_in(dir));
   ASSERT_TRUE(file_blocks(f));
   const uint64_t index = stored_index_offset(f);
   ASSERT_NE(index, 0u);
   uint32_t count = 0;
   std::memcpy(&count, f.data() + index, 4);
   EXPECT_EQ(count, 6u);
   code_cache_sync cache(dir.path(), c, rows);
   EXPECT_EQ(cache.cached_code_ids(), std::vector<jx::sha256>(order.rbegin(), order.rbegin() + 6));
}

TEST(code_cache_file, a_path_that_is_not_a_file_cannot_be_opened) {
   jx::temp_directory dir;
   code_rows          rows;
   {
      code_cache_sync cache(dir.path(), small_config(), rows);
      compile_all(cache, rows, {"ok A"});
   }
   // What is at the name is judged by the descriptor opened: anything but a regular file is
   // refused for what it is, and left as it was.
   struct odd_file {
      const char*                                        name;
      std::function<void(const std::filesystem::path&)> make;
      const char*                                        kind;
   };
   const odd_file cases[] = {
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }, "a directory"},
      {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a named pipe (FIFO)"},
      {"link to /dev/null", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); },
       "a character device"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      jx::temp_directory other;
      c.make(cache_file_in(other));
      const auto kind_before = std::filesystem::symlink_status(cache_file_in(other)).type();
      const auto e = expect_throw<korvo::chain::database_exception>([&] { code_cache_sync cache(other.path(), small_config(), rows); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->get_log().at(0).get_message(), "cannot open code cache " + cache_file_in(other).string() + ": it is " +
                                                       c.kind + ", not a regular file");
      EXPECT_EQ(std::filesystem::symlink_status(cache_file_in(other)).type(), kind_before);
   }
}
