// The watch of a page waiting for room in the database's own file: its count of seconds, driven
// here second by second; its judgement of a thread's wait from what /proc tells; and when it is
// armed (only while rows are written).

#include <tovarix/no_rows_written.hpp>
#include <tovarix/pinnable_mapped_file.hpp>
#include <tovarix/room_watch.hpp>

#include "../../libjx/tests/listed_threads.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace td = tovarix::detail;
using pmf = tovarix::pinnable_mapped_file;

namespace {

/// One second as the fake view shows it.
struct second {
   bool rows_written = false;  ///< allocations looked at the room during it
   bool taken = true;          ///< another program took the margin
   bool writer_waits = true;   ///< a writer waits on the database's file
};

class scripted_view final : public td::room_watch_view {
 public:
   explicit scripted_view(std::function<second(int)> script) : _script(std::move(script)) {}
   void next() { _now = _script(++_at); }
   uint64_t looks() override { return _looks += _now.rows_written ? 1 : 0; }
   std::optional<td::taken_room> margin_taken() override {
      if (!_now.taken) return std::nullopt;
      return td::taken_room{1000, 8 * 1048576};
   }
   bool a_writer_waits_on_the_file() override { return _now.writer_waits; }

 private:
   std::function<second(int)> _script;
   second _now;
   int _at = 0;
   uint64_t _looks = 0;
};

/// The second (from 1) at which the watch ends the process, within `seconds`, or 0.
int ending_second(const std::function<second(int)>& script, int seconds = 200) {
   scripted_view view(script);
   td::room_watch_count count(0);
   for (int s = 1; s <= seconds; ++s) {
      view.next();
      if (count.after_a_second(view)) return s;
   }
   return 0;
}

TEST(room_watch, ends_the_process_only_after_thirty_seconds_of_a_page_waiting_in_the_file) {
   struct watch_case {
      const char* name;
      std::function<second(int)> script;
      int ends_at;  ///< 0: never
   };
   const std::vector<watch_case> cases = {
      {"a writer waits on the file every second", [](int) { return second{}; }, 30},
      {"the margin is taken but no writer waits on the file",
       [](int) { return second{.writer_waits = false}; }, 0},
      {"rows go on being written", [](int) { return second{.rows_written = true}; }, 0},
      {"the margin is not taken", [](int) { return second{.taken = false}; }, 0},
      {"a wait seen once counts for the seconds after it, rows stopped",
       [](int s) { return second{.writer_waits = s == 3}; }, 30},
      {"rows written at second 10 start the count again",
       [](int s) { return second{.rows_written = s == 10}; }, 40},
      {"the room given back at second 29 starts the count again",
       [](int s) { return second{.taken = s != 29}; }, 59},
      {"a wait seen only before the room was given back does not count after",
       [](int s) { return second{.taken = s != 5, .writer_waits = s < 5}; }, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ending_second(c.script), c.ends_at);
   }
}

TEST(room_watch, a_thread_counts_only_while_it_waits_on_the_database_file) {
   const td::database_file_place file{7, 0x7f0000000000, 0x7f0040000000};
   const std::string waiting = "4242 (brivon-util) D 1 4242 4242 0 -1 4194560";
   struct stand_case {
      const char* name;
      std::string stat;
      std::string syscall;
      bool counts;
   };
   const std::vector<stand_case> cases = {
      {"a page fault in uninterruptible sleep", waiting, "-1 0x7ffc8d1e2f30 0x55d1c0a1b2c3", true},
      {"the database file's sync", waiting, "74 0x7 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x55d1", true},
      {"the database file's reservation", waiting, "285 0x7 0x0 0x800000 0x10000 0x0 0x0 0x7ffc 0x55d1", true},
      {"the database file's dirty flag", waiting, "18 0x7 0x7ffc 0x1 0x8 0x0 0x0 0x7ffc 0x55d1", true},
      {"a flush of the database's mapping", waiting, "26 0x7f0000100000 0x100000 0x4 0x0 0x0 0x0 0x7ffc 0x55d1",
       true},
      {"the output's sync", waiting, "74 0x5 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x55d1", false},
      {"the output's data sync", waiting, "75 0x9 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x55d1", false},
      {"a write of the output", waiting, "1 0x5 0x7ffc 0x10000 0x0 0x0 0x0 0x7ffc 0x55d1", false},
      {"a read of the snapshot on another disk", waiting, "0 0x3 0x7ffc 0x10000 0x0 0x0 0x0 0x7ffc 0x55d1", false},
      {"a flush of another mapping", waiting, "26 0x7f1000000000 0x1000 0x4 0x0 0x0 0x0 0x7ffc 0x55d1", false},
      {"a sync of every file system", waiting, "162 0x0 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x55d1", false},
      {"a page fault while it sleeps interruptibly", "4242 (brivon-util) S 1 4242", "-1 0x7ffc 0x55d1", false},
      {"running", "4242 (brivon-util) R 1 4242", "running", false},
      {"a name that holds ') D '", "4242 (a) D (b) S 1 4242", "-1 0x7ffc 0x55d1", false},
      {"gone between the two looks", waiting, "", false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(td::waits_on_the_file(td::read_thread_stand(c.stat, c.syscall), file), c.counts);
   }
}

std::string read_text(const fs::path& p) {
   std::ifstream in(p);
   std::string line;
   std::getline(in, line);
   return line;
}

TEST(room_watch, reads_the_kernels_own_account_of_a_thread_blocked_in_a_call) {
   int pipe_fds[2];
   ASSERT_EQ(::pipe(pipe_fds), 0);
   std::atomic<pid_t> reader{0};
   std::thread t([&] {
      reader = static_cast<pid_t>(::syscall(SYS_gettid));
      char c;
      (void)!::read(pipe_fds[0], &c, 1);
   });
   while (reader == 0) std::this_thread::yield();
   const fs::path task = "/proc/self/task/" + std::to_string(reader.load());
   // Until the kernel shows it inside its read (it may still be on its way in).
   td::thread_stand stand;
   for (;;) {
      stand = td::read_thread_stand(read_text(task / "stat"), read_text(task / "syscall"));
      if (stand.state == 'S' && stand.call == SYS_read) break;
      std::this_thread::yield();
   }
   EXPECT_EQ(stand.first_argument, static_cast<uint64_t>(pipe_fds[0]));
   // The same call on the database's descriptor would count only in uninterruptible sleep.
   EXPECT_FALSE(td::waits_on_the_file(stand, {pipe_fds[0], 0, 0}));
   ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
   t.join();
   ::close(pipe_fds[0]);
   ::close(pipe_fds[1]);
}

class room_watch_armed : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "room-watch-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      pmf::platform_hooks h;
      // An overlay whose upper layer cannot be told: reserved room does not hold, and the room
      // is plenty.
      h.file_system = [](int, struct statfs& info) {
         info = {};
         info.f_type = 0x794C7630;
         info.f_bsize = 4096;
         info.f_bavail = uint64_t(64) << 30 >> 12;
         return 0;
      };
      pmf::set_platform_hooks(h);
   }
   void TearDown() override {
      pmf::set_platform_hooks({});
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
   fs::path dir;
};

TEST_F(room_watch_armed, an_open_database_holds_no_thread_until_rows_are_written_nor_while_none_are) {
   // The watch says whether its thread runs; the kernel's list shows the thread it makes at once
   // and lets a joined one go when it will, so its leaving is waited for, never counted at once.
   const std::set<pid_t> before = jx_test::listed_threads();
   pmf f(dir / "state", true, 64 * 1048576, false, pmf::mapped);
   EXPECT_FALSE(tovarix::room_watch_runs(f)) << "a thread is held before any row is written";
   EXPECT_EQ(jx_test::threads_listed_since(before), std::set<pid_t>{}) << "a thread is held before any row is written";
   std::memset(f.segment()->allocate(2 * 1048576), 1, 4096);
   EXPECT_TRUE(tovarix::room_watch_runs(f)) << "the rows written arm the watch";
   const std::set<pid_t> first = jx_test::threads_listed_since(before);
   ASSERT_EQ(first.size(), 1u) << "the rows written arm the watch, on one thread";
   {
      const tovarix::no_rows_written reading;
      ASSERT_FALSE(tovarix::room_watch_runs(f)) << "the watch holds its thread while no rows are written";
      EXPECT_TRUE(jx_test::leaves_the_list(*first.begin())) << "the watch's thread ended";
      // Rows read meanwhile, or a stray allocation, do not arm it.
      std::memset(f.segment()->allocate(2 * 1048576), 2, 4096);
      EXPECT_FALSE(tovarix::room_watch_runs(f));
      EXPECT_EQ(jx_test::threads_listed_since(before), std::set<pid_t>{});
   }
   std::memset(f.segment()->allocate(2 * 1048576), 3, 4096);
   EXPECT_TRUE(tovarix::room_watch_runs(f)) << "rows written again arm it again";
   const std::set<pid_t> second = jx_test::threads_listed_since(before);
   ASSERT_EQ(second.size(), 1u) << "rows written again arm it again, on one thread";
   f.close();
   ASSERT_FALSE(tovarix::room_watch_runs(f)) << "a closed database holds no thread";
   EXPECT_TRUE(jx_test::leaves_the_list(*second.begin())) << "the watch's thread ended with the database";
}

}  // namespace
