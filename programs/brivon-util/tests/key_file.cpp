// `bls create key -f`: what a run finds beside its key file and what it says when the disk
// fails it. The new file of a killed run holds a whole private key: the next run removes it,
// and leaves the file of a writer that still runs. A failure after the key file is in place
// (the sync of its folder) is told as that: the keys are saved, the folder's sync was not done.

#include "call_tracer.hpp"
#include "program_run.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using program_run::read_file;
using program_run::write_file;

namespace {

class key_file : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-util-key-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      fs::create_directory(dir / "out");
      out = dir / "out";
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   /// The names in the output folder.
   std::vector<std::string> names() const {
      std::vector<std::string> n;
      for (const auto& e : fs::directory_iterator(out)) n.push_back(e.path().filename().string());
      std::sort(n.begin(), n.end());
      return n;
   }

   fs::path dir;  ///< holds the captured output and the output folder
   fs::path out;  ///< where the key file goes
};

bool is_key_text(const std::string& text) {
   static const std::regex format("Private key: PVT_BLS_[A-Za-z0-9_-]+\n"
                                  "Public key: PUB_BLS_[A-Za-z0-9_-]+\n"
                                  "Proof of Possession: SIG_BLS_[A-Za-z0-9_-]+\n");
   return std::regex_match(text, format);
}

TEST_F(key_file, a_killed_runs_new_file_is_removed_and_a_running_writers_is_kept) {
   const struct {
      const char* name;
      bool key_file_exists;  ///< the run is refused, yet what is abandoned beside it goes
   } cases[] = {
      {"no key file yet", false},
      {"a key file stands there", true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(out);
      fs::create_directory(out);
      const fs::path key = out / "keys.txt";
      if (c.key_file_exists) write_file(key, "Private key: PVT_BLS_old\n");
      // Left by a run killed before its rename: the private key of a key never handed out.
      const fs::path abandoned = out / ".keys.txt.tmp-k1lled00";
      write_file(abandoned, "Private key: PVT_BLS_left\n");
      ASSERT_EQ(::chmod(abandoned.c_str(), 0600), 0);
      // The new file of a writer that still runs: it holds the write lock on it, as writers do.
      const fs::path running = out / ".keys.txt.tmp-runn1ng0";
      const int held = ::open(running.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_NE(held, -1);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);

      const auto r = program_run::run_brivon_util({"bls", "create", "key", "-f", key.string()}, dir);
      ::close(held);
      EXPECT_EQ(r.status, c.key_file_exists ? 255 : 0) << r.err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned))) << "the killed run's private key stays";
      EXPECT_TRUE(fs::exists(running)) << "the running writer's file was removed";
      if (c.key_file_exists) {
         EXPECT_TRUE(jx_test::same_bytes(read_file(key), "Private key: PVT_BLS_old\n"));
      } else {
         EXPECT_TRUE(is_key_text(read_file(key))) << read_file(key);
      }
      EXPECT_EQ(names(), (std::vector<std::string>{".keys.txt.tmp-runn1ng0", "keys.txt"}));
   }
}

#if defined(__x86_64__)

/// Hands each fsync to the tracer; everything else runs untouched.
const std::vector<long> fsync_calls = {SYS_fsync};

struct traced_run {
   program_run::run_result result;
   int failed_syncs = 0;  ///< directory syncs made to fail
   bool traced = false;   ///< false: this system lets no process trace its child
};

