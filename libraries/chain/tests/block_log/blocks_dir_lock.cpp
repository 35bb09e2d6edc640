// A blocks directory that a block log in another process holds open is not touched by the
// offline tools nor by the settling of a stopped operation: a journal there may belong to an
// operation that still runs.

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>
#include <korvo/chain/exceptions.hpp>

#include "support/block_generator.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../../../libjx/tests/holding_child.hpp"
#include "../../../libjx/tests/lock_call_fakes.hpp"
#include "../../../libjx/tests/seccomp_filter.hpp"
#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/folder_others_reach.hpp"
#include "../../../libjx/tests/verdict_marks.hpp"

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

using jx::test::lock_call_override;
using jx::test::nfs_lock_call;
using jx::test::no_lock_call;

void write_log(const fs::path& dir, uint32_t last) {
   kc::test_support::block_generator::options o;
   o.sign = false;
   kc::test_support::block_generator gen(o);
   kc::block_log log(dir, kc::basic_blocklog_config{});
   for (uint32_t n = 1; n <= last; ++n) {
      const auto b = gen.next();
      if (n == 1) log.reset(kc::genesis_state(), b);
      else log.append(b, b->calculate_id());
   }
}

std::map<std::string, std::string> files_under(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      if (e.is_regular_file()) s << in.rdbuf();
      m[e.path().lexically_relative(root).generic_string()] = e.is_regular_file() ? s.str() : "<dir>";
   }
   return m;
}

class blocks_dir_lock_test : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "blocks-dir-lock-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      write_log(base / "blocks", 50);
   }
   void TearDown() override {
      holder.ended();
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   /// A process that opens the directory's block log and keeps it open until killed.
   void hold_in_another_process(const fs::path& dir) {
      ASSERT_TRUE(holder.start([&](const auto& held) {
         kc::block_log node(dir, kc::basic_blocklog_config{});
         held();
      })) << "the other process could not open the block log in " << dir;
   }
   fs::path base;
   jx_test::holding_child holder;
};

TEST_F(blocks_dir_lock_test, tools_and_settling_refuse_a_directory_held_by_another_process) {
   const fs::path dir = base / "blocks";
   hold_in_another_process(dir);
   const auto before = files_under(base);
   const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"settling a stopped rewrite", [&] { kc::finish_interrupted_rewrite(dir); }},
      {"settling a stopped operation", [&] { kc::finish_interrupted_operation(dir); }},
      {"trim at the end", [&] { kc::block_log::trim_blocklog_end(dir, 20); }},
      {"trim at the front", [&] { kc::block_log::trim_blocklog_front(dir, dir / "old", 20); }},
      {"extract from it", [&] { kc::block_log::extract_block_range(dir, base / "out", 5, 10); }},
      {"split it", [&] { kc::block_log::split_blocklog(dir, base / "out", 10); }},
      {"a block log of its own", [&] { kc::block_log log(dir, kc::basic_blocklog_config{}); }},
   };
   for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      try {
         call();
         ADD_FAILURE() << "not refused";
      } catch (const kc::block_log_exception& e) {
         const std::string text = e.to_detail_string();
         EXPECT_NE(text.find(dir.generic_string()), std::string::npos) << text;
         EXPECT_NE(text.find("in use by another process"), std::string::npos) << text;
      }
      EXPECT_TRUE(files_under(base) == before) << "files under " << base << " changed";
   }
   // Once that process is gone, the directory is free.
   holder.ended();
   EXPECT_EQ(kc::block_log::trim_blocklog_end(dir, 20), 0);
}

TEST_F(blocks_dir_lock_test, a_missing_directory_locks_nothing) {
   const kc::blocks_dir_lock lock(base / "absent");
   EXPECT_FALSE(lock.locked());
   EXPECT_FALSE(fs::exists(base / "absent"));
}

