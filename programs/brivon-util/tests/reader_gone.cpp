// Every command that writes to standard output, with standard output a pipe whose reader went
// away (`| head`, a pager quit early): the command ends quietly with status 0 and leaves nothing
// behind. A named pipe given as an output file is an output like any other: a reader that
// leaves it makes the command fail, naming it.

#include "generated_logs.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using program_run::read_file;

namespace {

/// The smallest pipe buffer: an output larger than a page fills it, so that the command is still
/// writing when its reader leaves.
constexpr int small_pipe = 4096;
/// What a reader that leaves early reads first.
constexpr size_t first_bytes = 100;

/// In the child: its standard output put on the descriptor the context points at.
bool stdout_on(const void* context) {
   const int fd = *static_cast<const int*>(context);
   return ::dup2(fd, 1) == 1 && ::close(fd) == 0;
}

enum class reader { gone_before, gone_after_first_bytes };

struct ended {
   bool exited = false;
   int status = -1;
   int signal = 0;
   std::string err;
};

ended wait_for(pid_t pid, const fs::path& capture_dir) {
   ended e;
   int ws = 0;
   EXPECT_EQ(::waitpid(pid, &ws, 0), pid);
   e.exited = WIFEXITED(ws);
   e.status = e.exited ? WEXITSTATUS(ws) : -1;
   e.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
   e.err = read_file(capture_dir / ".stderr");
   return e;
}

/// Runs the program with standard output a pipe whose reader leaves as `how` says: closed before
/// the program starts, or after it read the first bytes (or the end, for a shorter output).
ended run_with_reader(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& tmpdir, reader how) {
   int p[2];
   if (::pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return {};
   }
   EXPECT_GE(::fcntl(p[1], F_SETPIPE_SZ, small_pipe), small_pipe);
   if (how == reader::gone_before) ::close(p[0]);
   const int write_end = p[1];
   const pid_t pid = program_run::start_brivon_util(
       args, cwd, {.cwd = cwd, .tmpdir = tmpdir, .before_start = stdout_on, .context = &write_end});
   ::close(p[1]);
   if (how == reader::gone_after_first_bytes) {
      char buf[first_bytes];
      ssize_t n;
      do n = ::read(p[0], buf, sizeof(buf));
      while (n < 0 && errno == EINTR);
      ::close(p[0]);
   }
   return wait_for(pid, cwd);
}

/// Every path under `dir` whose name is a writer's temporary (".NAME.tmp-…") or a temporary state folder.
std::vector<std::string> temporaries_under(const fs::path& dir) {
   std::vector<std::string> left;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos || name.find("jx-to-json-") != std::string::npos)
         left.push_back(e.path().string());
   }
   return left;
}

/// Lines of the program's standard error that tell a failure.
std::vector<std::string> failure_lines(const std::string& err) {
   std::vector<std::string> found;
   std::istringstream lines(err);
   for (std::string line; std::getline(lines, line);) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("error", 0) == 0 || lower.find("broken pipe") != std::string::npos ||
          lower.find("unable to write") != std::string::npos || lower.find("not saved") != std::string::npos)
         found.push_back(line);
   }
   return found;
}

class reader_gone : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-reader-gone-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      root = tmpl;
      fixture = root / "fixture";
      fs::create_directories(fixture);
      // Pretty-printed blocks fill the small pipe many times over.
      generated_logs::write_log(fixture / "blocks", 1, 30);
      generated_logs::write_log(fixture / "pruned", 1, 200, kc::prune_blocklog_config{120, 4096, std::nullopt});
      if (!program_run::golden_writer_output("full_snapshots.py", fixture))
         GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
      ASSERT_GT(fs::file_size(fixture / "v8.bin"), 0u);
      // A private key of this program's own making, for `bls create pop`.
      const auto made = program_run::run_brivon_util({"bls", "create", "key", "--to-console"}, root);
      ASSERT_EQ(made.status, 0) << made.err;
      const std::string tag = "Private key: ";
      const size_t at = made.out.find(tag);
      ASSERT_NE(at, std::string::npos) << made.out;
      private_key = made.out.substr(at + tag.size(), made.out.find('\n', at) - at - tag.size());
      program_run::write_file(fixture / "private.key", private_key);
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(root, ec);
   }

   /// A fresh copy of the fixture, with an empty TMPDIR in it.
   fs::path fresh(const std::string& name) {
      const fs::path work = root / name;
      fs::remove_all(work);
      fs::copy(fixture, work, fs::copy_options::recursive);
      fs::create_directories(work / "tmp");
      return work;
   }

   fs::path root;
   fs::path fixture;
   std::string private_key;
};