/// Runs brivon-util with `args`, traced: every fsync of a directory fails with `err` without
/// running (the tracer skips the call and sets its result), every other call runs. With
/// `kill_at_file_sync` the program is killed outright instead at its first fsync of a file.
traced_run run_with_directory_syncs_failing(const std::vector<std::string>& args, const fs::path& capture_dir,
                                            int err, bool kill_at_file_sync = false) {
   const fs::path out_file = capture_dir / ".stdout";
   const fs::path err_file = capture_dir / ".stderr";
   traced_run t;
   const call_tracer::seccomp_filter filter{fsync_calls};
   program_run::command_line line(args, {call_tracer::without_leak_checker()});
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (!program_run::redirect_output(out_file, err_file)) ::_exit(202);
      if (!call_tracer::become_traced()) ::_exit(210);
      if (!filter.install()) ::_exit(211);
      line.exec();
      ::_exit(203);
   }
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      // Judged by what the descriptor is open as in the traced process.
      struct stat st {};
      const bool known = ::stat(call_tracer::descriptor_link(c.thread, c.args[0]).c_str(), &st) == 0;
      if (kill_at_file_sync && known && S_ISREG(st.st_mode)) {
         ::kill(pid, SIGKILL);  // before the call runs
      } else if (known && S_ISDIR(st.st_mode)) {
         ++t.failed_syncs;
         return call_tracer::decision::fail(err);
      }
      return call_tracer::decision::run();
   });
   t.traced = !(WIFEXITED(status) && (WEXITSTATUS(status) == 210 || WEXITSTATUS(status) == 211));
   if (!t.traced) return t;
   t.result.exited = WIFEXITED(status);
   t.result.status = t.result.exited ? WEXITSTATUS(status) : -1;
   t.result.out = read_file(out_file);
   t.result.err = read_file(err_file);
   return t;
}

TEST_F(key_file, a_run_killed_before_its_key_file_is_in_place_leaves_a_file_that_the_next_run_removes) {
   const fs::path key = out / "keys.txt";
   const auto killed = run_with_directory_syncs_failing({"bls", "create", "key", "-f", key.string()}, dir, 0, true);
   if (!killed.traced) GTEST_SKIP() << "this system does not let a process trace its child with a seccomp filter";
   ASSERT_EQ(killed.result.status, -1) << "not killed: " << killed.result.err;
   const auto left = names();
   ASSERT_EQ(left.size(), 1u);
   ASSERT_EQ(left.front().rfind(".keys.txt.tmp-", 0), 0u) << left.front();
   EXPECT_EQ(read_file(out / left.front()).rfind("Private key: PVT_BLS_", 0), 0u) << "the leftover holds no key";

   const auto r = program_run::run_brivon_util({"bls", "create", "key", "-f", key.string()}, dir);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(is_key_text(read_file(key)));
   EXPECT_EQ(names(), std::vector<std::string>{"keys.txt"}) << "the killed run's private key stays";
}

TEST_F(key_file, a_failed_sync_of_the_folder_after_the_key_file_is_in_place_says_the_keys_are_saved) {
   const struct {
      int err;
   } cases[] = {{EIO}, {ENOSPC}};
   for (const auto& c : cases) {
      SCOPED_TRACE(std::strerror(c.err));
      fs::remove_all(out);
      fs::create_directory(out);
      const fs::path key = out / "keys.txt";
      const auto t = run_with_directory_syncs_failing({"bls", "create", "key", "-f", key.string()}, dir, c.err);
      if (!t.traced) GTEST_SKIP() << "this system does not let a process trace its child with a seccomp filter";
      const auto& r = t.result;
      ASSERT_GT(t.failed_syncs, 0) << "no sync of a folder was made to fail\n" << r.err;
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_TRUE(is_key_text(read_file(key))) << "the key file is not whole: " << read_file(key);
      EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(names(), std::vector<std::string>{"keys.txt"});
      // True of what is on disk: the keys are there; the folder's sync was not done.
      EXPECT_EQ(r.err.find("not saved"), std::string::npos) << r.err;
      for (const std::string& said : {std::string("the keys were saved"), key.string(),
                                      std::string("unable to sync the directory"), std::string(std::strerror(c.err)),
                                      std::string("may not survive a crash")})
         EXPECT_NE(r.err.find(said), std::string::npos) << "no \"" << said << "\" in:\n" << r.err;
      EXPECT_EQ(r.err.find("PVT_BLS_"), std::string::npos) << "the private key entered a message";
   }
}

