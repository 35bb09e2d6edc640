// What a live process holds in the node's user's own shared folder is never offered for removal:
// another account's command that still runs there with its lock, and the node that runs on a lock
// file another member made. The user's command is refused as in use, naming no `rm`, and nothing
// it prints, followed as printed, changes the log while the holder lives. Once the holder has
// ended, what it left is offered for removal, and the user's command runs after that removal.

#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"

#include <jx/io/file_owner.hpp>

#include <jx/string.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using run_as_user::member_uid;
using run_as_user::node_gid;
using run_as_user::node_uid;

namespace {

const run_as_user::account node_user{node_uid, node_gid};
const run_as_user::account member{member_uid, member_uid, node_gid};

const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
const std::vector<std::string> trim_end = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0",
                                           "--last", "150"};
const std::vector<std::string> trim_front = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                             "--last", "4294967295"};

/// A process of `who` that holds a lock of `kind` (F_RDLCK, as a reader that shares it; F_WRLCK,
/// as a writer or the node) on the lock file `lock`, made with `mode` where missing, until
/// release().
class lock_holder {
 public:
   lock_holder(const run_as_user::account& who, const fs::path& lock, short kind, mode_t mode = 0660) {
      int ready[2], stop[2];
      if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
      _pid = ::fork();
      if (_pid == 0) {
         ::close(ready[0]);
         ::close(stop[1]);
         if (!run_as_user::become_account(&who)) ::_exit(2);
         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
         struct flock fl {};
         fl.l_type = kind;
         fl.l_whence = SEEK_SET;
         struct stat st {};
         if (fd == -1 || ::fstat(fd, &st) != 0) ::_exit(3);
         if (st.st_uid == ::geteuid() && ::fchmod(fd, mode) != 0) ::_exit(3);
         if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) ::_exit(4);
         char c = 1;
         if (::write(ready[1], &c, 1) != 1) ::_exit(5);
         // Until the test lets go, or ends.
         while (::read(stop[0], &c, 1) == -1 && errno == EINTR) {
         }
         ::_exit(0);
      }
      ::close(ready[1]);
      ::close(stop[0]);
      _stop = stop[1];
      char c = 0;
      ssize_t n;
      do n = ::read(ready[0], &c, 1);
      while (n == -1 && errno == EINTR);
      _held = n == 1;
      ::close(ready[0]);
   }
   lock_holder(const lock_holder&) = delete;
   lock_holder& operator=(const lock_holder&) = delete;
   ~lock_holder() { release(); }
   bool held() const { return _held; }
   void release() {
      if (_stop != -1) ::close(std::exchange(_stop, -1));
      if (_pid > 0) ::waitpid(std::exchange(_pid, -1), nullptr, 0);
      _held = false;
   }

 private:
   pid_t _pid = -1;
   int _stop = -1;
   bool _held = false;
};

/// The commands the words `err` tell the operator to run (a removal, a chown, a chmod), each as
/// printed: from its first word to where the sentence goes on (", then", ")", ";") or ends.
std::vector<std::string> printed_commands(const std::string& err) {
   std::vector<std::string> found;
   for (const char* start : {"rm -", "chown ", "chmod ", "truncate ", "dd ", "brivon-util block-log "}) {
      for (size_t at = err.find(start); at != std::string::npos; at = err.find(start, at + 1)) {
         if (at > 0 && err[at - 1] != ' ' && err[at - 1] != '(' && err[at - 1] != ':' && err[at - 1] != '"') continue;
         size_t end = err.size();
         // A rerun of the program is quoted in the words ("run \"brivon-util ...\""), the names in it
         // by single quotes.
         for (const char* stop : {", then", ")", ";", "\n", "\""})
            if (const size_t s = err.find(stop, at); s != std::string::npos && s < end) end = s;
         // A message's words stand twice in its log line (its text and its arguments): once each.
         if (std::find(found.begin(), found.end(), err.substr(at, end - at)) == found.end())
            found.push_back(err.substr(at, end - at));
      }
   }
   return found;
}