TEST_F(blocks_dir_lock_test, a_file_system_whose_write_locks_need_a_descriptor_open_for_writing) {
   // As on an NFS client: the node's own block log and the writing tools still lock the
   // directory, and still keep each other out.
   const fs::path dir = base / "blocks";
   const lock_call_override nfs(&nfs_lock_call);
   EXPECT_EQ(kc::block_log::trim_blocklog_end(dir, 40), 0);
   ASSERT_NO_THROW(kc::block_log(dir, kc::basic_blocklog_config{}));
   hold_in_another_process(dir);  // a block log under the same rule, in another process
   try {
      kc::block_log::trim_blocklog_end(dir, 30);
      ADD_FAILURE() << "not refused";
   } catch (const kc::block_log_exception& e) {
      EXPECT_NE(e.to_detail_string().find("in use by another process"), std::string::npos) << e.to_detail_string();
   }
   holder.ended();
   EXPECT_EQ(kc::block_log::trim_blocklog_end(dir, 30), 0);
}

TEST_F(blocks_dir_lock_test, a_file_system_without_locks_is_refused_saying_so) {
   const fs::path dir = base / "blocks";
   const lock_call_override none(&no_lock_call);
   const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"trim at the end", [&] { kc::block_log::trim_blocklog_end(dir, 20); }},
      {"a block log of its own", [&] { kc::block_log log(dir, kc::basic_blocklog_config{}); }},
   };
   // "Nothing was changed" holds also where the refused command would have made the lock file.
   for (const bool lock_file_there : {true, false}) {
      for (const auto& [name, call] : calls) {
         SCOPED_TRACE(name + (lock_file_there ? ", with a lock file" : ", without a lock file"));
         if (!lock_file_there) fs::remove(dir / kc::blocks_dir_lock::file_name);
         const auto before = files_under(base);
         try {
            call();
            ADD_FAILURE() << "not refused";
         } catch (const kc::block_log_exception& e) {
            const std::string text = e.to_detail_string();
            EXPECT_NE(text.find("Unable to lock the blocks directory " + dir.generic_string()), std::string::npos)
                << text;
            EXPECT_NE(text.find("supports no file locks"), std::string::npos) << text;
            EXPECT_NE(text.find((dir / kc::blocks_dir_lock::file_name).generic_string()), std::string::npos) << text;
            EXPECT_NE(text.find(std::strerror(ENOLCK)), std::string::npos) << text;
         }
         EXPECT_TRUE(files_under(base) == before) << "files under " << base << " changed";
      }
   }
}

/// What the child `pid` wrote to the pipe `from` (closed after) until it closed it, and how it
/// ended, in `ws`.
std::string text_of_child(int from, pid_t pid, int& ws) {
   std::string text;
   char buf[4096];
   for (ssize_t n; (n = ::read(from, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
   ::close(from);
   ::waitpid(pid, &ws, 0);
   return text;
}

/// Runs `body` in a child process that the file permissions bind (a root process gives up its
/// power to override them) and returns what it wrote to the pipe `out`, or "" when this system
/// cannot bind it so.
template <typename Body>
std::string in_child_bound_by_permissions(Body body) {
   int out[2];
   if (::pipe(out) != 0) return {};
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::close(out[0]);
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2] = {};
      if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(1);
      for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
         caps[cap / 32].effective &= ~(1u << (cap % 32));
         caps[cap / 32].permitted &= ~(1u << (cap % 32));
      }
      if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(1);
      const std::string text = body();
      if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
      ::_exit(0);
   }
   ::close(out[1]);
   int ws = 0;
   const std::string text = text_of_child(out[0], pid, ws);
   return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? text : std::string();
}