struct command_case {
   const char* name;
   std::vector<std::string> args;
};

/// Every command that writes to standard output, by each way it does.
std::vector<command_case> standard_output_commands() {
   return {
       {"version client", {"version", "client"}},
       {"version full", {"version", "full"}},
       {"help", {"block-log", "--help-all"}},
       {"completion", {"block-log", "print-log", "--print-from=--_autocomplete"}},
       {"print-log", {"block-log", "--blocks-dir", "blocks", "print-log"}},
       {"print-log to /dev/stdout", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "/dev/stdout"}},
       {"print-log as an array", {"block-log", "--blocks-dir", "blocks", "print-log", "--as-json-array"}},
       {"smoke-test", {"block-log", "--blocks-dir", "blocks", "smoke-test"}},
       {"vacuum", {"block-log", "--blocks-dir", "pruned", "vacuum"}},
       {"genesis", {"block-log", "--blocks-dir", "blocks", "genesis"}},
       {"genesis to /dev/stdout", {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "/dev/stdout"}},
       {"genesis to a file", {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "genesis.json"}},
       {"bls create key to a file", {"bls", "create", "key", "-f", "new.keys"}},
       {"bls create pop", {"bls", "create", "pop", "-f", "private.key"}},
       {"snapshot info", {"snapshot", "info", "v8.bin"}},
       {"snapshot to-json to /dev/stdout", {"snapshot", "to-json", "-i", "v8.bin", "-o", "/dev/stdout", "--db-size", "64"}},
       {"build-info", {"chain-state", "build-info", "-p"}},
       {"build-info to /dev/stdout", {"chain-state", "build-info", "-o", "/dev/stdout"}},
       {"build-info to a file", {"chain-state", "build-info", "-o", "build.json"}},
   };
}

TEST_F(reader_gone, every_command_ends_quietly_with_status_0_and_leaves_nothing) {
   const std::vector<command_case> commands = standard_output_commands();
   for (const reader how : {reader::gone_before, reader::gone_after_first_bytes}) {
      for (const auto& c : commands) {
         const std::string label =
             std::string(c.name) + (how == reader::gone_before ? ", reader gone before" : ", reader gone after the first bytes");
         SCOPED_TRACE(label);
         const fs::path work = fresh("run");
         const ended e = run_with_reader(c.args, work, work / "tmp", how);
         EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
         EXPECT_EQ(e.status, 0) << e.err;
         EXPECT_EQ(failure_lines(e.err), std::vector<std::string>{}) << e.err;
         EXPECT_TRUE(fs::is_empty(work / "tmp"));
         EXPECT_EQ(temporaries_under(work), std::vector<std::string>{});
      }
   }
}

TEST_F(reader_gone, work_that_does_not_go_to_standard_output_is_still_done) {
   const fs::path work = fresh("work");
   const std::string log = read_file(work / "blocks" / "blocks.log");
   const struct {
      std::vector<std::string> args;
      fs::path made;
   } rows[] = {
       {{"bls", "create", "key", "-f", "new.keys"}, work / "new.keys"},
       {{"block-log", "--blocks-dir", "blocks", "genesis", "-o", "genesis.json"}, work / "genesis.json"},
       {{"chain-state", "build-info", "-o", "build.json"}, work / "build.json"},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.made.string());
      const ended e = run_with_reader(row.args, work, work / "tmp", reader::gone_before);
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_GT(fs::file_size(row.made), 0u);
   }
   // The vacuum is done although its report found no reader.
   const ended e = run_with_reader({"block-log", "--blocks-dir", "pruned", "vacuum"}, work, work / "tmp", reader::gone_before);
   EXPECT_EQ(e.status, 0) << e.err;
   const auto smoke = program_run::run_brivon_util({"block-log", "--blocks-dir", "pruned", "smoke-test"}, work, {.cwd = work});
   EXPECT_EQ(smoke.status, 0) << smoke.err;
   const auto again = program_run::run_brivon_util({"block-log", "--blocks-dir", "pruned", "vacuum"}, work, {.cwd = work});
   EXPECT_NE(again.err.find("not a pruned log"), std::string::npos) << again.err;
}