/// Runs `words` through `bash -c` as `who`, as an operator pastes them, the program first on the
/// PATH: its exit status.
int pasted_as(const run_as_user::account& who, const std::string& words, const fs::path& cwd) {
   const std::string path = "PATH=" + fs::path(program_run::program().path).parent_path().string() +
                            ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (!run_as_user::become_account(&who) || ::chdir(cwd.c_str()) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_RDWR);
      if (null != -1) ::dup2(null, 0);
      ::putenv(const_cast<char*>(path.c_str()));
      ::execl("/bin/bash", "bash", "-c", words.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
   }
   int ws = 0;
   ::waitpid(pid, &ws, 0);
   return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

class live_holders : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-live", {.root_for = "the runs are made as the node's user and another member"});
      if (!why.empty()) GTEST_SKIP() << why;
   }
   /// base/node, the node's user's 0755 folder, with blocks 1..200 in blocks/ (the user's, 0660,
   /// no lock file), blocks/ at `mode` with the node's group.
   fs::path node_s_blocks(mode_t mode) {
      const fs::path node = base / "node", blocks = node / "blocks";
      fs::remove_all(node);
      generated_logs::write_log(blocks, 1, 200, {}, 200);
      fs::remove(blocks / "blocks.lock");
      run_as_user::give_to_node(node);
      EXPECT_EQ(::chmod(node.c_str(), 0755), 0);
      for (const char* f : {"blocks.log", "blocks.index"}) EXPECT_EQ(::chmod((blocks / f).c_str(), 0660), 0);
      EXPECT_EQ(::chmod(blocks.c_str(), mode), 0);
      return blocks;
   }
   program_run::run_result run(const std::vector<std::string>& args, const run_as_user::account& who) {
      program_run::run_options o{.cwd = base / "node", .tmpdir = std::nullopt};
      o.before_start = &run_as_user::become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }
   /// The node's user's `command`, refused while the holder lives: as in use by another process,
   /// offering no removal; whatever the words tell to run, run as the user, and the user's commands
   /// after it, change neither the log nor its index.
   void refused_while_held(const std::vector<std::string>& command, const fs::path& blocks, const fs::path& named = {}) {
      const std::string log = program_run::read_file(blocks / "blocks.log"),
                        index = program_run::read_file(blocks / "blocks.index");
      const auto r = run(command, node_user);
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("in use by another process"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("stop that process first"), std::string::npos) << r.err;
      if (!named.empty()) {
         EXPECT_NE(r.err.find(named.generic_string() + " belongs to " + jx::user_text(member_uid)), std::string::npos)
             << r.err;
      }
      EXPECT_EQ(r.err.find("rm "), std::string::npos) << "a removal is offered beside a live holder:\n" << r.err;
      for (const auto& words : printed_commands(r.err)) {
         SCOPED_TRACE("followed: " + words);
         pasted_as(node_user, words, base / "node");
      }
      for (const auto& next : {command, trim_end, trim_front}) {
         const auto again = run(next, node_user);
         EXPECT_EQ(again.status, 255) << next[3] << " ran beside the live holder:\n" << again.err;
      }
      EXPECT_TRUE(program_run::read_file(blocks / "blocks.log") == log) << "the log changed while its holder lived";
      EXPECT_TRUE(program_run::read_file(blocks / "blocks.index") == index)
          << "the index changed while its holder lived";
   }
   /// Once no one holds it, what the member's run left is offered for removal: the words of the
   /// node's user's refused `command`, followed as printed as that user, each refusal after them
   /// naming the next step (a make-index where the index is gone), end with `command` run.
   void removed_once_ended(const std::vector<std::string>& command) {
      for (int rounds = 0;; ++rounds) {
         const auto r = run(command, node_user);
         if (r.status == 0) break;
         const auto words = printed_commands(r.err);
         ASSERT_FALSE(words.empty()) << "no way on is named after the words followed before:\n" << r.err;
         ASSERT_LT(rounds, 4) << command[3] << " of the node's user still refused after the words it printed";
         for (const auto& w : words) EXPECT_EQ(pasted_as(node_user, w, base / "node"), 0) << w;
      }
   }
};