TEST_F(blocks_dir_lock_test, a_directory_that_cannot_be_locked_says_what_failed) {
   const fs::path dir = base / "blocks";
   const std::string lock_file = (dir / kc::blocks_dir_lock::file_name).generic_string();
   const std::string denied = std::strerror(EACCES);
   const struct {
      const char* name;
      std::function<void()> make;
      std::string says;
   } cases[] = {
      {"a directory that cannot be entered", [&] { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_write); },
       "Unable to lock the blocks directory " + dir.generic_string() +
           ": the directory cannot be opened for reading (" + denied + ")"},
      {"a lock file that cannot be opened for writing",
       [&] { fs::permissions(lock_file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read); },
       "Unable to lock the blocks directory " + dir.generic_string() + ": its lock file " + lock_file +
           " cannot be opened for writing (" + denied + ")"},
      {"a directory where the missing lock file cannot be made",
       [&] {
          fs::remove(lock_file);
          fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Unable to lock the blocks directory " + dir.generic_string() + ": its lock file " + lock_file +
           " cannot be opened for writing (" + denied + ")"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.make();
      const std::string text = in_child_bound_by_permissions([&] {
         try {
            kc::blocks_dir_lock lock(dir);
         } catch (const kc::block_log_exception& e) {
            return e.to_detail_string();
         }
         return std::string("not refused");
      });
      fs::permissions(dir, fs::perms::owner_all);
      if (fs::exists(lock_file)) fs::permissions(lock_file, fs::perms::owner_read | fs::perms::owner_write);
      if (text.empty()) GTEST_SKIP() << "this system does not let a process give up its power over file permissions";
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
   }
}

TEST_F(blocks_dir_lock_test, readers_take_no_lock_and_create_no_lock_file) {
   const fs::path dir = base / "blocks";
   fs::remove(dir / kc::blocks_dir_lock::file_name);
   const auto before = files_under(base);
   // Even where no lock could be taken at all.
   const lock_call_override none(&no_lock_call);
   EXPECT_NO_THROW(kc::block_log::smoke_test(dir, 0));
   EXPECT_TRUE(files_under(base) == before) << "a reader changed files under " << base;
   EXPECT_FALSE(kc::blocks_dir_lock::held_by_another_process(dir).held());
   EXPECT_FALSE(fs::exists(dir / kc::blocks_dir_lock::file_name));
}

TEST_F(blocks_dir_lock_test, readers_beside_a_running_writer_say_that_another_process_works_there) {
   // A writer at work has its journal or staged files in the directory: to a reader that is
   // an operation under way, not one that stopped.
   const fs::path dir = base / "blocks";
   hold_in_another_process(dir);
   { std::ofstream staged(dir / "blocks.log.rewrite"); }
   const auto reader_says = [&] {
      try {
         kc::block_log::smoke_test(dir, 0);
      } catch (const kc::block_log_exception& e) {
         return e.to_detail_string();
      }
      return std::string("no refusal");
   };
   const std::string busy = reader_says();
   EXPECT_NE(busy.find(dir.generic_string() + " is being changed by another process"), std::string::npos) << busy;
   EXPECT_EQ(busy.find("stopped before its end"), std::string::npos) << busy;
   EXPECT_EQ(busy.find("to finish it"), std::string::npos) << busy;
   // A lock query that fails (a lock service that stops answering) is no answer: with the writer
   // at work or gone, the reader says that it cannot tell, and gives no command.
   const jx_test::seccomp_filter query_fails(SYS_fcntl, 1, F_OFD_GETLK, SECCOMP_RET_ERRNO | uint32_t(ENOLCK));
   const auto unanswered = [&] {
      return jx_test::answer_in_child([&] { return query_fails.install() ? reader_says() : std::string("no filter"); });
   };
   for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "the writer at work" : "the writer gone");
      if (round == 1) holder.ended();
      const std::string unknown = unanswered();
      // The reader's words beside a writer were checked above, and the stopped run's follow.
      if (unknown == "no filter") {
         if (round == 0) jx_test::row_not_run("a reader whose lock query fails", "this system has no seccomp filters");
         continue;
      }
      EXPECT_NE(unknown.find(dir.generic_string() + " holds an unfinished rewrite of blocks.log and blocks.index, and "
                             "whether another process (a running node or another block-log command) is still in the "
                             "middle of it cannot be told: unable to ask who holds the lock of the lock file " +
                             (dir / kc::blocks_dir_lock::file_name).generic_string() + ": " + std::strerror(ENOLCK)),
                std::string::npos)
         << unknown;
      EXPECT_EQ(unknown.find("to finish it"), std::string::npos) << unknown;
      EXPECT_EQ(unknown.find("brivon-util"), std::string::npos) << unknown;
   }
   // Its process gone, the same files are a stopped operation, with the command finishing it.
   const std::string stopped = reader_says();
   EXPECT_NE(stopped.find("stopped before its end"), std::string::npos) << stopped;
   EXPECT_EQ(stopped.find("another process"), std::string::npos) << stopped;
}