// The new key printed to a reader of standard output exists nowhere else: a reader that leaves
// before its private key's line reached it makes the command fail, saying the key was not
// delivered; one that leaves after that line has the key, and the command ends with status 0.
TEST_F(reader_gone, a_key_printed_to_a_reader_that_left_before_it_is_told_as_not_delivered) {
   const struct {
      reader how;
      bool delivered;
   } rows[] = {
      {reader::gone_before, false},
      {reader::gone_after_first_bytes, true},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.delivered ? "reader gone after the key line" : "reader gone before");
      const fs::path work = fresh("key");
      const ended e = run_with_reader({"bls", "create", "key", "--to-console"}, work, work / "tmp", row.how);
      EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
      if (row.delivered) {
         EXPECT_EQ(e.status, 0) << e.err;
         EXPECT_EQ(failure_lines(e.err), std::vector<std::string>{}) << e.err;
      } else {
         EXPECT_EQ(e.status, 255) << e.err;
         EXPECT_NE(e.err.find("the new key was not delivered"), std::string::npos) << e.err;
         EXPECT_NE(e.err.find(std::strerror(EPIPE)), std::string::npos) << e.err;
      }
      EXPECT_EQ(temporaries_under(work), std::vector<std::string>{});
   }
}

// A pipe or a socket takes the key into its buffer only: it is delivered once its reader has read
// it. A reader that leaves with the key unread (one that failed to start) makes the command fail,
// saying the key exists nowhere; one that reads it and then leaves has it. The reader here is the
// test itself, which waits for the key to be in the buffer before it reads or leaves.
TEST_F(reader_gone, a_key_is_delivered_only_once_its_reader_has_read_it) {
   const struct {
      const char* name;
      bool socket;
      bool reads;
   } rows[] = {
       {"pipe, reader leaves without reading", false, false},
       {"pipe, reader reads then leaves", false, true},
       {"socket, reader leaves without reading", true, false},
       {"socket, reader reads then leaves", true, true},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const fs::path work = fresh("taken");
      int ends[2];
      ASSERT_EQ(row.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC), 0)
          << std::strerror(errno);
      const int write_end = ends[1];
      const pid_t pid = program_run::start_brivon_util({"bls", "create", "key", "--to-console"}, work,
                                                       {.cwd = work, .tmpdir = work / "tmp", .before_start = stdout_on,
                                                        .context = &write_end});
      ::close(ends[1]);
      // The key's line is in the buffer once the reader's end is readable.
      pollfd pfd{ends[0], POLLIN, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      std::string got;
      if (row.reads) {
         char buf[512];
         for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << std::strerror(errno);
            got.append(buf, static_cast<size_t>(n));
         }
      }
      ::close(ends[0]);
      const ended e = wait_for(pid, work);
      EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
      if (row.reads) {
         EXPECT_EQ(e.status, 0) << e.err;
         EXPECT_EQ(failure_lines(e.err), std::vector<std::string>{}) << e.err;
         EXPECT_EQ(got.rfind("Private key: PVT_BLS_", 0), 0u) << got;
      } else {
         EXPECT_EQ(e.status, 255) << e.err;
         EXPECT_NE(e.err.find("the new key was not delivered"), std::string::npos) << e.err;
         EXPECT_NE(e.err.find("exists nowhere else"), std::string::npos) << e.err;
      }
      EXPECT_EQ(temporaries_under(work), std::vector<std::string>{});
   }
}

/// A connected pair of stream sockets, [0] the reader's end and [1] the program's: a local
/// (AF_UNIX) pair, or a TCP connection over the loopback interface.
bool socket_pair(bool tcp, int ends[2]) {
   if (!tcp) return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
   const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (listener < 0) return false;
   sockaddr_in at{};
   at.sin_family = AF_INET;
   at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof at;
   bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 1) == 0 &&
             ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0;
   ends[1] = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
   ok = ok && ends[1] >= 0 && ::connect(ends[1], reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
   ends[0] = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
   ::close(listener);
   return ok && ends[0] >= 0;
}