// Another account's command still runs in the node's user's sticky 1770 folder (an earlier
// build's extract-blocks, which made its lock file there and holds it, shared once it reads, or
// whole before; or a trim of its own, whole, with its journal there): the user's commands are
// refused as in use.
TEST_F(live_holders, another_account_s_live_lock_in_the_user_s_folder_is_not_offered_for_removal) {
   const struct {
      short kind;
      bool journal;
   } holders[] = {{F_RDLCK, false}, {F_WRLCK, false}, {F_WRLCK, true}};
   for (const auto& h : holders) {
      for (const auto* command : {&make_index, &trim_end, &trim_front}) {
         SCOPED_TRACE(std::string(h.kind == F_RDLCK ? "held shared, " : "held whole, ") +
                      (h.journal ? "its journal there, " : "") + (*command)[3] + " " + command->back());
         const fs::path blocks = node_s_blocks(01770), lock = blocks / "blocks.lock";
         {
            // An earlier build made it under the umask, 0644: the user may read it.
            lock_holder run_of_another(member, lock, h.kind, 0644);
            ASSERT_TRUE(run_of_another.held());
            ASSERT_EQ(run_as_user::owner_of(lock).uid, member_uid);
            if (h.journal) {
               ASSERT_TRUE(run_as_user::as_account(member, [&] {
                  const int fd = ::open((blocks / "blocks.journal").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  return fd != -1 && ::write(fd, "x", 1) == 1 && ::close(fd) == 0;
               }));
            }
            refused_while_held(*command, blocks, blocks / (h.journal ? "blocks.journal" : "blocks.lock"));
         }
         removed_once_ended(*command);
      }
   }
}

// A member's make-index in the node's user's 2770 folder left its index and lock file there; the
// user's node runs on that lock file; the folder is then made 3770 (sticky). The user's commands
// are refused as in use, with no removal of the index or of the lock, while the node lives.
TEST_F(live_holders, the_node_s_lock_on_a_member_s_lock_file_in_a_sticky_group_folder_is_not_offered_for_removal) {
   for (const auto* command : {&make_index, &trim_end}) {
      SCOPED_TRACE((*command)[3] + " " + command->back());
      const fs::path blocks = node_s_blocks(02770), lock = blocks / "blocks.lock";
      const auto made = run(make_index, member);
      ASSERT_EQ(made.status, 0) << made.err;
      ASSERT_EQ(run_as_user::owner_of(lock).uid, member_uid);
      ASSERT_EQ(run_as_user::owner_of(blocks / "blocks.index").uid, member_uid);
      {
         lock_holder node(node_user, lock, F_WRLCK);
         ASSERT_TRUE(node.held());
         ASSERT_EQ(::chmod(blocks.c_str(), 03770), 0);
         refused_while_held(*command, blocks, blocks / "blocks.index");
      }
      removed_once_ended(*command);
   }
}

// A lock file another account left in the user's 1770 folder that the user may not open (its
// owner's 0600): whether a process of that account holds it cannot be told by the user, so no
// removal is offered, and the words send the operator to root, whose run asks and, nothing
// holding it, is refused naming the removal (taken as it stands, it would keep the user and its
// node out after root's run too): pasted as root, the user's run then goes on.
TEST_F(live_holders, a_lock_file_the_user_may_not_ask_is_not_offered_for_removal_by_the_user_s_run) {
   const fs::path blocks = node_s_blocks(01770), lock = blocks / "blocks.lock";
   {
      lock_holder left(member, lock, F_WRLCK, 0600);
      ASSERT_TRUE(left.held());
   }
   ASSERT_EQ(run_as_user::owner_of(lock).mode, 0600u);
   const auto r = run(trim_end, node_user);
   EXPECT_EQ(r.status, 255) << r.err;
   EXPECT_NE(r.err.find("Whether another process still works in " + blocks.generic_string() + " cannot be told"),
             std::string::npos)
       << r.err;
   EXPECT_NE(r.err.find("run the command as root, who may open it to ask"), std::string::npos) << r.err;
   EXPECT_TRUE(printed_commands(r.err).empty()) << r.err;
   const run_as_user::account root{0, 0};
   const auto as_root = run(trim_end, root);
   EXPECT_EQ(as_root.status, 255) << as_root.err;
   const auto words = printed_commands(as_root.err);
   ASSERT_EQ(words.size(), 1u) << as_root.err;
   EXPECT_EQ(words.front(), "rm -r -- " + jx::shell_quoted(lock.string())) << as_root.err;
   EXPECT_EQ(run_as_user::owner_of(lock).uid, member_uid) << "root's refused run changed the lock file";
   EXPECT_EQ(pasted_as(root, words.front(), base), 0) << words.front();
   const auto after = run(trim_end, node_user);
   EXPECT_EQ(after.status, 0) << after.err;
   EXPECT_EQ(run_as_user::owner_of(lock).uid, node_uid) << "the user's lock file is not its own";
}

}  // namespace
