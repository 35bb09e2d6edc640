// Opening an input file without waiting: each kind of file at the path, and what the open
// gives for it. Every open runs in a child, so an open that waits on a pipe fails the test
// (the helper ends a child that waits on a pipe) instead of hanging it; the verdict is what
// the child said.

#include <jx/io/regular_input.hpp>

#include "child_answer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/// How an input is opened: by its path, or by its name in its folder opened first.
enum class opened_by { path, name_in_folder };

/// What the open of `path` gave, in words: "open <content> blocking" for a regular file
/// (the content read from the descriptor, and whether reads block again), "refused <text>",
/// "error <errno>".
std::string open_in_words(const fs::path& path, opened_by how = opened_by::path) {
   int dir_fd = -1;
   if (how == opened_by::name_in_folder) {
      dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd == -1) return "error " + std::to_string(errno);
   }
   auto in = how == opened_by::path ? jx::regular_input::open(path) : jx::regular_input::open_in(dir_fd, path);
   if (dir_fd != -1) ::close(dir_fd);
   if (const auto& reason = in.refusal()) {
      if (in.is_open() || in.open_error() != 0) return "refused with a descriptor or an error";
      // The refusal tells its cause apart: another kind of file, or one that cannot be examined.
      if (in.is_not_regular() != reason->ends_with(", not a regular file")) return "refused, told as another cause";
      return "refused " + *reason;
   }
   if (in.is_not_regular()) return "not refused, but told as another kind of file";
   if (!in.is_open()) return "error " + std::to_string(in.open_error());
   const int flags = ::fcntl(in.fd(), F_GETFL);
   const bool cloexec = (::fcntl(in.fd(), F_GETFD) & FD_CLOEXEC) != 0;
   char buf[64];
   const ssize_t n = ::read(in.fd(), buf, sizeof buf);
   std::string said = "open " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
   said += (flags & O_NONBLOCK) != 0 ? " nonblocking" : " blocking";
   if (!cloexec) said += " inherited";
   const int fd = in.release();
   if (in.fd() != -1) said += " kept";
   ::close(fd);
   return said;
}

/// open_in_words(path) in a child, through the one child-answer helper: "never answered" only
/// when the open waited on the pipe and the helper ended it. As a session leader without a
/// terminal, the child also tells whether the open gave it one (a terminal opened without
/// O_NOCTTY becomes the controlling terminal of such a process).
std::string in_child(const fs::path& path, bool session_leader, opened_by how) {
   return jx_test::answer_in_child([&]() -> std::string {
      if (session_leader && ::setsid() == -1) return "no session of its own";
      std::string said = open_in_words(path, how);
      if (session_leader) {
         const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
         if (tty != -1) {
            said += ", and it became the controlling terminal";
            ::close(tty);
         } else if (errno != ENXIO) {
            said += ", and /dev/tty says " + std::to_string(errno);
         }
      }
      return said;
   });
}

TEST(regular_input, each_kind_of_file_is_opened_or_refused_without_waiting) {
   char templ[] = "/tmp/jx-regular-input-XXXXXX";
   ASSERT_NE(::mkdtemp(templ), nullptr);
   const fs::path dir = templ;
   std::ofstream(dir / "file") << "content";
   ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
   ASSERT_EQ(::mkfifo((dir / "unreadable-pipe").c_str(), 0200), 0);
   fs::create_directory(dir / "dir");
   fs::create_symlink(dir / "file", dir / "link-to-file");
   fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
   const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_NE(sock, -1);
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   const std::string sock_path = (dir / "sock").string();
   ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
   std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
   ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
   const bool permissions_hold = ::geteuid() != 0;  // root opens an unreadable pipe anyway
   // A pseudo-terminal that no session has taken yet: its other side.
   const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
   ASSERT_NE(terminal, -1) << std::strerror(errno);
   ASSERT_EQ(::grantpt(terminal), 0);
   ASSERT_EQ(::unlockpt(terminal), 0);
   const char* terminal_side = ::ptsname(terminal);
   ASSERT_NE(terminal_side, nullptr);
   const fs::path terminal_path = terminal_side;

   struct kind_case {
      const char* name;
      fs::path path;
      std::string said;
      bool session_leader = false;  ///< opened by a session leader without a controlling terminal
   };
   std::vector<kind_case> cases{
      {"a regular file", dir / "file", "open content blocking"},
      {"a link to a regular file", dir / "link-to-file", "open content blocking"},
      {"a named pipe without a writer", dir / "pipe", "refused it is a named pipe (FIFO), not a regular file"},
      {"a link to a named pipe", dir / "link-to-pipe", "refused it is a named pipe (FIFO), not a regular file"},
      {"a directory", dir / "dir", "refused it is a directory, not a regular file"},
      {"a character device", "/dev/null", "refused it is a character device, not a regular file"},
      {"a terminal, opened by a session leader", terminal_path,
       "refused it is a character device, not a regular file", true},
      {"a socket, which no open accepts", dir / "sock", "refused it is a socket, not a regular file"},
      {"nothing", dir / "missing", "error " + std::to_string(ENOENT)},
      {"a path through a file", dir / "file" / "below", "error " + std::to_string(ENOTDIR)},
   };
   if (permissions_hold)
      cases.push_back({"a named pipe that cannot be read", dir / "unreadable-pipe",
                       "refused it is a named pipe (FIFO), not a regular file"});
   for (const auto how : {opened_by::path, opened_by::name_in_folder})
      for (const auto& c : cases) {
         SCOPED_TRACE(std::string(c.name) + (how == opened_by::path ? ", by its path" : ", by its name in its folder"));
         EXPECT_EQ(in_child(c.path, c.session_leader, how), c.said);
      }
   ::close(terminal);
   ::close(sock);
   fs::remove_all(dir);
}

// A file opened by its name in a folder opened first is the one in that folder, whatever has
// taken the folder's path since.
TEST(regular_input, a_name_in_a_folder_opened_is_read_there_whatever_has_taken_its_path) {
   char templ[] = "/tmp/jx-regular-input-XXXXXX";
   ASSERT_NE(::mkdtemp(templ), nullptr);
   const fs::path dir = templ;
   fs::create_directory(dir / "folder");
   std::ofstream(dir / "folder" / "file") << "opened";
   const int dir_fd = ::open((dir / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   ASSERT_NE(dir_fd, -1);
   fs::rename(dir / "folder", dir / "moved");
   fs::create_directory(dir / "folder");
   std::ofstream(dir / "folder" / "file") << "other";
   auto in = jx::regular_input::open_in(dir_fd, dir / "folder" / "file");
   ::close(dir_fd);
   ASSERT_TRUE(in.is_open());
   char buf[16];
   const ssize_t n = ::read(in.fd(), buf, sizeof buf);
   EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "opened");
   fs::remove_all(dir);
}

TEST(regular_input, a_moved_input_passes_its_descriptor_on) {
   auto a = jx::regular_input::open("/proc/self/exe");
   ASSERT_TRUE(a.is_open());
   const int fd = a.fd();
   jx::regular_input b(std::move(a));
   EXPECT_EQ(b.fd(), fd);
   EXPECT_EQ(a.fd(), -1);  // NOLINT(bugprone-use-after-move)
   auto c = jx::regular_input::open("/dev/null");
   EXPECT_TRUE(c.refusal().has_value());
   c = std::move(b);
   EXPECT_EQ(c.fd(), fd);
   EXPECT_FALSE(c.refusal().has_value());
   EXPECT_NE(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