// A reader of a socket that reads the private key's line whole and then leaves has the key,
// whatever it did with the lines after it; one that leaves before the line is whole, or before
// it arrived, has nothing. A local socket tells its reader's reads; over TCP only the peer's
// system is seen, and a peer gone before the line arrived resets the connection.
TEST_F(reader_gone, a_key_line_read_whole_from_a_socket_is_delivered_whatever_follows_it) {
   enum class does { reads_the_key_line, reads_part_of_it, closes_first };
   const struct {
      const char* name;
      bool tcp;
      does reader;
      bool delivered;
   } rows[] = {
       {"local socket, reader reads the key line and leaves", false, does::reads_the_key_line, true},
       {"local socket, reader reads part of the key line and leaves", false, does::reads_part_of_it, false},
       {"TCP, reader reads the key line and leaves", true, does::reads_the_key_line, true},
       {"TCP, reader gone before the key arrived", true, does::closes_first, false},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const fs::path work = fresh("line");
      int ends[2] = {-1, -1};
      ASSERT_TRUE(socket_pair(row.tcp, ends)) << std::strerror(errno);
      if (row.reader == does::closes_first) ::close(ends[0]);
      const int write_end = ends[1];
      const pid_t pid = program_run::start_brivon_util({"bls", "create", "key", "--to-console"}, work,
                                                       {.cwd = work, .tmpdir = work / "tmp", .before_start = stdout_on,
                                                        .context = &write_end});
      ::close(ends[1]);
      std::string got;
      if (row.reader != does::closes_first) {
         // A byte a read, so that nothing after the line (or after its first part) is taken.
         const size_t wanted = row.reader == does::reads_part_of_it ? 20 : std::string::npos;
         for (char c = 0; got.size() < wanted && c != '\n';) {
            const ssize_t n = ::read(ends[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_EQ(n, 1) << std::strerror(errno);
            got += c;
         }
         ::close(ends[0]);
      }
      const ended e = wait_for(pid, work);
      EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
      if (row.delivered) {
         EXPECT_EQ(e.status, 0) << e.err;
         EXPECT_EQ(got.rfind("Private key: PVT_BLS_", 0), 0u) << got;
         EXPECT_EQ(e.err.find("ERROR"), std::string::npos) << e.err;
      } else {
         EXPECT_EQ(e.status, 255) << e.err;
         EXPECT_NE(e.err.find("the new key was not delivered"), std::string::npos) << e.err;
      }
      EXPECT_EQ(temporaries_under(work), std::vector<std::string>{});
   }
}

/// Opens the named pipe `fifo` for reading without waiting for a writer, with the small buffer.
int open_fifo_reader(const fs::path& fifo) {
   const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   EXPECT_GE(fd, 0) << std::strerror(errno);
   if (fd >= 0) { EXPECT_GE(::fcntl(fd, F_SETPIPE_SZ, small_pipe), small_pipe); }
   return fd;
}

TEST_F(reader_gone, a_named_pipe_as_the_output_file_whose_reader_leaves_is_a_failure) {
   const struct {
      const char* name;
      std::vector<std::string> args;
   } rows[] = {
       {"print-log", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "out.fifo"}},
       {"snapshot to-json", {"snapshot", "to-json", "-i", "v8.bin", "-o", "out.fifo", "--db-size", "64"}},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const fs::path work = fresh("fifo");
      ASSERT_EQ(::mkfifo((work / "out.fifo").c_str(), 0600), 0);
      const int r = open_fifo_reader(work / "out.fifo");
      ASSERT_GE(r, 0);
      // Standard output is a file: only the named pipe loses its reader.
      const pid_t pid =
          program_run::start_brivon_util(row.args, work, {.cwd = work, .tmpdir = work / "tmp"});
      // The first bytes, once they come; the writer is then blocked on the full buffer.
      pollfd pfd{r, POLLIN, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      char buf[first_bytes];
      EXPECT_GT(::read(r, buf, sizeof(buf)), 0);
      ::close(r);
      const ended e = wait_for(pid, work);
      EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
      EXPECT_EQ(e.status, 255) << e.err;
      EXPECT_NE(e.err.find("out.fifo"), std::string::npos) << e.err;
      EXPECT_NE(e.err.find("Broken pipe"), std::string::npos) << e.err;
      EXPECT_TRUE(fs::is_empty(work / "tmp"));
      EXPECT_EQ(temporaries_under(work), std::vector<std::string>{});
   }
}

}  // namespace