// A reader that finds the folder's lock held whole by another reader stopped before it shares it
// (Ctrl-Z, a debugger, a frozen cgroup) waits for it by the clock it is given, however long each of
// its looks takes (here a minute each by that clock, as on a loaded network file system): it gives
// up once that clock has moved 20 minutes since its first look, not sooner and not a look much
// later, and a bound never counted shows as a wait without end.
TEST_F(blocks_dir_lock_test, a_reader_waiting_for_a_stopped_reader_gives_up_by_its_clock) {
   const fs::path dir = base / "blocks";
   ASSERT_TRUE(holder.start([&](const auto& held) {
      const auto settling = jx::directory_lock::try_lock_to_read(dir, kc::blocks_dir_lock::file_name);
      if (settling) held();
   })) << "the other reader could not lock " << dir;
   // Stopped as Ctrl-Z stops it; what keeps the lock whole is the child's own wait to be killed,
   // so a stall that continues every process it stopped changes nothing here.
   ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
   const auto first = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
   long readings = 0;
   std::chrono::steady_clock::time_point last{};
   const kc::blocks_dir_lock::clock slow = [&] { return last = first + std::chrono::minutes(readings++); };
   // Far above any run of the wait by that clock: where it never ends so, the stopped reader is
   // ended, and the waiting one then takes the lock.
   std::mutex m;
   std::condition_variable cv;
   bool waited = false, guard_ended_it = false;
   std::thread guard([&] {
      std::unique_lock<std::mutex> l(m);
      if (!cv.wait_for(l, std::chrono::minutes(10), [&] { return waited; })) {
         guard_ended_it = true;
         holder.ended();
      }
   });
   std::string refused = "no refusal";
   try {
      const kc::blocks_dir_lock reader(dir, kc::blocks_dir_lock::purpose::reading, slow);
   } catch (const kc::block_log_exception& e) {
      refused = e.to_detail_string();
   }
   {
      std::lock_guard<std::mutex> l(m);
      waited = true;
   }
   cv.notify_one();
   guard.join();
   ASSERT_FALSE(guard_ended_it) << "the reader still waited after 10 minutes, having read its clock " << readings
                                << " times: its bound is not counted by its clock";
   EXPECT_NE(refused.find("The blocks directory " + dir.generic_string() + " is held by another reader"),
             std::string::npos)
       << refused;
   EXPECT_NE(refused.find("has not let other readers in for 20 minutes"), std::string::npos) << refused;
   EXPECT_GE(last - first, kc::blocks_dir_lock::most_waited_for_a_reader) << "it gave up before its bound";
   EXPECT_LE(last - first, kc::blocks_dir_lock::most_waited_for_a_reader + std::chrono::minutes(2))
       << "it gave up only " << std::chrono::duration_cast<std::chrono::minutes>(last - first).count()
       << " minutes after its first look";
}

}  // namespace