// A local socket whose reader leaves with the key's line unread is reset, its queue emptied: the
// queue then looks as if read, and only the socket's error tells the reset, once, since a look
// at it clears it. The reader here leaves as the program first looks at what the socket holds
// (after it wrote the line), so that look meets the reset; every look after it sees none.
TEST_F(key_file, a_key_to_a_socket_whose_reader_left_it_unread_before_the_first_look_is_not_delivered) {
   int ends[2];
   ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << std::strerror(errno);
   const fs::path err_file = dir / ".stderr";
   const call_tracer::seccomp_filter filter{std::vector<long>{SYS_ioctl}};
   program_run::command_line line({"bls", "create", "key", "--to-console"}, {call_tracer::without_leak_checker()});
   const pid_t pid = ::fork();
   if (pid == 0) {
      const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || ::dup2(e, 2) < 0 || ::dup2(ends[1], 1) < 0) ::_exit(202);
      if (!call_tracer::become_traced()) ::_exit(210);
      if (!filter.install()) ::_exit(211);
      line.exec();
      ::_exit(203);
   }
   ::close(ends[1]);
   bool left = false;
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      if (!left && c.args[0] == STDOUT_FILENO && c.args[1] == TIOCOUTQ) {
         char b;
         // The line is in the reader's queue, unread, when the reader leaves.
         EXPECT_EQ(::recv(ends[0], &b, 1, MSG_PEEK | MSG_DONTWAIT), 1) << std::strerror(errno);
         ::close(ends[0]);
         left = true;
      }
      return call_tracer::decision::run();
   });
   if (!left) ::close(ends[0]);
   if (WIFEXITED(status) && (WEXITSTATUS(status) == 210 || WEXITSTATUS(status) == 211))
      GTEST_SKIP() << "this system does not let a process trace its child with a seccomp filter";
   const std::string err = read_file(err_file);
   ASSERT_TRUE(left) << "the program never looked at what the socket holds\n" << err;
   ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
   EXPECT_EQ(WEXITSTATUS(status), 255) << err;
   EXPECT_NE(err.find("the new key was not delivered"), std::string::npos) << err;
   EXPECT_NE(err.find("exists nowhere else"), std::string::npos) << err;
   EXPECT_EQ(err.find("PVT_BLS_"), std::string::npos) << "the private key entered a message";
}

#endif

// `--to-console > F` on a disk that fills while the key goes out (a file-size limit stops the
// writes at a given byte): the message says what F holds. Its whole private key line is the key,
// which must not be told as unsaved; a cut one, or nothing, is no key.
TEST_F(key_file, a_key_to_console_cut_short_in_a_file_is_told_by_what_the_file_holds) {
   const struct {
      rlim_t limit;
      bool key_line_whole;
   } rows[] = {{0, false}, {30, false}, {100, true}};
   for (const auto& row : rows) {
      SCOPED_TRACE("file-size limit " + std::to_string(row.limit));
      const fs::path f = out / "keys.txt";
      write_file(f, "");
      program_run::run_options how{.stdout_to = f};
      how.before_start = [](const void* context) {
         const rlim_t size = *static_cast<const rlim_t*>(context);
         const rlimit lim{size, size};
         return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
      };
      how.context = &row.limit;
      const auto r = program_run::run_with_piped_output({"bls", "create", "key", "--to-console"}, how);
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
      const std::string held = read_file(f);
      EXPECT_EQ(held.size(), row.limit);
      const bool whole = std::regex_search(held, std::regex("^Private key: PVT_BLS_[A-Za-z0-9_-]+\n"));
      EXPECT_EQ(whole, row.key_line_whole) << held;
      if (row.key_line_whole) {
         EXPECT_EQ(r.err.find("not saved"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("private key line is whole"), std::string::npos) << r.err;
      } else {
         EXPECT_NE(r.err.find("the new key was not saved"), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.err.find("PVT_BLS_"), std::string::npos) << "the private key entered a message";
   }
}

}  // namespace