// A lock file made new serves its folder: every account that may write there takes the lock the
// next time, and every one that may enter it may ask it, so it gets the folder's read and write
// bits whatever the umask; but no class that may not read the log opens it, which would let it
// hold the node and the user's writers out.
TEST_F(blocks_dir_lock_test, a_new_lock_file_takes_the_read_and_write_bits_of_its_folder_whatever_the_umask) {
   struct row {
      const char* what;
      mode_t folder;
      std::optional<mode_t> log;  ///< none: no log in the folder
      mode_t lock;
   };
   const std::vector<row> rows = {
      {"a log the group writes in a folder only its owner enters", 0700, 0660, 0600},
      {"a private log in a folder everyone writes: no one who may not read it may lock it", 0777, 0600, 0600},
      {"a log everyone reads in a folder everyone writes: everyone may lock it", 0777, 0644, 0666},
      {"a log others read in a folder only the group reads", 0750, 0644, 0640},
      {"no log yet: the folder's bits", 0770, std::nullopt, 0660},
   };
   const fs::path dir = base / "blocks";
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      std::error_code ec;
      fs::remove(dir / "blocks.lock", ec);
      if (r.log) {
         ASSERT_EQ(::chmod((dir / "blocks.log").c_str(), *r.log), 0);
      } else {
         fs::remove(dir / "blocks.log");
         fs::remove(dir / "blocks.index");
      }
      ASSERT_EQ(::chmod(dir.c_str(), r.folder), 0);
      const mode_t was = ::umask(077);
      {
         const kc::blocks_dir_lock lock(dir);
         EXPECT_TRUE(lock.locked());
      }
      ::umask(was);
      struct stat st {};
      ASSERT_EQ(::lstat((dir / "blocks.lock").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, r.lock) << "blocks.lock has mode 0" << std::oct << (st.st_mode & 07777);
   }
}

// A run kept out of another account's lock file in an output folder tells why no change of that
// file would let it in (a file of that account's there it may not write) only from looks it could
// make: a look at that file's ACL or at the folder's that fails stops it, naming what it could not
// look at, never taken as leave to write and so as words that would not serve.
namespace {

/// What the descriptor `fd` of process `pid` names, by its link in /proc; empty where unknown.
std::string named_by(pid_t pid, long fd) {
   std::error_code ec;
   const fs::path named = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
   return ec ? std::string() : named.string();
}

/// The file a getxattr or fgetxattr call of process `pid` asks about: the path it names (a
/// descriptor's link in /proc followed to what that descriptor is), or its descriptor's file.
std::string asked_about(const seccomp_notif& call) {
   if (call.data.nr == SYS_fgetxattr) return named_by(call.pid, static_cast<long>(call.data.args[0]));
   char text[256] = {};
   const iovec local{text, sizeof text - 1};
   const iovec remote{reinterpret_cast<void*>(call.data.args[0]), sizeof text - 1};
   if (::process_vm_readv(call.pid, &local, 1, &remote, 1, 0) <= 0) return {};
   const std::string path(text);
   const std::string self_fd = "/proc/self/fd/";
   if (path.rfind(self_fd, 0) == 0) return named_by(call.pid, std::strtol(path.c_str() + self_fd.size(), nullptr, 10));
   return path;
}

/// Runs `body` in a child as the account `uid` (its group `uid` too), every getxattr and fgetxattr
/// it makes of `failed` (when not empty) answered EIO; what it returned, or why it could not run
/// ("no account", "no filter"). `seen` counts the calls whose file the test could tell: none where
/// this system does not let it see what a call asks about (another account's /proc entries and
/// memory are closed to a container's root).
std::string as_account_failing_looks_at(uid_t uid, const fs::path& failed, const std::function<std::string()>& body,
                                        int& seen) {
   seen = 0;
   const jx_test::seccomp_filter filter({SYS_getxattr, SYS_fgetxattr}, SECCOMP_RET_USER_NOTIF);
   int out[2], sock[2];
   if (::pipe(out) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0) return "no pipe";
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::close(out[0]);
      ::close(sock[0]);
      std::string text;
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) text = "no account";
      else if (!jx_test::hand_listener_over(filter, sock[1])) text = "no filter";
      ::close(sock[1]);
      if (text.empty()) text = body();
      const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 1);
   }
   ::close(out[1]);
   ::close(sock[1]);
   const int listener = jx_test::take_listener(sock[0]);
   ::close(sock[0]);
   std::thread answering;
   if (listener != -1)
      answering = std::thread([&] {
         jx_test::answer_calls(
             listener,
             [&](const seccomp_notif& call, seccomp_notif_resp& response) {
                const std::string asked = asked_about(call);
                if (!asked.empty()) ++seen;
                if (failed.empty() || asked != failed.string()) return false;
                response.flags = 0;
                response.error = -EIO;
                return true;
             },
             {});
      });
   int ws = 0;
   const std::string text = text_of_child(out[0], pid, ws);
   if (answering.joinable()) answering.join();
   if (listener != -1) ::close(listener);
   return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? text : std::string("the child failed");
}

}  // namespace

TEST_F(blocks_dir_lock_test, a_failed_look_at_an_output_folder_s_files_is_told_never_taken_as_leave) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder's files belong to two other accounts";
   constexpr uid_t runner = 65533, other = 65532;
   // The other accounts reach it wherever this run's TMPDIR lies (a 0700 folder of CI's).
   const auto tree = jx_test::make_tree_for_others("blocks-dir-lock-looks");
   if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
   const fs::path top = tree.path;
   const struct removed_after {
      fs::path p;
      ~removed_after() {
         std::error_code ec;
         fs::remove_all(p, ec);
      }
   } remove_top{top};
   const fs::path dir = top / "out";
   const std::string lock_file = (dir / kc::blocks_dir_lock::file_name).generic_string();
   const fs::path journal = dir / "blocks.journal";
   fs::create_directories(dir);
   ASSERT_EQ(::chown(top.c_str(), 0, runner), 0);
   ASSERT_EQ(::chmod(top.c_str(), 0750), 0);
   ASSERT_EQ(::chown(dir.c_str(), 0, runner), 0);
   ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
   for (const fs::path& f : {fs::path(lock_file), journal}) {
      { std::ofstream made(f); }
      ASSERT_EQ(::chown(f.c_str(), other, other), 0);
      ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
   }
   const std::string lock_refused = "Unable to lock the blocks directory " + dir.generic_string() + ": its lock file " +
                                    lock_file + " cannot be opened for writing (" + std::strerror(EACCES) + ")";
   const struct {
      const char* name;
      fs::path failed;  ///< whose ACL cannot be read; empty: every look made
      std::string says;
   } rows[] = {
      {"every look made: the journal it may not write is named", {},
       "and the folder holds " + journal.generic_string() + ", which the command would replace"},
      {"the journal's ACL cannot be read", journal, lock_refused + ", and cannot examine " + journal.generic_string()},
      {"the folder's ACL cannot be read", dir, lock_refused + ", and cannot examine " + dir.generic_string()},
   };
   const auto before = files_under(top);
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      int seen = 0;
      const std::string text = as_account_failing_looks_at(
          runner, row.failed,
          [&] {
         try {
            kc::blocks_dir_lock lock(dir);
         } catch (const kc::block_log_exception& e) {
            return e.to_detail_string();
         }
         return std::string("not refused");
          },
          seen);
      if (text == "no account" || text == "no filter") {
         jx_test::row_not_run(row.name, text == "no filter" ? "this system has no seccomp listeners"
                                                            : "this run may not become another account");
         continue;
      }
      // The account's looks are made (the lock file's own ACL is looked at in every row): where
      // not one could be told by its file, no look of this row's file could be failed.
      if (!row.failed.empty() && seen == 0) {
         jx_test::row_not_run(row.name, "this system does not let the test see which file another account's "
                                        "getxattr asks about (its /proc entries and memory are closed)");
         continue;
      }
      EXPECT_NE(text.find(row.says), std::string::npos) << text;
      if (!row.failed.empty()) {
         EXPECT_NE(text.find(std::strerror(EIO)), std::string::npos) << text;
         EXPECT_EQ(text.find("run the command as"), std::string::npos) << text;
         EXPECT_EQ(text.find("run as"), std::string::npos) << text;
      }
      EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
      EXPECT_TRUE(files_under(top) == before) << "files under " << top << " changed";
   }
}
